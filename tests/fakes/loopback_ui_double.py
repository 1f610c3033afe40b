#!/usr/bin/env python3
"""Loopback UI servers for the cookie-gate script's page tests (standard library only).

  loopback_ui_double.py --port 5173 --port 5180 --port 8787 ...

Prints "ready" once every port listens on 127.0.0.1. Every port answers:
  GET  /                      a small page
  GET  /data.json             {"ok": true}, with CORS for any origin
  GET  /slow                  {"ok": true} after 3 s
  GET  /fail                  closes the connection without an answer (a failed fetch)
  GET  /__pelmora/keepalive   a WebSocket kept open, greeted with the text "up" (refused with 503
                              while dropped)
  GET  /socket                a WebSocket kept open until the double is told to end it
  GET  /__double/state        {"keepalives": open keepalive sockets, "sockets": open /socket
                              sockets, "cookies": the Cookie header of every request to
                              /data.json, in order}
  POST /__double/drop         ends every keepalive socket and refuses new ones
  POST /__double/accept       accepts keepalive sockets again
  POST /__double/end-sockets  ends every /socket socket
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import loopback_gate  # noqa: E402

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Loopback UI</title></head>
<body><p>loopback UI double</p></body></html>"""


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.keepalives = {}  # socket -> stop event
        self.sockets = {}
        self.cookies = []
        self.refuse = False


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, kind, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Connection", "close")
        origin = self.headers.get("Origin")
        if origin:
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Credentials", "true")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def websocket(self, table, greeting=None):
        answer = loopback_gate.websocket_accept({k.lower(): v for k, v in self.headers.items()})
        if answer is None:
            self.send(400, "text/plain", b"not a websocket\n")
            return
        self.wfile.write(answer.encode())
        self.wfile.flush()
        stop = threading.Event()
        with STATE.lock:
            table[self.connection] = stop
        try:
            loopback_gate.hold_websocket(self.connection, stop, greeting)
        finally:
            with STATE.lock:
                table.pop(self.connection, None)
            self.close_connection = True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/":
            self.send(200, "text/html; charset=utf-8", PAGE)
        elif path == "/data.json":
            with STATE.lock:
                STATE.cookies.append(self.headers.get("Cookie", ""))
            self.send(200, "application/json", b'{"ok": true}')
        elif path == "/slow":
            time.sleep(3)
            self.send(200, "application/json", b'{"ok": true}')
        elif path == "/fail":
            self.close_connection = True
            self.connection.close()
        elif path == "/__pelmora/keepalive":
            with STATE.lock:
                refuse = STATE.refuse
            if refuse:
                self.send(503, "text/plain", b"going away\n")
            else:
                self.websocket(STATE.keepalives, b"up")
        elif path == "/socket":
            self.websocket(STATE.sockets)
        elif path == "/__double/state":
            with STATE.lock:
                doc = {"keepalives": len(STATE.keepalives), "sockets": len(STATE.sockets),
                       "cookies": list(STATE.cookies)}
            self.send(200, "application/json", json.dumps(doc).encode())
        elif path == "/favicon.ico":
            self.send(204, "image/x-icon", b"")
        else:
            self.send(404, "text/plain", b"not found\n")

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        with STATE.lock:
            if path == "/__double/drop":
                STATE.refuse = True
                stops = list(STATE.keepalives.values())
            elif path == "/__double/accept":
                STATE.refuse = False
                stops = []
            elif path == "/__double/end-sockets":
                stops = list(STATE.sockets.values())
            else:
                stops = None
        if stops is None:
            self.send(404, "text/plain", b"not found\n")
            return
        for stop in stops:
            stop.set()
        self.send(200, "application/json", b"{}")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, action="append", required=True)
    args = parser.parse_args()
    servers = [Server(("127.0.0.1", port), Handler) for port in args.port]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()  # ends when the test closes our input


if __name__ == "__main__":
    main()
