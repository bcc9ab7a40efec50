"""The Benchmarks object of a benchmark run: load_benchmark, project setup,
the evaluation set, saved results and their submission."""

import hashlib
import json
import math
import os
import re

import pytest

import velta_vox
from velta_vox import VeltaVoxClient

from test_client import LOGIN, LOGOUT, logged_in

BM = "/model-micro-services/v2/benchmarks"
DS = "/data-micro-services/v2/datasets"
MODELS = "/model-micro-services/v2/models"
VALIDATE = MODELS + "/m1/inference-schema/validate"
CREATE = MODELS + "/inferences/m1"
VERSIONS = MODELS + "/versions/m1"
FILES = MODELS + "/inferences/files/m1/7"
MANIFEST = MODELS + "/inferences/m1/7/package"
NOT_AUTH = "Not authenticated. Call connect() first."
MARKER = ".velta-cache-complete"
REFUSED = "save_benchmark requires predictions and either setup_project(), model_path, or prior model metadata."
NO_VERSION = ("No model version is assigned to this benchmark. Pass model_version_id=\u2026, keep create_version=True "
              "to version the submitted inference, or pass complete_inference=False.")
PREDICTIONS = [{"entityId": "e1", "original": "cat", "predicted": "cat"}, {"entityId": "e2"}]


def exact(message):
    return "^" + re.escape(message) + "$"


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def detail(**extra):
    d = {"benchmarkId": "b1", "mlModelId": "m1", "datasetId": 7, "datasetVersionId": 9, "benchmarkStatus": 4,
         "userId": 3}
    d.update(extra)
    return {k: v for k, v in d.items() if v is not None}


def calls(service):
    """(method, path) of every request after the login."""
    return [(r["method"], r["path"]) for r in service.requests() if r["path"] not in (LOGIN, LOGOUT)]


def body(service, method, path):
    found = [r for r in service.requests() if (r["method"], r["path"]) == (method, path)]
    assert found, f"no {method} {path}"
    return found[-1]["body"]


@pytest.fixture
def model_dir(tmp_path):
    d = tmp_path / "model"
    d.mkdir()
    (d / "weights.bin").write_bytes(b"\x00\x01weights")
    return d


@pytest.fixture
def saved(service, model_dir):
    """A logged-in benchmark object holding a saved result (model directory: weights.bin)."""
    b = logged_in(service).load_benchmark("b1")
    b.save_benchmark(PREDICTIONS, {"acc": 0.5}, str(model_dir))
    return b


# ---- the object ------------------------------------------------------------------

def test_load_benchmark_makes_an_object_without_any_request(service):
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b 1/x")
    assert type(b).__name__ == "Benchmarks" and type(b).__module__ == "builtins"
    assert b.benchmark_id == "b 1/x"
    assert (b.get_model_id(), b.saved_result, b.debug_benchmark_details()) == \
        (None, None, "No benchmark details loaded")
    assert service.requests() == []
    assert not hasattr(velta_vox, "Benchmarks") and "Benchmarks" not in velta_vox.__all__
    with pytest.raises(TypeError, match="^No constructor defined for Benchmarks$"):
        type(b)()


@pytest.mark.parametrize("call, message", [
    (lambda c, b: c.load_benchmark(5), "argument 'benchmark_id': 'int' object cannot be converted to 'str'"),
    (lambda c, b: b.set_model_id(None), "argument 'model_id': 'NoneType' object cannot be converted to 'str'"),
    (lambda c, b: b.dataset(3), "argument 'dataset_path': 'int' object cannot be converted to 'str'"),
    (lambda c, b: b.save_benchmark(PREDICTIONS, None, 3),
     "argument 'model_path': 'int' object cannot be converted to 'str'"),
    (lambda c, b: b.save_benchmark(), "Benchmarks.save_benchmark() missing 1 required positional argument: "
                                      "'predictions'"),
    (lambda c, b: b.submit_benchmark(artifact_paths="a"), "argument 'artifact_paths': 'str' object cannot be converted to 'list'"),
    (lambda c, b: b.submit_benchmark(strict=1), "argument 'strict': 'int' object cannot be converted to 'bool'"),
    (lambda c, b: b.get_model_id(1), "Benchmarks.get_model_id() takes no arguments (1 given)"),
])
def test_argument_errors(call, message):
    client = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw")
    with pytest.raises(TypeError) as e:
        call(client, client.load_benchmark("b1"))
    assert str(e.value) == message


def test_signatures_and_docs():
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    cls = type(b)
    assert VeltaVoxClient.load_benchmark.__text_signature__ == "($self, benchmark_id)"
    assert VeltaVoxClient.load_benchmark.__doc__ == "Load a benchmark and return a reusable `Benchmarks` object."
    assert cls.__doc__ == "Benchmarks client with optional default benchmark_id"
    assert {name: getattr(cls, name).__text_signature__ for name in
            ("setup_project", "set_model_id", "get_model_id", "debug_benchmark_details", "dataset",
             "save_benchmark", "submit_benchmark")} == {
        "setup_project": "($self)", "set_model_id": "($self, model_id)", "get_model_id": "($self)",
        "debug_benchmark_details": "($self)", "dataset": "($self, dataset_path=None)",
        "save_benchmark": "($self, predictions, metrics=None, model_path=None)",
        "submit_benchmark": "($self, strict=True, model_version_id=None, complete_inference=True, "
                            "create_version=True, upload_artifacts=False, artifact_paths=None, on_progress=None)"}
    assert cls.setup_project.__doc__ == "Setup file markers"
    assert cls.get_model_id.__doc__ == "Get the current model ID (from override or benchmark details)"
    assert cls.benchmark_id.__doc__ == "Get the benchmark ID"
    assert cls.saved_result.__doc__ == "The result built by the last :meth:`save_benchmark` call, if any."
    assert cls.save_benchmark.__doc__.startswith("Save benchmark")
    assert cls.submit_benchmark.__doc__.startswith("Submit the saved benchmark result as a model inference.")
    with pytest.raises(AttributeError):
        b.benchmark_id = "x"


def test_model_id_override_belongs_to_one_object():
    client = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw")
    one, two = client.load_benchmark("b1"), client.load_benchmark("b1")
    assert one.set_model_id("m-1") is None
    assert (one.get_model_id(), two.get_model_id()) == ("m-1", None)
    one.set_model_id("")
    assert one.get_model_id() == ""


@pytest.mark.parametrize("answer, line", [
    (detail(mlModelId="abc"), 'Benchmark ID: b1, Model ID: Some("abc"), Dataset ID: 7, Dataset Version ID: 9'),
    (detail(mlModelId=None), "Benchmark ID: b1, Model ID: None, Dataset ID: 7, Dataset Version ID: 9"),
    (detail(mlModelId='a"b\\\n\t\0\u0301'),
     'Benchmark ID: b1, Model ID: Some("a\\"b\\\\\\n\\t\\0\\u{301}"), Dataset ID: 7, Dataset Version ID: 9'),
    (["b2", "m9", -3, 4, None, None, None, 4, 3, None, None, None], "Benchmark ID: b2, Model ID: Some(\"m9\"), Dataset ID: -3, Dataset Version ID: 4"),
])
def test_detail_fetched_by_a_failed_submission(service, model_dir, answer, line):
    service.route("GET", BM + "/b1", {"json": answer})
    b = logged_in(service).load_benchmark("b1")
    b.save_benchmark(PREDICTIONS, model_path=str(model_dir))
    b.set_model_id("override")
    with pytest.raises(ValueError, match="^No model version is assigned"):
        b.submit_benchmark(create_version=False)
    assert b.debug_benchmark_details() == line
    assert b.get_model_id() == "override"
    with pytest.raises(ValueError):
        b.submit_benchmark(create_version=False)  # the cached detail is used again
    assert calls(service) == [("GET", BM + "/b1")]
    assert service.requests()[-1]["header_map"]["authorization"] == "Bearer tok-1"


@pytest.mark.parametrize("answer, message", [
    ({"json": {"benchmarkId": "b1"}}, "Failed to decode benchmarks: missing field `datasetId`"),
    ({"json": "text"}, "Failed to decode benchmarks: invalid type: string \"text\", expected struct Benchmark"),
    ({"status": 500, "json": {"detail": "down"}}, "HTTP 500 Internal Server Error: down"),
])
def test_detail_failures(service, saved, answer, message):
    service.route("GET", BM + "/b1", answer)
    with pytest.raises(ValueError) as e:
        saved.submit_benchmark()
    assert str(e.value) == message
    assert saved.debug_benchmark_details() == "No benchmark details loaded"


def test_stored_client_keeps_the_session_of_its_creation(service, model_dir):
    never = VeltaVoxClient(service.url, "ada", "pw")
    early = never.load_benchmark("b1")
    client = logged_in(service)
    late = client.load_benchmark("b1")
    service.route("DELETE", LOGOUT, {"json": {}})
    client.close()
    never.connect()
    service.route("POST", CREATE, {"json": {"inferenceId": 7}})
    for b in (early, late):
        b.set_model_id("m1")
        b.save_benchmark(PREDICTIONS, model_path=str(model_dir))
    with pytest.raises(PermissionError, match=exact(NOT_AUTH)):
        early.submit_benchmark(strict=False, complete_inference=False)
    assert late.submit_benchmark(strict=False, complete_inference=False) == {"inferenceId": 7}
    assert calls(service) == [("POST", CREATE)]
    assert service.requests()[-1]["header_map"]["authorization"] == "Bearer tok-1"


# ---- project setup ---------------------------------------------------------------

def make_project(root, names):
    for name in names:
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(f"# {name}\n")


def project_files(b):
    """The project file descriptions, through a result saved with them."""
    return b.save_benchmark([{"entityId": "e"}]).to_dict()["fileInformation"]


@pytest.mark.parametrize("cwd", [".", "pkg/deep"])
def test_setup_project_describes_the_nearest_src(tmp_path, monkeypatch, cwd):
    project = tmp_path / "project"
    make_project(project, ["src/a.py", "src/lib/b.rs", "src/notes.txt", "src/.hidden/h.py", "src/build/x.py"])
    (project / "pkg" / "deep").mkdir(parents=True)
    (project / "pkg" / "src").write_text("a file named src does not count")
    monkeypatch.chdir(project / cwd)
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    assert b.setup_project() is None
    files = sorted(project_files(b), key=lambda f: f["fileName"])
    assert files == [
        {"fileHash": blob_id(b"# src/a.py\n"), "fileName": "a.py", "fileSize": 11, "fileType": "Python"},
        {"fileHash": blob_id(b"# src/lib/b.rs\n"), "fileName": "b.rs", "fileSize": 15, "fileType": "Rust"},
    ]


def test_setup_project_follows_a_linked_src(tmp_path, monkeypatch):
    make_project(tmp_path / "elsewhere", ["main.go"])
    (tmp_path / "project").mkdir()
    (tmp_path / "project" / "src").symlink_to(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path / "project")
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    b.setup_project()
    assert [f["fileName"] for f in project_files(b)] == ["main.go"]


@pytest.mark.parametrize("count, recorded", [(14, 10), (3, 3), (0, 0)])
def test_setup_project_samples_at_most_ten(tmp_path, monkeypatch, count, recorded):
    names = [f"m{i:02d}.py" for i in range(count)]
    make_project(tmp_path / "p", [f"src/{n}" for n in names] + ["src/readme.md"])
    monkeypatch.chdir(tmp_path / "p")
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    b.setup_project()
    chosen = [f["fileName"] for f in project_files(b)]
    assert len(chosen) == len(set(chosen)) == recorded
    assert set(chosen) <= set(names)


# The search goes up to the file system's root. The tests' temporary folders
# are in the repository's build/, below its src/: the folder without a src/
# above it is the root.
def test_setup_project_without_src(monkeypatch):
    if os.path.isdir("/src"):
        pytest.skip("this machine has a /src, which the search finds from any folder")
    monkeypatch.chdir("/")
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    with pytest.raises(ValueError, match="^Could not locate project src directory$"):
        b.setup_project()
    with pytest.raises(ValueError, match=exact(REFUSED)):
        b.save_benchmark([{"entityId": "e"}])  # nothing was recorded


def test_unreadable_project_file_is_still_described(tmp_path, monkeypatch):
    # No git on PATH and a file that cannot be read: no blob id, no size.
    (tmp_path / "p" / "src").mkdir(parents=True)
    (tmp_path / "p" / "src" / "mem.py").symlink_to("/proc/self/mem")
    monkeypatch.chdir(tmp_path / "p")
    monkeypatch.setenv("PATH", str(tmp_path / "no-programs"))
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    b.setup_project()
    assert project_files(b) == [{"fileHash": "", "fileName": "mem.py", "fileSize": 0, "fileType": "Python"}]


def test_setup_project_rewrites_a_saved_result(tmp_path, monkeypatch, model_dir):
    make_project(tmp_path / "p", ["src/x.py"])
    monkeypatch.chdir(tmp_path / "p")
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    b.setup_project()
    assert b.saved_result is None
    first = b.save_benchmark(PREDICTIONS, model_path=str(model_dir)).to_dict()
    (tmp_path / "p" / "src" / "x.py").unlink()
    make_project(tmp_path / "p", ["src/y.ts"])
    b.setup_project()
    after = b.saved_result.to_dict()
    assert [f["fileName"] for f in first["fileInformation"]] == ["x.py"]
    assert [f["fileName"] for f in after["fileInformation"]] == ["y.ts"]
    assert after["modelInformation"] == first["modelInformation"]


# ---- saving results --------------------------------------------------------------

def test_saved_result_shape(service, tmp_path):
    d = tmp_path / "m"
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "inner.bin").write_bytes(b"inner")
    (d / "weights.bin").write_bytes(b"w" * 5)
    (d / "config.json").write_bytes(b"{}")
    (d / "model.tar.gz").write_bytes(b"")
    (d / "README").write_bytes(b"r")
    (d / ".env").write_bytes(b"e")
    (tmp_path / "outside.pt").write_bytes(b"pt")
    (d / "extra.pt").symlink_to(tmp_path / "outside.pt")
    (d / "dangling.pt").symlink_to(tmp_path / "missing")
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b1")
    result = b.save_benchmark(PREDICTIONS, {"accuracy": 0.93, "labels": ["a", "b"], "n": 3}, str(d))
    doc = result.to_dict()
    files = sorted(doc.pop("modelInformation"), key=lambda f: f["fileName"])
    assert doc == {"benchmarkId": "b1", "modelId": "",
                   "results": {"metrics": {"accuracy": 0.93, "labels": ["a", "b"], "n": 3},
                               "predictions": PREDICTIONS}}
    assert [(f["fileName"], f["fileType"], f["fileSize"], f["fileHash"]) for f in files] == [
        (".env", "", 1, blob_id(b"e")), ("README", "", 1, blob_id(b"r")),
        ("config.json", "json", 2, blob_id(b"{}")), ("extra.pt", "pt", 2, blob_id(b"pt")),
        ("model.tar.gz", "gz", 0, blob_id(b"")), ("weights.bin", "bin", 5, blob_id(b"wwwww"))]
    assert result.benchmark_id == "b1"


@pytest.mark.parametrize("predictions, model_path", [
    ([], "MODEL"),
    (PREDICTIONS, None),
    (PREDICTIONS, ""),
])
def test_save_refused_without_predictions_or_files(model_dir, predictions, model_path):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    with pytest.raises(ValueError) as e:
        b.save_benchmark(predictions, None, str(model_dir) if model_path == "MODEL" else model_path)
    assert str(e.value) == REFUSED
    assert b.saved_result is None


@pytest.mark.parametrize("predictions, metrics, exc, prefix", [
    (PREDICTIONS, {"bad": None}, ValueError, "Failed to decode metrics: "),
    (PREDICTIONS, [1, 2], ValueError, "Failed to decode metrics: "),
    (PREDICTIONS, {"mixed": [1, "a"]}, ValueError, "Failed to decode metrics: "),
    (PREDICTIONS, {"x": float("nan")}, ValueError, "Failed to parse metrics JSON: "),
    (PREDICTIONS, {"x": {1, 2}}, TypeError, "Object of type set is not JSON serializable"),
    ([{"original": 1}], None, ValueError, "Failed to decode predictions: "),
    ({"entityId": "e"}, None, ValueError, "Failed to decode predictions: "),
    ([{"entityId": 5}], None, ValueError, "Failed to decode predictions: "),
    ([{"entityId": "e", "predicted": math.inf}], None, ValueError, "Failed to decode predictions: "),
    ([{"entityId": "e", "predicted": object()}], None, TypeError, "Object of type object is not JSON serializable"),
])
def test_conversion_failures_keep_the_earlier_result(model_dir, predictions, metrics, exc, prefix):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    before = b.save_benchmark(PREDICTIONS, {"keep": True}, str(model_dir)).to_dict()
    with pytest.raises(exc) as e:
        b.save_benchmark(predictions, metrics, str(model_dir / "missing"))
    assert str(e.value).startswith(prefix)
    assert b.saved_result.to_dict() == before


def test_metrics_none_gives_an_empty_map(model_dir):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    assert b.save_benchmark(PREDICTIONS, None, str(model_dir)).to_dict()["results"]["metrics"] == {}


def test_model_information_is_reused_without_a_new_path(model_dir, tmp_path):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    first = b.save_benchmark(PREDICTIONS, None, str(model_dir)).to_dict()
    (model_dir / "weights.bin").unlink()
    (model_dir / "new.bin").write_bytes(b"n")
    second = b.save_benchmark([{"entityId": "z"}], {"a": 1}, "").to_dict()
    assert second["modelInformation"] == first["modelInformation"] == [
        {"fileHash": blob_id(b"\x00\x01weights"), "fileName": "weights.bin", "fileSize": 9, "fileType": "bin"}]
    assert "fileInformation" not in second
    empty = tmp_path / "empty"
    empty.mkdir()
    assert b.save_benchmark(PREDICTIONS, None, str(empty)).to_dict()["modelInformation"] == []


def test_model_path_that_is_no_directory(model_dir):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    before = b.save_benchmark(PREDICTIONS, None, str(model_dir)).to_dict()
    for path, reason in [(model_dir / "weights.bin", "Not a directory (os error 20)"),
                         (model_dir / "nope", "No such file or directory (os error 2)")]:
        with pytest.raises(ValueError) as e:
            b.save_benchmark(PREDICTIONS, None, str(path))
        assert str(e.value) == f"Failed to read model path '{path}': {reason}"
    assert b.saved_result.to_dict() == before
    assert b.save_benchmark(PREDICTIONS).to_dict() == before  # the earlier model files are still known


def test_saved_result_reads_are_copies(model_dir):
    b = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw").load_benchmark("b1")
    returned = b.save_benchmark(PREDICTIONS, None, str(model_dir))
    one, two = b.saved_result, b.saved_result
    assert one is not two and returned is not one
    assert one.to_dict() == two.to_dict() == returned.to_dict()
    assert type(one).__name__ == "BenchmarkResult" and not hasattr(velta_vox, "BenchmarkResult")


# ---- evaluation set --------------------------------------------------------------

def eval_dir(home, bid="b1"):
    return os.path.join(home, "cache", "velta-framework", "benchmarks", bid)


def complete_set(directory, files):
    os.makedirs(directory, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(directory, name), "wb") as fh:
            fh.write(content if isinstance(content, bytes) else content.encode())
    open(os.path.join(directory, MARKER), "w").close()


def item_view(item):
    files = None if item.files is None else [(f.file_id, f.file_name, f.file) for f in item.files]
    return item.entity_id, files, item.annotations, item.split


@pytest.mark.parametrize("content, files, annotations", [
    ('{"annotations": [{"a": 1, "b": ["x"]}], "files": ["x.jpg", "/abs/y.jpg", "x.jpg"], "split": "test"}',
     ["x.jpg", "/abs/y.jpg", "x.jpg"], [{"a": 1, "b": ["x"]}]),
    ("not json", None, None),
    (b"\xff\xfe{}", None, None),
    ("[1, 2]", None, None),
    ("3", None, None),
    ('{"annotations": [{"a": null}], "files": null}', None, None),
    ('{"annotations": [], "files": []}', [], []),
    ('{"annotations": "x", "files": ["a", 3]}', None, None),
    ('{"annotations": [5]}', None, None),
    ('{"jsonInformation": [{"a": 1}], "json": {"annotations": [{"a": 1}]}}', None, None),
])
def test_info_files_are_read_leniently(service, content, files, annotations):
    home = os.environ["HOME"]
    directory = eval_dir(home)
    complete_set(directory, {"e1_info.json": content, "e2_info.json_info.json": '{"files": ["f"]}',
                             "e1.jpg": "data"})
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b1")  # never logged in
    items = {i.entity_id: item_view(i) for i in b.dataset()}
    expected_files = None if files is None else [("e1", n, os.path.join(directory, n)) for n in files]
    assert items == {"e1": ("e1", expected_files, annotations, "train"),
                     "e2": ("e2", [("e2", "f", os.path.join(directory, "f"))], None, "train")}
    assert service.requests() == []


def test_items_follow_the_listing_order_and_each_call_reads_again(service, tmp_path):
    directory = tmp_path / "sets" / "b1"
    names = [f"e{i}_info.json" for i in range(12)]
    complete_set(str(directory), {n: '{"files": ["a"]}' for n in names})
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b1")
    first = b.dataset(str(tmp_path / "sets"))
    order = [n[:-len("_info.json")] for n in os.listdir(directory) if n.endswith("_info.json")]
    assert [i.entity_id for i in first] == order
    (directory / names[0]).write_text('{"annotations": [{"k": "v"}]}')
    second = b.dataset(dataset_path=str(tmp_path / "sets"))
    assert first[0] is not second[0]
    changed = order.index("e0")
    assert [item_view(i) for i in second][:changed] == [item_view(i) for i in first][:changed]
    assert (second[changed].annotations, second[changed].files) == ([{"k": "v"}], None)


@pytest.mark.parametrize("layout", ["data only", "link", "subdirectory", "empty"])
def test_no_items(service, tmp_path, layout):
    directory = eval_dir(os.environ["HOME"])
    complete_set(directory, {"e.jpg": "x"} if layout == "data only" else {})
    if layout == "link":
        (tmp_path / "real_info.json").write_text("{}")
        os.symlink(tmp_path / "real_info.json", os.path.join(directory, "e_info.json"))
    if layout == "subdirectory":
        os.mkdir(os.path.join(directory, "e_info.json"))
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b1")
    with pytest.raises(ValueError, match=r"^No dataset items found in directory\.$"):
        b.dataset()


def test_download_failure_passes_through(service):
    b = VeltaVoxClient(service.url, "ada", "pw").load_benchmark("b1")
    with pytest.raises(PermissionError, match=exact(NOT_AUTH)):
        b.dataset()
    service.route("GET", BM + "/b1", {"status": 403, "json": {"detail": "no"}})
    with pytest.raises(PermissionError, match="^HTTP 403 Forbidden: no. Hint:"):
        logged_in(service).load_benchmark("b1").dataset()


@pytest.mark.parametrize("dataset_id, version_no, ids_passed", [
    (12, "3", True),
    (0, "3", False),
    (-1, "3", False),
    (12, "", False),
    (12, None, False),
])
def test_cached_detail_ids_reach_the_download(service, model_dir, dataset_id, version_no, ids_passed):
    import base64
    import io
    import zipfile
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("e_info.json", '{"files": ["e.txt"]}')
    archive = {"body_b64": base64.b64encode(buf.getvalue()).decode()}
    service.route("GET", BM + "/b1", {"json": detail(datasetId=dataset_id, datasetVersionNo=version_no)})
    service.route("GET", DS + "/versions/12/3/package", {"json": {"legacySingleZip": True}})
    service.route("GET", DS + "/versions/archive/12/3", archive)
    service.route("GET", BM + "/datasets/b1/package", {"json": {"legacySingleZip": True}})
    service.route("GET", BM + "/datasets/download/b1", archive)
    b = logged_in(service).load_benchmark("b1")
    b.save_benchmark(PREDICTIONS, model_path=str(model_dir))
    with pytest.raises(ValueError, match="^No model version is assigned"):
        b.submit_benchmark(create_version=False)  # caches the detail
    fetched = len(calls(service))
    [item] = b.dataset()
    sent = calls(service)[fetched:]
    if ids_passed:
        assert sent == [("GET", DS + "/versions/12/3/package"), ("GET", DS + "/versions/archive/12/3")]
    else:
        assert sent[0] == ("GET", BM + "/b1")
    assert item.entity_id == "e"


# ---- submission ------------------------------------------------------------------

def submission_routes(service, created=None, versions=({"json": []}, {"json": [{"id": 42, "inferenceId": 7}]})):
    service.route("GET", BM + "/b1", {"json": detail()})
    service.route("POST", VALIDATE, {"json": {"valid": True}})
    service.route("POST", CREATE, created or {"json": {"inferenceId": 7, "status": "saved"}})
    service.route("GET", VERSIONS, *versions)
    service.route("POST", VERSIONS, {"json": {"ok": True}})
    service.route("POST", BM + "/inferences/b1/", {"json": {"linked": True}}, prefix=True)


def test_submit_before_save_sends_nothing(service):
    b = logged_in(service).load_benchmark("b1")
    with pytest.raises(ValueError, match=r"^No benchmark result found\. Call save_benchmark\(\) first\.$"):
        b.submit_benchmark()
    assert calls(service) == []


def test_full_submission(service, saved, model_dir):
    submission_routes(service)
    assert saved.submit_benchmark() == {"inferenceId": 7, "status": "saved"}
    assert calls(service) == [("GET", BM + "/b1"), ("POST", VALIDATE), ("POST", CREATE), ("GET", VERSIONS),
                              ("POST", VERSIONS), ("GET", VERSIONS), ("POST", BM + "/inferences/b1/42")]
    weights = {"fileHash": blob_id(b"\x00\x01weights"), "fileName": "weights.bin", "fileSize": 9,
               "fileType": "bin"}
    result = {"benchmarkId": "b1", "modelId": "m1", "modelInformation": [weights],
              "results": {"metrics": {"acc": 0.5}, "predictions": PREDICTIONS}}
    assert body(service, "POST", CREATE) == json.dumps({"inferenceResult": result}, separators=(",", ":"),
                                                       sort_keys=True).encode()
    assert json.loads(body(service, "POST", VALIDATE)) == {"inferenceResult": result}
    assert body(service, "POST", VERSIONS) == \
        b'{"inferenceId":7,"versionAvailability":1,"versionRemark":"Benchmark b1","versionType":"minor"}'
    assert body(service, "POST", BM + "/inferences/b1/42") == b""
    assert saved.debug_benchmark_details() == "No benchmark details loaded"
    assert saved.saved_result.to_dict()["modelId"] == ""
    saved.submit_benchmark()  # a second submission creates a second inference and fetches the detail again
    assert [c for c in calls(service) if c == ("POST", CREATE)] == [("POST", CREATE)] * 2
    assert calls(service)[7] == ("GET", BM + "/b1")


@pytest.mark.parametrize("kwargs, override, sent", [
    ({"complete_inference": False, "create_version": False}, True, [("POST", VALIDATE), ("POST", CREATE)]),
    ({"complete_inference": False, "strict": False}, True, [("POST", CREATE)]),
    ({"complete_inference": False}, False, [("GET", BM + "/b1"), ("POST", VALIDATE), ("POST", CREATE)]),
    ({"model_version_id": 5}, True, [("POST", VALIDATE), ("POST", CREATE), ("POST", BM + "/inferences/b1/5")]),
    ({"model_version_id": 5}, False,
     [("GET", BM + "/b1"), ("POST", VALIDATE), ("POST", CREATE), ("POST", BM + "/inferences/b1/5")]),
    ({"model_version_id": -2, "strict": False}, True, [("POST", CREATE), ("POST", BM + "/inferences/b1/-2")]),
])
def test_requests_sent_by_the_options(service, saved, kwargs, override, sent):
    submission_routes(service)
    if override:
        saved.set_model_id("m1")
    assert saved.submit_benchmark(**kwargs) == {"inferenceId": 7, "status": "saved"}
    assert calls(service) == sent


@pytest.mark.parametrize("assigned, linked", [(9, 9), (0, 42), (None, 42)])
def test_assigned_version_is_linked_without_listing(service, saved, assigned, linked):
    submission_routes(service)
    service.route("GET", BM + "/b1", {"json": detail(mlmodelVersionId=assigned)})
    saved.submit_benchmark()
    assert calls(service)[-1] == ("POST", BM + f"/inferences/b1/{linked}")
    assert (("GET", VERSIONS) in calls(service)) == (linked == 42)


def test_create_version_false_without_assigned_version_creates_nothing(service, saved):
    submission_routes(service)
    with pytest.raises(ValueError) as e:
        saved.submit_benchmark(create_version=False)
    assert str(e.value) == NO_VERSION
    assert calls(service) == [("GET", BM + "/b1")]


@pytest.mark.parametrize("answer, model_id", [
    ({"json": detail(mlModelId=None)}, None),
    ({"status": 500, "json": {"detail": "down"}}, None),
    ({"json": detail(mlModelId="")}, ""),
])
def test_model_id_resolution(service, saved, answer, model_id):
    service.route("GET", BM + "/b1", answer)
    service.route("POST", MODELS + "/inferences/", {"json": {"inferenceId": 7}}, prefix=True)
    if model_id is None:
        with pytest.raises(ValueError, match=r"^Model ID not found\.$"):
            saved.submit_benchmark(strict=False, complete_inference=False)
        assert calls(service) == [("GET", BM + "/b1")]
    else:
        saved.submit_benchmark(strict=False, complete_inference=False)
        assert calls(service)[-1] == ("POST", MODELS + "/inferences/")


@pytest.mark.parametrize("reply, message", [
    ({"valid": False, "errors": ["x"]}, "Inference schema validation failed: ['x']"),
    ({"valid": False}, "Inference schema validation failed: None"),
    ({"valid": True, "errors": ["x"]}, None),
    ({"valid": 0, "errors": ["x"]}, None),
    ({"errors": ["x"]}, None),
    ([False], None),
])
def test_validation_reply(service, saved, reply, message):
    submission_routes(service)
    service.route("POST", VALIDATE, {"json": reply})
    saved.set_model_id("m1")
    if message:
        with pytest.raises(ValueError) as e:
            saved.submit_benchmark(complete_inference=False)
        assert str(e.value) == message
        assert ("POST", CREATE) not in calls(service)
    else:
        saved.submit_benchmark(complete_inference=False)
        assert calls(service)[-1] == ("POST", CREATE)


@pytest.mark.parametrize("failing, answer, exc, message", [
    (VALIDATE, {"status": 422, "json": {"detail": "bad"}}, ValueError, "HTTP 422 Unprocessable Entity: bad"),
    (CREATE, {"status": 409, "json": {"detail": "dup"}}, RuntimeError, "HTTP 409 Conflict: dup"),
    (CREATE, {"json": "not an object"}, ValueError,
     "Inference was saved but the server returned no inferenceId, so it could not be versioned and linked to "
     "the benchmark."),
    (CREATE, {"body": "not json"}, ValueError, "Failed to parse response: expected ident at line 1 column 2"),
    (VERSIONS, {"status": 500, "json": {"detail": "down"}}, ValueError, "HTTP 500 Internal Server Error: down"),
    (BM + "/inferences/b1/42", {"status": 409, "json": {"detail": "dup"}}, RuntimeError,
     "Inference was saved but linking it to benchmark b1 failed: RuntimeError: HTTP 409 Conflict: dup"),
])
def test_failing_steps(service, saved, failing, answer, exc, message):
    submission_routes(service)
    service.route("GET" if failing == VERSIONS else "POST", failing, answer)
    with pytest.raises(exc) as e:
        saved.submit_benchmark()
    assert str(e.value) == message
    assert "Benchmark ID: b1" in saved.debug_benchmark_details()  # the detail stays cached


@pytest.mark.parametrize("versions, created, message", [
    # a 404 listing counts as no version
    (({"status": 404, "json": {"detail": "none"}}, {"json": [{"id": 42, "inferenceId": 7}]}), True, None),
    # the first match without an id ends the search
    (({"json": [{"inferenceId": 7}, {"id": 41, "inferenceId": 7}]}, {"json": [{"id": 42, "inferenceId": 7}]}),
     True, None),
    # elements that are no match are passed over
    (({"json": ["x", {"id": 40, "inferenceId": 7.0}, {"id": 40, "inferenceId": "7"}, {"id": 43, "inferenceId": 7}]},),
     False, None),
    (({"json": {"id": 43, "inferenceId": 7}}, {"json": [{"id": 42, "inferenceId": 7}]}), True, None),
    (({"json": []},), True, "Created a model version for inference 7 but the server did not list it."),
])
def test_version_lookup(service, saved, versions, created, message):
    submission_routes(service, versions=versions)
    if message:
        with pytest.raises(RuntimeError) as e:
            saved.submit_benchmark()
        assert str(e.value) == message
    else:
        saved.submit_benchmark()
        assert calls(service)[-1] == ("POST", BM + ("/inferences/b1/42" if created else "/inferences/b1/43"))
    assert (("POST", VERSIONS) in calls(service)) == created


def test_version_creation_failure(service, saved):
    submission_routes(service)
    service.route("POST", VERSIONS, {"status": 500, "json": {"detail": "boom"}})
    with pytest.raises(RuntimeError) as e:
        saved.submit_benchmark()
    assert str(e.value) == ("Inference 7 was saved but versioning it failed: ValueError: HTTP 500 Internal Server "
                            "Error: boom. Pass model_version_id=\u2026 to link an existing version instead.")


@pytest.mark.parametrize("created", [{"json": {"status": "saved"}}, {"json": {"inferenceId": 7.0}},
                                     {"json": {"inferenceId": "7"}}, {"json": {"inferenceId": 2 ** 63}}])
@pytest.mark.parametrize("kwargs, message", [
    ({"upload_artifacts": True},
     "Inference was saved but the server returned no inferenceId, so artifacts were not uploaded."),
    ({}, "Inference was saved but the server returned no inferenceId, so it could not be versioned and linked to "
         "the benchmark."),
    ({"model_version_id": 5}, None),
])
def test_create_reply_without_inference_id(service, saved, created, kwargs, message):
    submission_routes(service, created=created)
    if message:
        with pytest.raises(ValueError) as e:
            saved.submit_benchmark(**kwargs)
        assert str(e.value) == message
    else:
        assert saved.submit_benchmark(**kwargs) == created["json"]
        assert calls(service)[-1] == ("POST", BM + "/inferences/b1/5")


@pytest.mark.parametrize("big", [2 ** 31, -2 ** 31 - 1, 2 ** 63 - 1])
@pytest.mark.parametrize("kwargs, message", [
    ({"upload_artifacts": True}, "Inference {} was saved but its inferenceId does not fit in a 32-bit integer, so "
                                 "artifacts were not uploaded."),
    ({}, "Inference {} was saved but its inferenceId does not fit in a 32-bit integer, so it could not be versioned "
         "and linked to the benchmark."),
])
def test_inference_id_beyond_32_bits_is_refused_before_any_further_request(service, saved, big, kwargs, message):
    submission_routes(service, created={"json": {"inferenceId": big}},
                      versions=({"json": [{"id": 42, "inferenceId": big}]},))
    with pytest.raises(ValueError) as e:
        saved.submit_benchmark(**kwargs)
    assert str(e.value) == message.format(big)
    assert calls(service)[-1] == ("POST", CREATE)


def test_inference_id_beyond_32_bits_is_not_needed_to_link_a_given_version(service, saved):
    submission_routes(service, created={"json": {"inferenceId": 2 ** 31}})
    saved.submit_benchmark(model_version_id=5)
    assert calls(service)[-1] == ("POST", BM + "/inferences/b1/5")


@pytest.mark.parametrize("artifact_paths", [[], None])
def test_upload_artifacts_needs_paths(service, tmp_path, monkeypatch, artifact_paths):
    b = logged_in(service).load_benchmark("b1")
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.py").write_text("a")
    monkeypatch.chdir(tmp_path)
    b.setup_project()
    b.save_benchmark(PREDICTIONS)  # no model directory
    b.set_model_id("m1")
    with pytest.raises(ValueError) as e:
        b.submit_benchmark(upload_artifacts=True, artifact_paths=artifact_paths, complete_inference=False)
    assert str(e.value) == ("upload_artifacts=True needs artifact_paths, or a model_path passed to "
                            "save_benchmark()/set_model_path().")
    assert calls(service) == []


def test_empty_artifact_paths_are_refused_even_with_a_model_path(service, saved):
    saved.set_model_id("m1")
    with pytest.raises(ValueError, match="^upload_artifacts=True needs artifact_paths"):
        saved.submit_benchmark(upload_artifacts=True, artifact_paths=[], complete_inference=False)
    assert calls(service) == []


def test_artifacts_upload_the_model_directory(service, saved, tmp_path):
    submission_routes(service)
    service.route("GET", MANIFEST, {"status": 404, "json": {"detail": "none"}})
    service.route("POST", FILES, {"json": {"fileId": "f1"}}, query="file_category=3")
    saved.set_model_id("m1")
    saved.submit_benchmark(upload_artifacts=True, complete_inference=False, artifact_paths=None,
                           on_progress=print)  # plain uploads report no progress
    assert calls(service) == [("POST", VALIDATE), ("POST", CREATE), ("GET", MANIFEST),
                              ("POST", FILES + "?file_category=3")]
    assert b'filename="weights.bin"' in body(service, "POST", FILES + "?file_category=3")
    other = tmp_path / "other.bin"
    other.write_bytes(b"o")
    saved.submit_benchmark(upload_artifacts=True, complete_inference=False, artifact_paths=[str(other)])
    assert b'filename="other.bin"' in body(service, "POST", FILES + "?file_category=3")
    saved.submit_benchmark(complete_inference=False, artifact_paths=[str(tmp_path / "missing")])  # ignored


def test_artifact_upload_failure_names_the_inference(service, saved):
    submission_routes(service)
    service.route("GET", MANIFEST, {"json": {"files": []}})
    service.route("POST", FILES, {"status": 500, "json": {"detail": "disk"}}, query="file_category=3")
    with pytest.raises(RuntimeError) as e:
        saved.submit_benchmark(upload_artifacts=True)
    assert str(e.value) == ("Inference 7 was saved but uploading its artifacts failed: ValueError: HTTP 500 "
                            "Internal Server Error: disk")
    assert ("GET", VERSIONS) not in calls(service)
