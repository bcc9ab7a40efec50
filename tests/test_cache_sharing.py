"""Processes that download one thing into one cache folder at the same time,
as the ranks of a multi-process training job do: each fill waits for the one
under way, then answers from the cache or fills it itself."""
import errno
import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from test_client import IMPORT_MODULE, LOGIN, USER, held, interrupt_call
from test_packages import DS, MARKER, cache_dir, serve_version, zip_answer

BM_CACHE = ("cache", "velta-framework", "benchmarks", "b1")

# Each child logs in, says "ready", waits for a line on stdin, downloads and
# prints what the folder it was given holds.
FILL_CHILD = r'''
import json, os, sys
{import_module}
c = VeltaVoxClient(sys.argv[1], "ada", "pw")
c.connect()
print("ready", flush=True)
sys.stdin.readline()
result = {call}
path = result if isinstance(result, str) else result.data_path
files = {{}}
for root, _, names in os.walk(path):
    for name in names:
        with open(os.path.join(root, name), "rb") as f:
            files[os.path.relpath(os.path.join(root, name), path)] = f.read().decode()
print(json.dumps({{"path": path, "files": files}}), flush=True)
'''

# Content that does not compress away, so that its answers take a while.
SHARD_A = {f"a/{i:02}.txt": os.urandom(300).hex() for i in range(20)}
SHARD_B = {f"b/{i:02}.txt": os.urandom(300).hex() for i in range(20)}
WHOLE = {**SHARD_A, **SHARD_B, MARKER: "ok"}
SLOW = {"chunk_size": 1024, "chunk_delay": 0.03}

PACKAGE = DS + "/versions/5/1.2/package"
SHARDS = {"shards": [{"name": "a.zip"}, {"name": "b.zip"}]}

# What each kind of download calls, its last request before the fill, and
# the requests that fetch content.
KINDS = {
    "version archive": ('c.download_dataset_version_archive(5, version_no="1.2")', DS + "/versions/5/1.2",
                        [DS + "/versions/archive/5/1.2"]),
    "version package": ('c.download_dataset_version_package(5, version_no="1.2")', PACKAGE,
                        [PACKAGE + "/shards/a.zip", PACKAGE + "/shards/b.zip"]),
    "evaluation set": ('c.download_benchmark_dataset_package("b1", 5, "1.2")', PACKAGE,
                       [PACKAGE + "/shards/a.zip", PACKAGE + "/shards/b.zip"]),
}


def serve(service, *b_answers):
    """The version's lookups, its single archive, and its package of two
    shards (the second answered with `b_answers`, then normally)."""
    service.route("POST", LOGIN, {"json": USER})
    serve_version(service)
    service.route("GET", DS + "/versions/archive/5/1.2", zip_answer({**SHARD_A, **SHARD_B}, **SLOW))
    service.route("GET", PACKAGE, {"json": SHARDS})
    service.route("GET", PACKAGE + "/shards/a.zip", zip_answer(SHARD_A, **SLOW))
    service.route("GET", PACKAGE + "/shards/b.zip", *b_answers, zip_answer(SHARD_B, **SLOW))


def folder(kind):
    return os.path.join(os.environ["HOME"], *BM_CACHE) if kind == "evaluation set" \
        else cache_dir(os.environ["HOME"], "cats_1.2")


def root_listing(kind):
    """What the cache root of `kind`'s folder holds, sorted."""
    return sorted(os.listdir(os.path.dirname(folder(kind))))


# The lock file of a folder while a fill holds it: beside it, named after it.
LOCK_FILE = ".cats_1.2.velta-lock"


@pytest.fixture(scope="session")
def flock_shim(tmp_path_factory):
    """flock_shim.c built into a library to preload (see there)."""
    compiler = shutil.which("cc")
    if compiler is None:
        pytest.skip("no C compiler (cc) to build the flock shim that plays NFS's locks")
    shim = tmp_path_factory.mktemp("shim") / "flock_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim),
                    os.path.join(os.path.dirname(__file__), "flock_shim.c"), "-ldl"], check=True)
    return str(shim)


@pytest.fixture(params=["local disk", "NFS"])
def locks(request):
    """The environment of children whose locks behave as on a local disk, or
    as the Linux NFS client's (flock_shim.c)."""
    if request.param == "local disk":
        return {}
    return {"LD_PRELOAD": request.getfixturevalue("flock_shim")}


def count(service, path):
    return sum(1 for r in service.requests() if r["path"] == path)


def until(what, condition):
    """Waits (30 s at most) until `condition()` holds."""
    deadline = time.monotonic() + 30
    while not condition():
        assert time.monotonic() < deadline, "timed out waiting until " + what
        time.sleep(0.01)


class Child:
    """One process of FILL_CHILD, logged in and ready once made; `env` is
    added to its environment, `prefix` runs it (unshare ...)."""

    def __init__(self, service, call, env=None, prefix=()):
        self.proc = subprocess.Popen([*prefix, sys.executable, "-c",
                                      FILL_CHILD.format(import_module=IMPORT_MODULE, call=call), service.url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})})
        assert self.proc.stdout.readline() == "ready\n", self.proc.stderr.read()

    def go(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def result(self):
        """What the child's call found; fails the test when the call failed."""
        try:
            out, err = self.proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            pytest.fail("a download did not end within 60 s")
        assert self.proc.returncode == 0, err
        return json.loads(out)

    def failure(self):
        """The last line of the child's traceback; fails the test when the
        call succeeded."""
        out, err = self.proc.communicate(timeout=60)
        assert self.proc.returncode != 0, out
        return err.strip().splitlines()[-1]

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


@pytest.fixture
def children():
    made = []
    yield made
    for child in made:
        child.end()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start", ["together", "staggered"])
def test_four_processes_fill_one_folder(service, children, locks, kind, start):
    serve(service)
    call, reached, downloads = KINDS[kind]
    children.extend(Child(service, call, locks) for _ in range(4))
    if start == "together":
        for child in children:
            child.go()
    else:
        # Each starts once the one before it is in the middle of its download
        # or on its way to the fill.
        children[0].go()
        until("the first download is under way", lambda: count(service, downloads[0]) == 1)
        for n, child in enumerate(children[1:], start=2):
            child.go()
            until(f"{n} calls are on their way to the fill", lambda: count(service, reached) == n)
    for child in children:
        assert child.result() == {"path": folder(kind), "files": WHOLE}
    # One fill fetched the content; the others answered from the cache.
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert root_listing(kind) == [os.path.basename(folder(kind))]  # no lock file left


def test_a_fill_killed_midway_does_not_block_the_next(service, children, locks):
    serve(service, {"hold": "b"})
    call = KINDS["version package"][0]
    first, second = Child(service, call, locks), Child(service, call, locks)
    children.extend([first, second])
    first.go()
    assert held(service, "b"), "the first fill never reached its second shard"
    assert root_listing("version package") == [LOCK_FILE, "cats_1.2"]
    second.go()
    until("the second call asked for the manifest", lambda: count(service, PACKAGE) == 2)
    time.sleep(0.5)
    assert count(service, PACKAGE + "/shards/a.zip") == 1, "the second fill did not wait for the first"
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    assert second.result() == {"path": folder("version package"), "files": WHOLE}
    assert count(service, PACKAGE + "/shards/a.zip") == 2
    # The lock file the killed fill left went with the next fill's end.
    assert root_listing("version package") == ["cats_1.2"]


def test_ctrl_c_ends_the_wait_for_another_fill(service, children):
    serve(service, {"hold": "b"})
    call = KINDS["version package"][0]
    first = Child(service, call)
    children.append(first)
    first.go()
    assert held(service, "b"), "the first fill never reached its second shard"

    def waiting():
        until("the second call asked for the manifest", lambda: count(service, PACKAGE) == 2)
        time.sleep(0.5)  # on to the wait
        return True

    interrupt_call(service.url, call, waiting, setup="c.connect()")
    assert count(service, PACKAGE + "/shards/a.zip") == 1
    assert os.path.isdir(os.path.join(folder("version package"), ".shards_tmp"))


# A lock that fails: where the file system has no locks, a fill goes on
# alone; any other error fails the call, worded as its other preparation
# failures are.
LOCK_ERRORS = [
    ("ENOLCK", "version archive", None),
    ("EOPNOTSUPP", "version package", None),
    ("ENOSYS", "evaluation set", None),
    ("EIO", "version archive", "ValueError: Failed to prepare cache dir: Input/output error (os error 5)"),
    ("EIO", "version package", "OSError: Input/output error (os error 5)"),
    ("EBADF", "evaluation set", "OSError: Bad file descriptor (os error 9)"),
]


@pytest.mark.parametrize("error, kind, failure", LOCK_ERRORS)
def test_a_lock_that_fails(service, children, flock_shim, error, kind, failure):
    serve(service)
    call, _, downloads = KINDS[kind]
    child = Child(service, call, {"LD_PRELOAD": flock_shim, "FLOCK_SHIM_ERRNO": str(getattr(errno, error))})
    children.append(child)
    child.go()
    if failure is None:
        assert child.result() == {"path": folder(kind), "files": WHOLE}
        assert root_listing(kind) == [os.path.basename(folder(kind))]
    else:
        assert child.failure() == failure
        assert [count(service, path) for path in downloads] == [0] * len(downloads)
        assert root_listing(kind) == []  # neither the folder nor a lock file


def read_only_mount(path):
    """The command prefix that runs a program where `path` is a read-only
    file system (a bind mount in a mount namespace of its own), or None
    where this system allows no such namespace."""
    prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
              'mount --bind -o ro "$0" "$0" && exec "$@"', path]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        return None
    return prefix


# A complete folder in a cache the caller cannot write still answers, from
# the cache, and gets nothing beside it.
@pytest.mark.parametrize("read_only", ["read-only file system", "root the caller may not write"])
def test_a_read_only_cache_answers_its_complete_folders(service, children, locks, read_only):
    serve(service)
    call, _, downloads = KINDS["version package"]
    first = Child(service, call, locks)
    children.append(first)
    first.go()
    assert first.result() == {"path": folder("version package"), "files": WHOLE}
    root = os.path.dirname(folder("version package"))
    prefix = ()
    if read_only == "read-only file system":
        prefix = read_only_mount(root)
        if prefix is None:
            pytest.skip("no mount namespace of one's own here (unshare --user --mount) for a read-only file system")
    elif os.geteuid() == 0:
        pytest.skip("root writes in a folder whatever its mode says")
    else:
        os.chmod(root, 0o555)
    try:
        readers = [Child(service, call, locks, prefix) for _ in range(2)]
        children.extend(readers)
        for reader in readers:
            reader.go()
        for reader in readers:
            assert reader.result() == {"path": folder("version package"), "files": WHOLE}
    finally:
        os.chmod(root, 0o755)
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert root_listing("version package") == ["cats_1.2"]
