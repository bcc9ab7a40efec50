# shellcheck shell=bash
# What the scripts refuse to do as root, and the folders a run writes: checked
# before anything is made. Sourced by lib.sh.

# The scripts need no root: they call sudo for apt-get alone. Run as root under
# sudo in a tree that belongs to a user, they would leave build/ and .venv/
# owned by root, so they stop here, before making anything, with the command
# to run instead, given the arguments of the script (lib.sh passes them on).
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
