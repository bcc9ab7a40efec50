#!/usr/bin/env bash
# Installs everything, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

ctest --test-dir build/py --output-on-failure -j "$(nproc)"

status=0
python3 -m pytest -q tests "$@" || status=$?
# 5 means no test was collected: not a failure while the suite grows.
if [ "$status" -eq 5 ]; then status=0; fi
exit "$status"
