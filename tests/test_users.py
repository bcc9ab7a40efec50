import pytest

import velta_vox
from velta_vox import VeltaVoxClient

from test_client import USER, logged_in

PERMS = "/user-micro-services/v2/users/me/permissions"
CONFIG = "/user-micro-services/v2/system/config/"
NOT_AUTH = r"^Not authenticated\. Call connect\(\) first\.$"


def test_profile_is_an_opaque_user(service):
    c = logged_in(service)
    service.route("GET", "/user-micro-services/v2/users/me", {"json": {**USER, "extra": [1, 2]}})
    user = c.get_user_profile()
    assert type(user) is velta_vox.User
    assert [a for a in dir(user) if not a.startswith("__")] == []
    assert service.last_request()["header_map"]["authorization"] == "Bearer tok-1"
    assert c.get_token() == "tok-1"


def test_profile_missing_nested_record(service):
    c = logged_in(service)
    service.route("GET", "/user-micro-services/v2/users/me",
                  {"json": {k: v for k, v in USER.items() if k != "userTypeDetails"}})
    with pytest.raises(ValueError, match=r"^Failed to decode user profile: missing field `userTypeDetails`$"):
        c.get_user_profile()


@pytest.mark.parametrize("args, kwargs, query", [
    ((), {}, ""),
    ((5,), {}, "?dataset_id=5"),
    ((), {"org_id": 3}, "?org_id=3"),
    ((5, 3), {}, "?dataset_id=5&org_id=3"),
    ((-1,), {}, "?dataset_id=-1"),
    ((0, None), {}, "?dataset_id=0"),
])
def test_permission_queries(service, args, kwargs, query):
    c = logged_in(service)
    service.route("GET", PERMS, {"json": ["dataset.read"]})
    assert c.get_my_permissions(*args, **kwargs) == ["dataset.read"]
    assert service.last_request()["path"] == PERMS + query


@pytest.mark.parametrize("answer, code, expected", [
    (["dataset.read", "dataset.write"], "dataset.write", True),
    ([{"code": "dataset.read"}, {"permissionCode": "dataset.write"}], "dataset.write", True),
    ({"groups": [{"permission": {"code": "x.dataset.write"}}]}, "dataset.write", True),
    ({"dataset.write": True}, "dataset.write", False),
    ([], "dataset.write", False),
    ({}, "dataset.write", False),
    (["overwrite"], "write", True),
    (["dataset.write"], "Dataset.Write", False),
    (["dataset.writer"], "dataset.write", False),
    (["dataset.write"], "  dataset.write\u00a0", True),
    (["dataset.write"], "   ", False),
    ({"code": "a", "permissionCode": "dataset.write"}, "dataset.write", True),
    ([1, None, True, 2.5], "1", False),
])
def test_has_permission(service, answer, code, expected):
    c = logged_in(service)
    service.route("GET", PERMS, {"json": answer})
    assert c.has_permission(code) is expected
    assert service.last_request()["path"] == PERMS


def test_permission_argument_errors_and_session(service):
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(PermissionError, match=NOT_AUTH):
        c.has_permission("dataset.write")
    with pytest.raises(OverflowError):
        c.get_my_permissions(2 ** 31)
    with pytest.raises(TypeError, match="^argument 'code': 'int' object cannot be converted to 'str'$"):
        c.has_permission(5)
    with pytest.raises(TypeError, match="^argument 'dataset_id': 'str' object cannot be interpreted as an integer$"):
        c.get_my_permissions("5")
    assert service.requests() == []


def test_system_config_tag_is_trimmed_not_encoded(service):
    c = logged_in(service)
    service.route("GET", CONFIG + "dataset_type", {"json": [{"id": 1}]})
    assert c.get_system_config("  dataset_type \t") == [{"id": 1}]
    service.route("GET", CONFIG, {"json": {"all": True}})
    assert c.get_system_config("   ") == {"all": True}
    assert service.last_request()["path"] == CONFIG


def test_predefined_ml_tags_catalogue(service):
    c = logged_in(service)
    rows = [
        {"displayValue": "  Image Classification "},
        {"display_value": "Object Detection"},
        {"displayValue": ""},
        {"displayValue": None, "display_value": "Skipped"},
        {"other": 1},
        "bare text",
        7,
        {"displayValue": "Object Detection"},
    ]
    service.route("GET", CONFIG + "dataset_tags_1", {"json": rows})
    assert c.list_predefined_ml_tags(1) == ["Image Classification", "Object Detection", "Object Detection"]
    service.route("GET", CONFIG + "dataset_tags_2", {"json": {"items": []}})
    with pytest.raises(TypeError, match="^system config response must be a list$"):
        c.list_predefined_ml_tags(2)
    service.route("GET", CONFIG + "dataset_tags_3", {"json": []})
    assert c.list_predefined_ml_tags(3) == []
    service.route("GET", CONFIG + "dataset_tags_4", {"status": 404, "json": {"detail": "nope"}})
    with pytest.raises(ValueError, match="^HTTP 404 Not Found: nope$"):
        c.list_predefined_ml_tags(4)


def test_predefined_ml_tags_checks_type_first(service):
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(ValueError, match="^type_id must be a positive dataset_type / model_type id$"):
        c.list_predefined_ml_tags(0)
    with pytest.raises(PermissionError, match=NOT_AUTH):
        c.list_predefined_ml_tags(1)
    with pytest.raises(PermissionError, match=NOT_AUTH):
        c.get_system_config("x")
    assert service.requests() == []
