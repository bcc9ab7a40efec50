// The job, bulk-upload and verification methods of VeltaVoxClient.
#include "py/json.hpp"
#include "datasets/dataset_methods.hpp"
#include "datasets/job_ops.hpp"
#include "py/progress.hpp"
#include "records/job_models_methods.hpp"

namespace vv::datasets {

namespace {

using Text = std::optional<std::string>;
using Seconds = std::optional<double>;

// Treats an empty reference and Python's None alike. The null test comes first, so borrowed() is
// compared only for a reference that holds an object.
bool given(const py::Ref& arg) { return arg && arg.borrowed() != Py_None; }

// The body of a bulk-upload retry: "{}" without sources (None counts as
// absent), else json.dumps(sources).
std::string retry_sources_body(const py::Ref& sources) {
    // Only an absent argument gives "{}"; an empty list is a given value and is sent as "[]".
    return given(sources) ? py::json_dumps(sources.borrowed()) : std::string("{}");
}

// The dataset schema argument as a JSON value: json.dumps, then the strict
// reader (ValueError "dataset_schema must be JSON-serializable: {}").
std::optional<utils::json::Json> bulk_dataset_schema(const py::Ref& dataset_schema) {
    // None means no schema, while an empty dict is a given value and goes on as an empty JSON
    // object.
    if (!given(dataset_schema)) return std::nullopt;
    const std::string text = py::json_dumps(dataset_schema.borrowed());
    try {
        // Parsing the text again does more than convert it: json.dumps by default writes a float
        // nan as NaN, which is not JSON, and a strict reader turns that into the error below.
        return utils::json::parse(text);
    } catch (const utils::json::ParseError& e) {
        throw value_error(std::string("dataset_schema must be JSON-serializable: ") + e.what());
    }
}

// The caller's on_progress of a wait. Each snapshot becomes a Python object
// that the callback sees; the last one is kept, so the wait hands back the
// very object the callback saw last. What the callback returns or raises is
// dropped (a callback that cannot be called included), except a
// KeyboardInterrupt: Ctrl-C pressed while the callback runs still ends the
// wait.
template <class Job>
class WaitProgress {
public:
    // An absent callback and None both become nullptr, which function() tests. No reference is
    // taken, so the argument must outlive this object.
    explicit WaitProgress(const py::Ref& callback) : callback_(given(callback) ? callback.borrowed() : nullptr) {}

    // Without a callback this returns an empty progress function and no Python snapshots are made
    // during the wait. The returned lambda captures this, so the object must stay in place and
    // alive for as long as the wait may call it.
    JobProgress<Job> function() {
        if (!callback_) return nullptr;
        return [this](const Job& job) {
            // Stored before the call, so the snapshot is kept even when the callback raises. Each
            // poll replaces the previous object, which lives on only if Python code still refers
            // to it.
            last_ = py::wrap(job);
            // These are Python C API calls, so the thread that runs the lambda must hold the GIL.
            // A null result means that the callback raised; any other result is released at the
            // end of the scope.
            py::Ref result = py::Ref::steal(PyObject_CallOneArg(callback_, last_.borrowed()));
            if (result) return;
            // The Python error stays set while the C++ exception unwinds, so the KeyboardInterrupt
            // itself can reach the caller. The test also matches its subclasses.
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) throw ErrorAlreadySet{};
            // A dropped exception must be cleared, or it would still be pending when the wait goes
            // on and later Python calls run.
            PyErr_Clear();
        };
    }

    // The snapshot the wait returned, as the object the callback saw last.
    py::Ref result(Job job) { return last_ ? std::move(last_) : py::wrap(std::move(job)); }

private:
    // nullptr when the caller gave no callback.
    PyObject* callback_;  // borrowed from the method's argument
    // Empty until the first snapshot is passed on. result() moves it out, so that method is meant
    // to be called once, after the wait has ended.
    py::Ref last_;
};

// The local progress object outlives the wait that uses its lambda. The wait runs to its end
// before result() is entered: after three callback calls the third object is returned and the C++
// job is dropped. If the wait throws, result() is not reached and the kept object is released. Job
// is named by the caller and decides which Python type the snapshots get.
template <class Job, class Wait>
py::Ref wait_with(const py::Ref& on_progress, Wait&& wait) {
    WaitProgress<Job> progress(on_progress);
    return progress.result(wait(progress.function()));
}

}  // namespace

// Registers each method with its Python name, a text signature, a help text and the lambda that
// does the work. The names after $self in the signature follow the order of the lambda's
// parameters after self; when one changes, the other must change with it.
void define_job_methods(py::ClassBuilder<client::VeltaVoxClient>& c) {
    // ---- job control ----------------------------------------------------
    c.method("get_bulk_upload_job", "get_bulk_upload_job($self, dataset_id, job_id)",
             "Get bulk upload job status as a [`BulkUploadJob`] (use `.percent`, `.status`, `.phase`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 // The typed job is returned directly, so Python gets an object with attributes.
                 // Most neighbours pass their result through py::from_json and give plain Python
                 // data instead.
                 return get_bulk_upload_job(self, dataset_id, job_id);
             });
    c.method("list_bulk_upload_jobs", "list_bulk_upload_jobs($self, dataset_id)",
             "List bulk upload jobs for a dataset.", [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(list_bulk_upload_jobs(self, dataset_id));
             });
    c.method("retry_bulk_upload_job", "retry_bulk_upload_job($self, dataset_id, job_id, sources=None)",
             "Retry a bulk upload job (`POST \u2026/bulk/jobs/{id}/retry`).\n"
             "\n"
             "`sources` is sent as the JSON body (`{}` when omitted).",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id, py::Ref sources) {
                 // Converted before the request is made, so sources that json.dumps cannot handle
                 // raise an error and no retry is sent.
                 std::string body = retry_sources_body(sources);
                 return py::from_json(retry_bulk_upload_job(self, dataset_id, job_id, body));
             });
    c.method("cancel_bulk_upload_job", "cancel_bulk_upload_job($self, dataset_id, job_id)", "Cancel a bulk upload job.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return py::from_json(cancel_bulk_upload_job(self, dataset_id, job_id));
             });
    // Takes no job id: the dataset id is the only thing that narrows down which jobs are
    // cancelled.
    c.method("cancel_stale_bulk_upload_jobs", "cancel_stale_bulk_upload_jobs($self, dataset_id)",
             "Cancel stale bulk upload jobs for a dataset.", [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(cancel_stale_bulk_upload_jobs(self, dataset_id));
             });
    c.method("get_bulk_mutation_job", "get_bulk_mutation_job($self, dataset_id, job_id)",
             "Poll a bulk-mutation job (`BulkMutationJob`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return get_bulk_mutation_job(self, dataset_id, job_id);
             });
    c.method("list_bulk_mutation_jobs", "list_bulk_mutation_jobs($self, dataset_id)",
             "List recent bulk-mutation jobs for a dataset.", [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(list_bulk_mutation_jobs(self, dataset_id));
             });
    c.method("cancel_bulk_mutation_job", "cancel_bulk_mutation_job($self, dataset_id, job_id)",
             "Cancel a queued/running bulk-mutation job.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id) {
                 return py::from_json(cancel_bulk_mutation_job(self, dataset_id, job_id));
             });
    // Version build jobs are addressed by job id alone, here and in the matching retry and wait,
    // unlike the bulk jobs, which also need the dataset id.
    c.method("get_version_build_job", "get_version_build_job($self, job_id)", "Poll a version archive build job.",
             [](client::VeltaVoxClient& self, std::string job_id) { return get_version_build_job(self, job_id); });
    c.method("retry_version_build_job", "retry_version_build_job($self, job_id)",
             "Retry a failed/cancelled version build job.", [](client::VeltaVoxClient& self, std::string job_id) {
                 return py::from_json(retry_version_build_job(self, job_id));
             });

    // ---- job waits ------------------------------------------------------
    c.method(
        "wait_for_bulk_upload_job",
        "wait_for_bulk_upload_job($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, "
        "on_progress=None)",
        "Poll until bulk upload job finishes or times out.\n"
        "\n"
        "`on_progress(job: BulkUploadJob)` is called each poll with the job-side percentage\n"
        "(`job.percent`).",
        [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id, Seconds poll_interval_secs,
           Seconds timeout_secs, py::Ref on_progress) {
            // The braces hold the interval first and the timeout second. Both are optional
            // doubles, so swapping them would still compile. None arrives as an empty optional; no
            // default is filled in here.
            return wait_with<records::BulkUploadJob>(on_progress, [&](const auto& progress) {
                return wait_for_bulk_upload_job(self, dataset_id, job_id, {poll_interval_secs, timeout_secs}, progress);
            });
        });
    c.method("wait_for_bulk_mutation_job",
             "wait_for_bulk_mutation_job($self, dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, "
             "on_progress=None)",
             "Poll until a bulk-mutation job is terminal (default timeout 1 hour).\n"
             "\n"
             "`on_progress(job: BulkMutationJob)` is called on each poll.",
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string job_id, Seconds poll_interval_secs,
                Seconds timeout_secs, py::Ref on_progress) {
                 // The job type named here must be the one the wait function reports, since the
                 // progress function is built for exactly that type.
                 return wait_with<records::BulkMutationJob>(on_progress, [&](const auto& progress) {
                     return wait_for_bulk_mutation_job(self, dataset_id, job_id, {poll_interval_secs, timeout_secs},
                                                       progress);
                 });
             });
    c.method("wait_for_version_build_job",
             "wait_for_version_build_job($self, job_id, poll_interval_secs=None, timeout_secs=None, "
             "on_progress=None)",
             "Poll until a version build job is terminal (default timeout 1 hour).\n"
             "\n"
             "`on_progress(job: VersionBuildJob)` is called on each poll.",
             [](client::VeltaVoxClient& self, std::string job_id, Seconds poll_interval_secs, Seconds timeout_secs,
                py::Ref on_progress) {
                 // The lambda captures by reference, which works because wait_with calls it before
                 // returning. on_progress is a parameter of the outer lambda and so keeps the
                 // borrowed callback alive for the whole wait.
                 return wait_with<records::VersionBuildJob>(on_progress, [&](const auto& progress) {
                     return wait_for_version_build_job(self, job_id, {poll_interval_secs, timeout_secs}, progress);
                 });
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
             [](client::VeltaVoxClient& self, int32_t dataset_id, std::string file_path, std::string upload_type,
                std::string labeling_algo, Text source, py::Ref dataset_schema, Text bulk_split, Text archive_layout,
                bool strict, Text idempotency_key, py::Ref on_upload_progress, bool check_permission) {
                 BulkUploadRequest r;
                 // Converted first, so a schema that is not valid JSON raises before the other
                 // arguments are moved into the request.
                 r.dataset_schema = bulk_dataset_schema(dataset_schema);
                 r.dataset_id = dataset_id;
                 r.file_path = std::move(file_path);
                 r.upload_type = std::move(upload_type);
                 r.labeling_algo = std::move(labeling_algo);
                 r.source = std::move(source);
                 r.bulk_split = std::move(bulk_split);
                 r.archive_layout = std::move(archive_layout);
                 r.strict = strict;
                 r.idempotency_key = std::move(idempotency_key);
                 // The callback is handed over as a borrowed pointer. The parameter that owns the
                 // reference lives until this lambda returns, which is after the upload call below
                 // has finished.
                 r.on_upload_progress = py::python_part_progress(on_upload_progress.borrowed());
                 r.check_permission = check_permission;
                 // Returns the answer to the start request; there is no wait_with here, so
                 // following the job is left to the caller.
                 return py::from_json(bulk_upload_dataset_entities(self, r));
             });

    // ---- verification and mark-labeled ---------------------------------------
    c.method("get_self_verify_stats", "get_self_verify_stats($self, dataset_id)",
             "Self-verify eligibility counters (`GET \u2026/self-verify-stats/{id}`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(get_self_verify_stats(self, dataset_id));
             });
    c.method("get_mark_labeled_stats", "get_mark_labeled_stats($self, dataset_id)",
             "Eligible entity count for mark-labeled (`GET \u2026/mark-labeled-stats/{id}`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(get_mark_labeled_stats(self, dataset_id));
             });
    c.method("auto_verify_dataset_entities", "auto_verify_dataset_entities($self, dataset_id)",
             "Enqueue auto-verify for the dataset (`dataset.manage`).",
             [](client::VeltaVoxClient& self, int32_t dataset_id) {
                 return py::from_json(auto_verify_dataset_entities(self, dataset_id));
             });
    c.method(
        "bulk_self_verify_dataset_entities",
        "bulk_self_verify_dataset_entities($self, dataset_id, status, comment=None, "
        "job_corrections_by_entity=None)",
        "Enqueue bulk self-verify (`status` 1=Pass, 3=Needs Modification).\n"
        "\n"
        "A non-blank `comment` is required for status 3; `job_corrections_by_entity` is any\n"
        "JSON-serialisable value, sent as `jobCorrectionsByEntity`.",
        [](client::VeltaVoxClient& self, int32_t dataset_id, int32_t status, Text comment,
           py::Ref job_corrections_by_entity) {
            // Three cases stay apart: None leaves corrections absent, an empty dict becomes the
            // text "{}", and other values become their JSON text. Unlike dataset_schema, the text
            // is not parsed again here. status and comment are passed on unchanged.
            Text corrections;
            if (given(job_corrections_by_entity)) corrections = py::json_dumps(job_corrections_by_entity.borrowed());
            return py::from_json(bulk_self_verify_dataset_entities(self, dataset_id, status, comment, corrections));
        });
    c.method(
        "mark_dataset_entities_labeled",
        "mark_dataset_entities_labeled($self, dataset_id, dataset_entity_ids=None, remark=None, "
        "all_eligible=None)",
        "Enqueue mark-labeled job (`202` + `jobId`). Use `all_eligible=True` or pass entity IDs.",
        [](client::VeltaVoxClient& self, int32_t dataset_id, std::optional<std::vector<std::string>> dataset_entity_ids,
           Text remark, std::optional<bool> all_eligible) {
            // The optionals keep None apart from an empty id list, and an unset all_eligible apart
            // from False. All of them are passed on as received, so the called function sees
            // exactly what the caller left out.
            return py::from_json(
                mark_dataset_entities_labeled(self, dataset_id, dataset_entity_ids, remark, all_eligible));
        });
}

}  // namespace vv::datasets
