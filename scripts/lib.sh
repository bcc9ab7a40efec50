# Sourced by the set-up scripts: the project environment, the log, phases with
# their elapsed times, and the CPython interpreters this machine has.

VV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VV_BUILD="$VV_ROOT/build"
VV_LOG="${VV_LOG:-}"  # set by the script that started the run

# vv_log NAME: the full output (apt, pip, CMake, tests) of this script and the
# scripts it runs goes to build/NAME.log.
vv_log() {
  mkdir -p "$VV_BUILD"
  export VV_LOG="$VV_BUILD/$1.log"
  : > "$VV_LOG"
}

vv_elapsed() {
  local s=$1
  if [ "$s" -lt 60 ]; then echo "${s} s"; else printf '%d min %02d s\n' $((s / 60)) $((s % 60)); fi
}

# vv_phase TITLE COMMAND...: runs COMMAND (a function or a program) with its
# output in the log and prints one line: the title, ok or failed, the elapsed
# time. A failure also prints the log's path and last lines; the status of
# COMMAND is returned.
vv_phase() {
  local title="$1" start=$SECONDS status=0
  shift
  printf '%s ... ' "$title"
  printf '\n==== %s (%s)\n' "$title" "$*" >> "$VV_LOG"
  # A subshell of its own, so that errexit holds inside a function too.
  set +e
  (set -e; "$@") >> "$VV_LOG" 2>&1 < /dev/null
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    echo "ok ($(vv_elapsed $((SECONDS - start))))"
  else
    echo "failed ($(vv_elapsed $((SECONDS - start))), status $status)"
    echo "Full output: $VV_LOG; its last lines:"
    tail -n 30 "$VV_LOG" | sed 's/^/    /'
  fi
  return "$status"
}

vv_pip() {
  python -m pip --disable-pip-version-check "$@"
}

# vv_use_env: an active virtual environment is used as it is; otherwise the
# project's own, .venv at the repository root (vv_create_env makes it). Its
# bin/ goes first on PATH, so python, cmake, ctest, mypy... are its own.
vv_use_env() {
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    VV_ENV="$VIRTUAL_ENV"
  else
    VV_ENV="$VV_ROOT/.venv"
  fi
  # The python3 a new environment is made from is never the environment's
  # own (a calling script may have put its bin/ first on PATH already).
  local dirs=() dir
  IFS=: read -r -a dirs <<< "$PATH"
  VV_PYTHON3=""
  for dir in "${dirs[@]}"; do
    if [ "$dir" != "$VV_ENV/bin" ] && [ -x "$dir/python3" ]; then
      VV_PYTHON3="$dir/python3"
      break
    fi
  done
  export VIRTUAL_ENV="$VV_ENV"
  export PATH="$VV_ENV/bin:$PATH"
  unset PYTHONHOME
}

# The environment's interpreter, or the one a new .venv is made from: python3
# as found on PATH before the environment's.
vv_base_python() {
  if vv_env_ready; then echo "$VV_ENV/bin/python"; else echo "$VV_PYTHON3"; fi
}

vv_env_ready() {
  [ -x "$VV_ENV/bin/python" ] && "$VV_ENV/bin/python" -c 'import sys; assert sys.prefix != sys.base_prefix' 2>/dev/null
}

# Makes (or makes again, when broken) the project's .venv.
vv_create_env() {
  rm -rf "$VV_ROOT/.venv"
  "$VV_PYTHON3" -m venv "$VV_ROOT/.venv"
}

# The minor versions the package supports, from its classifiers ("3.11" ...).
vv_supported_versions() {
  grep -o 'Programming Language :: Python :: 3\.[0-9]*"' "$VV_ROOT/pyproject.toml" | grep -o '3\.[0-9]*'
}

# vv_find_python X.Y: the path of a CPython X.Y on this machine (pythonX.Y on
# PATH, then pyenv's versions), or nothing.
vv_find_python() {
  local want="$1" candidate
  local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
  for candidate in $(command -v "python$want" 2>/dev/null) \
                   $(ls -d "$pyenv_root"/versions/"$want".*/bin/"python$want" 2>/dev/null | sort -rV); do
    if [ "$("$candidate" -c 'import sys; print(sys.implementation.name, "%d.%d" % sys.version_info[:2])' \
            2>/dev/null)" = "cpython $want" ]; then
      echo "$candidate"
      return 0
    fi
  done
  return 0
}

# vv_python_version PYTHON: its full version, "3.12.1".
vv_python_version() {
  "$1" -c 'import platform; print(platform.python_version())'
}
