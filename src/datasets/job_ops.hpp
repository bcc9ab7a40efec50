// The data service's server-side jobs: reading, listing, retrying and
// cancelling bulk uploads, bulk mutations and version builds, and waiting
// for them; the streamed bulk upload that starts a bulk-upload job; the
// verification and mark-labeled requests that start bulk-mutation jobs.
// Nothing here polls unless it is one of the waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/api_client.hpp"
#include "records/job_models.hpp"
#include "utils/json.hpp"
#include "utils/progress.hpp"
#include "utils/retry.hpp"

namespace vv::datasets {

// ---- job control ---------------------------------------------------------

// The get operations read the whole reply into a job snapshot (BulkUploadJob,
// BulkMutationJob, VersionBuildJob); the others hand the reply back.
records::BulkUploadJob get_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id);
utils::json::Json list_bulk_upload_jobs(client::ApiClient& client, int32_t dataset_id);
// `body` is sent unchanged.
utils::json::Json retry_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                        const std::string& body);
utils::json::Json cancel_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id);
utils::json::Json cancel_stale_bulk_upload_jobs(client::ApiClient& client, int32_t dataset_id);

records::BulkMutationJob get_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id,
                                               const std::string& job_id);
utils::json::Json list_bulk_mutation_jobs(client::ApiClient& client, int32_t dataset_id);
utils::json::Json cancel_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id);

records::VersionBuildJob get_version_build_job(client::ApiClient& client, const std::string& job_id);
utils::json::Json retry_version_build_job(client::ApiClient& client, const std::string& job_id);

// ---- job waits -----------------------------------------------------------

// How a wait polls. The interval defaults to 2 s and is never below 0.2 s
// (NaN counts as below); the time-out, measured from the start, defaults to
// the kind's own and is used as given otherwise (NaN and infinity never
// expire).
struct WaitOptions {
    std::optional<double> poll_interval_secs;
    std::optional<double> timeout_secs;
};

// Sees every snapshot of a wait, before the wait asks whether it is over.
// What it throws ends the wait (the Python methods drop their callback's
// failures before they get here, all but Ctrl-C).
template <class Job>
using JobProgress = std::function<void(const Job&)>;

// Each polls its job until the snapshot's is_wait_complete() says so and
// returns that snapshot; TimeoutError "Timed out waiting for ... job {} after
// {}s" once the time-out has passed after a poll; a failed poll ends the wait.
// ValueError "poll_interval_secs is too large to sleep: {}" before the first
// poll for an interval that cannot be slept.
records::BulkUploadJob wait_for_bulk_upload_job(client::ApiClient& client, int32_t dataset_id,
                                                const std::string& job_id, const WaitOptions& options,
                                                const JobProgress<records::BulkUploadJob>& on_progress = {},
                                                const utils::retry::Timing& timing = {});
records::BulkMutationJob wait_for_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id,
                                                    const std::string& job_id, const WaitOptions& options,
                                                    const JobProgress<records::BulkMutationJob>& on_progress = {},
                                                    const utils::retry::Timing& timing = {});
records::VersionBuildJob wait_for_version_build_job(client::ApiClient& client, const std::string& job_id,
                                                    const WaitOptions& options,
                                                    const JobProgress<records::VersionBuildJob>& on_progress = {},
                                                    const utils::retry::Timing& timing = {});

// ---- bulk upload of entities ------------------------------------------------

struct BulkUploadRequest {
    int32_t dataset_id = 0;
    std::string file_path;
    std::string upload_type;
    std::string labeling_algo;
    std::optional<std::string> source;
    std::optional<utils::json::Json> dataset_schema;
    std::optional<std::string> bulk_split;
    std::optional<std::string> archive_layout;
    bool strict = true;
    std::optional<std::string> idempotency_key;
    // Called while the file is sent, without the interpreter lock; optional.
    utils::progress::PartProgress on_upload_progress;
    bool check_permission = false;
};

// Checks everything locally (the permission first when asked), then streams
// the file to the service with the interpreter lock released. The service's
// start answer, unchanged: a 2xx answer (ValueError "Failed to parse
// response: {}" when it is not JSON), or a 400 answer that names a job which
// needs correction or may be retried; any other answer fails as its status
// says.
utils::json::Json bulk_upload_dataset_entities(client::ApiClient& client, const BulkUploadRequest& request);

// The start answer of a bulk upload sent with its statuses returned, read as
// bulk_upload_dataset_entities hands it back (or fails).
utils::json::Json bulk_start_answer(const client::Answer& answer);

// A random RFC 4122 version-4 identifier in its 36-character lower-case form.
std::string uuid_v4_hyphenated();

// ---- verification and mark-labeled ---------------------------------------------

utils::json::Json get_self_verify_stats(client::ApiClient& client, int32_t dataset_id);
utils::json::Json get_mark_labeled_stats(client::ApiClient& client, int32_t dataset_id);
utils::json::Json auto_verify_dataset_entities(client::ApiClient& client, int32_t dataset_id);
// status 1 (Pass) or 3 (Needs Modification, which needs a non-blank
// comment); job_corrections_by_entity is JSON text.
utils::json::Json bulk_self_verify_dataset_entities(client::ApiClient& client, int32_t dataset_id, int32_t status,
                                                    const std::optional<std::string>& comment,
                                                    const std::optional<std::string>& job_corrections_by_entity);
utils::json::Json mark_dataset_entities_labeled(client::ApiClient& client, int32_t dataset_id,
                                                const std::optional<std::vector<std::string>>& dataset_entity_ids,
                                                const std::optional<std::string>& remark,
                                                std::optional<bool> all_eligible);

}  // namespace vv::datasets
