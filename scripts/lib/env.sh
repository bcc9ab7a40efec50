# shellcheck shell=bash
# The one virtual environment everything Python-side goes into. Sourced by lib.sh.

vv_pip() {
  python -m pip --disable-pip-version-check "$@"
}

# vv_use_env: an active virtual environment is used as it is; otherwise the
# project's own, .venv at the repository root (vv_create_env makes it). Its
# bin/ goes first on PATH, so python, cmake, ctest, mypy... are its own.
# VV_PYTHON3 is the interpreter a new .venv is made from: the one VV_PYTHON
# names (a name on PATH or a path), else python3 as found on PATH, never the
# environment's own (a calling script may have put its bin/ first already).
vv_use_env() {
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    VV_ENV="$VIRTUAL_ENV"
  else
    VV_ENV="$VV_ROOT/.venv"
  fi
  local dirs=() dir
  VV_PYTHON3=""
  if [ -n "${VV_PYTHON:-}" ]; then
    VV_PYTHON3="$(vv_program "$VV_PYTHON" || true)"
  else
    IFS=: read -r -a dirs <<< "$PATH"
    for dir in "${dirs[@]}"; do
      if [ "$dir" != "$VV_ENV/bin" ] && [ -x "$dir/python3" ]; then
        VV_PYTHON3="$dir/python3"
        break
      fi
    done
  fi
  export VIRTUAL_ENV="$VV_ENV"
  export PATH="$VV_ENV/bin:$PATH"
  unset PYTHONHOME
}

vv_env_ready() {
  [ -z "$(vv_env_problem)" ]
}

# What keeps the environment from being used, as the end of a sentence that
# names it: "does not work (WHY)", or, for the project's .venv while VV_PYTHON
# names another Python, "is of another Python (WHICH)"; nothing when it can be.
vv_env_problem() {
  local python="$VV_ENV/bin/python" out problem=""
  if [ -e "$VV_ENV/UNFINISHED" ]; then
    problem="the run that made it did not finish"
  elif [ -L "$python" ] && [ ! -e "$python" ]; then
    problem="its bin/python leads to $(readlink -m "$python"), which is gone"
  elif [ ! -x "$python" ]; then
    problem="it has no bin/python"
  elif ! out="$("$python" -c 'import sys; assert sys.prefix != sys.base_prefix, "not a virtual environment"' 2>&1)"
  then
    problem="its bin/python fails: $(printf '%s\n' "$out" | tail -n 1)"
  elif problem="$(vv_python_problem "$python")" && [ -n "$problem" ]; then
    problem="its bin/python $problem"
  elif ! out="$("$python" -m pip --version 2>&1)"; then
    problem="its pip does not run: $(printf '%s\n' "$out" | tail -n 1)"
  elif [ -n "${VV_PYTHON:-}" ] && [ "$VV_ENV" = "$VV_ROOT/.venv" ] && [ -n "$VV_PYTHON3" ] &&
       [ "$(vv_python_kind "$python")" != "$(vv_python_kind "$VV_PYTHON3")" ]; then
    echo "is of another Python ($(vv_python_kind "$python"); VV_PYTHON names $(vv_python_kind "$VV_PYTHON3"))"
  fi
  [ -z "$problem" ] || echo "does not work ($problem)"
}

# Makes the project's .venv, or makes it again. A venv cannot be moved (its
# scripts hold its path), so it is made in place, with a file UNFINISHED in it
# until its pip runs: a run cut short (Ctrl-C while pip goes in, say) leaves an
# environment that the next run makes again. An old one is first moved into
# build/ and deleted there, so that a deletion cut short leaves no part of it
# in .venv.
vv_create_env() {
  local env="$VV_ROOT/.venv" old="$VV_BUILD/old.venv"
  mkdir -p "$VV_BUILD"
  rm -rf "$old"
  if [ -e "$env" ] || [ -L "$env" ]; then mv -T "$env" "$old"; fi
  mkdir "$env"
  echo "scripts/install.sh has not finished making this environment; its next run makes it again." \
    > "$env/UNFINISHED"
  rm -rf "$old"
  "$VV_PYTHON3" -m venv "$env"
  "$env/bin/python" -m pip --version
  rm "$env/UNFINISHED"
}
