// One benchmark run: what the Python `Benchmarks` object holds besides its
// client, and what it does with it. It marks the project's source files,
// reads the evaluation set, builds the run's result from predictions,
// metrics and the model directory, and submits that result to the model
// service as an inference linked to the benchmark.
//
// Plain C++ over ApiClient&: the operations that send requests take the
// client the run talks through; failures throw Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/api_client.hpp"
#include "records/benchmarks_model.hpp"
#include "records/datasets_model.hpp"
#include "utils/json.hpp"

namespace vv::benchmarks {

using records::Benchmark;
using records::BenchmarkResult;
using records::FileInformation;

struct BenchmarkRun {
    std::string benchmark_id;
    std::optional<Benchmark> cached_details;
    std::optional<std::string> model_id_override;
    std::optional<BenchmarkResult> saved_result;
    std::optional<std::vector<FileInformation>> model_files;    // the last model directory's files
    std::optional<std::vector<FileInformation>> project_files;  // chosen by setup_project
    std::optional<std::string> model_path;                      // the last model directory
};

// The benchmark detail: the cached one, else GET ".../benchmarks/{id}", then
// cached. ValueError "Failed to decode benchmarks: {}" for an answer that is
// not a benchmark.
Benchmark details(client::ApiClient& api, BenchmarkRun& run);

// "Model ID: Some(\"abc\")"-style summary of the cached detail, or
// "No benchmark details loaded".
std::string debug_benchmark_details(const BenchmarkRun& run);

// The model id used for submission: the override, else the cached detail's.
std::optional<std::string> model_id(const BenchmarkRun& run);

// ---- project files ----------------------------------------------------------

// The nearest directory at or above `start` that has a "src" directory.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// Describes up to 10 randomly chosen source files under the project's "src"
// directory (found from the working directory upwards) as the project
// files, and puts them into an already saved result.
void setup_project(BenchmarkRun& run);

// Size (0 when unreadable) and git blob id ("" when it cannot be computed)
// of one file, symbolic links followed.
uint64_t file_size_or_zero(const std::filesystem::path& path);
std::string blob_id_or_empty(const std::filesystem::path& path);

// ---- evaluation set ---------------------------------------------------------

// Downloads (or finds complete in the cache) the evaluation set and reads
// its entity info files; ValueError "No dataset items found in directory."
// when there are none. The ids of a cached detail are passed on only as a
// usable pair.
std::vector<records::DatasetItem> dataset(client::ApiClient& api, const BenchmarkRun& run,
                                          const std::optional<std::string>& dataset_path);

// The tolerant read of an evaluation-set directory: every info file gives an
// item, whatever its content; members that do not fit are left out.
std::vector<records::DatasetItem> read_evaluation_directory(const std::filesystem::path& directory);

// ---- results ----------------------------------------------------------------

// The metrics of a run from their JSON value; ValueError "Failed to decode
// metrics: {}".
records::MetricMap decode_metrics(const utils::json::Json& value);

// The predictions of a run from JSON text; ValueError "Failed to decode
// predictions: {}".
std::vector<records::Prediction> decode_predictions(std::string_view text);

// One description per regular file directly in `directory` (links
// followed), with the extension as "fileType". ValueError "Failed to read
// model path '{}': {}" when the directory cannot be opened.
std::vector<FileInformation> describe_model_directory(const std::string& directory);

// Builds, stores and returns the run's result. Nothing changes when it fails.
BenchmarkResult save_benchmark(BenchmarkRun& run, records::MetricMap metrics,
                               std::vector<records::Prediction> predictions,
                               const std::optional<std::string>& model_path);

// ---- submission -------------------------------------------------------------

// The model-service operations a submission calls, each with the client the
// run talks through. Each throws its own failure.
struct ModelCalls {
    // The schema check of an inference result (its JSON text); the verdict.
    std::function<utils::json::Json(client::ApiClient&, const std::string& model_id, const std::string& result_text)>
        validate_inference_result;
    // POST of a new inference (the body text); the create answer.
    std::function<utils::json::Json(client::ApiClient&, const std::string& model_id, const std::string& body)>
        create_model_inference;
    // The model's versions.
    std::function<utils::json::Json(client::ApiClient&, const std::string& model_id)> list_model_versions;
    // POST of a new version (the body text).
    std::function<void(client::ApiClient&, const std::string& model_id, const std::string& body)> create_model_version;
    // Uploads the files of `paths` as artifacts (file category 3) of the inference.
    std::function<void(client::ApiClient&, const std::string& model_id, int32_t inference_id,
                       const std::vector<std::string>& paths)>
        upload_model_artifacts;
};

struct Submission {
    bool strict = true;
    std::optional<int32_t> model_version_id;
    bool complete_inference = true;
    bool create_version = true;
    bool upload_artifacts = false;
    std::optional<std::vector<std::string>> artifact_paths;

    // How the validation's "errors" member reads in its failure message
    // (null when the verdict has none); compact JSON text when not set.
    std::function<std::string(const utils::json::Json&)> show_value;
    // The failure being handled as displayed ("ClassName: message"), for a
    // failure that is not an Error; without it such a failure goes on
    // unchanged instead of being named in a message.
    std::function<std::string()> show_other_failure;
};

// Validates and creates the inference, uploads its artifacts, finds or
// creates a model version holding it and links that version to the
// benchmark. Returns the create answer.
utils::json::Json submit_benchmark(client::ApiClient& api, BenchmarkRun& run, const Submission& args,
                                   const ModelCalls& models);

}  // namespace vv::benchmarks
