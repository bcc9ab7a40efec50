# shellcheck shell=bash
# The CPython interpreters: the one a new .venv is made from, the ones this
# machine has, and what keeps one from building velta_vox. Sourced by lib.sh.

# vv_program NAME: the path of the program NAME names, a name on PATH or the
# path of an executable file; nothing, and status 1, where it names none.
vv_program() {
  if [[ "$1" == */* ]]; then
    [ -f "$1" ] && [ -x "$1" ] && echo "$1"
  else
    type -P "$1"
  fi
}

# vv_no_program NAME: why NAME names no program (see vv_program).
vv_no_program() {
  if [[ "$1" != */* ]]; then
    echo "is not found on PATH"
  elif [ -e "$1" ]; then
    echo "is not an executable file"
  else
    echo "is not found"
  fi
}

# Stops, before anything is made, when the Python a new .venv would be made
# from (VV_PYTHON3) cannot build velta_vox: names what it is and how to name
# another, one found on this machine where there is one. Without any python3,
# install.sh installs Debian's.
vv_require_base_python() {
  local problem="" named="python3 on PATH" version found="" run
  [ -z "${VV_PYTHON:-}" ] || named=VV_PYTHON
  if [ -n "${VV_PYTHON:-}" ] && [ -z "$VV_PYTHON3" ]; then
    problem="VV_PYTHON names $VV_PYTHON, which $(vv_no_program "$VV_PYTHON")"
  elif [ -n "$VV_PYTHON3" ]; then
    problem="$(vv_python_problem "$VV_PYTHON3")"
    [ -z "$problem" ] || problem="$named ($VV_PYTHON3) $problem"
  fi
  [ -n "$problem" ] || return 0
  for version in $(vv_supported_versions); do
    found="$(vv_find_python "$version")"
    [ -z "$found" ] || break
  done
  run="bash scripts/$VV_COMMAND"
  echo "$VV_COMMAND: $problem." >&2
  if [ -n "$found" ]; then
    echo "Name the Python to make $VV_ENV from in VV_PYTHON, such as the CPython $version found here:" \
         "VV_PYTHON=$(printf %q "$found") $run" >&2
  else
    echo "Install CPython $(vv_supported_versions | head -n 1) or newer and name it in VV_PYTHON:" \
         "VV_PYTHON=/path/to/python3 $run" >&2
  fi
  exit 1
}

# The minor versions the package supports, from its classifiers ("3.11" ...).
vv_supported_versions() {
  grep -o 'Programming Language :: Python :: 3\.[0-9]*"' "$VV_ROOT/pyproject.toml" | grep -o '3\.[0-9]*'
}

# Where a CPython X.Y is looked for, in this order, one place a line: the
# versions of pyenv's root (`pyenv root` when pyenv is on PATH, $PYENV_ROOT,
# ~/.pyenv; each once), then pythonX.Y on PATH.
vv_python_places() {
  local roots=() root
  if command -v pyenv > /dev/null 2>&1; then roots+=("$(pyenv root 2> /dev/null || true)"); fi
  roots+=("${PYENV_ROOT:-}" "${HOME:+$HOME/.pyenv}")
  for root in "${roots[@]}"; do
    [ -z "$root" ] || echo "$root/versions/$1.*"
  done | awk '!seen[$0]++'
  echo "python$1 on PATH"
}

# vv_find_python X.Y: the path of a CPython X.Y found in vv_python_places (the
# newest of a pyenv root's), or nothing.
vv_find_python() {
  local want="$1" place candidate kind candidates=()
  while read -r place; do
    if [ "$place" = "python$want on PATH" ]; then
      candidate="$(command -v "python$want" 2> /dev/null || true)"
      [ -z "$candidate" ] || candidates+=("$candidate")
    else
      mapfile -t -O "${#candidates[@]}" candidates < <(
        for candidate in "${place%.\*}".*/bin/"python$want"; do
          [ ! -e "$candidate" ] || echo "$candidate"
        done | sort -rV)
    fi
  done < <(vv_python_places "$want")
  for candidate in "${candidates[@]}"; do
    kind="$(vv_python_kind "$candidate")"
    if [[ "${kind,,}." == "cpython $want."* ]]; then
      echo "$candidate"
      return 0
    fi
  done
  return 0
}

# vv_python_version PYTHON: its full version, "3.12.1".
vv_python_version() {
  local kind
  kind="$(vv_python_kind "$1")"
  [ -n "$kind" ] || return 1
  echo "${kind#* }"
}

# vv_python_kind PYTHON: its implementation and version, "CPython 3.12.1" (asked
# in a way Python 2 answers too); nothing when it does not answer as a Python.
vv_python_kind() {
  local kind
  kind="$("$1" -c 'import platform; print(platform.python_implementation() + " " + platform.python_version())' \
          2> /dev/null)" || return 0
  [[ ! "$kind" =~ ^[A-Za-z]+\ [0-9]+\.[0-9]+[^[:space:]]*$ ]] || echo "$kind"
}

# vv_python_problem PYTHON: why velta_vox cannot be built for PYTHON ("is
# CPython 3.10.13; velta_vox needs CPython 3.11 or newer"); nothing when it can:
# a CPython of the oldest supported version or newer.
vv_python_problem() {
  local kind minimum
  kind="$(vv_python_kind "$1")"
  if [ -z "$kind" ]; then
    echo "is not a CPython interpreter"
    return 0
  fi
  minimum="$(vv_supported_versions | head -n 1)"
  if [ "${kind%% *}" != CPython ]; then
    echo "is $kind, not CPython; velta_vox needs CPython $minimum or newer"
  elif [ "$(printf '%s\n' "$minimum" "${kind#* }" | sort -V | head -n 1)" != "$minimum" ]; then
    echo "is $kind; velta_vox needs CPython $minimum or newer"
  fi
}

# vv_require_compiler PYTHON VAR LANGUAGE PACKAGE NAME...: stops, before the
# build, where it would find no compiler of LANGUAGE (C++, C). Unless VAR (CXX,
# CC) names one (the user's choice, left to the build), the build takes
# PYTHON's own (sysconfig's VAR: x86_64-linux-gnu-g++ for Debian's python3,
# g++ for pyenv's); where that is not on PATH but one of the NAMEs (c++ g++)
# is, VAR is set to that one, and a line says so. Where none is, the message
# says so and names the folder to put on PATH where one is found in the
# system's own folders, else PACKAGE (g++), to install with build-essential.
vv_require_compiler() {
  local var="$2" language="$3" package="$4" own name names=() dir
  [ -z "${!var:-}" ] || return 0
  own="$("$1" -c "import sysconfig; print((sysconfig.get_config_var('$var') or '').split(' ')[0])" 2> /dev/null ||
         true)"
  for name in $own "${@:5}"; do
    [[ " ${names[*]} " != *" $name "* ]] || continue
    names+=("$name")
    vv_program "$name" > /dev/null || continue
    if [ "$name" != "$own" ]; then
      export "$var=$name"
      echo "$language compiler: $name ($(vv_program "$name"))${own:+; $own, the one of this Python, is not on PATH}"
    fi
    return 0
  done
  name="${names[*]}"
  echo "$VV_COMMAND: no $language compiler was found: none of ${name// /, } is on PATH." >&2
  for dir in /usr/local/bin /usr/bin /bin; do
    for name in "${names[@]}"; do
      [ -x "$dir/$name" ] || continue
      echo "$dir/$name is there: put $dir on PATH, as in: PATH=\"\$PATH:$dir\" bash scripts/$VV_COMMAND" >&2
      exit 1
    done
  done
  echo "Install $package with: sudo apt-get install build-essential; or put the folder of a $language compiler on" \
       "PATH." >&2
  exit 1
}
