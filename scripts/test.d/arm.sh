#!/usr/bin/env bash
# The ARM packages (arm64 and armhf) as a user meets them, and the code that is different on ARM
# tested there, under qemu-user (tests/arm/). scripts/test runs this; it needs root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Making the Debian roots, the user namespaces they run in and chroot need root.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ZIVUZI_WERROR bash "${BASH_SOURCE[0]}"
fi
started=$SECONDS
bash "$root/tests/arm/run.sh" "$root/build/arm"
echo "-- ARM step took $((SECONDS - started)) s"
