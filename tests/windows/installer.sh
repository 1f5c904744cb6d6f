#!/usr/bin/env bash
# The Windows setup under Wine, in a fresh prefix of its own, as a user and the updater use it:
#   1. a silent first installation: files, Start-menu shortcut, start at sign-in, Apps entry; the
#      installed program starts from its shortcut and its log reaches the server's lines; its
#      Start at Sign-in writes the Startup switch off, on and off;
#   2. a silent installation of the next version over the running one, asked to start the program
#      with arguments: files replaced, no process of the old version left, the new program runs
#      with exactly the arguments given, the user's "off" kept;
#   3. a file of the installation held open by a program outside our control during an update
#      started with /R: the silent setup fails with a non-zero status, leaves the installation as
#      it was, and starts the program it ended again;
#   4. the older version's setup over the newer installation: refused with status 3 silently,
#      passively and at the question's default, nothing changed;
#   5. the same with /ALLOWDOWNGRADE: the older version is installed and runs;
#   6. a silent uninstallation: all of the above gone, the user's data folder kept.
# Needs ZIVUZI_TEST_RELEASES (what tests/windows/releases.sh made) and DISPLAY; run by
# tests/windows/run-under-wine.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
releases=${ZIVUZI_TEST_RELEASES:?}
: "${DISPLAY:?}"
out=$root/build/windows/e2e
mkdir -p "$out"
source tests/windows/lib.sh
new_prefix
setup_of() { echo "$releases/dist/$1/kestrova-zivuzi-$1-windows-x86_64-setup.exe"; }

fail() {
  echo "installer: $*" >&2
  screenshot "$out/installer-failure.png" || true
  [ -f "$log" ] && sed 's/^/installer log: /' "$log" >&2
  exit 1
}

reg_key_exists() { wine reg query "$1" >/dev/null 2>&1; }

# Runs a Windows command line exactly as written (no shell or Wine quoting in between) and
# returns its exit status.
run_exactly() {
  printf '%s' "$1" >"$work/command.txt"
  wine "$probe" run "$(winepath -w "$work/command.txt")" >/dev/null 2>&1
}

# The program as a user starts it: from its Start-menu shortcut, on a Wine desktop with a tray.
start_from_shortcut() {
  wine explorer "/desktop=zivuzi-setup,${desktop_width}x${desktop_height}" start.exe /unix \
    "$shortcut" >/dev/null 2>&1 &
  pids+=($!)
}


# 1. First installation, silent.
wine "$(setup_of 1.4.0)" /S || fail "the silent setup of 1.4.0 failed with status $?"
for f in zivuzi.exe hublet.exe $tray_pictures uninstall.exe; do
  [ -f "$inst/$f" ] || fail "$f was not installed"
done
cmp -s "$inst/zivuzi.exe" "$releases/dist/1.4.0/zivuzi.exe" || fail "zivuzi.exe is not 1.4.0's"
[ -f "$shortcut" ] || fail "no Start-menu shortcut"
inst_win=$(winepath -w "$inst")
[ "$(reg_value "$run_key" 'Kestrova Zivuzi')" = "\"$inst_win\\zivuzi.exe\"" ] ||
  fail "no start at sign-in: '$(reg_value "$run_key" 'Kestrova Zivuzi')'"
declare -A expected=(
  [DisplayName]="Kestrova Zivuzi"
  [DisplayVersion]="1.4.0"
  [Publisher]="Kestrova"
  [DisplayIcon]="$inst_win\\zivuzi.exe,0"
  [InstallLocation]="$inst_win"
  [UninstallString]="\"$inst_win\\uninstall.exe\""
  [QuietUninstallString]="\"$inst_win\\uninstall.exe\" /S"
  [NoModify]="0x1"
  [NoRepair]="0x1"
)
for name in "${!expected[@]}"; do
  actual=$(reg_value "$apps_key" "$name")
  [ "$actual" = "${expected[$name]}" ] || fail "Apps entry $name is '$actual', not '${expected[$name]}'"
done
size=$(reg_value "$apps_key" EstimatedSize)
[[ $size =~ ^0x[0-9a-f]+$ ]] && ((size > 1000)) || fail "Apps entry EstimatedSize is '$size'"

start_from_shortcut
wait_for 60 running zivuzi.exe || fail "the installed program did not start from its shortcut"
wait_for 60 log_has "listening on http://localhost:9876" || fail "the server's lines are not in the log"
wait_for 60 log_has "Checking for updates (v1.4.0)..." || fail "1.4.0 never reached Running"
echo "installer: 1.4.0 installed silently and started from its shortcut"

# Start at Sign-in in the tray's menu writes the user's Startup switch beside the setup's Run
# value, as the Task Manager does: off (03 and the time), on (02), and off again for the update.
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
switch_is() {
  local value
  value=$(reg_value "$approved_key" 'Kestrova Zivuzi')
  value=${value,,}
  case $1 in
    off) [[ $value =~ ^03000000[0-9a-f]{16}$ ]] && [ "${value:8}" != 0000000000000000 ] ;;
    on) [ "$value" = 020000000000000000000000 ] ;;
  esac
}
for wanted in off on off; do
  open_tray_menu "$out/installer-menu-sign-in-$wanted-before.png" ||
    fail "the tray menu did not open to turn the start at sign-in $wanted"
  choose_menu_entry "$start_at_sign_in_y" "$out/installer-menu-sign-in-$wanted-before.png"
  wait_for 10 switch_is "$wanted" ||
    fail "Start at Sign-in did not turn $wanted: '$(reg_value "$approved_key" 'Kestrova Zivuzi')'"
done
[ "$(reg_value "$run_key" 'Kestrova Zivuzi')" = "\"$inst_win\\zivuzi.exe\"" ] ||
  fail "the switch changed the setup's Run value"
open_tray_menu "$out/installer-menu-sign-in-off.png" || fail "the tray menu did not open"
xdotool mousemove 400 300 click 1
echo "installer: Start at Sign-in wrote the Startup switch off, on and off"

# 2. The next version over the running installation, with /R and arguments after /ARGS, written
# as the program escapes them for the setup.
old_pids=$(our_processes zivuzi.exe; our_processes hublet.exe)
[ "$(echo "$old_pids" | wc -w)" = 2 ] || fail "expected the program and its server to run: $old_pids"
setup_win=$(winepath -w "$(setup_of 1.5.0)")
run_exactly "\"$setup_win\" /S /R /ARGS --minimized \"C:/x y\" \"say \\\"hi\\\"\" \"C:\\a b\\\\\"" ||
  fail "the silent setup of 1.5.0 over the running 1.4.0 failed"
# Wine ends the Linux process a moment after Windows reports it ended.
for pid in $old_pids; do
  wait_for 10 test ! -e "/proc/$pid" ||
    fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) of the old version is still running"
done
cmp -s "$inst/zivuzi.exe" "$releases/dist/1.5.0/zivuzi.exe" || fail "zivuzi.exe was not replaced"
[ "$(wine "$probe" version "$(winepath -w "$inst/zivuzi.exe")" | tr -d '\r')" = $'1.5.0.0\n1.5.0' ] ||
  fail "the installed program's version block does not read 1.5.0"
[ "$(reg_value "$apps_key" DisplayVersion)" = 1.5.0 ] || fail "DisplayVersion is not 1.5.0"
compgen -G "$inst/*.old" >/dev/null && fail "old files were left: $(ls "$inst")"
wait_for 30 running zivuzi.exe || fail "/R did not start the new program"
wine "$probe" args zivuzi.exe | tr -d '\r' >"$work/args.txt"
printf '%s\n' "arg --minimized" "arg C:/x y" 'arg say "hi"' 'arg C:\a b\' >"$work/args.expected"
[ "$(grep -c '^process ' "$work/args.txt")" = 1 ] || fail "not exactly one program runs: $(cat "$work/args.txt")"
grep '^arg ' "$work/args.txt" | diff "$work/args.expected" - >&2 ||
  fail "the new program did not get the arguments given after /ARGS"
wait_for 60 log_has "Checking for updates (v1.5.0)..." || fail "1.5.0 never reached Running"
[ "$(count_of hublet.exe)" = 1 ] || fail "not exactly one server runs"
if [ -f "$releases/authenticode.pem" ]; then
  osslsigncode verify -CAfile "$releases/authenticode.pem" -in "$inst/uninstall.exe" >/dev/null ||
    fail "the installed uninstaller of 1.5.0 is not Authenticode-signed"
fi
switch_is off || fail "the update turned the user's start at sign-in back on"
[ "$(reg_value "$run_key" 'Kestrova Zivuzi')" = "\"$inst_win\\zivuzi.exe\"" ] ||
  fail "the update lost the Run value"
echo "installer: 1.5.0 installed over the running 1.4.0 and started with its arguments"

# 3. A file held by a program outside our control, during an update started with /R from the
# running program: the setup fails, changes nothing, and starts the old program again.
wine "$probe" hold "$(winepath -w "$inst/uninstall.exe")" >"$work/hold.txt" 2>&1 &
pids+=($!)
wait_for 30 grep -qs held "$work/hold.txt" || fail "the file could not be held: $(cat "$work/hold.txt")"
running zivuzi.exe || fail "the program is not running before the failing update"
runs_before=$(log_count "Checking for updates (v1.5.0)...")
status=0
# (1.4.0's setup, allowed to replace the newer version, so that it would change every file.)
wine "$(setup_of 1.4.0)" /S /R /UPDATE /ALLOWDOWNGRADE /ARGS --minimized || status=$?
[ "$status" != 0 ] || fail "the silent setup reported success with a file in use"
cmp -s "$inst/zivuzi.exe" "$releases/dist/1.5.0/zivuzi.exe" || fail "zivuzi.exe was changed"
for f in zivuzi.exe hublet.exe $tray_pictures uninstall.exe; do
  [ -f "$inst/$f" ] || fail "$f is gone after the failed setup"
done
compgen -G "$inst/*.old" >/dev/null && fail "the failed setup left files aside: $(ls "$inst")"
[ "$(reg_value "$apps_key" DisplayVersion)" = 1.5.0 ] || fail "DisplayVersion changed"
# Started again by the setup itself: a new run of the program reaches Running, with the
# arguments given after /ARGS.
wait_for 60 eval '[ "$(log_count "Checking for updates (v1.5.0)...")" -gt "$runs_before" ]' ||
  fail "the failed update did not start the old program again"
wine "$probe" args zivuzi.exe | tr -d '\r' >"$work/args.txt"
[ "$(grep -c '^process ' "$work/args.txt")" = 1 ] || fail "not exactly one program runs: $(cat "$work/args.txt")"
grep -qx 'arg --minimized' "$work/args.txt" || fail "the program started again lost its arguments"
[ "$(count_of hublet.exe)" = 1 ] || fail "not exactly one server runs"
kill "$(our_processes win_probe.exe)" 2>/dev/null || true
wait_for 30 gone win_probe.exe || fail "the holder did not end"
echo "installer: a held file failed the update (status $status); 1.5.0 stayed and was started again"

# 4. An older setup over the installed, running 1.5.0: refused with status 3, silently, in the
# passive mode the updater uses, and interactively where the question's default (Enter) is No;
# nothing is changed, ended or started.
before=$(our_processes zivuzi.exe; our_processes hublet.exe)
unchanged_150() {
  cmp -s "$inst/zivuzi.exe" "$releases/dist/1.5.0/zivuzi.exe" || fail "$1: zivuzi.exe was changed"
  [ "$(reg_value "$apps_key" DisplayVersion)" = 1.5.0 ] || fail "$1: DisplayVersion changed"
  compgen -G "$inst/*.old" >/dev/null && fail "$1: files were moved aside: $(ls "$inst")"
  [ "$(our_processes zivuzi.exe; our_processes hublet.exe)" = "$before" ] ||
    fail "$1: the programs that run changed: $(our_processes zivuzi.exe; our_processes hublet.exe)"
}
for switches in "/S" "/P /R /UPDATE /ARGS --minimized"; do
  status=0
  wine "$(setup_of 1.4.0)" $switches || status=$?
  [ "$status" = 3 ] || fail "1.4.0's setup $switches over 1.5.0 ended with status $status, not 3"
  unchanged_150 "$switches"
done
rm -f "$work/status"
( status=0; wine "$(setup_of 1.4.0)" >/dev/null 2>&1 || status=$?; echo "$status" >"$work/status" ) &
pids+=($!)
question() { xdotool search --name '^Kestrova Zivuzi Setup$' 2>/dev/null | head -n 1; }
wait_for 60 eval '[ -n "$(question)" ]' || fail "the interactive setup asked no question"
sleep 1 # let the question finish drawing before the picture
screenshot "$out/installer-downgrade-question.png"
xdotool windowfocus --sync "$(question)" key Return
wait_for 30 test -s "$work/status" || fail "the interactive setup did not end after Enter"
[ "$(cat "$work/status")" = 3 ] || fail "the question's default went on (status $(cat "$work/status"))"
unchanged_150 "interactive"
echo "installer: 1.4.0's setup refused to replace 1.5.0 (/S, /P, and the question's default)"

# 5. On purpose, with /ALLOWDOWNGRADE: 1.4.0 replaces 1.5.0 and starts.
runs_before=$(log_count "Checking for updates (v1.4.0)...")
wine "$(setup_of 1.4.0)" /S /R /ALLOWDOWNGRADE || fail "the downgrade on purpose failed with status $?"
cmp -s "$inst/zivuzi.exe" "$releases/dist/1.4.0/zivuzi.exe" || fail "zivuzi.exe is not 1.4.0's"
[ "$(reg_value "$apps_key" DisplayVersion)" = 1.4.0 ] || fail "DisplayVersion is not 1.4.0"
wait_for 60 eval '[ "$(log_count "Checking for updates (v1.4.0)...")" -gt "$runs_before" ]' ||
  fail "the downgraded 1.4.0 did not start and reach Running"
[ "$(count_of zivuzi.exe)" = 1 ] && [ "$(count_of hublet.exe)" = 1 ] ||
  fail "not exactly one program and one server run after the downgrade"
echo "installer: /ALLOWDOWNGRADE installed 1.4.0 over 1.5.0, and it runs"

# 6. Uninstallation, silent, while the program runs: all gone but the user's data.
wine "$inst/uninstall.exe" /S || fail "the uninstaller failed"
# The uninstaller works from a copy of itself in the temporary folder and returns at once.
wait_for 60 eval '[ ! -e "$inst" ]' || fail "the installation folder is still there: $(ls -R "$inst")"
wait_for 30 eval '! reg_key_exists "$apps_key"' || fail "the Apps entry is still there"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
[ -z "$(reg_value "$run_key" 'Kestrova Zivuzi')" ] || fail "the start at sign-in is still there"
[ -z "$(reg_value "$approved_key" 'Kestrova Zivuzi')" ] || fail "the Startup switch is still there"
wait_for 30 gone zivuzi.exe || fail "the program still runs after uninstallation"
wait_for 30 gone hublet.exe || fail "the server still runs after uninstallation"
[ -f "$log" ] && [ -f "$data_dir/config.json" ] || fail "the user's data folder was not kept"
echo "installer: passed (install, install over a running copy, locked file, downgrade refused and on purpose, uninstall)"
