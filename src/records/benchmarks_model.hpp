// Benchmark records: the benchmark service's detail of a benchmark (read),
// and the result of a benchmark run that is sent to the model service as an
// inference's "inferenceResult" (written), with its predictions, metrics and
// file descriptions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"
#include "utils/json.hpp"

namespace vv::records {

struct Benchmark {
    std::string benchmark_id;
    std::optional<std::string> ml_model_id;
    int32_t dataset_id = 0;
    int32_t dataset_version_id = 0;
    std::optional<std::string> dataset_version_no;
    std::optional<int32_t> mlmodel_version_id;
    std::optional<std::string> benchmark_description;
    int32_t benchmark_status = 0;
    int32_t user_id = 0;
    std::optional<int32_t> report_id;
    std::optional<std::string> created_on;
    std::optional<std::string> modified_on;

    // A failure returns nothing and sets `error` to the reader's message.
    static std::optional<Benchmark> deserialize(const json::Json& value, std::string& error);
};

// One file: its name, type (extension or language name), size in bytes and
// git blob id.
struct FileInformation {
    std::string file_name;
    std::string file_type;
    uint64_t file_size = 0;
    std::string file_hash;
};

// Compact JSON text of an array of file descriptions.
std::string file_information_text(const std::vector<FileInformation>& files);

// One entity's expected and predicted values (any JSON but null; absent when
// null or missing).
struct Prediction {
    std::string entity_id;
    std::optional<json::Json> original;
    std::optional<json::Json> predicted;
};

// JSON text holding one array of predictions (objects, or arrays of the three
// members in order).
std::optional<std::vector<Prediction>> read_predictions(std::string_view text, std::string& error);

// One metric's value: read by its shape like an annotation value; failures
// read "data did not match any variant of untagged enum MetricValue".
struct MetricTag {
    static constexpr const char* name = "MetricValue";
};
using MetricValue = records::Untagged<MetricTag>;
using MetricMap = std::map<std::string, MetricValue>;

// A JSON object of metric values ("invalid type: {}, expected a map" for
// anything else).
std::optional<MetricMap> read_metrics(const json::Json& value, std::string& error);

struct Results {
    std::optional<MetricMap> metrics;
    std::vector<Prediction> predictions;
};

struct BenchmarkResult {
    std::string benchmark_id;
    std::string model_id;
    std::optional<std::vector<FileInformation>> model_information;  // the model's files
    std::optional<std::vector<FileInformation>> file_information;   // the project's files
    Results results;

    // Compact text with the members in declaration order; absent optional
    // members are left out.
    std::string to_text() const;
    // The same members as a JSON value (keys sorted): what is sent.
    json::Json to_value() const;
    std::string repr() const;
};

}  // namespace vv::records

namespace vv::records {

namespace bm = vv::records;

template <>
struct Def<bm::Benchmark> {
    static constexpr const char* name = "Benchmark";
    static constexpr auto fields = std::make_tuple(
        field("benchmarkId", &bm::Benchmark::benchmark_id), field("mlModelId", &bm::Benchmark::ml_model_id),
        field("datasetId", &bm::Benchmark::dataset_id), field("datasetVersionId", &bm::Benchmark::dataset_version_id),
        field("datasetVersionNo", &bm::Benchmark::dataset_version_no),
        field("mlmodelVersionId", &bm::Benchmark::mlmodel_version_id),
        field("benchmarkDescription", &bm::Benchmark::benchmark_description),
        field("benchmarkStatus", &bm::Benchmark::benchmark_status), field("userId", &bm::Benchmark::user_id),
        field("reportId", &bm::Benchmark::report_id), field("createdOn", &bm::Benchmark::created_on),
        field("modifiedOn", &bm::Benchmark::modified_on));
};

template <>
struct Def<bm::FileInformation> {
    static constexpr const char* name = "FileInformation";
    static constexpr auto fields = std::make_tuple(
        field("fileName", &bm::FileInformation::file_name), field("fileType", &bm::FileInformation::file_type),
        field("fileSize", &bm::FileInformation::file_size), field("fileHash", &bm::FileInformation::file_hash));
};

template <>
struct Def<bm::Prediction> {
    static constexpr const char* name = "Prediction";
    static constexpr auto fields = std::make_tuple(field("entityId", &bm::Prediction::entity_id),
                                                   field("original", &bm::Prediction::original, kSkipIfNone),
                                                   field("predicted", &bm::Prediction::predicted, kSkipIfNone));
};

template <>
struct Def<bm::Results> {
    static constexpr const char* name = "Results";
    static constexpr auto fields = std::make_tuple(field("metrics", &bm::Results::metrics, kSkipIfNone),
                                                   field("predictions", &bm::Results::predictions));
};

template <>
struct Def<bm::BenchmarkResult> {
    static constexpr const char* name = "BenchmarkResult";
    static constexpr auto fields = std::make_tuple(
        field("benchmarkId", &bm::BenchmarkResult::benchmark_id), field("modelId", &bm::BenchmarkResult::model_id),
        field("modelInformation", &bm::BenchmarkResult::model_information, kSkipIfNone),
        field("fileInformation", &bm::BenchmarkResult::file_information, kSkipIfNone),
        field("results", &bm::BenchmarkResult::results));
};

}  // namespace vv::records
