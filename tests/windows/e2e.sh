#!/usr/bin/env bash
# End-to-end run of the Windows program under Wine: zivuzi.exe with hublet.exe beside it, on a
# Wine desktop with a taskbar (its notification area holds our icon) on the X server in DISPLAY.
# Checks that the server's output reaches the log and the status becomes "Running" (the update
# cycle starts only then), opens the tray menu with a click on the icon and saves a screenshot of
# it to build/windows/e2e/tray-menu.png, chooses Quit in the menu, and checks that the program and
# its server are gone. Run by tests/windows/run-under-wine.sh (needs WINEPREFIX and DISPLAY).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
: "${WINEPREFIX:?}" "${DISPLAY:?}"
build=$root/build/windows
out=$build/e2e
mkdir -p "$out"
rm -f "$out"/*.png

# The desktop's size fixes where the taskbar puts things: the notification area's first icon sits
# at its right end, and a menu opened there is pushed left against the desktop's edge.
width=800
height=600
icon_x=$((width - 11))
icon_y=$((height - 10))
log="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/com.kestrova.zivuzi/zivuzi.log"

fail() {
  echo "e2e: $*" >&2
  import -window root "$out/failure.png" 2>/dev/null || true
  [ -f "$log" ] && sed 's/^/e2e log: /' "$log" >&2
  exit 1
}

# Bounded waits for real processes: polls `command` until it succeeds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# Processes of this Wine prefix whose command line names `program`.
our_processes() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
  return 0
}
running() { [ -n "$(our_processes "$1")" ]; }
gone() { ! running "$1"; }
log_has() { [ -f "$log" ] && grep -qF "$1" "$log"; }

wine explorer "/desktop=zivuzi-e2e,${width}x${height}" "$build/zivuzi.exe" >/dev/null 2>&1 &
desktop=$!
trap 'kill $desktop 2>/dev/null || true' EXIT

wait_for 60 running 'zivuzi\.exe' || fail "zivuzi.exe did not start"
wait_for 60 running 'hublet\.exe' || fail "hublet.exe was not started"
wait_for 60 log_has "listening on http://localhost:9876" || fail "the server's output is not in the log"
wait_for 60 log_has "Checking for updates" || fail "the status never became Running"
curl -sf --max-time 10 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the server does not answer on port 9876"

# Open the menu the way a user does, and wait until it shows.
import -window root "$out/before-menu.png"
xdotool mousemove "$icon_x" "$icon_y" click 1
menu_shown() {
  import -window root "$out/tray-menu.png"
  local changed
  changed=$(compare -metric AE "$out/before-menu.png" "$out/tray-menu.png" null: 2>&1 || true)
  [ "${changed%%.*}" -gt 2000 ] 2>/dev/null
}
wait_for 20 menu_shown || fail "the tray menu did not open"
# The pointer leaves the icon, so its tooltip does not cover the menu in the picture.
xdotool mousemove 10 10
sleep 1  # let the menu finish drawing before the picture people look at
import -window root "$out/tray-menu.png"
echo "e2e: screenshot of the open tray menu: $out/tray-menu.png"

# Quit is the menu's last entry, right above the cursor where the menu's bottom edge is.
xdotool mousemove $((width - 60)) $((icon_y - 12)) click 1
wait_for 30 gone 'zivuzi\.exe' || fail "zivuzi.exe did not end after Quit"
wait_for 30 gone 'hublet\.exe' || fail "the server is still running after Quit"
if curl -sf --max-time 5 http://127.0.0.1:9876/api/auth/status >/dev/null; then
  fail "something still answers on port 9876 after Quit"
fi
rm -f "$out/before-menu.png"
echo "e2e: Windows program passed (log filled, Running, menu opened, Quit ended program and server)"
