#!/usr/bin/env bash
# The Debian package end to end, as a user meets it:
#   run.sh OUT
# 0. Quick checks first: the Debian form of release versions keeps their order
#    (debian-version.sh), and the maintainer scripts keep the administrator's entries in /etc
#    (maintainer-scripts.sh).
# 1. The release tool makes releases 1.4.0 and 1.5.0 for Linux (releases.sh: throw-away minisign
#    and OpenPGP keys, the development server, a feed and an apt repository on
#    https://localhost:8443/zivuzi/ compiled in); it runs lintian, desktop-file-validate and
#    appstreamcli validate itself. A copy of the 1.5.0 repository is signed with another OpenPGP
#    key; another copy has its rollout paused by the release tool (--set-rollout 0), which apt
#    must honour.
# 2. A cached Debian root (root-for.sh) with the package's dependencies, unattended-upgrades and
#    systemd (not running) gets a fresh overlay; in a private mount, network and process namespace (nothing collides,
#    nothing outlives the run) in-namespace.sh installs, uses, upgrades, changes, removes and
#    purges the package there.
# Exits non-zero on the first failed check. OUT keeps the releases and the logs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: run.sh OUT}
cd "$root"

fail() {
  echo "linux-package: $*" >&2
  exit 1
}

bash tests/linux-package/debian-version.sh || fail "the Debian form of versions (above)"
bash tests/linux-package/maintainer-scripts.sh || fail "the maintainer scripts (above)"

# The releases are made once per source tree (releases.sh) and kept for the service's test;
# everything else of an earlier run goes.
mkdir -p "$out"
out=$(cd "$out" && pwd)
find "$out" -mindepth 1 -maxdepth 1 ! -name releases -exec rm -rf {} +
bash tests/linux-package/releases.sh "$out/releases" || fail "the releases (above)"
ln -s releases/dist "$out/dist"
keys=$out/releases/keys

# A copy of 1.5.0 whose rollout is paused (0 %) by the release tool: latest.json and the apt
# index (Phased-Update-Percentage), signed again with the release key.
mkdir -p "$out/paused"
cp -a "$out/dist/1.5.0" "$out/paused/1.5.0"
scripts/release --set-rollout "$out/paused/1.5.0" 0 --apt-key "$keys/release.gpg" \
  >"$out/set-rollout.log" 2>&1 || { cat "$out/set-rollout.log" >&2; fail "--set-rollout 0 failed"; }
grep -qx "Phased-Update-Percentage: 0" "$out/paused/1.5.0/apt/dists/stable/main/binary-amd64/Packages" ||
  fail "--set-rollout 0 did not write the phasing into the apt index"
! grep -q "Phased-Update-Percentage" "$out/dist/1.5.0/apt/dists/stable/main/binary-amd64/Packages" ||
  fail "a release without a share carries a phasing field"
(cd "$out/paused/1.5.0" && sha256sum --quiet -c SHA256SUMS) || fail "--set-rollout: SHA256SUMS"
cmp -s "$out/paused/1.5.0/kestrova-zivuzi_1.5.0_amd64.deb" "$out/dist/1.5.0/kestrova-zivuzi_1.5.0_amd64.deb" ||
  fail "--set-rollout changed the package"
# With a key that the package does not ship, apt would refuse the index: the tool changes nothing.
cp -a "$out/paused/1.5.0" "$out/paused-before"
if scripts/release --set-rollout "$out/paused/1.5.0" 10 --apt-key "$keys/other.gpg" \
  >"$out/set-rollout-other.log" 2>&1; then
  fail "--set-rollout signed the apt index with a key the package does not ship"
fi
grep -q "does not verify with the key that kestrova-zivuzi_1.5.0_amd64.deb ships" \
  "$out/set-rollout-other.log" || { cat "$out/set-rollout-other.log" >&2; fail "--set-rollout: no reason given"; }
diff -r "$out/paused-before" "$out/paused/1.5.0" >/dev/null ||
  fail "a refused --set-rollout changed the release folder"
rm -rf "$out/paused-before"

# The same 1.5.0 repository, signed by a key that the package does not ship.
home=$(mktemp -d)
gpg --homedir "$home" --quiet --batch --import "$keys/other.gpg" 2>/dev/null
other=$(gpg --homedir "$home" --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }')
bash packaging/linux/make-apt-repository "$out/other-apt" "$home" "$other" \
  "$out/dist/1.5.0/kestrova-zivuzi_1.5.0_amd64.deb"
gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || true
rm -rf "$home"

# A test root of trust and the host's certificate for localhost.
tls=$out/tls
bash "$root/tests/linux-package/localhost-tls.sh" "$tls" || fail "the test certificates"

# The Debian root holds what the package depends on (and recommends): the tests run offline.
debian_root=$(bash tests/linux-package/root-for.sh "$out/dist/1.4.0/kestrova-zivuzi_1.4.0_amd64.deb")

echo "-- install, use, upgrade and remove in a Debian root ($debian_root)"
status=0
unshare --mount --net --pid --fork --kill-child --mount-proc \
  bash tests/linux-package/in-namespace.sh "$debian_root" "$out" || status=$?
rm -rf "$out/overlay"
((status == 0)) || fail "the Debian root's run failed (above; logs in $out)"
echo "linux-package: all checks passed"
