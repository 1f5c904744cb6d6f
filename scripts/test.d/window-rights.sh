#!/usr/bin/env bash
# A tray as a window onto the service for a member of its group and for another user, with real
# user ids (tests/e2e/window-rights.sh). scripts/test runs this after the dev build; it needs root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  exec sudo bash "${BASH_SOURCE[0]}"
fi
started=$SECONDS
bash "$root/tests/e2e/window-rights.sh" "$root/build/dev"
echo "-- window rights step took $((SECONDS - started)) s"
