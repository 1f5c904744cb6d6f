#!/usr/bin/env bash
# The Linux package as a user meets it: releases 1.4.0 and 1.5.0 made with the release tool
# (--linux-only, throw-away keys), then installed, used, upgraded through apt and removed in a
# throw-away Debian root (tests/linux-package/). scripts/test runs this; it needs root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Making the Debian root, chroot and mounts need root, as scripts/setup does for apt.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ZIVUZI_WERROR bash "${BASH_SOURCE[0]}"
fi
started=$SECONDS
bash "$root/tests/linux-package/run.sh" "$root/build/linux-package"
echo "-- Linux package step took $((SECONDS - started)) s"
