"""Processes that download one thing into one cache folder at the same time,
as the ranks of a multi-process training job do: each fill waits for the one
under way, then answers from the cache or fills it itself."""
import errno
import fcntl
import json
import os
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import pytest
import velta_vox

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


def serve_held_archive(service):
    """serve(), the first fetch of the archive held until released as
    "archive"."""
    serve(service)
    whole = zip_answer({**SHARD_A, **SHARD_B}, **SLOW)
    service.route("GET", ARCHIVE, {**whole, "hold": "archive", "hold_timeout": PROCESS_BOUND}, whole)


# Another version, whose folder is in the same cache root.
OTHER_CALL = 'c.download_dataset_version_archive(5, version_no="1.3")'


def serve_other_version(service):
    serve_version(service, no="1.3")
    service.route("GET", DS + "/versions/archive/5/1.3", zip_answer({**SHARD_A, **SHARD_B}))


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


def lock_file(kind):
    """The lock file of `kind`'s folder, in the real folder above it."""
    where = folder(kind)
    return os.path.join(os.path.realpath(os.path.dirname(where)), f".{os.path.basename(where)}.velta-lock")


def take_over_file(kind):
    """The file that one take-over of `kind`'s lock file at a time holds."""
    return lock_file(kind)[:-len("lock")] + "take"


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
# the turn; and on a file system without hard links (FAT, many FUSE ones,
# SMB), where the lock file is made in place, with locks or without. The
# processes of a fill of one folder (more where the turn is the file's
# creation: its waiters poll, and its hand-overs race).
NO_LINKS = {"FLOCK_SHIM_NO_LINKS": "1"}
LOCKS = {
    "local disk": ({}, 4),
    "NFS": ({}, 4),
    "ENOLCK": ({"FLOCK_SHIM_ERRNO": str(errno.ENOLCK)}, 8),
    "ENOSYS": ({"FLOCK_SHIM_ERRNO": str(errno.ENOSYS)}, 8),
    "no hard links": ({**NO_LINKS, "FLOCK_SHIM_LOCAL": "1"}, 4),
    "no hard links, ENOLCK": ({**NO_LINKS, "FLOCK_SHIM_ERRNO": str(errno.ENOLCK)}, 8),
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


# Callers whose locks behave as each of LOCKS says, all through the shim (so
# that its other parts can be used too), and how each holds a turn: by an
# flock, or, where there are no locks, by having made the lock file.
def shimmed(flock_shim, mode, **more):
    return {"LD_PRELOAD": flock_shim, **({"FLOCK_SHIM_LOCAL": "1"} if mode == "local disk" else LOCKS[mode][0]), **more}


WAY = {"local disk": "flock", "NFS": "flock", "ENOLCK": "made", "ENOSYS": "made", "no hard links": "flock",
       "no hard links, ENOLCK": "made"}


def slowed_removal(locks, flock_shim):
    """`locks` with the shim slowing every removal of a lock file by 0.3 s
    (on a local disk, with its locks left as they are)."""
    return {"LD_PRELOAD": flock_shim, **({} if locks else {"FLOCK_SHIM_LOCAL": "1"}), **locks,
            "FLOCK_SHIM_UNLINK_DELAY_MS": "300"}


def count(service, path):
    return sum(1 for r in service.requests() if r["path"] == path)


# How long a test waits for other processes to get somewhere (to start, to
# reach a request): long, since on a machine whose every core is busy they
# may take many seconds; a process that hangs still fails the test. The
# waits that show that a call is prompt (a warning, going on once a lock
# file is gone) are bounded apart, from the moment that call is known to be
# waiting.
PROCESS_BOUND = 120


def until(what, condition, within=PROCESS_BOUND, watch=()):
    """Waits (`within` seconds at most) until `condition()` holds; fails at
    once when one of the children in `watch` ends meanwhile."""
    deadline = time.monotonic() + within
    while not condition():
        ended = [child for child in watch if child.proc.poll() is not None]
        if ended and not condition():  # (it may have come just before the end)
            pytest.fail(f"a call ended while waiting until {what}: " + ended[0].stderr())
        assert time.monotonic() < deadline, f"timed out waiting {within} s until {what}"
        time.sleep(0.01)


def reach_hold(service, name):
    """Waits until a request is held under `name` (the service answers each
    look within 30 s); False when none came within PROCESS_BOUND."""
    deadline = time.monotonic() + PROCESS_BOUND
    while not held(service, name):
        if time.monotonic() >= deadline:
            return False
    return True


def cpu_seconds(pid):
    """The CPU time (user and system) that process `pid` has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Child:
    """One process of FILL_CHILD, on its way to log in once made; `env` is
    added to its environment, `prefix` runs it (unshare ...), `user` (a
    password entry) is the user it runs as, with `groups` (gids) as its
    supplementary groups, `umask` its umask (-1: this process's). It starts
    with SIGINT at its default, as a script run from a terminal does, even
    when this run ignores it (a background job)."""

    def __init__(self, service, call, env=None, prefix=(), user=None, python=sys.executable, groups=(), umask=-1):
        # Its stderr goes to a file it appends to, to be read while it runs.
        self.err = tempfile.TemporaryFile()
        fcntl.fcntl(self.err, fcntl.F_SETFL, fcntl.fcntl(self.err, fcntl.F_GETFL) | os.O_APPEND)
        self.proc = subprocess.Popen([*prefix, python, "-c",
                                      FILL_CHILD.format(import_module=IMPORT_MODULE, call=call), service.url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True,
                                     env={**os.environ, **(env or {})},
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL), umask=umask,
                                     **({} if user is None else {"user": user.pw_uid, "group": user.pw_gid,
                                                                 "extra_groups": list(groups)}))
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

    def result(self, within=PROCESS_BOUND):
        """What the child's call found; fails the test when the call failed."""
        out = self.wait(within)
        assert self.proc.returncode == 0, self.stderr()
        return json.loads(out)

    def failure(self, within=PROCESS_BOUND):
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
        # or on its way to the fill, or, once the fill has ended (on a busy
        # machine, after the first few), has answered from the cache: such a
        # call asks for nothing more, and the evaluation set's for nothing.
        children[0].go()
        until("the first download is under way", lambda: count(service, downloads[0]) == 1, watch=children[:1])
        for n, child in enumerate(children[1:], start=2):
            before = count(service, reached)
            child.go()
            until(f"call {n} is on its way to the fill or has answered",
                  lambda: count(service, reached) > before or child.proc.poll() is not None)
    for child in children:
        assert child.result() == {"path": folder(kind), "files": WHOLE}
    # One fill fetched the content; the others answered from the cache.
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert root_listing(kind) == [os.path.basename(folder(kind))]  # no lock file left


def start_midway(service, children, locks):
    """A fill of the package that is in the middle of its second shard (held
    until released as "b")."""
    serve(service, {**zip_answer(SHARD_B, **SLOW), "hold": "b", "hold_timeout": PROCESS_BOUND})
    first = Child(service, KINDS["version package"][0], locks)
    children.append(first)
    first.go()
    assert reach_hold(service, "b"), "the first fill never reached its second shard"
    assert root_listing("version package") == [LOCK_FILE, "cats_1.2"]
    return first


def waits(service, child, n):
    """Starts `child`, the `n`th call, and shows that it waits for the fill
    under way."""
    child.go()
    until(f"call {n} asked for the manifest", lambda: count(service, PACKAGE) == n, watch=[child])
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


# Fills that hold the turn in the two ways meet: one with locks and callers
# on a file system without them (ENOLCK, ENOSYS), or the other way round, as
# the nodes of one job may mount one cache. Each caller waits for the fill
# under way, whichever way it holds the turn, and the lock file names that
# fill and its way. A lock file left by a process that ended is taken by
# removing it and making one's own: while the fill that took it runs, it is
# that fill's, so callers without locks wait for it too.
MIXED_WAYS = [
    # the first fill's locks, the later callers', the left lock file's extra lines (None: no file left)
    ("NFS", "ENOLCK", None),
    ("local disk", "ENOSYS", None),
    ("ENOLCK", "local disk", None),
    ("ENOSYS", "NFS", None),
    ("local disk", "ENOLCK", {"way": "flock"}),
    ("NFS", "ENOLCK", {}),
]


@pytest.mark.parametrize("first_locks, caller_locks, left", MIXED_WAYS)
def test_fills_holding_the_turn_two_ways_take_one_turn(service, children, flock_shim, first_locks, caller_locks, left):
    lock = lock_file("version package")
    if left is not None:
        os.makedirs(os.path.dirname(lock))
        plant(lock, ended_holder(**left))
    first = start_midway(service, children, shimmed(flock_shim, first_locks))
    assert lines(lock) == {**this_machine(), "pid": str(first.proc.pid), "start": str(start_time(first.proc.pid)),
                           "way": WAY[first_locks]}
    callers = [Child(service, KINDS["version package"][0], shimmed(flock_shim, caller_locks)) for _ in range(5)]
    children.extend(callers)
    for n, caller in enumerate(callers, start=2):
        waits(service, caller, n)
    release(service, "b")
    for child in (first, *callers):
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert [count(service, PACKAGE + "/shards/" + s) for s in ("a.zip", "b.zip")] == [1, 1]
    assert root_listing("version package") == ["cats_1.2"]


# A fill that fails hands the turn on to one that waited, which fills the
# folder anew; one that comes once the failed fill's lock file is gone waits
# for that fill, and must not empty the folder under it. The removal of a
# lock file is slowed, so that what a process does around it is seen: every
# process's, or the failed fill's alone (its lock file's name must be gone
# before its lock is, or the waiter, granted the lock while the name still
# stands, takes the file for one left and the slow removal then removes the
# waiter's own).
@pytest.mark.parametrize("slowed", ["every removal", "the failed fill's removal"])
def test_a_fill_after_a_failed_one_has_its_turn_alone(service, children, locks, flock_shim, slowed):
    env = slowed_removal(locks, flock_shim)
    serve(service, {"hold": "b", "hold_timeout": PROCESS_BOUND, "status": 409, "json": {"detail": "x"}})
    a_zip = zip_answer(SHARD_A, **SLOW)
    service.route("GET", PACKAGE + "/shards/a.zip", a_zip, {**a_zip, "hold": "a", "hold_timeout": PROCESS_BOUND}, a_zip)
    call = KINDS["version package"][0]
    failing, waiter, newcomer = (Child(service, call, env if n == 0 or slowed == "every removal" else locks)
                                 for n in range(3))
    children.extend([failing, waiter, newcomer])
    failing.go()
    assert reach_hold(service, "b"), "the first fill never reached its second shard"
    waits(service, waiter, 2)
    release(service, "b")
    assert failing.failure().startswith("RuntimeError: Failed to download shard 'b.zip'")
    assert reach_hold(service, "a"), "the fill that waited never reached its first shard"
    assert lines(lock_file("version package"))["pid"] == str(waiter.proc.pid), "the waiter's lock file is gone"
    newcomer.go()
    until("the newcomer asked for the manifest", lambda: count(service, PACKAGE) == 3, watch=[newcomer])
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


def plant(path, holder):
    """Makes a lock file (or a take-over file) at `path` whose lines say
    `holder` (name: value, in its order)."""
    with open(path, "wb") as f:
        f.write("".join(f"{name}={value}\n" for name, value in holder.items()).encode())


def ended_holder(**more):
    """The lines of a lock file that a process of this machine left when it
    ended (as an older release wrote them: without a way line, unless
    `more` has one)."""
    return {**this_machine(), "pid": ended_pid(), "start": 1, **more}


def lines(path):
    """The lines of the lock file at `path`, name: value."""
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines())


def warning_line(child):
    """The text of the first warning on the child's stderr, or None."""
    for line in child.stderr().split("\n"):
        if "UserWarning: " in line:
            return line.split("UserWarning: ", 1)[1]
    return None


def waiting(lock, pid, host, advice):
    """What a wait for the holder of `lock` says, with or without the advice
    for a holder that cannot be judged."""
    return (f"Waiting for another download into the same cache folder: its lock file {lock} is held by process "
            f"{pid} on {host}." + (" If that process has ended, remove the file and this call goes on." if advice
                                   else ""))


# A lock file that no running fill holds: its holder's fields as they differ
# from this machine's, and whether the fill must wait for it. One whose
# holder was of this machine and is gone is taken over at once; one whose
# holder ran elsewhere is waited for (here too its pid runs no process).
# Where there are no locks, the lines alone tell; a caller with locks whose
# flock is granted judges them the same way when they say that their holder
# held the turn without locks (way=made). (Lines without a way line are an
# older release's.) A wait says so after 10 s (see the warning's rows
# below): the rows marked so wait that long for it, one for each way of
# judging (the others' warnings are the C++ tests', whose waits are short).
HOLDERS = [
    # the caller's locks, the holder, its fields, whether it is waited for, and the row waits for the warning
    ("ENOLCK", "another machine", lambda: {"host": "another-node", "pid": ended_pid(), "start": 1}, True, True),
    ("ENOSYS", "this machine before a restart", lambda: {"boot": "0" * 8 + "-1111-2222-3333-" + "4" * 12,
                                                         "pid": ended_pid(), "start": 1}, True, False),
    ("ENOLCK", "another pid namespace", lambda: {"pidns": "pid:[4026531999]", "pid": ended_pid(), "start": 1},
     True, False),
    ("ENOSYS", "a process here that ended", lambda: {"pid": ended_pid(), "start": 1}, False, False),
    ("ENOLCK", "a pid here that another process took since",
     lambda: {"pid": os.getpid(), "start": start_time(os.getpid()) + 1}, False, False),
    ("local disk", "another machine, held without locks",
     lambda: {"host": "another-node", "pid": ended_pid(), "start": 1, "way": "made"}, True, True),
    ("NFS", "another pid namespace, held without locks",
     lambda: {"pidns": "pid:[4026531999]", "pid": ended_pid(), "start": 1, "way": "made"}, True, False),
    ("local disk", "a process here that ended, held without locks",
     lambda: {"pid": ended_pid(), "start": 1, "way": "made"}, False, False),
    ("ENOLCK", "a process here that ended, held without locks",
     lambda: {"pid": ended_pid(), "start": 1, "way": "made"}, False, False),
]


@pytest.mark.parametrize("locks, holder, fields, elsewhere, warned", HOLDERS,
                         ids=[f"{e}, {h}" for e, h, *_ in HOLDERS])
def test_a_lock_file_left_where_there_are_no_locks(service, children, flock_shim, locks, holder, fields, elsewhere,
                                                   warned):
    serve(service)
    call, reached, downloads = KINDS["version archive"]
    os.makedirs(os.path.dirname(folder("version archive")))
    lock = lock_file("version archive")
    holder = {**this_machine(), **fields()}
    plant(lock, holder)
    child = Child(service, call, shimmed(flock_shim, locks))
    children.append(child)
    child.go()
    warning = "UserWarning: " + waiting(lock, holder["pid"], holder["host"], advice=True)
    if elsewhere:
        until("the call is on its way to the fill", lambda: count(service, reached) == 1, watch=[child])
        if warned:
            until("the wait said so", lambda: warning in child.stderr(), within=15)
        else:
            time.sleep(0.5)
        assert child.proc.poll() is None and count(service, downloads[0]) == 0, child.stderr()
        os.remove(lock)
        until("the call went on", lambda: count(service, downloads[0]) == 1, within=1)
    assert child.result() == {"path": folder("version archive"), "files": WHOLE}
    # (A row that does not wait for the warning may still see it, on a busy machine.)
    said = child.stderr().count("UserWarning")
    assert child.stderr().count(warning) == said and said == (1 if warned else said if elsewhere else 0), \
        child.stderr()
    assert root_listing("version archive") == ["cats_1.2"]


# A wait that lasts says so once, whatever keeps the turn: an flock held
# elsewhere (its holder runs, whatever its lines say), or a holder of this
# machine that runs and holds the turn without locks. Neither is a file to
# remove by hand, so the warning gives no such advice; the call goes on as
# soon as the file is gone.
FLOCK_HOLDERS = {
    "another machine": lambda: {"host": "another-node", "pid": 4242, "start": 1, "way": "flock"},
    "this process": lambda: {"pid": os.getpid(), "start": start_time(os.getpid()), "way": "flock"},
    "this process, without locks": lambda: {"pid": os.getpid(), "start": start_time(os.getpid()), "way": "made"},
}
HELD_WAITS = [
    # the holder's lines, whether this test holds an flock on the file, the caller's locks, the download, and
    # whether the row waits for the warning (as above)
    ("another machine", True, "local disk", "version archive", True),
    ("another machine", True, "NFS", "version package", False),
    ("this process", True, "local disk", "evaluation set", False),
    ("this process, without locks", False, "local disk", "version package", True),
    ("this process, without locks", False, "ENOLCK", "version archive", False),
]


@pytest.mark.parametrize("holder, flocked, locks, kind, warned", HELD_WAITS)
def test_a_wait_for_a_running_holder_says_so_without_advice(service, children, flock_shim, holder, flocked, locks,
                                                             kind, warned):
    serve(service)
    call, reached, downloads = KINDS[kind]
    os.makedirs(os.path.dirname(folder(kind)))
    lock = lock_file(kind)
    fields = {**this_machine(), **FLOCK_HOLDERS[holder]()}
    plant(lock, fields)
    held_fd = None
    if flocked:
        held_fd = os.open(lock, os.O_RDWR)
        fcntl.flock(held_fd, fcntl.LOCK_EX)
    try:
        child = Child(service, call, shimmed(flock_shim, locks))
        children.append(child)
        child.go()
        until("the call is on its way to the fill", lambda: count(service, reached) == 1, watch=[child])
        if warned:
            until("the wait said so", lambda: warning_line(child) is not None, within=15, watch=[child])
        else:
            time.sleep(0.5)
        assert child.proc.poll() is None, child.stderr()
        assert [count(service, path) for path in downloads] == [0] * len(downloads)
        os.remove(lock)
    finally:
        if held_fd is not None:
            os.close(held_fd)
    until("the call went on", lambda: count(service, downloads[0]) == 1, within=1)
    assert child.result() == {"path": folder(kind), "files": WHOLE}
    # (A row that does not wait for the warning may still see it, on a busy machine.)
    said = child.stderr().count("UserWarning")
    assert said == 1 if warned else said <= 1, child.stderr()
    if said:
        assert warning_line(child) == waiting(lock, fields["pid"], fields["host"], advice=False), child.stderr()
    assert root_listing(kind) == [os.path.basename(folder(kind))]


# A holder's lines are whatever a file says, and the lock file's path holds
# whatever the service names the dataset: a warning shows the path as plain
# text (letters as they are; a control character, a bidirectional formatting
# character, a line or paragraph separator and each byte that is no UTF-8 as
# "?"), and each of the holder's values so too, cut to 64 characters. (Shown
# as the caller without locks has them; the C++ tests show the values of each
# kind of holder.)
FILLER = ("-0123456789abcdefghijklmnopqrstuvwxyz" * 100)[:3000]
HOSTILE = {"host": "evil\x1b[2J\x1b[31mhost\rFAKE" + FILLER, "pid": "\x1b]0;pwned\x07" + "9" * 100}
HOSTILE_SHOWN = {"host": "evil?[2J?[31mhost?FAKE" + FILLER[:42] + "...", "pid": "?]0;pwned?" + "9" * 54 + "..."}
HOSTILE_NAME = "cats\x1b[2J\rFAKE"
# What a warning shows as "?" (a byte that is no UTF-8 is in a path as a lone
# surrogate, one for each byte).
HIDDEN = re.compile("[\x00-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069\udc80-\udcff]")


def test_a_warning_shows_its_path_and_a_holder_s_lines_as_plain_text(service, children, flock_shim):
    serve(service)
    serve_version(service, name=HOSTILE_NAME)
    call, reached, downloads = KINDS["version package"]
    where = cache_dir(os.environ["HOME"], HOSTILE_NAME + "_1.2")
    os.makedirs(os.path.dirname(where))
    lock = os.path.join(os.path.realpath(os.path.dirname(where)), f".{HOSTILE_NAME}_1.2.velta-lock")
    plant(lock, {**this_machine(), "host": HOSTILE["host"], "pid": HOSTILE["pid"], "start": 1})
    child = Child(service, call, shimmed(flock_shim, "ENOLCK"))
    children.append(child)
    child.go()
    until("the call is on its way to the fill", lambda: count(service, reached) == 1, watch=[child])
    until("the wait said so", lambda: warning_line(child) is not None, within=15, watch=[child])
    assert warning_line(child) == waiting(HIDDEN.sub("?", lock), HOSTILE_SHOWN["pid"], HOSTILE_SHOWN["host"],
                                          advice=True)
    assert re.fullmatch(r"[ -~\n]*", child.stderr()), "a control character on stderr: " + repr(child.stderr())
    os.remove(lock)
    assert child.result() == {"path": where, "files": WHOLE}
    assert child.stderr().count("UserWarning") == 1, child.stderr()
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert sorted(os.listdir(os.path.dirname(where))) == [os.path.basename(where)]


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


def waits_calmly(service, child, reached):
    """Lets the child's call go and, once it is on its way to the fill
    (`reached` asked for), sees it still waiting 2 s later, having used
    little CPU meanwhile (it pauses between its looks)."""
    child.go()
    until("the call is on its way to the fill", lambda: count(service, reached) == 1, watch=[child])
    time.sleep(0.2)
    cpu, wall = cpu_seconds(child.proc.pid), time.monotonic()
    time.sleep(2)
    cpu, wall = cpu_seconds(child.proc.pid) - cpu, time.monotonic() - wall
    assert child.proc.poll() is None, child.stderr()
    assert cpu < wall / 4, f"the wait used {cpu:.2f} s of CPU in {wall:.2f} s"


# While a lock stays stale, the call pauses between its tries, and Ctrl-C
# ends it.
def test_a_lock_stale_every_time_waits_calmly_and_ctrl_c_ends_it(service, children, flock_shim):
    serve(service)
    call, reached, downloads = KINDS["version package"]
    child = Child(service, call, {"LD_PRELOAD": flock_shim, "FLOCK_SHIM_ERRNO": str(errno.ESTALE)})
    children.append(child)
    waits_calmly(service, child, reached)
    child.proc.send_signal(signal.SIGINT)
    assert child.failure(within=1) == "KeyboardInterrupt"
    assert [count(service, path) for path in downloads] == [0, 0]
    assert root_listing("version package") == []


# ---- one folder, spelled two ways

def test_one_folder_spelled_two_ways_takes_one_turn(service, children, locks, tmp_path):
    serve_held_archive(service)
    real = tmp_path / "R" / "sub"
    (real / "deeper").mkdir(parents=True)
    (tmp_path / "R" / "lnk").symlink_to(real / "deeper")
    spellings = [str(real), str(tmp_path / "R" / "lnk" / "..")]
    call = 'c.download_dataset_version_archive(5, version_no="1.2", dataset_path={!r})'
    first, other, *rest = (Child(service, call.format(spelling), locks) for spelling in spellings * 2)
    children.extend([first, other, *rest])
    first.go()
    assert reach_hold(service, "archive"), "the first fill never fetched the archive"
    other.go()
    until("the other spelling's call is on its way to the fill", lambda: count(service, DS + "/versions/5/1.2") == 2,
          watch=[other])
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
# the cache, and gets nothing beside it; so does one on a full disk (where
# the lines of a lock file cannot be written).
@pytest.mark.parametrize("read_only", ["read-only file system", "root the caller may not write", "full disk"])
def test_a_read_only_cache_answers_its_complete_folders(service, children, flock_shim, lock_mode, locks, read_only):
    serve(service)
    call, _, downloads = KINDS["version package"]
    first = Child(service, call, locks)
    children.append(first)
    first.go()
    assert first.result() == {"path": folder("version package"), "files": WHOLE}
    root = os.path.dirname(folder("version package"))
    prefix = ()
    readers_locks = locks
    if read_only == "full disk":
        readers_locks = shimmed(flock_shim, lock_mode, FLOCK_SHIM_FAIL_AT=f"pwrite:.velta-:{errno.ENOSPC}")
    elif read_only == "read-only file system":
        prefix = read_only_mount(root)
        if prefix is None:
            pytest.skip(NO_NAMESPACE)
    elif os.geteuid() == 0:
        pytest.skip("root writes in a folder whatever its mode says")
    else:
        os.chmod(root, 0o555)
    try:
        readers = [Child(service, call, readers_locks, prefix) for _ in range(2)]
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


# ---- files at a turn's names that no turn made

def symlink_to_a_left_file(path):
    """A symbolic link at `path` to a lock file left by a process that ended."""
    plant(path + "-target", ended_holder())
    os.symlink(os.path.basename(path) + "-target", path)


# Something at the lock file's name (or at the take-over file's, beside a
# lock file left by a process that ended) that is not a regular file fails
# the call at once, with the system's text for it, worded as the call's
# other preparation failures are; nothing there is read, waited for (a FIFO
# that no one writes) or removed. A caller that may only read fails the
# same way, a complete folder there or not.
NOT_REGULAR = {
    "FIFO": (os.mkfifo, "No such device or address (os error 6)"),
    "directory": (os.mkdir, "Is a directory (os error 21)"),
    "symbolic link": (lambda path: symlink_to_a_left_file(path), "Too many levels of symbolic links (os error 40)"),
}
PREPARE_FAILURE = {"version archive": "ValueError: Failed to prepare cache dir: {}", "version package": "OSError: {}",
                   "evaluation set": "OSError: {}"}
NOT_REGULAR_ROWS = [
    # what stands there, at which name, the caller's locks, the download, the caller may only read (and what is there)
    ("FIFO", "lock", "local disk", "version package", None),
    ("FIFO", "lock", "ENOLCK", "version archive", None),
    ("FIFO", "lock", "NFS", "evaluation set", None),
    ("FIFO", "take-over", "local disk", "version archive", None),
    ("FIFO", "take-over", "ENOLCK", "evaluation set", None),
    ("FIFO", "take-over", "NFS", "version package", None),
    ("FIFO", "lock", "local disk", "version package", "read-only file system"),
    ("FIFO", "lock", "ENOSYS", "version archive", "read-only file system"),
    ("FIFO", "lock", "local disk", "evaluation set", "read-only file system, complete folder"),
    ("FIFO", "lock", "ENOLCK", "version package", "read-only file system, complete folder"),
    ("directory", "lock", "local disk", "version package", None),
    ("directory", "lock", "ENOLCK", "version archive", None),
    ("directory", "take-over", "ENOSYS", "version package", None),
    ("symbolic link", "lock", "NFS", "evaluation set", None),
    ("symbolic link", "lock", "ENOLCK", "version package", None),
]


@pytest.mark.parametrize("what, at, locks, kind, reader", NOT_REGULAR_ROWS)
def test_a_turn_refuses_what_is_not_a_regular_file(service, children, flock_shim, what, at, locks, kind, reader):
    serve(service)
    call, _, downloads = KINDS[kind]
    root = os.path.dirname(folder(kind))
    os.makedirs(root)
    prefix = ()
    if reader:
        prefix = read_only_mount(root)
        if prefix is None:
            pytest.skip(NO_NAMESPACE)
    fetched = 0
    if reader and "complete folder" in reader:
        filler = Child(service, call, shimmed(flock_shim, locks))
        children.append(filler)
        filler.go()
        assert filler.result() == {"path": folder(kind), "files": WHOLE}
        fetched = 1
    make, text = NOT_REGULAR[what]
    if at == "take-over":
        plant(lock_file(kind), ended_holder(way=WAY[locks]))
        make(take_over_file(kind))
    else:
        make(lock_file(kind))
    before = root_listing(kind)
    child = Child(service, call, shimmed(flock_shim, locks), prefix)
    children.append(child)
    child.go()
    assert child.failure(within=10) == PREPARE_FAILURE[kind].format(text)
    assert [count(service, path) for path in downloads] == [fetched] * len(downloads)
    assert root_listing(kind) == before


# A process killed within a turn's steps leaves their files as they were
# then: its own new file (".velta-new-" and who made it) empty, described,
# or also linked to the lock file's or the take-over file's name; or, at the
# end of a take-over, the take-over file alone. Every later call ends with
# the whole folder, and what the killed process left is gone after it. The
# kill point (flock_shim.c) is the call before which the process ends: for
# the take-over rows, a lock file of an ended process is there to be taken.
KILLED = [
    # the file being made, the maker's locks, the kill point, what the root holds then
    ("lock", "local disk", "pwrite:.velta-new-", ["new, empty"]),
    ("lock", "ENOLCK", "pwrite:.velta-new-", ["new, empty"]),
    ("lock", "local disk", "link:.velta-lock", ["new"]),
    ("lock", "ENOSYS", "link:.velta-lock", ["new"]),
    ("lock", "NFS", "unlink:.velta-new-:linked", ["lock", "new, as lock"]),
    ("lock", "ENOLCK", "unlink:.velta-new-:linked", ["lock", "new, as lock"]),
    ("take-over", "ENOLCK", "pwrite:.velta-new-", ["left lock", "new, empty"]),
    ("take-over", "local disk", "link:.velta-take", ["left lock", "new"]),
    ("take-over", "ENOLCK", "link:.velta-take", ["left lock", "new"]),
    ("take-over", "ENOSYS", "unlink:.velta-new-:linked", ["left lock", "take-over", "new, as take-over"]),
    ("take-over", "local disk", "unlink:.velta-take", ["take-over"]),
    ("take-over", "ENOLCK", "unlink:.velta-take", ["take-over"]),
]


@pytest.mark.parametrize("making, locks, kill_at, left", KILLED)
def test_a_process_killed_within_a_turn_s_steps(service, children, flock_shim, making, locks, kill_at, left):
    serve(service)
    call, _, downloads = KINDS["version package"]
    lock, take = lock_file("version package"), take_over_file("version package")
    os.makedirs(os.path.dirname(lock))
    planted = None
    if making == "take-over":
        planted = ended_holder(way=WAY[locks])
        plant(lock, planted)
    maker = Child(service, call, shimmed(flock_shim, locks, FLOCK_SHIM_KILL_AT=kill_at))
    children.append(maker)
    maker.wait_ready()
    maker_start = start_time(maker.proc.pid)
    maker.go()
    maker.wait(PROCESS_BOUND)
    assert maker.proc.returncode == -signal.SIGKILL, f"the call never came to {kill_at}: " + maker.stderr()
    # What it left, as this row names it.
    maker_lines = {**this_machine(), "pid": str(maker.proc.pid), "start": str(maker_start), "way": WAY[locks]}
    new = [name for name in root_listing("version package") if name.startswith(".velta-new-")]
    assert len(new) == any(what.startswith("new") for what in left), root_listing("version package")
    found = [os.path.basename(path) for path in (lock, take) if os.path.lexists(path)] + new
    names = {"lock": os.path.basename(lock), "left lock": os.path.basename(lock), "take-over": os.path.basename(take)}
    assert sorted(found) == sorted(new + [names[what] for what in left if not what.startswith("new")])
    for what in left:
        if what == "left lock":
            assert lines(lock) == {name: str(value) for name, value in planted.items()}
        elif what in ("lock", "take-over"):
            assert lines(os.path.join(os.path.dirname(lock), names[what])) == maker_lines
    if new:
        made = os.path.join(os.path.dirname(lock), new[0])
        pattern = re.fullmatch(r"\.velta-new-[0-9a-f]{16}-(\d+)-(\d+)-\d+", new[0])
        assert pattern and pattern.groups() == (str(maker.proc.pid), str(maker_start)), new[0]
        described = next(what for what in left if what.startswith("new"))
        if described == "new, empty":
            assert os.path.getsize(made) == 0
        else:
            assert lines(made) == maker_lines
        if described.startswith("new, as "):
            assert os.path.samefile(made, os.path.join(os.path.dirname(lock), names[described[len("new, as "):]]))
    # Later calls.
    later = [Child(service, call, shimmed(flock_shim, locks)) for _ in range(3)]
    children.extend(later)
    for child in later:
        child.go()
    for child in later:
        assert child.result() == {"path": folder("version package"), "files": WHOLE}
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert root_listing("version package") == ["cats_1.2"]


# ---- makers held up within their steps

def held_up(child):
    """True once `child` has stopped itself (FLOCK_SHIM_STOP_AT)."""
    with open(f"/proc/{child.proc.pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] in ("T", "t")


def hold_up(child, where):
    """Starts `child` and waits until it has stopped itself at `where`."""
    child.go()
    until(f"a call is held up at {where}", lambda: held_up(child), watch=[child])


@pytest.fixture
def shim_log(tmp_path):
    """The path of a log of the children's steps (FLOCK_SHIM_LOG)."""
    return str(tmp_path / "steps.log")


def logged(log, child):
    """The steps that `child` logged, in order: (call, path, result, when),
    `when` on the clock of time.monotonic()."""
    if not os.path.exists(log):
        return []
    with open(log) as f:
        entries = [line.split(" ", 3) for line in f.read().splitlines()]
    return [(call, *rest.rsplit(" ", 1), float(when)) for pid, when, call, rest in entries
            if pid == str(child.proc.pid)]


# A maker held up between its steps (by the scheduler, a page fault, a slow
# server) while other calls come, on a file system without hard links (the
# lock file made in place, its lines written after) or with them (written
# whole under a name of its own, then linked into place): each waits for
# the maker, or, where its flock is granted on a lock file that has had no
# lines for 2 s, takes it over as left. Once the maker goes on, the fill
# under way stays the only one: a maker whose file is no longer the lock
# file neither removes nor fills, and goes again (here: looks at the lock
# file anew). Hold-up points as flock_shim.c names them: "make:" just after
# the lock file is made in place, before its flock (where locks work) and
# its lines; "pwrite:" before its lines; "flock:.velta-new-" before the
# flock on its file of its own, which comes before the link; "link:" before
# the link; "link:...:after" just after it, the lock file in place with the
# maker's lines, which its flock (where locks work) has held since before
# the link: a caller whose flock were granted then would take the lock file
# of a maker that runs for one left, and two fills would go on.
HELD_UP = [
    # the file system, the maker's locks, where it is held up, for how long, the callers' locks, whose fill it is
    ("no hard links", "local disk", "make:.velta-lock", "under 2 s", ("local disk", "ENOLCK"), "the maker's"),
    ("no hard links", "local disk", "make:.velta-lock", "over 2 s", ("local disk", "ENOLCK"), "a caller's"),
    ("no hard links", "local disk", "make:.velta-lock", "over 2 s", ("ENOLCK", "ENOLCK"), "the maker's"),
    ("no hard links", "ENOLCK", "make:.velta-lock", "under 2 s", ("local disk", "local disk"), "the maker's"),
    ("no hard links", "ENOLCK", "make:.velta-lock", "over 2 s", ("local disk", "ENOLCK"), "a caller's"),
    ("no hard links", "local disk", "pwrite:.velta-lock", "over 2 s", ("local disk", "ENOLCK"), "the maker's"),
    ("no hard links", "ENOLCK", "pwrite:.velta-lock", "over 2 s", ("ENOLCK", "local disk"), "a caller's"),
    ("hard links", "local disk", "flock:.velta-new-", "under 2 s", ("local disk", "local disk"), "a caller's"),
    ("hard links", "ENOLCK", "link:.velta-lock", "over 2 s", ("local disk", "ENOLCK"), "a caller's"),
    ("hard links", "local disk", "link:.velta-lock:after", "over 2 s", ("local disk", "NFS"), "the maker's"),
]


@pytest.mark.parametrize("files, maker_locks, stop_at, pause, caller_locks, whose", HELD_UP)
def test_a_maker_held_up_within_its_steps_leaves_one_fill_at_a_time(service, children, flock_shim, shim_log, files,
                                                                    maker_locks, stop_at, pause, caller_locks,
                                                                    whose):
    serve_held_archive(service)
    call, reached, _ = KINDS["version archive"]
    lock = lock_file("version archive")
    on = {**(NO_LINKS if files == "no hard links" else {}), "FLOCK_SHIM_LOG": shim_log}
    maker = Child(service, call, shimmed(flock_shim, maker_locks, FLOCK_SHIM_STOP_AT=stop_at, **on))
    callers = [Child(service, call, shimmed(flock_shim, locks, **on)) for locks in caller_locks]
    children.extend([maker, *callers])
    for child in children:
        child.wait_ready()
    hold_up(maker, stop_at)
    came = time.monotonic()
    for caller in callers:
        caller.go()
    until("the callers are on their way to the turn", lambda: count(service, reached) == 1 + len(callers),
          watch=callers)
    if whose == "a caller's":
        assert reach_hold(service, "archive"), "no caller took the turn"
    else:
        time.sleep(3 if pause == "over 2 s" else 0.3)
    # Under 2 s from their first look at it, no caller takes a lock file
    # without lines as left (unless this machine was too busy to tell).
    in_time = pause == "over 2 s" or time.monotonic() - came < 1.5
    if whose == "the maker's" and in_time:
        assert count(service, ARCHIVE) == 0, "a call did not wait for the maker held up"
    took = lines(lock) if whose == "a caller's" else None
    taken = os.stat(lock).st_ino if took else None
    maker.proc.send_signal(signal.SIGCONT)
    if took:
        assert took["pid"] in [str(caller.proc.pid) for caller in callers], took
        until("the maker looked at the turn again",
              lambda: ("flock", lock) in [step[:2] for step in logged(shim_log, maker)[1:]]
              or count(service, ARCHIVE) > 1, watch=[maker])
        assert count(service, ARCHIVE) == 1, "two fills at once"
        assert (lines(lock), os.stat(lock).st_ino) == (took, taken), "the caller's lock file was replaced"
        assert ("unlink", lock) not in [step[:2] for step in logged(shim_log, maker)], \
            "the maker removed a lock file that was not its own"
    else:
        assert reach_hold(service, "archive"), "the maker never fetched the archive"
        if in_time:
            assert lines(lock)["pid"] == str(maker.proc.pid)
    whole_after_one_fill(service, children)


def whole_after_one_fill(service, calls):
    """Lets the held archive go: every call of `calls` ends whole, after one
    fetch of the archive, and the root holds the folder alone."""
    release(service, "archive")
    for call in calls:
        assert call.result() == {"path": folder("version archive"), "files": WHOLE}
    assert count(service, ARCHIVE) == 1
    assert root_listing("version archive") == ["cats_1.2"]


# Calls that all found no lock file make it in place at once: one makes it,
# the others find it made and wait, and there is one fill.
@pytest.mark.parametrize("lock_mode", ["no hard links", "no hard links, ENOLCK"])
def test_makers_that_found_no_lock_file_at_once_take_one_turn(service, children, flock_shim, lock_mode):
    serve_held_archive(service)
    where = "make:.velta-lock:before"
    makers = [Child(service, KINDS["version archive"][0], shimmed(flock_shim, lock_mode, FLOCK_SHIM_STOP_AT=where))
              for _ in range(3)]
    children.extend(makers)
    for maker in makers:
        hold_up(maker, where)
    for maker in makers:
        maker.proc.send_signal(signal.SIGCONT)
    assert reach_hold(service, "archive"), "no call fetched the archive"
    whole_after_one_fill(service, makers)


def opens(child, path):
    """True when `child` has a descriptor open on the file at `path`."""
    fds = f"/proc/{child.proc.pid}/fd"
    named = []
    for fd in os.listdir(fds):
        try:
            named.append(os.readlink(os.path.join(fds, fd)))
        except FileNotFoundError:  # closed meanwhile
            pass
    return path in named


def replace_while_stopped(child, path):
    """Stops `child` at a moment when it has no descriptor open on the empty
    file at `path`, replaces that file by another empty one, of the same
    inode number where the file system gives it again within a few tries,
    and lets `child` go on: when the new file came (time.monotonic(), just
    before it was made), and whether its inode number is the old one's."""
    for _ in range(PROCESS_BOUND * 100):
        child.proc.send_signal(signal.SIGSTOP)
        until("the call stopped", lambda: held_up(child), watch=[child])
        if not opens(child, path):
            break
        child.proc.send_signal(signal.SIGCONT)
        time.sleep(0.01)
    else:
        pytest.fail(f"the call kept {path} open")
    number = os.stat(path).st_ino
    os.remove(path)
    for tries in range(1, 6):
        came = time.monotonic()
        open(path, "xb").close()
        if os.stat(path).st_ino == number or tries == 5:
            break
        os.remove(path)
    child.proc.send_signal(signal.SIGCONT)
    return came, os.stat(path).st_ino == number


# A lock file without lines whose flock is free (as one made in place is,
# until its maker locks it and writes them) counts as left only once that
# file has stood so for 2 s. One that replaced it meanwhile is another file,
# with 2 s of its own, even when the file system gave it the inode number
# of the one it replaced (as ext4 does at once): the call takes it over no
# sooner than 2 s after it came.
def test_a_lock_file_without_lines_that_replaced_another_is_waited_for_anew(service, children, flock_shim,
                                                                             shim_log):
    serve(service)
    call, _, downloads = KINDS["version archive"]
    lock, take = lock_file("version archive"), take_over_file("version archive")
    os.makedirs(os.path.dirname(lock))
    open(lock, "xb").close()
    child = Child(service, call, shimmed(flock_shim, "local disk", FLOCK_SHIM_LOG=shim_log))
    children.append(child)
    child.go()
    until("the call found the lock file without lines",
          lambda: ("flock", lock, "0") in [step[:3] for step in logged(shim_log, child)], watch=[child])
    time.sleep(1)
    came, same_number = replace_while_stopped(child, lock)
    assert child.result() == {"path": folder("version archive"), "files": WHOLE}
    took = next((when for _, path, _, when in logged(shim_log, child) if path == take), None)
    assert took is not None, "the call never took the new lock file over"
    assert took >= came + 2 - 0.01, (f"the new lock file (of {'the same' if same_number else 'another'} inode "
                                     f"number) was taken over {took - came:.2f} s after it came")
    assert [count(service, path) for path in downloads] == [1] * len(downloads)
    assert root_listing("version archive") == ["cats_1.2"]


# ---- what makers leave in the cache root

# A fill of one folder sweeps the root for what ended makers of this machine
# left, and leaves alone the file that a maker of another folder, which
# runs, is making (held up before its link).
@pytest.mark.parametrize("lock_mode", ["local disk", "ENOLCK"])
def test_a_fill_leaves_alone_what_running_makers_make(service, children, flock_shim, lock_mode):
    serve(service)
    maker = Child(service, KINDS["version archive"][0],
                  shimmed(flock_shim, lock_mode, FLOCK_SHIM_STOP_AT="link:.velta-lock"))
    children.append(maker)
    hold_up(maker, "link:.velta-lock")
    making = [name for name in root_listing("version archive") if name.startswith(".velta-new-")]
    assert len(making) == 1, root_listing("version archive")
    serve_other_version(service)
    other = Child(service, OTHER_CALL, shimmed(flock_shim, lock_mode))
    children.append(other)
    other.go()
    assert other.result() == {"path": cache_dir(os.environ["HOME"], "cats_1.3"), "files": WHOLE}
    assert root_listing("version archive") == [*making, "cats_1.3"]
    maker.proc.send_signal(signal.SIGCONT)
    assert maker.result() == {"path": folder("version archive"), "files": WHOLE}
    assert count(service, ARCHIVE) == 1
    assert root_listing("version archive") == ["cats_1.2", "cats_1.3"]


# A look at a finished folder killed within its take-over of a lock file
# left there leaves the take-over file; the next fill in that root, of
# whichever folder, removes it.
@pytest.mark.parametrize("lock_mode", ["local disk", "ENOLCK", "no hard links"])
def test_a_take_over_file_that_a_look_left_goes_with_the_next_fill_in_the_root(service, children, flock_shim,
                                                                                lock_mode):
    serve(service)
    call = KINDS["version archive"][0]
    first = Child(service, call, shimmed(flock_shim, lock_mode))
    children.append(first)
    first.go()
    assert first.result() == {"path": folder("version archive"), "files": WHOLE}
    plant(lock_file("version archive"), ended_holder(way=WAY[lock_mode]))
    look = Child(service, call, shimmed(flock_shim, lock_mode, FLOCK_SHIM_KILL_AT="unlink:.velta-take"))
    children.append(look)
    look.go()
    look.wait(PROCESS_BOUND)
    assert look.proc.returncode == -signal.SIGKILL, "the look never took the lock file over: " + look.stderr()
    take = os.path.basename(take_over_file("version archive"))
    assert root_listing("version archive") == [take, "cats_1.2"]
    serve_other_version(service)
    other = Child(service, OTHER_CALL, shimmed(flock_shim, lock_mode))
    children.append(other)
    other.go()
    assert other.result() == {"path": cache_dir(os.environ["HOME"], "cats_1.3"), "files": WHOLE}
    assert root_listing("version archive") == ["cats_1.2", "cats_1.3"]
    assert count(service, ARCHIVE) == 1


# ---- a lock file that keeps looking moved

# Where the file system makes an inode number up at each look (some FUSE
# ones), the lock file never looks like the one just opened: the call waits
# for it as for one held, in pauses (little CPU), says so after 10 s, and
# Ctrl-C ends it.
def test_a_lock_file_that_keeps_looking_moved_is_waited_for_calmly(service, children, flock_shim):
    serve(service)
    call, reached, downloads = KINDS["version package"]
    os.makedirs(os.path.dirname(folder("version package")))
    lock = lock_file("version package")
    plant(lock, {**this_machine(), "host": "another-node", "pid": 4242, "start": 1, "way": "flock"})
    child = Child(service, call, shimmed(flock_shim, "local disk", FLOCK_SHIM_FAKE_INODES=".velta-lock"))
    children.append(child)
    waits_calmly(service, child, reached)
    until("the wait said so", lambda: warning_line(child) is not None, within=15, watch=[child])
    assert warning_line(child).startswith(
        f"Waiting for another download into the same cache folder: its lock file {lock} is held by "), \
        child.stderr()
    child.proc.send_signal(signal.SIGINT)
    assert child.failure(within=1) == "KeyboardInterrupt"
    assert [count(service, path) for path in downloads] == [0, 0]
    assert root_listing("version package") == [LOCK_FILE]


# ---- two users on one cache

def plain_users():
    """Two users other than root that this system knows, or None."""
    names = ["nobody"] + sorted(p.pw_name for p in pwd.getpwall() if 0 < p.pw_uid < 65534)
    found = []
    for name in names:
        try:
            user = pwd.getpwnam(name)
        except KeyError:
            continue
        if user.pw_uid not in [u.pw_uid for u in found]:
            found.append(user)
    return found[:2] if len(found) >= 2 else None


def runs_as(user, python, env):
    """True when `user` may run `python` and import the module with `env`."""
    try:
        return subprocess.run([python, "-c", "import os, sys\n" + IMPORT_MODULE], capture_output=True,
                              env={**os.environ, **env}, user=user.pw_uid, group=user.pw_gid,
                              extra_groups=[]).returncode == 0
    except PermissionError:  # the interpreter itself (in a folder only its owner may enter)
        return False


def interpreter_for(users, shared):
    """An interpreter that `users` may run with the module, and what its
    environment needs: this one, or else the system's of the same version,
    with a copy of the module in `shared` (this one may be in a folder only
    its owner may enter, as a pyenv one under /root); None when neither works."""
    tried = [(sys.executable, {})]
    system = f"/usr/bin/python{sys.version_info[0]}.{sys.version_info[1]}"
    if os.path.realpath(system) != os.path.realpath(sys.executable) and os.access(system, os.X_OK):
        copy = os.path.join(shared, "module")
        os.mkdir(copy)
        shutil.copy(velta_vox.__file__, copy)
        os.chmod(copy, 0o755)
        tried.append((system, {"VELTA_VOX_BUILD": copy}))
    for python, env in tried:
        if all(runs_as(user, python, env) for user in users):
            return python, env
    return None


# A cache root that two users share: what one user's calls left there that
# the other's may not remove or write fails the other's call at once, with
# the system's error, after a warning that names that file and its owner;
# the owner's next call fills the folder, and the other's then answers it
# from the cache. The root: of mode 1777 (as /tmp), or a group's, with the
# setgid and the sticky bit (3775), both users in the group and making its
# files writable by it (umask 002). Left there: the lock file of a fill
# killed midway, which the other user may not open for writing (umask 022)
# or may (umask 000, 002: it finds it left, and may not remove it), and
# with it, in those roots, the take-over file of a call killed within its
# take-over of that lock file; or the folder of a fill that failed.
TWO_USERS = [
    # what the first user's calls left, the root's mode, both users' umask
    ("lock file of a fill killed midway", 0o1777, 0o022),
    ("folder of a fill that failed", 0o1777, 0o022),
    ("lock file of a fill killed midway", 0o1777, 0o000),
    ("lock file of a fill killed midway", 0o3775, 0o002),
    ("take-over file beside that lock file", 0o1777, 0o000),
    ("take-over file beside that lock file", 0o3775, 0o002),
]


@pytest.mark.parametrize("left, mode, umask", TWO_USERS,
                         ids=[f"{left}, root {mode:o}, umask {umask:03o}" for left, mode, umask in TWO_USERS])
def test_another_user_s_file_in_a_shared_root_is_named(request, service, children, left, mode, umask):
    if os.geteuid() != 0:
        pytest.skip("needs root, to run calls as two other users")
    users = plain_users()
    if users is None:
        pytest.skip("this system knows fewer than two users other than root")
    # The run's own temporary folders are root's alone: one in /tmp that
    # every user can enter, deleted at the end.
    shared = tempfile.mkdtemp(prefix="velta-two-users-", dir="/tmp")
    try:
        os.chmod(shared, 0o755)
        found = interpreter_for(users, shared)
        if found is None:
            pytest.skip(f"users {users[0].pw_name} and {users[1].pw_name} may run neither {sys.executable} nor "
                        "the system's Python of its version with the module")
        python, module_env = found
        root = os.path.join(shared, "root")
        os.mkdir(root)
        # A group's root is the first user's group's, which both are in.
        group = users[0].pw_gid if mode & stat.S_ISGID else None
        if group is not None:
            os.chown(root, -1, group)
        os.chmod(root, mode)
        env = []
        for user in users:
            home = os.path.join(shared, "home-" + user.pw_name)
            os.mkdir(home)
            os.chown(home, user.pw_uid, user.pw_gid)
            env.append({"HOME": home, "XDG_CACHE_HOME": os.path.join(home, "cache"), **module_env})
        b_answer = {"status": 409, "json": {"detail": "x"}} if left.startswith("folder") else zip_answer(SHARD_B, **SLOW)
        serve(service, {**b_answer, "hold": "b", "hold_timeout": PROCESS_BOUND})
        call = f'c.download_dataset_version_package(5, version_no="1.2", dataset_path={root!r})'
        where = os.path.join(root, "cats_1.2")
        _, _, downloads = KINDS["version package"]

        def call_as(n, more=None):
            child = Child(service, call, {**env[n], **(more or {})}, user=users[n], python=python,
                          groups=[] if group is None else [group], umask=umask)
            children.append(child)
            return child

        first, second = call_as(0), call_as(1)
        first.go()
        assert reach_hold(service, "b"), "the first fill never reached its second shard: " + first.stderr()
        if left.startswith("folder"):
            release(service, "b")
            assert first.failure().startswith("RuntimeError: Failed to download shard 'b.zip'")
            standing = where
        else:
            first.proc.send_signal(signal.SIGKILL)
            first.wait(PROCESS_BOUND)
            standing = os.path.join(root, LOCK_FILE)
        if left.startswith("take-over"):
            # The shim, where both users may load it.
            shim = shutil.copy(request.getfixturevalue("flock_shim"), shared)
            os.chmod(shim, 0o755)
            taker = call_as(0, shimmed(shim, "local disk", FLOCK_SHIM_KILL_AT="unlink:.velta-lock"))
            taker.go()
            taker.wait(PROCESS_BOUND)
            assert taker.proc.returncode == -signal.SIGKILL, "the call never took the lock file over: " + \
                taker.stderr()
            standing = os.path.join(root, LOCK_FILE[:-len("lock")] + "take")
        assert os.stat(standing).st_uid == users[0].pw_uid
        before = sorted(os.listdir(root))
        second.go()
        assert second.failure() == "OSError: Permission denied (os error 13)"
        warning = warning_line(second)
        assert warning is not None and warning.startswith(f"Cannot fill the cache folder {where}: {standing}") \
            and warning.endswith(f" belongs to user {users[0].pw_name} (uid {users[0].pw_uid}), and you may not "
                                 "change it; ask that user to download it again or to remove it."), second.stderr()
        assert second.stderr().index("UserWarning") < second.stderr().index("Traceback"), second.stderr()
        assert second.stderr().count("UserWarning") == 1, second.stderr()
        assert sorted(os.listdir(root)) == before
        # The owner's next call fills the folder; the other's answers it.
        again = call_as(0)
        again.go()
        assert again.result() == {"path": where, "files": WHOLE}
        fetched = [count(service, path) for path in downloads]
        reader = call_as(1)
        reader.go()
        assert reader.result() == {"path": where, "files": WHOLE}
        assert [count(service, path) for path in downloads] == fetched
        assert os.listdir(root) == ["cats_1.2"]
    finally:
        shutil.rmtree(shared)
