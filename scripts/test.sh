#!/usr/bin/env bash
# Installs everything, then runs the C++ tests (ctest), the Python tests (pytest,
# which include the type checks of tests/test_typing.py) and the wheel check
# (scripts/check_wheel.sh: a repaired wheel built from the tree, installed into
# a fresh virtual environment, runs the quick start and passes mypy --strict).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc)"

# Any failure fails the run, a run that collects no test (pytest's exit 5) included.
python3 -m pytest -q tests "$@"

bash scripts/check_wheel.sh
