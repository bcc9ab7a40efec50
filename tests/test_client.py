import contextlib
import inspect
import json
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

import velta_vox
from velta_vox import VeltaVoxClient

USER = {
    "userId": 7, "userName": "ada", "firstName": "Ada", "lastName": "L", "email": "ada@example.com",
    "userTypeId": 2, "orgId": 3, "userTypeDetails": {"userTypeId": 2, "userType": "admin"},
    "orgDetails": {"orgName": "Org", "orgId": 3}, "token": "tok-1", "tokenExpiryDate": "2030-01-01",
}
LOGIN = "/user-micro-services/v2/session/new"
LOGOUT = "/user-micro-services/v2/session"


def logged_in(service, user=USER):
    service.route("POST", LOGIN, {"json": user})
    client = VeltaVoxClient(service.url, "ada", "pw")
    client.connect()
    return client


def test_new_client_state():
    c = VeltaVoxClient("http://host/ ", "", "")
    assert c.get_token() is None
    assert c.is_authenticated() is False
    assert c.get_base_url() == "http://host/ "
    assert c.set_base_url("http://other") is None
    assert c.get_base_url() == "http://other"
    assert inspect.signature(VeltaVoxClient).parameters.keys() == {"base_url", "login_id", "passwd"}
    assert VeltaVoxClient.__module__ == "builtins"
    assert VeltaVoxClient.__doc__.startswith(
        "HTTP client for authentication and API calls to the Velta-Vox framework.")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((), {}, TypeError,
     "VeltaVoxClient.__new__() missing 3 required positional arguments: 'base_url', 'login_id', and 'passwd'"),
    (("u", "l"), {}, TypeError, "VeltaVoxClient.__new__() missing 1 required positional argument: 'passwd'"),
    (("u", "l", "p", "x"), {}, TypeError,
     "VeltaVoxClient.__new__() takes 3 positional arguments but 4 were given"),
    ((1, "l", "p"), {}, TypeError, "argument 'base_url': 'int' object cannot be converted to 'str'"),
    (("u", "l"), {"passwd": None}, TypeError,
     "argument 'passwd': 'NoneType' object cannot be converted to 'str'"),
    (("u", "l", "p"), {"base_url": "v"}, TypeError,
     "VeltaVoxClient.__new__() got multiple values for argument 'base_url'"),
    (("u", "l", "p"), {"token": "v"}, TypeError,
     "VeltaVoxClient.__new__() got an unexpected keyword argument 'token'"),
])
def test_constructor_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        VeltaVoxClient(*args, **kwargs)
    assert str(info.value) == message


def test_class_rules():
    c = VeltaVoxClient("http://h", "a", "b")
    with pytest.raises(AttributeError):
        c.anything = 1
    with pytest.raises(TypeError):
        type("Sub", (VeltaVoxClient,), {})
    with pytest.raises(TypeError, match="^No constructor defined for User$"):
        velta_vox.User()
    with pytest.raises(TypeError, match=r"get_token\(\) takes no arguments \(1 given\)"):
        c.get_token(1)
    with pytest.raises(TypeError, match=r"^argument 'new_url': 'int' object cannot be converted to 'str'$"):
        c.set_base_url(5)
    assert repr(c).startswith("<builtins.VeltaVoxClient object at ")
    assert c == c and c != VeltaVoxClient("http://h", "a", "b")


# Every type word a wrong-typed argument can be reported with, named as Python
# names the type. The int and float rows are CPython's own wording.
@pytest.mark.parametrize("call, message", [
    pytest.param(lambda c: VeltaVoxClient(123, "l", "p"),
                 "argument 'base_url': 'int' object cannot be converted to 'str'", id="str"),
    pytest.param(lambda c: VeltaVoxClient("u", "l", b"p"),
                 "argument 'passwd': 'bytes' object cannot be converted to 'str'", id="str-password"),
    pytest.param(lambda c: c.recover_dataset_entities(["e", 1]),
                 "argument 'dataset_entity_ids': 'int' object cannot be converted to 'str'", id="str-list-item"),
    pytest.param(lambda c: c.recover_datasets("12"),
                 "argument 'dataset_ids': 'str' object cannot be converted to 'list'", id="list-given-str"),
    pytest.param(lambda c: c.recover_datasets(12),
                 "argument 'dataset_ids': 'int' object cannot be converted to 'list'", id="list"),
    pytest.param(lambda c: c.filter_datasets(query_all="yes"),
                 "argument 'query_all': 'str' object cannot be converted to 'bool'", id="bool"),
    pytest.param(lambda c: velta_vox.DataLoaderHelper.make_tf_loader(c, [("dataset_id", 7)]),
                 "argument 'loader_kwargs': 'list' object cannot be converted to 'dict'", id="dict"),
    pytest.param(lambda c: velta_vox.RegexTokenizer([["a+", "a"]]),
                 "argument 'patterns_list': 'list' object cannot be converted to 'tuple'", id="tuple"),
    pytest.param(lambda c: velta_vox.VeltaDataLoader(c),
                 "argument 'dataset': 'VeltaVoxClient' object cannot be converted to 'VeltaDataset'", id="class"),
    pytest.param(lambda c: c.list_datasets(size="10"),
                 "argument 'size': 'str' object cannot be interpreted as an integer", id="int"),
    pytest.param(lambda c: c.wait_for_version_build_job("b", poll_interval_secs="1"),
                 "argument 'poll_interval_secs': must be real number, not str", id="float"),
])
def test_wrong_type_words_are_python_types(service, call, message):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(TypeError) as info:
        call(c)
    assert str(info.value) == message
    assert service.requests() == []


# ---- make_request and the error mapping ---------------------------------

HINT = (". Hint: call client.get_my_permissions(dataset_id=...) or "
        "has_permission('dataset.write', dataset_id=...).")
BUSY = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)"


@pytest.mark.parametrize("answer, exc, message", [
    ({"status": 404, "json": {"detail": "Dataset not found"}}, ValueError, "HTTP 404 Not Found: Dataset not found"),
    ({"status": 422, "json": {"detail": [{"loc": ["x"], "msg": "bad"}]}}, ValueError,
     'HTTP 422 Unprocessable Entity: [{"loc":["x"],"msg":"bad"}]'),
    ({"status": 400, "json": {"detail": None}}, ValueError, "HTTP 400 Bad Request: null"),
    ({"status": 400, "json": {"detail": 5}}, ValueError, "HTTP 400 Bad Request: 5"),
    ({"status": 401, "body": ""}, PermissionError, "HTTP 401 Unauthorized"),
    ({"status": 403, "body": "no way"}, PermissionError, "HTTP 403 Forbidden: no way" + HINT),
    ({"status": 409, "json": {"detail": "exists"}}, RuntimeError, "HTTP 409 Conflict: exists"),
    ({"status": 429, "body": "slow down", "headers": [["Retry-After", "3"]]}, RuntimeError,
     "HTTP 429 Too Many Requests: slow down" + BUSY),
    ({"status": 500, "body": "[1, 2]"}, ValueError, "HTTP 500 Internal Server Error: [1, 2]"),
    ({"status": 500, "body": '{"other": 1}'}, ValueError, 'HTTP 500 Internal Server Error: {"other": 1}'),
    ({"status": 599, "body": "odd"}, ValueError, "HTTP 599 <unknown status code>: odd"),
    ({"status": 404, "body": ' \n{"detail": "gone"}'}, ValueError, "HTTP 404 Not Found: gone"),
    ({"status": 400, "json": {"detail": '{"detail": "inner"}'}}, ValueError,
     'HTTP 400 Bad Request: {"detail": "inner"}'),
    ({"status": 404, "body": "caf\u00e9 \u20ac \U0001F600"}, ValueError, "HTTP 404 Not Found: caf\u00e9 \u20ac \U0001F600"),
    ({"status": 404, "body": "a\u0000b"}, ValueError, "HTTP 404 Not Found: a\u0000b"),
    ({"status": 404, "body_b64": "Yf9i"}, ValueError, "HTTP 404 Not Found: a\ufffdb"),
    ({"status": 404, "body_b64": "Y2Fm6Q==", "headers": [["Content-Type", "text/plain; charset=ISO-8859-1"]]},
     ValueError, "HTTP 404 Not Found: caf\u00e9"),
    ({"status": 204, "body": ""}, ValueError, "Failed to parse response: "),
    ({"status": 200, "body": "not json"}, ValueError, "Failed to parse response: "),
])
def test_error_mapping(service, answer, exc, message):
    service.route("GET", "/x", answer)
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(exc) as info:
        c.make_request("GET", "/x", None, None)
    assert type(info.value) is exc
    if message.startswith("Failed to parse response: "):
        assert str(info.value).startswith(message) and len(str(info.value)) > len(message)
    else:
        assert str(info.value) == message


def test_make_request_wire_format(service):
    service.route("PATCH", "/items/1", {"json": {"b": {"d": 1, "c": 2}, "a": [1.0, 18446744073709551615,
                                                                           18446744073709551616]}})
    c = VeltaVoxClient(service.url, "a", "b")
    out = c.make_request("patch", "/items/1", '{"k": "v"}', "tok")
    assert list(out) == ["a", "b"] and list(out["b"]) == ["c", "d"]
    assert isinstance(out["a"][0], float)
    assert out["a"][1] == 18446744073709551615 and isinstance(out["a"][2], float)
    req = service.last_request()
    assert req["method"] == "PATCH"
    assert req["body"] == b'{"k": "v"}'
    h = req["header_map"]
    assert h["authorization"] == "Bearer tok"
    assert h["accept"] == "application/json"
    assert h["content-type"] == "application/json"
    assert "user-agent" not in h and "expect" not in h and "cookie" not in h


def test_method_is_upper_cased_by_unicode_rules(service):
    # U+017F (long s) upper-cases to "S": the method is POST.
    service.route("POST", "/p", {"json": 1})
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("po\u017ft", "/p", None, None) == 1
    assert service.last_request()["method"] == "POST"


def test_get_without_body_or_token(service):
    service.route("GET", "/n", {"json": None})
    c = logged_in(service)
    assert c.make_request("GET", "/n", None, None) is None
    h = service.last_request()["header_map"]
    assert "authorization" not in h
    assert h["content-type"] == "application/json"


def test_unsupported_method_sends_nothing(service):
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(ValueError, match="^Unsupported HTTP method: HEAD$"):
        c.make_request("head", "/x", None, None)
    assert service.requests() == []


@pytest.mark.parametrize("base", ["127.0.0.1:1/api", "ftp://127.0.0.1/x", ""])
def test_bad_base_url_fails_before_io(service, base):
    c = VeltaVoxClient(base, "a", "b")
    with pytest.raises(ConnectionError, match="^Request failed: "):
        c.make_request("GET", "/x", None, None)


@pytest.mark.parametrize("token", ["a\r\nX-Injected: 1", "a\nb", "a\x00b"])
def test_token_with_control_characters_sends_nothing(service, token):
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(ConnectionError, match="^Request failed: "):
        c.make_request("GET", "/x", None, token)
    assert service.requests() == []


def test_text_path_segments_are_normalised(service):
    service.route("GET", "/a%20b/%C3%A9", {"json": 1}, query="q=x%20y")
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("GET", "/a b/\u00e9?q=x y", None, None) == 1


def test_redirects_nine_followed_tenth_fails(service):
    for i in range(9):
        service.route("GET", f"/r{i}", {"redirect": f"/r{i + 1}"})
    service.route("GET", "/r9", {"json": "end"})
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("GET", "/r0", None, None) == "end"
    service.route("GET", "/r9", {"redirect": "/r10"})
    service.route("GET", "/r10", {"json": "too far"})
    with pytest.raises(ConnectionError, match="^Request failed: "):
        c.make_request("GET", "/r0", None, None)


def test_authorization_dropped_across_ports(service):
    service.route("GET", "/hop", {"redirect": service.other_url + "/land"})
    service.route("GET", "/land", {"json": "ok"})
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("GET", "/hop", None, "secret") == "ok"
    first, second = service.requests()[-2:]
    assert first["header_map"]["authorization"] == "Bearer secret"
    assert second["port"] == service.other_port
    assert "authorization" not in second["header_map"]


def test_connection_reuse(service):
    service.route("GET", "/ping", {"json": 1})
    c = VeltaVoxClient(service.url, "a", "b")
    for _ in range(5):
        c.make_request("GET", "/ping", None, None)
    conns = {r["connection"] for r in service.requests()}
    assert len(conns) == 1


def test_unreachable_server_is_connection_error(service):
    c = VeltaVoxClient("http://127.0.0.1:9", "a", "b")
    with pytest.raises(ConnectionError) as info:
        c.make_request("GET", "/x", None, None)
    assert str(info.value).startswith("Request failed: ")
    assert "127.0.0.1" not in str(info.value) and ":9" not in str(info.value)


# ---- the base URL's host ---------------------------------------------------
# "{A}" stands for the service's port, "{B}" for the stranger's: a second
# service, in a process of its own, that no base URL names.

def with_ports(text, service, stranger):
    return text.replace("{A}", str(service.port)).replace("{B}", str(stranger.port))


def route_everything(*services):
    for s in services:
        s.route("GET", "/", {"json": "taken"}, prefix=True)


@pytest.mark.parametrize("base, endpoint, message", [
    ("http://127.0.0.1:{A}", "@127.0.0.1:{B}/steal", None),
    ("http://localhost", ".localhost:{B}/y", None),
    ("http://127.0.0.1", ":{B}/x", None),
    ("http://127.0.0.1:{A}", ":{B}/x", None),
    ("http://127.0.0.1:{A}", "x", None),
    ("https://velta.example.com", "x", None),
    ("http://127.0.0.1:{A}", "@127.0.0.1:{A}/x", None),  # the same host and port, with a user
    ("http://127.0.0.1", ":{B}/\u202egnp.exe\x1b[2J", None),
    # A base URL without a host, which the endpoint would supply.
    ("http:", "//127.0.0.1:{B}/x", "builder error: empty host"),
    # Base URLs the transport refuses whatever follows them, as before.
    ("http://bad host", "/x", "builder error: invalid domain character"),
    ("127.0.0.1:{B}", "/x", "builder error: relative URL without a base"),
])
def test_a_join_the_client_refuses_sends_nothing(service, stranger, base, endpoint, message):
    base, endpoint = (with_ports(t, service, stranger) for t in (base, endpoint))
    route_everything(service, stranger)
    c = VeltaVoxClient(base, "a", "b")
    with pytest.raises(ConnectionError) as info:
        c.make_request("GET", endpoint, None, "secret")
    shown = endpoint.replace("\u202e", "?").replace("\x1b", "?")
    assert str(info.value) == "Request failed: " + (
        message or f"the endpoint '{shown}' does not begin with \"/\": joined to the base URL it names another host")
    assert service.requests() == [] and stranger.requests() == []


@pytest.mark.parametrize("base, endpoint, line", [
    ("http://127.0.0.1:{A}/", "/x", "GET //x"),
    ("http://127.0.0.1:{A}/", "x", "GET /x"),
    ("http://127.0.0.1:{A}/api", "?q=1", "GET /api?q=1"),
    ("http://127.0.0.1:{A}/api/", "", "GET /api/"),
    ("http://127.0.0.1:{A}/api", "x/@127.0.0.1:{B}", "GET /apix/@127.0.0.1:{B}"),
    ("http://ada@127.0.0.1:{A}", "/x", "GET /x"),
])
def test_an_endpoint_that_stays_on_the_base_host_is_sent_as_joined(service, stranger, base, endpoint, line):
    base, endpoint, line = (with_ports(t, service, stranger) for t in (base, endpoint, line))
    route_everything(service, stranger)
    c = VeltaVoxClient(base, "a", "b")
    assert c.make_request("GET", endpoint, None, "secret") == "taken"
    req = service.last_request()
    assert (f"{req['method']} {req['target']}", req["port"]) == (line, service.port)
    assert req["header_map"]["authorization"] == "Bearer secret"
    assert stranger.requests() == []


def test_a_download_whose_base_url_has_no_host_sends_nothing(service, tmp_path):
    # "http:/" followed by the download's endpoint would name the host
    # "data-micro-services", and the session token would go there.
    c = logged_in(service)
    c.set_base_url("http:/")
    with pytest.raises(ConnectionError) as info:
        c.download_dataset_entity_file(4, "f", str(tmp_path / "new" / "x.bin"))
    assert str(info.value) == "Download failed: builder error: empty host"
    assert not (tmp_path / "new").exists()
    assert [r["path"] for r in service.requests()] == [LOGIN]


# ---- login session -------------------------------------------------------

def test_login_returns_sorted_dict_and_wipes_password(service):
    service.route("POST", LOGIN, {"json": USER})
    c = VeltaVoxClient(service.url, 'a"b\\c', 'p"w\\')
    info = c.connect()
    assert list(info) == ["email", "first_name", "last_name", "middle_name", "org_details", "org_id",
                          "profile_pic", "token", "token_expiry_date", "user_id", "user_name",
                          "user_type_details", "user_type_id"]
    assert info["org_details"] == {"org_id": 3, "org_name": "Org"}
    assert list(info["org_details"]) == ["org_id", "org_name"]
    assert list(info["user_type_details"]) == ["user_type", "user_type_id"]
    assert info["middle_name"] is None and info["token"] == "tok-1"
    req = service.last_request()
    assert json.loads(req["body"]) == {"loginId": 'a"b\\c', "passwd": 'p"w\\'}
    assert list(json.loads(req["body"])) == ["loginId", "passwd"]
    assert "authorization" not in req["header_map"]
    assert c.is_authenticated() and c.get_token() == "tok-1"
    with pytest.raises(ValueError, match=r"^Password unavailable \(cleared after login\)\. "
                                         r"Create a new VeltaVoxClient to reconnect\.$"):
        c.connect()
    assert len(service.requests()) == 1


def test_login_without_org_details(service):
    user = {k: v for k, v in USER.items() if k != "orgDetails"}
    service.route("POST", LOGIN, {"json": user})
    assert VeltaVoxClient(service.url, "a", "b").connect()["org_details"] is None


def test_failed_login_keeps_password(service):
    service.route("POST", LOGIN, {"status": 401, "body": "bad credentials"}, {"json": USER})
    c = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(ValueError, match=r"^Login failed \(HTTP 401 Unauthorized\): bad credentials$"):
        c.connect()
    assert not c.is_authenticated()
    c.connect()
    assert [json.loads(r["body"])["passwd"] for r in service.requests()] == ["pw", "pw"]


@pytest.mark.parametrize("answer", [
    {"status": 401, "body": "bad credentials", "truncate": 3},
    {"status": 500, "body": "x" * 100000, "truncate": 10},
])
def test_failed_login_whose_body_cannot_be_read(service, answer):
    # The body of a refused login that breaks off reads as an empty text.
    service.route("POST", LOGIN, answer, {"json": USER})
    c = VeltaVoxClient(service.url, "a", "pw")
    status = {401: "401 Unauthorized", 500: "500 Internal Server Error"}[answer["status"]]
    with pytest.raises(ValueError) as e:
        c.connect()
    assert str(e.value) == f"Login failed (HTTP {status}): "
    assert not c.is_authenticated()
    c.connect()  # the password was kept
    assert [json.loads(r["body"])["passwd"] for r in service.requests()] == ["pw", "pw"]


@pytest.mark.parametrize("body", [
    {k: v for k, v in USER.items() if k != "userId"},
    {**USER, "userId": "7"},
])
def test_unreadable_login_answer(service, body):
    service.route("POST", LOGIN, {"json": body})
    c = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(ValueError, match="^Failed to parse login response: "):
        c.connect()
    assert not c.is_authenticated()


@pytest.mark.parametrize("token", [', "token": "tok-1"', ""], ids=["with-token", "without-token"])
def test_login_answer_nested_too_deep_is_unreadable(service, token):
    # The answer's object is the first level; a member passed over counts too.
    deep = ('{"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}' + token + ', "x": ' +
            "[" * 128 + "]" * 128 + "}")
    service.route("POST", LOGIN, {"body": deep}, {"json": USER})
    c = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(ValueError) as e:
        c.connect()
    column = deep.index("[") + 128
    assert str(e.value) == f"Failed to parse login response: recursion limit exceeded at line 1 column {column}"
    assert not c.is_authenticated() and c.get_token() is None
    c.connect()  # the password was kept
    assert [json.loads(r["body"])["passwd"] for r in service.requests()] == ["pw", "pw"]


def test_login_answer_without_token_is_a_failed_login(service):
    service.route("POST", LOGIN, {"json": {k: v for k, v in USER.items() if k != "token"}}, {"json": USER})
    c = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(ValueError, match="^Missing bearer token in login response$"):
        c.connect()
    assert c.get_token() is None
    with pytest.raises(PermissionError, match=r"^Not logged in\. Call connect\(\) first\.$"):
        c.close()
    c.connect()  # the password was kept
    assert c.get_token() == "tok-1"


def test_logout_state_table(service):
    c = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(PermissionError, match=r"^Not logged in\. Call connect\(\) first\.$"):
        c.close()
    c = logged_in(service)
    service.route("DELETE", LOGOUT, {"status": 500, "body": "boom"}, {"json": {}})
    with pytest.raises(ValueError, match="^Failed to close session: HTTP 500 Internal Server Error$"):
        c.close()
    assert c.is_authenticated()
    assert c.close() is None
    req = service.last_request()
    assert req["method"] == "DELETE" and req["header_map"]["authorization"] == "Bearer tok-1"
    assert "content-type" not in req["header_map"] and req["body"] == b""
    assert not c.is_authenticated()
    with pytest.raises(PermissionError):
        c.close()
    with pytest.raises(ValueError, match="^Password unavailable"):
        c.connect()


@pytest.mark.parametrize("answer, error", [
    ({"status": 200, "body": "x" * 100000, "truncate": 10}, None),
    ({"status": 500, "body": "x" * 100000, "truncate": 10}, "Failed to close session: HTTP 500 Internal Server Error"),
])
def test_logout_is_decided_by_the_status_alone(service, answer, error):
    # The logout's body is never read: one that breaks off changes nothing.
    c = logged_in(service)
    service.route("DELETE", LOGOUT, answer)
    if error is None:
        assert c.close() is None
        assert not c.is_authenticated()
    else:
        with pytest.raises(ValueError) as e:
            c.close()
        assert str(e.value) == error
        assert c.is_authenticated()


def test_with_statement(service):
    service.route("POST", LOGIN, {"json": USER})
    service.route("DELETE", LOGOUT, {"status": 500})
    client = VeltaVoxClient(service.url, "a", "pw")
    with pytest.raises(KeyError):
        with client as bound:
            assert bound is client and client.is_authenticated()
            raise KeyError("inside")
    # The refused logout is silent, and the session stays.
    assert client.is_authenticated()
    assert client.__exit__(None, None, None) is False
    with pytest.raises(TypeError, match="missing 1 required positional argument: '_exc_tb'"):
        client.__exit__(None, None)


def test_borrow_conflicts_during_a_slow_login(service):
    # The service holds the login answer until the conflicts were checked.
    service.route("POST", LOGIN, {"json": USER, "hold": "login"})
    client = VeltaVoxClient(service.url, "a", "pw")
    t = threading.Thread(target=client.connect)
    t.start()
    try:
        assert service._call("GET", "/__control/held?name=login") == {"held": True}
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            client.get_token()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            client.set_base_url("http://x")
    finally:
        service._call("POST", "/__control/release", {"name": "login"})
        t.join()
    assert client.get_token() == "tok-1"


def test_released_client_sends_no_logout(service):
    c = logged_in(service)
    del c
    assert [r["method"] for r in service.requests()] == ["POST"]


@pytest.mark.parametrize("body, ok", [
    ("[" * 128 + "]" * 128, True),
    ("[" * 129 + "]" * 129, False),
    ("NaN", False),
    ('{"a": Infinity}', False),
    ("1e400", False),
    ('{"a": 1,}', False),
    ("[1] x", False),
    ('{"k": 1, "k": 2}', True),
])
def test_answer_reader_limits(service, body, ok):
    service.route("GET", "/j", {"body": body})
    c = VeltaVoxClient(service.url, "a", "b")
    if ok:
        out = c.make_request("GET", "/j", None, None)
        if isinstance(out, dict):
            assert out == {"k": 2}
    else:
        with pytest.raises(ValueError, match="^Failed to parse response: .+"):
            c.make_request("GET", "/j", None, None)


@pytest.mark.parametrize("var", ["HTTP_PROXY", "http_proxy", "ALL_PROXY"])
def test_proxy_from_environment(service, monkeypatch, var):
    # The second port plays the proxy: it receives the absolute-form request.
    monkeypatch.setenv(var, service.other_url)
    service.route("GET", "http://velta.invalid/x", {"json": "via proxy"})
    c = VeltaVoxClient("http://velta.invalid", "a", "b")
    assert c.make_request("GET", "/x", None, None) == "via proxy"
    assert service.last_request()["port"] == service.other_port
    monkeypatch.setenv("NO_PROXY", "velta.invalid")
    with pytest.raises(ConnectionError, match="^Request failed: "):
        c.make_request("GET", "/x", None, None)


def test_proxy_settings_are_read_for_every_request(service, monkeypatch):
    # Requests that succeed one after the other on one client: a setting of
    # the environment applies from the next request on, and so does its removal.
    service.route("GET", "/x", {"json": "direct"})
    service.route("GET", service.url + "/x", {"json": "via proxy"})
    c = VeltaVoxClient(service.url, "a", "b")
    steps = [({}, "direct"), ({"http_proxy": service.other_url}, "via proxy"),
             ({"http_proxy": service.other_url, "NO_PROXY": "127.0.0.1"}, "direct"),
             ({"http_proxy": service.other_url}, "via proxy"), ({}, "direct")]
    for env, expected in steps:
        for name in ("http_proxy", "NO_PROXY"):
            if name in env:
                monkeypatch.setenv(name, env[name])
            else:
                monkeypatch.delenv(name, raising=False)
        assert c.make_request("GET", "/x", None, None) == expected, env
        assert service.last_request()["port"] == (service.other_port if expected == "via proxy" else service.port)


@pytest.mark.parametrize("status, method, body", [
    (301, "GET", b""), (302, "GET", b""), (303, "GET", b""), (307, "POST", b'{"a": 1}'), (308, "POST", b'{"a": 1}'),
])
def test_redirected_post(service, status, method, body):
    service.route("POST", "/p", {"status": status, "redirect": "/q"})
    service.route(method, "/q", {"json": "landed"})
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("POST", "/p", '{"a": 1}', "t") == "landed"
    first, second = service.requests()
    assert (first["method"], first["body"]) == ("POST", b'{"a": 1}')
    assert (second["method"], second["body"]) == (method, body)


# ---- answers whose head never arrives whole --------------------------------------

# A bare socket server in a child process, for answers no HTTP server would
# send. It prints its port, then "accepted" for each request it has read.
RAW_SERVER = r'''
import random, socket, sys, time
mode = sys.argv[1]
FORBIDDEN = ("208", "400", "401", "403", "404", "409", "413", "429")
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
while True:
    port = random.randint(20000, 60000)
    if any(d in str(port) for d in FORBIDDEN):
        continue
    try:
        srv.bind(("127.0.0.1", port))
        break
    except OSError:
        pass
srv.listen(8)
print(port, flush=True)
held = []
while True:
    conn, _ = srv.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    print("accepted", flush=True)
    held.append(conn)
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    if mode == "silent":
        continue
    if mode == "status_then_drop":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
    elif mode == "long_header_line":
        conn.sendall(head + b"X-Long: " + b"a" * (2 << 20) + b"\r\nContent-Length: 2\r\n\r\n{}")
    elif mode == "many_header_lines":
        conn.sendall(head + b"X-H: v\r\n" * 100000 + b"Content-Length: 2\r\n\r\n{}")
    elif mode in ("15000_length_lines", "15000_other_lines"):
        line = b"Content-Length: 2\r\n" if mode == "15000_length_lines" else b"X-Length: 2\r\n"
        conn.sendall(head + line * 15000 + b"Content-Length: 2\r\n\r\n{}")
    elif mode == "body_then_drop":
        conn.sendall(head + b"Content-Length: 10\r\n\r\n{\"a\"")
    elif mode == "drip":
        conn.sendall(head + b"Content-Length: 100\r\n\r\n")
        for _ in range(100):
            conn.sendall(b" ")
            time.sleep(1)
        continue
    elif mode == "long_body_held":
        conn.sendall(head + b"Content-Length: 1000000000\r\n\r\n[1,")
        continue
    conn.shutdown(socket.SHUT_RDWR)
    conn.close()
'''


@contextlib.contextmanager
def raw_server(mode):
    proc = subprocess.Popen([sys.executable, "-c", RAW_SERVER, mode], stdout=subprocess.PIPE, text=True)
    try:
        yield f"http://127.0.0.1:{int(proc.stdout.readline())}", proc
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("mode, exc, prefix", [
    ("status_then_drop", ConnectionError, "Request failed: "),
    ("long_header_line", ConnectionError, "Request failed: "),
    ("many_header_lines", ConnectionError, "Request failed: "),
    # Only a body that fails after a whole head is an unreadable answer.
    ("body_then_drop", ValueError, "Failed to parse response: "),
])
def test_failure_while_the_head_arrives_is_a_request_failure(mode, exc, prefix):
    with raw_server(mode) as (url, _):
        c = VeltaVoxClient(url, "a", "b")
        with pytest.raises(Exception) as info:
            c.make_request("GET", "/x", None, None)
        assert type(info.value) is exc
        assert str(info.value).startswith(prefix) and len(str(info.value)) > len(prefix)
        with pytest.raises(Exception) as info:
            c.connect()
        expected = (ConnectionError, "Request failed: ") if exc is ConnectionError else (
            ValueError, "Failed to parse login response: ")
        assert (type(info.value), str(info.value)[:len(expected[1])]) == expected


def test_redirect_to_a_dead_port_is_a_request_failure(service):
    # The redirect's own head arrived whole, but it is no answer: the one it
    # points to never came.
    service.route("GET", "/hop", {"redirect": "http://127.0.0.1:9/gone"})
    c = VeltaVoxClient(service.url, "a", "b")
    with pytest.raises(ConnectionError, match="^Request failed: "):
        c.make_request("GET", "/hop", None, None)


# ---- answers whose Content-Length cannot frame the body ---------------------------

# One JSON body of exactly 100 bytes, which the fake service sends after the
# Content-Length lines of a row (in order) and then closes the connection:
# only a field that names that one length lets it through.
HUNDRED = "[" + "1," * 48 + "11]"
BAD_LENGTH = "Request failed: error sending request: invalid Content-Length: "
# The transport's own refusal of a length, before the line reaches the client.
REFUSED = "Request failed: error sending request: Weird server reply"


@pytest.mark.parametrize("lengths, exc, message", [
    (["100"], None, None),
    (["0000000000000000000000000000100"], None, None),
    (["100, 100"], None, None),
    (["100", "100"], None, None),
    # Beyond what the transport holds: not read as "no length", up to the close.
    (["100000000000000000000000"], ConnectionError, BAD_LENGTH + "100000000000000000000000"),
    (["0000000000000000000000000100000000000000000000000"], ConnectionError,
     BAD_LENGTH + "0000000000000000000000000100000000000000000000000"),
    (["9223372036854775808"], ConnectionError, BAD_LENGTH + "9223372036854775808"),
    (["9223372036854775807"], ValueError, "Failed to parse response: error reading body: Transferred a partial file"),
    # Two lengths, whichever comes last.
    (["100", "5"], ConnectionError, BAD_LENGTH + "100, 5"),
    (["5", "100"], ConnectionError, BAD_LENGTH + "5, 100"),
    (["100, 5"], ConnectionError, BAD_LENGTH + "100, 5"),
    # Not the number it starts with.
    (["100abc"], ConnectionError, BAD_LENGTH + "100abc"),
    (["+100"], ConnectionError, BAD_LENGTH + "+100"),
    (["1 00"], ConnectionError, BAD_LENGTH + "1 00"),
    (["-100"], ConnectionError, REFUSED),
    (["-100000000000000000000000"], ConnectionError, REFUSED),
    (["abc"], ConnectionError, REFUSED),
])
def test_content_length_that_cannot_frame_the_body(service, lengths, exc, message):
    *first, last = lengths
    service.route("GET", "/x", {"headers": [["Content-Length", v] for v in first], "announce": last, "body": HUNDRED})
    service.route("GET", "/ok", {"json": "fine"})
    c = VeltaVoxClient(service.url, "a", "b")
    if exc is None:
        assert c.make_request("GET", "/x", None, None) == json.loads(HUNDRED)
    else:
        with pytest.raises(Exception) as info:
            c.make_request("GET", "/x", None, None)
        assert (type(info.value), str(info.value)) == (exc, message)
    # The client goes on with a sound answer.
    assert c.make_request("GET", "/ok", None, None) == "fine"


def test_many_content_length_lines_cost_what_as_many_other_lines_cost():
    # Each line of the field is read once: 15,000 of them took seconds of
    # CPU (the interpreter lock held) when the joined field was read anew at
    # each line.
    cpu = {}
    for mode in ("15000_other_lines", "15000_length_lines"):
        with raw_server(mode) as (url, _):
            c = VeltaVoxClient(url, "a", "b")
            start = time.process_time()
            assert c.make_request("GET", "/x", None, None) == {}
            cpu[mode] = time.process_time() - start
    assert cpu["15000_length_lines"] <= max(5 * cpu["15000_other_lines"], 0.5), cpu


# ---- Ctrl-C during a call ----------------------------------------------------------

# How a child script imports the module: from the development build when
# the tests run against one, as this process does.
IMPORT_MODULE = '''build = os.environ.get("VELTA_VOX_BUILD")
if build:
    sys.path.insert(0, os.path.abspath(build))
from velta_vox import VeltaVoxClient'''

# The child runs `setup`, then the call; the parent sends SIGINT once the
# server has the call's request.
CHILD = r'''
import os, sys
{import_module}
c = VeltaVoxClient(sys.argv[1], "ada", "pw")
{setup}
print("calling", flush=True)
try:
    {call}
    print("returned", flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
'''

# The same with the call on a worker thread that the main thread waits for
# (sys.argv[2]: "thread" joins a threading.Thread, "executor" waits on a
# ThreadPoolExecutor's future). The main thread lets its KeyboardInterrupt
# through, once the worker's call ended too (the process would otherwise end
# before the worker can tell how its call ended).
WORKER_CHILD = r'''
import concurrent.futures, os, sys, threading
{import_module}
c = VeltaVoxClient(sys.argv[1], "ada", "pw")
{setup}
finished = threading.Event()
def work():
    try:
        {call}
        print("worker: returned", flush=True)
    except KeyboardInterrupt:
        print("worker: KeyboardInterrupt", flush=True)
    finally:
        finished.set()
print("calling", flush=True)
try:
    if sys.argv[2] == "thread":
        worker = threading.Thread(target=work)
        worker.start()
        worker.join()
    else:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            pool.submit(work).result()
    print("main: went on", flush=True)
except KeyboardInterrupt:
    finished.wait()
    raise
'''


def sigint_at_default():
    """The preexec_fn of a child that is sent SIGINT: it starts with SIGINT at
    its default (and not blocked), as a script run from a terminal does, even
    when this run was started with SIGINT ignored (a background job, nohup),
    which the child's Python would keep ignoring."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def interrupted_child(script, args, arrived, after_signal=None):
    """Runs `script` in a child process, sends it one SIGINT once it printed
    "calling" and `arrived()` says the server has the request, runs
    `after_signal(proc)` when given, and returns (the rest of stdout, stderr,
    exit status) once it ended; it must end within 10 s of the signal."""
    proc = subprocess.Popen([sys.executable, "-c", script, *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=sigint_at_default)
    try:
        assert proc.stdout.readline() == "calling\n", proc.stderr.read()
        assert arrived(), "the request never reached the server"
        assert proc.poll() is None, "the call ended before the interrupt: " + proc.stdout.read() + proc.stderr.read()
        proc.send_signal(signal.SIGINT)
        if after_signal:
            after_signal(proc)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            pytest.fail("the script did not end within 10 s of Ctrl-C")
        return out, err, proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()


def interrupt_call(url, call, arrived, setup=""):
    """Interrupts `call` on the main thread: it ends with KeyboardInterrupt."""
    out, err, _ = interrupted_child(CHILD.format(import_module=IMPORT_MODULE, setup=setup, call=call), [url], arrived)
    assert out == "KeyboardInterrupt\n", err


def interrupt_worker_call(url, runner, call, arrived, setup=""):
    """Interrupts `call` on a worker thread: the call ends with
    KeyboardInterrupt on the worker, and the main thread with an uncaught
    KeyboardInterrupt, as Python ends a script on Ctrl-C."""
    script = WORKER_CHILD.format(import_module=IMPORT_MODULE, setup=setup, call=call)
    out, err, status = interrupted_child(script, [url, runner], arrived)
    assert out == "worker: KeyboardInterrupt\n", err
    assert status != 0
    assert err.startswith("Traceback") and err.rstrip().endswith("\nKeyboardInterrupt"), err
    assert "Exception in thread" not in err, err


def arrived(service, path):
    """Waits until a request for `path` (with its query) reached the service."""
    return service._call("GET", "/__control/arrived?path=" + path)["arrived"]


def held(service, name):
    """Waits until a request is held under `name`."""
    return service._call("GET", "/__control/held?name=" + name) == {"held": True}


@pytest.mark.parametrize("mode", ["silent", "drip", "long_body_held"])
def test_ctrl_c_ends_a_request_that_holds_the_lock(mode):
    with raw_server(mode) as (url, server):
        interrupt_call(url, 'c.make_request("GET", "/x", None, None)', lambda: server.stdout.readline() == "accepted\n")


@pytest.mark.every_python
@pytest.mark.parametrize("runner", ["thread", "executor"])
def test_ctrl_c_ends_a_request_on_a_worker_thread(runner):
    with raw_server("silent") as (url, server):
        interrupt_worker_call(url, runner, 'c.make_request("GET", "/x", None, None)',
                              lambda: server.stdout.readline() == "accepted\n")


LOGIN_SETUP = "c.connect()"
DS = "/data-micro-services/v2/datasets"
BULK_UPLOAD = DS + "/datasetEntities/bulk/5"
JOB = DS + "/datasetEntities/bulk/jobs/j-1"


def test_ctrl_c_ends_a_streamed_upload_that_released_the_lock(service, tmp_path):
    service.route("POST", LOGIN, {"json": USER})
    service.route("POST", BULK_UPLOAD, {"hold": "bulk", "json": {"jobId": "j"}}, prefix=True)
    data = tmp_path / "rows.csv"
    data.write_text("a,b\n1,2\n")
    interrupt_call(service.url, f'c.bulk_upload_dataset_entities(5, {str(data)!r}, "csv", "m")',
                   lambda: held(service, "bulk"), LOGIN_SETUP)


def test_ctrl_c_ends_a_job_wait(service):
    service.route("POST", LOGIN, {"json": USER})
    service.route("GET", JOB, {"json": {"status": "running"}})
    interrupt_call(service.url, 'c.wait_for_bulk_upload_job(5, "j-1", poll_interval_secs=30)',
                   lambda: arrived(service, JOB), LOGIN_SETUP)
    assert len(service.requests()) == 2  # the login and one poll


# A worker's call that released the lock for its transfer, and one that
# sleeps between polls.
@pytest.mark.every_python
@pytest.mark.parametrize("runner, case", [("thread", "upload"), ("executor", "upload"),
                                          ("thread", "job wait"), ("executor", "job wait")])
def test_ctrl_c_ends_a_released_transfer_or_a_sleep_on_a_worker_thread(service, tmp_path, runner, case):
    service.route("POST", LOGIN, {"json": USER})
    if case == "upload":
        service.route("POST", BULK_UPLOAD, {"hold": "bulk", "json": {"jobId": "j"}}, prefix=True)
        data = tmp_path / "rows.csv"
        data.write_text("a,b\n1,2\n")
        call, wait = f'c.bulk_upload_dataset_entities(5, {str(data)!r}, "csv", "m")', lambda: held(service, "bulk")
    else:
        service.route("GET", JOB, {"json": {"status": "running"}})
        call, wait = 'c.wait_for_bulk_upload_job(5, "j-1", poll_interval_secs=30)', lambda: arrived(service, JOB)
    interrupt_worker_call(service.url, runner, call, wait, LOGIN_SETUP)
    if case == "job wait":
        assert len(service.requests()) == 2  # the login and one poll


def read_line(proc, timeout=10):
    """The child's next line of stdout, or what came of it in time; read byte
    by byte from the pipe, so that nothing after it is taken from
    communicate()."""
    line = b""
    deadline = time.monotonic() + timeout
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([proc.stdout], [], [], max(0, deadline - time.monotonic()))
        byte = os.read(proc.stdout.fileno(), 1) if ready else b""
        if not byte:
            break
        line += byte
    return line.decode()


def hold_never(service):
    """A fresh hold for one run: "/quick" answers at once, "/never" waits
    until released."""
    service.reset()
    service.route("POST", LOGIN, {"json": USER})
    service.route("GET", "/quick", {"json": {"a": [1, 2]}})
    service.route("GET", "/never", {"hold": "never", "json": {}})
    service.route("POST", BULK_UPLOAD, {"hold": "never", "json": {"jobId": "j"}}, prefix=True)


# A plain script: a worker thread whose call waits after it ran Python code
# (the lock went to the main thread and back before), the main thread in
# join(), no handling of KeyboardInterrupt. Each run is a process of its own,
# as the failure this guards against (an abort as the interpreter shut down)
# came in some runs only.
AFTER_EARLIER_WORK = ('c.make_request("GET", "/quick", None, None); time.sleep(0.3); '
                      'c.make_request("GET", "/never", None, None)')
PLAIN_WORKER_CHILD = r'''
import os, sys, threading, time
{import_module}
c = VeltaVoxClient(sys.argv[1], "ada", "pw")
{setup}
def work():
    {call}
worker = threading.Thread(target=work)
print("calling", flush=True)
worker.start()
worker.join()
'''


@pytest.mark.every_python
def test_ctrl_c_ends_a_plain_script_with_a_waiting_worker_on_every_run(service):
    script = PLAIN_WORKER_CHILD.format(import_module=IMPORT_MODULE, setup="", call=AFTER_EARLIER_WORK)
    for _ in range(20):
        hold_never(service)
        _, err, status = interrupted_child(script, [service.url], lambda: held(service, "never"))
        # Ended by the main thread's uncaught KeyboardInterrupt: Python ends
        # such a script by SIGINT (an abort would be SIGABRT); 3.13 exits with
        # status 1 instead when a thread's uncaught KeyboardInterrupt is
        # reported in the same moment, as it does for a plain Python thread
        # that raises one. The worker's own traceback, printed by threading's
        # hook, interleaves with the main thread's and may be cut short by the
        # interpreter's exit.
        assert status in (-signal.SIGINT, 1), (status, err)
        assert "KeyboardInterrupt" in err and "terminate called" not in err, err


# Eight threads that each make a quick call, pause, then make a call whose
# answer never comes; the main thread in join(). Ours keep the lock for those
# calls, so the threads start them one after the other as each earlier one
# ends. Its twin in plain Python (urllib) is ended by a first SIGINT in
# join() and a second one in threading's wait for the threads at exit.
BUSY_THREADS_CHILD = r'''
import os, sys, threading, time, urllib.request
{import_module}
url = sys.argv[1]
c = VeltaVoxClient(url, "ada", "pw")
go = threading.Event()
def work():
    go.wait()
    {quick}
    time.sleep(0.3)
    {never}
threads = [threading.Thread(target=work) for _ in range(8)]
for thread in threads:
    thread.start()
print("calling", flush=True)
go.set()
for thread in threads:
    thread.join()
'''
BUSY_THREADS_CALLS = {
    "velta_vox": ('c.make_request("GET", "/quick", None, None)', 'c.make_request("GET", "/never", None, None)'),
    "urllib": ('urllib.request.urlopen(url + "/quick").read()', 'urllib.request.urlopen(url + "/never").read()'),
}


def sigints_to_end(service, script):
    """How many SIGINTs, one every 1.5 s from the first held request on,
    end the script (12 at most)."""
    hold_never(service)
    proc = subprocess.Popen([sys.executable, "-c", script, service.url], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=sigint_at_default)
    try:
        assert proc.stdout.readline() == "calling\n", proc.stderr.read()
        assert held(service, "never"), "no call reached the server"
        for sent in range(1, 13):
            proc.send_signal(signal.SIGINT)
            try:
                _, err = proc.communicate(timeout=1.5)
            except subprocess.TimeoutExpired:
                continue
            assert "terminate called" not in err and proc.returncode != -signal.SIGABRT, err
            return sent
        pytest.fail("12 SIGINTs did not end the script")
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        service.reset()


@pytest.mark.every_python
def test_ctrl_c_ends_busy_threads_with_no_more_sigints_than_plain_python(service):
    needed = {name: sigints_to_end(service, BUSY_THREADS_CHILD.format(import_module=IMPORT_MODULE, quick=quick,
                                                                      never=never))
              for name, (quick, never) in BUSY_THREADS_CALLS.items()}
    assert needed["velta_vox"] <= needed["urllib"] <= 2, needed


# A Ctrl-C that the script survives (KeyboardInterrupt caught on the main
# thread) changes nothing for the calls after it: a worker's call still keeps
# the lock while it waits for its answer, so the main thread's exclusive call
# comes after it, and two workers' downloads into one folder come one after
# the other.
# The main thread's set_base_url beside a worker's call that waits for its
# answer (/slow), printed after `prefix`: "ok" when the call kept the lock
# while it waited, "Already borrowed" when it gave the lock up. The main
# thread waits, with the lock given up, until the request is at the server.
BESIDE_A_WORKER = r"""
def set_base_url_beside_a_worker(prefix):
    worker = threading.Thread(target=lambda: c.make_request("GET", "/slow", None, None))
    worker.start()
    urllib.request.urlopen(url + "/__control/arrived?path=/slow", timeout=30).read()
    try:
        c.set_base_url(url)
        print(prefix + "set_base_url: ok", flush=True)
    except RuntimeError as e:
        print(prefix + "set_base_url:", e, flush=True)
    worker.join()
"""
SURVIVED_CTRL_C_CHILD = r"""
import os, signal, sys, threading, time, urllib.request
{import_module}
url = sys.argv[1]
c = VeltaVoxClient(url, "ada", "pw")
""" + BESIDE_A_WORKER + r"""c.connect()
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    sys.exit("no KeyboardInterrupt")
except KeyboardInterrupt:
    print("caught", flush=True)

set_base_url_beside_a_worker("")

results = []
def download():
    try:
        c.download_dataset_version_archive(5, version_no="1.2")
        results.append("ok")
    except Exception as e:
        results.append(type(e).__name__ + ": " + str(e))
threads = [threading.Thread(target=download) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("downloads:", results, flush=True)
"""


@pytest.mark.every_python
def test_a_survived_ctrl_c_leaves_the_lock_rules_of_later_calls_as_they_were(service):
    from test_packages import MARKER, tree, zip_answer
    serve_archive(service, zip_answer({"a.txt": "a", "d/b.txt": "b"}, delay=0.5))
    service.route("GET", "/slow", {"json": {"a": 1}, "delay": 2})
    proc = subprocess.run([sys.executable, "-c", SURVIVED_CTRL_C_CHILD.format(import_module=IMPORT_MODULE),
                           service.url], capture_output=True, text=True, timeout=120, preexec_fn=sigint_at_default)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.splitlines() == ["caught", "set_base_url: ok", "downloads: ['ok', 'ok']"], proc.stderr
    assert tree(version_cache()) == {"a.txt": b"a", "d/": None, "d/b.txt": b"b", MARKER: b"ok"}


# While the main thread ends the script (threading's shutdown on), a
# worker's call gives the lock up for its transfer, so that the main thread's
# exit work goes on: here an exit function that releases the worker's held
# request, which it can do only while that request still waits. Its work
# beside that request runs as fast as the same work alone before (a call
# that gave the lock up only at its checks, every 100 ms for a moment, would
# slow it many times over).
ENDING_CHILD = r"""
import atexit, json, os, sys, threading, time, urllib.request
{import_module}
url = sys.argv[1]
c = VeltaVoxClient(url, "ada", "pw")

def work():
    start = time.perf_counter()
    total = 0
    for i in range(3_000_000):
        total += i % 7
    return time.perf_counter() - start
alone = min(work() for _ in range(3))

def release():
    urllib.request.urlopen(url + "/__control/held?name=end", timeout=30).read()
    beside = min(work() for _ in range(3))
    request = urllib.request.Request(url + "/__control/release", data=b'{{"name": "end"}}', method="POST")
    waiting = json.loads(urllib.request.urlopen(request, timeout=30).read())["waiting"]
    print("released a waiting call" if waiting else "the call had ended", flush=True)
    print(json.dumps({{"alone": alone, "beside": beside}}), flush=True)
atexit.register(release)

def work_at_the_end():
    while threading.main_thread().is_alive():  # until threading's shutdown began
        time.sleep(0.01)
    c.make_request("GET", "/end", None, None)
threading.Thread(target=work_at_the_end, daemon=True).start()
print("ending", flush=True)
"""


@pytest.mark.every_python
def test_a_worker_call_begun_while_the_script_ends_does_not_hold_the_main_thread_up(service):
    service.route("GET", "/end", {"hold": "end", "hold_timeout": 10, "json": {}})
    proc = subprocess.run([sys.executable, "-c", ENDING_CHILD.format(import_module=IMPORT_MODULE), service.url],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    *lines, times = proc.stdout.splitlines()
    assert lines == ["ending", "released a waiting call"], proc.stderr
    assert [r["path"] for r in service.requests()] == ["/end"]
    times = json.loads(times)
    assert times["beside"] < 3 * times["alone"] + 0.2, times


# A child forked while the main thread ends the script starts with the lock
# rules of a fresh process: its worker's call keeps the lock while it waits,
# so the child's main thread takes the client after it.
FORK_WHILE_ENDING_CHILD = r"""
import os, sys, threading, time, urllib.request, warnings
{import_module}
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
url = sys.argv[1]
c = VeltaVoxClient(url, "ada", "pw")
""" + BESIDE_A_WORKER + r"""
def fork_while_ending():
    while threading.main_thread().is_alive():  # until threading's shutdown began
        time.sleep(0.01)
    try:
        pid = os.fork()
    except RuntimeError as e:
        print("fork refused:", e, flush=True)
        return
    if pid == 0:
        set_base_url_beside_a_worker("child: ")
        os._exit(0)
    print("child status:", os.waitpid(pid, 0)[1], flush=True)
threading.Thread(target=fork_while_ending).start()
print("ending", flush=True)
"""


@pytest.mark.every_python
def test_a_child_forked_while_the_script_ends_keeps_the_lock_rules_of_a_fresh_process(service):
    service.route("GET", "/slow", {"json": {"a": 1}, "delay": 2})
    proc = subprocess.run([sys.executable, "-c", FORK_WHILE_ENDING_CHILD.format(import_module=IMPORT_MODULE),
                           service.url], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    if "fork refused:" in proc.stdout:  # Python 3.12 on, once the interpreter shuts down
        pytest.skip(proc.stdout.splitlines()[-1])
    assert proc.stdout.splitlines() == ["ending", "child: set_base_url: ok", "child status: 0"], proc.stderr


# The script's own SIGINT handler: it runs on the main thread while the
# worker's call waits (one that gave the lock up, one that keeps it), and
# the call goes on; a handler that ends the script ends it with its exit
# status, on every run. The held request is let go only once the handler
# printed its lines: a handler that sleeps (the lock given up) while the
# worker's call keeps the lock reaches its last line with the call still
# waiting, as the call gives the lock up until it saw the handler end (a
# call that took the SIGINT as settled once the handler had begun would keep
# the lock from the rest of the handler until the call's answer came).
OWN_HANDLER = """import signal
def handler(*args):
    print("handler", flush=True)
    {action}
signal.signal(signal.SIGINT, handler)
{setup}"""
HELD_REQUEST = 'c.make_request("GET", "/never", None, None)'


@pytest.mark.every_python
@pytest.mark.parametrize("child, call, action, handler_lines, runs", [
    (WORKER_CHILD, 'c.bulk_upload_dataset_entities(5, sys.argv[3], "csv", "m")', "pass", ["handler"], 1),
    (WORKER_CHILD, HELD_REQUEST, "pass", ["handler"], 1),
    (WORKER_CHILD, HELD_REQUEST, "time.sleep(0.3); print('handled', flush=True)", ["handler", "handled"], 1),
    (PLAIN_WORKER_CHILD, AFTER_EARLIER_WORK, "raise SystemExit(3)", ["handler"], 20),
], ids=["held upload", "held request", "handler sleeps while the call keeps the lock", "handler exits"])
def test_ctrl_c_under_the_scripts_own_handler_runs_it_and_the_worker_call_goes_on(service, tmp_path, child, call,
                                                                                    action, handler_lines, runs):
    data = tmp_path / "rows.csv"
    data.write_text("a,b\n1,2\n")
    setup = OWN_HANDLER.format(action=action, setup=LOGIN_SETUP if "bulk" in call else "")
    script = child.format(import_module=IMPORT_MODULE, setup="import time\n" + setup, call=call)

    def release(proc):
        for line in handler_lines:
            assert read_line(proc) == line + "\n", f"the handler did not print {line!r} while the call was held"
        time.sleep(0.3)  # the worker's waits check for interrupts meanwhile
        service._call("POST", "/__control/release", {"name": "never"})

    for _ in range(runs):
        hold_never(service)
        out, err, status = interrupted_child(script, [service.url, "thread", str(data)],
                                             lambda: held(service, "never"), release)
        if "SystemExit" in action:
            assert status == 3, (status, err)
        else:
            assert (out, status) == ("worker: returned\nmain: went on\n", 0), err


# The script's own SIGINT handler, set after the import, and one Ctrl-C while
# a worker's call waits for its answer: the call gives the main thread the
# lock only for the moment the handler needs, then keeps it as before the
# Ctrl-C, so the main thread's exclusive calls come after it. An audit hook
# counts the events the worker's call raises once the handler has ended:
# none, as in a call no SIGINT came in (no look at the main thread's stack,
# no Python code run).
OWN_HANDLER_CHILD = r"""
import os, signal, sys, threading, time
{import_module}
url = sys.argv[1]
c = VeltaVoxClient(url, "ada", "pw")
ran = []
def handler(*args):
    {handler}
    ran.append(1)
signal.signal(signal.SIGINT, handler)

state = {{"in_call": False, "handled": False}}
events = []
def audit(event, args):
    if state["in_call"] and state["handled"] and threading.current_thread() is worker:
        events.append(event)
sys.addaudithook(audit)

def work():
    state["in_call"] = True
    c.make_request("GET", "/slow", None, None)
    state["in_call"] = False
    print("worker: returned", flush=True)
worker = threading.Thread(target=work)
print("calling", flush=True)
worker.start()
while not ran:
    time.sleep(0.01)
print("handler", flush=True)
time.sleep(0.5)
state["handled"] = True
results = []
for _ in range(10):
    try:
        c.set_base_url(url)
        results.append("ok")
    except RuntimeError as e:
        results.append(str(e))
    time.sleep(0.05)
print("set_base_url:", results, flush=True)
worker.join()
print("worker's events after the handler:", events, flush=True)
"""


@pytest.mark.every_python
@pytest.mark.parametrize("handler", [
    "pass",
    # The handler gives the lock up on its way, for longer than the worker's
    # checks are apart: the worker's call lets it go on until it ended.
    "time.sleep(0.3); print('handled', file=sys.stderr, flush=True)",
])
def test_the_scripts_own_handler_leaves_the_rest_of_a_workers_call_as_it_was(service, handler):
    service.route("GET", "/slow", {"json": {"a": 1}, "delay": 4})
    script = OWN_HANDLER_CHILD.format(import_module=IMPORT_MODULE, handler=handler)
    out, err, status = interrupted_child(script, [service.url], lambda: arrived(service, "/slow"))
    assert status == 0, err
    assert out.splitlines() == ["handler", "worker: returned", "set_base_url: " + str(["ok"] * 10),
                                "worker's events after the handler: []"], err


def serve_archive(service, answer):
    service.route("POST", LOGIN, {"json": USER})
    service.route("GET", DS + "/filter", {"json": {"items": [{
        "datasetId": 5, "datasetName": "cats", "datasetType": 1, "datasetTypeInterp": "Image",
        "datasetShortInfo": "i", "datasetStatus": 1, "datasetStatusInterp": "Active", "datasetTags": "t",
        "publishType": 1, "createdOn": "c", "modifiedOn": "m"}]}})
    version = {"id": 7, "userId": 7, "datasetId": 5, "versionAvailability": 1, "versionNo": "1.2",
               "versionRemark": "r", "publishType": 0, "createdOn": "c", "modifiedOn": "m"}
    service.route("GET", DS + "/versions/5/1.2", {"json": version})
    service.route("POST", DS + "/versions/details/list", {"json": [version]})
    service.route("GET", DS + "/versions/archive/5/1.2", answer)


ARCHIVE_CALL = 'c.download_dataset_version_archive(5, version_no="1.2")'


def version_cache():
    return os.path.join(os.environ["HOME"], "cache", "velta-framework", "datasets", "cats_1.2")


def test_ctrl_c_during_an_archive_download_leaves_no_partial_cache(service):
    serve_archive(service, {"body": "x" * 100, "chunk_size": 1, "chunk_delay": 0.5})
    interrupt_call(service.url, ARCHIVE_CALL, lambda: arrived(service, DS + "/versions/archive/5/1.2"), LOGIN_SETUP)
    target = version_cache()
    assert os.path.isdir(target)
    assert os.listdir(target) == []  # no marker, no partial archive


def write_repeated_entry_zip(path, name, size, copies):
    """A zip archive of `copies` deflated entries of `size` zero bytes, all
    named `name`: long to extract, small on disk either way (each entry
    replaces the file the one before wrote)."""
    import struct
    import zlib
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    data = packer.compress(bytes(size)) + packer.flush()
    crc = zlib.crc32(bytes(size))
    fields = struct.pack("<HHHHHIIIHH", 20, 0, 8, 0, 0, crc, len(data), size, len(name), 0)
    local = b"PK\x03\x04" + fields + name.encode() + data
    central = b"".join(b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, i * len(local))
                       + name.encode() for i in range(copies))
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, copies, copies, len(central), copies * len(local), 0)
    with open(path, "wb") as f:
        for _ in range(copies):
            f.write(local)
        f.write(central + end)


def test_ctrl_c_during_an_extraction_leaves_no_marker_and_the_next_call_fills_again(service, tmp_path):
    from test_packages import MARKER, tree, zip_answer
    archive = tmp_path / "long.zip"
    write_repeated_entry_zip(archive, "big", 32 << 20, 128)  # 4 GiB written, 32 MiB at most on disk
    serve_archive(service, {"file": str(archive)})
    target = version_cache()

    def extracting():
        if not arrived(service, DS + "/versions/archive/5/1.2"):
            return False
        for _ in range(1000):  # the first entry appears once the download is whole
            if os.path.exists(os.path.join(target, "big")):
                return True
            time.sleep(0.01)
        return False

    interrupt_call(service.url, ARCHIVE_CALL, extracting, LOGIN_SETUP)
    assert not os.path.exists(os.path.join(target, MARKER))

    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({"a.txt": "a"}))
    logged_in(service).download_dataset_version_archive(5, version_no="1.2")
    assert tree(target) == {"a.txt": b"a", MARKER: b"ok"}


def test_ctrl_c_during_a_part_upload_keeps_the_checkpoint_for_a_resume(service, tmp_path):
    from test_artifact_upload import (DATA, U1, calls, checkpoint_path, checkpoint_text, session_routes)
    service.route("POST", LOGIN, {"json": USER})
    session_routes(service)
    service.route("PUT", "/store/2", {"hold": "part-2", "status": 200, "headers": [["ETag", '"e2"']]})
    artifact = tmp_path / "w.bin"
    artifact.write_bytes(DATA)
    interrupt_call(service.url, f'c.upload_model_artifact_session("m1", 7, {str(artifact)!r})',
                   lambda: held(service, "part-2"), LOGIN_SETUP)
    # Part 1 was accepted; the session was neither aborted nor completed.
    checkpoint = checkpoint_path(tmp_path / "cache", "m1", 7, artifact)
    assert checkpoint.read_text() == checkpoint_text(artifact, parts=[(1, "e1")])
    assert ("DELETE", U1) not in calls(service) and ("POST", U1 + "/complete") not in calls(service)

    service.reset()
    session_routes(service)
    service.route("GET", U1, {"json": {"status": "PENDING", "partSize": 4}})
    logged_in(service).upload_model_artifact_session("m1", 7, str(artifact))
    assert calls(service) == [("GET", U1), ("POST", U1 + "/part-urls"), ("PUT", "/store/2"), ("PUT", "/store/3"),
                              ("POST", U1 + "/complete")]
    assert not checkpoint.exists()


# ---- interpreter exit with a call in flight ------------------------------------------

# Every exit child notes the threads inside a call (or inside the Python code
# a call runs) with `with InCall():`. The shutdown ends a daemon thread where it
# asks for the lock, so one ended inside stays noted: AtExit's first line says
# that the interpreter had begun to shut down and how many were inside then,
# which shows that a run raced the shutdown as its test means it to.
IN_CALL = r"""
in_call = set()

class InCall:
    def __enter__(self):
        in_call.add(threading.get_ident())

    def __exit__(self, *exc):
        in_call.discard(threading.get_ident())
"""


def at_exit(*lines):
    """The end of an exit child: AtExit's __del__ runs `lines`, after the
    line that reports what was in flight (see IN_CALL), as the interpreter
    shuts down: the one reference to it is held by a module that only
    sys.modules holds, and the shutdown empties sys.modules (the daemon
    threads keep the script's own globals alive)."""
    lines = ('print("finalizing:", sys.is_finalizing(), "in calls:", len(in_call), flush=True)',) + lines
    body = "".join("        " + line + "\n" for line in lines)
    return ("\nimport types\nclass AtExit:\n    def __del__(self):\n" + body +
            "\nsys.modules[\"at_exit\"] = types.ModuleType(\"at_exit\")\nsys.modules[\"at_exit\"].held = AtExit()\n"
            "print(\"exiting\", flush=True)\n")


def assert_ended_with_calls_in_flight(proc):
    """The exit child ended well, with a call in flight as the interpreter
    shut down (see IN_CALL)."""
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == "exiting", proc.stdout + proc.stderr
    words = lines[1].split()
    assert words[:4] == ["finalizing:", "True", "in", "calls:"] and int(words[4]) >= 1, proc.stdout


# A daemon thread is inside a call that gave up the interpreter lock when the
# script ends. While the interpreter shuts down, AtExit lets the held answer
# come and gives up the lock for a while, so the thread wants it back then.
EXIT_CHILD = r'''
import os, socket, sys, threading, time, urllib.parse, urllib.request
{import_module}
''' + IN_CALL + r'''
url, data = sys.argv[1], sys.argv[2]
c = VeltaVoxClient(url, "ada", "pw")
called_back = threading.Event()

def progress(*args):
    called_back.set()
    time.sleep(1)  # gives up the lock, and wants it back once the script has ended

def control(path):
    return urllib.request.urlopen(url + "/__control/" + path, timeout=30).read()

# Connected now: at exit, nothing can be imported or looked up any more.
release = socket.create_connection((urllib.parse.urlsplit(url).hostname, urllib.parse.urlsplit(url).port))
RELEASE = b'POST /__control/release HTTP/1.1\r\nHost: x\r\nContent-Length: 16\r\n\r\n{{"name": "held"}}'

{setup}
def work():
    with InCall():
        {call}
threading.Thread(target=work, daemon=True).start()
{wait}
''' + at_exit("release.sendall(RELEASE)", "release.recv(4096)", "time.sleep(2)")
HELD = 'assert control("held?name=held") == b\'{"held": true}\''
BULK = 'c.bulk_upload_dataset_entities(5, data, "csv", "m"{})'


@pytest.mark.every_python
@pytest.mark.parametrize("setup, call, wait, held", [
    ("", "c.connect()", HELD, "login"),
    (LOGIN_SETUP, BULK.format(""), HELD, "bulk"),
    (LOGIN_SETUP, BULK.format(", on_upload_progress=progress"), "assert called_back.wait(30)", None),
], ids=["login", "bulk upload", "bulk upload progress"])
def test_exit_with_a_lock_releasing_call_in_a_daemon_thread(service, tmp_path, setup, call, wait, held):
    service.route("POST", LOGIN, {"json": USER, **({"hold": "held"} if held == "login" else {})})
    service.route("POST", DS + "/datasetEntities/bulk/5",
                  {"json": {"jobId": "j"}, **({"hold": "held"} if held == "bulk" else {})}, prefix=True)
    data = tmp_path / "rows.csv"
    data.write_text("a,b\n1,2\n")
    script = EXIT_CHILD.format(import_module=IMPORT_MODULE, setup=setup, call=call, wait=wait)
    proc = subprocess.run([sys.executable, "-c", script, service.url, str(data)],
                          capture_output=True, text=True, timeout=120)
    assert_ended_with_calls_in_flight(proc)


# Daemon threads in calls when the script ends: one keeps the lock for its
# calls (requests), four give it up for their transfers (logins). The
# script's last exit work keeps the lock for a while (a sum in C), so the
# transfers end and want the lock back as the interpreter shuts down; then
# AtExit gives the lock up (see EXIT_CHILD).
DAEMON_CALLS_CHILD = r'''
import atexit, os, sys, threading, time
{import_module}
''' + IN_CALL + r'''
c = VeltaVoxClient(sys.argv[1], "ada", "pw")

def requests():
    while True:
        with InCall():
            c.make_request("GET", "/quick", None, None)

def logins():
    own = VeltaVoxClient(sys.argv[1], "ada", "pw")
    while True:
        try:
            with InCall():
                own.connect()
        except ValueError:
            pass

for target in (requests, logins, logins, logins, logins):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.3)
atexit.register(lambda: sum(range(10_000_000)))
''' + at_exit("time.sleep(0.2)")


@pytest.mark.every_python
def test_exit_with_daemon_threads_in_calls_on_every_run(service):
    service.route("GET", "/quick", {"json": {"a": [1, 2, 3]}})
    service.route("POST", LOGIN, {"status": 500, "json": {"detail": "busy"}})
    script = DAEMON_CALLS_CHILD.format(import_module=IMPORT_MODULE)
    for _ in range(20):
        proc = subprocess.run([sys.executable, "-c", script, service.url], capture_output=True, text=True, timeout=60)
        assert_ended_with_calls_in_flight(proc)


# Daemon threads in calls that run Python code when the script ends: the
# conversion of an argument through json.dumps (here its pure-Python
# encoder), a caller's own sequence, a job wait's callback. Inside these calls
# a thread gives the lock up only in that code, so the shutdown ends it
# there, once AtExit gives the lock up; nothing of the call may touch a
# Python object on its way out.
PYTHON_CODE_CHILD = r'''
import os, sys, threading, time
{import_module}
''' + IN_CALL + r'''
c = VeltaVoxClient(sys.argv[1], "ada", "pw")
{setup}

def work():
    while True:
        try:
            with InCall():
                {call}
        except Exception:
            pass

for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
''' + at_exit("time.sleep(0.2)")
JSON_DUMPS = """
__import__("json").encoder.c_make_encoder = None  # the script holds no reference to the module
PAYLOAD = {"a": list(range(2000)), "n": [{"k": i} for i in range(200)]}
"""
OWN_SEQUENCE = """
class Ids:
    def __len__(self):
        return 2000
    def __getitem__(self, i):
        if i == 2000:
            raise IndexError(i)
        return i
"""
JOB_CALLBACK = """
c.connect()
def progress(job):
    for _ in range(100_000):
        pass
"""


# A process that made a subinterpreter: the interpreter's own check of the
# lock then says yes on every thread, an ended one included.
SUBINTERPRETER = """
try:
    import _testcapi
    _testcapi.run_in_subinterp("pass")
except ImportError:
    interpreters = __import__("_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters")
    interpreters.destroy(interpreters.create())
"""


@pytest.mark.every_python
@pytest.mark.parametrize("setup, call", [
    (JSON_DUMPS, 'c.update_model("m1", PAYLOAD)'),
    (OWN_SEQUENCE, "c.recover_datasets(Ids())"),
    (JOB_CALLBACK, 'c.wait_for_bulk_upload_job(5, "j-1", poll_interval_secs=0.2, on_progress=progress)'),
    (SUBINTERPRETER + JSON_DUMPS, 'c.update_model("m1", PAYLOAD)'),
], ids=["json.dumps", "own sequence", "job wait callback", "json.dumps after a subinterpreter"])
def test_exit_with_daemon_threads_in_python_code_that_their_calls_run_on_every_run(service, setup, call):
    service.route("POST", LOGIN, {"json": USER})
    service.route("GET", JOB, {"json": {"status": "running"}})
    script = PYTHON_CODE_CHILD.format(import_module=IMPORT_MODULE, setup=setup, call=call)
    for _ in range(20):
        proc = subprocess.run([sys.executable, "-c", script, service.url], capture_output=True, text=True, timeout=60)
        assert_ended_with_calls_in_flight(proc)


# Thread-bound transforms made on the main thread and dropped by daemon
# threads as the script ends: each drop is reported as unraisable (Python
# code: the hook writes to stderr), and the shutdown ends threads inside
# those reports.
DROPPED_TRANSFORMS_CHILD = r"""
import os, sys, threading, time
build = os.environ.get("VELTA_VOX_BUILD")
if build:
    sys.path.insert(0, os.path.abspath(build))
import velta_vox
OBJS = [getattr(velta_vox, name)(*args) for name, args in
        [("RandomHorizontalFlip", (0.5, 1)), ("RandomVerticalFlip", (0.5, 1)), ("RandomCrop", (2, 2, 1))]
        for _ in range(20000)]
def work():
    while True:
        try:
            OBJS.pop()
        except Exception:
            pass
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""


@pytest.mark.every_python
def test_exit_with_thread_bound_transforms_dropped_by_daemon_threads_on_every_run():
    for _ in range(20):
        proc = subprocess.run([sys.executable, "-c", DROPPED_TRANSFORMS_CHILD], capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
        assert "is unsendable, but is being dropped on another thread" in proc.stderr
        assert "terminate called" not in proc.stderr


# ---- fork() after requests ----------------------------------------------------------

def test_forked_child_keeps_off_the_parents_connections(service):
    # Both processes use the client at once; a connection they shared would
    # mix their requests and answers.
    service.route("GET", "/p", {"json": "parent"})
    service.route("GET", "/c", {"json": "child"})
    c = VeltaVoxClient(service.url, "a", "b")
    assert c.make_request("GET", "/p", None, None) == "parent"
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        answers = []
        try:
            for _ in range(50):
                try:
                    answers.append(c.make_request("GET", "/c", None, None))
                except Exception as e:
                    answers.append(repr(e))
            os.write(write_end, json.dumps(answers).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    parent = []
    for _ in range(50):
        try:
            parent.append(c.make_request("GET", "/p", None, None))
        except Exception as e:
            parent.append(repr(e))
    with os.fdopen(read_end, "rb") as f:
        child = json.loads(f.read())
    assert os.waitpid(pid, 0)[1] == 0
    assert (parent, child) == (["parent"] * 50, ["child"] * 50)
    connections = {}
    for r in service.requests():
        connections.setdefault(r["path"], set()).add(r["connection"])
    assert not connections["/p"] & connections["/c"]
    assert c.make_request("GET", "/p", None, None) == "parent"
