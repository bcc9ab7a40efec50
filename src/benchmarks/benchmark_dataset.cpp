// The evaluation set of a benchmark run: downloaded into (or found in) the
// local cache, then read leniently. Unlike the dataset loader, a damaged
// info file still gives an item (with its entity id only), members that do
// not fit are left out without a word, and only "annotations" and "files"
// are read.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "benchmarks/benchmarks.hpp"
#include "benchmarks/benchmarks_api.hpp"
#include "datasets/local_dataset.hpp"
#include "models/record.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;
namespace dm = vv::datasets_model;
using json::Json;

namespace {

constexpr std::string_view kInfoSuffix = "_info.json";

bool has_info_suffix(std::string_view name) {
    return name.size() >= kInfoSuffix.size() && name.substr(name.size() - kInfoSuffix.size()) == kInfoSuffix;
}

struct Entry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN when the listing did not say
};

// Regular files only; the type is read without following links.
bool is_regular_entry(const fs::path& directory, const Entry& e) {
    if (e.type != DT_UNKNOWN) return e.type == DT_REG;
    struct stat st;
    if (::lstat((directory / e.name).c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode);
}

// The whole file, when it can be read and is UTF-8 text.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

dm::DatasetItem read_item(const fs::path& directory, const std::string& name) {
    dm::DatasetItem item;
    std::string_view id = name;
    while (has_info_suffix(id)) id.remove_suffix(kInfoSuffix.size());
    item.entity_id = std::string(id);

    std::optional<std::string> content = read_utf8_file(directory / name);
    if (!content) return item;
    Json info;
    try {
        info = json::parse(*content);
    } catch (const json::ParseError&) {
        return item;
    }
    if (!info.is_object()) return item;

    std::string error;
    if (auto it = info.find("annotations"); it != info.end())
        item.annotations = record::read_value<std::vector<dm::AnnotationMap>>(*it, error);
    if (auto it = info.find("files"); it != info.end()) {
        std::optional<std::vector<std::string>> names = record::read_value<std::vector<std::string>>(*it, error);
        if (names) item.files = datasets::extract_files(item.entity_id, directory, *names);
    }
    return item;
}

}  // namespace

std::vector<dm::DatasetItem> read_evaluation_directory(const fs::path& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) throw py::value_error("Failed to read dataset directory: " + text::os_error(errno));
    // Every entry is listed before the first info file is read.
    std::vector<Entry> entries;
    while (struct dirent* d = ::readdir(dir)) {
        std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        entries.push_back(Entry{std::string(name), d->d_type});
    }
    ::closedir(dir);

    std::vector<dm::DatasetItem> items;
    for (const Entry& e : entries) {
        if (!is_regular_entry(directory, e) || !text::is_valid_utf8(e.name) || !has_info_suffix(e.name)) continue;
        items.push_back(read_item(directory, e.name));
    }
    return items;
}

std::vector<dm::DatasetItem> dataset(Benchmarks& b, const std::optional<std::string>& dataset_path) {
    // The ids are passed on only as a usable pair; otherwise the download
    // reads them from the benchmark itself.
    std::optional<int32_t> dataset_id;
    std::optional<std::string> version_no;
    if (const auto& d = b.cached_details; d && d->dataset_id >= 1 && d->dataset_version_no &&
                                          !d->dataset_version_no->empty()) {
        dataset_id = d->dataset_id;
        version_no = d->dataset_version_no;
    }
    std::string directory = with_stored_client(b, [&](VeltaVoxClient& client) {
        return benchmarks_api::download_benchmark_dataset_package(client, b.benchmark_id, dataset_id, version_no,
                                                                  dataset_path);
    });
    std::vector<dm::DatasetItem> items = read_evaluation_directory(fs::path(directory));
    if (items.empty()) throw py::value_error("No dataset items found in directory.");
    return items;
}

}  // namespace vv::benchmarks
