#!/usr/bin/env bash
# Installs the build tools and the module (scripts/install.sh, no test
# dependencies) and runs the quick-start example against a local fake service.
# Run it as yourself: it calls sudo for apt-get alone.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
cd "$VV_ROOT"
vv_start example
start=$SECONDS
bash scripts/install.sh
vv_use_env
echo "Quick start (examples/quickstart.py):"
python examples/quickstart.py
echo "Done in $(vv_elapsed $((SECONDS - start))). Use the library with $(printf %q "$VV_ENV/bin/python")," \
     "or after . $(printf %q "$VV_ENV/bin/activate")"
