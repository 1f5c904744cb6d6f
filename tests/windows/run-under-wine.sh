#!/usr/bin/env bash
# Runs the Windows unit tests and the end-to-end test under Wine, in a Wine prefix of their own
# that is removed afterwards. Expects build/windows to be built. The HTTP client tests get local
# test servers through ZIVUZI_TEST_* variables: a trusted HTTPS server (its throw-away root is
# added to the prefix's root store by the tests), an HTTPS server with an untrusted certificate,
# an HTTPS server whose root is not in the store but given to the client as an extra root file,
# and a plain HTTP server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# An X server of our own: Wine creates windows (the event loop's, the tray's) only with a display.
display=
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
[ -n "$display" ] || { echo "no free X display number" >&2; exit 1; }
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
[ -e "/tmp/.X11-unix/X$display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
wineboot -i >/dev/null 2>&1

# Throw-away certificates: a root that the tests trust, a server certificate for "localhost"
# issued by it, and a self-signed one that nothing trusts.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tls/root.key" -out "$tls/root.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/server.key" \
  -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/root.pem" -CAkey "$tls/root.key" \
  -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" -keyout "$tls/stranger.key" \
  -out "$tls/stranger.pem" 2>/dev/null
# A private root that stays out of the prefix's store, and a "localhost" certificate it issued.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Private Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tls/private-root.key" -out "$tls/private-root.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/private.key" \
  -out "$tls/private.csr" 2>/dev/null
openssl x509 -req -in "$tls/private.csr" -CA "$tls/private-root.pem" \
  -CAkey "$tls/private-root.key" -CAcreateserial -days 2 -extfile "$tls/server.ext" \
  -out "$tls/private.pem" 2>/dev/null

start_server() {  # port-file [cert key]
  python3 tests/windows/test_server.py "$@" &
  pids+=($!)
}
start_server "$work/trusted.port" "$tls/server.pem" "$tls/server.key"
start_server "$work/untrusted.port" "$tls/stranger.pem" "$tls/stranger.key"
start_server "$work/private.port" "$tls/private.pem" "$tls/private.key"
start_server "$work/plain.port"
for name in trusted untrusted private plain; do
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
  [ -s "$work/$name.port" ] || { echo "test server $name did not start" >&2; exit 1; }
done
export ZIVUZI_TEST_HTTPS_PORT=$(cat "$work/trusted.port")
export ZIVUZI_TEST_UNTRUSTED_PORT=$(cat "$work/untrusted.port")
export ZIVUZI_TEST_PRIVATE_PORT=$(cat "$work/private.port")
export ZIVUZI_TEST_HTTP_PORT=$(cat "$work/plain.port")
export ZIVUZI_TEST_ROOT_CERT="Z:$tls/root.pem"
export ZIVUZI_TEST_PRIVATE_ROOT_CERT="Z:$tls/private-root.pem"
export ZIVUZI_TEST_UNTRUSTED_CERT="Z:$tls/stranger.pem"
export ZIVUZI_TEST_TLS_DIR=$tls

status=0
ctest --preset windows -j "$(nproc)" ${ZIVUZI_CTEST_ARGS:-} || status=1
if [ -f tests/windows/e2e.sh ]; then
  bash tests/windows/e2e.sh || status=1
fi
# The setup and the update road, with the releases tests/windows/releases.sh made.
if [ -n "${ZIVUZI_TEST_RELEASES:-}" ]; then
  bash tests/windows/installer.sh || status=1
  bash tests/windows/update.sh || status=1
fi
exit $status
