"""The build's dependency checks: CMake stops on a missing Debian package with the
apt-get line that installs it, whether the package is found by CMake or by pkg-config."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is not installed")


def configure(tmp_path, hidden, pkg_config_dir):
    """Configures a fresh build with the find_package names in `hidden` made
    unfindable and pkg-config looking only in `pkg_config_dir` (None: as usual)."""
    env = dict(os.environ)
    if pkg_config_dir is not None:
        env["PKG_CONFIG_LIBDIR"] = pkg_config_dir
        env.pop("PKG_CONFIG_PATH", None)
    cmd = ["cmake", "-S", ROOT, "-B", str(tmp_path / "build"), "-DVELTA_BUILD_TESTS=ON",
           f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        cmd += ["-G", "Ninja"]
    cmd += [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in hidden]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    # CMake wraps long messages: compare with the white space folded.
    return r.returncode, " ".join((r.stdout + r.stderr).split())


@pytest.mark.parametrize("hidden, no_pkg_config_files, missing, apt_line", [
    (["CURL"], False, "CURL (libcurl4-openssl-dev)", "apt-get install libcurl4-openssl-dev"),
    ([], True, "libzstd (libzstd-dev), libisal (libisal-dev)", "apt-get install libzstd-dev libisal-dev"),
    (["OpenSSL", "GTest"], True,
     "OpenSSL (libssl-dev), libzstd (libzstd-dev), libisal (libisal-dev), GTest (libgtest-dev)",
     "apt-get install libssl-dev libzstd-dev libisal-dev libgtest-dev"),
    (["PkgConfig"], False, "PkgConfig (pkg-config), libzstd (libzstd-dev), libisal (libisal-dev)",
     "apt-get install pkg-config libzstd-dev libisal-dev"),
], ids=["find_package", "pkg-config", "several at once", "pkg-config itself"])
def test_missing_package_stops_with_the_apt_get_line(tmp_path, hidden, no_pkg_config_files, missing, apt_line):
    empty = tmp_path / "no-pc-files"
    empty.mkdir()
    rc, text = configure(tmp_path, hidden, str(empty) if no_pkg_config_files else None)
    assert rc != 0
    assert f"Missing build dependencies: {missing}. Install them with: {apt_line} " in text + " "
    assert "Could NOT find" not in text


def test_nothing_missing_configures(tmp_path):
    rc, text = configure(tmp_path, [], None)
    assert rc == 0, text
    assert "Missing build dependencies" not in text
