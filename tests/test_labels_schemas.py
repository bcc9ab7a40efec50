import math

import numpy as np
import pytest

import velta_vox
from velta_vox import VeltaVoxClient

from test_client import logged_in

DS = "/data-micro-services/v2/datasets"
LABELS = DS + "/labels/"
NOT_AUTH = r"^Not authenticated\. Call connect\(\) first\.$"
NO_LIST = r"^Expected array response for dataset labels$"


def label_tuple(label):
    return (label.label_id, label.dataset_id, label.label, label.created_on, label.modified_on)


@pytest.mark.parametrize("name, signature, doc", [
    ("add_dataset_labels", "($self, dataset_id, labels)", "Add one or more label strings to a dataset."),
    ("update_dataset_label", "($self, dataset_id, label_id, label)", "Rename an existing label by ID."),
    ("get_dataset_labels", "($self, dataset_id)", "List all labels for a dataset as typed `DatasetLabel` objects."),
    ("get_dataset_label_names", "($self, dataset_id)",
     "List label strings for a dataset in API order (convenience for training scripts)."),
    ("get_dataset_custom_schema", "($self, dataset_id, schema_kind=None)", None),
    ("put_dataset_custom_schema", "($self, dataset_id, schema)", None),
    ("lock_dataset_custom_schema", "($self, dataset_id, schema_kind=None)", None),
    ("unlock_dataset_custom_schema", "($self, dataset_id, schema_kind=None)", None),
    ("add_dataset_custom_schema_column", "($self, dataset_id, column, schema_kind=None)", None),
    ("infer_dataset_custom_schema", "($self, dataset_id, csv_content, sample_rows=None)", None),
])
def test_method_signatures_and_docs(name, signature, doc):
    method = getattr(VeltaVoxClient, name)
    assert method.__text_signature__ == signature
    assert (method.__doc__ or "").split("\n")[0] == (doc or "")
    assert (method.__doc__ is None) == (doc is None)


# ---- every method without a session -------------------------------------------

@pytest.mark.parametrize("name, args", [
    ("add_dataset_labels", (3, ["a"])),
    ("update_dataset_label", (3, 1, "a")),
    ("get_dataset_labels", (3,)),
    ("get_dataset_label_names", (3,)),
    ("get_dataset_custom_schema", (3, "tabular")),
    ("put_dataset_custom_schema", (3, {"columns": []})),
    ("lock_dataset_custom_schema", (3,)),
    ("unlock_dataset_custom_schema", (3,)),
    ("add_dataset_custom_schema_column", (3, {"name": "x"}, "tabular")),
    ("infer_dataset_custom_schema", (3, "a,b\n1,2", 5)),
])
def test_no_session_sends_nothing(service, name, args):
    client = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(PermissionError, match=NOT_AUTH):
        getattr(client, name)(*args)
    assert service.requests() == []


# ---- label requests --------------------------------------------------------------

@pytest.mark.parametrize("call, method, path, body", [
    (lambda c: c.add_dataset_labels(7, ["cat", "dog"]), "POST", LABELS + "7", b'["cat","dog"]'),
    (lambda c: c.add_dataset_labels(7, []), "POST", LABELS + "7", b"[]"),
    (lambda c: c.add_dataset_labels(7, (" cat ", "", "cat", "caf\u00e9 \"q\"\n")), "POST", LABELS + "7",
     '[" cat ","","cat","caf\u00e9 \\"q\\"\\n"]'.encode()),
    (lambda c: c.add_dataset_labels(dataset_id=-2, labels=["x"]), "POST", LABELS + "-2", b'["x"]'),
    (lambda c: c.update_dataset_label(7, 12, " new "), "PUT", LABELS + "7", b'{"label":" new ","labelId":12}'),
    (lambda c: c.update_dataset_label(7, -1, ""), "PUT", LABELS + "7", b'{"label":"","labelId":-1}'),
    (lambda c: c.update_dataset_label(label="x", label_id=2, dataset_id=np.int64(8)), "PUT", LABELS + "8",
     b'{"label":"x","labelId":2}'),
])
def test_label_changes_send_their_bodies_and_return_the_reply(service, call, method, path, body):
    client = logged_in(service)
    reply = {"ok": True, "ids": [1, 2], "b": None, "a": "x"}
    service.route(method, path, {"json": reply})
    assert call(client) == reply
    sent = service.last_request()
    assert (sent["method"], sent["path"], sent["body"]) == (method, path, body)
    assert sent["header_map"]["authorization"] == "Bearer tok-1"
    assert sent["header_map"]["content-type"] == "application/json"


# ---- label listing -----------------------------------------------------------------

@pytest.mark.parametrize("answer, expected", [
    ([], []),
    (["  cat\t", "   ", "", "dog"], [(0, 7, "cat", None, None), (0, 7, "dog", None, None)]),
    ({"items": ["a"]}, [(0, 7, "a", None, None)]),
    ({"data": {"labels": ["a"]}}, [(0, 7, "a", None, None)]),
    ({"data": "x", "labels": ["a"]}, [(0, 7, "a", None, None)]),
    ({"data": {"items": 3, "labels": ["b"]}, "items": ["a"]}, [(0, 7, "b", None, None)]),
    ({"data": {"other": ["b"]}, "result": ["a"]}, [(0, 7, "a", None, None)]),
    ({"result": {"data": ["a"]}}, [(0, 7, "a", None, None)]),
    # Typed reading: the text exactly as received, ids and times from camelCase keys only.
    ([{"label": " cat ", "labelId": 3, "datasetId": 9, "createdOn": "c", "modifiedOn": None, "x": 1}],
     [(3, 9, " cat ", "c", None)]),
    ([{"label": "cat", "label_id": 7, "dataset_id": 5, "created_on": "c"}], [(0, 7, "cat", None, None)]),
    ([{"label": "cat", "datasetId": 0}], [(0, 7, "cat", None, None)]),
    # Lenient reading after a refused typed reading.
    ([{"labelName": " cat ", "label_id": 7, "dataset_id": 0, "created_on": "c", "modified_on": "m"}],
     [(7, 0, "cat", "c", "m")]),
    ([{"label": 5, "name": "dog"}], [(0, 7, "dog", None, None)]),
    ([{"label": "  ", "name": "dog"}], []),
    ([{"name": " ", "labelName": "dog"}], []),
    ([{"label_name": "x", "labelId": "4", "label_id": 4, "datasetId": None, "dataset_id": 2}],
     [(0, 7, "x", None, None)]),
    ([{"label": "x", "labelId": 3.0}], [(0, 7, "x", None, None)]),
    ([{"label": "x", "labelId": -1, "datasetId": -5}], [(-1, -5, "x", None, None)]),
    ([{"label": "x", "labelId": 2, "createdOn": 5, "created_on": "c", "modifiedOn": "m"}],
     [(2, 7, "x", None, "m")]),
    ([{"name": "x", "createdOn": None, "created_on": "c", "modified_on": "m"}], [(0, 7, "x", None, "m")]),
    # Ids that do not fit 32 bits are no ids (never cut down to another id).
    ([{"label": "x", "labelId": 4294967297, "datasetId": 4}], [(0, 4, "x", None, None)]),
    ([{"label": "x", "labelId": 1, "datasetId": 2**31}], [(1, 7, "x", None, None)]),
    ([{"name": "x", "label_id": -2**31 - 1, "dataset_id": 2**64 + 1}], [(0, 7, "x", None, None)]),
    ([{"name": "x", "label_id": 2**31 - 1, "dataset_id": -2**31}], [(2**31 - 1, -2**31, "x", None, None)]),
    # Elements of other shapes are dropped, the rest kept in order.
    ([1, None, "a", True, ["b"], {"labels": "c"}, 2.5, {}, {"label": "d"}],
     [(0, 7, "a", None, None), (0, 7, "d", None, None)]),
])
def test_label_listing_shapes(service, answer, expected):
    client = logged_in(service)
    service.route("GET", LABELS + "7", {"json": answer})
    labels = client.get_dataset_labels(7)
    assert type(labels) is list
    assert all(type(label) is velta_vox.DatasetLabel for label in labels)
    assert [label_tuple(label) for label in labels] == expected
    sent = service.last_request()
    assert (sent["method"], sent["path"], sent["body"]) == ("GET", LABELS + "7", b"")
    assert client.get_dataset_label_names(dataset_id=7) == [e[2] for e in expected]


@pytest.mark.parametrize("answer", [
    {}, None, "labels", 5, True, {"result": {"result": ["a"]}}, {"data": "x", "labels": {"x": ["a"]}},
    {"Data": ["a"]},
])
def test_label_listing_without_a_list(service, answer):
    client = logged_in(service)
    service.route("GET", LABELS + "7", {"json": answer})
    for call in (client.get_dataset_labels, client.get_dataset_label_names):
        with pytest.raises(ValueError, match=NO_LIST):
            call(7)


@pytest.mark.parametrize("answer, exc, message", [
    ({"status": 404, "json": {"detail": "no dataset"}}, ValueError, r"^HTTP 404 Not Found: no dataset$"),
    ({"status": 409, "json": {"detail": "busy"}}, RuntimeError, r"^HTTP 409 Conflict: busy$"),
    ({"status": 200, "body": "not json"}, ValueError, r"^Failed to parse response: "),
])
def test_label_listing_failures_pass_through(service, answer, exc, message):
    client = logged_in(service)
    service.route("GET", LABELS + "7", answer)
    for call in (client.get_dataset_labels, client.get_dataset_label_names):
        with pytest.raises(exc, match=message):
            call(7)


# ---- argument errors ---------------------------------------------------------------

@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.add_dataset_labels(1, "cat"), TypeError, r"^argument 'labels': "),
    (lambda c: c.add_dataset_labels(1, ["a", 2]), TypeError, r"^argument 'labels': "),
    (lambda c: c.add_dataset_labels(2**31, ["a"]), OverflowError,
     r"^out of range integral type conversion attempted$"),
    (lambda c: c.update_dataset_label(1, 1.0, "a"), TypeError, r"^argument 'label_id': "),
    (lambda c: c.update_dataset_label(1, 2, None), TypeError, r"^argument 'label': "),
    (lambda c: c.get_dataset_labels(), TypeError,
     r"^VeltaVoxClient\.get_dataset_labels\(\) missing 1 required positional argument: 'dataset_id'$"),
    (lambda c: c.get_dataset_custom_schema(1, 5), TypeError, r"^argument 'schema_kind': "),
    (lambda c: c.infer_dataset_custom_schema(1, b"a,b"), TypeError, r"^argument 'csv_content': "),
    (lambda c: c.infer_dataset_custom_schema(1, "a", 2**31), OverflowError,
     r"^out of range integral type conversion attempted$"),
    (lambda c: c.put_dataset_custom_schema(1), TypeError,
     r"^VeltaVoxClient\.put_dataset_custom_schema\(\) missing 1 required positional argument: 'schema'$"),
    # The schema kind is converted before the column is written.
    (lambda c: c.add_dataset_custom_schema_column(1, {1}, 5), TypeError, r"^argument 'schema_kind': "),
])
def test_argument_errors_send_nothing(service, call, exc, message):
    client = logged_in(service)
    before = len(service.requests())
    with pytest.raises(exc, match=message):
        call(client)
    assert len(service.requests()) == before


# ---- custom schemas ----------------------------------------------------------------

def _schema(suffix, query=""):
    return DS + "/5/custom-schema" + suffix + query


@pytest.mark.parametrize("call, method, path, body", [
    (lambda c: c.get_dataset_custom_schema(5), "GET", _schema("", "?schemaKind=tabular"), b""),
    (lambda c: c.get_dataset_custom_schema(5, None), "GET", _schema("", "?schemaKind=tabular"), b""),
    (lambda c: c.get_dataset_custom_schema(5, ""), "GET", _schema("", "?schemaKind="), b""),
    (lambda c: c.get_dataset_custom_schema(5, schema_kind="a b/c&d=\u00e9"), "GET",
     _schema("", "?schemaKind=a%20b%2Fc%26d%3D%C3%A9"), b""),
    (lambda c: c.get_dataset_custom_schema(5, "TABULAR"), "GET", _schema("", "?schemaKind=TABULAR"), b""),
    (lambda c: c.lock_dataset_custom_schema(5), "POST", _schema("/lock", "?schemaKind=tabular"), b""),
    (lambda c: c.lock_dataset_custom_schema(5, "A-Z_a.z~0"), "POST", _schema("/lock", "?schemaKind=A-Z_a.z~0"),
     b""),
    (lambda c: c.unlock_dataset_custom_schema(5), "POST", _schema("/unlock-for-upgrade", "?schemaKind=tabular"),
     b""),
    (lambda c: c.unlock_dataset_custom_schema(5, " x "), "POST",
     _schema("/unlock-for-upgrade", "?schemaKind=%20x%20"), b""),
    (lambda c: c.put_dataset_custom_schema(5, {"z": 1, "a": ["\u00e9", None]}), "PUT", _schema(""),
     b'{"z": 1, "a": ["\\u00e9", null]}'),
    (lambda c: c.put_dataset_custom_schema(5, None), "PUT", _schema(""), b"null"),
    (lambda c: c.put_dataset_custom_schema(5, [1, "x"]), "PUT", _schema(""), b'[1, "x"]'),
    (lambda c: c.put_dataset_custom_schema(5, {"v": math.nan}), "PUT", _schema(""), b'{"v": NaN}'),
    (lambda c: c.add_dataset_custom_schema_column(5, {"name": "x", "type": "int"}), "POST",
     _schema("/columns", "?schemaKind=tabular"), b'{"name": "x", "type": "int"}'),
    (lambda c: c.add_dataset_custom_schema_column(5, "col", "wide"), "POST",
     _schema("/columns", "?schemaKind=wide"), b'"col"'),
    (lambda c: c.infer_dataset_custom_schema(5, "a,b\n1,\"2\"\\"), "POST", _schema("/infer"),
     b'{"csvContent":"a,b\\n1,\\"2\\"\\\\","sampleRows":100}'),
    (lambda c: c.infer_dataset_custom_schema(5, "", 0), "POST", _schema("/infer"),
     b'{"csvContent":"","sampleRows":0}'),
    (lambda c: c.infer_dataset_custom_schema(5, "\u00e9", sample_rows=-3), "POST", _schema("/infer"),
     '{"csvContent":"\u00e9","sampleRows":-3}'.encode()),
])
def test_schema_requests_return_the_reply(service, call, method, path, body):
    client = logged_in(service)
    reply = {"schemaKind": "tabular", "columns": [{"name": "x"}], "locked": False}
    service.route(method, path.split("?")[0], {"json": reply})
    assert call(client) == reply
    sent = service.last_request()
    assert (sent["method"], sent["path"], sent["body"]) == (method, path, body)
    assert sent["header_map"]["authorization"] == "Bearer tok-1"


def _circular():
    d = {}
    d["self"] = d
    return d


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.put_dataset_custom_schema(5, {1, 2}), TypeError, r"^Object of type set is not JSON serializable$"),
    (lambda c: c.put_dataset_custom_schema(5, _circular()), ValueError, r"^Circular reference detected$"),
    (lambda c: c.add_dataset_custom_schema_column(5, object(), "x"), TypeError,
     r"^Object of type object is not JSON serializable$"),
])
def test_schema_bodies_json_errors_come_first(service, call, exc, message):
    for client in (logged_in(service), VeltaVoxClient(service.url, "ada", "pw")):
        before = len(service.requests())
        with pytest.raises(exc, match=message):
            call(client)
        assert len(service.requests()) == before


def test_schema_failures_pass_through(service):
    client = logged_in(service)
    service.route("POST", _schema("/lock"), {"status": 403, "json": {"detail": "locked by other"}})
    with pytest.raises(PermissionError, match=r"^HTTP 403 Forbidden: locked by other\. Hint: call client\."):
        client.lock_dataset_custom_schema(5)
