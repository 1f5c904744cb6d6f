#!/usr/bin/env bash
# A tray as a window onto the service, for root, a member of the service's group and another user
# (test_window_rights.py): real user ids, which the tests' user namespaces do not have, so this
# runs as root, in private network, mount and process namespaces:
#   window-rights.sh BUILD_DIR
# The machine's user and group files gain the service's user and group and the two users (bind
# mounts in the private mount namespace); /run and /etc/systemd/system are empty there. `zivuzi --service` runs as the
# service's user with its state and logs folders as systemd makes them (0750), and each user's
# tray runs with a session bus, a tray host and a notification service of that user's own.
set -euo pipefail
build=$(cd "${1:?usage: window-rights.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ "$(id -u)" = 0 ] || { echo "window-rights: needs root" >&2; exit 1; }
exec unshare --net --mount --pid --fork --mount-proc bash -s "$build" "$here" <<'INNER'
set -euo pipefail
build=$1 here=$2
service_uid=60900 member_uid=60901 other_uid=60902 group=60900
fail() { echo "window-rights: $*" >&2; exit 1; }
mount --make-rprivate /
ip link set lo up
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /etc/systemd/system
work=$(mktemp -d /tmp/zivuzi-window-rights.XXXXXX)
chmod 755 "$work"
# The users (D-Bus wants to find its user) and the group, in copies of the machine's files.
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
{
  echo "kestrova-zivuzi:x:$service_uid:$group::$work/service-home:/usr/sbin/nologin"
  echo "zivuzi-member:x:$member_uid:$member_uid::$work/member:/usr/sbin/nologin"
  echo "zivuzi-other:x:$other_uid:$other_uid::$work/other:/usr/sbin/nologin"
} >>"$work/passwd"
{
  echo "kestrova-zivuzi:x:$group:zivuzi-member"
  echo "zivuzi-member:x:$member_uid:"
  echo "zivuzi-other:x:$other_uid:"
} >>"$work/group"
mount --bind "$work/passwd" /etc/passwd
mount --bind "$work/group" /etc/group

# The service, as systemd runs it: its own user and group, its folders 0750, umask 0027.
install -d -o $service_uid -g $group -m 755 /run/kestrova-zivuzi
install -d -o $service_uid -g $group -m 750 "$work/state" "$work/logs"
install -d -o $service_uid -g $group -m 700 "$work/service-home"
(umask 0027; exec setpriv --reuid $service_uid --regid $group --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$work/service-home" STATE_DIRECTORY="$work/state" \
  LOGS_DIRECTORY="$work/logs" "$build/zivuzi" --service >"$work/service.out" 2>&1) &
service=$!
for _ in $(seq 100); do [ -S /run/kestrova-zivuzi/control ] && break; sleep 0.1; done
[ -S /run/kestrova-zivuzi/control ] || { cat "$work/service.out" >&2; fail "the service did not listen"; }
for _ in $(seq 100); do grep -q "listening on" "$work/logs/zivuzi.log" 2>/dev/null && break; sleep 0.1; done

status=0
for role in root member other; do
  case $role in
    root) uid=0 as=() ;;
    member) uid=$member_uid as=(setpriv --reuid "$uid" --regid "$uid" --groups "$group") ;;
    other) uid=$other_uid as=(setpriv --reuid "$uid" --regid "$uid" --clear-groups) ;;
  esac
  install -d -o "$uid" -g "$uid" -m 700 "$work/$role" "$work/$role/tmp"
  "${as[@]}" env -i PATH=/usr/bin:/bin HOME="$work/$role" \
    TMPDIR="$work/$role/tmp" ZIVUZI_TRAY_HOST="$build/test-helpers/tray_host" \
    ZIVUZI_NOTIFICATION_RECORDER="$build/test-helpers/notification_recorder" \
    dbus-run-session -- python3 "$here/test_window_rights.py" "$build" $role "$service" \
    "$work/logs/zivuzi.log" || status=1
done
kill -TERM "$service"
wait "$service" || true
[ $status = 0 ] || { sed 's/^/service log: /' "$work/logs/zivuzi.log" >&2; fail "a window failed (above)"; }
rm -rf "$work"
echo "window-rights: root and a member restart the service's server, another user cannot; each is shown the log or told who may read it"
INNER
