#!/usr/bin/env bash
# The Debian version of a release keeps the semantic-version order: every pair of versions below,
# listed in semantic-version order (pre-release identifiers compared one by one, numbers as
# numbers and below words, words as text, fewer identifiers first; build metadata breaking ties
# as the release tool does), converted by packaging/linux/debian-version, must compare the same
# way with dpkg --compare-versions. Needs dpkg only; run.sh runs it first.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
convert=$root/packaging/linux/debian-version
failures=0
fail() {
  echo "debian-version: FAILED: $*" >&2
  failures=$((failures + 1))
}

ascending=(
  1.4.0
  1.5.0-0.3.7       # a number below any word
  1.5.0-1
  1.5.0-1.1         # more identifiers after equal ones
  1.5.0-alpha
  1.5.0-alpha.1     # the word alone, then with a dot, then with a hyphen
  1.5.0-alpha.1.1
  1.5.0-alpha.2
  1.5.0-alpha.beta
  1.5.0-alpha-2     # "alpha-2" is one identifier, above "alpha" and whatever follows its dot
  1.5.0-alpha-2.1
  1.5.0-alpha-3
  1.5.0-alpha-b
  1.5.0-beta
  1.5.0-beta.2
  1.5.0-beta.11     # numbers as numbers
  1.5.0-pre-release
  1.5.0-pre-release.2
  1.5.0-rc.1
  1.5.0-rc.1+build.2  # build metadata above its absence
  1.5.0-rc.1+build-3
  1.5.0-rc.1-fix    # "1-fix" is a word: above the number 1
  1.5.0-rc.2
  1.5.0-rc.10
  1.5.0
  1.5.0+build.1
  1.5.0+build-1
  1.5.1-rc.1
  1.5.1
  1.10.0-alpha
  1.10.0
  2.0.0
)

debian=()
for v in "${ascending[@]}"; do
  d=$("$convert" "$v") || { fail "$v was refused"; continue; }
  dpkg --validate-version "$d" 2>/dev/null || fail "$v became $d, not a valid Debian version"
  case "$d" in *-*) fail "$v became $d: a hyphen starts a Debian revision" ;; esac
  debian+=("$v=$d")
done
# Debian's order is total, so neighbours in order put the whole list in order.
for ((i = 1; i < ${#debian[@]}; i++)); do
  low=${debian[i - 1]} high=${debian[i]}
  dpkg --compare-versions "${low#*=}" lt "${high#*=}" ||
    fail "${low%%=*} < ${high%%=*}, but Debian orders ${low#*=} >= ${high#*=}"
done

# The forms that docs/release.md shows.
while read -r semver expected; do
  [ "$("$convert" "$semver")" = "$expected" ] || fail "$semver became $("$convert" "$semver"), not $expected"
done <<'TABLE'
1.5.0 1.5.0
1.5.0-rc.1 1.5.0~rc.1
1.5.0-alpha-2 1.5.0~alpha.+2
1.5.0+build-7 1.5.0+build.+7
TABLE

# What is not a semantic version is refused, not guessed at.
for bad in 1.5 1.5.0-rc..1 1.5.0- 1.5.0+ v1.5.0 "1.5.0 rc" 01.5.0; do
  if out=$("$convert" "$bad" 2>/dev/null); then fail "'$bad' was taken as $out"; fi
done

((failures == 0)) || exit 1
echo "debian-version: ${#ascending[@]} versions keep their order in Debian"
