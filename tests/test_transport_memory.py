"""Answers too large for the memory a process may use (as batch schedulers
limit it with `ulimit -v`): the call fails and the client keeps working."""

import json
import os
import subprocess
import sys

# The child limits its own address space before it loads the library, then
# makes each call of argv[2:] on one client and prints one JSON line per call:
# ["ok", answer] or [exception class, message]. Nothing but the library is
# imported (no numpy, no torch).
CHILD = r'''
import json, os, resource, sys
limit = 600 * 1000 * 1000
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
build = os.environ.get("VELTA_VOX_BUILD")
if build:
    sys.path.insert(0, os.path.abspath(build))
import velta_vox
print(json.dumps(sorted({"numpy", "torch"} & set(sys.modules))), flush=True)
c = velta_vox.VeltaVoxClient(sys.argv[1], "ada", "pw")
for path in sys.argv[2:]:
    try:
        outcome = ["ok", c.make_request("GET", path, None, None)]
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome), flush=True)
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
    outcomes = run_limited(service, ["/ok", "/announced", "/huge", "/ok", "/ok", "/ok"])
    assert len(outcomes) == 6, outcomes
    assert outcomes[0] == ["ok", {"n": 1}]
    kind, message = outcomes[1]
    assert kind == "ValueError" and message.startswith("Failed to parse response: error reading body: "), outcomes[1]
    assert outcomes[2][0] == "MemoryError", outcomes[2]
    assert outcomes[3:] == [["ok", {"n": 2}], ["ok", {"n": 3}], ["ok", {"n": 4}]]
    # Every call reached the service; the failed ones were not repeated.
    assert [r["path"] for r in service.requests()] == ["/ok", "/announced", "/huge", "/ok", "/ok", "/ok"]
