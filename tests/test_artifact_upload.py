"""Model artifact uploads: resumable upload sessions with their checkpoint
files, the part transfer to presigned object-storage URLs (played by the
fake service) and the multi-file artifact upload."""

import hashlib
import json
import os
import threading

import pytest

from velta_vox import VeltaVoxClient

from test_client import logged_in

FILES = "/model-micro-services/v2/models/inferences/files/m1/7"
SESSION = FILES + "/upload-session"
U1 = SESSION + "/u1"
MANIFEST = "/model-micro-services/v2/models/inferences/m1/7/package"
NOT_AUTH = "Not authenticated. Call connect() first."
CATEGORY = "file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)"
ADMISSION_HINT = (" Hint: the server allows only a couple of concurrent large uploads per model \u2014 upload shards "
                  "one at a time, or abort stale sessions with abort_model_artifact_upload_session().")
DATA = b"0123456789"  # with a part size of 4: parts "0123", "4567", "89"


# ---- helpers ------------------------------------------------------------------

def store_routes(service, parts=3, etag=lambda n: f'"e{n}"'):
    """Object storage: PUT /store/{n} answers with an ETag per part."""
    for n in range(1, parts + 1):
        service.route("PUT", f"/store/{n}", {"status": 200, "headers": [["ETag", etag(n)]]})


def part_urls(service, numbers):
    return {"json": {"parts": [{"partNumber": n, "url": f"{service.url}/store/{n}"} for n in numbers]}}


def session_routes(service, parts=3, part_size=4, complete=None):
    """A service that opens session u1 and hands out URLs for every part."""
    service.route("POST", SESSION, {"json": {"uploadId": "u1", "partSize": part_size}})
    service.route("POST", U1 + "/part-urls", part_urls(service, range(1, parts + 1)))
    service.route("POST", U1 + "/complete", complete or {"json": {"fileId": "f-9", "status": "COMPLETED"}})
    service.route("DELETE", U1, {"json": {"aborted": True}})
    store_routes(service, parts)


def calls(service):
    """(method, path) of every request after the login."""
    return [(r["method"], r["path"]) for r in service.requests() if not r["path"].startswith("/user-")]


def body_of(service, method, path):
    found = [r for r in service.requests() if r["method"] == method and r["path"] == path]
    assert found, f"no {method} {path}"
    return found[-1]["body"]


def checkpoint_path(cache, model_id, inference_id, path):
    st = os.stat(path)
    key = f"{model_id}|{inference_id}|{os.path.realpath(path)}|{st.st_size}|{st.st_mtime_ns // 10**9}"
    name = hashlib.sha256(key.encode()).hexdigest()[:32] + ".json"
    return cache / "velta-vox" / "uploads" / name


def checkpoint_text(path, upload_id="u1", part_size=4, parts=(), file_name=None):
    st = os.stat(path)
    record = {"upload_id": upload_id, "file_name": file_name or os.path.basename(path), "bytes": st.st_size,
              "mtime": st.st_mtime_ns // 10**9, "part_size": part_size, "parts": [list(p) for p in parts]}
    return json.dumps(record, separators=(",", ":"))


def uploads_dir(tmp_path):
    return tmp_path / "cache" / "velta-vox" / "uploads"


def leftover_checkpoints(tmp_path):
    d = uploads_dir(tmp_path)
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


@pytest.fixture
def client(service):
    return logged_in(service)


@pytest.fixture
def artifact(tmp_path):
    p = tmp_path / "w.bin"
    p.write_bytes(DATA)
    return p


# ---- the Python surface ---------------------------------------------------------

@pytest.mark.parametrize("name, doc", [
    ("upload_model_artifact_session",
     "upload_model_artifact_session($self, model_id, inference_id, file_path, file_category=None, on_progress=None, "
     "checksum=False, resume=True, max_retries=5, wait_for_slot=True)\n--\n\n"
     "Upload a large artifact through an S3 multipart session with progress callbacks.\n\n"
     "`on_progress` receives `(bytes_sent, total_bytes, percent)` after each part. Parts are\n"
     "retried against a freshly presigned URL, and the session is checkpointed so an\n"
     "interrupted run resumes where it stopped (`resume=False` to always start over).\n"
     "`file_category` defaults to 3 (Model) on this route, unlike the plain upload's 2."),
    ("get_model_artifact_upload_session",
     "get_model_artifact_upload_session($self, model_id, inference_id, upload_id)\n--\n\n"
     "Inspect a pending artifact upload session."),
    ("abort_model_artifact_upload_session",
     "abort_model_artifact_upload_session($self, model_id, inference_id, upload_id)\n--\n\n"
     "Abort a pending artifact upload session (frees an admission slot)."),
    ("upload_model_artifacts",
     "upload_model_artifacts($self, model_id, inference_id, paths, file_category=None, use_session=None, "
     "skip_existing=True, checksum=None, on_progress=None)\n--\n\n"
     "Upload a set of artifacts (files, directories, weight shards) to one inference.\n\n"
     "Files go up one at a time, since the server admits only a couple of concurrent large\n"
     "uploads per model, and each picks its own transport: the plain upload for sidecars, a\n"
     "resumable multipart session past the sync cap. `skip_existing` compares against the\n"
     "package manifest so a re-run after a failure only sends what is missing.\n\n"
     "`on_progress` receives `(file_name, bytes_sent, total_bytes, percent)`."),
])
def test_method_documentation(name, doc):
    method = getattr(VeltaVoxClient, name)
    signature, _, text = doc.partition("\n--\n\n")
    assert method.__text_signature__ == signature[len(name):]
    assert method.__doc__ == text


@pytest.mark.parametrize("call, exc, message", [
    (lambda c, p: c.upload_model_artifact_session("m1", 2**31, p), OverflowError, None),
    (lambda c, p: c.upload_model_artifact_session("m1", 7, p, max_retries=-1), OverflowError, None),
    (lambda c, p: c.upload_model_artifact_session("m1", 7, p, max_retries=2**32), OverflowError, None),
    (lambda c, p: c.upload_model_artifacts("m1", 7, p, skip_existing=None), TypeError, None),
    (lambda c, p: c.upload_model_artifacts("m1", 7, 5), ValueError,
     "artifact paths must be a string or a list of strings"),
    (lambda c, p: c.upload_model_artifacts("m1", 7, [p, 5]), ValueError,
     "artifact paths must be a string or a list of strings"),
])
def test_argument_errors_send_nothing(service, client, artifact, call, exc, message):
    with pytest.raises(exc) as info:
        call(client, str(artifact))
    if message is not None:
        assert str(info.value) == message
    assert calls(service) == []


@pytest.mark.parametrize("method, http", [
    ("get_model_artifact_upload_session", "GET"),
    ("abort_model_artifact_upload_session", "DELETE"),
])
def test_session_lookup_and_abort(service, client, method, http):
    service.route(http, U1, {"json": {"status": "PENDING", "uploadId": "u1"}})
    assert getattr(client, method)("m1", 7, "u1") == {"status": "PENDING", "uploadId": "u1"}
    request = service.last_request()
    assert (request["method"], request["path"]) == (http, U1)
    assert request["header_map"]["authorization"] == "Bearer tok-1"
    assert request["body"] == b""
    with pytest.raises(PermissionError, match=r"^Not authenticated\. Call connect\(\) first\.$"):
        getattr(VeltaVoxClient(service.url, "a", "b"), method)("m1", 7, "u1")


# ---- a whole session upload -------------------------------------------------------

def test_session_upload_sends_every_part_and_completes(service, client, artifact, tmp_path):
    session_routes(service)
    progress, seen_checkpoints = [], []
    checkpoint = checkpoint_path(tmp_path / "cache", "m1", 7, artifact)

    def on_progress(*args):
        progress.append(args)
        seen_checkpoints.append(checkpoint.read_text())

    result = client.upload_model_artifact_session("m1", 7, str(artifact), on_progress=on_progress)

    assert result == {"fileId": "f-9", "status": "COMPLETED"}
    assert calls(service) == [("POST", SESSION), ("POST", U1 + "/part-urls"), ("PUT", "/store/1"),
                              ("PUT", "/store/2"), ("PUT", "/store/3"), ("POST", U1 + "/complete")]
    assert body_of(service, "POST", SESSION) == b'{"bytesExpected":10,"fileName":"w.bin"}'
    assert body_of(service, "POST", U1 + "/part-urls") == b'{"partNumbers":[1,2,3]}'
    assert [body_of(service, "PUT", f"/store/{n}") for n in (1, 2, 3)] == [b"0123", b"4567", b"89"]
    assert body_of(service, "POST", U1 + "/complete") == (
        b'{"parts":[{"etag":"e1","partNumber":1},{"etag":"e2","partNumber":2},{"etag":"e3","partNumber":3}]}')
    assert progress == [(4, 10, 40), (8, 10, 80), (10, 10, 100)]
    # The checkpoint holds every accepted part when the callback runs, and is gone at the end.
    assert seen_checkpoints == [checkpoint_text(artifact, parts=[(1, "e1")]),
                                checkpoint_text(artifact, parts=[(1, "e1"), (2, "e2")]),
                                checkpoint_text(artifact, parts=[(1, "e1"), (2, "e2"), (3, "e3")])]
    assert leftover_checkpoints(tmp_path) == []


def test_part_requests_carry_no_credentials(service, client, artifact):
    session_routes(service)
    client.upload_model_artifact_session("m1", 7, str(artifact))
    puts = [r for r in service.requests() if r["method"] == "PUT"]
    assert len(puts) == 3
    for put in puts:
        assert "authorization" not in put["header_map"]
        assert "content-type" not in put["header_map"]
        assert put["header_map"]["content-length"] == str(len(put["body"]))
    for r in service.requests():
        if r["path"].startswith("/model-"):
            assert r["header_map"]["authorization"] == "Bearer tok-1"


@pytest.mark.parametrize("kwargs, extra", [
    ({"file_category": 3}, {"fileCategory": 3}),
    ({"checksum": True}, {"checksumSha256": hashlib.sha256(DATA).hexdigest()}),
    ({"file_category": 5, "checksum": True}, {"fileCategory": 5, "checksumSha256": hashlib.sha256(DATA).hexdigest()}),
])
def test_create_body(service, client, artifact, kwargs, extra):
    session_routes(service)
    client.upload_model_artifact_session("m1", 7, str(artifact), **kwargs)
    expected = dict(sorted({"bytesExpected": 10, "fileName": "w.bin", **extra}.items()))
    assert body_of(service, "POST", SESSION) == json.dumps(expected, separators=(",", ":")).encode()


@pytest.mark.parametrize("etag, recorded", [
    ('"abc"', "abc"),
    ("plain", "plain"),
    ('""', ""),
    ('W/"weak"', 'W/"weak'),
])
def test_etags_lose_their_surrounding_quotes(service, client, artifact, etag, recorded):
    session_routes(service, parts=1, part_size=16)
    store_routes(service, parts=1, etag=lambda n: etag)
    client.upload_model_artifact_session("m1", 7, str(artifact))
    assert json.loads(body_of(service, "POST", U1 + "/complete")) == {"parts": [{"etag": recorded, "partNumber": 1}]}


def test_large_part_batches_ask_only_for_missing_urls(service, client, tmp_path):
    # 250 one-byte parts: URLs come in batches of 100, 100 and 50.
    p = tmp_path / "many.bin"
    p.write_bytes(b"x" * 250)
    service.route("POST", SESSION, {"json": {"uploadId": "u1", "partSize": 1}})
    service.route("POST", U1 + "/part-urls", *[part_urls(service, range(a, min(a + 100, 251))) for a in (1, 101, 201)])
    service.route("PUT", "/store/", {"headers": [["ETag", "e"]]}, prefix=True)
    service.route("POST", U1 + "/complete", {"json": {}})
    client.upload_model_artifact_session("m1", 7, str(p))
    batches = [json.loads(r["body"])["partNumbers"] for r in service.requests() if r["path"].endswith("/part-urls")]
    assert batches == [list(range(1, 101)), list(range(101, 201)), list(range(201, 251))]


# ---- refusals before and at the create step -----------------------------------------

@pytest.mark.parametrize("name, content, kwargs, message", [
    ("empty.bin", b"", {}, "bytes_expected must be greater than 0"),
    ("weights..bin", DATA, {}, "file_name must be a bare name without path separators or '..'"),
    ("back\\slash.bin", DATA, {}, "file_name must be a bare name without path separators or '..'"),
    ("w.bin", DATA, {"file_category": 0}, CATEGORY),
    ("w.bin", DATA, {"file_category": 6}, CATEGORY),
])
def test_create_refusals_send_nothing(service, client, tmp_path, name, content, kwargs, message):
    p = tmp_path / name
    p.write_bytes(content)
    with pytest.raises(ValueError) as info:
        client.upload_model_artifact_session("m1", 7, str(p), **kwargs)
    assert str(info.value) == message
    assert calls(service) == []


def test_missing_file(service, client, tmp_path):
    missing = str(tmp_path / "nope.bin")
    with pytest.raises(ValueError) as info:
        client.upload_model_artifact_session("m1", 7, missing)
    assert str(info.value) == f"Cannot read file {missing}: No such file or directory (os error 2)"
    assert calls(service) == []


def test_without_login_fails_at_create_after_hashing(service, artifact, tmp_path):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError) as info:
        c.upload_model_artifact_session("m1", 7, str(artifact), checksum=True)
    assert str(info.value) == NOT_AUTH
    assert service.requests() == []


def test_path_without_final_name_uploads_as_artifact_bin(service, client, tmp_path):
    (tmp_path / "d").mkdir()
    service.route("POST", SESSION, {"status": 400, "json": {"detail": "no"}})
    with pytest.raises(ValueError) as info:
        client.upload_model_artifact_session("m1", 7, str(tmp_path / "d" / ".."))
    assert str(info.value) == "HTTP 400 Bad Request: no"
    assert json.loads(body_of(service, "POST", SESSION))["fileName"] == "artifact.bin"


@pytest.mark.parametrize("answer, message", [
    ({"status": 429, "json": {"detail": "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT"}},
     "RuntimeError: HTTP 429 Too Many Requests: MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT "
     "(server busy \u2014 retry after Retry-After / retryAfterSeconds)" + ADMISSION_HINT),
    ({"status": 503, "json": {"detail": "MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT"}},
     "ValueError: HTTP 503 Service Unavailable: MODEL_ARTIFACT_UPLOAD_ADMISSION_LIMIT" + ADMISSION_HINT),
])
def test_no_free_slot_without_waiting(service, client, artifact, answer, message):
    service.route("POST", SESSION, answer)
    with pytest.raises(RuntimeError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact), wait_for_slot=False)
    assert str(info.value) == message
    assert calls(service) == [("POST", SESSION)]


@pytest.mark.parametrize("answer, exc, message, aborted", [
    ({"status": 400, "json": {"detail": "bad"}}, ValueError, "HTTP 400 Bad Request: bad", False),
    ({"json": {"partSize": 4}}, ValueError, "Upload session response has no uploadId", False),
    ({"json": {"uploadId": 5, "partSize": 4}}, ValueError, "Upload session response has no uploadId", False),
    ({"json": {"uploadId": "u1"}}, ValueError, "Upload session response has no usable partSize", False),
    ({"json": {"uploadId": "u1", "partSize": 0}}, ValueError, "Upload session response has no usable partSize",
     False),
    ({"json": {"uploadId": "u1", "partSize": 4.0}}, ValueError, "Upload session response has no usable partSize",
     False),
])
def test_unusable_create_answers(service, client, artifact, tmp_path, answer, exc, message, aborted):
    service.route("POST", SESSION, answer)
    with pytest.raises(exc) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact))
    assert str(info.value) == message
    assert calls(service) == [("POST", SESSION)]
    assert leftover_checkpoints(tmp_path) == []


# ---- failures of the part phase ----------------------------------------------------

def test_failed_part_aborts_the_session_and_drops_the_checkpoint(service, client, artifact, tmp_path):
    session_routes(service)
    service.route("PUT", "/store/2", {"status": 403, "body": "denied"})
    with pytest.raises(RuntimeError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact), max_retries=0)
    assert str(info.value) == "Part 2 of 3 failed after 1 attempts: RuntimeError: Part upload failed with HTTP 403"
    assert calls(service) == [("POST", SESSION), ("POST", U1 + "/part-urls"), ("PUT", "/store/1"),
                              ("PUT", "/store/2"), ("DELETE", U1)]
    assert leftover_checkpoints(tmp_path) == []


def test_part_answer_whose_length_cannot_frame_its_body_fails_the_part(service, client, artifact, tmp_path):
    session_routes(service)
    length = "100000000000000000000000"
    service.route("PUT", "/store/2", {"headers": [["ETag", '"e2"']], "body": "stored", "announce": length})
    with pytest.raises(RuntimeError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact), max_retries=0)
    assert str(info.value) == ("Part 2 of 3 failed after 1 attempts: RuntimeError: Part upload request failed: "
                               "error sending request: invalid Content-Length: " + length)
    assert calls(service) == [("POST", SESSION), ("POST", U1 + "/part-urls"), ("PUT", "/store/1"),
                              ("PUT", "/store/2"), ("DELETE", U1)]
    assert leftover_checkpoints(tmp_path) == []


@pytest.mark.parametrize("urls, exc, message", [
    ({"json": {"parts": [{"partNumber": 2, "url": "http://127.0.0.1:1/x"}]}}, ValueError,
     "No presigned URL returned for part 1"),
    ({"json": {"parts": [{"partNumber": "1", "url": "http://127.0.0.1:1/x"}]}}, ValueError,
     "No presigned URL returned for part 1"),
    ({"json": {"urls": []}}, ValueError, "No presigned URL returned for part 1"),
    ({"status": 409, "json": {"detail": "closed"}}, RuntimeError, "HTTP 409 Conflict: closed"),
])
def test_part_url_failures_are_not_retried(service, client, artifact, tmp_path, urls, exc, message):
    session_routes(service)
    service.route("POST", U1 + "/part-urls", urls)
    with pytest.raises(exc) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact))
    assert str(info.value) == message
    assert calls(service) == [("POST", SESSION), ("POST", U1 + "/part-urls"), ("DELETE", U1)]


def test_progress_callback_failure_ends_the_upload(service, client, artifact, tmp_path):
    session_routes(service)
    seen = []

    def on_progress(sent, total, percent):
        seen.append(sent)
        if sent == 8:
            raise KeyError("stop here")

    with pytest.raises(KeyError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact), on_progress=on_progress)
    assert info.value.args == ("stop here",)
    assert seen == [4, 8]
    assert calls(service)[-2:] == [("PUT", "/store/2"), ("DELETE", U1)]
    assert leftover_checkpoints(tmp_path) == []


def test_failed_complete_is_raised_and_drops_the_checkpoint(service, client, artifact, tmp_path):
    session_routes(service, complete={"status": 500, "json": {"detail": "assembly failed"}})
    with pytest.raises(ValueError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact))
    assert str(info.value) == "HTTP 500 Internal Server Error: assembly failed"
    assert ("DELETE", U1) not in calls(service)
    assert leftover_checkpoints(tmp_path) == []


def test_file_shortened_after_create(service, client, artifact):
    session_routes(service)

    def shrink(*args):
        artifact.write_bytes(b"0123")

    with pytest.raises(OSError) as info:
        client.upload_model_artifact_session("m1", 7, str(artifact), on_progress=shrink)
    assert type(info.value) is OSError
    assert str(info.value) == f"Failed to read part 2 of {artifact}: failed to fill whole buffer"
    assert calls(service)[-1] == ("DELETE", U1)


# ---- resuming -------------------------------------------------------------------------

def write_checkpoint(cache, artifact, text):
    path = checkpoint_path(cache, "m1", 7, artifact)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def test_resume_sends_only_the_missing_parts(service, client, artifact, tmp_path):
    session_routes(service)
    service.route("GET", U1, {"json": {"status": "PENDING", "partSize": 4}})
    write_checkpoint(tmp_path / "cache", artifact,
                     checkpoint_text(artifact, parts=[(2, "old2"), (1, "e1"), (2, "e2")]))
    progress = []
    client.upload_model_artifact_session("m1", 7, str(artifact), checksum=True,
                                         on_progress=lambda *a: progress.append(a))
    assert calls(service) == [("GET", U1), ("POST", U1 + "/part-urls"), ("PUT", "/store/3"),
                              ("POST", U1 + "/complete")]
    assert body_of(service, "POST", U1 + "/part-urls") == b'{"partNumbers":[3]}'
    assert json.loads(body_of(service, "POST", U1 + "/complete"))["parts"] == [
        {"etag": "e1", "partNumber": 1}, {"etag": "e2", "partNumber": 2}, {"etag": "e3", "partNumber": 3}]
    assert progress == [(10, 10, 100)]
    assert leftover_checkpoints(tmp_path) == []


FRESH = object()  # a checkpoint of the file as it is
CHANGED = object()  # a checkpoint of an older state of the file


@pytest.mark.parametrize("record, session, asked, kept", [
    ({"part_size": 4}, {"json": {"status": "completed", "partSize": 4}}, True, False),
    ({"part_size": 4}, {"json": {"partSize": 4}}, True, False),
    ({"part_size": 4}, {"json": {"status": "pending", "partSize": 8}}, True, False),
    ({"part_size": 4}, {"json": {"status": "pending", "partSize": 4.0}}, True, False),
    ({"part_size": 4}, {"status": 404, "json": {"detail": "gone"}}, True, True),
    ({"part_size": 4}, {"body": "not json"}, True, True),
    ({"part_size": 0}, None, False, False),
    ({"part_size": 4, "bytes": 11}, None, False, False),
    ("truncated", None, False, True),
    ("extra-key", {"json": {"status": "completed", "partSize": 4}}, True, False),
])
def test_resume_decision(service, client, artifact, tmp_path, record, session, asked, kept):
    # The create step is refused, so what the decision did to the checkpoint stays visible.
    service.route("POST", SESSION, {"status": 400, "json": {"detail": "stop"}})
    if session:
        service.route("GET", U1, session)
    full = checkpoint_text(artifact, parts=[(1, "e1")])
    if record == "truncated":
        text = full[:-5]
    elif record == "extra-key":
        text = full[:-1] + ',"note":{"a":[1,2]}}'
    else:
        text = json.loads(full)
        text.update(record)
        text = json.dumps(text, separators=(",", ":"))
    path = write_checkpoint(tmp_path / "cache", artifact, text)
    with pytest.raises(ValueError, match="^HTTP 400 Bad Request: stop$"):
        client.upload_model_artifact_session("m1", 7, str(artifact))
    assert (("GET", U1) in calls(service)) == asked
    assert calls(service)[-1] == ("POST", SESSION)
    assert path.exists() == kept
    if kept:
        assert path.read_text() == text


def test_resume_false_leaves_the_checkpoint_unread_then_overwrites_it(service, client, artifact, tmp_path):
    session_routes(service, parts=3)
    service.route("POST", U1 + "/complete", {"status": 400, "json": {"detail": "stop"}})
    old = checkpoint_text(artifact, upload_id="old", parts=[(1, "x")])
    path = write_checkpoint(tmp_path / "cache", artifact, old)
    seen = []
    with pytest.raises(ValueError):
        client.upload_model_artifact_session("m1", 7, str(artifact), resume=False,
                                             on_progress=lambda *a: seen.append(path.read_text()))
    assert ("GET", SESSION + "/old") not in calls(service)
    assert seen[0] == checkpoint_text(artifact, parts=[(1, "e1")])


def test_same_file_to_two_inferences_uses_two_checkpoints(tmp_path, artifact):
    cache = tmp_path / "cache"
    paths = {checkpoint_path(cache, m, i, artifact) for m, i in [("m1", 7), ("m1", 8), ("m2", 7)]}
    assert len(paths) == 3


def test_unwritable_cache_still_uploads(service, client, artifact, tmp_path, monkeypatch):
    blocker = tmp_path / "not-a-dir"
    blocker.write_bytes(b"")
    monkeypatch.setenv("XDG_CACHE_HOME", str(blocker))
    session_routes(service)
    assert client.upload_model_artifact_session("m1", 7, str(artifact))["fileId"] == "f-9"
    assert blocker.read_bytes() == b""


# ---- the interpreter lock during a part ---------------------------------------------------

def test_part_transfer_releases_the_interpreter_lock(service, client, artifact):
    session_routes(service, parts=1, part_size=16)
    service.route("PUT", "/store/1", {"headers": [["ETag", "e1"]], "hold": "part"})
    outcome = {}

    def upload():
        try:
            outcome["result"] = client.upload_model_artifact_session("m1", 7, str(artifact))
        except Exception as e:  # reported below
            outcome["error"] = e

    worker = threading.Thread(target=upload)
    worker.start()
    try:
        assert service._call("GET", "/__control/held?name=part") == {"held": True}
        # The upload holds a shared borrow: exclusive methods fail, shared ones run.
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            client.set_base_url("http://elsewhere")
        assert client.get_base_url() == service.url
        assert client.get_token() == "tok-1"
    finally:
        service._call("POST", "/__control/release", {"name": "part"})
        worker.join(30)
    assert outcome == {"result": {"fileId": "f-9", "status": "COMPLETED"}}


# ---- several files ---------------------------------------------------------------------------

def plain_route(service, answer=None):
    service.route("POST", FILES, answer or {"json": {"fileId": "plain-1"}}, query="file_category=3")


def plain_uploads(service):
    """File names of the plain uploads, in order."""
    names = []
    for r in service.requests():
        if r["method"] == "POST" and r["path"].startswith(FILES + "?"):
            head = r["body"].split(b"\r\n\r\n", 1)[0].decode()
            names.append(head.split('filename="', 1)[1].split('"', 1)[0])
    return names


@pytest.fixture
def tree(tmp_path):
    """a/{b.bin, c/{d.bin}, e.bin, link.bin -> outside.bin} and z/{config.json, d.bin}."""
    (tmp_path / "outside.bin").write_bytes(b"o")
    a = tmp_path / "a"
    (a / "c").mkdir(parents=True)
    (a / "b.bin").write_bytes(b"b")
    (a / "c" / "d.bin").write_bytes(b"dd")
    (a / "e.bin").write_bytes(b"eee")
    (a / "config.json").write_bytes(b"{}")
    (a / "link.bin").symlink_to(tmp_path / "outside.bin")
    z = tmp_path / "z"
    z.mkdir()
    (z / "config.json").write_bytes(b'{"other": 1}')
    (z / "d.bin").write_bytes(b"other d")
    return tmp_path


def test_directories_expand_in_name_order_first_name_wins(service, client, tree):
    plain_route(service)
    records = client.upload_model_artifacts("m1", 7, [str(tree / "a"), str(tree / "z"), str(tree / "a" / "link.bin")],
                                            skip_existing=False)
    assert plain_uploads(service) == ["b.bin", "d.bin", "config.json", "e.bin", "link.bin"]
    assert [r["path"] for r in records] == [str(tree / "a" / "b.bin"), str(tree / "a" / "c" / "d.bin"),
                                            str(tree / "a" / "config.json"), str(tree / "a" / "e.bin"),
                                            str(tree / "a" / "link.bin")]
    assert records[0] == {"bytes": 1, "fileId": "plain-1", "fileName": "b.bin", "path": str(tree / "a" / "b.bin"),
                          "response": {"fileId": "plain-1"}, "skipped": False, "transport": "sync"}
    assert list(records[0]) == sorted(records[0])
    assert all(r["path"].startswith(str(tree / "a")) for r in records)
    assert ("GET", MANIFEST) not in calls(service)


@pytest.mark.parametrize("paths", [[], None, "EMPTY_DIR"])
def test_nothing_to_upload(service, client, tmp_path, paths):
    if paths == "EMPTY_DIR":
        (tmp_path / "only" / "sub").mkdir(parents=True)
        paths = str(tmp_path / "only")
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 7, paths)
    assert str(info.value) == "No artifact files found in the given paths"
    assert calls(service) == []


def test_missing_path_stops_before_any_request(service, client, tmp_path):
    (tmp_path / "present.bin").write_bytes(b"p")
    missing = str(tmp_path / "missing.bin")
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 7, [missing, str(tmp_path / "present.bin")])
    assert str(info.value) == f"Artifact path does not exist: {missing}"
    assert calls(service) == []


@pytest.mark.parametrize("manifest, size, skipped", [
    ({"json": {"files": [{"fileName": "w.bin", "bytes": 1024}]}}, 1024, True),
    ({"json": {"files": [{"fileName": "w.bin", "bytes": 1024}]}}, 1025, False),
    ({"json": {"files": [{"fileName": "w.bin", "bytes": 1}, {"fileName": "w.bin", "bytes": 1024}]}}, 1024, True),
    ({"json": {"files": [{"fileName": "w.bin", "bytes": 1024.0}]}}, 1024, False),
    ({"json": {"files": {"fileName": "w.bin", "bytes": 1024}}}, 1024, False),
    ({"status": 404, "json": {"detail": "no package"}}, 1024, False),
])
def test_skip_existing_against_the_manifest(service, client, tmp_path, manifest, size, skipped):
    service.route("GET", MANIFEST, manifest)
    plain_route(service)
    p = tmp_path / "w.bin"
    p.write_bytes(b"w" * size)
    [record] = client.upload_model_artifacts("m1", 7, str(p))
    if skipped:
        assert record == {"bytes": size, "fileName": "w.bin", "path": str(p), "skipped": True, "transport": "skipped"}
        assert plain_uploads(service) == []
    else:
        assert record["transport"] == "sync" and record["skipped"] is False
        assert plain_uploads(service) == ["w.bin"]
    assert calls(service)[0] == ("GET", MANIFEST)


def test_session_transport_with_file_progress(service, client, artifact):
    session_routes(service)
    progress = []
    [record] = client.upload_model_artifacts("m1", 7, [str(artifact)], use_session=True, skip_existing=False,
                                             on_progress=lambda *a: progress.append(a))
    assert record == {"bytes": 10, "fileId": "f-9", "fileName": "w.bin", "path": str(artifact),
                      "response": {"fileId": "f-9", "status": "COMPLETED"}, "skipped": False,
                      "transport": "session"}
    assert progress == [("w.bin", 4, 10, 40), ("w.bin", 8, 10, 80), ("w.bin", 10, 10, 100)]
    assert json.loads(body_of(service, "POST", SESSION)) == {
        "bytesExpected": 10, "checksumSha256": hashlib.sha256(DATA).hexdigest(), "fileCategory": 3,
        "fileName": "w.bin"}


class Stop(Exception):
    pass


def stop_at_first_part(name, sent, total, percent):
    raise Stop(name, sent)


@pytest.mark.parametrize("on_progress, exc, message", [
    (stop_at_first_part, Stop, "('w.bin', 4)"),
    (5, TypeError, "the first argument must be callable"),
])
def test_session_progress_failure_ends_the_call_as_raised(service, client, artifact, tmp_path, on_progress, exc,
                                                          message):
    session_routes(service)
    with pytest.raises(exc) as info:
        client.upload_model_artifacts("m1", 7, [str(artifact)], use_session=True, skip_existing=False,
                                      on_progress=on_progress)
    assert type(info.value) is exc
    assert str(info.value) == message
    if exc is Stop:  # the first part went up, then the session was aborted
        assert calls(service)[-2:] == [("PUT", "/store/1"), ("DELETE", U1)]
    else:  # the callback is made before the session starts
        assert calls(service) == []
    assert leftover_checkpoints(tmp_path) == []


def test_small_files_never_call_progress(service, client, artifact):
    plain_route(service, {"json": ["not", "an", "object"]})
    progress = []
    [record] = client.upload_model_artifacts("m1", 7, str(artifact), skip_existing=False,
                                             on_progress=lambda *a: progress.append(a))
    assert progress == []
    assert record["fileId"] is None and record["response"] == ["not", "an", "object"]


@pytest.mark.parametrize("size, checksum, expect_checksum", [
    (536870913, None, True),
    (1073741825, None, False),
    (1073741825, True, True),
])
def test_large_files_go_by_session(service, client, tmp_path, size, checksum, expect_checksum):
    p = tmp_path / "big.bin"
    with open(p, "wb") as f:
        f.truncate(size)  # sparse
    service.route("POST", SESSION, {"status": 400, "json": {"detail": "stop"}})
    with pytest.raises(ValueError, match="^HTTP 400 Bad Request: stop$"):
        client.upload_model_artifacts("m1", 7, str(p), skip_existing=False, checksum=checksum)
    assert calls(service) == [("POST", SESSION)]
    assert ("checksumSha256" in json.loads(body_of(service, "POST", SESSION))) == expect_checksum


def test_failure_ends_the_call_and_later_files_are_not_sent(service, client, tmp_path):
    for i in range(5):
        (tmp_path / "f" / str(i)).mkdir(parents=True)
        (tmp_path / "f" / str(i) / f"{i}.bin").write_bytes(b"x")
    service.route("POST", FILES, {"json": {"fileId": "ok"}}, {"json": {"fileId": "ok"}},
                  {"status": 500, "json": {"detail": "disk full"}}, query="file_category=3")
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 7, str(tmp_path / "f"), skip_existing=False)
    assert str(info.value) == "HTTP 500 Internal Server Error: disk full"
    assert plain_uploads(service) == ["0.bin", "1.bin", "2.bin"]


def test_empty_file_by_session(service, client, tmp_path):
    (tmp_path / "e.bin").write_bytes(b"")
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 7, str(tmp_path / "e.bin"), use_session=True, skip_existing=False)
    assert str(info.value) == "bytes_expected must be greater than 0"
    assert calls(service) == []


def test_bad_category_matters_only_for_files_sent(service, client, artifact):
    service.route("GET", MANIFEST, {"json": {"files": [{"fileName": "w.bin", "bytes": 10}]}})
    assert client.upload_model_artifacts("m1", 7, str(artifact), file_category=9)[0]["transport"] == "skipped"
    with pytest.raises(ValueError) as info:
        client.upload_model_artifacts("m1", 7, str(artifact), file_category=9, skip_existing=False)
    assert str(info.value) == CATEGORY
