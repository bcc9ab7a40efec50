// The result of a benchmark run: predictions and metrics from Python values,
// the model directory's files, and the project files chosen earlier.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "benchmarks/benchmarks.hpp"
#include "client/python_json.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;
namespace bm = vv::benchmarks_model;

std::string file_type_of(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    return text::is_valid_utf8(ext) ? ext : "";
}

std::vector<FileInformation> describe_model_directory(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        throw py::value_error("Failed to read model path '" + directory + "': " + text::os_error(errno));
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);

    std::vector<FileInformation> files;
    for (const std::string& name : names) {
        fs::path path = fs::path(directory) / name;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // directories are never described
        files.push_back(FileInformation{text::is_valid_utf8(name) ? name : "", file_type_of(name),
                                        static_cast<uint64_t>(st.st_size), blob_id_or_empty(path)});
    }
    return files;
}

namespace {

bm::MetricMap read_metrics_argument(PyObject* metrics) {
    if (metrics == Py_None) return {};
    json::Json value = python_json::pyobject_to_json_value(metrics, "metrics");
    std::string error;
    std::optional<bm::MetricMap> map = bm::read_metrics(value, error);
    if (!map) throw py::value_error("Failed to decode metrics: " + error);
    return std::move(*map);
}

std::vector<bm::Prediction> read_predictions_argument(PyObject* predictions) {
    std::string text = client::py_json_dumps(predictions);
    std::string error;
    std::optional<std::vector<bm::Prediction>> list = bm::read_predictions(text, error);
    if (!list) throw py::value_error("Failed to decode predictions: " + error);
    return std::move(*list);
}

}  // namespace

BenchmarkResult save_benchmark(Benchmarks& b, PyObject* predictions, PyObject* metrics,
                               const std::optional<std::string>& model_path) {
    bm::MetricMap metric_map = read_metrics_argument(metrics);
    std::vector<bm::Prediction> prediction_list = read_predictions_argument(predictions);

    bool new_model_dir = model_path && !model_path->empty();
    if (prediction_list.empty() || !(b.project_files || new_model_dir || b.model_files))
        throw py::value_error(
            "save_benchmark requires predictions and either setup_project(), model_path, or prior model metadata.");

    std::optional<std::vector<FileInformation>> model_files = b.model_files;
    if (new_model_dir) model_files = describe_model_directory(*model_path);

    BenchmarkResult result;
    result.benchmark_id = b.benchmark_id;
    result.model_information = model_files;
    result.file_information = b.project_files;
    result.results.metrics = std::move(metric_map);
    result.results.predictions = std::move(prediction_list);

    // Nothing has changed before this point, whatever failed.
    if (new_model_dir) {
        b.model_files = std::move(model_files);
        b.model_path = model_path;
    }
    b.saved_result = result;
    return result;
}

}  // namespace vv::benchmarks
