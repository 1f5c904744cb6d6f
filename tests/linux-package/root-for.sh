#!/usr/bin/env bash
# Prints the folder of the cached Debian root (debian-root.sh) that the package's and the
# service's tests share, made first when there is none yet for this package:
#
#   root=$(bash tests/linux-package/root-for.sh PACKAGE.deb)
#
# It holds what the package depends on and recommends (the tests run offline), unattended-upgrades
# (whose run through the package's allowed origin the package's test shows) and systemd as its
# init (the service's test boots it with systemd-nspawn; the package's test only chroots into it,
# where the maintainer scripts must find no running systemd and still work).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
deb=${1:?usage: root-for.sh PACKAGE.deb}
mapfile -t needs < <(dpkg-deb -f "$deb" Depends Recommends |
  sed 's/^[A-Za-z]*: //' | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')
exec bash "$here/debian-root.sh" "${needs[@]}" unattended-upgrades systemd systemd-sysv
