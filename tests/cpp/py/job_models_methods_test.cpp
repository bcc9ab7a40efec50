// The Python face of job snapshots, checked in an embedded interpreter: the
// snapshots are made the way the dataset service makes them (around the JSON
// value of the answer, here a Python value read through the JSON bridge),
// then read from Python.
#include <gtest/gtest.h>

#include "py/json.hpp"
#include "case_names.hpp"
#include "records/job_models.hpp"
#include "python_env.hpp"
#include "records/job_models_methods.hpp"

namespace {

// Each case holds two Python expressions and the text the second must yield. The first is
// evaluated and converted to JSON, a snapshot of the class picked by Kind is built around that
// JSON, and the second expression then runs with the snapshot in its namespace. Values and
// exceptions both come back as text, so one string comparison covers results, their Python types
// and failures.
enum class Kind { Upload, Mutation, Build };

struct PyCase {
    Kind kind;
    // Python syntax, not JSON: `None` and `True` are spelled the Python way, and arithmetic such
    // as `2**64 - 1` is computed before the conversion.
    const char* answer;      // a Python expression: the service's answer
    // Must be a single expression, since it is run with Py_eval_input; that is why the assignment
    // cases go through setattr() instead of `=`.
    const char* expression;  // evaluated with the snapshot bound to `job`
    // Comparing repr() text keeps types apart: an empty string shows as `''`, and True differs
    // from 1.
    const char* expected;    // repr() of the result, or "ExcClass: message"
};

class JobPython : public ::testing::TestWithParam<PyCase> {
protected:
    // repr() of the expression's value, or the exception as displayed.
    static std::string evaluate(const PyCase& c) {
        // Taken before any Python call and declared outside the lambda, so the references local to
        // the lambda are dropped while the lock is still held.
        vv::py::Gil gil;
        return repr_or_failure([&] {
            vv::py::Ref globals = python_namespace("");
            vv::py::Ref answer =
                vv::py::Ref::check(PyRun_String(c.answer, Py_eval_input, globals.borrowed(), globals.borrowed()));
            // The snapshot keeps JSON rather than the Python object, so as_dict() shows the result
            // of a conversion each way: keys given as z, a, jobId come back as a, jobId, z.
            vv::utils::json::Json payload = vv::py::to_json(answer.borrowed(), "job");
            // The snapshots are three different classes, so each branch wraps its own to give the
            // conditional one type. The last branch takes every kind that is not Upload or
            // Mutation; a new enumerator needs a branch ahead of it.
            vv::py::Ref job = c.kind == Kind::Upload     ? vv::py::wrap(vv::records::BulkUploadJob{payload})
                              : c.kind == Kind::Mutation ? vv::py::wrap(vv::records::BulkMutationJob{payload})
                                                         : vv::py::wrap(vv::records::VersionBuildJob{payload});
            // The dictionary takes its own reference, so `job` still releases the one it holds.
            // The binding has to precede the evaluation below, which looks the name up in these
            // globals.
            PyDict_SetItemString(globals.borrowed(), "job", job.borrowed());
            return vv::py::Ref::check(
                PyRun_String(c.expression, Py_eval_input, globals.borrowed(), globals.borrowed()));
        });
    }
};

// The expression is printed on a mismatch to show which property or call differed.
TEST_P(JobPython, Reads) { EXPECT_EQ(evaluate(GetParam()), GetParam().expected) << GetParam().expression; }

constexpr Kind U = Kind::Upload, M = Kind::Mutation, B = Kind::Build;

// Some expected values follow from less visible rules. A camelCase key that is present wins even
// when None, so `jobId: None` beside `job_id: "a1"` gives ''. Integers are cut to 32 bits: 2**32 +
// 1 reads as 1 and 2**64 - 1 as -1. An upload's percent comes from its rows, 1 of 8 being 12.5 and
// rounded to 13, despite an overallPercent of 99; a mutation uses overallPercent, with 150 capped
// at 100. Flags accept only real booleans, so 1 and "true" read as False.
INSTANTIATE_TEST_SUITE_P(
    Cases, JobPython,
    ::testing::Values(
        // Typed properties, each a new Python value of the stated type.
        PyCase{U, R"({"jobId": None, "job_id": "a1"})", "job.job_id", "''"},
        PyCase{U, R"({"job_id": "a1", "datasetId": 2**32 + 1})", "(job.job_id, job.dataset_id)", "('a1', 1)"},
        PyCase{U, R"({"jobId": {"b": 1, "a": 2}})", "job.job_id", R"('{"a":2,"b":1}')"},
        PyCase{U, R"({"phase": None, "source": ""})", "(job.phase, job.source, job.filename)", "(None, '', None)"},
        PyCase{U, R"({"totalRows": 2**64 - 1, "processed_rows": -2})", "(job.total_rows, job.processed_rows)",
               "(-1, -2)"},
        PyCase{U, R"({"retryable": True, "canCancel": 1, "can_retry": True, "isStale": "true"})",
               "(job.retryable, job.can_cancel, job.can_retry, job.is_stale, job.preflight_deferred)",
               "(True, False, True, False, False)"},
        PyCase{U, R"({"uploadType": "csv", "failure_kind": "paths", "labelingAlgo": "manual"})",
               "(job.upload_type, job.failure_kind, job.labeling_algo)", "('csv', 'paths', 'manual')"},
        PyCase{U, R"({"totalRows": 8, "processedRows": 1, "overallPercent": 99})", "job.percent", "13"},
        PyCase{U, R"({"totalRows": 8.0, "processedRows": 1})", "job.percent", "None"},
        PyCase{M, R"({"overallPercent": 150, "totalCount": 10, "processedCount": 1})", "job.percent", "100"},
        PyCase{M, R"({"jobType": "delete", "succeededCount": 3, "skipped_count": 1, "failedCount": None})",
               "(job.job_type, job.succeeded_count, job.skipped_count, job.failed_count)", "('delete', 3, 1, 0)"},
        PyCase{M, R"({"etaHuman": "2m", "error_detail": "x", "can_cancel": True})",
               "(job.eta_human, job.error_detail, job.can_cancel)", "('2m', 'x', True)"},
        PyCase{B, R"({"versionId": 5, "version_no": "2", "shardsTotal": 4, "shards_uploaded": 3, "errorJson": [1]})",
               "(job.version_id, job.version_no, job.shards_total, job.shards_uploaded, job.error_json)",
               "(5, '2', 4, 3, '[1]')"},
        // Status tests return bools.
        PyCase{U, R"({"status": "NEEDS_correction"})",
               "(job.is_terminal(), job.needs_correction(), job.is_wait_complete())", "(False, True, True)"},
        PyCase{M, R"({"status": "Succeeded"})", "(job.is_terminal(), job.is_wait_complete())", "(True, True)"},
        PyCase{B, R"({"status": "failed", "phase": "READY"})", "(job.is_terminal(), job.is_ready())", "(True, False)"},
        PyCase{B, R"({"status": "building", "phase": "Ready"})", "(job.is_wait_complete(), job.is_ready())",
               "(False, True)"},
        // A payload that is not an object answers with the defaults.
        PyCase{U, "[1, 2]",
               "(job.job_id, job.phase, job.dataset_id, job.total_rows, job.retryable, job.percent, "
               "job.is_terminal(), job.is_wait_complete(), job.as_dict())",
               "('', None, 0, 0, False, None, False, False, [1, 2])"},
        PyCase{B, "'text'", "(job.version_no, job.error_json, job.is_ready(), job.as_dict())",
               "('', None, False, 'text')"},
        // The whole payload, sorted at every depth, new on every call.
        PyCase{M, R"({"z": {"y": 1, "b": [1.5, None]}, "a": True, "jobId": "j"})", "job.as_dict()",
               "{'a': True, 'jobId': 'j', 'z': {'b': [1.5, None], 'y': 1}}"},
        PyCase{M, R"({"a": {}})", "(job.as_dict() is not job.as_dict(), job.as_dict() == job.as_dict())",
               "(True, True)"},
        // Printable forms.
        PyCase{U, R"({"jobId": 7, "status": "running", "totalRows": 100, "processedRows": 37})",
               "(repr(job), str(job) == repr(job))",
               R"(('BulkUploadJob(job_id="7", status="running", percent=Some(37), phase=None)', True))"},
        PyCase{M, R"({"jobId": "q\"\n", "phase": "scan"})", "repr(job)",
               R"('BulkMutationJob(job_id="q\\"\\n", job_type="", status="", percent=None, phase=Some("scan"))')"},
        PyCase{B, R"({"jobId": "v", "versionNo": "3", "overall_percent": 12})", "repr(job)",
               R"('VersionBuildJob(job_id="v", version_no="3", status="", percent=Some(12), phase=None)')"},
        // Read-only snapshots of their own classes.
        PyCase{U, "{}", "setattr(job, 'status', 'x')",
               "AttributeError: attribute 'status' of "
               "'builtins.BulkUploadJob' objects is not writable"},
        PyCase{U, "{}", "setattr(job, 'extra', 1)",
               "AttributeError: 'builtins.BulkUploadJob' object has no "
               "attribute 'extra'"},
        PyCase{M, "{}", "type(job)()", "TypeError: No constructor defined for BulkMutationJob"},
        PyCase{B, "{}", "(type(job).__name__, type(job).__module__, job == job, hash(job) == object.__hash__(job))",
               "('VersionBuildJob', 'builtins', True, True)"},
        PyCase{B, "{}", "type(job).is_ready(1)",
               "TypeError: descriptor 'is_ready' for 'builtins.VersionBuildJob' objects doesn't apply to a "
               "'int' object"},
        PyCase{U, "{}", "job.is_terminal(1)", "TypeError: BulkUploadJob.is_terminal() takes no arguments (1 given)"}),
    case_names::by([](const PyCase& c) { return std::string(c.expression); }));

}  // namespace
