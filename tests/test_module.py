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
