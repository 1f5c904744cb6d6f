#!/usr/bin/env bash
# The bridge as a Windows service under Wine: from the prefix's start (as a machine's boot, with
# nobody signed in) to the service's server answering and to `zivuzi.exe --status` reading
# "Running", against the prefix's own start (its first command done) measured in the same round.
#   bench/windows_service_start.sh RELEASES [ROUNDS]
# RELEASES is what tests/windows/releases.sh made (its 1.5.0 MSI is installed with UNATTENDED=1).
# Run it in a private network namespace (the server binds port 9876):
#   unshare -rn bash -c 'ip link set lo up; bash bench/windows_service_start.sh build/windows/releases'
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
releases=$(cd "${1:?usage: windows_service_start.sh RELEASES [ROUNDS]}" && pwd)
rounds=${2:-5}
source tests/windows/steps.sh
source tests/windows/lib.sh
new_prefix
# The session that made the prefix keeps new services to itself (tests/windows/service.sh).
wineserver -w

now_ms() { echo $(($(date +%s%N) / 1000000)); }
answers() { curl -sf --max-time 2 http://127.0.0.1:9876/api/auth/status >/dev/null; }
says_running() {
  [ "$(wine "$WINEPREFIX/drive_c/Program Files/Kestrova Zivuzi/zivuzi.exe" --status 2>/dev/null |
    tr -d '\r')" = Running ]
}

msi=$releases/dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64.msi
printf '%s' "msiexec.exe /i \"$(winepath -w "$msi")\" /qn UNATTENDED=1" >"$work/exact.txt"
wine "$probe" run "$(winepath -w "$work/exact.txt")" >/dev/null 2>&1 || {
  echo "the MSI could not be installed" >&2
  exit 1
}
wait_for 60 answers || { echo "the service's server does not answer" >&2; exit 1; }

printf '%-6s %12s %14s %16s\n' round "prefix (ms)" "answers (ms)" "Running (ms)"
best_prefix='' best_answer='' best_running=''
for round in $(seq "$rounds"); do
  wineserver -k
  wait_for 30 gone hublet.exe || { echo "the server outlived the prefix" >&2; exit 1; }
  start=$(now_ms)
  wineserver -p
  wine cmd /c exit 0 >/dev/null 2>&1 || true
  prefix=$(($(now_ms) - start))
  wait_for 60 answers || { echo "round $round: no server answered" >&2; exit 1; }
  answer=$(($(now_ms) - start))
  wait_for 60 says_running || { echo "round $round: --status never read Running" >&2; exit 1; }
  running=$(($(now_ms) - start))
  printf '%-6s %12s %14s %16s\n' "$round" "$prefix" "$answer" "$running"
  [ -n "$best_prefix" ] && [ "$best_prefix" -le "$prefix" ] || best_prefix=$prefix
  [ -n "$best_answer" ] && [ "$best_answer" -le "$answer" ] || best_answer=$answer
  [ -n "$best_running" ] && [ "$best_running" -le "$running" ] || best_running=$running
done
echo "best: prefix ${best_prefix} ms, answers ${best_answer} ms, Running ${best_running} ms"
awk -v a="$best_answer" -v r="$best_running" -v p="$best_prefix" 'BEGIN {
  printf "ratios: answers / prefix %.2f, Running / prefix %.2f, Running - answers %d ms\n", a / p, r / p, r - a }'
