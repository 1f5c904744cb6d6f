#!/usr/bin/env bash
# The MSI for administrators under Wine, in one fresh prefix, as an administrator, a user and the
# updater use it, with the releases that tests/windows/releases.sh made and a static HTTPS feed
# on localhost:9443 that carries both kinds of package:
#   1. msiexec /i 1.4.0 /qn: files under Program Files, the shortcut for all users, the machine's
#      Run value, one Apps entry at 1.4.0; the program started from its shortcut reaches the
#      server's lines in its log, and its Start at Sign-in shows the machine's, greyed out;
#   2. the negative roads of an update: a package signed with another key, one changed by one
#      byte: nothing is started, 1.4.0 keeps running and stays installed;
#   3. an update through msiexec that fails (a 1.5.0 whose installation fails on purpose after
#      its files are written): 1.4.0 stays installed and runs again, with its arguments;
#   4. the update road: 1.4.0, started with arguments, finds 1.5.0; "Check for Updates" is chosen
#      with the pointer in the tray menu; the program starts msiexec with exactly the arguments
#      it should and ends with status 0; the MSI ends the old program and server, replaces the
#      files and starts 1.5.0 with the same arguments, which finds itself up to date; one Apps
#      entry at 1.5.0, one program and one server, none of 1.4.0's processes;
#   5. a downgrade (1.4.0 over 1.5.0) is refused, and 1.5.0 stays and runs on;
#   6. msiexec /x while the program runs: files, shortcut, Run value and Apps entry gone, no
#      process left, the data folder kept;
#   7. msiexec /i 1.5.0 /qn AUTOSTART=0 UPDATES=0: no Run value, the policy value written; the
#      program logs that updates are managed and makes no request to the feed; uninstalled again,
#      the policy value is gone.
# Needs ZIVUZI_TEST_RELEASES, ZIVUZI_TEST_TLS_DIR and DISPLAY; run by run-under-wine.sh.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
releases=${ZIVUZI_TEST_RELEASES:?}
tls=${ZIVUZI_TEST_TLS_DIR:?}
: "${DISPLAY:?}"
out=$root/build/windows/e2e
mkdir -p "$out"
rm -f "$out"/msi-*.png
source tests/windows/lib.sh
new_prefix
started=$SECONDS

msi_of() { echo "$releases/dist/$1/kestrova-zivuzi-$1-windows-x86_64.msi"; }
msi_name=kestrova-zivuzi-1.5.0-windows-x86_64.msi
new=$releases/dist/1.5.0
# The per-machine installation's places.
inst="$WINEPREFIX/drive_c/Program Files/Kestrova Zivuzi"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kestrova Zivuzi.lnk"
machine_run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
policy_key='HKLM\Software\Policies\Kestrova\Zivuzi'
# What the program was started with in the update cases, and what reaches the program msiexec
# starts (docs/release.md: what Wine's msiexec does with the escaping).
program_args=(--minimized --name=value C:/x 'C:\a\')

fail() {
  echo "msi: $*" >&2
  screenshot "$out/msi-failure.png" || true
  [ -f "$log" ] && sed 's/^/msi log: /' "$log" >&2
  [ -f "$work/requests.log" ] && sed 's/^/msi feed: /' "$work/requests.log" >&2
  exit 1
}
wait_log() { wait_for "$1" eval "[ \"\$(log_count $(printf %q "$2"))\" -gt $3 ]"; }

# Runs a Windows command line exactly as written and returns its exit status.
run_exactly() {
  printf '%s' "$1" >"$work/exact.txt"
  wine "$probe" run "$(winepath -w "$work/exact.txt")" >/dev/null 2>&1
}
msiexec() { run_exactly "msiexec.exe $*"; }

# The Apps entries of the product, one line each: "<key> <DisplayVersion>".
apps_entries() {
  wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
    /^HKEY_/ { key = $0; name = ""; version = ""; next }
    /^    DisplayName    REG_SZ    / { sub(/^    DisplayName    REG_SZ    /, ""); names[key] = $0 }
    /^    DisplayVersion    REG_SZ    / { sub(/^    DisplayVersion    REG_SZ    /, ""); versions[key] = $0 }
    END { for (k in names) if (names[k] == "Kestrova Zivuzi") print k, versions[k] }'
}
one_entry_at() {
  local entries
  entries=$(apps_entries)
  [ "$(printf '%s\n' "$entries" | sed '/^$/d' | wc -l)" = 1 ] && [ "${entries##* }" = "$1" ]
}
installed_is() { cmp -s "$inst/zivuzi.exe" "$work/$1/zivuzi.exe" && one_entry_at "$1"; }

# The programs each MSI carries, for comparisons.
for v in 1.4.0 1.5.0; do
  mkdir -p "$work/$v"
  (cd "$work/$v" && msiextract "$(msi_of "$v")" >/dev/null)
  mv "$work/$v/Kestrova Zivuzi/zivuzi.exe" "$work/$v/zivuzi.exe"
done

wine "$probe" trust "$(winepath -w "$tls/root.pem")" || fail "the test root could not be trusted"

# ---------------------------------------------------------------------------------------------
# 1. A silent installation by an administrator.
msiexec "/i \"$(winepath -w "$(msi_of 1.4.0)")\" /qn" || fail "msiexec /i 1.4.0 /qn failed"
for f in zivuzi.exe hublet.exe end-running.exe $tray_pictures; do
  [ -f "$inst/$f" ] || fail "$f was not installed under Program Files"
done
installed_is 1.4.0 || fail "not one Apps entry at 1.4.0: $(apps_entries)"
[ -f "$shortcut" ] || fail "no Start-menu shortcut for all users"
inst_win=$(winepath -w "$inst")
[ "$(reg_value "$machine_run_key" 'Kestrova Zivuzi')" = "\"$inst_win\\zivuzi.exe\"" ] ||
  fail "no start at sign-in: '$(reg_value "$machine_run_key" 'Kestrova Zivuzi')'"
entry_key=$(apps_entries | cut -d' ' -f1)
[ "$(reg_value "$entry_key" Publisher)" = Kestrova ] || fail "the Apps entry has no publisher"
# The Apps list shows an MSI product's icon from its product registration.
product_icon=$(wine reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
  awk '/^HKEY_/ { name = ""; icon = "" }
       /^    ProductName    REG_SZ    Kestrova Zivuzi$/ { name = 1 }
       /^    ProductIcon    REG_SZ    / { sub(/^    ProductIcon    REG_SZ    /, ""); icon = $0 }
       name && icon { print icon; exit }')
[ -n "$product_icon" ] && [ -s "$(winepath -u "$product_icon")" ] || fail "the Apps entry has no icon"
[ -z "$(reg_value "$policy_key" Updates)" ] || fail "a policy value was written without UPDATES=0"

wine explorer "/desktop=zivuzi-msi,${desktop_width}x${desktop_height}" start.exe /unix \
  "$shortcut" >/dev/null 2>&1 &
pids+=($!)
wait_for 60 running zivuzi.exe || fail "the program did not start from its shortcut"
wait_for 60 log_has "listening on http://localhost:9876" || fail "the server's lines are not in the log"
wait_for 60 log_has "Checking for updates (v1.4.0)..." || fail "1.4.0 never reached Running"
echo "msi: 1.4.0 installed per machine with msiexec /qn and started from its shortcut"

# ---------------------------------------------------------------------------------------------
# The feed, and the program as the tests start it: with arguments, on a Wine desktop with a tray.
feed=$work/feed
mkdir -p "$feed"
python3 tests/windows/feed_server.py 9443 "$tls/server.pem" "$tls/server.key" "$feed" \
  "$work/requests.log" >"$work/feed.out" 2>&1 &
pids+=($!)
wait_for 30 grep -q ready "$work/feed.out" || fail "the feed did not start: $(cat "$work/feed.out")"
feed_requests() { if [ -f "$work/requests.log" ]; then wc -l <"$work/requests.log"; else echo 0; fi; }

# Serves 1.5.0 as released (both packages), or its MSI signed with another key, changed by one
# byte, or replaced by `failing.msi`.
serve() {
  rm -f "$feed"/*
  cp "$new/latest.json" "$new/$msi_name" "$new/kestrova-zivuzi-1.5.0-windows-x86_64-setup.exe" "$feed/"
  local minisig=""
  case "$1" in
    released) ;;
    other-key)
      minisign -S -s "$releases/keys/other.key" -m "$feed/$msi_name" -x "$work/other.minisig" >/dev/null
      minisig=$work/other.minisig
      ;;
    changed-byte)
      python3 -c 'import sys; p = sys.argv[1]; d = bytearray(open(p, "rb").read()); d[len(d) // 2] ^= 1; open(p, "wb").write(d)' \
        "$feed/$msi_name"
      ;;
    failing)
      cp "$work/failing.msi" "$feed/$msi_name"
      minisign -S -s "$releases/keys/trusted.key" -m "$feed/$msi_name" -x "$work/failing.minisig" \
        -t "kestrova-zivuzi 1.5.0 windows-x86_64" >/dev/null
      minisig=$work/failing.minisig
      ;;
  esac
  if [ -n "$minisig" ]; then
    python3 - "$feed/latest.json" "$minisig" <<'EOF'
import base64, json, sys
path, minisig = sys.argv[1:]
m = json.load(open(path))
m["platforms"]["windows-x86_64-msi"]["signature"] = base64.b64encode(open(minisig, "rb").read()).decode()
json.dump(m, open(path, "w"))
EOF
  fi
}

# Windows' quoting of one argument for a command line (what the C runtime splits back).
quote_arg() {
  python3 -c 'import subprocess, sys; print(subprocess.list2cmdline(sys.argv[1:2]) if sys.argv[1] else "\"\"", end="")' "$1"
}
start_program() {
  rm -f "$work/status"
  local command="\"$inst_win\\zivuzi.exe\"" a
  for a in "$@"; do command+=" $(quote_arg "$a")"; done
  printf '%s' "$command" >"$work/command.txt"
  wine explorer "/desktop=zivuzi-msi,${desktop_width}x${desktop_height}" "$probe" run \
    "$(winepath -w "$work/command.txt")" "$(winepath -w "$work/status")" >/dev/null 2>&1 &
  pids+=($!)
  wait_for 60 running zivuzi.exe || fail "the installed program did not start"
}
exit_status() { tr -d '\r\n' <"$work/status" 2>/dev/null; }
choose_check_for_updates() {
  open_tray_menu "$out/msi-$1.png" || fail "the tray menu did not open"
  choose_menu_entry "$check_updates_y"
}
quit_program() {
  open_tray_menu "$work/menu.png" || fail "the tray menu did not open"
  choose_menu_entry "$quit_y"
  wait_for 30 gone zivuzi.exe || fail "the program did not end after Quit"
  wait_for 30 gone hublet.exe || fail "the server still runs after Quit"
}
# The arguments of the one running program, one per line.
running_args() {
  wine "$probe" args zivuzi.exe | tr -d '\r' >"$work/args.txt"
  [ "$(grep -c '^process ' "$work/args.txt")" = 1 ] || fail "not exactly one program runs: $(cat "$work/args.txt")"
  sed -n 's/^arg //p' "$work/args.txt"
}

# The start at sign-in is the administrator's here: the menu shows it on and greyed out, and a
# click on it changes nothing.
wait_for 60 log_has "listening on http://localhost:9876" || fail "the server's lines are not in the log"
open_tray_menu "$out/msi-menu-sign-in.png" || fail "the tray menu did not open"
choose_menu_entry "$start_at_sign_in_y" "$out/msi-menu-sign-in.png"
sleep 2 # what a click would have written by now
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
[ -z "$(reg_value "$approved_key" 'Kestrova Zivuzi')" ] || fail "the user's Startup switch was written"
[ -z "$(reg_value "${approved_key/HKCU/HKLM}" 'Kestrova Zivuzi')" ] ||
  fail "the machine's Startup switch was written"
[ -n "$(reg_value 'HKLM\Software\Microsoft\Windows\CurrentVersion\Run' 'Kestrova Zivuzi')" ] ||
  fail "the machine's Run value went"
xdotool mousemove 400 300 click 1
sleep 1
echo "msi: Start at Sign-in shows the machine's start at sign-in, greyed out: $out/msi-menu-sign-in.png"

# The instance started from the shortcut ends; the roads start their own.
quit_program

# ---------------------------------------------------------------------------------------------
# 2. Refused packages: nothing is written or started, 1.4.0 runs on and stays installed.
refused_road() {
  local variant=$1 expected=$2 waiting failed
  waiting=$(log_count "Waiting for user to trigger update...")
  failed=$(log_count "Failed to install update: $expected")
  serve "$variant"
  start_program
  wait_log 90 "Waiting for user to trigger update..." "$waiting" || fail "$variant: 1.4.0 did not find 1.5.0"
  choose_check_for_updates "$variant"
  wait_log 60 "Failed to install update: $expected" "$failed" ||
    fail "$variant: the log does not show the signature error"
  [ -z "$(find "$WINEPREFIX/drive_c" -name '*-installer.msi')" ] || fail "$variant: an installer was written"
  running msiexec.exe && fail "$variant: msiexec was started"
  [ "$(count_of zivuzi.exe)" = 1 ] && [ "$(count_of hublet.exe)" = 1 ] ||
    fail "$variant: 1.4.0 and its server do not run on"
  installed_is 1.4.0 || fail "$variant: 1.4.0 is no longer installed"
  quit_program
  echo "msi: $variant refused: $expected"
}
refused_road other-key "The signature was created with a different key than the one provided"
refused_road changed-byte "The signature verification failed"

# ---------------------------------------------------------------------------------------------
# 3. An update that fails: a 1.5.0 built from the released one's files with one more action,
# which runs the installed end-running.exe without its argument (it exits with 2) after the old
# program has been ended and before anything is changed, and fails the installation. (A failure
# after the old version's removal is not rolled back by Wine's Windows Installer: docs/release.md.)
mkdir -p "$work/failing"
(cd "$work/failing" && msiextract "$(msi_of 1.5.0)" >/dev/null)
files="$work/failing/Kestrova Zivuzi"
python3 - packaging/windows/zivuzi.wxs "$work/failing.wxs" <<'EOF'
import sys
source, target = sys.argv[1:]
text = open(source).read()
action = ('<CustomAction Id="FailOnPurpose" FileKey="end_running.exe" ExeCommand="" '
          'Return="check" Impersonate="yes"/>\n')
text = text.replace("    <InstallExecuteSequence>\n",
                    action + "    <InstallExecuteSequence>\n"
                    '      <Custom Action="FailOnPurpose" Sequence="1450"/>\n', 1)
assert "FailOnPurpose" in text
open(target, "w").write(text)
EOF
bash packaging/windows/build-msi "$work/failing.msi" 1.5.0 "$files/zivuzi.exe" "$files/hublet.exe" \
  "$files/end-running.exe" "$files/resources/icons" icons/icon.ico \
  --wxs "$work/failing.wxs" || fail "the failing package could not be built"
serve failing
waiting=$(log_count "Waiting for user to trigger update...")
runs=$(log_count "Checking for updates (v1.4.0)...")
start_program "${program_args[@]}"
wait_log 90 "Waiting for user to trigger update..." "$waiting" || fail "failing: 1.4.0 did not find 1.5.0"
choose_check_for_updates failing
wait_for 60 test -s "$work/status" || fail "failing: 1.4.0 did not end after the hand-over"
[ "$(exit_status)" = 0 ] || fail "failing: 1.4.0 ended with status $(exit_status)"
# 1.4.0 comes back by itself (the failed installation starts it again) and checks once more.
wait_log 180 "Checking for updates (v1.4.0)..." "$((runs + 1))" ||
  fail "failing: 1.4.0 was not started again after the failed installation"
wait_for 60 gone msiexec.exe || fail "failing: msiexec did not end"
installed_is 1.4.0 || fail "failing: 1.4.0 is not what is installed: $(apps_entries)"
for f in hublet.exe end-running.exe $tray_pictures; do
  cmp -s "$inst/$f" "$work/1.4.0/Kestrova Zivuzi/$f" ||
    fail "failing: $f is not 1.4.0's after the failed installation"
done
running_args >"$work/failing-args.txt"
printf '%s\n' "${program_args[@]}" | diff - "$work/failing-args.txt" >&2 ||
  fail "failing: 1.4.0 was started again without its arguments"
echo "msi: a failed update left 1.4.0 installed and started it again with its arguments"
[ "$(count_of hublet.exe)" = 1 ] || fail "failing: not exactly one server runs"
quit_program
# The failing package stays in its temporary folder, as every downloaded installer does; the road
# below looks for the one it downloads itself.
find "$WINEPREFIX/drive_c" -depth -type d -name 'Kestrova Zivuzi-1.5.0-updater-*' -exec rm -rf {} +

# ---------------------------------------------------------------------------------------------
# 4. The update road through msiexec.
serve released
waiting=$(log_count "Waiting for user to trigger update...")
start_program "${program_args[@]}"
wait_log 90 "Waiting for user to trigger update..." "$waiting" || fail "1.4.0 did not find 1.5.0"
log_has "Update available: v1.4.0 → v1.5.0" || fail "the update is not announced"
old_pids=$(our_processes zivuzi.exe; our_processes hublet.exe)
[ "$(echo "$old_pids" | wc -w)" = 2 ] || fail "1.4.0 and its server do not both run: $old_pids"
rm -f "$work/msiexec-command.txt"
wine "$probe" watch msiexec.exe "$(winepath -w "$work/msiexec-command.txt")" >/dev/null 2>&1 &
watcher=$!
pids+=("$watcher")
listening=$(log_count "hublet: listening on http://localhost:9876")
choose_check_for_updates approve
wait_for 60 test -s "$work/status" || fail "1.4.0 did not end after the hand-over"
[ "$(exit_status)" = 0 ] || fail "1.4.0 ended with status $(exit_status), not 0"
wait_for 60 test -s "$work/msiexec-command.txt" || fail "msiexec was not seen running"
installer=$(find "$WINEPREFIX/drive_c" -path '*Kestrova Zivuzi-1.5.0-updater-*' -name 'Kestrova Zivuzi-1.5.0-installer.msi')
cmp -s "$installer" "$new/$msi_name" || fail "the verified MSI was not written to the temporary folder"
# The command line as the program builds it: the program, then exactly these arguments.
python3 - "$work/msiexec-command.txt" "$(winepath -w "$installer")" "${program_args[@]}" <<'EOF' ||
import sys
command = open(sys.argv[1], encoding="utf-8").read()
installer, args = sys.argv[2], sys.argv[3:]
def escape(a):
    if not a:
        return '""""'
    if " " not in a and '"' not in a:
        return a
    a = a.replace('"', '""""')
    if a.startswith("-") and "=" in a:
        name, value = a.split("=", 1)
        return name + '=""' + value + '""'
    return '""' + a + '""'
expected = ('/i "%s" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="%s"'
            % (installer, " ".join(escape(a) for a in args)))
program, _, rest = command.partition(" ")
if not program.strip('"').lower().endswith("\\system32\\msiexec.exe") or rest.strip() != expected:
    sys.exit("msiexec ran as: %s\nexpected: <msiexec> %s" % (command, expected))
EOF
  fail "msiexec was not started with the expected arguments"
wait_log 180 "Checking for updates (v1.5.0)..." 0 || fail "1.5.0 never reached Running"
wait_log 60 "Up to date" 0 || fail "1.5.0 did not find itself up to date"
for pid in $old_pids; do
  wait_for 10 test ! -e "/proc/$pid" ||
    fail "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null)) of 1.4.0 still runs after the update"
done
[ "$(log_count "hublet: listening on http://localhost:9876")" -gt "$listening" ] ||
  fail "1.5.0's server never listened"
installed_is 1.5.0 || fail "not one Apps entry at 1.5.0 with 1.5.0's program: $(apps_entries)"
[ "$(wine "$probe" version "$(winepath -w "$inst/zivuzi.exe")" | tr -d '\r')" = $'1.5.0.0\n1.5.0' ] ||
  fail "the installed zivuzi.exe does not read 1.5.0"
[ "$(count_of zivuzi.exe)" = 1 ] || fail "$(count_of zivuzi.exe) programs run, not one"
[ "$(count_of hublet.exe)" = 1 ] || fail "$(count_of hublet.exe) servers run, not one"
running_args >"$work/new-args.txt"
printf '%s\n' "${program_args[@]}" | diff - "$work/new-args.txt" >&2 ||
  fail "1.5.0 was not started with 1.4.0's arguments"
[ -f "$shortcut" ] && [ -n "$(reg_value "$machine_run_key" 'Kestrova Zivuzi')" ] ||
  fail "the update lost the shortcut or the start at sign-in"
open_tray_menu "$out/msi-after.png" || fail "the tray menu of 1.5.0 did not open"
xdotool key Escape
echo "msi: 1.4.0 -> 1.5.0 through msiexec, arguments kept; screenshot $out/msi-after.png"

# ---------------------------------------------------------------------------------------------
# 5. A downgrade is refused; 1.5.0 stays and runs on.
status=0
msiexec "/i \"$(winepath -w "$(msi_of 1.4.0)")\" /qn" || status=$?
[ "$status" != 0 ] || fail "the downgrade to 1.4.0 was not refused"
installed_is 1.5.0 || fail "the refused downgrade changed the installation: $(apps_entries)"
[ "$(count_of zivuzi.exe)" = 1 ] && [ "$(count_of hublet.exe)" = 1 ] || fail "1.5.0 does not run on"
echo "msi: downgrade refused (status $status)"

# ---------------------------------------------------------------------------------------------
# 6. Uninstallation while the program runs.
msiexec "/x \"$(winepath -w "$(msi_of 1.5.0)")\" /qn" || fail "msiexec /x failed"
[ ! -e "$inst/zivuzi.exe" ] && [ ! -e "$inst/hublet.exe" ] && [ ! -e "$inst/end-running.exe" ] ||
  fail "files are left: $(ls -R "$inst")"
[ ! -e "$shortcut" ] || fail "the shortcut is still there"
[ -z "$(reg_value "$machine_run_key" 'Kestrova Zivuzi')" ] || fail "the Run value is still there"
[ -z "$(apps_entries)" ] || fail "the Apps entry is still there: $(apps_entries)"
wait_for 30 gone zivuzi.exe || fail "the program still runs after uninstallation"
wait_for 30 gone hublet.exe || fail "the server still runs after uninstallation"
[ -f "$log" ] && [ -f "$data_dir/config.json" ] || fail "the user's data folder was not kept"
echo "msi: uninstalled while running; the data folder stays"

# ---------------------------------------------------------------------------------------------
# 7. A deployment with AUTOSTART=0 UPDATES=0: no start at sign-in, updates managed.
msiexec "/i \"$(winepath -w "$(msi_of 1.4.0)")\" /qn AUTOSTART=0 UPDATES=0" ||
  fail "msiexec /i AUTOSTART=0 UPDATES=0 failed"
[ -z "$(reg_value "$machine_run_key" 'Kestrova Zivuzi')" ] || fail "AUTOSTART=0 wrote the Run value"
[ "$(reg_value "$policy_key" Updates)" = 0x0 ] || fail "UPDATES=0 wrote no policy value"
serve released
requests=$(feed_requests)
checks=$(log_count "Checking for updates")
managed="Updates are managed by the administrator"
start_program
wait_log 60 "$managed" 0 || fail "the managed-updates line is not in the log"
wait_for 60 curl -sf --max-time 5 http://127.0.0.1:9876/api/auth/status >/dev/null ||
  fail "the server of the managed installation does not answer"
# The check would come 5 s after the server answers; give it twice that.
sleep 10
[ "$(feed_requests)" = "$requests" ] || fail "the managed installation asked the feed: $(tail -n 2 "$work/requests.log")"
[ "$(log_count "$managed")" = 1 ] || fail "the managed-updates line is not logged exactly once"
[ "$(log_count "Checking for updates")" = "$checks" ] || fail "the managed installation ran an update check"
# Its Start at Sign-in shows the administrator's "off", greyed out (the picture is kept).
open_tray_menu "$out/msi-menu-autostart-0.png" || fail "the tray menu did not open"
xdotool mousemove 400 300 click 1
msiexec "/x \"$(winepath -w "$(msi_of 1.4.0)")\" /qn" || fail "msiexec /x of the managed installation failed"
[ -z "$(reg_value "$policy_key" Updates)" ] || fail "the policy value outlived the uninstallation"
wait_for 30 gone zivuzi.exe || fail "the program still runs after uninstallation"
echo "msi: AUTOSTART=0 UPDATES=0: no Run value, updates managed, no request to the feed"
echo "msi: passed in $((SECONDS - started)) s"
