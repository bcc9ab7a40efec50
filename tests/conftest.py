import base64
import fcntl
import json
import linecache
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types
import urllib.request

import pytest

# A developer build directory can be tested without installing it.
_build = os.environ.get("VELTA_VOX_BUILD")
if _build:
    sys.path.insert(0, os.path.abspath(_build))

# The tests' temporary folders are made in the build folder, as the C++
# tests' are (build/py/test-tmp, which each ctest run empties, so not there):
# each pytest run has a folder of its own in build/py/pytest-tmp, its tests'
# tmp_path folders in pytest/, and TMPDIR (tempfile, the processes the tests
# start) in pytest/tmp. A run holds a lock on its folder while it lives; the
# next run, as it starts, renames the folders of the runs that ended to
# trash-... beside them and leaves their deletion to a process of its own
# that nobody waits for (this file run as a program), so that a run starts at
# once and pytest deletes nothing as it exits (a Ctrl-C ends it at once), and
# the system's temporary folder is left alone. Trash a deleter left, killed
# midway, goes with the next run's. A --basetemp given (as
# scripts/test_unprivileged.sh gives one) holds both, TMPDIR in its tmp/.
TEMP_ROOT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "py", "pytest-tmp")


def _remove_tree(path):
    """Deletes path, folders a test left without write or read permission
    included (made their user's again first); what cannot be deleted stays."""
    try:
        shutil.rmtree(path)
        return
    except OSError:
        pass
    for dirpath, dirnames, _ in os.walk(path):
        for name in dirnames:
            folder = os.path.join(dirpath, name)
            if not os.path.islink(folder):
                try:
                    os.chmod(folder, 0o700)
                except OSError:
                    pass
    shutil.rmtree(path, ignore_errors=True)


def _if_ended(path, then):
    """then(path) for a folder whose lock is free: that of a run that ended,
    or trash no deleter is on; the lock is held meanwhile."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)
    except OSError:
        return  # not a folder, or gone
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        then(path)
    except OSError:
        pass  # a run still going, a deleter on it, or left for the next run
    finally:
        os.close(fd)


def _to_trash(path):
    """Renames path to a new trash-... folder beside it."""
    os.rename(path, tempfile.mkdtemp(prefix="trash-", dir=os.path.dirname(path)))


def _start_deleter(folder):
    """Starts the deletion of folder's trash-... folders, in a session of its
    own (no Ctrl-C on the terminal reaches it) and not a child of this
    process: sh starts it in the background and ends at once."""
    subprocess.run(["/bin/sh", "-c", '"$@" &', "sh", sys.executable, os.path.abspath(__file__), folder],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   cwd="/", start_new_session=True, check=True)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """This run's folder in TEMP_ROOT, locked, as the base of its temporary
    folders (before pytest reads --basetemp), unless --basetemp names one."""
    if config.option.basetemp is not None:
        return
    try:
        os.makedirs(TEMP_ROOT, exist_ok=True)
        lock = os.open(os.path.join(TEMP_ROOT, "lock"), os.O_RDWR | os.O_CREAT, 0o600)
    except OSError as e:
        raise pytest.UsageError(f"cannot make the tests' temporary folders in {TEMP_ROOT}: {e}; "
                                "name another folder with --basetemp") from e
    try:
        # One run at a time makes its folder and moves those of the ended
        # ones to trash, so that none takes another's new folder, not locked
        # yet, for one that ended.
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = tempfile.mkdtemp(prefix="run-", dir=TEMP_ROOT)
        fd = os.open(run, os.O_RDONLY | os.O_DIRECTORY)
        config.add_cleanup(lambda: os.close(fd))
        fcntl.flock(fd, fcntl.LOCK_EX)
        for entry in os.scandir(TEMP_ROOT):
            if entry.name.startswith("run-") and entry.path != run:
                _if_ended(entry.path, _to_trash)
        trash = any(name.startswith("trash-") for name in os.listdir(TEMP_ROOT))
    finally:
        os.close(lock)
    if trash:
        _start_deleter(TEMP_ROOT)
    config.option.basetemp = os.path.join(run, "pytest")


@pytest.fixture(scope="session", autouse=True)
def _temporary_folder(tmp_path_factory):
    """TMPDIR, for tempfile and the processes the tests start: tmp/ in the
    run's base temporary folder."""
    folder = str(tmp_path_factory.mktemp("tmp", numbered=False))
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TMPDIR", folder)
        patch.setattr(tempfile, "tempdir", folder)
        yield folder


_PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
               "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")
for _name in _PROXY_VARS:
    os.environ.pop(_name, None)


def _lambda_text(function):
    """The source text of a lambda's body, white space collapsed, or None."""
    code = function.__code__
    spans = [p for p in code.co_positions() if None not in p]
    lines = linecache.getlines(code.co_filename)
    if not spans or not lines:
        return None
    first, first_col = min((p[0], p[2]) for p in spans)
    last, last_col = max((p[1], p[3]) for p in spans)
    text = "".join(lines[first - 1:last]).encode()
    # Column offsets count UTF-8 bytes from the start of their line.
    start = first_col
    end = sum(len(line.encode()) for line in lines[first - 1:last - 1]) + last_col
    body = " ".join(text[start:end].decode(errors="replace").split())
    return re.sub(r"^lambda[^:]*:\s*", "", body)


def pytest_make_parametrize_id(config, val, argname):
    """Table rows named by what they hold: a lambda by its body, a dict, list
    or tuple by its repr (both cut at 72 characters), an empty text "empty"
    and a long one by its start and length, in place of "<lambda>", "answer0"
    or nothing."""
    if callable(val) and getattr(val, "__name__", None) == "<lambda>":
        text = _lambda_text(val)
    elif isinstance(val, (dict, list, tuple)):
        text = repr(val)
    elif isinstance(val, str) and not val:
        return "empty"
    elif isinstance(val, str) and len(val) > 72:
        text = f"{val[:8]}... ({len(val)} characters)"
    else:
        return None
    if not text:
        return None
    if len(text) > 72:
        text = text[:69] + "..."
    # Non-ASCII escaped, as pytest writes the ids it makes itself.
    return text.encode("ascii", "backslashreplace").decode()


class FakeService:
    """Test-side handle of the fake service process."""

    def __init__(self, ports):
        self.port, self.other_port = ports
        self.url = f"http://127.0.0.1:{self.port}"
        self.other_url = f"http://127.0.0.1:{self.other_port}"

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def reset(self):
        self._call("POST", "/__control/reset", {})

    def route(self, method, path, *responses, query=None, prefix=False):
        """Scripts the answers to METHOD PATH; each answer is a dict (see
        fake_service.py) and the last one repeats."""
        spec = {"method": method, "path": path, "prefix": prefix,
                "responses": list(responses) or [{"status": 200, "json": {}}]}
        if query is not None:
            spec["query"] = query
        self._call("POST", "/__control/route", spec)

    def requests(self):
        log = self._call("GET", "/__control/requests")
        for r in log:
            r["body"] = base64.b64decode(r["body_b64"])
            r["header_map"] = {k.lower(): v for k, v in r["headers"]}
        return log

    def last_request(self):
        log = self.requests()
        assert log, "no request reached the service"
        return log[-1]


def _fake_service_process():
    """A fake service in a process of its own, for the session."""
    proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "fake_service.py")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    ports = json.loads(line)["ports"]
    yield FakeService(ports)
    proc.stdin.close()
    proc.kill()
    proc.wait()


_service_process = pytest.fixture(scope="session", name="_service_process")(_fake_service_process)
_stranger_process = pytest.fixture(scope="session", name="_stranger_process")(_fake_service_process)


@pytest.fixture
def stranger(_stranger_process):
    """A second fake service, in a process of its own, reset for this test:
    a host that no base URL of the test names."""
    _stranger_process.reset()
    return _stranger_process


@pytest.fixture
def service(_service_process, monkeypatch, tmp_path):
    """The fake service, reset for this test; HOME and the cache point at a
    temporary folder."""
    _service_process.reset()
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    (tmp_path / "home").mkdir()
    return _service_process


class Built:
    """One delegate a stand-in made: its class name, arguments and calls."""

    def __init__(self, name, args, kwargs):
        self.name, self.args, self.kwargs = name, args, kwargs
        self.calls = []


def _recording_class(name, log):
    """A class that records each object built (in `log`) and each call; a call
    whose first argument is an exception raises it, any other returns the
    class's `answer`."""
    def __init__(self, *args, **kwargs):
        self.built = Built(name, args, kwargs)
        log.append(self.built)

    def __call__(self, *args, **kwargs):
        self.built.calls.append((args, kwargs))
        if args and isinstance(args[0], BaseException):
            raise args[0]
        return self.answer

    return type(name, (), {"__init__": __init__, "__call__": __call__, "answer": None})


@pytest.fixture
def stand_in_transforms(monkeypatch):
    """install(package, names) puts a stand-in `package` whose `transforms`
    module holds a recording class per name into sys.modules for this test,
    and returns that module; its `log` lists every delegate built."""
    def install(package_name, class_names):
        log = []
        module = types.ModuleType(package_name + ".transforms")
        for name in class_names:
            setattr(module, name, _recording_class(name, log))
        package = types.ModuleType(package_name)
        package.__path__ = []
        package.transforms = module
        monkeypatch.setitem(sys.modules, package_name, package)
        monkeypatch.setitem(sys.modules, package_name + ".transforms", module)
        module.log = log
        return module

    return install


@pytest.fixture
def missing_transforms(monkeypatch):
    """hide(package) makes `package` and `package.transforms` fail to import
    for this test."""
    def hide(package_name):
        monkeypatch.setitem(sys.modules, package_name, None)
        monkeypatch.setitem(sys.modules, package_name + ".transforms", None)

    return hide


if __name__ == "__main__":
    # The deleter pytest_configure starts: deletes the trash-... folders in the
    # folder named, each unless another deleter is on it.
    for entry in os.scandir(sys.argv[1]):
        if entry.name.startswith("trash-"):
            _if_ended(entry.path, _remove_tree)
