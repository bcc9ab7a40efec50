import os
import sys
import types

import pytest

import velta_vox
from velta_vox import ItemFile, VeltaDataset, VeltaVoxClient

from local_versions import DS, LocalVersions


@pytest.fixture
def local(service, tmp_path):
    return LocalVersions(service, tmp_path / "data")


def raw(ds, i):
    """The raw sample dict of item i (the dataset has no transform)."""
    sample = ds[i]
    assert list(sample) == ["x", "entity_id"]
    return sample["x"]


def files_of(sample):
    return None if sample["files"] is None else [(f.file_id, f.file_name, f.file) for f in sample["files"]]


# ---- the directory road --------------------------------------------------------

def test_load_reads_every_info_file_in_listing_order(local):
    d = local.write({"b": {"files": ["b.png"]}, "a": {"annotations": [{"label": "cat"}]}, "c": {}},
                    {"b.png": b"png", "nested/z_info.json": "{}"})
    ds = local.dataset()
    listed = [n[:-len("_info.json")] for n in os.listdir(d) if n.endswith("_info.json")]
    assert len(ds) == 3
    assert [raw(ds, i)["entity_id"] for i in range(3)] == listed
    by_id = {raw(ds, i)["entity_id"]: raw(ds, i) for i in range(3)}
    assert by_id["b"] == {"entity_id": "b", "files": by_id["b"]["files"], "annotations": None}
    assert files_of(by_id["b"]) == [("b", "b.png", str(d / "b.png"))]
    assert all(type(f) is ItemFile for f in by_id["b"]["files"])
    assert by_id["a"]["annotations"] == [{"label": "cat"}] and by_id["a"]["files"] is None
    assert list(by_id["c"]) == ["entity_id", "files", "annotations"]


def test_load_asks_for_dataset_and_version_even_from_a_complete_cache(local):
    local.dataset({"e": {}})
    assert [(r["method"], r["path"]) for r in local.service.requests()[1:]] == [
        ("GET", DS + "/filter?page=1&size=1&datasetId=5&orderBy=modifiedOn&orderKeyword=DESC"),
        ("GET", DS + "/versions/5/1.0"),
    ]


def test_ignored_entries_leave_nothing_to_load(local, tmp_path):
    d = local.write({}, {"sub/inner_info.json": "{}", "upper_INFO.JSON": "{}", "x.png": b""})
    (d / "folder_info.json").mkdir()
    (tmp_path / "target.json").write_text("{}")
    os.symlink(tmp_path / "target.json", d / "link_info.json")
    with pytest.raises(ValueError) as e:
        local.dataset()
    assert str(e.value) == "No dataset items found in directory."


@pytest.mark.parametrize("infos, message", [
    ({"good": {}, "bad": "{\"files\": ["}, "Failed to parse info file JSON: "),
    ({"good": {}, "bad": b"{\"a\": \"caf\xe9\"}"}, "Failed to read info file: "),
    ({"good": {}, "bad": {"files": None}}, "Failed to parse files: "),
    ({"good": {}, "bad": {"annotations": [{"a": None}]}}, "Failed to parse annotations: "),
    ({"bad": {"jsonInformation": "not json"}}, "Failed to parse json information: "),
    ({"bad": {"json": {"a": [1, "x"]}}}, "Failed to decode json information annotations: "),
])
def test_one_bad_info_file_fails_the_whole_load(local, infos, message):
    with pytest.raises(ValueError) as e:
        local.dataset(infos)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("info, annotations", [
    ({"annotations": None, "jsonInformation": [{"a": 1}]}, None),
    ({"jsonInformation": None, "json": [{"a": 1}]}, None),
    ({"jsonInformation": "   "}, None),
    ({"jsonInformation": '[{"a": 1}]'}, [{"a": 1}]),
    ({"jsonInformation": '{"a": 1, "b": "x"}'}, [{"a": 1, "b": "x"}]),
    ({"jsonInformation": '"[{\\"a\\": 1}]"'}, None),
    ({"annotations": []}, []),
    ({"annotations": [{"n": {"deep": [1.5, 2.0]}, "t": [True]}]}, [{"n": {"deep": [1.5, 2.0]}, "t": [True]}]),
    ([], None),
    (7, None),
])
def test_annotation_rules(local, info, annotations):
    assert raw(local.dataset({"e": info}), 0)["annotations"] == annotations


@pytest.mark.parametrize("names, expected", [
    ([], []),
    (["a.png", "a.png"], [("e", "a.png", "{d}/a.png"), ("e", "a.png", "{d}/a.png")]),
    (["/abs/x.wav"], [("e", "/abs/x.wav", "/abs/x.wav")]),
])
def test_files_are_listed_as_written(local, names, expected):
    d = local.write({"e": {"files": names}})
    got = files_of(raw(local.dataset(), 0))
    assert got == [(i, n, p.format(d=d)) for i, n, p in expected]


@pytest.mark.parametrize("splits, kept", [
    (None, ["none", "test", "train"]),
    ([" train "], ["none", "train"]),
    (["", "  "], ["none", "test", "train"]),
    (("test", "test"), ["test"]),
    (["Train"], []),
    (["validation"], []),
])
def test_splits_keep_their_items(local, splits, kept):
    infos = {"train": {"split": "train"}, "test": {"split": "test"}, "none": {"split": ""}}
    ds = local.dataset(infos, splits=splits)
    assert sorted(raw(ds, i)["entity_id"] for i in range(len(ds))) == kept


def test_load_refusals(service, local):
    with pytest.raises(ValueError) as e:
        VeltaVoxClient(service.url, "a", "b").load_velta_dataset(version_no="1.0")
    assert str(e.value) == "Either dataset_id or dataset_name is required"
    with pytest.raises(PermissionError) as e:
        VeltaVoxClient(service.url, "a", "b").load_velta_dataset(5, version_no="1.0")
    assert str(e.value) == "Not authenticated. Call connect() first."
    with pytest.raises(TypeError) as e:
        local.client.load_velta_dataset(5, splits="train")
    assert "argument 'splits'" in str(e.value)


def test_id_wins_over_name(local):
    local.write({"e": {}})
    local.client.load_velta_dataset(5, "someone-else", version_no="1.0", dataset_path=str(local.root))
    assert "datasetId=5" in local.service.requests()[1]["path"]


# ---- samples -------------------------------------------------------------------

THREE = {"e1": {"split": "a"}, "e2": {"split": "b"}, "e3": {"split": "c"}}


@pytest.mark.parametrize("idx, position", [(0, 0), (2, 2), (-1, 2), (-3, 0), (-4, None), (3, None)])
def test_index_normalisation(local, idx, position):
    ds = local.dataset(THREE)
    ids = [raw(ds, i)["entity_id"] for i in range(3)]
    if position is None:
        with pytest.raises(IndexError) as e:
            ds[idx]
        assert str(e.value) == "Index out of range"
    else:
        assert ds[idx]["entity_id"] == ids[position]


@pytest.mark.parametrize("idx, exc", [("1", TypeError), (1.0, TypeError), (2 ** 63, OverflowError)])
def test_index_conversion_errors(local, idx, exc):
    with pytest.raises(exc):
        local.dataset(THREE)[idx]


def test_empty_dataset():
    ds = VeltaDataset([])
    assert len(ds) == 0
    for idx in (0, -1):
        with pytest.raises(IndexError, match="^Index out of range$"):
            ds[idx]


def test_transforms_see_what_their_mode_hands_them(local):
    local.write({"e": {"files": ["note.md", "other.txt"]}}, {"note.md": "# hi", "other.txt": "no"})
    calls = []

    def transform(v):
        calls.append(("t", v))
        if isinstance(v, dict):
            v["entity_id"] = "changed"
            v["seen"] = True
        return "X"

    def target(v):
        calls.append(("y", v))
        return "Y"

    out = local.dataset(transform=transform, target_transform=target)[0]
    assert out == {"x": "X", "y": "Y", "entity_id": "e"} and list(out) == ["x", "y", "entity_id"]
    assert calls[0] == ("t", "# hi") and calls[1][0] == "y" and calls[1][1]["entity_id"] == "e"

    calls.clear()
    out = local.dataset(transform=transform, target_transform=target, transform_input_mode="Content")[0]
    assert out == {"x": "X", "y": "Y", "entity_id": "e"}
    assert calls[0][1] is calls[1][1] and calls[1][1]["seen"] is True


def test_without_transform_no_file_is_opened(local):
    out = local.dataset({"e": {"files": ["missing.png"]}}, target_transform=lambda s: s["files"][0].file_name)[0]
    assert list(out) == ["x", "y", "entity_id"]
    assert out["y"] == "missing.png" and out["x"]["entity_id"] == "e"


def test_transform_errors_pass_through_and_leave_the_dataset_usable(local):
    state = {"fail": True}

    def transform(s):
        if state["fail"]:
            raise KeyError("boom")
        return 1

    ds = local.dataset({"e": {}}, transform=transform, transform_input_mode="raw")
    with pytest.raises(KeyError):
        ds[0]
    state["fail"] = False
    assert ds[0] == {"x": 1, "entity_id": "e"}


# ---- content loading -----------------------------------------------------------

@pytest.fixture
def fake_torchaudio(monkeypatch):
    loaded = []
    mod = types.ModuleType("torchaudio")

    def load(path):
        loaded.append(path)
        return ("waveform", 16000)

    mod.load = load
    monkeypatch.setitem(sys.modules, "torchaudio", mod)
    return loaded


def png_bytes():
    PIL_Image = pytest.importorskip("PIL.Image")
    import io
    buf = io.BytesIO()
    PIL_Image.new("L", (3, 2), 128).save(buf, format="PNG")
    return buf.getvalue()


@pytest.mark.parametrize("name, content, expected", [
    ("notes.md", "# title\n", "# title\n"),
    ("data.CSV", "a,b\n", "a,b\n"),
    ("txt", "plain", "plain"),
    ("archive.tar.gz", b"\x1f\x8b", "{path}"),
    ("README", "read me", "{path}"),
    ("noext.", "x", "{path}"),
])
def test_content_by_extension(local, name, content, expected):
    d = local.write({"e": {"files": [name, "second.md"]}}, {name: content})
    x = local.dataset(transform=lambda c: c)[0]["x"]
    assert x == expected.format(path=str(d / name))


def test_image_content_is_an_rgb_image(local):
    local.write({"e": {"files": ["photo.JPG"]}}, {"photo.JPG": png_bytes()})
    image = local.dataset(transform=lambda c: c)[0]["x"]
    assert (image.mode, image.size) == ("RGB", (3, 2))


def test_audio_content_is_the_waveform_alone(local, fake_torchaudio):
    d = local.write({"e": {"files": ["clip.FLAC"]}})
    assert local.dataset(transform=lambda c: c)[0]["x"] == "waveform"
    assert fake_torchaudio == [str(d / "clip.FLAC")]


@pytest.mark.parametrize("blocked, name, message", [
    ("PIL.Image", "a.png", "Pillow is required for image content loading (pip install pillow)"),
    ("torchaudio", "a.wav", "torchaudio is required for audio content loading (pip install torchaudio)"),
])
def test_missing_content_packages(local, monkeypatch, blocked, name, message):
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ValueError) as e:
        local.dataset({"e": {"files": [name]}}, transform=lambda c: c)[0]
    assert str(e.value) == message


@pytest.mark.parametrize("info, message", [
    ({}, "Sample['files'] is None; content loading requires at least one file"),
    ({"files": []}, "Sample['files'] is empty; content loading requires at least one file"),
])
def test_content_needs_a_file(local, info, message):
    ds = local.dataset({"e": info}, transform=lambda c: c)
    with pytest.raises(ValueError) as e:
        ds[0]
    assert str(e.value) == message


def test_missing_content_file_error_passes_through(local):
    with pytest.raises(FileNotFoundError):
        local.dataset({"e": {"files": ["gone.txt"]}}, transform=lambda c: c)[0]


# ---- the class -----------------------------------------------------------------

def test_class_surface():
    assert VeltaDataset.__text_signature__ == "(items, transform=None, target_transform=None, transform_input_mode=None)"
    assert VeltaDataset.__doc__.startswith("Framework-agnostic in-memory dataset for Velta datasets.\n\n")
    names = velta_vox.__all__
    at = names.index("VeltaDataset")
    assert names[at:at + 4] == ["VeltaDataset", "VeltaDataLoader", "DataLoaderHelper", "Dataset"]
    assert names.index("OrgDetails") < at
    assert not [n for n in dir(VeltaDataset(())) if not n.startswith("__")]


@pytest.mark.parametrize("args, kwargs, arg", [
    (("e1",), {}, "items"),
    (([1],), {}, "items"),
    (([],), {"transform_input_mode": 3}, "transform_input_mode"),
])
def test_constructor_argument_errors(args, kwargs, arg):
    with pytest.raises(TypeError) as e:
        VeltaDataset(*args, **kwargs)
    assert f"argument '{arg}'" in str(e.value)
