/*
 * Turns typed calls into requests to the data service and returns its JSON replies, either raw or
 * wrapped in a job snapshot. Plain job and verification calls build a request and pass it through
 * one helper that sends it and parses the reply. The waits reuse the single-job reads as their
 * poll step, so a wait sees the same snapshot a direct read would give. A bulk upload takes a
 * longer path: local checks, a form with a JSON field and a streamed file, then a separate reading
 * of the start answer that accepts some refusals. No state is kept between calls.
 */
#include "datasets/job_ops.hpp"

#include <cerrno>
#include <cmath>
#include <utility>

#include "datasets/datasets.hpp"
#include "http/multipart.hpp"
#include "http/status.hpp"
#include "records/upload_limits.hpp"
#include "utils/digest.hpp"
#include "utils/paths.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace vv::datasets {

namespace {

// Built during static initialisation from kEntities and kDatasets, so those strings have to be
// initialised before these are.
const std::string kBulkJobs = kEntities + "/bulk/jobs";
const std::string kMutationJobs = kEntities + "/bulk-mutation/jobs";
const std::string kBuildJobs = kDatasets + "/versions/build-jobs";
const std::string kVerification = kDatasets + "/verification";

// A job route of a dataset: the dataset goes in the query.
client::ServiceRequest of_dataset(client::ServiceRequest request, int32_t dataset_id) {
    // The request is a by-value parameter, so a freshly built one can be passed straight in and
    // the extended one handed on to further builder calls such as json().
    request.query("datasetId", dataset_id);
    return request;
}

// Nothing is caught here: whatever call() or json() throws reaches the caller of the operation.
utils::json::Json answer_of(client::ApiClient& client, const client::ServiceRequest& request) {
    return client.call(request).json();
}

}  // namespace

// ---- job control ---------------------------------------------------------

records::BulkUploadJob get_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    return {answer_of(client, of_dataset(client::ServiceRequest::get(kBulkJobs + "/" + job_id), dataset_id))};
}

utils::json::Json list_bulk_upload_jobs(client::ApiClient& client, int32_t dataset_id) {
    return answer_of(client, of_dataset(client::ServiceRequest::get(kBulkJobs), dataset_id));
}

// The body is JSON text already, so it is attached without another dump, which would turn it into
// a quoted string.
utils::json::Json retry_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                        const std::string& body) {
    return answer_of(
        client, of_dataset(client::ServiceRequest::post(kBulkJobs + "/" + job_id + "/retry"), dataset_id).json(body));
}

utils::json::Json cancel_bulk_upload_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    return answer_of(client, of_dataset(client::ServiceRequest::del(kBulkJobs + "/" + job_id), dataset_id));
}

// "stale" sits where cancel_bulk_upload_job puts a job id, so calling that function with the id
// "stale" would build this same request.
utils::json::Json cancel_stale_bulk_upload_jobs(client::ApiClient& client, int32_t dataset_id) {
    return answer_of(client, of_dataset(client::ServiceRequest::del(kBulkJobs + "/stale"), dataset_id));
}

records::BulkMutationJob get_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id,
                                               const std::string& job_id) {
    return {answer_of(client, of_dataset(client::ServiceRequest::get(kMutationJobs + "/" + job_id), dataset_id))};
}

utils::json::Json list_bulk_mutation_jobs(client::ApiClient& client, int32_t dataset_id) {
    return answer_of(client, of_dataset(client::ServiceRequest::get(kMutationJobs), dataset_id));
}

// Unlike an upload job, which is cancelled by DELETE on the job itself, a mutation job is
// cancelled by POST to its "/cancel" route.
utils::json::Json cancel_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    return answer_of(client,
                     of_dataset(client::ServiceRequest::post(kMutationJobs + "/" + job_id + "/cancel"), dataset_id));
}

// Build jobs are addressed by job id alone; no datasetId goes in the query, so of_dataset is not
// used for them.
records::VersionBuildJob get_version_build_job(client::ApiClient& client, const std::string& job_id) {
    return {answer_of(client, client::ServiceRequest::get(kBuildJobs + "/" + job_id))};
}

utils::json::Json retry_version_build_job(client::ApiClient& client, const std::string& job_id) {
    return answer_of(client, client::ServiceRequest::post(kBuildJobs + "/" + job_id + "/retry"));
}

// ---- job waits -----------------------------------------------------------

namespace {

constexpr double kDefaultPollInterval = 2.0;
constexpr double kMinPollInterval = 0.2;

// The polling shared by the three waits. Job is named explicitly by the caller, while Get is
// deduced from the lambda that reads one snapshot. The kind only serves the time-out message, and
// default_timeout applies only when the options give none.
template <class Job, class Get>
Job wait_for_job(Get&& get, const char* kind, const std::string& job_id, const WaitOptions& options,
                 const JobProgress<Job>& on_progress, double default_timeout, const utils::retry::Timing& timing) {
    double interval = kDefaultPollInterval;
    if (options.poll_interval_secs) {
        const double given = *options.poll_interval_secs;
        // NaN needs its own test because every "<" comparison with it is false, so it would
        // otherwise pass through as the interval. Examples: 0.05 and -1 both become 0.2, while 5
        // stays 5.
        interval = std::isnan(given) || given < kMinPollInterval ? kMinPollInterval : given;
    }
    // Checked before polling starts, so an unusable interval fails without a single request being
    // sent.
    if (!utils::retry::sleepable(interval))
        throw value_error("poll_interval_secs is too large to sleep: " + utils::retry::plain_seconds(interval));
    const double timeout = options.timeout_secs.value_or(default_timeout);

    // The first lambda is one poll step: an empty optional means "not finished, go on", a value
    // ends the wait. The second builds the time-out error. Both capture by reference, so they are
    // valid only while this call runs.
    return utils::retry::poll(
        utils::retry::PollSchedule{interval, timeout},
        [&]() -> std::optional<Job> {
            Job job = get();
            // Runs before the completion test so that the final snapshot is reported too. An empty
            // std::function has to be skipped, since calling one throws std::bad_function_call.
            if (on_progress) on_progress(job);
            if (job.is_wait_complete()) return job;
            return std::nullopt;
        },
        [&] {
            return Error(Exc::TimeoutError, std::string("Timed out waiting for ") + kind + " job " + job_id +
                                                " after " + utils::retry::plain_seconds(timeout) + "s");
        },
        timing);
}

}  // namespace

// Uploads get 600 s by default, against 3600 s for the other two kinds. At the default 2 s
// interval that is roughly 300 polls at most.
records::BulkUploadJob wait_for_bulk_upload_job(client::ApiClient& client, int32_t dataset_id,
                                                const std::string& job_id, const WaitOptions& options,
                                                const JobProgress<records::BulkUploadJob>& on_progress,
                                                const utils::retry::Timing& timing) {
    return wait_for_job<records::BulkUploadJob>([&] { return get_bulk_upload_job(client, dataset_id, job_id); },
                                                "bulk upload", job_id, options, on_progress, 600.0, timing);
}

records::BulkMutationJob wait_for_bulk_mutation_job(client::ApiClient& client, int32_t dataset_id,
                                                    const std::string& job_id, const WaitOptions& options,
                                                    const JobProgress<records::BulkMutationJob>& on_progress,
                                                    const utils::retry::Timing& timing) {
    return wait_for_job<records::BulkMutationJob>([&] { return get_bulk_mutation_job(client, dataset_id, job_id); },
                                                  "bulk mutation", job_id, options, on_progress, 3600.0, timing);
}

records::VersionBuildJob wait_for_version_build_job(client::ApiClient& client, const std::string& job_id,
                                                    const WaitOptions& options,
                                                    const JobProgress<records::VersionBuildJob>& on_progress,
                                                    const utils::retry::Timing& timing) {
    return wait_for_job<records::VersionBuildJob>([&] { return get_version_build_job(client, job_id); },
                                                  "version build", job_id, options, on_progress, 3600.0, timing);
}

// ---- bulk upload of entities ------------------------------------------------

namespace {

// The extension of the path's last component, ASCII lower-cased: the text
// after its last "."; none (empty) without a "." or when the only "." leads
// the name. A path without a last component has no usable extension either
// (its stand-in name "upload.bin" matches neither kind).
std::string file_extension(const std::string& path) {
    return utils::text::ascii_lower(utils::files::extension_of(http::upload_file_name(path)));
}

// True for {} only: null, [] and "" are not objects, and the type test keeps them out.
bool empty_object(const utils::json::Json& v) { return v.is_object() && v.empty(); }

// A refused bulk answer with status 400 is still a result when it names a job
// that needs correction or may be retried.
bool is_accepted_rejection(const utils::json::Json& answer) {
    if (!answer.is_object()) return false;
    auto job_id = answer.find("jobId");
    // The snake_case name is tried only when "jobId" is absent. A "jobId" that is present but null
    // or empty does not fall back to "job_id", and the answer then counts as naming no job.
    if (job_id == answer.end()) job_id = answer.find("job_id");
    bool has_job = job_id != answer.end() && job_id->is_string() && !job_id->get_ref<const std::string&>().empty();
    auto status = answer.find("status");
    bool needs_correction = status != answer.end() && status->is_string() &&
                            utils::text::ascii_lower(status->get_ref<const std::string&>()) == "needs_correction";
    auto retryable = answer.find("retryable");
    bool can_retry = retryable != answer.end() && retryable->is_boolean() && retryable->get<bool>();
    // Both halves are needed. {"jobId":"j1","status":"NEEDS_CORRECTION"} is accepted, as the
    // status is compared without case; {"jobId":"j1","retryable":"true"} is not, since retryable
    // must be a JSON boolean; {"retryable":true} is not, since it names no job.
    return has_job && (needs_correction || can_retry);
}

}  // namespace

// Sorts the answer by status. A 2xx body is returned whatever JSON it holds, a 400 body only if
// is_accepted_rejection agrees, and any other status goes to status_error without its body being
// parsed.
utils::json::Json bulk_start_answer(const client::Answer& answer) {
    // The answer's head arrived but its body could not be read: an empty text.
    const long status = answer.status();
    const std::string text = answer.broken() ? std::string() : answer.text();
    if (status == 400 || http::is_success(status)) {
        utils::json::Json value;
        bool parsed = false;
        try {
            value = utils::json::parse(text);
            parsed = true;
        } catch (const utils::json::ParseError& e) {
            // A 2xx answer that is not JSON is reported as a body failure. For a 400 the parse
            // error is swallowed, and control falls through to status_error, which reports the
            // refusal itself with the raw text.
            if (status != 400) throw answer.body_error(e.what());
        }
        // The parsed flag keeps a 400 whose body failed to parse from being judged by the
        // still-empty value.
        if (status != 400 || (parsed && is_accepted_rejection(value))) return value;
    }
    throw vv::client::status_error(status, text);
}

// Checks run in a fixed order, so the first failing one decides the error: permission if asked
// for, upload type, labeling algorithm, source, then extension, layout, schema and the file
// itself. The form is built and sent only after all of them pass.
utils::json::Json bulk_upload_dataset_entities(client::ApiClient& client, const BulkUploadRequest& r) {
    if (r.check_permission) ensure_dataset_write(client, r.dataset_id);

    // The cleaned value is both compared and sent, so " CSV " is accepted and travels as "csv".
    const std::string upload_type = utils::text::ascii_lower(utils::text::trim(r.upload_type));
    if (upload_type != "csv" && upload_type != "archive") throw value_error("upload_type must be 'archive' or 'csv'");

    const std::string labeling_algo = utils::text::trim(r.labeling_algo);
    // Lower-casing is for this comparison only: " None " is refused, while "MyAlgo" is sent
    // trimmed but with its case kept.
    if (labeling_algo.empty() || utils::text::ascii_lower(labeling_algo) == "none")
        throw value_error("labeling_algo is required and cannot be empty or 'none'");

    // Length is counted in code points after trimming, so "  ab  " counts as 2 and is refused,
    // while three two-byte letters pass.
    if (r.source && utils::text::code_points(utils::text::trim(*r.source)) < 3)
        throw value_error("source must be at least 3 characters");

    const std::string extension = file_extension(r.file_path);
    if (upload_type == "archive") {
        if (extension != "zip") throw value_error("upload_type 'archive' requires a .zip file");
        if (!r.archive_layout)
            throw value_error("archive_layout is required for upload_type='archive' ('input_output' or 'classes')");
        // The schema check receives the normalised layout, not the caller's spelling, so
        // normalising has to come first.
        const std::string layout = records::upload_limits::normalize_archive_layout(*r.archive_layout);
        records::upload_limits::validate_archive_dataset_schema(layout, r.dataset_schema);
        records::upload_limits::validate_upload_file(r.file_path, records::upload_limits::kBulkArchiveMaxBytes,
                                                     records::upload_limits::kBulkArchiveLabel);
    } else {
        if (extension != "csv") throw value_error("upload_type 'csv' requires a .csv file");
        records::upload_limits::validate_upload_file(r.file_path, records::upload_limits::kBulkCsvMaxBytes,
                                                     records::upload_limits::kBulkCsvLabel);
    }

    utils::json::Json fields = utils::json::Json::object();
    fields["uploadType"] = upload_type;
    fields["labelingAlgo"] = labeling_algo;
    if (r.source) fields["source"] = *r.source;
    // A schema that is null or {} is left out of the form as if it had not been given.
    if (r.dataset_schema && !r.dataset_schema->is_null() && !empty_object(*r.dataset_schema))
        fields["datasetSchema"] = *r.dataset_schema;
    if (r.bulk_split) fields["bulkSplit"] = records::upload_limits::normalize_bulk_split(*r.bulk_split);
    // Not tied to the archive type: a CSV upload that names a layout sends it as well, in
    // normalised form.
    if (r.archive_layout) fields["archiveLayout"] = records::upload_limits::normalize_archive_layout(*r.archive_layout);
    const std::string sources = utils::json::dump(fields);

    // Without a caller's key every call gets a fresh one, so two calls for the same file carry
    // different keys. To have a repeat recognised as the same upload, the caller must pass the
    // same key both times.
    const std::string key = r.idempotency_key ? *r.idempotency_key : uuid_v4_hyphenated();
    // returning_statuses() is what lets a 400 come back as an answer for bulk_start_answer to
    // examine. With releasing_lock() the interpreter lock is not held during the transfer, so the
    // progress callback must not assume it is.
    return bulk_start_answer(client.call(
        client::ServiceRequest::post(kEntities + "/bulk/" + std::to_string(r.dataset_id))
            .query("strict", r.strict)
            .header("X-Idempotency-Key", key)
            .text_part("sources", sources)
            .streamed_file_part("file", r.file_path, http::upload_file_name(r.file_path), r.on_upload_progress)
            .returning_statuses()
            .releasing_lock()));
}

std::string uuid_v4_hyphenated() {
    unsigned char b[16];
    try {
        utils::random::os_random_bytes(b, sizeof b);
    } catch (const std::runtime_error& e) {
        throw runtime_error(std::string("No random source: ") + e.what());
    }
    // Puts version 4 in the high half of byte 6 and keeps its low four random bits: 0xAB becomes
    // 0x4B.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to binary 10, the RFC 4122 variant, and keeps the other six:
    // 0xFF becomes 0xBF. The fourth group therefore starts with 8, 9, a or b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Groups of 4, 2, 2, 2 and 6 bytes, joined by "-".
    std::string out;
    // 16 bytes give 32 hex digits, plus 4 hyphens.
    out.reserve(36);
    size_t from = 0;
    // Each value is the end offset of a group and "from" is its start. The first pass writes bytes
    // 0 to 3 as 8 digits with no hyphen; the next writes "-" and bytes 4 and 5, and so on to
    // 8-4-4-4-12.
    for (size_t to : {4, 6, 8, 10, 16}) {
        if (from != 0) out += '-';
        utils::digest::append_hex_lower(out, b + from, to - from);
        from = to;
    }
    return out;
}

// ---- verification and mark-labeled ---------------------------------------------

utils::json::Json get_self_verify_stats(client::ApiClient& client, int32_t dataset_id) {
    // The verification and mark-labeled routes carry the dataset id as the last part of the path,
    // not in the query as the job routes do.
    return answer_of(client,
                     client::ServiceRequest::get(kVerification + "/self-verify-stats/" + std::to_string(dataset_id)));
}

utils::json::Json get_mark_labeled_stats(client::ApiClient& client, int32_t dataset_id) {
    return answer_of(client,
                     client::ServiceRequest::get(kEntities + "/mark-labeled-stats/" + std::to_string(dataset_id)));
}

utils::json::Json auto_verify_dataset_entities(client::ApiClient& client, int32_t dataset_id) {
    return answer_of(client,
                     client::ServiceRequest::post(kVerification + "/auto-verify/" + std::to_string(dataset_id)));
}

// Failures come in a set order: status and comment first, then the missing login, then unreadable
// corrections. No request is posted until all three have passed.
utils::json::Json bulk_self_verify_dataset_entities(client::ApiClient& client, int32_t dataset_id, int32_t status,
                                                    const std::optional<std::string>& comment,
                                                    const std::optional<std::string>& job_corrections_by_entity) {
    if (status == 3) {
        if (!comment || utils::text::is_blank(*comment))
            throw value_error("comment is required when status=3 (Needs Modification)");
    } else if (status != 1) {
        throw value_error("status must be 1 (Pass) or 3 (Needs Modification)");
    }
    // The token before the corrections are read: a session-less call fails
    // for want of a login, whatever the corrections hold.
    client.require_token();
    const std::string path = kVerification + "/self-verify-batch/" + std::to_string(dataset_id);

    utils::json::Json body = utils::json::Json::object();
    body["status"] = status;
    // With status 1 the comment is optional, and one that is given is sent as it stands, blank or
    // not.
    if (comment) body["comment"] = *comment;
    if (job_corrections_by_entity) {
        try {
            // Parsed so that the corrections nest in the body as JSON: the text {"e1":[]} becomes
            // an object there, not a quoted string. It also stops malformed text before anything
            // is sent.
            body["jobCorrectionsByEntity"] = utils::json::parse(*job_corrections_by_entity);
        } catch (const utils::json::ParseError& e) {
            throw value_error(std::string("job_corrections_by_entity must be JSON object: ") + e.what());
        }
    }
    return answer_of(client, client::ServiceRequest::post(path).json(utils::json::dump(body)));
}

utils::json::Json mark_dataset_entities_labeled(client::ApiClient& client, int32_t dataset_id,
                                                const std::optional<std::vector<std::string>>& dataset_entity_ids,
                                                const std::optional<std::string>& remark,
                                                std::optional<bool> all_eligible) {
    const bool all = all_eligible.value_or(false);
    const std::vector<std::string> ids = dataset_entity_ids.value_or(std::vector<std::string>{});
    // An empty list is treated like a missing one, and all_eligible left unset counts as false.
    if (!all && ids.empty()) throw value_error("Provide dataset_entity_ids or set all_eligible=True");
    const std::string path = kEntities + "/mark-labeled/" + std::to_string(dataset_id);

    utils::json::Json body = utils::json::Json::object();
    // all_eligible wins over a list: with it true and ids {"a"}, the body is {"allEligible":true}
    // and the ids are not sent. The service thus gets exactly one of the two selections.
    if (all) body["allEligible"] = true;
    else body["datasetEntityIds"] = ids;
    if (remark) body["remark"] = *remark;
    return answer_of(client, client::ServiceRequest::post(path).json(utils::json::dump(body)));
}

}  // namespace vv::datasets
