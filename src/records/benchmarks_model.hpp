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

    // Throws DecodeError with the reader's message.
    static Benchmark deserialize(const utils::json::Json& value);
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
    std::optional<utils::json::Json> original;
    std::optional<utils::json::Json> predicted;
};

// JSON text holding one array of predictions (objects, or arrays of the three
// members in order); throws DecodeError, its message with the position.
std::vector<Prediction> read_predictions(std::string_view text);

// One metric's value: read by its shape like an annotation value; failures
// read "data did not match any variant of untagged enum MetricValue".
struct MetricTag {
    static constexpr const char* name = "MetricValue";
};
using MetricValue = records::Untagged<MetricTag>;
using MetricMap = std::map<std::string, MetricValue>;

// A JSON object of metric values ("invalid type: {}, expected a map" for
// anything else).
MetricMap read_metrics(const utils::json::Json& value);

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
    utils::json::Json to_value() const;
    std::string repr() const;
};

}  // namespace vv::records

namespace vv::records {

template <>
struct Def<records::Benchmark> {
    static constexpr const char* name = "Benchmark";
    static constexpr auto fields = std::make_tuple(
        field("benchmarkId", &records::Benchmark::benchmark_id), field("mlModelId", &records::Benchmark::ml_model_id),
        field("datasetId", &records::Benchmark::dataset_id),
        field("datasetVersionId", &records::Benchmark::dataset_version_id),
        field("datasetVersionNo", &records::Benchmark::dataset_version_no),
        field("mlmodelVersionId", &records::Benchmark::mlmodel_version_id),
        field("benchmarkDescription", &records::Benchmark::benchmark_description),
        field("benchmarkStatus", &records::Benchmark::benchmark_status), field("userId", &records::Benchmark::user_id),
        field("reportId", &records::Benchmark::report_id), field("createdOn", &records::Benchmark::created_on),
        field("modifiedOn", &records::Benchmark::modified_on));
};

template <>
struct Def<records::FileInformation> {
    static constexpr const char* name = "FileInformation";
    static constexpr auto fields = std::make_tuple(field("fileName", &records::FileInformation::file_name),
                                                   field("fileType", &records::FileInformation::file_type),
                                                   field("fileSize", &records::FileInformation::file_size),
                                                   field("fileHash", &records::FileInformation::file_hash));
};

template <>
struct Def<records::Prediction> {
    static constexpr const char* name = "Prediction";
    static constexpr auto fields = std::make_tuple(field("entityId", &records::Prediction::entity_id),
                                                   field("original", &records::Prediction::original, kSkipIfNone),
                                                   field("predicted", &records::Prediction::predicted, kSkipIfNone));
};

template <>
struct Def<records::Results> {
    static constexpr const char* name = "Results";
    static constexpr auto fields = std::make_tuple(field("metrics", &records::Results::metrics, kSkipIfNone),
                                                   field("predictions", &records::Results::predictions));
};

template <>
struct Def<records::BenchmarkResult> {
    static constexpr const char* name = "BenchmarkResult";
    static constexpr auto fields =
        std::make_tuple(field("benchmarkId", &records::BenchmarkResult::benchmark_id),
                        field("modelId", &records::BenchmarkResult::model_id),
                        field("modelInformation", &records::BenchmarkResult::model_information, kSkipIfNone),
                        field("fileInformation", &records::BenchmarkResult::file_information, kSkipIfNone),
                        field("results", &records::BenchmarkResult::results));
};

}  // namespace vv::records
