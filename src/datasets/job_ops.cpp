#include "datasets/job_ops.hpp"

#include <cerrno>
#include <cmath>
#include <utility>

#include "datasets/datasets.hpp"
#include "http/multipart.hpp"
#include "records/job_models.hpp"
#include "py/convert.hpp"
#include "records/upload_limits.hpp"
#include "utils/random.hpp"
#include "utils/text.hpp"

namespace vv::datasets {

namespace dm = datasets_model;

namespace {

const std::string kBulkJobs = kEntities + "/bulk/jobs";
const std::string kMutationJobs = kEntities + "/bulk-mutation/jobs";
const std::string kBuildJobs = kDatasets + "/versions/build-jobs";
const std::string kVerification = kDatasets + "/verification";

std::string with_dataset(const std::string& path, int32_t dataset_id) {
    return Query(path).add("datasetId", dataset_id).str();
}

py::Ref send(ApiClient& client, std::string_view method, const std::string& path,
             const std::optional<std::string>& body = std::nullopt) {
    auto token = client.require_token();
    return client.make_request(method, path, body, token);
}

}  // namespace

// ---- job control ---------------------------------------------------------

py::Ref get_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    py::Ref answer = send(client, "GET", with_dataset(kBulkJobs + "/" + job_id, dataset_id));
    return dm::bulk_upload_job_from_answer(answer.borrowed());
}

py::Ref list_bulk_upload_jobs(ApiClient& client, int32_t dataset_id) {
    return send(client, "GET", with_dataset(kBulkJobs, dataset_id));
}

py::Ref retry_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                              const std::string& body) {
    return send(client, "POST", with_dataset(kBulkJobs + "/" + job_id + "/retry", dataset_id), body);
}

py::Ref cancel_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    return send(client, "DELETE", with_dataset(kBulkJobs + "/" + job_id, dataset_id));
}

py::Ref cancel_stale_bulk_upload_jobs(ApiClient& client, int32_t dataset_id) {
    return send(client, "DELETE", with_dataset(kBulkJobs + "/stale", dataset_id));
}

py::Ref get_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    py::Ref answer = send(client, "GET", with_dataset(kMutationJobs + "/" + job_id, dataset_id));
    return dm::bulk_mutation_job_from_answer(answer.borrowed());
}

py::Ref list_bulk_mutation_jobs(ApiClient& client, int32_t dataset_id) {
    return send(client, "GET", with_dataset(kMutationJobs, dataset_id));
}

py::Ref cancel_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id) {
    return send(client, "POST", with_dataset(kMutationJobs + "/" + job_id + "/cancel", dataset_id));
}

py::Ref get_version_build_job(ApiClient& client, const std::string& job_id) {
    py::Ref answer = send(client, "GET", kBuildJobs + "/" + job_id);
    return dm::version_build_job_from_answer(answer.borrowed());
}

py::Ref retry_version_build_job(ApiClient& client, const std::string& job_id) {
    return send(client, "POST", kBuildJobs + "/" + job_id + "/retry");
}

std::string retry_sources_body(PyObject* sources) {
    if (!sources || sources == Py_None) return "{}";
    return ::client::py_json_dumps(sources);
}

// ---- job waits -----------------------------------------------------------

namespace {

constexpr double kDefaultPollInterval = 2.0;
constexpr double kMinPollInterval = 0.2;

// Shows a snapshot to the caller's callback. Its result and its failures are
// ignored (a callback that cannot be called included), except a
// KeyboardInterrupt: Ctrl-C pressed while the callback runs still ends the
// wait.
void show_progress(PyObject* callback, PyObject* job) {
    py::Ref result = py::Ref::steal(PyObject_CallOneArg(callback, job));
    if (result) return;
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw py::Interrupted{};
    PyErr_Clear();
}

// The snapshot's own answer to "is waiting over?", asked by name.
bool wait_complete(PyObject* job) {
    py::Ref answer = py::Ref::check(PyObject_CallMethod(job, "is_wait_complete", nullptr));
    return py::FromPython<bool>::get(answer.borrowed());
}

template <class Get>
py::Ref wait_for_job(Get&& get, const char* kind, const std::string& job_id, const WaitOptions& options,
                     double default_timeout, const retry::Timing& timing) {
    double interval = kDefaultPollInterval;
    if (options.poll_interval_secs) {
        const double given = *options.poll_interval_secs;
        interval = std::isnan(given) || given < kMinPollInterval ? kMinPollInterval : given;
    }
    if (!retry::sleepable(interval))
        throw py::value_error("poll_interval_secs is too large to sleep: " + retry::plain_seconds(interval));
    const double timeout = options.timeout_secs.value_or(default_timeout);
    PyObject* callback =
        options.on_progress && options.on_progress.borrowed() != Py_None ? options.on_progress.borrowed() : nullptr;

    return retry::poll(
        retry::PollSchedule{interval, timeout},
        [&]() -> std::optional<py::Ref> {
            py::Ref job = get();
            if (callback) show_progress(callback, job.borrowed());
            if (wait_complete(job.borrowed())) return job;
            return std::nullopt;
        },
        [&] {
            return py::Error(py::Exc::TimeoutError, std::string("Timed out waiting for ") + kind + " job " + job_id +
                                                        " after " + retry::plain_seconds(timeout) + "s");
        },
        timing);
}

}  // namespace

py::Ref wait_for_bulk_upload_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                 const WaitOptions& options, const retry::Timing& timing) {
    return wait_for_job([&] { return get_bulk_upload_job(client, dataset_id, job_id); }, "bulk upload", job_id,
                        options, 600.0, timing);
}

py::Ref wait_for_bulk_mutation_job(ApiClient& client, int32_t dataset_id, const std::string& job_id,
                                   const WaitOptions& options, const retry::Timing& timing) {
    return wait_for_job([&] { return get_bulk_mutation_job(client, dataset_id, job_id); }, "bulk mutation", job_id,
                        options, 3600.0, timing);
}

py::Ref wait_for_version_build_job(ApiClient& client, const std::string& job_id, const WaitOptions& options,
                                   const retry::Timing& timing) {
    return wait_for_job([&] { return get_version_build_job(client, job_id); }, "version build", job_id, options,
                        3600.0, timing);
}

// ---- bulk upload of entities ------------------------------------------------

std::optional<json::Json> bulk_dataset_schema(PyObject* dataset_schema) {
    if (!dataset_schema || dataset_schema == Py_None) return std::nullopt;
    const std::string text = ::client::py_json_dumps(dataset_schema);
    try {
        return json::parse(text);
    } catch (const json::ParseError& e) {
        throw py::value_error(std::string("dataset_schema must be JSON-serializable: ") + e.what());
    }
}

namespace {

size_t code_points(std::string_view utf8) {
    size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The extension of the path's last component, ASCII lower-cased: the text
// after its last "."; none (empty) without a "." or when the only "." leads
// the name. A path without a last component has no usable extension either
// (its stand-in name "upload.bin" matches neither kind).
std::string file_extension(const std::string& path) {
    const std::string name = http::upload_file_name(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return text::ascii_lower(std::string_view(name).substr(dot + 1));
}

bool empty_object(const json::Json& v) { return v.is_object() && v.empty(); }

}  // namespace

py::Ref bulk_upload_dataset_entities(ApiClient& client, const BulkUploadRequest& r) {
    if (r.check_permission) ensure_dataset_write(client, r.dataset_id);

    const std::string upload_type = text::ascii_lower(text::trim(r.upload_type));
    if (upload_type != "csv" && upload_type != "archive")
        throw py::value_error("upload_type must be 'archive' or 'csv'");

    const std::string labeling_algo = text::trim(r.labeling_algo);
    if (labeling_algo.empty() || text::ascii_lower(labeling_algo) == "none")
        throw py::value_error("labeling_algo is required and cannot be empty or 'none'");

    if (r.source && code_points(text::trim(*r.source)) < 3)
        throw py::value_error("source must be at least 3 characters");

    const std::string extension = file_extension(r.file_path);
    if (upload_type == "archive") {
        if (extension != "zip") throw py::value_error("upload_type 'archive' requires a .zip file");
        if (!r.archive_layout)
            throw py::value_error("archive_layout is required for upload_type='archive' ('input_output' or 'classes')");
        const std::string layout = upload_limits::normalize_archive_layout(*r.archive_layout);
        upload_limits::validate_archive_dataset_schema(layout, r.dataset_schema);
        upload_limits::validate_upload_file(r.file_path, upload_limits::kBulkArchiveMaxBytes,
                                            upload_limits::kBulkArchiveLabel);
    } else {
        if (extension != "csv") throw py::value_error("upload_type 'csv' requires a .csv file");
        upload_limits::validate_upload_file(r.file_path, upload_limits::kBulkCsvMaxBytes,
                                            upload_limits::kBulkCsvLabel);
    }

    json::Json fields = json::Json::object();
    fields["uploadType"] = upload_type;
    fields["labelingAlgo"] = labeling_algo;
    if (r.source) fields["source"] = *r.source;
    if (r.dataset_schema && !r.dataset_schema->is_null() && !empty_object(*r.dataset_schema))
        fields["datasetSchema"] = *r.dataset_schema;
    if (r.bulk_split) fields["bulkSplit"] = upload_limits::normalize_bulk_split(*r.bulk_split);
    if (r.archive_layout) fields["archiveLayout"] = upload_limits::normalize_archive_layout(*r.archive_layout);
    const std::string sources = layer_body(fields);

    const std::string key = r.idempotency_key ? *r.idempotency_key : uuid_v4_simple();
    const std::string path =
        Query(kEntities + "/bulk/" + std::to_string(r.dataset_id)).add("strict", r.strict).str();
    const http::Headers headers{{"X-Idempotency-Key", key}};

    auto token = client.require_token();
    return client.submit_bulk_upload(path, sources, r.file_path, headers, token, r.on_upload_progress);
}

std::string uuid_v4_simple() {
    unsigned char b[16];
    try {
        random::os_random_bytes(b, sizeof b);
    } catch (const std::runtime_error& e) {
        throw py::runtime_error(std::string("No random source: ") + e.what());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHex[b[i] >> 4];
        out += kHex[b[i] & 0x0F];
    }
    return out;
}

// ---- verification and mark-labeled ---------------------------------------------

py::Ref get_self_verify_stats(ApiClient& client, int32_t dataset_id) {
    return send(client, "GET", kVerification + "/self-verify-stats/" + std::to_string(dataset_id));
}

py::Ref get_mark_labeled_stats(ApiClient& client, int32_t dataset_id) {
    return send(client, "GET", kEntities + "/mark-labeled-stats/" + std::to_string(dataset_id));
}

py::Ref auto_verify_dataset_entities(ApiClient& client, int32_t dataset_id) {
    return send(client, "POST", kVerification + "/auto-verify/" + std::to_string(dataset_id));
}

py::Ref bulk_self_verify_dataset_entities(ApiClient& client, int32_t dataset_id, int32_t status,
                                          const std::optional<std::string>& comment,
                                          const std::optional<std::string>& job_corrections_by_entity) {
    if (status == 3) {
        if (!comment || text::is_blank(*comment))
            throw py::value_error("comment is required when status=3 (Needs Modification)");
    } else if (status != 1) {
        throw py::value_error("status must be 1 (Pass) or 3 (Needs Modification)");
    }
    auto token = client.require_token();
    const std::string path = kVerification + "/self-verify-batch/" + std::to_string(dataset_id);

    json::Json body = json::Json::object();
    body["status"] = status;
    if (comment) body["comment"] = *comment;
    if (job_corrections_by_entity) {
        try {
            body["jobCorrectionsByEntity"] = json::parse(*job_corrections_by_entity);
        } catch (const json::ParseError& e) {
            throw py::value_error(std::string("job_corrections_by_entity must be JSON object: ") + e.what());
        }
    }
    return client.make_request("POST", path, layer_body(body), token);
}

py::Ref mark_dataset_entities_labeled(ApiClient& client, int32_t dataset_id,
                                      const std::optional<std::vector<std::string>>& dataset_entity_ids,
                                      const std::optional<std::string>& remark, std::optional<bool> all_eligible) {
    const bool all = all_eligible.value_or(false);
    const std::vector<std::string> ids = dataset_entity_ids.value_or(std::vector<std::string>{});
    if (!all && ids.empty()) throw py::value_error("Provide dataset_entity_ids or set all_eligible=True");
    auto token = client.require_token();
    const std::string path = kEntities + "/mark-labeled/" + std::to_string(dataset_id);

    json::Json body = json::Json::object();
    if (all) body["allEligible"] = true;
    else body["datasetEntityIds"] = ids;
    if (remark) body["remark"] = *remark;
    return client.make_request("POST", path, layer_body(body), token);
}

}  // namespace vv::datasets
