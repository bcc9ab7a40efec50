/*
 * Exposes the three job snapshots to Python as read-only classes. Each class lists its properties
 * in a table of name, JSON keys and reading rule; define_properties registers one getter per row,
 * and read_property applies the rule to the payload when Python reads the attribute. Methods call
 * the C++ job directly, and as_dict hands over the payload itself, including members that no
 * property covers. Adding a plain property therefore takes only a new table row.
 */
#include "records/job_models_methods.hpp"

#include "py/json.hpp"

// ---- Python classes ------------------------------------------------------

namespace {

// How a read-only property reads the payload.
enum class Read { Text, TextOrEmpty, Int32, Int64, Bool, Percent };

// One table row. The keys matter to every reading rule except Percent, whose rows pass a null key;
// giving such a row another rule would send the null into the JSON lookup.
struct JobProperty {
    const char* name;
    vv::records::JobKeys keys;
    Read read;
    const char* doc = nullptr;
};

template <class Job>
vv::py::Ref read_property(const Job& job, const JobProperty& p) {
    const vv::utils::json::Json& v = job.payload;
    switch (p.read) {
        // Absence shows through as None here, while TextOrEmpty below folds it into "". With a
        // null in both members, phase reads None and status reads "".
        case Read::Text: return vv::py::to_python(vv::records::str_field(v, p.keys));
        case Read::TextOrEmpty: return vv::py::to_python(vv::records::str_field(v, p.keys).value_or(""));
        case Read::Int32: return vv::py::to_python(vv::records::i32_field(v, p.keys));
        case Read::Int64: return vv::py::to_python(vv::records::i64_field(v, p.keys));
        case Read::Bool: return vv::py::to_python(vv::records::bool_field(v, p.keys));
        // Ignores the keys and asks the job, because the calculation differs between job kinds and
        // may use several members.
        case Read::Percent: return vv::py::to_python(job.percent());
    }
    // Each enumerator returns inside the switch; this covers a value outside the enum and gives
    // the function a return on every path.
    return vv::py::none();
}

// The read-only properties of a class, in their declaration order.
template <class Job, size_t N>
void define_properties(vv::py::ClassBuilder<Job>& c, const JobProperty (&props)[N]) {
    // The closure holds its own copy of the row, so it does not refer back to the loop variable.
    // The pointers in that copy lead to string literals, which live as long as the program.
    for (const JobProperty& p : props) c.getter(p.name, p.doc, [p](const Job& job) { return read_property(job, p); });
}

// Method docstrings follow the "name($self)" signature block.
template <class Job>
void define_common_methods(vv::py::ClassBuilder<Job>& c, const char* is_terminal_doc) {
    // BulkUploadJob does not come through here: it registers these two methods itself, with its
    // own text for is_wait_complete.
    c.method("is_terminal", "is_terminal($self)", is_terminal_doc, [](const Job& j) { return j.is_terminal(); });
    // For both kinds that use this helper the answer equals is_terminal().
    c.method("is_wait_complete", "is_wait_complete($self)", "", [](const Job& j) { return j.is_wait_complete(); });
}

template <class Job>
void define_as_dict_and_repr(vv::py::ClassBuilder<Job>& c, const char* as_dict_doc) {
    // Converts the whole payload on each call. It is also the way to see from Python whether a
    // member was missing, which the number and flag properties hide.
    c.method("as_dict", "as_dict($self)", as_dict_doc, [](const Job& j) { return vv::py::from_json(j.payload); });
    c.repr([](const Job& j) { return j.repr(); });
}

}  // namespace

void vv::py::ClassDef<vv::records::BulkUploadJob>::define(vv::py::ClassBuilder<vv::records::BulkUploadJob>& c) {
    using T = vv::records::BulkUploadJob;
    c.doc("",
          "Snapshot of a bulk-upload job (`GET \u2026/bulk/jobs/{jobId}`).\n"
          "\n"
          "For progress displays read `percent` and `status`, and stop polling once `is_terminal()` is true.");
    // Row order is the order in which the getters are registered. A missing counter reads as 0 and
    // a missing flag as False, and dataset_id keeps only 32 bits.
    static const JobProperty props[] = {
        {"job_id", {"jobId", "job_id"}, Read::TextOrEmpty},
        {"dataset_id", {"datasetId", "dataset_id"}, Read::Int32},
        {"upload_type", {"uploadType", "upload_type"}, Read::TextOrEmpty},
        {"status", {"status"}, Read::TextOrEmpty},
        {"phase", {"phase"}, Read::Text},
        {"total_rows", {"totalRows", "total_rows"}, Read::Int64},
        {"processed_rows", {"processedRows", "processed_rows"}, Read::Int64},
        {"percent",
         {nullptr},
         Read::Percent,
         "Job processing percent (`processedRows / totalRows`), or `None` if total is 0."},
        {"source", {"source"}, Read::Text},
        {"filename", {"filename"}, Read::Text},
        {"failure_kind", {"failureKind", "failure_kind"}, Read::Text},
        {"labeling_algo", {"labelingAlgo", "labeling_algo"}, Read::Text},
        {"retryable", {"retryable"}, Read::Bool},
        {"can_cancel", {"canCancel", "can_cancel"}, Read::Bool},
        {"can_retry", {"canRetry", "can_retry"}, Read::Bool},
        {"is_stale", {"isStale", "is_stale"}, Read::Bool},
        {"preflight_deferred", {"preflightDeferred", "preflight_deferred"}, Read::Bool},
    };
    define_properties(c, props);
    // For the status "needs_correction" this is False while is_wait_complete() and
    // needs_correction() are True. A polling loop built on is_terminal() alone would keep waiting
    // for a job that wants input.
    c.method("is_terminal", "is_terminal($self)",
             "True when status is a terminal job state (FE `isBulkJobTerminal` parity).\n"
             "\n"
             "Note: ``needs_correction`` is **not** terminal (FE still treats it as active for\n"
             "list filters) but :meth:`wait_for_bulk_upload_job` stops on it so callers can retry.",
             [](const T& j) { return j.is_terminal(); });
    c.method("is_wait_complete", "is_wait_complete($self)",
             "True when polling should stop (terminal **or** ``needs_correction``).",
             [](const T& j) { return j.is_wait_complete(); });
    c.method("needs_correction", "needs_correction($self)",
             "True when status is ``needs_correction`` (fix paths / retry with staging).",
             [](const T& j) { return j.needs_correction(); });
    define_as_dict_and_repr(c, "Full API payload as a Python dict.");
}

void vv::py::ClassDef<vv::records::BulkMutationJob>::define(vv::py::ClassBuilder<vv::records::BulkMutationJob>& c) {
    c.doc("",
          "Snapshot of a bulk-mutation job (`GET \u2026/bulk-mutation/jobs/{jobId}`).\n"
          "\n"
          "Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files (Velta \u2265 2.11).");
    // overallPercent has no property of its own and shows only through percent: a payload with
    // overallPercent 40 and 100 of 200 processed gives 40, not 50.
    static const JobProperty props[] = {
        {"job_id", {"jobId", "job_id"}, Read::TextOrEmpty},
        {"dataset_id", {"datasetId", "dataset_id"}, Read::Int32},
        {"job_type", {"jobType", "job_type"}, Read::TextOrEmpty},
        {"status", {"status"}, Read::TextOrEmpty},
        {"phase", {"phase"}, Read::Text},
        {"total_count", {"totalCount", "total_count"}, Read::Int64},
        {"processed_count", {"processedCount", "processed_count"}, Read::Int64},
        {"succeeded_count", {"succeededCount", "succeeded_count"}, Read::Int64},
        {"skipped_count", {"skippedCount", "skipped_count"}, Read::Int64},
        {"failed_count", {"failedCount", "failed_count"}, Read::Int64},
        {"percent",
         {nullptr},
         Read::Percent,
         "Backend `overallPercent` when present; else derived from processed/total."},
        {"eta_human", {"etaHuman", "eta_human"}, Read::Text},
        {"error_detail", {"errorDetail", "error_detail"}, Read::Text},
        {"can_cancel", {"canCancel", "can_cancel"}, Read::Bool},
    };
    define_properties(c, props);
    // The status list itself lives in BulkMutationJob::is_terminal(); this text is only what
    // Python's help shows, so the two have to be kept in step by hand.
    define_common_methods(c, "True for `succeeded` / `failed` / `cancelled`.");
    define_as_dict_and_repr(c, "");
}

void vv::py::ClassDef<vv::records::VersionBuildJob>::define(vv::py::ClassBuilder<vv::records::VersionBuildJob>& c) {
    using T = vv::records::VersionBuildJob;
    c.doc("", "Snapshot of a dataset version archive build job (`GET \u2026/versions/build-jobs/{jobId}`).");
    // version_id is read as a number but version_no as text, so a version sent as the number 3
    // reads "3". error_json is text too: an object there arrives as compact JSON, and as_dict()
    // gives it as structured data.
    static const JobProperty props[] = {
        {"job_id", {"jobId", "job_id"}, Read::TextOrEmpty},
        {"dataset_id", {"datasetId", "dataset_id"}, Read::Int32},
        {"version_id", {"versionId", "version_id"}, Read::Int32},
        {"version_no", {"versionNo", "version_no"}, Read::TextOrEmpty},
        {"job_type", {"jobType", "job_type"}, Read::TextOrEmpty},
        {"status", {"status"}, Read::TextOrEmpty},
        {"phase", {"phase"}, Read::Text},
        {"total_entities", {"totalEntities", "total_entities"}, Read::Int64},
        {"processed_entities", {"processedEntities", "processed_entities"}, Read::Int64},
        {"shards_total", {"shardsTotal", "shards_total"}, Read::Int64},
        {"shards_uploaded", {"shardsUploaded", "shards_uploaded"}, Read::Int64},
        {"percent", {nullptr}, Read::Percent},
        {"eta_human", {"etaHuman", "eta_human"}, Read::Text},
        {"error_json", {"errorJson", "error_json"}, Read::Text},
    };
    define_properties(c, props);
    define_common_methods(c, "True for `completed` / `failed` / `cancelled`.");
    // Only this kind has the method. It can be True before is_terminal() is, since a phase of
    // "ready" is enough while the status names no failure or cancellation.
    c.method("is_ready", "is_ready($self)",
             "True when the build finished successfully (archive ready to publish/download).",
             [](const T& j) { return j.is_ready(); });
    define_as_dict_and_repr(c, "");
}
