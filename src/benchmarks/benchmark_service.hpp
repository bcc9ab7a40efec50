// The benchmark service layer: benchmark records, remarks, expert assignment
// and reviews, the evaluation dataset proposal, reports and the link between
// a benchmark and a model version's inference results. Stateless operations
// over the transport interface, under "/model-micro-services/v2/benchmarks"
// (the evaluation-set reads live in benchmarks_api.hpp, same namespace).
//
// Every operation checks the session token before anything is sent
// (PermissionError "Not authenticated. Call connect() first.") and returns
// the answer of make_request unchanged. Benchmark ids go into paths as given;
// body texts are sent as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "benchmarks/benchmarks_api.hpp"
#include "client/client.hpp"

namespace vv::benchmarks_api {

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

// The path of a benchmark search: "?page=&size=&orderBy=&order=" and then the
// given filters in a fixed order (texts percent-encoded).
std::string filter_benchmarks_path(const BenchmarkFilter& filter);

// ---- Benchmarks ------------------------------------------------------------------

// GET with the query of filter_benchmarks_path.
py::Ref filter_benchmarks(ApiClient& client, const BenchmarkFilter& filter);
// POST of the body text to the prefix.
py::Ref create_benchmark(ApiClient& client, const std::string& benchmark_json);
// PUT "/{id}".
py::Ref update_benchmark(ApiClient& client, const std::string& benchmark_id, const std::string& update_json);
// DELETE "/{id}".
py::Ref delete_benchmark(ApiClient& client, const std::string& benchmark_id);

// ---- Remarks ---------------------------------------------------------------------

// POST "/{id}/remarks" with {"msg": message}; ValueError
// "message must be 1–4000 characters" (code points) before the token check.
py::Ref add_benchmark_remark(ApiClient& client, const std::string& benchmark_id, const std::string& message);
// GET "/{id}/remarks".
py::Ref list_benchmark_remarks(ApiClient& client, const std::string& benchmark_id);

// ---- Experts and the evaluation dataset ------------------------------------------

// POST "/management/{id}/{expert_id}".
py::Ref assign_benchmark_expert(ApiClient& client, const std::string& benchmark_id, int32_t expert_id);
// POST "/management/expert/{id}/{2 or 0}".
py::Ref respond_to_benchmark_expert_request(ApiClient& client, const std::string& benchmark_id, bool accept);
// POST "/management/expert/{id}/{dataset_id}/{dataset_version_id}".
py::Ref propose_benchmark_dataset(ApiClient& client, const std::string& benchmark_id, int32_t dataset_id,
                                  int32_t dataset_version_id);
// POST "/management/expert/{id}/dataset/confirm".
py::Ref confirm_benchmark_dataset(ApiClient& client, const std::string& benchmark_id);
// POST "/management/expert/{id}/dataset/reject-proposal".
py::Ref reject_benchmark_dataset(ApiClient& client, const std::string& benchmark_id);
// GET "/datasets/attachments/{dataset_id}/{dataset_version_id}".
py::Ref get_benchmark_dataset_attachments(ApiClient& client, int32_t dataset_id, int32_t dataset_version_id);

// ---- Reviews (the expert id comes first in these paths) ---------------------------

// GET "/review/{expert_id}/{id}".
py::Ref get_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id);
// PUT "/review/{expert_id}/{id}" with the review text.
py::Ref save_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id,
                              const std::string& review_json);
// POST "/review/{expert_id}/{id}".
py::Ref finalize_benchmark_review(ApiClient& client, const std::string& benchmark_id, int32_t expert_id);

// ---- Reports ---------------------------------------------------------------------

// GET "/report/{id}".
py::Ref get_benchmark_report(ApiClient& client, const std::string& benchmark_id);
// Downloads "/report/download/{id}/{lang}" ("en" when absent; only "en" and
// "ru" are accepted, checked before the token) into dest_path, creating its
// parent directories, and returns dest_path as given.
std::string download_benchmark_report(ApiClient& client, const std::string& benchmark_id,
                                      const std::string& dest_path, const std::optional<std::string>& lang);
// PATCH "/review/report/{id}".
py::Ref regenerate_benchmark_report(ApiClient& client, const std::string& benchmark_id);

// ---- Progress and inference results ------------------------------------------------

// GET "/flow-schema".
py::Ref get_benchmark_flow_schema(ApiClient& client);
// POST "/inferences/{id}/{model_version_id}": links a saved inference of that
// model version to the benchmark.
py::Ref complete_benchmark_inference(ApiClient& client, const std::string& benchmark_id, int32_t model_version_id);

}  // namespace vv::benchmarks_api
