#!/usr/bin/env bash
# The Debian package end to end, as a user meets it:
#   run.sh OUT
# 0. Quick checks first: the Debian form of release versions keeps their order
#    (debian-version.sh), and the maintainer scripts keep the administrator's entries in /etc
#    (maintainer-scripts.sh).
# 1. The release tool makes releases 1.4.0 and 1.5.0 for Linux (throw-away minisign and OpenPGP
#    keys, the development server, a feed and an apt repository on https://localhost:8443/zivuzi/
#    compiled in); it runs lintian, desktop-file-validate and appstreamcli validate itself. A
#    copy of the 1.5.0 repository is signed with another OpenPGP key; another copy has its
#    rollout paused by the release tool (--set-rollout 0), which apt must honour.
# 2. A cached Debian root (debian-root.sh) with the package's dependencies and unattended-upgrades
#    gets a fresh overlay; in a private mount, network and process namespace (nothing collides,
#    nothing outlives the run) in-namespace.sh installs, uses, upgrades, changes, removes and
#    purges the package there.
# Exits non-zero on the first failed check. OUT keeps the releases and the logs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=${1:?usage: run.sh OUT}
cd "$root"
werror=${ZIVUZI_WERROR:-OFF}

fail() {
  echo "linux-package: $*" >&2
  exit 1
}

bash tests/linux-package/debian-version.sh || fail "the Debian form of versions (above)"
bash tests/linux-package/maintainer-scripts.sh || fail "the maintainer scripts (above)"

rm -rf "$out"
mkdir -p "$out/keys"
out=$(cd "$out" && pwd)
keys=$out/keys

# Throw-away keys: minisign for the feed, OpenPGP for the repository and one apt must refuse.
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
    --key "$keys/minisign.key" --apt-key "$keys/release.gpg" --dist "$out/dist" -- \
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
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$tls/root.key" -out "$tls/root.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/localhost.key" \
  -out "$tls/localhost.csr" 2>/dev/null
openssl x509 -req -in "$tls/localhost.csr" -CA "$tls/root.crt" -CAkey "$tls/root.key" \
  -CAcreateserial -days 2 -out "$tls/localhost.crt" \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
  2>/dev/null

# The Debian root holds what the package depends on (and recommends): the tests run offline.
mapfile -t needs < <(dpkg-deb -f "$out/dist/1.4.0/kestrova-zivuzi_1.4.0_amd64.deb" Depends Recommends |
  sed 's/^[A-Za-z]*: //' | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g' | sed '/^$/d')
# unattended-upgrades is there to show that the package's allowed-origin entry lets it take a
# release from the package's repository.
debian_root=$(bash tests/linux-package/debian-root.sh "${needs[@]}" unattended-upgrades)

echo "-- install, use, upgrade and remove in a Debian root ($debian_root)"
status=0
unshare --mount --net --pid --fork --kill-child --mount-proc \
  bash tests/linux-package/in-namespace.sh "$debian_root" "$out" || status=$?
rm -rf "$out/overlay"
((status == 0)) || fail "the Debian root's run failed (above; logs in $out)"
echo "linux-package: all checks passed"
