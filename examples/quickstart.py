"""Quick start: talk to a local fake Velta service end to end.

Starts the test fake service on 127.0.0.1, scripts a login answer and a
dataset list, then uses velta_vox the way a script would.
"""

import json
import os
import subprocess
import sys
import urllib.request
from typing import Any

import velta_vox

HERE = os.path.dirname(os.path.abspath(__file__))


def script_route(url: str, method: str, path: str, answer: dict[str, Any]) -> None:
    body = json.dumps({"method": method, "path": path, "responses": [answer]}).encode()
    urllib.request.urlopen(urllib.request.Request(url + "/__control/route", data=body, method="POST"))


def main() -> None:
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        os.environ.pop(name, None)
    service = subprocess.Popen([sys.executable, os.path.join(HERE, "..", "tests", "fake_service.py")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert service.stdin is not None and service.stdout is not None
    try:
        port = json.loads(service.stdout.readline())["ports"][0]
        url = f"http://127.0.0.1:{port}"
        script_route(url, "POST", "/user-micro-services/v2/session/new", {"json": {
            "userId": 1, "userName": "demo", "userTypeId": 1,
            "userTypeDetails": {"userTypeId": 1, "userType": "user"}, "token": "demo-token"}})
        script_route(url, "GET", "/data-micro-services/v2/datasets/filter", {"json": {"items": [{
            "datasetId": 1, "datasetName": "cats", "datasetType": 1, "datasetTypeInterp": "Image",
            "datasetShortInfo": "Cat pictures", "datasetStatus": 1, "datasetStatusInterp": "Active",
            "datasetTags": "Image Classification", "publishType": 0, "createdOn": "2026-01-01",
            "modifiedOn": "2026-01-02", "versionNo": "1.0"}]}})
        script_route(url, "GET", "/user-micro-services/v2/users/me/permissions",
                     {"json": [{"code": "dataset.read"}, {"code": "dataset.write"}]})
        script_route(url, "DELETE", "/user-micro-services/v2/session", {"json": {}})

        print("velta_vox", velta_vox.version(), "- needs a service of at least", velta_vox.min_backend_version())
        print("compatibility:", json.dumps(velta_vox.compatibility_info(), indent=2, ensure_ascii=False))

        with velta_vox.VeltaVoxClient(url, "demo", "demo-password") as client:
            print("logged in:", client.is_authenticated(), "token:", client.get_token())
            raw = client.list_datasets(page=1, size=10)
            print("datasets (raw answer):", raw)
            for ds in client.list_datasets_typed():
                print("dataset record:", ds.dataset_id, ds.dataset_name, ds.dataset_tags)
            print("may write dataset 1:", client.has_permission("dataset.write", dataset_id=1))
        print("logged out:", not client.is_authenticated())
    finally:
        service.stdin.close()
        service.kill()
        service.wait()


if __name__ == "__main__":
    main()
