# shellcheck shell=bash
# What a phase's line shows: fit to the terminal's width, the step the log
# is at, and what ends a failure: its test runner's summary with the tests
# that failed, else its error line. Sourced by lib.sh.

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

# vv_log_tail LINES WIDTH: the log's last LINES lines, indented; a line of
# more than WIDTH characters (a build tool's whole command line, say) is cut
# there, with a mark that says how much of it the log alone shows.
vv_log_tail() {
  local line
  tail -n "$1" "$VV_LOG" | while IFS= read -r line || [ -n "$line" ]; do
    if [ "${#line}" -gt "$2" ]; then
      echo "    ${line:0:$2} [cut: $((${#line} - $2)) more characters]"
    else
      echo "    $line"
    fi
  done
}

# vv_error_line OFFSET: the line after byte OFFSET of the log that names why
# the phase failed, with its line number, wherever it lies: a failed phase
# shows it last, after the log's last lines, however long these are. The
# causes come in ranks, the first line of the highest rank found wins: a
# compiler's or the linker's error (one that fails the build), then the
# system's resources running out (the "No space left on device" of a full
# disk, a Python OSError's "[Errno 28] ..."), then any other error of the
# system (a "Permission denied" that a tool may have got past, a retry's
# "[Errno 111]"); without any, the first line that reads as an error at all
# (CMake's, pip's, apt's, a Python exception). The generic report of a tool
# that failed ("CMake Error at ...", pip's "ERROR: Failed building wheel")
# comes first and the cause often far below it, in what that report quotes.
vv_error_line() {
  local found="" before rank ranks
  # A compiler's (cc1plus, collect2 too), then the linker's.
  ranks=('(^|[[:space:]])[^[:space:]:]+(:[0-9]+)*: (fatal )?error: |internal compiler error')
  ranks[0]+='|undefined reference to|(^|[/[:space:]])ld(\.[[:alnum:]]+)?: cannot find'
  ranks+=('No space left on device|Disk quota exceeded|Read-only file system|Cannot allocate memory|Too many open files'
          'Permission denied|\[Errno -?[0-9]+\]'
          '(^|[^[:alnum:]_])(error|Error|ERROR)([: ]|$)|[[:alnum:]]Error: |^E: |[Ff]atal:')
  for rank in "${!ranks[@]}"; do
    found="$(tail -c +$(($1 + 1)) "$VV_LOG" | grep -a -n -m 1 -E "${ranks[$rank]}" || true)"
    [ -z "$found" ] || break
  done
  [ -n "$found" ] || return 0
  before="$(head -c "$1" "$VV_LOG" | wc -l)"
  if [ "$rank" -lt 3 ]; then echo -n "Its cause"; else echo -n "Its first error"; fi
  echo ", line $((before + ${found%%:*})) of the log:"
  echo "    ${found#*:}"
}

# vv_tests_summary OFFSET: where the last closing line of a test runner in
# the output after byte OFFSET of the log reports a fault (pytest's "3
# failed, 2131 passed in 500.12s", its errors, or no test run; ctest's "99%
# tests passed, 2 tests failed out of 1243"), that line's number, the tests
# that failed as the runner names them with it (pytest's short test summary
# before it, ctest's "The following tests FAILED:" list after it; the first
# 30), then the closing line itself, last; status 1 without one. A failed
# test phase ends with it, not with a line of one test's output, and the
# runner's own summary is the last one: a test's captured output that
# quotes another run's comes before it.
vv_tests_summary() {
  local before shown
  shown="$(tail -c +$(($1 + 1)) "$VV_LOG" | awk -v most=30 '
    function closing(which) { kind = which; summary = $0; at = NR; list = ""; n = 0 }
    /^=+ short test summary info =+$/ { list = "pytest"; k = 0; next }
    /^The following tests FAILED:$/ { if (kind == "ctest") list = "ctest"; next }
    list == "pytest" && /^(FAILED|ERROR) / { pending[++k] = $0; next }
    list == "ctest" && /^[[:space:]]+[0-9]+ - / { sub(/^[[:space:]]+/, ""); names[++n] = $0; next }
    /^(=+ )?([0-9]+ [a-z]+(, )?)+ in [0-9.]+s( \([0-9:]+\))?( =+)?$|^(=+ )?no tests ran in [0-9.]+s( =+)?$/ {
      was = list; closing("pytest")
      if (was == "pytest") for (i = 1; i <= k; i++) names[++n] = pending[i]
      next
    }
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ { closing("ctest") }
    END {
      if (kind == "pytest") fault = summary ~ /[0-9]+ (failed|errors?)[, ]|no tests ran|^(=+ )?[0-9]+ deselected in /
      else fault = summary ~ /, [1-9][0-9]* tests? failed/
      if (!fault) exit
      print at
      for (i = 1; i <= n && i <= most; i++) print "    " names[i]
      if (n > most) print "    ... and " n - most " more"
      print "    " summary
    }')"
  [ -n "$shown" ] || return 1
  before="$(head -c "$1" "$VV_LOG" | wc -l)"
  echo "Its tests' summary, line $((before + ${shown%%$'\n'*})) of the log:"
  printf '%s\n' "${shown#*$'\n'}"
}
