// The job, bulk-upload and verification methods of VeltaVoxClient.
#include "datasets/client_methods.hpp"
#include "datasets/job_ops.hpp"
#include "client/python_json.hpp"

namespace vv::datasets {

namespace {

using Text = std::optional<std::string>;
using Seconds = std::optional<double>;

}  // namespace

void define_job_methods(py::ClassBuilder<VeltaVoxClient>& c) {
    // ---- job control ----------------------------------------------------
    c.method("get_bulk_upload_job", "get_bulk_upload_job($self, dataset_id, job_id)",
             "Get bulk upload job status as a [`BulkUploadJob`] (use `.percent`, `.status`, `.phase`).",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return get_bulk_upload_job(self, dataset_id, job_id);
             });
    c.method("list_bulk_upload_jobs", "list_bulk_upload_jobs($self, dataset_id)",
             "List bulk upload jobs for a dataset.",
             [](VeltaVoxClient& self, int32_t dataset_id) { return list_bulk_upload_jobs(self, dataset_id); });
    c.method("retry_bulk_upload_job", "retry_bulk_upload_job($self, dataset_id, job_id, sources=None)",
             "Retry a bulk upload job (`POST \u2026/bulk/jobs/{id}/retry`).\n"
             "\n"
             "`sources` is sent as the JSON body (`{}` when omitted).",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id, py::Ref sources) {
                 return retry_bulk_upload_job(self, dataset_id, job_id, retry_sources_body(sources.borrowed()));
             });
    c.method("cancel_bulk_upload_job", "cancel_bulk_upload_job($self, dataset_id, job_id)",
             "Cancel a bulk upload job.", [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return cancel_bulk_upload_job(self, dataset_id, job_id);
             });
    c.method("cancel_stale_bulk_upload_jobs", "cancel_stale_bulk_upload_jobs($self, dataset_id)",
             "Cancel stale bulk upload jobs for a dataset.",
             [](VeltaVoxClient& self, int32_t dataset_id) { return cancel_stale_bulk_upload_jobs(self, dataset_id); });
    c.method("get_bulk_mutation_job", "get_bulk_mutation_job($self, dataset_id, job_id)",
             "Poll a bulk-mutation job (`BulkMutationJob`).",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return get_bulk_mutation_job(self, dataset_id, job_id);
             });
    c.method("list_bulk_mutation_jobs", "list_bulk_mutation_jobs($self, dataset_id)",
             "List recent bulk-mutation jobs for a dataset.",
             [](VeltaVoxClient& self, int32_t dataset_id) { return list_bulk_mutation_jobs(self, dataset_id); });
    c.method("cancel_bulk_mutation_job", "cancel_bulk_mutation_job($self, dataset_id, job_id)",
             "Cancel a queued/running bulk-mutation job.",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return cancel_bulk_mutation_job(self, dataset_id, job_id);
             });
    c.method("get_version_build_job", "get_version_build_job($self, job_id)", "Poll a version archive build job.",
             [](VeltaVoxClient& self, std::string job_id) { return get_version_build_job(self, job_id); });
    c.method("retry_version_build_job", "retry_version_build_job($self, job_id)",
             "Retry a failed/cancelled version build job.",
             [](VeltaVoxClient& self, std::string job_id) { return retry_version_build_job(self, job_id); });

    // ---- job waits ------------------------------------------------------
    c.method("wait_for_bulk_upload_job",
             "wait_for_bulk_upload_job($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, "
             "on_progress=None)",
             "Poll until bulk upload job finishes or times out.\n"
             "\n"
             "`on_progress(job: BulkUploadJob)` is called each poll with the job-side percentage\n"
             "(`job.percent`).",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id, Seconds poll_interval_secs,
                Seconds timeout_secs, py::Ref on_progress) {
                 return wait_for_bulk_upload_job(self, dataset_id, job_id,
                                                 {poll_interval_secs, timeout_secs, std::move(on_progress)});
             });
    c.method("wait_for_bulk_mutation_job",
             "wait_for_bulk_mutation_job($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, "
             "on_progress=None)",
             "Poll until a bulk-mutation job is terminal (default timeout 1 hour).\n"
             "\n"
             "`on_progress(job: BulkMutationJob)` is called on each poll.",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string job_id, Seconds poll_interval_secs,
                Seconds timeout_secs, py::Ref on_progress) {
                 return wait_for_bulk_mutation_job(self, dataset_id, job_id,
                                                   {poll_interval_secs, timeout_secs, std::move(on_progress)});
             });
    c.method("wait_for_version_build_job",
             "wait_for_version_build_job($self, job_id, poll_interval_secs=None, timeout_secs=None, "
             "on_progress=None)",
             "Poll until a version build job is terminal (default timeout 1 hour).\n"
             "\n"
             "`on_progress(job: VersionBuildJob)` is called on each poll.",
             [](VeltaVoxClient& self, std::string job_id, Seconds poll_interval_secs, Seconds timeout_secs,
                py::Ref on_progress) {
                 return wait_for_version_build_job(self, job_id,
                                                   {poll_interval_secs, timeout_secs, std::move(on_progress)});
             });

    // ---- bulk upload of entities ------------------------------------------
    c.method("bulk_upload_dataset_entities",
             "bulk_upload_dataset_entities($self, dataset_id, file_path, upload_type, labeling_algo, source=None, "
             "dataset_schema=None, bulk_split=None, archive_layout=None, strict=True, idempotency_key=None, "
             "on_upload_progress=None, check_permission=False)",
             "Start an async bulk entity upload (`archive` zip or `csv`).\n"
             "\n"
             "- `csv`: at most 2 GB; `archive`: a `.zip` of at most 50 GB, streamed from disk.\n"
             "- `archive_layout` is required for archives: `input_output` or `classes`.\n"
             "- `on_upload_progress(bytes_sent, total_bytes, percent)` is called while the file is sent.\n"
             "- Returns the start response dict with the `jobId`; poll it with `get_bulk_upload_job`.",
             [](VeltaVoxClient& self, int32_t dataset_id, std::string file_path, std::string upload_type,
                std::string labeling_algo, Text source, py::Ref dataset_schema, Text bulk_split, Text archive_layout,
                bool strict, Text idempotency_key, py::Ref on_upload_progress, bool check_permission) {
                 BulkUploadRequest r;
                 r.dataset_schema = bulk_dataset_schema(dataset_schema.borrowed());
                 r.dataset_id = dataset_id;
                 r.file_path = std::move(file_path);
                 r.upload_type = std::move(upload_type);
                 r.labeling_algo = std::move(labeling_algo);
                 r.source = std::move(source);
                 r.bulk_split = std::move(bulk_split);
                 r.archive_layout = std::move(archive_layout);
                 r.strict = strict;
                 r.idempotency_key = std::move(idempotency_key);
                 r.on_upload_progress = on_upload_progress.borrowed();
                 r.check_permission = check_permission;
                 return bulk_upload_dataset_entities(self, r);
             });

    // ---- verification and mark-labeled ---------------------------------------
    c.method("get_self_verify_stats", "get_self_verify_stats($self, dataset_id)",
             "Self-verify eligibility counters (`GET \u2026/self-verify-stats/{id}`).",
             [](VeltaVoxClient& self, int32_t dataset_id) { return get_self_verify_stats(self, dataset_id); });
    c.method("get_mark_labeled_stats", "get_mark_labeled_stats($self, dataset_id)",
             "Eligible entity count for mark-labeled (`GET \u2026/mark-labeled-stats/{id}`).",
             [](VeltaVoxClient& self, int32_t dataset_id) { return get_mark_labeled_stats(self, dataset_id); });
    c.method("auto_verify_dataset_entities", "auto_verify_dataset_entities($self, dataset_id)",
             "Enqueue auto-verify for the dataset (`dataset.manage`).",
             [](VeltaVoxClient& self, int32_t dataset_id) { return auto_verify_dataset_entities(self, dataset_id); });
    c.method("bulk_self_verify_dataset_entities",
             "bulk_self_verify_dataset_entities($self, dataset_id, status, comment=None, "
             "job_corrections_by_entity=None)",
             "Enqueue bulk self-verify (`status` 1=Pass, 3=Needs Modification).\n"
             "\n"
             "A non-blank `comment` is required for status 3; `job_corrections_by_entity` is any\n"
             "JSON-serialisable value, sent as `jobCorrectionsByEntity`.",
             [](VeltaVoxClient& self, int32_t dataset_id, int32_t status, Text comment,
                py::Ref job_corrections_by_entity) {
                 Text corrections;
                 if (job_corrections_by_entity.borrowed() != Py_None)
                     corrections = ::client::py_json_dumps(job_corrections_by_entity.borrowed());
                 return bulk_self_verify_dataset_entities(self, dataset_id, status, comment, corrections);
             });
    c.method("mark_dataset_entities_labeled",
             "mark_dataset_entities_labeled($self, dataset_id, dataset_entity_ids=None, remark=None, "
             "all_eligible=None)",
             "Enqueue mark-labeled job (`202` + `jobId`). Use `all_eligible=True` or pass entity IDs.",
             [](VeltaVoxClient& self, int32_t dataset_id, std::optional<std::vector<std::string>> dataset_entity_ids,
                Text remark, std::optional<bool> all_eligible) {
                 return mark_dataset_entities_labeled(self, dataset_id, dataset_entity_ids, remark, all_eligible);
             });
}

}  // namespace vv::datasets
