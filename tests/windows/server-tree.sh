#!/usr/bin/env bash
# What a server starts ends with it, under Wine, and the tray stays alive under a storm of
# broadcasts. zivuzi.exe runs from a folder of its own where hublet.exe is the test program
# crashing_server: every server starts a helper (server-helper.exe) that inherits its standard
# output and error, and the first one then crashes with code 3; the later ones run the real server
# (real-hublet.exe) below them. Checks that the crash is told with its exit code, its helper goes,
# and a new server reads "Running" within seconds; then, while the server is ended from outside
# now and then (the status changes), another process sends the program's window theme changes
# and TaskbarCreated in a tight loop for a minute: every one is answered, the tooltip reads
# "Running" afterwards, the menu opens (tray-menu-after-storm.png) and Quit ends the program,
# its server, the server's helper and the real server. Last, the program is ended with
# TerminateProcess at "Running": nothing of its server is left. Run by
# tests/windows/run-under-wine.sh (needs WINEPREFIX and DISPLAY).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
: "${WINEPREFIX:?}" "${DISPLAY:?}"
build=$root/build/windows
out=$build/server-tree
app=$out/app
rm -rf "$out"
mkdir -p "$app"
cp "$build/zivuzi.exe" "$app/zivuzi.exe"
cp "$build/test-helpers/crashing_server.exe" "$app/hublet.exe"
cp "$build/test-helpers/crashing_server.exe" "$app/server-helper.exe"
cp "$build/hublet.exe" "$app/real-hublet.exe"
echo 1 >"$app/crashes-left"

source tests/windows/lib.sh
desktop_name=zivuzi-tree

fail() {
  echo "server-tree: $*" >&2
  screenshot "$out/failure.png" || true
  [ -f "$log" ] && tail -n 60 "$log" | sed 's/^/server-tree log: /' >&2
  exit 1
}
tip_is() { wine "$probe" tips 2>/dev/null | tr -d '\r' | grep -qxF "tip $1"; }
listening() { log_count "listening on http://localhost:9876"; }
nothing_left() {
  gone zivuzi.exe && gone hublet.exe && gone real-hublet.exe && gone server-helper.exe
}

desktops=()
trap 'kill "${desktops[@]}" 2>/dev/null || true' EXIT
start_program() {
  wine explorer "/desktop=$desktop_name,${desktop_width}x${desktop_height}" "$app/zivuzi.exe" \
    >/dev/null 2>&1 &
  desktops+=($!)
}

# The crash: told with its code, its helper gone, a new server running within seconds.
crashes=$(log_count "crashing with helper")
heard=$(listening)
start_program
wait_for 60 eval '[ "$(log_count "crashing with helper")" -gt "$crashes" ]' ||
  fail "the crashing server did not run"
wait_for 30 log_has "[terminated] code=Some(3)" || fail "the crash's exit code is not in the log"
ended_at=$SECONDS
wait_for 15 eval '[ "$(listening)" -gt "$heard" ]' || fail "no new server within 15 s of the crash"
wait_for 15 tip_is "Kestrova Zivuzi – Running" || fail "not Running within 15 s of the new server"
echo "server-tree: a new server read Running $((SECONDS - ended_at)) s after the crash"
# The crashed server's helper is gone; the new server's own is the only one.
wait_for 10 eval '[ "$(count_of server-helper.exe)" = 1 ]' ||
  fail "$(count_of server-helper.exe) helpers run after the crash, not the new server's one"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run, not one"

# A minute of theme changes and TaskbarCreated while the status changes.
wine "$probe" storm "$desktop_name" 60 >"$out/storm.txt" 2>&1 &
storm=$!
for _ in 1 2 3; do
  sleep 3
  heard=$(listening)
  wine taskkill /F /IM real-hublet.exe >/dev/null 2>&1 || fail "the real server could not be ended"
  wait_for 40 eval '[ "$(listening)" -gt "$heard" ]' || fail "no new server during the storm"
done
storm_status=0
wait "$storm" || storm_status=$?
echo "server-tree: $(tr -d '\r' <"$out/storm.txt")"
[ "$storm_status" = 0 ] || fail "the program did not answer the storm: $(cat "$out/storm.txt")"
wait_for 30 tip_is "Kestrova Zivuzi – Running" || fail "the tooltip does not read Running after the storm"
[ "$(count_of hublet.exe)" = 1 ] && [ "$(count_of server-helper.exe)" = 1 ] ||
  fail "$(count_of hublet.exe) servers and $(count_of server-helper.exe) helpers run after the storm"

# A balloon of the last restart may still cover the menu's bottom: a click closes it.
xdotool mousemove "$balloon_x" "$balloon_y" click 1
sleep 3
open_tray_menu "$out/tray-menu-after-storm.png" || fail "the tray menu did not open after the storm"
echo "server-tree: screenshot of the menu after the storm: $out/tray-menu-after-storm.png"
# The storm went to our window alone, so the menu stands where it always does.
choose_menu_entry "$quit_y"
wait_for 30 nothing_left || fail "after Quit: zivuzi $(count_of zivuzi.exe), server $(count_of hublet.exe), real server $(count_of real-hublet.exe), helper $(count_of server-helper.exe)"
echo "server-tree: Quit left neither the server nor its helper"

# Ended from outside at "Running": the whole server goes with the program.
heard=$(listening)
checks=$(log_count "Checking for updates")
start_program
wait_for 60 eval '[ "$(listening)" -gt "$heard" ]' || fail "the second run's server did not listen"
wait_for 60 eval '[ "$(log_count "Checking for updates")" -gt "$checks" ]' ||
  fail "the second run never became Running"
running server-helper.exe || fail "the second run's server has no helper"
killed=$(wine "$probe" kill zivuzi.exe | tr -d '\r') || true
[[ $killed == killed* ]] || fail "zivuzi.exe could not be ended with TerminateProcess: $killed"
wait_for 30 nothing_left || fail "after TerminateProcess: server $(count_of hublet.exe), real server $(count_of real-hublet.exe), helper $(count_of server-helper.exe)"
echo "server-tree: Windows server tree passed (crash told with its code and replaced, helper gone; storm answered; Quit and TerminateProcess left nothing)"
