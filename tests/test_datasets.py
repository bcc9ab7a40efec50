import re

import pytest

import velta_vox
from velta_vox import NewDataset, NewDatasetVersion, UpdateDatasetRequest, VeltaVoxClient

from test_client import logged_in

DS = "/data-micro-services/v2/datasets"
CONFIG = "/user-micro-services/v2/system/config/"
NOT_AUTH = "Not authenticated. Call connect() first."
ANSWER = {"z": [1, "\u00e9", None], "a": {"y": 2.5, "b": True}}


def dataset(i, name, **extra):
    return {"datasetId": i, "datasetName": name, "datasetType": 1, "datasetTypeInterp": "Image",
            "datasetShortInfo": "info", "datasetStatus": 1, "datasetStatusInterp": "Active",
            "datasetTags": "Image Classification,pets", "publishType": 1, "createdOn": "2024-01-01",
            "modifiedOn": "2024-02-01", **extra}


def version(i, no):
    return {"id": i, "userId": 7, "datasetId": 5, "versionAvailability": 1, "versionNo": no,
            "versionRemark": "r", "publishType": 0, "createdOn": "c", "modifiedOn": "m", "extra": [1]}


def route_for(service, method, path, *answers):
    service.route(method, path.partition("?")[0], *answers)


# ---- requests as sent --------------------------------------------------------

FILTER = DS + "/filter?page=1&size=20&orderBy=modifiedOn&orderKeyword=DESC"

REQUESTS = [
    # dataset queries
    (lambda c: c.list_datasets(), "GET", DS + "/filter?page=1&size=200&orderBy=datasetId&orderKeyword=DESC", None),
    (lambda c: c.list_datasets(0, -1, "a b/c&d=\u00e9", "A-Z_a.z~0"), "GET",
     DS + "/filter?page=0&size=-1&orderBy=a%20b%2Fc%26d%3D%C3%A9&orderKeyword=A-Z_a.z~0", None),
    (lambda c: c.list_datasets(order_by="", order_keyword=None), "GET",
     DS + "/filter?page=1&size=200&orderBy=&orderKeyword=DESC", None),
    (lambda c: c.filter_datasets(), "GET", FILTER, None),
    (lambda c: c.filter_datasets(page=0), "GET", FILTER, None),
    (lambda c: c.filter_datasets(page=-5, size=-1), "GET",
     DS + "/filter?page=1&size=-1&orderBy=modifiedOn&orderKeyword=DESC", None),
    (lambda c: c.filter_datasets(page=3), "GET", FILTER.replace("page=1", "page=3"), None),
    (lambda c: c.filter_datasets(query_all=False, dataset_tags="vision,classification", search="a b"), "GET",
     FILTER + "&search=a%20b&datasetTags=vision%2Cclassification&queryAll=false", None),
    (lambda c: c.filter_datasets(search=""), "GET", FILTER + "&search=", None),
    (lambda c: c.filter_datasets(selected_version_no="1.0", selected_version_id=7), "GET",
     FILTER + "&versionId=7&versionNo=1.0", None),
    (lambda c: c.filter_datasets("s", 4, "n m", 2, "t", 0, 3, 2, 50, "datasetName", "ASC", True, "2024-01-01",
                                 "2024/12/31", -1, "v"), "GET",
     DS + "/filter?page=2&size=50&orderBy=datasetName&orderKeyword=ASC&search=s&datasetId=4&datasetName=n%20m"
     "&datasetType=2&datasetTags=t&datasetStatus=0&publishType=3&queryAll=true&startDate=2024-01-01"
     "&endDate=2024%2F12%2F31&versionId=-1&versionNo=v", None),
    (lambda c: c.check_dataset_name_availability("cats & dogs"), "GET",
     DS + "/nameAvailability?datasetName=cats%20%26%20dogs", None),
    (lambda c: c.check_dataset_name_availability(dataset_name=""), "GET", DS + "/nameAvailability?datasetName=", None),
    (lambda c: c.get_dataset_fields(5), "GET", DS + "/fields/5", None),
    (lambda c: c.get_dataset_fields(dataset_id=-2), "GET", DS + "/fields/-2", None),
    # dataset changes
    (lambda c: c.add_dataset({"datasetName": "\u00e9", "datasetTags": "x"}, check_tags=False), "POST", DS + "/new",
     b'{"datasetName": "\\u00e9", "datasetTags": "x"}'),
    (lambda c: c.add_dataset(NewDataset("cats", 0, "info", "anything"), False), "POST", DS + "/new",
     b'{"datasetName":"cats","datasetType":0,"datasetShortInfo":"info","datasetTags":"anything",'
     b'"datasetVerificationType":1}'),
    (lambda c: c.update_dataset(5, UpdateDatasetRequest()), "PUT", DS + "/5", b"{}"),
    (lambda c: c.update_dataset(5, UpdateDatasetRequest(dataset_name="n", remark="r")), "PUT", DS + "/5",
     b'{"datasetName":"n","remark":"r"}'),
    (lambda c: c.update_dataset(dataset_id=-1, update={"b": 1, "a": [1, 2]}), "PUT", DS + "/-1",
     b'{"b": 1, "a": [1, 2]}'),
    (lambda c: c.delete_dataset(5), "PUT", DS + "/5", b'{"datasetStatus":0,"remark":""}'),
    (lambda c: c.delete_dataset(5, remark=' say "hi" \\ \u00e9\n'), "PUT", DS + "/5",
     '{"datasetStatus":0,"remark":" say \\"hi\\" \\\\ \u00e9\\n"}'.encode()),
    (lambda c: c.recover_datasets([]), "POST", DS + "/recover", b'{"datasetIds":[]}'),
    (lambda c: c.recover_datasets((3, 7)), "POST", DS + "/recover", b'{"datasetIds":[3,7]}'),
    (lambda c: c.recover_datasets(dataset_ids=[7, -3, 7]), "POST", DS + "/recover", b'{"datasetIds":[7,-3,7]}'),
    # versions
    (lambda c: c.list_dataset_versions(5), "GET", DS + "/versions/5", None),
    (lambda c: c.list_dataset_versions(5, None), "GET", DS + "/versions/5", None),
    (lambda c: c.list_dataset_versions(5, version_availability=1), "GET",
     DS + "/versions/5?version_availability=1", None),
    (lambda c: c.create_dataset_version(5, NewDatasetVersion()), "POST", DS + "/versions/new/5",
     b'{"versionAvailability":1}'),
    (lambda c: c.create_dataset_version(5, {"versionRemark": "r", "versionAvailability": 2}), "POST",
     DS + "/versions/new/5", b'{"versionRemark": "r", "versionAvailability": 2}'),
    (lambda c: c.create_dataset_version(5, None), "POST", DS + "/versions/new/5", b"null"),
    (lambda c: c.delete_dataset_version(5, "1.0"), "DELETE", DS + "/versions/5/1.0", None),
    (lambda c: c.delete_dataset_version(5, "a/b"), "DELETE", DS + "/versions/5/a/b", None),
    (lambda c: c.delete_dataset_version(5, "1?x=1"), "DELETE", DS + "/versions/5/1?x=1", None),
    (lambda c: c.delete_dataset_version(5, ""), "DELETE", DS + "/versions/5/", None),
    (lambda c: c.recover_dataset_version(5, "1.0"), "PUT", DS + "/versions/5/1.0", None),
    (lambda c: c.recover_dataset_version(5, ""), "PUT", DS + "/versions/5/", None),
    (lambda c: c.refresh_dataset_version(5, "1.0"), "PATCH", DS + "/versions/refresh/5/1.0", None),
    (lambda c: c.publish_dataset_version(5, "1.0", 2), "POST", DS + "/versions/publish/5/1.0?publish_type=2", None),
    (lambda c: c.publish_dataset_version(dataset_id=5, version_no="", publish_type=-1), "POST",
     DS + "/versions/publish/5/?publish_type=-1", None),
]


@pytest.mark.parametrize("call, method, path, body", REQUESTS)
def test_request_sent_and_answer_returned(service, call, method, path, body):
    c = logged_in(service)
    route_for(service, method, path, {"json": ANSWER})
    result = call(c)
    assert result == ANSWER
    assert list(result) == ["a", "z"]
    r = service.last_request()
    assert (r["method"], r["path"]) == (method, path)
    assert r["body"] == (body or b"")
    assert r["header_map"]["authorization"] == "Bearer tok-1"
    assert r["header_map"]["content-type"] == "application/json"
    assert len(service.requests()) == 2  # the login and this call


@pytest.mark.parametrize("call, method, path, status, exc, message", [
    (lambda c: c.publish_dataset_version(5, "1.0", 2), "POST", DS + "/versions/publish/5/1.0", 409, RuntimeError,
     "HTTP 409 Conflict: not built"),
    (lambda c: c.get_dataset_fields(5), "GET", DS + "/fields/5", 404, ValueError, "HTTP 404 Not Found: not built"),
    (lambda c: c.delete_dataset(5), "PUT", DS + "/5", 401, PermissionError, "HTTP 401 Unauthorized: not built"),
])
def test_failed_answers_pass_through(service, call, method, path, status, exc, message):
    c = logged_in(service)
    service.route(method, path, {"status": status, "json": {"detail": "not built"}})
    with pytest.raises(exc, match="^" + re.escape(message) + "$"):
        call(c)


# ---- checks made before anything is sent ---------------------------------------

@pytest.mark.parametrize("call, exc, message", [
    # nothing is sent without a session
    (lambda c: c.list_datasets(), PermissionError, NOT_AUTH),
    (lambda c: c.list_datasets_typed(), PermissionError, NOT_AUTH),
    (lambda c: c.get_dataset_details(dataset_id=5), PermissionError, NOT_AUTH),
    (lambda c: c.filter_datasets(search="x"), PermissionError, NOT_AUTH),
    (lambda c: c.check_dataset_name_availability("x"), PermissionError, NOT_AUTH),
    (lambda c: c.get_dataset_fields(5), PermissionError, NOT_AUTH),
    (lambda c: c.add_dataset({"datasetType": 1, "datasetTags": "a"}), PermissionError, NOT_AUTH),
    (lambda c: c.add_dataset({}, check_tags=False), PermissionError, NOT_AUTH),
    (lambda c: c.update_dataset(5, {}), PermissionError, NOT_AUTH),
    (lambda c: c.delete_dataset(5), PermissionError, NOT_AUTH),
    (lambda c: c.recover_datasets([1]), PermissionError, NOT_AUTH),
    (lambda c: c.list_dataset_versions(5), PermissionError, NOT_AUTH),
    (lambda c: c.get_dataset_version_details(5, version_id=17), PermissionError, NOT_AUTH),
    (lambda c: c.get_dataset_version_details(dataset_name="cats", version_no="1"), PermissionError, NOT_AUTH),
    (lambda c: c.create_dataset_version(5, NewDatasetVersion()), PermissionError, NOT_AUTH),
    (lambda c: c.delete_dataset_version(5, "1"), PermissionError, NOT_AUTH),
    (lambda c: c.recover_dataset_version(5, "1"), PermissionError, NOT_AUTH),
    (lambda c: c.refresh_dataset_version(5, "1"), PermissionError, NOT_AUTH),
    (lambda c: c.publish_dataset_version(5, "1", 2), PermissionError, NOT_AUTH),
    # argument checks come first
    (lambda c: c.get_dataset_details(), ValueError, "dataset_id or dataset_name is required."),
    (lambda c: c.get_dataset_details(None, None), ValueError, "dataset_id or dataset_name is required."),
    (lambda c: c.get_dataset_version_details(version_id=17), ValueError, "dataset_id or dataset_name is required."),
    (lambda c: c.get_dataset_version_details(5), ValueError, "version_id or version_no is required."),
    (lambda c: c.get_dataset_version_details(5, version_no=""), ValueError, "version_id or version_no is required."),
    (lambda c: c.get_dataset_version_details(5, version_id=0), ValueError, "version_id or version_no is required."),
    (lambda c: c.add_dataset({"datasetName": "x", "datasetTags": "a"}), ValueError,
     'Missing type field (tried ["datasetType", "dataset_type"]) for ML tag validation'),
    (lambda c: c.add_dataset({"datasetType": 0, "datasetTags": "a"}), ValueError,
     "type_id must be a positive dataset_type / model_type id"),
    # the lowest 32-bit type id written as text is read, and refused as not positive
    (lambda c: c.add_dataset({"datasetType": "-2147483648", "datasetTags": "a"}), ValueError,
     "type_id must be a positive dataset_type / model_type id"),
    (lambda c: c.add_dataset({"datasetType": "-2147483649", "datasetTags": "a"}), ValueError,
     'Missing type field (tried ["datasetType", "dataset_type"]) for ML tag validation'),
    (lambda c: c.add_dataset(object()), TypeError, "Object of type object is not JSON serializable"),
    (lambda c: c.update_dataset(5, {1, 2}), TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.create_dataset_version(5, b"x"), TypeError, "Object of type bytes is not JSON serializable"),
    # argument conversion
    (lambda c: c.add_dataset({}, check_tags=None), TypeError,
     "argument 'check_tags': 'NoneType' object cannot be converted to 'bool'"),
    (lambda c: c.recover_datasets("12"), TypeError, "argument 'dataset_ids': 'str' object cannot be converted to 'list'"),
    (lambda c: c.recover_datasets([1, 2 ** 31]), OverflowError, None),
    (lambda c: c.list_datasets(page=2 ** 31), OverflowError, None),
    (lambda c: c.list_datasets(size=1.5), TypeError,
     "argument 'size': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.check_dataset_name_availability(5), TypeError,
     "argument 'dataset_name': 'int' object cannot be converted to 'str'"),
    (lambda c: c.filter_datasets(query_all=1), TypeError,
     "argument 'query_all': 'int' object cannot be converted to 'bool'"),
    (lambda c: c.update_dataset(2 ** 31, object()), OverflowError, None),
    (lambda c: c.update_dataset(5), TypeError,
     "VeltaVoxClient.update_dataset() missing 1 required positional argument: 'update'"),
    (lambda c: c.publish_dataset_version(5, "1", 2, 3), TypeError,
     "VeltaVoxClient.publish_dataset_version() takes 3 positional arguments but 4 were given"),
    (lambda c: c.list_datasets(limit=1), TypeError,
     "VeltaVoxClient.list_datasets() got an unexpected keyword argument 'limit'"),
])
def test_refused_without_request(service, call, exc, message):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(exc) as info:
        call(c)
    if message is not None:
        assert str(info.value) == message
    assert service.requests() == []


def test_numpy_bool_is_a_flag(service):
    np = pytest.importorskip("numpy")
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": {}})
    c.filter_datasets(query_all=np.bool_(False))
    assert service.last_request()["path"] == FILTER + "&queryAll=false"


# ---- typed datasets --------------------------------------------------------------

@pytest.mark.parametrize("answer, names", [
    ({"items": []}, []),
    ({"data": [dataset(1, "a"), dataset(2, "b")]}, ["a", "b"]),
    ({"items": [dataset(1, "a")], "data": [dataset(2, "b")]}, ["a"]),
    ({"items": [dataset(2, "b", versionNo="1.0", unknown={"x": 1}), dataset(1, "a")]}, ["b", "a"]),
    ([dataset(1, "a")], []),
    ({"total": 0}, []),
    ("text", []),
])
def test_typed_list_selection(service, answer, names):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": answer})
    result = c.list_datasets_typed(2, 10)
    assert type(result) is list
    assert [d.dataset_name for d in result] == names
    assert all(type(d) is velta_vox.Dataset for d in result)
    assert service.last_request()["path"] == DS + "/filter?page=2&size=10&orderBy=datasetId&orderKeyword=DESC"


def test_typed_dataset_attributes(service):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": {"items": [dataset(9, "cats", versionNo="2.0"), dataset(8, "d")]}})
    first, second = c.list_datasets_typed()
    assert (first.dataset_id, first.dataset_type, first.dataset_status, first.publish_type) == (9, 1, 1, 1)
    assert (first.dataset_tags, first.created_on, first.version_no) == ("Image Classification,pets", "2024-01-01", "2.0")
    assert second.version_no is None


@pytest.mark.parametrize("answer, reason", [
    ({"items": None, "data": [dataset(1, "a")]}, "invalid type: null, expected a sequence"),
    ({"items": {"datasetId": 1}}, "invalid type: map, expected a sequence"),
    ({"items": [dataset(1, "a"), {k: v for k, v in dataset(2, "b").items() if k != "modifiedOn"}]},
     "missing field `modifiedOn`"),
    ({"data": [dataset(1, "a", datasetId="1")]}, 'invalid type: string "1", expected i32'),
    ({"items": [dataset(2 ** 31, "a")]}, "invalid value: integer `2147483648`, expected i32"),
])
def test_typed_list_refuses_whole_answer(service, answer, reason):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": answer})
    with pytest.raises(ValueError) as info:
        c.list_datasets_typed()
    assert str(info.value) == "Failed to decode datasets: " + reason


# ---- one dataset by id or name --------------------------------------------------

def lookup(key, value):
    return DS + f"/filter?page=1&size=1&{key}={value}&orderBy=modifiedOn&orderKeyword=DESC"


@pytest.mark.parametrize("kwargs, path", [
    ({"dataset_id": 5, "dataset_name": "ignored"}, lookup("datasetId", "5")),
    ({"dataset_id": 0}, lookup("datasetId", "0")),
    ({"dataset_id": -3}, lookup("datasetId", "-3")),
    ({"dataset_name": "my set/\u00e9"}, lookup("datasetName", "my%20set%2F%C3%A9")),
    ({"dataset_name": " padded "}, lookup("datasetName", "%20padded%20")),
    ({"dataset_name": ""}, lookup("datasetName", "")),
])
def test_dataset_details_lookup(service, kwargs, path):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": {"items": [dataset(9, "first"), dataset(8, "second")]}})
    d = c.get_dataset_details(**kwargs)
    assert type(d) is velta_vox.Dataset
    assert (d.dataset_id, d.dataset_name) == (9, "first")
    assert service.last_request()["path"] == path


@pytest.mark.parametrize("answer, message", [
    ({"items": []}, "No record found."),
    ([dataset(1, "a")], "No record found."),
    ({"data": [{"datasetId": 1}]}, "Failed to decode datasets: missing field `datasetName`"),
])
def test_dataset_details_failures(service, answer, message):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": answer})
    with pytest.raises(ValueError) as info:
        c.get_dataset_details(dataset_id=1)
    assert str(info.value) == message


# ---- version details ----------------------------------------------------------------

BY_ID = DS + "/versions/details/list"


@pytest.mark.parametrize("kwargs, method, path, body, answer, expected_id", [
    ({"dataset_id": 5, "version_id": 17}, "POST", BY_ID, b"[17]", [version(17, "1.0"), version(18, "2.0")], 17),
    ({"dataset_id": 5, "version_id": 17, "version_no": "1.0"}, "GET", DS + "/versions/5/1.0", b"",
     version(3, "1.0"), 3),
    ({"dataset_id": 5, "version_id": 17, "version_no": ""}, "POST", BY_ID, b"[17]", [version(17, "1.0")], 17),
    ({"dataset_id": 5, "version_id": -4}, "POST", BY_ID, b"[-4]", [version(-4, "1.0")], -4),
    ({"dataset_id": 0, "dataset_name": "unused", "version_no": "a b"}, "GET", DS + "/versions/0/a%20b", b"",
     version(3, "a b"), 3),
    ({"dataset_id": 5, "version_no": "1.0"}, "GET", DS + "/versions/5/1.0", b"",
     [1, 7, 5, 1, "1.0", "r", 0, "c", "m"], 1),
])
def test_version_details_routes(service, kwargs, method, path, body, answer, expected_id):
    c = logged_in(service)
    service.route(method, path, {"json": answer})
    v = c.get_dataset_version_details(**kwargs)
    assert type(v) is velta_vox.DatasetVersionDetails
    assert v.id == expected_id
    r = service.last_request()
    assert (r["method"], r["path"], r["body"]) == (method, path, body)
    assert len(service.requests()) == 2


def test_version_details_record_attributes(service):
    c = logged_in(service)
    service.route("GET", DS + "/versions/5/1.0", {"json": version(3, "1.0")})
    v = c.get_dataset_version_details(5, version_no="1.0")
    assert (v.id, v.user_id, v.dataset_id, v.version_availability, v.version_no, v.version_remark,
            v.publish_type, v.created_on, v.modified_on) == (3, 7, 5, 1, "1.0", "r", 0, "c", "m")


def test_version_details_by_name_looks_the_dataset_up_first(service):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": {"items": [dataset(42, "cats")]}})
    service.route("GET", DS + "/versions/42/2.0", {"json": version(3, "2.0")})
    v = c.get_dataset_version_details(dataset_name="cats", version_no="2.0")
    assert v.version_no == "2.0"
    paths = [r["path"] for r in service.requests()[1:]]
    assert paths == [lookup("datasetName", "cats"), DS + "/versions/42/2.0"]


def test_version_details_by_name_lookup_failure_passes_through(service):
    c = logged_in(service)
    service.route("GET", DS + "/filter", {"json": {"items": []}})
    with pytest.raises(ValueError, match=r"^No record found\.$"):
        c.get_dataset_version_details(dataset_name="cats", version_id=17)
    assert [r["path"] for r in service.requests()[1:]] == [lookup("datasetName", "cats")]


@pytest.mark.parametrize("kwargs, answer, message", [
    ({"version_id": 17}, {"id": 17}, "Expected array response for version details"),
    ({"version_id": 17}, [], "No record found."),
    ({"version_id": 17}, [{"id": 17}], "Failed to decode datasets version details: missing field `userId`"),
    ({"version_no": "1"}, [version(1, "1")], "Failed to decode datasets version details: invalid type: map, "
                                              "expected i32"),
    ({"version_no": "1"}, {**version(1, "1"), "versionNo": 1},
     "Failed to decode datasets version details: invalid type: integer `1`, expected a string"),
])
def test_version_details_refusals(service, kwargs, answer, message):
    c = logged_in(service)
    service.route("POST", BY_ID, {"json": answer})
    service.route("GET", DS + "/versions/5/1", {"json": answer})
    with pytest.raises(ValueError) as info:
        c.get_dataset_version_details(5, **kwargs)
    assert str(info.value) == message


# ---- dataset creation and its tag check --------------------------------------------

CATALOGUE = [{"displayValue": "Image Classification"}, {"displayValue": "Object Detection"}]


@pytest.mark.parametrize("body, type_id, sent", [
    (NewDataset("cats", 1, "info", "Image Classification,pets"), 1,
     b'{"datasetName":"cats","datasetType":1,"datasetShortInfo":"info","datasetTags":"Image Classification,pets",'
     b'"datasetVerificationType":1}'),
    ({"dataset_type": " 2 ", "dataset_tags": "object detection, mine", "datasetName": "d"}, 2,
     b'{"dataset_type": " 2 ", "dataset_tags": "object detection, mine", "datasetName": "d"}'),
    ({"datasetType": "x", "dataset_type": 3, "datasetTags": 5, "dataset_tags": "Image Classification"}, 3,
     b'{"datasetType": "x", "dataset_type": 3, "datasetTags": 5, "dataset_tags": "Image Classification"}'),
])
def test_add_dataset_checks_tags_then_posts(service, body, type_id, sent):
    c = logged_in(service)
    service.route("GET", CONFIG + f"dataset_tags_{type_id}", {"json": CATALOGUE})
    service.route("POST", DS + "/new", {"json": {"datasetId": 11}})
    assert c.add_dataset(body) == {"datasetId": 11}
    calls = [(r["method"], r["path"], r["body"]) for r in service.requests()[1:]]
    assert calls == [("GET", CONFIG + f"dataset_tags_{type_id}", b""), ("POST", DS + "/new", sent)]


@pytest.mark.parametrize("tags, catalogue, message", [
    ("pets,Image Classification", CATALOGUE, "The first tag must be a predefined ML tag for this type"),
    ("pets", CATALOGUE, "Tags must include at least one predefined ML tag for this type."),
    ("", CATALOGUE, "At least one tag is required."),
    ("Image Classification", [], "No predefined ML tags found for type_id=1 (system config dataset_tags_1)"),
])
def test_add_dataset_tag_refusals_create_nothing(service, tags, catalogue, message):
    c = logged_in(service)
    service.route("GET", CONFIG + "dataset_tags_1", {"json": catalogue})
    with pytest.raises(ValueError) as info:
        c.add_dataset(NewDataset("cats", 1, "info", tags))
    assert str(info.value).startswith(message)
    assert [r["path"] for r in service.requests()[1:]] == [CONFIG + "dataset_tags_1"]


def test_add_dataset_without_check_posts_only(service):
    c = logged_in(service)
    service.route("POST", DS + "/new", {"json": {"ok": True}})
    assert c.add_dataset({"datasetName": "x"}, False) == {"ok": True}
    assert [(r["method"], r["body"]) for r in service.requests()[1:]] == [("POST", b'{"datasetName": "x"}')]


# ---- the Python face ------------------------------------------------------------------

@pytest.mark.parametrize("name, signature, first_line", [
    ("list_datasets", "($self, page=None, size=None, order_by=None, order_keyword=None)",
     "List datasets for the current user (paginated, raw JSON dict)."),
    ("list_datasets_typed", "($self, page=None, size=None, order_by=None, order_keyword=None)",
     "List datasets as typed `Dataset` objects."),
    ("get_dataset_details", "($self, dataset_id=None, dataset_name=None)",
     "Get full metadata for a dataset by ID or name."),
    ("check_dataset_name_availability", "($self, dataset_name)",
     "Check whether a dataset name is available (`GET .../nameAvailability`)."),
    ("get_dataset_fields", "($self, dataset_id)", "Return the field/schema definition for a dataset."),
    ("filter_datasets",
     "($self, search=None, dataset_id=None, dataset_name=None, dataset_type=None, dataset_tags=None, "
     "dataset_status=None, publish_type=None, page=None, size=None, order_by=None, order_keyword=None, "
     "query_all=None, start_date=None, end_date=None, selected_version_id=None, selected_version_no=None)",
     "Filter / search datasets with rich query params."),
    ("add_dataset", "($self, dataset, check_tags=True)",
     "Create a dataset (`POST /data-micro-services/v2/datasets/new`)."),
    ("update_dataset", "($self, dataset_id, update)",
     "Update dataset metadata (`PUT /data-micro-services/v2/datasets/{dataset_id}`)."),
    ("delete_dataset", "($self, dataset_id, remark=None)", "Soft-delete a dataset (sets `datasetStatus = 0`)."),
    ("recover_datasets", "($self, dataset_ids)", "Recover soft-deleted datasets (`POST .../datasets/recover`)."),
    ("list_dataset_versions", "($self, dataset_id, version_availability=None)",
     "List all versions for a dataset, optionally filtered by `version_availability`."),
    ("get_dataset_version_details", "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None)",
     "Get dataset version details."),
    ("create_dataset_version", "($self, dataset_id, version)",
     "Create a new dataset version (accepts `NewDatasetVersion` or a plain dict)."),
    ("delete_dataset_version", "($self, dataset_id, version_no)",
     "Delete a specific dataset version by version number string."),
    ("recover_dataset_version", "($self, dataset_id, version_no)", "Recover a soft-deleted dataset version."),
    ("refresh_dataset_version", "($self, dataset_id, version_no)",
     "Patch-release / refresh a version (enqueues archive build on Velta \u2265 2.11)."),
    ("publish_dataset_version", "($self, dataset_id, version_no, publish_type)", "Publish a dataset version."),
])
def test_method_signatures(name, signature, first_line):
    method = getattr(VeltaVoxClient, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.splitlines()[0] == first_line
