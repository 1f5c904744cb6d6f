#!/usr/bin/env bash
# Pictures of the tray icon in a real panel, to look at: the program in BUILD_DIR on an Xvfb
# screen with an xfce4-panel whose tray shows StatusNotifierItems, in a light and in a dark GTK
# theme, while the server starts, runs, and cannot be started. Writes OUT_DIR/<theme>-<state>.png
# (the panel's right end with the tray, enlarged four times) and OUT_DIR/<theme>-<state>-screen.png.
#
#   tests/e2e/tray-screenshots.sh BUILD_DIR OUT_DIR
#
# Runs itself in a private network namespace (port 9876) on a session bus of its own.
set -euo pipefail
[ $# -eq 2 ] || { sed -n 7p "$0" | sed 's/^# *//' >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
if [ -z "${ZIVUZI_SCREENSHOTS_INSIDE:-}" ]; then
  exec env ZIVUZI_SCREENSHOTS_INSIDE=1 unshare -rn bash -c \
    'ip link set lo up; exec dbus-run-session -- bash "$0" "$1" "$2"' "$0" "$build" "$out"
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=
for n in $(seq 150 199); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 640x200x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
export DISPLAY=":$display"

# A home of its own; the panel comes up with its default layout along the top, its tray (which
# hosts StatusNotifierItems) near the right end.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
export XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The panel's right end, where the tray shows our icon.
crop() { convert "$1" -crop 200x32+440+0 +repage -filter point -resize 400% "$2"; }

# Runs the program from `dir` until its status line reads `label` (seen in its log or its terminal
# lines), then takes the pictures `name`.
picture_of() {
  local dir=$1 want=$2 name=$3 program
  rm -rf "$HOME/.local/share/com.kestrova.zivuzi"
  "$dir/zivuzi" >"$work/program.out" 2>&1 &
  program=$!
  local end=$((SECONDS + 40))
  until grep -qF -- "$want" "$work/program.out" "$HOME/.local/share/com.kestrova.zivuzi/zivuzi.log" \
    2>/dev/null; do
    [ $SECONDS -lt $end ] || { echo "no \"$want\" from $dir" >&2; cat "$work/program.out" >&2; break; }
    sleep 0.2
  done
  sleep 2 # the panel draws the new picture
  import -window root "$out/$name-screen.png"
  crop "$out/$name-screen.png" "$out/$name.png"
  echo "tray-screenshots: $out/$name.png"
  kill -TERM "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
}

# Copies of the program: one whose server never answers, one without a server.
for copy in starting failed; do
  mkdir -p "$work/$copy"
  cp "$build/zivuzi" "$build/zivuzi-watch" "$work/$copy/" 2>/dev/null || cp "$build/zivuzi" "$work/$copy/"
  cp -r "$build/resources" "$work/$copy/"
done
printf '#!/bin/sh\necho "slow server on $PORT"\nexec sleep 600\n' >"$work/starting/hublet"
chmod 755 "$work/starting/hublet"

for theme in Adwaita Adwaita:dark; do
  name=${theme/:/-}
  GTK_THEME=$theme xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
  panel=$!
  pids+=($panel)
  sleep 3
  picture_of "$build" "Running: http://localhost:9876" "$name-running"
  picture_of "$work/starting" "slow server on 9876" "$name-starting"
  picture_of "$work/failed" "could not be started" "$name-failed"
  xfce4-panel --quit >/dev/null 2>&1 || kill "$panel" 2>/dev/null || true
  wait "$panel" 2>/dev/null || true
done
