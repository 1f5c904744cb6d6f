#!/bin/sh
# Like isolated.sh, and with a machine's folders of its own: an empty /run (where the service's
# control socket lives) and an empty /etc/systemd/system (where an enabled unit is linked), so
# that a test can start the service, and enable it, without touching this machine's.
exec unshare -rnm sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run &&
  mount -t tmpfs tmpfs /etc/systemd/system && ip link set lo up &&
  exec dbus-run-session -- "$@"' isolated "$@"
