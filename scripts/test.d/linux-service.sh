#!/usr/bin/env bash
# Unattended mode on Linux: the package's service in a Debian root booted with systemd
# (tests/linux-service/), installed from the releases that the package's step made. scripts/test
# runs this after linux-package.sh; it needs root.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# Booting the Debian root, its namespaces and mounts need root, as scripts/setup does for apt.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=ZIVUZI_WERROR bash "${BASH_SOURCE[0]}"
fi
started=$SECONDS
bash "$root/tests/linux-service/run.sh" "$root/build/linux-service"
echo "-- Linux service step took $((SECONDS - started)) s"
