// The benchmark service layer: benchmark records, remarks, expert assignment
// and reviews, the evaluation dataset proposal, reports, the link between a
// benchmark and a model version's inference results, and the evaluation set
// (the benchmark detail, its package manifest and its download into the local
// cache). Stateless operations over ApiClient::call, under
// "/model-micro-services/v2/benchmarks".
//
// Every request carries the session token (PermissionError "Not
// authenticated. Call connect() first." before anything is sent without one)
// and its JSON answer is returned as it came. Benchmark ids go into paths as
// given; body texts are sent as given. Failures throw Error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/api_client.hpp"
#include "utils/json.hpp"

namespace vv::benchmarks {

inline const std::string kBenchmarks = "/model-micro-services/v2/benchmarks";

// The filters of a benchmark search; absent members add nothing to the query.
struct BenchmarkFilter {
    std::optional<std::string> benchmark_id;
    std::optional<std::string> model_id;
    std::optional<int32_t> model_type;
    std::optional<int32_t> dataset_id;
    std::optional<int32_t> dataset_version_id;
    std::optional<int32_t> model_version_id;
    std::optional<int32_t> benchmark_status;
    std::optional<int32_t> user_id;
    std::optional<int32_t> report_id;
    std::optional<std::string> start_date;
    std::optional<std::string> end_date;
    std::optional<std::string> order_by;  // "modifiedOn" when absent
    std::optional<std::string> order;     // "DESC" when absent
    std::optional<int32_t> page;          // 0 when absent or not positive
    std::optional<int32_t> size;          // 10 when absent
};

// ---- Benchmarks ------------------------------------------------------------------

// GET "?page=&size=&orderBy=&order=" and then the given filters in a fixed
// order (texts percent-encoded).
utils::json::Json filter_benchmarks(client::ApiClient& api, const BenchmarkFilter& filter);
// POST of the body text to the prefix.
utils::json::Json create_benchmark(client::ApiClient& api, const std::string& benchmark_json);
// PUT "/{id}".
utils::json::Json update_benchmark(client::ApiClient& api, const std::string& benchmark_id,
                                   const std::string& update_json);
// DELETE "/{id}".
utils::json::Json delete_benchmark(client::ApiClient& api, const std::string& benchmark_id);

// ---- Remarks ---------------------------------------------------------------------

// POST "/{id}/remarks" with {"msg": message}; ValueError
// "message must be 1–4000 characters" (code points) before the token check.
utils::json::Json add_benchmark_remark(client::ApiClient& api, const std::string& benchmark_id,
                                       const std::string& message);
// GET "/{id}/remarks".
utils::json::Json list_benchmark_remarks(client::ApiClient& api, const std::string& benchmark_id);

// ---- Experts and the evaluation dataset ------------------------------------------

// POST "/management/{id}/{expert_id}".
utils::json::Json assign_benchmark_expert(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id);
// POST "/management/expert/{id}/{2 or 0}".
utils::json::Json respond_to_benchmark_expert_request(client::ApiClient& api, const std::string& benchmark_id,
                                                      bool accept);
// POST "/management/expert/{id}/{dataset_id}/{dataset_version_id}".
utils::json::Json propose_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id, int32_t dataset_id,
                                            int32_t dataset_version_id);
// POST "/management/expert/{id}/dataset/confirm".
utils::json::Json confirm_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id);
// POST "/management/expert/{id}/dataset/reject-proposal".
utils::json::Json reject_benchmark_dataset(client::ApiClient& api, const std::string& benchmark_id);
// GET "/datasets/attachments/{dataset_id}/{dataset_version_id}".
utils::json::Json get_benchmark_dataset_attachments(client::ApiClient& api, int32_t dataset_id,
                                                    int32_t dataset_version_id);

// ---- Reviews (the expert id comes first in these paths) ---------------------------

// GET "/review/{expert_id}/{id}".
utils::json::Json get_benchmark_review(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id);
// PUT "/review/{expert_id}/{id}" with the review text.
utils::json::Json save_benchmark_review(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id,
                                        const std::string& review_json);
// POST "/review/{expert_id}/{id}".
utils::json::Json finalize_benchmark_review(client::ApiClient& api, const std::string& benchmark_id, int32_t expert_id);

// ---- Reports ---------------------------------------------------------------------

// GET "/report/{id}".
utils::json::Json get_benchmark_report(client::ApiClient& api, const std::string& benchmark_id);
// Downloads "/report/download/{id}/{lang}" ("en" when absent; only "en" and
// "ru" are accepted, checked before the token) into dest_path, creating its
// parent directories, and returns dest_path as given.
std::string download_benchmark_report(client::ApiClient& api, const std::string& benchmark_id,
                                      const std::string& dest_path, const std::optional<std::string>& lang);
// PATCH "/review/report/{id}".
utils::json::Json regenerate_benchmark_report(client::ApiClient& api, const std::string& benchmark_id);

// ---- Progress and inference results ------------------------------------------------

// GET "/flow-schema".
utils::json::Json get_benchmark_flow_schema(client::ApiClient& api);
// POST "/inferences/{id}/{model_version_id}": links a saved inference of that
// model version to the benchmark.
utils::json::Json complete_benchmark_inference(client::ApiClient& api, const std::string& benchmark_id,
                                               int32_t model_version_id);

// ---- Evaluation set ----------------------------------------------------------------

// GET "/{benchmark_id}": the benchmark detail.
utils::json::Json get_benchmark(client::ApiClient& api, const std::string& benchmark_id);

// GET "/datasets/{benchmark_id}/package": the manifest of the benchmark's own
// copy of its evaluation set.
utils::json::Json get_benchmark_dataset_package_manifest(client::ApiClient& api, const std::string& benchmark_id);

// Puts the benchmark's evaluation set into "{dataset_path or
// ~/cache/velta-framework/benchmarks}/{benchmark_id}" and returns that path.
// A complete directory is returned at once, without a session. Otherwise the
// data service's package of the dataset version is tried first (the ids come
// from the arguments when both are usable, else from the benchmark detail),
// and the benchmark service's copy when that is not found or not accessible.
std::string download_benchmark_dataset_package(client::ApiClient& api, const std::string& benchmark_id,
                                               std::optional<int32_t> dataset_id,
                                               const std::optional<std::string>& version_no,
                                               const std::optional<std::string>& dataset_path);

// ---- Reading answers ---------------------------------------------------------------

// The member `key` of a JSON object when it is an integer within the signed
// 64-bit range; nothing for any other value, a missing member or a value that
// is not an object.
std::optional<int64_t> int64_member(const utils::json::Json& object, const char* key);

}  // namespace vv::benchmarks
