#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine: zivuzi.exe with hublet.exe beside it, on a
# Wine desktop with a taskbar (its notification area holds our icon) on the X server in DISPLAY.
# Checks that the server's output reaches the log and the status becomes "Running" (the update
# cycle starts only then), that the icon's tooltip says so, and that --version answers and starts
# nothing; opens the tray menu with a click on the icon and saves a screenshot of it to
# build/windows/e2e/tray-menu.png, chooses Check for Updates with no update server to reach and
# saves the balloon that answers (check-failed.png), ends the server from outside and saves the
# balloon that says so (server-stopped.png) and the menu once a new server runs
# (tray-menu-restarted.png), freezes the server and waits until it is replaced
# (tray-menu-after-freeze.png), chooses Show Log (Notepad opens the log) and Restart Server (a new
# server, stopped in order, no crash logged), chooses Quit in the menu, and checks that the program and its
# server are gone. Then starts it again, switches the taskbar between the dark and the light theme
# and checks from the screen's pixels that the icon changes to the picture that reads on the
# taskbar (taskbar-dark-theme.png, taskbar-light-theme.png), and ends it from outside with
# TerminateProcess at "Running": its server must go with it. Last, a copy without its server
# shows "Failed to start" in its tooltip and an icon whose pixels differ from the running one's
# (taskbar-failed-to-start.png). Run by
# tests/windows/run-under-wine.sh (needs WINEPREFIX and DISPLAY).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
: "${WINEPREFIX:?}" "${DISPLAY:?}"
build=$root/build/windows
out=$build/e2e
mkdir -p "$out"
rm -f "$out"/*.png

source tests/windows/lib.sh

fail() {
  echo "e2e: $*" >&2
  screenshot "$out/failure.png" || true
  [ -f "$log" ] && sed 's/^/e2e log: /' "$log" >&2
  exit 1
}

wine explorer "/desktop=zivuzi-e2e,${desktop_width}x${desktop_height}" "$build/zivuzi.exe" >/dev/null 2>&1 &
desktop=$!
trap 'kill $desktop 2>/dev/null || true' EXIT

wait_for 60 running zivuzi.exe || fail "zivuzi.exe did not start"
wait_for 60 running hublet.exe || fail "hublet.exe was not started"
wait_for 60 log_has "listening on http://localhost:9876" || fail "the server's output is not in the log"
wait_for 60 log_has "Checking for updates" || fail "the status never became Running"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the server does not answer on port 9876"
# The icon's tooltip follows the status, as the taskbar holds it (NIM_MODIFY with NIF_TIP).
tip_is() { wine "$probe" tips 2>/dev/null | tr -d '\r' | grep -qxF "tip $1"; }
wait_for 30 tip_is "Kestrova Zivuzi – Running" ||
  fail "the tooltip does not read Running: $(wine "$probe" tips 2>/dev/null | tr -d '\r')"
echo "e2e: the tooltip reads \"Kestrova Zivuzi – Running\""

# --version answers on the output it was given and ends, beside the running copy too: no
# hand-over, no second server.
first_server=$(our_processes hublet.exe)
version=$(wine "$build/zivuzi.exe" --version 2>/dev/null | tr -d '\r')
[ "$version" = "Kestrova Zivuzi 1.4.0 (windows-x86_64, unknown)" ] || fail "zivuzi.exe --version said '$version'"
[ "$(our_processes hublet.exe)" = "$first_server" ] || fail "zivuzi.exe --version touched the server"
[ "$(count_of zivuzi.exe)" = 1 ] || fail "zivuzi.exe --version did not end"

# Open the menu the way a user does, and wait until it shows.
calm=$(mktemp --suffix=.png)
screenshot "$calm"
open_tray_menu "$out/tray-menu.png" || fail "the tray menu did not open"
echo "e2e: screenshot of the open tray menu: $out/tray-menu.png"
# Check for Updates where no update server can be reached: the answer is a balloon, and the log
# has the check's error.
failed_checks=$(log_count "Update check failed: ")
choose_menu_entry "$check_updates_y"
wait_for 30 eval '[ "$(log_count "Update check failed: ")" -gt "$failed_checks" ]' ||
  fail "Check for Updates did not check"
wait_for_balloon "$calm" "$out/check-failed.png" || fail "no balloon for the failed check"
echo "e2e: screenshot of the balloon for the failed check: $out/check-failed.png"
wait_for_calm "$calm" || fail "the balloon for the failed check did not go away"
rm -f "$calm"

# The server is ended from outside with TerminateProcess: the tray icon's balloon says so (the
# screen changes), and a new server is started at once and answers; the menu reads "Running".
calm=$(mktemp --suffix=.png)
screenshot "$calm"
old_server=$(our_processes hublet.exe)
wine taskkill /F /IM hublet.exe >/dev/null 2>&1 || fail "the server could not be killed"
wait_for 30 log_has "[terminated] " || fail "the server's end is not in the log"
wait_for 30 log_has "[zivuzi-shell] Starting the server again" || fail "the server was not started again"
wait_for 30 eval '[ "$(log_count "listening on http://localhost:9876")" -gt 1 ]' ||
  fail "the new server does not listen"
wait_for 30 eval '[ -n "$(our_processes hublet.exe)" ] && [ "$(our_processes hublet.exe)" != "$old_server" ]' ||
  fail "no new hublet.exe"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run, not one"
wait_for_balloon "$calm" "$out/server-stopped.png" || fail "no balloon for the stopped server"
wait_for 30 tip_is "Kestrova Zivuzi – Running" || fail "the tooltip does not read Running again"
echo "e2e: screenshot of the balloon for the stopped server: $out/server-stopped.png"
wait_for_calm "$calm" || fail "the balloon did not go away"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the new server does not answer on port 9876"
open_tray_menu "$out/tray-menu-restarted.png" || fail "the tray menu did not open again"
echo "e2e: screenshot of the menu reading Running after the restart: $out/tray-menu-restarted.png"
xdotool mousemove 400 300 click 1
sleep 1

# A server that stops answering (frozen): after three missed checks, 30 s apart, it is ended and
# started again.
frozen=$(our_processes hublet.exe | head -n 1)
[ -n "$frozen" ] || fail "no process of hublet.exe to freeze"
kill -STOP "$frozen"
wait_for 180 log_has "[zivuzi-shell] The server did not answer 3 checks in a row; ending it" ||
  fail "the frozen server was not noticed"
wait_for 60 eval '[ "$(log_count "listening on http://localhost:9876")" -gt 2 ]' ||
  fail "no new server after the frozen one"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the server started after the frozen one does not answer"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run after the freeze, not one"
wait_for_calm "$calm" || fail "the balloon after the freeze did not go away"
rm -f "$calm"

# Show Log opens the log with the handler of .log files, Notepad here.
open_tray_menu "$out/tray-menu-entries.png" || fail "the tray menu did not open for Show Log"
echo "e2e: screenshot of the menu with Show Log, Restart Server and Start at Sign-in: $out/tray-menu-entries.png"
choose_menu_entry "$show_log_y" "$out/tray-menu-entries.png"
wait_for 30 running notepad.exe || fail "Show Log opened nothing"
log_win=$(winepath -w "$log")
opened_log() { wine "$probe" args notepad.exe 2>/dev/null | tr -d '\r' | grep -qixF "arg $log_win"; }
wait_for 10 opened_log || fail "Show Log opened $(wine "$probe" args notepad.exe | tr -d '\r')"
wine taskkill /F /IM notepad.exe >/dev/null 2>&1 || true
wait_for 30 gone notepad.exe || fail "Notepad did not end"
echo "e2e: Show Log opened $log_win in Notepad"

# Restart Server: the orderly stop and a new server at once, no crash: nothing logged of an end.
old_server=$(our_processes hublet.exe)
open_tray_menu "$out/tray-menu-before-restart.png" || fail "the tray menu did not open for Restart Server"
choose_menu_entry "$restart_server_y" "$out/tray-menu-before-restart.png"
wait_for 30 log_has "[zivuzi-shell] Restarting the server, as the user asked" ||
  fail "Restart Server did not reach the supervisor"
wait_for 30 eval '[ -n "$(our_processes hublet.exe)" ] && [ "$(our_processes hublet.exe)" != "$old_server" ]' ||
  fail "no new hublet.exe after Restart Server"
wait_for 30 eval '[ "$(log_count "listening on http://localhost:9876")" -gt 3 ]' ||
  fail "the restarted server does not listen"
wait_for 30 tip_is "Kestrova Zivuzi – Running" || fail "the tooltip does not read Running after Restart Server"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run after Restart Server, not one"
after_restart=$(sed -n '/Restarting the server, as the user asked/,$p' "$log")
! grep -qF "The server ended" <<<"$after_restart" || fail "Restart Server was taken for a crash"
grep -qF "[terminated] code=Some(0)" <<<"$after_restart" ||
  fail "the old server did not stop when asked: $(grep -F "[terminated]" <<<"$after_restart")"
echo "e2e: Restart Server replaced the server ($old_server -> $(our_processes hublet.exe))"

open_tray_menu "$out/tray-menu-after-freeze.png" || fail "the tray menu did not open after the freeze"
echo "e2e: screenshot of the menu after the frozen server was replaced: $out/tray-menu-after-freeze.png"

choose_menu_entry "$quit_y" "$out/tray-menu-after-freeze.png"
wait_for 30 gone zivuzi.exe || fail "zivuzi.exe did not end after Quit"
wait_for 30 gone hublet.exe || fail "the server is still running after Quit"
if curl -sf --max-time 5 http://127.0.0.1:9876/api/auth/status >/dev/null; then
  fail "something still answers on port 9876 after Quit"
fi

# Ended from outside at "Running" (as "End task" does it): its server goes with it.
listening=$(log_count "listening on http://localhost:9876")
checks=$(log_count "Checking for updates")
wine explorer "/desktop=zivuzi-e2e,${desktop_width}x${desktop_height}" "$build/zivuzi.exe" >/dev/null 2>&1 &
second_desktop=$!
trap 'kill $desktop $second_desktop 2>/dev/null || true' EXIT
wait_for 60 eval '[ "$(log_count "listening on http://localhost:9876")" -gt "$listening" ]' ||
  fail "the second run's server did not listen"
wait_for 60 eval '[ "$(log_count "Checking for updates")" -gt "$checks" ]' ||
  fail "the second run never became Running"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run, not one"

# The taskbar's theme. Wine's taskbar is light, so the icon for the dark theme (the default: the
# prefix sets none) hardly shows on it. Once the user switches to the light theme the icon takes
# the dark-stroked picture, and the light-stroked one again after the switch back. (Done last:
# the broadcast makes Wine keep menus above the taskbar from then on, which moves the menu's
# entries away from where the clicks above expect them.)
personalize='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
switch_theme() {
  wine reg add "$personalize" /v SystemUsesLightTheme /t REG_DWORD /d "$1" /f >/dev/null 2>&1 ||
    fail "the theme could not be set"
  wine "$probe" setting-changed zivuzi-e2e ImmersiveColorSet || fail "the theme change was not broadcast"
}
# Takes the screenshot `picture` and tells whether the icon stands out from the taskbar by 3:1.
icon_reads() {
  screenshot "$1"
  python3 tests/support/icon_contrast.py "$1" $icon_box --min 3 >"$1.txt"
}
if icon_reads "$out/taskbar-dark-theme.png"; then
  fail "the icon for the dark theme already stands out on the light taskbar: $(cat "$out/taskbar-dark-theme.png.txt")"
fi
echo "e2e: the dark theme's icon on the light taskbar: $(tr '\n' ' ' <"$out/taskbar-dark-theme.png.txt")"
switch_theme 1
wait_for 20 icon_reads "$out/taskbar-light-theme.png" ||
  fail "the icon did not change for the light theme: $(cat "$out/taskbar-light-theme.png.txt")"
echo "e2e: the light theme's icon: $(tr '\n' ' ' <"$out/taskbar-light-theme.png.txt")"
switch_theme 0
wait_for 20 eval '! icon_reads "$out/taskbar-dark-again.png"' ||
  fail "the icon did not change back for the dark theme: $(cat "$out/taskbar-dark-again.png.txt")"

killed=$(wine "$probe" kill zivuzi.exe | tr -d '\r') || true
[[ $killed == killed* ]] || fail "zivuzi.exe could not be ended with TerminateProcess: $killed"
wait_for 30 gone zivuzi.exe || fail "zivuzi.exe still runs after TerminateProcess"
wait_for 30 gone hublet.exe || fail "the server outlived its program ended by TerminateProcess"
# The icon shows the server's state. A copy without its server beside it cannot start one: its
# icon takes the attention mark, which the screen's pixels tell apart from the running picture in
# the same theme, and its tooltip says "Failed to start".
state_icons() {
  local running_icon=$out/icon-running.png failed_icon=$out/icon-failed.png copy=$build/e2e-no-server
  convert "$out/taskbar-dark-again.png" -crop "$(icon_crop)" +repage "$running_icon"
  rm -rf "$copy"
  mkdir -p "$copy"
  cp "$build/zivuzi.exe" "$copy/"
  cp -r "$build/resources" "$copy/"
  local spawn_failures
  spawn_failures=$(log_count "The server could not be started")
  wine explorer "/desktop=zivuzi-e2e,${desktop_width}x${desktop_height}" "$copy/zivuzi.exe" >/dev/null 2>&1 &
  third_desktop=$!
  trap 'kill $desktop $second_desktop $third_desktop 2>/dev/null || true' EXIT
  wait_for 60 eval '[ "$(log_count "The server could not be started")" -gt "$spawn_failures" ]' ||
    fail "the copy without a server did not fail to start it"
  wait_for 30 tip_is "Kestrova Zivuzi – Failed to start" ||
    fail "the tooltip does not read Failed to start: $(wine "$probe" tips 2>/dev/null | tr -d '\r')"
  icon_changed() {
    screenshot "$out/taskbar-failed-to-start.png"
    convert "$out/taskbar-failed-to-start.png" -crop "$(icon_crop)" +repage "$failed_icon"
    local changed
    changed=$(compare -metric AE "$running_icon" "$failed_icon" null: 2>&1 || true)
    [ "${changed%%.*}" -gt 20 ] 2>/dev/null
  }
  wait_for 20 icon_changed || fail "the icon at \"Failed to start\" looks as it does at \"Running\""
  echo "e2e: the icon at \"Failed to start\" differs from the running one in" \
    "$(compare -metric AE "$running_icon" "$failed_icon" null: 2>&1) pixels:" \
    "$out/taskbar-failed-to-start.png"
  local killed
  killed=$(wine "$probe" kill zivuzi.exe | tr -d '\r') || true
  [[ $killed == killed* ]] || fail "the copy without a server could not be ended: $killed"
  wait_for 30 gone zivuzi.exe || fail "the copy without a server still runs"
  rm -rf "$copy"
}
# The box of icon_box as a crop geometry.
icon_crop() {
  local x y w h
  read -r x y w h <<<"$icon_box"
  echo "${w}x${h}+${x}+${y}"
}
state_icons

echo "e2e: Windows program passed (log filled, Running, menu opened, killed server told and started again, frozen server replaced, Show Log opened the log, Restart Server replaced the server, Quit ended the program; TerminateProcess of the program ended its server too)"
