"""Entities and their files: reads, adding and updating with attachments,
file uploads and downloads, soft deletes and recovery."""

import json
import os
import re
import resource
import signal
import stat
import subprocess
import sys
import warnings

import pytest

from velta_vox import NewDatasetEntity, UpdateDatasetEntity, VeltaVoxClient

from test_client import LOGIN as LOGIN_PATH, USER as LOGIN_USER, logged_in

E = "/data-micro-services/v2/datasets/datasetEntities"
PERMS = "/user-micro-services/v2/users/me/permissions"
NOT_AUTH = r"^Not authenticated\. Call connect\(\) first\.$"
DEPRECATION = "list_dataset_entities uses a deprecated unpaginated API; prefer filter_dataset_entities"
ALGO = "^labelingAlgo is required and cannot be empty or 'none'$"
ENTITY = {"dsEntityName": "s1", "labelingAlgo": "manual"}


def form_parts(request):
    """The parts of a multipart request: (name, file name or None, content type or None, data)."""
    boundary = request["header_map"]["content-type"].split("boundary=", 1)[1].encode()
    chunks = request["body"].split(b"--" + boundary)
    assert chunks[0] == b"" and chunks[-1] == b"--\r\n"
    parts = []
    for chunk in chunks[1:-1]:
        assert chunk.startswith(b"\r\n") and chunk.endswith(b"\r\n")
        head, _, data = chunk[2:-2].partition(b"\r\n\r\n")
        headers = {k.lower(): v for k, v in (line.split(": ", 1) for line in head.decode().split("\r\n"))}
        disposition = headers["content-disposition"]
        name = re.search(r'; name="([^"]*)"', disposition).group(1)
        file_name = re.search(r'; filename="([^"]*)"', disposition)
        parts.append((name, file_name and file_name.group(1), headers.get("content-type"), data))
    return parts


def sent_entity(service, field="new_dataset_entity"):
    """The payload text and the file parts of the last entity request."""
    parts = form_parts(service.last_request())
    assert parts[0][:3] == (field, None, None)
    files = [(p[1], p[3]) for p in parts[1:]]
    assert all(p[0] == "files" and p[2] == "application/octet-stream" for p in parts[1:])
    return parts[0][3].decode(), files


@pytest.fixture
def files(tmp_path):
    """A folder with a.png (3 bytes) and b.png (2 bytes)."""
    d = tmp_path / "files"
    d.mkdir()
    (d / "a.png").write_bytes(b"AAA")
    (d / "b.png").write_bytes(b"BB")
    return d


# ---- no session ---------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda c, d: c.get_dataset_entity(1, "e"),
    lambda c, d: c.list_dataset_entities(1),
    lambda c, d: c.filter_dataset_entities(1, assignment_filter="assigned"),
    lambda c, d: c.add_dataset_entity(1, ENTITY, [str(d / "a.png"), "http://127.0.0.1:1/x.png"]),
    lambda c, d: c.update_dataset_entity(1, "e", {"remark": "r"}, ["http://127.0.0.1:1/x.png"]),
    lambda c, d: c.upload_dataset_entity_files(1, "e", [str(d / "a.png")], "bogus"),
    lambda c, d: c.upload_dataset_entity_files(1, "e", [str(d / "a.png")], check_permission=True),
    lambda c, d: c.download_dataset_entity_file(1, "f", str(d / "out" / "x.bin")),
    lambda c, d: c.delete_dataset_entity_files(["f"]),
    lambda c, d: c.delete_dataset_entities(["e"], "r"),
    lambda c, d: c.recover_dataset_entities(["e"]),
])
def test_without_login_nothing_is_sent_or_touched(service, files, call):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(PermissionError, match=NOT_AUTH):
            call(c, files)
    assert service.requests() == []
    assert not (files / "out").exists()


# ---- reads ----------------------------------------------------------------------

@pytest.mark.parametrize("args, path", [
    ((3, "e1"), E + "/3/e1"),
    ((3, "a/b"), E + "/3/a/b"),
    ((3, "e1", 0), E + "/3/e1?version_id=0"),
    ((-2, "e1", 7), E + "/-2/e1?version_id=7"),
])
def test_get_dataset_entity(service, args, path):
    c = logged_in(service)
    service.route("GET", path.split("?")[0], {"json": {"dsEntityId": "e1", "b": [1, None]}})
    assert c.get_dataset_entity(*args) == {"b": [1, None], "dsEntityId": "e1"}
    req = service.last_request()
    assert (req["method"], req["path"], req["body"]) == ("GET", path, b"")
    assert req["header_map"]["authorization"] == "Bearer tok-1"


@pytest.mark.parametrize("args, path", [((4,), E + "/4"), ((4, 0), E + "/4?version_id=0")])
def test_list_dataset_entities_warns_then_reads(service, monkeypatch, args, path):
    c = logged_in(service)
    service.route("GET", E + "/4", {"json": [{"dsEntityId": "x"}]})
    calls = []
    real_warn = warnings.warn
    monkeypatch.setattr(warnings, "warn", lambda *a, **k: (calls.append((a, k)), real_warn(*a, **k)))
    with pytest.warns(DeprecationWarning) as record:
        assert c.list_dataset_entities(*args) == [{"dsEntityId": "x"}]
    assert calls == [((DEPRECATION, DeprecationWarning), {})]
    assert [str(w.message) for w in record] == [DEPRECATION]
    assert service.last_request()["path"] == path


def test_list_dataset_entities_warning_as_error_sends_nothing(service):
    c = logged_in(service)
    before = len(service.requests())
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match="^" + DEPRECATION + "$"):
            c.list_dataset_entities(4)
    assert len(service.requests()) == before


def test_list_dataset_entities_warns_before_the_session_check(service):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.warns(DeprecationWarning, match=DEPRECATION):
        with pytest.raises(PermissionError, match=NOT_AUTH):
            c.list_dataset_entities(4)


@pytest.mark.parametrize("kwargs, query", [
    ({}, "page=1&size=10&orderBy=modifiedOn&order=DESC"),
    ({"page": 0}, "page=1&size=10&orderBy=modifiedOn&order=DESC"),
    ({"page": -3, "size": 0}, "page=1&size=0&orderBy=modifiedOn&order=DESC"),
    ({"page": 2, "size": -1}, "page=2&size=-1&orderBy=modifiedOn&order=DESC"),
    ({"order_by": "created On", "order": "asc"}, "page=1&size=10&orderBy=created%20On&order=asc"),
    ({"entity_name": ""}, "page=1&size=10&orderBy=modifiedOn&order=DESC&dsEntityName="),
    ({"version_id": 0, "entity_status": None}, "page=1&size=10&orderBy=modifiedOn&order=DESC&versionId=0"),
    ({"end_date": "2024-01-02 10:00", "start_date": "2024/01/01", "assignment_filter": "not_assigned",
      "location_id": 9, "entity_id": "a/b", "version_id": 3, "entity_status": 1, "entity_name": "a b&c=é",
      "order": "ASC", "order_by": "dsEntityName", "size": 50, "page": 4},
     "page=4&size=50&orderBy=dsEntityName&order=ASC&dsEntityName=a%20b%26c%3D%C3%A9&entityStatus=1&versionId=3"
     "&dsEntityId=a%2Fb&locationId=9&assignmentFilter=not_assigned&startDate=2024%2F01%2F01"
     "&endDate=2024-01-02%2010%3A00"),
])
def test_filter_dataset_entities_query(service, kwargs, query):
    c = logged_in(service)
    page = {"items": [], "total": 0}
    service.route("GET", E + "/filter/7", {"json": page})
    assert c.filter_dataset_entities(7, **kwargs) == page
    assert service.last_request()["path"] == E + "/filter/7?" + query


@pytest.mark.parametrize("value", ["Assigned", " assigned", "", "NOT_ASSIGNED"])
def test_filter_assignment_checked_before_the_session(service, value):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(ValueError, match=r"^assignment_filter must be 'assigned' or 'not_assigned'$"):
        c.filter_dataset_entities(7, assignment_filter=value)
    assert service.requests() == []


# ---- adding and updating -----------------------------------------------------------

@pytest.mark.parametrize("entity, extra", [
    ({"labelingAlgo": "NONE"}, {}),
    ({"labelingAlgo": " none\t"}, {}),
    ({"labelingAlgo": "   "}, {}),
    ({"labelingAlgo": 5}, {}),
    ({"labelingAlgo": None}, {}),
    ({"dsEntityName": "x"}, {}),
    ('{"labelingAlgo": "manual"}', {}),
    (["labelingAlgo"], {}),
])
def test_add_requires_labeling_algo_before_anything(service, entity, extra):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(ValueError, match=ALGO):
        c.add_dataset_entity(1, entity, ["missing.png"], **extra)
    assert service.requests() == []


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "v": float("nan")}), ValueError,
     r"^Invalid entity JSON: .+"),
    (lambda c: c.update_dataset_entity(1, "e", {"v": float("inf")}), ValueError, r"^Invalid entity JSON: .+"),
    (lambda c: c.add_dataset_entity(1, {"labelingAlgo": "m", "v": {1, 2}}), TypeError,
     r"^Object of type set is not JSON serializable$"),
    (lambda c: c.update_dataset_entity(1, "e", '{"remark": "r"}'), ValueError,
     r"^Entity payload must be a JSON object$"),
    (lambda c: c.update_dataset_entity(1, "e", []), ValueError, r"^Entity payload must be a JSON object$"),
    (lambda c: c.add_dataset_entity(1, ENTITY, "a.png"), TypeError,
     r"^argument 'file_paths': 'str' object cannot be converted to 'list'$"),
    (lambda c: c.update_dataset_entity(1, "e", {}, "a.png"), TypeError,
     r"^argument 'file_paths': 'str' object cannot be converted to 'list'$"),
    (lambda c: c.add_dataset_entity(1, ENTITY, [], "bogus"), ValueError,
     r"^file_category must be 'input' or 'output'$"),
    (lambda c: c.add_dataset_entity(1, ENTITY, None, None, " \t"), ValueError,
     r"^split must be a non-empty string \(e\.g\. 'train', 'validation', 'test'\)$"),
    (lambda c: c.add_dataset_entity(2 ** 31, ENTITY), OverflowError, r"^out of range integral type conversion"),
])
def test_entity_request_refusals(service, call, exc, message):
    c = logged_in(service)
    before = len(service.requests())
    with pytest.raises(exc, match=message):
        call(c)
    assert len(service.requests()) == before


@pytest.mark.parametrize("entity, names, category, split, payload", [
    # no files: nothing categorised
    ({"labelingAlgo": "m"}, [], None, None, {"labelingAlgo": "m"}),
    ({"labelingAlgo": "m"}, [], "output", None, {"labelingAlgo": "m"}),
    # files without a category: "input" unless the entity already sets one
    ({"labelingAlgo": "m"}, ["a.png", "b.png"], None, None,
     {"labelingAlgo": "m", "filesCategory": {"a.png": "input", "b.png": "input"}}),
    ({"labelingAlgo": "m", "filesCategory": None}, ["a.png"], None, None,
     {"labelingAlgo": "m", "filesCategory": {"a.png": "input"}}),
    ({"labelingAlgo": "m", "filesCategory": {"a.png": "input", "c.png": "input"}}, ["a.png", "b.png"], None, None,
     {"labelingAlgo": "m", "filesCategory": {"a.png": "input", "c.png": "input"}}),
    ({"labelingAlgo": "m", "filesCategory": "input"}, ["a.png"], None, None,
     {"labelingAlgo": "m", "filesCategory": "input"}),
    # a given category overrides the attached files only
    ({"labelingAlgo": "m"}, ["a.png", "b.png"], " Output ", None,
     {"labelingAlgo": "m", "filesCategory": {"a.png": "output", "b.png": "output"}}),
    ({"labelingAlgo": "m", "filesCategory": {"a.png": "input", "c.png": "input"}}, ["a.png", "b.png"], "output",
     None, {"labelingAlgo": "m", "filesCategory": {"a.png": "output", "b.png": "output", "c.png": "input"}}),
    ({"labelingAlgo": "m", "filesCategory": "input"}, ["a.png"], "OUTPUT", None,
     {"labelingAlgo": "m", "filesCategory": {"a.png": "output"}}),
    # the split goes into dsEntityInfo
    ({"labelingAlgo": "m"}, [], None, " test ", {"labelingAlgo": "m", "dsEntityInfo": {"split": "test"}}),
    ({"labelingAlgo": "m", "dsEntityInfo": "x"}, [], None, "test",
     {"labelingAlgo": "m", "dsEntityInfo": {"split": "test"}}),
    ({"labelingAlgo": "m", "dsEntityInfo": None}, [], None, "test",
     {"labelingAlgo": "m", "dsEntityInfo": {"split": "test"}}),
    ({"labelingAlgo": "m", "dsEntityInfo": {"split": "train", "k": 1}}, [], None, "holdout",
     {"labelingAlgo": "m", "dsEntityInfo": {"k": 1, "split": "holdout"}}),
])
def test_add_payload(service, files, entity, names, category, split, payload):
    c = logged_in(service)
    service.route("POST", E + "/new/12", {"json": {"dsEntityId": "new"}})
    answer = c.add_dataset_entity(12, entity, [str(files / n) for n in names], category, split)
    assert answer == {"dsEntityId": "new"}
    text, sent_files = sent_entity(service)
    assert text == json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert sent_files == [(n, (files / n).read_bytes()) for n in names]


def test_add_request_shape(service, files):
    c = logged_in(service)
    service.route("POST", E + "/new/12", {"json": {"ok": True}})
    entity = {"labelingAlgo": "n/a", "b": {"d": 1, "c": "é\u20ac"}, "a": [1.5, True, None]}
    c.add_dataset_entity(12, entity, file_paths=(str(files / "a.png"),))
    req = service.last_request()
    assert req["method"] == "POST"
    assert req["header_map"]["authorization"] == "Bearer tok-1"
    assert req["header_map"]["accept"] == "application/json"
    assert req["header_map"]["content-type"].startswith("multipart/form-data; boundary=")
    text, sent_files = sent_entity(service)
    assert text == ('{"a":[1.5,true,null],"b":{"c":"é\u20ac","d":1},"filesCategory":{"a.png":"input"},'
                    '"labelingAlgo":"n/a"}')
    assert sent_files == [("a.png", b"AAA")]


def test_add_without_files_sends_only_the_text_field(service):
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"json": {}})
    c.add_dataset_entity(1, ENTITY, [])
    assert [p[0] for p in form_parts(service.last_request())] == ["new_dataset_entity"]


def test_add_record_split_replaced_by_the_argument(service):
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"json": {}})
    record = NewDatasetEntity("s1", "2024-01-01", "manual", {"k": "v"}, split="train")
    c.add_dataset_entity(1, record, None, None, "test")
    text, _ = sent_entity(service)
    assert json.loads(text)["dsEntityInfo"] == {"k": "v", "split": "test"}
    assert json.loads(text)["labelingAlgo"] == "manual"


def test_add_record_without_labeling_algo(service):
    c = logged_in(service)
    with pytest.raises(ValueError, match=ALGO):
        c.add_dataset_entity(1, NewDatasetEntity("s1", "2024-01-01", "None", {}))
    assert [r["path"] for r in service.requests()] == ["/user-micro-services/v2/session/new"]


@pytest.mark.parametrize("entity_id, update, path, payload", [
    ("a/b", {"remark": "r", "filesCategory": {"x.png": "input"}}, E + "/5/a/b",
     '{"filesCategory":{"b.png":"output","x.png":"input"},"remark":"r"}'),
    ("e1", UpdateDatasetEntity("r", ds_entity_status=2, split="val"), E + "/5/e1",
     '{"dsEntityInfo":{"split":"val"},"dsEntityStatus":2,"filesCategory":{"b.png":"output"},"remark":"r"}'),
])
def test_update_request(service, files, entity_id, update, path, payload):
    c = logged_in(service)
    service.route("PUT", path, {"json": {"updated": True}})
    assert c.update_dataset_entity(5, entity_id, update, [str(files / "b.png")], "output") == {"updated": True}
    req = service.last_request()
    assert (req["method"], req["path"]) == ("PUT", path)
    assert sent_entity(service, "update_dataset_entity") == (payload, [("b.png", b"BB")])


def test_forbidden_answer_carries_the_permission_hint(service):
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"status": 403, "json": {"detail": "no write"}})
    with pytest.raises(PermissionError) as info:
        c.add_dataset_entity(1, ENTITY)
    assert str(info.value) == ("HTTP 403 Forbidden: no write. Hint: call client.get_my_permissions(dataset_id=...) "
                               "or has_permission('dataset.write', dataset_id=...).")


def test_add_part_checks_before_the_request(service, files, tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    c = logged_in(service)
    before = len(service.requests())
    with pytest.raises(ValueError, match=r"^entity file is empty: empty\.bin$"):
        c.add_dataset_entity(1, ENTITY, [str(files / "a.png"), str(empty), str(files / "b.png")])
    assert len(service.requests()) == before


def test_a_file_whose_size_reads_zero_is_judged_by_its_content(service):
    # Files of /proc report a size of 0 and still hold bytes.
    source = "/proc/self/cmdline"
    assert os.stat(source).st_size == 0
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"json": {"ok": True}})
    assert c.add_dataset_entity(1, ENTITY, [source]) == {"ok": True}
    payload, parts = sent_entity(service)
    assert parts == [("cmdline", open(source, "rb").read())]
    assert json.loads(payload)["filesCategory"] == {"cmdline": "input"}


# ---- file sources -------------------------------------------------------------------

@pytest.mark.parametrize("url_path, query, name", [
    ("/path/a.png", "?x=1", "a.png"),
    ("/dir/", "", "download"),
    ("/a.png", "#top", "a.png#top"),
    ("/my%20file.txt", "", "my%20file.txt"),
    ("/a.png", "?next=/b.png", "b.png"),
])
def test_url_sources_are_fetched_and_named(service, url_path, query, name):
    c = logged_in(service)
    service.route("GET", url_path, {"body_b64": "AAEC/w=="})
    service.route("POST", E + "/new/1", {"json": {}})
    c.add_dataset_entity(1, ENTITY, ["  " + service.other_url + url_path + query + "\n"])
    fetch, upload = service.requests()[-2:]
    assert fetch["path"] == url_path + query.split("#")[0]
    assert fetch["port"] == service.other_port
    assert "authorization" not in fetch["header_map"]
    text, sent_files = sent_entity(service)
    assert sent_files == [(name, b"\x00\x01\x02\xff")]
    assert json.loads(text)["filesCategory"] == {name: "input"}


def test_url_of_host_only_is_named_by_the_host(service):
    c = logged_in(service)
    service.route("GET", "/", {"body": "root"})
    service.route("POST", E + "/new/1", {"json": {}})
    c.add_dataset_entity(1, ENTITY, [service.other_url])
    assert sent_entity(service)[1] == [(service.other_url.split("/")[-1], b"root")]


def test_failed_fetch_ends_the_call(service):
    c = logged_in(service)
    url = service.other_url + "/gone.png"
    with pytest.raises(ValueError, match="^URL returned HTTP 404 Not Found: " + re.escape(url) + "$"):
        c.add_dataset_entity(1, ENTITY, [url])
    assert [r["path"] for r in service.requests()][-1] == "/gone.png"


def test_directory_sources_in_byte_order(service, tmp_path):
    d = tmp_path / "d"
    d.mkdir()
    (d / "b.txt").write_bytes(b"b")
    (d / "A.txt").write_bytes(b"A")
    (d / "a10").write_bytes(b"10")
    (d / "a2").write_bytes(b"2")
    (d / "sub").mkdir()
    (d / "sub" / "inner.txt").write_bytes(b"inner")
    (tmp_path / "target.bin").write_bytes(b"T")
    os.symlink(tmp_path / "target.bin", d / "link.bin")
    os.symlink(d / "sub", d / "dirlink")
    os.symlink(tmp_path / "nothing", d / "broken")
    os.symlink(tmp_path / "target.bin", d / "\u00e9.bin")
    with open(os.path.join(os.fsencode(d), b"\xff.bin"), "wb") as f:
        f.write(b"X")
    single = tmp_path / "single.txt"
    single.write_bytes(b"S")
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"json": {}})
    c.add_dataset_entity(1, ENTITY, [str(single), str(d) + "/", "   ", str(single)])
    assert sent_entity(service)[1] == [
        ("single.txt", b"S"), ("A.txt", b"A"), ("a10", b"10"), ("a2", b"2"), ("b.txt", b"b"),
        ("link.bin", b"T"), ("\u00e9.bin", b"T"), ("file", b"X"), ("single.txt", b"S")]


@pytest.mark.parametrize("sources", [[], ["", "  \t"], ["EMPTY_DIR"]])
def test_nothing_resolved_is_no_error_for_entities(service, tmp_path, sources):
    (tmp_path / "empty").mkdir()
    c = logged_in(service)
    service.route("POST", E + "/new/1", {"json": {}})
    c.add_dataset_entity(1, ENTITY, [str(tmp_path / "empty") if s == "EMPTY_DIR" else s for s in sources])
    assert sent_entity(service) == (json.dumps(ENTITY, sort_keys=True, separators=(",", ":")), [])


def test_local_source_errors(service, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkfifo("pipe")
    c = logged_in(service)
    before = len(service.requests())
    cases = [
        ("missing.png", 'Invalid file or directory "missing.png": No such file or directory (os error 2)'),
        (" HTTP://host/a.png ", 'Invalid file or directory "HTTP://host/a.png": No such file or directory (os error 2)'),
        ('we"ird\tname', 'Invalid file or directory "we\\"ird\\tname": No such file or directory (os error 2)'),
        ("pipe", 'Not a file or directory: "pipe"'),
        ("a\0b", 'Invalid file or directory "a\\0b": file name contained an unexpected NUL byte'),
    ]
    for source, message in cases:
        with pytest.raises(ValueError) as info:
            c.add_dataset_entity(1, ENTITY, [source])
        assert str(info.value) == message
    assert len(service.requests()) == before


# ---- uploading entity files ---------------------------------------------------------------

@pytest.mark.parametrize("category, sent", [(None, "input"), (" OUTPUT ", "output"), ("Input", "input")])
def test_upload_files(service, files, category, sent):
    c = logged_in(service)
    service.route("POST", E + "/files/3/a/b", {"status": 201, "json": [{"fileId": "f1"}]})
    answer = c.upload_dataset_entity_files(3, "a/b", [str(files / "b.png"), str(files / "a.png")], category)
    assert answer == [{"fileId": "f1"}]
    req = service.last_request()
    assert (req["method"], req["path"]) == ("POST", E + "/files/3/a/b?file_category=" + sent)
    assert req["header_map"]["authorization"] == "Bearer tok-1"
    assert form_parts(req) == [("files", "b.png", "application/octet-stream", b"BB"),
                               ("files", "a.png", "application/octet-stream", b"AAA")]


@pytest.mark.parametrize("kwargs, message", [
    ({"file_paths": ["missing.png"], "file_category": "both"}, r"^file_category must be 'input' or 'output'$"),
    ({"file_paths": ["missing.png"], "file_category": ""}, r"^file_category must be 'input' or 'output'$"),
    ({"file_paths": []}, r"^file_paths must resolve to at least one file$"),
    ({"file_paths": [" ", ""]}, r"^file_paths must resolve to at least one file$"),
    ({"file_paths": ["EMPTY_DIR"]}, r"^file_paths must resolve to at least one file$"),
    ({"file_paths": ["EMPTY_FILE", "missing.png"]}, r"^Invalid file or directory \"missing\.png\""),
    ({"file_paths": ["EMPTY_FILE", "A"]}, r"^entity file is empty: empty\.bin$"),
])
def test_upload_refusals_send_nothing(service, files, tmp_path, monkeypatch, kwargs, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty.bin").write_bytes(b"")
    paths = {"EMPTY_DIR": "empty", "EMPTY_FILE": "empty.bin", "A": str(files / "a.png")}
    kwargs = dict(kwargs, file_paths=[paths.get(p, p) for p in kwargs["file_paths"]])
    c = logged_in(service)
    before = len(service.requests())
    with pytest.raises(ValueError, match=message):
        c.upload_dataset_entity_files(3, "e", **kwargs)
    assert len(service.requests()) == before


def test_upload_argument_conversion(service):
    c = logged_in(service)
    with pytest.raises(TypeError, match=r"^argument 'file_paths': 'str' object cannot be converted to 'list'$"):
        c.upload_dataset_entity_files(3, "e", "a.png")
    with pytest.raises(TypeError, match=r"^argument 'check_permission': "):
        c.upload_dataset_entity_files(3, "e", ["a.png"], check_permission=None)


# Oversized local files are refused from their metadata: a child process
# adds and uploads sparse files of several GiB and must neither read them nor
# send anything. Its data segment is capped, so reading such a file fails
# there instead of filling this machine's memory.
_OVERSIZED_CHILD = r"""
import json, resource, sys
sys.path[:0] = json.loads(sys.argv[1])
url, cases = sys.argv[2], json.loads(sys.argv[3])
resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))
from velta_vox import VeltaVoxClient
client = VeltaVoxClient(url, "ada", "pw")
client.connect()
calls = {
    "add": lambda s: client.add_dataset_entity(1, {"dsEntityName": "s1", "labelingAlgo": "manual"}, s),
    "update": lambda s: client.update_dataset_entity(1, "e", {"remark": "r"}, s),
    "upload": lambda s: client.upload_dataset_entity_files(1, "e", s),
}
results = []
for call, sources in cases:
    try:
        calls[call](sources)
        results.append(["returned", ""])
    except Exception as e:
        results.append([type(e).__name__, str(e)])
# The peak resident size of this process's own memory (ru_maxrss would also
# count the parent's, folded in when the child's program was started).
peak_kib = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps({"results": results, "peak_kib": peak_kib}))
"""

GIB = 1 << 30


def test_oversized_files_are_refused_unread_and_nothing_is_sent(service, tmp_path):
    def sparse(name, size):
        with open(tmp_path / name, "wb") as f:
            f.truncate(size)
        return str(tmp_path / name)

    over = sparse("over.bin", 2 * GIB + 1)
    three = sparse("three.bin", 3 * GIB)
    four = sparse("four.bin", 4 * GIB)
    empty = sparse("empty.bin", 0)
    small = tmp_path / "small.txt"
    small.write_bytes(b"s")
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "a.txt").write_bytes(b"a")
    with open(folder / "b.bin", "wb") as f:
        f.truncate(3 * GIB + GIB // 2)
    missing = str(tmp_path / "missing.bin")

    too_big = "entity file '{}' exceeds maximum upload size ({}). Max is 2 GB."
    cases = [
        ("add", [over], too_big.format("over.bin", "2 GB")),
        ("add", [str(small), three], too_big.format("three.bin", "3 GB")),
        ("update", [four], too_big.format("four.bin", "4 GB")),
        ("upload", [over, four], too_big.format("over.bin", "2 GB")),
        ("upload", [str(folder)], too_big.format("b.bin", "4 GB")),
        ("add", [str(small), str(folder)], too_big.format("b.bin", "4 GB")),
        # the order of the checks: every source is resolved before any size is judged,
        # and an empty file before a too large one fails as empty
        ("upload", [four, missing],
         f"Invalid file or directory \"{missing}\": No such file or directory (os error 2)"),
        ("add", [empty, four], "entity file is empty: empty.bin"),
        ("update", [str(small), empty, three], "entity file is empty: empty.bin"),
    ]
    service.route("POST", LOGIN_PATH, {"json": LOGIN_USER})
    proc = subprocess.run(
        [sys.executable, "-c", _OVERSIZED_CHILD, json.dumps(sys.path), service.url,
         json.dumps([[call, sources] for call, sources, _ in cases])],
        capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    report = json.loads(proc.stdout)
    assert report["results"] == [["ValueError", message] for _, _, message in cases]
    assert report["peak_kib"] < 256 * 1024
    assert [r["path"] for r in service.requests()] == [LOGIN_PATH]


@pytest.mark.parametrize("granted", [True, False])
def test_upload_permission_is_asked_first(service, files, granted):
    c = logged_in(service)
    service.route("GET", PERMS, {"json": ["dataset.write" if granted else "dataset.read"]})
    service.route("POST", E + "/files/12/e", {"json": {"ok": 1}})
    call = lambda: c.upload_dataset_entity_files(12, "e", [str(files / "a.png")], "bogus", True)  # noqa: E731
    if granted:
        with pytest.raises(ValueError, match="^file_category must be 'input' or 'output'$"):
            call()
        assert c.upload_dataset_entity_files(12, "e", [str(files / "a.png")], check_permission=True) == {"ok": 1}
        paths = [r["path"] for r in service.requests()[1:]]
        assert paths == [PERMS + "?dataset_id=12", PERMS + "?dataset_id=12", E + "/files/12/e?file_category=input"]
    else:
        with pytest.raises(PermissionError) as info:
            call()
        assert str(info.value) == ("Missing permission 'dataset.write' for dataset 12. "
                                   "Call get_my_permissions(dataset_id=12) to see allowed actions.")
        assert [r["path"] for r in service.requests()[1:]] == [PERMS + "?dataset_id=12"]


# ---- downloading entity files --------------------------------------------------------------

@pytest.fixture
def work(tmp_path):
    """An empty folder of its own (tmp_path also holds the test's home)."""
    d = tmp_path / "work"
    d.mkdir()
    return d


@pytest.mark.parametrize("kwargs, query", [({}, ""), ({"as_attachment": False}, ""),
                                           ({"as_attachment": True}, "?download=true")])
def test_download_to_new_nested_path(service, tmp_path, monkeypatch, kwargs, query):
    monkeypatch.chdir(tmp_path)
    c = logged_in(service)
    service.route("GET", E + "/files/4/f/1", {"body_b64": "AP8Kx4==", "headers": [["Content-Type", "image/png"]]})
    dest = os.path.join("x", "y", "z.bin")
    result = c.download_dataset_entity_file(4, "f/1", dest, **kwargs)
    assert result == dest and type(result) is str
    req = service.last_request()
    assert req["path"] == E + "/files/4/f/1" + query
    assert req["header_map"]["accept"] == "*/*"
    assert req["header_map"]["authorization"] == "Bearer tok-1"
    assert (tmp_path / "x" / "y" / "z.bin").read_bytes() == b"\x00\xff\x0a\xc7"
    assert os.listdir(tmp_path / "x" / "y") == ["z.bin"]


def test_download_replaces_an_existing_file_keeping_its_mode(service, work):
    dest = work / "old.bin"
    dest.write_bytes(b"old content that is longer")
    os.chmod(dest, 0o640)
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"body": "new"})
    assert c.download_dataset_entity_file(4, "f", str(dest)) == str(dest)
    assert dest.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(dest).st_mode) == 0o640
    assert os.listdir(work) == ["old.bin"]


def test_download_through_a_link_replaces_its_target(service, work):
    target = work / "target.bin"
    target.write_bytes(b"old")
    link = work / "link.bin"
    os.symlink(target, link)
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"body": "new"})
    c.download_dataset_entity_file(4, "f", str(link))
    assert os.path.islink(link) and target.read_bytes() == b"new"


def test_download_to_a_named_pipe_writes_through_it(service, work):
    pipe = work / "pipe"
    os.mkfifo(pipe)
    reader = subprocess.Popen(["cat", str(pipe)], stdout=subprocess.PIPE)
    try:
        c = logged_in(service)
        service.route("GET", E + "/files/4/f", {"body": "through the pipe"})
        assert c.download_dataset_entity_file(4, "f", str(pipe)) == str(pipe)
        assert stat.S_ISFIFO(os.lstat(pipe).st_mode)
    finally:
        if not stat.S_ISFIFO(os.lstat(pipe).st_mode):
            reader.kill()  # the pipe was replaced: nothing will ever open it
    assert reader.communicate()[0] == b"through the pipe"
    assert os.listdir(work) == ["pipe"]


@pytest.mark.parametrize("dest, message", [
    ("adir", "Failed to write {}: Is a directory (os error 21)"),
    ("afile/x.bin", "Failed to create parent dir for {}: File exists (os error 17)"),
    ("afile/sub/x.bin", "Failed to create parent dir for {}: Not a directory (os error 20)"),
])
def test_download_local_failures(service, work, monkeypatch, dest, message):
    monkeypatch.chdir(work)
    (work / "adir").mkdir()
    (work / "afile").write_bytes(b"keep")
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"body": "data"})
    with pytest.raises(OSError) as info:
        c.download_dataset_entity_file(4, "f", dest)
    assert type(info.value) is OSError and str(info.value) == message.format(dest)
    assert sorted(p for p in os.listdir(work) if p != "new") == ["adir", "afile"]
    assert os.listdir("adir") == [] and (work / "afile").read_bytes() == b"keep"


def test_download_to_a_path_with_nul_writes_nothing(service, work, monkeypatch):
    monkeypatch.chdir(work)
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"body": "data"})
    with pytest.raises(OSError, match="^Failed to write new/a"):
        c.download_dataset_entity_file(4, "f", "new/a\0b")
    assert os.listdir(work / "new") == []


def test_download_failed_request_touches_nothing(service, work):
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"status": 404, "json": {"detail": "no such file"}})
    with pytest.raises(ValueError, match=r"^HTTP 404 Not Found: no such file$"):
        c.download_dataset_entity_file(4, "f", str(work / "new" / "x.bin"))
    assert os.listdir(work) == []


def test_interrupted_write_leaves_the_old_file(service, work):
    dest = work / "data.bin"
    dest.write_bytes(b"previous")
    c = logged_in(service)
    service.route("GET", E + "/files/4/f", {"body": "z" * 200000})
    old_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (100000, hard))
    try:
        with pytest.raises(OSError) as info:
            c.download_dataset_entity_file(4, "f", str(dest))
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, old_handler)
    assert str(info.value) == f"Failed to write {dest}: File too large (os error 27)"
    assert dest.read_bytes() == b"previous"
    assert os.listdir(work) == ["data.bin"]


# ---- deletes and recovery ----------------------------------------------------------------

@pytest.mark.parametrize("call, method, path, body", [
    (lambda c: c.delete_dataset_entity_files(["f1", " f2 ", "f1", ""]), "DELETE", E + "/files",
     '["f1"," f2 ","f1",""]'),
    (lambda c: c.delete_dataset_entity_files([]), "DELETE", E + "/files", "[]"),
    (lambda c: c.delete_dataset_entities(["e1"], ""), "DELETE", E, '{"datasetEntityIds":["e1"],"remark":""}'),
    (lambda c: c.delete_dataset_entities(("e1", "é"), "gone", 0), "DELETE", E,
     '{"datasetEntityIds":["e1","é"],"remark":"gone","versionId":0}'),
    (lambda c: c.delete_dataset_entities(["e1"], "r", version_id=-4), "DELETE", E,
     '{"datasetEntityIds":["e1"],"remark":"r","versionId":-4}'),
    (lambda c: c.recover_dataset_entities(["e1"], 7), "POST", E + "/recover?version_id=7", '["e1"]'),
    (lambda c: c.recover_dataset_entities(["e1", "e2"]), "POST", E + "/recover", '["e1","e2"]'),
])
def test_delete_and_recover_requests(service, call, method, path, body):
    c = logged_in(service)
    answer = {"jobId": "job-9", "status": "queued"}
    service.route(method, path.split("?")[0], {"status": 202, "json": answer})
    assert call(c) == answer
    req = service.last_request()
    assert (req["method"], req["path"], req["body"].decode()) == (method, path, body)
    assert req["header_map"]["content-type"] == "application/json"


@pytest.mark.parametrize("call, message", [
    (lambda c: c.delete_dataset_entity_files("f1"), "^argument 'entity_file_ids': 'str' object cannot be converted to 'list'$"),
    (lambda c: c.delete_dataset_entities(["e"], None), "^argument 'remark': "),
    (lambda c: c.recover_dataset_entities([1]), "'int' object cannot be converted to 'str'"),
    (lambda c: c.delete_dataset_entities(["e"], "r", "1"), "^argument 'version_id': "),
])
def test_delete_argument_errors(service, call, message):
    c = logged_in(service)
    with pytest.raises(TypeError, match=message):
        call(c)
    assert len(service.requests()) == 1


def test_signatures():
    expected = {
        "get_dataset_entity": "($self, dataset_id, entity_id, version_id=None)",
        "list_dataset_entities": "($self, dataset_id, version_id=None)",
        "filter_dataset_entities": "($self, dataset_id, entity_name=None, entity_status=None, version_id=None, "
                                   "page=None, size=None, order_by=None, order=None, entity_id=None, "
                                   "location_id=None, assignment_filter=None, start_date=None, end_date=None)",
        "add_dataset_entity": "($self, dataset_id, entity, file_paths=None, file_category=None, split=None)",
        "update_dataset_entity": "($self, dataset_id, entity_id, update, file_paths=None, file_category=None, "
                                 "split=None)",
        "upload_dataset_entity_files": "($self, dataset_id, entity_id, file_paths, file_category=None, "
                                       "check_permission=False)",
        "download_dataset_entity_file": "($self, dataset_id, file_id, dest_path, as_attachment=False)",
        "delete_dataset_entity_files": "($self, entity_file_ids)",
        "delete_dataset_entities": "($self, dataset_entity_ids, remark, version_id=None)",
        "recover_dataset_entities": "($self, dataset_entity_ids, version_id=None)",
    }
    for name, sig in expected.items():
        assert getattr(VeltaVoxClient, name).__text_signature__ == sig
    assert VeltaVoxClient.get_dataset_entity.__doc__ == "Get a single entity by ID."
    assert VeltaVoxClient.delete_dataset_entities.__doc__ == (
        "Bulk soft-delete entities by their string IDs (async job on Velta \u2265 2.11 \u2014 returns `jobId`).")
    assert VeltaVoxClient.upload_dataset_entity_files.__doc__.startswith(
        "Upload additional files onto an existing entity.\n")
