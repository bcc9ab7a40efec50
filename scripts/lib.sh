# shellcheck shell=bash
# Sourced by the set-up scripts, the one file they source: the paths and names
# every part uses, then the parts of scripts/lib/: the folders a run writes and
# what it refuses as root (ownership.sh), the log and its phases (phase.sh),
# what a phase's line shows (report.sh), the project environment (env.sh) and
# the CPython interpreters this machine has (python.sh).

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

# shellcheck source=lib/ownership.sh
. "$VV_ROOT/scripts/lib/ownership.sh"
# shellcheck source=lib/phase.sh
. "$VV_ROOT/scripts/lib/phase.sh"
# shellcheck source=lib/report.sh
. "$VV_ROOT/scripts/lib/report.sh"
# shellcheck source=lib/env.sh
. "$VV_ROOT/scripts/lib/env.sh"
# shellcheck source=lib/python.sh
. "$VV_ROOT/scripts/lib/python.sh"

vv_refuse_sudo_run "$@"
