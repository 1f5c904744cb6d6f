#!/usr/bin/env bash
# Makes a throw-away root of trust and a certificate for localhost that it issued, for the local
# package repository of the Linux tests:
#
#   bash tests/linux-package/localhost-tls.sh DIR    # DIR/root.crt, DIR/localhost.crt and .key
set -euo pipefail
tls=${1:?usage: localhost-tls.sh DIR}
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zivuzi Test Root" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -keyout "$tls/root.key" -out "$tls/root.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/localhost.key" \
  -out "$tls/localhost.csr" 2>/dev/null
openssl x509 -req -in "$tls/localhost.csr" -CA "$tls/root.crt" -CAkey "$tls/root.key" \
  -CAcreateserial -days 2 -out "$tls/localhost.crt" \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
  2>/dev/null
