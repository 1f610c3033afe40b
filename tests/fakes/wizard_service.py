#!/usr/bin/env python3
"""A loopback double of the runtime's wizard service, for the shell's signed client.

It checks every request as the real service would (the request MAC and the os-auth MAC with
Python's hmac, the timestamp window and nonce reuse), answers with the signed views it is given and
can play scripted faults. Every request is recorded as one JSON line.

Usage: wizard_service.py --config CONFIG.json --record RECORD.jsonl [--port N]
                         [--control FILE --control-member A.B]
With --control, FILE is read again at every request: while the member named by the dotted path
--control-member is an answer entry (an object), it is used in place of the config's default.
Prints the port it listens on (127.0.0.1, ephemeral unless --port names one) as the first line of
standard output and runs until standard input closes or it is signalled.

Config members:
  secret, quick_key   the wizard secret and the quick-unlock key (texts used as HMAC keys)
  skew_ms             the service's clock is the real clock plus this (default 0)
  window_ms           a request timestamp further than this from the service's clock gets a
                      signed clock refusal (default 300000)
  answers             list of answer entries, one consumed per request that passes the checks
  default             the entry used once the list is spent (default: a good answer)

Answer entry members:
  fault        one of: good, wrong_mac, upper_mac, forged, dup_mac, no_mac, no_blank, not_json,
               non_utf8, clock, close, one_byte, huge, endless, late, keep_open, replay
  view         the service view to sign (default {"step": "done", "lock": {"state": "open"}})
  status_line  status line of a good answer (default "HTTP/1.1 200 OK")
  mac_name     the MAC header's name as sent (default "x-pelmora-mac")
  first        for dup_mac: "wrong" (default) or "right" is the first of the two MAC headers
  now_json     for clock: the JSON text of "now" (default the service's clock)
  size         for huge: the answer's size in bytes at least (default 100000)
  delay_ms     for late: wait this long before answering (default 5000)
  hold_ms      for keep_open: keep the connection open this long after answering (default 20000)
"""

import argparse
import hashlib
import hmac
import json
import os
import re
import socket
import socketserver
import sys
import threading
import time

# The service's copies of the protocol labels.
REQUEST_LABEL = "pelmora-wizard-req-v1"
RESPONSE_LABEL = "pelmora-wizard-res-v1"
QUICK_UNLOCK_LABEL = "pelmora-quick-unlock-v1"

DEFAULT_VIEW = {"step": "done", "lock": {"state": "open"}}


def mac(key, data):
    if isinstance(data, str):
        data = data.encode()
    return hmac.new(key.encode(), data, hashlib.sha256).hexdigest()


def answer_mac(key, nonce, status, body):
    return mac(key, f"{RESPONSE_LABEL}\n{nonce}\n{status}\n".encode() + body)


class Service:
    def __init__(self, config, record_path, control=None, control_member=""):
        self.secret = config["secret"]
        self.quick_key = config.get("quick_key", "")
        self.skew_ms = config.get("skew_ms", 0)
        self.window_ms = config.get("window_ms", 300000)
        self.answers = list(config.get("answers", []))
        self.default = config.get("default", {"fault": "good"})
        self.record_path = record_path
        self.control = control
        self.control_member = [m for m in control_member.split(".") if m]
        self.lock = threading.Lock()
        self.nonces = set()
        self.last_answer = None

    def now_ms(self):
        return int(time.time() * 1000) + self.skew_ms

    def scripted(self):
        """The answer entry the control file holds now, or None."""
        if not self.control:
            return None
        try:
            with open(self.control, encoding="utf-8") as f:
                entry = json.load(f)
        except (OSError, ValueError):
            return None
        for member in self.control_member:
            entry = entry.get(member) if isinstance(entry, dict) else None
        return entry if isinstance(entry, dict) else None

    def next_entry(self):
        with self.lock:
            if self.answers:
                return self.answers.pop(0)
        return self.scripted() or self.default

    def record(self, entry):
        with self.lock:
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()

    def check(self, req):
        """Fills in the verdicts of a parsed request."""
        headers = {name.lower(): value for name, value in req["headers"]}
        nonce = headers.get("x-pelmora-nonce", "")
        ts = headers.get("x-pelmora-ts", "")
        content_type = headers.get("content-type", "")
        expected = mac(self.secret, "\n".join([
            REQUEST_LABEL, nonce, ts, req["method"], req["path"], content_type,
            hashlib.sha256(req["body_bytes"]).hexdigest()]))
        req["nonce"] = nonce
        req["ts"] = ts
        req["mac_ok"] = hmac.compare_digest(headers.get("x-pelmora-mac", ""), expected)
        if "x-pelmora-os-auth" in headers:
            want = mac(self.quick_key, f"{QUICK_UNLOCK_LABEL}\n{nonce}")
            req["os_auth_ok"] = hmac.compare_digest(headers["x-pelmora-os-auth"], want)
        else:
            req["os_auth_ok"] = None
        with self.lock:
            req["nonce_fresh"] = bool(re.fullmatch(r"[0-9a-f]{32}", nonce)) and nonce not in self.nonces
            self.nonces.add(nonce)
        now = self.now_ms()
        req["service_now"] = now
        req["ts_ok"] = bool(re.fullmatch(r"0|[1-9][0-9]*", ts)) and abs(int(ts) - now) <= self.window_ms


class Handler(socketserver.BaseRequestHandler):
    def read_request(self):
        sock = self.request
        sock.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(4096)
            if not chunk or len(data) > 65536:
                return None, data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path, version = (lines[0].split(" ", 2) + ["", ""])[:3]
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        length = next((int(v) for n, v in headers if n.lower() == "content-length"), 0)
        while len(rest) < length:
            chunk = sock.recv(4096)
            if not chunk:
                break
            rest += chunk
        return {
            "method": method, "path": path, "version": version, "headers": headers,
            "body_bytes": rest[:length], "body": rest[:length].decode("latin-1"),
            "raw": data[:len(head) + 4].decode("latin-1") + rest[:length].decode("latin-1"),
        }, data

    def handle(self):
        service = self.server.service
        req, _ = self.read_request()
        if req is None:
            return
        service.check(req)
        if not (req["mac_ok"] and req["nonce_fresh"] and req["os_auth_ok"] is not False):
            req["answered"] = "refused-unauthorised"
            self.send_record(req, b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
                             b'{"error":"unauthorised"}')
            return
        if not req["ts_ok"]:
            req["answered"] = "clock"
            req["clock_now"] = req["service_now"]
            self.send_record(req, self.clock_answer(req["nonce"], str(req["service_now"])))
            return
        entry = service.next_entry()
        fault = entry.get("fault", "good")
        req["answered"] = fault
        self.play(req, entry, fault)

    def send_record(self, req, answer):
        req.pop("body_bytes", None)
        if not req.pop("recorded", False):
            self.server.service.record(req)
        try:
            self.request.sendall(answer)
        except OSError:
            pass

    def clock_answer(self, nonce, now_json):
        body = ('{"error":"clock","now":%s}' % now_json).encode()
        return (b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                b"x-pelmora-mac: " + answer_mac(self.server.service.secret, nonce, 401, body).encode()
                + b"\r\nConnection: close\r\n\r\n" + body)

    def signed(self, nonce, entry, body=None, key=None, mac_text=None, extra_headers=b""):
        service = self.server.service
        if body is None:
            body = json.dumps(entry.get("view", DEFAULT_VIEW)).encode()
        if mac_text is None:
            mac_text = answer_mac(key or service.secret, nonce, 200, body)
        status_line = entry.get("status_line", "HTTP/1.1 200 OK").encode()
        mac_name = entry.get("mac_name", "x-pelmora-mac").encode()
        return (status_line + b"\r\nContent-Type: application/json\r\n" + extra_headers
                + mac_name + b": " + mac_text.encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def play(self, req, entry, fault):
        service = self.server.service
        nonce = req["nonce"]
        sock = self.request
        if fault in ("good", "late", "keep_open"):
            answer = self.signed(nonce, entry)
            if fault == "late":
                service.record({k: v for k, v in req.items() if k != "body_bytes"})
                req["recorded"] = True
                time.sleep(entry.get("delay_ms", 5000) / 1000)
        elif fault == "wrong_mac":
            answer = self.signed(nonce, entry, mac_text=answer_mac(service.secret, nonce, 201, b"{}"))
        elif fault == "upper_mac":
            body = json.dumps(entry.get("view", DEFAULT_VIEW)).encode()
            answer = self.signed(nonce, entry, body, mac_text=answer_mac(service.secret, nonce, 200, body).upper())
        elif fault == "forged":
            answer = self.signed(nonce, entry, key="0" * 64)
        elif fault == "dup_mac":
            body = json.dumps(entry.get("view", DEFAULT_VIEW)).encode()
            right = answer_mac(service.secret, nonce, 200, body)
            wrong = answer_mac(service.secret, nonce[::-1], 200, body)
            first, second = (wrong, right) if entry.get("first", "wrong") == "wrong" else (right, wrong)
            answer = self.signed(nonce, entry, body, mac_text=second,
                                 extra_headers=b"X-Pelmora-Mac: " + first.encode() + b"\r\n")
        elif fault == "no_mac":
            answer = (b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                      + json.dumps(entry.get("view", DEFAULT_VIEW)).encode())
        elif fault == "no_blank":
            answer = b"HTTP/1.1 200 OK\r\nx-pelmora-mac: " + b"0" * 64 + b"\r\n"
        elif fault == "not_json":
            answer = self.signed(nonce, entry, body=b"{step: done}")
        elif fault == "non_utf8":
            answer = self.signed(nonce, entry, extra_headers=b"x-note: caf\xe9\r\n")
        elif fault == "clock":
            answer = self.clock_answer(nonce, entry.get("now_json", str(service.now_ms())))
        elif fault == "close":
            self.send_record(req, b"")
            return
        elif fault == "one_byte":
            answer = b"H"
        elif fault == "huge":
            view = dict(entry.get("view", DEFAULT_VIEW))
            view["padding"] = "x" * entry.get("size", 100000)
            answer = self.signed(nonce, entry, body=json.dumps(view).encode())
        elif fault == "endless":
            self.send_record(req, self.signed(nonce, entry))
            chunk = b"x" * 4096
            sent = 0
            try:
                while sent < (64 << 20):
                    sock.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            return
        elif fault == "replay":
            answer = service.last_answer or b""
        else:
            raise ValueError("unknown fault " + fault)
        if fault != "replay":
            service.last_answer = answer
        self.send_record(req, answer)
        if fault == "keep_open":
            time.sleep(entry.get("hold_ms", 20000) / 1000)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--control")
    parser.add_argument("--control-member", default="")
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        config = json.load(f)
    server = Server(("127.0.0.1", args.port), Handler)
    server.service = Service(config, args.record, args.control, args.control_member)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # The test holds our standard input open; when it goes away, so do we.
    sys.stdin.buffer.read()
    os._exit(0)


if __name__ == "__main__":
    main()
