import hashlib
import json
import os

import pytest

import velta_vox
from velta_vox import BenchmarkVerification

V = "/model-micro-services/v2/benchmarks/app/verifications"
FILES = V + "/files/b-1"
VERDICT = V + "/b-1"
KEYS = ["fileName", "fileType", "fileSize", "fileHash"]


def blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def record(name, kind, data):
    return {"fileName": name, "fileType": kind, "fileSize": len(data), "fileHash": blob_id(data)}


def in_key_order(pairs):
    assert [k for k, _ in pairs] == KEYS
    return dict(pairs)


def posted(service):
    """The records of the one POST, each checked for its key order."""
    posts = [r for r in service.requests() if r["method"] == "POST"]
    assert len(posts) == 1
    body = posts[0]["body"]
    assert b" " not in body
    records = json.loads(body, object_pairs_hook=in_key_order)
    return sorted(records, key=lambda r: (r["fileName"], r["fileSize"]))


def verify(service, names, path, verdict=None, server_url=None):
    service.route("GET", FILES, {"json": names})
    service.route("POST", VERDICT, verdict or {"json": {"valid": True}})
    return BenchmarkVerification(server_url or service.url, "b-1", str(path)).result()


@pytest.fixture
def project(tmp_path):
    root = tmp_path / "proj"
    (root / "sub").mkdir(parents=True)
    (root / "hidden").mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    content = {
        "model.py": b"print(1)\n",
        "sub/model.py": b"x = 2\n",
        "hidden/archive.tar.gz": b"\x1f\x8b\x00",
        ".gitignore": b"*.pyc\n",
        "Makefile": b"all:\n",
        "weights.": b"",
        "other.txt": b"not asked for",
    }
    for rel, data in content.items():
        (root / rel).write_bytes(data)
    (outside / "inside.py").write_bytes(b"inside")
    os.symlink(root / "model.py", root / "link.py")
    os.symlink(root / "missing.py", root / "broken.py")
    os.symlink(outside, root / "linkdir")
    return root, content


REQUIRED = ["model.py", "archive.tar.gz", ".gitignore", "Makefile", "weights.", "link.py", "broken.py",
            "inside.py", "model.py", "absent.bin"]


def test_required_files_are_described_and_posted(service, project):
    root, content = project
    assert verify(service, REQUIRED, root) is True
    assert posted(service) == [
        record(".gitignore", "", content[".gitignore"]),
        record("Makefile", "", content["Makefile"]),
        record("archive.tar.gz", "gz", content["hidden/archive.tar.gz"]),
        record("link.py", "py", content["model.py"]),
        record("model.py", "py", content["sub/model.py"]),
        record("model.py", "py", content["model.py"]),
        record("weights.", "", b""),
    ]
    get, post = service.requests()
    assert (get["method"], get["path"]) == ("GET", FILES)
    assert get["header_map"]["accept"] == "application/json"
    assert post["path"] == VERDICT
    assert post["header_map"]["content-type"] == "application/json"
    assert post["header_map"]["accept"] == "application/json"
    for r in (get, post):
        assert "authorization" not in r["header_map"]


def test_each_call_runs_the_whole_check_again(service, project):
    root, _ = project
    check = BenchmarkVerification(server_url=service.url, benchmark_id="b-1", path=str(root))
    service.route("GET", FILES, {"json": ["model.py"]})
    service.route("POST", VERDICT, {"json": {"valid": True}}, {"json": {"valid": False}})
    assert [check.result(), check.result()] == [True, False]
    assert [r["method"] for r in service.requests()] == ["GET", "POST", "GET", "POST"]


@pytest.mark.parametrize("answer, expected", [
    ({"json": {"valid": True}}, True),
    ({"json": {"valid": False, "success": True}}, False),
    ({"json": {"valid": "yes", "success": True}}, True),
    ({"json": {"success": False}}, False),
    ({"json": {"ok": True}}, False),
    ({"json": [True]}, False),
    ({"status": 500, "json": {"valid": True}}, False),
    ({"status": 404, "body": "not json"}, False),
])
def test_verdict(service, project, answer, expected):
    root, _ = project
    assert verify(service, ["model.py"], root, answer) is expected


@pytest.mark.parametrize("names, path", [
    ([], "{root}"),                      # nothing required: no walk
    (["model.py"], "{root}/nowhere"),    # nothing to walk
    (["absent.bin"], "{root}"),          # nothing found
    (["inside.py"], "{root}"),           # only behind a linked directory
    (["broken.py"], "{root}"),           # a broken link is no file
])
def test_nothing_to_post_is_false(service, project, names, path):
    root, _ = project
    assert verify(service, names, path.format(root=root)) is False
    assert [r["method"] for r in service.requests()] == ["GET"]


def test_a_start_path_that_is_a_file_is_its_only_record(service, project):
    root, content = project
    assert verify(service, ["model.py"], root / "model.py") is True
    assert posted(service) == [record("model.py", "py", content["model.py"])]


def test_a_linked_start_directory_is_walked(service, project, tmp_path):
    root, _ = project
    os.symlink(tmp_path / "outside", tmp_path / "start")
    assert verify(service, ["inside.py"], tmp_path / "start") is True
    assert posted(service) == [record("inside.py", "py", b"inside")]


def test_a_name_that_is_not_utf8_matches_the_empty_name(service, tmp_path):
    with open(os.path.join(os.fsencode(tmp_path), b"\xff.txt"), "wb") as f:
        f.write(b"data")
    assert verify(service, ["\ufffd.txt"], tmp_path) is False
    service.reset()
    assert verify(service, [""], tmp_path) is True
    assert posted(service) == [record("", "txt", b"data")]


def test_server_url_is_used_unchanged(service, project):
    root, _ = project
    assert verify(service, ["model.py"], root, server_url=service.url + "/") is True
    assert [r["target"] for r in service.requests()] == ["/" + FILES, "/" + VERDICT]


@pytest.mark.parametrize("answer, message", [
    ({"status": 404, "body": "no such benchmark"}, "HTTP 404 Not Found: no such benchmark"),
    ({"status": 500, "body": '{"detail": "x"}'}, 'HTTP 500 Internal Server Error: {"detail": "x"}'),
    ({"json": {"files": ["model.py"]}}, "Failed to parse benchmark files: invalid type: map, expected a sequence"),
    ({"json": ["model.py", 1]}, "Failed to parse benchmark files: invalid type: integer `1`, expected a string"),
    ({"body": ""}, "Failed to parse JSON: "),
    ({"body": "[oops"}, "Failed to parse JSON: "),
])
def test_file_list_failures(service, project, answer, message):
    root, _ = project
    service.route("GET", FILES, answer)
    with pytest.raises(ValueError) as info:
        BenchmarkVerification(service.url, "b-1", str(root)).result()
    assert type(info.value) is ValueError
    assert str(info.value).startswith(message)
    assert [r["method"] for r in service.requests()] == ["GET"]


def test_verdict_answer_that_is_not_json(service, project):
    root, _ = project
    with pytest.raises(ValueError, match="^Failed to parse JSON: "):
        verify(service, ["model.py"], root, {"body": ""})


@pytest.mark.parametrize("server_url", ["127.0.0.1", "ftp://127.0.0.1", "http://"])
def test_unusable_server_url(project, server_url):
    root, _ = project
    with pytest.raises(ValueError, match="^Request failed: "):
        BenchmarkVerification(server_url, "b-1", str(root)).result()


# ---- the Python surface ---------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, message", [
    ((1, "b", "p"), {}, "argument 'server_url'"),
    (("u", None, "p"), {}, "argument 'benchmark_id'"),
    (("u", "b"), {"path": b"p"}, "argument 'path'"),
    (("u", "b"), {}, "BenchmarkVerification.__new__() missing 1 required positional argument: 'path'"),
])
def test_constructor_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        BenchmarkVerification(*args, **kwargs)
    assert message in str(info.value)


def test_class_surface():
    assert BenchmarkVerification.__text_signature__ == "(server_url, benchmark_id, path)"
    assert BenchmarkVerification.__module__ == "builtins"
    assert BenchmarkVerification.result.__text_signature__ == "($self)"
    assert BenchmarkVerification.result.__doc__.startswith("Get verification result for the current benchmark")
    assert "True if server validates benchmark successfully, otherwise False." in BenchmarkVerification.result.__doc__
    names = velta_vox.__all__
    assert names[names.index("OrgDetails") + 1] == "BenchmarkVerification"
    check = BenchmarkVerification("u", "b", "p")
    for attribute in ("server_url", "benchmark_id", "path"):
        assert not hasattr(check, attribute)
