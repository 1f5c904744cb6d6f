#!/usr/bin/env bash
# The Windows program: cross build with MinGW-w64, then its unit tests and its end-to-end run
# under Wine, in a private Wine prefix and a private network namespace. Exits non-zero when any
# of it fails. scripts/test runs this after the Linux tests.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
werror=${ZIVUZI_WERROR:-OFF}
jobs=$(nproc)
started=$SECONDS

echo "-- MinGW libraries"
deps=$(bash scripts/windows-deps)

echo "-- Windows build (windows)"
cmake --preset windows -DZIVUZI_WERROR="$werror" -DZIVUZI_WINDOWS_DEPS="$deps" >/dev/null
cmake --build --preset windows -j "$jobs"

echo "-- releases 1.4.0 and 1.5.0 with the release tool (throw-away keys)"
releases=$root/build/windows/releases
bash tests/windows/releases.sh "$releases"

echo "-- Windows tests under Wine"
# A private loopback: the end-to-end run binds port 9876, and the test servers must not meet
# anything else on this machine.
ZIVUZI_TEST_RELEASES=$releases unshare -rn bash -c \
  'ip link set lo up 2>/dev/null || true; exec bash tests/windows/run-under-wine.sh'

echo "-- Windows step took $((SECONDS - started)) s"
