# Type information for the velta_vox extension module, for editors and type
# checkers. The module itself is compiled C++; this file only describes it.
# tests/test_typing.py keeps it true: mypy's stubtest compares it with the
# built module, and mypy --strict checks examples/ and tests/typing/ with it.
#
# Conventions:
# - Answers handed back from the services unchanged are `JSONValue`; dicts the
#   library builds itself with fixed keys are TypedDicts (`_LoginInfo`, ...),
#   which exist for checkers only (import them under `if TYPE_CHECKING:`).
# - Arguments sent as JSON through `json.dumps` are typed `object`: anything
#   `json.dumps` accepts, which a checker cannot express.
# - Lists of texts are accepted as any sequence of str; a bare str is refused
#   at run time although `Sequence[str]` lets it through a checker.
# - Classes report `__module__` "builtins" at run time and cannot be
#   subclassed; `Benchmarks` and `BenchmarkResult` are not module attributes
#   (instances come from `VeltaVoxClient.load_benchmark` and
#   `Benchmarks.save_benchmark`).

from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any, Literal, NotRequired, TypeAlias, TypedDict, TypeVar, final, overload

__all__ = [
    "version",
    "min_backend_version",
    "compatibility_info",
    "join_ml_tags",
    "ensure_primary_ml_tag_first",
    "validate_ml_tags",
    "VeltaVoxClient",
    "User",
    "UserTypeDetails",
    "OrgDetails",
    "BenchmarkVerification",
    "VeltaDataset",
    "VeltaDataLoader",
    "DataLoaderHelper",
    "Dataset",
    "DatasetVersionDetails",
    "DatasetDownloadDetails",
    "DatasetItem",
    "ItemFile",
    "DatasetLabel",
    "NewDataset",
    "UpdateDatasetRequest",
    "NewDatasetEntity",
    "UpdateDatasetEntity",
    "UpdateDatasetLabel",
    "DeleteDatasetEntities",
    "NewDatasetVersion",
    "BulkUploadJob",
    "BulkMutationJob",
    "VersionBuildJob",
    "Compose",
    "LoadImage",
    "Resize",
    "CenterCrop",
    "Normalize",
    "RandomHorizontalFlip",
    "RandomVerticalFlip",
    "RandomCrop",
    "SentencePieceTokenizer",
    "VocabTransform",
    "ToTensor",
    "LabelToIndex",
    "Truncate",
    "AddToken",
    "PadTransform",
    "StrToIntTransform",
    "GPT2BPETokenizer",
    "CharBPETokenizer",
    "CLIPTokenizer",
    "BERTTokenizer",
    "RegexTokenizer",
    "Sequential",
    "MaskTransform",
    "Spectrogram",
    "GriffinLim",
    "AmplitudeToDB",
    "MelScale",
    "InverseMelScale",
    "MelSpectrogram",
    "MFCC",
    "MuLawEncoding",
    "MuLawDecoding",
    "Resample",
    "ComplexNorm",
    "TimeStretch",
    "Fade",
    "FrequencyMasking",
    "TimeMasking",
    "SlidingWindowCmn",
    "Vad",
]

_T = TypeVar("_T")

JSONValue: TypeAlias = dict[str, JSONValue] | list[JSONValue] | str | int | float | bool | None
"""A value as Python's `json.loads` makes it: what the services answer."""

_AnnotationValue: TypeAlias = (
    str | int | float | bool | list[str] | list[int] | list[float] | list[bool] | dict[str, _AnnotationValue]
)

class _CompatibilityInfo(TypedDict):
    sdk_version: str
    min_backend_version: str
    bulk_csv_max_bytes: int
    bulk_csv_be_default_bytes: int
    entity_file_max_bytes: int
    bulk_archive_max_bytes: int
    notes: list[str]

class _OrgInfo(TypedDict):
    org_id: int
    org_name: str | None

class _UserTypeInfo(TypedDict):
    user_type: str | None
    user_type_id: int

class _LoginInfo(TypedDict):
    email: str | None
    first_name: str | None
    last_name: str | None
    middle_name: str | None
    org_details: _OrgInfo | None
    org_id: int | None
    profile_pic: str | None
    token: str | None
    token_expiry_date: str | None
    user_id: int
    user_name: str | None
    user_type_details: _UserTypeInfo
    user_type_id: int

class _ArtifactUploadRecord(TypedDict):
    bytes: int
    fileId: NotRequired[JSONValue]
    fileName: str
    path: str
    response: NotRequired[JSONValue]
    skipped: bool
    transport: Literal["sync", "session", "skipped"]

class _InferenceSchemaSummary(TypedDict):
    isCustomized: JSONValue
    kind: JSONValue
    schemaVersion: JSONValue
    source: JSONValue

class _InferenceWriteResult(TypedDict):
    artifacts: list[_ArtifactUploadRecord]
    inferenceId: int
    inferenceResult: JSONValue
    modelId: str
    schema: _InferenceSchemaSummary | None
    validation: JSONValue


def version() -> str:
    """Returns the version of the velta-vox SDK / velta_vox library."""

def min_backend_version() -> str:
    """Return the minimum supported Velta-framework version (`"2.11.0"`)."""

def compatibility_info() -> _CompatibilityInfo:
    """Return `{ sdk_version, min_backend_version, notes }` for scripts and CI."""

def join_ml_tags(primary_ml_tag: str, *extras: str) -> str:
    """Join a required primary (predefined) ML tag with optional custom tags.

    The primary tag is always first. Duplicates (case/normalize-insensitive) are dropped.
    """

def ensure_primary_ml_tag_first(tags: str, primary_ml_tag: str) -> str:
    """Move `primary_ml_tag` to the front of a comma-separated tag string (insert if missing)."""

def validate_ml_tags(
    tags: str,
    predefined_display_values: Sequence[str],
    require_primary_first: bool = True,
) -> None:
    """Validate tags against a predefined catalog (display values from `dataset_tags_{type}`).

    Rules (FE + recommended SDK practice):
    - at least one tag required
    - at least one tag must be in `predefined_display_values`
    - when `require_primary_first` (default true), the **first** tag must be predefined
    """

@final
class VeltaVoxClient:
    """HTTP client for authentication and API calls to the Velta-Vox framework.

    Example:
        client = VeltaVoxClient("https://velta.example.com", "me@example.com", "secret")
        info = client.connect()
        token = info["token"]
        datasets = client.make_request("GET", "/data-micro-services/v2/datasets/filter", None, token)
    """
    def __new__(cls, base_url: str, login_id: str, passwd: str) -> VeltaVoxClient: ...
    def get_token(self) -> str | None:
        """Get the current authentication token."""
    def is_authenticated(self) -> bool:
        """Return `True` if the client has a valid session token."""
    def get_base_url(self) -> str:
        """Get the current base URL."""
    def set_base_url(self, new_url: str) -> None:
        """Set a new base URL."""
    def connect(self) -> _LoginInfo:
        """Authenticate with the server and return user info with token.

        Example:
            info = client.connect()
            print(info["token"])
        """
    def close(self) -> None:
        """Close the current session and logout.

        Clears the stored authentication state, so that `is_authenticated()` returns False
        afterwards; the token is also invalidated on the server.
        """
    def __enter__(self) -> VeltaVoxClient:
        """Context manager entry — automatically connects.

        Example:
            with VeltaVoxClient(url, login_id, passwd) as client:
                client.get_user_profile()
        """
    def __exit__(self, _exc_type: object, _exc_val: object, _exc_tb: object) -> Literal[False]:
        """Context manager exit — automatically closes the session."""
    def make_request(self, method: str, endpoint: str, data: str | None, token: str | None) -> JSONValue:
        """Make HTTP request with optional authentication.

        Examples:
            client.make_request("GET", "/user-micro-services/v2/users/me", None, client.get_token())
            client.make_request("POST", "/data-micro-services/v2/datasets", json.dumps(body), client.get_token())
        """
    def get_user_profile(self) -> User:
        """Get the authenticated user's profile (`GET /user-micro-services/v2/users/me`)."""
    def get_my_permissions(self, dataset_id: int | None = None, org_id: int | None = None) -> JSONValue:
        """Effective permissions (`GET /users/me/permissions`), optionally scoped."""
    def has_permission(self, code: str, dataset_id: int | None = None, org_id: int | None = None) -> bool:
        """Whether `code` (e.g. ``dataset.write``) is granted for the optional scopes."""
    def get_system_config(self, tag: str) -> JSONValue:
        """System configuration rows (`GET /user-micro-services/v2/system/config/{tag}`).

        Examples: `dataset_type` lists the dataset types; `dataset_tags_1` lists the CV predefined ML tags.
        """
    def list_predefined_ml_tags(self, type_id: int) -> list[str]:
        """Display values of predefined ML tags for a dataset/model type id
        (catalogue `dataset_tags_{type_id}`, the same one the web front end uses in its create dialogs).
        """
    def upload_model_artifact_session(
        self,
        model_id: str,
        inference_id: int,
        file_path: str,
        file_category: int | None = None,
        on_progress: Callable[[int, int, int], object] | None = None,
        checksum: bool = False,
        resume: bool = True,
        max_retries: int = 5,
        wait_for_slot: bool = True,
    ) -> JSONValue:
        """Upload a large artifact through an S3 multipart session with progress callbacks.

        `on_progress` receives `(bytes_sent, total_bytes, percent)` after each part. Parts are
        retried against a freshly presigned URL, and the session is checkpointed so an
        interrupted run resumes where it stopped (`resume=False` to always start over).
        `file_category` defaults to 3 (Model) on this route, unlike the plain upload's 2.
        """
    def get_model_artifact_upload_session(
        self,
        model_id: str,
        inference_id: int,
        upload_id: str,
    ) -> JSONValue:
        """Inspect a pending artifact upload session."""
    def abort_model_artifact_upload_session(
        self,
        model_id: str,
        inference_id: int,
        upload_id: str,
    ) -> JSONValue:
        """Abort a pending artifact upload session (frees an admission slot)."""
    def upload_model_artifacts(
        self,
        model_id: str,
        inference_id: int,
        paths: str | Sequence[str] | None,
        file_category: int | None = None,
        use_session: bool | None = None,
        skip_existing: bool = True,
        checksum: bool | None = None,
        on_progress: Callable[[str, int, int, int], object] | None = None,
    ) -> list[_ArtifactUploadRecord]:
        """Upload a set of artifacts (files, directories, weight shards) to one inference.

        Files go up one at a time, since the server admits only a couple of concurrent large
        uploads per model, and each picks its own transport: the plain upload for sidecars, a
        resumable multipart session past the sync cap. `skip_existing` compares against the
        package manifest so a re-run after a failure only sends what is missing.

        `on_progress` receives `(file_name, bytes_sent, total_bytes, percent)`.
        """
    def create_model(self, model: object, check_tags: bool = True) -> JSONValue:
        """Create a model. When ``check_tags`` is true (default), requires the first
        ``mlModelTags`` / ``modelTags`` entry to be a predefined tag for ``mlModelType``
        (same ``dataset_tags_{type}`` catalog as datasets).
        """
    def get_model(self, model_id: str) -> JSONValue: ...
    def update_model(self, model_id: str, update: object) -> JSONValue: ...
    def delete_model(self, model_id: str, remark: str | None = None) -> JSONValue: ...
    def filter_models(
        self,
        page: int | None = None,
        size: int | None = None,
        search: str | None = None,
    ) -> JSONValue: ...
    def get_model_history(self, model_id: str) -> JSONValue: ...
    def list_model_versions(self, model_id: str) -> JSONValue: ...
    def create_model_version(self, model_id: str, version: object) -> JSONValue: ...
    def get_model_version(self, model_id: str, version_id: int) -> JSONValue: ...
    def update_model_version(self, model_id: str, version_id: int, update: object) -> JSONValue: ...
    def delete_model_version(self, model_id: str, version_id: int) -> JSONValue: ...
    def get_model_version_inference(self, model_id: str, version_id: int) -> JSONValue: ...
    def list_model_pipelines(self, model_id: str) -> JSONValue: ...
    def get_model_pipeline(self, model_id: str, version_id: int) -> JSONValue: ...
    def create_model_pipeline(self, model_id: str, version_id: int, pipeline: object) -> JSONValue: ...
    def update_model_pipeline(self, model_id: str, version_id: int, pipeline: object) -> JSONValue: ...
    def delete_model_pipeline(self, model_id: str, version_id: int) -> JSONValue: ...
    def validate_model_pipeline(self, model_id: str, version_id: int) -> JSONValue: ...
    def list_model_inferences(self, model_id: str) -> JSONValue: ...
    def create_model_inference(self, model_id: str, inference: object) -> JSONValue: ...
    def update_model_inference(self, model_id: str, inference_id: int, update: object) -> JSONValue: ...
    def list_inference_metrics(self) -> JSONValue: ...
    def list_inference_schema_types(self) -> JSONValue: ...
    def get_inference_schema_type(self, model_type: int) -> JSONValue: ...
    def get_model_inference_schema(self, model_id: str) -> JSONValue: ...
    def update_model_inference_schema(self, model_id: str, schema: object) -> JSONValue: ...
    def delete_model_inference_schema(self, model_id: str) -> JSONValue: ...
    def get_model_inference_schema_history(self, model_id: str, limit: int | None = None) -> JSONValue: ...
    def validate_inference_result(self, model_id: str, inference_result: object) -> JSONValue: ...
    def upload_model_inference_file(
        self,
        model_id: str,
        inference_id: int,
        file_path: str,
        file_category: int | None = None,
        replace: bool = False,
        use_session: bool | None = None,
    ) -> JSONValue:
        """Upload an inference artifact file.

        `file_category`: 1 Training, 2 Inference (default), 3 Model, 4 Data, 5 Other.
        Set `replace=True` to PATCH an existing artifact.

        Large files use a multipart upload session automatically: pass `use_session=True` to
        force it, `False` to insist on the plain upload (which the server rejects with
        `413 USE_VELTA_VOX` past its sync cap). Sessions upsert by file name, so `replace`
        has no effect on them.
        """
    def download_model_version_artifacts(self, model_id: str, version_id: int, dest_path: str) -> str:
        """Download a model version's artifacts as one zip (small packages only)."""
    def download_model_inference_artifacts(self, model_id: str, inference_id: int, dest_path: str) -> str:
        """Download all inference artifacts as one zip (small packages only)."""
    def get_model_version_artifacts_package(self, model_id: str, version_id: int) -> JSONValue:
        """Artifact manifest for the inference linked to a model version."""
    def get_model_inference_artifacts_package(self, model_id: str, inference_id: int) -> JSONValue:
        """Artifact manifest for an inference (`files[]` with sizes, categories, download URLs)."""
    def download_model_inference_artifact_file(
        self,
        model_id: str,
        inference_id: int,
        file_id: str,
        dest_path: str,
        redirect: bool = False,
    ) -> str:
        """Download one artifact by file ID.

        `redirect=True` follows a presigned object-storage URL instead of streaming through
        the gateway; it only works where that storage is reachable.
        """
    def download_model_inference_artifacts_package(
        self,
        model_id: str,
        inference_id: int,
        dest_dir: str,
        redirect: bool = False,
    ) -> list[str]:
        """Download every artifact of an inference into `dest_dir`, file by file.

        Prefer this over `download_model_inference_artifacts` for big packages: the single zip
        is refused with `409 PACKAGE_TOO_LARGE_FOR_ZIP` once it grows past the server's zip
        ceiling, while the package is fetched one file at a time. On backends without package
        routes it falls back to the single zip.
        """
    def write_model_inference(
        self,
        model_id: str,
        predictions: object = None,
        metrics: object = None,
        inference_result: object = None,
        artifacts: str | Sequence[str] | None = None,
        benchmark_id: str | None = None,
        file_category: int | None = None,
        validate: bool = True,
        use_session: bool | None = None,
        skip_existing: bool = True,
        on_progress: Callable[[str, int, int, int], object] | None = None,
    ) -> _InferenceWriteResult:
        """Write an inference result and its artifacts in one call, following the model's schema.

        Reads the model's effective inference schema, shapes `predictions` / `metrics` into the
        `results.predictions[]` document it requires, validates the payload server-side, creates
        the inference and then uploads `artifacts` — files, directories of weight shards, or
        both. Large files automatically take a resumable multipart upload session; artifacts
        already attached with the same name and size are skipped.

        Pass `inference_result` to send a document you built yourself; `predictions` and
        `metrics` are then ignored.

        Returns a dict with `artifacts` (one upload record per file), `inferenceId`,
        `inferenceResult` (the document sent), `modelId`, `schema` (a summary of the schema
        used, or None) and `validation` (the server's validation answer, or None).

        Example:
            result = client.write_model_inference(
                "model-1",
                predictions=[{"entityId": "42", "predicted": {"class_name": "pizza"}}],
                metrics={"accuracy": 0.93},
                artifacts="./checkpoints",
                on_progress=lambda name, sent, total, pct: print(name, pct),
            )
            print(result["inferenceId"])
        """
    def list_benchmarks(self) -> JSONValue:
        """List benchmarks (the unfiltered first page); use `filter_benchmarks` for queries."""
    def filter_benchmarks(
        self,
        benchmark_id: str | None = None,
        model_id: str | None = None,
        model_type: int | None = None,
        dataset_id: int | None = None,
        dataset_version_id: int | None = None,
        model_version_id: int | None = None,
        benchmark_status: int | None = None,
        user_id: int | None = None,
        report_id: int | None = None,
        start_date: str | None = None,
        end_date: str | None = None,
        order_by: str | None = None,
        order: str | None = None,
        page: int | None = None,
        size: int | None = None,
    ) -> JSONValue:
        """Paginated benchmark search. Sort direction is `order` (`"ASC"` / `"DESC"`)."""
    def create_benchmark(self, benchmark: object) -> JSONValue: ...
    def update_benchmark(self, benchmark_id: str, update: object) -> JSONValue: ...
    def delete_benchmark(self, benchmark_id: str) -> JSONValue: ...
    def add_benchmark_remark(self, benchmark_id: str, message: str) -> JSONValue:
        """Post a remark (1–4000 characters). Rejected once the benchmark is closed."""
    def list_benchmark_remarks(self, benchmark_id: str) -> JSONValue:
        """Read the benchmark remark thread (owner, expert and admin chat)."""
    def assign_benchmark_expert(self, benchmark_id: str, expert_id: int) -> JSONValue:
        """Assign an expert to a benchmark (requires `benchmark.manage`)."""
    def respond_to_benchmark_expert_request(self, benchmark_id: str, accept: bool) -> JSONValue:
        """Accept or reject an expert request as the assigned expert."""
    def propose_benchmark_dataset(
        self,
        benchmark_id: str,
        dataset_id: int,
        dataset_version_id: int,
    ) -> JSONValue:
        """Propose an evaluation dataset version for a benchmark (expert action)."""
    def confirm_benchmark_dataset(self, benchmark_id: str) -> JSONValue:
        """Confirm the proposed evaluation dataset. Requires the expert to have accepted first."""
    def reject_benchmark_dataset(self, benchmark_id: str) -> JSONValue:
        """Reject the proposed evaluation dataset."""
    def get_benchmark_review(self, benchmark_id: str, expert_id: int) -> JSONValue:
        """Inference results plus saved expert reviews. The first call moves status 5 → 6."""
    def save_benchmark_review(self, benchmark_id: str, expert_id: int, review: object) -> JSONValue:
        """Save expert review progress (`{"reviews": {entityUuid: {...}}, "finalScore": ...}`)."""
    def finalize_benchmark_review(self, benchmark_id: str, expert_id: int) -> JSONValue:
        """Finalize the review and schedule report generation. Save the review first."""
    def get_benchmark_report(self, benchmark_id: str) -> JSONValue:
        """Report metadata (`reportId`, `reportName`, `reportStatus`)."""
    def download_benchmark_report(self, benchmark_id: str, dest_path: str, lang: str | None = None) -> str:
        """Write the benchmark report PDF to `dest_path`. `lang` is `"en"` (default) or `"ru"`."""
    def regenerate_benchmark_report(self, benchmark_id: str) -> JSONValue:
        """Schedule report regeneration (requires `benchmark.manage`)."""
    def get_benchmark_flow_schema(self) -> JSONValue:
        """Stage/step definitions behind the benchmark progress UI."""
    def complete_benchmark_inference(self, benchmark_id: str, model_version_id: int) -> JSONValue:
        """Attach a model version's inference results to the benchmark (status 4 → 5)."""
    def get_benchmark_dataset_attachments(self, dataset_id: int, dataset_version_id: int) -> JSONValue:
        """Which benchmarks are already attached to a dataset version."""
    def list_datasets(
        self,
        page: int | None = None,
        size: int | None = None,
        order_by: str | None = None,
        order_keyword: str | None = None,
    ) -> JSONValue:
        """List datasets for the current user (paginated, raw JSON dict).

        Defaults: page 1, size 200, ordered by `datasetId` descending.
        """
    def list_datasets_typed(
        self,
        page: int | None = None,
        size: int | None = None,
        order_by: str | None = None,
        order_keyword: str | None = None,
    ) -> list[Dataset]:
        """List datasets as typed `Dataset` objects.

        Reads the answer's `items` (else `data`); an answer holding neither gives an empty list.
        """
    def get_dataset_details(self, dataset_id: int | None = None, dataset_name: str | None = None) -> Dataset:
        """Get full metadata for a dataset by ID or name.

        `dataset_id` wins when both are given. Raises ValueError when neither is given
        or when no dataset matches.
        """
    def check_dataset_name_availability(self, dataset_name: str) -> JSONValue:
        """Check whether a dataset name is available (`GET .../nameAvailability`)."""
    def get_dataset_fields(self, dataset_id: int) -> JSONValue:
        """Return the field/schema definition for a dataset."""
    def filter_datasets(
        self,
        search: str | None = None,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        dataset_type: int | None = None,
        dataset_tags: str | None = None,
        dataset_status: int | None = None,
        publish_type: int | None = None,
        page: int | None = None,
        size: int | None = None,
        order_by: str | None = None,
        order_keyword: str | None = None,
        query_all: bool | None = None,
        start_date: str | None = None,
        end_date: str | None = None,
        selected_version_id: int | None = None,
        selected_version_no: str | None = None,
    ) -> JSONValue:
        """Filter / search datasets with rich query params.

        All parameters are optional. Pages are 1-based (default page 1, size 20, ordered by
        `modifiedOn` descending). The answer is a dict with `items`, `total`, `page`, `size`
        and `pages`.

        - `dataset_tags`: one comma-separated text, e.g. "vision,classification".
        - `publish_type`: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.
        - `query_all`: False limits the result to datasets you own, are assigned to or that are
          shared with you; the service's default (True) also lists the public catalogue.
        - `selected_version_id` / `selected_version_no`: the service adds `selectedVersionNo` and
          `selectedVersionBuildStatus` to each item, so you can see whether that version is ready
          before downloading it.
        """
    def add_dataset(self, dataset: NewDataset | object, check_tags: bool = True) -> JSONValue:
        """Create a dataset (`POST /data-micro-services/v2/datasets/new`).

        `dataset` is a `NewDataset` or any JSON-serialisable object. When `check_tags` is True
        (the default), the predefined ML tags of the dataset type are loaded from the system
        configuration and the first entry of the dataset's tags must be one of them; custom
        tags may follow.
        """
    def update_dataset(self, dataset_id: int, update: UpdateDatasetRequest | object) -> JSONValue:
        """Update dataset metadata (`PUT /data-micro-services/v2/datasets/{dataset_id}`).

        `update` is an `UpdateDatasetRequest` or any JSON-serialisable object.
        """
    def delete_dataset(self, dataset_id: int, remark: str | None = None) -> JSONValue:
        """Soft-delete a dataset (sets `datasetStatus = 0`).

        The dataset can be brought back with `recover_datasets`.
        """
    def recover_datasets(self, dataset_ids: Sequence[int]) -> JSONValue:
        """Recover soft-deleted datasets (`POST .../datasets/recover`)."""
    def list_dataset_versions(self, dataset_id: int, version_availability: int | None = None) -> JSONValue:
        """List all versions for a dataset, optionally filtered by `version_availability`."""
    def get_dataset_version_details(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
    ) -> DatasetVersionDetails:
        """Get dataset version details.

        The dataset is given by `dataset_id` or `dataset_name`, the version by `version_no`
        (preferred when non-empty) or `version_id`.
        """
    def create_dataset_version(self, dataset_id: int, version: NewDatasetVersion | object) -> JSONValue:
        """Create a new dataset version (accepts `NewDatasetVersion` or a plain dict).

        On Velta ≥ 2.11 the reply includes `jobId` and `buildStatus`: wait with
        `wait_for_version_build_job` before publishing or downloading the version.
        """
    def delete_dataset_version(self, dataset_id: int, version_no: str) -> JSONValue:
        """Delete a specific dataset version by version number string."""
    def recover_dataset_version(self, dataset_id: int, version_no: str) -> JSONValue:
        """Recover a soft-deleted dataset version."""
    def refresh_dataset_version(self, dataset_id: int, version_no: str) -> JSONValue:
        """Patch-release / refresh a version (enqueues archive build on Velta ≥ 2.11)."""
    def publish_dataset_version(self, dataset_id: int, version_no: str, publish_type: int) -> JSONValue:
        """Publish a dataset version.

        Publish types: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.
        On Velta ≥ 2.11 the version's archive must have the build status ready, else the
        service answers 409.
        """
    def get_bulk_upload_job(self, dataset_id: int, job_id: str) -> BulkUploadJob:
        """Get bulk upload job status as a [`BulkUploadJob`] (use `.percent`, `.status`, `.phase`)."""
    def list_bulk_upload_jobs(self, dataset_id: int) -> JSONValue:
        """List bulk upload jobs for a dataset."""
    def retry_bulk_upload_job(self, dataset_id: int, job_id: str, sources: object = None) -> JSONValue:
        """Retry a bulk upload job (`POST …/bulk/jobs/{id}/retry`).

        `sources` is sent as the JSON body (`{}` when omitted).
        """
    def cancel_bulk_upload_job(self, dataset_id: int, job_id: str) -> JSONValue:
        """Cancel a bulk upload job."""
    def cancel_stale_bulk_upload_jobs(self, dataset_id: int) -> JSONValue:
        """Cancel stale bulk upload jobs for a dataset."""
    def get_bulk_mutation_job(self, dataset_id: int, job_id: str) -> BulkMutationJob:
        """Poll a bulk-mutation job (`BulkMutationJob`)."""
    def list_bulk_mutation_jobs(self, dataset_id: int) -> JSONValue:
        """List recent bulk-mutation jobs for a dataset."""
    def cancel_bulk_mutation_job(self, dataset_id: int, job_id: str) -> JSONValue:
        """Cancel a queued/running bulk-mutation job."""
    def get_version_build_job(self, job_id: str) -> VersionBuildJob:
        """Poll a version archive build job."""
    def retry_version_build_job(self, job_id: str) -> JSONValue:
        """Retry a failed/cancelled version build job."""
    def wait_for_bulk_upload_job(
        self,
        dataset_id: int,
        job_id: str,
        poll_interval_secs: float | None = None,
        timeout_secs: float | None = None,
        on_progress: Callable[[BulkUploadJob], object] | None = None,
    ) -> BulkUploadJob:
        """Poll until bulk upload job finishes or times out.

        `on_progress(job: BulkUploadJob)` is called each poll with the job-side percentage
        (`job.percent`).
        """
    def wait_for_bulk_mutation_job(
        self,
        dataset_id: int,
        job_id: str,
        poll_interval_secs: float | None = None,
        timeout_secs: float | None = None,
        on_progress: Callable[[BulkMutationJob], object] | None = None,
    ) -> BulkMutationJob:
        """Poll until a bulk-mutation job is terminal (default timeout 1 hour).

        `on_progress(job: BulkMutationJob)` is called on each poll.
        """
    def wait_for_version_build_job(
        self,
        job_id: str,
        poll_interval_secs: float | None = None,
        timeout_secs: float | None = None,
        on_progress: Callable[[VersionBuildJob], object] | None = None,
    ) -> VersionBuildJob:
        """Poll until a version build job is terminal (default timeout 1 hour).

        `on_progress(job: VersionBuildJob)` is called on each poll.
        """
    def bulk_upload_dataset_entities(
        self,
        dataset_id: int,
        file_path: str,
        upload_type: str,
        labeling_algo: str,
        source: str | None = None,
        dataset_schema: object = None,
        bulk_split: str | None = None,
        archive_layout: str | None = None,
        strict: bool = True,
        idempotency_key: str | None = None,
        on_upload_progress: Callable[[int, int, int], object] | None = None,
        check_permission: bool = False,
    ) -> JSONValue:
        """Start an async bulk entity upload (`archive` zip or `csv`).

        - `csv`: at most 2 GB; `archive`: a `.zip` of at most 50 GB, streamed from disk.
        - `archive_layout` is required for archives: `input_output` or `classes`.
        - `on_upload_progress(bytes_sent, total_bytes, percent)` is called while the file is sent.
        - Returns the start response dict with the `jobId`; poll it with `get_bulk_upload_job`.
        """
    def get_self_verify_stats(self, dataset_id: int) -> JSONValue:
        """Self-verify eligibility counters (`GET …/self-verify-stats/{id}`)."""
    def get_mark_labeled_stats(self, dataset_id: int) -> JSONValue:
        """Eligible entity count for mark-labeled (`GET …/mark-labeled-stats/{id}`)."""
    def auto_verify_dataset_entities(self, dataset_id: int) -> JSONValue:
        """Enqueue auto-verify for the dataset (`dataset.manage`)."""
    def bulk_self_verify_dataset_entities(
        self,
        dataset_id: int,
        status: int,
        comment: str | None = None,
        job_corrections_by_entity: object = None,
    ) -> JSONValue:
        """Enqueue bulk self-verify (`status` 1=Pass, 3=Needs Modification).

        A non-blank `comment` is required for status 3; `job_corrections_by_entity` is any
        JSON-serialisable value, sent as `jobCorrectionsByEntity`.
        """
    def mark_dataset_entities_labeled(
        self,
        dataset_id: int,
        dataset_entity_ids: Sequence[str] | None = None,
        remark: str | None = None,
        all_eligible: bool | None = None,
    ) -> JSONValue:
        """Enqueue mark-labeled job (`202` + `jobId`). Use `all_eligible=True` or pass entity IDs."""
    def get_dataset_entity(self, dataset_id: int, entity_id: str, version_id: int | None = None) -> JSONValue:
        """Get a single entity by ID."""
    def list_dataset_entities(self, dataset_id: int, version_id: int | None = None) -> JSONValue:
        """List all entities (samples) in a dataset version.

        Deprecated: the backend's unpaginated route is deprecated (since backend 2.9); prefer
        `filter_dataset_entities`. Every call issues a `DeprecationWarning`.
        """
    def filter_dataset_entities(
        self,
        dataset_id: int,
        entity_name: str | None = None,
        entity_status: int | None = None,
        version_id: int | None = None,
        page: int | None = None,
        size: int | None = None,
        order_by: str | None = None,
        order: str | None = None,
        entity_id: str | None = None,
        location_id: int | None = None,
        assignment_filter: str | None = None,
        start_date: str | None = None,
        end_date: str | None = None,
    ) -> JSONValue:
        """Paginated entity search with optional name / status / version filters.

        Pages are 1-based (default page 1, matching the backend's offset of (page - 1) * size;
        default size 10). The sort direction argument is `order` (the dataset filters use
        `order_keyword`). `assignment_filter` is "assigned" or "not_assigned" (the default).
        There is no server-side split filter: read `dsEntityInfo.split` from each item.
        """
    def add_dataset_entity(
        self,
        dataset_id: int,
        entity: NewDatasetEntity | object,
        file_paths: Sequence[str] | None = None,
        file_category: str | None = None,
        split: str | None = None,
    ) -> JSONValue:
        """Add a dataset entity with optional file attachments.

        `entity` is a `NewDatasetEntity` or a JSON-serialisable dict in the service's camelCase keys;
        its "labelingAlgo" must be set. `file_paths` lists local files, directories (their files)
        or http(s) URLs.
        `file_category`: "input" (the default) or "output" when files are attached; it builds
        "filesCategory" for the resolved file names unless the entity already sets it.
        `split`: optional train, validation or test (or another value the schema allows),
        written to `dsEntityInfo.split`.
        """
    def update_dataset_entity(
        self,
        dataset_id: int,
        entity_id: str,
        update: UpdateDatasetEntity | object,
        file_paths: Sequence[str] | None = None,
        file_category: str | None = None,
        split: str | None = None,
    ) -> JSONValue:
        """Update a dataset entity with optional file attachments.

        `update` is an `UpdateDatasetEntity` or a JSON-serialisable dict. See `add_dataset_entity`
        for `file_paths`, `file_category` and `split`.
        """
    def upload_dataset_entity_files(
        self,
        dataset_id: int,
        entity_id: str,
        file_paths: Sequence[str],
        file_category: str | None = None,
        check_permission: bool = False,
    ) -> JSONValue:
        """Upload additional files onto an existing entity.

        `file_category` is "input" (the default) or "output"; each file may hold at most 2 GB.
        """
    def download_dataset_entity_file(
        self,
        dataset_id: int,
        file_id: str,
        dest_path: str,
        as_attachment: bool = False,
    ) -> str:
        """Download an entity file to `dest_path`.

        Missing parent directories are created; the file appears complete under `dest_path` or not
        at all. Returns `dest_path`.
        """
    def delete_dataset_entity_files(self, entity_file_ids: Sequence[str]) -> JSONValue:
        """Soft-delete entity files by file ID list (async job on Velta ≥ 2.11 — returns `jobId`)."""
    def delete_dataset_entities(
        self,
        dataset_entity_ids: Sequence[str],
        remark: str,
        version_id: int | None = None,
    ) -> JSONValue:
        """Bulk soft-delete entities by their string IDs (async job on Velta ≥ 2.11 — returns `jobId`)."""
    def recover_dataset_entities(
        self,
        dataset_entity_ids: Sequence[str],
        version_id: int | None = None,
    ) -> JSONValue:
        """Recover soft-deleted entities (async job on Velta ≥ 2.11 — returns `jobId`)."""
    def add_dataset_labels(self, dataset_id: int, labels: Sequence[str]) -> JSONValue:
        """Add one or more label strings to a dataset."""
    def update_dataset_label(self, dataset_id: int, label_id: int, label: str) -> JSONValue:
        """Rename an existing label by ID."""
    def get_dataset_labels(self, dataset_id: int) -> list[DatasetLabel]:
        """List all labels for a dataset as typed `DatasetLabel` objects."""
    def get_dataset_label_names(self, dataset_id: int) -> list[str]:
        """List label strings for a dataset in API order (convenience for training scripts)."""
    def get_dataset_custom_schema(self, dataset_id: int, schema_kind: str | None = None) -> JSONValue: ...
    def put_dataset_custom_schema(self, dataset_id: int, schema: object) -> JSONValue: ...
    def lock_dataset_custom_schema(self, dataset_id: int, schema_kind: str | None = None) -> JSONValue: ...
    def unlock_dataset_custom_schema(self, dataset_id: int, schema_kind: str | None = None) -> JSONValue: ...
    def add_dataset_custom_schema_column(
        self,
        dataset_id: int,
        column: object,
        schema_kind: str | None = None,
    ) -> JSONValue: ...
    def infer_dataset_custom_schema(
        self,
        dataset_id: int,
        csv_content: str,
        sample_rows: int | None = None,
    ) -> JSONValue: ...
    def download_dataset_version_archive(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
    ) -> DatasetDownloadDetails:
        """Download and extract a dataset version archive to the local cache."""
    def download_dataset_version_package(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
    ) -> DatasetDownloadDetails:
        """Download a sharded version package into the local cache (falls back to legacy zip)."""
    def get_dataset_version_package_manifest(self, dataset_id: int, version_no: str) -> JSONValue:
        """Fetch the sharded version package manifest (`GET …/package`)."""
    def get_benchmark(self, benchmark_id: str) -> JSONValue:
        """Full benchmark detail as a dict (`datasetId`, `datasetVersionNo`, `benchmarkStatus`, …)."""
    def get_benchmark_dataset_package_manifest(self, benchmark_id: str) -> JSONValue:
        """Package manifest for the benchmark evaluation set (benchmark-proxied route)."""
    def download_benchmark_dataset_package(
        self,
        benchmark_id: str,
        dataset_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
    ) -> str:
        """Download the benchmark evaluation set the same way the web client does.

        Tries the dataset-services package for the benchmark's `datasetId` /
        `datasetVersionNo` first, then falls back to the benchmark proxy when you only hold
        `benchmark.read`; either path uses the legacy single zip when the manifest says so.
        Both IDs are read from the benchmark detail when omitted. Returns the extraction
        directory, cached under `~/cache/velta-framework/benchmarks/{benchmark_id}/`.
        """
    def load_velta_dataset(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
        transform: Callable[[Any], Any] | None = None,
        target_transform: Callable[[Any], Any] | None = None,
        transform_input_mode: str | None = None,
        splits: Sequence[str] | None = None,
    ) -> VeltaDataset:
        """Load a dataset version into a `VeltaDataset` instance.

        `splits` is an optional list of split names to keep (e.g. `["train"]`); items whose
        `entity_info.split` is missing count as `"train"`.
        """
    @overload
    def get_dataset_loader(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
        loader_type: Literal["velta"] | None = None,
        batch_size: int | None = None,
        shuffle: bool | None = None,
        drop_last: bool | None = None,
        tf_output_signature: Any = None,
        transform: Callable[[Any], Any] | None = None,
        target_transform: Callable[[Any], Any] | None = None,
        transform_input_mode: str | None = None,
        splits: Sequence[str] | None = None,
    ) -> VeltaDataLoader:
        """Get a dataset loader in the requested format: "velta", "pytorch", "transformers" or
        "tensorflow".

        `splits` is an optional list of split names to keep (see `load_velta_dataset`).
        """
    @overload
    def get_dataset_loader(
        self,
        dataset_id: int | None = None,
        dataset_name: str | None = None,
        version_id: int | None = None,
        version_no: str | None = None,
        dataset_path: str | None = None,
        loader_type: str = ...,
        batch_size: int | None = None,
        shuffle: bool | None = None,
        drop_last: bool | None = None,
        tf_output_signature: Any = None,
        transform: Callable[[Any], Any] | None = None,
        target_transform: Callable[[Any], Any] | None = None,
        transform_input_mode: str | None = None,
        splits: Sequence[str] | None = None,
    ) -> Any: ...
    def load_benchmark(self, benchmark_id: str) -> Benchmarks:
        """Load a benchmark and return a reusable `Benchmarks` object."""

@final
class User:
    """User entity exposed to Python."""

@final
class UserTypeDetails:
    ...

@final
class OrgDetails:
    """Organization summary embedded in user profile responses."""

@final
class BenchmarkVerification:
    def __new__(cls, server_url: str, benchmark_id: str, path: str) -> BenchmarkVerification: ...
    def result(self) -> bool:
        """Get verification result for the current benchmark

        # Parameters
        None

        # Returns
        True if server validates benchmark successfully, otherwise False.

        # Example
        ```python
        import velta_vox

        verification = velta_vox.BenchmarkVerification(
            "https://velta.example.com", "benchmark_id", "path/to/model_or_application"
        )
        result = verification.result()
        print(result)
        ```
        """

@final
class VeltaDataset:
    """Framework-agnostic in-memory dataset for Velta datasets.

    This dataset keeps the original `entity_id` for every sample and exposes
    a PyTorch-style `__len__`/`__getitem__` interface so it can be wrapped by
    different loaders (Velta, PyTorch, TensorFlow via generators, etc.).
    """
    def __new__(
        cls,
        items: Sequence[DatasetItem],
        transform: Callable[[Any], Any] | None = None,
        target_transform: Callable[[Any], Any] | None = None,
        transform_input_mode: str | None = None,
    ) -> VeltaDataset: ...
    def __len__(self) -> int: ...
    def __getitem__(self, idx: int, /) -> dict[str, Any]: ...

@final
class VeltaDataLoader:
    """Batch iterator over a `VeltaDataset`.

    Each batch is a list of sample dicts (no collation). Every `iter()` starts a new
    epoch with a fresh order when `shuffle` is true. Entity dropout leaves out the
    entity ids given to `set_excluded_entity_ids` once `set_dropout_enabled(True)`.
    """
    def __new__(
        cls,
        dataset: VeltaDataset,
        batch_size: int = 32,
        shuffle: bool = True,
        drop_last: bool = False,
    ) -> VeltaDataLoader: ...
    def __iter__(self) -> VeltaDataLoader: ...
    def __next__(self) -> list[dict[str, Any]]: ...
    def __len__(self) -> int: ...
    def excluded_count(self) -> int:
        """Number of dataset items left out by the last epoch reset."""
    def num_active_samples(self) -> int:
        """Number of samples served by the current epoch."""
    def set_dropout_enabled(self, enabled: bool) -> None:
        """Apply the excluded entity ids from the next epoch on (or stop applying them)."""
    def set_excluded_entity_ids(self, ids: Sequence[str]) -> None:
        """Replace the entity ids to leave out while dropout is enabled."""
    def clear_excluded_entity_ids(self) -> None:
        """Forget every excluded entity id."""

@final
class DataLoaderHelper:
    """Utility helpers for framework adapters."""
    @staticmethod
    def peek_batch(loader: Iterable[_T]) -> _T:
        """Return the first batch of any iterable loader (starts a new epoch of a `VeltaDataLoader`)."""
    @staticmethod
    def infer_tf_output_signature(sample_batch: object) -> Any:
        """Infer a `tf.data` output signature (nested `tf.TensorSpec`) from one sample batch."""
    @staticmethod
    def make_tf_loader(client: object, loader_kwargs: dict[str, Any] | None = None) -> Any:
        """Build a TensorFlow loader in one call.

        Loads a temporary Velta loader with `loader_kwargs`, infers the output signature
        from its first batch, then calls `client.get_dataset_loader(...)` again with
        `loader_type="tensorflow"` and that signature.
        """

@final
class Dataset:
    """Dataset model exposed to Python."""
    @property
    def dataset_id(self) -> int: ...
    @property
    def dataset_name(self) -> str: ...
    @property
    def dataset_type(self) -> int: ...
    @property
    def dataset_type_interp(self) -> str: ...
    @property
    def dataset_short_info(self) -> str: ...
    @property
    def dataset_status(self) -> int: ...
    @property
    def dataset_status_interp(self) -> str: ...
    @property
    def dataset_tags(self) -> str: ...
    @property
    def publish_type(self) -> int: ...
    @property
    def created_on(self) -> str: ...
    @property
    def modified_on(self) -> str: ...
    @property
    def version_no(self) -> str | None: ...

@final
class DatasetVersionDetails:
    @property
    def id(self) -> int: ...
    @property
    def user_id(self) -> int: ...
    @property
    def dataset_id(self) -> int: ...
    @property
    def version_availability(self) -> int: ...
    @property
    def version_no(self) -> str: ...
    @property
    def version_remark(self) -> str: ...
    @property
    def publish_type(self) -> int: ...
    @property
    def created_on(self) -> str: ...
    @property
    def modified_on(self) -> str: ...

@final
class DatasetDownloadDetails:
    @property
    def dataset_id(self) -> int: ...
    @property
    def version_no(self) -> str: ...
    @property
    def data_path(self) -> str: ...
    @property
    def download_status(self) -> bool: ...

@final
class DatasetItem:
    @property
    def entity_id(self) -> str:
        """Get the entity ID for this dataset item."""
    @property
    def files(self) -> list[ItemFile] | None:
        """Get the files associated with this dataset item."""
    @property
    def annotations(self) -> list[dict[str, _AnnotationValue]] | None:
        """Get the annotations for this dataset item as a Python object.

        # Returns

        A Python object containing the annotations, or None if no annotations exist.
        """
    @property
    def entity_info(self) -> dict[str, JSONValue] | None:
        """Get the full entity info payload (excluding file paths) as a Python object."""
    @property
    def split(self) -> str:
        """Entity split from `dsEntityInfo.split` (defaults to `"train"` when absent).

        Common values: `train`, `validation`, `test` (custom schemas may allow more).
        """

@final
class ItemFile:
    @property
    def file_id(self) -> str:
        """Get the file ID associated with this file."""
    @property
    def file_name(self) -> str:
        """Get the file name."""
    @property
    def file(self) -> str:
        """Get the full file path as a string."""

@final
class DatasetLabel:
    """A single dataset label record returned by the labels endpoint."""
    @property
    def label_id(self) -> int: ...
    @property
    def dataset_id(self) -> int: ...
    @property
    def label(self) -> str: ...
    @property
    def created_on(self) -> str | None: ...
    @property
    def modified_on(self) -> str | None: ...

@final
class NewDataset:
    """Mirrors the data service `NewDataset` model. Use snake_case attributes in Python; the client
    sends camelCase JSON to the API.
    """
    def __new__(
        cls,
        dataset_name: str,
        dataset_type: int,
        dataset_short_info: str,
        dataset_tags: str,
        user_id: int = 0,
        dataset_verification_type: int = 1,
    ) -> NewDataset: ...
    def to_api_json(self) -> str:
        """Serialize to the JSON string expected by the dataset service (camelCase keys)."""
    user_id: int
    dataset_name: str
    dataset_type: int
    dataset_short_info: str
    dataset_tags: str
    dataset_verification_type: int

@final
class UpdateDatasetRequest:
    """Mirrors `UpdateDatasetRequest` for `PUT .../datasets/{user}/{user_type}/{dataset_id}`."""
    def __new__(
        cls,
        dataset_name: str | None = None,
        dataset_status: int | None = None,
        remark: str | None = None,
        dataset_verification_type: int | None = None,
    ) -> UpdateDatasetRequest: ...
    def to_api_json(self) -> str: ...
    dataset_name: str | None
    dataset_status: int | None
    remark: str | None
    dataset_verification_type: int | None

@final
class NewDatasetEntity:
    """Mirrors `NewDatasetEntity`. `ds_entity_info` and optional `files_category` are Python dicts.

    Optional `split` is merged into `dsEntityInfo.split` on serialize (`train`/`validation`/`test`).
    """
    def __new__(
        cls,
        ds_entity_name: str,
        collected_on: str,
        labeling_algo: str,
        ds_entity_info: object,
        dataset_id: int = 0,
        user_id: int = 0,
        entity_source: str | None = None,
        location_id: int | None = None,
        files_category: object = None,
        split: str | None = None,
    ) -> NewDatasetEntity: ...
    def to_api_json(self) -> str: ...
    dataset_id: int
    user_id: int
    ds_entity_name: str
    entity_source: str | None
    collected_on: str
    labeling_algo: str
    location_id: int | None
    split: str | None
    ds_entity_info: Any
    files_category: Any

@final
class UpdateDatasetEntity:
    """Mirrors `UpdateDatasetEntity` for entity updates. `remark` is required by the service.

    Optional `split` is merged into `dsEntityInfo.split` on serialize.
    """
    def __new__(
        cls,
        remark: str,
        ds_entity_name: str | None = None,
        entity_source: str | None = None,
        collected_on: str | None = None,
        labeling_algo: str | None = None,
        ds_entity_info: object = None,
        location_id: int | None = None,
        ds_entity_status: int | None = None,
        files_category: object = None,
        version_id: int = 0,
        update_latest_entity: bool = False,
        split: str | None = None,
    ) -> UpdateDatasetEntity: ...
    def to_api_json(self) -> str: ...
    ds_entity_name: str | None
    entity_source: str | None
    collected_on: str | None
    labeling_algo: str | None
    location_id: int | None
    ds_entity_status: int | None
    remark: str
    version_id: int
    update_latest_entity: bool
    split: str | None
    ds_entity_info: Any
    files_category: Any

@final
class UpdateDatasetLabel:
    """Request body for `PUT /datasets/labels/{dataset_id}` — rename a label."""
    def __new__(cls, label_id: int, label: str) -> UpdateDatasetLabel: ...
    def to_api_json(self) -> str: ...
    label_id: int
    label: str

@final
class DeleteDatasetEntities:
    """Request body for `DELETE /datasets/datasetEntities` — bulk soft-delete entities."""
    def __new__(
        cls,
        dataset_entity_ids: Sequence[str],
        remark: str,
        version_id: int | None = None,
    ) -> DeleteDatasetEntities: ...
    def to_api_json(self) -> str: ...
    @property
    def dataset_entity_ids(self) -> list[str]: ...
    @dataset_entity_ids.setter
    def dataset_entity_ids(self, value: Sequence[str]) -> None: ...
    remark: str
    version_id: int | None

@final
class NewDatasetVersion:
    """Request body for `POST /datasets/versions/new/{dataset_id}`."""
    def __new__(
        cls,
        version_availability: int = 1,
        version_type: str | None = None,
        version_remark: str | None = None,
    ) -> NewDatasetVersion: ...
    def to_api_json(self) -> str: ...
    version_availability: int
    version_type: str | None
    version_remark: str | None

@final
class BulkUploadJob:
    """Snapshot of a bulk-upload job (`GET …/bulk/jobs/{jobId}`).

    For progress displays read `percent` and `status`, and stop polling once `is_terminal()` is true.
    """
    def __repr__(self) -> str: ...
    def is_terminal(self) -> bool:
        """True when status is a terminal job state (FE `isBulkJobTerminal` parity).

        Note: ``needs_correction`` is **not** terminal (FE still treats it as active for
        list filters) but :meth:`wait_for_bulk_upload_job` stops on it so callers can retry.
        """
    def is_wait_complete(self) -> bool:
        """True when polling should stop (terminal **or** ``needs_correction``)."""
    def needs_correction(self) -> bool:
        """True when status is ``needs_correction`` (fix paths / retry with staging)."""
    def as_dict(self) -> JSONValue:
        """Full API payload as a Python dict."""
    @property
    def job_id(self) -> str: ...
    @property
    def dataset_id(self) -> int: ...
    @property
    def upload_type(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def phase(self) -> str | None: ...
    @property
    def total_rows(self) -> int: ...
    @property
    def processed_rows(self) -> int: ...
    @property
    def percent(self) -> int | None:
        """Job processing percent (`processedRows / totalRows`), or `None` if total is 0."""
    @property
    def source(self) -> str | None: ...
    @property
    def filename(self) -> str | None: ...
    @property
    def failure_kind(self) -> str | None: ...
    @property
    def labeling_algo(self) -> str | None: ...
    @property
    def retryable(self) -> bool: ...
    @property
    def can_cancel(self) -> bool: ...
    @property
    def can_retry(self) -> bool: ...
    @property
    def is_stale(self) -> bool: ...
    @property
    def preflight_deferred(self) -> bool: ...

@final
class BulkMutationJob:
    """Snapshot of a bulk-mutation job (`GET …/bulk-mutation/jobs/{jobId}`).

    Covers self-verify, auto-verify, mark-labeled, delete, recover, delete-files (Velta ≥ 2.11).
    """
    def __repr__(self) -> str: ...
    def is_terminal(self) -> bool:
        """True for `succeeded` / `failed` / `cancelled`."""
    def is_wait_complete(self) -> bool: ...
    def as_dict(self) -> JSONValue: ...
    @property
    def job_id(self) -> str: ...
    @property
    def dataset_id(self) -> int: ...
    @property
    def job_type(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def phase(self) -> str | None: ...
    @property
    def total_count(self) -> int: ...
    @property
    def processed_count(self) -> int: ...
    @property
    def succeeded_count(self) -> int: ...
    @property
    def skipped_count(self) -> int: ...
    @property
    def failed_count(self) -> int: ...
    @property
    def percent(self) -> int | None:
        """Backend `overallPercent` when present; else derived from processed/total."""
    @property
    def eta_human(self) -> str | None: ...
    @property
    def error_detail(self) -> str | None: ...
    @property
    def can_cancel(self) -> bool: ...

@final
class VersionBuildJob:
    """Snapshot of a dataset version archive build job (`GET …/versions/build-jobs/{jobId}`)."""
    def __repr__(self) -> str: ...
    def is_terminal(self) -> bool:
        """True for `completed` / `failed` / `cancelled`."""
    def is_wait_complete(self) -> bool: ...
    def is_ready(self) -> bool:
        """True when the build finished successfully (archive ready to publish/download)."""
    def as_dict(self) -> JSONValue: ...
    @property
    def job_id(self) -> str: ...
    @property
    def dataset_id(self) -> int: ...
    @property
    def version_id(self) -> int: ...
    @property
    def version_no(self) -> str: ...
    @property
    def job_type(self) -> str: ...
    @property
    def status(self) -> str: ...
    @property
    def phase(self) -> str | None: ...
    @property
    def total_entities(self) -> int: ...
    @property
    def processed_entities(self) -> int: ...
    @property
    def shards_total(self) -> int: ...
    @property
    def shards_uploaded(self) -> int: ...
    @property
    def percent(self) -> int | None: ...
    @property
    def eta_human(self) -> str | None: ...
    @property
    def error_json(self) -> str | None: ...

@final
class Compose:
    """Apply transforms in order, each to the previous result (PIL image, tensor or sample dict)."""
    def __new__(cls, transforms: Sequence[Callable[[Any], Any]]) -> Compose: ...
    def __call__(self, input: Any) -> Any: ...

@final
class LoadImage:
    """Load the image of a sample dict (its first file, as RGB) into sample["image"]; a path string gives the opened image and a PIL image comes back as it is."""
    def __new__(cls) -> LoadImage: ...
    def __call__(self, input: Any) -> Any: ...

@final
class Resize:
    """Resize a PIL image (or sample["image"]) to height x width."""
    def __new__(cls, height: int, width: int) -> Resize: ...
    def __call__(self, input: Any) -> Any: ...

@final
class CenterCrop:
    """Crop the centre height x width window of a PIL image (or sample["image"])."""
    def __new__(cls, height: int, width: int) -> CenterCrop: ...
    def __call__(self, input: Any) -> Any: ...

@final
class Normalize:
    """Normalize a tensor (or sample["tensor"]) per channel: (t - mean) / std."""
    def __new__(cls, mean: Sequence[float], std: Sequence[float]) -> Normalize: ...
    def __call__(self, input: Any) -> Any: ...

@final
class RandomHorizontalFlip:
    """Flip a PIL image (or sample["image"]) left to right with probability p; a seed makes the choices repeatable."""
    def __new__(cls, p: float = 0.5, seed: int | None = None) -> RandomHorizontalFlip: ...
    def __call__(self, input: Any) -> Any: ...

@final
class RandomVerticalFlip:
    """Flip a PIL image (or sample["image"]) top to bottom with probability p; a seed makes the choices repeatable."""
    def __new__(cls, p: float = 0.5, seed: int | None = None) -> RandomVerticalFlip: ...
    def __call__(self, input: Any) -> Any: ...

@final
class RandomCrop:
    """Crop a height x width window at a random place of a PIL image (or sample["image"]); a seed makes the places repeatable."""
    def __new__(cls, height: int, width: int, seed: int | None = None) -> RandomCrop: ...
    def __call__(self, input: Any) -> Any: ...

@final
class SentencePieceTokenizer:
    def __new__(cls, sp_model_path: str) -> SentencePieceTokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class VocabTransform:
    def __new__(cls, vocab: object) -> VocabTransform: ...
    def __call__(self, input: Any) -> Any: ...

@final
class ToTensor:
    def __new__(cls, padding_value: int | None = None, dtype: object = None) -> ToTensor: ...
    def __call__(self, input: Any) -> Any: ...

@final
class LabelToIndex:
    def __new__(
        cls,
        label_names: Sequence[str] | None = None,
        label_path: str | None = None,
        sort_names: bool = False,
    ) -> LabelToIndex: ...
    def __call__(self, input: Any) -> Any: ...
    @property
    def label_names(self) -> list[str]: ...

@final
class Truncate:
    def __new__(cls, max_seq_len: int) -> Truncate: ...
    def __call__(self, input: Any) -> Any: ...

@final
class AddToken:
    def __new__(cls, token: object, begin: bool = True) -> AddToken: ...
    def __call__(self, input: Any) -> Any: ...

@final
class PadTransform:
    def __new__(cls, max_length: int, pad_value: int) -> PadTransform: ...
    def __call__(self, input: Any) -> Any: ...

@final
class StrToIntTransform:
    def __new__(cls) -> StrToIntTransform: ...
    def __call__(self, input: Any) -> Any: ...

@final
class GPT2BPETokenizer:
    def __new__(
        cls,
        encoder_json_path: str,
        vocab_bpe_path: str,
        return_tokens: bool = False,
    ) -> GPT2BPETokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class CharBPETokenizer:
    def __new__(
        cls,
        bpe_encoder_path: str,
        bpe_merges_path: str,
        return_tokens: bool = False,
        unk_token: str | None = None,
        suffix: str | None = None,
        special_tokens: Sequence[str] | None = None,
    ) -> CharBPETokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class CLIPTokenizer:
    def __new__(
        cls,
        merges_path: str,
        encoder_json_path: str | None = None,
        num_merges: int | None = None,
        return_tokens: bool = False,
    ) -> CLIPTokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class BERTTokenizer:
    def __new__(
        cls,
        vocab_path: str,
        do_lower_case: bool = True,
        strip_accents: bool | None = None,
        return_tokens: bool = False,
        never_split: Sequence[str] | None = None,
    ) -> BERTTokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class RegexTokenizer:
    def __new__(cls, patterns_list: Sequence[tuple[str, str]]) -> RegexTokenizer: ...
    def __call__(self, input: Any) -> Any: ...

@final
class Sequential:
    def __new__(cls, transforms: Sequence[object]) -> Sequential: ...
    def __call__(self, input: Any) -> Any: ...

@final
class MaskTransform:
    def __new__(
        cls,
        vocab_len: int,
        mask_idx: int,
        bos_idx: int,
        pad_idx: int,
        mask_bos: bool = False,
        mask_prob: float = 0.15,
    ) -> MaskTransform: ...
    def __call__(self, input: Any) -> Any: ...

@final
class Spectrogram:
    def __new__(
        cls,
        n_fft: int = 400,
        win_length: int | None = None,
        hop_length: int | None = None,
        pad: int = 0,
        window_fn: object | None = None,
        power: float = 2.0,
        normalized: bool = False,
        wkwargs: object | None = None,
    ) -> Spectrogram: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class GriffinLim:
    def __new__(
        cls,
        n_fft: int = 400,
        n_iter: int = 32,
        win_length: int | None = None,
        hop_length: int | None = None,
        window_fn: object | None = None,
        power: float = 2.0,
        normalized: bool = False,
        wkwargs: object | None = None,
        momentum: float = 0.99,
        length: int | None = None,
        rand_init: bool = True,
    ) -> GriffinLim: ...
    def __call__(self, specgram: Any) -> Any: ...

@final
class AmplitudeToDB:
    def __new__(cls, stype: str | None = None, top_db: float | None = None) -> AmplitudeToDB: ...
    def __call__(self, x: Any) -> Any: ...

@final
class MelScale:
    def __new__(
        cls,
        n_mels: int = 128,
        sample_rate: int = 16000,
        f_min: float = 0.0,
        f_max: float | None = None,
        n_stft: int | None = None,
    ) -> MelScale: ...
    def __call__(self, specgram: Any) -> Any: ...

@final
class InverseMelScale:
    def __new__(
        cls,
        n_stft: int,
        n_mels: int = 128,
        sample_rate: int = 16000,
        f_min: float = 0.0,
        f_max: float | None = None,
        max_iter: int = 100000,
        tolerance_loss: float = 1e-05,
        tolerance_change: float = 1e-08,
        sgdargs: object | None = None,
    ) -> InverseMelScale: ...
    def __call__(self, melspec: Any) -> Any: ...

@final
class MelSpectrogram:
    def __new__(
        cls,
        sample_rate: int = 16000,
        n_fft: int = 400,
        win_length: int | None = None,
        hop_length: int | None = None,
        f_min: float = 0.0,
        f_max: float | None = None,
        pad: int = 0,
        n_mels: int = 128,
        window_fn: object | None = None,
        power: float = 2.0,
        normalized: bool = False,
        wkwargs: object | None = None,
    ) -> MelSpectrogram: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class MFCC:
    def __new__(
        cls,
        sample_rate: int = 16000,
        n_mfcc: int = 40,
        dct_type: int = 2,
        norm: str | None = None,
        log_mels: bool = False,
        melkwargs: object | None = None,
    ) -> MFCC: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class MuLawEncoding:
    def __new__(cls, quantization_channels: int = 256) -> MuLawEncoding: ...
    def __call__(self, x: Any) -> Any: ...

@final
class MuLawDecoding:
    def __new__(cls, quantization_channels: int = 256) -> MuLawDecoding: ...
    def __call__(self, x_mu: Any) -> Any: ...

@final
class Resample:
    def __new__(
        cls,
        orig_freq: int = 16000,
        new_freq: int = 16000,
        resampling_method: str | None = None,
    ) -> Resample: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class ComplexNorm:
    def __new__(cls, power: float = 1.0) -> ComplexNorm: ...
    def __call__(self, complex_tensor: Any) -> Any: ...

@final
class TimeStretch:
    def __new__(
        cls,
        hop_length: int | None = None,
        n_freq: int = 201,
        fixed_rate: float | None = None,
    ) -> TimeStretch: ...
    def __call__(self, complex_specgrams: Any, overriding_rate: float | None) -> Any: ...

@final
class Fade:
    def __new__(cls, fade_in_len: int = 0, fade_out_len: int = 0, fade_shape: str | None = None) -> Fade: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class FrequencyMasking:
    def __new__(cls, freq_mask_param: int, iid_masks: bool = False) -> FrequencyMasking: ...
    def __call__(self, specgram: Any, mask_value: float | None) -> Any: ...

@final
class TimeMasking:
    def __new__(cls, time_mask_param: int, iid_masks: bool = False) -> TimeMasking: ...
    def __call__(self, specgram: Any, mask_value: float | None) -> Any: ...

@final
class SlidingWindowCmn:
    def __new__(
        cls,
        cmn_window: int = 600,
        min_cmn_window: int = 100,
        center: bool = False,
        norm_vars: bool = False,
    ) -> SlidingWindowCmn: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class Vad:
    def __new__(
        cls,
        sample_rate: int,
        trigger_level: float = 7.0,
        trigger_time: float = 0.25,
        search_time: float = 1.0,
        allowed_gap: float = 0.25,
        pre_trigger_time: float = 0.0,
        boot_time: float = 0.35,
        noise_up_time: float = 0.1,
        noise_down_time: float = 0.01,
        noise_reduction_amount: float = 1.35,
        measure_freq: float = 20.0,
        measure_duration: float | None = None,
        measure_smooth_time: float = 0.4,
        hp_filter_freq: float = 50.0,
        lp_filter_freq: float = 6000.0,
        hp_lifter_freq: float = 150.0,
        lp_lifter_freq: float = 2000.0,
    ) -> Vad: ...
    def __call__(self, waveform: Any) -> Any: ...

@final
class Benchmarks:
    """Benchmarks client with optional default benchmark_id"""
    def setup_project(self) -> None:
        """Setup file markers"""
    def set_model_id(self, model_id: str) -> None:
        """Optionally set/override the model ID used for submission."""
    def get_model_id(self) -> str | None:
        """Get the current model ID (from override or benchmark details)"""
    def debug_benchmark_details(self) -> str:
        """Debug method to print benchmark details"""
    def dataset(self, dataset_path: str | None = None) -> list[DatasetItem]:
        """Load dataset

        Examples:
            benchmark.dataset()
            benchmark.dataset("/path/to/datasets")
        """
    def save_benchmark(
        self,
        predictions: Sequence[Mapping[str, object]],
        metrics: Mapping[str, object] | None = None,
        model_path: str | None = None,
    ) -> BenchmarkResult:
        """Save benchmark

        Args:
            predictions: list of dicts with `entityId` and optional `original` / `predicted`.
            metrics: dict of metric values (numbers, texts, booleans, lists or dicts of them), or None.
            model_path: directory holding the model files; not required if model information is already set.

        Example:
            benchmark.save_benchmark(predictions, metrics, model_path)
        """
    def submit_benchmark(
        self,
        strict: bool = True,
        model_version_id: int | None = None,
        complete_inference: bool = True,
        create_version: bool = True,
        upload_artifacts: bool = False,
        artifact_paths: Sequence[str] | None = None,
        on_progress: Callable[[str, int, int, int], object] | None = None,
    ) -> JSONValue:
        """Submit the saved benchmark result as a model inference.

        Args:
            strict: validate the result against the model's inference schema first.
            model_version_id: the model version to link to the benchmark; wins over every other source.
            complete_inference: link the inference to the benchmark after creating it.
            create_version: find or create a model version holding the new inference when none is
                given or assigned to the benchmark.
            upload_artifacts: upload model files to the new inference.
            artifact_paths: files or directories to upload (default: the model_path given to save_benchmark).
            on_progress: receives (file_name, bytes_sent, total_bytes, percent) during the upload.

        Example:
            benchmark.submit_benchmark(upload_artifacts=True)
        """
    @property
    def benchmark_id(self) -> str:
        """Get the benchmark ID"""
    @property
    def saved_result(self) -> BenchmarkResult | None:
        """The result built by the last :meth:`save_benchmark` call, if any."""

@final
class BenchmarkResult:
    def __repr__(self) -> str: ...
    def to_dict(self) -> dict[str, JSONValue]:
        """The result exactly as it is sent to the model service (`inferenceResult`)."""
    @property
    def benchmark_id(self) -> str: ...
