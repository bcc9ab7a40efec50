// Benchmark records: the benchmark detail read from the service, the run
// result written for the model service, predictions and metrics.
#include <gtest/gtest.h>

#include "case_names.hpp"
#include "decode_failure.hpp"
#include "records/benchmarks_model.hpp"

namespace {

using vv::utils::json::Json;

// Flattens a decoded benchmark, or the decode error, into one string, so a table row needs a
// single expected value for both success and failure. An unset optional prints as "-". A field has
// to be added to this string before the rows can check its value.
std::string read_benchmark(const std::string& text) {
    std::optional<vv::records::Benchmark> b;
    // Parsing and decoding both run inside the lambda, so a failure in either leaves b empty and
    // its message in error.
    std::string error = decode_failure([&] { b = vv::records::Benchmark::deserialize(vv::utils::json::parse(text)); });
    if (!b) return error;
    return b->benchmark_id + " model=" + b->ml_model_id.value_or("-") + " ds=" + std::to_string(b->dataset_id) + "/" +
           std::to_string(b->dataset_version_id) +
           " mv=" + (b->mlmodel_version_id ? std::to_string(*b->mlmodel_version_id) : "-") +
           " report=" + (b->report_id ? std::to_string(*b->report_id) : "-") + " user=" + std::to_string(b->user_id) +
           " created=" + b->created_on.value_or("-");
}

struct Case {
    std::string text;
    std::string outcome;
};

class BenchmarkRead : public testing::TestWithParam<Case> {};

// The input JSON is printed on failure because the test name is built from the outcome, which
// several rows share.
TEST_P(BenchmarkRead, Read) { EXPECT_EQ(read_benchmark(GetParam().text), GetParam().outcome) << GetParam().text; }

// Object rows come first, then array rows, where fields are matched by position and all 12 must be
// present: nulls may fill optional slots, but 11 or 13 elements fail. The "7" and 3.0 rows also
// lack required fields, yet the type error is what gets reported. GoogleTest needs unique names
// within a suite, so the namer must tell apart rows with equal outcomes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BenchmarkRead,
    testing::Values(
        Case{R"({"benchmarkId": "b1", "datasetId": 4, "datasetVersionId": 5, "benchmarkStatus": 1, "userId": 9})",
             "b1 model=- ds=4/5 mv=- report=- user=9 created=-"},
        Case{R"({"benchmarkId": "b1", "mlModelId": "m", "datasetId": 4, "datasetVersionId": 5, "mlmodelVersionId": 6,
                 "benchmarkStatus": 1, "userId": 9, "reportId": null, "createdOn": "c"})",
             "b1 model=m ds=4/5 mv=6 report=- user=9 created=c"},
        // A capital M after "ml" is another key.
        Case{R"({"benchmarkId": "b1", "datasetId": 4, "datasetVersionId": 5, "mlModelVersionId": 6,
                 "benchmarkStatus": 1, "userId": 9})",
             "b1 model=- ds=4/5 mv=- report=- user=9 created=-"},
        Case{R"({"benchmarkId": "b1", "datasetId": 4, "datasetVersionId": 5, "benchmarkStatus": 1})",
             "missing field `userId`"},
        Case{R"({"benchmarkId": "b1", "datasetId": "7"})", "invalid type: string \"7\", expected i32"},
        Case{R"({"benchmarkId": "b1", "datasetId": 3.0})", "invalid type: floating point `3.0`, expected i32"},
        Case{R"(["b1", null, 4, 5, null, null, null, 1, 9, null, null, null])",
             "b1 model=- ds=4/5 mv=- report=- user=9 created=-"},
        Case{R"(["b1", null, 4, 5, null, null, null, 1, 9, null, null])",
             "invalid length 11, expected struct Benchmark with 12 elements"},
        Case{R"(["b1", null, 4, 5, null, null, null, 1, 9, null, null, null, 1])",
             "invalid length 13, expected fewer elements in array"},
        Case{"true", "invalid type: boolean `true`, expected struct Benchmark"}),
    case_names::by([](const Case& c) { return c.outcome; }));

// Shared by the text, value and repr tests, so a change here alters the expected strings in all
// three.
vv::records::BenchmarkResult result_with_metrics() {
    vv::records::BenchmarkResult r;
    r.benchmark_id = "b1";
    r.model_id = "m1";
    r.results.metrics =
        vv::records::read_metrics(vv::utils::json::parse(R"({"acc": 0.9, "n": 10, "per_class": {"cat": [1, 2.5]}})"));
    // The keys of "original" are given as b, a on purpose: both output forms must write them back
    // as a, b.
    r.results.predictions =
        vv::records::read_predictions(R"([{"entityId": "e1", "original": {"b": 1, "a": 2}, "predicted": "x"}])");
    r.file_information = std::vector<vv::records::FileInformation>{{"main.py", "Python", 120, "abc"}};
    return r;
}

// Struct members keep a fixed order here, with fileInformation before results, while keys inside
// free-form JSON are sorted. Unset optionals disappear, but an empty predictions list is still
// written as [].
TEST(BenchmarkResult, WritesTextInFieldOrder) {
    vv::records::BenchmarkResult bare;
    bare.benchmark_id = "b1";
    bare.model_id = "m1";
    EXPECT_EQ(bare.to_text(), R"({"benchmarkId":"b1","modelId":"m1","results":{"predictions":[]}})");
    EXPECT_EQ(
        result_with_metrics().to_text(),
        R"({"benchmarkId":"b1","modelId":"m1","fileInformation":[{"fileName":"main.py","fileType":"Python",)"
        R"("fileSize":120,"fileHash":"abc"}],"results":{"metrics":{"acc":0.9,"n":10,"per_class":{"cat":[1.0,2.5]}},)"
        R"("predictions":[{"entityId":"e1","original":{"a":2,"b":1},"predicted":"x"}]}})");
}

// Unlike to_text, this form sorts keys at every level, so fileHash comes before fileName.
TEST(BenchmarkResult, ValueFormHasSortedKeys) {
    vv::records::BenchmarkResult r = result_with_metrics();
    // Set but empty, which must come out as [] and not be dropped like an unset optional.
    r.model_information = std::vector<vv::records::FileInformation>{};
    EXPECT_EQ(
        vv::utils::json::dump(r.to_value()),
        R"({"benchmarkId":"b1","fileInformation":[{"fileHash":"abc","fileName":"main.py","fileSize":120,)"
        R"("fileType":"Python"}],"modelId":"m1","modelInformation":[],"results":{"metrics":{"acc":0.9,"n":10,)"
        R"("per_class":{"cat":[1.0,2.5]}},"predictions":[{"entityId":"e1","original":{"a":2,"b":1},"predicted":"x"}]}})");
}

TEST(BenchmarkResult, Repr) {
    vv::records::BenchmarkResult r = result_with_metrics();
    // Keeps the one prediction from the helper and adds two default ones, giving predictions=3.
    r.results.predictions.resize(3);
    // Leaves acc and n, hence metrics=2.
    r.results.metrics->erase("per_class");
    r.model_information = std::vector<vv::records::FileInformation>{};
    r.file_information = std::vector<vv::records::FileInformation>(5);
    // The model list decides the file count whenever it is set, even when empty: 0 is shown
    // although file_information holds 5. Only after the reset below does the count become 5.
    EXPECT_EQ(r.repr(), "BenchmarkResult(benchmark_id='b1', predictions=3, metrics=2, files=0)");
    r.model_information.reset();
    EXPECT_EQ(r.repr(), "BenchmarkResult(benchmark_id='b1', predictions=3, metrics=2, files=5)");
    r.file_information.reset();
    r.results.metrics.reset();
    EXPECT_EQ(r.repr(), "BenchmarkResult(benchmark_id='b1', predictions=3, metrics=0, files=0)");
}

// A null member and a missing one are written the same way, and the unknown key "extra" is
// ignored. The array form is read as entityId, original, predicted.
TEST(Predictions, NullMembersAreLeftOut) {
    auto p = vv::records::read_predictions(R"([{"entityId": "e", "original": null, "extra": 1}, ["f", null, [1]]])");
    EXPECT_EQ(vv::records::to_text(p), R"([{"entityId":"e"},{"entityId":"f","predicted":[1]}])");
}

TEST(Predictions, Failures) {
    // Positions count from 1 and point at where the problem is noticed: column 16 is the brace
    // closing the object without entityId, column 15 is the 5 itself. A wrong top-level type is
    // reported at column 0.
    for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
             {R"({"entityId": "e"})", "invalid type: map, expected a sequence at line 1 column 0"},
             {R"([{"original": 1}])", "missing field `entityId` at line 1 column 16"},
             {R"([["e", 1]])", "invalid length 2, expected struct Prediction with 3 elements at line 1 column 9"},
             {R"([{"entityId": 5}])", "invalid type: integer `5`, expected a string at line 1 column 15"},
             {R"([] x)", "trailing characters at line 1 column 4"}}) {
        EXPECT_EQ(decode_failure([&] { vv::records::read_predictions(text); }), message) << text;
    }
}

// The kind follows from the elements: [1, 2] stays an integer list, while a single 2.5 turns the
// whole list into doubles. Null fits no kind and fails.
TEST(Metrics, ReadByShape) {
    auto m = vv::records::read_metrics(vv::utils::json::parse(R"({"a": [1, 2], "b": [1, 2.5], "c": "x"})"));
    EXPECT_EQ(m.at("a").kind(), vv::records::MetricValue::IntegerList);
    EXPECT_EQ(m.at("b").get<std::vector<double>>(), (std::vector<double>{1.0, 2.5}));
    EXPECT_EQ(decode_failure([] { vv::records::read_metrics(vv::utils::json::parse(R"({"a": null})")); }),
              "data did not match any variant of untagged enum MetricValue");
    EXPECT_EQ(decode_failure([] { vv::records::read_metrics(vv::utils::json::parse("[]")); }),
              "invalid type: sequence, expected a map");
}

TEST(FileInformation, ListText) {
    // The size is 2^64 - 1, the largest unsigned 64-bit value, which a signed integer or a double
    // could not carry exactly. The second entry shows that empty strings and zero are still
    // written.
    EXPECT_EQ(vv::records::file_information_text({{"a.bin", "bin", 18446744073709551615ull, "h\"1"}, {"b", "", 0, ""}}),
              R"([{"fileName":"a.bin","fileType":"bin","fileSize":18446744073709551615,"fileHash":"h\"1"},)"
              R"({"fileName":"b","fileType":"","fileSize":0,"fileHash":""}])");
}

}  // namespace
