#!/usr/bin/env bash
# test_unprivileged.sh [PYTEST ARGS...]: run as root, runs the set-up scripts'
# tests (tests/test_scripts.py) once more as a user without root, as a user
# who follows the README meets the scripts: the system user velta-tests (made
# here when it is missing), in a copy of the files the tests read that it
# owns, under a bare environment (HOME, Debian's PATH) with the python3 found
# there. Its pytest is the project environment's pytest release, installed
# for that interpreter into the copy; the environment's shellcheck (the
# pinned one of install.sh --test) comes first on its PATH, in a folder of
# its own, so that the tests of the shellcheck phase run for that user too.
# scripts/test.sh runs it when it runs as root, as CI does; its status is
# pytest's.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
cd "$VV_ROOT"
if [ "$(id -u)" -ne 0 ]; then
  echo "$VV_COMMAND: run it as root; as yourself, run: python -m pytest tests/test_scripts.py" >&2
  exit 2
fi
vv_use_env
user=velta-tests
if ! id -u "$user" > /dev/null 2>&1; then
  useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
  echo "made the system user $user"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/tree" "$work/home" "$work/tmp" "$work/bin"
# scripts/ with lib.sh's parts in scripts/lib/.
cp -r scripts tests .ci pyproject.toml .clang-format README.md "$work/tree/"
find "$work/tree" -name __pycache__ -prune -exec rm -rf {} +
# A copy: the user may not reach the environment's own.
[ ! -x "$VV_ENV/bin/shellcheck" ] || cp "$VV_ENV/bin/shellcheck" "$work/bin/"
as_user=(setpriv "--reuid=$user" "--regid=$user" --clear-groups
         env -i "HOME=$work/home" "PATH=$work/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8)
if ! python3="$("${as_user[@]}" sh -c 'command -v python3')"; then
  echo "$VV_COMMAND: $user finds no python3 in /usr/local/bin:/usr/bin:/bin" >&2
  exit 1
fi
version="$("${as_user[@]}" "$python3" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
pytest_release="$(python -c 'import importlib.metadata as m; print(m.version("pytest"))')"
vv_pip install --quiet --target "$work/pytest" --python-version "$version" --only-binary=:all: \
  "pytest==$pytest_release"
chown -R "$user:" "$work/tree" "$work/home" "$work/tmp"
cd "$work/tree"
"${as_user[@]}" id
"${as_user[@]}" "PYTHONPATH=$work/pytest" "$python3" -m pytest -p no:cacheprovider --basetemp "$work/tmp/pytest" \
  tests/test_scripts.py "$@"
