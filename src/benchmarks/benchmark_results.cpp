// The result of a benchmark run: predictions and metrics, the model
// directory's files, and the project files chosen earlier.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "benchmarks/benchmark_run.hpp"
#include "benchmarks/verifications.hpp"
#include "utils/dir.hpp"
#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;

std::vector<FileInformation> describe_model_directory(const std::string& directory) {
    // O_DIRECTORY makes the open fail on a regular file, so such a path is reported as an error
    // instead of yielding an empty list.
    utils::files::Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.is_open())
        throw value_error("Failed to read model path '" + directory + "': " + utils::text::os_error(errno));
    std::vector<utils::files::DirEntry> entries;
    utils::files::list_dir_at(dir.get(), entries);  // a failed read keeps what was listed before it

    std::vector<FileInformation> files;
    for (const utils::files::DirEntry& entry : entries) {
        const std::string& name = entry.name;
        fs::path path = fs::path(directory) / name;
        struct stat st;
        // stat follows symbolic links: a link to a regular file is described with its target's
        // size, and a dangling link is skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // directories are never described
        // A name that is not valid UTF-8 is recorded as "", but size and blob id still come from
        // the real path.
        files.push_back(FileInformation{utils::text::is_valid_utf8(name) ? name : "", file_extension(name),
                                        static_cast<uint64_t>(st.st_size), blob_id_or_empty(path)});
    }
    return files;
}

// Only DecodeError is reworded as a ValueError; other exceptions pass through unchanged.
records::MetricMap decode_metrics(const utils::json::Json& value) {
    try {
        return records::read_metrics(value);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode metrics: ") + e.what());
    }
}

std::vector<records::Prediction> decode_predictions(std::string_view text) {
    try {
        return records::read_predictions(text);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode predictions: ") + e.what());
    }
}

BenchmarkResult save_benchmark(BenchmarkRun& run, records::MetricMap metrics,
                               std::vector<records::Prediction> predictions,
                               const std::optional<std::string>& model_path) {
    // An empty model_path counts as absent, so earlier model files are then kept.
    bool new_model_dir = model_path && !model_path->empty();
    if (predictions.empty() || !(run.project_files || new_model_dir || run.model_files))
        throw value_error(
            "save_benchmark requires predictions and either setup_project(), model_path, or prior model metadata.");

    std::optional<std::vector<FileInformation>> model_files = run.model_files;
    // Replaces the earlier list rather than adding to it. Reading the directory can throw, so the
    // result goes into a local copy first.
    if (new_model_dir) model_files = describe_model_directory(*model_path);

    BenchmarkResult result;
    result.benchmark_id = run.benchmark_id;
    result.model_information = model_files;
    result.file_information = run.project_files;
    result.results.metrics = std::move(metrics);
    result.results.predictions = std::move(predictions);

    // Nothing has changed before this point, whatever failed.
    if (new_model_dir) {
        // Moving is possible because the result already holds its own copy of the list.
        run.model_files = std::move(model_files);
        run.model_path = model_path;
    }
    // The run and the caller get separate copies; a later setup_project updates only the run's.
    run.saved_result = result;
    return result;
}

}  // namespace vv::benchmarks
