import json
import os
import re

import pytest

from velta_vox import VeltaVoxClient

from test_client import logged_in

M = "/model-micro-services/v2/models"
FILES = M + "/inferences/files"
CONFIG = "/user-micro-services/v2/system/config/"
NOT_AUTH = "Not authenticated. Call connect() first."
ANSWER = {"z": [1, "\u00e9", None], "a": {"y": 2.5, "b": True}}
ZIP_HINT = (" Hint: this package is too large for a single zip \u2014 use "
            "download_model_inference_artifacts_package().")
CATEGORY_MESSAGE = "file_category must be 1\u20135 (1 Training, 2 Inference, 3 Model, 4 Data, 5 Other)"


def calls(service):
    """(method, path, body) of every request after the login."""
    return [(r["method"], r["path"], r["body"]) for r in service.requests()[1:]]


# ---- the model service rows ------------------------------------------------------

REQUESTS = [
    # models
    (lambda c: c.create_model({"b": 1, "a": "\u00e9"}, check_tags=False), "POST", M, b'{"b": 1, "a": "\\u00e9"}'),
    (lambda c: c.create_model("text", False), "POST", M, b'"text"'),
    (lambda c: c.get_model("m-1"), "GET", M + "/m-1", None),
    (lambda c: c.get_model("a/b"), "GET", M + "/a/b", None),
    (lambda c: c.update_model("m-1", None), "PUT", M + "/m-1", b"null"),
    (lambda c: c.update_model(model_id="m-1", update=[1, 2.5, True]), "PUT", M + "/m-1", b"[1, 2.5, true]"),
    (lambda c: c.delete_model("m-1"), "DELETE", M + "/m-1", None),
    (lambda c: c.delete_model("m-1", remark="old"), "DELETE", M + "/m-1", None),
    (lambda c: c.filter_models(), "GET", M + "/filter?page=1&size=20", None),
    (lambda c: c.filter_models(0, -1), "GET", M + "/filter?page=0&size=-1", None),
    (lambda c: c.filter_models(search="a b&c"), "GET", M + "/filter?page=1&size=20&search=a%20b%26c", None),
    (lambda c: c.filter_models(search=""), "GET", M + "/filter?page=1&size=20&search=", None),
    (lambda c: c.filter_models(2, 5, "\u00e9-._~"), "GET", M + "/filter?page=2&size=5&search=%C3%A9-._~", None),
    (lambda c: c.get_model_history("m-1"), "GET", M + "/history/m-1", None),
    # versions
    (lambda c: c.list_model_versions("m-1"), "GET", M + "/versions/m-1", None),
    (lambda c: c.create_model_version("m-1", {"versionNo": "1.0"}), "POST", M + "/versions/m-1",
     b'{"versionNo": "1.0"}'),
    (lambda c: c.get_model_version("m-1", 3), "GET", M + "/versions/m-1/3", None),
    (lambda c: c.update_model_version("m-1", -3, {}), "PUT", M + "/versions/m-1/-3", b"{}"),
    (lambda c: c.delete_model_version("m-1", 3), "DELETE", M + "/versions/m-1/3", None),
    (lambda c: c.get_model_version_inference("m-1", 3), "GET", M + "/versions/inference/m-1/3", None),
    # pipelines
    (lambda c: c.list_model_pipelines("m-1"), "GET", M + "/pipelines/m-1", None),
    (lambda c: c.get_model_pipeline("m-1", 3), "GET", M + "/pipelines/m-1/3", None),
    (lambda c: c.create_model_pipeline("m-1", 3, {"steps": []}), "POST", M + "/pipelines/m-1/3", b'{"steps": []}'),
    (lambda c: c.update_model_pipeline("m-1", 3, {"steps": [1]}), "PUT", M + "/pipelines/m-1/3",
     b'{"steps": [1]}'),
    (lambda c: c.delete_model_pipeline("m-1", 3), "DELETE", M + "/pipelines/m-1/3", None),
    (lambda c: c.validate_model_pipeline("m-1", 3), "POST", M + "/pipelines/m-1/3/validate", None),
    # inferences, metrics, schemas
    (lambda c: c.list_model_inferences("m-1"), "GET", M + "/inferences/m-1", None),
    (lambda c: c.create_model_inference("m-1", {"x": "q\""}), "POST", M + "/inferences/m-1", b'{"x": "q\\""}'),
    (lambda c: c.update_model_inference("m-1", 9, {"y": 1}), "PUT", M + "/inferences/m-1/9", b'{"y": 1}'),
    (lambda c: c.list_inference_metrics(), "GET", M + "/inference-metrics", None),
    (lambda c: c.list_inference_schema_types(), "GET", M + "/inference-schemas/types", None),
    (lambda c: c.get_inference_schema_type(4), "GET", M + "/inference-schemas/types/4", None),
    (lambda c: c.get_model_inference_schema("m-1"), "GET", M + "/m-1/inference-schema", None),
    (lambda c: c.update_model_inference_schema("m-1", {"kind": "k"}), "PUT", M + "/m-1/inference-schema",
     b'{"kind": "k"}'),
    (lambda c: c.delete_model_inference_schema("m-1"), "DELETE", M + "/m-1/inference-schema", None),
    (lambda c: c.get_model_inference_schema_history("m-1"), "GET", M + "/m-1/inference-schema/history?limit=50",
     None),
    (lambda c: c.get_model_inference_schema_history("m-1", 0), "GET", M + "/m-1/inference-schema/history?limit=0",
     None),
    (lambda c: c.validate_inference_result("m-1", {"z": [1, 2], "a": {"q": None}}), "POST",
     M + "/m-1/inference-schema/validate", b'{"inferenceResult":{"a":{"q":null},"z":[1,2]}}'),
    (lambda c: c.validate_inference_result("m-1", "s"), "POST", M + "/m-1/inference-schema/validate",
     b'{"inferenceResult":"s"}'),
    # artifact manifests
    (lambda c: c.get_model_version_artifacts_package("m-1", 3), "GET", M + "/versions/m-1/3/artifacts/package",
     None),
    (lambda c: c.get_model_inference_artifacts_package("m-1", 9), "GET", M + "/inferences/m-1/9/package", None),
]


@pytest.mark.parametrize("call, method, path, body", REQUESTS)
def test_request_sent_and_answer_returned(service, call, method, path, body):
    c = logged_in(service)
    service.route(method, path.partition("?")[0], {"json": ANSWER})
    result = call(c)
    assert result == ANSWER
    assert list(result) == ["a", "z"]
    r = service.last_request()
    assert (r["method"], r["path"], r["body"]) == (method, path, body or b"")
    assert r["header_map"]["authorization"] == "Bearer tok-1"
    assert r["header_map"]["content-type"] == "application/json"
    assert len(service.requests()) == 2


@pytest.mark.parametrize("status, answer, exc, message", [
    (404, {"json": {"detail": "no model"}}, ValueError, "HTTP 404 Not Found: no model"),
    (409, {"json": {"detail": "busy"}}, RuntimeError, "HTTP 409 Conflict: busy"),
    (204, {"body": ""}, ValueError, "Failed to parse response: "),
])
def test_failed_answers_pass_through(service, status, answer, exc, message):
    c = logged_in(service)
    service.route("DELETE", M + "/m-1", {"status": status, **answer})
    with pytest.raises(exc) as info:
        c.delete_model("m-1")
    assert str(info.value).startswith(message)


# ---- what happens before anything is sent ----------------------------------------

class NotJson:
    pass


@pytest.mark.parametrize("login, call, exc, message", [
    (False, lambda c: c.get_model("m-1"), PermissionError, NOT_AUTH),
    (False, lambda c: c.filter_models(search="x"), PermissionError, NOT_AUTH),
    (False, lambda c: c.create_model({"name": "x"}, check_tags=False), PermissionError, NOT_AUTH),
    # json.dumps runs before the token check
    (False, lambda c: c.update_model("m-1", NotJson()), TypeError, "Object of type NotJson is not JSON serializable"),
    (False, lambda c: c.validate_inference_result("m-1", {"v": float("nan")}), ValueError,
     "inference_result must be JSON: "),
    (True, lambda c: c.validate_inference_result("m-1", [float("inf")]), ValueError,
     "inference_result must be JSON: "),
    # the tag check runs before the token check
    (False, lambda c: c.create_model({"name": "x"}), ValueError,
     'Missing type field (tried ["mlModelType", "modelType", "ml_model_type", "model_type"]) '
     "for ML tag validation"),
    (True, lambda c: c.create_model({"mlModelType": None, "modelTags": "a"}), ValueError,
     'Missing type field (tried ["mlModelType", "modelType", "ml_model_type", "model_type"]) '
     "for ML tag validation"),
    # argument conversion
    (True, lambda c: c.get_model_version("m-1", 2 ** 31), OverflowError, ""),
    (True, lambda c: c.get_model_version("m-1", "1"), TypeError, "argument 'version_id': "),
    (True, lambda c: c.create_model({}, check_tags=None), TypeError, "argument 'check_tags': "),
    (True, lambda c: c.get_model(5), TypeError, "argument 'model_id': "),
])
def test_refused_before_sending(service, login, call, exc, message):
    c = logged_in(service) if login else VeltaVoxClient(service.url, "ada", "pw")
    before = len(service.requests())
    with pytest.raises(exc) as info:
        call(c)
    assert str(info.value).startswith(message)
    assert len(service.requests()) == before


MODEL_CATALOGUE = [{"displayValue": "Image Classification"}, {"displayValue": "Object Detection"}]


@pytest.mark.parametrize("model, type_id", [
    ({"mlModelType": 1, "mlModelTags": "Image Classification,mine"}, 1),
    ({"model_type": " 2 ", "modelType": "x", "model_tags": "object detection"}, 2),
    ({"ml_model_type": 3, "mlModelTags": 7, "ml_model_tags": "Image Classification"}, 3),
])
def test_create_model_checks_tags_then_posts(service, model, type_id):
    c = logged_in(service)
    service.route("GET", CONFIG + f"dataset_tags_{type_id}", {"json": MODEL_CATALOGUE})
    service.route("POST", M, {"json": {"mlModelId": "m-9"}})
    assert c.create_model(model) == {"mlModelId": "m-9"}
    assert calls(service) == [("GET", CONFIG + f"dataset_tags_{type_id}", b""),
                              ("POST", M, json.dumps(model).encode())]


@pytest.mark.parametrize("tags, catalogue, message", [
    ("mine,Image Classification", MODEL_CATALOGUE, "The first tag must be a predefined ML tag for this type"),
    ("Image Classification", [], "No predefined ML tags found for type_id=1 (system config dataset_tags_1)"),
])
def test_create_model_tag_refusals_create_nothing(service, tags, catalogue, message):
    c = logged_in(service)
    service.route("GET", CONFIG + "dataset_tags_1", {"json": catalogue})
    with pytest.raises(ValueError) as info:
        c.create_model({"mlModelType": 1, "mlModelTags": tags})
    assert str(info.value).startswith(message)
    assert [r["path"] for r in service.requests()[1:]] == [CONFIG + "dataset_tags_1"]


# ---- inference file upload ---------------------------------------------------------

def multipart_file(request):
    """(field name, file name, content) of the one file part of a multipart body."""
    body = request["body"]
    head, _, rest = body.partition(b"\r\n\r\n")
    disposition = head.decode()
    field = re.search(r'name="([^"]*)"', disposition).group(1)
    filename = re.search(r'filename="([^"]*)"', disposition).group(1)
    boundary = body.split(b"\r\n", 1)[0]
    return field, filename, rest[: rest.rindex(b"\r\n" + boundary)]


@pytest.fixture
def artifact(tmp_path):
    path = tmp_path / "data" / "out" / "result.json"
    path.parent.mkdir(parents=True)
    path.write_bytes(b'{"acc": 1}\x00\xff')
    return path


@pytest.mark.parametrize("kwargs, method, category", [
    ({}, "POST", 2),
    ({"file_category": 5}, "POST", 5),
    ({"file_category": 1, "replace": True}, "PATCH", 1),
    ({"use_session": False, "replace": False}, "POST", 2),
])
def test_plain_inference_file_upload(service, artifact, kwargs, method, category):
    c = logged_in(service)
    service.route(method, FILES + "/m-1/9", {"json": {"fileId": "f-1"}})
    assert c.upload_model_inference_file("m-1", 9, str(artifact), **kwargs) == {"fileId": "f-1"}
    r = service.last_request()
    assert (r["method"], r["path"]) == (method, f"{FILES}/m-1/9?file_category={category}")
    assert multipart_file(r) == ("file", "result.json", artifact.read_bytes())
    assert r["header_map"]["authorization"] == "Bearer tok-1"


@pytest.mark.parametrize("category, path, message", [
    (0, "missing.bin", CATEGORY_MESSAGE),
    (6, "missing.bin", CATEGORY_MESSAGE),
    (None, "missing.bin", "Cannot read file missing.bin: No such file or directory (os error 2)"),
    (None, "{dir}", "Cannot read file {dir}: Is a directory (os error 21)"),
    (None, "{dir}\x00x", "Cannot read file {dir}\x00x: file name contained an unexpected NUL byte"),
])
def test_inference_file_refusals(service, tmp_path, category, path, message):
    c = logged_in(service)
    path = path.format(dir=tmp_path)
    with pytest.raises(ValueError) as info:
        c.upload_model_inference_file("m-1", 9, path, category)
    assert str(info.value) == message.format(dir=tmp_path)
    assert calls(service) == []


def test_inference_file_without_login_reads_then_refuses(service, artifact):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError, match="^" + re.escape(NOT_AUTH) + "$"):
        c.upload_model_inference_file("m-1", 9, str(artifact))
    with pytest.raises(ValueError, match="^Cannot read file "):
        c.upload_model_inference_file("m-1", 9, str(artifact) + ".missing")
    assert service.requests() == []


def route_session(service, model_id="m-1", inference_id=9):
    """A session upload of a small file: one part to the fake object storage."""
    base = f"{FILES}/{model_id}/{inference_id}/upload-session"
    service.route("POST", base, {"json": {"uploadId": "up-1", "partSize": 1 << 20}})
    service.route("POST", base + "/up-1/part-urls",
                  {"json": {"parts": [{"partNumber": 1, "url": service.url + "/storage/part-1"}]}})
    service.route("PUT", "/storage/part-1", {"status": 200, "headers": [["ETag", '"etag-1"']], "body": ""})
    service.route("POST", base + "/up-1/complete", {"json": {"fileId": "f-big", "status": "COMPLETED"}})
    return base


@pytest.mark.parametrize("status, detail", [
    (413, "too big"),
    (400, "use_velta_vox for this size"),
])
def test_plain_refusal_for_size_retries_through_a_session(service, artifact, status, detail):
    c = logged_in(service)
    service.route("POST", FILES + "/m-1/9", {"status": status, "json": {"detail": detail}})
    base = route_session(service)
    assert c.upload_model_inference_file("m-1", 9, str(artifact)) == {"fileId": "f-big", "status": "COMPLETED"}
    sent = calls(service)
    assert [(m, p) for m, p, _ in sent] == [
        ("POST", FILES + "/m-1/9?file_category=2"), ("POST", base), ("POST", base + "/up-1/part-urls"),
        ("PUT", "/storage/part-1"), ("POST", base + "/up-1/complete")]
    size = artifact.stat().st_size
    assert json.loads(sent[1][2]) == {"bytesExpected": size, "fileCategory": 2, "fileName": "result.json"}
    assert sent[3][2] == artifact.read_bytes()


def test_session_when_asked_ignores_replace(service, artifact):
    c = logged_in(service)
    base = route_session(service)
    result = c.upload_model_inference_file("m-1", 9, str(artifact), 4, replace=True, use_session=True)
    assert result["fileId"] == "f-big"
    sent = calls(service)
    assert sent[0][:2] == ("POST", base)
    assert json.loads(sent[0][2])["fileCategory"] == 4
    assert all(m != "PATCH" for m, _, _ in sent)


@pytest.mark.parametrize("use_session, status, detail, exc, message", [
    (False, 413, "too big", ValueError, "HTTP 413 Payload Too Large: too big"),
    (None, 400, "bad file", ValueError, "HTTP 400 Bad Request: bad file"),
    (None, 409, "exists", RuntimeError, "HTTP 409 Conflict: exists"),
])
def test_other_plain_failures_are_raised(service, artifact, use_session, status, detail, exc, message):
    c = logged_in(service)
    service.route("POST", FILES + "/m-1/9", {"status": status, "json": {"detail": detail}})
    route_session(service)
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        c.upload_model_inference_file("m-1", 9, str(artifact), use_session=use_session)
    assert len(calls(service)) == 1


# ---- artifact downloads --------------------------------------------------------------

ZIPS = [
    (lambda c, dest: c.download_model_version_artifacts("m-1", 3, dest), M + "/versions/m-1/3/artifacts/zip"),
    (lambda c, dest: c.download_model_inference_artifacts("m-1", 9, dest), FILES + "/m-1/9/zip"),
]


@pytest.mark.parametrize("call, path", ZIPS)
def test_zip_download_writes_the_body(service, tmp_path, call, path):
    c = logged_in(service)
    service.route("GET", path, {"body_b64": "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA=="})
    dest = tmp_path / "new" / "dir" / "a.zip"
    assert call(c, str(dest)) == str(dest)
    assert dest.read_bytes() == b"PK\x05\x06" + b"\x00" * 18
    assert service.last_request()["path"] == path
    # an existing file is replaced
    service.route("GET", path, {"body": "second"})
    assert call(c, str(dest)) == str(dest)
    assert dest.read_bytes() == b"second"


@pytest.mark.parametrize("status, detail, exc, message", [
    (409, "too big", RuntimeError, "RuntimeError: HTTP 409 Conflict: too big" + ZIP_HINT),
    (400, "package_too_large_for_zip", RuntimeError,
     "ValueError: HTTP 400 Bad Request: package_too_large_for_zip" + ZIP_HINT),
    (404, "gone", ValueError, "HTTP 404 Not Found: gone"),
])
@pytest.mark.parametrize("call, path", ZIPS)
def test_zip_download_failures(service, tmp_path, call, path, status, detail, exc, message):
    c = logged_in(service)
    service.route("GET", path, {"status": status, "json": {"detail": detail}})
    with pytest.raises(exc) as info:
        call(c, str(tmp_path / "a.zip"))
    assert str(info.value) == message
    assert not (tmp_path / "a.zip").exists()


@pytest.mark.parametrize("redirect, query", [(False, ""), (True, "?redirect=true")])
def test_single_artifact_download(service, tmp_path, monkeypatch, redirect, query):
    c = logged_in(service)
    service.route("GET", FILES + "/m-1/9/f/1", {"body": "weights"})
    monkeypatch.chdir(tmp_path)
    assert c.download_model_inference_artifact_file("m-1", 9, "f/1", "w.bin", redirect) == "w.bin"
    assert (tmp_path / "w.bin").read_bytes() == b"weights"
    assert service.last_request()["path"] == FILES + "/m-1/9/f/1" + query


def test_single_artifact_download_gets_no_hint(service, tmp_path):
    c = logged_in(service)
    service.route("GET", FILES + "/m-1/9/f1", {"status": 409, "json": {"detail": "PACKAGE_TOO_LARGE_FOR_ZIP"}})
    with pytest.raises(RuntimeError, match="^HTTP 409 Conflict: PACKAGE_TOO_LARGE_FOR_ZIP$"):
        c.download_model_inference_artifact_file("m-1", 9, "f1", str(tmp_path / "x"))


@pytest.mark.parametrize("call, message", [
    (lambda c, d: c.download_model_inference_artifact_file("m-1", 9, "f1", d + "/x.bin"),
     "Failed to create parent dir for {}/x.bin: File exists (os error 17)"),
    (lambda c, d: c.download_model_inference_artifacts_package("m-1", 9, d + "/out"),
     "Failed to create {}/out: Not a directory (os error 20)"),
])
def test_download_below_a_file_fails(service, tmp_path, call, message):
    c = logged_in(service)
    service.route("GET", FILES + "/m-1/9/f1", {"body": "x"})
    service.route("GET", M + "/inferences/m-1/9/package", {"json": {"files": [{"fileId": "f1"}]}})
    plain = tmp_path / "plain"
    plain.write_text("")
    with pytest.raises(OSError) as info:
        call(c, str(plain))
    assert type(info.value) is OSError
    assert str(info.value) == message.format(plain)


PACKAGE = M + "/inferences/m-1/9/package"


def route_files(service, **bodies):
    for file_id, body in bodies.items():
        service.route("GET", f"{FILES}/m-1/9/{file_id}", {"body": body})


def test_package_download_fetches_each_file(service, tmp_path):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"json": {"files": [
        {"fileId": "f1", "fileName": "a/b/c.bin", "bytes": 3},
        {"fileId": "f2", "fileName": "c.bin"},
        {"fileId": "f3"},
        {"fileId": "f4", "fileName": 7},
    ]}})
    route_files(service, f1="one", f2="two", f3="three", f4="four")
    dest = tmp_path / "out"
    written = c.download_model_inference_artifacts_package("m-1", 9, str(dest), redirect=True)
    assert written == [str(dest / "c.bin"), str(dest / "c.bin"), str(dest / "f3"), str(dest / "f4")]
    assert (dest / "c.bin").read_bytes() == b"two"
    assert (dest / "f3").read_bytes() == b"three"
    assert [r["path"] for r in service.requests()[1:]] == [
        PACKAGE] + [f"{FILES}/m-1/9/f{i}?redirect=true" for i in range(1, 5)]


@pytest.mark.parametrize("manifest_answer", [
    {"status": 404, "json": {"detail": "no package routes"}},
    {"status": 500, "json": {"detail": "model not found"}},
    {"json": {"legacySingleZip": True, "files": [{"fileId": "f1"}]}},
])
def test_package_download_falls_back_to_the_zip(service, tmp_path, manifest_answer):
    c = logged_in(service)
    service.route("GET", PACKAGE, manifest_answer)
    service.route("GET", FILES + "/m-1/9/zip", {"body": "zip"})
    dest = tmp_path / "out"
    assert c.download_model_inference_artifacts_package("m-1", 9, str(dest)) == [
        str(dest / "inference_9_artifacts.zip")]
    assert (dest / "inference_9_artifacts.zip").read_bytes() == b"zip"


def test_package_fallback_zip_keeps_its_hint(service, tmp_path):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"status": 404, "json": {"detail": "x"}})
    service.route("GET", FILES + "/m-1/9/zip", {"status": 409, "json": {"detail": "big"}})
    with pytest.raises(RuntimeError) as info:
        c.download_model_inference_artifacts_package("m-1", 9, str(tmp_path))
    assert str(info.value) == "RuntimeError: HTTP 409 Conflict: big" + ZIP_HINT


@pytest.mark.parametrize("legacy", ["true", 1])
def test_only_json_true_means_single_zip(service, tmp_path, legacy):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"json": {"legacySingleZip": legacy, "files": [{"fileId": "f1"}]}})
    route_files(service, f1="one")
    assert c.download_model_inference_artifacts_package("m-1", 9, str(tmp_path)) == [str(tmp_path / "f1")]


@pytest.mark.parametrize("manifest, message", [
    ({"files": []}, "Artifact package manifest lists no files"),
    ({"files": {"fileId": "f1"}}, "Artifact package manifest lists no files"),
    ({}, "Artifact package manifest lists no files"),
    ([1], "Artifact package manifest lists no files"),
])
def test_empty_manifest_creates_nothing(service, tmp_path, manifest, message):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"json": manifest})
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        c.download_model_inference_artifacts_package("m-1", 9, str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("second, message", [
    ({"fileName": "b.bin"}, "Artifact package entry is missing fileId"),
    ({"fileId": 5}, "Artifact package entry is missing fileId"),
    ({"fileId": "../../evil", "fileName": ".."}, "Artifact package entry ../../evil has no usable file name"),
])
def test_bad_entry_stops_after_earlier_files(service, tmp_path, second, message):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"json": {"files": [{"fileId": "f1", "fileName": "a.bin"}, second,
                                                      {"fileId": "f3"}]}})
    route_files(service, f1="one", f3="three")
    service.route("GET", FILES + "/m-1/9/../../evil", {"body": "evil"})
    dest = tmp_path / "dl" / "deep" / "out"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        c.download_model_inference_artifacts_package("m-1", 9, str(dest))
    assert sorted(p.name for p in (tmp_path / "dl").rglob("*") if p.is_file()) == ["a.bin"]
    assert (dest / "a.bin").read_bytes() == b"one"


def test_package_download_stops_at_a_failed_file(service, tmp_path):
    c = logged_in(service)
    service.route("GET", PACKAGE, {"json": {"files": [{"fileId": "f1"}, {"fileId": "f2"}, {"fileId": "f3"}]}})
    route_files(service, f1="one", f3="three")
    service.route("GET", FILES + "/m-1/9/f2", {"status": 409, "json": {"detail": "locked"}})
    with pytest.raises(RuntimeError, match="^HTTP 409 Conflict: locked$"):
        c.download_model_inference_artifacts_package("m-1", 9, str(tmp_path / "dl"))
    assert sorted(os.listdir(tmp_path / "dl")) == ["f1"]
    assert [r["path"].rsplit("/", 1)[-1] for r in service.requests()[2:]] == ["f1", "f2"]


@pytest.mark.parametrize("call", [
    lambda c, d: c.download_model_inference_artifacts_package("m-1", 9, d),
    lambda c, d: c.download_model_inference_artifacts("m-1", 9, d + "/a.zip"),
    lambda c, d: c.download_model_inference_artifact_file("m-1", 9, "f1", d + "/a"),
])
def test_downloads_need_a_session(service, tmp_path, call):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError, match="^" + re.escape(NOT_AUTH) + "$"):
        call(c, str(tmp_path / "out"))
    assert service.requests() == []
    assert not (tmp_path / "out").exists()


# ---- the Python face ------------------------------------------------------------------

SIGNATURES = {
    "create_model": "($self, model, check_tags=True)",
    "get_model": "($self, model_id)",
    "update_model": "($self, model_id, update)",
    "delete_model": "($self, model_id, remark=None)",
    "filter_models": "($self, page=None, size=None, search=None)",
    "get_model_history": "($self, model_id)",
    "list_model_versions": "($self, model_id)",
    "create_model_version": "($self, model_id, version)",
    "get_model_version": "($self, model_id, version_id)",
    "update_model_version": "($self, model_id, version_id, update)",
    "delete_model_version": "($self, model_id, version_id)",
    "get_model_version_inference": "($self, model_id, version_id)",
    "list_model_pipelines": "($self, model_id)",
    "get_model_pipeline": "($self, model_id, version_id)",
    "create_model_pipeline": "($self, model_id, version_id, pipeline)",
    "update_model_pipeline": "($self, model_id, version_id, pipeline)",
    "delete_model_pipeline": "($self, model_id, version_id)",
    "validate_model_pipeline": "($self, model_id, version_id)",
    "list_model_inferences": "($self, model_id)",
    "create_model_inference": "($self, model_id, inference)",
    "update_model_inference": "($self, model_id, inference_id, update)",
    "list_inference_metrics": "($self)",
    "list_inference_schema_types": "($self)",
    "get_inference_schema_type": "($self, model_type)",
    "get_model_inference_schema": "($self, model_id)",
    "update_model_inference_schema": "($self, model_id, schema)",
    "delete_model_inference_schema": "($self, model_id)",
    "get_model_inference_schema_history": "($self, model_id, limit=None)",
    "validate_inference_result": "($self, model_id, inference_result)",
    "upload_model_inference_file":
        "($self, model_id, inference_id, file_path, file_category=None, replace=False, use_session=None)",
    "download_model_version_artifacts": "($self, model_id, version_id, dest_path)",
    "download_model_inference_artifacts": "($self, model_id, inference_id, dest_path)",
    "get_model_version_artifacts_package": "($self, model_id, version_id)",
    "get_model_inference_artifacts_package": "($self, model_id, inference_id)",
    "download_model_inference_artifact_file": "($self, model_id, inference_id, file_id, dest_path, redirect=False)",
    "download_model_inference_artifacts_package": "($self, model_id, inference_id, dest_dir, redirect=False)",
}

DOCS = {
    "create_model":
        "Create a model. When ``check_tags`` is true (default), requires the first\n"
        "``mlModelTags`` / ``modelTags`` entry to be a predefined tag for ``mlModelType``\n"
        "(same ``dataset_tags_{type}`` catalog as datasets).",
    "upload_model_inference_file":
        "Upload an inference artifact file.\n\n"
        "`file_category`: 1 Training, 2 Inference (default), 3 Model, 4 Data, 5 Other.\n"
        "Set `replace=True` to PATCH an existing artifact.\n\n"
        "Large files use a multipart upload session automatically: pass `use_session=True` to\n"
        "force it, `False` to insist on the plain upload (which the server rejects with\n"
        "`413 USE_VELTA_VOX` past its sync cap). Sessions upsert by file name, so `replace`\n"
        "has no effect on them.",
    "download_model_version_artifacts": "Download a model version's artifacts as one zip (small packages only).",
    "download_model_inference_artifacts": "Download all inference artifacts as one zip (small packages only).",
    "get_model_version_artifacts_package": "Artifact manifest for the inference linked to a model version.",
    "get_model_inference_artifacts_package":
        "Artifact manifest for an inference (`files[]` with sizes, categories, download URLs).",
    "download_model_inference_artifact_file":
        "Download one artifact by file ID.\n\n"
        "`redirect=True` follows a presigned object-storage URL instead of streaming through\n"
        "the gateway; it only works where that storage is reachable.",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_method_signatures_and_docs(name):
    method = getattr(VeltaVoxClient, name)
    assert method.__text_signature__ == SIGNATURES[name]
    if name != "download_model_inference_artifacts_package":
        assert method.__doc__ == DOCS.get(name)


def test_package_download_doc():
    doc = VeltaVoxClient.download_model_inference_artifacts_package.__doc__
    assert doc.startswith("Download every artifact of an inference into `dest_dir`, file by file.\n\n")
    assert "409 PACKAGE_TOO_LARGE_FOR_ZIP" in doc
