#!/usr/bin/env bash
# Runs inside a private mount and process namespace (run.sh starts it):
#   booted.sh DEBIAN_ROOT OUT RELEASES
# Boots a fresh overlay of DEBIAN_ROOT with systemd and walks unattended mode as an administrator
# and the machine's users meet it: the package installed from the release, the service enabled,
# its supervision crashed, hung and stopped, the root powered off and booted again with no one
# signed in, a desktop user's tray as a window onto the service, commands from users in and out
# of the group kestrova-zivuzi, the upgrade to 1.5.0 through the signed apt repository, removal
# and purge.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lower=$1 out=$2 releases=$3
R=$out/overlay/merged
# shellcheck source=lib.sh
source "$here/lib.sh"
trap 'stop_repository; end_root' EXIT

prepare_root "$lower"
boot

# ---- installation: the unit and its user, neither enabled nor started
step "apt install ./${pkg}_1.4.0_amd64.deb"
in_root sh -c "cd /root && apt-get install -y ./${pkg}_1.4.0_amd64.deb" >"$out/apt-install.log" 2>&1 ||
  { cat "$out/apt-install.log" >&2; fail "apt could not install 1.4.0"; }
[ "$(in_root systemctl is-enabled $unit 2>&1)" = disabled ] ||
  fail "the installation enabled the unit: $(in_root systemctl is-enabled $unit 2>&1)"
[ "$(unit_property ActiveState)" = inactive ] || fail "the installation started the service"
[ -z "$(pids_in_root hublet)" ] || fail "the installation started a server"
IFS=: read -r _ _ service_uid service_gid _ service_home service_shell < <(in_root getent passwd $pkg) ||
  fail "the package made no user $pkg"
((service_uid < 1000)) || fail "$pkg is no system user (uid $service_uid)"
[ "$service_home:$service_shell" = /var/lib/$pkg:/usr/sbin/nologin ] ||
  fail "$pkg has home $service_home and shell $service_shell"
[ "$(in_root getent group $pkg | cut -d: -f3)" = "$service_gid" ] || fail "no group $pkg"
in_root passwd -S $pkg | grep -q " L " || fail "$pkg can sign in with a password: $(in_root passwd -S $pkg)"

in_root systemd-analyze security --no-pager $unit >"$out/security.txt" 2>&1 ||
  { cat "$out/security.txt" >&2; fail "systemd-analyze security failed"; }
step "$(grep 'Overall exposure level' "$out/security.txt")"

# Ada is a desktop user, outside the group; Grace administers the bridge.
in_root useradd --create-home --shell /bin/bash --groups $pkg grace
for user in ada grace; do
  uid=$(in_root id -u $user)
  in_root install -d -o "$uid" -g "$uid" -m 700 "/run/user/$uid"
done

# ---- a desktop session: a bus, the tests' tray host, and the user's program
tray_in=""
start_session() {
  bus=$(as_user ada dbus-daemon --session --fork --print-address=1 --nopidfile) || fail "no session bus"
  mkfifo "$out/tray-host.in"
  as_user ada tray_host <"$out/tray-host.in" >"$out/tray-host.out" 2>&1 &
  exec {tray_in}>"$out/tray-host.in"
  wait_until 10 grep -q ready "$out/tray-host.out" || fail "the tray host did not start"
}
stop_session() {
  [ -n "$bus" ] || return 0
  [ -z "$tray_in" ] || exec {tray_in}>&-
  local pid
  for pid in $(pids_in_root zivuzi ada) $(pids_in_root dbus-daemon ada); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  bus="" tray_in=""
  rm -f "$out/tray-host.in"
}
ada_program=""
start_ada_program() {
  as_user ada zivuzi >>"$out/ada-zivuzi.out" 2>&1 &
  wait_until 10 eval '[ -n "$(pids_in_root zivuzi ada)" ]' || fail "ada's program did not start"
  ada_program=$(pids_in_root zivuzi ada)
}
tray_item() {
  as_user ada gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "org\.kde\.StatusNotifierItem-[^']*"
}
tray_layout() {
  local item
  item=$(tray_item) || return 1
  as_user ada gdbus call --session --dest "$item" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>/dev/null
}
tray_reads() { tray_layout | grep -qF "'label': <'$1'>"; }
tray_click() {
  local id
  id=$(tray_layout | grep -o "([0-9]*, {[^}]*'label': <'$1'>" | grep -o '^([0-9]*' | tr -d '(')
  [ -n "$id" ] || fail "the tray menu has no entry \"$1\": $(tray_layout)"
  as_user ada gdbus call --session --dest "$(tray_item)" --object-path /MenuBar \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<"">' 0 >/dev/null
}

# The most servers seen at once, sampled while something changes hands.
sampler=""
start_sampler() {
  : >"$out/servers-at-once"
  (
    while :; do
      # shellcheck disable=SC2046  # the pids, one word each, counted
      set -- $(pids_in_root hublet)
      echo $# >>"$out/servers-at-once"
    done
  ) &
  sampler=$!
}
stop_sampler() {
  [ -n "$sampler" ] || return 0
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  sampler=""
}
most_servers_at_once() { sort -n "$out/servers-at-once" | tail -1; }
trap 'stop_sampler; stop_session; stop_repository; end_root' EXIT

# ---- turning unattended mode on, while a desktop user's own program owns a server
step "ada's own program owns its server; then systemctl enable --now $unit hands it over"
start_session
start_ada_program
wait_until 30 tray_reads Running || fail "ada's program did not reach \"Running\": $(tray_layout)"
ada_server=$(pids_in_root hublet ada)
[ -n "$ada_server" ] || fail "ada's program runs no server of its own"
start_sampler
in_root systemctl enable --now $unit >"$out/enable.log" 2>&1 ||
  { cat "$out/enable.log" >&2; journal >&2; fail "systemctl enable --now failed"; }
wait_until 30 service_running ||
  { journal >&2; fail "the enabled service does not run with its server answering (status \"$(service_status)\")"; }
wait_until 10 eval '[ -z "$(pids_in_root hublet ada)" ]' || fail "ada's server still runs beside the service's"
stop_sampler
[ "$(most_servers_at_once)" = 1 ] || fail "$(most_servers_at_once) servers ran at once during the hand-over"
kill -0 "$ada_program" || fail "ada's program ended instead of becoming a window"
[ "$(in_root systemctl is-enabled $unit)" = enabled ] || fail "the unit is not enabled"
server=$(service_server)
[ -n "$server" ] || fail "the server does not run as $pkg"
[ "$(awk '/^Uid:/ { print $2 }' "/proc/$(main_pid)/status")" = "$service_uid" ] ||
  fail "the service's main process does not run as $pkg"
in_root test -f /var/log/$pkg/zivuzi.log || fail "no log in /var/log/$pkg"
[ "$(in_root stat -c %U /var/lib/$pkg/config.json)" = $pkg ] ||
  fail "the server's config.json is not in the state folder /var/lib/$pkg"
journal | grep -qF "[zivuzi-shell]" || fail "the journal has none of the supervision's lines"

# ---- the administrator keeps the printers that ada's program linked, as docs/unattended.md says
step "ada's config.json moved into the state folder: the service's server takes it"
ada_config=/home/ada/.local/share/com.kestrova.zivuzi/config.json
in_root test -s $ada_config || fail "ada's server left no config.json"
# Ada's link: a printer of hers in the server's configuration.
python3 - "$R$ada_config" <<'LINK'
import json, sys
with open(sys.argv[1], "r+") as f:
    config = json.load(f)
    config["printers"] = [{"name": "ada's printer"}]
    f.seek(0)
    json.dump(config, f)
    f.truncate()
LINK
in_root systemctl stop $unit
in_root install -o $pkg -g $pkg -m 600 $ada_config /var/lib/$pkg/config.json
in_root rm $ada_config
in_root systemctl start $unit
wait_until 30 service_running || fail "the service does not run with ada's config.json"
in_root grep -qF "ada's printer" /var/lib/$pkg/config.json ||
  fail "the service's server replaced the config.json that was moved in"
in_root grep -qF "config: using /var/lib/$pkg/config.json" /var/log/$pkg/zivuzi.log ||
  fail "the service's server does not say that it uses the config.json that was moved in"
server=$(service_server)

# ---- the state from a shell, for any user
status_is() {
  local expected=$1 code=$2 said rc=0
  said=$(as_user ada zivuzi --status 2>&1) || rc=$?
  [ "$said" = "$expected" ] && [ "$rc" = "$code" ] ||
    fail "zivuzi --status as ada printed \"$said\" and ended with $rc, not \"$expected\" and $code"
}
step "zivuzi --status as an ordinary user"
status_is Running 0

# ---- a desktop user's tray is a window onto the service
step "ada's tray reads \"Running\" from the service and runs no server; its Quit ends only itself"
wait_until 10 tray_reads Running || fail "ada's tray does not read \"Running\": $(tray_layout)"
[ -z "$(pids_in_root hublet ada)" ] || fail "ada's program started a server of its own"
[ "$(service_server)" = "$server" ] || fail "ada's program changed the service's server"
tray_click Quit
wait_until 10 eval '! kill -0 "$ada_program" 2>/dev/null' || fail "Quit did not end ada's program"
server_answers && [ "$(service_server)" = "$server" ] || fail "ada's Quit touched the service's server"
stop_session

# ---- the server and the supervision end unasked
step "kill -9 of the server: a new one within 2 s"
kill -KILL "$server"
new_server() { [ -n "$(service_server)" ] && [ "$(service_server)" != "$server" ] && server_answers; }
wait_until 2 new_server || fail "no new server answered within 2 s of kill -9 (status \"$(service_status)\")"
server=$(service_server)

restarts() { unit_property NRestarts; }
one_supervisor_again() {
  local before_main=$1
  [ "$(main_pid)" != "$before_main" ] && [ "$(main_pid)" != 0 ] && service_running &&
    [ "$(count pids_in_root zivuzi $pkg)" = 1 ]
}
step "kill -9 of the service's main process: systemd starts it again, and one server runs"
main=$(main_pid) before=$(restarts)
kill -KILL "$main"
wait_until 20 one_supervisor_again "$main" ||
  { journal -n 30 >&2; fail "the service did not come back with one server after kill -9 of its main process"; }
(($(restarts) == before + 1)) || fail "systemd counted $(($(restarts) - before)) restarts"
kill -0 "$server" 2>/dev/null && fail "the old server $server outlived its supervision"
server=$(service_server)

step "SIGSTOP of the service's main process: the watchdog ends it and systemd starts it again"
main=$(main_pid)
watchdog=$(unit_property WatchdogUSec)
[ "$watchdog" != 0 ] && [ -n "$watchdog" ] || fail "the unit has no watchdog"
kill -STOP "$main"
wait_until 60 one_supervisor_again "$main" ||
  { journal -n 30 >&2; fail "a stopped supervision was not restarted by the watchdog ($watchdog)"; }
# systemd's own line reaches the journal a moment after the restart, through journald's socket.
watchdog_in_journal() { journal | grep -q "Watchdog timeout"; }
wait_until 5 watchdog_in_journal || fail "the journal says nothing of the watchdog"
kill -0 "$main" 2>/dev/null && fail "the stopped main process $main is still there"
server=$(service_server)

# ---- commands: only root and the group kestrova-zivuzi
step "zivuzi --restart-server: refused for ada (4), taken from grace, a member of $pkg"
rc=0
said=$(as_user ada zivuzi --restart-server 2>&1) || rc=$?
[ "$rc" = 4 ] || fail "zivuzi --restart-server as ada ended with $rc ($said), not 4"
[ -n "$said" ] || fail "the refusal says nothing"
[ "$(service_server)" = "$server" ] || fail "a refused restart changed the server"
rc=0
said=$(as_user grace zivuzi --restart-server 2>&1) || rc=$?
[ "$rc" = 0 ] || fail "zivuzi --restart-server as grace ended with $rc: $said"
wait_until 10 new_server || fail "grace's restart gave no new server"
wait_until 10 service_running || fail "the service is not \"Running\" after the restart"
server=$(service_server)

# ---- systemctl stop: nothing of the unit's user is left; a window reads "Stopped"
step "systemctl stop $unit leaves no process of $pkg; ada's window reads \"Stopped\" and starts no server"
start_session
start_ada_program
wait_until 10 tray_reads Running || fail "ada's window does not read \"Running\": $(tray_layout)"
in_root systemctl stop $unit
[ "$(unit_property ActiveState)" = inactive ] || fail "the service is $(unit_property ActiveState) after stop"
left=$(pids_in_root "" $pkg | tr '\n' ' ')
[ -z "$left" ] || fail "processes of $pkg are left after systemctl stop: $left"
status_is Stopped 3
wait_until 10 tray_reads Stopped || fail "ada's window does not read \"Stopped\": $(tray_layout)"
[ -z "$(pids_in_root hublet)" ] || fail "a server runs while the enabled service is stopped"
stop_session

# ---- power off and boot again: no one signs in, the enabled service brings the bridge up
step "power off, boot again: the server answers with no one signed in"
poweroff
started=$(now)
boot
# A few seconds is the promise; 10 s leaves a slow machine room.
wait_until 10 service_running ||
  { journal >&2; fail "within 10 s of the boot the service does not run with its server" \
    "(status \"$(service_status)\")"; }
step "booted to \"Running\" in $(awk -v a="$(now)" -v b="$started" 'BEGIN { printf "%.1f", a - b }') s"
server=$(service_server)
[ -n "$server" ] || fail "after the boot the server does not run as $pkg"
in_root loginctl list-sessions --no-legend | grep -q . && fail "someone is signed in"

# ---- the upgrade through the signed apt repository restarts the service with 1.5.0
step "apt update && apt upgrade to 1.5.0 while the service runs"
serve_repository 1.5.0
main=$(main_pid)
in_root sh -c 'apt-get update && apt-get upgrade -y' >"$out/apt-upgrade.log" 2>&1 ||
  { cat "$out/apt-upgrade.log" >&2; fail "apt update && apt upgrade failed"; }
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.5.0 ] || fail "1.5.0 was not installed"
grep -q "^GET /zivuzi/apt/pool/main/k/$pkg/${pkg}_1.5.0_amd64.deb 200" "$out/requests.log" ||
  fail "apt did not fetch 1.5.0 from the signed repository"
wait_until 20 service_running || fail "the service does not run after the upgrade"
[ "$(main_pid)" != "$main" ] || fail "the upgrade did not restart the service"
exe=$(readlink "/proc/$(main_pid)/exe")
[ "$exe" = /usr/lib/$pkg/zivuzi ] || fail "the service runs $exe after the upgrade"
[ "$(in_root /usr/lib/$pkg/zivuzi --version)" = "Kestrova Zivuzi 1.5.0 (linux-x86_64, deb)" ] || fail "the program is not 1.5.0"
stop_repository

# ---- removal and purge
step "apt remove stops the service"
in_root apt-get remove -y $pkg >"$out/apt-remove.log" 2>&1 ||
  { cat "$out/apt-remove.log" >&2; fail "apt remove failed"; }
[ "$(unit_property ActiveState)" = inactive ] || fail "the service is $(unit_property ActiveState) after apt remove"
left=$(pids_in_root "" $pkg | tr '\n' ' ')
[ -z "$left" ] || fail "processes of $pkg are left after apt remove: $left"
in_root test -d /var/lib/$pkg || fail "apt remove took the state folder"
step "apt purge takes the state and log folders and the enablement; the user stays"
in_root apt-get purge -y $pkg >"$out/apt-purge.log" 2>&1 ||
  { cat "$out/apt-purge.log" >&2; fail "apt purge failed"; }
for path in /var/lib/$pkg /var/log/$pkg /etc/systemd/system/multi-user.target.wants/$unit \
  /etc/systemd/system/$unit; do
  ! in_root test -e "$path" -o -L "$path" || fail "apt purge left $path"
done
in_root getent passwd $pkg >/dev/null || fail "apt purge removed the system user"
poweroff
echo "linux-service: all checks passed"
