"""Answers too large for the memory a process may use (as batch schedulers
limit it with `ulimit -v`): the call fails and the client keeps working."""

import hashlib
import json
import os
import subprocess
import sys

# The child limits its own address space before it loads the library, then
# makes each call of argv[2:] on one client and prints one JSON line per call:
# {"outcome": ["ok", answer] or [exception class, message], "rss_before": its
# resident size just before the call, "peak_after": its peak resident size
# just after (KiB; VmRSS and VmHWM, which start at the child's own program,
# where ru_maxrss would count the test process it was forked from)}. A message of more than 4096 characters is given as
# {"length", "head" (64 characters), "sha256" (of its UTF-8)}, summed up piece
# by piece: a whole copy would not fit. Nothing but the library is imported
# (no numpy, no torch).
CHILD = r'''
import hashlib, json, os, resource, sys
limit = 600 * 1000 * 1000
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
build = os.environ.get("VELTA_VOX_BUILD")
if build:
    sys.path.insert(0, os.path.abspath(build))
import velta_vox
print(json.dumps(sorted({"numpy", "torch"} & set(sys.modules))), flush=True)

def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

def summed_up(message):
    if len(message) <= 4096:
        return message
    digest = hashlib.sha256()
    for at in range(0, len(message), 1 << 20):
        digest.update(message[at:at + (1 << 20)].encode())
    return {"length": len(message), "head": message[:64], "sha256": digest.hexdigest()}

c = velta_vox.VeltaVoxClient(sys.argv[1], "ada", "pw")
for path in sys.argv[2:]:
    before = status_kib("VmRSS")
    try:
        outcome = ["ok", c.make_request("GET", path, None, None)]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    peak = status_kib("VmHWM")
    outcome[1] = summed_up(outcome[1]) if isinstance(outcome[1], str) else outcome[1]
    print(json.dumps({"outcome": outcome, "rss_before": before, "peak_after": peak}), flush=True)
'''


def run_limited(service, paths):
    proc = subprocess.run([sys.executable, "-c", CHILD, service.url, *paths],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert json.loads(lines[0]) == [], "the child imported more than the library"
    return [json.loads(line) for line in lines[1:]]


def test_answers_too_large_for_memory_fail_and_the_client_keeps_working(service):
    # Announces 2 GiB - 1 and breaks off after two bytes: merely a short answer.
    service.route("GET", "/announced", {"announce": 2147483647, "body": "{}"})
    # 700 MiB of a 2xx answer kept in memory: more than the process may hold.
    service.route("GET", "/huge", {"chunked_bytes": 700 << 20})
    service.route("GET", "/ok", {"json": {"n": 1}}, {"json": {"n": 2}}, {"json": {"n": 3}}, {"json": {"n": 4}})
    outcomes = [r["outcome"] for r in run_limited(service, ["/ok", "/announced", "/huge", "/ok", "/ok", "/ok"])]
    assert len(outcomes) == 6, outcomes
    assert outcomes[0] == ["ok", {"n": 1}]
    kind, message = outcomes[1]
    assert kind == "ValueError" and message.startswith("Failed to parse response: error reading body: "), outcomes[1]
    assert outcomes[2][0] == "MemoryError", outcomes[2]
    assert outcomes[3:] == [["ok", {"n": 2}], ["ok", {"n": 3}], ["ok", {"n": 4}]]
    # Every call reached the service; the failed ones were not repeated.
    assert [r["path"] for r in service.requests()] == ["/ok", "/announced", "/huge", "/ok", "/ok", "/ok"]


MIB = 1 << 20
BUSY = " (server busy \u2014 retry after Retry-After / retryAfterSeconds)"


def test_a_long_error_body_is_the_whole_message_at_about_its_size_once_more(service, tmp_path):
    # Each body (a first character, then one text repeated) is served from a
    # file, with its length; the message quotes it whole. The bodies grow from
    # row to row, so each call's peak is its own. The non-ASCII rows put
    # characters of two and four bytes across the places where the text is cut
    # into pieces on its way into the message.
    rows = [
        ("/accented", 404, "HTTP 404 Not Found: ", "a", "\u00e9", 10 * MIB, "", "ValueError"),
        ("/emoji", 429, "HTTP 429 Too Many Requests: ", "a", "\U0001F600", 5 * MIB, BUSY, "RuntimeError"),
        ("/plain", 404, "HTTP 404 Not Found: ", "e", "e", 100 * MIB - 1, "", "ValueError"),
        # Under the child's 600 MB limit: twice the body would not fit.
        ("/limit", 404, "HTTP 404 Not Found: ", "e", "e", 300 * MIB - 1, "", "ValueError"),
    ]
    expected = []
    for path, status, head, first, unit, count, tail, kind in rows:
        served = tmp_path / path.strip("/")
        digest = hashlib.sha256((head + first).encode())
        block = unit.encode() * MIB
        with open(served, "wb") as f:
            f.write(first.encode())
            for at in range(0, count, MIB):
                piece = block[:len(unit.encode()) * min(MIB, count - at)]
                f.write(piece)
                digest.update(piece)
        digest.update(tail.encode())
        service.route("GET", path, {"status": status, "file": str(served)})
        expected.append({"kind": kind, "size": served.stat().st_size, "summary": {
            "length": len(head) + len(first) + count * len(unit) + len(tail),
            "head": (head + first + unit * 64)[:64], "sha256": digest.hexdigest()}})
    service.route("GET", "/small", {"status": 404, "body": "warm"})
    results = run_limited(service, ["/small"] + [row[0] for row in rows])
    for row in rows:
        (tmp_path / row[0].strip("/")).unlink()
    assert results[0]["outcome"] == ["ValueError", "HTTP 404 Not Found: warm"]
    for (path, *_), want, result in zip(rows, expected, results[1:]):
        assert result["outcome"] == [want["kind"], want["summary"]], path
        grown = (result["peak_after"] - result["rss_before"]) * 1024
        print(f"{path}: {want['size'] / MIB:.0f} MiB body, peak resident size "
              f"{grown / MIB:.0f} MiB above the size before the call ({grown / want['size']:.2f}x the body)")
        if path == "/plain":
            # The figure: at most 2.5 times the body at the peak (it was 5 times).
            assert grown <= 2.5 * want["size"], (path, grown)
