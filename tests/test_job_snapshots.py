"""Job snapshot classes as Python sees them. Snapshots come only from the
dataset service; reading one is covered where a snapshot can be made."""
import inspect

import pytest

import velta_vox as vv

CLASSES = ["BulkUploadJob", "BulkMutationJob", "VersionBuildJob"]

PROPERTIES = {
    "BulkUploadJob": ["job_id", "dataset_id", "upload_type", "status", "phase", "total_rows", "processed_rows",
                      "percent", "source", "filename", "failure_kind", "labeling_algo", "retryable", "can_cancel",
                      "can_retry", "is_stale", "preflight_deferred"],
    "BulkMutationJob": ["job_id", "dataset_id", "job_type", "status", "phase", "total_count", "processed_count",
                        "succeeded_count", "skipped_count", "failed_count", "percent", "eta_human", "error_detail",
                        "can_cancel"],
    "VersionBuildJob": ["job_id", "dataset_id", "version_id", "version_no", "job_type", "status", "phase",
                        "total_entities", "processed_entities", "shards_total", "shards_uploaded", "percent",
                        "eta_human", "error_json"],
}

METHODS = {
    "BulkUploadJob": ["is_terminal", "is_wait_complete", "needs_correction", "as_dict"],
    "BulkMutationJob": ["is_terminal", "is_wait_complete", "as_dict"],
    "VersionBuildJob": ["is_terminal", "is_wait_complete", "is_ready", "as_dict"],
}

# (class, member, docstring); members not listed carry no docstring text.
DOCS = [
    ("BulkMutationJob", None, "Snapshot of a bulk-mutation job (`GET \u2026/bulk-mutation/jobs/{jobId}`).\n\n"
                              "Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files "
                              "(Velta \u2265 2.11)."),
    ("VersionBuildJob", None, "Snapshot of a dataset version archive build job "
                              "(`GET \u2026/versions/build-jobs/{jobId}`)."),
    ("BulkUploadJob", "percent", "Job processing percent (`processedRows / totalRows`), or `None` if total is 0."),
    ("BulkMutationJob", "percent", "Backend `overallPercent` when present; else derived from processed/total."),
    ("BulkUploadJob", "is_terminal",
     "True when status is a terminal job state (FE `isBulkJobTerminal` parity).\n\n"
     "Note: ``needs_correction`` is **not** terminal (FE still treats it as active for\n"
     "list filters) but :meth:`wait_for_bulk_upload_job` stops on it so callers can retry."),
    ("BulkUploadJob", "is_wait_complete", "True when polling should stop (terminal **or** ``needs_correction``)."),
    ("BulkUploadJob", "needs_correction", "True when status is ``needs_correction`` (fix paths / retry with staging)."),
    ("BulkUploadJob", "as_dict", "Full API payload as a Python dict."),
    ("BulkMutationJob", "is_terminal", "True for `succeeded` / `failed` / `cancelled`."),
    ("VersionBuildJob", "is_terminal", "True for `completed` / `failed` / `cancelled`."),
    ("VersionBuildJob", "is_ready", "True when the build finished successfully (archive ready to publish/download)."),
]


def test_registered_after_the_request_bodies_in_order():
    names = vv.__all__
    order = ["DatasetLabel", "NewDataset", "UpdateDatasetRequest", "NewDatasetEntity", "UpdateDatasetEntity",
             "UpdateDatasetLabel", "DeleteDatasetEntities", "NewDatasetVersion"] + CLASSES
    present = [n for n in order if n in names]
    assert present == [n for n in names if n in order]
    assert set(CLASSES) <= set(present)


@pytest.mark.parametrize("name", CLASSES)
def test_no_python_constructor(name):
    cls = getattr(vv, name)
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {name}"
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


@pytest.mark.parametrize("name", CLASSES)
def test_members_in_declaration_order(name):
    cls = getattr(vv, name)
    members = [k for k in vars(cls) if not k.startswith("__")]
    assert [m for m in members if m in PROPERTIES[name]] == PROPERTIES[name]
    assert [m for m in members if m in METHODS[name]] == METHODS[name]
    assert sorted(members) == sorted(PROPERTIES[name] + METHODS[name])
    assert all(inspect.isdatadescriptor(vars(cls)[p]) for p in PROPERTIES[name])


@pytest.mark.parametrize("name", CLASSES)
def test_method_signatures(name):
    cls = getattr(vv, name)
    for method in METHODS[name]:
        assert getattr(cls, method).__text_signature__ == "($self)"


@pytest.mark.parametrize("name, member, doc", DOCS, ids=[f"{c}.{m}" for c, m, _ in DOCS])
def test_docstrings(name, member, doc):
    cls = getattr(vv, name)
    target = cls if member is None else vars(cls)[member]
    assert target.__doc__ == doc


def test_upload_class_doc_points_at_progress_fields():
    doc = vv.BulkUploadJob.__doc__
    first, blank, rest = doc.partition("\n\n")
    assert first == "Snapshot of a bulk-upload job (`GET \u2026/bulk/jobs/{jobId}`)."
    assert all(word in rest for word in ("percent", "is_terminal", "status"))


@pytest.mark.parametrize("name, member", [
    ("BulkUploadJob", "job_id"), ("BulkMutationJob", "as_dict"), ("VersionBuildJob", "percent"),
    ("VersionBuildJob", "is_wait_complete"), ("BulkMutationJob", "is_wait_complete"),
])
def test_members_without_docstring_text(name, member):
    assert vars(getattr(vv, name))[member].__doc__ is None
