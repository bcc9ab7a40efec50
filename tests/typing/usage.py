"""Typed use of velta_vox, checked by mypy --strict (never run).

Each `assert_type` pins what the type information promises for a call; each
`# type: ignore[code]` marks a call the checker must refuse (mypy --strict
reports an ignore that is no longer needed, so a stub that became too loose
fails the check too).
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, Literal, assert_type

import velta_vox
from velta_vox import (
    BulkUploadJob,
    Dataset,
    DatasetDownloadDetails,
    DatasetItem,
    DatasetLabel,
    NewDataset,
    NewDatasetEntity,
    UpdateDatasetEntity,
    VeltaDataLoader,
    VeltaDataset,
    VeltaVoxClient,
    VersionBuildJob,
)

if TYPE_CHECKING:
    from velta_vox import Benchmarks, BenchmarkResult, JSONValue


def module_functions() -> None:
    assert_type(velta_vox.version(), str)
    info = velta_vox.compatibility_info()
    assert_type(info["bulk_csv_max_bytes"], int)
    assert_type(info["notes"], list[str])
    tags = velta_vox.join_ml_tags("Image Classification", "cats", "pets")
    assert_type(velta_vox.ensure_primary_ml_tag_first(tags, "Image Classification"), str)
    assert_type(velta_vox.validate_ml_tags(tags, ["Image Classification"], require_primary_first=False), None)
    velta_vox.join_ml_tags("a", 1)  # type: ignore[arg-type]
    velta_vox.compatibility_info()["no_such_key"]  # type: ignore[typeddict-item]


def session(url: str) -> str | None:
    with VeltaVoxClient(url, "me@example.com", "secret") as client:
        assert_type(client, VeltaVoxClient)
        assert_type(client.is_authenticated(), bool)
        profile = client.get_user_profile()
        assert_type(profile, velta_vox.User)
        answer = client.make_request("GET", "/user-micro-services/v2/users/me", None, client.get_token())
        assert_type(answer, JSONValue)
        if isinstance(answer, dict):
            name = answer.get("userName")
            print(name)
        assert_type(client.has_permission("dataset.write", dataset_id=12), bool)
        assert_type(client.list_predefined_ml_tags(1), list[str])
    other = VeltaVoxClient(url, "me@example.com", "secret")
    login = other.connect()
    assert_type(login["user_id"], int)
    org = login["org_details"]
    if org is not None:
        assert_type(org["org_name"], str | None)
    other.close()
    VeltaVoxClient(url, "me@example.com")  # type: ignore[call-arg]
    VeltaVoxClient(1, "me@example.com", "secret")  # type: ignore[arg-type]
    other.make_request("GET", "/x", {"a": 1}, None)  # type: ignore[arg-type]
    return login["token"]


def datasets(client: VeltaVoxClient) -> list[str]:
    typed = client.list_datasets_typed(page=1, size=20)
    assert_type(typed, list[Dataset])
    names = [d.dataset_name for d in typed if d.version_no is not None]
    one = client.get_dataset_details(dataset_name="cats")
    assert_type(one.dataset_id, int)
    one.dataset_name = "dogs"  # type: ignore[misc]
    body = NewDataset("cats", 1, "Cat pictures", velta_vox.join_ml_tags("Image Classification"))
    body.dataset_short_info = "Cats"
    body.user_id = None  # type: ignore[assignment]
    client.add_dataset(body)
    client.add_dataset({"datasetName": "raw", "datasetType": 1}, check_tags=False)
    client.recover_datasets([1, 2])
    version = client.get_dataset_version_details(dataset_id=1, version_no="1.0")
    assert_type(version.version_remark, str)
    labels = client.get_dataset_labels(1)
    assert_type(labels, list[DatasetLabel])
    assert_type(client.get_dataset_label_names(1), list[str])
    client.add_dataset_labels(1, ("cat", "dog"))
    return names


def entities_and_jobs(client: VeltaVoxClient, path: str) -> None:
    entity = NewDatasetEntity("e1", "2026-01-01", "manual", {"split": "train"}, split="train")
    entity.ds_entity_info = {"split": "validation"}
    assert_type(entity.to_api_json(), str)
    client.add_dataset_entity(1, entity, file_paths=[path], file_category="input")
    client.update_dataset_entity(1, "e1", UpdateDatasetEntity("fix", split="test"))
    removal = velta_vox.DeleteDatasetEntities(["e1"], "gone")
    removal.dataset_entity_ids = ("e1", "e2")
    assert_type(removal.dataset_entity_ids, list[str])
    assert_type(client.download_dataset_entity_file(1, "f1", path), str)

    def on_bytes(sent: int, total: int, percent: int) -> None:
        print(sent, total, percent)

    start = client.bulk_upload_dataset_entities(1, path, "csv", "manual", on_upload_progress=on_bytes)
    job_id = start["jobId"] if isinstance(start, dict) else None
    if isinstance(job_id, str):
        def on_job(job: BulkUploadJob) -> None:
            print(job.status, job.percent)

        done = client.wait_for_bulk_upload_job(1, job_id, poll_interval_secs=0.5, on_progress=on_job)
        assert_type(done.percent, int | None)
        assert_type(done.as_dict(), JSONValue)
    build = client.get_version_build_job("j1")
    assert_type(build, VersionBuildJob)
    assert_type(build.is_ready(), bool)
    client.wait_for_version_build_job("j1", on_progress=on_bytes)  # type: ignore[arg-type]


def local_data(client: VeltaVoxClient) -> int:
    details = client.download_dataset_version_package(dataset_id=1, version_no="1.0")
    assert_type(details, DatasetDownloadDetails)
    dataset = client.load_velta_dataset(dataset_id=1, splits=["train"], transform=velta_vox.Compose(
        [velta_vox.LoadImage(), velta_vox.Resize(32, 32), velta_vox.RandomCrop(28, 28, seed=7)]))
    assert_type(dataset, VeltaDataset)
    sample = dataset[0]
    assert_type(sample, dict[str, Any])
    loader = client.get_dataset_loader(dataset_id=1, batch_size=8)
    assert_type(loader, VeltaDataLoader)
    torch_loader = client.get_dataset_loader(dataset_id=1, loader_type="pytorch")
    assert_type(torch_loader, Any)
    batches: Iterator[list[dict[str, Any]]] = iter(VeltaDataLoader(dataset, batch_size=4, shuffle=False))
    first = velta_vox.DataLoaderHelper.peek_batch(loader)
    assert_type(first, list[dict[str, Any]])
    loader.set_excluded_entity_ids(["e1"])
    loader.set_dropout_enabled(True)
    items: list[DatasetItem] = []
    VeltaDataset(items, transform_input_mode="raw")
    VeltaDataset(items, transform_input_mode=1)  # type: ignore[arg-type]
    velta_vox.Normalize([0.5, 0.5, 0.5], [0.2, 0.2, 0.2])
    velta_vox.FrequencyMasking(30)(None, mask_value=0.0)
    return len(loader) + sum(len(batch) for batch in batches)


def models(client: VeltaVoxClient, checkpoints: str) -> int:
    def on_part(name: str, sent: int, total: int, percent: int) -> None:
        print(name, sent, total, percent)

    result = client.write_model_inference(
        "model-1",
        predictions=[{"entityId": "42", "predicted": {"class_name": "pizza"}}],
        metrics={"accuracy": 0.93},
        artifacts=checkpoints,
        on_progress=on_part,
    )
    assert_type(result["inferenceId"], int)
    for record in result["artifacts"]:
        assert_type(record["transport"], Literal["sync", "session", "skipped"])
        print(record["fileName"], record["skipped"])
    records = client.upload_model_artifacts("model-1", result["inferenceId"], [checkpoints], skip_existing=False)
    assert_type(records[0]["bytes"], int)
    assert_type(client.download_model_inference_artifacts_package("model-1", 12, checkpoints), list[str])
    client.create_model_version("model-1", {"versionNo": "1"})
    client.upload_model_inference_file("model-1", "12", checkpoints)  # type: ignore[arg-type]
    return len(records)


def benchmarks(client: VeltaVoxClient, model_dir: str) -> str:
    run: Benchmarks = client.load_benchmark("bench-1")
    run.setup_project()
    items = run.dataset()
    assert_type(items, list[DatasetItem])
    for item in items:
        assert_type(item.split, str)
        for file in item.files or []:
            print(file.file_name, file.file)
        for annotation in item.annotations or []:
            print(annotation.get("label"))
    saved: BenchmarkResult = run.save_benchmark(
        [{"entityId": item.entity_id, "predicted": "cat"} for item in items], {"accuracy": 0.9}, model_dir)
    assert_type(saved.to_dict(), dict[str, JSONValue])
    assert_type(run.saved_result, BenchmarkResult | None)
    reply = run.submit_benchmark(upload_artifacts=True, artifact_paths=[model_dir])
    print(json.dumps(reply))
    assert_type(velta_vox.BenchmarkVerification("https://velta.example.com", "bench-1", model_dir).result(), bool)
    return run.benchmark_id


class NotAClient(VeltaVoxClient):  # type: ignore[misc]
    pass
