// The evaluation set of a benchmark run: downloaded into (or found in) the
// local cache, then read leniently. Unlike the dataset loader, a damaged
// info file still gives an item (with its entity id only), members that do
// not fit are left out without a word, and only "annotations" and "files"
// are read.

#include <cerrno>
#include <string_view>

#include "benchmarks/benchmark_ops.hpp"
#include "benchmarks/benchmark_run.hpp"
#include "local/local_dataset.hpp"
#include "records/record.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;
using utils::json::Json;

namespace {

records::DatasetItem read_item(const fs::path& directory, const std::string& name) {
    records::DatasetItem item;
    item.entity_id = local::entity_id_of(name);

    std::string content;
    try {
        content = local::read_text_file(directory / name);
    } catch (const Error&) {
        return item;
    }
    Json info;
    try {
        info = utils::json::parse(content);
    } catch (const utils::json::ParseError&) {
        return item;
    }
    if (!info.is_object()) return item;

    // A member that does not read is left out.
    if (auto it = info.find("annotations"); it != info.end()) {
        try {
            item.annotations = records::read_value<std::vector<records::AnnotationMap>>(*it);
        } catch (const records::DecodeError&) {
        }
    }
    if (auto it = info.find("files"); it != info.end()) {
        try {
            std::vector<std::string> names = records::read_value<std::vector<std::string>>(*it);
            item.files = local::extract_files(item.entity_id, directory, names);
        } catch (const records::DecodeError&) {
        }
    }
    return item;
}

}  // namespace

std::vector<records::DatasetItem> read_evaluation_directory(const fs::path& directory) {
    std::vector<records::DatasetItem> items;
    for (const std::string& name : local::list_info_files(directory)) items.push_back(read_item(directory, name));
    return items;
}

std::vector<records::DatasetItem> dataset(client::ApiClient& api, const BenchmarkRun& run,
                                          const std::optional<std::string>& dataset_path) {
    // The ids are passed on only as a usable pair; otherwise the download
    // reads them from the benchmark itself.
    std::optional<int32_t> dataset_id;
    std::optional<std::string> version_no;
    if (const auto& d = run.cached_details;
        d && d->dataset_id >= 1 && d->dataset_version_no && !d->dataset_version_no->empty()) {
        dataset_id = d->dataset_id;
        version_no = d->dataset_version_no;
    }
    std::string directory =
        download_benchmark_dataset_package(api, run.benchmark_id, dataset_id, version_no, dataset_path);
    std::vector<records::DatasetItem> items = read_evaluation_directory(fs::path(directory));
    if (items.empty()) throw value_error("No dataset items found in directory.");
    return items;
}

}  // namespace vv::benchmarks
