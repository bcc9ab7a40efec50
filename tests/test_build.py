"""The build's dependency checks: CMake stops on a missing Debian package with the
apt-get line that installs it, whether the package is found by CMake or by pkg-config,
with the CMake the scripts use (the environment's) and with Debian's own."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def cmake_version(cmake):
    out = subprocess.run([cmake, "--version"], capture_output=True, text=True).stdout.split()
    return tuple(int(part) for part in out[2].split(".")[:2]) if len(out) > 2 else (0, 0)


# The environment's CMake (the one scripts/install.sh installs and the scripts
# put first on PATH) and Debian's, where each is there and new enough to
# build the module: the message must not hang on which comes first on PATH.
CMAKES = {}
for name, path in [("environment's", os.path.join(os.path.dirname(sys.executable), "cmake")),
                   ("Debian's", "/usr/bin/cmake")]:
    if os.access(path, os.X_OK) and cmake_version(path) >= (3, 24):
        CMAKES.setdefault(os.path.realpath(path), (name, path))
CMAKES = list(CMAKES.values())

pytestmark = pytest.mark.skipif(not CMAKES, reason="no CMake 3.24 or newer in this environment or /usr/bin")
with_each_cmake = pytest.mark.parametrize("cmake", [path for _, path in CMAKES], ids=[name for name, _ in CMAKES])


def configure(tmp_path, cmake, hidden, pkg_config_dir, no_pkg_config=False):
    """Configures a fresh build with the find_package names in `hidden` made
    unfindable and pkg-config looking only in `pkg_config_dir` (None: as usual),
    or, with no_pkg_config, no pkg-config program at all."""
    env = dict(os.environ)
    if pkg_config_dir is not None:
        env["PKG_CONFIG_LIBDIR"] = pkg_config_dir
        env.pop("PKG_CONFIG_PATH", None)
    cmd = [cmake, "-S", ROOT, "-B", str(tmp_path / "build"), "-DVELTA_BUILD_TESTS=ON",
           f"-DPython_EXECUTABLE={sys.executable}"]
    if shutil.which("ninja"):
        cmd += ["-G", "Ninja"]
    cmd += [f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in hidden]
    if no_pkg_config:
        # Where FindPkgConfig would have found pkg-config, nothing runs.
        cmd.append(f"-DPKG_CONFIG_EXECUTABLE={tmp_path}/no/pkg-config")
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)
    # CMake wraps long messages: compare with the white space folded.
    return r.returncode, " ".join((r.stdout + r.stderr).split())


@with_each_cmake
@pytest.mark.parametrize("hidden, no_pkg_config_files, no_pkg_config, missing, apt_line", [
    (["CURL"], False, False, "CURL (libcurl4-openssl-dev)", "apt-get install libcurl4-openssl-dev"),
    ([], True, False, "libzstd (libzstd-dev), libisal (libisal-dev)", "apt-get install libzstd-dev libisal-dev"),
    (["OpenSSL", "GTest"], True, False,
     "OpenSSL (libssl-dev), libzstd (libzstd-dev), libisal (libisal-dev), GTest (libgtest-dev)",
     "apt-get install libssl-dev libzstd-dev libisal-dev libgtest-dev"),
    ([], False, True, "PkgConfig (pkg-config), libzstd (libzstd-dev), libisal (libisal-dev)",
     "apt-get install pkg-config libzstd-dev libisal-dev"),
], ids=["find_package", "pkg-config", "several at once", "pkg-config itself"])
def test_missing_package_stops_with_the_apt_get_line(tmp_path, cmake, hidden, no_pkg_config_files, no_pkg_config,
                                                     missing, apt_line):
    empty = tmp_path / "no-pc-files"
    empty.mkdir()
    rc, text = configure(tmp_path, cmake, hidden, str(empty) if no_pkg_config_files else None, no_pkg_config)
    assert rc != 0
    assert f"Missing build dependencies: {missing}. Install them with: {apt_line} " in text + " "
    assert "Could NOT find" not in text


@with_each_cmake
def test_nothing_missing_configures(tmp_path, cmake):
    rc, text = configure(tmp_path, cmake, [], None)
    assert rc == 0, text
    assert "Missing build dependencies" not in text
