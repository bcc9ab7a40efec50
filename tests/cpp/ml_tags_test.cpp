/*
 * Checks how tag names are normalized, how a comma-separated tag list is split, and how the body
 * of a create request is validated against a catalogue of predefined tags. The validation takes
 * its catalogue through a callback, so the test supplies one that records the type ids it is asked
 * for. Each row then fixes both the message and the id that was read, which shows how far the
 * validation got before it stopped. An empty message means the body passed.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "case_names.hpp"
#include "records/ml_tags.hpp"
#include "errors.hpp"
#include "utils/json.hpp"

namespace {

using vv::records::ml_tags::normalize_tag_key;
using vv::records::ml_tags::split_tags;

struct KeyCase {
    const char* text;
    const char* key;
};

class TagKey : public testing::TestWithParam<KeyCase> {};

TEST_P(TagKey, Normalizes) { EXPECT_EQ(normalize_tag_key(GetParam().text), GetParam().key); }

// ASCII letters are lowered, and each run of other characters, underscores included, becomes one
// "_" that is dropped at either end. In the third-from-last group the bytes of the two non-ASCII
// letters are such runs: the first vanishes at the start, the second becomes "_", giving
// "n_code_tag". That literal is split in two because the "c" after \xAF would otherwise be read as
// part of the hex escape.
INSTANTIATE_TEST_SUITE_P(MlTags, TagKey,
                         testing::Values(KeyCase{"Image Classification", "image_classification"},
                                         KeyCase{" Object-Detection (2D) ", "object_detection_2d"},
                                         KeyCase{"A__B", "a_b"},
                                         KeyCase{"\xC3\x9Cn\xC3\xAF"
                                                 "code tag",
                                                 "n_code_tag"},
                                         KeyCase{"***", ""}, KeyCase{"\xC2\xA0x9\xE2\x80\x83", "x9"},
                                         KeyCase{"_a_", "a"}),
                         case_names::by([](const KeyCase& c) { return std::string(c.text); }));

TEST(MlTags, SplitKeepsTrimmedNonEmptyPiecesInOrder) {
    // Cutting at the commas gives " a", " ", "b ", "" and " ". After trimming only "a" and "b" are
    // not empty.
    EXPECT_EQ(split_tags(" a, ,b ,, "), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_tags(""), std::vector<std::string>{});
    // Splitting neither removes duplicates nor changes case; comparing tags regardless of spelling
    // is left to the normalized key.
    EXPECT_EQ(split_tags("x,X, x"), (std::vector<std::string>{"x", "X", "x"}));
}

// The creation check, with a catalogue reader that records the type ids asked.
struct CreateCase {
    const char* name;
    std::string body;
    bool dataset;  // dataset keys, else model keys
    std::vector<std::string> catalogue;
    // An id can be read and still end in an error, so this is set independently of `error`.
    std::optional<int32_t> expected_read;  // type id read, none when no read happens
    std::string error;                     // empty: passes
};

class CreateCheck : public testing::TestWithParam<CreateCase> {};

TEST_P(CreateCheck, ChecksBody) {
    const CreateCase& c = GetParam();
    std::vector<int32_t> reads;
    // The catalogue returned is the same for any accepted id. Ids below 1 are refused here and not
    // by the code under test, so a row with 0 or -5 shows that such ids do reach the reader.
    auto reader = [&](int32_t type_id) {
        // Recorded before the refusal below, so an id that the reader rejects still counts as
        // read.
        reads.push_back(type_id);
        if (type_id < 1) throw vv::value_error("type_id must be a positive dataset_type / model_type id");
        return c.catalogue;
    };
    std::string error;
    try {
        // The key lists differ between datasets and models; the order inside a list decides which
        // member of the body is tried first.
        vv::records::ml_tags::validate_create_tags_payload(
            c.body, c.dataset ? vv::records::ml_tags::kDatasetTypeKeys : vv::records::ml_tags::kModelTypeKeys,
            c.dataset ? vv::records::ml_tags::kDatasetTagKeys : vv::records::ml_tags::kModelTagKeys, reader);
    } catch (const vv::Error& e) {
        // Each refusal must be of this one kind, whether it comes from the JSON, the type, the
        // tags or the reader.
        EXPECT_EQ(e.kind(), vv::Exc::ValueError);
        error = e.message();
    }
    EXPECT_EQ(error, c.error);
    // The whole list is compared, so a second read with the same id would fail too. Without an
    // expected id the catalogue must not be consulted at all.
    if (c.expected_read) EXPECT_EQ(reads, std::vector<int32_t>{*c.expected_read});
    else EXPECT_TRUE(reads.empty());
}

// The JSON reader's own description of a text it refuses.
std::string reader_error(const std::string& text) {
    try {
        // The expected text for broken JSON is taken from the parser itself, so the table fixes
        // the prefix in front of it and not the parser's wording.
        vv::utils::json::parse(text);
    } catch (const vv::utils::json::ParseError& e) {
        return e.what();
    }
    return "(parsed)";
}

const std::vector<std::string> kCatalog = {"Image Classification", "Object Detection"};
// Expected after the catalogue was read: the rows using this text also name a type id.
const std::string kNoTags = "At least one tag is required.";
const std::string kMissingDatasetType =
    "Missing type field (tried [\"datasetType\", \"dataset_type\"]) for ML tag validation";

// Two rules meet in these rows. A type written as text must fit 32 bits: "-2147483649" does not,
// so the next key is tried, "-0" gives 0, and the reader refuses it. A type written as a number
// keeps its low 32 bits: 4294967298 is 2^32 + 2 and is read as 2. For tags, the first key holding
// a text ends the search even when that text is empty, while an array is passed over. Tags are
// compared by normalized key, so "image-classification" matches "Image Classification".
INSTANTIATE_TEST_SUITE_P(
    MlTags, CreateCheck,
    testing::Values(
        CreateCase{"Passes", R"({"datasetType":1,"datasetTags":"image-classification,x"})", true, kCatalog, 1, ""},
        CreateCase{"NotJson", "{", true, kCatalog, std::nullopt, "Invalid JSON body: " + reader_error("{")},
        CreateCase{"ArrayBody", "[1]", true, kCatalog, std::nullopt, kMissingDatasetType},
        CreateCase{"StringTypeFallsThrough",
                   R"({"datasetType":"abc","dataset_type":3,"datasetTags":"Object Detection"})", true, kCatalog, 3, ""},
        CreateCase{"SignedString", R"({"dataset_type":" +2 ","dataset_tags":"Object Detection"})", true, kCatalog, 2,
                   ""},
        CreateCase{"FloatIsMissing", R"({"datasetType":1.0,"datasetTags":"x"})", true, kCatalog, std::nullopt,
                   kMissingDatasetType},
        CreateCase{"OtherKindsAreMissing", R"({"datasetType":true,"dataset_type":null})", true, kCatalog, std::nullopt,
                   kMissingDatasetType},
        CreateCase{"TooLargeString", R"({"datasetType":"2147483648"})", true, kCatalog, std::nullopt,
                   kMissingDatasetType},
        // The 32-bit edges of a type id written as text.
        CreateCase{"LowestString", R"({"datasetType":"-2147483648","datasetTags":"x"})", true, kCatalog, INT32_MIN,
                   "type_id must be a positive dataset_type / model_type id"},
        CreateCase{"BelowLowestString", R"({"datasetType":"-2147483649","dataset_type":"-0"})", true, kCatalog, 0,
                   "type_id must be a positive dataset_type / model_type id"},
        CreateCase{"HighestString",
                   R"({"datasetType":" +2147483647 ","datasetTags":"x"})",
                   true,
                   {},
                   INT32_MAX,
                   "No predefined ML tags found for type_id=2147483647 (system config dataset_tags_2147483647)"},
        CreateCase{"ZeroFailsInRead", R"({"datasetType":0,"datasetTags":"x"})", true, kCatalog, 0,
                   "type_id must be a positive dataset_type / model_type id"},
        CreateCase{"LowBits", R"({"datasetType":4294967298,"datasetTags":"Image Classification"})", true, kCatalog, 2,
                   ""},
        CreateCase{"TagArrayPassedOver", R"({"datasetType":1,"datasetTags":["Image Classification"]})", true, kCatalog,
                   1, kNoTags},
        CreateCase{"EmptyTagStringStops", R"({"datasetType":1,"datasetTags":"","dataset_tags":"Object Detection"})",
                   true, kCatalog, 1, kNoTags},
        CreateCase{"EmptyCatalogue",
                   R"({"datasetType":7,"datasetTags":"x"})",
                   true,
                   {},
                   7,
                   "No predefined ML tags found for type_id=7 (system config dataset_tags_7)"},
        CreateCase{"PrimaryFirst", R"({"datasetType":1,"datasetTags":"custom,Object Detection"})", true, kCatalog, 1,
                   "The first tag must be a predefined ML tag for this type (Label Studio / CVAT use the first "
                   "predefined tag). Got first=\"custom\". Use join_ml_tags(primary, *custom) or "
                   "ensure_primary_ml_tag_first(tags, primary)."},
        CreateCase{"ModelKeys", R"({"model_type":"-5","modelType":{},"ml_model_tags":"Object Detection"})", false,
                   kCatalog, -5, "type_id must be a positive dataset_type / model_type id"},
        CreateCase{"ModelPasses", R"({"mlModelType":2,"modelTags":" Object Detection "})", false, kCatalog, 2, ""},
        CreateCase{"ModelMissingType", R"({"datasetType":2})", false, kCatalog, std::nullopt,
                   "Missing type field (tried [\"mlModelType\", \"modelType\", \"ml_model_type\", \"model_type\"]) "
                   "for ML tag validation"}),
    [](const testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

}  // namespace
