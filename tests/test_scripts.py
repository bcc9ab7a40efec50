"""The test command: its exit status is the status of the runs it makes."""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.parametrize("ctest_status, pytest_status, wheel_status, expected", [
    (0, 0, 0, 0),
    (0, 1, 0, 1),
    (0, 5, 0, 5),  # pytest collected no test
    (8, 0, 0, 8),
    (0, 0, 3, 3),  # the wheel check failed
])
def test_test_command_reports_what_its_runs_report(tmp_path, ctest_status, pytest_status, wheel_status, expected):
    # A copy of the script beside an install step that does nothing, with
    # stand-ins for ctest and pytest that end with the given status.
    (tmp_path / "scripts").mkdir()
    shutil.copy(os.path.join(ROOT, "scripts", "test.sh"), tmp_path / "scripts" / "test.sh")
    (tmp_path / "scripts" / "install.sh").write_text("exit 0\n")
    (tmp_path / "scripts" / "check_wheel.sh").write_text(f"echo wheel >> \"{tmp_path}/ran\"\nexit {wheel_status}\n")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, status in (("ctest", ctest_status), ("python3", pytest_status)):
        (bin_dir / name).write_text(f"#!/bin/sh\necho {name} \"$@\" >> \"{tmp_path}/ran\"\nexit {status}\n")
        (bin_dir / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    proc = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert proc.returncode == expected, proc.stderr
    ran = (tmp_path / "ran").read_text().splitlines()
    if ctest_status:
        expected_runs = ["ctest"]
    elif pytest_status:
        expected_runs = ["ctest", "python3"]
    else:
        expected_runs = ["ctest", "python3", "wheel"]
    assert [line.split()[0] for line in ran] == expected_runs
