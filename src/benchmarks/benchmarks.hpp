// One benchmark run driven from Python: the `Benchmarks` object that the
// client's load_benchmark hands out. It marks the project's source files,
// reads the evaluation set, builds the run's result from predictions,
// metrics and the model directory, and submits that result to the model
// service as an inference linked to the benchmark.
//
// The object keeps a client of its own (a VeltaVoxClient object sharing the
// creator's HTTP client and runtime, with a copy of its session taken once)
// and sends every request through it. Operations run on the calling thread
// with the interpreter lock held and throw py::Error / py::ErrorAlreadySet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "records/benchmarks_model.hpp"
#include "records/datasets_model.hpp"
#include "py/class.hpp"
#include "utils/json.hpp"

namespace vv::benchmarks {

using benchmarks_model::Benchmark;
using benchmarks_model::BenchmarkResult;
using benchmarks_model::FileInformation;

struct Benchmarks {
    std::string benchmark_id;
    py::Ref client;  // a VeltaVoxClient object, never handed to Python code
    std::optional<Benchmark> cached_details;
    std::optional<std::string> model_id_override;
    std::optional<BenchmarkResult> saved_result;
    std::optional<std::vector<FileInformation>> model_files;    // the last model directory's files
    std::optional<std::vector<FileInformation>> project_files;  // chosen by setup_project
    std::optional<std::string> model_path;                      // the last model directory
};

// Runs f(VeltaVoxClient&) on the stored client under a shared borrow.
template <class F>
decltype(auto) with_stored_client(const Benchmarks& b, F&& f) {
    PyObject* o = b.client.borrowed();
    py::SharedBorrow borrow(py::instance_flag(o));
    return f(py::instance_value<VeltaVoxClient>(o));
}

// A new Benchmarks object for `benchmark_id` whose client is a sharing copy
// of `creator`. Sends nothing.
py::Ref load_benchmark(const VeltaVoxClient& creator, const std::string& benchmark_id);

// The benchmark detail: the cached one, else GET ".../benchmarks/{id}"
// through the stored client, then cached.
Benchmark details(Benchmarks& b);

// "Model ID: Some(\"abc\")"-style summary of the cached detail, or
// "No benchmark details loaded".
std::string debug_benchmark_details(const Benchmarks& b);

// The model id used for submission: the override, else the cached detail's.
std::optional<std::string> model_id(const Benchmarks& b);

// ---- project files ----------------------------------------------------------

// The nearest directory at or above `start` that has a "src" directory.
std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start);

// Describes up to 10 randomly chosen source files under the project's "src"
// directory (found from the working directory upwards) as the project
// files, and puts them into an already saved result.
void setup_project(Benchmarks& b);

// Size (0 when unreadable) and git blob id ("" when it cannot be computed)
// of one file, symbolic links followed.
uint64_t file_size_or_zero(const std::filesystem::path& path);
std::string blob_id_or_empty(const std::filesystem::path& path);

// ---- evaluation set ---------------------------------------------------------

// Downloads (or finds complete in the cache) the evaluation set and reads
// its entity info files; ValueError "No dataset items found in directory."
// when there are none.
std::vector<datasets_model::DatasetItem> dataset(Benchmarks& b, const std::optional<std::string>& dataset_path);

// The tolerant read of an evaluation-set directory: every info file gives an
// item, whatever its content; members that do not fit are left out.
std::vector<datasets_model::DatasetItem> read_evaluation_directory(const std::filesystem::path& directory);

// ---- results ----------------------------------------------------------------

// One description per regular file directly in `directory` (links
// followed), with the extension as "fileType". ValueError "Failed to read
// model path '{}': {}" when the directory cannot be opened.
std::vector<FileInformation> describe_model_directory(const std::string& directory);

// The extension of a file name as "fileType": the text after the last ".",
// none for a name whose only "." is its first character.
std::string file_type_of(const std::string& name);

// Builds, stores and returns the run's result.
BenchmarkResult save_benchmark(Benchmarks& b, PyObject* predictions, PyObject* metrics,
                               const std::optional<std::string>& model_path);

// ---- submission -------------------------------------------------------------

struct Submission {
    bool strict = true;
    std::optional<int32_t> model_version_id;
    bool complete_inference = true;
    bool create_version = true;
    bool upload_artifacts = false;
    std::optional<std::vector<std::string>> artifact_paths;
    py::Ref on_progress;  // null for none
};

// Validates and creates the inference, uploads its artifacts, finds or
// creates a model version holding it and links that version to the
// benchmark. Returns the create-inference reply.
py::Ref submit_benchmark(Benchmarks& b, Submission args);

// The id of the model's version whose "inferenceId" is `inference_id`, from
// the version listing (a 404 listing counts as none).
std::optional<int32_t> version_id_for_inference(ApiClient& client, const std::string& model_id,
                                                int64_t inference_id);

// Creates a minor version holding the inference and returns its id.
int32_t create_version_for_inference(Benchmarks& b, const std::string& model_id, int64_t inference_id);

}  // namespace vv::benchmarks

template <>
struct py::ClassDef<vv::benchmarks::Benchmarks> {
    static constexpr bool defined = true;
    static constexpr const char* name = "Benchmarks";
    static void define(py::ClassBuilder<vv::benchmarks::Benchmarks>& c);
};
