#!/usr/bin/env bash
# The bridge as a Windows service, from the MSI with UNATTENDED=1, in a Wine prefix of its own:
#   1. the package's tables: the service's account, start type, arguments and control events,
#      and the configuration step run as the system before the service starts;
#   2. msiexec /i 1.4.0 /qn UNATTENDED=1: the service KestrovaZivuzi is registered and started,
#      its server answers, its data folder and log are %ProgramData%\Kestrova Zivuzi;
#      zivuzi.exe --status prints "Running" on the output it was given and ends with 0; the
#      service asks the feed and finds 1.5.0, which waits for a user (nothing is downloaded);
#   3. the prefix ended (wineserver -k) and started again: Wine's service manager starts the
#      service by itself and its server answers, with no program of ours but the service;
#   4. a user's tray started afterwards is a window onto the service: it reads "Running", starts
#      no second server, shows the 1.5.0 the service found (tooltip, notice) without asking the
#      feed itself and, on Check for Updates, takes the MSI road from the user's program
#      (one check, then download and msiexec); msiexec (without the property: UNATTENDED is remembered) stops the
#      service, replaces the files and starts it again with 1.5.0, and starts the window again;
#      the window's Quit leaves the server answering;
#   5. sc stop: the server and its job end, --status ends with 3; sc start brings it back;
#   6. the service's process killed: its server ends with it;
#   7. msiexec /x: the service is gone, the data folder stays;
#   8. UNATTENDED=1 UPDATES=0: the service makes no update check at all.
# Needs ZIVUZI_TEST_RELEASES, ZIVUZI_TEST_TLS_DIR and DISPLAY; run by run-under-wine.sh in its
# private network namespace.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
releases=${ZIVUZI_TEST_RELEASES:?}
tls=${ZIVUZI_TEST_TLS_DIR:?}
: "${DISPLAY:?}"
out=$root/build/windows/e2e
mkdir -p "$out"
rm -f "$out"/service-*.png
source tests/windows/lib.sh
new_prefix
# Wine 8 keeps the services of the session that made the prefix to themselves: a service created
# while it lasts is not found by any other process (not even `sc query`). The next session's
# service manager sees them all.
wineserver -w
started=$SECONDS

msi_of() { echo "$releases/dist/$1/kestrova-zivuzi-$1-windows-x86_64.msi"; }
inst="$WINEPREFIX/drive_c/Program Files/Kestrova Zivuzi"
service_dir="$WINEPREFIX/drive_c/ProgramData/Kestrova Zivuzi"
service_log="$service_dir/zivuzi.log"
service_key='HKLM\System\CurrentControlSet\Services\KestrovaZivuzi'

fail() {
  echo "service: $*" >&2
  screenshot "$out/service-failure.png" || true
  [ -f "$service_log" ] && sed 's/^/service log: /' "$service_log" >&2
  [ -f "$log" ] && sed 's/^/service window log: /' "$log" >&2
  wine sc query KestrovaZivuzi 2>/dev/null | tr -d '\r' | sed 's/^/service sc: /' >&2 || true
  exit 1
}

# Runs a Windows command line exactly as written and returns its exit status.
run_exactly() {
  printf '%s' "$1" >"$work/exact.txt"
  wine "$probe" run "$(winepath -w "$work/exact.txt")" >/dev/null 2>&1
}
msiexec() { run_exactly "msiexec.exe $*"; }
answers() { curl -sf --max-time 5 http://127.0.0.1:9876/api/auth/status >/dev/null; }
silent() { ! answers; }
service_state() { wine sc query KestrovaZivuzi 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }
state_is() { [ "$(service_state)" = "$1" ]; }
# `zivuzi.exe --status`, its line into status_line and its exit status into status_code.
ask_status() {
  status_code=0
  wine "$inst/zivuzi.exe" --status >"$work/status.txt" 2>/dev/null || status_code=$?
  status_line=$(tr -d '\r' <"$work/status.txt")
}
# The arguments of each running zivuzi.exe, one "process"/"arg" block each.
program_args() { wine "$probe" args zivuzi.exe 2>/dev/null | tr -d '\r'; }
# The service's command line: Windows Installer quotes the program's path; Wine's does not, and its
# service manager finds the program all the same.
image_is_ours() {
  local image
  image=$(reg_value "$service_key" ImagePath)
  [ "$image" = "\"$inst_win\\zivuzi.exe\" --service" ] || [ "$image" = "$inst_win\\zivuzi.exe --service" ]
}
only_the_service_runs() {
  local args
  args=$(program_args)
  [ "$(count_of zivuzi.exe)" = 1 ] && [ "$(printf '%s\n' "$args" | grep -c '^process ')" = 1 ] &&
    printf '%s\n' "$args" | grep -qx 'arg --service'
}

# The programs each MSI carries, for comparisons.
for v in 1.4.0 1.5.0; do
  mkdir -p "$work/$v"
  (cd "$work/$v" && msiextract "$(msi_of "$v")" >/dev/null)
  mv "$work/$v/Kestrova Zivuzi/zivuzi.exe" "$work/$v/zivuzi.exe"
done

# ---------------------------------------------------------------------------------------------
# 1. What the package says about the service (what Wine's service manager does not show: the
# account, the recovery actions' step as the system).
tables=$work/tables
mkdir -p "$tables"
for t in ServiceInstall ServiceControl CustomAction InstallExecuteSequence Component; do
  msiinfo export "$(msi_of 1.5.0)" "$t" | tr -d '\r' >"$tables/$t.idt" || fail "msiinfo cannot read $t"
done
row() { awk -F'\t' -v key="$2" 'NR > 3 && $1 == key' "$tables/$1.idt"; }
# Name, DisplayName, ServiceType 16 (own process), StartType 2 (automatic), ErrorControl 1, the
# account, the arguments, and the component of zivuzi.exe that only UNATTENDED=1 installs.
row ServiceInstall Service | awk -F'\t' '$2 == "KestrovaZivuzi" && $3 == "Kestrova Zivuzi" &&
  $4 == 16 && $5 == 2 && $6 == 1 && $9 == "NT AUTHORITY\\LocalService" && $11 == "--service" &&
  $12 == "ServiceProgram" { found = 1 } END { exit !found }' ||
  fail "the ServiceInstall row is not as meant: $(row ServiceInstall Service)"
# 163 = start on install (1), stop on install (2) and on uninstall (32), delete on uninstall
# (128); waiting for each.
row ServiceControl ServiceControl | awk -F'\t' '$2 == "KestrovaZivuzi" && $3 == 163 && $5 == 1 &&
  $6 == "ServiceProgram" { found = 1 } END { exit !found }' ||
  fail "the ServiceControl row is not as meant: $(row ServiceControl ServiceControl)"
[ "$(row Component ServiceProgram | cut -f5)" = 'UNATTENDED = "1"' ] &&
  [ "$(row Component Program | cut -f5)" = 'UNATTENDED <> "1"' ] ||
  fail "the two components of zivuzi.exe are not exclusive"
# 3090 = 18 (the package's file) + 1024 (deferred) + 2048 (as the system, not the user).
row CustomAction ConfigureService | awk -F'\t' '$2 == 3090 && $3 == "zivuzi_service.exe" &&
  $4 == "--configure-service" { found = 1 } END { exit !found }' ||
  fail "the configuration step is not a deferred action as the system: $(row CustomAction ConfigureService)"
sequence_of() { row InstallExecuteSequence "$1" | awk -F'\t' '{ print $NF }'; }
[ "$(sequence_of InstallServices)" -lt "$(sequence_of ConfigureService)" ] &&
  [ "$(sequence_of ConfigureService)" -lt "$(sequence_of StartServices)" ] ||
  fail "the configuration step does not run between InstallServices and StartServices"
echo "service: the package registers KestrovaZivuzi under LocalService, automatic, events 163"

# The feed, which offers 1.5.0 from the start: the service asks it.
wine "$probe" trust "$(winepath -w "$tls/root.pem")" || fail "the test root could not be trusted"
feed=$work/feed
mkdir -p "$feed"
cp "$releases/dist/1.5.0/latest.json" "$releases/dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64.msi" \
  "$releases/dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe" "$feed/"
python3 tests/windows/feed_server.py 9443 "$tls/server.pem" "$tls/server.key" "$feed" \
  "$work/requests.log" >"$work/feed.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q ready "$work/feed.out" || fail "the feed did not start: $(cat "$work/feed.out")"

# ---------------------------------------------------------------------------------------------
# 2. A silent installation with the service.
msiexec "/i \"$(winepath -w "$(msi_of 1.4.0)")\" /qn UNATTENDED=1" ||
  fail "msiexec /i 1.4.0 /qn UNATTENDED=1 failed"
cmp -s "$inst/zivuzi.exe" "$work/1.4.0/zivuzi.exe" || fail "1.4.0 is not installed"
inst_win=$(winepath -w "$inst")
[ "$(reg_value "$service_key" ObjectName)" = 'NT AUTHORITY\LocalService' ] ||
  fail "the service's account is '$(reg_value "$service_key" ObjectName)'"
[ "$(reg_value "$service_key" Start)" = 0x2 ] || fail "the service does not start automatically"
image_is_ours || fail "the service runs '$(reg_value "$service_key" ImagePath)'"
[ "$(reg_value 'HKLM\Software\Kestrova\Zivuzi' Unattended)" = 1 ] || fail "UNATTENDED is not remembered"
wait_for 60 state_is RUNNING || fail "the service did not reach RUNNING: $(service_state)"
wait_for 60 answers || fail "the service's server does not answer"
[ -d "$service_dir" ] || fail "no data folder $service_dir"
wait_for 30 grep -qF "listening on http://localhost:9876" "$service_log" ||
  fail "the server's lines are not in the service's log"
[ "$(count_of hublet.exe)" = 1 ] || fail "not one server: $(count_of hublet.exe)"
ask_status
[ "$status_line" = Running ] && [ "$status_code" = 0 ] ||
  fail "--status said '$status_line' with $status_code"
held="v1.5.0 waits for a signed-in user's Check for Updates; the service installs nothing"
wait_for 60 grep -qF "$held" "$service_log" || fail "the service did not find 1.5.0"
grep -qF "GET /latest.json" "$work/requests.log" || fail "the feed saw no request of the service's"
grep -qF "kestrova-zivuzi-1.5.0-windows-x86_64.msi" "$work/requests.log" &&
  fail "the service downloaded the update"
echo "service: installed with UNATTENDED=1, RUNNING, the server answers, --status reads Running;" \
  "the service found 1.5.0 and holds it"

# ---------------------------------------------------------------------------------------------
# 3. The prefix ended and started again: nothing of ours is started but by the service manager.
# wineserver -p keeps the prefix up without an ordinary program, as a machine at boot with nobody
# signed in; the first Wine command makes services.exe start the automatic services.
wineserver -k
wait_for 30 gone hublet.exe || fail "the server outlived the prefix"
restarted=$SECONDS
restarted_ns=$(date +%s%N)
wineserver -p
wine cmd /c exit 0 >/dev/null 2>&1 || true
wait_for 60 answers || fail "after the prefix's start, no server answers"
wait_for 60 eval '[ "$(grep -cF "$held" "$service_log")" -ge 2 ]' ||
  fail "the service did not find 1.5.0 again after the prefix's start"
answered_ms=$((($(date +%s%N) - restarted_ns) / 1000000))
ask_status
[ "$status_line" = Running ] || fail "--status after the restart said '$status_line'"
running_ms=$((($(date +%s%N) - restarted_ns) / 1000000))
only_the_service_runs || fail "a program of ours runs besides the service: $(program_args)"
echo "service: after wineserver -k the service manager started the service by itself" \
  "(server answering after ${answered_ms} ms, --status Running after ${running_ms} ms)"

# ---------------------------------------------------------------------------------------------
# 4. A user signs in: the tray is the service's window, and updates the machine from there.
tip_is() { wine "$probe" tips 2>/dev/null | tr -d '\r' | grep -qxF "tip $1"; }
server_before=$(our_processes hublet.exe)
wine explorer "/desktop=zivuzi-service,${desktop_width}x${desktop_height}" "$inst_win\\zivuzi.exe" \
  >/dev/null 2>&1 &
pids+=($!)
wait_for 60 eval '[ "$(count_of zivuzi.exe)" = 2 ]' || fail "the user's program did not start"
# The service's find, shown by the window from the service's state.
wait_for 30 tip_is "Kestrova Zivuzi – Running – Update 1.5.0 ready" ||
  fail "the window does not read Running with 1.5.0 ready: $(wine "$probe" tips 2>/dev/null | tr -d '\r')"
[ "$(our_processes hublet.exe)" = "$server_before" ] || fail "the window started a server of its own"
# A notice over the tray (Wine closes it neither on a click nor for a menu, and keeps it for its
# time) would be taken for the menu: the menu is opened once none is on screen.
balloons() { wine "$probe" balloons 2>/dev/null | tr -d '\r'; }
wait_for 60 eval '! balloons | grep -q "^balloon "' ||
  fail "a notice stayed on screen: $(balloons)"
open_tray_menu "$out/service-window-menu.png" || fail "the window's tray menu did not open"
# Closed by a click on the desktop.
xdotool mousemove 300 200 click 1
sleep 1
xdotool mousemove 10 10
sleep 1
echo "service: the user's tray reads Running from the service with 1.5.0 ready, one server;" \
  "screenshot $out/service-window-menu.png"

# The window's program has not asked the feed on its own: it checks when the user asks.
[ "$(log_count "Checking for updates")" = 0 ] || fail "the window checked the feed on its own"
open_tray_menu "$work/menu.png" || fail "the tray menu did not open for Check for Updates"
choose_menu_entry "$check_updates_y"
wait_for 240 eval 'cmp -s "$inst/zivuzi.exe" "$work/1.5.0/zivuzi.exe"' ||
  fail "1.5.0 was not installed through the window's Check for Updates"
# One click: the window's check confirmed what the service found, and the click installed it.
[ "$(log_count "Checking for updates")" = 1 ] && log_has "User triggered update" ||
  fail "the window's Check for Updates was not one check and the installation"
wait_for 120 state_is RUNNING || fail "the service does not run after the update: $(service_state)"
wait_for 60 answers || fail "no server answers after the update"
image_is_ours || fail "the service is not registered after the update"
[ "$(reg_value 'HKLM\Software\Kestrova\Zivuzi' Unattended)" = 1 ] || fail "UNATTENDED was forgotten"
[ "$(our_processes hublet.exe)" != "$server_before" ] || fail "the old server was not stopped"
[ "$(count_of hublet.exe)" = 1 ] || fail "not one server after the update"
version=$(wine "$inst/zivuzi.exe" --version 2>/dev/null | tr -d '\r')
[ "${version%% (*}" = "Kestrova Zivuzi 1.5.0" ] || fail "the installed program says '$version'"
# The package starts the window again for the user who ran it.
wait_for 60 eval '[ "$(count_of zivuzi.exe)" = 2 ]' || fail "the window was not started again"
wait_for 60 tip_is "Kestrova Zivuzi – Running" || fail "the new window does not read Running"
[ "$(count_of hublet.exe)" = 1 ] || fail "the new window started a server of its own"
echo "service: 1.4.0 -> 1.5.0 through the window's Check for Updates and msiexec; the service runs 1.5.0"

open_tray_menu "$work/menu.png" || fail "the tray menu did not open for Quit"
choose_menu_entry "$quit_y"
wait_for 30 eval '[ "$(count_of zivuzi.exe)" = 1 ]' || fail "the window did not end after Quit"
only_the_service_runs || fail "after the window's Quit: $(program_args)"
answers || fail "the window's Quit ended the server"
echo "service: the window's Quit left the service's server answering"

# --restart-server from an administrator (Wine's one user is one): the service restarts its server.
server_before=$(our_processes hublet.exe)
restart_code=0
wine "$inst/zivuzi.exe" --restart-server >"$work/restart.txt" 2>/dev/null || restart_code=$?
[ "$restart_code" = 0 ] || fail "--restart-server ended with $restart_code: $(tr -d '\r' <"$work/restart.txt")"
wait_for 30 eval '[ -n "$(our_processes hublet.exe)" ] && [ "$(our_processes hublet.exe)" != "$server_before" ]' ||
  fail "--restart-server gave no new server"
wait_for 30 answers || fail "no server answers after --restart-server"
echo "service: --restart-server: '$(tr -d '\r' <"$work/restart.txt")', a new server"

# ---------------------------------------------------------------------------------------------
# 5. sc stop: the server and its job end with the service's orderly stop.
wine sc stop KestrovaZivuzi >/dev/null 2>&1 || fail "sc stop failed"
wait_for 30 state_is STOPPED || fail "the service did not stop: $(service_state)"
wait_for 10 gone hublet.exe || fail "the server outlived the stopped service"
silent || fail "something still answers after sc stop"
ask_status
[ "$status_code" = 3 ] || fail "--status of a stopped service ended with $status_code: '$status_line'"
wine sc start KestrovaZivuzi >/dev/null 2>&1 || fail "sc start failed"
wait_for 60 answers || fail "no server after sc start"
echo "service: sc stop ended the server (--status: '$status_line', $status_code); sc start brought it back"

# ---------------------------------------------------------------------------------------------
# 6. The service's process killed: its job is closed with its handles, and the server goes.
service_pid=$(our_processes zivuzi.exe)
[ -n "$service_pid" ] && [ "$(count_of zivuzi.exe)" = 1 ] || fail "no single service process"
wait_for 30 running hublet.exe || fail "no server to watch"
kill -KILL "$service_pid"
wait_for 20 gone hublet.exe || fail "the server outlived the killed service"
silent || fail "something still answers after the service was killed"
echo "service: the killed service's server ended with it"

# ---------------------------------------------------------------------------------------------
# 7. The uninstallation removes the service and keeps its data.
wine sc start KestrovaZivuzi >/dev/null 2>&1 || true
msiexec "/x \"$(winepath -w "$(msi_of 1.5.0)")\" /qn" || fail "msiexec /x failed"
[ -z "$(reg_value "$service_key" ImagePath)" ] || fail "the service is still registered"
wine sc query KestrovaZivuzi >/dev/null 2>&1 && fail "sc still finds the service"
wait_for 30 gone hublet.exe || fail "the server outlived the uninstallation"
[ ! -e "$inst/zivuzi.exe" ] || fail "zivuzi.exe is still installed"
[ -f "$service_log" ] || fail "the data folder did not stay"
echo "service: uninstalled: the service is gone, $service_dir stays"

# ---------------------------------------------------------------------------------------------
# 8. UPDATES=0 with the service: no check at all, the service's neither.
requests_before=$(wc -l <"$work/requests.log")
msiexec "/i \"$(winepath -w "$(msi_of 1.4.0)")\" /qn UNATTENDED=1 UPDATES=0" ||
  fail "msiexec /i 1.4.0 /qn UNATTENDED=1 UPDATES=0 failed"
wait_for 60 answers || fail "the service's server does not answer with UPDATES=0"
wait_for 30 grep -qF "Updates are managed by the administrator; the service does not check for updates" \
  "$service_log" || fail "the service does not say that updates are managed"
[ "$(wc -l <"$work/requests.log")" = "$requests_before" ] || fail "the service asked the feed with UPDATES=0"
msiexec "/x \"$(winepath -w "$(msi_of 1.4.0)")\" /qn" || fail "msiexec /x after UPDATES=0 failed"
echo "service: with UPDATES=0 the service makes no update check"
echo "service: passed in $((SECONDS - started)) s"
