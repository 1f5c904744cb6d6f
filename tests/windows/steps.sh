# Sourced first by every Windows test script: a step that ends the script under `set -e` names
# itself (script, line, command and status) instead of ending the run without a word, and a Wine
# prefix that does not come up is made once more before the step fails.

step_script=$(basename "${BASH_SOURCE[1]:-$0}" .sh)
set -E
report_failed_step() {
  local status=$1 where=$2 command=$3
  # A command substitution inherits the trap; only the script's own shell reports.
  [ "$BASHPID" = "$$" ] || return 0
  echo "$step_script: $where: '$command' failed with status $status" >&2
}
trap 'report_failed_step $? "$(basename "${BASH_SOURCE[0]}"):$LINENO" "$BASH_COMMAND"' ERR

# Makes the Wine prefix WINEPREFIX (exported by the caller) and waits until it answers. Under load
# wineboot has been seen to end without a usable prefix; the prefix is then removed and made again
# once. Fails with a message naming what did not come up.
boot_prefix() {
  local attempt
  for attempt in 1 2; do
    if timeout 180 wineboot -i >/dev/null 2>&1 && [ -d "$WINEPREFIX/drive_c/windows/system32" ] &&
      timeout 60 wine cmd /c exit 0 >/dev/null 2>&1; then
      return 0
    fi
    echo "$step_script: the Wine prefix did not come up (attempt $attempt)" >&2
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
  done
  echo "$step_script: giving up on the Wine prefix $WINEPREFIX" >&2
  return 1
}
