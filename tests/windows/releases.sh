#!/usr/bin/env bash
# The release tool, run end to end as a release manager runs it, with throw-away keys:
#   releases.sh OUT
# makes OUT/dist/1.5.0 and then OUT/dist/1.4.0 (setup and MSI each; the development server
# packed, an update feed on https://localhost:9443/ compiled in, 1.5.0 also Authenticode-signed
# with a throw-away certificate), checks what the tool wrote, that the tool refuses a release
# signed with a key the program does not trust and one below the newest release it made unless
# --allow-older is given, that the release check refuses an old setup offered as a newer release,
# and makes the one release of a key change. Leaves in OUT what the Windows tests under Wine use
# next:
#   dist/VERSION/...     the releases
#   keys/trusted.*       the key pair the programs trust; keys/other.* a key they do not
#   authenticode.pem     the certificate that signed 1.5.0
# Exits non-zero on the first failed check.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
out=${1:?usage: releases.sh OUT}
mkdir -p "$out/keys"
out=$(cd "$out" && pwd)
dist=$out/dist
keys=$out/keys

fail() {
  echo "releases: $*" >&2
  exit 1
}

rm -f "$keys"/*
# A fresh output folder: the tool compares each release with the newest one already there.
rm -rf "$dist"
minisign -G -W -p "$keys/trusted.pub" -s "$keys/trusted.key" >/dev/null
minisign -G -W -p "$keys/other.pub" -s "$keys/other.key" >/dev/null
trusted_b64=$(base64 -w0 "$keys/trusted.pub")

feed=https://localhost:9443
feed_settings=(
  "-DZIVUZI_UPDATE_ENDPOINT=$feed/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}"
  "-DZIVUZI_UPDATE_PUBKEY=$trusted_b64"
)

# A throw-away code-signing certificate, its password in a file as a release manager keeps it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Code Signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$out/authenticode.key" \
  -out "$out/authenticode.pem" 2>/dev/null
printf 'throw-away-%s' "$RANDOM" >"$out/authenticode.password"
openssl pkcs12 -export -inkey "$out/authenticode.key" -in "$out/authenticode.pem" \
  -passout "file:$out/authenticode.password" -out "$out/authenticode.p12"

printf 'Faster start and a clearer tray.\n' >"$out/notes.txt"
started=$SECONDS
scripts/release 1.5.0 --base-url "$feed/" --key "$keys/trusted.key" --dev-server --dist "$dist" \
  --notes "$out/notes.txt" --authenticode-cert "$out/authenticode.p12" \
  --authenticode-password-file "$out/authenticode.password" -- "${feed_settings[@]}"
echo "releases: 1.5.0 took $((SECONDS - started)) s"
# 1.4.0 after 1.5.0: refused at once (as are 1.5.0 again and its pre-release), and made only when
# asked on purpose.
for v in 1.4.0 1.5.0 1.5.0-rc.1; do
  if scripts/release "$v" --base-url "$feed/" --key "$keys/trusted.key" --dev-server \
    --dist "$dist" -- "${feed_settings[@]}" 2>"$out/older.txt"; then
    fail "the tool made $v after 1.5.0 without --allow-older"
  fi
  grep -q "refusing to make $v: $dist/1.5.0 is a release already" "$out/older.txt" ||
    { cat "$out/older.txt" >&2; fail "$v: no reason given"; }
done
[ ! -e "$dist/1.4.0" ] || fail "the refused older release was published"
started=$SECONDS
# 1.4.0 goes to a tenth of the installations first.
scripts/release 1.4.0 --base-url "$feed/" --key "$keys/trusted.key" --dev-server --dist "$dist" \
  --allow-older --rollout 10 -- "${feed_settings[@]}"
echo "releases: 1.4.0 took $((SECONDS - started)) s"

# What the tool wrote.
for v in 1.4.0 1.5.0; do
  d=$dist/$v
  setup=kestrova-zivuzi-$v-windows-x86_64-setup.exe
  msi=kestrova-zivuzi-$v-windows-x86_64.msi
  for f in zivuzi.exe "$setup" "$setup.minisig" "$msi" "$msi.minisig" latest.json SHA256SUMS \
    DEVELOPMENT-SERVER-NOT-FOR-USERS.txt; do
    [ -f "$d/$f" ] || fail "$v: $f is missing"
  done
  (cd "$d" && sha256sum --quiet -c SHA256SUMS) || fail "$v: SHA256SUMS does not match"
  minisign -V -q -p "$keys/trusted.pub" -m "$d/$setup" -x "$d/$setup.minisig" ||
    fail "$v: the setup's signature does not verify"
  minisign -V -p "$keys/trusted.pub" -m "$d/$msi" -x "$d/$msi.minisig" >"$out/msi-verify.txt" ||
    fail "$v: the MSI's signature does not verify"
  grep -qx "Trusted comment: kestrova-zivuzi $v windows-x86_64" "$out/msi-verify.txt" ||
    fail "$v: the MSI's trusted comment is not the release's: $(cat "$out/msi-verify.txt")"
  # What Windows Installer reads: the release's version and the product's UpgradeCode, per machine.
  msiinfo export "$d/$msi" Property | tr -d '\r' >"$out/msi-properties.txt"
  grep -qx "ProductVersion	$v" "$out/msi-properties.txt" || fail "$v: the MSI's ProductVersion"
  grep -qx "UpgradeCode	{1CE2B259-07C0-4982-903B-DAC95474E7C8}" "$out/msi-properties.txt" ||
    fail "$v: the MSI's UpgradeCode"
  grep -qx "ALLUSERS	1" "$out/msi-properties.txt" || fail "$v: the MSI does not install per machine"
  # The manifest as the program reads it, with the program's own reader, pointing at the setup
  # for a copy of the setup and at the MSI for a copy of the MSI.
  build/release-tools/release-check "$d/latest.json" "$d/$setup" "$trusted_b64" \
    "$feed/latest.json?target={{target}}" "$v" "$d/$msi" ||
    fail "$v: the program does not take latest.json"
  python3 - "$d/latest.json" "$v" "$feed/$setup" "$d/$setup.minisig" "$feed/$msi" \
    "$d/$msi.minisig" <<'EOF' || fail "$v: latest.json"
import base64, datetime, json, sys
path, version, url, minisig, msi_url, msi_minisig = sys.argv[1:]
m = json.load(open(path))
assert m["version"] == version, m["version"]
assert datetime.datetime.strptime(m["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
signature = base64.b64encode(open(minisig, "rb").read()).decode()
for key in ("windows-x86_64-nsis", "windows-x86_64"):
    assert m["platforms"][key] == {"url": url, "signature": signature}, key
msi_signature = base64.b64encode(open(msi_minisig, "rb").read()).decode()
assert m["platforms"]["windows-x86_64-msi"] == {"url": msi_url, "signature": msi_signature}
EOF
done
grep -q "Faster start" "$dist/1.5.0/latest.json" || fail "the notes are not in latest.json"

# The rollout share: 1.4.0 was made for 10 %, 1.5.0 for everyone. --set-rollout changes it (the
# packages untouched, the checksums following, the program's own check still taking the release)
# and refuses a share outside 0-100.
rollout_of() {
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("rollout"))' "$1"
}
[ "$(rollout_of "$dist/1.4.0/latest.json")" = "{'percent': 10}" ] ||
  fail "--rollout 10: latest.json has $(rollout_of "$dist/1.4.0/latest.json")"
[ "$(rollout_of "$dist/1.5.0/latest.json")" = None ] || fail "1.5.0 has a rollout share"
packages_before=$(cd "$dist/1.4.0" && sha256sum ./*.exe ./*.msi ./*.minisig)
scripts/release --set-rollout "$dist/1.4.0" 0 || fail "--set-rollout 0 failed"
[ "$(rollout_of "$dist/1.4.0/latest.json")" = "{'percent': 0}" ] || fail "--set-rollout 0"
[ "$(cd "$dist/1.4.0" && sha256sum ./*.exe ./*.msi ./*.minisig)" = "$packages_before" ] ||
  fail "--set-rollout changed a package or a signature"
(cd "$dist/1.4.0" && sha256sum --quiet -c SHA256SUMS) || fail "--set-rollout: SHA256SUMS"
build/release-tools/release-check "$dist/1.4.0/latest.json" \
  "$dist/1.4.0/kestrova-zivuzi-1.4.0-windows-x86_64-setup.exe" "$trusted_b64" \
  "$feed/latest.json?target={{target}}" 1.4.0 "$dist/1.4.0/kestrova-zivuzi-1.4.0-windows-x86_64.msi" ||
  fail "the program does not take latest.json after --set-rollout"
for share in 101 -1 ten; do
  if scripts/release --set-rollout "$dist/1.4.0" "$share" 2>"$out/share.txt"; then
    fail "--set-rollout took $share"
  fi
  grep -q "must be a whole number from 0 to 100" "$out/share.txt" || fail "$share: no reason given"
done
[ "$(rollout_of "$dist/1.4.0/latest.json")" = "{'percent': 0}" ] ||
  fail "a refused --set-rollout changed latest.json"
if scripts/release 1.7.0 --base-url "$feed/" --key "$keys/trusted.key" --dev-server --dist "$dist" \
  --rollout 101 2>"$out/share.txt"; then
  fail "the tool made a release for 101 %"
fi
# The Windows tests read 1.4.0's manifest as offered to everyone.
scripts/release --set-rollout "$dist/1.4.0" 100

# The release check fails where installed copies would fail: a manifest whose address names
# another file.
sed 's/-setup\.exe"/-setup-old.exe"/' "$dist/1.5.0/latest.json" >"$out/wrong-url.json"
if build/release-tools/release-check "$out/wrong-url.json" \
  "$dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe" "$trusted_b64" \
  "$feed/latest.json" 1.5.0 2>/dev/null; then
  fail "release-check took a manifest that points elsewhere"
fi
# ... and for an MSI installation: a manifest without the MSI's key sends it to the setup, and one
# whose MSI entry carries the setup's signature does not verify.
python3 - "$dist/1.5.0/latest.json" "$out" <<'EOF'
import json, sys
path, out = sys.argv[1:]
m = json.load(open(path))
msi = m["platforms"].pop("windows-x86_64-msi")
json.dump(m, open(out + "/no-msi.json", "w"))
msi["signature"] = m["platforms"]["windows-x86_64-nsis"]["signature"]
m["platforms"]["windows-x86_64-msi"] = msi
json.dump(m, open(out + "/msi-wrong-signature.json", "w"))
EOF
for manifest in no-msi msi-wrong-signature; do
  if build/release-tools/release-check "$out/$manifest.json" \
    "$dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe" "$trusted_b64" "$feed/latest.json" \
    1.5.0 "$dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64.msi" 2>/dev/null; then
    fail "release-check took the manifest $manifest for an MSI installation"
  fi
done

# Each setup is signed as its own release: 1.4.0's setup, genuinely signed, offered as 1.9.0 is
# refused by the program's own check.
python3 - "$dist/1.4.0/latest.json" "$out/rollback.json" <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
m["version"] = "1.9.0"
json.dump(m, open(sys.argv[2], "w"))
EOF
if build/release-tools/release-check "$out/rollback.json" \
  "$dist/1.4.0/kestrova-zivuzi-1.4.0-windows-x86_64-setup.exe" "$trusted_b64" \
  "$feed/latest.json" 1.9.0 2>"$out/rollback.txt"; then
  fail "release-check took 1.4.0's setup offered as 1.9.0"
fi
grep -q 'trusted comment of .* is not "kestrova-zivuzi 1.9.0 windows-x86_64"' "$out/rollback.txt" ||
  { cat "$out/rollback.txt" >&2; fail "release-check gave no reason for the rollback"; }

# Authenticode: the program and the setup of 1.5.0 verify against the throw-away certificate
# (the uninstaller inside is checked once installed); 1.4.0's program carries no signature.
for f in "$dist/1.5.0/zivuzi.exe" "$dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe" \
  "$dist/1.5.0/kestrova-zivuzi-1.5.0-windows-x86_64.msi"; do
  osslsigncode verify -CAfile "$out/authenticode.pem" -in "$f" >"$out/verify.txt" 2>&1 ||
    { cat "$out/verify.txt" >&2; fail "Authenticode: $f does not verify"; }
done
if osslsigncode verify -CAfile "$out/authenticode.pem" -in "$dist/1.4.0/zivuzi.exe" \
  >/dev/null 2>&1; then
  fail "Authenticode: an unsigned program verifies"
fi

# A release signed with a key the program does not trust is refused, and nothing is published.
if scripts/release 1.5.1 --base-url "$feed/" --key "$keys/other.key" --dev-server --dist "$dist" \
  -- "${feed_settings[@]}" 2>"$out/refused.txt"; then
  fail "the tool published a release that installed copies would reject"
fi
grep -q "refusing to publish" "$out/refused.txt" || { cat "$out/refused.txt" >&2; fail "no reason given"; }
[ ! -e "$dist/1.5.1" ] || fail "the refused release was published"
ls -A "$dist" | grep -q '^\.' && fail "the refused release left a folder behind"

# The one release that changes the key: signed with the old key that installed copies trust,
# carrying the new one, which the tool is told of.
other_b64=$(base64 -w0 "$keys/other.pub")
scripts/release 1.6.0 --base-url "$feed/" --key "$keys/trusted.key" --dev-server --dist "$dist" \
  --installed-pubkey "$keys/trusted.pub" -- "${feed_settings[0]}" \
  "-DZIVUZI_UPDATE_PUBKEY=$other_b64" 2>"$out/key-change.txt" ||
  { cat "$out/key-change.txt" >&2; fail "the key-change release was refused"; }
grep -qaF "$other_b64" "$dist/1.6.0/zivuzi.exe" || fail "the key-change release lacks the new key"
minisign -V -q -p "$keys/trusted.pub" -m "$dist/1.6.0/kestrova-zivuzi-1.6.0-windows-x86_64-setup.exe" \
  -x "$dist/1.6.0/kestrova-zivuzi-1.6.0-windows-x86_64-setup.exe.minisig" ||
  fail "the key-change release is not signed with the old key"

# Without the server binary and without --dev-server the tool refuses at once.
if [ ! -f binaries/hublet.exe ]; then
  if scripts/release 1.5.2 --base-url "$feed/" --key "$keys/trusted.key" --dist "$dist" \
    2>"$out/no-server.txt"; then
    fail "the tool made a release without the server"
  fi
  grep -q "binaries/hublet.exe is missing" "$out/no-server.txt" || fail "no reason given"
fi
echo "releases: passed (1.5.0 and 1.4.0 made and checked; untrusted key, older release, old setup offered as newer and missing server refused; key change)"
