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
# Last, the README's two commands for this clone and its environment, quoted
# to be copied and run from any folder.
echo "Done in $(vv_elapsed $((SECONDS - start))). Use the library from the environment:"
echo ". $(printf %q "$VV_ENV/bin/activate") && python $(printf %q "$VV_ROOT/examples/quickstart.py")"
echo "$(printf %q "$VV_ENV/bin/python") -c 'import velta_vox; print(velta_vox.version())'"
