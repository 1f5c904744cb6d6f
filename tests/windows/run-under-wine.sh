#!/usr/bin/env bash
# Runs the Windows unit tests and the end-to-end test under Wine, in a Wine prefix of their own
# that is removed afterwards. Expects build/windows to be built. The HTTP client tests get local
# test servers through ZIVUZI_TEST_* variables: a trusted HTTPS server (its throw-away root is
# added to the prefix's root store by the tests), an HTTPS server with an untrusted certificate,
# an HTTPS server whose root is not in the store but given to the client as an extra root file,
# and a plain HTTP server; besides them a server that accepts and sends nothing, an untrusted TLS
# server that records what reaches it, and a proxy that asks for Basic credentials.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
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
boot_prefix
# Wine 8 keeps the services of the session that made the prefix to themselves: a service the
# service tests create while it lasts is never found by its own process. The tests run in the
# next session.
wineserver -w

# Throw-away certificates: a root that the tests trust, a server certificate for "localhost"
# issued by it, and a self-signed one that nothing trusts.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$tls/root.key" -out "$tls/root.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/server.key" \
  -out "$tls/server.csr" 2>/dev/null
# proxied.zivuzi.test: a name that is not loopback, so requests to it go through a proxy (the test
# proxy reaches 127.0.0.1 whatever name it is given).
printf 'subjectAltName=DNS:localhost,DNS:proxied.zivuzi.test\nextendedKeyUsage=serverAuth\n' \
  >"$tls/server.ext"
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
# Expired "localhost" certificates (valid in January 2020 only), one from each of the roots above.
expired() {  # root-name out-name
  local ca=$tls/$2.ca
  mkdir -p "$ca" && : >"$ca/index.txt" && echo 1000 >"$ca/serial"
  cat >"$ca/ca.cnf" <<EOF
[ca]
default_ca = expired
[expired]
database = $ca/index.txt
new_certs_dir = $ca
serial = $ca/serial
default_md = sha256
policy = any
[any]
commonName = supplied
EOF
  openssl ca -batch -config "$ca/ca.cnf" -cert "$tls/$1.pem" -keyfile "$tls/$1.key" \
    -in "$tls/server.csr" -startdate 20200101000000Z -enddate 20200201000000Z \
    -extfile "$tls/server.ext" -out "$tls/$2.pem" 2>/dev/null
}
expired root expired
expired private-root private-expired

start_server() {  # port-file [cert key]
  python3 tests/windows/test_server.py "$@" &
  pids+=($!)
}
start_server "$work/trusted.port" "$tls/server.pem" "$tls/server.key"
start_server "$work/untrusted.port" "$tls/stranger.pem" "$tls/stranger.key"
start_server "$work/private.port" "$tls/private.pem" "$tls/private.key"
start_server "$work/plain.port"
start_server "$work/expired.port" "$tls/expired.pem" "$tls/server.key"
start_server "$work/private-expired.port" "$tls/private-expired.pem" "$tls/server.key"
start_server "$work/silent.port" --silent
start_server "$work/record.port" --record "$work/record.log" "$tls/stranger.pem" "$tls/stranger.key"
proxy_user=zivuzi-test proxy_password='p@ss:w%rd'
python3 tests/support/auth_proxy.py "$work/proxy.port" "$work/proxy.log" "$proxy_user" \
  "$proxy_password" &
pids+=($!)
for name in trusted untrusted private plain expired private-expired silent record proxy; do
  for _ in $(seq 100); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
  [ -s "$work/$name.port" ] || { echo "test server $name did not start" >&2; exit 1; }
done
export ZIVUZI_TEST_HTTPS_PORT=$(cat "$work/trusted.port")
export ZIVUZI_TEST_UNTRUSTED_PORT=$(cat "$work/untrusted.port")
export ZIVUZI_TEST_PRIVATE_PORT=$(cat "$work/private.port")
export ZIVUZI_TEST_HTTP_PORT=$(cat "$work/plain.port")
export ZIVUZI_TEST_EXPIRED_PORT=$(cat "$work/expired.port")
export ZIVUZI_TEST_PRIVATE_EXPIRED_PORT=$(cat "$work/private-expired.port")
export ZIVUZI_TEST_SILENT_PORT=$(cat "$work/silent.port")
export ZIVUZI_TEST_RECORD_PORT=$(cat "$work/record.port")
export ZIVUZI_TEST_RECORD_LOG="Z:$work/record.log"
export ZIVUZI_TEST_PROXY_PORT=$(cat "$work/proxy.port")
export ZIVUZI_TEST_PROXY_LOG="Z:$work/proxy.log"
export ZIVUZI_TEST_PROXY_USER=$proxy_user ZIVUZI_TEST_PROXY_PASSWORD=$proxy_password
export ZIVUZI_TEST_ROOT_CERT="Z:$tls/root.pem"
export ZIVUZI_TEST_PRIVATE_ROOT_CERT="Z:$tls/private-root.pem"
export ZIVUZI_TEST_UNTRUSTED_CERT="Z:$tls/stranger.pem"
export ZIVUZI_TEST_TLS_DIR=$tls

status=0
ctest --preset windows -j "$(nproc)" ${ZIVUZI_CTEST_ARGS:-} || status=1
if [ -f tests/windows/e2e.sh ]; then
  bash tests/windows/e2e.sh || status=1
fi
bash tests/windows/server-tree.sh || status=1
# The setup and the update road, with the releases tests/windows/releases.sh made; then the MSI.
if [ -n "${ZIVUZI_TEST_RELEASES:-}" ]; then
  bash tests/windows/installer.sh || status=1
  bash tests/windows/update.sh || status=1
  bash tests/windows/msi.sh || status=1
  bash tests/windows/service.sh || status=1
fi
exit $status
