#!/usr/bin/env bash
# The whole road of an update under Wine, from an installed 1.4.0 to 1.5.0 running, with the
# releases that tests/windows/releases.sh made and a static HTTPS feed on localhost:9443 whose
# test root is in this prefix's trusted roots (as a company would add its own root).
#
# The negative roads first, each from the installed 1.4.0 started anew:
#   - the feed's setup is signed with another key: the signature error is logged, nothing is
#     written or started, 1.4.0 keeps running and stays installed;
#   - the feed's setup was changed by one byte after signing: the same;
#   - the feed cannot be reached: the client's error is logged and the program keeps running.
# Then the road itself: 1.4.0 starts while the feed offers 1.5.0 to 0 % of installations (a
# paused rollout): its automatic check holds back and says so; "Check for Updates", chosen in the
# tray menu with the pointer, is never held back: it checks again, finds 1.5.0 and waits without
# downloading; chosen again, 1.4.0 downloads, verifies, hands over to the setup and ends with status
# 0; the setup ends the old server, replaces the files and starts 1.5.0, which reaches Running and
# finds itself up to date, with the user's choices (no shortcut, no start at sign-in) kept.
# Last, a rollback: the feed offers "1.9.0", whose package is the genuine, signed setup of 1.4.0;
# 1.5.0 refuses it before writing anything, logs why, and keeps running and installed. Needs ZIVUZI_TEST_RELEASES, ZIVUZI_TEST_TLS_DIR (a root.pem, and a
# server.pem/server.key for "localhost" it issued) and DISPLAY; run by run-under-wine.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
releases=${ZIVUZI_TEST_RELEASES:?}
tls=${ZIVUZI_TEST_TLS_DIR:?}
: "${DISPLAY:?}"
out=$root/build/windows/e2e
mkdir -p "$out"
rm -f "$out"/update-*.png
source tests/windows/lib.sh
new_prefix
setup_name=kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe
new=$releases/dist/1.5.0

fail() {
  echo "update: $*" >&2
  screenshot "$out/update-failure.png" || true
  [ -f "$log" ] && sed 's/^/update log: /' "$log" >&2
  [ -f "$work/requests.log" ] && sed 's/^/update feed: /' "$work/requests.log" >&2
  exit 1
}
# Waits until `text` is in the log more often than `before` times.
wait_log() { wait_for "$1" eval "[ \"\$(log_count $(printf %q "$2"))\" -gt $3 ]"; }
display_version() { reg_value "$apps_key" DisplayVersion; }
# The folders the program made for a downloaded setup, wherever the prefix keeps temporary files.
updater_folders() { find "$WINEPREFIX/drive_c" -type d -name "Kestrova Zivuzi-${1:-1.5.0}-updater-*"; }
still_installed() {
  cmp -s "$inst/zivuzi.exe" "$releases/dist/$1/zivuzi.exe" && [ "$(display_version)" = "$1" ]
}

wine "$probe" trust "$(winepath -w "$tls/root.pem")" || fail "the test root could not be trusted"
wine "$releases/dist/1.4.0/kestrova-zivuzi-1.4.0-windows-x86_64-setup.exe" /S ||
  fail "installing 1.4.0 failed"
still_installed 1.4.0 || fail "1.4.0 is not installed"

# The feed: a folder served as a static host serves it.
feed=$work/feed
mkdir -p "$feed"
start_feed() {
  python3 tests/windows/feed_server.py 9443 "$tls/server.pem" "$tls/server.key" "$feed" \
    "$work/requests.log" >"$work/feed.out" 2>&1 &
  feed_pid=$!
  pids+=("$feed_pid")
  wait_for 30 grep -q ready "$work/feed.out" || fail "the feed did not start: $(cat "$work/feed.out")"
}
stop_feed() {
  kill "$feed_pid" 2>/dev/null || true
  wait "$feed_pid" 2>/dev/null || true
  feed_pid=
}
# Serves 1.5.0 as released, or signed with a key the program does not trust, or changed by one
# byte after signing, or rolled out to 0 % of installations; or nothing newer (204); or 1.4.0's
# setup, as released and signed, offered as 1.9.0.
serve() {
  rm -f "$feed"/*
  if [ "$1" = no-update ]; then
    touch "$feed/no-update"
    return
  fi
  cp "$new/latest.json" "$new/$setup_name" "$feed/"
  case "$1" in
    released) ;;
    paused)
      python3 - "$feed/latest.json" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
m["rollout"] = {"percent": 0}
json.dump(m, open(sys.argv[1], "w"))
EOF
      ;;
    other-key)
      minisign -S -s "$releases/keys/other.key" -m "$feed/$setup_name" -x "$work/other.minisig" \
        >/dev/null
      python3 - "$feed/latest.json" "$work/other.minisig" <<'EOF'
import base64, json, sys
path, minisig = sys.argv[1:]
m = json.load(open(path))
for entry in m["platforms"].values():
    entry["signature"] = base64.b64encode(open(minisig, "rb").read()).decode()
json.dump(m, open(path, "w"))
EOF
      ;;
    changed-byte)
      python3 - "$feed/$setup_name" <<'EOF'
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) // 2] ^= 0x01
open(path, "wb").write(data)
EOF
      ;;
    rollback)
      rm -f "$feed"/*
      cp "$releases/dist/1.4.0/kestrova-zivuzi-1.4.0-windows-x86_64-setup.exe" "$feed/"
      python3 - "$releases/dist/1.4.0/latest.json" "$feed/latest.json" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
m["version"] = "1.9.0"
json.dump(m, open(sys.argv[2], "w"))
EOF
      ;;
  esac
}

# Starts the installed program as its shortcut does, on a Wine desktop with a tray; its exit status
# lands in $work/status.
start_program() {
  rm -f "$work/status"
  printf '"%s\\zivuzi.exe"' "$(winepath -w "$inst")" >"$work/command.txt"
  wine explorer "/desktop=zivuzi-update,${desktop_width}x${desktop_height}" "$probe" run \
    "$(winepath -w "$work/command.txt")" "$(winepath -w "$work/status")" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 60 running zivuzi.exe || fail "the installed program did not start"
}
exit_status() { tr -d '\r\n' <"$work/status" 2>/dev/null; }

choose_check_for_updates() {
  open_tray_menu "$out/update-$1.png" || fail "the tray menu did not open"
  choose_menu_entry "$check_updates_y"
}

quit_program() {
  open_tray_menu "$work/menu.png" || fail "the tray menu did not open"
  choose_menu_entry "$quit_y"
  wait_for 30 gone zivuzi.exe || fail "the program did not end after Quit"
  wait_for 30 gone hublet.exe || fail "the server still runs after Quit"
  wait_for 30 test -s "$work/status" || fail "no exit status"
  [ "$(exit_status)" = 0 ] || fail "Quit ended the program with status $(exit_status)"
}

# Starts the program and waits until it has found the offered version (1.5.0 unless named) and
# its balloon (update-available.png) has come and gone: Wine closes a balloon only when it times
# out, and a menu is told apart from the screen's other changes.
start_and_find_update() {
  local installed=${1:-1.4.0} offered=${2:-1.5.0}
  local waiting up
  waiting=$(log_count "Waiting for user to trigger update...")
  up=$(log_count "hublet: listening on http://localhost:9876")
  start_program
  # The screen before the balloon: the server is up, the check 6 s away.
  wait_log 60 "hublet: listening on http://localhost:9876" "$up" || return 1
  sleep 1
  screenshot "$work/calm.png"
  wait_log 90 "Waiting for user to trigger update..." "$waiting" || return 1
  wait_for_balloon "$work/calm.png" "$out/update-available.png" || return 1
  log_has "Update available: v$installed → v$offered" || return 1
  wait_for_calm "$work/calm.png"
}

# A road that must fail at the verification: the installed version (1.4.0 unless named) stays,
# runs and starts nothing, and nothing is written for the offered version (1.5.0 unless named).
refused_road() {
  local variant=$1 expected=$2 installed=${3:-1.4.0} offered=${4:-1.5.0}
  local waiting failed
  waiting=$(log_count "Waiting for user to trigger update...")
  failed=$(log_count "Failed to install update: $expected")
  serve "$variant"
  start_and_find_update "$installed" "$offered" || fail "$variant: $installed did not find $offered"
  choose_check_for_updates "$variant"
  wait_log 60 "Failed to install update: $expected" "$failed" ||
    fail "$variant: the log does not show the verification error"
  sleep 2 # the "Update failed" balloon, for people to look at
  screenshot "$out/update-failed-$variant.png"
  [ -z "$(updater_folders "$offered")" ] || fail "$variant: something was written for the installer"
  [ "$(count_of zivuzi.exe)" = 1 ] && [ "$(count_of hublet.exe)" = 1 ] ||
    fail "$variant: $installed and its server do not run on"
  still_installed "$installed" || fail "$variant: $installed is no longer installed"
  quit_program
  echo "update: $variant refused: $expected"
}

start_feed
refused_road other-key "The signature was created with a different key than the one provided"
refused_road changed-byte "The signature verification failed"

# The feed cannot be reached.
stop_feed
failed=$(log_count "[zivuzi-updater] Update check failed: ")
start_program
wait_log 90 "[zivuzi-updater] Update check failed: " "$failed" ||
  fail "unreachable feed: no check error in the log"
[ "$(count_of zivuzi.exe)" = 1 ] && [ "$(count_of hublet.exe)" = 1 ] ||
  fail "unreachable feed: the program does not run on"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "unreachable feed: the server does not answer"
quit_program
echo "update: unreachable feed: $(grep -F "Update check failed: " "$log" | tail -n 1 | cut -d' ' -f2-)"

# The road itself. The user has removed the Start-menu shortcut and turned off the start at
# sign-in since installing; an update keeps those choices.
[ -f "$shortcut" ] && [ -n "$(reg_value "$run_key" 'Kestrova Zivuzi')" ] ||
  fail "1.4.0's setup made no shortcut or start at sign-in"
rm -f "$shortcut"
wine reg delete "$run_key" /v 'Kestrova Zivuzi' /f >/dev/null 2>&1 ||
  fail "the start at sign-in could not be turned off"
serve paused
start_feed
checking=$(log_count "Checking for updates (v1.4.0)...")
up_to_date=$(log_count "[zivuzi-updater] Up to date")
held_back="v1.5.0 is being rolled out to 0 % of installations; this one's turn has not come"
waiting=$(log_count "Waiting for user to trigger update...")
triggered=$(log_count "User triggered update")
downloads() { grep -cF "$setup_name" "$work/requests.log" || true; }
downloaded=$(downloads)
found_before=$(log_count "Update available: v1.4.0 → v1.5.0")
start_program
wait_log 90 "$held_back" 0 || fail "1.4.0's automatic check did not hold back the paused 1.5.0"
[ "$(log_count "Update available: v1.4.0 → v1.5.0")" = "$found_before" ] ||
  fail "the automatic check offered the paused 1.5.0"
echo "update: the automatic check held back: $held_back"
# The screen before the balloon that answers Check for Updates (a check nobody asked for that
# is held back shows none).
screenshot "$work/calm.png"
choose_check_for_updates check
wait_log 30 "Waiting for user to trigger update..." "$waiting" ||
  fail "Check for Updates did not find 1.5.0"
wait_for_balloon "$work/calm.png" "$out/update-available.png" ||
  fail "no balloon for the found update"
echo "update: screenshot of the balloon for the found update: $out/update-available.png"
# While the update waits, the icon carries its mark at its lower right, below where the balloon's
# tail ends: the screen's pixels there differ from the running picture before the check.
read -r box_x box_y box_w box_h <<<"$icon_box"
mark_crop="${box_w}x$((box_h / 2))+${box_x}+$((box_y + box_h / 2))"
convert "$work/calm.png" -crop "$mark_crop" +repage "$out/icon-running-lower.png"
update_mark_shown() {
  screenshot "$out/taskbar-update-waiting.png"
  convert "$out/taskbar-update-waiting.png" -crop "$mark_crop" +repage "$out/icon-update-lower.png"
  local changed
  changed=$(compare -metric AE "$out/icon-running-lower.png" "$out/icon-update-lower.png" null: 2>&1 ||
    true)
  [ "${changed%%.*}" -gt 10 ] 2>/dev/null
}
wait_for 20 update_mark_shown || fail "the icon shows no update mark while the update waits"
echo "update: the icon's lower half differs from the running picture in" \
  "$(compare -metric AE "$out/icon-running-lower.png" "$out/icon-update-lower.png" null: 2>&1)" \
  "pixels while the update waits: $out/taskbar-update-waiting.png"
[ "$(log_count "Checking for updates (v1.4.0)...")" = $((checking + 2)) ] ||
  fail "Check for Updates did not check once more"
log_has "Update available: v1.4.0 → v1.5.0" || fail "the update is not announced"
# The click that asked for the check is not its approval: a few polls later nothing is
# downloaded and 1.4.0 runs on.
sleep 5
[ "$(downloads)" = "$downloaded" ] || fail "the setup was downloaded without approval"
[ -z "$(updater_folders)" ] || fail "something was written for the installer without approval"
[ "$(count_of zivuzi.exe)" = 1 ] || fail "1.4.0 does not run on after the check"
[ "$(log_count "User triggered update")" = "$triggered" ] ||
  fail "the check's own click was taken as the approval"
old_pids=$(our_processes zivuzi.exe; our_processes hublet.exe)
[ "$(echo "$old_pids" | wc -w)" = 2 ] || fail "1.4.0 and its server do not both run: $old_pids"
listening=$(log_count "hublet: listening on http://localhost:9876")
old_program=$(our_processes zivuzi.exe)
old_server=$(our_processes hublet.exe)
# A click on the balloon is the go-ahead where the system reports it: Wine 8 draws the balloon
# but reports no click on it (the Linux test covers the click), and then the menu gives it.
xdotool mousemove "$balloon_x" "$balloon_y" click 1
clicked_at=$SECONDS
balloon_clicked=no
wait_log 8 "User triggered update" "$triggered" &&
  balloon_clicked=yes
[ $balloon_clicked = yes ] || wait_for_calm "$work/calm.png" || fail "the balloon did not go away"
if [ $balloon_clicked = yes ]; then
  echo "update: the click on the balloon started the update"
  clicked=$clicked_at
else
  echo "update: no click reported for the balloon (as Wine 8 does); the go-ahead from the menu"
  choose_check_for_updates approve
  clicked=$SECONDS
fi
# The hand-over leaves the server running for the setup to end: it must outlive 1.4.0, which
# would take it along if the server were still bound to its life.
alive_pid() { [ -e "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ]; }
server_left=
until [ $SECONDS -ge $((clicked + 60)) ]; do
  if ! alive_pid "$old_program"; then
    alive_pid "$old_server" && server_left=yes
    break
  fi
  sleep 0.05
done
[ -n "$server_left" ] || fail "1.4.0's server did not outlive it at the hand-over"
wait_for 60 test -s "$work/status" || fail "1.4.0 did not end after the hand-over"
[ "$(exit_status)" = 0 ] || fail "1.4.0 ended with status $(exit_status), not 0"
log_has "User triggered update, downloading and installing..." || fail "the go-ahead is not logged"
folder=$(updater_folders)
cmp -s "$folder/Kestrova Zivuzi-1.5.0-installer.exe" "$new/$setup_name" ||
  fail "the verified setup was not written to the temporary folder ($folder)"
wait_log 120 "Checking for updates (v1.5.0)..." 0 || fail "1.5.0 never reached Running"
running_at=$((SECONDS - 5)) # the check comes 5 s after Running
# 1.4.0's automatic check was held back, not up to date: this is the first "Up to date" since.
wait_log 60 "[zivuzi-updater] Up to date" "$up_to_date" ||
  fail "1.5.0 did not find itself up to date"

# Where it ended: nothing of 1.4.0 runs (the setup ended the server it left behind), and the
# server that answers is the one 1.5.0 started.
for pid in $old_pids; do
  [ ! -e "/proc/$pid" ] ||
    fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) of 1.4.0 still runs after the update"
done
[ "$(log_count "hublet: listening on http://localhost:9876")" -gt "$listening" ] ||
  fail "1.5.0's server never listened"
! log_has "hublet: cannot listen" || fail "a server could not listen: the old one held the port"
[ "$(wine "$probe" version "$(winepath -w "$inst/zivuzi.exe")" | tr -d '\r')" = $'1.5.0.0\n1.5.0' ] ||
  fail "the installed zivuzi.exe does not read 1.5.0 in its version block"
[ "$(display_version)" = 1.5.0 ] || fail "the Apps entry does not read 1.5.0"
[ ! -e "$shortcut" ] || fail "the update made again the shortcut the user had removed"
[ -z "$(reg_value "$run_key" 'Kestrova Zivuzi')" ] ||
  fail "the update turned the start at sign-in back on"
[ "$(count_of zivuzi.exe)" = 1 ] || fail "$(count_of zivuzi.exe) programs run, not one"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run, not one"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the new server does not answer"
log_has "Checking for updates (v1.4.0)..." || fail "the log lost 1.4.0's lines"
if grep -avqE '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' "$log" || grep -qaP '\x00' "$log"; then
  grep -avnE '^[0-9]{2}:[0-9]{2}:[0-9]{2} ' "$log" | head >&2
  fail "the log has broken lines"
fi
open_tray_menu "$out/update-after.png" || fail "the tray menu of 1.5.0 did not open"
echo "update: screenshot of the tray menu after the update: $out/update-after.png"
echo "update: from Check for Updates to Running of 1.5.0: about $((running_at - clicked)) s"

# The rollback, from the installed 1.5.0 started anew: it quits from the menu still open.
choose_menu_entry "$quit_y"
wait_for 30 gone zivuzi.exe || fail "1.5.0 did not end after Quit"
wait_for 30 gone hublet.exe || fail "1.5.0's server still runs after Quit"
refused_road rollback "The update package offered as version 1.9.0 is signed as version 1.4.0, so \
it is refused; version 1.5.0 stays" 1.5.0 1.9.0
log_has "Update available: v1.5.0 → v1.9.0" || fail "rollback: 1.9.0 was not offered"
echo "update: passed (signature refusals, unreachable feed, a paused rollout held back and found by Check for Updates, 1.4.0 -> 1.5.0 through the tray, rollback refused)"
