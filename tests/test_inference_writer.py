import hashlib
import json
import re

import pytest

from velta_vox import VeltaVoxClient

from test_client import logged_in

M = "/model-micro-services/v2/models"
SCHEMA_PATH = M + "/m-1/inference-schema"
VALIDATE = SCHEMA_PATH + "/validate"
CREATE = M + "/inferences/m-1"
MANIFEST = M + "/inferences/m-1/12/package"
UPLOAD = M + "/inferences/files/m-1/12"
NOT_AUTH = "Not authenticated. Call connect() first."
SCHEMA_HINT = " The model's effective inference schema is '{}'; call get_model_inference_schema() to see its exampleJson."
PIZZA = [{"entityId": "7", "predicted": "pizza"}]


def schema(required=("class_name",), properties=None, kind="classification"):
    if properties is None:
        properties = {"class_name": {"type": "string"}}
    predicted = {"required": list(required), "properties": properties}
    return {"kind": kind, "schemaVersion": 3, "source": "modelType", "isCustomized": False, "exampleJson": {},
            "schemaJson": {"properties": {"results": {"properties": {"predictions": {
                "items": {"properties": {"predicted": predicted}}}}}}}}


def route(service, schema_answer=None, validation=None, created=None):
    service.route("GET", SCHEMA_PATH, schema_answer or {"json": schema()})
    service.route("POST", VALIDATE, validation or {"json": {"valid": True, "errors": []}})
    service.route("POST", CREATE, created or {"json": {"inferenceId": 12, "status": "ok"}})
    service.route("GET", MANIFEST, {"status": 404, "json": {"detail": "no manifest"}})
    service.route("POST", UPLOAD, {"json": {"fileId": "f-1"}})


def sent(service):
    return [(r["method"], r["path"].partition("?")[0]) for r in service.requests()[1:]]


def body_of(service, method, path):
    bodies = [r["body"] for r in service.requests() if (r["method"], r["path"]) == (method, path)]
    assert len(bodies) == 1
    return bodies[0]


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


def blob_id(content):
    return hashlib.sha1(b"blob %d\x00" % len(content) + content).hexdigest()


def description(name, content, file_type):
    return {"fileHash": blob_id(content), "fileName": name, "fileSize": str(len(content)), "fileType": file_type}


# ---- the whole write ---------------------------------------------------------------

def test_write_with_predictions_metrics_and_artifacts(service, tmp_path):
    files = {".env": b"K=1", "b.bin": b"\x00\x01", "model.tar.gz": b"gz", "sub/d.bin": b"ddd"}
    root = tmp_path / "ckpt"
    for name, content in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(content)
    c = logged_in(service)
    route(service)

    result = c.write_model_inference(
        "m-1", predictions=[{"entity_id": 7, "prediction": "pizza", "original": "x"}],
        metrics={"accuracy": 0.93, "f1": [1, 2]}, artifacts=str(root), benchmark_id="bench-1")

    document = {
        "benchmarkId": "bench-1", "fileInformation": None, "modelId": "m-1",
        "modelInformation": [description(".env", b"K=1", ""), description("b.bin", b"\x00\x01", "bin"),
                             description("model.tar.gz", b"gz", "gz"), description("d.bin", b"ddd", "bin")],
        "results": {"metrics": {"accuracy": 0.93, "f1": [1, 2]},
                    "predictions": [{"entityId": "7", "original": "x", "predicted": {"class_name": "pizza"}}]},
    }
    assert body_of(service, "POST", VALIDATE) == compact({"inferenceResult": document})
    assert body_of(service, "POST", CREATE) == compact({"inferenceResult": document})
    assert sent(service) == [("GET", SCHEMA_PATH), ("POST", VALIDATE), ("POST", CREATE), ("GET", MANIFEST)] + [
        ("POST", UPLOAD)] * 4

    assert list(result) == ["artifacts", "inferenceId", "inferenceResult", "modelId", "schema", "validation"]
    assert result["inferenceId"] == 12
    assert result["inferenceResult"] == document
    assert result["modelId"] == "m-1"
    assert result["schema"] == {"isCustomized": False, "kind": "classification", "schemaVersion": 3,
                                "source": "modelType"}
    assert result["validation"] == {"errors": [], "valid": True}
    assert [(a["fileName"], a["transport"], a["fileId"]) for a in result["artifacts"]] == [
        (".env", "sync", "f-1"), ("b.bin", "sync", "f-1"), ("model.tar.gz", "sync", "f-1"), ("d.bin", "sync", "f-1")]


def test_without_login_only_the_create_fails(service, tmp_path):
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"w")
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError, match="^" + re.escape(NOT_AUTH) + "$"):
        c.write_model_inference("m-1", predictions=PIZZA, artifacts=[str(weights)])
    # the artifact paths are still checked before the create
    with pytest.raises(ValueError, match="^Artifact path does not exist: missing.bin$"):
        c.write_model_inference("m-1", predictions=PIZZA, artifacts=[str(weights), "missing.bin"])
    assert service.requests() == []


def test_without_schema_nothing_is_validated_or_wrapped(service):
    c = logged_in(service)
    route(service, schema_answer={"status": 404, "json": {"detail": "no schema"}})
    result = c.write_model_inference("m-1", predictions=PIZZA)
    assert sent(service) == [("GET", SCHEMA_PATH), ("POST", CREATE)]
    assert result["schema"] is None and result["validation"] is None and result["artifacts"] == []
    assert result["inferenceResult"] == {"benchmarkId": None, "fileInformation": None, "modelId": "m-1",
                                         "modelInformation": [],
                                         "results": {"metrics": {}, "predictions": PIZZA}}


def test_validate_false_skips_the_validation(service):
    c = logged_in(service)
    route(service)
    result = c.write_model_inference("m-1", predictions=PIZZA, metrics=None, validate=False)
    assert sent(service) == [("GET", SCHEMA_PATH), ("POST", CREATE)]
    assert result["validation"] is None
    assert result["inferenceResult"]["results"]["predictions"] == [
        {"entityId": "7", "predicted": {"class_name": "pizza"}}]


def test_progress_reaches_the_session_upload(service, tmp_path):
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"0123456789")
    c = logged_in(service)
    route(service)
    base = UPLOAD + "/upload-session"
    service.route("POST", base, {"json": {"uploadId": "up-1", "partSize": 1 << 20}})
    service.route("POST", base + "/up-1/part-urls",
                  {"json": {"parts": [{"partNumber": 1, "url": service.url + "/storage/part-1"}]}})
    service.route("PUT", "/storage/part-1", {"status": 200, "headers": [["ETag", '"e-1"']], "body": ""})
    service.route("POST", base + "/up-1/complete", {"json": {"fileId": "f-big"}})
    progress = []
    result = c.write_model_inference("m-1", predictions=PIZZA, artifacts=[str(weights)], use_session=True,
                                     skip_existing=False, file_category=4,
                                     on_progress=lambda *a: progress.append(a))
    assert progress == [("w.bin", 10, 10, 100)]
    assert json.loads(body_of(service, "POST", base))["fileCategory"] == 4
    assert [(a["transport"], a["fileId"]) for a in result["artifacts"]] == [("session", "f-big")]
    assert ("GET", MANIFEST) not in sent(service)


def test_a_failing_progress_callback_is_reported_with_the_created_inference(service, tmp_path):
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"0123456789")
    c = logged_in(service)
    route(service)
    base = UPLOAD + "/upload-session"
    service.route("POST", base, {"json": {"uploadId": "up-1", "partSize": 1 << 20}})
    service.route("POST", base + "/up-1/part-urls",
                  {"json": {"parts": [{"partNumber": 1, "url": service.url + "/storage/part-1"}]}})
    service.route("PUT", "/storage/part-1", {"status": 200, "headers": [["ETag", '"e-1"']], "body": ""})
    service.route("DELETE", base + "/up-1", {"json": {}})

    def on_progress(name, sent, total, percent):
        raise KeyError(name)

    with pytest.raises(RuntimeError) as info:
        c.write_model_inference("m-1", predictions=PIZZA, artifacts=[str(weights)], use_session=True,
                                skip_existing=False, on_progress=on_progress)
    assert str(info.value) == "Inference 12 was created but uploading its artifacts failed: KeyError: 'w.bin'"
    assert sent(service)[-2:] == [("PUT", "/storage/part-1"), ("DELETE", base + "/up-1")]


# ---- prediction normalisation ---------------------------------------------------------

@pytest.mark.parametrize("schema_json, prediction, expected", [
    (schema(), {"entity_id": 7, "prediction": "pizza"}, {"entityId": "7", "predicted": {"class_name": "pizza"}}),
    (schema(), {"entityId": "e", "entity_id": "x", "predicted": "p", "prediction": "q", "original": [1]},
     {"entityId": "e", "original": [1], "predicted": {"class_name": "p"}}),
    (schema(), {"entityId": 4.5, "predicted": {"k": 1}}, {"entityId": "4.5", "predicted": {"k": 1}}),
    (schema(), {"entityId": "e", "predicted": 0}, {"entityId": "e", "predicted": 0}),
    (schema(), {"entityId": "e", "predicted": ""}, {"entityId": "e", "predicted": {"class_name": ""}}),
    (schema(required=("class_name", "score")), {"entityId": "e", "predicted": "pizza"},
     {"entityId": "e", "predicted": "pizza"}),
    (schema(properties={"class_name": {"type": "number"}}), {"entityId": "e", "predicted": "pizza"},
     {"entityId": "e", "predicted": "pizza"}),
    (schema(required=(1,), properties={"1": {"type": "string"}}), {"entityId": "e", "predicted": "pizza"},
     {"entityId": "e", "predicted": "pizza"}),
    ({"schemaJson": []}, {"entityId": "e", "predicted": "pizza"}, {"entityId": "e", "predicted": "pizza"}),
])
def test_predictions_are_normalised(service, schema_json, prediction, expected):
    c = logged_in(service)
    route(service, schema_answer={"json": schema_json})
    result = c.write_model_inference("m-1", predictions=[prediction])
    assert result["inferenceResult"]["results"]["predictions"] == [expected]
    assert json.loads(body_of(service, "POST", CREATE))["inferenceResult"]["results"]["predictions"] == [expected]


@pytest.mark.parametrize("kwargs, message", [
    ({"predictions": {"entityId": "e"}}, "predictions must be a list of objects"),
    ({"predictions": "e"}, "predictions must be a list of objects"),
    ({"predictions": []}, "predictions must not be empty \u2014 the inference schema requires results.predictions[]"),
    ({"metrics": {"acc": 1}}, "predictions must not be empty \u2014 the inference schema requires results.predictions[]"),
    ({"predictions": [{"entityId": "", "predicted": 1}]}, "prediction #0 is missing a non-empty entityId"),
    ({"predictions": [{"entityId": True, "predicted": 1}]}, "prediction #0 is missing a non-empty entityId"),
    ({"predictions": [{"entity_id": None, "predicted": 1}]}, "prediction #0 is missing a non-empty entityId"),
    ({"predictions": [{"entityId": "a", "predicted": None}]}, "prediction #0 is missing 'predicted'"),
    ({"predictions": [{"entityId": "a", "prediction": None}]}, "prediction #0 is missing 'predicted'"),
    ({"predictions": [{"entityId": "a", "predicted": 1}, [1]]}, "prediction #1 must be an object"),
    ({"predictions": PIZZA, "metrics": [1]}, "metrics must be a dict of metric name -> value"),
    ({"predictions": [{"entityId": "a"}], "metrics": [1]}, "prediction #0 is missing 'predicted'"),
])
def test_document_refusals_create_nothing(service, kwargs, message):
    c = logged_in(service)
    route(service)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        c.write_model_inference("m-1", **kwargs)
    assert sent(service) == [("GET", SCHEMA_PATH)]


# ---- a document of the caller's own ----------------------------------------------------

@pytest.mark.parametrize("document, benchmark_id, with_file, expected", [
    ([1, 2], None, False, {"modelId": "m-1", "results": [1, 2]}),
    ([1, 2], "b-1", True, {"benchmarkId": "b-1", "modelId": "m-1", "modelInformation": ["W"], "results": [1, 2]}),
    ({"modelId": None, "benchmarkId": "own", "modelInformation": []}, "b-1", True,
     {"modelId": None, "benchmarkId": "own", "modelInformation": []}),
    ({"modelId": "other", "results": {"predictions": "anything"}}, None, False,
     {"modelId": "other", "results": {"predictions": "anything"}}),
])
def test_callers_document_is_completed(service, tmp_path, document, benchmark_id, with_file, expected):
    weights = tmp_path / "w.bin"
    weights.write_bytes(b"w")
    c = logged_in(service)
    route(service)
    result = c.write_model_inference("m-1", predictions="ignored", metrics=7, inference_result=document,
                                     benchmark_id=benchmark_id, artifacts=[str(weights)] if with_file else None)
    if expected.get("modelInformation") == ["W"]:
        expected["modelInformation"] = [description("w.bin", b"w", "bin")]
    assert result["inferenceResult"] == expected
    assert body_of(service, "POST", VALIDATE) == compact({"inferenceResult": expected})
    assert len(result["artifacts"]) == (1 if with_file else 0)


# ---- validation and creation ----------------------------------------------------------

@pytest.mark.parametrize("answer, message", [
    ({"json": {"valid": False, "errors": ["a", 1, "b"]}}, "a; b"),
    ({"json": {"valid": False, "errors": [1]}}, ""),
    ({"json": {"valid": False}}, "schema validation failed"),
    ({"json": {"valid": False, "errors": "bad"}}, "schema validation failed"),
])
def test_invalid_document_creates_nothing(service, answer, message):
    c = logged_in(service)
    route(service, validation=answer)
    with pytest.raises(ValueError) as info:
        c.write_model_inference("m-1", predictions=PIZZA)
    assert str(info.value) == "Inference result does not match the model's inference schema: " + message
    assert sent(service) == [("GET", SCHEMA_PATH), ("POST", VALIDATE)]


@pytest.mark.parametrize("answer, validation", [
    ({"json": {"valid": "no"}}, {"valid": "no"}),
    ({"json": {"errors": ["x"]}}, {"errors": ["x"]}),
    ({"json": [False]}, [False]),
    ({"status": 404, "json": {"detail": "no validator"}}, None),
])
def test_other_validation_answers_let_the_write_go_on(service, answer, validation):
    c = logged_in(service)
    route(service, validation=answer)
    result = c.write_model_inference("m-1", predictions=PIZZA)
    assert result["validation"] == validation
    assert result["inferenceId"] == 12


def test_failed_validation_request_is_raised(service):
    c = logged_in(service)
    route(service, validation={"status": 500, "json": {"detail": "boom"}})
    with pytest.raises(ValueError, match="^HTTP 500 Internal Server Error: boom$"):
        c.write_model_inference("m-1", predictions=PIZZA)
    assert ("POST", CREATE) not in sent(service)


@pytest.mark.parametrize("schema_answer, validate, created, exc, message", [
    (None, True, {"status": 400, "json": {"detail": "bad"}}, ValueError,
     "ValueError: HTTP 400 Bad Request: bad" + SCHEMA_HINT.format("classification")),
    (None, False, {"status": 400, "json": {"detail": "bad"}}, ValueError,
     "ValueError: HTTP 400 Bad Request: bad" + SCHEMA_HINT.format("classification")),
    ({"json": schema(kind=5)}, True, {"status": 400, "json": {"detail": "bad"}}, ValueError,
     "ValueError: HTTP 400 Bad Request: bad"),
    ({"status": 404, "json": {}}, True, {"status": 400, "json": {"detail": "bad"}}, ValueError,
     "ValueError: HTTP 400 Bad Request: bad"),
    (None, True, {"status": 409, "json": {"detail": "dup"}}, RuntimeError, "HTTP 409 Conflict: dup"),
    (None, True, {"json": {"status": "ok"}}, ValueError, "Inference was created but the server returned no inferenceId"),
    (None, True, {"json": {"inferenceId": 12.0}}, ValueError,
     "Inference was created but the server returned no inferenceId"),
    (None, True, {"json": {"inferenceId": "12"}}, ValueError,
     "Inference was created but the server returned no inferenceId"),
    (None, True, {"json": {"inferenceId": 2 ** 63}}, ValueError,
     "Inference was created but the server returned no inferenceId"),
    (None, True, {"json": {"inferenceId": 2 ** 40}}, ValueError,
     "Inference was created but its inferenceId 1099511627776 does not fit in a 32-bit integer"),
    (None, True, {"body": "not json"}, ValueError, "Failed to parse response: "),
])
def test_create_failures(service, schema_answer, validate, created, exc, message):
    c = logged_in(service)
    route(service, schema_answer=schema_answer, created=created)
    with pytest.raises(exc) as info:
        c.write_model_inference("m-1", predictions=PIZZA, validate=validate)
    assert type(info.value) is exc
    assert str(info.value).startswith(message)
    if not message.endswith(": "):
        assert str(info.value) == message


@pytest.mark.parametrize("make, upload_answer, failure", [
    (lambda d: d.mkdir(), None, "ValueError: No artifact files found in the given paths"),
    (lambda d: (d.mkdir(), (d / "x.bin").write_bytes(b"x")), {"status": 500, "json": {"detail": "disk"}},
     "ValueError: HTTP 500 Internal Server Error: disk"),
])
def test_upload_failure_after_create(service, tmp_path, make, upload_answer, failure):
    folder = tmp_path / "ckpt"
    make(folder)
    c = logged_in(service)
    route(service)
    if upload_answer:
        service.route("POST", UPLOAD, upload_answer)
    with pytest.raises(RuntimeError) as info:
        c.write_model_inference("m-1", predictions=PIZZA, artifacts=[str(folder)])
    assert str(info.value) == "Inference 12 was created but uploading its artifacts failed: " + failure
    created = json.loads(body_of(service, "POST", CREATE))["inferenceResult"]
    assert len(created["modelInformation"]) == len(list(folder.iterdir()))


# ---- arguments -------------------------------------------------------------------------

@pytest.mark.parametrize("kwargs, exc, message", [
    ({"predictions": [{"entityId": "a", "predicted": float("nan")}]}, ValueError, "Invalid JSON: "),
    ({"metrics": {"a": float("inf")}}, ValueError, "Invalid JSON: "),
    ({"inference_result": object()}, TypeError, "Object of type object is not JSON serializable"),
    ({"predictions": PIZZA, "artifacts": 5}, ValueError, "artifact paths must be a string or a list of strings"),
    ({"predictions": PIZZA, "artifacts": ["a", 5]}, ValueError,
     "artifact paths must be a string or a list of strings"),
    ({"predictions": PIZZA, "validate": None}, TypeError, "argument 'validate': "),
    ({"predictions": PIZZA, "skip_existing": None}, TypeError, "argument 'skip_existing': "),
    ({"predictions": PIZZA, "file_category": 2 ** 31}, OverflowError, ""),
])
def test_arguments_refused_before_any_request(service, kwargs, exc, message):
    c = logged_in(service)
    with pytest.raises(exc) as info:
        c.write_model_inference("m-1", **kwargs)
    assert str(info.value).startswith(message)
    assert len(service.requests()) == 1


def test_signature_and_doc():
    method = VeltaVoxClient.write_model_inference
    assert method.__text_signature__ == (
        "($self, model_id, predictions=None, metrics=None, inference_result=None, artifacts=None, "
        "benchmark_id=None, file_category=None, validate=True, use_session=None, skip_existing=True, "
        "on_progress=None)")
    doc = method.__doc__
    assert doc.startswith(
        "Write an inference result and its artifacts in one call, following the model's schema.\n\n"
        "Reads the model's effective inference schema, shapes `predictions` / `metrics` into the\n"
        "`results.predictions[]` document it requires, validates the payload server-side, creates\n"
        "the inference and then uploads `artifacts` \u2014 files, directories of weight shards, or\n"
        "both. Large files automatically take a resumable multipart upload session; artifacts\n"
        "already attached with the same name and size are skipped.\n\n"
        "Pass `inference_result` to send a document you built yourself; `predictions` and\n"
        "`metrics` are then ignored.\n\nReturns")
    for key in ("artifacts", "inferenceId", "inferenceResult", "modelId", "schema", "validation"):
        assert f"`{key}`" in doc
