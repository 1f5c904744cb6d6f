#!/usr/bin/env bash
# Runs inside scripts/emulate --private-network ARCH (run.sh starts it), where programs of ARCH
# start under qemu-user:
#   in-emulation.sh units ARCH ROOT BUILD OUT NAME...
#     runs the unit test programs BUILD/tests/NAME_tests, side by side, with the libraries of the
#     Debian root ROOT (read-only), leaving out only what qemu-user cannot show
#     (tests/arm/qemu-limits.txt); each program's output goes to OUT/NAME.log.
#   in-emulation.sh install ARCH MERGED DIST OUT TLS
#     in MERGED, a fresh overlay of the Debian root (mounted by run.sh outside the user namespace:
#     dpkg renames folders, which an overlay made inside one refuses), serves the release folder
#     DIST over HTTPS on localhost:8443 with the certificate in TLS, and has apt install the
#     package from its signed repository there; then the installed program names its
#     architecture, and its service role, started directly as the package's system user (as the
#     unit would start it, without systemd), starts the development server, which answers on
#     port 9876.
# Everything started here ends with the namespace.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=$1 arch=$2 lower=$3
shift 3
pkg=kestrova-zivuzi
declare -A feed_arch=([arm64]=aarch64 [armhf]=armv7)

fail() {
  echo "arm: $arch: FAILED: $*" >&2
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

mount --make-rprivate /

if [ "$mode" = units ]; then
  build=$1 out=$2
  shift 2
  # qemu-user looks up every absolute path in its prefix first, and takes the prefix's whenever it
  # exists there: the whole root as the prefix would hide this machine's /proc behind the root's
  # empty one. The prefix holds only what programs of ARCH load: the root's /usr (read-only, the
  # cached root stays as it was made), /lib through its link and the loader's cache.
  prefix=$out/prefix
  rm -rf "$prefix"
  mkdir -p "$prefix/usr" "$prefix/etc"
  mount --bind "$lower/usr" "$prefix/usr"
  mount -o remount,bind,ro "$prefix/usr"
  ln -s usr/lib "$prefix/lib"
  touch "$prefix/etc/ld.so.cache"
  mount --bind "$lower/etc/ld.so.cache" "$prefix/etc/ld.so.cache"
  export QEMU_LD_PREFIX=$prefix
  skipped=$(sed 's/#.*//' "$here/qemu-limits.txt" | awk 'NF { print $1 }' | paste -sd:)
  export ZIVUZI_GTEST_FILTER="-$skipped"
  run_one() {
    local name=$1 out=$2 build=$3 started=$SECONDS status=0
    # Each program has a temporary folder of its own, as scripts/test gives each run.
    local tmp
    tmp=$(mktemp -d)
    TMPDIR=$tmp "$build/tests/${name}_tests" --gtest_filter="$ZIVUZI_GTEST_FILTER" \
      >"$out/$name.log" 2>&1 || status=$?
    rm -rf "$tmp"
    local summary
    summary=$(grep -E '^\[  PASSED  \] [0-9]+ test' "$out/$name.log" | grep -oE '[0-9]+' | head -1)
    echo "$name ${summary:-0} $status $((SECONDS - started))"
  }
  export -f run_one
  printf '%s\n' "$@" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" "$2" "$3"' _ {} "$out" "$build" \
    >"$out/units.txt"
  passed=0 failed=0
  while read -r name count status seconds; do
    if [ "$status" = 0 ]; then
      passed=$((passed + count))
      echo "arm: $arch: ${name}_tests: $count passed under qemu-user ($seconds s)"
    else
      failed=$((failed + 1))
      echo "arm: $arch: ${name}_tests FAILED (status $status):" >&2
      grep -E '^\[  FAILED  \]|Failure$|^qemu:' -A4 "$out/$name.log" | head -60 >&2
    fi
  done < <(sort "$out/units.txt")
  echo "arm: $arch: unit tests under qemu-user: $passed passed, $failed failed programs," \
    "$(awk -F: '{ print NF }' <<<"${skipped}") left to the native run (qemu-limits.txt)"
  ((failed == 0))
  exit
fi

[ "$mode" = install ] || fail "unknown mode $mode"
dist=$1 out=$2 tls=$3
R=$lower
mount -t proc proc "$R/proc"
mount --rbind /dev "$R/dev"
mount -t tmpfs tmpfs "$R/tmp"
mount -t tmpfs tmpfs "$R/run"
in_root() { chroot "$R" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# The repository over HTTPS, as it is published; apt trusts the test's root for localhost only.
site=$out/site
rm -rf "$site"
mkdir -p "$site/zivuzi"
ln -s "$dist/apt" "$site/zivuzi/apt"
requests=$out/requests.log
: >"$requests"
python3 "$here/../windows/feed_server.py" 8443 "$tls/localhost.crt" "$tls/localhost.key" \
  "$site" "$requests" >"$out/server.out" 2>&1 &
wait_until 10 grep -qs ready "$out/server.out" || fail "the HTTPS server did not start"
cp "$tls/root.crt" "$R/usr/local/share/ca-certificates/zivuzi-test-root.crt"
echo 'Acquire::https::localhost::CAInfo "/usr/local/share/ca-certificates/zivuzi-test-root.crt";' \
  >"$R/etc/apt/apt.conf.d/99zivuzi-test-root"

# The machine learns of the repository as its administrator would: the package's own sources
# entry and key, taken from the release (docs/release.md).
deb=$dist/${pkg}_1.4.0_$arch.deb
setup=$out/setup
rm -rf "$setup"
dpkg-deb -x "$deb" "$setup"
install -D -m 644 "$setup/usr/share/keyrings/kestrova-zivuzi-archive-keyring.gpg" \
  "$R/etc/apt/keyrings/kestrova-zivuzi-setup.gpg"
sed 's|^Signed-By: .*|Signed-By: /etc/apt/keyrings/kestrova-zivuzi-setup.gpg|' \
  "$setup/usr/share/$pkg/kestrova-zivuzi.sources" >"$R/etc/apt/sources.list.d/kestrova-zivuzi-setup.sources"
grep -qx "Architectures: $arch" "$R/etc/apt/sources.list.d/kestrova-zivuzi-setup.sources" ||
  fail "the package's sources entry does not name $arch"

echo "-- $arch: apt update && apt install $pkg"
in_root apt-get update >"$out/apt-update.log" 2>&1 ||
  { cat "$out/apt-update.log" >&2; fail "apt update failed"; }
grep -q "^GET /zivuzi/apt/dists/stable/InRelease 200" "$requests" || fail "apt did not read the signed Release"
grep -q "^GET /zivuzi/apt/dists/stable/main/binary-$arch/Packages[.a-z]* 200" "$requests" ||
  fail "apt did not read the $arch index: $(cat "$requests")"
! grep "binary-" "$requests" | grep -qv "binary-$arch/" || fail "apt read another architecture's index"
in_root apt-get install -y $pkg >"$out/apt-install.log" 2>&1 ||
  { cat "$out/apt-install.log" >&2; fail "apt could not install $pkg"; }
grep -q "^GET /zivuzi/apt/pool/main/k/$pkg/${pkg}_1.4.0_$arch.deb 200" "$requests" ||
  fail "apt did not fetch the $arch package from the repository"
[ "$(in_root dpkg-query -W -f '${Version} ${Architecture} ${db:Status-Status}' $pkg)" = "1.4.0 $arch installed" ] ||
  fail "the package is not installed: $(in_root dpkg-query -W -f '${Version} ${Architecture} ${db:Status-Status}' $pkg)"
# Each dependency is a Debian package of this architecture (or of all), configured.
while read -r dependency; do
  state=$(in_root dpkg-query -W -f '${Architecture} ${db:Status-Status}' "$dependency" 2>/dev/null || true)
  [ "$state" = "$arch installed" ] || [ "$state" = "all installed" ] ||
    fail "the dependency $dependency is not installed for $arch: $state"
done < <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')

version=$(in_root zivuzi --version)
[ "$version" = "Kestrova Zivuzi 1.4.0 (linux-${feed_arch[$arch]}, deb)" ] ||
  fail "zivuzi --version says '$version'"
echo "arm: $arch: zivuzi --version: $version"

# From now on the package's own entry alone keeps the machine current: it finds this
# architecture's index in the repository.
rm "$R/etc/apt/sources.list.d/kestrova-zivuzi-setup.sources" "$R/etc/apt/keyrings/kestrova-zivuzi-setup.gpg"
grep -qx "Architectures: $arch" "$R/etc/apt/sources.list.d/kestrova-zivuzi.sources" ||
  fail "the installed sources entry does not name $arch"
in_root sh -c "apt-get update && apt-cache policy $pkg" >"$out/apt-policy.log" 2>&1 ||
  { cat "$out/apt-policy.log" >&2; fail "apt update with the package's own entry failed"; }
grep -q "https://localhost:8443/zivuzi/apt stable/main $arch Packages" "$out/apt-policy.log" ||
  { cat "$out/apt-policy.log" >&2; fail "apt does not find the $arch package through the package's own entry"; }
echo "arm: $arch: apt installed 1.4.0 from the signed repository; its own sources entry finds $arch"

# ---- the service role, as the unit runs it but without systemd: the package's user, the folders
# systemd would make for it (StateDirectory, LogsDirectory, RuntimeDirectory) and their variables.
user=kestrova-zivuzi
in_root getent passwd $user >/dev/null || fail "the package made no system user $user"
for folder in /var/lib/$user /var/log/$user /run/$user; do
  in_root install -d -o $user -g $user -m 0750 "$folder"
done
in_root chmod 0755 /run/$user
chroot --userspec=$user:$user "$R" env -i PATH=/usr/bin:/bin HOME=/var/lib/$user \
  STATE_DIRECTORY=/var/lib/$user LOGS_DIRECTORY=/var/log/$user RUNTIME_DIRECTORY=/run/$user \
  /usr/bin/zivuzi --service >"$out/service.out" 2>&1 &
service=$!
answers() { curl -sf -o /dev/null --max-time 2 http://127.0.0.1:9876/api/auth/status; }
wait_until 60 answers || {
  cat "$out/service.out" "$R/var/log/$user/zivuzi.log" >&2 2>/dev/null
  fail "the service role's server does not answer on port 9876"
}
server_user=""
for pid in /proc/[0-9]*; do
  [ "$(cat "$pid/comm" 2>/dev/null)" = hublet ] || continue
  server_user=$(in_root getent passwd "$(stat -c %u "$pid")" | cut -d: -f1)
done
[ "$server_user" = $user ] || fail "the server runs as '$server_user', not as $user"
grep -q "Kestrova Zivuzi 1.4.0 (linux-${feed_arch[$arch]}, deb) started" "$R/var/log/$user/zivuzi.log" ||
  fail "the service's log does not start with its platform: $(head -3 "$R/var/log/$user/zivuzi.log")"
# Ended: gone, or a zombie waiting for this shell.
ended() { [ ! -e "/proc/$1" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]; }
kill -TERM "$service"
wait_until 15 ended "$service" || fail "the service role did not end on SIGTERM"
wait "$service" || true
wait_until 10 sh -c '! curl -sf -o /dev/null --max-time 1 http://127.0.0.1:9876/api/auth/status' ||
  fail "the server outlived the service role"
echo "arm: $arch: the service role as $user started the server; it answered on port 9876"
