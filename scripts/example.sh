#!/usr/bin/env bash
# Installs everything and runs the quick-start example against a local fake service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
python3 examples/quickstart.py
