# Shared by the Windows end-to-end scripts (sourced, not run): bounded waits, the processes of
# this Wine prefix, the tray on a Wine desktop, an installation's places. Expects DISPLAY, and
# WINEPREFIX unless the script makes a prefix of its own with new_prefix.

probe=$root/build/windows/test-helpers/win_probe.exe

# Bounded waits for real processes: polls `command` until it succeeds or `seconds` pass.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

# Processes of this Wine prefix running the Windows program `name` (for example zivuzi.exe): Wine
# names each process after its executable, so the name is matched whole.
our_processes() {
  local pid
  for pid in $(pgrep -x "${1:0:15}" || true); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
  return 0
}
running() { [ -n "$(our_processes "$1")" ]; }
gone() { ! running "$1"; }
count_of() { our_processes "$1" | wc -l; }

# Places in the prefix: the program's data folder and log, the installation, its shortcut and
# its registry keys.
prefix_places() {
  local home="$WINEPREFIX/drive_c/users/$(id -un)"
  data_dir="$home/AppData/Roaming/com.kestrova.zivuzi"
  log="$data_dir/zivuzi.log"
  inst="$home/AppData/Local/Programs/Kestrova Zivuzi"
  shortcut="$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Kestrova Zivuzi.lnk"
}
apps_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.kestrova.zivuzi'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
[ -z "${WINEPREFIX:-}" ] || prefix_places
# The tray pictures an installation holds: three colourings, each plain and with each state mark.
tray_pictures=$(for c in dark light outlined; do
  for m in "" -starting -attention -update; do echo "resources/icons/tray-$c$m.png"; done
done)
log_has() { [ -f "$log" ] && grep -qF -- "$1" "$log"; }
# How many lines of the log hold `text`.
log_count() { if [ -f "$log" ]; then grep -cF -- "$1" "$log" || true; else echo 0; fi; }

# A fresh Wine prefix in a new temporary folder `work`; when the script ends, the processes in
# `pids` are killed and the prefix is removed.
new_prefix() {
  work=$(mktemp -d)
  export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
  # Wine would otherwise copy Start-menu shortcuts to this machine's own menu.
  export WINEDLLOVERRIDES="winemenubuilder.exe=d"
  pids=()
  trap remove_prefix EXIT
  boot_prefix
  prefix_places
}
remove_prefix() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}

# One registry value's data, or nothing.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^    $2    REG_[A-Z_]*    //p"
}

# The tray on a Wine desktop of this size: the notification area's first icon sits at the
# taskbar's right end, and a menu opened there is pushed left against the desktop's edge, its last
# entry (Quit) right above the taskbar. Entries are 17 pixels apart, a separator takes 9 more:
# above Quit and a separator come "Start at Sign-in", "Check for Updates" and "Restart Server",
# then, above another separator, "Show Log".
desktop_width=800
desktop_height=600
icon_x=$((desktop_width - 11))
icon_y=$((desktop_height - 10))
# The box around the icon, with taskbar around it, up to the taskbar's edges: X Y WIDTH HEIGHT.
icon_box="$((icon_x - 11)) $((icon_y - 10)) 22 20"
quit_y=$((icon_y - 12))
start_at_sign_in_y=$((quit_y - 26))
check_updates_y=$((start_at_sign_in_y - 17))
restart_server_y=$((check_updates_y - 17))
show_log_y=$((restart_server_y - 26))

# Saves a picture of the whole screen.
screenshot() { import -window root "$1" 2>/dev/null; }

# Clicks the tray icon and waits until the menu shows (the screen changes). `picture` receives the
# open menu.
open_tray_menu() {
  local picture=$1 before
  before=$(mktemp --suffix=.png)
  screenshot "$before"
  xdotool mousemove "$icon_x" "$icon_y" click 1
  menu_shown() {
    screenshot "$picture"
    local changed
    changed=$(compare -metric AE "$before" "$picture" null: 2>&1 || true)
    [ "${changed%%.*}" -gt 2000 ] 2>/dev/null
  }
  local status=0
  wait_for 20 menu_shown || status=1
  rm -f "$before"
  # The pointer leaves the icon, so its tooltip does not cover the menu in the picture.
  xdotool mousemove 10 10
  sleep 1 # let the menu finish drawing before the picture people look at
  screenshot "$picture"
  return $status
}

# Chooses a menu entry at height `y` of an open tray menu; with `picture` (what open_tray_menu
# saved), at that height of the menu as the picture shows it, which Wine draws higher by a few
# pixels once another program's window has been shown.
choose_menu_entry() {
  local y=$1
  [ -z "${2:-}" ] || y=$((y + $(menu_shift "$2")))
  xdotool mousemove $((desktop_width - 60)) "$y" click 1
}
# How many pixels the menu in `picture` stands below where the heights above expect it: its last
# line of text (Quit) against quit_y.
menu_shift() {
  convert "$1" -crop "100x200+$((desktop_width - 120))+$((desktop_height - 200))" +repage \
    -colorspace Gray txt:- | python3 -c '
import sys
dark = {}
for line in sys.stdin:
    if line.startswith("#"): continue
    pos, rest = line.split(":", 1)
    x, y = map(int, pos.split(","))
    if float(rest.split("(")[1].split(")")[0].split(",")[0]) < 100: dark[y] = dark.get(y, 0) + 1
# Lines of text, not the taskbar or the menu'"'"'s borders, which cross the whole column.
rows = sorted(y for y, n in dark.items() if n < 90)
last = [rows[-1]]
for y in reversed(rows[:-1]):
    if y != last[-1] - 1: break
    last.append(y)
print((last[0] + last[-1]) // 2 + int(sys.argv[1]) - int(sys.argv[2]))
' "$((desktop_height - 200))" "$quit_y"
}

# Waits until the screen differs from the picture `calm` by more than a few pixels, as it does
# when the tray icon's balloon comes up, then saves the screen to `picture`.
wait_for_balloon() {
  local calm=$1 picture=$2
  balloon_up() {
    screenshot "$picture"
    local changed
    changed=$(compare -metric AE "$calm" "$picture" null: 2>&1 || true)
    [ "${changed%%.*}" -gt 2000 ] 2>/dev/null
  }
  wait_for 20 balloon_up || return 1
  sleep 1 # let it finish drawing before the picture people look at
  screenshot "$picture"
}
# A point inside any of our balloons: right above the notification area, where the balloon's
# last line of text ends.
balloon_x=$((desktop_width - 100))
balloon_y=$((desktop_height - 35))
# Waits until the screen is `calm` again (the balloon has timed out: Wine closes it neither on a
# click nor for a menu), so that a menu opened next is told apart from the balloon going away.
wait_for_calm() {
  local calm=$1 now
  now=$(mktemp --suffix=.png)
  is_calm() {
    screenshot "$now"
    local changed
    changed=$(compare -metric AE "$calm" "$now" null: 2>&1 || true)
    [ "${changed%%.*}" -lt 200 ] 2>/dev/null
  }
  local status=0
  wait_for 60 is_calm || status=1
  rm -f "$now"
  return $status
}
