# shellcheck shell=bash
# The log of a run and its phases: each one line with its elapsed time, alive
# while it runs; a failed one with what the log says of it. Sourced by lib.sh.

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
# failure also prints the log's path and last lines (a very long one cut),
# then, last, so that it is on the screen when the script ends, what names
# its cause, wherever it lies in the log: the closing line of a test runner
# that reports a fault, after the names of the tests that failed, else the
# phase's error line that names its cause (else its first error line). The
# status of COMMAND is returned, 130 after Ctrl-C.
vv_phase() {
  local title="$1" start=$SECONDS status=0 interrupted=0 monitor took offset columns=80
  shift
  printf '\n==== %s (%s)\n' "$title" "$*" >> "$VV_LOG"
  offset="$(stat -c %s "$VV_LOG")"
  # The progress line's stderr is dropped: it is stopped wherever it is.
  if [ -t 1 ]; then
    # The width of the terminal that stdout is, which need not be the
    # process's controlling one (su -c, a pty of a runner): there may be none.
    { columns="$(stty size <&3 2>/dev/null | cut -d' ' -f2)"; } 3>&1 || columns=80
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
  # The progress line is ended by SIGKILL, the one signal that runs no code
  # in it. A background child is a fork of this shell: until it has reset
  # them, it holds this shell's traps, and bash catches SIGTERM (SIGINT,
  # SIGHUP...) to run the EXIT trap before it dies. A phase that ends within
  # milliseconds would kill it there, and the calling script's EXIT trap (a
  # work folder removed) would run in the child, while the script goes on.
  # Starting it as a program of its own would not close that window (bash
  # forks before it execs), and a shell cannot block signals around a fork.
  # (A signal that reaches the whole process group, Ctrl-C, ends the script
  # too, which then runs its trap itself.) The progress line's sleep of at
  # most a second, its output nowhere, ends by itself.
  kill -KILL "$monitor" 2>/dev/null || true
  wait "$monitor" 2>/dev/null || true
  took="$(vv_elapsed $((SECONDS - start)))"
  if [ "$interrupted" -eq 1 ]; then
    vv_phase_end "$title" "interrupted ($took)"
    return 130
  elif [ "$status" -eq 0 ]; then
    vv_phase_end "$title" "ok ($took)"
  else
    vv_phase_end "$title" "failed ($took, status $status)"
    echo "Full output: $VV_LOG; its last lines:"
    vv_log_tail 30 300
    vv_tests_summary "$offset" || vv_error_line "$offset"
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
