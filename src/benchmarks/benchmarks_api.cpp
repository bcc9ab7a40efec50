/*
 * Fetches benchmark details and fills a local cache directory with a benchmark's evaluation set.
 * The main path settles the target directory, returns it when it is already complete, and
 * otherwise tries up to two sources: the data service's package of a dataset version, then the
 * benchmark service's own copy. Both sources are reduced to a package plan, which one shared
 * helper turns into shard downloads or a single zip. Nothing is kept in memory between calls; what
 * carries over is the directory on disk. Failures of the first source are sorted by their
 * displayed text, which decides whether the second is tried.
 */
#include "benchmarks/benchmarks_api.hpp"

#include <cstdint>
#include <filesystem>
#include <limits>

#include "datasets/datasets.hpp"
#include "http/url.hpp"
#include "cache/package_download.hpp"
#include "client/python_json.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"
#include "archive/zip_utils.hpp"

namespace vv::benchmarks_api {

namespace pd = vv::package_download;

namespace {

// ---- Evaluation set ------------------------------------------------------------


// The benchmark's cache directory. The id is one directory name: an id that
// would name the directory above it, or another one, is refused before
// anything on disk is looked at (the directory is wiped before a fill).
std::filesystem::path evaluation_set_dir(const std::string& benchmark_id,
                                         const std::optional<std::string>& dataset_path) {
    // The id must stay exactly one level below the root: "a/b" would nest, ".." would climb out,
    // and "" or "." would mean the root itself. A NUL is refused too, because C file calls would
    // end the path there.
    if (benchmark_id.empty() || benchmark_id == "." || benchmark_id == ".." ||
        benchmark_id.find('/') != std::string::npos || files::has_nul(benchmark_id))
        throw py::value_error("benchmark_id cannot name a cache directory: " + text::debug_quote(benchmark_id));
    // An empty dataset_path counts as not given, so it also selects the home cache. With "/data"
    // and the id "b1" the result is "/data/b1".
    std::filesystem::path root = dataset_path && !dataset_path->empty() ? std::filesystem::path(*dataset_path)
                                                                        : pd::home_cache_root("benchmarks");
    return root / benchmark_id;
}

// Runs the plan's body into `target`: the shard loop, or the single zip
// (whose error text becomes ValueError). Both paths go under the base URL
// without its trailing "/"s.
void download_plan(ApiClient& client, const pd::PackagePlan& plan, const std::filesystem::path& target,
                   const std::string& shard_root, const std::string& single_zip) {
    if (plan.is_sharded()) {
        pd::download_shards(client, target, plan.shards, [&shard_root](const std::string& name) {
            return ServiceRequest::get(shard_root + name).trimmed_base();
        });
        return;
    }
    // The zip helper hands its failure back as text instead of throwing, so an empty optional
    // means success.
    if (auto error = zip_utils::download_and_extract_zip(client, ServiceRequest::get(single_zip).trimmed_base(), target))
        throw py::value_error(*error);
}

// The data service's package of the dataset version.
void download_dataset_package_into(ApiClient& client, int32_t dataset_id, const std::string& version_no,
                                   const std::filesystem::path& target) {
    const std::string token = client.require_token();
    // The version is free text placed in a URL path, so it is encoded once here and reused for the
    // manifest, shard and archive addresses. The id is a decimal number and needs no encoding.
    const std::string version = http::encode_query_value(version_no);
    const std::string id = std::to_string(dataset_id);
    py::Ref reply = client.make_request("GET", datasets::kDatasets + "/versions/" + id + "/" + version + "/package",
                                        std::nullopt, token);
    json::Json manifest = python_json::pyobject_to_json_value(reply.borrowed(), "version package manifest");
    const std::string base = datasets::kDatasets + "/versions/";
    pd::PackagePlan plan = pd::plan_from_manifest(manifest);
    download_plan(client, plan, target, base + id + "/" + version + "/package/shards/",
                  base + "archive/" + id + "/" + version);
}

// The benchmark service's copy of the evaluation set.
void download_benchmark_proxy_package_into(ApiClient& client, const std::string& benchmark_id,
                                           const std::filesystem::path& target) {
    // The token itself is not used here. The call stands outside the try so that a failure it
    // raises reaches the caller; raised by the same call inside the manifest request, it would be
    // caught below and could pass for a missing manifest.
    client.require_token();
    const std::string base = kBenchmarks + "/datasets/";
    pd::PackagePlan plan;
    py::Ref reply;
    try {
        reply = get_benchmark_dataset_package_manifest(client, benchmark_id);
    } catch (...) {
        const std::string shown = py::displayed_current_exception();
        py::drop_current_failure();
        // Upper-casing makes the second test ignore case, so "not_ready" matches as well. A match
        // ends the download; after any other failure reply is still empty and the plan keeps its
        // defaults.
        if (shown.find("409") != std::string::npos || text::ascii_upper(shown).find("NOT_READY") != std::string::npos)
            throw py::runtime_error("Benchmark dataset archive is not ready yet: " + shown);
        // Without a manifest the single archive is asked for.
    }
    if (reply)
        plan = pd::plan_from_manifest(
            python_json::pyobject_to_json_value(reply.borrowed(), "benchmark package manifest"));
    download_plan(client, plan, target, base + benchmark_id + "/package/shards/",
                  base + "download/" + benchmark_id);
}

// An integer "datasetId" within 64 bits, as its low 32 bits.
std::optional<int32_t> detail_dataset_id(const json::Json& detail) {
    if (!detail.is_object()) return std::nullopt;
    auto it = detail.find("datasetId");
    if (it == detail.end() || !it->is_number_integer()) return std::nullopt;
    int64_t value = 0;
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        // Values from 9223372036854775808 up do not fit int64_t and count as no id.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        value = static_cast<int64_t>(u);
    } else {
        value = it->get<int64_t>();
    }
    // Going through unsigned types keeps just the low half of the bits: 2147483648 comes out as
    // -2147483648, which the caller's usable() test then refuses because it is below 1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// A JSON string is required: "3" is returned, the number 3 gives nothing. An empty string is
// passed on and left for the caller's usable() test to refuse.
std::optional<std::string> detail_version_no(const json::Json& detail) {
    if (!detail.is_object()) return std::nullopt;
    auto it = detail.find("datasetVersionNo");
    if (it == detail.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

py::Ref get_benchmark(ApiClient& client, const std::string& benchmark_id) {
    const std::string path = kBenchmarks + "/" + benchmark_id;
    const std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

py::Ref get_benchmark_dataset_package_manifest(ApiClient& client, const std::string& benchmark_id) {
    const std::string path = kBenchmarks + "/datasets/" + benchmark_id + "/package";
    const std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

std::string download_benchmark_dataset_package(ApiClient& client, const std::string& benchmark_id,
                                               std::optional<int32_t> dataset_id,
                                               const std::optional<std::string>& version_no,
                                               const std::optional<std::string>& dataset_path) {
    const std::filesystem::path target = evaluation_set_dir(benchmark_id, dataset_path);
    if (zip_utils::is_cache_complete(target)) return pd::path_text(target);

    std::optional<std::string> version = version_no;
    // Captures by reference, so the second call sees the values filled in from the benchmark
    // detail.
    auto usable = [&] { return dataset_id && *dataset_id >= 1 && version && !version->empty(); };
    if (!usable()) {
        py::Ref reply = get_benchmark(client, benchmark_id);
        json::Json detail = python_json::pyobject_to_json_value(reply.borrowed(), "benchmark details");
        if (!dataset_id) dataset_id = detail_dataset_id(detail);
        if (!version) version = detail_version_no(detail);
    }

    if (usable()) {
        try {
            download_dataset_package_into(client, *dataset_id, *version, target);
            return pd::path_text(target);
        } catch (...) {
            const std::string shown = py::displayed_current_exception();
            // Tested ahead of the fallback, so that a pending approval reaches the caller as
            // PermissionError and is not hidden by a download from the other source.
            if (pd::is_pending_approval_error(shown)) {
                py::drop_current_failure();
                throw py::Error(py::Exc::PermissionError, "Dataset download approval is still pending for dataset " +
                                                              std::to_string(*dataset_id) + ": " + shown);
            }
            // The bare throw passes the original exception on with its Python failure still in
            // place, which is why the failure is dropped after this test and not before it.
            if (!pd::is_fallback_error(shown)) throw;
            py::drop_current_failure();
        }
    }
    download_benchmark_proxy_package_into(client, benchmark_id, target);
    return pd::path_text(target);
}

}  // namespace vv::benchmarks_api
