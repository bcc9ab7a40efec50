/*
 * Turns each benchmark operation into one HTTP request under a common path prefix and hands back
 * the client's answer. Apart from the search and the report download, the operations go through
 * `send`, which joins prefix and suffix, fetches the session token and makes the request. The
 * search has its path assembled by the query builder, and the download fetches raw bytes and
 * writes them to a file. Nothing is kept between calls, and argument checks run before the token
 * is fetched.
 */
#include "benchmarks/benchmark_service.hpp"

#include <cstddef>

#include "datasets/datasets.hpp"
#include "models/model_ops.hpp"
#include "utils/json.hpp"

namespace vv::benchmarks_api {

namespace {

using datasets::Query;

// Counted in code points, so 4000 two-byte letters (8000 bytes) still pass. The error text in
// add_benchmark_remark spells the limit out again, so change both together.
constexpr size_t kMaxRemarkChars = 4000;

// GET, PUT, POST, DELETE or PATCH of the prefix followed by `suffix`, with the
// session token and an optional body.
py::Ref send(ApiClient& client, std::string_view method, const std::string& suffix,
             const std::optional<std::string>& body = std::nullopt) {
    // Nothing is inserted between the two parts: a non-empty suffix must bring its own leading
    // "/".
    const std::string path = kBenchmarks + suffix;
    // Fetched before the request so that a missing session throws with nothing sent.
    const std::string token = client.require_token();
    return client.make_request(method, path, body, token);
}

std::string num(int32_t value) { return std::to_string(value); }

// Unicode code points of UTF-8 text: every byte that does not continue a
// sequence starts one.
size_t code_points(const std::string& text) {
    // The euro sign is E2 82 AC: only E2 passes the mask test, so three bytes count as one. The
    // text is not validated; stray continuation bytes add nothing to the count.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::string filter_benchmarks_path(const BenchmarkFilter& f) {
    // Absent, zero and negative pages all become 0, so -3 asks for page 0; the size gets no such
    // clamp.
    const int32_t page = f.page && *f.page > 0 ? *f.page : 0;
    Query query(kBenchmarks);
    // With no filters set, the query is page=0, size=10, orderBy=modifiedOn, order=DESC. Key
    // spelling is uneven ("mlModelId" but "mlmodelVersionId") and goes out as written, so tidying
    // it would change the request.
    query.add("page", page)
        .add("size", f.size.value_or(10))
        .add("orderBy", f.order_by.value_or("modifiedOn"))
        .add("order", f.order.value_or("DESC"))
        .add("benchmarkId", f.benchmark_id)
        .add("mlModelId", f.model_id)
        .add("mlModelType", f.model_type)
        .add("datasetId", f.dataset_id)
        .add("datasetVersionId", f.dataset_version_id)
        .add("mlmodelVersionId", f.model_version_id)
        .add("benchmarkStatus", f.benchmark_status)
        .add("userId", f.user_id)
        .add("reportId", f.report_id)
        .add("startDate", f.start_date)
        .add("endDate", f.end_date);
    return query.str();
}

// ---- Benchmarks ------------------------------------------------------------------

py::Ref filter_benchmarks(ApiClient& client, const BenchmarkFilter& filter) {
    // This path already carries the prefix, so it cannot go through `send`, which would add it a
    // second time.
    const std::string path = filter_benchmarks_path(filter);
    const std::string token = client.require_token();
    return client.make_request("GET", path, std::nullopt, token);
}

py::Ref create_benchmark(ApiClient& client, const std::string& benchmark_json) {
    // The empty suffix addresses the prefix itself.
    return send(client, "POST", "", benchmark_json);
}

py::Ref update_benchmark(ApiClient& client, const std::string& benchmark_id, const std::string& update_json) {
    return send(client, "PUT", "/" + benchmark_id, update_json);
}

py::Ref delete_benchmark(ApiClient& client, const std::string& benchmark_id) {
    return send(client, "DELETE", "/" + benchmark_id);
}

// ---- Remarks ---------------------------------------------------------------------

py::Ref add_benchmark_remark(ApiClient& client, const std::string& benchmark_id, const std::string& message) {
    const size_t n = code_points(message);
    if (n == 0 || n > kMaxRemarkChars) throw py::value_error("message must be 1\u20134000 characters");
    // Building the body as JSON lets the library escape quotes and line breaks in the message.
    json::Json body = json::Json::object();
    body["msg"] = message;
    return send(client, "POST", "/" + benchmark_id + "/remarks", json::dump(body));
}

py::Ref list_benchmark_remarks(ApiClient& client, const std::string& benchmark_id) {
    return send(client, "GET", "/" + benchmark_id + "/remarks");
}

// ---- Experts and the evaluation dataset ------------------------------------------

py::Ref assign_benchmark_expert(ApiClient& client, const std::string& benchmark_id, int32_t expert_id) {
    // The benchmark id comes before the expert id here, the reverse of the review paths.
    return send(client, "POST", "/management/" + benchmark_id + "/" + num(expert_id));
}

py::Ref respond_to_benchmark_expert_request(ApiClient& client, const std::string& benchmark_id, bool accept) {
    // The service reads the decision as a status: 2 accepted, 0 rejected.
    return send(client, "POST", "/management/expert/" + benchmark_id + "/" + (accept ? "2" : "0"));
}

py::Ref propose_benchmark_dataset(ApiClient& client, const std::string& benchmark_id, int32_t dataset_id,
                                  int32_t dataset_version_id) {
    // Both ids are int32_t, so swapping them would still compile; the dataset comes first, then
    // its version.
    return send(client, "POST",
                "/management/expert/" + benchmark_id + "/" + num(dataset_id) + "/" + num(dataset_version_id));
}

py::Ref confirm_benchmark_dataset(ApiClient& client, const std::string& benchmark_id) {
    return send(client, "POST", "/management/expert/" + benchmark_id + "/dataset/confirm");
}

py::Ref reject_benchmark_dataset(ApiClient& client, const std::string& benchmark_id) {
    return send(client, "POST", "/management/expert/" + benchmark_id + "/dataset/reject-proposal");
}

py::Ref get_benchmark_dataset_attachments(ApiClient& client, int32_t dataset_id, int32_t dataset_version_id) {
    return send(client, "GET", "/datasets/attachments/" + num(dataset_id) + "/" + num(dataset_version_id));
}

// ---- Reviews ---------------------------------------------------------------------

py::Ref get_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id) {
    return send(client, "GET", "/review/" + num(expert_id) + "/" + benchmark_id);
}

py::Ref save_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id,
                              const std::string& review_json) {
    // Reading, saving and finalizing a review share one path; only the HTTP method tells them
    // apart.
    return send(client, "PUT", "/review/" + num(expert_id) + "/" + benchmark_id, review_json);
}

py::Ref finalize_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id) {
    // No body is sent, so review text travels only with the PUT of save_benchmark_review.
    return send(client, "POST", "/review/" + num(expert_id) + "/" + benchmark_id);
}

// ---- Reports ---------------------------------------------------------------------

py::Ref get_benchmark_report(ApiClient& client, const std::string& benchmark_id) {
    return send(client, "GET", "/report/" + benchmark_id);
}

std::string download_benchmark_report(ApiClient& client, const std::string& benchmark_id,
                                      const std::string& dest_path, const std::optional<std::string>& lang) {
    // Only an absent language defaults to "en"; an empty string or "EN" is refused by the exact
    // comparison below.
    const std::string language = lang.value_or("en");
    if (language != "en" && language != "ru") throw py::value_error("lang must be 'en' or 'ru'");
    const std::string path = kBenchmarks + "/report/download/" + benchmark_id + "/" + language;
    const std::string token = client.require_token();
    // The whole report is held in memory before writing, so if the download throws, a file already
    // at dest_path is left untouched.
    const std::string bytes = client.download_bytes(path, token);
    return models::write_bytes(dest_path, bytes);
}

py::Ref regenerate_benchmark_report(ApiClient& client, const std::string& benchmark_id) {
    // This route lies under "/review/report/", unlike the "/report/" paths used for reading and
    // downloading.
    return send(client, "PATCH", "/review/report/" + benchmark_id);
}

// ---- Progress and inference results ------------------------------------------------

py::Ref get_benchmark_flow_schema(ApiClient& client) { return send(client, "GET", "/flow-schema"); }

py::Ref complete_benchmark_inference(ApiClient& client, const std::string& benchmark_id, int32_t model_version_id) {
    // The path alone names the pair to link; it takes the model version's id, not the inference's.
    return send(client, "POST", "/inferences/" + benchmark_id + "/" + num(model_version_id));
}

}  // namespace vv::benchmarks_api
