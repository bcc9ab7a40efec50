#!/usr/bin/env bash
# check_wheel.sh WHEEL [PYTHON]: installs a wheel made by scripts/wheel.sh with
# `pip install --no-deps` into a fresh virtual environment of PYTHON (default:
# the project environment's) and checks it from there: the module imports from
# the environment with its own copies of the linked libraries, the quick start
# runs against the local fake service, the worker-thread and shutdown tests
# (pytest -m every_python, with pytest installed there) pass on that
# interpreter, and mypy --strict finds the type information the wheel
# installs. auditwheel and mypy come from the project environment.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 WHEEL [PYTHON]" >&2; exit 2; }
wheel="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cd "$VV_ROOT"
root="$VV_ROOT"
vv_use_env
interpreter="${2:-python}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

tag="$(auditwheel show "$wheel" | tr -s ' \n' ' ' | grep -o '"manylinux_[0-9]*_[0-9]*_x86_64"' | head -n 1)"
if [ -z "$tag" ]; then
  echo "$VV_COMMAND: auditwheel show reports no manylinux tag for $wheel" >&2
  exit 1
fi
echo "wheel: $(basename "$wheel"), $(stat -c %s "$wheel") bytes, tag $tag"

"$interpreter" -m venv "$work/venv"
py="$work/venv/bin/python"
"$py" -m pip install -q --no-deps --no-index --disable-pip-version-check "$wheel"

# Run from an empty directory so nothing but the environment can provide the module.
cd "$work"
"$py" - <<'PY'
import os, subprocess, sys
import velta_vox
module = os.path.realpath(velta_vox.__file__)
assert module.startswith(os.path.realpath(sys.prefix) + os.sep), module
libs = os.path.realpath(os.path.join(os.path.dirname(module), "velta_vox.libs"))
# What every manylinux system provides; everything else must come from the wheel.
system = {"libc.so.6", "libm.so.6", "libmvec.so.1", "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
          "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2", "libutil.so.1", "libanl.so.1"}
inside = []
for line in subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout.splitlines():
    name, _, rest = line.strip().partition(" => ")
    if not rest:
        continue  # the vDSO and the dynamic loader
    path = rest.split(" (")[0]
    assert path != "not found", name
    if os.path.dirname(os.path.realpath(path)) == libs:
        inside.append(name)
    else:
        assert name in system, f"{name} resolves outside the wheel: {path}"
for lib in ("libcurl", "libssl", "libcrypto", "libbz2", "libzstd"):
    assert any(name.startswith(lib + "-") for name in inside), (lib, inside)
print("module:", module, "with", len(inside), "libraries of its own")
PY
"$py" "$root/examples/quickstart.py" > "$work/quickstart.out"
grep -q "^logged out: True$" "$work/quickstart.out"
echo "quick start ran from the wheel"

# The worker-thread and shutdown tests on this interpreter, with the installed module.
"$py" -m pip install -q --disable-pip-version-check pytest
env -u VELTA_VOX_BUILD "$py" -m pytest -q -p no:cacheprovider -m every_python "$root/tests/test_client.py"

# Type information from the installed wheel, without the source tree's stubs/.
env -u MYPYPATH python -m mypy --strict --python-executable "$py" --cache-dir "$work/mypy-cache" \
  "$root/examples" "$root/tests/typing/usage.py"
