import inspect
import subprocess
import sys

import pytest

import velta_vox


def test_version_functions():
    assert velta_vox.version() == "3.0.4"
    assert velta_vox.min_backend_version() == "2.11.0"
    with pytest.raises(TypeError, match=r"version\(\) takes no arguments \(1 given\)"):
        velta_vox.version(1)
    assert velta_vox.version.__module__ == "velta_vox"
    assert velta_vox.version.__doc__ == "Returns the version of the velta-vox SDK / velta_vox library."


def test_compatibility_info_is_fresh_and_ordered():
    first = velta_vox.compatibility_info()
    assert list(first) == ["sdk_version", "min_backend_version", "bulk_csv_max_bytes",
                           "bulk_csv_be_default_bytes", "entity_file_max_bytes",
                           "bulk_archive_max_bytes", "notes"]
    assert first["bulk_csv_max_bytes"] == 2147483648
    assert first["bulk_csv_be_default_bytes"] == 52428800
    assert first["entity_file_max_bytes"] == 2147483648
    assert first["bulk_archive_max_bytes"] == 53687091200
    assert len(first["notes"]) == 10
    assert first["notes"][8] == "Model inference artifacts + file_category 1\u20135"
    assert first["notes"][9].endswith("(dataset_tags_{id})")
    first["notes"].append("changed")
    second = velta_vox.compatibility_info()
    assert second is not first and second["notes"] is not first["notes"]
    assert len(second["notes"]) == 10


# The fixed order of the finished module.
FULL_ORDER = [
    "version", "min_backend_version", "compatibility_info", "join_ml_tags",
    "ensure_primary_ml_tag_first", "validate_ml_tags", "VeltaVoxClient", "User", "UserTypeDetails",
    "OrgDetails", "BenchmarkVerification", "VeltaDataset", "VeltaDataLoader", "DataLoaderHelper",
    "Dataset", "DatasetVersionDetails", "DatasetDownloadDetails", "DatasetItem", "ItemFile",
    "DatasetLabel", "NewDataset", "UpdateDatasetRequest", "NewDatasetEntity", "UpdateDatasetEntity",
    "UpdateDatasetLabel", "DeleteDatasetEntities", "NewDatasetVersion", "BulkUploadJob",
    "BulkMutationJob", "VersionBuildJob",
]


VISION = ["Compose", "LoadImage", "Resize", "CenterCrop", "ToTensor", "Normalize", "RandomHorizontalFlip",
          "RandomVerticalFlip", "RandomCrop"]
TEXT = ["SentencePieceTokenizer", "VocabTransform", "ToTensor", "LabelToIndex", "Truncate", "AddToken",
        "PadTransform", "StrToIntTransform", "GPT2BPETokenizer", "CharBPETokenizer", "CLIPTokenizer",
        "BERTTokenizer", "RegexTokenizer", "Sequential", "MaskTransform"]
AUDIO = ["Spectrogram", "GriffinLim", "AmplitudeToDB", "MelScale", "InverseMelScale", "MelSpectrogram", "MFCC",
         "MuLawEncoding", "MuLawDecoding", "Resample", "ComplexNorm", "TimeStretch", "Fade", "FrequencyMasking",
         "TimeMasking", "SlidingWindowCmn", "Vad"]


def test_registration_order_is_the_fixed_order():
    assert list(velta_vox.__all__) == FULL_ORDER + VISION + TEXT + AUDIO
    assert len(velta_vox.__all__) == 71 and velta_vox.__all__.count("ToTensor") == 2
    public = {n for n in dir(velta_vox) if not n.startswith("_")}
    assert public == set(velta_vox.__all__) and len(public) == 70
    # The text family registers later, so its ToTensor is the module's.
    assert velta_vox.ToTensor.__text_signature__ == "(padding_value=None, dtype=None)"
    assert not hasattr(velta_vox, "Benchmarks")
    assert not hasattr(velta_vox, "BenchmarkResult")


# The doc string (after its text signature) of every module function and
# every class Python can reach, as the registration table and each class's
# own description fix it: EXACT text, text that STARTS a longer doc string,
# NO doc string of its own, or a SHORT text of the class's own wording.
EXACT, STARTS, NO, SHORT = "exact", "starts", "none", "short"
DOCS = {
    "version": (EXACT, "Returns the version of the velta-vox SDK / velta_vox library."),
    "min_backend_version": (EXACT, 'Return the minimum supported Velta-framework version (`"2.11.0"`).'),
    "compatibility_info": (EXACT, "Return `{ sdk_version, min_backend_version, notes }` for scripts and CI."),
    "join_ml_tags": (EXACT, "Join a required primary (predefined) ML tag with optional custom tags.\n\n"
                            "The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped."),
    "ensure_primary_ml_tag_first": (
        EXACT, "Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing)."),
    "validate_ml_tags": (EXACT, "Validate tags against a predefined catalog (display values from "
                                "`dataset_tags_{type}`).\n\nRules (FE + recommended SDK practice):\n"
                                "- at least one tag required\n"
                                "- at least one tag must be in `predefined_display_values`\n"
                                "- when `require_primary_first` (default true), the **first** tag must be predefined"),
    "VeltaVoxClient": (STARTS, "HTTP client for authentication and API calls to the Velta-Vox framework.\n"),
    "User": (EXACT, "User entity exposed to Python."),
    "UserTypeDetails": (NO, None),
    "OrgDetails": (EXACT, "Organization summary embedded in user profile responses."),
    "BenchmarkVerification": (NO, None),
    "VeltaDataset": (STARTS, "Framework-agnostic in-memory dataset for Velta datasets.\n"),
    "VeltaDataLoader": (SHORT, None),
    "DataLoaderHelper": (EXACT, "Utility helpers for framework adapters."),
    "Dataset": (EXACT, "Dataset model exposed to Python."),
    "DatasetVersionDetails": (NO, None),
    "DatasetDownloadDetails": (NO, None),
    "DatasetItem": (NO, None),
    "ItemFile": (NO, None),
    "DatasetLabel": (EXACT, "A single dataset label record returned by the labels endpoint."),
    "NewDataset": (EXACT, "Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the "
                          "client\nsends camelCase JSON to the API."),
    "UpdateDatasetRequest": (EXACT, "Mirrors `UpdateDatasetRequest` for "
                                    "`PUT .../datasets/{user}/{user_type}/{dataset_id}`."),
    "NewDatasetEntity": (EXACT, "Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are "
                                "Python dicts.\n\nOptional `split` is merged into `dsEntityInfo.split` on serialize "
                                "(`train`/`validation`/`test`)."),
    "UpdateDatasetEntity": (EXACT, "Mirrors `UpdateDatasetEntity` for entity updates. `remark` is required by the "
                                   "service.\n\nOptional `split` is merged into `dsEntityInfo.split` on serialize."),
    "UpdateDatasetLabel": (EXACT, "Request body for `PUT /datasets/labels/{dataset_id}` \u2014 rename a label."),
    "DeleteDatasetEntities": (EXACT, "Request body for `DELETE /datasets/datasetEntities` \u2014 bulk soft-delete "
                                     "entities."),
    "NewDatasetVersion": (EXACT, "Request body for `POST /datasets/versions/new/{dataset_id}`."),
    "BulkUploadJob": (STARTS, "Snapshot of a bulk-upload job (`GET \u2026/bulk/jobs/{jobId}`).\n\n"),
    "BulkMutationJob": (EXACT, "Snapshot of a bulk-mutation job (`GET \u2026/bulk-mutation/jobs/{jobId}`).\n\n"
                               "Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files "
                               "(Velta \u2265 2.11)."),
    "VersionBuildJob": (EXACT, "Snapshot of a dataset version archive build job "
                               "(`GET \u2026/versions/build-jobs/{jobId}`)."),
    **{name: (SHORT, None) for name in VISION if name != "ToTensor"},  # the vision ToTensor is no attribute
    **{name: (NO, None) for name in TEXT + AUDIO},
    # handed to Python, never registered
    "Benchmarks": (EXACT, "Benchmarks client with optional default benchmark_id"),
    "BenchmarkResult": (NO, None),
}


def test_every_class_and_function_carries_its_fixed_doc_string(tmp_path):
    client = velta_vox.VeltaVoxClient("http://127.0.0.1:9", "ada", "pw")
    benchmarks = client.load_benchmark("b1")
    (tmp_path / "weights.bin").write_bytes(b"w")
    result = benchmarks.save_benchmark([{"entityId": "e1", "original": "a", "predicted": "a"}], None, str(tmp_path))
    reachable = {name: getattr(velta_vox, name) for name in velta_vox.__all__}
    reachable.update(Benchmarks=type(benchmarks), BenchmarkResult=type(result))
    assert set(DOCS) == set(reachable)
    wrong = {}
    for name, (kind, text) in DOCS.items():
        doc = reachable[name].__doc__
        fits = {EXACT: lambda: doc == text,
                STARTS: lambda: doc is not None and doc.startswith(text) and len(doc) > len(text),
                NO: lambda: doc in (None, ""),
                SHORT: lambda: bool(doc) and "--\n" not in doc}[kind]()
        if not fits:
            wrong[name] = doc
    assert wrong == {}


def test_every_callable_has_a_signature():
    checked = 0
    for name in velta_vox.__all__:
        obj = getattr(velta_vox, name)
        if not isinstance(obj, type):
            inspect.signature(obj)
            checked += 1
            continue
        if obj.__text_signature__ is not None:
            inspect.signature(obj)
            checked += 1
        for attr, member in vars(obj).items():
            if callable(member) and (not attr.startswith("__") or attr in ("__enter__", "__exit__")):
                params = inspect.signature(getattr(obj, attr)).parameters
                assert list(params)[:1] == ["self"] or isinstance(member, staticmethod)
                checked += 1
    assert checked > 10


def test_reimport_returns_the_identical_module():
    saved = sys.modules.pop("velta_vox")
    try:
        import velta_vox as again
        assert again is saved
        assert again.VeltaVoxClient is saved.VeltaVoxClient
    finally:
        sys.modules["velta_vox"] = saved


def test_subinterpreter_import_fails_with_import_error(tmp_path):
    out = tmp_path / "out"
    inner = (
        f"import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        f"try:\n"
        f"    import velta_vox\n"
        f"    result = 'imported'\n"
        f"except ImportError:\n"
        f"    result = 'ImportError'\n"
        f"open({str(out)!r}, 'w').write(result)\n"
    )
    outer = (
        f"import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        f"import _testcapi, velta_vox\n"
        f"_testcapi.run_in_subinterp({inner!r})\n"
    )
    proc = subprocess.run([sys.executable, "-c", outer], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert out.read_text() == "ImportError"


class _Node:
    def __call__(self, value):
        return value


@pytest.mark.parametrize("make", [
    lambda n: velta_vox.VeltaDataset([], transform=n),
    lambda n: velta_vox.VeltaDataset([], target_transform=n),
    lambda n: velta_vox.VeltaDataLoader(velta_vox.VeltaDataset([], transform=n)),
    lambda n: velta_vox.Compose([n]),
    lambda n: velta_vox.NewDatasetEntity("e", "2024-01-01", "manual", {"back": n}),
    lambda n: velta_vox.UpdateDatasetEntity("r", ds_entity_info={"back": n}),
], ids=["dataset-transform", "dataset-target", "loader", "compose", "new-entity", "update-entity"])
def test_reference_cycles_through_library_objects_are_collected(make):
    import gc
    import weakref
    node = _Node()
    node.owner = make(node)
    alive = weakref.ref(node)
    del node
    gc.collect()
    assert alive() is None
