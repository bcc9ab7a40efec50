// A benchmark run itself: the benchmark detail it caches, its small
// accessors and the project setup.
#include "benchmarks/benchmark_run.hpp"

#include <sys/stat.h>

#include <system_error>

#include "benchmarks/benchmark_ops.hpp"
#include "benchmarks/sample_files.hpp"
#include "utils/git_utils.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace fs = std::filesystem;

// Asks the service once per run: the cache is set only after decoding succeeds, so a failed call
// leaves it empty and the next one asks again. A filled cache is not refreshed here.
Benchmark details(client::ApiClient& api, BenchmarkRun& run) {
    if (run.cached_details) return *run.cached_details;
    utils::json::Json value = get_benchmark(api, run.benchmark_id);
    try {
        run.cached_details = Benchmark::deserialize(value);
    } catch (const records::DecodeError& e) {
        throw value_error(std::string("Failed to decode benchmarks: ") + e.what());
    }
    return *run.cached_details;
}

std::string debug_benchmark_details(const BenchmarkRun& run) {
    if (!run.cached_details) return "No benchmark details loaded";
    const Benchmark& d = *run.cached_details;
    std::string model = d.ml_model_id ? "Some(" + utils::text::debug_quote(*d.ml_model_id) + ")" : "None";
    return "Benchmark ID: " + d.benchmark_id + ", Model ID: " + model +
           ", Dataset ID: " + std::to_string(d.dataset_id) +
           ", Dataset Version ID: " + std::to_string(d.dataset_version_id);
}

// The override wins over the cached detail. No request is made, so without an override the answer
// is empty until details has run.
std::optional<std::string> model_id(const BenchmarkRun& run) {
    if (run.model_id_override) return run.model_id_override;
    if (run.cached_details) return run.cached_details->ml_model_id;
    return std::nullopt;
}

// ---- project files ----------------------------------------------------------

std::optional<fs::path> find_project_root(const fs::path& start) {
    // Tests the start directory first, then each parent: from "/w/p/lib", with "/w/p/src" present,
    // it returns "/w/p". The filesystem root is its own parent and a relative path shrinks to an
    // empty one; both end the loop.
    for (fs::path dir = start;; dir = dir.parent_path()) {
        std::error_code ec;
        if (fs::is_directory(dir / "src", ec)) return dir;
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
    }
}

// An empty file and one that cannot be examined both give 0.
uint64_t file_size_or_zero(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

// A hashing failure becomes an empty id, so one unreadable file does not fail the whole
// description.
std::string blob_id_or_empty(const fs::path& path) {
    try {
        return utils::git_utils::git_hash_object(path);
    } catch (const std::exception&) {
        return "";
    }
}

void setup_project(BenchmarkRun& run) {
    const char* kNoSrc = "Could not locate project src directory";
    std::error_code ec;
    // The working directory may have been removed; that is reported like a missing src directory.
    fs::path cwd = fs::current_path(ec);
    if (ec) throw value_error(kNoSrc);
    std::optional<fs::path> root = find_project_root(cwd);
    if (!root) throw value_error(kNoSrc);

    fs::path src = *root / "src";
    std::vector<ProgrammingFile> chosen;
    try {
        chosen = randomly_select_files(src, std::nullopt, 10);
    } catch (const std::exception& e) {
        throw value_error(std::string("File selection failed: ") + e.what());
    }

    std::vector<FileInformation> files;
    files.reserve(chosen.size());
    for (const ProgrammingFile& f : chosen)
        files.push_back(FileInformation{f.name, f.language, file_size_or_zero(f.path), blob_id_or_empty(f.path)});

    // The saved result is given a copy before the list is moved into the run; in the reverse order
    // it would receive a moved-from list. Failures above leave the run unchanged.
    if (run.saved_result) run.saved_result->file_information = files;
    run.project_files = std::move(files);
}

}  // namespace vv::benchmarks
