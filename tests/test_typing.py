"""The type information in stubs/velta_vox.pyi against the built module.

mypy's stubtest compares names, parameters, defaults and final classes with
the module as imported here; mypy --strict checks the examples and the typed
usage file with the stub. What neither can see is checked below at run time:
which attributes accept assignment, and the keys and value types of the dicts
the library builds itself (the stub's TypedDicts).
"""

import ast
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import velta_vox

from test_client import LOGIN, USER
from test_inference_writer import MANIFEST, PIZZA, route

pytest.importorskip("mypy", reason="the type checks need mypy (pip install mypy)")

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "stubs" / "velta_vox.pyi"
TYPING = ROOT / "tests" / "typing"


def checker_env():
    env = dict(os.environ)
    env["MYPYPATH"] = str(STUB.parent)
    # The subprocess imports the module this test process imported.
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.dirname(velta_vox.__file__),
                                                   env.get("PYTHONPATH")) if p)
    return env


def run_checker(args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=checker_env(), capture_output=True, text=True)


def test_stubtest_finds_the_stub_true_to_the_module(tmp_path):
    r = run_checker([str(TYPING / "run_stubtest.py"), "velta_vox",
                     "--allowlist", str(TYPING / "stubtest_allowlist.txt")], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


def test_examples_and_typed_usage_pass_mypy_strict(tmp_path):
    r = run_checker(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                     str(ROOT / "examples"), str(TYPING)], tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


# ---- what the stub says, read with ast -------------------------------------------

def stub_classes():
    classes = {}
    for node in ast.parse(STUB.read_text()).body:
        if isinstance(node, ast.ClassDef):
            classes[node.name] = node
    return classes


def stub_attributes(cls):
    """name -> True when the stub lets code assign it, for every data attribute."""
    out = {}
    for item in cls.body:
        if isinstance(item, ast.AnnAssign):
            out[item.target.id] = True
        elif isinstance(item, ast.FunctionDef):
            for deco in item.decorator_list:
                if isinstance(deco, ast.Name) and deco.id == "property":
                    out.setdefault(item.name, False)
                elif isinstance(deco, ast.Attribute) and deco.attr == "setter":
                    out[item.name] = True
    return out


def conforms(value, annotation, classes):
    """Whether a run-time value fits an annotation of the stub's TypedDicts."""
    if isinstance(annotation, ast.BinOp):
        return conforms(value, annotation.left, classes) or conforms(value, annotation.right, classes)
    if isinstance(annotation, ast.Constant) and annotation.value is None:
        return value is None
    if isinstance(annotation, ast.Name):
        simple = {"str": str, "bool": bool, "float": (int, float)}
        if annotation.id == "JSONValue":
            return True
        if annotation.id == "int":
            return isinstance(value, int) and not isinstance(value, bool)
        if annotation.id in simple:
            return isinstance(value, simple[annotation.id])
        return typed_dict_mismatch(value, classes[annotation.id], classes) is None
    if isinstance(annotation, ast.Subscript):
        outer = annotation.value.id
        if outer == "list":
            return isinstance(value, list) and all(conforms(v, annotation.slice, classes) for v in value)
        if outer == "Literal":
            return value in ast.literal_eval(annotation.slice)
    raise AssertionError(f"no run-time test for {ast.unparse(annotation)}")


def typed_dict_mismatch(value, cls, classes):
    if not isinstance(value, dict):
        return f"{cls.name}: not a dict: {value!r}"
    required, optional = {}, {}
    for item in cls.body:
        ann = item.annotation
        if isinstance(ann, ast.Subscript) and isinstance(ann.value, ast.Name) and ann.value.id == "NotRequired":
            optional[item.target.id] = ann.slice
        else:
            required[item.target.id] = ann
    keys = set(value)
    if not set(required) <= keys <= set(required) | set(optional):
        return f"{cls.name}: keys {sorted(keys)}, stub {sorted(required)} + optional {sorted(optional)}"
    for key in keys:
        if not conforms(value[key], {**required, **optional}[key], classes):
            return f"{cls.name}[{key!r}] = {value[key]!r} does not fit {ast.unparse({**required, **optional}[key])}"
    return None


# ---- run-time checks -------------------------------------------------------------

def unregistered_objects():
    client = velta_vox.VeltaVoxClient("http://127.0.0.1:9", "nobody", "unused")
    run = client.load_benchmark("b-1")
    with tempfile.TemporaryDirectory() as model_dir:
        Path(model_dir, "weights.bin").write_bytes(b"w")
        result = run.save_benchmark([{"entityId": "1"}], None, model_dir)
    return run, result


def objects_with_attributes():
    run, result = unregistered_objects()
    return [
        velta_vox.NewDataset("cats", 1, "Cat pictures", "Image Classification"),
        velta_vox.UpdateDatasetRequest(remark="r"),
        velta_vox.NewDatasetVersion(),
        velta_vox.NewDatasetEntity("e", "2026-01-01", "manual", {"a": 1}, files_category={"x": "input"}),
        velta_vox.UpdateDatasetEntity("r", ds_entity_info={"a": 1}),
        velta_vox.DeleteDatasetEntities(["e1"], "r", version_id=3),
        velta_vox.UpdateDatasetLabel(1, "cat"),
        run,
        result,
    ]


@pytest.mark.parametrize("obj", objects_with_attributes(), ids=lambda o: type(o).__name__)
def test_stub_marks_exactly_the_assignable_attributes(obj):
    name = type(obj).__name__
    runtime = {}
    for attr, descriptor in vars(type(obj)).items():
        if type(descriptor).__name__ != "getset_descriptor":
            continue
        try:
            setattr(obj, attr, getattr(obj, attr))
            runtime[attr] = True
        except AttributeError:
            runtime[attr] = False
    assert runtime, name
    assert stub_attributes(stub_classes()[name]) == runtime


def test_compatibility_info_fits_its_typed_dict():
    classes = stub_classes()
    assert typed_dict_mismatch(velta_vox.compatibility_info(), classes["_CompatibilityInfo"], classes) is None


@pytest.mark.parametrize("user", [USER, {"userId": 1, "userTypeId": 1, "userTypeDetails": {"userTypeId": 1},
                                         "token": "t"}], ids=["full", "sparse"])
def test_login_dict_fits_its_typed_dict(service, user):
    service.route("POST", LOGIN, {"json": user})
    info = velta_vox.VeltaVoxClient(service.url, "ada", "pw").connect()
    classes = stub_classes()
    assert typed_dict_mismatch(info, classes["_LoginInfo"], classes) is None


def test_inference_write_result_fits_its_typed_dicts(service, tmp_path):
    (tmp_path / "kept.bin").write_bytes(b"kk")
    (tmp_path / "new.bin").write_bytes(b"nnn")
    service.route("POST", LOGIN, {"json": USER})
    client = velta_vox.VeltaVoxClient(service.url, "ada", "pw")
    client.connect()
    route(service)
    service.route("GET", MANIFEST, {"json": {"files": [{"fileName": "kept.bin", "bytes": 2}]}})

    result = client.write_model_inference(
        "m-1", predictions=PIZZA, artifacts=[str(tmp_path / "kept.bin"), str(tmp_path / "new.bin")])

    assert sorted(r["transport"] for r in result["artifacts"]) == ["skipped", "sync"]
    classes = stub_classes()
    assert typed_dict_mismatch(result, classes["_InferenceWriteResult"], classes) is None


def test_a_wrong_stub_fails_the_checks(tmp_path):
    # The checks must see the stub under test and be able to fail: a renamed
    # parameter fails stubtest, a loosened return type fails the typed usage
    # file, a wrong field type or a missing key fails the TypedDict test.
    text = STUB.read_text()
    env = dict(checker_env(), MYPYPATH=str(tmp_path))
    (tmp_path / "velta_vox.pyi").write_text(text.replace("order_keyword", "order_key", 1))
    r = subprocess.run([sys.executable, str(TYPING / "run_stubtest.py"), "velta_vox",
                        "--allowlist", str(TYPING / "stubtest_allowlist.txt")],
                       cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode != 0 and '"order_key" differs from runtime parameter "order_keyword"' in r.stdout

    typed = "    ) -> list[Dataset]:\n"
    assert text.count(typed) == 1
    (tmp_path / "velta_vox.pyi").write_text(text.replace(typed, "    ) -> JSONValue:\n"))
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                        str(TYPING / "usage.py")], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert r.returncode != 0 and "assert-type" in r.stdout

    classes = stub_classes()
    info = velta_vox.compatibility_info()
    wrong = ast.parse("class _X(TypedDict):\n    sdk_version: int\n").body[0]
    assert "does not fit int" in typed_dict_mismatch({"sdk_version": info["sdk_version"]}, wrong, classes)
    del info["notes"]
    assert "keys" in typed_dict_mismatch(info, classes["_CompatibilityInfo"], classes)
