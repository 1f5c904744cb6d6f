#!/usr/bin/env bash
# Prints the folder of a cached Debian root (bookworm, apt and the given packages, a user "ada",
# no package sources of its own), making it first when this set of packages has none yet:
#
#   root=$(bash tests/linux-package/debian-root.sh PACKAGE...)
#
# The root lives under /var/cache/zivuzi/debian-root/, keyed by the suite, this script's recipe
# version and the package list, and is never changed after it is made: each test run works on a
# fresh overlay of it. Making one takes about a minute and needs Debian's package mirrors; later
# runs find it at once. Needs root (mmdebstrap in root mode, chroot).
set -euo pipefail
suite=bookworm
recipe=1  # raise when the recipe below changes
cache=${ZIVUZI_DEBIAN_ROOT_CACHE:-/var/cache/zivuzi/debian-root}

mapfile -t packages < <(printf '%s\n' ca-certificates dbus libglib2.0-bin passwd "$@" | sort -u)
key=$(printf '%s\n' "$suite" "$recipe" "${packages[@]}" | sha256sum | cut -c1-16)
root="$cache/$suite-$key"
if [ -f "$root/.complete" ]; then
  echo "$root"
  exit 0
fi

mkdir -p "$cache"
# One maker at a time; a second caller waits and then finds the root made.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$root/.complete" ]; then
  echo "debian-root: making $suite with ${packages[*]} (about a minute)" >&2
  rm -rf "$root" "$root.partial"
  include=$(
    IFS=,
    echo "${packages[*]}"
  )
  # The root is offline in the tests: its mirror entry is dropped once the packages are in, and
  # localhost must resolve for the local package repository.
  mmdebstrap --quiet --mode=root --variant=apt --include="$include" \
    --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
    --customize-hook='rm -rf "$1"/var/lib/apt/lists/*' \
    --customize-hook='printf "127.0.0.1 localhost\n::1 localhost ip6-localhost\n" >"$1"/etc/hosts' \
    --customize-hook='chroot "$1" useradd --create-home --uid 1000 --shell /bin/bash ada' \
    "$suite" "$root.partial" >&2
  touch "$root.partial/.complete"
  mv "$root.partial" "$root"
fi
echo "$root"
