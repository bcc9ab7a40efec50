// The split name and file category rules shared by the entity bodies, the
// dataset items and the entity file uploads.
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "case_names.hpp"
#include "records/request_bodies.hpp"

using vv::utils::json::Json;

namespace {

struct SplitCase {
    const char* info;  // JSON text, or null for no information
    const char* expected;
};

class EntitySplitFromInfo : public ::testing::TestWithParam<SplitCase> {};

// Runs each information text through both forms of the function, a JSON value and a hash map, and
// expects the same answer. The null case returns early because there is no text to parse.
TEST_P(EntitySplitFromInfo, TrimmedTextElseTrain) {
    const SplitCase& c = GetParam();
    if (!c.info) {
        // The cast gives the null pointer its type: a bare nullptr would not say which of the two
        // pointer forms is meant.
        EXPECT_EQ(vv::records::entity_split_from_info(static_cast<const Json*>(nullptr)), c.expected);
        return;
    }
    Json info = vv::utils::json::parse(c.info);
    EXPECT_EQ(vv::records::entity_split_from_info(&info), c.expected);
    // The same answer from a hash map of the members.
    std::unordered_map<std::string, Json> map;
    for (auto it = info.begin(); it != info.end(); ++it) map.emplace(it.key(), it.value());
    EXPECT_EQ(vv::records::entity_split_from_info(&map), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntitySplitFromInfo,
    ::testing::Values(SplitCase{nullptr, "train"}, SplitCase{"{}", "train"}, SplitCase{R"({"other":"test"})", "train"},
                      SplitCase{R"({"split":3})", "train"}, SplitCase{R"({"split":null})", "train"},
                      SplitCase{R"({"split":""})", "train"}, SplitCase{"{\"split\":\" \\t\\u3000\"}", "train"},
                      SplitCase{R"({"split":"test"})", "test"},
                      SplitCase{"{\"split\":\"\\u00a0 Validation \\n\"}", "Validation"},
                      SplitCase{R"({"split":"my split"})", "my split"}),
    case_names::by([](const SplitCase& c) { return std::string(c.info ? c.info : "no information"); }));

struct CategoryCase {
    const char* given;
    const char* expected;  // null: refused
};

class NormalizeFileCategory : public ::testing::TestWithParam<CategoryCase> {};

TEST_P(NormalizeFileCategory, InputOrOutputOnly) {
    const CategoryCase& c = GetParam();
    if (c.expected) {
        EXPECT_EQ(vv::records::normalize_entity_file_category(c.given), c.expected);
        return;
    }
    try {
        vv::records::normalize_entity_file_category(c.given);
        // Without this line a category that is wrongly accepted would pass, since the other checks
        // run only in the handler.
        ADD_FAILURE() << "accepted " << c.given;
    } catch (const vv::Error& e) {
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        EXPECT_EQ(e.message(), "file_category must be 'input' or 'output'");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeFileCategory,
    ::testing::Values(CategoryCase{"input", "input"}, CategoryCase{" INPUT\t", "input"},
                      CategoryCase{"\xE3\x80\x80OutPut\n", "output"}, CategoryCase{"in put", nullptr},
                      CategoryCase{"outputs", nullptr}, CategoryCase{"", nullptr}, CategoryCase{"   ", nullptr},
                      CategoryCase{"\xC4\xB0nput", nullptr}),
    case_names::by([](const CategoryCase& c) { return std::string("given ") + c.given; }));  // no Unicode case folding

struct MergeCase {
    const char* info;  // JSON text, or null for none
    const char* split;
    const char* expected;
};

class MergeSplit : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeSplit, SetsOrReplacesTheInformation) {
    const MergeCase& c = GetParam();
    std::optional<Json> info;
    // A null pointer leaves the optional empty, while the text "null" fills it with a JSON null;
    // both must end as a new object.
    if (c.info) info = vv::utils::json::parse(c.info);
    EXPECT_EQ(vv::utils::json::dump(vv::records::merge_split(info, c.split)), c.expected);
}

// Only an object keeps its other members: b survives when the split changes from train to Val. An
// array or plain text gives way to a new object that holds just the trimmed split.
INSTANTIATE_TEST_SUITE_P(Cases, MergeSplit,
                         ::testing::Values(MergeCase{nullptr, "train", R"({"split":"train"})"},
                                           MergeCase{"null", " test ", R"({"split":"test"})"},
                                           MergeCase{R"([1])", "x", R"({"split":"x"})"},
                                           MergeCase{R"("text")", "x", R"({"split":"x"})"},
                                           MergeCase{R"({"b":1,"split":"train"})", "Val", R"({"b":1,"split":"Val"})"}),
                         case_names::by([](const MergeCase& c) { return std::string(c.expected); }));

TEST(MergeSplit, BlankSplitIsRefused) {
    // The last text is the em space U+2003 in UTF-8, so blank covers Unicode white space too.
    for (const char* blank : {"", " \t", "\xE2\x80\x83"}) {
        try {
            vv::records::merge_split(Json::object(), blank);
            ADD_FAILURE() << "accepted a blank split";
        } catch (const vv::Error& e) {
            EXPECT_EQ(e.kind(), vv::Exc::ValueError);
            EXPECT_EQ(e.message(), "split must be a non-empty string (e.g. 'train', 'validation', 'test')");
        }
    }
}

}  // namespace
