#!/usr/bin/env bash
# Installs everything, then runs the C++ tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh

ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc)"

# Any failure fails the run, a run that collects no test (pytest's exit 5) included.
python3 -m pytest -q tests "$@"
