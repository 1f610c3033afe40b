#!/usr/bin/env python3
"""A loopback HTTP server for the window-shell tests.

GET /data.json   a JSON object
GET /page.html   an HTML page (a page that is not on the app origin)
GET /origins     the Origin headers that /data.json requests carried, as a JSON list

The JSON answers carry CORS headers for the requesting origin.

Binds 127.0.0.1 on an ephemeral port, prints the port on the first line of standard output and
runs until its standard input closes.
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

origins = []
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    def send_body(self, status, kind, body, extra=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        origin = self.headers.get("Origin")
        cors = [("Access-Control-Allow-Origin", origin or "*"), ("Vary", "Origin")]
        if self.path == "/data.json":
            with lock:
                origins.append(origin)
            self.send_body(200, "application/json",
                           json.dumps({"answer": 42, "text": "from the loopback \u2713"}), cors)
        elif self.path == "/page.html":
            self.send_body(200, "text/html; charset=utf-8",
                           "<!doctype html><html><head><title>Outside page</title></head>"
                           "<body>outside</body></html>")
        elif self.path == "/origins":
            with lock:
                self.send_body(200, "application/json", json.dumps(origins), cors)
        else:
            self.send_body(404, "text/plain", "not found")

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
