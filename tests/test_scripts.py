"""The set-up scripts: the test command's exit status is the status of the runs
it makes; a phase prints one line, alive while it runs, and keeps its output in
the log; the interpreters the scripts find; what a user is told when a run
cannot go on."""

import fcntl
import glob
import json
import os
import pathlib
import pty
import pwd
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import sysconfig
import tempfile
import termios
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB = os.path.join(ROOT, "scripts", "lib.sh")
CLANG_FORMAT = "clang-format-14"
# The environment's shellcheck (install.sh --test puts the pinned one there).
SHELLCHECK = shutil.which("shellcheck", path=os.path.dirname(sys.executable)) or shutil.which("shellcheck")
NOBODY = 65534  # a user of every Debian system, with no home or rights of its own
RUNNER_IS_ROOT = os.geteuid() == 0
# The user a test's tree belongs to: the one who runs the tests, or nobody
# when root runs them.
TREE_USER = "nobody" if RUNNER_IS_ROOT else pwd.getpwuid(os.geteuid()).pw_name
as_root = pytest.mark.skipif(not RUNNER_IS_ROOT, reason="needs root: only root can leave a file or folder of "
                                                        "another owner in a user's tree, as a run as root does")


def write_program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


def take_for(bin_dir, who):
    """Makes the scripts that find bin_dir first on PATH take themselves for
    "root" or a "user", whoever runs the test: where the runner is the other
    one, a stand-in id answers `id -u` and `id -un` (the scripts ask it
    nothing else)."""
    if (who == "root") != RUNNER_IS_ROOT:
        uid, name = (0, "root") if who == "root" else (NOBODY, "nobody")
        write_program(bin_dir / "id", f"case \"$*\" in\n  -u) echo {uid} ;;\n  -un) echo {name} ;;\n"
                                      "  *) exec /usr/bin/id \"$@\" ;;\nesac\n")


def write_sudo(bin_dir, log, password=False):
    """A stand-in sudo, each call recorded in log: `sudo -v` asks for the
    password and takes it, `sudo -n COMMAND` runs COMMAND unless a password is
    still wanted, `sudo COMMAND` as well (its stdin is no terminal in a phase)."""
    write_program(bin_dir / "sudo", f"echo \"sudo $*\" >> {log}\n"
                                    f"[ \"$1\" != -v ] || {{ touch {bin_dir}/sudo-ok; exit 0; }}\n"
                                    "[ \"$1\" != -n ] || shift\n"
                                    f"if {'true' if password else 'false'} && [ ! -e {bin_dir}/sudo-ok ]; then\n"
                                    "  echo 'sudo: a password is required' >&2; exit 1\nfi\n"
                                    "exec \"$@\"\n")


def path_without_sudo(tmp_path):
    """/usr/bin and /bin as one directory of links, sudo left out: a system
    without sudo, whether or not this one has it."""
    return str(path_without(tmp_path, lambda name: name == "sudo"))


def copy_scripts(root, *names):
    """Copies the scripts named into root/scripts; lib.sh with the parts it
    sources (scripts/lib/)."""
    (root / "scripts").mkdir(parents=True, exist_ok=True)
    for name in names:
        shutil.copy(os.path.join(ROOT, "scripts", name), root / "scripts" / name)
        if name == "lib.sh":
            shutil.copytree(os.path.join(ROOT, "scripts", "lib"), root / "scripts" / "lib", dirs_exist_ok=True)


def copy_test_command(tmp_path, ctest_status=0, pytest_status=0, unprivileged_status=0, wheel_status=0, who=None):
    """A copy of test.sh beside an install step that does nothing, in an active
    environment whose ctest, python -m pytest and scripts/test_unprivileged.sh
    print a closing line and end with the given status (python -c answers as
    the real one, python -m pip does nothing, shellcheck finds nothing); every
    run is recorded in ran. With who ("root", "user"), the scripts take
    themselves for that."""
    copy_scripts(tmp_path, "test.sh", "lib.sh")
    (tmp_path / "scripts" / "install.sh").write_text("exit 0\n")
    (tmp_path / "scripts" / "wheel.sh").write_text(f"echo wheel \"$@\" >> \"{tmp_path}/ran\"\nexit {wheel_status}\n")
    (tmp_path / "scripts" / "test_unprivileged.sh").write_text(f"echo unprivileged \"$@\" >> \"{tmp_path}/ran\"\n"
                                                               "echo '45 passed, 8 skipped in 9.75s'\n"
                                                               f"exit {unprivileged_status}\n")
    env_bin = tmp_path / "env" / "bin"
    write_program(env_bin / "ctest", f"echo ctest \"$@\" >> \"{tmp_path}/ran\"\n"
                                     "echo '100% tests passed, 0 tests failed out of 9'\n"
                                     f"exit {ctest_status}\n")
    write_program(env_bin / "python", f"[ \"$1\" = -m ] || exec {sys.executable} \"$@\"\n"
                                      "[ \"$2\" != pip ] || exit 0\n"
                                      f"echo python \"$@\" >> \"{tmp_path}/ran\"\n"
                                      "echo '1919 passed, 8 skipped in 500.00s'\n"
                                      f"exit {pytest_status}\n")
    write_program(env_bin / "shellcheck", "exit 0\n")
    env = dict(os.environ, VIRTUAL_ENV=str(tmp_path / "env"))
    env.pop("VV_LOG", None)
    if who:
        take_for(tmp_path / "bin", who)
        env["PATH"] = f"{tmp_path / 'bin'}:{env['PATH']}"
    return env


# Run as root (CI), the test command also runs the scripts' tests as a user
# without root; after each run of tests it shows the runner's closing line.
@pytest.mark.parametrize("who, ctest_status, pytest_status, unprivileged_status, wheel_status, expected", [
    ("root", 0, 0, 0, 0, 0),
    ("user", 0, 0, 0, 0, 0),
    ("root", 0, 1, 0, 0, 1),
    ("user", 0, 5, 0, 0, 5),  # pytest collected no test
    ("root", 8, 0, 0, 0, 8),
    ("root", 0, 0, 4, 0, 4),  # a scripts' test failed for a user without root
    ("root", 0, 0, 0, 3, 3),  # a wheel or its check failed
    ("user", 0, 0, 0, 3, 3),
])
def test_test_command_reports_what_its_runs_report(tmp_path, who, ctest_status, pytest_status, unprivileged_status,
                                                   wheel_status, expected):
    env = copy_test_command(tmp_path, ctest_status, pytest_status, unprivileged_status, wheel_status, who)
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh"), "-k", "x"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == expected, proc.stdout + proc.stderr
    runs = [("ctest", ctest_status, "C++ tests", "100% tests passed, 0 tests failed out of 9"),
            ("python -m pytest tests -k x", pytest_status, "Python tests", "1919 passed, 8 skipped in 500.00s"),
            ("unprivileged", unprivileged_status, "Set-up scripts' tests", "45 passed, 8 skipped in 9.75s"),
            ("wheel", wheel_status, None, None)]
    if who == "user":
        del runs[2]
    ran_to = next((i for i, run in enumerate(runs) if run[1]), len(runs) - 1)
    ran = (tmp_path / "ran").read_text().splitlines()
    # pytest's arguments go to the first pytest run alone.
    assert [line if line.startswith(("python", "unprivileged")) else line.split()[0] for line in ran] == \
        [run[0] for run in runs[:ran_to + 1]]
    lines = proc.stdout.splitlines()
    assert lines[0] == f"Log of this run: {tmp_path}/build/test.log"
    assert os.path.isfile(tmp_path / "build" / "test.log")
    for _, status, title, closing in runs[:ran_to + 1]:
        if title is None:
            continue  # wheel.sh prints its own phases
        i = next(i for i, line in enumerate(lines) if line.startswith(title + " ("))
        if status:
            assert lines[i].endswith(f", status {status})") and lines[i + 1].startswith(
                f"Full output: {tmp_path}/build/test.log"), lines
        else:
            # The runner's closing line, as it printed it, right after its phase.
            assert lines[i].endswith(" s)") and lines[i + 1] == closing, lines
    assert lines.count("45 passed, 8 skipped in 9.75s") == (who == "root" and ran_to >= 2 and not unprivileged_status)


# The real scripts/test_unprivileged.sh, as root runs it in the test command:
# its status is the status of its pytest run as the user without root (a
# stand-in setpriv runs that one's pytest, which prints a closing line and
# ends with the status given; useradd and chown only record their calls).
# That run finds the environment's shellcheck on its PATH, for the tests of
# the shellcheck phase.
@pytest.mark.parametrize("status", [0, 1, 5])
def test_the_scripts_tests_as_a_user_without_root_fail_the_test_command_when_they_fail(tmp_path, status):
    env = copy_test_command(tmp_path, who="root")
    copy_scripts(tmp_path, "test_unprivileged.sh")
    (tmp_path / "tests").mkdir()
    (tmp_path / "tests" / "test_scripts.py").write_text("")
    (tmp_path / ".ci").mkdir()
    for name in ("pyproject.toml", ".clang-format", ".ci/run", "README.md"):
        shutil.copy(os.path.join(ROOT, name), tmp_path / name)
    bin_dir = tmp_path / "bin"
    ran = tmp_path / "ran"
    for name in ("useradd", "chown"):
        write_program(bin_dir / name, f"echo {name} \"$@\" >> {ran}\n")
    write_program(bin_dir / "setpriv", "user=\"$1\"\n"
                                       "while [ \"${1#--}\" != \"$1\" ]; do shift; done\n"
                                       "case \" $* \" in *\" -m pytest \"*)\n"
                                       f"  echo \"as $user: $*\" >> {ran}\n"
                                       "  for arg; do case \"$arg\" in PATH=*) path=\"${arg#PATH=}\" ;; esac; done\n"
                                       "  found=\"$(PATH=\"$path\"; command -v shellcheck)\"\n"
                                       f"  if cmp -s \"$found\" {tmp_path}/env/bin/shellcheck; then\n"
                                       f"    echo \"shellcheck: the environment's\" >> {ran}\n  fi\n"
                                       "  echo '45 passed, 8 skipped in 9.75s'\n"
                                       f"  exit {status} ;;\nesac\n"
                                       "exec \"$@\"\n")
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    env.pop("SUDO_USER", None)
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh")], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == status, proc.stdout + proc.stderr + (tmp_path / "build" / "test.log").read_text()
    as_user = [line for line in ran.read_text().splitlines() if line.startswith("as ")]
    assert len(as_user) == 1 and as_user[0].startswith("as --reuid=velta-tests: env -i "), as_user
    assert as_user[0].endswith(" tests/test_scripts.py"), as_user
    assert "shellcheck: the environment's" in ran.read_text().splitlines()
    lines = proc.stdout.splitlines()
    i = next(i for i, line in enumerate(lines) if line.startswith("Set-up scripts' tests ("))
    if status:
        assert lines[i].endswith(f", status {status})"), lines
        assert not [line for line in ran.read_text().splitlines() if line.startswith("wheel")]
    else:
        assert lines[i].endswith(" s)") and lines[i + 1] == "45 passed, 8 skipped in 9.75s", lines


def run_test_command(tmp_path, env, files, status):
    """Writes FILES ({path: text}) into the copy of copy_test_command and runs
    its test.sh, which must end with STATUS: 1 stops it before the tests, 0
    lets it run them. Returns its output lines."""
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh")], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == status, proc.stdout + proc.stderr + (tmp_path / "build" / "test.log").read_text()
    assert (tmp_path / "ran").exists() == (status == 0)
    return proc.stdout.splitlines()


@pytest.mark.skipif(shutil.which(CLANG_FORMAT) is None, reason=f"{CLANG_FORMAT} is installed by install.sh --test")
def test_formatting_drift_fails_the_test_command_with_the_files_and_the_command_that_fixes_them(tmp_path):
    env = copy_test_command(tmp_path)
    shutil.copy(os.path.join(ROOT, ".clang-format"), tmp_path / ".clang-format")
    formatted = "int main() { return 0; }\n"
    lines = run_test_command(tmp_path, env, {
        "src/ok.cpp": formatted, "src/drift.hpp": "int  f( int x ){return x;}\n",
        "tests/cpp/drift_test.cpp": "int g( ) {\n  return 1;\n}\n", "tools/ok.cpp": formatted,
        "bench/elsewhere.cpp": "int  h( ){return 2;}\n"}, 1)  # only src/, tests/cpp/, tools/
    assert re.fullmatch(rf"Formatting of src/, tests/cpp/, tools/ \({CLANG_FORMAT}\) \.\.\. failed \(\d+ s, status 1\)",
                        lines[1]), lines
    summary = lines[lines.index(f"    2 of 4 files differ from {CLANG_FORMAT}'s formatting:"):]
    fix = f"{CLANG_FORMAT} -i src/drift.hpp tests/cpp/drift_test.cpp"
    assert summary[:4] == [f"    2 of 4 files differ from {CLANG_FORMAT}'s formatting:", "        src/drift.hpp",
                           "        tests/cpp/drift_test.cpp", f"    Format them, in {tmp_path}, with: {fix}"]
    # Then, last, clang-format's first word on them.
    assert re.fullmatch(r"Its cause, line \d+ of the log:", summary[4]) and len(summary) == 6, summary
    assert summary[5].startswith("    src/drift.hpp:1:") and "code should be clang-formatted" in summary[5], summary
    # The command given fixes them, and the run goes on to the tests.
    subprocess.run(fix.split(), cwd=tmp_path, check=True)
    lines = run_test_command(tmp_path, env, {}, 0)
    assert re.fullmatch(rf"Formatting of .* \.\.\. ok \(\d+ s\)", lines[1])
    assert "int  h( )" in (tmp_path / "bench" / "elsewhere.cpp").read_text()


@pytest.mark.skipif(SHELLCHECK is None, reason="shellcheck is installed by install.sh --test")
def test_a_shellcheck_finding_in_the_scripts_or_ci_fails_the_test_command(tmp_path):
    env = copy_test_command(tmp_path)
    (tmp_path / "env" / "bin" / "shellcheck").unlink()
    (tmp_path / "env" / "bin" / "shellcheck").symlink_to(SHELLCHECK)
    shutil.copy(os.path.join(ROOT, "scripts", ".shellcheckrc"), tmp_path / "scripts")
    for stand_in in ("install.sh", "wheel.sh", "test_unprivileged.sh"):
        path = tmp_path / "scripts" / stand_in
        path.write_text("#!/usr/bin/env bash\n" + path.read_text())
    (tmp_path / ".ci").mkdir()
    # A finding in each, a part of lib.sh's folder among them; mended, the
    # last is the real .ci/run.
    findings = {"scripts/extra.sh": ("#!/usr/bin/env bash\nrm -rf $1/build\n",
                                     '#!/usr/bin/env bash\nrm -rf "$1/build"\n'),
                "scripts/lib/extra.sh": ("# shellcheck shell=bash\nfor f in $(ls); do echo \"$f\"; done\n",
                                         '# shellcheck shell=bash\nfor f in ./*; do echo "$f"; done\n'),
                ".ci/run": ("#!/usr/bin/env bash\ncd $(dirname \"$0\")/..\n",
                            pathlib.Path(ROOT, ".ci", "run").read_text())}
    lines = run_test_command(tmp_path, env, {name: text for name, (text, _) in findings.items()}, 1)
    assert re.fullmatch(r"Shell scripts of scripts/, \.ci/run \(shellcheck\) \.\.\. failed \(\d+ s, status 1\)",
                        lines[2]), lines
    shown = "\n".join(lines[3:])
    assert "In scripts/extra.sh line 2:" in shown and "SC2086" in shown, shown
    assert "In scripts/lib/extra.sh line 2:" in shown and "SC2045" in shown, shown
    assert "In .ci/run line 2:" in shown and "SC2046" in shown, shown
    # Mended, the run goes on to the tests; the real test.sh, lib.sh and its
    # parts pass, every one of them checked.
    lines = run_test_command(tmp_path, env, {name: mended for name, (_, mended) in findings.items()}, 0)
    assert re.fullmatch(r"Shell scripts of .* \.\.\. ok \(\d+ s\)", lines[2])
    parts = [f"scripts/lib/{name}" for name in sorted(os.listdir(os.path.join(ROOT, "scripts", "lib")))]
    assert len(parts) >= 5 and all(part.endswith(".sh") for part in parts), parts
    log = (tmp_path / "build" / "test.log").read_text()
    assert f"\n{8 + len(parts)} files\n" in log, log


def run_lib(tmp_path, script, env=None):
    """Runs bash with lib.sh sourced and errexit set, as the scripts do."""
    full_env = dict(os.environ, VV_LOG=str(tmp_path / "run.log"), **(env or {}))
    return subprocess.run(["bash", "-c", f"set -euo pipefail; . {LIB}; {script}"], env=full_env,
                          capture_output=True, text=True, timeout=60)


# A stand-in's wait for Ctrl-C, once it has made the file READY: short sleeps,
# so that a shell that puts off a SIGINT until its child ends (dash does while
# it starts one) ends soon after it, whenever it comes.
HOLD = ": > {ready}; while :; do sleep 0.1; done"


@pytest.fixture
def interruptible():
    """start(cmd, env): cmd in a session of its own, as a terminal runs a command
    that Ctrl-C reaches, with SIGINT at its default disposition whatever this
    process inherited (a test command started as `cmd &` in a script has it
    ignored, and a shell cannot trap a signal ignored at its start). What is
    still running at the end of the test is killed."""
    started = []

    def default_sigint():
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
        signal.signal(signal.SIGINT, signal.SIG_DFL)

    def start(cmd, env):
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True, preexec_fn=default_sigint)
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()


def ctrl_c_once(proc, ready):
    """Waits until ready() holds, however long a loaded machine takes (failing
    with the output should proc end first), then sends SIGINT to proc's whole
    process group, as Ctrl-C on a terminal does, and returns its output."""
    while not ready():
        if proc.poll() is not None:
            out, err = proc.communicate()
            pytest.fail(f"ended with status {proc.returncode} before it was ready:\n{out}{err}")
        time.sleep(0.02)
    os.killpg(proc.pid, signal.SIGINT)
    # Only a lost SIGINT makes it wait here: the stand-ins' holds end with it.
    return proc.communicate(timeout=300)


# {s}: the phase's elapsed seconds, at most the whole run's (a loaded machine
# may take a second or more, and a phase that starts just before a second
# ends counts one more).
@pytest.mark.parametrize("body, status, line", [
    ("echo detail", 0, "Build ... ok ({s} s)"),
    ("echo detail; return 3", 3, "Build ... failed ({s} s, status 3)"),
    # A function stops at its first failing command, as under errexit.
    ("echo detail; false; echo after", 1, "Build ... failed ({s} s, status 1)"),
])
def test_a_phase_is_one_line_and_its_output_goes_to_the_log(tmp_path, body, status, line):
    (tmp_path / "run.log").write_text("")
    began = time.monotonic()
    r = run_lib(tmp_path, f"f() {{ {body}; }}; vv_phase Build f; echo next")
    took = time.monotonic() - began
    lines = r.stdout.splitlines()
    assert r.returncode == status, r.stdout + r.stderr
    shown = re.fullmatch(re.escape(line).replace(re.escape("{s}"), r"(\d+)"), lines[0])
    assert shown and int(shown[1]) <= took + 1, (lines, took)
    log = (tmp_path / "run.log").read_text()
    assert "detail" in log and "after" not in log
    if status:
        # The log's path and its last lines, the phase's own output among them;
        # the script stops there.
        assert lines[1] == f"Full output: {tmp_path}/run.log; its last lines:"
        assert "    detail" in lines and "next" not in lines
    else:
        assert lines == [lines[0], "next"]


# A phase's progress line is a background child of the script; one that ends
# at once stops it while it may still hold the script's traps. Under an EXIT
# trap that marks each run with the process it ran in (as wheel.sh's removes
# its work folder), 200 instant phases, on a terminal and off it: the trap
# runs once, in the script, after its last command.
@pytest.mark.parametrize("terminal", [False, True])
def test_a_scripts_exit_trap_runs_once_at_its_end_however_short_its_phases(tmp_path, terminal):
    marks = tmp_path / "marks"
    (tmp_path / "run.log").write_text("")
    (tmp_path / "run.sh").write_text(
        f"set -euo pipefail; export VV_LOG={tmp_path}/run.log; . {LIB}\n"
        f"trap 'echo \"trap $BASHPID\" >> {marks}' EXIT\n"
        "f() { :; }\n"
        "for i in $(seq 200); do vv_phase \"Phase $i\" f; done\n"
        f"echo \"end $$\" >> {marks}\n")
    cmd = ["bash", str(tmp_path / "run.sh")]
    if terminal:
        cmd = ["script", "-q", "-e", "-c", shlex.join(cmd), "/dev/null"]
    r = subprocess.run(cmd, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    out = r.stdout.decode().replace("\r\x1b[K", "\n").replace("\r\n", "\n")
    assert r.returncode == 0, out + r.stderr.decode()
    assert len(re.findall(r"^Phase \d+ \.\.\. ok \(\d+ s\)$", out, re.M)) == 200, out
    lines = marks.read_text().splitlines()
    pid = lines[-1].split()[-1] if lines else None
    assert lines == [f"end {pid}", f"trap {pid}"], lines


PIP_FULL = "ERROR: Could not install packages due to an OSError: [Errno 28] No space left on device"


# The build with TMPDIR full, as CMake reports it: its generic error first,
# the compiler's, which names the cause, in the output it quotes.
CMAKE_TMPDIR_FULL = [
    "  -- Check for working CXX compiler: /usr/bin/x86_64-linux-gnu-g++ - broken",
    "  CMake Error at .venv/lib/python3.11/site-packages/cmake/data/share/cmake-4.5/Modules/"
    "CMakeTestCXXCompiler.cmake:71 (message):",
    "    The C++ compiler", "", '      "/usr/bin/x86_64-linux-gnu-g++"', "",
    "    is not able to compile a simple test program.", "", "    It fails with the following output:", "",
    "      FAILED: [code=1] CMakeFiles/cmTC_e3409.dir/testCXXCompiler.cxx.o",
    "      /usr/bin/x86_64-linux-gnu-g++ -o CMakeFiles/cmTC_e3409.dir/testCXXCompiler.cxx.o -c testCXXCompiler.cxx",
    "      testCXXCompiler.cxx:4:21: fatal error: error closing /tmp/full/ccqbEJrH.s: No space left on device",
    "          4 | int main(){return 0;}", "      compilation terminated.",
    "      ninja: build stopped: subcommand failed.", "",
    "    CMake will not be able to correctly generate this project.", "  -- Configuring incomplete, errors occurred!",
    "  *** CMake configuration failed", "  error: subprocess-exited-with-error",
    "  ERROR: Failed building wheel for velta_vox"]
# The linker's: ld's own lines, the one that names what is missing among them,
# then the compiler driver's and ninja's reports.
LINKER = ["FAILED: velta_vox.cpython-311-x86_64-linux-gnu.so", "/usr/bin/ld: libvelta_core.a(a.o): in function `f()':",
          "a.cpp:(.text+0x1d): undefined reference to `g()'", "collect2: error: ld returned 1 exit status",
          "ninja: build stopped: subcommand failed."]
CMAKE_NO_CAUSE = ["-- Found CURL: /usr/lib/x86_64-linux-gnu/libcurl.so (found version \"7.88.1\")",
                  "CMake Error at CMakeLists.txt:40 (find_package):",
                  "  By not providing \"FindGTest.cmake\" in CMAKE_MODULE_PATH this project has",
                  "  asked CMake to find a package configuration file provided by \"GTest\", but",
                  "  CMake did not find one."]
TAIL = [str(n) for n in range(1, 41)]  # more than the 30 last lines a failed phase shows
# The build with build/ on a full file system, as ninja and pip report it: the
# archiver's whole command line (some 2,900 characters), its error, then pip's
# wrap-up, 17 lines.
AR_COMMAND = (": && /usr/bin/cmake -E rm -f libvelta_core.a && /usr/bin/ar qc libvelta_core.a "
              + " ".join(f"CMakeFiles/velta_core.dir/src/datasets/part_{n:03}_ops.cpp.o" for n in range(54))
              + " && /usr/bin/ranlib libvelta_core.a && :")
AR_FULL = "ar: libvelta_core.a: No space left on device"
PIP_WRAP_UP = [
    "ninja: build stopped: subcommand failed.", "", "*** CMake build failed", "error: subprocess-exited-with-error",
    "", "× Building wheel for velta_vox (pyproject.toml) did not run successfully.", "│ exit code: 1",
    "╰─> See above for output.", "",
    "note: This error originates from a subprocess, and is likely not a problem with pip.",
    "full command: /home/me/velta_vox/.venv/bin/python /home/me/velta_vox/.venv/lib/python3.11/site-packages/"
    "pip/_vendor/pyproject_hooks/_in_process/_in_process.py build_wheel /tmp/tmpd8a1_x9c",
    "cwd: /home/me/velta_vox", "Building wheel for velta_vox (pyproject.toml): finished with status 'error'",
    "ERROR: Failed building wheel for velta_vox", "Failed to build velta_vox",
    "ERROR: Failed to build installable wheels for some pyproject.toml based projects (velta_vox)", ""]
BUILD_FOLDER_FULL = ([f"[{n}/212] Building CXX object CMakeFiles/velta_core.dir/src/part_{n}.cpp.o"
                      for n in range(180, 211)]
                     + ["[211/212] Linking CXX static library libvelta_core.a", "FAILED: libvelta_core.a ", AR_COMMAND,
                      AR_FULL] + PIP_WRAP_UP)
# Harmless on their way: a tool that gets past a folder it may not read, a
# download retried after a refused connection.
DENIED = "find: '/proc/1/map_files': Permission denied"
RETRY = ("WARNING: Retrying (Retry(total=4, connect=None, read=None, redirect=None, status=None)) after connection "
         "broken by 'NewConnectionError('<pip._vendor.urllib3.connection.HTTPSConnection object at 0x7f>: Failed to "
         "establish a new connection: [Errno 111] Connection refused')': /simple/torch/")
COMPILER = "src/cache/cache_dir.cpp:212:9: error: 'take' was not declared in this scope"
ICE = "src/cache/cache_dir.cpp:88:1: internal compiler error: Segmentation fault"
NOT_FOUND = "/usr/bin/ld: cannot find -lisal: No such file or directory"


def tail_line(line):
    """A log line as a failed phase's last lines show it: whole up to 300
    characters, else cut there with a mark."""
    return "    " + (line if len(line) <= 300 else f"{line[:300]} [cut: {len(line) - 300} more characters]")


# A failed phase shows the log's path and its last lines, a very long one cut,
# and then, last, the line of its own output that names the cause, wherever
# it is: a compiler's or the linker's error first, then the system's
# resources running out, then any other error of the system, the first of
# the highest rank found; else its first error line; nothing for an earlier
# phase's error, nor for a line that only speaks of errors. OUTPUT is the
# phase's: a shell command, or its lines.
@pytest.mark.parametrize("before, output, shown", [
    (":", f"echo Collecting torch; echo '{PIP_FULL}'; seq 40", ("cause", 4, PIP_FULL)),
    (":", "echo 'tar: a.o: Cannot write: No space left on device'; seq 40",
     ("cause", 3, "tar: a.o: Cannot write: No space left on device")),
    (":", "echo '-- Looking for strerror_r - found'; echo 'FAILED: a.o'; echo 'c++ -Werror -c a.cpp'; "
          "echo '0 errors'; echo 'a.cpp:1:10: fatal error: b.hpp: No such file or directory'; seq 40",
     ("cause", 7, "a.cpp:1:10: fatal error: b.hpp: No such file or directory")),
    (":", CMAKE_TMPDIR_FULL + TAIL, ("cause", 15, CMAKE_TMPDIR_FULL[12])),
    (":", LINKER + TAIL, ("cause", 5, LINKER[2])),
    (":", CMAKE_NO_CAUSE + TAIL, ("first error", 4, CMAKE_NO_CAUSE[1])),
    # Inside the last lines it is shown again, last.
    (":", "seq 40; echo 'a.cpp:3:1: error: expected ;'", ("cause", 43, "a.cpp:3:1: error: expected ;")),
    (":", CMAKE_TMPDIR_FULL[:10] + TAIL + CMAKE_TMPDIR_FULL[10:], ("cause", 55, CMAKE_TMPDIR_FULL[12])),
    (":", BUILD_FOLDER_FULL, ("cause", 37, AR_FULL)),
    ("echo 'error: an earlier phase' >> \"$VV_LOG\"; seq 40 >> \"$VV_LOG\"", "seq 40", None),
    # The ranks: a harmless error of the system before the compiler's, the
    # linker's or a full disk does not win; one before a generic error does.
    (":", [DENIED, "CMake Error at CMakeLists.txt:9 (message):", COMPILER], ("cause", 5, COMPILER)),
    (":", [RETRY, RETRY, ICE, "c++: fatal error: in some other words"], ("cause", 5, ICE)),
    (":", [DENIED, RETRY, "ERROR: Could not install packages", PIP_FULL], ("cause", 6, PIP_FULL)),
    (":", [RETRY, "CMake Error at CMakeLists.txt:9 (message):", NOT_FOUND, LINKER[3]], ("cause", 5, NOT_FOUND)),
    (":", ["ERROR: Failed building wheel for velta_vox", RETRY, DENIED], ("cause", 4, RETRY)),
    (":", ["ERROR: Failed building wheel for velta_vox", "E: Sub-process failed"],
     ("first error", 3, "ERROR: Failed building wheel for velta_vox")),
], ids=["pip with TMPDIR full", "tar", "lines that speak of errors", "CMake with TMPDIR full", "the linker",
        "CMake without a cause", "in the last lines", "its cause in the last lines", "build folder full",
        "an earlier phase's", "compiler after permission denied", "internal compiler error after retries",
        "disk full after permission denied and retries", "ld cannot find after a retry",
        "an error of the system before generic ones", "generic ones alone"])
def test_a_failed_phase_ends_with_the_error_line_that_names_its_cause(tmp_path, before, output, shown):
    (tmp_path / "run.log").write_text("")
    if isinstance(output, list):
        (tmp_path / "output").write_text("".join(line + "\n" for line in output))
        output = f"cat {tmp_path}/output"
    r = run_lib(tmp_path, f"{before}; f() {{ {output}; return 1; }}; vv_phase Build f")
    lines = r.stdout.splitlines()
    assert r.returncode == 1 and lines[0].startswith("Build ... failed ("), r.stdout + r.stderr
    log = (tmp_path / "run.log").read_text().splitlines()
    # The log's last lines, each of them at most 300 characters and a mark.
    end = 2 + len(log[-30:])
    assert lines[1:end] == [f"Full output: {tmp_path}/run.log; its last lines:"] + [tail_line(line)
                                                                                    for line in log[-30:]]
    assert max(len(line) for line in lines[2:end]) <= 4 + 300 + len(" [cut: 9999 more characters]")
    assert (AR_COMMAND in log) == any("[cut: " in line for line in lines[2:end])
    if shown is None:
        assert len(lines) == end, lines
    else:
        # Then the cause, which ends the output.
        kind, number, text = shown
        assert log[number - 1] == text
        assert lines[end:] == [f"Its {kind}, line {number} of the log:", "    " + text]


# pytest's end of a run with failures: inside the failing tests' report, a
# line that reads as the system's error (one test's own), and a test's
# captured output that quotes another run's summary; then the run's own.
PYTEST_FAILED = [
    "============================= test session starts ==============================", "collected 2134 items", "",
    "tests/test_cache_sharing.py ....F.....                                   [ 10%]",
    "tests/test_scripts.py ..F..                                              [100%]", "",
    "=================================== FAILURES ===================================",
    "___________________________ test_fill_on_a_full_disk ___________________________", "",
    "E   OSError: [Errno 28] No space left on device", "", "tests/test_cache_sharing.py:212: OSError",
    "_______________ test_test_command_reports_what_its_runs_report[x] _______________",
    "E   AssertionError: Python tests ... failed (0 s, status 1)",
    "----------------------------- Captured stdout call -----------------------------",
    "=========================== short test summary info ============================",
    "FAILED tests/test_quoted.py::test_of_another_run - assert 0", "1919 failed, 8 skipped in 500.00s",
    "=========================== short test summary info ============================",
    "FAILED tests/test_cache_sharing.py::test_fill_on_a_full_disk - OSError: [Errno 28] No space left on device",
    "FAILED tests/test_scripts.py::test_test_command_reports_what_its_runs_report[x] - AssertionError: Python test...",
    "ERROR tests/test_client.py::test_login - RuntimeError: fixture",
    "============ 2 failed, 2131 passed, 8 skipped, 1 error in 512.34s (0:08:32) ============"]
# pytest -q (check_wheel.sh's), 35 failures.
MANY_FAILED = ([".F" * 35 + "   [100%]", "=================================== FAILURES ==================================="]
               + [f"E   assert {n} == 0" for n in range(35)]
               + ["=========================== short test summary info ============================"]
               + [f"FAILED tests/test_client.py::test_case[{n}] - assert {n} == 0" for n in range(35)]
               + ["35 failed, 35 passed in 9.10s"])
# ctest with --output-on-failure: a failed test's output (a compiler-like
# line among it), a test that hung, then the list of the tests that failed.
CTEST_FAILED = [
    "      Start  57: ZipExtract.LargeEntriesStreamInChunks",
    " 1/22 Test  #57: ZipExtract.LargeEntriesStreamInChunks ....................***Failed    0.50 sec",
    "[ RUN      ] ZipExtract.LargeEntriesStreamInChunks",
    "tests/cpp/extract_test.cpp:120: error: write: No space left on device",
    "[  FAILED  ] ZipExtract.LargeEntriesStreamInChunks (500 ms)",
    "22/22 Test #170: PlantedHang.NeverEnds ...................................................***Timeout 120.09 sec",
    "[ RUN      ] PlantedHang.NeverEnds", "", "", "91% tests passed, 2 tests failed out of 22", "",
    "Total Test time (real) = 120.79 sec", "", "The following tests FAILED:",
    "\t 57 - ZipExtract.LargeEntriesStreamInChunks (Failed)", "\t170 - PlantedHang.NeverEnds (Timeout)",
    "Errors while running CTest",
    "Output from these tests are in: /home/me/velta_vox/build/py/Testing/Temporary/LastTest.log",
    'Use "--rerun-failed --output-on-failure" to re-run the failed cases verbosely.']
MYPY = "examples/quickstart.py:12: error: Incompatible types in assignment  [assignment]"
# An earlier phase's failed tests, in the log before the phase.
EARLIER_TESTS = ["=========================== short test summary info ============================",
                 "FAILED tests/test_old.py::test_earlier - assert 0", "1 failed in 1.00s"]


# A failed phase that ran tests ends with the runner's closing line that
# reports their failure, after the names of the tests that failed as it gives
# them (the first 30): not with a line out of one test's output, nor with a
# line of another run's that a test's output quotes. A phase whose tests
# passed, or whose runner never ended, ends with its error line as any phase
# does. OUTPUT is the phase's lines; SHOWN what ends the output after the
# log's last lines: ("tests", NAMES, CLOSING), (KIND, LINE) of an error line,
# or None.
@pytest.mark.parametrize("output, shown", [
    (PYTEST_FAILED, ("tests", [line for line in PYTEST_FAILED[-4:-1]], PYTEST_FAILED[-1])),
    (MANY_FAILED, ("tests", MANY_FAILED[-36:-6] + ["... and 5 more"], MANY_FAILED[-1])),
    (["collected 0 items", "", "============================ no tests ran in 0.01s ============================="],
     ("tests", [], "============================ no tests ran in 0.01s =============================")),
    (["collected 5 items / 5 deselected / 0 selected", "5 deselected in 0.02s"], ("tests", [], "5 deselected in 0.02s")),
    (CTEST_FAILED, ("tests", [line.lstrip() for line in CTEST_FAILED[14:16]], CTEST_FAILED[9])),
    # pytest passed, then mypy failed: mypy's error.
    (["..... [100%]", "5 passed in 3.20s", MYPY, "Found 1 error in 1 file (checked 2 source files)"], ("cause", MYPY)),
    (["100% tests passed, 0 tests failed out of 9", "collect2: error: ld returned 1 exit status"],
     ("cause", "collect2: error: ld returned 1 exit status")),
    # pytest that never ended (the interpreter crashed): its first error.
    (["tests/test_client.py ....", "Fatal Python error: Segmentation fault", "",
      "Current thread 0x00007f (most recent call first):", '  File "tests/test_client.py", line 3 in test_a'],
     ("first error", "Fatal Python error: Segmentation fault")),
    (["1919 passed, 8 skipped in 500.00s"], None),
], ids=["pytest", "pytest -q, 35 failed", "no test", "all deselected", "ctest, a failure and a hang",
        "mypy after pytest", "ld after ctest", "pytest crashed", "passed, nothing else"])
def test_a_failed_test_phase_ends_with_the_runners_summary_and_the_failed_tests(tmp_path, output, shown):
    (tmp_path / "run.log").write_text("".join(line + "\n" for line in EARLIER_TESTS))
    (tmp_path / "output").write_text("".join(line + "\n" for line in output))
    r = run_lib(tmp_path, f"f() {{ cat {tmp_path}/output; return 1; }}; vv_phase Tests f")
    lines = r.stdout.splitlines()
    assert r.returncode == 1 and lines[0].startswith("Tests ... failed ("), r.stdout + r.stderr
    log = (tmp_path / "run.log").read_text().splitlines()
    end = 2 + len(log[-30:])
    assert lines[1:end] == [f"Full output: {tmp_path}/run.log; its last lines:"] + [tail_line(line)
                                                                                    for line in log[-30:]]
    if shown is None:
        assert lines[end:] == [], lines
        return
    # The line named: its number in the log, where the phase's output starts
    # after the earlier lines and the phase's header.
    text = shown[-1]
    number = len(EARLIER_TESTS) + 2 + len(output) - output[::-1].index(text)
    assert log[number - 1] == text
    if shown[0] == "tests":
        _, names, closing = shown
        assert lines[end:] == [f"Its tests' summary, line {number} of the log:"] + ["    " + name
                                                                                   for name in names + [closing]]
    else:
        assert lines[end:] == [f"Its {shown[0]}, line {number} of the log:", "    " + text]


@pytest.mark.parametrize("seconds, text", [(0, "0 s"), (59, "59 s"), (60, "1 min 00 s"), (754, "12 min 34 s")])
def test_elapsed_times_read_as_minutes_and_seconds(tmp_path, seconds, text):
    assert run_lib(tmp_path, f"vv_elapsed {seconds}").stdout == text + "\n"


@pytest.mark.parametrize("nested", [False, True])
def test_ctrl_c_in_a_phase_reports_interrupted_and_ends_the_run_with_status_130(tmp_path, nested, interruptible):
    # In the nested case the phase runs in a script that another one started.
    (tmp_path / "run.log").write_text("")
    write_program(tmp_path / "hold", HOLD.format(ready=tmp_path / "ready") + "\n")
    inner = f"set -euo pipefail; . {LIB}; vv_phase Build {tmp_path}/hold; echo next"
    script = f"bash -c '{inner}'; echo after" if nested else inner
    env = dict(os.environ, VV_LOG=str(tmp_path / "run.log"))
    proc = interruptible(["bash", "-c", f"set -euo pipefail; {script}"], env)
    out, err = ctrl_c_once(proc, (tmp_path / "ready").exists)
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


CHECK_TITLE = "Check of velta_vox-3.0.4-cp311-cp311-manylinux_2_34_x86_64.whl in a fresh venv of CPython 3.11.2"


def fits_the_phase_line(line, columns, title, took, step):
    """Whether line is the running phase's line as it should show on a
    terminal of that width: within its columns - 1 characters, the time, the
    step's start (30 characters, all of it when it fits) and as much of the
    title as is left, the end of the title cut first."""
    marker = f"... {took}: "
    if len(line) > columns - 1 or marker not in line:
        return False
    head, shown = line[:line.index(marker)], line[line.index(marker) + len(marker):]
    whole = f"{title} ... {took}: {step}"
    if len(whole) <= columns - 1:
        return line == whole
    if len(line) != columns - 1 or not step.startswith(shown):
        return False
    if head == title + " ":  # the whole title: the step's end is cut
        return len(shown) >= min(len(step), 30)
    return title.startswith(head) and len(shown) == min(len(step), 30)


STEPS = [("0 s", ""), ("59 s", "[57/212] Building CXX object CMakeFiles/velta_core.dir/src/http/transport.cpp.o"),
         ("12 min 34 s", "tests/test_client.py ......"), ("1 min 05 s", "x" * 300)]


@pytest.mark.parametrize("columns", [80, 81, 100, 200])
@pytest.mark.parametrize("title", ["Build", "Python environment: new /home/someone/velta_vox/.venv", CHECK_TITLE])
def test_on_a_terminal_of_80_columns_or_more_a_phase_line_keeps_its_time_and_step(tmp_path, columns, title):
    script = "; ".join(f"vv_phase_line {columns} {shlex.quote(title)} {shlex.quote(took)} {shlex.quote(step)}; echo"
                       for took, step in STEPS)
    r = run_lib(tmp_path, f"vv_phase_line {columns} {shlex.quote(title)}; echo; {script}")
    lines = r.stdout.split("\n")
    assert r.returncode == 0 and len(lines) == len(STEPS) + 2, r.stdout + r.stderr
    # Before its first second: the title and "...".
    assert lines[0] == (f"{title} ... " if len(title) + 5 <= columns - 1 else f"{title[:columns - 5]}... ")
    for line, (took, step) in zip(lines[1:], STEPS):
        assert fits_the_phase_line(line, columns, title, took, step), (line, took, step)


@pytest.mark.parametrize("title, short", [("Build (all of it)", "Build"), (CHECK_TITLE, CHECK_TITLE)])
def test_on_a_terminal_a_phase_is_overwritten_in_place_every_second(tmp_path, title, short):
    (tmp_path / "run.log").write_text("")
    body = f"f() {{ for i in 1 2 3; do echo \"[$i/3] step $i\"; sleep 1; done; }}; vv_phase {shlex.quote(title)} f"
    (tmp_path / "run.sh").write_text(f"set -euo pipefail; export VV_LOG={tmp_path}/run.log; . {LIB}; {body}\n")
    out = subprocess.run(["script", "-q", "-e", "-c", f"stty cols 80; bash {tmp_path}/run.sh", "/dev/null"],
                         capture_output=True, timeout=60, stdin=subprocess.DEVNULL).stdout.decode()
    screens = out.split("\r\x1b[K")
    assert screens[0] == (f"{title} ... " if len(title) < 75 else f"{title[:75]}... ")
    # The last line, fit to the width as well: the end of a long title goes.
    done = re.fullmatch(r"(.*?) ?\.\.\. ok \((\d+) s\)\r\n", screens[-1])
    assert done and int(done[2]) >= 3 and len(screens[-1]) - 2 <= 79 and title.startswith(done[1]), out
    assert (done[1] == title) == (len(f"{title} ... ok ({done[2]} s)") <= 79), out
    progress = [s for s in screens[1:-1] if s]
    assert len(progress) >= 2, out
    for line in progress:
        shown = re.fullmatch(r".*\.\.\. (\d s): (\[\d/3\] step \d)", line)
        assert shown and fits_the_phase_line(line, 80, short, shown[1], shown[2]), out


# A terminal that is not the process's controlling one (su -c, a runner's
# pty; here a session of its own): the phase runs, at the width of that
# terminal, 100 columns, where a title of 84 characters stands whole.
def test_on_a_terminal_that_is_not_the_controlling_one_a_phase_runs_at_its_width(tmp_path):
    title = "Build " + "x" * 78
    (tmp_path / "run.log").write_text("")
    primary, secondary = pty.openpty()
    fcntl.ioctl(secondary, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    try:
        proc = subprocess.Popen(["bash", "-c", f"set -euo pipefail; export VV_LOG={tmp_path}/run.log; . {LIB}; "
                                               f"f() {{ :; }}; vv_phase {shlex.quote(title)} f; echo went on"],
                                stdin=subprocess.DEVNULL, stdout=secondary, stderr=secondary, start_new_session=True)
        os.close(secondary)
        out = b""
        while True:
            try:
                chunk = os.read(primary, 4096)
            except OSError:  # EIO: every writer closed the terminal
                break
            if not chunk:
                break
            out += chunk
        assert proc.wait(timeout=60) == 0, out
    finally:
        os.close(primary)
    text = out.decode()
    assert "/dev/tty" not in text, text
    assert text.startswith(f"{title} ... ") and re.search(rf"{title} \.\.\. ok \(\d+ s\)\r\n", text), text
    assert text.endswith("went on\r\n"), text


def test_off_a_terminal_a_running_phase_prints_a_line_of_its_own_at_the_interval(tmp_path):
    (tmp_path / "run.log").write_text("first\n[3/9] Compiling\n")
    r = run_lib(tmp_path, "vv_progress Build $SECONDS 6 1 & sleep 2.5; kill $!")
    lines = r.stdout.splitlines()
    assert 1 <= len(lines) <= 3, r.stdout  # one a second, however loaded the machine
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
def shared_dir(tmp_path):
    """A directory that the user of a test's tree (TREE_USER) can enter: the
    test's own, or where root runs the tests (its temporary folders are root's
    alone) one in /tmp that every user can enter, deleted at the test's end."""
    if not RUNNER_IS_ROOT:
        yield str(tmp_path)
        return
    path = tempfile.mkdtemp(prefix="vv-scripts-", dir="/tmp")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def chown_tree(path, uid):
    for dirpath, dirnames, filenames in os.walk(path):
        for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
            os.lchown(name, uid, uid)


# Root (the scripts' view: a stand-in id where a user runs the tests) in the
# tree of the user ("{user}": nobody where root runs the tests).
@pytest.mark.parametrize("tree_owner, sudo_user, command, refused", [
    # sudo bash scripts/example.sh in one's own clone
    ("user", "{user}", ["example.sh"], "Run it as yourself, without sudo: bash {clone}/scripts/example.sh"),
    # someone else's clone: the command keeps its arguments
    ("user", "daemon", ["wheel.sh", "--out", "/tmp/w x", "python3.12"],
     "Run it as {user}: sudo -u {user} bash {clone}/scripts/wheel.sh --out /tmp/w\\ x python3.12"),
    ("root", "{user}", ["wheel.sh", "--help"], None),  # root's own tree
    ("user", None, ["wheel.sh", "--help"], None),  # root, but not through sudo
])
def test_under_sudo_in_a_users_tree_the_scripts_stop_before_making_anything(shared_dir, tree_owner, sudo_user,
                                                                              command, refused):
    if tree_owner == "root" and not RUNNER_IS_ROOT:
        pytest.skip("needs root: only root can make a tree that root owns")
    clone = os.path.join(shared_dir, "clone")
    copy_scripts(pathlib.Path(clone), "example.sh", "install.sh", "wheel.sh", "lib.sh")
    if tree_owner == "user" and RUNNER_IS_ROOT:
        chown_tree(clone, NOBODY)
    bin_dir = pathlib.Path(shared_dir) / "bin"
    take_for(bin_dir, "root")
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "SUDO_USER")}
    env["PATH"] = f"{bin_dir}:{env['PATH']}"
    if sudo_user:
        env["SUDO_USER"] = sudo_user.format(user=TREE_USER)
    r = subprocess.run(["bash", f"{clone}/scripts/{command[0]}", *command[1:]], env=env, capture_output=True,
                       text=True, timeout=60)
    if refused is None:
        assert r.returncode == 0 and "Builds one installable binary wheel" in r.stdout, r.stdout + r.stderr
        return
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.splitlines() == [
        f"{command[0]}: stopped before making anything: {clone} belongs to {TREE_USER}, and a run as root would leave "
        "build/ and .venv/ owned by root. The scripts call sudo for apt-get alone.",
        refused.format(clone=clone, user=TREE_USER)]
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


def as_tree_user(cmd):
    """cmd as the user a test's tree belongs to: nobody where root runs the
    tests (root may write anything)."""
    return (["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if RUNNER_IS_ROOT else []) + cmd


# A tree that its user owns but cannot write (unpacked read-only, say) is
# fixed with chmod; what root owns there, with chown.
@pytest.mark.parametrize("read_only, root_owned, script, why, fix", [
    (["."], [], "example.sh", "{c}/build: {c} is owned by {u} and not writable", "chmod -R u+w {c}"),
    (["build"], [], "example.sh", "{c}/build: {c}/build is owned by {u} and not writable", "chmod -R u+w {c}/build"),
    (["build/sub", ".venv"], [], "example.sh",
     "{c}/build: {c}/build/sub is owned by {u} and not writable; {c}/.venv: {c}/.venv is owned by {u} and not writable",
     "chmod -R u+w {c}/build {c}/.venv"),
    # wheel.sh's output folder with the others, before it is made
    (["."], [], "wheel.sh", "{c}/build: {c} is owned by {u} and not writable", "chmod -R u+w {c}"),
    ([".venv"], ["build"], "example.sh",
     "{c}/build: {c}/build is owned by root; {c}/.venv: {c}/.venv is owned by {u} and not writable",
     "sudo chown -R {u}: {c}/build && chmod -R u+w {c}/.venv"),
], ids=["read-only clone", "read-only build", "read-only in build and .venv", "wheel.sh in a read-only clone",
        "root's build beside a read-only .venv"])
def test_a_folder_the_user_owns_but_cannot_write_is_fixed_with_chmod(shared_dir, read_only, root_owned, script, why,
                                                                     fix):
    if root_owned and not RUNNER_IS_ROOT:
        pytest.skip("needs root: only root can leave a folder of another owner in a user's tree")
    clone = pathlib.Path(shared_dir) / "clone"
    copy_scripts(clone, "example.sh", "install.sh", "wheel.sh", "lib.sh")
    for name in read_only + root_owned:
        (clone / name).mkdir(parents=True, exist_ok=True)
    if RUNNER_IS_ROOT:
        chown_tree(clone, NOBODY)
    for name in root_owned:
        os.lchown(clone / name, 0, 0)
    for name in read_only:
        (clone / name).chmod(0o555)
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "VIRTUAL_ENV", "SUDO_USER")}
    r = subprocess.run(as_tree_user(["bash", f"{clone}/scripts/{script}"]), env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.splitlines() == [f"{script}: {TREE_USER} cannot write {why.format(c=clone, u=TREE_USER)}.",
                                     f"Fix it with: {fix.format(c=clone, u=TREE_USER)}"]
    # The command given fixes all of it (root runs what sudo would).
    fixed = subprocess.run(["bash", "-c", fix.format(c=clone, u=TREE_USER).replace("sudo ", "")],
                           capture_output=True, text=True)
    assert fixed.returncode == 0, fixed.stderr
    r = subprocess.run(as_tree_user(["bash", "-c", f"set -euo pipefail; . {clone}/scripts/lib.sh; "
                                     f"vv_require_writable {clone}/build {clone}/.venv {clone}/dist; echo writable"]),
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout == "writable\n", r.stderr


@pytest.mark.parametrize("name, program, message", [
    ("python3.12", None, "wheel.sh: python3.12 is not found on PATH"),
    ("/nowhere/python3.12", None, "wheel.sh: /nowhere/python3.12 is not found"),
    ("python3.12", "exit 1\n", "wheel.sh: python3.12 is not a CPython interpreter"),
    # There, but no program: a folder, a file that cannot be run.
    ("{tmp}/bin", "exit 1\n", "wheel.sh: {tmp}/bin is not an executable file"),
    ("{tmp}/bin/python3.12", "", "wheel.sh: {tmp}/bin/python3.12 is not an executable file"),
])
def test_wheel_names_an_interpreter_it_cannot_use_before_making_anything(tmp_path, name, program, message):
    if shutil.which("python3.12", path="/usr/bin:/bin"):
        pytest.skip("this machine has python3.12 in /usr/bin")
    copy_scripts(tmp_path, "wheel.sh", "lib.sh")
    if program is not None:
        write_program(tmp_path / "bin" / "python3.12", program)
    if program == "":
        (tmp_path / "bin" / "python3.12").chmod(0o644)
    env = {k: v for k, v in os.environ.items() if k != "VV_LOG"}
    env.update(PATH=f"{tmp_path}/bin:/usr/bin:/bin", VIRTUAL_ENV=str(tmp_path / "env"))
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "wheel.sh"), name.format(tmp=tmp_path)], env=env,
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message.format(tmp=tmp_path) + "\n")
    assert sorted(os.listdir(tmp_path)) == (["bin", "scripts"] if program is not None else ["scripts"])


def readme_commands():
    """The commands the README gives to use the library afterwards."""
    readme = pathlib.Path(ROOT, "README.md").read_text()
    block = re.search(r"Afterwards, use the library from the environment.*?```sh\n(.*?)```", readme, re.S)
    assert block, "README: no commands to use the library afterwards"
    return block[1].splitlines()


# The example ends with the README's commands to use the library, with this
# clone's paths, quoted: copied into a shell, in another folder, they run.
def test_the_example_ends_with_the_readmes_commands_that_run_as_copied_in_a_clone_whose_path_has_spaces(tmp_path):
    root = tmp_path / "my clone"
    copy_scripts(root, "example.sh", "lib.sh")
    (root / "scripts" / "install.sh").write_text("exit 0\n")
    (root / "examples").mkdir()
    (root / "examples" / "quickstart.py").write_text("")
    write_program(root / ".venv" / "bin" / "python", "echo \"python $*\"\n")
    (root / ".venv" / "bin" / "activate").write_text("PATH=\"$(dirname \"${BASH_SOURCE[0]}\"):$PATH\"\n")
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "VIRTUAL_ENV")}
    r = subprocess.run(["bash", str(root / "scripts" / "example.sh")], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "python examples/quickstart.py" in r.stdout.splitlines()
    quoted = {}
    for name in (".venv/bin/activate", ".venv/bin/python", "examples/quickstart.py"):
        quoted[name] = subprocess.run(["bash", "-c", 'printf %q "$0"', str(root / name)], capture_output=True,
                                      text=True, check=True).stdout
    expected = [re.sub(r"(?<![\w./])(\.venv/bin/\w+|examples/\w+\.py)", lambda m: quoted[m[0]], line)
                for line in readme_commands()]
    assert len(expected) == 2 and all(" " in quoted[name] for name in quoted)
    lines = r.stdout.splitlines()
    assert lines[-2:] == expected and re.fullmatch(r"Done in \d+ s\. .*", lines[-3]), lines
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    ran = [subprocess.run(["bash", "-c", line], cwd=elsewhere, env=env, capture_output=True, text=True)
           for line in lines[-2:]]
    assert [(p.stdout, p.returncode) for p in ran] == [
        (f"python {root}/examples/quickstart.py\n", 0),
        ("python -c import velta_vox; print(velta_vox.version())\n", 0)], [p.stderr for p in ran]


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
    write_sudo(bin_dir, log)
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


APT_INSTALL = "apt-get install -y --no-install-recommends libisal-dev"


# apt-get runs as root: as it is for root, through sudo for a user, whose
# sudo asks for the password, if it wants one, before the phase; a user
# without sudo is told the command to run.
@pytest.mark.parametrize("who, sudo, status, sudo_calls", [
    ("root", None, 0, []),
    ("root", "no password", 0, []),
    ("user", "no password", 0, ["sudo -n apt-get --version", "sudo apt-get update", f"sudo {APT_INSTALL}"]),
    ("user", "password", 0, ["sudo -n apt-get --version", "sudo -v", "sudo apt-get update", f"sudo {APT_INSTALL}"]),
    ("user", None, 1, []),
])
def test_apt_get_runs_through_sudo_for_a_user_alone(tmp_path, who, sudo, status, sudo_calls):
    root, env = install_copy(tmp_path)
    bin_dir = tmp_path / "bin"
    if sudo is None:
        (bin_dir / "sudo").unlink()
        env["PATH"] = f"{bin_dir}:{path_without_sudo(tmp_path)}"
    else:
        write_sudo(bin_dir, tmp_path / "calls", password=sudo == "password")
    take_for(bin_dir, who)
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh"), "--tools"], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == status, r.stdout + r.stderr
    calls = (tmp_path / "calls").read_text().splitlines()
    assert [c for c in calls if c.startswith("sudo")] == sudo_calls
    apt = [c for c in calls if c.startswith(("apt-get update", "apt-get install"))]
    lines = r.stdout.splitlines()
    phase = next(i for i, line in enumerate(lines) if line.startswith("System packages (libisal-dev) ... "))
    asked = "apt-get runs as root through sudo:"
    assert (asked in lines[:phase]) == (sudo == "password") and asked not in lines[phase:], lines
    if status:
        assert apt == [] and lines[phase].startswith("System packages (libisal-dev) ... failed"), lines
        assert "    not root and no sudo: run apt-get install libisal-dev" in lines[phase:], lines
    else:
        assert apt == ["apt-get update", APT_INSTALL], calls
        assert lines[phase].startswith("System packages (libisal-dev) ... ok"), lines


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


def stand_in_python(path, kind, calls, pip=True, hold=None):
    """A stand-in interpreter, recording its calls in the file CALLS: asked
    what it is, it answers KIND ("" for no answer at all, as `true`
    gives); `-m pip --version` runs, or fails as without pip; `-m venv DIR`
    makes DIR/bin/python, a copy of itself, and then, given HOLD, on its first
    call, creates that file and waits, as ensurepip does while pip goes in,
    until Ctrl-C. Anything else succeeds."""
    answer = f"  *python_implementation*) echo {kind} ;;\n" if kind else ""
    no_pip = "" if pip else "  \"-m pip --version\") echo \"$0: No module named pip\" >&2; exit 1 ;;\n"
    wait = f"[ -e {hold} ] || {{ {HOLD.format(ready=hold)}; }}" if hold else ":"
    write_program(path, f"echo \"$0 $*\" >> {calls}\n"
                        f"case \"$*\" in\n{answer}{no_pip}"
                        f"  \"-m venv \"*) mkdir -p \"$3/bin\"; cp \"$0\" \"$3/bin/python\"; {wait} ;;\n"
                        f"esac\n")


def python_tree(tmp_path, python3="CPython 3.11.2", hold=None):
    """install.sh and example.sh beside stand-ins: every Debian package present
    (so no sudo is needed), python3 on PATH a stand_in_python of the KIND
    given, and a CPython 3.11.9 in the pyenv root ($PYENV_ROOT; no pyenv on
    PATH, an empty HOME). Returns the copy's root and the environment to run
    the scripts in."""
    root, env = install_copy(tmp_path)
    copy_scripts(root, "example.sh")
    write_program(tmp_path / "bin" / "dpkg", "exit 0\n")
    stand_in_python(tmp_path / "bin" / "python3", python3, tmp_path / "calls", hold=hold)
    stand_in_python(tmp_path / "pyenv" / "versions" / "3.11.9" / "bin" / "python3.11", "CPython 3.11.9",
                    tmp_path / "calls")
    (tmp_path / "home").mkdir()
    env.update(PYENV_ROOT=str(tmp_path / "pyenv"), HOME=str(tmp_path / "home"))
    return root, env


def environment_lines(stdout):
    return [line for line in stdout.splitlines() if line.startswith("Python environment:")]


def test_ctrl_c_while_the_venv_is_made_leaves_one_that_the_next_run_makes_again(tmp_path, interruptible):
    root, env = python_tree(tmp_path, hold=tmp_path / "held")
    install = ["bash", str(root / "scripts" / "install.sh")]
    proc = interruptible(install, env)
    # Once bin/python is made, pip is not yet in.
    out, err = ctrl_c_once(proc, (tmp_path / "held").exists)
    venv = root / ".venv"
    assert (venv / "bin" / "python").is_file() and (venv / "UNFINISHED").is_file()
    assert proc.returncode == 130, out + err
    assert re.fullmatch(rf"Python environment: new {venv} \(CPython 3\.11\.2\) \.\.\. interrupted \(\d+ s\)",
                        environment_lines(out)[-1]), out
    r = subprocess.run(install, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = environment_lines(r.stdout)
    assert re.fullmatch(rf"Python environment: {venv} does not work \(the run that made it did not finish\); "
                        r"it is deleted \(\d+K\) and made anew", lines[0]), lines
    assert re.fullmatch(rf"Python environment: new {venv} \(CPython 3\.11\.2\) \.\.\. ok \(\d+ s\)", lines[1]), lines
    assert sorted(os.listdir(venv)) == ["bin"] and not (root / "build" / "old.venv").exists()
    # The run after takes it as it is.
    r = subprocess.run(install, env=env, capture_output=True, text=True, timeout=60)
    assert environment_lines(r.stdout) == [f"Python environment: {venv} (Python 3.11.2)"], r.stdout + r.stderr


def test_a_real_venv_cut_short_while_pip_goes_in_is_not_taken_for_a_working_one(tmp_path, interruptible):
    # The interpreter running the tests makes it, as python3 -m venv does, and is
    # stopped as Ctrl-C stops it: once bin/python is there, pip is not yet in.
    if subprocess.run([sys.executable, "-c", "import ensurepip"]).returncode != 0:
        pytest.skip(f"{sys.executable} has no ensurepip")
    copy_scripts(tmp_path, "lib.sh")
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), tmp_path / "pyproject.toml")
    (tmp_path / "run.log").write_text("")
    venv = tmp_path / ".venv"
    env = dict(os.environ, VV_LOG=str(tmp_path / "run.log"), VV_PYTHON=sys.executable, VIRTUAL_ENV="")
    lib = f"set -euo pipefail; . {tmp_path}/scripts/lib.sh; vv_use_env; "
    proc = interruptible(["bash", "-c", lib + "vv_phase Make vv_create_env"], env)
    out, err = ctrl_c_once(proc, (venv / "bin" / "python").exists)
    assert proc.returncode == 130 and "Make ... interrupted" in out, out + err
    problem = lambda: subprocess.run(["bash", "-c", lib + "vv_env_problem"], env=env, capture_output=True,  # noqa: E731
                                     text=True, timeout=60).stdout
    assert problem() == "does not work (the run that made it did not finish)\n"
    # Without the mark, its pip gives it away.
    (venv / "UNFINISHED").unlink()
    assert re.fullmatch(r"does not work \(its pip does not run: .*No module named pip\)\n", problem())
    r = subprocess.run(["bash", "-c", lib + "vv_phase Make vv_create_env"], env=env, capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout + (tmp_path / "run.log").read_text()
    assert problem() == ""


@pytest.mark.parametrize("old, vv_python, why, made_from", [
    ({"kind": "CPython 3.11.2", "unfinished": True}, None, "does not work (the run that made it did not finish)",
     "CPython 3.11.2"),
    ({"kind": "CPython 3.11.2", "pip": False}, None,
     "does not work (its pip does not run: {venv}/bin/python: No module named pip)", "CPython 3.11.2"),
    ({"kind": "CPython 3.10.13"}, None,
     "does not work (its bin/python is CPython 3.10.13; velta_vox needs CPython 3.11 or newer)", "CPython 3.11.2"),
    ({"kind": "PyPy 3.11.9"}, None,
     "does not work (its bin/python is PyPy 3.11.9, not CPython; velta_vox needs CPython 3.11 or newer)",
     "CPython 3.11.2"),
    # Named in VV_PYTHON, another Python replaces a .venv that works, which
    # is not said to be broken.
    ({"kind": "CPython 3.11.2"}, "CPython 3.12.1",
     "is of another Python (CPython 3.11.2; VV_PYTHON names CPython 3.12.1)", "CPython 3.12.1"),
    ({"kind": "CPython 3.12.1"}, "CPython 3.12.1", None, None),
    ({"kind": "CPython 3.11.2"}, None, None, None),
])
def test_a_venv_unfinished_without_pip_or_of_another_python_is_made_anew_saying_why(tmp_path, old, vv_python, why,
                                                                                     made_from):
    root, env = python_tree(tmp_path)
    venv = root / ".venv"
    stand_in_python(venv / "bin" / "python", old["kind"], tmp_path / "calls", pip=old.get("pip", True))
    if old.get("unfinished"):
        (venv / "UNFINISHED").write_text("")
    (venv / "lib" / "big.bin").parent.mkdir(parents=True)
    (venv / "lib" / "big.bin").write_bytes(b"x" * 300_000)
    if vv_python:
        stand_in_python(tmp_path / "bin" / "python3.12", vv_python, tmp_path / "calls")
        env["VV_PYTHON"] = "python3.12"
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh")], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = environment_lines(r.stdout)
    if why is None:
        assert lines == [f"Python environment: {venv} (Python {old['kind'].split()[1]})"], r.stdout
        assert (venv / "lib" / "big.bin").exists()
        return
    assert len(lines) == 2 and re.fullmatch(
        rf"Python environment: {re.escape(str(venv))} {re.escape(why.format(venv=venv))}; "
        r"it is deleted \(3\d\dK\) and made anew", lines[0]), r.stdout
    assert re.fullmatch(rf"Python environment: new {venv} \({made_from}\) \.\.\. ok \(\d+ s\)", lines[1]), r.stdout
    assert sorted(os.listdir(venv)) == ["bin"]
    assert subprocess.run([venv / "bin" / "python", "-c", "import platform; platform.python_implementation()"],
                          capture_output=True, text=True).stdout == made_from + "\n"


REAL_OLD_PYTHONS = sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.10.*/bin/python3.10")))


@pytest.mark.parametrize("script, python3, vv_python, venv_of, first_line", [
    ("install.sh", "CPython 3.10.13", None, None,
     "python3 on PATH ({bin}/python3) is CPython 3.10.13; velta_vox needs CPython 3.11 or newer."),
    # The message names the command the user ran, not install.sh that it runs.
    ("example.sh", "CPython 3.10.13", None, None,
     "python3 on PATH ({bin}/python3) is CPython 3.10.13; velta_vox needs CPython 3.11 or newer."),
    ("test.sh", "CPython 3.10.13", None, None,
     "python3 on PATH ({bin}/python3) is CPython 3.10.13; velta_vox needs CPython 3.11 or newer."),
    ("install.sh", "PyPy 3.11.9", None, None,
     "python3 on PATH ({bin}/python3) is PyPy 3.11.9, not CPython; velta_vox needs CPython 3.11 or newer."),
    ("install.sh", "", None, None, "python3 on PATH ({bin}/python3) is not a CPython interpreter."),
    # A .venv of 3.10 is kept while no supported Python is there to replace it.
    ("install.sh", "CPython 3.10.13", None, "CPython 3.10.13",
     "python3 on PATH ({bin}/python3) is CPython 3.10.13; velta_vox needs CPython 3.11 or newer."),
    ("install.sh", "CPython 3.11.2", "CPython 3.9.18", None,
     "VV_PYTHON ({bin}/python3.x) is CPython 3.9.18; velta_vox needs CPython 3.11 or newer."),
    ("install.sh", "CPython 3.11.2", "/nowhere/python3", None, "VV_PYTHON names /nowhere/python3, which is not found."),
    ("install.sh", "CPython 3.11.2", "python3.99", None, "VV_PYTHON names python3.99, which is not found on PATH."),
    # A path that is there but no program.
    ("install.sh", "CPython 3.11.2", "{tmp}/python.txt", None,
     "VV_PYTHON names {tmp}/python.txt, which is not an executable file."),
    ("example.sh", "CPython 3.11.2", "{tmp}/pyenv/versions/3.11.9", None,
     "VV_PYTHON names {tmp}/pyenv/versions/3.11.9, which is not an executable file."),
    # A misspelt VV_PYTHON is not passed over because the .venv there works.
    ("install.sh", "CPython 3.11.2", "/nowhere/python3", "CPython 3.11.2",
     "VV_PYTHON names /nowhere/python3, which is not found."),
    pytest.param("install.sh", "CPython 3.11.2", "real", None,
                 "VV_PYTHON ({real}) is CPython {real_version}; velta_vox needs CPython 3.11 or newer.",
                 marks=pytest.mark.skipif(not REAL_OLD_PYTHONS, reason="no CPython 3.10 in ~/.pyenv/versions")),
])
def test_a_python_that_cannot_build_the_module_stops_the_scripts_before_a_venv_is_made(tmp_path, script, python3,
                                                                                       vv_python, venv_of,
                                                                                       first_line):
    root, env = python_tree(tmp_path, python3)
    copy_scripts(root, "test.sh")
    bin_dir = tmp_path / "bin"
    (tmp_path / "python.txt").write_text("not a program\n")
    real = REAL_OLD_PYTHONS[-1] if vv_python == "real" else None
    if real:
        env["VV_PYTHON"] = real
    elif vv_python and vv_python.startswith(("CPython", "PyPy")):
        stand_in_python(bin_dir / "python3.x", vv_python, tmp_path / "calls")
        env["VV_PYTHON"] = "python3.x"
    elif vv_python:
        env["VV_PYTHON"] = vv_python.format(tmp=tmp_path)
    if venv_of:
        stand_in_python(root / ".venv" / "bin" / "python", venv_of, tmp_path / "calls")
    r = subprocess.run(["bash", str(root / "scripts" / script)], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    real_version = subprocess.run([real, "-V"], capture_output=True, text=True).stdout.split()[1] if real else ""
    assert r.stderr.splitlines() == [
        f"{script}: {first_line.format(bin=bin_dir, real=real, real_version=real_version, tmp=tmp_path)}",
        f"Name the Python to make {root}/.venv from in VV_PYTHON, such as the CPython 3.11 found here: "
        f"VV_PYTHON={tmp_path}/pyenv/versions/3.11.9/bin/python3.11 bash scripts/{script}"]
    assert r.stdout == f"Log of this run: {root}/build/{script[:-3]}.log\n"
    # Nothing was made or installed.
    calls = (tmp_path / "calls").read_text().splitlines() if (tmp_path / "calls").exists() else []
    assert not [c for c in calls if " -m venv " in c or (" -m pip " in c and " install " in c)], calls
    assert (os.listdir(root / ".venv") == ["bin"]) if venv_of else not (root / ".venv").exists()


@pytest.mark.parametrize("answer, problem", [
    ("CPython 3.11.0", ""),
    ("CPython 3.13.0", ""),
    ("CPython 3.14.0a1", ""),
    ("CPython 3.10.13", "is CPython 3.10.13; velta_vox needs CPython 3.11 or newer"),
    ("CPython 3.9.18", "is CPython 3.9.18; velta_vox needs CPython 3.11 or newer"),
    ("CPython 2.7.18", "is CPython 2.7.18; velta_vox needs CPython 3.11 or newer"),
    ("PyPy 3.11.9", "is PyPy 3.11.9, not CPython; velta_vox needs CPython 3.11 or newer"),
    ("", "is not a CPython interpreter"),  # exits 0 and says nothing, as true does
    ("Hello, world", "is not a CPython interpreter"),
])
def test_a_python_is_checked_for_cpython_and_its_version_at_once(tmp_path, answer, problem):
    write_program(tmp_path / "python", f"echo {answer}\n" if answer else "exit 0\n")
    r = run_lib(tmp_path, f"vv_python_problem {tmp_path}/python")
    assert (r.returncode, r.stdout) == (0, problem + "\n" if problem else ""), r.stderr


REAL_PYTHONS = [(path, version) for path, version in [
    (sys.executable, None),
    *[(p, "2.7") for p in glob.glob(os.path.expanduser("~/.pyenv/versions/2.7.*/bin/python2.7"))[-1:]],
    *[(p, "3.10") for p in REAL_OLD_PYTHONS[-1:]],
]]


@pytest.mark.parametrize("path, old", REAL_PYTHONS, ids=[os.path.basename(p) for p, _ in REAL_PYTHONS])
def test_real_interpreters_answer_the_check_old_ones_too(tmp_path, path, old):
    r = run_lib(tmp_path, f"vv_python_problem {path}")
    full = ".".join(map(str, sys.version_info[:3])) if old is None else \
        subprocess.run([path, "-c", "import platform; print(platform.python_version())"], capture_output=True,
                       text=True).stdout.strip()
    assert full.startswith(old or "3.")
    assert r.stdout == ("" if old is None else f"is CPython {full}; velta_vox needs CPython 3.11 or newer\n"), r.stderr


@pytest.mark.parametrize("name, answer, message", [
    ("python2.7", "CPython 2.7.18", "wheel.sh: python2.7 is CPython 2.7.18; velta_vox needs CPython 3.11 or newer"),
    ("python3.10", "CPython 3.10.13",
     "wheel.sh: python3.10 is CPython 3.10.13; velta_vox needs CPython 3.11 or newer"),
    ("pypy3", "PyPy 3.11.9", "wheel.sh: pypy3 is PyPy 3.11.9, not CPython; velta_vox needs CPython 3.11 or newer"),
    ("python3.12", "", "wheel.sh: python3.12 is not a CPython interpreter"),  # exits 0, as true does
])
def test_wheel_refuses_an_interpreter_that_is_not_cpython_311_or_newer_saying_which(tmp_path, name, answer,
                                                                                   message):
    copy_scripts(tmp_path, "wheel.sh", "lib.sh")
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), tmp_path / "pyproject.toml")
    write_program(tmp_path / "bin" / name, f"echo {answer}\n" if answer else "exit 0\n")
    env = {k: v for k, v in os.environ.items() if k != "VV_LOG"}
    env.update(PATH=f"{tmp_path}/bin:/usr/bin:/bin", VIRTUAL_ENV=str(tmp_path / "env"))
    r = subprocess.run(["bash", str(tmp_path / "scripts" / "wheel.sh"), name], env=env, capture_output=True,
                       text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message + "\n")
    assert sorted(os.listdir(tmp_path)) == ["bin", "pyproject.toml", "scripts"]


@as_root
@pytest.mark.parametrize("root_owned, why, fix", [
    (["build", ".venv"], "{c}/build: {c}/build is owned by root; {c}/.venv: {c}/.venv is owned by root",
     "{c}/build {c}/.venv"),
    (["build/example.log", ".venv/lib"],
     "{c}/build: {c}/build/example.log is owned by root; {c}/.venv: {c}/.venv/lib is owned by root",
     "{c}/build {c}/.venv"),
    # no build/ and no .venv yet, in a tree the user cannot write: one folder to fix
    (["."], "{c}/build: {c} is owned by root", "{c}"),
])
def test_every_folder_the_user_cannot_write_is_named_in_one_message_with_one_fix(shared_dir, root_owned, why, fix):
    clone = pathlib.Path(shared_dir) / "clone"
    copy_scripts(clone, "example.sh", "install.sh", "lib.sh")
    for name in root_owned:
        if name.endswith(".log"):
            (clone / name).parent.mkdir(parents=True, exist_ok=True)
            (clone / name).write_text("a run as root\n")
        else:
            (clone / name).mkdir(parents=True, exist_ok=True)
    chown_tree(clone, NOBODY)
    for name in root_owned:
        os.lchown(clone / name, 0, 0)
    nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    env = {k: v for k, v in os.environ.items() if k not in ("VV_LOG", "VIRTUAL_ENV", "SUDO_USER")}
    r = subprocess.run(nobody + ["bash", f"{clone}/scripts/example.sh"], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 1 and r.stdout == "", r.stdout + r.stderr
    assert r.stderr.splitlines() == [f"example.sh: nobody cannot write {why.format(c=clone)}.",
                                     f"Fix it with: sudo chown -R nobody: {fix.format(c=clone)}"]
    # The one command given fixes all of it.
    subprocess.run(["chown", "-R", "nobody:", *fix.format(c=clone).split()], check=True)
    r = subprocess.run(nobody + ["bash", "-c", f"set -euo pipefail; . {clone}/scripts/lib.sh; "
                                 f"vv_require_writable {clone}/build {clone}/.venv; echo writable"],
                       env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout == "writable\n", r.stderr


# wheel.sh uses the project's .venv as it is only where it works, the wheel
# tools in it; an unfinished or an empty one is made anew by install.sh
# --tools, with one line that says why, though a python on PATH (another
# Python's, with the tools) answers every question.
@pytest.mark.parametrize("venv_state, why", [
    ("unfinished", "the run that made it did not finish"),
    ("empty", "it has no bin/python"),
    # made for real, without its pip
    ("without pip", "its pip does not run: {venv}/bin/python: No module named pip"),
    ("working", None),
])
def test_wheel_makes_an_unfinished_or_empty_venv_anew_saying_why(tmp_path, venv_state, why):
    root, env = python_tree(tmp_path)
    copy_scripts(root, "wheel.sh")
    (root / "scripts" / "check_wheel.sh").write_text("exit 0\n")
    bin_dir = tmp_path / "bin"
    write_program(bin_dir / "python", "exit 0\n")
    for name in ("patchelf", "cmake", "ninja"):
        write_program(bin_dir / name, "exit 0\n")
    write_program(bin_dir / "auditwheel",
                  "while [ $# -gt 0 ]; do [ \"$1\" != --wheel-dir ] || dir=\"$2\"; shift; done\n"
                  "mkdir -p \"$dir\"; : > \"$dir/velta_vox-0-cp311-cp311-manylinux_2_34_x86_64.whl\"\n")
    venv = root / ".venv"
    if venv_state == "without pip":
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", venv], check=True)
    venv.mkdir(exist_ok=True)
    if venv_state in ("unfinished", "working"):
        stand_in_python(venv / "bin" / "python", "CPython 3.11.2", tmp_path / "calls")
        (venv / "kept").write_text("")
    if venv_state == "unfinished":
        (venv / "UNFINISHED").write_text("")
    (tmp_path / "tmp").mkdir()
    env["TMPDIR"] = str(tmp_path / "tmp")  # wheel.sh's work folder, the test's own
    r = subprocess.run(["bash", str(root / "scripts" / "wheel.sh")], env=env, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr + (root / "build" / "wheel.log").read_text()
    assert r.stdout.splitlines()[-1] == f"{root}/dist/velta_vox-0-cp311-cp311-manylinux_2_34_x86_64.whl", r.stdout
    lines = environment_lines(r.stdout)
    if why is None:
        assert lines == [] and (venv / "kept").exists(), r.stdout
        return
    assert len(lines) == 2 and re.fullmatch(rf"Python environment: {re.escape(str(venv))} does not work "
                                            rf"\({re.escape(why.format(venv=venv))}\); it is deleted \(\S+\) "
                                            "and made anew",
                                            lines[0]), r.stdout
    assert re.fullmatch(rf"Python environment: new {venv} \(CPython 3\.11\.2\) \.\.\. ok \(\d+ s\)", lines[1]), r.stdout
    assert sorted(os.listdir(venv)) == ["bin"]


def path_without(tmp_path, excluded):
    """/usr/bin and /bin as one directory of links, the names for which
    excluded(name) holds left out."""
    system = tmp_path / "system-bin"
    system.mkdir()
    for directory in ("/usr/bin", "/bin"):
        for name in os.listdir(directory):
            if not excluded(name) and not (system / name).exists():
                (system / name).symlink_to(os.path.join(directory, name))
    return system


def build_tree(tmp_path, build):
    """install.sh, all its Debian packages there, in an active environment
    whose python answers as CPython 3.11.2, asks the interpreter running the
    tests for sysconfig's values, and runs the shell code BUILD for the
    build's pip call (in the repository's root); its other calls succeed.
    Returns the copy's root and the environment to run install.sh in."""
    root, env = install_copy(tmp_path)
    write_program(tmp_path / "bin" / "dpkg", "exit 0\n")
    write_program(tmp_path / "mine" / "bin" / "python",
                  "case \"$*\" in\n"
                  "  *python_implementation*) echo CPython 3.11.2 ;;\n"
                  f"  *sysconfig*get_config_var*) exec {sys.executable} \"$@\" ;;\n"
                  f"  *\" install --verbose \"*) {build} ;;\n"
                  "esac\n")
    env["VIRTUAL_ENV"] = str(tmp_path / "mine")
    for name in ("CXX", "CC", "SUDO_USER"):
        env.pop(name, None)
    return root, env


# The compilers install.sh looks for, by the variable that names them: this
# Python's own (sysconfig's), then the others.
OWN = {var: (sysconfig.get_config_var(var) or "").split(" ")[0] for var in ("CXX", "CC")}
LOOKED_FOR = {var: list(dict.fromkeys([OWN[var], *others])) for var, others in
              (("CXX", ["c++", "g++"]), ("CC", ["cc", "gcc"]))}
LANGUAGE = {"CXX": "C++", "CC": "C"}
PACKAGE = {"CXX": "g++", "CC": "gcc"}


# No C++ (or C) compiler on PATH, g++ installed: the set-up stops before the
# build with what to do, not with CMake's word on a CXX the user never set.
# Another compiler on PATH is taken instead of this Python's own; one the
# user names in CXX or CC is left to the build.
@pytest.mark.parametrize("var, on_path, named, built_with", [
    ("CXX", [], None, None),
    ("CXX", ["c++"], None, "c++"),
    ("CXX", ["{own}"], None, ""),
    ("CXX", [], "clang++-99", "clang++-99"),
    ("CC", [], None, None),
    ("CC", ["cc"], None, "cc"),
], ids=["no C++", "another C++", "this Python's C++", "the user's CXX", "no C", "another C"])
def test_without_a_compiler_on_path_the_set_up_says_what_to_install_or_put_on_path(tmp_path, var, on_path, named,
                                                                                   built_with):
    if not OWN[var] or OWN[var] in LOOKED_FOR[var][1:]:
        pytest.skip(f"{sys.executable} names no {var} of its own, or a name looked for after it")
    root, env = build_tree(tmp_path, f"echo \"{var}=${var}\" >> {tmp_path}/calls")
    system = path_without(tmp_path, lambda name: name in LOOKED_FOR[var])
    for name in on_path:
        write_program(tmp_path / "bin" / name.format(own=OWN[var]), "exit 0\n")
    if var == "CC":  # the C++ compiler there
        write_program(tmp_path / "bin" / OWN["CXX"], "exit 0\n")
    env["PATH"] = f"{tmp_path / 'bin'}:{system}"
    if named:
        env[var] = named
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh")], env=env, capture_output=True, text=True,
                       timeout=60)
    calls = (tmp_path / "calls").read_text().splitlines() if (tmp_path / "calls").exists() else []
    built = [c for c in calls if c.startswith(var + "=")]
    if built_with is None:
        assert r.returncode == 1, r.stdout + r.stderr
        names = LOOKED_FOR[var]
        there = next((f"{d}/{n}" for d in ("/usr/local/bin", "/usr/bin", "/bin") for n in names
                      if os.access(f"{d}/{n}", os.X_OK)), None)
        assert r.stderr.splitlines() == [
            f"install.sh: no {LANGUAGE[var]} compiler was found: none of {', '.join(names)} is on PATH.",
            f"{there} is there: put {os.path.dirname(there)} on PATH, as in: "
            f"PATH=\"$PATH:{os.path.dirname(there)}\" bash scripts/install.sh" if there else
            f"Install {PACKAGE[var]} with: sudo apt-get install build-essential; or put the folder of a "
            f"{LANGUAGE[var]} compiler on PATH."]
        assert "environment variable" not in r.stderr and not built
        assert "Python build tools" not in r.stdout  # nothing downloaded for a build that cannot run
        return
    assert r.returncode == 0, r.stdout + r.stderr
    assert built == [f"{var}={built_with}"]
    said = [line for line in r.stdout.splitlines() if " compiler: " in line]
    assert said == ([f"{LANGUAGE[var]} compiler: {built_with} ({tmp_path}/bin/{built_with}); {OWN[var]}, the one of "
                     "this Python, is not on PATH"] if built_with in ("c++", "cc") else [])


# build/ on a full file system (a small tmpfs over it, in a mount namespace
# of one's own): the archiver fails with the disk's error after its 2,900
# characters of command line, pip's wrap-up follows, and the output ends
# with the cause, the long line cut in the tail before it.
def test_a_build_folder_on_a_full_file_system_ends_the_output_with_its_cause(tmp_path):
    if shutil.which("ar") is None:
        pytest.skip("no ar (binutils) here")
    big = tmp_path / "big.o"
    big.write_bytes(os.urandom(2 << 20))
    (tmp_path / "wrap-up").write_text("".join(line + "\n" for line in PIP_WRAP_UP))
    root, env = build_tree(tmp_path, f"mkdir -p build/py && cd build/py && echo 'FAILED: libvelta_core.a ' && "
                                     f"echo {shlex.quote(AR_COMMAND)} && ar qc libvelta_core.a {big}; "
                                     f"cat {tmp_path}/wrap-up; exit 1")
    (root / "build").mkdir()
    prefix = ["unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
              'mount -t tmpfs -o size=1m tmpfs "$0" && exec "$@"', str(root / "build")]
    if shutil.which("unshare") is None or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of one's own here (unshare --user --mount) for a small file system")
    r = subprocess.run([*prefix, "bash", str(root / "scripts" / "install.sh")], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"Its cause, line \d+ of the log:", lines[-2]), lines
    assert lines[-1] == "    " + AR_FULL, lines
    tail = lines[lines.index(next(line for line in lines if line.startswith("Full output: "))) + 1:-2]
    assert tail_line(AR_COMMAND) in tail and "    " + AR_FULL in tail, tail
    assert max(map(len, lines)) < 400, lines


CPP_BUILD = os.path.abspath(os.environ.get("VELTA_VOX_BUILD") or os.path.join(ROOT, "build", "py"))


def built_ctest():
    """The environment's ctest (else the one on PATH), where the C++ tests are
    built in CPP_BUILD; the test is skipped, saying why, where they are not."""
    ctest = shutil.which("ctest", path=os.path.dirname(sys.executable)) or shutil.which("ctest")
    if ctest is None or not os.path.exists(os.path.join(CPP_BUILD, "CTestTestfile.cmake")):
        pytest.skip(f"no C++ tests built in {CPP_BUILD} (scripts/install.sh --test builds them) or no ctest")
    return ctest


# The C++ tests make their temporary folders in the build folder's
# test-tmp/ (ctest sets TMPDIR), which each run of ctest empties first: a
# Ctrl-C during ctest leaves nothing in the system's temporary folder (here
# one of the test's own, as TMPDIR), and what it leaves in the build folder
# is gone once ctest runs again.
def test_ctrl_c_during_ctest_leaves_no_temporary_folder_outside_the_build_folder(tmp_path, interruptible):
    ctest = built_ctest()
    test_tmp = pathlib.Path(CPP_BUILD) / "test-tmp"
    test_tmp.mkdir(exist_ok=True)
    earlier = test_tmp / "velta-test-of-an-earlier-run"
    earlier.mkdir(exist_ok=True)
    system_tmp = tmp_path / "system-tmp"
    system_tmp.mkdir()
    env = dict(os.environ, TMPDIR=str(system_tmp))
    # Tests that each hold a folder of big sparse files for a while.
    proc = interruptible([ctest, "--test-dir", CPP_BUILD, "-j4", "-R",
                          "InferenceFileRoad|ArtifactDescriptions|Extract"], env)
    seen = []

    def running():
        if earlier.exists():
            return False
        try:
            names = os.listdir(test_tmp)
        except FileNotFoundError:  # between the fixture's removal and its making it again
            return False
        seen[:] = [name for name in names if name.startswith(("velta-test-", "velta_zip_test_"))]
        return bool(seen)
    out, err = ctrl_c_once(proc, running)
    assert "100% tests passed" not in out, out + err  # ended midway
    assert os.listdir(system_tmp) == [], (seen, os.listdir(system_tmp))
    left = os.listdir(test_tmp)
    earlier.mkdir()
    r = subprocess.run([ctest, "--test-dir", CPP_BUILD, "-R", "^velta_test_tmp$"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0 and "100% tests passed" in r.stdout, r.stdout + r.stderr
    assert os.listdir(test_tmp) == [], (left, os.listdir(test_tmp))
    assert os.listdir(system_tmp) == []
    # The Python tests' folders (this run's TMPDIR among them), beside
    # test-tmp/ in build/py/pytest-tmp, are left to them.
    assert os.path.isdir(os.environ["TMPDIR"])


# Each C++ test has a time limit (CMakeLists.txt's VELTA_TEST_TIMEOUT), so
# that one that hangs fails with its name instead of holding up the run:
# every test ctest lists has a TIMEOUT property of some seconds, ten minutes
# at most.
def test_every_cpp_test_has_a_time_limit():
    r = subprocess.run([built_ctest(), "--test-dir", CPP_BUILD, "--show-only=json-v1"], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    limits = {test["name"]: [p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"]
              for test in json.loads(r.stdout)["tests"]}
    assert len(limits) > 2, limits  # the fixture and the tests of both executables
    wrong = {name: limit for name, limit in limits.items()
             if not (len(limit) == 1 and isinstance(limit[0], (int, float)) and 0 < limit[0] <= 600)}
    shown = ", ".join(f"{name} {wrong[name]}" for name in sorted(wrong)[:10])
    assert not wrong, f"{len(wrong)} of {len(limits)} C++ tests without one TIMEOUT above 0 and at most 600 s: {shown}"


# The Python tests' temporary folders: pytest runs in a copy of pyproject.toml
# and tests/conftest.py, beside a test of its own, with TMPDIR, the system's
# temporary folder, an empty folder of the test's.
def pytest_copy(tmp_path, test):
    """The copy, with TEST as tests/test_tiny.py, and the environment to run
    its pytest in."""
    clone = tmp_path / "clone"
    (clone / "tests").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), clone)
    shutil.copy(os.path.join(ROOT, "tests", "conftest.py"), clone / "tests")
    (clone / "tests" / "test_tiny.py").write_text(test)
    (tmp_path / "system-tmp").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_")}
    env["TMPDIR"] = str(tmp_path / "system-tmp")
    return clone, env


# However pytest is started, from the repository's root or tests/, what the
# tests make (tmp_path, tempfile's folders and files, a child process's
# mktemp) goes into the run's folder in build/py/pytest-tmp, TMPDIR in its
# pytest/tmp; with --basetemp, into that folder. The system's temporary folder
# gets nothing.
@pytest.mark.parametrize("cwd, args, base", [
    (".", [], "build/py/pytest-tmp/run-*/pytest"),  # the test command's way
    (".", ["tests/test_tiny.py"], "build/py/pytest-tmp/run-*/pytest"),
    ("tests", ["test_tiny.py"], "build/py/pytest-tmp/run-*/pytest"),
    ("tests", ["--basetemp", "../given", "test_tiny.py"], "given"),  # scripts/test_unprivileged.sh
])
def test_the_python_tests_temporary_folders_are_in_the_build_folder_not_the_systems(tmp_path, cwd, args, base):
    clone, env = pytest_copy(tmp_path, "import os, subprocess, tempfile\n\n\n"
                                       "def test_tiny(tmp_path):\n"
                                       "    made = [tmp_path, tempfile.mkdtemp(), tempfile.mkstemp()[1],\n"
                                       "            subprocess.run(['mktemp'], capture_output=True, text=True,\n"
                                       "                           check=True).stdout.strip()]\n"
                                       "    with open(os.environ['MADE'], 'w') as f:\n"
                                       "        f.write(''.join(f'{path}\\n' for path in made))\n")
    env["MADE"] = str(tmp_path / "made")
    r = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args], cwd=clone / cwd, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr
    assert os.listdir(tmp_path / "system-tmp") == []
    bases = glob.glob(str(clone / base))
    assert len(bases) == 1, (bases, sorted(str(p.relative_to(clone)) for p in clone.rglob("*")))
    made = (tmp_path / "made").read_text().splitlines()
    assert [os.path.dirname(path) for path in made] == [bases[0]] + [os.path.join(bases[0], "tmp")] * 3, made
    assert all(os.path.exists(path) for path in made), made
    assert os.path.exists(clone / "build") == (base != "given")


def left_when_the_trash_is_gone(temp_root):
    """The names in temp_root once no trash-... folder is left there, however
    long a loaded machine takes to delete them (a minute at most)."""
    deadline = time.monotonic() + 60
    while True:
        left = sorted(os.listdir(temp_root))
        if not [name for name in left if name.startswith("trash-")]:
            return left
        if time.monotonic() > deadline:
            pytest.fail(f"still there after a minute: {left}")
        time.sleep(0.05)


# A Ctrl-C while the tests run ends pytest at once, whatever earlier runs
# left in build/py/pytest-tmp: a run moves the folders of those that ended to
# trash as it starts, for a process of its own to delete, and deletes nothing
# as it ends. The folder of a run still going (its lock held here) is kept, as
# is the run's own for the next to delete. The bound, 2 s from the SIGINT to
# pytest's end, is a tenth of a second or so here; a run that deleted at its
# end would also have the ended runs' folders still there while its tests run.
def test_ctrl_c_during_the_python_tests_ends_them_at_once_whatever_earlier_runs_left(tmp_path, interruptible):
    clone, env = pytest_copy(tmp_path, "import os, time\n\n\n"
                                       "def test_waits():\n"
                                       "    open(os.environ['READY'], 'w').close()\n"
                                       "    time.sleep(600)\n")
    temp_root = clone / "build" / "py" / "pytest-tmp"
    for n in range(50):
        left = temp_root / f"run-ended{n}" / "pytest" / "test_x0"
        left.mkdir(parents=True)
        for i in range(20):
            (left / f"file{i}").write_bytes(b"x" * 4096)
    # One a test left without write permission, and one without any.
    (temp_root / "run-ended0" / "pytest" / "test_x0").chmod(0o555)
    (temp_root / "run-ended1" / "pytest" / "test_x0").chmod(0)
    (temp_root / "run-going" / "pytest").mkdir(parents=True)
    going = os.open(temp_root / "run-going", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(going, fcntl.LOCK_EX)
        env["READY"] = str(tmp_path / "ready")
        proc = interruptible([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", str(clone / "tests")], env)
        seen = []

        def ready():
            if not os.path.exists(env["READY"]):
                return False
            seen.append((time.monotonic(), sorted(os.listdir(temp_root))))
            return True
        out, err = ctrl_c_once(proc, ready)
        took = time.monotonic() - seen[0][0]
    finally:
        os.close(going)
    assert proc.returncode == 2 and "KeyboardInterrupt" in out, out + err
    assert took < 2, f"{took:.1f} s from the SIGINT to pytest's end"
    # What the run found was out of the way as it started, and is deleted
    # soon after: the folder holds, besides the lock, the run still going and
    # the run's own folder.
    left = left_when_the_trash_is_gone(temp_root)
    assert left == [name for name in seen[0][1] if not name.startswith("trash-")], (seen[0][1], left)
    own = set(left) - {"lock", "run-going"}
    assert len(left) == 3 and len(own) == 1 and own.pop().startswith("run-"), left
    assert os.listdir(tmp_path / "system-tmp") == []


# A run starts without waiting on the deletion of what earlier runs left:
# it renames the folders of the runs that ended to trash-... at once, and a
# process in a session of its own (out of Ctrl-C's reach) deletes them, with
# what a deleter killed midway left, folders a test left without read or
# write permission included. The folder of a run still going is kept. Here
# every other Python process the run starts (the deleter) waits, as it starts,
# for a minute at most, unless killed: while the run's test runs the trash is
# all there, ended runs' folders no longer at their names; then it is killed,
# and the next run's deleter deletes that trash as well.
def test_a_python_test_run_leaves_the_deletion_of_what_earlier_runs_left_to_a_process_of_its_own(tmp_path):
    clone, env = pytest_copy(tmp_path, "import os\n\n\n"
                                       "def test_looks():\n"
                                       "    with open(os.environ['SEEN'], 'w') as f:\n"
                                       "        f.write('\\n'.join(os.listdir(os.environ['TEMP_ROOT'])))\n")
    temp_root = clone / "build" / "py" / "pytest-tmp"
    files = 1000
    planted = ["run-ended0", "run-ended1", "run-ended2", "trash-left"]  # the last a killed deleter's
    for name in planted:
        left = temp_root / name / "pytest" / "test_x0"
        (left / "shut").mkdir(parents=True)
        for i in range(files):
            (left / f"file{i}").write_bytes(b"x" * 1024)
        (left / "shut" / "file").write_bytes(b"x")
        (left / "shut").chmod(0)
    (temp_root / "run-going" / "pytest").mkdir(parents=True)
    hold = tmp_path / "hold"
    hold.mkdir()
    (hold / "sitecustomize.py").write_text(
        "import os, sys, time\n"
        "if 'HELD' in os.environ and sys.argv[:1] != ['-m']:\n"
        "    with open(os.environ['HELD'] + '.new', 'w') as f:\n"
        "        f.write(str(os.getpid()))\n"
        "    os.rename(os.environ['HELD'] + '.new', os.environ['HELD'])\n"
        "    time.sleep(60)\n")
    env.update(SEEN=str(tmp_path / "seen"), TEMP_ROOT=str(temp_root), HELD=str(tmp_path / "held"),
               PYTHONPATH=os.pathsep.join(filter(None, [str(hold), env.get("PYTHONPATH")])))
    pytest_cmd = [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", str(clone / "tests")]
    going = os.open(temp_root / "run-going", os.O_RDONLY | os.O_DIRECTORY)
    held = None
    try:
        fcntl.flock(going, fcntl.LOCK_EX)
        r = subprocess.run(pytest_cmd, env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr
        seen = sorted((tmp_path / "seen").read_text().split())
        first = [name for name in seen if name.startswith("run-") and name != "run-going"]
        trash = [name for name in seen if name.startswith("trash-")]
        assert len(first) == 1 and len(trash) == 4 and seen == sorted(["lock", "run-going", *first, *trash]), seen
        deadline = time.monotonic() + 60
        while not os.path.exists(env["HELD"]):
            assert time.monotonic() < deadline, "no deleter started in a minute"
            time.sleep(0.05)
        held = int(pathlib.Path(env["HELD"]).read_text())
        assert os.getsid(held) != os.getsid(0)
        # Nothing deleted yet, nothing moved since.
        assert sorted(os.listdir(temp_root)) == seen
        assert [len(os.listdir(temp_root / name / "pytest" / "test_x0")) for name in trash] == [files + 1] * 4, trash
        os.kill(held, signal.SIGKILL)
        held = None
        del env["HELD"]
        r = subprocess.run(pytest_cmd, env=env, capture_output=True, text=True, timeout=300)
        assert r.returncode == 0 and "1 passed" in r.stdout, r.stdout + r.stderr
        left = left_when_the_trash_is_gone(temp_root)
    finally:
        os.close(going)
        if held is not None:
            try:
                os.kill(held, signal.SIGKILL)
            except ProcessLookupError:
                pass
    second = set(left) - {"lock", "run-going"} - set(first)
    assert len(left) == 3 and len(second) == 1 and second.pop().startswith("run-"), (first, left)
    assert os.listdir(tmp_path / "system-tmp") == []
