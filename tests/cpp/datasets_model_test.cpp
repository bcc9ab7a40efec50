// Dataset, version and label records read from the data service's JSON.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "decode_failure.hpp"
#include "records/datasets_model.hpp"

namespace {

using vv::utils::json::Json;

// Records are decoded from JSON text and the result, or the exact decoding error, is compared as
// one string. dataset_with() derives variants of the sample object, read() runs the decoder for
// the chosen kind and flattens what it got, and the table pairs each input with its expected text.
// Two further tests cover annotation maps, whose members are typed by their shape, and the text
// and split derived from a dataset item.
const char* kDataset = R"({"datasetId": 12, "datasetName": "cats", "datasetType": 1, "datasetTypeInterp": "Image",
    "datasetShortInfo": "pets", "datasetStatus": 2, "datasetStatusInterp": "Active", "datasetTags": "a,b",
    "publishType": 0, "createdOn": "2024-01-01", "modifiedOn": "2024-02-01"})";

// The dataset object with some members replaced (null removes the key).
std::string dataset_with(const std::string& changes) {
    Json d = vv::utils::json::parse(kDataset);
    Json change = vv::utils::json::parse(changes);
    // Applied on top of the sample, so a case names just the members it is about; a key the sample
    // lacks is added.
    for (auto& [key, value] : change.items()) {
        // A member goes away only for a null under a "drop:" key: "drop:datasetId" erases
        // "datasetId", the 5 being the length of the prefix. A plain null is stored as null, which
        // lets the cases tell a null member from a missing one.
        if (value.is_null() && key.rfind("drop:", 0) == 0) d.erase(key.substr(5));
        else d[key] = value;
    }
    return vv::utils::json::dump(d);
}

enum class Kind { Dataset, Datasets, Version, Label };

// What was read, or the message the read failed with.
std::string read(Kind kind, const std::string& text) {
    // Parsed outside decode_failure, so a case whose text is not JSON is not taken for a decoding
    // outcome.
    Json v = vv::utils::json::parse(text);
    std::string out;
    // An empty result means the lambda ran to its end. The lambda writes to `out` by reference,
    // and a decoder that throws leaves it unset.
    std::string error = decode_failure([&] {
        switch (kind) {
            case Kind::Dataset: {
                auto d = vv::records::Dataset::deserialize(v);
                out = "dataset " + std::to_string(d.dataset_id) + " " + d.dataset_name + " " +
                      d.version_no.value_or("<none>");
                break;
            }
            case Kind::Datasets: {
                auto list = vv::records::read_datasets(v);
                // The word alone is the outcome for an empty list; each record then appends its
                // id, as in "datasets 12 13".
                out = "datasets";
                for (const auto& d : list) out += " " + std::to_string(d.dataset_id);
                break;
            }
            case Kind::Version: {
                auto d = vv::records::DatasetVersionDetails::deserialize(v);
                out = "version " + std::to_string(d.id) + " " + d.version_no + " " + d.version_remark;
                break;
            }
            case Kind::Label: {
                auto l = vv::records::DatasetLabel::deserialize(v);
                out = "label " + std::to_string(l.label_id) + " " + std::to_string(l.dataset_id) + " " + l.label + " " +
                      l.created_on.value_or("<none>") + " " + l.modified_on.value_or("<none>");
                break;
            }
        }
    });
    // The error text wins, so one expected string serves for success and failure alike.
    return error.empty() ? out : error;
}

struct Case {
    Kind kind;
    std::string text;
    std::string outcome;
};

class DatasetRecords : public testing::TestWithParam<Case> {};

// The JSON text is added to the message because several cases share an outcome and would look
// alike by that alone.
TEST_P(DatasetRecords, Read) {
    EXPECT_EQ(read(GetParam().kind, GetParam().text), GetParam().outcome) << GetParam().text;
}

// Complete as it stands; the failing version cases spell out their own object, with one member
// missing or null.
const char* kVersion = R"({"id": 3, "userId": 1, "datasetId": 12, "versionAvailability": 1, "versionNo": "1.0",
    "versionRemark": "first", "publishType": 0, "createdOn": "c", "modifiedOn": "m"})";

// Besides objects, the records accept arrays read by position. Dataset needs all 12 elements
// there, though versionNo may be absent by name, while DatasetLabel takes [1, 2, "cat"] and leaves
// its two dates empty. The integer cases sit at the edges of 32 bits: 2147483648 is one too many
// and fails, -2147483648 is the smallest value and is read. A wrong type is reported ahead of a
// missing field. Case names come from the outcome, and the index in front keeps repeated outcomes
// apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetRecords,
    testing::Values(
        Case{Kind::Dataset, kDataset, "dataset 12 cats <none>"},
        Case{Kind::Dataset, dataset_with(R"({"versionNo": null})"), "dataset 12 cats <none>"},
        Case{Kind::Dataset, dataset_with(R"({"versionNo": "2"})"), "dataset 12 cats 2"},
        Case{Kind::Dataset, dataset_with(R"({"versionNo": 3})"), "invalid type: integer `3`, expected a string"},
        Case{Kind::Dataset, dataset_with(R"({"datasetId": "12"})"), "invalid type: string \"12\", expected i32"},
        Case{Kind::Dataset, dataset_with(R"({"datasetId": 12.0})"),
             "invalid type: floating point `12.0`, expected i32"},
        Case{Kind::Dataset, dataset_with(R"({"datasetId": 2147483648})"),
             "invalid value: integer `2147483648`, expected i32"},
        Case{Kind::Dataset, dataset_with(R"({"datasetId": -2147483648})"), "dataset -2147483648 cats <none>"},
        Case{Kind::Dataset, dataset_with(R"({"datasetShortInfo": null})"), "invalid type: null, expected a string"},
        Case{Kind::Dataset, dataset_with(R"({"datasetVerificationType": 1, "x": {"y": [1]}, "z": [null]})"),
             "dataset 12 cats <none>"},
        Case{Kind::Dataset, dataset_with(R"({"drop:datasetId": null, "dataset_id": 12})"), "missing field `datasetId`"},
        Case{Kind::Dataset, dataset_with(R"({"drop:datasetName": null, "drop:modifiedOn": null})"),
             "missing field `datasetName`"},
        Case{Kind::Dataset, dataset_with(R"({"drop:datasetName": null, "publishType": "0"})"),
             "invalid type: string \"0\", expected i32"},
        // Of two wrong members the one whose key sorts first is reported.
        Case{Kind::Dataset, dataset_with(R"({"createdOn": 1, "datasetId": "x"})"),
             "invalid type: integer `1`, expected a string"},
        Case{Kind::Dataset, R"("abc")", "invalid type: string \"abc\", expected struct Dataset"},
        Case{Kind::Dataset, R"([12, "cats", 1, "Image", "pets", 2, "Active", "a,b", 0, "c", "m", "v"])",
             "dataset 12 cats v"},
        Case{Kind::Dataset, R"([12, "cats", 1, "Image", "pets", 2, "Active", "a,b", 0, "c", "m"])",
             "invalid length 11, expected struct Dataset with 12 elements"},
        Case{Kind::Datasets, "[" + std::string(kDataset) + "," + dataset_with(R"({"datasetId": 13})") + "]",
             "datasets 12 13"},
        Case{Kind::Datasets, "[]", "datasets"},
        Case{Kind::Datasets,
             "[" + std::string(kDataset) + "," + dataset_with(R"({"drop:datasetTags": null})") + "," + kDataset + "]",
             "missing field `datasetTags`"},
        Case{Kind::Datasets, kDataset, "invalid type: map, expected a sequence"},
        Case{Kind::Version, kVersion, "version 3 1.0 first"},
        Case{Kind::Version, R"({"id": 3, "userId": 1, "datasetId": 12, "versionAvailability": 1, "versionNo": "1.0",
             "publishType": 0, "createdOn": "c", "modifiedOn": "m"})",
             "missing field `versionRemark`"},
        Case{Kind::Version, R"({"id": 3, "userId": 1, "datasetId": 12, "versionAvailability": 1, "versionNo": "1.0",
             "versionRemark": null, "publishType": 0, "createdOn": "c", "modifiedOn": "m"})",
             "invalid type: null, expected a string"},
        Case{Kind::Version, R"([3, 1, 12, 1, "1.0", "r", 0, "c"])",
             "invalid length 8, expected struct DatasetVersionDetails with 9 elements"},
        Case{Kind::Label, R"({"label": "cat"})", "label 0 0 cat <none> <none>"},
        Case{Kind::Label, R"({"labelId": 4, "datasetId": 12, "label": "cat", "createdOn": "c", "modifiedOn": null})",
             "label 4 12 cat c <none>"},
        Case{Kind::Label, R"({"labelId": null, "label": "cat"})", "invalid type: null, expected i32"},
        Case{Kind::Label, "{}", "missing field `label`"},
        Case{Kind::Label, R"([1, 2, "cat"])", "label 1 2 cat <none> <none>"},
        Case{Kind::Label, R"([1, 2])", "invalid length 2, expected struct DatasetLabel with 5 elements"},
        Case{Kind::Label, R"([1, 2, "cat", null, null, 6])", "invalid length 6, expected fewer elements in array"}),
    case_names::by([](const Case& c) { return c.outcome; }));

// A member's kind follows from its JSON value, whatever its key: text, a list of whole numbers, a
// fraction. A value that fits no kind fails the whole map, as the null inside "b" does although
// "a" is fine.
TEST(AnnotationMap, ReadsMembersByShape) {
    auto map = vv::records::read_annotation_map(
        vv::utils::json::parse(R"({"label": "cat", "points": [1, 2, 3, 4], "score": 0.5})"));
    EXPECT_EQ(map.at("label").kind(), vv::records::AnnotationValue::String);
    EXPECT_EQ(map.at("points").get<std::vector<int32_t>>(), (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(map.at("score").get<double>(), 0.5);
    EXPECT_EQ(decode_failure([] { vv::records::read_annotation_map(vv::utils::json::parse("[1]")); }),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(
        decode_failure([] { vv::records::read_annotation_map(vv::utils::json::parse(R"({"a": 1, "b": [null]})")); }),
        "data did not match any variant of untagged enum AnnotationValue");
}

// The split falls back to "train" when the item has no entity info at all, which is the state
// checked first.
TEST(DatasetItem, AnnotationsTextAndSplit) {
    vv::records::DatasetItem item;
    item.entity_id = "e1";
    EXPECT_EQ(item.split(), "train");
    item.annotations = std::vector<vv::records::AnnotationMap>{
        vv::records::read_annotation_map(vv::utils::json::parse(R"({"label": "cat", "box": [1, 2.5], "ok": true})")),
        vv::records::AnnotationMap{}};
    // Keys come out sorted, so "box" moves ahead of "label". The list holding 2.5 is kept as
    // floating point throughout, which turns its 1 into 1.0. An empty map keeps its place as {}.
    EXPECT_EQ(item.annotations_text(), R"([{"box":[1.0,2.5],"label":"cat","ok":true},{}])");
    // The split is trimmed, and a blank, non-text or missing value gives the default.
    for (const auto& [info, split] :
         std::vector<std::pair<std::string, std::string>>{{R"({"split": " test "})", "test"},
                                                          {R"({"split": "  "})", "train"},
                                                          {R"({"split": 3})", "train"},
                                                          {R"({"other": "x"})", "train"}}) {
        // Replaces the whole map on each turn, so no case sees the members of the one before.
        item.entity_info = vv::utils::json::parse(info).get<std::map<std::string, Json>>();
        EXPECT_EQ(item.split(), split) << info;
    }
}

}  // namespace
