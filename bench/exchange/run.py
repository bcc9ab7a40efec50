#!/usr/bin/env python3
"""Loopback benchmark of the exchange engine against the usual Python tools.

    python3 bench/exchange/run.py [BUILD_DIR] [--repeat N]

Serves fixed answers with nginx on 127.0.0.1 (Debian's nginx-light; installed
with apt-get when missing, as are requests, orjson and pycurl with pip) and
times, in one run, N rounds (default 9) after a warm-up, each round running
the client and its reference in turn; the ratio is the median of the rounds'
ratios:

1. an 8 MB JSON answer: make_request vs requests + json.loads and
   requests + orjson.loads (each on a keep-alive session);
2. a typed list call (list_datasets_typed, 2,000 Dataset records) vs the raw
   one (list_datasets) on the same answer;
3. 2,000 small keep-alive GETs: make_request vs pycurl reusing one handle
   (its body read with json.loads, as make_request reads it);
4. 8 threads making 250 small GETs each on one client, before and after a
   Ctrl-C that the script survives (the ratio is after / before).

Prints the times and the ratios. See README.md.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def ensure_tools():
    if not shutil.which("nginx"):
        subprocess.run(["apt-get", "install", "-y", "-qq", "nginx-light"], check=True)
    missing = []
    for module in ("requests", "orjson", "pycurl"):
        try:
            __import__(module)
        except ImportError:
            missing.append(module)
    if missing:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", *missing], check=True)


def big_answer(target_bytes=8_000_000):
    """About 8 MB of records of mixed types, members in a server's order."""
    rng = random.Random(7)
    words = ["alpha", "beta", "gamma", "delta", "caf\u00e9", "na\u00efve", "\u6570\u636e", "set"]
    rows, size, i = [], 2, 0
    while size < target_bytes:
        row = {
            "id": i, "name": f"item-{i}", "score": rng.random() * 1000, "active": rng.random() < 0.5,
            "tags": rng.sample(words, 3), "count": rng.randrange(1 << 40), "ratio": rng.random(),
            "owner": {"userId": rng.randrange(10_000), "userName": rng.choice(words), "email": None},
            "note": " ".join(rng.choice(words) for _ in range(6)),
        }
        text = json.dumps(row)
        rows.append(text)
        size += len(text) + 2
        i += 1
    return ("[" + ", ".join(rows) + "]").encode()


def dataset_page(n=2000):
    items = [{
        "datasetId": i, "datasetName": f"set-{i}", "datasetType": 1, "datasetTypeInterp": "Image",
        "datasetShortInfo": "a dataset of things", "datasetStatus": 1, "datasetStatusInterp": "Active",
        "datasetTags": "pets,cv", "publishType": 1, "createdOn": "2024-01-01T00:00:00",
        "modifiedOn": "2024-06-01T00:00:00"} for i in range(n)]
    return json.dumps({"items": items, "total": n}).encode()


LOGIN = {"userId": 7, "userName": "bench", "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}, "token": "t"}


def start_nginx(workdir):
    www = os.path.join(workdir, "www")
    os.makedirs(www)
    os.makedirs(os.path.join(workdir, "tmp"))
    with open(os.path.join(www, "big.json"), "wb") as f:
        f.write(big_answer())
    with open(os.path.join(www, "filter.json"), "wb") as f:
        f.write(dataset_page())
    with open(os.path.join(www, "small.json"), "wb") as f:
        f.write(b'{"ok": true, "n": 1}')
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    conf = f"""
daemon off;
master_process off;
worker_processes 1;
error_log {workdir}/error.log warn;
pid {workdir}/nginx.pid;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {workdir}/tmp/body;
    proxy_temp_path {workdir}/tmp/proxy;
    fastcgi_temp_path {workdir}/tmp/fastcgi;
    uwsgi_temp_path {workdir}/tmp/uwsgi;
    scgi_temp_path {workdir}/tmp/scgi;
    keepalive_requests 1000000;
    keepalive_timeout 120s;
    sendfile on;
    default_type application/json;
    server {{
        listen 127.0.0.1:{port};
        location = /user-micro-services/v2/session/new {{ return 200 '{json.dumps(LOGIN)}'; }}
        location = /data-micro-services/v2/datasets/filter {{ alias {www}/filter.json; }}
        location / {{ root {www}; }}
    }}
}}
"""
    with open(os.path.join(workdir, "nginx.conf"), "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-c", os.path.join(workdir, "nginx.conf"), "-p", workdir])
    url = f"http://127.0.0.1:{port}"
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return proc, url
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("nginx did not start; see " + os.path.join(workdir, "error.log"))


def paired(ours, theirs, repeat):
    """Median times of `ours` and `theirs`, run in turn `repeat` times after
    a warm-up of each (so that drifts of a shared machine hit both), and the
    median of the per-round ratios ours / theirs."""
    ours()
    theirs()
    t_ours, t_theirs, ratios = [], [], []
    for _ in range(repeat):
        t = time.perf_counter()
        ours()
        a = time.perf_counter() - t
        t = time.perf_counter()
        theirs()
        b = time.perf_counter() - t
        t_ours.append(a)
        t_theirs.append(b)
        ratios.append(a / b)
    return statistics.median(t_ours), statistics.median(t_theirs), statistics.median(ratios)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.environ.get("VELTA_VOX_BUILD"))
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    ensure_tools()
    if args.build:
        sys.path.insert(0, os.path.abspath(args.build))
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(var, None)
    import io

    import orjson
    import pycurl
    import requests

    import velta_vox

    workdir = tempfile.mkdtemp(prefix="velta-exchange-bench-")
    proc, url = start_nginx(workdir)
    try:
        client = velta_vox.VeltaVoxClient(url, "bench", "pw")
        client.connect()
        session = requests.Session()
        rows = []

        # 1. An 8 MB JSON answer.
        expected = json.loads(session.get(url + "/big.json").content)
        assert client.make_request("GET", "/big.json", None, None) == expected
        big = lambda: client.make_request("GET", "/big.json", None, None)  # noqa: E731
        t_ours, t_json, r_json = paired(big, lambda: json.loads(session.get(url + "/big.json").content), args.repeat)
        t_ours2, t_orjson, r_orjson = paired(big, lambda: orjson.loads(session.get(url + "/big.json").content),
                                             args.repeat)
        rows += [("8 MB answer: make_request", statistics.median([t_ours, t_ours2]), None),
                 ("8 MB answer: requests + json.loads", t_json, r_json),
                 ("8 MB answer: requests + orjson.loads", t_orjson, r_orjson)]

        # 2. Typed list against the raw one.
        assert len(client.list_datasets_typed(size=2000)) == 2000
        assert len(client.list_datasets(size=2000)["items"]) == 2000
        t_typed, t_raw, r_typed = paired(lambda: client.list_datasets_typed(size=2000),
                                         lambda: client.list_datasets(size=2000), args.repeat)
        rows += [("2,000 datasets: list_datasets (raw)", t_raw, None),
                 ("2,000 datasets: list_datasets_typed", t_typed, r_typed)]

        # 3. 2,000 small keep-alive GETs.
        def ours_small():
            for _ in range(2000):
                client.make_request("GET", "/small.json", None, None)

        curl = pycurl.Curl()
        curl.setopt(pycurl.URL, url + "/small.json")
        curl.setopt(pycurl.HTTPHEADER, ["accept: application/json", "Content-Type: application/json"])

        def pycurl_small():
            for _ in range(2000):
                buf = io.BytesIO()
                curl.setopt(pycurl.WRITEDATA, buf)
                curl.perform()
                json.loads(buf.getvalue())

        t_small, t_pycurl, r_small = paired(ours_small, pycurl_small, args.repeat)
        curl.close()
        rows += [("2,000 small GETs: make_request", t_small, None),
                 ("2,000 small GETs: pycurl, one handle", t_pycurl, r_small)]

        # 4. 8 threads x 250 small GETs, before and after a Ctrl-C that the
        # script survives (last: the signal comes once). The ratio is after /
        # before; a caught KeyboardInterrupt changes nothing for later calls.
        def threads_small():
            threads = [threading.Thread(target=lambda: [client.make_request("GET", "/small.json", None, None)
                                                        for _ in range(250)]) for _ in range(8)]
            t = time.perf_counter()
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            return time.perf_counter() - t

        threads_small()
        before = statistics.median(threads_small() for _ in range(args.repeat))
        try:
            os.kill(os.getpid(), signal.SIGINT)
            time.sleep(5)
        except KeyboardInterrupt:
            pass
        time.sleep(0.5)  # past the moment after the signal
        after = statistics.median(threads_small() for _ in range(args.repeat))
        rows += [("8 threads x 250 GETs: before a Ctrl-C", before, None),
                 ("8 threads x 250 GETs: after a caught Ctrl-C", after, after / before)]

        print(f"{'measure':44} {'median s':>10} {'ours / it':>10}")
        for name, t, ratio in rows:
            print(f"{name:44} {t:10.4f} {'' if ratio is None else format(ratio, '10.2f'):>10}")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
