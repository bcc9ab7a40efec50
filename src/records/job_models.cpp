/*
 * Answers questions about long-running jobs straight from their JSON payload. job_member finds the
 * deciding member, the *_field functions turn it into a C++ value under fixed fallback rules, and
 * the job structs build their percentage, state tests and repr text on top. Nothing is cached, so
 * an answer follows the payload as it stands. Each job kind has its own list of end states and its
 * own pair of counters, while the matching and the arithmetic are shared.
 */
#include "records/job_models.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "utils/text.hpp"

namespace vv::records {

using utils::json::Json;

namespace {

// The Python property tables spell many of these pairs again. A key renamed in one place only
// would make repr() and the property read different members.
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

// Expects a value that passed is_number_integer(), which is true for signed and unsigned numbers
// alike. 18446744073709551615 comes out as -1.
int64_t integer_value(const Json& v) {
    if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
    return v.get<int64_t>();
}

// Cuts in unsigned types, where dropping the high half is well defined: 4294967301 (2^32 + 5)
// gives 5.
int32_t low_32_bits(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The service's own percentage, when it sent one as an integer.
std::optional<int32_t> overall_percent(const Json& payload) {
    const Json* m = job_member(payload, kOverallPercent);
    // A null, a string or a fraction such as 42.5 counts as not sent, which lets the callers fall
    // back to their counters.
    if (!m || !m->is_number_integer()) return std::nullopt;
    return std::clamp(low_32_bits(integer_value(*m)), 0, 100);
}

// processed * 100 / total, rounded half away from zero and kept within
// 0..100; none unless the total is a positive integer.
std::optional<int32_t> ratio_percent(const Json& payload, JobKeys total_keys, JobKeys processed_keys) {
    const Json* total = job_member(payload, total_keys);
    if (!total || !total->is_number_integer()) return std::nullopt;
    int64_t t = integer_value(*total);
    // Rules out division by zero and leaves "no total yet" distinct from 0 percent.
    if (t <= 0) return std::nullopt;
    const Json* processed = job_member(payload, processed_keys);
    // Multiplies as double, so a huge row count cannot overflow int64_t. A missing or non-integer
    // processed count is taken as 0, giving 0 percent and not none.
    double p =
        processed && processed->is_number_integer() ? static_cast<double>(integer_value(*processed)) * 100.0 : 0.0;
    // With 1 of 8 processed this is 12.5, rounded to 13.
    double q = std::round(p / static_cast<double>(t));
    // Clamps before the cast, because converting a double outside the int32_t range is undefined.
    // 3 of 2 gives 150, returned as 100.
    return static_cast<int32_t>(std::clamp(q, 0.0, 100.0));
}

// The status with ASCII letters lowered; none when absent or null.
std::optional<std::string> lowered_status(const Json& payload) {
    std::optional<std::string> s = str_field(payload, kStatus);
    if (!s) return std::nullopt;
    return utils::text::ascii_lower(*s);
}

// Only the payload's status is lowered, so the listed words must be lower case to match. Without a
// status the answer is false for any list, hence a job lacking one is not terminal.
bool status_in(const Json& payload, std::initializer_list<std::string_view> statuses) {
    std::optional<std::string> s = lowered_status(payload);
    return s && std::find(statuses.begin(), statuses.end(), *s) != statuses.end();
}

std::string quoted_or_empty(const Json& payload, JobKeys keys) {
    return utils::text::debug_quote(str_field(payload, keys).value_or(""));
}

std::string percent_repr(std::optional<int32_t> percent) {
    return percent ? "Some(" + std::to_string(*percent) + ")" : "None";
}

// Keeps an absent phase (None) apart from an empty one, which quoted_or_empty does not do for its
// fields.
std::string phase_repr(const Json& payload) {
    std::optional<std::string> phase = str_field(payload, kPhase);
    return phase ? "Some(" + utils::text::debug_quote(*phase) + ")" : "None";
}

}  // namespace

// The pointer leads into the payload and holds only while that value lives unchanged. For
// {"jobId": null, "job_id": 7} it returns the null member, so str_field then reports nothing
// instead of "7".
const Json* job_member(const Json& payload, JobKeys keys) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(keys.camel);
    if (it != payload.end()) return &*it;
    // A one-word key has no second spelling, and a null pointer must not reach find().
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
    // Lets an id sent as a number still read as text: 7 becomes "7".
    return utils::json::dump(*m);
}

// A 0 may mean absent, null, the string "12" or the fraction 12.0, as well as a real zero; callers
// that must tell these apart need job_member.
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

// needs_correction is left out on purpose of the list, and is_wait_complete adds it. Both
// spellings of cancelled are matched, as in the other job kinds.
bool BulkUploadJob::is_terminal() const {
    return status_in(payload,
                     {"error", "failed", "complete", "completed", "canceled", "cancelled", "completed_with_errors"});
}

bool BulkUploadJob::needs_correction() const { return status_in(payload, {"needs_correction"}); }

bool BulkUploadJob::is_wait_complete() const { return is_terminal() || needs_correction(); }

// With 50 of 200 rows processed and no phase, the text ends in "percent=Some(25), phase=None)".
std::string BulkUploadJob::repr() const {
    return "BulkUploadJob(job_id=" + quoted_or_empty(payload, kJobId) +
           ", status=" + quoted_or_empty(payload, kStatus) + ", percent=" + percent_repr(percent()) +
           ", phase=" + phase_repr(payload) + ")";
}

// ---- bulk mutation --------------------------------------------------------

std::optional<int32_t> BulkMutationJob::percent() const {
    // Tests presence, not value: a sent 0 is returned as it is and does not fall through to the
    // counters.
    if (auto overall = overall_percent(payload)) return overall;
    return ratio_percent(payload, kTotalCount, kProcessedCount);
}

// The success word for this kind is "succeeded"; the "completed" of the other two kinds does not
// end it.
bool BulkMutationJob::is_terminal() const {
    return status_in(payload, {"error", "failed", "succeeded", "canceled", "cancelled"});
}

bool BulkMutationJob::is_wait_complete() const { return is_terminal(); }

std::string BulkMutationJob::repr() const {
    return "BulkMutationJob(job_id=" + quoted_or_empty(payload, kJobId) +
           ", job_type=" + quoted_or_empty(payload, kJobType) + ", status=" + quoted_or_empty(payload, kStatus) +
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
    // Reached when the status is absent or names no end state. A running job whose phase is
    // "READY" is therefore ready although is_terminal() is still false, so a caller polling on
    // is_wait_complete() goes on past that point.
    std::optional<std::string> phase = str_field(payload, kPhase);
    return phase && utils::text::ascii_lower(*phase) == "ready";
}

bool VersionBuildJob::is_wait_complete() const { return is_terminal(); }

std::string VersionBuildJob::repr() const {
    return "VersionBuildJob(job_id=" + quoted_or_empty(payload, kJobId) +
           ", version_no=" + quoted_or_empty(payload, kVersionNo) + ", status=" + quoted_or_empty(payload, kStatus) +
           ", percent=" + percent_repr(percent()) + ", phase=" + phase_repr(payload) + ")";
}

}  // namespace vv::records
