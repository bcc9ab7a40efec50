"""The set-up scripts: the test command's exit status is the status of the runs
it makes; a phase prints one line and keeps its output in the log; the
interpreters the scripts find."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB = os.path.join(ROOT, "scripts", "lib.sh")


def write_program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + text)
    path.chmod(0o755)


@pytest.mark.parametrize("ctest_status, pytest_status, wheel_status, expected", [
    (0, 0, 0, 0),
    (0, 1, 0, 1),
    (0, 5, 0, 5),  # pytest collected no test
    (8, 0, 0, 8),
    (0, 0, 3, 3),  # a wheel or its check failed
])
def test_test_command_reports_what_its_runs_report(tmp_path, ctest_status, pytest_status, wheel_status, expected):
    # A copy of the script beside an install step that does nothing, in an
    # active environment whose ctest and python -m pytest end with the given
    # status; python -c answers as the real one.
    (tmp_path / "scripts").mkdir()
    for name in ("test.sh", "lib.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), tmp_path / "scripts" / name)
    (tmp_path / "scripts" / "install.sh").write_text("exit 0\n")
    (tmp_path / "scripts" / "wheel.sh").write_text(f"echo wheel \"$@\" >> \"{tmp_path}/ran\"\nexit {wheel_status}\n")
    env_bin = tmp_path / "env" / "bin"
    write_program(env_bin / "ctest", f"echo ctest \"$@\" >> \"{tmp_path}/ran\"\nexit {ctest_status}\n")
    write_program(env_bin / "python", f"[ \"$1\" = -m ] || exec {sys.executable} \"$@\"\n"
                                      f"echo python \"$@\" >> \"{tmp_path}/ran\"\nexit {pytest_status}\n")
    env = dict(os.environ, VIRTUAL_ENV=str(tmp_path / "env"))
    env.pop("VV_LOG", None)
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh"), "-k", "x"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == expected, proc.stdout + proc.stderr
    ran = (tmp_path / "ran").read_text().splitlines()
    expected_runs = ["ctest", "python -m pytest -q tests -k x", "wheel"][:3 if not (ctest_status or pytest_status)
                                                                      else 1 if ctest_status else 2]
    assert [line if line.startswith("python") else line.split()[0] for line in ran] == expected_runs
    assert os.path.isfile(tmp_path / "build" / "test.log")
    if ctest_status or pytest_status:
        assert f"Full output: {tmp_path}/build/test.log" in proc.stdout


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


@pytest.mark.parametrize("active", [True, False])
def test_an_active_environment_is_used_as_it_is_else_the_projects_own(tmp_path, active):
    env = {"VIRTUAL_ENV": str(tmp_path / "mine")} if active else {}
    r = run_lib(tmp_path, 'vv_use_env; echo "$VIRTUAL_ENV"; echo "${PATH%%:*}"',
                env=env if active else {"VIRTUAL_ENV": ""})
    expected = str(tmp_path / "mine") if active else os.path.join(ROOT, ".venv")
    assert r.stdout.splitlines() == [expected, expected + "/bin"], r.stderr


def fake_python(path, version, implementation="cpython"):
    write_program(path, f"echo {implementation} {version}\n")


@pytest.mark.parametrize("on_path, in_pyenv, want, found", [
    ({"python3.12": "3.12"}, {}, "3.12", "path:python3.12"),
    # A pyenv shim whose version is not selected fails: pyenv's own copy is found.
    ({"python3.13": None}, {"3.13.0": "3.13"}, "3.13", "pyenv:3.13.0"),
    ({}, {"3.12.1": "3.12", "3.12.4": "3.12"}, "3.12", "pyenv:3.12.4"),
    ({"python3.12": "3.12"}, {}, "3.13", None),
    ({"python3.12": ("3.12", "pypy")}, {}, "3.12", None),
])
def test_interpreters_are_found_on_path_then_in_pyenv(tmp_path, on_path, in_pyenv, want, found):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, answer in on_path.items():
        if answer is None:
            write_program(bin_dir / name, "exit 127\n")
        else:
            fake_python(bin_dir / name, *(answer if isinstance(answer, tuple) else (answer,)))
    for version, minor in in_pyenv.items():
        fake_python(tmp_path / "pyenv" / "versions" / version / "bin" / f"python{minor}", minor)
    r = run_lib(tmp_path, f"vv_find_python {want}",
                env={"PATH": f"{bin_dir}:/usr/bin:/bin", "PYENV_ROOT": str(tmp_path / "pyenv")})
    assert r.returncode == 0, r.stderr
    if found is None:
        expected = ""
    elif found.startswith("path:"):
        expected = str(bin_dir / found[5:])
    else:
        version = found[6:]
        expected = str(tmp_path / "pyenv" / "versions" / version / "bin" / f"python{want}")
    assert r.stdout.strip() == expected


def test_the_supported_versions_come_from_the_classifiers(tmp_path):
    versions = run_lib(tmp_path, "vv_supported_versions").stdout.split()
    assert versions[0] == "3.11" and len(versions) >= 3
    assert versions == sorted(versions, key=lambda v: tuple(map(int, v.split("."))))


@pytest.mark.parametrize("mode, active_env, has_ensurepip", [
    ("", False, False),
    ("", False, True),
    ("--test", False, True),
    ("--test", True, False),
])
def test_install_goes_into_one_environment_never_the_systems(tmp_path, mode, active_env, has_ensurepip):
    # A copy of the scripts; stand-ins for dpkg (libisal-dev missing), apt-get,
    # sudo and the system's python3, whose venv module makes an environment
    # with a python stand-in. Every call is recorded.
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    for name in ("install.sh", "lib.sh"):
        shutil.copy(os.path.join(ROOT, "scripts", name), root / "scripts" / name)
    shutil.copy(os.path.join(ROOT, "pyproject.toml"), root / "pyproject.toml")
    log = tmp_path / "calls"
    env_python = tmp_path / "env-python"
    write_program(env_python, f"echo \"$0 $*\" >> {log}\n")
    bin_dir = tmp_path / "bin"
    write_program(bin_dir / "dpkg", "[ \"$2\" != libisal-dev ]\n")
    write_program(bin_dir / "apt-get", f"echo \"apt-get $*\" >> {log}\n")
    write_program(bin_dir / "sudo", "exec \"$@\"\n")
    write_program(bin_dir / "python3", f"echo \"python3 $*\" >> {log}\n"
                                       f"case \"$*\" in\n"
                                       f"  *ensurepip*) exit {0 if has_ensurepip else 1} ;;\n"
                                       f"  \"-m venv \"*) mkdir -p \"$3/bin\"; cp {env_python} \"$3/bin/python\" ;;\n"
                                       f"esac\n")
    env = dict(os.environ, PATH=f"{bin_dir}:/usr/bin:/bin")
    env.pop("VV_LOG", None)
    env.pop("VIRTUAL_ENV", None)
    if active_env:
        write_program(tmp_path / "mine" / "bin" / "python", env_python.read_text()[len("#!/bin/sh\n"):])
        env["VIRTUAL_ENV"] = str(tmp_path / "mine")
    r = subprocess.run(["bash", str(root / "scripts" / "install.sh"), *([mode] if mode else [])], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr + (root / "build" / "install.log").read_text()
    calls = log.read_text().splitlines()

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
    assert pip[-1].endswith(f"cmake.define.VELTA_BUILD_TESTS={'ON' if mode else 'OFF'} .")
    assert "System packages (" in r.stdout and "full output" not in r.stdout.lower()
