#!/usr/bin/env bash
# Installs the module with its test dependencies (scripts/install.sh --test),
# then runs the C++ tests (ctest), the Python tests (pytest, the type checks
# of tests/test_typing.py among them) on the environment's Python, and builds
# and checks a wheel for every supported CPython on this machine
# (scripts/wheel.sh: each installed into a fresh virtual environment of its
# own interpreter, where the quick start runs and mypy --strict passes).
# Arguments are passed to pytest. Any failure fails the run, a pytest run
# that collects no test (its exit 5) included.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
cd "$VV_ROOT"
vv_log test
start=$SECONDS
bash scripts/install.sh --test
vv_use_env

# After each run of tests, its runner's own closing line, as it printed it.
vv_phase "C++ tests (ctest)" ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc)"
grep -E '^[0-9]+% tests passed' "$VV_LOG" | tail -n 1 || true
vv_phase "Python tests (pytest, Python $(vv_python_version python))" \
  python -m pytest -q tests "$@"
grep -E '[0-9]+ (passed|failed)' "$VV_LOG" | tail -n 1 || true

bash scripts/wheel.sh --out "$VV_BUILD/wheels"
echo "All passed in $(vv_elapsed $((SECONDS - start))); full output in $VV_LOG"
