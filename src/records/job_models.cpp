#include "records/job_models.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "client/python_json.hpp"
#include "utils/text.hpp"

namespace vv::datasets_model {

using json::Json;

namespace {

constexpr JobKeys kJobId{"jobId", "job_id"};
constexpr JobKeys kDatasetId{"datasetId", "dataset_id"};
constexpr JobKeys kStatus{"status"};
constexpr JobKeys kPhase{"phase"};
constexpr JobKeys kJobType{"jobType", "job_type"};
constexpr JobKeys kVersionNo{"versionNo", "version_no"};
constexpr JobKeys kOverallPercent{"overallPercent", "overall_percent"};
constexpr JobKeys kTotalRows{"totalRows", "total_rows"};
constexpr JobKeys kProcessedRows{"processedRows", "processed_rows"};
constexpr JobKeys kTotalCount{"totalCount", "total_count"};
constexpr JobKeys kProcessedCount{"processedCount", "processed_count"};
constexpr JobKeys kTotalEntities{"totalEntities", "total_entities"};
constexpr JobKeys kProcessedEntities{"processedEntities", "processed_entities"};

int64_t integer_value(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    return v.get<int64_t>();
}

int32_t low_32_bits(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The service's own percentage, when it sent one as an integer.
std::optional<int32_t> overall_percent(const Json& payload) {
    const Json* m = job_member(payload, kOverallPercent);
    if (!m || !m->is_number_integer()) return std::nullopt;
    return std::clamp(low_32_bits(integer_value(*m)), 0, 100);
}

// processed * 100 / total, rounded half away from zero and kept within
// 0..100; none unless the total is a positive integer.
std::optional<int32_t> ratio_percent(const Json& payload, JobKeys total_keys, JobKeys processed_keys) {
    const Json* total = job_member(payload, total_keys);
    if (!total || !total->is_number_integer()) return std::nullopt;
    int64_t t = integer_value(*total);
    if (t <= 0) return std::nullopt;
    const Json* processed = job_member(payload, processed_keys);
    double p = processed && processed->is_number_integer() ? static_cast<double>(integer_value(*processed)) * 100.0
                                                           : 0.0;
    double q = std::round(p / static_cast<double>(t));
    return static_cast<int32_t>(std::clamp(q, 0.0, 100.0));
}

// The status with ASCII letters lowered; none when absent or null.
std::optional<std::string> lowered_status(const Json& payload) {
    std::optional<std::string> s = str_field(payload, kStatus);
    if (!s) return std::nullopt;
    return text::ascii_lower(*s);
}

bool status_in(const Json& payload, std::initializer_list<std::string_view> statuses) {
    std::optional<std::string> s = lowered_status(payload);
    return s && std::find(statuses.begin(), statuses.end(), *s) != statuses.end();
}

std::string quoted_or_empty(const Json& payload, JobKeys keys) {
    return text::debug_quote(str_field(payload, keys).value_or(""));
}

std::string percent_repr(std::optional<int32_t> percent) {
    return percent ? "Some(" + std::to_string(*percent) + ")" : "None";
}

std::string phase_repr(const Json& payload) {
    std::optional<std::string> phase = str_field(payload, kPhase);
    return phase ? "Some(" + text::debug_quote(*phase) + ")" : "None";
}

}  // namespace

const Json* job_member(const Json& payload, JobKeys keys) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(keys.camel);
    if (it != payload.end()) return &*it;
    if (keys.snake) {
        it = payload.find(keys.snake);
        if (it != payload.end()) return &*it;
    }
    return nullptr;
}

std::optional<std::string> str_field(const Json& payload, JobKeys keys) {
    const Json* m = job_member(payload, keys);
    if (!m || m->is_null()) return std::nullopt;
    if (m->is_string()) return m->get<std::string>();
    return json::dump(*m);
}

int64_t i64_field(const Json& payload, JobKeys keys) {
    const Json* m = job_member(payload, keys);
    return m && m->is_number_integer() ? integer_value(*m) : 0;
}

int32_t i32_field(const Json& payload, JobKeys keys) { return low_32_bits(i64_field(payload, keys)); }

bool bool_field(const Json& payload, JobKeys keys) {
    const Json* m = job_member(payload, keys);
    return m && m->is_boolean() && m->get<bool>();
}

// ---- bulk upload ----------------------------------------------------------

std::optional<int32_t> BulkUploadJob::percent() const { return ratio_percent(payload, kTotalRows, kProcessedRows); }

bool BulkUploadJob::is_terminal() const {
    return status_in(payload,
                     {"error", "failed", "complete", "completed", "canceled", "cancelled", "completed_with_errors"});
}

bool BulkUploadJob::needs_correction() const { return status_in(payload, {"needs_correction"}); }

bool BulkUploadJob::is_wait_complete() const { return is_terminal() || needs_correction(); }

std::string BulkUploadJob::repr() const {
    return "BulkUploadJob(job_id=" + quoted_or_empty(payload, kJobId) + ", status=" +
           quoted_or_empty(payload, kStatus) + ", percent=" + percent_repr(percent()) +
           ", phase=" + phase_repr(payload) + ")";
}

// ---- bulk mutation --------------------------------------------------------

std::optional<int32_t> BulkMutationJob::percent() const {
    if (auto overall = overall_percent(payload)) return overall;
    return ratio_percent(payload, kTotalCount, kProcessedCount);
}

bool BulkMutationJob::is_terminal() const {
    return status_in(payload, {"error", "failed", "succeeded", "canceled", "cancelled"});
}

bool BulkMutationJob::is_wait_complete() const { return is_terminal(); }

std::string BulkMutationJob::repr() const {
    return "BulkMutationJob(job_id=" + quoted_or_empty(payload, kJobId) + ", job_type=" +
           quoted_or_empty(payload, kJobType) + ", status=" + quoted_or_empty(payload, kStatus) +
           ", percent=" + percent_repr(percent()) + ", phase=" + phase_repr(payload) + ")";
}

// ---- version build --------------------------------------------------------

std::optional<int32_t> VersionBuildJob::percent() const {
    if (auto overall = overall_percent(payload)) return overall;
    return ratio_percent(payload, kTotalEntities, kProcessedEntities);
}

bool VersionBuildJob::is_terminal() const {
    return status_in(payload, {"error", "failed", "complete", "completed", "canceled", "cancelled"});
}

bool VersionBuildJob::is_ready() const {
    // A phase left at "ready" must not make a failed or cancelled build look
    // publishable.
    if (status_in(payload, {"error", "failed", "canceled", "cancelled"})) return false;
    if (status_in(payload, {"complete", "completed"})) return true;
    std::optional<std::string> phase = str_field(payload, kPhase);
    return phase && text::ascii_lower(*phase) == "ready";
}

bool VersionBuildJob::is_wait_complete() const { return is_terminal(); }

std::string VersionBuildJob::repr() const {
    return "VersionBuildJob(job_id=" + quoted_or_empty(payload, kJobId) + ", version_no=" +
           quoted_or_empty(payload, kVersionNo) + ", status=" + quoted_or_empty(payload, kStatus) +
           ", percent=" + percent_repr(percent()) + ", phase=" + phase_repr(payload) + ")";
}

}  // namespace vv::datasets_model

// ---- Python classes ------------------------------------------------------

namespace dm = vv::datasets_model;

namespace {

// How a read-only property reads the payload.
enum class Read { Text, TextOrEmpty, Int32, Int64, Bool, Percent };

struct JobProperty {
    const char* name;
    dm::JobKeys keys;
    Read read;
    const char* doc = nullptr;
};

template <class Job>
py::Ref read_property(const Job& job, const JobProperty& p) {
    const vv::json::Json& v = job.payload;
    switch (p.read) {
        case Read::Text: return py::to_python(dm::str_field(v, p.keys));
        case Read::TextOrEmpty: return py::to_python(dm::str_field(v, p.keys).value_or(""));
        case Read::Int32: return py::to_python(dm::i32_field(v, p.keys));
        case Read::Int64: return py::to_python(dm::i64_field(v, p.keys));
        case Read::Bool: return py::to_python(dm::bool_field(v, p.keys));
        case Read::Percent: return py::to_python(job.percent());
    }
    return py::none();
}

// The read-only properties of a class, in their declaration order.
template <class Job, size_t N>
void define_properties(py::ClassBuilder<Job>& c, const JobProperty (&props)[N]) {
    for (const JobProperty& p : props)
        c.getter(p.name, p.doc, [p](const Job& job) { return read_property(job, p); });
}

// Method docstrings follow the "name($self)" signature block.
template <class Job>
void define_common_methods(py::ClassBuilder<Job>& c, const char* is_terminal_doc) {
    c.method("is_terminal", "is_terminal($self)", is_terminal_doc, [](const Job& j) { return j.is_terminal(); });
    c.method("is_wait_complete", "is_wait_complete($self)", "", [](const Job& j) { return j.is_wait_complete(); });
}

template <class Job>
void define_as_dict_and_repr(py::ClassBuilder<Job>& c, const char* as_dict_doc) {
    c.method("as_dict", "as_dict($self)", as_dict_doc,
             [](const Job& j) { return python_json::json_value_to_pyobject(j.payload); });
    c.repr([](const Job& j) { return j.repr(); });
}

}  // namespace

void py::ClassDef<dm::BulkUploadJob>::define(py::ClassBuilder<dm::BulkUploadJob>& c) {
    using T = dm::BulkUploadJob;
    c.doc("",
          "Snapshot of a bulk-upload job (`GET \u2026/bulk/jobs/{jobId}`).\n"
          "\n"
          "For progress displays read `percent` and `status`, and stop polling once `is_terminal()` is true.");
    static const JobProperty props[] = {
        {"job_id", {"jobId", "job_id"}, Read::TextOrEmpty},
        {"dataset_id", {"datasetId", "dataset_id"}, Read::Int32},
        {"upload_type", {"uploadType", "upload_type"}, Read::TextOrEmpty},
        {"status", {"status"}, Read::TextOrEmpty},
        {"phase", {"phase"}, Read::Text},
        {"total_rows", {"totalRows", "total_rows"}, Read::Int64},
        {"processed_rows", {"processedRows", "processed_rows"}, Read::Int64},
        {"percent", {nullptr}, Read::Percent,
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

void py::ClassDef<dm::BulkMutationJob>::define(py::ClassBuilder<dm::BulkMutationJob>& c) {
    c.doc("",
          "Snapshot of a bulk-mutation job (`GET \u2026/bulk-mutation/jobs/{jobId}`).\n"
          "\n"
          "Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files (Velta \u2265 2.11).");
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
        {"percent", {nullptr}, Read::Percent, "Backend `overallPercent` when present; else derived from processed/total."},
        {"eta_human", {"etaHuman", "eta_human"}, Read::Text},
        {"error_detail", {"errorDetail", "error_detail"}, Read::Text},
        {"can_cancel", {"canCancel", "can_cancel"}, Read::Bool},
    };
    define_properties(c, props);
    define_common_methods(c, "True for `succeeded` / `failed` / `cancelled`.");
    define_as_dict_and_repr(c, "");
}

void py::ClassDef<dm::VersionBuildJob>::define(py::ClassBuilder<dm::VersionBuildJob>& c) {
    using T = dm::VersionBuildJob;
    c.doc("", "Snapshot of a dataset version archive build job (`GET \u2026/versions/build-jobs/{jobId}`).");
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
    c.method("is_ready", "is_ready($self)",
             "True when the build finished successfully (archive ready to publish/download).",
             [](const T& j) { return j.is_ready(); });
    define_as_dict_and_repr(c, "");
}
