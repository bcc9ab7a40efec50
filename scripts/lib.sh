# shellcheck shell=bash
# Sourced by the set-up scripts: the project environment, the log, phases with
# their elapsed times, and the CPython interpreters this machine has.

VV_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VV_BUILD="$VV_ROOT/build"
VV_LOG="${VV_LOG:-}"  # set by the script that started the run
# The command the user ran, which messages name: this script, or the one that
# started the run (its log, build/NAME.log, is named after it).
VV_COMMAND="$(basename "$0")"
[ -z "$VV_LOG" ] || VV_COMMAND="$(basename "$VV_LOG" .log).sh"
# The formatter of the C++ sources, pinned: Debian 12's clang-format package
# (clang-format 14). Its Debian package and its program have this one name.
# shellcheck disable=SC2034  # for the scripts that source this file
VV_CLANG_FORMAT=clang-format-14

# The scripts need no root: they call sudo for apt-get alone. Run as root under
# sudo in a tree that belongs to a user, they would leave build/ and .venv/
# owned by root, so they stop here, before making anything, with the command
# to run instead. (Sourced without arguments, this file sees the script's.)
vv_refuse_sudo_run() {
  local owner command
  [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$(stat -c %u "$VV_ROOT")" -ne 0 ] || return 0
  owner="$(stat -c %U "$VV_ROOT")"
  command="$(printf '%q ' bash "$0" "$@")"
  echo "$VV_COMMAND: stopped before making anything: $VV_ROOT belongs to $owner, and a run as root" \
       "would leave build/ and .venv/ owned by root. The scripts call sudo for apt-get alone." >&2
  if [ "$SUDO_USER" = "$owner" ]; then
    echo "Run it as yourself, without sudo: ${command% }" >&2
  else
    echo "Run it as $owner: sudo -u $owner ${command% }" >&2
  fi
  exit 1
}
vv_refuse_sudo_run "$@"

# vv_require_writable DIR...: stops, in one message, naming each DIR this user
# cannot write or something in it cannot (what a run as root left behind, a
# read-only folder of the user's own), or cannot make where it is missing,
# with the path's owner, and one command that fixes them all: chown for what
# others own, chmod for what the user owns.
vv_require_writable() {
  local dir bad me uid why="" chown_paths=() chmod_paths=() fixes=()
  [ "$(id -u)" -ne 0 ] || return 0
  me="$(id -un)" uid="$(id -u)"
  for dir in "$@"; do
    if [ -e "$dir" ]; then
      bad="$(find "$dir" ! -user "$uid" -print -quit 2>/dev/null)"
      [ -z "$bad" ] || vv_add_fix chown_paths "$dir" "$dir: $bad is owned by $(stat -c %U "$bad")"
      bad="$(find "$dir" -user "$uid" -type d ! -writable -print -quit 2>/dev/null)"
      [ -z "$bad" ] || vv_add_fix chmod_paths "$dir" "$dir: $bad is owned by $me and not writable"
    else
      bad="$(dirname "$dir")"
      while [ ! -e "$bad" ]; do bad="$(dirname "$bad")"; done
      [ ! -w "$bad" ] || continue
      if [ "$(stat -c %u "$bad")" = "$uid" ]; then
        vv_add_fix chmod_paths "$bad" "$dir: $bad is owned by $me and not writable"
      else
        vv_add_fix chown_paths "$bad" "$dir: $bad is owned by $(stat -c %U "$bad")"
      fi
    fi
  done
  [ -n "$why" ] || return 0
  [ ${#chown_paths[@]} -eq 0 ] || fixes+=("sudo chown -R $me: $(printf '%q ' "${chown_paths[@]}" | sed 's/ $//')")
  [ ${#chmod_paths[@]} -eq 0 ] || fixes+=("chmod -R u+w $(printf '%q ' "${chmod_paths[@]}" | sed 's/ $//')")
  echo "$VV_COMMAND: $me cannot write $why." >&2
  echo "Fix it with: ${fixes[0]}${fixes[1]:+ && ${fixes[1]}}" >&2
  exit 1
}

# vv_add_fix LIST PATH WHY: of vv_require_writable, PATH added to the array
# LIST and WHY to its message, unless PATH is in LIST already.
vv_add_fix() {
  local -n list="$1"
  local named
  for named in "${list[@]}"; do
    [ "$named" != "$2" ] || return 0
  done
  list+=("$2")
  why+="${why:+; }$3"
}

# vv_start NAME [DIR...]: the start of a run. Makes sure build/, the project's
# .venv (unless another environment is active) and each DIR can be written;
# the full output (apt, pip, CMake, tests) of this script and the scripts it
# runs then goes to build/NAME.log, whose path is printed.
vv_start() {
  local dirs=("$VV_BUILD" "${@:2}")
  [ "${VIRTUAL_ENV:-$VV_ROOT/.venv}" != "$VV_ROOT/.venv" ] || dirs+=("$VV_ROOT/.venv")
  vv_require_writable "${dirs[@]}"
  mkdir -p "$VV_BUILD"
  export VV_LOG="$VV_BUILD/$1.log"
  : > "$VV_LOG"
  echo "Log of this run: $VV_LOG"
}

vv_elapsed() {
  local s=$1
  if [ "$s" -lt 60 ]; then echo "${s} s"; else printf '%d min %02d s\n' $((s / 60)) $((s % 60)); fi
}

# vv_phase TITLE COMMAND...: runs COMMAND (a function or a program) with its
# output in the log and prints one line: the title, ok, failed or interrupted,
# the elapsed time. While it runs, the line shows the time so far and the last
# step in the log, overwritten in place every second on a terminal, elsewhere
# as a line of its own every 30 s; the last line is fit to the terminal too. A
# failure also prints the phase's first error line where that is above the
# log's last lines, then the log's path and last lines. The status of COMMAND
# is returned, 130 after Ctrl-C.
vv_phase() {
  local title="$1" start=$SECONDS status=0 interrupted=0 monitor took offset columns=80
  shift
  printf '\n==== %s (%s)\n' "$title" "$*" >> "$VV_LOG"
  offset="$(stat -c %s "$VV_LOG")"
  # The progress line's stderr is dropped: it is stopped wherever it is.
  if [ -t 1 ]; then
    columns="$(stty size < /dev/tty 2>/dev/null | cut -d' ' -f2)"
    [ "${columns:-0}" -ge 20 ] 2>/dev/null || columns=80
    vv_phase_line "$columns" "$title"
    vv_progress "${title%% (*}" "$start" "$offset" 1 "$columns" 2> /dev/null &
  else
    vv_progress "${title%% (*}" "$start" "$offset" 30 2> /dev/null &
  fi
  monitor=$!
  trap 'interrupted=1' INT
  # A subshell of its own, so that errexit holds inside a function too.
  set +e
  (set -e; export PYTHONUNBUFFERED=1; "$@") >> "$VV_LOG" 2>&1 < /dev/null
  status=$?
  set -e
  trap - INT
  kill "$monitor" 2>/dev/null || true
  wait "$monitor" 2>/dev/null || true
  took="$(vv_elapsed $((SECONDS - start)))"
  if [ "$interrupted" -eq 1 ]; then
    vv_phase_end "$title" "interrupted ($took)"
    return 130
  elif [ "$status" -eq 0 ]; then
    vv_phase_end "$title" "ok ($took)"
  else
    vv_phase_end "$title" "failed ($took, status $status)"
    vv_first_error "$offset"
    echo "Full output: $VV_LOG; its last lines:"
    tail -n 30 "$VV_LOG" | sed 's/^/    /'
  fi
  return "$status"
}

# vv_phase_end TITLE RESULT: a phase's last line, "TITLE ... RESULT". On a
# terminal (of vv_phase's columns) it replaces the running line and is fit to
# its width as that is: the end of the title goes first.
vv_phase_end() {
  if [ -t 1 ]; then
    printf '\r\033[K'
    vv_fit_line "$columns" "$1" "$2" "${#2}"
    echo
  else
    echo "$1 ... $2"
  fi
}

# vv_first_error OFFSET: the first line after byte OFFSET of the log that reads
# as an error (a compiler's, CMake's, pip's, apt's, a Python exception, "No
# space left on device"...), with its line number, where it is above the last
# 30 lines that a failed phase shows: the cause of a failure often is.
vv_first_error() {
  local pattern found before total
  pattern='(^|[^[:alnum:]_])(error|Error|ERROR)([: ]|$)|[[:alnum:]]Error: |^E: |[Ff]atal:|No space left on device|Permission denied'
  found="$(tail -c +$(($1 + 1)) "$VV_LOG" | grep -n -m 1 -E "$pattern" || true)"
  [ -n "$found" ] || return 0
  before="$(head -c "$1" "$VV_LOG" | wc -l)"
  total="$(wc -l < "$VV_LOG")"
  [ $((before + ${found%%:*})) -le $((total - 30)) ] || return 0
  echo "Its first error, line $((before + ${found%%:*})) of the log:"
  echo "    ${found#*:}"
}

# vv_progress TITLE START OFFSET EVERY [COLUMNS]: every EVERY seconds until
# stopped, TITLE, the time since START and the last step in the log after
# OFFSET: written over the line in place, fit to COLUMNS, when COLUMNS is
# given, else as a line of its own. Ends with the shell that started it.
vv_progress() {
  local title="$1" start="$2" offset="$3" every="$4" columns="${5:-}" parent=$$ next took step
  set +e
  next=$((start + every))
  while kill -0 "$parent" 2>/dev/null; do
    sleep 1 > /dev/null 2>&1
    [ "$SECONDS" -ge "$next" ] || continue
    next=$((next + every))
    took="$(vv_elapsed $((SECONDS - start)))"
    step="$(vv_last_step "$offset")"
    if [ -n "$columns" ]; then
      printf '\r\033[K'
      vv_phase_line "$columns" "$title" "$took" "$step"
    else
      echo "$title ... $took: $step"
    fi
  done
}

# vv_phase_line COLUMNS TITLE [ELAPSED STEP]: a phase's line on a terminal,
# "TITLE ... ELAPSED: STEP" ("TITLE ... " before its first second), without a
# newline, in at most COLUMNS - 1 characters. Where it does not fit, the end
# of the title goes first ("TIT... ELAPSED: STEP"), as far as the time and the
# start of the step (30 characters of it) need, then the end of the step.
vv_phase_line() {
  local clock="${3:+$3: }" step="${4:-}" keep=30
  [ "${#step}" -ge "$keep" ] || keep=${#step}
  vv_fit_line "$1" "$2" "$clock$step" $((${#clock} + keep))
}

# vv_fit_line COLUMNS TITLE REST KEEP: "TITLE ... REST", without a newline, in
# at most COLUMNS - 1 characters: where it does not fit, the end of the title
# goes first ("TIT... REST"), as far as the first KEEP characters of REST
# need, then the end of REST.
vv_fit_line() {
  local room=$(($1 - 1)) title="$2" rest="$3" left=$(($1 - 1 - $4))
  if [ $((${#title} + 5)) -le "$left" ]; then
    title="$title ... "
  else
    left=$((left - 4))
    title="${title:0:$((left > 0 ? left : 0))}... "
  fi
  title="$title$rest"
  printf '%s' "${title:0:$room}"
}

# The last step the log shows after byte OFFSET: the build's "[57/212] ...", the
# package pip fetches, the test file pytest runs, the test ctest ran, else its
# last line.
vv_last_step() {
  local size from
  size="$(stat -c %s "$VV_LOG")"
  from=$((size - 65536 > $1 ? size - 65536 : $1))
  tail -c +$((from + 1)) "$VV_LOG" | tr '\r\t' '\n ' | sed -e 's/^ *//' -e '/^$/d' | tail -n 40 |
    awk '/^\[[0-9]+\/[0-9]+\] |^(Collecting|Downloading|Installing|Building|Get:|Unpacking|Setting up|tests\/)|^[0-9]+\/[0-9]+ Test/ { step = $0 }
         { last = $0 }
         END { print (step != "" ? step : last) }'
}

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
