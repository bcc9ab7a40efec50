"""Processes that download one thing into one cache folder at the same time,
as the ranks of a multi-process training job do: each fill waits for the one
under way, then answers from the cache or fills it itself."""
import errno
import fcntl
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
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
ARCHIVE = DS + "/versions/archive/5/1.2"

# What each kind of download calls, its last request before the fill, and
# the requests that fetch content.
KINDS = {
    "version archive": ('c.download_dataset_version_archive(5, version_no="1.2")', DS + "/versions/5/1.2",
                        [ARCHIVE]),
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
    service.route("GET", ARCHIVE, zip_answer({**SHARD_A, **SHARD_B}, **SLOW))
    service.route("GET", PACKAGE, {"json": SHARDS})
    service.route("GET", PACKAGE + "/shards/a.zip", zip_answer(SHARD_A, **SLOW))
    service.route("GET", PACKAGE + "/shards/b.zip", *b_answers, zip_answer(SHARD_B, **SLOW))


def release(service, name):
    service._call("POST", "/__control/release", {"name": name})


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
        pytest.skip("no C compiler (cc) to build the flock shim that plays other file systems' locks")
    shim = tmp_path_factory.mktemp("shim") / "flock_shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim),
                    os.path.join(os.path.dirname(__file__), "flock_shim.c"), "-ldl"], check=True)
    return str(shim)


# How the children's locks behave (flock_shim.c plays all but a local disk's):
# as on a local disk; as the Linux NFS client's; as on a file system without
# locks, where every flock fails (NFSv3 without its lock daemon: ENOLCK;
# Lustre without its flock option: ENOSYS) and the lock file's creation is
# the turn. The processes of a fill of one folder (more where the turn is
# the file's creation: its waiters poll, and its hand-overs race).
LOCKS = {
    "local disk": ({}, 4),
    "NFS": ({}, 4),
    "ENOLCK": ({"FLOCK_SHIM_ERRNO": str(errno.ENOLCK)}, 8),
    "ENOSYS": ({"FLOCK_SHIM_ERRNO": str(errno.ENOSYS)}, 8),
}


@pytest.fixture(params=LOCKS)
def lock_mode(request):
    return request.param


@pytest.fixture
def locks(request, lock_mode):
    """The environment of children whose locks behave as `lock_mode` says."""
    if lock_mode == "local disk":
        return {}
    return {"LD_PRELOAD": request.getfixturevalue("flock_shim"), **LOCKS[lock_mode][0]}


def slowed_removal(locks, flock_shim):
    """`locks` with the shim slowing every removal of a lock file by 0.3 s
    (on a local disk, with its locks left as they are)."""
    return {"LD_PRELOAD": flock_shim, **({} if locks else {"FLOCK_SHIM_LOCAL": "1"}), **locks,
            "FLOCK_SHIM_UNLINK_DELAY_MS": "300"}


def count(service, path):
    return sum(1 for r in service.requests() if r["path"] == path)


def until(what, condition, within=30):
    """Waits (`within` seconds at most) until `condition()` holds."""
    deadline = time.monotonic() + within
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting {within} s until {what}"
        time.sleep(0.01)


def cpu_seconds(pid):
    """The CPU time (user and system) that process `pid` has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Child:
    """One process of FILL_CHILD, on its way to log in once made; `env` is
    added to its environment, `prefix` runs it (unshare ...). It starts with
    SIGINT at its default, as a script run from a terminal does, even when
    this run ignores it (a background job)."""

    def __init__(self, service, call, env=None, prefix=()):
        # Its stderr goes to a file it appends to, to be read while it runs.
        self.err = tempfile.TemporaryFile()
        fcntl.fcntl(self.err, fcntl.F_SETFL, fcntl.fcntl(self.err, fcntl.F_GETFL) | os.O_APPEND)
        self.proc = subprocess.Popen([*prefix, sys.executable, "-c",
                                      FILL_CHILD.format(import_module=IMPORT_MODULE, call=call), service.url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env={**os.environ, **(env or {})},
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.ready = False

    def wait_ready(self):
        """Waits until the child logged in."""
        if not self.ready:
            assert self.proc.stdout.readline() == "ready\n", self.stderr()
            self.ready = True

    def go(self):
        self.wait_ready()
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def stderr(self):
        """What the child wrote to stderr so far."""
        return os.pread(self.err.fileno(), os.fstat(self.err.fileno()).st_size, 0).decode(errors="replace")

    def wait(self, within):
        """The child's stdout once it ended; fails the test when it did not
        end within `within` seconds."""
        try:
            return self.proc.communicate(timeout=within)[0]
        except subprocess.TimeoutExpired:
            pytest.fail(f"a download did not end within {within} s")

    def result(self, within=60):
        """What the child's call found; fails the test when the call failed."""
        out = self.wait(within)
        assert self.proc.returncode == 0, self.stderr()
        return json.loads(out)

    def failure(self, within=60):
        """The last line of the child's traceback; fails the test when the
        call succeeded."""
        out = self.wait(within)
        assert self.proc.returncode != 0, out
        return self.stderr().strip().splitlines()[-1]

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.err):
            pipe.close()


@pytest.fixture
def children():
    made = []
    yield made
    for child in made:
        child.end()


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("start", ["together", "staggered"])
def test_processes_fill_one_folder(service, children, lock_mode, locks, kind, start):
    serve(service)
    call, reached, downloads = KINDS[kind]
    children.extend(Child(service, call, locks) for _ in range(LOCKS[lock_mode][1]))
    for child in children:
        child.wait_ready()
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


def start_midway(service, children, locks):
    """A fill of the package that is in the middle of its second shard (held
    until released as "b")."""
    serve(service, {**zip_answer(SHARD_B, **SLOW), "hold": "b"})
    first = Child(service, KINDS["version package"][0], locks)
    children.append(first)
    first.go()
    assert held(service, "b"), "the first fill never reached its second shard"
    assert root_listing("version package") == [LOCK_FILE, "cats_1.2"]
    return first


def waits(service, child, n):
    """Starts `child`, the `n`th call, and shows that it waits for the fill
    under way."""
    child.go()
    until(f"call {n} asked for the manifest", lambda: count(service, PACKAGE) == n)
    time.sleep(0.5)
    assert child.proc.poll() is None, "a call did not wait for the fill under way: " + child.stderr()
    assert count(service, PACKAGE + "/shards/a.zip") == 1, "a call did not wait for the fill under way"


def test_a_fill_killed_midway_does_not_block_the_next(service, children, locks):
    first = start_midway(service, children, locks)
    call = KINDS["version package"][0]
    # One waits for the fill, then it is killed, then two more come.
    rest = [Child(service, call, locks) for _ in range(3)]
    children.extend(rest)
    waits(service, rest[0], 2)
    first.proc.send_signal(signal.SIGKILL)
    first.proc.wait()
    for child in rest[1:]:
        child.go()
    for child in rest:
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert count(service, PACKAGE + "/shards/a.zip") == 2
    # The lock file the killed fill left is gone, as are the next fills' own.
    assert root_listing("version package") == ["cats_1.2"]


def test_a_fill_stopped_midway_is_waited_for(service, children, locks):
    first = start_midway(service, children, locks)
    first.proc.send_signal(signal.SIGSTOP)
    release(service, "b")
    second = Child(service, KINDS["version package"][0], locks)
    children.append(second)
    waits(service, second, 2)
    first.proc.send_signal(signal.SIGCONT)
    for child in (first, second):
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert [count(service, PACKAGE + "/shards/" + s) for s in ("a.zip", "b.zip")] == [1, 1]
    assert root_listing("version package") == ["cats_1.2"]


# A fill that fails hands the turn on to one that waited, which fills the
# folder anew; one that comes once the failed fill's lock file is gone waits
# for that fill, and must not empty the folder under it. The removal of each
# lock file is slowed, so that what a process does around it is seen.
def test_a_fill_after_a_failed_one_has_its_turn_alone(service, children, locks, flock_shim):
    env = slowed_removal(locks, flock_shim)
    serve(service, {"hold": "b", "status": 409, "json": {"detail": "x"}})
    a_zip = zip_answer(SHARD_A, **SLOW)
    service.route("GET", PACKAGE + "/shards/a.zip", a_zip, {**a_zip, "hold": "a"}, a_zip)
    call = KINDS["version package"][0]
    failing, waiter, newcomer = (Child(service, call, env) for _ in range(3))
    children.extend([failing, waiter, newcomer])
    failing.go()
    assert held(service, "b"), "the first fill never reached its second shard"
    waits(service, waiter, 2)
    release(service, "b")
    assert failing.failure().startswith("RuntimeError: Failed to download shard 'b.zip'")
    assert held(service, "a"), "the fill that waited never reached its first shard"
    newcomer.go()
    until("the newcomer asked for the manifest", lambda: count(service, PACKAGE) == 3)
    time.sleep(0.5)
    assert count(service, PACKAGE + "/shards/a.zip") == 2, "two fills of one folder at once"
    release(service, "a")
    for child in (waiter, newcomer):
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert [count(service, PACKAGE + "/shards/" + s) for s in ("a.zip", "b.zip")] == [2, 2]
    assert root_listing("version package") == ["cats_1.2"]


@pytest.mark.parametrize("lock_mode", ["local disk", "ENOLCK"], indirect=True)
def test_ctrl_c_ends_the_wait_for_another_fill(service, children, locks, monkeypatch):
    start_midway(service, children, locks)
    for name, value in locks.items():
        monkeypatch.setenv(name, value)

    def waiting():
        until("the second call asked for the manifest", lambda: count(service, PACKAGE) == 2)
        time.sleep(0.5)  # on to the wait
        return True

    interrupt_call(service.url, KINDS["version package"][0], waiting, setup="c.connect()")
    assert count(service, PACKAGE + "/shards/a.zip") == 1
    assert os.path.isdir(os.path.join(folder("version package"), ".shards_tmp"))


# ---- where the file system has no locks, the lock file names its holder

def this_machine():
    """The holder fields that say "this machine and pid namespace"."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return {"host": socket.gethostname(), "boot": boot, "pidns": os.readlink("/proc/self/ns/pid")}


def start_time(pid):
    """When process `pid` started, as /proc/<pid>/stat says (field 22)."""
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def ended_pid():
    """The pid of a process of this machine that has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


# A lock file that no running fill holds: its holder's fields as they differ
# from this machine's, and whether the fill must wait for it. One whose
# holder was of this machine and is gone is taken over at once; one whose
# holder ran elsewhere is waited for (here too its pid runs no process).
HOLDERS = [
    ("ENOLCK", "another machine", lambda: {"host": "another-node", "pid": ended_pid(), "start": 1}, True),
    ("ENOSYS", "this machine before a restart", lambda: {"boot": "0" * 8 + "-1111-2222-3333-" + "4" * 12,
                                                         "pid": ended_pid(), "start": 1}, True),
    ("ENOLCK", "another pid namespace", lambda: {"pidns": "pid:[4026531999]", "pid": ended_pid(), "start": 1}, True),
    ("ENOSYS", "a process here that ended", lambda: {"pid": ended_pid(), "start": 1}, False),
    ("ENOLCK", "a pid here that another process took since",
     lambda: {"pid": os.getpid(), "start": start_time(os.getpid()) + 1}, False),
]


@pytest.mark.parametrize("error, holder, fields, elsewhere", HOLDERS, ids=[f"{e}, {h}" for e, h, _, _ in HOLDERS])
def test_a_lock_file_left_where_there_are_no_locks(service, children, flock_shim, error, holder, fields, elsewhere):
    serve(service)
    call, _, downloads = KINDS["version archive"]
    root = os.path.dirname(folder("version archive"))
    os.makedirs(root)
    lock_file = os.path.join(os.path.realpath(root), LOCK_FILE)
    holder = {**this_machine(), **fields()}
    with open(lock_file, "w") as f:
        f.write("".join(f"{name}={holder[name]}\n" for name in ("host", "boot", "pidns", "pid", "start")))
    child = Child(service, call, {"LD_PRELOAD": flock_shim, "FLOCK_SHIM_ERRNO": str(getattr(errno, error))})
    children.append(child)
    child.go()
    warning = (f"UserWarning: Waiting for another download into the same cache folder: its lock file {lock_file} "
               f"is held by process {holder['pid']} on {holder['host']}. If that process has ended, remove the file "
               "and this call goes on.")
    if elsewhere:
        until("the wait said so", lambda: warning in child.stderr(), within=15)
        assert child.proc.poll() is None and count(service, downloads[0]) == 0, child.stderr()
        os.remove(lock_file)
        until("the call went on", lambda: count(service, downloads[0]) == 1, within=1)
    assert child.result(within=10) == {"path": folder("version archive"), "files": WHOLE}
    assert child.stderr().count(warning) == (1 if elsewhere else 0), child.stderr()
    assert root_listing("version archive") == ["cats_1.2"]


# ---- locks that fail

# A lock that fails: where the file system has no locks, fills take turns
# through the lock file alone (above); one that is stale every time is tried
# again for a while; any other error fails the call, worded as its other
# preparation failures are.
LOCK_ERRORS = [
    ("ENOLCK", "version archive", None),
    ("EOPNOTSUPP", "version package", None),
    ("ENOSYS", "evaluation set", None),
    ("EIO", "version archive", "ValueError: Failed to prepare cache dir: Input/output error (os error 5)"),
    ("EIO", "version package", "OSError: Input/output error (os error 5)"),
    ("EBADF", "evaluation set", "OSError: Bad file descriptor (os error 9)"),
    ("ESTALE", "evaluation set", "OSError: Stale file handle (os error 116)"),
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


# While a lock stays stale, the call pauses between its tries, and Ctrl-C
# ends it.
def test_a_lock_stale_every_time_waits_calmly_and_ctrl_c_ends_it(service, children, flock_shim):
    serve(service)
    call, reached, downloads = KINDS["version package"]
    child = Child(service, call, {"LD_PRELOAD": flock_shim, "FLOCK_SHIM_ERRNO": str(errno.ESTALE)})
    children.append(child)
    child.go()
    until("the call is on its way to the fill", lambda: count(service, reached) == 1)
    time.sleep(0.2)
    cpu, wall = cpu_seconds(child.proc.pid), time.monotonic()
    time.sleep(2)
    cpu, wall = cpu_seconds(child.proc.pid) - cpu, time.monotonic() - wall
    assert child.proc.poll() is None, child.stderr()
    assert cpu < wall / 4, f"the wait used {cpu:.2f} s of CPU in {wall:.2f} s"
    child.proc.send_signal(signal.SIGINT)
    assert child.failure(within=1) == "KeyboardInterrupt"
    assert [count(service, path) for path in downloads] == [0, 0]
    assert root_listing("version package") == []


# ---- one folder, spelled two ways

def test_one_folder_spelled_two_ways_takes_one_turn(service, children, locks, tmp_path):
    serve(service)
    whole = zip_answer({**SHARD_A, **SHARD_B}, **SLOW)
    service.route("GET", ARCHIVE, {**whole, "hold": "archive"}, whole)
    real = tmp_path / "R" / "sub"
    (real / "deeper").mkdir(parents=True)
    (tmp_path / "R" / "lnk").symlink_to(real / "deeper")
    spellings = [str(real), str(tmp_path / "R" / "lnk" / "..")]
    call = 'c.download_dataset_version_archive(5, version_no="1.2", dataset_path={!r})'
    first, other, *rest = (Child(service, call.format(spelling), locks) for spelling in spellings * 2)
    children.extend([first, other, *rest])
    first.go()
    assert held(service, "archive"), "the first fill never fetched the archive"
    other.go()
    until("the other spelling's call is on its way to the fill", lambda: count(service, DS + "/versions/5/1.2") == 2)
    time.sleep(0.5)
    assert other.proc.poll() is None and count(service, ARCHIVE) == 1, "the other spelling's fill did not wait"
    for child in rest:
        child.go()
    release(service, "archive")
    for child in children:
        result = child.result()
        assert (os.path.realpath(result["path"]), result["files"]) == (str(real / "cats_1.2"), WHOLE)
    assert count(service, ARCHIVE) == 1
    assert sorted(os.listdir(real)) == ["cats_1.2", "deeper"]
    assert sorted(os.listdir(tmp_path / "R")) == ["lnk", "sub"]


# ---- callers that may only read

def read_only_mount(path):
    """The command prefix that runs a program where `path` is a read-only
    file system (a bind mount in a mount namespace of its own), or None
    where this system allows no such namespace."""
    prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
              'mount --bind -o ro "$0" "$0" && exec "$@"', path]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        return None
    return prefix


NO_NAMESPACE = "no mount namespace of one's own here (unshare --user --mount) for a read-only file system"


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
            pytest.skip(NO_NAMESPACE)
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


# One that may only read and meets a fill under way waits for it, then
# answers the folder it filled. (Only on a read-only file system: in a root
# it may not write, the lock file a fill of the same user made is still its
# to write.)
def test_a_reader_that_may_only_read_waits_for_the_fill_under_way(service, children, locks):
    os.makedirs(os.path.dirname(folder("version package")))
    prefix = read_only_mount(os.path.dirname(folder("version package")))
    if prefix is None:
        pytest.skip(NO_NAMESPACE)
    first = start_midway(service, children, locks)
    reader = Child(service, KINDS["version package"][0], locks, prefix)
    children.append(reader)
    waits(service, reader, 2)
    release(service, "b")
    for child in (first, reader):
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert [count(service, PACKAGE + "/shards/" + s) for s in ("a.zip", "b.zip")] == [1, 1]
    assert root_listing("version package") == ["cats_1.2"]
