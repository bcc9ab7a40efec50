import base64
import io
import os
import re
import zipfile

import pytest

from velta_vox import DatasetDownloadDetails, VeltaVoxClient

from test_client import LOGIN, logged_in

DS = "/data-micro-services/v2/datasets"
BM = "/model-micro-services/v2/benchmarks"
NOT_AUTH = "Not authenticated. Call connect() first."
MARKER = ".velta-cache-complete"
HINT = " Hint: large versions are sharded \u2014 use download_dataset_version_package()."
SHARD_HINT = ". If status is 409, wait until buildStatus=ready."


def zip_bytes(files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in files.items():
            z.writestr(name, content)
    return buf.getvalue()


def zip_answer(files, **extra):
    return {"status": 200, "body_b64": base64.b64encode(zip_bytes(files)).decode(), **extra}


def dataset(i=5, name="cats"):
    return {"datasetId": i, "datasetName": name, "datasetType": 1, "datasetTypeInterp": "Image",
            "datasetShortInfo": "info", "datasetStatus": 1, "datasetStatusInterp": "Active",
            "datasetTags": "pets", "publishType": 1, "createdOn": "c", "modifiedOn": "m"}


def version(no, i=11, ds=5):
    return {"id": i, "userId": 7, "datasetId": ds, "versionAvailability": 1, "versionNo": no,
            "versionRemark": "r", "publishType": 0, "createdOn": "c", "modifiedOn": "m"}


def lookup(field, value):
    return f"{DS}/filter?page=1&size=1&{field}={value}&orderBy=modifiedOn&orderKeyword=DESC"


def calls(service):
    """The requests after the login, as (method, path) pairs."""
    return [(r["method"], r["path"]) for r in service.requests() if r["path"] != LOGIN]


def targets(service):
    """The request targets after the login, exactly as sent."""
    return [r["target"] for r in service.requests() if r["path"] != LOGIN]


def tree(root):
    """Every file below root with its content; directories end with "/"."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                out[os.path.relpath(os.path.join(dirpath, f), root)] = fh.read()
    return out


def serve_version(service, name="cats", no="1.2", ds=5):
    service.route("GET", DS + "/filter", {"json": {"items": [dataset(ds, name)]}})
    service.route("GET", f"{DS}/versions/{ds}/{no}", {"json": version(no, ds=ds)})
    service.route("POST", DS + "/versions/details/list", {"json": [version(no, i=7, ds=ds)]})


@pytest.fixture
def home(service):
    return os.environ["HOME"]


def cache_dir(home, name):
    return os.path.join(home, "cache", "velta-framework", "datasets", name)


# ---- without a session -----------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda c: c.download_dataset_version_archive(5, version_no="1.2"),
    lambda c: c.download_dataset_version_package(5, version_no="1.2"),
    lambda c: c.download_dataset_version_package(),
    lambda c: c.get_dataset_version_package_manifest(5, "1.2"),
    lambda c: c.get_benchmark("b1"),
    lambda c: c.get_benchmark_dataset_package_manifest("b1"),
    lambda c: c.download_benchmark_dataset_package("b1"),
    lambda c: c.download_benchmark_dataset_package("b1", 5, "1.2"),
])
def test_no_session_sends_nothing(service, call):
    client = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError) as e:
        call(client)
    assert str(e.value) == NOT_AUTH
    assert service.requests() == []


# ---- version archive -------------------------------------------------------------

def test_archive_download_fills_the_cache_and_then_answers_from_it(service, home):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2",
                  zip_answer({"e1_info.json": "{}", "img/a.png": b"\x89PNG", "dir/": ""}))
    client = logged_in(service)
    details = client.download_dataset_version_archive(dataset_id=5, version_no="1.2")
    target = cache_dir(home, "cats_1.2")
    assert type(details) is DatasetDownloadDetails
    assert (details.dataset_id, details.version_no, details.data_path, details.download_status) == \
        (5, "1.2", target, True)
    assert tree(target) == {"e1_info.json": b"{}", "img/": None, "img/a.png": b"\x89PNG", "dir/": None,
                            MARKER: b"ok"}
    assert calls(service) == [("GET", lookup("datasetId", 5)), ("GET", DS + "/versions/5/1.2"),
                              ("GET", DS + "/versions/archive/5/1.2")]
    download = service.last_request()["header_map"]
    assert (download["accept"], download["authorization"]) == ("*/*", "Bearer tok-1")

    # A complete directory: the two lookups, nothing downloaded again.
    again = client.download_dataset_version_package(dataset_name="cats", version_no="1.2")
    assert again.data_path == target
    assert calls(service)[3:] == [("GET", lookup("datasetName", "cats")), ("GET", DS + "/versions/5/1.2")]


@pytest.mark.parametrize("answer, message", [
    ({"status": 404, "json": {"detail": "gone"}}, "Download failed with status: 404 Not Found" + HINT),
    ({"status": 409, "json": {"detail": "building"}}, "Download failed with status: 409 Conflict"),
    ({"status": 208, "body": "\n  approval pending \u00e9 \n\n"},
     "Download failed with status: 208 approval pending \u00e9"),
    ({"status": 208, "body": ""}, "Download failed with status: 208 "),
    ({"status": 200, "body": "this is plain text and no zip archive"},
     "Failed to read zip archive: invalid Zip archive: Could not find central directory end"),
    ({"status": 204}, "Failed to read zip archive: invalid Zip archive: Invalid zip header"),
])
def test_archive_download_failures(service, home, answer, message):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", answer)
    client = logged_in(service)
    with pytest.raises(ValueError) as e:
        client.download_dataset_version_archive(5, version_no="1.2")
    assert str(e.value) == message
    left = tree(cache_dir(home, "cats_1.2"))
    assert MARKER not in left
    # The archive stays only when it arrived.
    assert ("temp_archive.zip" in left) == (answer["status"] in (200, 204))


def test_failed_fill_is_wiped_by_the_next_download(service, home):
    serve_version(service)
    target = cache_dir(home, "cats_1.2")
    os.makedirs(os.path.join(target, ".shards_tmp"))
    with open(os.path.join(target, "stale.txt"), "w") as f:
        f.write("old")
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"new.txt": "new"}))
    logged_in(service).download_dataset_version_archive(5, version_no="1.2")
    assert tree(target) == {"new.txt": b"new", MARKER: b"ok"}


def test_entry_named_like_the_temporary_archive_stays(service, home):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2",
                  zip_answer({"a.txt": "a", "temp_archive.zip": "inner", "b.txt": "b"}))
    logged_in(service).download_dataset_version_archive(5, version_no="1.2")
    assert tree(cache_dir(home, "cats_1.2")) == {"a.txt": b"a", "temp_archive.zip": b"inner", "b.txt": b"b",
                                                 MARKER: b"ok"}


def test_archive_carrying_a_marker_that_then_fails_is_not_complete(service, home):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(MARKER, "ok")
        z.writestr("../escape.txt", "x")
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", {"body_b64": base64.b64encode(buf.getvalue()).decode()})
    client = logged_in(service)
    with pytest.raises(ValueError, match="would escape the extraction directory"):
        client.download_dataset_version_archive(5, version_no="1.2")
    assert not os.path.exists(os.path.join(cache_dir(home, "cats_1.2"), MARKER))
    assert not os.path.exists(os.path.join(home, "cache", "velta-framework", "datasets", "escape.txt"))


@pytest.mark.parametrize("method, manifest, exc, message", [
    ("download_dataset_version_archive", None, ValueError, "Failed to prepare cache dir: Not a directory (os error 20)"),
    ("download_dataset_version_package", {"shards": [{"name": "a"}, {"name": "b"}]}, OSError,
     "Not a directory (os error 20)"),
])
def test_cache_path_that_is_a_file(service, home, method, manifest, exc, message):
    serve_version(service)
    service.route("GET", DS + "/versions/5/1.2/package", {"json": manifest})
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    target = cache_dir(home, "cats_1.2")
    os.makedirs(os.path.dirname(target))
    with open(target, "w") as f:
        f.write("mine")
    with pytest.raises(exc) as e:
        getattr(logged_in(service), method)(5, version_no="1.2")
    assert type(e.value) is exc and str(e.value) == message
    assert open(target).read() == "mine"


@pytest.mark.parametrize("kwargs, expected_calls, dirname", [
    # by id: the directory takes the number the service returns
    ({"version_id": 7}, [("POST", DS + "/versions/details/list")], "cats_9.9"),
    # a number wins for the lookup and the directory
    ({"version_id": 7, "version_no": "1.2"}, [("GET", DS + "/versions/5/1.2")], "cats_1.2"),
    ({"version_id": 0, "version_no": "1.2"}, [("GET", DS + "/versions/5/1.2")], "cats_1.2"),
])
def test_version_resolution(service, home, kwargs, expected_calls, dirname):
    serve_version(service)
    service.route("POST", DS + "/versions/details/list", {"json": [version("9.9", i=7)]})
    client = logged_in(service)
    os.makedirs(os.path.join(cache_dir(home, dirname)))
    open(os.path.join(cache_dir(home, dirname), MARKER), "w").close()
    details = client.download_dataset_version_package(dataset_id=5, **kwargs)
    assert (details.version_no, details.data_path) == (dirname[5:], cache_dir(home, dirname))
    assert calls(service) == [("GET", lookup("datasetId", 5))] + expected_calls


@pytest.mark.parametrize("call, exc, message, sent", [
    (lambda c: c.download_dataset_version_archive(5, version_id=0), ValueError,
     "version_id or version_no is required.", 1),
    (lambda c: c.download_dataset_version_package(5, version_no=""), ValueError,
     "version_id or version_no is required.", 1),
    (lambda c: c.download_dataset_version_package(version_no="1.2"), ValueError,
     "dataset_id or dataset_name is required.", 0),
])
def test_missing_ids(service, call, exc, message, sent):
    serve_version(service)
    client = logged_in(service)
    with pytest.raises(exc) as e:
        call(client)
    assert str(e.value) == message
    assert len(calls(service)) == sent


@pytest.mark.parametrize("dataset_path", [None, ""])
def test_home_cache_is_used_without_a_dataset_path(service, home, dataset_path):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    details = logged_in(service).download_dataset_version_archive(5, version_no="1.2", dataset_path=dataset_path)
    assert details.data_path == cache_dir(home, "cats_1.2")


def test_readme_names_the_cache_directory_in_use(service, home):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    details = logged_in(service).download_dataset_version_archive(5, version_no="1.2")
    used = "~/" + os.path.relpath(details.data_path, home)
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")) as f:
        readme = f.read()
    documented = re.findall(r"`(~/[^`]*velta-framework/)", readme)
    assert documented and all(used.startswith(d) for d in documented), (used, documented)


def test_dataset_path_holds_the_version_directory(service, home, tmp_path):
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    root = str(tmp_path / "data")
    details = logged_in(service).download_dataset_version_archive(5, version_no="1.2", dataset_path=root)
    assert details.data_path == os.path.join(root, "cats_1.2")
    assert tree(root) == {"cats_1.2/": None, "cats_1.2/a.txt": b"a", "cats_1.2/" + MARKER: b"ok"}
    assert not os.path.exists(os.path.join(home, "cache"))


@pytest.mark.parametrize("name, no", [("../../outside", "1"), ("a/../..", "x"), ("/abs", "1"), ("x", "1/../../y")])
def test_unsafe_directory_names_are_refused(service, tmp_path, name, no):
    serve_version(service, name=name, no=no)
    victim = tmp_path / "outside_1"
    victim.mkdir()
    (victim / "keep.txt").write_text("keep")
    client = logged_in(service)
    with pytest.raises(ValueError, match="^Dataset name and version number give an unsafe cache directory name: "):
        client.download_dataset_version_archive(5, version_id=7, dataset_path=str(tmp_path / "d" / "e"))
    assert (victim / "keep.txt").read_text() == "keep"
    assert not any(m == "GET" and "archive" in p for m, p in calls(service))


# ---- version package -------------------------------------------------------------

def test_sharded_package_download(service, home):
    no = "1+2 b"
    serve_version(service, no=no)
    service.route("GET", f"{DS}/versions/5/1+2%20b", {"json": version(no)})
    enc = "1%2B2%20b"
    service.route("GET", f"{DS}/versions/5/{enc}/package",
                  {"json": {"shards": [{"name": "a.zip"}, {"name": "sub dir/b.zip"}, {"name": "c/"}],
                            "buildStatus": "READY"}})
    service.route("GET", f"{DS}/versions/5/{enc}/package/shards/a.zip", zip_answer({"x/1.txt": "1"}))
    service.route("GET", f"{DS}/versions/5/{enc}/package/shards/sub%20dir/b.zip", zip_answer({"x/2.txt": "2"}))
    service.route("GET", f"{DS}/versions/5/{enc}/package/shards/c/", zip_answer({"3.txt": "3", "x/1.txt": "one"}))
    client = logged_in(service)
    client.set_base_url(service.url + "/")
    details = client.download_dataset_version_package(5, version_no=no)
    target = cache_dir(home, "cats_" + no)
    assert (details.version_no, details.data_path) == (no, target)
    assert tree(target) == {"x/": None, "x/1.txt": b"one", "x/2.txt": b"2", "3.txt": b"3", MARKER: b"ok"}
    # Requests through the transport keep the base URL as given; shard URLs trim it.
    assert targets(service) == [f"/{lookup('datasetId', 5)}", f"/{DS}/versions/5/1+2%20b",
                                f"/{DS}/versions/5/{enc}/package",
                         f"{DS}/versions/5/{enc}/package/shards/a.zip",
                         f"{DS}/versions/5/{enc}/package/shards/sub%20dir/b.zip",
                         f"{DS}/versions/5/{enc}/package/shards/c/"]


@pytest.mark.parametrize("manifest", [
    {"status": 404, "json": {"detail": "no package"}},
    {"status": 422, "json": {"detail": "Version Not Found"}},
    {"json": {"shards": [{"name": "only.zip"}]}},
    {"json": {"shards": [{"name": "a.zip"}, {"name": "b.zip"}], "legacySingleZip": True}},
    {"json": {"detail": "nothing to see"}},
])
def test_package_falls_back_to_the_archive(service, home, manifest):
    serve_version(service)
    service.route("GET", DS + "/versions/5/1.2/package", manifest)
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    details = logged_in(service).download_dataset_version_package(dataset_name="cats", version_no="1.2")
    assert details.data_path == cache_dir(home, "cats_1.2")
    assert tree(details.data_path) == {"a.txt": b"a", MARKER: b"ok"}
    lookups = [("GET", lookup("datasetId", 5)), ("GET", DS + "/versions/5/1.2")]
    assert calls(service) == [("GET", lookup("datasetName", "cats")), ("GET", DS + "/versions/5/1.2"),
                              ("GET", DS + "/versions/5/1.2/package")] + lookups + \
        [("GET", DS + "/versions/archive/5/1.2")]


def test_fallback_archive_not_found_carries_the_hint(service):
    serve_version(service)
    service.route("GET", DS + "/versions/5/1.2/package", {"status": 404})
    service.route("GET", DS + "/versions/archive/5/1.2", {"status": 404})
    with pytest.raises(ValueError) as e:
        logged_in(service).download_dataset_version_package(5, version_no="1.2")
    assert str(e.value) == "Download failed with status: 404 Not Found" + HINT


@pytest.mark.parametrize("manifest, exc, message", [
    ({"status": 403, "json": {"detail": "no"}}, PermissionError,
     "HTTP 403 Forbidden: no. Hint: call client.get_my_permissions(dataset_id=...) or "
     "has_permission('dataset.write', dataset_id=...)."),
    ({"status": 409, "body": ""}, RuntimeError, "HTTP 409 Conflict"),
    ({"json": {"detail": "YOUR_REQUEST_IS_PENDING"}}, PermissionError,
     "Download approval is still pending: YOUR_REQUEST_IS_PENDING"),
    ({"json": {"message": "code 208 your_request_is_pending"}}, PermissionError,
     "Download approval is still pending: code 208 your_request_is_pending"),
    ({"json": {"shards": [{"name": "a"}, {"name": "b"}], "buildStatus": "Building"}}, RuntimeError,
     "Version archive not ready (buildStatus=Building). Wait for the version build job to complete before "
     "downloading."),
    ({"body": "<html>"}, ValueError, "Failed to parse response: expected value at line 1 column 1"),
])
def test_package_failures_without_fallback(service, home, manifest, exc, message):
    serve_version(service)
    service.route("GET", DS + "/versions/5/1.2/package", manifest)
    with pytest.raises(exc) as e:
        logged_in(service).download_dataset_version_package(5, version_no="1.2")
    assert str(e.value) == message
    assert calls(service)[-1] == ("GET", DS + "/versions/5/1.2/package")
    assert not os.path.exists(cache_dir(home, "cats_1.2"))


@pytest.mark.parametrize("second, exc, message", [
    ({"status": 409, "json": {"detail": "x"}}, RuntimeError,
     "Failed to download shard 'd/b.zip': Download failed with status: 409 Conflict" + SHARD_HINT),
    ({"body": "this is plain text and no zip archive"}, ValueError,
     "Failed to extract shard 'd/b.zip': Failed to read zip archive: invalid Zip archive: "
     "Could not find central directory end"),
    ({"close": True}, RuntimeError, None),
])
# A first shard may carry a completion marker of its own; the failed fill
# must not keep it.
@pytest.mark.parametrize("carried", [{}, {MARKER: "ok"}], ids=["plain", "carries-marker"])
def test_shard_failures_leave_the_directory_incomplete(service, home, second, exc, message, carried):
    serve_version(service)
    service.route("GET", DS + "/versions/5/1.2/package", {"json": {"shards": [{"name": "a.zip"}, {"name": "d/b.zip"}]}})
    service.route("GET", DS + "/versions/5/1.2/package/shards/a.zip", zip_answer({"a.txt": "a", **carried}))
    service.route("GET", DS + "/versions/5/1.2/package/shards/d/b.zip", second)
    client = logged_in(service)
    with pytest.raises(exc) as e:
        client.download_dataset_version_package(5, version_no="1.2")
    if message:
        assert str(e.value) == message
    else:
        assert str(e.value).startswith("Failed to download shard 'd/b.zip': Failed to download: ")
        assert str(e.value).endswith(SHARD_HINT)
    left = tree(cache_dir(home, "cats_1.2"))
    assert left["a.txt"] == b"a" and ".shards_tmp/" in left and MARKER not in left
    assert ("00001_b.zip" in str(left)) == ("body" in second)

    # The next call starts over from the first shard.
    service.route("GET", DS + "/versions/5/1.2/package/shards/d/b.zip", zip_answer({"b.txt": "b"}))
    client.download_dataset_version_package(5, version_no="1.2")
    assert tree(cache_dir(home, "cats_1.2")) == {"a.txt": b"a", "b.txt": b"b", MARKER: b"ok"}
    assert [p for _, p in calls(service)].count(DS + "/versions/5/1.2/package/shards/a.zip") == 2


def test_package_manifest_method(service):
    manifest = {"detail": "YOUR_REQUEST_IS_PENDING", "buildStatus": "queued"}
    service.route("GET", DS + "/versions/5/v%201%2F2/package", {"json": manifest})
    assert logged_in(service).get_dataset_version_package_manifest(5, "v 1/2") == manifest
    assert calls(service) == [("GET", DS + "/versions/5/v%201%2F2/package")]


@pytest.mark.parametrize("call, message", [
    (lambda c: c.get_dataset_version_package_manifest(5), "missing 1 required positional argument: 'version_no'"),
    (lambda c: c.download_dataset_version_package(version_no=1), "argument 'version_no'"),
    (lambda c: c.download_benchmark_dataset_package(None), "argument 'benchmark_id'"),
])
def test_argument_errors(service, call, message):
    client = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(client)


def test_method_signatures():
    assert VeltaVoxClient.download_dataset_version_package.__text_signature__ == \
        "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)"
    assert VeltaVoxClient.download_benchmark_dataset_package.__text_signature__ == \
        "($self, benchmark_id, dataset_id=None, version_no=None, dataset_path=None)"
    assert VeltaVoxClient.get_dataset_version_package_manifest.__doc__ == \
        "Fetch the sharded version package manifest (`GET \u2026/package`)."


# ---- benchmark evaluation set ------------------------------------------------------

def bench_dir(home, bid="b1"):
    return os.path.join(home, "cache", "velta-framework", "benchmarks", bid)


def test_complete_evaluation_set_needs_no_session_or_service(home, tmp_path):
    target = bench_dir(home)
    os.makedirs(target)
    open(os.path.join(target, MARKER), "w").close()
    client = VeltaVoxClient("http://127.0.0.1:9", "ada", "pw")
    assert client.download_benchmark_dataset_package("b1", -3, "") == target
    other = tmp_path / "sets"
    (other / "b1").mkdir(parents=True)
    (other / "b1" / MARKER).write_text("")
    assert client.download_benchmark_dataset_package("b1", dataset_path=str(other)) == str(other / "b1")


def test_dataset_route_with_given_ids(service, home):
    service.route("GET", DS + "/versions/5/v%201%2F2/package", {"json": {"legacySingleZip": True}})
    service.route("GET", DS + "/versions/archive/5/v%201%2F2", zip_answer({"e_info.json": "{}"}))
    path = logged_in(service).download_benchmark_dataset_package("b1", 5, "v 1/2")
    assert path == bench_dir(home)
    assert tree(path) == {"e_info.json": b"{}", MARKER: b"ok"}
    assert calls(service) == [("GET", DS + "/versions/5/v%201%2F2/package"),
                              ("GET", DS + "/versions/archive/5/v%201%2F2")]


@pytest.mark.parametrize("args, detail, route", [
    ((), {"datasetId": 7, "datasetVersionNo": "1.0"}, "dataset"),
    ((0, "2"), {"datasetId": 7, "datasetVersionNo": "1.0"}, "proxy"),     # a given id is kept even if unusable
    ((5, ""), {"datasetId": 7, "datasetVersionNo": "1.0"}, "proxy"),
    ((None, "2"), {"datasetId": 7, "datasetVersionNo": 3}, "dataset"),  # only the missing id is read
    ((), {"datasetId": 7, "datasetVersionNo": 3}, "proxy"),
    ((), {"datasetId": 7.0, "datasetVersionNo": "1.0"}, "proxy"),
    ((), {"datasetId": "7", "datasetVersionNo": "1.0"}, "proxy"),
    ((), {"datasetId": 2 ** 32 + 7, "datasetVersionNo": "1.0"}, "dataset"),  # low 32 bits
    ((), [7, "1.0"], "proxy"),
])
def test_ids_from_the_benchmark_detail(service, home, args, detail, route):
    service.route("GET", BM + "/b1", {"json": detail})
    service.route("GET", DS + "/versions/7/1.0/package", {"json": {"shards": []}})
    service.route("GET", DS + "/versions/7/2/package", {"json": {"shards": []}})
    service.route("GET", DS + "/versions/archive/7/", zip_answer({"d.txt": "d"}), prefix=True)
    service.route("GET", BM + "/datasets/b1/package", {"json": {}})
    service.route("GET", BM + "/datasets/download/b1", zip_answer({"p.txt": "p"}))
    path = logged_in(service).download_benchmark_dataset_package("b1", *args)
    sent = calls(service)
    assert sent[0] == ("GET", BM + "/b1")
    if route == "dataset":
        assert tree(path) == {"d.txt": b"d", MARKER: b"ok"}
        assert sent[1][1].startswith(DS + "/versions/7/") and len(sent) == 3
    else:
        assert tree(path) == {"p.txt": b"p", MARKER: b"ok"}
        assert sent[1:] == [("GET", BM + "/datasets/b1/package"), ("GET", BM + "/datasets/download/b1")]


@pytest.mark.parametrize("failing, answer", [
    (DS + "/versions/5/2/package", {"status": 404}),
    (DS + "/versions/5/2/package", {"status": 403, "json": {"detail": "x"}}),
    (DS + "/versions/5/2/package", {"status": 401}),
    (DS + "/versions/5/2/package/shards/b.zip", {"status": 404}),
])
def test_dataset_route_falls_back_to_the_proxy(service, home, failing, answer):
    service.route("GET", DS + "/versions/5/2/package", {"json": {"shards": [{"name": "a.zip"}, {"name": "b.zip"}]}})
    service.route("GET", DS + "/versions/5/2/package/shards/a.zip", zip_answer({"from_dataset.txt": "x"}))
    service.route("GET", failing, answer)
    service.route("GET", BM + "/datasets/b1/package", {"json": {"shards": [{"name": "p/1.zip"}, {"name": "2.zip"}]}})
    service.route("GET", BM + "/datasets/b1/package/shards/p/1.zip", zip_answer({"one.txt": "1"}))
    service.route("GET", BM + "/datasets/b1/package/shards/2.zip", zip_answer({"two.txt": "2"}))
    path = logged_in(service).download_benchmark_dataset_package("b1", 5, "2")
    assert tree(path) == {"one.txt": b"1", "two.txt": b"2", MARKER: b"ok"}
    assert calls(service)[-3:] == [("GET", BM + "/datasets/b1/package"),
                                   ("GET", BM + "/datasets/b1/package/shards/p/1.zip"),
                                   ("GET", BM + "/datasets/b1/package/shards/2.zip")]


@pytest.mark.parametrize("dataset_manifest, proxy_manifest, exc, message", [
    ({"json": {"detail": "YOUR_REQUEST_IS_PENDING"}}, None, PermissionError,
     "Dataset download approval is still pending for dataset 5: PermissionError: Download approval is still "
     "pending: YOUR_REQUEST_IS_PENDING"),
    ({"status": 409, "json": {"detail": "busy"}}, None, RuntimeError, "HTTP 409 Conflict: busy"),
    ({"json": {"buildStatus": "failed"}}, None, RuntimeError,
     "Version archive not ready (buildStatus=failed). Wait for the version build job to complete before "
     "downloading."),
    ({"status": 404}, {"status": 409}, RuntimeError,
     "Benchmark dataset archive is not ready yet: RuntimeError: HTTP 409 Conflict"),
    ({"status": 404}, {"status": 422, "json": {"detail": "ARCHIVE_NOT_READY"}}, RuntimeError,
     "Benchmark dataset archive is not ready yet: ValueError: HTTP 422 Unprocessable Entity: ARCHIVE_NOT_READY"),
    ({"status": 404}, {"json": {"detail": "your_request_is_pending"}}, PermissionError,
     "Download approval is still pending: your_request_is_pending"),
])
def test_evaluation_set_failures(service, home, dataset_manifest, proxy_manifest, exc, message):
    service.route("GET", DS + "/versions/5/2/package", dataset_manifest)
    if proxy_manifest:
        service.route("GET", BM + "/datasets/b1/package", proxy_manifest)
    with pytest.raises(exc) as e:
        logged_in(service).download_benchmark_dataset_package("b1", 5, "2")
    assert str(e.value) == message
    assert not os.path.exists(os.path.join(bench_dir(home), MARKER))
    assert (("GET", BM + "/datasets/b1/package") in calls(service)) == (proxy_manifest is not None)


def test_both_routes_failing_reports_the_proxy_failure(service, home):
    service.route("GET", DS + "/versions/5/2/package", {"status": 404, "json": {"detail": "dataset side"}})
    service.route("GET", BM + "/datasets/b1/package", {"status": 404})
    service.route("GET", BM + "/datasets/download/b1", {"status": 410})
    with pytest.raises(ValueError) as e:
        logged_in(service).download_benchmark_dataset_package("b1", 5, "2")
    assert str(e.value) == "Download failed with status: 410 Gone"


def test_benchmark_read_failure_ends_the_call(service):
    service.route("GET", BM + "/b1", {"status": 404, "json": {"detail": "no benchmark"}})
    with pytest.raises(ValueError) as e:
        logged_in(service).download_benchmark_dataset_package("b1")
    assert str(e.value) == "HTTP 404 Not Found: no benchmark"
    assert calls(service) == [("GET", BM + "/b1")]


def test_evaluation_set_urls_trim_the_base_url(service, home):
    client = logged_in(service)
    client.set_base_url(service.url + "//")
    service.route("GET", BM + "/b1", {"json": {"datasetId": 5, "datasetVersionNo": "2"}})
    service.route("GET", DS + "/versions/5/2/package", {"json": {}})
    service.route("GET", DS + "/versions/archive/5/2", zip_answer({"a": "a"}))
    client.download_benchmark_dataset_package("b1")
    assert targets(service) == ["//" + BM + "/b1", "//" + DS + "/versions/5/2/package",
                                                  DS + "/versions/archive/5/2"]


@pytest.mark.parametrize("bid", ["", ".", "..", "a/b", "../x"])
def test_benchmark_ids_that_are_no_directory_name(service, home, tmp_path, bid):
    keep = tmp_path / "sets" / "keep.txt"
    keep.parent.mkdir()
    keep.write_text("keep")
    with pytest.raises(ValueError, match="^benchmark_id cannot name a cache directory: "):
        logged_in(service).download_benchmark_dataset_package(bid, 5, "2", str(tmp_path / "sets"))
    assert keep.read_text() == "keep"
    assert calls(service) == []


def test_benchmark_reads_return_the_reply(service):
    service.route("GET", BM + "/b%201", {"json": {"datasetId": 5, "z": [1]}})
    service.route("GET", BM + "/datasets/b%201/package", {"json": {"shards": None}})
    client = logged_in(service)
    assert client.get_benchmark("b 1") == {"datasetId": 5, "z": [1]}
    assert client.get_benchmark_dataset_package_manifest("b 1") == {"shards": None}
    assert calls(service) == [("GET", BM + "/b%201"), ("GET", BM + "/datasets/b%201/package")]
