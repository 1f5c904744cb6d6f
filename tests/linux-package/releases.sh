#!/usr/bin/env bash
# Makes the test releases 1.4.0 and 1.5.0 for Linux with the release tool, once per source tree:
#   releases.sh OUT
# OUT/keys holds throw-away keys (minisign for the feed, OpenPGP "release" for the repository and
# "other", which apt must refuse), OUT/dist/VERSION the release folders (--linux-only, the
# development server, a feed and an apt repository on https://localhost:8443/zivuzi/ compiled
# in). The release tool runs lintian, desktop-file-validate and appstreamcli validate itself.
# OUT/releases.key names the sources they were made from: when it still matches, nothing is made
# again, so that the package's tests and the service's tests share one pair of releases.
# Exits non-zero when a release fails or lacks one of its files.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: releases.sh OUT}
cd "$root"
werror=${ZIVUZI_WERROR:-OFF}

fail() {
  echo "releases: $*" >&2
  exit 1
}

# What the releases are made from: the sources and the settings of this run (the tests, the
# documentation and the benchmarks do not go into a release, this script does).
source_key() {
  local sources=(. ':!:tests' ':!:docs' ':!:bench' ':!:*.md')
  {
    sha256sum "${BASH_SOURCE[0]}"
    git ls-files -s -- "${sources[@]}"
    git diff --binary -- "${sources[@]}"
    git ls-files -z --others --exclude-standard -- "${sources[@]}" | xargs -0r sha256sum
    echo "werror=$werror"
  } | sha256sum | cut -c1-16
}
key=$(source_key)
if [ -f "$out/releases.key" ] && [ "$(cat "$out/releases.key")" = "$key" ]; then
  echo "-- releases 1.4.0 and 1.5.0: already made from this tree ($out)"
  exit 0
fi

rm -rf "$out"
mkdir -p "$out/keys"
out=$(cd "$out" && pwd)
keys=$out/keys

minisign -G -W -p "$keys/minisign.pub" -s "$keys/minisign.key" >/dev/null
for name in release other; do
  home=$(mktemp -d)
  gpg --homedir "$home" --quiet --batch --passphrase '' \
    --quick-gen-key "Zivuzi $name test key <$name@zivuzi.test>" ed25519 sign never 2>/dev/null
  gpg --homedir "$home" --quiet --batch --export-secret-keys >"$keys/$name.gpg"
  gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || true
  rm -rf "$home"
done

base=https://localhost:8443/zivuzi
for v in 1.4.0 1.5.0; do
  echo "-- release $v for Linux"
  # amd64 only: the ARM packages have a step of their own (scripts/test.d/arm.sh).
  scripts/release "$v" --linux-only --arch amd64 --dev-server --base-url "$base/" \
    --key "$keys/minisign.key" \
    --apt-key "$keys/release.gpg" --dist "$out/dist" -- \
    "-DZIVUZI_UPDATE_ENDPOINT=$base/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}" \
    "-DZIVUZI_UPDATE_PUBKEY=$(base64 -w0 "$keys/minisign.pub")" "-DZIVUZI_WERROR=$werror" \
    >"$out/release-$v.log" 2>&1 || { tail -40 "$out/release-$v.log" >&2; fail "release $v failed"; }
  d=$out/dist/$v
  for f in "kestrova-zivuzi_${v}_amd64.deb" "kestrova-zivuzi_${v}_amd64.deb.minisig" latest.json \
    SHA256SUMS apt/dists/stable/InRelease apt/dists/stable/Release.gpg \
    apt/dists/stable/main/binary-amd64/Packages "apt/pool/main/k/kestrova-zivuzi/kestrova-zivuzi_${v}_amd64.deb"; do
    [ -f "$d/$f" ] || fail "release $v has no $f"
  done
  grep -q "trusted comment: kestrova-zivuzi $v linux-x86_64" "$d/kestrova-zivuzi_${v}_amd64.deb.minisig" ||
    fail "the package's signature of $v does not carry its release in the trusted comment"
  (cd "$d" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS of $v do not match"
done
echo "$key" >"$out/releases.key"
