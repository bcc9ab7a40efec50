import inspect
import math
import re

import pytest

from velta_vox import BulkMutationJob, BulkUploadJob, VeltaVoxClient, VersionBuildJob

from test_client import logged_in
from test_entities import form_parts

DS = "/data-micro-services/v2/datasets"
ENT = DS + "/datasetEntities"
PERMS = "/user-micro-services/v2/users/me/permissions"
NOT_AUTH = "Not authenticated. Call connect() first."
ANSWER = {"z": [1, "\u00e9", None], "a": {"y": 2.5, "b": True}}
RUNNING = {"json": {"status": "running", "jobId": "from-reply", "percent": 10}}
DONE = {"json": {"status": "completed", "jobId": "from-reply"}}


def route_for(service, method, path, *answers):
    service.route(method, path.partition("?")[0], *answers)


# ---- the Python face ----------------------------------------------------------

@pytest.mark.parametrize("name, params, first_line", [
    ("get_bulk_upload_job", "dataset_id, job_id",
     "Get bulk upload job status as a [`BulkUploadJob`] (use `.percent`, `.status`, `.phase`)."),
    ("list_bulk_upload_jobs", "dataset_id", "List bulk upload jobs for a dataset."),
    ("retry_bulk_upload_job", "dataset_id, job_id, sources=None",
     "Retry a bulk upload job (`POST \u2026/bulk/jobs/{id}/retry`)."),
    ("cancel_bulk_upload_job", "dataset_id, job_id", "Cancel a bulk upload job."),
    ("cancel_stale_bulk_upload_jobs", "dataset_id", "Cancel stale bulk upload jobs for a dataset."),
    ("get_bulk_mutation_job", "dataset_id, job_id", "Poll a bulk-mutation job (`BulkMutationJob`)."),
    ("list_bulk_mutation_jobs", "dataset_id", "List recent bulk-mutation jobs for a dataset."),
    ("cancel_bulk_mutation_job", "dataset_id, job_id", "Cancel a queued/running bulk-mutation job."),
    ("get_version_build_job", "job_id", "Poll a version archive build job."),
    ("retry_version_build_job", "job_id", "Retry a failed/cancelled version build job."),
    ("wait_for_bulk_upload_job", "dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None",
     "Poll until bulk upload job finishes or times out."),
    ("wait_for_bulk_mutation_job", "dataset_id, job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None",
     "Poll until a bulk-mutation job is terminal (default timeout 1 hour)."),
    ("wait_for_version_build_job", "job_id, poll_interval_secs=None, timeout_secs=None, on_progress=None",
     "Poll until a version build job is terminal (default timeout 1 hour)."),
    ("bulk_upload_dataset_entities",
     "dataset_id, file_path, upload_type, labeling_algo, source=None, dataset_schema=None, bulk_split=None, "
     "archive_layout=None, strict=True, idempotency_key=None, on_upload_progress=None, check_permission=False",
     "Start an async bulk entity upload (`archive` zip or `csv`)."),
    ("get_self_verify_stats", "dataset_id", "Self-verify eligibility counters (`GET \u2026/self-verify-stats/{id}`)."),
    ("get_mark_labeled_stats", "dataset_id",
     "Eligible entity count for mark-labeled (`GET \u2026/mark-labeled-stats/{id}`)."),
    ("auto_verify_dataset_entities", "dataset_id", "Enqueue auto-verify for the dataset (`dataset.manage`)."),
    ("bulk_self_verify_dataset_entities", "dataset_id, status, comment=None, job_corrections_by_entity=None",
     "Enqueue bulk self-verify (`status` 1=Pass, 3=Needs Modification)."),
    ("mark_dataset_entities_labeled", "dataset_id, dataset_entity_ids=None, remark=None, all_eligible=None",
     "Enqueue mark-labeled job (`202` + `jobId`). Use `all_eligible=True` or pass entity IDs."),
])
def test_signature_and_doc(name, params, first_line):
    method = getattr(VeltaVoxClient, name)
    assert str(inspect.signature(method)) == f"(self, /, {params})"
    assert method.__doc__.splitlines()[0] == first_line


# ---- requests as sent ----------------------------------------------------------

REQUESTS = [
    # job control
    (lambda c: c.list_bulk_upload_jobs(5), "GET", ENT + "/bulk/jobs?datasetId=5", None),
    (lambda c: c.retry_bulk_upload_job(5, "j-1"), "POST", ENT + "/bulk/jobs/j-1/retry?datasetId=5", b"{}"),
    (lambda c: c.retry_bulk_upload_job(5, "j-1", None), "POST", ENT + "/bulk/jobs/j-1/retry?datasetId=5", b"{}"),
    (lambda c: c.retry_bulk_upload_job(5, "j-1", sources={}), "POST", ENT + "/bulk/jobs/j-1/retry?datasetId=5",
     b"{}"),
    (lambda c: c.retry_bulk_upload_job(5, "j-1", [{"b": "\u00e9", "a": 1}]), "POST",
     ENT + "/bulk/jobs/j-1/retry?datasetId=5", b'[{"b": "\\u00e9", "a": 1}]'),
    (lambda c: c.retry_bulk_upload_job(5, "j-1", "x"), "POST", ENT + "/bulk/jobs/j-1/retry?datasetId=5", b'"x"'),
    (lambda c: c.cancel_bulk_upload_job(-5, "j-1"), "DELETE", ENT + "/bulk/jobs/j-1?datasetId=-5", None),
    (lambda c: c.cancel_bulk_upload_job(5, "stale"), "DELETE", ENT + "/bulk/jobs/stale?datasetId=5", None),
    (lambda c: c.cancel_stale_bulk_upload_jobs(5), "DELETE", ENT + "/bulk/jobs/stale?datasetId=5", None),
    (lambda c: c.list_bulk_mutation_jobs(dataset_id=5), "GET", ENT + "/bulk-mutation/jobs?datasetId=5", None),
    (lambda c: c.cancel_bulk_mutation_job(5, "m-1"), "POST", ENT + "/bulk-mutation/jobs/m-1/cancel?datasetId=5",
     None),
    (lambda c: c.retry_version_build_job("b-1"), "POST", DS + "/versions/build-jobs/b-1/retry", None),
    # verification and mark-labeled
    (lambda c: c.get_self_verify_stats(5), "GET", DS + "/verification/self-verify-stats/5", None),
    (lambda c: c.get_mark_labeled_stats(5), "GET", ENT + "/mark-labeled-stats/5", None),
    (lambda c: c.auto_verify_dataset_entities(5), "POST", DS + "/verification/auto-verify/5", None),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 1), "POST", DS + "/verification/self-verify-batch/5",
     b'{"status":1}'),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 1, ""), "POST", DS + "/verification/self-verify-batch/5",
     b'{"comment":"","status":1}'),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 3, " fix \u00e9 "), "POST",
     DS + "/verification/self-verify-batch/5", '{"comment":" fix \u00e9 ","status":3}'.encode()),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 1, job_corrections_by_entity={"e2": {"z": 1, "a": [2]},
                                                                                    "e1": None}),
     "POST", DS + "/verification/self-verify-batch/5",
     b'{"jobCorrectionsByEntity":{"e1":null,"e2":{"a":[2],"z":1}},"status":1}'),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 3, "c", ["x", 1.5]), "POST",
     DS + "/verification/self-verify-batch/5", b'{"comment":"c","jobCorrectionsByEntity":["x",1.5],"status":3}'),
    (lambda c: c.mark_dataset_entities_labeled(5, ["b", "a", "b", ""]), "POST", ENT + "/mark-labeled/5",
     b'{"datasetEntityIds":["b","a","b",""]}'),
    (lambda c: c.mark_dataset_entities_labeled(5, ("e1",), remark="", all_eligible=False), "POST",
     ENT + "/mark-labeled/5", b'{"datasetEntityIds":["e1"],"remark":""}'),
    (lambda c: c.mark_dataset_entities_labeled(5, ["e1"], "r", True), "POST", ENT + "/mark-labeled/5",
     b'{"allEligible":true,"remark":"r"}'),
    (lambda c: c.mark_dataset_entities_labeled(5, all_eligible=True), "POST", ENT + "/mark-labeled/5",
     b'{"allEligible":true}'),
]


@pytest.mark.parametrize("call, method, path, body", REQUESTS)
def test_request_sent_and_answer_returned(service, call, method, path, body):
    c = logged_in(service)
    route_for(service, method, path, {"status": 202, "json": ANSWER})
    result = call(c)
    assert result == ANSWER and list(result) == ["a", "z"]
    r = service.last_request()
    assert (r["method"], r["path"]) == (method, path)
    assert r["body"] == (body or b"")
    assert r["header_map"]["authorization"] == "Bearer tok-1"
    assert len(service.requests()) == 2  # the login and this call


@pytest.mark.parametrize("call, cls, path", [
    (lambda c: c.get_bulk_upload_job(5, "j-1"), BulkUploadJob, ENT + "/bulk/jobs/j-1?datasetId=5"),
    (lambda c: c.get_bulk_mutation_job(dataset_id=5, job_id="m/1"), BulkMutationJob,
     ENT + "/bulk-mutation/jobs/m/1?datasetId=5"),
    (lambda c: c.get_version_build_job("b?x=1"), VersionBuildJob, DS + "/versions/build-jobs/b?x=1"),
])
def test_get_job_wraps_the_whole_reply(service, call, cls, path):
    c = logged_in(service)
    reply = {"status": "running", "jobId": "other", "extra": {"k": [1, 2]}}
    service.route("GET", path.split("?")[0], {"json": reply})
    job = call(c)
    assert type(job) is cls
    assert job.as_dict() == reply
    assert job.status == "running" and not job.is_terminal()
    r = service.last_request()
    assert (r["method"], r["path"], r["body"]) == ("GET", path, b"")


@pytest.mark.parametrize("reply", [[1, 2], "done", None, 3])
def test_get_job_of_any_shape(service, reply):
    c = logged_in(service)
    service.route("GET", ENT + "/bulk/jobs/j-1", {"json": reply})
    job = c.get_bulk_upload_job(5, "j-1")
    assert job.as_dict() == reply
    assert job.is_terminal() is False and job.is_wait_complete() is False


def test_failed_answer_passes_through(service):
    c = logged_in(service)
    service.route("GET", DS + "/versions/build-jobs/b-1", {"status": 409, "json": {"detail": "busy"}})
    with pytest.raises(RuntimeError, match=r"^HTTP 409 Conflict: busy$"):
        c.get_version_build_job("b-1")


# ---- checks made before anything is sent -------------------------------------------

STATUS = "status must be 1 (Pass) or 3 (Needs Modification)"
COMMENT = "comment is required when status=3 (Needs Modification)"
IDS = "Provide dataset_entity_ids or set all_eligible=True"


@pytest.mark.parametrize("call, exc, message", [
    # nothing is sent without a session
    (lambda c: c.get_bulk_upload_job(5, "j"), PermissionError, NOT_AUTH),
    (lambda c: c.list_bulk_mutation_jobs(5), PermissionError, NOT_AUTH),
    (lambda c: c.retry_bulk_upload_job(5, "j", {"a": 1}), PermissionError, NOT_AUTH),
    (lambda c: c.retry_version_build_job("b"), PermissionError, NOT_AUTH),
    (lambda c: c.get_mark_labeled_stats(5), PermissionError, NOT_AUTH),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 3, "c", {"a": math.nan}), PermissionError, NOT_AUTH),
    (lambda c: c.mark_dataset_entities_labeled(5, ["a"]), PermissionError, NOT_AUTH),
    # json.dumps refusals come first
    (lambda c: c.retry_bulk_upload_job(5, "j", {1, 2}), TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 2, None, {1}), TypeError,
     "Object of type set is not JSON serializable"),
    # argument checks before the session
    (lambda c: c.bulk_self_verify_dataset_entities(5, 2), ValueError, STATUS),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 0, "c"), ValueError, STATUS),
    (lambda c: c.bulk_self_verify_dataset_entities(5, -1), ValueError, STATUS),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 3), ValueError, COMMENT),
    (lambda c: c.bulk_self_verify_dataset_entities(5, 3, " \t\u3000"), ValueError, COMMENT),
    (lambda c: c.mark_dataset_entities_labeled(5), ValueError, IDS),
    (lambda c: c.mark_dataset_entities_labeled(5, [], all_eligible=False), ValueError, IDS),
    (lambda c: c.mark_dataset_entities_labeled(5, None, "r", None), ValueError, IDS),
    # argument conversion
    (lambda c: c.mark_dataset_entities_labeled(5, "ab"), TypeError,
     "argument 'dataset_entity_ids': 'str' object cannot be converted to 'list'"),
    (lambda c: c.mark_dataset_entities_labeled(5, ["a"], all_eligible=1), TypeError,
     "argument 'all_eligible': 'int' object cannot be converted to 'bool'"),
    (lambda c: c.get_bulk_upload_job(5, 7), TypeError,
     "argument 'job_id': 'int' object cannot be converted to 'str'"),
    (lambda c: c.cancel_bulk_upload_job(2 ** 31, "j"), OverflowError, None),
    (lambda c: c.get_self_verify_stats(5.0), TypeError,
     "argument 'dataset_id': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.wait_for_version_build_job("b", poll_interval_secs="1"), TypeError,
     "argument 'poll_interval_secs': must be real number, not str"),
    (lambda c: c.get_version_build_job(), TypeError,
     "VeltaVoxClient.get_version_build_job() missing 1 required positional argument: 'job_id'"),
])
def test_refused_without_request(service, call, exc, message):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(exc) as info:
        call(c)
    if message is not None:
        assert str(info.value) == message
    assert service.requests() == []


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf])
def test_corrections_the_strict_reader_refuses(service, value):
    c = logged_in(service)
    with pytest.raises(ValueError, match=r"^job_corrections_by_entity must be JSON object: \S"):
        c.bulk_self_verify_dataset_entities(5, 1, None, {"e": value})
    assert len(service.requests()) == 1  # the login only


# ---- job waits ---------------------------------------------------------------------------

WAITS = {
    "upload": (lambda c, **kw: c.wait_for_bulk_upload_job(5, "j-1", **kw), ENT + "/bulk/jobs/j-1",
               "bulk upload"),
    "mutation": (lambda c, **kw: c.wait_for_bulk_mutation_job(5, "j-1", **kw), ENT + "/bulk-mutation/jobs/j-1",
                 "bulk mutation"),
    "build": (lambda c, **kw: c.wait_for_version_build_job("j-1", **kw), DS + "/versions/build-jobs/j-1",
              "version build"),
}


def polls(service):
    return [r for r in service.requests() if r["method"] == "GET"]


@pytest.mark.parametrize("kind", sorted(WAITS))
def test_wait_returns_the_completing_snapshot(service, kind):
    wait, path, _ = WAITS[kind]
    c = logged_in(service)
    final = {"status": "Cancelled", "jobId": "from-reply"}
    service.route("GET", path, RUNNING, RUNNING, {"json": final})
    seen = []
    job = wait(c, poll_interval_secs=0, on_progress=seen.append)
    assert job.as_dict() == final
    assert [s.status for s in seen] == ["running", "running", "Cancelled"]
    assert seen[-1] is job
    assert len(polls(service)) == 3
    assert {r["path"] for r in polls(service)} == {path if kind == "build" else path + "?datasetId=5"}


@pytest.mark.parametrize("kind, timeout, shown", [
    ("upload", 0, "0"), ("mutation", -1, "-1"), ("build", 0.0, "0"), ("upload", -1.5, "-1.5"),
])
def test_wait_times_out_after_one_poll(service, kind, timeout, shown):
    wait, path, name = WAITS[kind]
    c = logged_in(service)
    service.route("GET", path, RUNNING)
    calls = []
    with pytest.raises(TimeoutError) as info:
        wait(c, timeout_secs=timeout, on_progress=calls.append)
    # the job id is the one asked for, not the one in the replies
    assert str(info.value) == f"Timed out waiting for {name} job j-1 after {shown}s"
    assert len(polls(service)) == 1 and len(calls) == 1


@pytest.mark.parametrize("kind", sorted(WAITS))
def test_complete_job_returned_after_one_poll_despite_zero_timeout(service, kind):
    wait, path, _ = WAITS[kind]
    c = logged_in(service)
    service.route("GET", path, {"json": {"status": "failed"}})
    calls = []
    job = wait(c, timeout_secs=0, on_progress=calls.append)
    assert job.status == "failed" and calls == [job]
    assert len(polls(service)) == 1


@pytest.mark.parametrize("kind, ends", [("upload", True), ("mutation", False), ("build", False)])
def test_needs_correction_ends_only_the_upload_wait(service, kind, ends):
    wait, path, _ = WAITS[kind]
    c = logged_in(service)
    service.route("GET", path, {"json": {"status": "NEEDS_CORRECTION"}})
    if ends:
        assert wait(c, timeout_secs=0).status == "NEEDS_CORRECTION"
    else:
        with pytest.raises(TimeoutError):
            wait(c, timeout_secs=0)


def raise_always(job):
    raise RuntimeError("callback broke")


@pytest.mark.parametrize("on_progress", [raise_always, 5, "not callable", None])
def test_callback_never_changes_the_outcome(service, on_progress):
    c = logged_in(service)
    service.route("GET", ENT + "/bulk/jobs/j-1", RUNNING, DONE)
    job = c.wait_for_bulk_upload_job(5, "j-1", 0.05, 30, on_progress)
    assert job.status == "completed"
    assert len(polls(service)) == 2


def test_failed_poll_ends_the_wait(service):
    c = logged_in(service)
    service.route("GET", ENT + "/bulk-mutation/jobs/j-1", RUNNING, RUNNING,
                  {"status": 404, "json": {"detail": "gone"}}, DONE)
    with pytest.raises(ValueError, match=r"^HTTP 404 Not Found: gone$"):
        c.wait_for_bulk_mutation_job(5, "j-1", poll_interval_secs=0.2)
    assert len(polls(service)) == 3


def test_wait_without_session_never_calls_back(service):
    c = VeltaVoxClient(service.url, "ada", "pw")
    calls = []
    with pytest.raises(PermissionError, match=re.escape(NOT_AUTH)):
        c.wait_for_version_build_job("b", on_progress=calls.append)
    assert calls == [] and service.requests() == []


def test_ctrl_c_in_the_callback_ends_the_wait(service):
    c = logged_in(service)
    service.route("GET", ENT + "/bulk/jobs/j-1", RUNNING)

    def interrupt(job):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        c.wait_for_bulk_upload_job(5, "j-1", on_progress=interrupt)
    assert len(polls(service)) == 1


@pytest.mark.parametrize("interval", [math.inf, 2.0 ** 64])
def test_interval_too_large_to_sleep_is_refused(service, interval):
    c = logged_in(service)
    with pytest.raises(ValueError, match=r"^poll_interval_secs is too large to sleep: "):
        c.wait_for_bulk_upload_job(5, "j-1", interval)
    assert polls(service) == []


# ---- bulk upload of entities ------------------------------------------------------------

UPLOAD = ENT + "/bulk/5"
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
SCHEMA = {"inputDataPath": "in", "outputDataPath": "out"}


@pytest.fixture
def work(tmp_path):
    for name, data in [("data.csv", b"a,b\n1,2\n"), ("DATA.CSV", b"x\n"), ("data.tsv", b"x\n"),
                       ("noext", b"x\n"), ("pack.tar.ZIP", b"PK\x05\x06" + b"\0" * 18), (".zip", b"x"),
                       (".csv", b"x"), ("empty.csv", b"")]:
        (tmp_path / name).write_bytes(data)
    (tmp_path / "dir.csv").mkdir()
    return tmp_path


def upload(c, path, upload_type="csv", labeling_algo="manual", **kw):
    return c.bulk_upload_dataset_entities(5, str(path), upload_type, labeling_algo, **kw)


def sent_upload(service):
    r = service.last_request()
    assert (r["method"], r["path"].partition("?")[0]) == ("POST", UPLOAD)
    parts = form_parts(r)
    assert [p[0] for p in parts] == ["sources", "file"]
    return r, parts


@pytest.mark.parametrize("file, upload_type, algo, kw, fields", [
    ("DATA.CSV", " CSV ", " manual ", {}, '{"labelingAlgo":"manual","uploadType":"csv"}'),
    ("data.csv", "csv", "nones", {"source": " abc ", "bulk_split": " Train ", "archive_layout": " Classes "},
     '{"archiveLayout":"classes","bulkSplit":"Train","labelingAlgo":"nones","source":" abc ","uploadType":"csv"}'),
    ("data.csv", "csv", "m", {"dataset_schema": [], "bulk_split": "other"},
     '{"bulkSplit":"other","datasetSchema":[],"labelingAlgo":"m","uploadType":"csv"}'),
    ("data.csv", "csv", "m", {"dataset_schema": {}}, '{"labelingAlgo":"m","uploadType":"csv"}'),
    ("data.csv", "csv", "m", {"dataset_schema": {"b": "\u00e9", "a": {"d": 1, "c": 2}}},
     '{"datasetSchema":{"a":{"c":2,"d":1},"b":"\u00e9"},"labelingAlgo":"m","uploadType":"csv"}'),
    ("pack.tar.ZIP", "ARCHIVE", "auto", {"archive_layout": " Input_Output ", "dataset_schema": SCHEMA},
     '{"archiveLayout":"input_output","datasetSchema":{"inputDataPath":"in","outputDataPath":"out"},'
     '"labelingAlgo":"auto","uploadType":"archive"}'),
    ("pack.tar.ZIP", "archive", "auto", {"archive_layout": "classes", "dataset_schema": {"classes": ["a"]}},
     '{"archiveLayout":"classes","datasetSchema":{"classes":["a"]},"labelingAlgo":"auto","uploadType":"archive"}'),
])
def test_upload_sends_fields_and_file(service, work, file, upload_type, algo, kw, fields):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"status": 202, "json": {"jobId": "j-9", "status": "queued"}})
    result = upload(c, work / file, upload_type, algo, **kw)
    assert result == {"jobId": "j-9", "status": "queued"}
    r, parts = sent_upload(service)
    assert r["path"] == UPLOAD + "?strict=true"
    assert parts[0] == ("sources", None, None, fields.encode())
    assert parts[1] == ("file", file, "application/octet-stream", (work / file).read_bytes())
    assert r["header_map"]["authorization"] == "Bearer tok-1"
    assert UUID.match(r["header_map"]["x-idempotency-key"])


def test_upload_query_key_and_progress(service, work):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    progress = []
    upload(c, work / "data.csv", strict=False, idempotency_key="my key  ",
           on_upload_progress=lambda *a: progress.append(a))
    r, _ = sent_upload(service)
    assert r["path"] == UPLOAD + "?strict=false"
    assert r["header_map"]["x-idempotency-key"] == "my key  "  # sent untrimmed
    size = len((work / "data.csv").read_bytes())
    assert progress and progress[-1] == (size, size, 100)


def test_upload_progress_failures_are_dropped_but_ctrl_c_ends_the_upload(service, work):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    seen = []

    def failing(*args):
        seen.append(args)
        raise RuntimeError("callback broke")

    assert upload(c, work / "data.csv", on_upload_progress=failing) == {"jobId": "j"}
    assert seen

    def interrupted(*args):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        upload(c, work / "data.csv", on_upload_progress=interrupted)


def test_each_upload_gets_a_new_key(service, work):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    upload(c, work / "data.csv")
    upload(c, work / "data.csv")
    keys = [r["header_map"]["x-idempotency-key"] for r in service.requests() if r["path"].startswith(UPLOAD)]
    assert len(keys) == 2 and keys[0] != keys[1] and all(UUID.match(k) for k in keys)


def test_key_that_is_no_header_value_is_never_sent(service, work):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    with pytest.raises(ConnectionError, match=r"^Request failed: "):
        upload(c, work / "data.csv", idempotency_key="a\nb")
    assert len(service.requests()) == 1  # the login only


def test_upload_rejection_naming_a_job_is_an_answer(service, work):
    c = logged_in(service)
    service.route("POST", UPLOAD, {"status": 400, "json": {"jobId": "j-2", "status": "NEEDS_CORRECTION"}})
    assert upload(c, work / "data.csv") == {"jobId": "j-2", "status": "NEEDS_CORRECTION"}


UT = "upload_type must be 'archive' or 'csv'"
ALGO = "labeling_algo is required and cannot be empty or 'none'"
SRC = "source must be at least 3 characters"
NEEDS_ZIP = "upload_type 'archive' requires a .zip file"
NEEDS_CSV = "upload_type 'csv' requires a .csv file"
LAYOUT_REQUIRED = "archive_layout is required for upload_type='archive' ('input_output' or 'classes')"
LAYOUT = "archive_layout must be 'input_output' or 'classes'"


@pytest.mark.parametrize("file, upload_type, algo, kw, exc, message", [
    ("data.csv", "zip", "m", {}, ValueError, UT),
    ("data.csv", "", "m", {}, ValueError, UT),
    ("data.csv", "csv", " NoNe ", {}, ValueError, ALGO),
    ("data.csv", "csv", "", {}, ValueError, ALGO),
    ("data.csv", "csv", "\u3000", {}, ValueError, ALGO),
    ("data.csv", "csv", "m", {"source": "ab"}, ValueError, SRC),
    ("data.csv", "csv", "m", {"source": "  ab  "}, ValueError, SRC),
    ("data.csv", "csv", "m", {"source": "\u00e9\u00e8"}, ValueError, SRC),
    ("data.tsv", "csv", "m", {}, ValueError, NEEDS_CSV),
    ("noext", "csv", "m", {}, ValueError, NEEDS_CSV),
    (".csv", "csv", "m", {}, ValueError, NEEDS_CSV),
    ("data.csv", "archive", "m", {}, ValueError, NEEDS_ZIP),
    (".zip", "archive", "m", {"archive_layout": "classes"}, ValueError, NEEDS_ZIP),
    ("pack.tar.ZIP", "archive", "m", {"dataset_schema": SCHEMA}, ValueError, LAYOUT_REQUIRED),
    ("pack.tar.ZIP", "archive", "m", {"archive_layout": "flat", "dataset_schema": SCHEMA}, ValueError, LAYOUT),
    ("pack.tar.ZIP", "archive", "m", {"archive_layout": "classes"}, ValueError,
     "dataset_schema is required for archive_layout='classes' (input_output needs inputDataPath; classes needs a "
     "non-empty classes list)"),
    ("pack.tar.ZIP", "archive", "m", {"archive_layout": "classes", "dataset_schema": {}}, ValueError,
     "archive_layout='classes' requires dataset_schema.classes (non-empty list)"),
    ("pack.tar.ZIP", "archive", "m", {"archive_layout": "input_output", "dataset_schema": [1]}, ValueError,
     "dataset_schema must be a JSON object"),
    ("missing.zip", "archive", "m", {"archive_layout": "classes", "dataset_schema": {"classes": [1]}}, ValueError,
     "bulk archive file not found or unreadable ({dir}/missing.zip): No such file or directory (os error 2)"),
    ("empty.csv", "csv", "m", {}, ValueError, "bulk CSV file is empty: {dir}/empty.csv"),
    ("dir.csv", "csv", "m", {}, ValueError, "bulk CSV path is not a file: {dir}/dir.csv"),
    # checks of a CSV upload's other options come after the file checks
    ("data.csv", "csv", "m", {"archive_layout": "flat"}, ValueError, LAYOUT),
    ("data.csv", "csv", "m", {"bulk_split": "   "}, ValueError,
     "bulk_split must be a non-empty string (train, validation, or test)"),
    ("empty.csv", "csv", "m", {"bulk_split": "   "}, ValueError, "bulk CSV file is empty: {dir}/empty.csv"),
    # the schema is converted before anything else
    ("data.csv", "zip", "m", {"dataset_schema": {"x": math.inf}}, ValueError,
     "dataset_schema must be JSON-serializable: "),
    ("data.csv", "zip", "m", {"dataset_schema": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
    # every local check passed: only then the session
    ("data.csv", "csv", "m", {"archive_layout": "classes"}, PermissionError, NOT_AUTH),
    ("pack.tar.ZIP", "archive", "m", {"archive_layout": "classes", "dataset_schema": {"classes": ["a"]}},
     PermissionError, NOT_AUTH),
])
def test_upload_refusals_send_nothing(service, work, file, upload_type, algo, kw, exc, message):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(exc) as info:
        upload(c, work / file, upload_type, algo, **kw)
    assert str(info.value).startswith(message.format(dir=work))
    if not message.endswith(": "):
        assert str(info.value) == message.format(dir=work)
    assert service.requests() == []


def test_upload_size_limit_is_inclusive(service, tmp_path):
    exact, over = tmp_path / "exact.csv", tmp_path / "over.csv"
    with open(exact, "wb") as f:
        f.truncate(2 ** 31)
    with open(over, "wb") as f:
        f.truncate(2 ** 31 + 1)
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError, match=re.escape(NOT_AUTH)):
        upload(c, exact)
    with pytest.raises(ValueError) as info:
        upload(c, over)
    assert str(info.value) == (f"{over} exceeds maximum upload size (2 GB > 2 GB). Max for bulk CSV is 2 GB.")
    assert service.requests() == []


@pytest.mark.parametrize("granted, sent", [(False, False), (True, True)])
def test_upload_asks_permission_first_when_told(service, work, granted, sent):
    c = logged_in(service)
    service.route("GET", PERMS, {"json": {"permissions": ["dataset.write"] if granted else ["dataset.read"]}})
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    if granted:
        upload(c, work / "data.csv", check_permission=True)
    else:
        with pytest.raises(PermissionError) as info:
            upload(c, work / "noext", check_permission=True)  # the permission comes before the file checks
        assert str(info.value) == ("Missing permission 'dataset.write' for dataset 5. "
                                   "Call get_my_permissions(dataset_id=5) to see allowed actions.")
    paths = [r["path"].partition("?")[0] for r in service.requests()[1:]]
    assert paths == ([PERMS, UPLOAD] if sent else [PERMS])


@pytest.mark.parametrize("kw, exc, message", [
    ({"strict": None}, TypeError, "argument 'strict': 'NoneType' object cannot be converted to 'bool'"),
    ({"check_permission": None}, TypeError,
     "argument 'check_permission': 'NoneType' object cannot be converted to 'bool'"),
])
def test_upload_argument_conversion(service, work, kw, exc, message):
    c = logged_in(service)
    with pytest.raises(exc) as info:
        upload(c, work / "data.csv", **kw)
    assert str(info.value) == message
    with pytest.raises(TypeError, match="^argument 'file_path': 'PosixPath' object cannot be converted"):
        c.bulk_upload_dataset_entities(5, work / "data.csv", "csv", "m")
    assert len(service.requests()) == 1


def test_upload_numpy_bools(service, work):
    np = pytest.importorskip("numpy")
    c = logged_in(service)
    service.route("POST", UPLOAD, {"json": {"jobId": "j"}})
    upload(c, work / "data.csv", strict=np.bool_(False))
    assert service.last_request()["path"] == UPLOAD + "?strict=false"

