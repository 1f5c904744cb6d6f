#!/bin/sh
# Runs a command in a private network namespace (its own loopback, so port 9876 is free) with a
# session bus of its own, so end-to-end tests never meet each other or a running program.
exec unshare -rn sh -c 'ip link set lo up && exec dbus-run-session -- "$@"' isolated "$@"
