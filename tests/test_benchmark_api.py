import inspect
import os

import pytest

from velta_vox import VeltaVoxClient

from test_client import logged_in

B = "/model-micro-services/v2/benchmarks"
LIST = B + "?page=0&size=10&orderBy=modifiedOn&order=DESC"
NOT_AUTH = "Not authenticated. Call connect() first."
REMARK_LENGTH = "message must be 1\u20134000 characters"
ANSWER = {"z": [1, "\u00e9", None], "a": {"y": 2.5, "b": True}}


# ---- every row: method, path, body ------------------------------------------------

REQUESTS = [
    # benchmarks and the search
    (lambda c: c.list_benchmarks(), "GET", LIST, None),
    (lambda c: c.filter_benchmarks(), "GET", LIST, None),
    (lambda c: c.filter_benchmarks(page=-3), "GET", LIST, None),
    (lambda c: c.filter_benchmarks(page=0), "GET", LIST, None),
    (lambda c: c.filter_benchmarks(page=2, size=0), "GET", B + "?page=2&size=0&orderBy=modifiedOn&order=DESC", None),
    (lambda c: c.filter_benchmarks(size=-5), "GET", B + "?page=0&size=-5&orderBy=modifiedOn&order=DESC", None),
    (lambda c: c.filter_benchmarks(order="desc", order_by="created On"), "GET",
     B + "?page=0&size=10&orderBy=created%20On&order=desc", None),
    (lambda c: c.filter_benchmarks(user_id=7, model_type=2), "GET", LIST + "&mlModelType=2&userId=7", None),
    (lambda c: c.filter_benchmarks(start_date="2024-01-02 10:30", benchmark_id=""), "GET",
     LIST + "&benchmarkId=&startDate=2024-01-02%2010%3A30", None),
    (lambda c: c.filter_benchmarks("a b/c", "m\u00e9", 1, 2, 3, 4, 5, 6, 7, "s", "e~._-", "x", "ASC", 3, 20), "GET",
     B + "?page=3&size=20&orderBy=x&order=ASC&benchmarkId=a%20b%2Fc&mlModelId=m%C3%A9&mlModelType=1&datasetId=2"
     "&datasetVersionId=3&mlmodelVersionId=4&benchmarkStatus=5&userId=6&reportId=7&startDate=s&endDate=e~._-", None),
    (lambda c: c.filter_benchmarks(dataset_id=-1), "GET", LIST + "&datasetId=-1", None),
    (lambda c: c.create_benchmark({"b": 1, "a": "\u00e9"}), "POST", B, b'{"b": 1, "a": "\\u00e9"}'),
    (lambda c: c.create_benchmark(None), "POST", B, b"null"),
    (lambda c: c.create_benchmark("text"), "POST", B, b'"text"'),
    (lambda c: c.update_benchmark("b-1", [1, 2.5, True]), "PUT", B + "/b-1", b"[1, 2.5, true]"),
    (lambda c: c.delete_benchmark("b-1"), "DELETE", B + "/b-1", None),
    (lambda c: c.delete_benchmark("a b/c"), "DELETE", B + "/a%20b/c", None),
    # remarks
    (lambda c: c.add_benchmark_remark("b-1", 'say "hi" \u00e9\n'), "POST", B + "/b-1/remarks",
     '{"msg":"say \\"hi\\" \u00e9\\n"}'.encode()),
    (lambda c: c.list_benchmark_remarks("b-1"), "GET", B + "/b-1/remarks", None),
    # experts and the evaluation dataset
    (lambda c: c.assign_benchmark_expert("b-1", 9), "POST", B + "/management/b-1/9", None),
    (lambda c: c.respond_to_benchmark_expert_request("b-1", True), "POST", B + "/management/expert/b-1/2", None),
    (lambda c: c.respond_to_benchmark_expert_request("b-1", accept=False), "POST",
     B + "/management/expert/b-1/0", None),
    (lambda c: c.propose_benchmark_dataset("b-1", 4, -5), "POST", B + "/management/expert/b-1/4/-5", None),
    (lambda c: c.confirm_benchmark_dataset("b-1"), "POST", B + "/management/expert/b-1/dataset/confirm", None),
    (lambda c: c.reject_benchmark_dataset("b-1"), "POST", B + "/management/expert/b-1/dataset/reject-proposal",
     None),
    (lambda c: c.get_benchmark_dataset_attachments(4, 5), "GET", B + "/datasets/attachments/4/5", None),
    # reviews: the expert id comes first
    (lambda c: c.get_benchmark_review("b-1", 9), "GET", B + "/review/9/b-1", None),
    (lambda c: c.save_benchmark_review("b-1", 9, {"reviews": {}, "finalScore": 1.5}), "PUT", B + "/review/9/b-1",
     b'{"reviews": {}, "finalScore": 1.5}'),
    (lambda c: c.finalize_benchmark_review(expert_id=9, benchmark_id="b-1"), "POST", B + "/review/9/b-1", None),
    # reports, progress, inference results
    (lambda c: c.get_benchmark_report("b-1"), "GET", B + "/report/b-1", None),
    (lambda c: c.regenerate_benchmark_report("b-1"), "PATCH", B + "/review/report/b-1", None),
    (lambda c: c.get_benchmark_flow_schema(), "GET", B + "/flow-schema", None),
    (lambda c: c.complete_benchmark_inference("b-1", 12), "POST", B + "/inferences/b-1/12", None),
]


@pytest.mark.parametrize("call, method, path, body", REQUESTS)
def test_request_sent_and_answer_returned(service, call, method, path, body):
    c = logged_in(service)
    service.route(method, path.partition("?")[0], {"json": ANSWER})
    result = call(c)
    assert result == ANSWER
    assert list(result) == ["a", "z"]
    r = service.last_request()
    assert (r["method"], r["path"], r["body"]) == (method, path, body or b"")
    assert r["header_map"]["authorization"] == "Bearer tok-1"
    assert r["header_map"]["accept"] == "application/json"
    assert r["header_map"]["content-type"] == "application/json"
    assert len(service.requests()) == 2


def test_no_session_sends_nothing(service):
    c = VeltaVoxClient(service.url, "ada", "pw")
    calls = [call for call, *_ in REQUESTS] + [lambda c: c.download_benchmark_report("b-1", "r.pdf")]
    for call in calls:
        with pytest.raises(PermissionError, match="^Not authenticated. Call connect\\(\\) first.$"):
            call(c)
    assert service.requests() == []


@pytest.mark.parametrize("status, answer, exc, message", [
    (404, {"json": {"detail": "no benchmark"}}, ValueError, "HTTP 404 Not Found: no benchmark"),
    (403, {"json": {"detail": "nope"}}, PermissionError, "HTTP 403 Forbidden: nope"),
    (409, {"json": {"detail": "closed"}}, RuntimeError, "HTTP 409 Conflict: closed"),
    (200, {"body": ""}, ValueError, "Failed to parse response: "),
])
def test_failed_answers_pass_through(service, status, answer, exc, message):
    c = logged_in(service)
    service.route("POST", B + "/b-1/remarks", {"status": status, **answer})
    with pytest.raises(exc) as info:
        c.add_benchmark_remark("b-1", "hello")
    assert str(info.value).startswith(message)


# ---- checks made before the session is asked for ----------------------------------

class NotJson:
    pass


@pytest.mark.parametrize("call, exc, message", [
    (lambda c: c.add_benchmark_remark("b-1", ""), ValueError, REMARK_LENGTH),
    (lambda c: c.add_benchmark_remark("b-1", "x" * 4001), ValueError, REMARK_LENGTH),
    (lambda c: c.download_benchmark_report("b-1", "r.pdf", "RU"), ValueError, "lang must be 'en' or 'ru'"),
    (lambda c: c.download_benchmark_report("b-1", "r.pdf", ""), ValueError, "lang must be 'en' or 'ru'"),
    (lambda c: c.create_benchmark({"s": {1}}), TypeError, "Object of type set is not JSON serializable"),
    (lambda c: c.save_benchmark_review("b-1", 9, NotJson()), TypeError,
     "Object of type NotJson is not JSON serializable"),
    (lambda c: c.assign_benchmark_expert("b-1", 2 ** 31), OverflowError, None),
    (lambda c: c.filter_benchmarks(page="1"), TypeError, "argument 'page'"),
    (lambda c: c.respond_to_benchmark_expert_request("b-1", 1), TypeError, "argument 'accept'"),
    (lambda c: c.get_benchmark_review(None, 9), TypeError, "argument 'benchmark_id'"),
])
def test_argument_and_input_errors_come_first(service, call, exc, message):
    c = VeltaVoxClient(service.url, "ada", "pw")
    with pytest.raises(exc) as info:
        call(c)
    if message:
        assert message in str(info.value)
    assert service.requests() == []


@pytest.mark.parametrize("message", ["x", "x" * 4000, "\u0436" * 4000, "\U0001F600" * 4000])
def test_remark_length_counts_characters(service, message):
    c = logged_in(service)
    service.route("POST", B + "/b-1/remarks", {"json": {}})
    c.add_benchmark_remark("b-1", message)
    assert service.last_request()["body"] == ('{"msg":"' + message + '"}').encode()


# ---- the report download ------------------------------------------------------------

PDF = b"%PDF-1.7\x00\xff report"


@pytest.mark.parametrize("lang, suffix", [(None, "en"), ("en", "en"), ("ru", "ru")])
def test_report_download_writes_the_file(service, tmp_path, lang, suffix):
    c = logged_in(service)
    service.route("GET", B + f"/report/download/b-1/{suffix}", {"body_b64": "JVBERi0xLjcA/yByZXBvcnQ="})
    dest = str(tmp_path / "a" / "b" / "report.pdf")
    assert c.download_benchmark_report("b-1", dest, lang) == dest
    with open(dest, "rb") as f:
        assert f.read() == PDF
    r = service.last_request()
    assert (r["method"], r["path"]) == ("GET", B + f"/report/download/b-1/{suffix}")
    assert r["header_map"]["accept"] == "*/*"
    assert r["header_map"]["authorization"] == "Bearer tok-1"


def test_report_download_replaces_a_file_in_the_current_directory(service, tmp_path, monkeypatch):
    c = logged_in(service)
    service.route("GET", B + "/report/download/b-1/en", {"body_b64": "JVBERi0xLjcA/yByZXBvcnQ="})
    monkeypatch.chdir(tmp_path)
    (tmp_path / "report.pdf").write_bytes(b"old content that is longer")
    assert c.download_benchmark_report("b-1", "report.pdf") == "report.pdf"
    assert (tmp_path / "report.pdf").read_bytes() == PDF
    assert sorted(os.listdir(tmp_path)) == ["home", "report.pdf"]


@pytest.mark.parametrize("route, dest, exc, message", [
    ({"status": 404, "json": {"detail": "no report"}}, "{tmp}/r.pdf", ValueError, "HTTP 404 Not Found: no report"),
    ({"body": "pdf"}, "{tmp}/file/r.pdf", OSError, "Failed to create parent dir for {tmp}/file/r.pdf: "),
    ({"body": "pdf"}, "{tmp}/dir", OSError, "Failed to write {tmp}/dir: "),
])
def test_report_download_failures(service, tmp_path, route, dest, exc, message):
    (tmp_path / "file").write_text("x")
    (tmp_path / "dir").mkdir()
    c = logged_in(service)
    service.route("GET", B + "/report/download/b-1/en", route)
    with pytest.raises(exc) as info:
        c.download_benchmark_report("b-1", dest.format(tmp=tmp_path))
    assert type(info.value) is exc
    assert str(info.value).startswith(message.format(tmp=tmp_path))


# ---- the Python surface ---------------------------------------------------------------

SIGNATURES = {
    "list_benchmarks": "($self)",
    "filter_benchmarks": "($self, benchmark_id=None, model_id=None, model_type=None, dataset_id=None, "
                         "dataset_version_id=None, model_version_id=None, benchmark_status=None, user_id=None, "
                         "report_id=None, start_date=None, end_date=None, order_by=None, order=None, page=None, "
                         "size=None)",
    "create_benchmark": "($self, benchmark)",
    "update_benchmark": "($self, benchmark_id, update)",
    "delete_benchmark": "($self, benchmark_id)",
    "add_benchmark_remark": "($self, benchmark_id, message)",
    "list_benchmark_remarks": "($self, benchmark_id)",
    "assign_benchmark_expert": "($self, benchmark_id, expert_id)",
    "respond_to_benchmark_expert_request": "($self, benchmark_id, accept)",
    "propose_benchmark_dataset": "($self, benchmark_id, dataset_id, dataset_version_id)",
    "confirm_benchmark_dataset": "($self, benchmark_id)",
    "reject_benchmark_dataset": "($self, benchmark_id)",
    "get_benchmark_review": "($self, benchmark_id, expert_id)",
    "save_benchmark_review": "($self, benchmark_id, expert_id, review)",
    "finalize_benchmark_review": "($self, benchmark_id, expert_id)",
    "get_benchmark_report": "($self, benchmark_id)",
    "download_benchmark_report": "($self, benchmark_id, dest_path, lang=None)",
    "regenerate_benchmark_report": "($self, benchmark_id)",
    "get_benchmark_flow_schema": "($self)",
    "complete_benchmark_inference": "($self, benchmark_id, model_version_id)",
    "get_benchmark_dataset_attachments": "($self, dataset_id, dataset_version_id)",
}

DOCS = {
    "create_benchmark": None,
    "update_benchmark": None,
    "delete_benchmark": None,
    "filter_benchmarks": 'Paginated benchmark search. Sort direction is `order` (`"ASC"` / `"DESC"`).',
    "add_benchmark_remark": "Post a remark (1\u20134000 characters). Rejected once the benchmark is closed.",
    "get_benchmark_review": "Inference results plus saved expert reviews. The first call moves status 5 \u2192 6.",
    "save_benchmark_review": 'Save expert review progress (`{"reviews": {entityUuid: {...}}, "finalScore": ...}`).',
    "download_benchmark_report":
        'Write the benchmark report PDF to `dest_path`. `lang` is `"en"` (default) or `"ru"`.',
    "complete_benchmark_inference":
        "Attach a model version's inference results to the benchmark (status 4 \u2192 5).",
}


@pytest.mark.parametrize("name, signature", SIGNATURES.items())
def test_text_signatures(name, signature):
    method = getattr(VeltaVoxClient, name)
    assert method.__text_signature__ == signature
    inspect.signature(method)


@pytest.mark.parametrize("name, doc", DOCS.items())
def test_doc_texts(name, doc):
    assert getattr(VeltaVoxClient, name).__doc__ == doc
