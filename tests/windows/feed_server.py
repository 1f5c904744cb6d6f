#!/usr/bin/env python3
"""A static release feed over HTTPS for the Windows update tests, as any static host serves one:
feed_server.py PORT CERT KEY FOLDER REQUEST_LOG. Serves the files of FOLDER on 127.0.0.1:PORT (the
query is ignored, as a static host ignores it), appends one line per request to REQUEST_LOG
("GET /latest.json?... 200"), and writes a line "ready" to standard output once it listens.
While FOLDER holds a file named no-update, a request for a missing file is answered 204 No Content,
as the release function answers when no newer release exists."""
import functools
import http.server
import os
import ssl
import sys


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if (not os.path.exists(self.translate_path(self.path))
                and os.path.exists(os.path.join(self.directory, "no-update"))):
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()

    def log_request(self, code="-", size="-"):
        with open(self.server.request_log, "a") as log:
            log.write("{} {} {}\n".format(self.command, self.path, code))


def main():
    port, cert, key, folder, request_log = sys.argv[1:]
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
    server.daemon_threads = True
    server.request_log = request_log
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
