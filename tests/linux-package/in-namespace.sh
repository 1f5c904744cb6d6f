#!/usr/bin/env bash
# Runs inside a private mount, network and process namespace (run.sh starts it):
#   in-namespace.sh DEBIAN_ROOT OUT
# Lays a fresh overlay over the cached DEBIAN_ROOT, trusts OUT/tls/root.crt there, serves
# OUT/site over HTTPS on localhost:8443 and walks the package's life as a user and an
# administrator would: install, use, upgrade (by apt and by unattended-upgrades), change and delete
# its entries in /etc, remove, reinstall, purge. Everything started here ends with the namespace.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lower=$1 out=$2
R=$out/overlay/merged
pkg=kestrova-zivuzi
data=/home/ada/.local/share/com.kestrova.zivuzi

step() { echo "-- $*"; }
fail() {
  echo "linux-package: FAILED: $*" >&2
  exit 1
}
# Polls a command for at most $1 seconds.
wait_until() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

ip link set lo up
mount --make-rprivate /
mkdir -p "$out/overlay"/{upper,work,merged}
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$out/overlay/upper,workdir=$out/overlay/work" "$R"
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount -t tmpfs tmpfs "$R/tmp"
mount -t tmpfs tmpfs "$R/run"
install -d -o 1000 -g 1000 -m 700 "$R/run/user/1000"

# As root in the Debian root; and as the user "ada", in her session once it has a bus.
in_root() { chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
bus=""
as_ada() {
  chroot --userspec=1000:1000 "$R" env -i HOME=/home/ada USER=ada LOGNAME=ada \
    PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR=/run/user/1000 \
    DBUS_SESSION_BUS_ADDRESS="$bus" "$@"
}

cp "$out/tls/root.crt" "$R/usr/local/share/ca-certificates/zivuzi-test-root.crt"
in_root update-ca-certificates >/dev/null 2>&1

# The site: the feed of 1.5.0 and a repository, good or signed by another key.
site=$out/site
mkdir -p "$site/zivuzi"
cp "$out/dist/1.5.0/latest.json" "$out/dist/1.5.0/kestrova-zivuzi_1.5.0_amd64.deb"* "$site/zivuzi/"
serve_repository() { ln -sfn "$1" "$site/zivuzi/apt"; }
serve_repository "$out/dist/1.5.0/apt"
requests=$out/requests.log
: >"$requests"
python3 "$here/../windows/feed_server.py" 8443 "$out/tls/localhost.crt" "$out/tls/localhost.key" \
  "$site" "$requests" >"$out/server.out" 2>&1 &
wait_until 10 grep -q ready "$out/server.out" || fail "the HTTPS server did not start"

# ---- apt install ./kestrova-zivuzi_1.4.0_amd64.deb
step "apt install ./${pkg}_1.4.0_amd64.deb"
cp "$out/dist/1.4.0/${pkg}_1.4.0_amd64.deb" "$R/root/"
in_root sh -c "cd /root && apt-get install -y ./${pkg}_1.4.0_amd64.deb" >"$out/apt-install.log" 2>&1 ||
  { cat "$out/apt-install.log" >&2; fail "apt could not install 1.4.0"; }
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.4.0 ] || fail "1.4.0 is not installed"
sources=/etc/apt/sources.list.d/kestrova-zivuzi.sources
grep -qx "URIs: https://localhost:8443/zivuzi/apt" "$R$sources" || fail "no sources entry for the repository"
grep -qx "Signed-By: /usr/share/keyrings/kestrova-zivuzi-archive-keyring.gpg" "$R$sources" ||
  fail "the sources entry does not name the package's key"
[ -s "$R/usr/share/keyrings/kestrova-zivuzi-archive-keyring.gpg" ] || fail "no repository key"
autostart=/etc/xdg/autostart/com.kestrova.zivuzi.desktop
[ -f "$R$autostart" ] || fail "no autostart entry"
desktop-file-validate "$R$autostart" || fail "the autostart entry does not validate"
desktop-file-validate "$R/usr/share/applications/com.kestrova.zivuzi.desktop" ||
  fail "the menu entry does not validate"
[ "$(in_root readlink -f /usr/bin/zivuzi)" = /usr/lib/$pkg/zivuzi ] || fail "zivuzi is not on the PATH"
# In a root where systemd is installed but does not run, the installation makes the service's user
# and leaves its unit disabled (tests/linux-service/ boots one).
[ "$(in_root getent passwd $pkg | cut -d: -f6,7)" = "/var/lib/$pkg:/usr/sbin/nologin" ] ||
  fail "no system user $pkg with the state folder as home and no login shell"
[ "$(in_root systemctl is-enabled $pkg.service 2>&1)" = disabled ] ||
  fail "the installation enabled the unit: $(in_root systemctl is-enabled $pkg.service 2>&1)"
# Desktops list an autostart entry in their start-up settings, where a user turns it off, unless
# it hides itself.
! grep -q "^NoDisplay=" "$R$autostart" || fail "the autostart entry hides itself from start-up settings"
allowed_origin=/etc/apt/apt.conf.d/51kestrova-zivuzi-unattended-upgrades
[ "$(in_root dpkg-query -W -f '${Conffiles}' $pkg | awk 'NF { print $1 }')" = "$allowed_origin" ] ||
  fail "the allowed origin for unattended-upgrades is not the package's conffile"
state=/var/lib/$pkg-package
[ -s "$R$state/${sources##*/}.sha256" ] && [ -s "$R$state/${autostart##*/}.sha256" ] ||
  fail "postinst kept no checksums of what it wrote: $(ls "$R$state" 2>&1)"

# ---- ada's session: a private bus; the program started from its menu entry
start_session() {
  bus=$(as_ada dbus-daemon --session --fork --print-address=1 --nopidfile) ||
    fail "no session bus"
}
tray_item() {
  as_ada gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.ListNames | grep -o "org\.kde\.StatusNotifierItem-[^']*"
}
tray_status_running() {
  local item
  item=$(tray_item) || return 1
  as_ada gdbus call --session --dest "$item" --object-path /MenuBar \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' 2>/dev/null | grep -q "'Running'"
}
# The pids of processes of that name in this namespace.
pids_of() {
  local pid
  for pid in /proc/[0-9]*; do
    [ "$(cat "$pid/comm" 2>/dev/null)" = "$1" ] || continue
    # An ended process waiting for its parent to collect it does not run.
    [ "$(cut -d' ' -f3 "$pid/stat" 2>/dev/null)" = Z ] || echo "${pid#/proc/}"
  done
  return 0
}
# Whether none of the program's processes runs; a function, so that each try of wait_until looks
# again (an argument like "$(pids_of zivuzi)" would be read once, before the first try).
nothing_runs() { test -z "$(pids_of zivuzi)$(pids_of zivuzi-watch)$(pids_of hublet)"; }
launch_from_menu() {
  as_ada gio launch /usr/share/applications/com.kestrova.zivuzi.desktop >"$out/gio-launch.log" 2>&1 ||
    { cat "$out/gio-launch.log" >&2; fail "gio launch failed"; }
  wait_until 30 tray_status_running || fail "the program did not reach \"Running\" with its tray item"
}

step "1.4.0 started from its menu entry in ada's session"
start_session
launch_from_menu
[ -n "$(pids_of zivuzi-watch)" ] || fail "no watcher (zivuzi-watch) binds the server to the program"
[ "$(pids_of zivuzi | wc -l)" = 1 ] || fail "more than one zivuzi runs: $(pids_of zivuzi)"
log=$R$data/zivuzi.log
found="The system's package manager installs v1.5.0 (apt upgrade or the software centre); Zivuzi downloads nothing"
wait_until 60 grep -qF "$found" "$log" || { cat "$log" >&2; fail "1.4.0 did not report 1.5.0"; }
grep -qF "Update available: v1.4.0 → v1.5.0" "$log" || fail "no \"Update available\" line"
# Panels draw the icon that the package installs in the hicolor theme, by its name.
icon_name=$(as_ada gdbus call --session --dest "$(tray_item)" --object-path /StatusNotifierItem \
  --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName)
[ "$icon_name" = "(<'com.kestrova.zivuzi'>,)" ] || fail "the tray item's IconName is $icon_name"
! grep -qF "Waiting for user to trigger update" "$log" || fail "1.4.0 waits for a go-ahead"
grep -q "^GET /zivuzi/latest.json?target=linux&arch=x86_64&current_version=1.4.0 200" "$requests" ||
  fail "1.4.0 did not ask the feed"
! grep -q "\.deb" "$requests" || fail "1.4.0 downloaded the package: $(grep '\.deb' "$requests")"
! ls "$R/tmp" | grep -q updater || fail "1.4.0 made an updater folder"
# ada turns the start at sign-in off in the tray's menu: her own entry hides the package's, and
# no upgrade may turn it back on.
item=$(tray_item)
sign_in_id=$(as_ada gdbus call --session --dest "$item" --object-path /MenuBar \
  --method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []' |
  grep -o "([0-9]*, {'label': <'Start at Sign-in'>" | grep -o "[0-9][0-9]*") ||
  fail "the menu has no Start at Sign-in"
as_ada gdbus call --session --dest "$item" --object-path /MenuBar \
  --method com.canonical.dbusmenu.Event "$sign_in_id" "'clicked'" "<''>" "uint32 0" >/dev/null
users_entry=/home/ada/.config/autostart/com.kestrova.zivuzi.desktop
wait_until 10 grep -qx "Hidden=true" "$R$users_entry" || fail "Start at Sign-in wrote no override"
cp "$R$users_entry" "$out/users-autostart.off"
for pid in $(pids_of zivuzi); do kill -TERM "$pid"; done
wait_until 10 nothing_runs ||
  fail "the program did not end on SIGTERM"

# ---- a repository signed with another key is refused
step "apt update refuses a repository signed with another key"
serve_repository "$out/other-apt"
if in_root apt-get update >"$out/apt-update-other.log" 2>&1; then
  cat "$out/apt-update-other.log" >&2
  fail "apt update accepted a repository signed with another key"
fi
grep -q "NO_PUBKEY\|not signed\|signatures couldn't be verified" "$out/apt-update-other.log" ||
  { cat "$out/apt-update-other.log" >&2; fail "apt update failed for another reason"; }
in_root apt-get upgrade -y >"$out/apt-upgrade-other.log" 2>&1 || true
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.4.0 ] || fail "1.4.0 did not stay"

# ---- the administrator's choices: no start at sign-in, the repository through a mirror
step "the administrator hides the autostart entry and points the sources entry at a mirror"
echo "Hidden=true" >>"$R$autostart"
# The same server under another name: a mirror that the test's certificate also covers.
sed -i "s|^URIs: .*|URIs: https://127.0.0.1:8443/zivuzi/apt|" "$R$sources"
cp "$R$autostart" "$out/autostart.changed"
cp "$R$sources" "$out/sources.changed"

# ---- a paused rollout: Debian 12's apt honours Phased-Update-Percentage from this repository.
# It phases by /etc/machine-id, and not at all in a chroot (which this root is, and a machine is
# not: ischroot is told so) or without a machine id.
step "apt keeps 1.5.0 back while its rollout is paused (Phased-Update-Percentage: 0)"
serve_repository "$out/paused/1.5.0/apt"
printf '%s\n' 5f0c1d2e3a4b59687766554433221100 >"$R/etc/machine-id"
in_root sh -c 'apt-get update && apt-cache policy kestrova-zivuzi &&
  apt-get -o Dir::Bin::ischroot=/bin/false upgrade -y' >"$out/apt-upgrade-paused.log" 2>&1 ||
  { cat "$out/apt-upgrade-paused.log" >&2; fail "apt update && apt upgrade failed"; }
grep -q "1.5.0 500 (phased 0%)" "$out/apt-upgrade-paused.log" ||
  { cat "$out/apt-upgrade-paused.log" >&2; fail "apt does not read the phasing field"; }
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.4.0 ] ||
  { cat "$out/apt-upgrade-paused.log" >&2; fail "apt upgraded to 1.5.0 while its rollout is paused"; }
grep -q "kept back" "$out/apt-upgrade-paused.log" || fail "apt did not say that it kept 1.5.0 back"

# ---- the release's own repository: apt update && apt upgrade installs 1.5.0
step "apt update && apt upgrade from the package's signed sources entry"
serve_repository "$out/dist/1.5.0/apt"
in_root sh -c 'apt-get update && apt-get upgrade -y' >"$out/apt-upgrade.log" 2>&1 ||
  { cat "$out/apt-upgrade.log" >&2; fail "apt update && apt upgrade failed"; }
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.5.0 ] || fail "1.5.0 was not installed"
grep -q "^GET /zivuzi/apt/pool/main/k/kestrova-zivuzi/kestrova-zivuzi_1.5.0_amd64.deb 200" \
  "$requests" || fail "apt did not fetch 1.5.0 from the repository"
cmp -s "$out/autostart.changed" "$R$autostart" ||
  fail "the upgrade undid the administrator's autostart entry: $(cat "$R$autostart")"
cmp -s "$out/sources.changed" "$R$sources" ||
  fail "the upgrade undid the administrator's sources entry: $(cat "$R$sources")"
cmp -s "$out/users-autostart.off" "$R$users_entry" ||
  fail "the upgrade changed ada's start at sign-in: $(cat "$R$users_entry" 2>&1)"

# ---- removal while the program runs
step "apt remove while 1.5.0 runs"
launch_from_menu
program=$(pids_of zivuzi)
server=$(pids_of hublet)
[ -n "$program" ] && [ -n "$server" ] || fail "1.5.0 and its server do not run"
in_root dpkg-query -L $pkg >"$out/files-1.5.0.txt"
in_root apt-get remove -y $pkg >"$out/apt-remove.log" 2>&1 ||
  { cat "$out/apt-remove.log" >&2; fail "apt remove failed"; }
# dpkg keeps a removed package as "config-files" until a purge, with its one conffile.
status=$(in_root dpkg-query -W -f '${db:Status-Status}' $pkg 2>/dev/null || true)
[ "$status" = config-files ] || fail "the package is not removed: $status"
[ -f "$R$allowed_origin" ] || fail "apt remove took the conffile $allowed_origin"
left=""
while read -r path; do
  # Folders shared with other packages (/lib, a link to usr/lib in Debian 12, among them).
  [ -d "$R$path" ] && continue
  [ "$path" != "$allowed_origin" ] || continue
  [ -e "$R$path" ] || [ -L "$R$path" ] && left+=" $path"
done <"$out/files-1.5.0.txt"
[ -z "$left" ] || fail "apt remove left:$left"
for dir in /usr/lib/$pkg /usr/share/$pkg /usr/share/doc/$pkg; do
  [ ! -e "$R$dir" ] || fail "apt remove left $dir"
done
# Both entries, changed by the administrator, are out of use but kept for a reinstallation.
[ ! -e "$R$sources" ] || fail "apt remove left the sources entry in use"
[ ! -e "$R$autostart" ] || fail "apt remove left the autostart entry in use"
[ -f "$R$data/zivuzi.log" ] && [ -f "$R$data/config.json" ] || fail "apt remove took the data folder"
# The running program has lost its files but keeps running until the session ends; the next
# start finds nothing.
kill -0 $program && kill -0 $server || fail "removal ended the running program"
! as_ada sh -c 'command -v zivuzi' >/dev/null || fail "zivuzi is still on the PATH"
! as_ada gio launch /usr/share/applications/com.kestrova.zivuzi.desktop >/dev/null 2>&1 ||
  fail "the menu entry still launches"
step "the session ends: SIGTERM to the program"
kill -TERM $program
wait_until 10 nothing_runs ||
  fail "a server was left running after the session: $(pids_of hublet)"
cp "$R$data/zivuzi.log" "$out/zivuzi.log"
echo "linux-package: removed cleanly; ada's data folder stays: $(ls "$R$data" | tr '\n' ' ')"

# ---- reinstalled, the package brings back the administrator's entries as they were
install_deb() {
  cp "$out/dist/$1/${pkg}_$1_amd64.deb" "$R/root/"
  in_root sh -c "cd /root && apt-get install -y ./${pkg}_$1_amd64.deb" >"$out/apt-install-$1.log" 2>&1 ||
    { cat "$out/apt-install-$1.log" >&2; fail "apt could not install $1"; }
  [ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = "$1" ] || fail "$1 is not installed"
}
step "apt install ./${pkg}_1.5.0_amd64.deb after the removal"
install_deb 1.5.0
cmp -s "$out/autostart.changed" "$R$autostart" || fail "the reinstallation lost the changed autostart entry"
cmp -s "$out/sources.changed" "$R$sources" || fail "the reinstallation lost the changed sources entry"

# ---- apt purge removes everything of the package, the administrator's changes included
purged() {
  in_root apt-get purge -y $pkg >"$out/apt-purge.log" 2>&1 ||
    { cat "$out/apt-purge.log" >&2; fail "apt purge failed"; }
  local status
  status=$(in_root dpkg-query -W -f '${db:Status-Status}' $pkg 2>/dev/null || true)
  case "$status" in "" | not-installed) ;; *) fail "apt purge left the package as $status" ;; esac
  for path in $sources $autostart $allowed_origin $state /var/lib/$pkg /var/log/$pkg /usr/lib/$pkg \
    /usr/share/$pkg; do
    [ ! -e "$R$path" ] && [ ! -L "$R$path" ] || fail "apt purge left $path"
  done
}
step "apt purge"
purged

# ---- after the purge a new installation starts afresh; unattended-upgrades take 1.5.0 from the
# repository, through the package's allowed origin, and a deleted autostart entry stays deleted
step "apt install ./${pkg}_1.4.0_amd64.deb after the purge"
install_deb 1.4.0
grep -qx "URIs: https://localhost:8443/zivuzi/apt" "$R$sources" || fail "no fresh sources entry"
[ -f "$R$autostart" ] && ! grep -q "^Hidden=" "$R$autostart" || fail "no fresh autostart entry"
rm "$R$autostart"
in_root apt-get update >"$out/apt-update-2.log" 2>&1 ||
  { cat "$out/apt-update-2.log" >&2; fail "apt update failed"; }
step "unattended-upgrade --dry-run without the allowed origin leaves 1.4.0"
mv "$R$allowed_origin" "$out/allowed-origin"
in_root unattended-upgrade --dry-run --debug >"$out/unattended-without.log" 2>&1 ||
  { cat "$out/unattended-without.log" >&2; fail "unattended-upgrade --dry-run failed"; }
grep -q "No packages found that can be upgraded unattended" "$out/unattended-without.log" ||
  { cat "$out/unattended-without.log" >&2; fail "unattended-upgrade took $pkg without its allowed origin"; }
mv "$out/allowed-origin" "$R$allowed_origin"
step "unattended-upgrade with the package's allowed origin installs 1.5.0"
in_root unattended-upgrade --debug >"$out/unattended.log" 2>&1 ||
  { cat "$out/unattended.log" >&2; fail "unattended-upgrade failed"; }
grep -q "Allowed origins are:.*origin=Kestrova,label=Kestrova Zivuzi" "$out/unattended.log" &&
  grep -q "Packages that will be upgraded: $pkg$" "$out/unattended.log" ||
  { cat "$out/unattended.log" >&2; fail "unattended-upgrade did not take $pkg by its allowed origin"; }
[ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.5.0 ] ||
  { cat "$out/unattended.log" >&2; fail "unattended-upgrade did not install 1.5.0"; }
[ ! -e "$R$autostart" ] || fail "the upgrade wrote the deleted autostart entry again"
grep -qx "URIs: https://localhost:8443/zivuzi/apt" "$R$sources" || fail "the upgrade lost the sources entry"
step "apt purge after unattended-upgrade"
purged
echo "linux-package: the administrator's entries survived; unattended upgrades took 1.5.0"
