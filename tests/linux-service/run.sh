#!/usr/bin/env bash
# Unattended mode on Linux, in a Debian root booted with systemd as its first process:
#   run.sh OUT [SCRIPT]
# 1. The releases 1.4.0 and 1.5.0 that the package's test made (tests/linux-package/releases.sh
#    makes them only when the sources changed since), a test root of trust for the package
#    repository's HTTPS, and the tests' tray host.
# 2. The cached Debian root that the package's test uses too (with systemd), a fresh overlay of it,
#    and in a private mount and process namespace (nothing outlives the run) SCRIPT
#    (booted.sh unless given; bench/linux-service.sh measures) boots it with systemd-nspawn and
#    walks the service's life there.
# Exits non-zero on the first failed check. OUT keeps the logs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
here=$root/tests/linux-service
out=${1:?usage: run.sh OUT [SCRIPT]}
script=${2:-$here/booted.sh}
releases=${ZIVUZI_RELEASES:-$root/build/linux-package/releases}
cd "$root"

fail() {
  echo "linux-service: $*" >&2
  exit 1
}

bash tests/linux-package/releases.sh "$releases" || fail "the releases (above)"
rm -rf "$out"
mkdir -p "$out/tls"
out=$(cd "$out" && pwd)

tls=$out/tls
bash "$root/tests/linux-package/localhost-tls.sh" "$tls" || fail "the test certificates"

# The tray host of the end-to-end tests, for a desktop user's session in the root.
read -r -a gio < <(pkg-config --cflags --libs gio-2.0)
g++ -std=c++23 -O1 -o "$out/tray_host" tests/support/tray_host.cpp "${gio[@]}" ||
  fail "the tray host did not build"

debian_root=$(bash tests/linux-package/root-for.sh "$releases/dist/1.4.0/kestrova-zivuzi_1.4.0_amd64.deb")

echo "-- $(basename "$script"): the service in a booted Debian root ($debian_root)"
status=0
releases=$releases unshare --mount --pid --fork --kill-child --mount-proc \
  bash "$script" "$debian_root" "$out" "$releases" || status=$?
mountpoint -q "$out/overlay/merged" || rm -rf "$out/overlay"
((status == 0)) || fail "the booted root's run failed (above; logs in $out)"
