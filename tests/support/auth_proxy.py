#!/usr/bin/env python3
"""A forwarding HTTP proxy for the tests that asks for Basic credentials, loopback only.

Usage: auth_proxy.py PORT_FILE LOG_FILE USER PASSWORD

Binds 127.0.0.1 on an ephemeral port and writes the port to PORT_FILE once it listens. A request
without the right Proxy-Authorization gets 407 with a Basic challenge (the connection stays
open for the retry). With them, CONNECT host:port opens a tunnel and an absolute-form GET is
forwarded; whatever host is named, the proxy connects to 127.0.0.1 at the named port only, so it
never reaches beyond this machine. Each request head is logged to LOG_FILE as one line:
"METHOD HOST:PORT none|good|wrong" (the credentials themselves are never written).
"""
import base64
import os
import socket
import sys
import threading
import urllib.parse

log_lock = threading.Lock()


def log(path, line):
    with log_lock:
        with open(path, "a") as out:
            out.write(line + "\n")


def read_head(conn, buffered):
    while b"\r\n\r\n" not in buffered:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffered += chunk
    head, rest = buffered.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pump(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    for s in (dst, src):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def pump_closing_answer(src, dst):
    """Forwards a plain HTTP answer, marked "Connection: close" so that the client never keeps
    the connection for a later request: each request then reaches the proxy and is logged."""
    head, rest = read_head(src, b"")
    if head is None:
        pump(src, dst)
        return
    status, _, fields = head.partition("\r\n")
    kept = [f for f in fields.split("\r\n") if f and not f.lower().startswith(
        ("connection:", "proxy-connection:"))]
    try:
        dst.sendall("\r\n".join([status] + kept + ["Connection: close", "", ""]).encode(
            "latin-1") + rest)
    except OSError:
        pass
    pump(src, dst)


def split_host_port(text, default_port):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        return text, default_port
    return host, int(port)


def serve(conn, log_file, expected):
    buffered = b""
    try:
        while True:
            head, buffered = read_head(conn, buffered)
            if head is None:
                return
            lines = head.split("\r\n")
            method, target = lines[0].split(" ")[:2]
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            given = headers.get("proxy-authorization")
            verdict = "none" if given is None else ("good" if given == expected else "wrong")
            if method == "CONNECT":
                host, port = split_host_port(target, 443)
                rest_path = None
            else:
                url = urllib.parse.urlsplit(target)
                host, port = url.hostname or "", url.port or 80
                rest_path = (url.path or "/") + ("?" + url.query if url.query else "")
            log(log_file, "{} {}:{} {}".format(method, host, port, verdict))
            if verdict != "good":
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"zivuzi-test\"\r\n"
                             b"Content-Length: 0\r\n\r\n")
                continue
            upstream = socket.create_connection(("127.0.0.1", port))
            if method == "CONNECT":
                conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if buffered:
                    upstream.sendall(buffered)
            else:
                kept = [l for l in lines[1:] if not l.lower().startswith(
                    ("proxy-", "connection:"))]
                upstream.sendall("\r\n".join(
                    ["{} {} HTTP/1.1".format(method, rest_path)] + kept +
                    ["Connection: close", "", ""]).encode("latin-1") + buffered)
            back = threading.Thread(
                target=pump if method == "CONNECT" else pump_closing_answer,
                args=(upstream, conn), daemon=True)
            back.start()
            pump(conn, upstream)
            back.join()
            return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port_file, log_file, user, password = sys.argv[1:5]
    expected = "Basic " + base64.b64encode("{}:{}".format(user, password).encode()).decode()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, log_file, expected), daemon=True).start()


if __name__ == "__main__":
    main()
