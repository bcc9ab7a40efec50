"""The set-up scripts: the test command's exit status is the status of the runs
it makes; a phase prints one line, alive while it runs, and keeps its output in
the log; the interpreters the scripts find; what a user is told when a run
cannot go on."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB = os.path.join(ROOT, "scripts", "lib.sh")
CLANG_FORMAT = "clang-format-14"


def write_program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


def copy_scripts(root, *names):
    (root / "scripts").mkdir(parents=True, exist_ok=True)
    for name in names:
        shutil.copy(os.path.join(ROOT, "scripts", name), root / "scripts" / name)


def copy_test_command(tmp_path, ctest_status=0, pytest_status=0, wheel_status=0):
    """A copy of test.sh beside an install step that does nothing, in an active
    environment whose ctest and python -m pytest end with the given status
    (python -c answers as the real one); every run is recorded in ran."""
    copy_scripts(tmp_path, "test.sh", "lib.sh")
    (tmp_path / "scripts" / "install.sh").write_text("exit 0\n")
    (tmp_path / "scripts" / "wheel.sh").write_text(f"echo wheel \"$@\" >> \"{tmp_path}/ran\"\nexit {wheel_status}\n")
    env_bin = tmp_path / "env" / "bin"
    write_program(env_bin / "ctest", f"echo ctest \"$@\" >> \"{tmp_path}/ran\"\nexit {ctest_status}\n")
    write_program(env_bin / "python", f"[ \"$1\" = -m ] || exec {sys.executable} \"$@\"\n"
                                      f"echo python \"$@\" >> \"{tmp_path}/ran\"\nexit {pytest_status}\n")
    env = dict(os.environ, VIRTUAL_ENV=str(tmp_path / "env"))
    env.pop("VV_LOG", None)
    return env


@pytest.mark.parametrize("ctest_status, pytest_status, wheel_status, expected", [
    (0, 0, 0, 0),
    (0, 1, 0, 1),
    (0, 5, 0, 5),  # pytest collected no test
    (8, 0, 0, 8),
    (0, 0, 3, 3),  # a wheel or its check failed
])
def test_test_command_reports_what_its_runs_report(tmp_path, ctest_status, pytest_status, wheel_status, expected):
    env = copy_test_command(tmp_path, ctest_status, pytest_status, wheel_status)
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh"), "-k", "x"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == expected, proc.stdout + proc.stderr
    ran = (tmp_path / "ran").read_text().splitlines()
    expected_runs = ["ctest", "python -m pytest tests -k x", "wheel"][:3 if not (ctest_status or pytest_status)
                                                                   else 1 if ctest_status else 2]
    assert [line if line.startswith("python") else line.split()[0] for line in ran] == expected_runs
    assert proc.stdout.splitlines()[0] == f"Log of this run: {tmp_path}/build/test.log"
    assert os.path.isfile(tmp_path / "build" / "test.log")
    if ctest_status or pytest_status:
        assert f"Full output: {tmp_path}/build/test.log" in proc.stdout


@pytest.mark.skipif(shutil.which(CLANG_FORMAT) is None, reason=f"{CLANG_FORMAT} is installed by install.sh --test")
def test_formatting_drift_fails_the_test_command_with_the_files_and_the_command_that_fixes_them(tmp_path):
    env = copy_test_command(tmp_path)
    shutil.copy(os.path.join(ROOT, ".clang-format"), tmp_path / ".clang-format")
    formatted = "int main() { return 0; }\n"
    for name, text in [("src/ok.cpp", formatted), ("src/drift.hpp", "int  f( int x ){return x;}\n"),
                       ("tests/cpp/drift_test.cpp", "int g( ) {\n  return 1;\n}\n"), ("tools/ok.cpp", formatted),
                       ("bench/elsewhere.cpp", "int  h( ){return 2;}\n")]:  # only src/, tests/cpp/, tools/
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    test_sh = ["bash", str(tmp_path / "scripts" / "test.sh")]
    proc = subprocess.run(test_sh, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert not (tmp_path / "ran").exists()  # it stops before the tests
    lines = proc.stdout.splitlines()
    assert re.fullmatch(rf"Formatting of src/, tests/cpp/, tools/ \({CLANG_FORMAT}\) \.\.\. failed \(\d+ s, status 1\)",
                        lines[1]), lines
    summary = lines[lines.index(f"    2 of 4 files differ from {CLANG_FORMAT}'s formatting:"):]
    fix = f"{CLANG_FORMAT} -i src/drift.hpp tests/cpp/drift_test.cpp"
    assert summary == [f"    2 of 4 files differ from {CLANG_FORMAT}'s formatting:", "        src/drift.hpp",
                       "        tests/cpp/drift_test.cpp", f"    Format them, in {tmp_path}, with: {fix}"]
    # The command given fixes them, and the run goes on to the tests.
    subprocess.run(fix.split(), cwd=tmp_path, check=True)
    proc = subprocess.run(test_sh, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.fullmatch(rf"Formatting of .* \.\.\. ok \(\d+ s\)", proc.stdout.splitlines()[1])
    assert "int  h( )" in (tmp_path / "bench" / "elsewhere.cpp").read_text()


def run_lib(tmp_path, script, env=None):
    """Runs bash with lib.sh sourced and errexit set, as the scripts do."""
    full_env = dict(os.environ, VV_LOG=str(tmp_path / "run.log"), **(env or {}))
    return subprocess.run(["bash", "-c", f"set -euo pipefail; . {LIB}; {script}"], env=full_env,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("body, status, line", [
    ("echo detail", 0, "Build ... ok (0 s)"),
    ("echo detail; return 3", 3, "Build ... failed (0 s, status 3)"),
    # A function stops at its first failing command, as under errexit.
    ("echo detail; false; echo after", 1, "Build ... failed (0 s, status 1)"),
])
def test_a_phase_is_one_line_and_its_output_goes_to_the_log(tmp_path, body, status, line):
    (tmp_path / "run.log").write_text("")
    r = run_lib(tmp_path, f"f() {{ {body}; }}; vv_phase Build f; echo next")
    lines = r.stdout.splitlines()
    assert r.returncode == status, r.stdout + r.stderr
    assert lines[0] == line
    log = (tmp_path / "run.log").read_text()
    assert "detail" in log and "after" not in log
    if status:
        # The log's path and its last lines, the phase's own output among them;
        # the script stops there.
        assert lines[1] == f"Full output: {tmp_path}/run.log; its last lines:"
        assert "    detail" in lines and "next" not in lines
    else:
        assert lines == [line, "next"]


@pytest.mark.parametrize("seconds, text", [(0, "0 s"), (59, "59 s"), (60, "1 min 00 s"), (754, "12 min 34 s")])
def test_elapsed_times_read_as_minutes_and_seconds(tmp_path, seconds, text):
    assert run_lib(tmp_path, f"vv_elapsed {seconds}").stdout == text + "\n"


@pytest.mark.parametrize("nested", [False, True])
def test_ctrl_c_in_a_phase_reports_interrupted_and_ends_the_run_with_status_130(tmp_path, nested):
    # SIGINT to the whole process group, as Ctrl-C on a terminal sends it; in
    # the nested case the phase runs in a script that another one started.
    (tmp_path / "run.log").write_text("")
    inner = f"set -euo pipefail; . {LIB}; vv_phase Build sleep 30; echo next"
    script = f"bash -c '{inner}'; echo after" if nested else inner
    env = dict(os.environ, VV_LOG=str(tmp_path / "run.log"))
    proc = subprocess.Popen(["bash", "-c", f"set -euo pipefail; {script}"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    deadline = time.monotonic() + 20
    while "==== Build" not in (tmp_path / "run.log").read_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    os.killpg(proc.pid, signal.SIGINT)
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == 130, out + err
    assert re.fullmatch(r"Build \.\.\. interrupted \(\d+ s\)\n", out), out + err
    assert "failed" not in out + err


@pytest.mark.parametrize("log, step", [
    # The build: the last ninja step, not the warning printed after it.
    ("-- Configuring done\n[56/212] Building CXX object a.o\n[57/212] Building CXX object b.o\n"
     "src/b.cpp:3:1: warning: unused\n    3 | int x;\n", "[57/212] Building CXX object b.o"),
    # pip: the package being fetched, before its size is known to be done.
    ("Collecting numpy\n  Using cached numpy.whl\nCollecting torch==2.13.0\n  Downloading torch-2.13.0.whl (900 MB)\n",
     "Downloading torch-2.13.0.whl (900 MB)"),
    # pytest: the file it runs (the line is still being written).
    ("platform linux\ncollected 9 items\n\ntests/test_a.py ....  [ 40%]\ntests/test_b.py ..", "tests/test_b.py .."),
    # ctest
    ("      Start  57: Zip.reads\n57/1243 Test  #57: Zip.reads ....   Passed    0.01 sec\n      Start  58: Zip.b\n",
     "57/1243 Test  #57: Zip.reads ....   Passed    0.01 sec"),
    # Anything else: its last line; carriage returns end lines too.
    ("Reading package lists...\nfirst\rsecond\n\n", "second"),
    # Nothing of the phase yet: nothing of the phases before it either.
    ("", ""),
])
def test_a_running_phase_shows_the_last_step_of_its_own_output(tmp_path, log, step):
    earlier = "[211/212] Building CXX object old.o\nan earlier phase\n"
    (tmp_path / "run.log").write_text(earlier + log)
    r = run_lib(tmp_path, f"vv_last_step {len(earlier)}")
    assert r.returncode == 0, r.stderr
    assert r.stdout == step + "\n"


def test_on_a_terminal_a_phase_is_overwritten_in_place_every_second(tmp_path):
    (tmp_path / "run.log").write_text("")
    body = "f() { for i in 1 2 3; do echo \"[$i/3] step $i\"; sleep 1; done; }; vv_phase \"Build (all of it)\" f"
    (tmp_path / "run.sh").write_text(f"set -euo pipefail; export VV_LOG={tmp_path}/run.log; . {LIB}; {body}\n")
    out = subprocess.run(["script", "-q", "-e", "-c", f"bash {tmp_path}/run.sh", "/dev/null"],
                         capture_output=True, timeout=60, stdin=subprocess.DEVNULL).stdout.decode()
    screens = out.split("\r\x1b[K")
    assert screens[0] == "Build (all of it) ... "
    assert re.fullmatch(r"Build \(all of it\) \.\.\. ok \([34] s\)\r\n", screens[-1]), out
    progress = [s for s in screens[1:-1] if s]
    assert len(progress) >= 2, out
    for line in progress:
        assert re.fullmatch(r"Build \.\.\. \d s: \[\d/3\] step \d", line), out


def test_off_a_terminal_a_running_phase_prints_a_line_of_its_own_at_the_interval(tmp_path):
    (tmp_path / "run.log").write_text("first\n[3/9] Compiling\n")
    r = run_lib(tmp_path, "vv_progress Build $SECONDS 6 1 & sleep 2.5; kill $!")
    lines = r.stdout.splitlines()
    assert len(lines) in (2, 3), r.stdout
    for line in lines:
        assert re.fullmatch(r"Build \.\.\. \d s: \[3/9\] Compiling", line), r.stdout


@pytest.mark.parametrize("active", [True, False])
def test_an_active_environment_is_used_as_it_is_else_the_projects_own(tmp_path, active):
    env = {"VIRTUAL_ENV": str(tmp_path / "mine")} if active else {}
    r = run_lib(tmp_path, 'vv_use_env; echo "$VIRTUAL_ENV"; echo "${PATH%%:*}"',
                env=env if active else {"VIRTUAL_ENV": ""})
    expected = str(tmp_path / "mine") if active else os.path.join(ROOT, ".venv")
    assert r.stdout.splitlines() == [expected, expected + "/bin"], r.stderr


def fake_python(path, version, implementation="cpython"):
    write_program(path, f"echo {implementation} {version}\n")


# The places a CPython is looked for: the root that `pyenv root` names
# ("pyenv"), $PYENV_ROOT ("env"), ~/.pyenv ("home"), pythonX.Y on PATH ("path").
PLACES = ("pyenv", "env", "home")


@pytest.mark.parametrize("pyenv_on_path, found_in, want, found", [
    (True, {"pyenv": "3.12.1", "env": "3.12.2", "home": "3.12.3", "path": "3.12"}, "3.12", "pyenv"),
    (True, {"env": "3.12.2", "home": "3.12.3", "path": "3.12"}, "3.12", "env"),
    (True, {"home": "3.12.3", "path": "3.12"}, "3.12", "home"),
    (True, {"path": "3.12"}, "3.12", "path"),
    # Without pyenv on PATH its root is not asked.
    (False, {"pyenv": "3.12.1", "home": "3.12.3"}, "3.12", "home"),
    # A pyenv shim whose version is not selected fails: pyenv's own copy is found.
    (True, {"path": None, "env": "3.13.0"}, "3.13", "env"),
    (True, {"path": "3.12"}, "3.13", None),
    (True, {"path": ("3.12", "pypy")}, "3.12", None),
])
def test_interpreters_are_found_in_pyenvs_roots_then_on_path(tmp_path, pyenv_on_path, found_in, want, found):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    roots = {place: tmp_path / place for place in PLACES}
    roots["home"] = tmp_path / "home" / ".pyenv"
    if pyenv_on_path:
        write_program(bin_dir / "pyenv", f"[ \"$1\" = root ] && echo {roots['pyenv']}\n")
    for place, version in found_in.items():
        if place == "path":
            if version is None:
                write_program(bin_dir / f"python{want}", "exit 127\n")
            else:
                fake_python(bin_dir / f"python{want}", *(version if isinstance(version, tuple) else (version,)))
        else:
            # An older patch release beside it: the newest is taken.
            for patch in (version, want + ".0"):
                fake_python(roots[place] / "versions" / patch / "bin" / f"python{want}", want)
    r = run_lib(tmp_path, f"vv_find_python {want}; vv_python_places {want}",
                env={"PATH": f"{bin_dir}:/usr/bin:/bin", "PYENV_ROOT": str(roots["env"]),
                     "HOME": str(tmp_path / "home")})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    looked = [f"{roots[place]}/versions/{want}.*" for place in PLACES if pyenv_on_path or place != "pyenv"]
    assert lines[-len(looked) - 1:] == looked + [f"python{want} on PATH"]
    if found is None:
        assert len(lines) == len(looked) + 1
    elif found == "path":
        assert lines[0] == str(bin_dir / f"python{want}")
    else:
        assert lines[0] == str(roots[found] / "versions" / found_in[found] / "bin" / f"python{want}")


def test_a_pyenv_root_named_twice_is_looked_in_once(tmp_path):
    write_program(tmp_path / "bin" / "pyenv", f"echo {tmp_path}/home/.pyenv\n")
    r = run_lib(tmp_path, "vv_python_places 3.13", env={"PATH": f"{tmp_path}/bin:/usr/bin:/bin", "PYENV_ROOT": "",
                                                          "HOME": str(tmp_path / "home")})
    assert r.stdout.splitlines() == [f"{tmp_path}/home/.pyenv/versions/3.13.*", "python3.13 on PATH"], r.stderr


@pytest.fixture
def shared_dir():
    """A directory that every user can enter (pytest's own is root's alone)."""
    path = tempfile.mkdtemp(prefix="vv-scripts-", dir="/tmp")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


NOBODY = 65534  # a user of every Debian system, with no home or rights of its own
as_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root, as the machines that run the tests are")


def chown_tree(path, uid):
    for dirpath, dirnames, filenames in os.walk(path):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, uid, uid)


@as_root
@pytest.mark.parametrize("tree_owner, sudo_user, command, refused", [
    # sudo bash scripts/example.sh in one's own clone
    ("nobody", "nobody", ["example.sh"], "Run it as yourself, without sudo: bash {clone}/scripts/example.sh"),
    # someone else's clone: the command keeps its arguments
    ("nobody", "daemon", ["wheel.sh", "--out", "/tmp/w x", "python3.12"],
     "Run it as nobody: sudo -u nobody bash {clone}/scripts/wheel.sh --out /tmp/w\\ x python3.12"),
    ("root", "nobody", ["wheel.sh", "--help"], None),  # root's own tree
    ("nobody", None, ["wheel.sh", "--help"], None),  # root, but not through sudo
])
def test_under_sudo_in_a_users_tree_the_scripts_stop_before_making_anything(shared_dir, tree_owner, sudo_user,
                                                                              command, refused):
    clone = os.path.join(shared_dir, "clone")
    copy_scripts(pathlib.Path(clone), "example.sh", "install.sh", "wheel.sh", "lib.sh")
    if tree_owner == "nobody":
        chown_tree(clone, NOBODY)
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "SUDO_USER")}
    if sudo_user:
        env["SUDO_USER"] = sudo_user
    r = subprocess.run(["bash", f"{clone}/scripts/{command[0]}", *command[1:]], env=env, capture_output=True,
                       text=True, timeout=60)
    if refused is None:
        assert r.returncode == 0 and "Builds one installable binary wheel" in r.stdout, r.stdout + r.stderr
        return
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.splitlines() == [
        f"{command[0]}: stopped before making anything: {clone} belongs to nobody, and a run as root would leave "
        "build/ and .venv/ owned by root. The scripts call sudo for apt-get alone.",
        refused.format(clone=clone)]
    assert sorted(os.listdir(clone)) == ["scripts"]


@as_root
@pytest.mark.parametrize("root_owned, venv, unwritable, fix", [
    ("build", False, "build", "build"),
    ("build/example.log", False, "build/example.log", "build"),
    (".venv/lib", True, ".venv/lib", ".venv"),
    # no build/ yet, in a tree the user cannot write
    (".", False, ".", "."),
])
def test_a_build_or_venv_the_user_cannot_write_is_named_with_its_owner_and_the_fix(shared_dir, root_owned, venv,
                                                                                   unwritable, fix):
    clone = pathlib.Path(shared_dir) / "clone"
    copy_scripts(clone, "example.sh", "install.sh", "lib.sh")
    if root_owned != ".":
        (clone / "build").mkdir()
    if venv:
        (clone / ".venv" / "lib").mkdir(parents=True)
    (clone / root_owned).parent.mkdir(parents=True, exist_ok=True)
    if root_owned.endswith(".log"):
        (clone / root_owned).write_text("a run as root\n")
    else:
        (clone / root_owned).mkdir(exist_ok=True)
    chown_tree(clone, NOBODY)
    os.lchown(clone / root_owned, 0, 0)
    nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "VIRTUAL_ENV", "SUDO_USER")}
    r = subprocess.run(nobody + ["bash", f"{clone}/scripts/example.sh"], env=env, capture_output=True, text=True,
                       timeout=60)
    path = lambda name: str(clone) if name == "." else f"{clone}/{name}"  # noqa: E731
    checked = ".venv" if venv else "build"
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.splitlines() == [f"example.sh: nobody cannot write {path(checked)}: "
                                     f"{path(unwritable)} is owned by root.",
                                     f"Fix it with: sudo chown -R nobody: {path(fix)}"]
    # The command given fixes it.
    subprocess.run(["chown", "-R", "nobody:", path(fix)], check=True)
    r = subprocess.run(nobody + ["bash", "-c", f"set -euo pipefail; . {clone}/scripts/lib.sh; "
                                 f"vv_require_writable {path(checked)}; "
                                 "echo writable"], env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout == "writable\n", r.stderr


@pytest.mark.parametrize("name, program, message", [
    ("python3.12", None, "wheel.sh: python3.12 not found on PATH"),
    ("/nowhere/python3.12", None, "wheel.sh: /nowhere/python3.12: no such program"),
    ("python3.12", "exit 1\n", "wheel.sh: python3.12 is not a CPython interpreter"),
])
def test_wheel_names_an_interpreter_it_cannot_use_before_making_anything(tmp_path, name, program, message):
    if shutil.which("python3.12", path="/usr/bin:/bin"):
        pytest.skip("this machine has python3.12 in /usr/bin")
    copy_scripts(tmp_path, "wheel.sh", "lib.sh")
    if program is not None:
        write_program(tmp_path / "bin" / name, program)
    env = {k: v for k, v in os.environ.items() if k != "VV_LOG"}
    env.update(PATH=f"{tmp_path}/bin:/usr/bin:/bin", VIRTUAL_ENV=str(tmp_path / "env"))
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "wheel.sh"), name], env=env, capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert sorted(os.listdir(tmp_path)) == (["bin", "scripts"] if program else ["scripts"])


def test_the_supported_versions_come_from_the_classifiers(tmp_path):
    versions = run_lib(tmp_path, "vv_supported_versions").stdout.split()
    assert versions[0] == "3.11" and len(versions) >= 3
    assert versions == sorted(versions, key=lambda v: tuple(map(int, v.split("."))))


def install_copy(tmp_path, has_ensurepip=True):
    """A copy of the scripts; stand-ins for dpkg (libisal-dev missing), apt-get,
    sudo and the system's python3, whose venv module makes an environment with
    a python stand-in. Every call is recorded in calls. Returns the copy's root
    and the environment to run install.sh in."""
    root = tmp_path / "repo"
    copy_scripts(root, "install.sh", "lib.sh")
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), root / "pyproject.toml")
    log = tmp_path / "calls"
    env_python = tmp_path / "env-python"
    write_program(env_python, f"echo \"$0 $*\" >> {log}\n"
                              "case \"$*\" in *python_implementation*) echo CPython 3.11.2 ;; esac\n")
    bin_dir = tmp_path / "bin"
    write_program(bin_dir / "dpkg", "[ \"$2\" != libisal-dev ]\n")
    write_program(bin_dir / "apt-get", f"echo \"apt-get $*\" >> {log}\n")
    write_program(bin_dir / "sudo", "exec \"$@\"\n")
    write_program(bin_dir / "python3", f"echo \"python3 $*\" >> {log}\n"
                                       f"case \"$*\" in\n"
                                       f"  *ensurepip*) exit {0 if has_ensurepip else 1} ;;\n"
                                       f"  *python_implementation*) echo CPython 3.11.2 ;;\n"
                                       f"  \"-m venv \"*) mkdir -p \"$3/bin\"; cp {env_python} \"$3/bin/python\" ;;\n"
                                       f"esac\n")
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    env.pop("VV_LOG", None)
    env.pop("VIRTUAL_ENV", None)
    return root, env


@pytest.mark.parametrize("mode, active_env, has_ensurepip", [
    ("", False, False),
    ("", False, True),
    ("--test", False, True),
    ("--test", True, False),
])
def test_install_goes_into_one_environment_never_the_systems(tmp_path, mode, active_env, has_ensurepip):
    root, env = install_copy(tmp_path, has_ensurepip)
    if active_env:
        write_program(tmp_path / "mine" / "bin" / "python", (tmp_path / "env-python").read_text()[len("#!/bin/sh\n"):])
        env["VIRTUAL_ENV"] = str(tmp_path / "mine")
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh"), *([mode] if mode else [])], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + (root / "build" / "install.log").read_text()
    calls = (tmp_path / "calls").read_text().splitlines()

    environment = tmp_path / "mine" if active_env else root / ".venv"
    made = [c for c in calls if c.startswith("python3 -m venv")]
    assert made == ([] if active_env else [f"python3 -m venv {root / '.venv'}"])
    apt = [c for c in calls if c.startswith("apt-get install")]
    wanted = ["libisal-dev"] + (["python3-venv"] if not (active_env or has_ensurepip) else [])
    assert apt == ["apt-get install -y --no-install-recommends " + " ".join(wanted)]
    pip = [c for c in calls if " -m pip " in c]
    assert pip and all(c.startswith(f"{environment}/bin/python -m pip") for c in pip), pip
    installed = " ".join(pip)
    assert ("torch==" in installed) == (mode == "--test")
    assert ("tensorflow" in installed) == (mode == "--test")
    # The build's own output (CMake, the compiler) goes to the log.
    assert pip[-1].startswith(f"{environment}/bin/python -m pip --disable-pip-version-check install --verbose ")
    assert pip[-1].endswith(f"cmake.define.VELTA_BUILD_TESTS={'ON' if mode else 'OFF'} .")
    assert "System packages (" in r.stdout and "failed" not in r.stdout


@pytest.mark.parametrize("broken, why", [
    ("gone", "its bin/python leads to /nowhere/python3.11, which is gone"),
    ("missing", "it has no bin/python"),
    ("fails", "its bin/python fails: ModuleNotFoundError: No module named 'encodings'"),
])
def test_a_broken_venv_is_named_with_the_reason_before_it_is_replaced(tmp_path, broken, why):
    root, env = install_copy(tmp_path)
    venv = root / ".venv"
    (venv / "bin").mkdir(parents=True)
    (venv / "lib" / "site-packages" / "big.bin").parent.mkdir(parents=True)
    (venv / "lib" / "site-packages" / "big.bin").write_bytes(b"x" * 300_000)
    if broken == "gone":
        (venv / "bin" / "python").symlink_to("/nowhere/python3.11")
    elif broken == "fails":
        write_program(venv / "bin" / "python", "echo \"ModuleNotFoundError: No module named 'encodings'\" >&2; exit 1\n")
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh")], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    said = [i for i, line in enumerate(lines) if line.startswith("Python environment:")]
    assert said and re.fullmatch(rf"Python environment: {re.escape(str(venv))} does not work \({re.escape(why)}\); "
                                 r"it is deleted \(3\d\dK\) and made anew", lines[said[0]]), lines
    assert re.fullmatch(rf"Python environment: new {venv} \(CPython 3\.11\.2\) \.\.\. ok \(\d+ s\)", lines[said[0] + 1])
    assert not (venv / "lib").exists() and (venv / "bin" / "python").is_file()
