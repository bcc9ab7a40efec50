// The entity bodies with values held by a keeper of our own: what a body
// writes does not depend on the interpreter, the kept value is converted only
// when a body is written, and each copy keeps its own value.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "records/request_bodies.hpp"

using vv::utils::json::Json;

namespace {

// Tallies that a keeper and its copies share through a pointer, so a test sees their total. They
// must outlive those keepers, which is why each test declares them before its bodies.
struct Counts {
    int copies = 0;
    int conversions = 0;
};

// Keeps a JSON text; a keeper made without text fails its conversion.
class TextKeeper final : public vv::records::HeldObject::Keeper {
public:
    TextKeeper(std::optional<std::string> text, Counts* counts) : text_(std::move(text)), counts_(counts) {}
    std::unique_ptr<Keeper> copy() const override {
        ++counts_->copies;
        return std::make_unique<TextKeeper>(text_, counts_);
    }
    // True even without text, so such a keeper stands for a value that is there but cannot be
    // converted, not for a missing one.
    bool present() const override { return true; }
    Json to_json() const override {
        ++counts_->conversions;
        if (!text_) throw vv::value_error("Value is not JSON-serializable: kept value");
        return vv::utils::json::parse(*text_);
    }

private:
    std::optional<std::string> text_;
    Counts* counts_;
};

// The held object takes ownership of the keeper; the tally stays with the caller.
vv::records::HeldObject kept(std::optional<std::string> text, Counts& counts) {
    return vv::records::HeldObject(std::make_unique<TextKeeper>(std::move(text), &counts));
}

struct BodyCase {
    const char* name;
    const char* info;           // kept information, or null for none
    const char* category;       // kept files category, or null for none
    const char* split;          // or null
    const char* new_entity;     // NewDatasetEntity text
    const char* update_entity;  // UpdateDatasetEntity text
};

class EntityBodyText : public ::testing::TestWithParam<BodyCase> {};

TEST_P(EntityBodyText, KeptValuesAreWrittenAsJson) {
    const BodyCase& c = GetParam();
    Counts counts;
    vv::records::NewDatasetEntity created;
    created.ds_entity_name = "e1";
    created.collected_on = "2024-01-01";
    created.labeling_algo = "manual";
    vv::records::UpdateDatasetEntity updated;
    updated.remark = "r";
    // Each body gets a keeper of its own made from the same text, and both keepers report to the
    // one tally.
    for (auto* held : {&created.ds_entity_info, &updated.ds_entity_info})
        if (c.info) *held = kept(c.info, counts);
    for (auto* held : {&created.files_category, &updated.files_category})
        if (c.category) *held = kept(c.category, counts);
    if (c.split) created.split = updated.split = c.split;

    EXPECT_EQ(counts.conversions, 0);  // nothing is converted before a body is written
    EXPECT_EQ(vv::records::to_api_json(created), c.new_entity);
    EXPECT_EQ(vv::records::to_api_json(updated), c.update_entity);
    // Each value set is converted exactly once per body written: information and category in two
    // bodies make 2 * (1 + 1) = 4. Merging a split into kept information must not cost a second
    // conversion, so that case expects 2.
    EXPECT_EQ(counts.conversions, 2 * ((c.info ? 1 : 0) + (c.category ? 1 : 0)));
}

// With neither information nor split, the new body writes dsEntityInfo as null while the update
// body leaves it out; an unset filesCategory is left out of both. Members come out sorted by name,
// so a kept text with b before a is written with a first. The split is no member of the body
// itself: it goes into dsEntityInfo, where " test " replaces train.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntityBodyText,
    ::testing::Values(
        BodyCase{"nothing_kept", nullptr, nullptr, nullptr,
                 R"({"collectedOn":"2024-01-01","dsEntityInfo":null,"dsEntityName":"e1","labelingAlgo":"manual"})",
                 R"({"remark":"r"})"},
        BodyCase{"information_and_category", R"({"b":[1,2],"a":"x"})", R"(["input"])", nullptr,
                 R"({"collectedOn":"2024-01-01","dsEntityInfo":{"a":"x","b":[1,2]},"dsEntityName":"e1",)"
                 R"("filesCategory":["input"],"labelingAlgo":"manual"})",
                 R"({"dsEntityInfo":{"a":"x","b":[1,2]},"filesCategory":["input"],"remark":"r"})"},
        BodyCase{"split_merged_into_information", R"({"split":"train","k":1})", nullptr, " test ",
                 R"({"collectedOn":"2024-01-01","dsEntityInfo":{"k":1,"split":"test"},"dsEntityName":"e1",)"
                 R"("labelingAlgo":"manual"})",
                 R"({"dsEntityInfo":{"k":1,"split":"test"},"remark":"r"})"},
        BodyCase{"split_replaces_information_that_is_no_object", "[1]", nullptr, "validation",
                 R"({"collectedOn":"2024-01-01","dsEntityInfo":{"split":"validation"},"dsEntityName":"e1",)"
                 R"("labelingAlgo":"manual"})",
                 R"({"dsEntityInfo":{"split":"validation"},"remark":"r"})"},
        BodyCase{"split_without_information", nullptr, nullptr, "test",
                 R"({"collectedOn":"2024-01-01","dsEntityInfo":{"split":"test"},"dsEntityName":"e1",)"
                 R"("labelingAlgo":"manual"})",
                 R"({"dsEntityInfo":{"split":"test"},"remark":"r"})"}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(HeldObject, EachCopyKeepsItsOwnValue) {
    Counts counts;
    vv::records::NewDatasetEntity body;
    body.ds_entity_info = kept(R"({"a":1})", counts);
    vv::records::NewDatasetEntity copy = body;
    // One copy in all: the assignment above moved its keeper, and the unset files_category had
    // nothing to copy.
    EXPECT_EQ(counts.copies, 1);
    // Different addresses show that the copy does not share the original's keeper.
    EXPECT_NE(copy.ds_entity_info.keeper(), body.ds_entity_info.keeper());
    EXPECT_FALSE(copy.files_category.is_set());
    body = vv::records::NewDatasetEntity();  // the copy outlives the original
    EXPECT_FALSE(body.ds_entity_info.is_set());
    EXPECT_EQ(copy.ds_entity_info.to_json(), vv::utils::json::parse(R"({"a":1})"));
}

TEST(HeldObject, ConversionFailurePassesUnchanged) {
    Counts counts;
    vv::records::UpdateDatasetEntity body;
    // Without text the conversion throws, and since ds_entity_info stays unset, only this value
    // can cause the failure.
    body.files_category = kept(std::nullopt, counts);
    try {
        vv::records::to_api_json(body);
        FAIL() << "no failure";
    } catch (const vv::Error& e) {
        // Kind and message are the ones the keeper threw, so writing a body must neither wrap nor
        // reword a failed conversion.
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        EXPECT_EQ(e.message(), "Value is not JSON-serializable: kept value");
    }
}

}  // namespace
