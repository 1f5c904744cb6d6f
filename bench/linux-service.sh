#!/usr/bin/env bash
# Unattended mode in a booted Debian root: how soon after a boot the service reads "Running", and
# how long the bridge is offline while apt upgrades the package under the running service.
#
#   bench/linux-service.sh [BOOTS] [UPGRADES]      as root; 5 boots and 3 upgrades unless given
#
# It uses the service test's harness (tests/linux-service/run.sh: the shared releases, the cached
# Debian root, a fresh overlay) and measures inside it:
# - boot to "Running": from the start of systemd-nspawn to the first moment the service's status
#   line (STATUS=) reads "Running", polled as fast as systemctl answers (a few milliseconds a
#   poll); and that moment minus the moment its server listens (the development server appends
#   that moment to HUBLET_LISTENING_STAMP, on the machine's steady clock), the service's own part;
# - the upgrade's offline time: while "apt-get upgrade" installs 1.5.0 over 1.4.0, a prober asks
#   the server every 20 ms (each request with a limit of 200 ms); the longest time between two
#   answers is the gap. 1.4.0 is put back with dpkg between rounds.
# It prints each run and the median and maximum of each figure; it fails on no figure.
set -euo pipefail
if [ -z "${ZIVUZI_BENCH_INSIDE:-}" ]; then
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  [ "$(id -u)" -eq 0 ] || exec sudo bash "${BASH_SOURCE[0]}" "$@"
  ZIVUZI_BENCH_INSIDE=1 ZIVUZI_BENCH_BOOTS=${1:-5} ZIVUZI_BENCH_UPGRADES=${2:-3} \
    exec bash "$root/tests/linux-service/run.sh" "$root/build/bench-linux-service" \
    "$root/bench/linux-service.sh"
fi

# Inside run.sh's namespace: DEBIAN_ROOT OUT RELEASES.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/linux-service" && pwd)
lower=$1 out=$2 releases=$3
R=$out/overlay/merged
# shellcheck source=../tests/linux-service/lib.sh
source "$here/lib.sh"
trap 'stop_repository; end_root' EXIT
boots=$ZIVUZI_BENCH_BOOTS upgrades=$ZIVUZI_BENCH_UPGRADES

# The steady clock (which the server's stamp uses) against the wall clock, read once.
read -r mono_ns wall_ns < <(python3 -c 'import time; print(time.monotonic_ns(), time.time_ns())')
wall_of_mono() { echo $(($1 + wall_ns - mono_ns)); }
ns() { date +%s%N; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f", n / 1e6 }'; }
# The median and maximum of numbers, one a line (milliseconds).
summary() {
  sort -n | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "median %.1f ms, max %.1f ms", m, v[NR] }'
}

prepare_root "$lower"
boot
in_root sh -c "cd /root && apt-get install -y ./${pkg}_1.4.0_amd64.deb" >"$out/apt-install.log" 2>&1 ||
  { cat "$out/apt-install.log" >&2; fail "apt could not install 1.4.0"; }
stamp=/run/$pkg/listening
in_root mkdir -p /etc/systemd/system/$unit.d
printf '[Service]\nEnvironment=HUBLET_LISTENING_STAMP=%s\n' "$stamp" >"$R/etc/systemd/system/$unit.d/bench.conf"
in_root systemctl enable --now $unit >/dev/null 2>&1 || { journal >&2; fail "the service did not start"; }
wait_until 30 service_running || fail "the service does not run"

echo "boot to \"Running\" ($boots boots)"
: >"$out/boot.txt"
: >"$out/own.txt"
for i in $(seq "$boots"); do
  poweroff
  started=$(ns)
  boot
  until [ "$(service_status 2>/dev/null)" = Running ]; do
    (($(ns) - started < 60000000000)) || fail "no \"Running\" within 60 s of the boot"
  done
  running=$(ns)
  listening=$(wall_of_mono "$(in_root tail -1 "$stamp")")
  echo "$(ms $((running - started)))" >>"$out/boot.txt"
  echo "$(ms $((running - listening)))" >>"$out/own.txt"
  printf '  boot %d: "Running" %s ms after the start, %s ms after the server listened\n' "$i" \
    "$(ms $((running - started)))" "$(ms $((running - listening)))"
done

echo "offline during apt-get upgrade 1.4.0 -> 1.5.0 ($upgrades upgrades)"
serve_repository 1.5.0
in_root apt-get update >"$out/apt-update.log" 2>&1 || { cat "$out/apt-update.log" >&2; fail "apt update"; }
: >"$out/gap.txt"
for i in $(seq "$upgrades"); do
  if [ "$(in_root dpkg-query -W -f '${Version}' $pkg)" != 1.4.0 ]; then
    in_root dpkg -i "/root/${pkg}_1.4.0_amd64.deb" >"$out/downgrade.log" 2>&1 ||
      { cat "$out/downgrade.log" >&2; fail "dpkg could not put 1.4.0 back"; }
    # apt trusts its cache while dpkg's status file keeps its size and second of change, as it
    # does when only "1.5.0" became "1.4.0" a moment ago.
    in_root rm -f /var/cache/apt/pkgcache.bin /var/cache/apt/srcpkgcache.bin
  fi
  wait_until 30 service_running || fail "the service does not run with 1.4.0"
  in_root_network python3 - "$out/probe-$i.txt" <<'PROBE' &
import socket, sys, time
out = open(sys.argv[1], "w")
while True:
    try:
        with socket.create_connection(("127.0.0.1", 9876), timeout=0.2) as s:
            s.settimeout(0.2)
            s.sendall(b"GET /api/auth/status HTTP/1.0\r\nHost: localhost\r\n\r\n")
            ok = s.recv(12).startswith(b"HTTP/1.")
    except OSError:
        ok = False
    out.write("%d %d\n" % (time.monotonic_ns(), ok))
    out.flush()
    time.sleep(0.02)
PROBE
  prober=$!
  wait_until 10 test -s "$out/probe-$i.txt" || fail "the prober did not start"
  in_root apt-get upgrade -y >"$out/apt-upgrade-$i.log" 2>&1 ||
    { cat "$out/apt-upgrade-$i.log" >&2; fail "apt upgrade failed"; }
  [ "$(in_root dpkg-query -W -f '${Version}' $pkg)" = 1.5.0 ] || fail "1.5.0 was not installed"
  wait_until 30 service_running || fail "the service does not run with 1.5.0"
  # The prober's own record closes the gap with an answer.
  wait_until 5 eval '[ "$(tail -1 "$out/probe-$i.txt" | cut -d" " -f2)" = 1 ]' ||
    fail "the prober saw no answer after the upgrade"
  kill "$prober"
  wait "$prober" 2>/dev/null || true
  gap=$(awk '$2 == 1 { if (last && $1 - last > gap) gap = $1 - last; last = $1 }
    END { printf "%.1f", gap / 1e6 }' "$out/probe-$i.txt")
  echo "$gap" >>"$out/gap.txt"
  printf '  upgrade %d: the longest time without an answer %s ms\n' "$i" "$gap"
done
stop_repository

echo "summary"
echo "  boot to \"Running\":              $(summary <"$out/boot.txt")"
echo "  \"Running\" minus listening:       $(summary <"$out/own.txt")"
echo "  offline during the upgrade:       $(summary <"$out/gap.txt")"
poweroff
