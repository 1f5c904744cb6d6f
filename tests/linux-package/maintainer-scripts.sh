#!/usr/bin/env bash
# The package's postinst and postrm on the files they keep in /etc, run as dpkg runs them but on a
# folder of their own (DPKG_ROOT), through the cases that the Debian root's walk (in-namespace.sh)
# does not reach: a new version's own entry over an unchanged one, an upgrade from a version that
# kept no checksums, a file the administrator made before the installation or replaced by a link,
# and a reinstallation after "apt remove". Needs no root; run.sh runs it first.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packaging=$here/../../packaging/linux
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "maintainer-scripts: FAILED ($case): $*" >&2
  failures=$((failures + 1))
}

sources=etc/apt/sources.list.d/kestrova-zivuzi.sources
autostart=etc/xdg/autostart/com.kestrova.zivuzi.desktop
state=var/lib/kestrova-zivuzi-package

# A fresh root with the package's files of version N (1 or 2: the second ships other entries).
fresh() {
  case=$1
  R=$work/$case
  mkdir -p "$R/usr/share/kestrova-zivuzi"
  ship 1
}
ship() {
  sed "s|@APT_URL@|https://repository.test/v$1|" "$packaging/kestrova-zivuzi.sources.in" \
    >"$R/usr/share/kestrova-zivuzi/kestrova-zivuzi.sources"
  { cat "$packaging/autostart.desktop"; [ "$1" = 1 ] || echo "X-Version=$1"; } \
    >"$R/usr/share/kestrova-zivuzi/autostart.desktop"
}
# dpkg's calls: a first installation, an upgrade from the last version, remove, purge.
postinst() { DPKG_ROOT=$R sh "$packaging/postinst" configure "$@"; }
install_first() { postinst; }
upgrade_to() {
  ship "$1"
  postinst 1.4.0
}
remove() { DPKG_ROOT=$R sh "$packaging/postrm" remove; }
purge() { DPKG_ROOT=$R sh "$packaging/postrm" purge; }

# expect FILE as-shipped|gone|holds TEXT|link
expect() {
  local file=$1 what=$2
  case "$what" in
    as-shipped)
      local from=$R/usr/share/kestrova-zivuzi/kestrova-zivuzi.sources
      [ "$file" = "$sources" ] || from=$R/usr/share/kestrova-zivuzi/autostart.desktop
      [ -f "$R/$file" ] && [ ! -L "$R/$file" ] && cmp -s "$from" "$R/$file" ||
        fail "$file is not the shipped one"
      [ "$(stat -c %a "$R/$file" 2>/dev/null)" = 644 ] || fail "$file is not mode 644"
      ;;
    gone) [ ! -e "$R/$file" ] && [ ! -L "$R/$file" ] || fail "$file is there" ;;
    holds) grep -qxF "$3" "$R/$file" 2>/dev/null || fail "$file does not hold $3" ;;
    link) [ -L "$R/$file" ] || fail "$file is no longer the administrator's link" ;;
  esac
}

fresh first-installation
install_first
expect $sources as-shipped
expect $autostart as-shipped
grep -q '^NoDisplay' "$R/$autostart" && fail "the autostart entry hides itself from start-up settings"
ls "$R/$state"/*.sha256 >/dev/null 2>&1 || fail "no checksums kept"

fresh unchanged-entries-take-the-new-version
install_first
upgrade_to 2
expect $sources as-shipped
expect $autostart holds X-Version=2

fresh changes-and-deletions-survive-upgrades
install_first
echo Hidden=true >>"$R/$autostart"
sed -i 's|^URIs: .*|URIs: https://mirror.test/zivuzi|' "$R/$sources"
upgrade_to 2
upgrade_to 1
expect $autostart holds Hidden=true
expect $sources holds "URIs: https://mirror.test/zivuzi"
rm "$R/$autostart"
upgrade_to 2
expect $autostart gone

fresh the-administrators-own-files-before-the-installation
mkdir -p "$R/etc/apt/sources.list.d" "$R/etc/xdg/autostart"
echo "# mine" >"$R/$sources"
ln -s /usr/share/kestrova-zivuzi/autostart.desktop "$R/$autostart"
install_first
upgrade_to 2
expect $sources holds "# mine"
expect $autostart link

# Versions before the checksums wrote the autostart entry with NoDisplay=true at every configure.
fresh upgrade-from-a-version-without-checksums
mkdir -p "$R/etc/apt/sources.list.d" "$R/etc/xdg/autostart"
cp "$R/usr/share/kestrova-zivuzi/kestrova-zivuzi.sources" "$R/$sources"
cat >"$R/$autostart" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Kestrova Zivuzi
Comment=Connect your 3D printers to Kestrova
Exec=zivuzi
TryExec=zivuzi
Icon=com.kestrova.zivuzi
Terminal=false
StartupNotify=false
NoDisplay=true
ENTRY
upgrade_to 1
expect $sources as-shipped
expect $autostart as-shipped
echo Hidden=true >>"$R/$autostart"
upgrade_to 2
expect $autostart holds Hidden=true

# Versions before the service kept their checksums, and what "apt remove" put aside, in the
# folder that is now the service's state folder: they move out of it, and still count.
fresh records-move-out-of-the-service-state-folder
install_first
echo Hidden=true >>"$R/$autostart"
remove
mv "$R/$state" "$R/var/lib/kestrova-zivuzi"
postinst 1.4.0
expect $autostart holds Hidden=true
expect $sources as-shipped
[ ! -e "$R/var/lib/kestrova-zivuzi" ] || fail "the old records folder stays: $(ls -A "$R/var/lib/kestrova-zivuzi")"
rm "$R/$autostart"
upgrade_to 2
expect $autostart gone

fresh remove-and-install-again
install_first
echo Hidden=true >>"$R/$autostart"
remove
expect $sources gone
expect $autostart gone
postinst 1.5.0
expect $sources as-shipped
expect $autostart holds Hidden=true
rm "$R/$autostart"
remove
postinst 1.5.0
expect $autostart gone
expect $sources as-shipped

fresh purge-forgets-everything
install_first
echo Hidden=true >>"$R/$autostart"
rm "$R/$sources"
remove
purge
[ -z "$(cd "$R" && find etc var -type f -o -type l 2>/dev/null)" ] ||
  fail "purge left: $(cd "$R" && find etc var -type f -o -type l)"
install_first
expect $sources as-shipped
expect $autostart as-shipped

((failures == 0)) || exit 1
echo "maintainer-scripts: the administrator's entries survive upgrades, removal and reinstallation"
