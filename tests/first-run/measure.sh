#!/usr/bin/env bash
# The README's first command as a newcomer meets it: a clean Debian bookworm root (apt and
# nothing else), this tree copied into it, and `scripts/run` as root there, timed until the
# program says that the server runs. Then a second start and `zivuzi --version` beside the running
# copy, and the packages the run installed are checked against the test and release tools,
# which it must not install. Prints what scripts/run printed and the figures.
#
#   sudo bash tests/first-run/measure.sh
#
# Needs root (mmdebstrap, chroot), Debian's package mirrors as this machine's apt uses them, and
# port 9876 free on this machine (the root shares its network so that apt can reach the mirror).
# Not part of scripts/test: it downloads a few hundred megabytes each time.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tree=$(cd "$here/../.." && pwd)
[ "$(id -u)" -eq 0 ] || exec sudo bash "${BASH_SOURCE[0]}" "$@"
command -v mmdebstrap >/dev/null || bash "$tree/scripts/setup" linux-package

work=$(mktemp -d /var/tmp/zivuzi-first-run.XXXXXX)
root="$work/root"
cleanup() {
  pkill -KILL -f "^$root/" 2>/dev/null || true
  for m in dev/pts dev proc sys tmp run; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "first-run: making a clean bookworm root" >&2
mmdebstrap --quiet --mode=root --variant=apt --include=ca-certificates bookworm "$root" >&2
# The machine's own package sources, as a fresh machine has them.
cp -a /etc/apt/sources.list* "$root/etc/apt/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/src"
(cd "$tree" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -xf - -C "$root/src"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"

in_root() { chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

before=$(in_root dpkg-query -W -f='${Package}\n' | sort)
out="$work/run.out"
started=$(date +%s.%N)
in_root bash -c 'cd /src && exec bash scripts/run' >"$out" 2>&1 &
run_pid=$!
running=
for _ in $(seq 1800); do
  if grep -q '^Running: http://localhost:9876$' "$out"; then
    running=$(date +%s.%N)
    break
  fi
  kill -0 "$run_pid" 2>/dev/null || break
  sleep 0.5
done
[ -n "$running" ] || {
  tail -40 "$out"
  echo "first-run: the program never said that the server runs" >&2
  exit 1
}

# A second start beside the running copy hands over and says so; --version starts nothing.
bus=$(sed -n 's/^Session bus: //p' "$out" | head -1)
second=$(in_root env DBUS_SESSION_BUS_ADDRESS="$bus" /src/build/release/zivuzi 2>&1 || true)
version=$(in_root /src/build/release/zivuzi --version 2>&1)
servers=$(pgrep -c -f "^$root/src/build/release/hublet|^/src/build/release/hublet" || true)
kill -TERM "$run_pid" 2>/dev/null || true
pkill -TERM -f "/src/build/release/zivuzi" 2>/dev/null || true
wait "$run_pid" 2>/dev/null || true

after=$(in_root dpkg-query -W -f='${Package}\n' | sort)
added=$(comm -13 <(echo "$before") <(echo "$after"))
forbidden=$(echo "$added" | grep -E '^(wine|wine64|g\+\+-mingw-w64.*|gcc-mingw-w64.*|mingw-w64.*|nsis|wixl|mmdebstrap|lintian)$' || true)

echo "== what scripts/run printed (the build's progress lines left out)"
grep -v '^\[[0-9]*/[0-9]*\]' "$out" | grep -v '^\(Selecting\|Preparing\|Unpacking\|Setting up\|Processing\|(Reading\)' || true
echo "== a second start said"
echo "$second"
echo "== zivuzi --version said"
echo "$version"
echo "== figures"
echo "seconds from scripts/run to \"Running\": $(python3 -c "print(round($running - $started))")"
echo "packages installed: $(echo "$added" | sed '/^$/d' | wc -l)"
echo "servers running beside the copy after --version: $servers"
echo "test or release tools installed: ${forbidden:-none}"
[ -z "$forbidden" ] && [ "$servers" = 1 ]
