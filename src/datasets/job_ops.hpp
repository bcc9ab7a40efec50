// The data service's server-side jobs: reading, listing, retrying and
// cancelling bulk uploads, bulk mutations and version builds, and waiting
// for them; the streamed bulk upload that starts a bulk-upload job; the
// verification and mark-labeled requests that start bulk-mutation jobs.
// Nothing here polls unless it is one of the waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "utils/json.hpp"
#include "utils/retry.hpp"

namespace vv::datasets {

// ---- job control ---------------------------------------------------------

// The get operations answer a new job snapshot object (BulkUploadJob,
// BulkMutationJob, VersionBuildJob) around the whole reply.
py::Ref get_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id);
py::Ref list_bulk_upload_jobs(ApiClient& client, int32_t dataset_id);
py::Ref retry_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                              const std::string& body);
py::Ref cancel_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id);
py::Ref cancel_stale_bulk_upload_jobs(ApiClient& client, int32_t dataset_id);

py::Ref get_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id);
py::Ref list_bulk_mutation_jobs(ApiClient& client, int32_t dataset_id);
py::Ref cancel_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id);

py::Ref get_version_build_job(ApiClient& client, const std::string& job_id);
py::Ref retry_version_build_job(ApiClient& client, const std::string& job_id);

// The body of a bulk-upload retry: "{}" without sources (None counts as
// absent), else json.dumps(sources).
std::string retry_sources_body(PyObject* sources);

// ---- job waits -----------------------------------------------------------

// How a wait polls. The interval defaults to 2 s and is never below 0.2 s
// (NaN counts as below); the time-out, measured from the start, defaults to
// the kind's own and is used as given otherwise (NaN and infinity never
// expire). on_progress, when given, sees every snapshot; what it raises is
// ignored.
struct WaitOptions {
    std::optional<double> poll_interval_secs;
    std::optional<double> timeout_secs;
    py::Ref on_progress;  // null or None: none
};

// Each polls its job until the snapshot's is_wait_complete() says so and
// returns that snapshot; TimeoutError "Timed out waiting for ... job {} after
// {}s" once the time-out has passed after a poll; a failed poll ends the wait.
py::Ref wait_for_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                 const WaitOptions& options, const retry::Timing& timing = {});
py::Ref wait_for_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                   const WaitOptions& options, const retry::Timing& timing = {});
py::Ref wait_for_version_build_job(ApiClient& client, const std::string& job_id, const WaitOptions& options,
                                   const retry::Timing& timing = {});

// ---- bulk upload of entities ------------------------------------------------

struct BulkUploadRequest {
    int32_t dataset_id = 0;
    std::string file_path;
    std::string upload_type;
    std::string labeling_algo;
    std::optional<std::string> source;
    std::optional<json::Json> dataset_schema;
    std::optional<std::string> bulk_split;
    std::optional<std::string> archive_layout;
    bool strict = true;
    std::optional<std::string> idempotency_key;
    PyObject* on_upload_progress = nullptr;  // borrowed; null or None: none
    bool check_permission = false;
};

// The dataset schema argument as a JSON value: json.dumps, then the strict
// reader (ValueError "dataset_schema must be JSON-serializable: {}").
std::optional<json::Json> bulk_dataset_schema(PyObject* dataset_schema);

// Checks everything locally (the permission first when asked), then streams
// the file to the service; the service's start answer, unchanged.
py::Ref bulk_upload_dataset_entities(ApiClient& client, const BulkUploadRequest& request);

// A random RFC 4122 version-4 identifier in its 36-character lower-case form.
std::string uuid_v4_simple();

// ---- verification and mark-labeled ---------------------------------------------

py::Ref get_self_verify_stats(ApiClient& client, int32_t dataset_id);
py::Ref get_mark_labeled_stats(ApiClient& client, int32_t dataset_id);
py::Ref auto_verify_dataset_entities(ApiClient& client, int32_t dataset_id);
// status 1 (Pass) or 3 (Needs Modification, which needs a non-blank
// comment); job_corrections_by_entity is JSON text.
py::Ref bulk_self_verify_dataset_entities(ApiClient& client, int32_t dataset_id, int32_t status,
                                          const std::optional<std::string>& comment,
                                          const std::optional<std::string>& job_corrections_by_entity);
py::Ref mark_dataset_entities_labeled(ApiClient& client, int32_t dataset_id,
                                      const std::optional<std::vector<std::string>>& dataset_entity_ids,
                                      const std::optional<std::string>& remark, std::optional<bool> all_eligible);

}  // namespace vv::datasets
