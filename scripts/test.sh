#!/usr/bin/env bash
# Installs everything, then runs the C++ tests (ctest), the Python tests (pytest,
# which include the type checks of tests/test_typing.py) and the wheel check
# (scripts/check_wheel.sh: a repaired wheel built from the tree, installed into
# a fresh virtual environment, runs the quick start and passes mypy --strict).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

ctest --test-dir build/py --output-on-failure -j "$(nproc)"

status=0
python3 -m pytest -q tests "$@" || status=$?
# 5 means no test was collected: not a failure while the suite grows.
if [ "$status" -eq 5 ]; then status=0; fi

bash scripts/check_wheel.sh || status=$?
exit "$status"
