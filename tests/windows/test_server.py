#!/usr/bin/env python3
"""Local HTTP(S) server for the Windows HTTP client tests, run natively beside Wine (which shares
the host's loopback). Usage: test_server.py PORT_FILE [CERT KEY]. Binds 127.0.0.1 on an
ephemeral port, speaks TLS when a certificate is given, and writes the port to PORT_FILE once it
listens. With "test_server.py PORT_FILE --silent" it is a TCP server that accepts connections and
never sends a byte (it lets each go after 20 s). With "test_server.py PORT_FILE --record LOG CERT
KEY" it is a TLS server that answers nothing and writes to LOG, per connection, one line
"accepted", one "handshake done" or "handshake failed", one "received N bytes: ..." when any byte
of a request arrives, and "closed" when the client has gone (or after 10 s).

Paths:
  /text          200, "hello from the test server", header X-Test: yes
  /echo          200, the request's Accept and User-Agent headers, one per line
  /redirect      302 to /text
  /loop          302 to /loop, for ever
  /to/PORT       302 to https://localhost:PORT/text, another server
  /missing       404
  /slow          waits 20 s before it answers
  /big           200, 1 MiB of a repeating pattern
  /half-body     200 with a length of 100000, sends 1000 bytes, then nothing for 20 s
  /trickle       200, 200 bytes in 20 pieces 100 ms apart
  /big-unannounced  the same 1 MiB without a Content-Length, ended by closing the connection
"""
import http.server
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/text":
            self.reply(200, b"hello from the test server", [("X-Test", "yes")])
        elif self.path == "/echo":
            text = "accept={}\nuser-agent={}\n".format(
                self.headers.get("Accept", ""), self.headers.get("User-Agent", ""))
            self.reply(200, text.encode())
        elif self.path == "/redirect":
            self.reply(302, b"", [("Location", "/text")])
        elif self.path.startswith("/to/"):
            port = self.path[len("/to/"):]
            self.reply(302, b"", [("Location", "https://localhost:{}/text".format(port))])
        elif self.path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif self.path == "/slow":
            time.sleep(20)
            self.reply(200, b"late")
        elif self.path == "/half-body":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            time.sleep(20)
            self.close_connection = True
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "200")
            self.end_headers()
            for piece in range(20):
                if piece:
                    time.sleep(0.1)
                self.wfile.write(b"0123456789")
        elif self.path == "/big":
            self.reply(200, bytes(range(256)) * 4096)
        elif self.path == "/big-unannounced":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(bytes(range(256)) * 4096)
            self.close_connection = True
        else:
            self.reply(404, b"not here")


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        time.sleep(20)


class Recorder(socketserver.BaseRequestHandler):
    lock = threading.Lock()

    def note(self, line):
        with Recorder.lock:
            with open(self.server.log_file, "a") as out:
                out.write(line + "\n")

    def handle(self):
        self.note("accepted")
        self.request.settimeout(10)
        try:
            tls = self.server.context.wrap_socket(self.request, server_side=True)
        except (OSError, ssl.SSLError):
            self.note("handshake failed")
            self.note("closed")
            return
        self.note("handshake done")
        received = b""
        try:
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                received += chunk
        except (OSError, ssl.SSLError):
            pass
        if received:
            self.note("received {} bytes: {!r}".format(len(received), received[:200]))
        self.note("closed")


def main():
    port_file = sys.argv[1]
    if sys.argv[2:] == ["--silent"]:
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Silent)
    elif sys.argv[2:3] == ["--record"]:
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Recorder)
        server.log_file = sys.argv[3]
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(sys.argv[4], sys.argv[5])
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3 and sys.argv[2] != "--record":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".tmp", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
