# The booted Debian root that the service's test and its benchmark share; sourced, not run.
# Before sourcing: R (where prepare_root mounts the root), out (logs), releases (the folder
# releases.sh made) and here (tests/linux-service). Needs root, in a mount and process namespace
# of the caller's own (run.sh makes them).

# A name of its own per run, so that runs side by side never share systemd-nspawn's folders.
machine=zivuzi-service-$SRANDOM
pkg=kestrova-zivuzi
unit=$pkg.service
nspawn="" init=""

step() { echo "-- $*"; }
fail() {
  echo "linux-service: FAILED: $*" >&2
  exit 1
}
# Polls a command for at most $1 seconds (a function, so that each try looks again).
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
now() { date +%s.%N; }

# Boots the root with systemd as its first process, in a network of its own (loopback only, so
# that port 9876 collides with nothing), and waits until its start-up has finished.
boot() {
  systemd-nspawn --quiet --register=no --keep-unit --console=pipe --private-network \
    -M "$machine" -D "$R" -b </dev/null >>"$out/console.log" 2>&1 &
  nspawn=$!
  # systemd-nspawn forks the root's init itself.
  find_init() {
    init=$(cat "/proc/$nspawn/task/$nspawn/children" 2>/dev/null | awk '{ print $1 }')
    [ -n "$init" ] && [ "$(cat "/proc/$init/comm" 2>/dev/null)" = systemd ]
  }
  wait_until 20 find_init || { tail -20 "$out/console.log" >&2; fail "the root did not boot"; }
  # systemctl talks to systemd through its private socket, there once systemd has set up /run.
  wait_until 20 in_root test -S /run/systemd/private || fail "systemd in the root did not come up"
  local state
  state=$(in_root timeout 60 systemctl is-system-running --wait 2>&1) || true
  [ "$state" = running ] || {
    in_root systemctl --failed --no-pager >&2 || true
    fail "the root's start-up ended as \"$state\", not \"running\""
  }
}
# Powers the root off from inside and waits until systemd-nspawn has ended.
poweroff() {
  in_root systemctl poweroff || true
  wait_until 30 eval '! kill -0 "$nspawn" 2>/dev/null' || fail "the root did not power off"
  wait "$nspawn" 2>/dev/null || true
  nspawn="" init=""
}
# Whatever happens, the root goes with the caller.
end_root() {
  [ -n "$nspawn" ] || return 0
  kill -TERM "$nspawn" 2>/dev/null || true
  wait_until 15 eval '! kill -0 "$nspawn" 2>/dev/null' || kill -KILL "$nspawn" 2>/dev/null || true
}

# A command in the root as root, and as a user there (no session of its own but what the caller
# gives it: XDG_RUNTIME_DIR, and the session bus in $bus).
in_root() {
  nsenter -t "$init" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    LANG=C.UTF-8 "$@"
}
bus=""
as_user() {
  local user=$1 uid
  shift
  uid=$(in_root id -u "$user")
  in_root setpriv --reuid="$user" --regid="$user" --init-groups env -i HOME="/home/$user" \
    USER="$user" LOGNAME="$user" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="/run/user/$uid" DBUS_SESSION_BUS_ADDRESS="$bus" "$@"
}
# The root's loopback, reached with this machine's tools.
in_root_network() { nsenter -t "$init" -n "$@"; }
server_answers() {
  in_root_network curl -fsS -o /dev/null --max-time 1 http://127.0.0.1:9876/api/auth/status 2>/dev/null
}

# The pids (as this namespace numbers them) of the root's processes named $1 (any when empty),
# owned by the user $2 when given; ended ones that wait for their parent do not count. Shell
# builtins only, so that a sampler can call it often.
pids_in_root() {
  local name=$1 user=${2:-} uid="" pid comm stat key value _
  [ -z "$user" ] || uid=$(in_root id -u "$user")
  for pid in /proc/[0-9]*; do
    [ "$pid/ns/pid" -ef "/proc/$init/ns/pid" ] || continue
    if [ -n "$name" ]; then
      read -r comm <"$pid/comm" 2>/dev/null && [ "$comm" = "$name" ] || continue
    fi
    read -r stat <"$pid/stat" 2>/dev/null || continue
    stat=${stat##*) }
    [ "${stat%% *}" != Z ] || continue
    if [ -n "$uid" ]; then
      value=""
      while read -r key value _; do [ "$key" != Uid: ] || break; done <"$pid/status" 2>/dev/null
      [ "$value" = "$uid" ] || continue
    fi
    echo "${pid#/proc/}"
  done
  return 0
}
count() { "$@" | wc -l; }
# The service as systemd sees it.
unit_property() { in_root systemctl show -p "$1" --value "$unit"; }
# The service's main process, as this namespace numbers it (systemd gives the root's number); 0
# when there is none.
main_pid() {
  local inner pid
  inner=$(unit_property MainPID)
  [ "$inner" != 0 ] || { echo 0; return; }
  for pid in $(pids_in_root ""); do
    [ "$(awk '/^NSpid:/ { print $NF }' "/proc/$pid/status" 2>/dev/null)" = "$inner" ] || continue
    echo "$pid"
    return
  done
  echo 0
}
# The service's own status line (sd_notify STATUS=).
service_status() { unit_property StatusText; }
# The service runs, says "Running", and its one server answers.
service_running() {
  [ "$(unit_property ActiveState)" = active ] && [ "$(service_status)" = Running ] &&
    server_answers && [ "$(count pids_in_root hublet)" = 1 ]
}
# Its server: the one hublet of the unit's user.
service_server() { pids_in_root hublet $pkg; }
journal() { in_root journalctl --no-pager -b -u "$unit" "$@"; }

# A fresh overlay over the cached root at $R, with what the tests bring: the test root of trust
# (OUT/tls/root.crt, for the package's repository on https://localhost:8443), the tray host and
# the releases' packages in /root.
prepare_root() {
  local lower=$1
  mount --make-rprivate /
  rm -rf "$out/overlay"
  mkdir -p "$out/overlay"/{upper,work,merged}
  mount -t overlay overlay \
    -o "lowerdir=$lower,upperdir=$out/overlay/upper,workdir=$out/overlay/work" "$R"
  cp "$out/tls/root.crt" "$R/usr/local/share/ca-certificates/zivuzi-test-root.crt"
  chroot "$R" update-ca-certificates >/dev/null 2>&1
  install -m 755 "$out/tray_host" "$R/usr/local/bin/tray_host"
  # The root's own daily apt runs (apt update, unattended-upgrades, due at the first boot) would
  # race with the steps here for apt's lock and install 1.5.0 on their own.
  ln -sf /dev/null "$R/etc/systemd/system/apt-daily.timer"
  ln -sf /dev/null "$R/etc/systemd/system/apt-daily-upgrade.timer"
  cp "$releases"/dist/*/"${pkg}"_*_amd64.deb "$R/root/"
}

# The package's repository of release $1, served in the root's network (started again after each
# boot, which makes a new network).
feed=""
serve_repository() {
  stop_repository
  local site=$out/site
  rm -rf "$site"
  mkdir -p "$site/zivuzi"
  ln -s "$releases/dist/$1/apt" "$site/zivuzi/apt"
  : >"$out/requests.log"
  in_root_network python3 "$here/../windows/feed_server.py" 8443 "$out/tls/localhost.crt" \
    "$out/tls/localhost.key" "$site" "$out/requests.log" >"$out/feed.out" 2>&1 &
  feed=$!
  wait_until 10 grep -q ready "$out/feed.out" || fail "the package repository did not start"
}
stop_repository() {
  [ -n "$feed" ] || return 0
  kill "$feed" 2>/dev/null || true
  wait "$feed" 2>/dev/null || true
  feed=""
}
