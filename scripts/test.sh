#!/usr/bin/env bash
# Installs the module with its test dependencies (scripts/install.sh --test),
# checks that the C++ sources are formatted as the pinned clang-format
# formats them and that the pinned shellcheck finds nothing in the shell
# scripts (scripts/, .ci/run), then runs the C++ tests (ctest), the Python tests (pytest, the
# type checks of tests/test_typing.py among them) on the environment's Python,
# and builds and checks a wheel for every supported CPython on this machine
# (scripts/wheel.sh: each installed into a fresh virtual environment of its
# own interpreter, where the quick start runs, the worker-thread and shutdown
# tests pass and mypy --strict passes).
# Run as root (CI), it also runs the set-up scripts' tests as a user without
# root (scripts/test_unprivileged.sh). Arguments are passed to the first
# pytest run. Any failure fails the run, a pytest run that collects no test
# (its exit 5) included. Run it as yourself: it calls sudo for apt-get alone.
set -euo pipefail
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
cd "$VV_ROOT"
vv_start test
start=$SECONDS
bash scripts/install.sh --test
vv_use_env

# The C++ sources of src/, tests/cpp/ and tools/ against clang-format's
# --dry-run; the files that differ end the output, with the command that
# formats them.
check_format() {
  local dir dirs=() files=() differ=() out
  for dir in src tests/cpp tools; do [ ! -d "$dir" ] || dirs+=("$dir"); done
  [ ${#dirs[@]} -eq 0 ] || mapfile -t files < <(find "${dirs[@]}" -type f \
    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' \) | sort)
  echo "${#files[@]} files"
  [ ${#files[@]} -gt 0 ] || return 0
  "$VV_CLANG_FORMAT" --version
  out="$("$VV_CLANG_FORMAT" --dry-run --Werror "${files[@]}" 2>&1)" && return 0
  printf '%s\n' "$out"
  mapfile -t differ < <(printf '%s\n' "$out" | grep -oE '^[^:]+:[0-9]+:[0-9]+: error: code should be clang-formatted' |
                          cut -d: -f1 | sort -u)
  [ ${#differ[@]} -gt 0 ] || return 1
  echo "${#differ[@]} of ${#files[@]} files differ from $VV_CLANG_FORMAT's formatting:"
  printf '    %s\n' "${differ[@]}"
  echo "Format them, in $VV_ROOT, with: $VV_CLANG_FORMAT -i ${differ[*]}"
  return 1
}
vv_phase "Formatting of src/, tests/cpp/, tools/ ($VV_CLANG_FORMAT)" check_format

# The shell scripts of scripts/ and .ci/run against the linter pinned in
# install.sh, lib.sh and its parts followed where they are sourced
# (scripts/.shellcheckrc); the parts, in scripts/lib/, are checked too.
check_shell() {
  local files=()
  mapfile -t files < <(find scripts -type f -name '*.sh' | sort)
  [ ! -f .ci/run ] || files+=(.ci/run)
  echo "${#files[@]} files"
  shellcheck --version
  shellcheck "${files[@]}"
}
vv_phase "Shell scripts of scripts/, .ci/run (shellcheck)" check_shell

# tests_phase PATTERN TITLE COMMAND...: vv_phase, then the runner's own
# closing line, as it printed it: the phase's last output line that matches.
# A failed one ends the run with the runner's summary and the names of the
# tests that failed (vv_phase's ending).
tests_phase() {
  local pattern="$1" from
  shift
  from="$(stat -c %s "$VV_LOG")"
  vv_phase "$@"
  tail -c +$((from + 1)) "$VV_LOG" | grep -E "$pattern" | tail -n 1 || true
}
tests_phase '^[0-9]+% tests passed' "C++ tests (ctest)" \
  ctest --test-dir build/py --output-on-failure --no-tests=error -j "$(nproc)"
# pytest's default output names each test file as it runs it (in the log).
tests_phase '[0-9]+ (passed|failed)' "Python tests (pytest, Python $(vv_python_version python))" \
  python -m pytest tests "$@"
# Run as root (as CI runs it), the scripts' tests once more as a user without
# root, so that what the README asks of a user is tested as a user meets it.
if [ "$(id -u)" -eq 0 ]; then
  tests_phase '[0-9]+ (passed|failed)' "Set-up scripts' tests (tests/test_scripts.py) as a user without root" \
    bash scripts/test_unprivileged.sh
fi

bash scripts/wheel.sh --out "$VV_BUILD/wheels"
echo "All passed in $(vv_elapsed $((SECONDS - start))); full output in $VV_LOG"
