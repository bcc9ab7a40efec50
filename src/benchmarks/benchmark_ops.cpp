/*
 * Turns benchmark operations into HTTP requests under the kBenchmarks prefix and fills a local
 * directory with a benchmark's evaluation set. Plain JSON operations go through send, while the
 * search and the report download build their own requests because they need query parameters or a
 * raw body. The evaluation set download checks the target directory first, then settles a dataset
 * id and version, tries the data service and falls back to the benchmark service's copy. Both
 * sources end in download_plan, which fetches either shards or one zip. Nothing is remembered
 * between calls except what lands on disk.
 */
#include "benchmarks/benchmark_ops.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>

#include "cache/cache_dir.hpp"
#include "cache/package_download.hpp"
#include "datasets/datasets.hpp"
#include "http/url.hpp"
#include "models/model_ops.hpp"
#include "utils/paths.hpp"
#include "utils/text.hpp"

namespace vv::benchmarks {

namespace {

// Counted in code points, so 4000 Cyrillic letters (8000 bytes of UTF-8) still fit. The error text
// in add_benchmark_remark spells the limit out as well, so the two have to change together.
constexpr size_t kMaxRemarkChars = 4000;

// One request under the prefix; its JSON answer.
utils::json::Json send(client::ApiClient& api, std::string method, const std::string& suffix,
                       const std::optional<std::string>& body = std::nullopt) {
    // The suffix brings its own leading "/"; an empty one addresses the prefix itself, as
    // create_benchmark needs.
    client::ServiceRequest request = client::ServiceRequest::make(std::move(method), kBenchmarks + suffix);
    // Without a value the request gets no body at all, while an empty string still counts as one.
    if (body) request.json(*body);
    return api.call(request).json();
}

std::string num(int32_t value) { return std::to_string(value); }

// ---- Evaluation set ------------------------------------------------------------

// The benchmark's cache directory. The id is one directory name: an id that
// would name the directory above it, or another one, is refused before
// anything on disk is looked at (the directory is wiped before a fill).
std::filesystem::path evaluation_set_dir(const std::string& benchmark_id,
                                         const std::optional<std::string>& dataset_path) {
    // Only the exact names "." and ".." are special, so "..a" passes while "a/b" is refused. An
    // embedded NUL would end the path early at the system call, and another directory than the one
    // named would be used.
    if (benchmark_id.empty() || benchmark_id == "." || benchmark_id == ".." ||
        benchmark_id.find('/') != std::string::npos || utils::files::has_nul(benchmark_id))
        throw value_error("benchmark_id cannot name a cache directory: " + utils::text::debug_quote(benchmark_id));
    // An empty dataset_path counts as absent, so it selects the home cache rather than the working
    // directory.
    std::filesystem::path root = dataset_path && !dataset_path->empty() ? std::filesystem::path(*dataset_path)
                                                                        : cache::home_cache_root("benchmarks");
    // With "/data" and "b7" this gives "/data/b7". The check for "/" above matters here too:
    // joining an absolute right-hand path would drop the root altogether.
    return root / benchmark_id;
}

// Runs the plan's body into `target`: the shard loop, or the single zip
// (whose failures are ValueErrors). Both paths go under the base URL
// without its trailing "/"s.
void download_plan(client::ApiClient& api, const cache::PackagePlan& plan, const std::filesystem::path& target,
                   const std::string& shard_root, const std::string& single_zip) {
    // The plan alone decides which of the two addresses is used; the other is ignored.
    if (plan.is_sharded()) {
        // Shard names are appended directly, so shard_root has to end in "/". The lambda holds it
        // by reference and must not be called after this function returns.
        cache::download_shards(api, target, plan.shards, [&shard_root](const std::string& name) {
            return client::ServiceRequest::get(shard_root + name).trimmed_base();
        });
        return;
    }
    cache::download_and_extract_zip(api, client::ServiceRequest::get(single_zip).trimmed_base(), target);
}

// The data service's package of the dataset version.
void download_dataset_package_into(client::ApiClient& api, int32_t dataset_id, const std::string& version_no,
                                   const std::filesystem::path& target) {
    // A version is free text and is encoded before it becomes a path segment; the id is a number
    // and needs no encoding.
    const std::string version = http::encode_query_value(version_no);
    const std::string id = std::to_string(dataset_id);
    const std::string base = datasets::kDatasets + "/versions/";
    // A failure here leaves before download_plan touches the target, and the caller decides from
    // the error text whether the benchmark service's copy is tried.
    utils::json::Json manifest = api.call(client::ServiceRequest::get(base + id + "/" + version + "/package")).json();
    cache::PackagePlan plan = cache::plan_from_manifest(manifest);
    // For dataset 12 and version "3" the shards lie under "/versions/12/3/package/shards/", but
    // the zip is at "/versions/archive/12/3", with "archive" ahead of the ids.
    download_plan(api, plan, target, base + id + "/" + version + "/package/shards/",
                  base + "archive/" + id + "/" + version);
}

// The benchmark service's copy of the evaluation set.
void download_benchmark_proxy_package_into(client::ApiClient& api, const std::string& benchmark_id,
                                           const std::filesystem::path& target) {
    // Checked outside the try because the catch below swallows most errors: a missing session
    // reported by the manifest call would otherwise pass for a missing manifest.
    api.require_token();
    const std::string base = kBenchmarks + "/datasets/";
    std::optional<utils::json::Json> manifest;
    try {
        manifest = get_benchmark_dataset_package_manifest(api, benchmark_id);
    } catch (const Error& e) {
        // The decision rests on the displayed text: "409" anywhere in it, or "not_ready" in any
        // letter case, ends the download with a RuntimeError instead of asking for the single
        // archive.
        const std::string shown = e.displayed();
        if (shown.find("409") != std::string::npos ||
            utils::text::ascii_upper(shown).find("NOT_READY") != std::string::npos)
            throw runtime_error("Benchmark dataset archive is not ready yet: " + shown);
        // Without a manifest the single archive is asked for.
    }
    // A default plan stands for the missing manifest; it has to report itself as not sharded for
    // download_plan to choose the zip.
    cache::PackagePlan plan = manifest ? cache::plan_from_manifest(*manifest) : cache::PackagePlan{};
    download_plan(api, plan, target, base + benchmark_id + "/package/shards/", base + "download/" + benchmark_id);
}

// An integer "datasetId" within 64 bits, as its low 32 bits.
std::optional<int32_t> detail_dataset_id(const utils::json::Json& detail) {
    // For example, 2147483648 comes out as -2147483648, which the caller's ">= 1" test then turns
    // down.
    std::optional<int64_t> value = int64_member(detail, "datasetId");
    if (!value) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*value)));
}

// Only a JSON string counts: a version sent as the number 3 gives nothing. An empty string is
// returned as it is and left for the caller to refuse.
std::optional<std::string> detail_version_no(const utils::json::Json& detail) {
    if (!detail.is_object()) return std::nullopt;
    auto it = detail.find("datasetVersionNo");
    if (it == detail.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<int64_t> int64_member(const utils::json::Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    // Unsigned values get a range check first, so 9223372036854775808 gives nothing instead of
    // reaching the plain conversion below and turning negative.
    if (it->is_number_unsigned()) {
        uint64_t u = it->get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// ---- Benchmarks ------------------------------------------------------------------

utils::json::Json filter_benchmarks(client::ApiClient& api, const BenchmarkFilter& f) {
    // A page of -3 becomes 0, whereas size is sent as given.
    const int32_t page = f.page && *f.page > 0 ? *f.page : 0;
    client::ServiceRequest request = client::ServiceRequest::get(kBenchmarks);
    // The first four parameters are always sent, with defaults for absent values; the rest are
    // passed on as optionals. Key spellings are not uniform ("mlModelId" but "mlmodelVersionId"),
    // so a new key cannot be derived from its neighbours.
    request.query("page", page)
        .query("size", f.size.value_or(10))
        .query("orderBy", f.order_by.value_or("modifiedOn"))
        .query("order", f.order.value_or("DESC"))
        .query("benchmarkId", f.benchmark_id)
        .query("mlModelId", f.model_id)
        .query("mlModelType", f.model_type)
        .query("datasetId", f.dataset_id)
        .query("datasetVersionId", f.dataset_version_id)
        .query("mlmodelVersionId", f.model_version_id)
        .query("benchmarkStatus", f.benchmark_status)
        .query("userId", f.user_id)
        .query("reportId", f.report_id)
        .query("startDate", f.start_date)
        .query("endDate", f.end_date);
    return api.call(request).json();
}

utils::json::Json create_benchmark(client::ApiClient& api, const std::string& benchmark_json) {
    return send(api, "POST", "", benchmark_json);
}

utils::json::Json update_benchmark(client::ApiClient& api, const std::string& benchmark_id,
                                   const std::string& update_json) {
    return send(api, "PUT", "/" + benchmark_id, update_json);
}

utils::json::Json delete_benchmark(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "DELETE", "/" + benchmark_id);
}

// ---- Remarks ---------------------------------------------------------------------

utils::json::Json add_benchmark_remark(client::ApiClient& api, const std::string& benchmark_id,
                                       const std::string& message) {
    const size_t n = utils::text::code_points(message);
    if (n == 0 || n > kMaxRemarkChars) throw value_error("message must be 1\u20134000 characters");
    // Building the body as JSON escapes quotes and line breaks in the message, which would break a
    // body pasted together as text.
    utils::json::Json body = utils::json::Json::object();
    body["msg"] = message;
    return send(api, "POST", "/" + benchmark_id + "/remarks", utils::json::dump(body));
}

utils::json::Json list_benchmark_remarks(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "GET", "/" + benchmark_id + "/remarks");
}

// ---- Experts and the evaluation dataset ------------------------------------------

utils::json::Json assign_benchmark_expert(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id) {
    // Benchmark "b7" and expert 12 give "/management/b7/12", the reverse of the order in the
    // review paths.
    return send(api, "POST", "/management/" + benchmark_id + "/" + num(expert_id));
}

utils::json::Json respond_to_benchmark_expert_request(client::ApiClient& api, const std::string& benchmark_id,
                                                      bool accept) {
    // The service reads the decision as a status: 2 accepted, 0 rejected.
    return send(api, "POST", "/management/expert/" + benchmark_id + "/" + (accept ? "2" : "0"));
}

utils::json::Json propose_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id, int32_t dataset_id,
                                            int32_t dataset_version_id) {
    // Both ids are int32_t, so the compiler cannot notice a swap: the dataset comes first, then
    // its version.
    return send(api, "POST",
                "/management/expert/" + benchmark_id + "/" + num(dataset_id) + "/" + num(dataset_version_id));
}

utils::json::Json confirm_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "POST", "/management/expert/" + benchmark_id + "/dataset/confirm");
}

utils::json::Json reject_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "POST", "/management/expert/" + benchmark_id + "/dataset/reject-proposal");
}

utils::json::Json get_benchmark_dataset_attachments(client::ApiClient& api, int32_t dataset_id,
                                                    int32_t dataset_version_id) {
    // This path takes no benchmark id, although it lies under the benchmark prefix.
    return send(api, "GET", "/datasets/attachments/" + num(dataset_id) + "/" + num(dataset_version_id));
}

// ---- Reviews ---------------------------------------------------------------------

utils::json::Json get_benchmark_review(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id) {
    // Reading, saving and finalizing a review share this one path; only the HTTP method tells them
    // apart.
    return send(api, "GET", "/review/" + num(expert_id) + "/" + benchmark_id);
}

utils::json::Json save_benchmark_review(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id,
                                        const std::string& review_json) {
    return send(api, "PUT", "/review/" + num(expert_id) + "/" + benchmark_id, review_json);
}

utils::json::Json finalize_benchmark_review(client::ApiClient& api, const std::string& benchmark_id,
                                            int32_t expert_id) {
    // No review text is sent, so this can only concern what the service already holds;
    // save_benchmark_review is the call that carries the text.
    return send(api, "POST", "/review/" + num(expert_id) + "/" + benchmark_id);
}

// ---- Reports ---------------------------------------------------------------------

utils::json::Json get_benchmark_report(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "GET", "/report/" + benchmark_id);
}

std::string download_benchmark_report(client::ApiClient& api, const std::string& benchmark_id,
                                      const std::string& dest_path, const std::optional<std::string>& lang) {
    const std::string language = lang.value_or("en");
    // The comparison is exact: "EN" is refused, and so is an empty string, since only an absent
    // value means "en". The checked value goes straight into the path.
    if (language != "en" && language != "ru") throw value_error("lang must be 'en' or 'ru'");
    // The answer is a file rather than JSON, so the request accepts any type, drops the content
    // type and brings its own error wording: ConnectionError for a failed download, ValueError for
    // a body that cannot be read.
    const http::BodyBuffer bytes =
        api.call(client::ServiceRequest::get(kBenchmarks + "/report/download/" + benchmark_id + "/" + language)
                     .accept("*/*")
                     .content_type(std::nullopt)
                     .wording({Exc::ConnectionError, "Download failed: ", Exc::ValueError,
                               "Failed to read download body: "}))
            .take_body();
    // Reached only once the body has been taken, so a failed download leaves an existing file at
    // dest_path as it was.
    return models::write_bytes(dest_path, bytes);
}

utils::json::Json regenerate_benchmark_report(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "PATCH", "/review/report/" + benchmark_id);
}

// ---- Progress and inference results ------------------------------------------------

utils::json::Json get_benchmark_flow_schema(client::ApiClient& api) { return send(api, "GET", "/flow-schema"); }

utils::json::Json complete_benchmark_inference(client::ApiClient& api, const std::string& benchmark_id,
                                               int32_t model_version_id) {
    return send(api, "POST", "/inferences/" + benchmark_id + "/" + num(model_version_id));
}

// ---- Evaluation set ----------------------------------------------------------------

utils::json::Json get_benchmark(client::ApiClient& api, const std::string& benchmark_id) {
    // Also supplies the dataset id and version that download_benchmark_dataset_package lacks, and
    // the detail a BenchmarkRun caches.
    return send(api, "GET", "/" + benchmark_id);
}

utils::json::Json get_benchmark_dataset_package_manifest(client::ApiClient& api, const std::string& benchmark_id) {
    return send(api, "GET", "/datasets/" + benchmark_id + "/package");
}

std::string download_benchmark_dataset_package(client::ApiClient& api, const std::string& benchmark_id,
                                               std::optional<int32_t> dataset_id,
                                               const std::optional<std::string>& version_no,
                                               const std::optional<std::string>& dataset_path) {
    const std::filesystem::path target = evaluation_set_dir(benchmark_id, dataset_path);
    // The directory is keyed by the benchmark id alone, so a complete one is returned whatever
    // dataset id and version the arguments name.
    if (cache::is_cache_complete(target)) return utils::text::utf8_lossy(target.native());

    std::optional<std::string> version = version_no;
    // Captures by reference, so the second call sees what the detail filled in. An id of 0 or an
    // empty version is not usable.
    auto usable = [&] { return dataset_id && *dataset_id >= 1 && version && !version->empty(); };
    if (!usable()) {
        utils::json::Json detail = get_benchmark(api, benchmark_id);
        // Only absent values are filled in. A given id of 0 stays 0, so the data service is
        // skipped and the benchmark service's copy is used. A failure to get the detail goes to
        // the caller.
        if (!dataset_id) dataset_id = detail_dataset_id(detail);
        if (!version) version = detail_version_no(detail);
    }

    if (usable()) {
        try {
            download_dataset_package_into(api, *dataset_id, *version, target);
            return utils::text::utf8_lossy(target.native());
        } catch (const Error& e) {
            const std::string shown = e.displayed();
            // Tested before the fallback, so an error text matching both tests stops here with
            // PermissionError instead of moving on to the other copy.
            if (cache::is_pending_approval_error(shown))
                throw Error(Exc::PermissionError, "Dataset download approval is still pending for dataset " +
                                                      std::to_string(*dataset_id) + ": " + shown);
            // The bare throw passes the original error on with its type unchanged.
            if (!cache::is_fallback_error(shown)) throw;
        }
    }
    // Reached without a usable id and version, or after a fallback error. This is the last source,
    // so its errors go to the caller.
    download_benchmark_proxy_package_into(api, benchmark_id, target);
    return utils::text::utf8_lossy(target.native());
}

}  // namespace vv::benchmarks
