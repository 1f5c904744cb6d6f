#!/usr/bin/env bash
# The ARM packages and the code that is different on ARM, tested there under qemu-user:
#   run.sh OUT
# 1. A cached Debian root for arm64 and one for armhf (scripts/arm-root): each is the cross
#    build's sysroot and, under fresh overlays, the ARM machine of the tests.
# 2. The release tool makes release 1.4.0 for both (--linux-only --arch arm64,armhf, throw-away
#    keys, the development server, a feed and an apt repository on https://localhost:8443/zivuzi/
#    compiled in); it cross-builds, reads dependencies, runs lintian and checks itself.
# 3. What the packages hold: readelf's machine for every ELF file, the architecture in the
#    control fields and the apt index, one signed Release over both, which --set-rollout signs
#    again with the share in both indexes.
# 4. The unit tests of the parsers, the log writer, the child-process layer, the rollout place and
#    the hash and signature code, cross-built in the release's own build trees (so the libraries
#    are compiled once), run under qemu-user for each architecture (in-emulation.sh units).
# 5. In each root, in a private network, apt installs the package from the signed repository with
#    its dependencies from Debian, the installed program names its architecture, and its service
#    role, started directly as the package's system user, starts the development server, which
#    answers on port 9876 (in-emulation.sh install).
# Exits non-zero on the first failed check. OUT keeps the release and the logs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: run.sh OUT}
cd "$root"
werror=${ZIVUZI_WERROR:-OFF}
architectures=(arm64 armhf)
# The unit tests that run under emulation: one program per folder of tests/unit.
unit_tests=(common server server_linux update_check update_install update_install_linux
  update_rollout update_rollout_linux)

fail() {
  echo "arm: FAILED: $*" >&2
  exit 1
}
phase_started=$SECONDS
phase() {
  echo "-- $* (after $((SECONDS - phase_started)) s)"
}

rm -rf "$out"
mkdir -p "$out/keys"
out=$(cd "$out" && pwd)
keys=$out/keys

phase "Debian roots of ${architectures[*]}"
# Made side by side the first time (each takes a few minutes under emulation); found at once later.
declare -A sysroot=()
for arch in "${architectures[@]}"; do
  bash scripts/arm-root "$arch" >"$out/root-$arch.txt" 2>"$out/root-$arch.log" &
done
wait_status=0
for arch in "${architectures[@]}"; do wait -n || wait_status=$?; done
((wait_status == 0)) || { cat "$out"/root-*.log >&2; fail "a Debian root could not be made"; }
for arch in "${architectures[@]}"; do sysroot[$arch]=$(cat "$out/root-$arch.txt"); done

# Throw-away keys: minisign for the feed, OpenPGP for the repository.
minisign -G -W -p "$keys/minisign.pub" -s "$keys/minisign.key" >/dev/null
home=$(mktemp -d)
gpg --homedir "$home" --quiet --batch --passphrase '' \
  --quick-gen-key "Zivuzi ARM test key <arm@zivuzi.test>" ed25519 sign never 2>/dev/null
gpg --homedir "$home" --quiet --batch --export-secret-keys >"$keys/release.gpg"
gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null || true
rm -rf "$home"

# Without a bridge server for an architecture and without --dev-server, the release names the
# file it misses and makes nothing.
if [ ! -e binaries/armhf/hublet ]; then
  if scripts/release 1.4.0 --linux-only --arch armhf --base-url https://localhost:8443/ \
    --key "$keys/minisign.key" --apt-key "$keys/release.gpg" --dist "$out/refused" \
    >"$out/refused.log" 2>&1; then
    fail "a release without binaries/armhf/hublet was made"
  fi
  grep -q "binaries/armhf/hublet is missing" "$out/refused.log" ||
    { cat "$out/refused.log" >&2; fail "the refused release does not name binaries/armhf/hublet"; }
  [ ! -e "$out/refused/1.4.0" ] || fail "the refused release left a folder"
fi

phase "release 1.4.0 for ${architectures[*]}"
base=https://localhost:8443/zivuzi
scripts/release 1.4.0 --linux-only --arch "$(IFS=,; echo "${architectures[*]}")" --dev-server \
  --base-url "$base/" --key "$keys/minisign.key" --apt-key "$keys/release.gpg" \
  --dist "$out/dist" -- \
  "-DZIVUZI_UPDATE_ENDPOINT=$base/latest.json?target={{target}}&arch={{arch}}&current_version={{current_version}}" \
  "-DZIVUZI_UPDATE_PUBKEY=$(base64 -w0 "$keys/minisign.pub")" "-DZIVUZI_WERROR=$werror" \
  >"$out/release.log" 2>&1 || { tail -40 "$out/release.log" >&2; fail "the release failed"; }
dist=$out/dist/1.4.0

phase "what the packages hold"
declare -A machine=([arm64]=AArch64 [armhf]=ARM) feed_arch=([arm64]=aarch64 [armhf]=armv7)
dpkg-deb --fsys-tarfile "$dist/kestrova-zivuzi_1.4.0_arm64.deb" |
  tar -xO ./usr/share/keyrings/kestrova-zivuzi-archive-keyring.gpg >"$out/keyring.gpg"
gpgv --keyring "$out/keyring.gpg" "$dist/apt/dists/stable/InRelease" 2>/dev/null ||
  fail "the apt repository's Release does not verify with the package's key"
grep -qx "Architectures: arm64 armhf" "$dist/apt/dists/stable/Release" ||
  fail "the Release does not list both architectures: $(grep Architectures "$dist/apt/dists/stable/Release")"
for arch in "${architectures[@]}"; do
  deb=$dist/kestrova-zivuzi_1.4.0_$arch.deb
  [ -f "$deb" ] && [ -f "$deb.minisig" ] || fail "the release has no package and signature for $arch"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is not for $arch"
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libc6 libstdc++6 libcurl4 libsodium23 libglib2.0-0; do
    [[ $depends == *"$library "* ]] || fail "the $arch package does not depend on $library: $depends"
  done
  grep -q "trusted comment: kestrova-zivuzi 1.4.0 linux-${feed_arch[$arch]}$" "$deb.minisig" ||
    fail "the $arch package is not signed for linux-${feed_arch[$arch]}"
  index=$dist/apt/dists/stable/main/binary-$arch/Packages
  grep -qx "Filename: pool/main/k/kestrova-zivuzi/kestrova-zivuzi_1.4.0_$arch.deb" "$index" &&
    grep -qx "Architecture: $arch" "$index" || fail "the $arch index does not offer its package"
  [ "$(sed -n 's/^Architecture: //p' "$index" | sort -u)" = "$arch" ] ||
    fail "the $arch index offers packages of another architecture"
  rm -rf "$out/unpacked-$arch"
  dpkg-deb -x "$deb" "$out/unpacked-$arch"
  elves=0
  while IFS= read -r -d '' file; do
    [ "$(head -c4 "$file" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    found=$(readelf -h "$file" | sed -n 's/^ *Machine: *//p')
    [ "$found" = "${machine[$arch]}" ] ||
      fail "${file#"$out/unpacked-$arch"} in the $arch package is built for $found"
    if [ "$arch" = armhf ]; then
      readelf -h "$file" | grep -q "hard-float ABI" || fail "${file#"$out/unpacked-$arch"} is not hard-float"
      readelf -A "$file" | grep -q "Tag_CPU_arch: v7" ||
        fail "${file#"$out/unpacked-$arch"} is not built for ARMv7: $(readelf -A "$file" | grep Tag_CPU_arch)"
    fi
    elves=$((elves + 1))
  done < <(find "$out/unpacked-$arch" -type f -print0)
  ((elves == 3)) || fail "the $arch package holds $elves ELF files, not zivuzi, zivuzi-watch and hublet"
  echo "arm: $arch: $elves ELF files for ${machine[$arch]}; depends on: $depends"
done
dpkg-deb -f "$dist/kestrova-zivuzi_1.4.0_armhf.deb" Description | grep -q "ARMv7 or later" ||
  fail "the armhf package's description does not say that it needs ARMv7"

# A paused rollout reaches every architecture's index, under one Release signed again.
cp -a "$dist" "$out/paused"
scripts/release --set-rollout "$out/paused" 0 --apt-key "$keys/release.gpg" >"$out/set-rollout.log" 2>&1 ||
  { cat "$out/set-rollout.log" >&2; fail "--set-rollout 0 failed"; }
for arch in "${architectures[@]}"; do
  grep -qx "Phased-Update-Percentage: 0" "$out/paused/apt/dists/stable/main/binary-$arch/Packages" ||
    fail "--set-rollout 0 did not reach the $arch index"
done
gpgv --keyring "$out/keyring.gpg" "$out/paused/apt/dists/stable/InRelease" 2>/dev/null &&
  grep -qx "Architectures: arm64 armhf" "$out/paused/apt/dists/stable/Release" ||
  fail "--set-rollout left no signed Release over both architectures"

phase "unit tests cross-built for ${architectures[*]}"
targets=()
for name in "${unit_tests[@]}"; do targets+=("${name}_tests"); done
for arch in "${architectures[@]}"; do
  build=$root/build/release-linux-$arch
  # The tests' own sources without optimisation: they run for seconds, and compiling them is most
  # of this step's time on a small machine; what they test is the release's code as it ships.
  cmake -S "$root" -B "$build" -DZIVUZI_BUILD_TESTS=ON -DZIVUZI_TEST_COMPILE_OPTIONS=-O0 \
    >"$out/configure-tests-$arch.log" 2>&1 ||
    { cat "$out/configure-tests-$arch.log" >&2; fail "the $arch test build does not configure"; }
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" child_helper \
    >"$out/build-tests-$arch.log" 2>&1 ||
    { grep -B2 -A12 "error" "$out/build-tests-$arch.log" | head -60 >&2; fail "the $arch tests do not build"; }
done

# TLS for the local repository: a test root of trust and the certificate for localhost.
tls=$out/tls
bash "$root/tests/linux-package/localhost-tls.sh" "$tls" || fail "the test certificates"

for arch in "${architectures[@]}"; do
  phase "$arch: unit tests under qemu-user"
  bash scripts/emulate --private-network "$arch" bash "$here/in-emulation.sh" units "$arch" \
    "${sysroot[$arch]}" "$root/build/release-linux-$arch" "$out/$arch" "${unit_tests[@]}" ||
    fail "the $arch unit tests under qemu-user (above; logs in $out/$arch)"
  phase "$arch: apt installs the package in a Debian root under qemu-user"
  # A fresh overlay of the root, made here as root in a mount namespace of its own (which the
  # emulation's namespace inherits): an overlay made inside a user namespace refuses to rename
  # the folders that dpkg unpacks.
  overlay=$out/$arch/overlay
  rm -rf "$overlay"
  mkdir -p "$overlay"/{upper,work,merged}
  status=0
  unshare --mount bash -c '
    mount --make-rprivate /
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/merged"
    shift 2
    exec "$@"' overlay "${sysroot[$arch]}" "$overlay" \
    bash scripts/emulate --private-network "$arch" bash "$here/in-emulation.sh" install "$arch" \
    "$overlay/merged" "$dist" "$out/$arch" "$tls" || status=$?
  rm -rf "$overlay"
  ((status == 0)) || fail "the $arch installation (above; logs in $out/$arch)"
done
phase "done"
echo "arm: all checks passed for ${architectures[*]}"
