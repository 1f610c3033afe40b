#!/usr/bin/env python3
"""A loopback double of the runtime's wizard service, for the shell's signed client and the wizard
page.

It checks every request as the real service would (the request MAC and the os-auth MAC with
Python's hmac, the timestamp window, nonce reuse and the Origin), answers the web view's CORS
preflight from the app origin, and signs every answer, refusals included. It answers either from a
list of scripted entries (one per request, any route) or from a state it keeps and moves route by
route, and it can play scripted faults. Every request is recorded as one JSON line.

Usage: wizard_service.py --config CONFIG.json --record RECORD.jsonl [--port N]
                         [--control FILE --control-member A.B]
With --control, FILE is read again at every request: while the member named by the dotted path
--control-member is an answer entry (an object), it is used in place of the config's default. An
entry with a member "state" (a view, or "legacy") makes that the kept state whenever it changes.
Prints the port it listens on (127.0.0.1, ephemeral unless --port names one) as the first line of
standard output. It then reads control commands from standard input, one JSON object a line, and
answers each with one JSON line; it ends when standard input closes or it is signalled.

Config members:
  secret, quick_key   the wizard secret and the quick-unlock key (texts used as HMAC keys)
  origins             the origins allowed to call (default ["pelmora://localhost"], the app origin);
                      a request without an Origin header is let through
  skew_ms             the service's clock is the real clock plus this (default 0)
  window_ms           a request timestamp further than this from the service's clock gets a
                      signed clock refusal (default 300000)
  refuse_before_start a request whose timestamp lies before the service started is refused with a
                      signed 401, as after a restart of the service (default false)
  answers             list of answer entries, one consumed per request that passes the checks
  default             the entry used once the list is spent (default: a good answer)
  state               the view the service keeps and moves route by route, or "legacy" for the
                      built-in legacy setup flow; without it every answer signs the entry's view
  approve_after       sign-in polls before a sign-in is approved (default 2)
  always_on           the always-on record the always-on routes answer with (default none)

Answer entry members:
  fault        one of: good, wrong_mac, upper_mac, forged, dup_mac, no_mac, no_expose, no_blank,
               not_json, non_utf8, clock, close, one_byte, huge, endless, late, hang, keep_open,
               replay
  view         the service view to sign (default: the kept state moved by the route, or
               {"step": "done", "lock": {"state": "open"}} without a state)
  status       the status to answer and sign with (default 200; its status line follows)
  status_line  status line of a good answer (default "HTTP/1.1 200 OK"; the MAC covers 200)
  mac_name     the MAC header's name as sent (default "x-pelmora-mac")
  first        for dup_mac: "wrong" (default), "right", or "both" (two right MACs)
  now_json     for clock: the JSON text of "now" (default the service's clock)
  size         for huge: the answer's size in bytes at least (default 100000)
  delay_ms     for late: wait this long before answering (default 5000)
  hold_ms      for keep_open: keep the connection open this long after answering (default 20000);
               for hang: the longest wait for the caller to go away (default 1200000)
  held         true: the answer waits for a "release" command (at most a minute)

Control commands (standard input):
  {"cmd": "set", "view": {...}}       replace the kept state
  {"cmd": "merge", "view": {...}}     set these members of the kept state
  {"cmd": "state"}                    answers {"view": the kept state}
  {"cmd": "answer", "route": "/api/…" or "*", "entries": [...]}
                                      queue entries for one route (or any route), used before the
                                      answers list
  {"cmd": "down"}, {"cmd": "up"}      stop listening (connections are refused) and listen again
  {"cmd": "release"}                  lets one held answer go
  {"cmd": "requests"}                 answers {"requests": every record so far}
  {"cmd": "reset", "config": {...}}   starts afresh with this config, listening again if down
"""

import argparse
import copy
import hashlib
import hmac
import json
import os
import re
import secrets
import socket
import socketserver
import sys
import threading
import time

# The service's copies of the protocol labels.
REQUEST_LABEL = "pelmora-wizard-req-v1"
RESPONSE_LABEL = "pelmora-wizard-res-v1"
QUICK_UNLOCK_LABEL = "pelmora-quick-unlock-v1"
PASSWORD_LABEL = "pelmora-wizard-password-v1"

APP_ORIGIN = "pelmora://localhost"
DEFAULT_VIEW = {"step": "done", "lock": {"state": "open"}}
ALLOWED_METHODS = {"GET", "POST"}
ALLOWED_HEADERS = ["x-pelmora-nonce", "x-pelmora-ts", "x-pelmora-mac", "content-type"]
REASONS = {200: "OK", 204: "No Content", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           500: "Internal Server Error", 503: "Service Unavailable"}

LEGACY_TOOLS = [
    {"id": "claude", "label": "Claude", "status": "unknown", "message": ""},
    {"id": "chatgpt", "label": "ChatGPT", "status": "unknown", "message": ""},
]
LEGACY_DETECTED = {
    "claude": ("ready_to_connect", "Claude is installed. Run the test to connect it."),
    "chatgpt": ("not_installed", "ChatGPT was not found on this computer."),
}
LEGACY_START = {
    "step": "signin",
    "steps": ["signin", "enrol", "tools", "done"],
    "tools": [],
    "lock": {"state": "locked", "reason": "restart"},
    "os_auth": "unsupported",
}
SIGNIN = {"user_code": "KQ7M-2XWD", "verification_uri": "https://accounts.pelmora.example/device",
          "interval": 5}


def mac(key, data):
    if isinstance(data, str):
        data = data.encode()
    return hmac.new(key.encode(), data, hashlib.sha256).hexdigest()


def answer_mac(key, nonce, status, body):
    return mac(key, f"{RESPONSE_LABEL}\n{nonce}\n{status}\n".encode() + body)


# ---- AES-256-GCM decryption, for the sealed password (the standard library has no AES) ----------

SBOX = []


def _make_sbox():
    # The AES S-box from the multiplicative inverse in GF(2^8) and the affine map.
    inverse = [0] * 256
    for a in range(1, 256):
        for b in range(1, 256):
            if _gf_mul(a, b) == 1:
                inverse[a] = b
                break
    for x in range(256):
        b = inverse[x]
        s = b ^ _rotl8(b, 1) ^ _rotl8(b, 2) ^ _rotl8(b, 3) ^ _rotl8(b, 4) ^ 0x63
        SBOX.append(s)


def _rotl8(x, n):
    return ((x << n) | (x >> (8 - n))) & 0xFF


def _gf_mul(a, b):
    out = 0
    while b:
        if b & 1:
            out ^= a
        a = ((a << 1) ^ 0x11B) if a & 0x80 else a << 1
        b >>= 1
    return out


def _expand_key(key):
    assert len(key) == 32
    words = [list(key[i:i + 4]) for i in range(0, 32, 4)]
    rcon = 1
    while len(words) < 60:
        word = list(words[-1])
        if len(words) % 8 == 0:
            word = word[1:] + word[:1]
            word = [SBOX[b] for b in word]
            word[0] ^= rcon
            rcon = _gf_mul(rcon, 2)
        elif len(words) % 8 == 4:
            word = [SBOX[b] for b in word]
        words.append([a ^ b for a, b in zip(words[-8], word)])
    return [sum(words[r * 4:r * 4 + 4], []) for r in range(15)]


def _encrypt_block(round_keys, block):
    state = [b ^ k for b, k in zip(block, round_keys[0])]
    for r in range(1, 15):
        state = [SBOX[b] for b in state]
        # Shift rows (the state is column-major: byte i is row i % 4, column i // 4).
        state = [state[(i + 4 * (i % 4)) % 16] for i in range(16)]
        if r != 14:
            mixed = []
            for c in range(4):
                a = state[4 * c:4 * c + 4]
                mixed += [
                    _gf_mul(a[0], 2) ^ _gf_mul(a[1], 3) ^ a[2] ^ a[3],
                    a[0] ^ _gf_mul(a[1], 2) ^ _gf_mul(a[2], 3) ^ a[3],
                    a[0] ^ a[1] ^ _gf_mul(a[2], 2) ^ _gf_mul(a[3], 3),
                    _gf_mul(a[0], 3) ^ a[1] ^ a[2] ^ _gf_mul(a[3], 2),
                ]
            state = mixed
        state = [b ^ k for b, k in zip(state, round_keys[r])]
    return bytes(state)


def _ghash_mul(x, y):
    r = 0xE1 << 120
    z = 0
    for i in range(127, -1, -1):
        if (x >> i) & 1:
            z ^= y
        y = (y >> 1) ^ r if y & 1 else y >> 1
    return z


def _ghash(h, aad, data):
    def blocks(b):
        for i in range(0, len(b), 16):
            yield int.from_bytes(b[i:i + 16].ljust(16, b"\0"), "big")
    y = 0
    for block in list(blocks(aad)) + list(blocks(data)):
        y = _ghash_mul(y ^ block, h)
    lengths = ((len(aad) * 8) << 64) | (len(data) * 8)
    return _ghash_mul(y ^ lengths, h)


def aes_gcm_open(key, iv, sealed, aad):
    """The plaintext of ciphertext-and-tag `sealed`, or None when the tag does not verify."""
    if not SBOX:
        _make_sbox()
    if len(iv) != 12 or len(sealed) < 16:
        return None
    round_keys = _expand_key(key)
    data, tag = sealed[:-16], sealed[-16:]
    h = int.from_bytes(_encrypt_block(round_keys, bytes(16)), "big")
    j0 = iv + b"\0\0\0\1"
    expected = (int.from_bytes(_encrypt_block(round_keys, j0), "big") ^ _ghash(h, aad, data))
    if not hmac.compare_digest(expected.to_bytes(16, "big"), tag):
        return None
    out = bytearray()
    counter = int.from_bytes(iv, "big") << 32 | 1
    for i in range(0, len(data), 16):
        counter = (counter & ~0xFFFFFFFF) | ((counter + 1) & 0xFFFFFFFF)
        stream = _encrypt_block(round_keys, counter.to_bytes(16, "big"))
        out += bytes(a ^ b for a, b in zip(data[i:i + 16], stream))
    return bytes(out)


# ---- the service -------------------------------------------------------------------------------

def initial_state(state):
    return copy.deepcopy(LEGACY_START) if state == "legacy" else copy.deepcopy(state)


class Service:
    def __init__(self, config, record_path, control=None, control_member=""):
        self.secret = config["secret"]
        self.quick_key = config.get("quick_key", "")
        self.origins = set(config.get("origins", [APP_ORIGIN]))
        self.skew_ms = config.get("skew_ms", 0)
        self.window_ms = config.get("window_ms", 300000)
        self.refuse_before_start = config.get("refuse_before_start", False)
        self.started_ms = self.now_ms()
        self.answers = list(config.get("answers", []))
        self.default = config.get("default", {"fault": "good"})
        self.route_answers = {}
        self.state = initial_state(config.get("state"))
        self.approve_after = config.get("approve_after", 2)
        self.polls = 0
        self.always_on = config.get("always_on")
        self.memory = {"preferences": None, "configured": False}
        self.challenges = set()
        self.record_path = record_path
        self.control = control
        self.control_member = [m for m in control_member.split(".") if m]
        self.scripted_state = None
        self.records = []
        self.lock = threading.Lock()
        self.nonces = set()
        self.last_answer = None
        self.releases = threading.Semaphore(0)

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

    def next_entry(self, path):
        with self.lock:
            for key in (path, "*"):
                queue = self.route_answers.get(key)
                if queue:
                    return queue.pop(0)
            if self.answers:
                return self.answers.pop(0)
        entry = self.scripted()
        if entry is None:
            return self.default
        if "state" in entry:
            with self.lock:
                text = json.dumps(entry["state"], sort_keys=True)
                if text != self.scripted_state:
                    self.scripted_state = text
                    self.state = initial_state(entry["state"])
            entry = {k: v for k, v in entry.items() if k != "state"}
        return entry

    def record(self, entry):
        with self.lock:
            self.records.append(entry)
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
        req["origin"] = headers.get("origin")
        # A browser names the page's origin on every cross-origin request, and the shell names the
        # app origin; a client without one is no page (and could name any origin it liked).
        req["origin_ok"] = req["origin"] is None or req["origin"] in self.origins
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
        req["ts_ok"] = bool(re.fullmatch(r"-?(0|[1-9][0-9]*)", ts)) and abs(int(ts) - now) <= self.window_ms
        req["before_start"] = req["ts_ok"] and int(ts) < self.started_ms

    # ---- the kept state, moved by the routes ----------------------------------------------------

    def move(self, req):
        """Moves the kept state for a request and gives the view to sign (a copy)."""
        with self.lock:
            try:
                body = json.loads(req["body"]) if req["body"] else {}
            except ValueError:
                body = {}
            if not isinstance(body, dict):
                body = {}
            extra = self._move(req["method"], req["path"], body, req)
            view = copy.deepcopy(self.state)
            view.update(extra)
            return view

    def _move(self, method, path, body, req):
        s = self.state

        lock = s["lock"] if isinstance(s.get("lock"), dict) else {}

        def set_lock(**members):
            s["lock"] = {**(s["lock"] if isinstance(s.get("lock"), dict) else {}), **members}
            if members.get("state") == "open":
                s["lock"].pop("reason", None)
        extra = {}
        if path == "/api/signin/start":
            s["signin"] = dict(SIGNIN)
            s.pop("error", None)
            self.polls = 0
        elif path == "/api/signin/poll" and isinstance(s.get("signin"), dict):
            self.polls += 1
            if self.polls >= self.approve_after:
                s.pop("signin", None)
                s.pop("error", None)
                if s.get("step") == "signin":
                    s["step"] = "enrol"
                    set_lock(state="open", since=self.now_ms())
                elif s.get("step") == "locked" or lock.get("state") in ("locked", "background"):
                    if s.get("step") == "locked":
                        s["step"] = "done"
                    set_lock(state="open", since=self.now_ms())
        elif path == "/api/enrol":
            s["step"] = "tools"
            s["tools"] = copy.deepcopy(LEGACY_TOOLS)
        elif path == "/api/tools/detect":
            for tool in s.get("tools", []):
                if tool.get("status") != "connected" and tool.get("id") in LEGACY_DETECTED:
                    tool["status"], tool["message"] = LEGACY_DETECTED[tool["id"]]
        elif path == "/api/tools/connect":
            for tool in s.get("tools", []):
                if tool.get("id") == body.get("id"):
                    tool["status"], tool["message"] = "connected", ""
        elif path == "/api/finish":
            s["step"] = "done"
            s["chat_url"] = "http://127.0.0.1:5173/"
            s["open_url"] = "http://127.0.0.1:5175/"
            set_lock(state="open", since=lock.get("since", self.now_ms()))
        elif path in ("/api/retry",):
            s.pop("error", None)
        elif path == "/api/set-up-again":
            self.state = copy.deepcopy(LEGACY_START)
        elif path == "/api/window-hidden":
            if lock.get("state") == "open":
                set_lock(state="background")
        elif path == "/api/quick-unlock":
            if lock.get("state") == "background":
                set_lock(state="open")
        elif path == "/api/os-auth":
            s["os_auth"] = body.get("availability")
            s["quick_asked"] = False
        elif path == "/api/quick-unlock/ask":
            s["quick_asked"] = True
        elif path == "/api/update/ready":
            s.setdefault("update", {})["version"] = body.get("version")
        elif path == "/api/update/install":
            update = s.setdefault("update", {})
            update["approved"] = update.get("version")
            update["offer"] = False
            set_lock(state="locked", reason="update")
        elif path == "/api/update/later":
            s.setdefault("update", {})["offer"] = False
        elif path == "/api/always-on/status":
            extra["always_on"] = copy.deepcopy(self.always_on)
        elif path == "/api/always-on/turn-on":
            extra["always_on"] = self._always_on_result(True, "Always on is turned on.")
        elif path == "/api/always-on/challenge":
            challenge = secrets.token_hex(16)
            self.challenges.add(challenge)
            extra["always_on_challenge"] = challenge
            req["challenge"] = challenge
        elif path == "/api/always-on/auto-sign-in":
            if body.get("enabled") is True:
                ok = self._open_sealed(body.get("sealed"), req)
                extra["always_on"] = self._always_on_result(
                    ok, "Automatic sign-in is on." if ok else "Pelmora couldn't read that password.")
            else:
                extra["always_on"] = self._always_on_result(True, "Automatic sign-in is off.")
        elif path == "/api/local/model":
            s["local_model_enabled"] = body.get("enabled", True) is not False
        elif path == "/api/memory":
            extra["memory"] = copy.deepcopy(self.memory)
        elif path == "/api/memory/save":
            if isinstance(body.get("preferences"), dict):
                self.memory = {"preferences": body["preferences"], "configured": True}
            extra["memory"] = copy.deepcopy(self.memory)
        return extra

    def _always_on_result(self, ok, message):
        record = copy.deepcopy(self.always_on) if isinstance(self.always_on, dict) else {}
        record.update(ok=ok, message=message)
        return record

    def _open_sealed(self, sealed, req):
        """Opens a sealed password against the newest unused challenge; records what it found."""
        req["sealed_ok"] = False
        if not isinstance(sealed, dict) or not isinstance(sealed.get("iv"), str) \
                or not isinstance(sealed.get("data"), str):
            return False
        try:
            iv = bytes.fromhex(sealed["iv"])
            data = bytes.fromhex(sealed["data"])
        except ValueError:
            return False
        req["sealed_iv"] = sealed["iv"]
        req["sealed_hex_lower"] = sealed["iv"] + sealed["data"] == (sealed["iv"] + sealed["data"]).lower()
        key = hmac.new(self.secret.encode(), PASSWORD_LABEL.encode(), hashlib.sha256).digest()
        for challenge in list(self.challenges):
            plain = aes_gcm_open(key, iv, data, challenge.encode())
            if plain is not None:
                self.challenges.discard(challenge)  # one use only
                req["sealed_ok"] = True
                req["password_sha256"] = hashlib.sha256(plain).hexdigest()
                req["password_length"] = len(plain)
                return True
        return False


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
        if req["method"] == "OPTIONS":
            self.preflight(req)
            return
        service.check(req)
        if not req["origin_ok"]:
            req["answered"] = "refused-origin"
            self.send_record(req, b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
                             b'{"error":"origin"}')
            return
        if not (req["mac_ok"] and req["nonce_fresh"] and req["os_auth_ok"] is not False):
            req["answered"] = "refused-unauthorised"
            self.send_record(req, self.refusal(req, b'{"error":"unauthorised"}'))
            return
        if not req["ts_ok"]:
            req["answered"] = "clock"
            req["clock_now"] = req["service_now"]
            self.send_record(req, self.clock_answer(req, str(req["service_now"])))
            return
        if service.refuse_before_start and req["before_start"]:
            req["answered"] = "refused-before-start"
            self.send_record(req, self.refusal(req, b'{"error":"unauthorised"}'))
            return
        entry = service.next_entry(req["path"])
        fault = entry.get("fault", "good")
        req["answered"] = fault
        if entry.get("held"):
            # Recorded on arrival, so that a test sees the request while its answer waits.
            service.record({k: v for k, v in req.items() if k != "body_bytes"})
            req["recorded"] = True
            service.releases.acquire(timeout=60)
        self.play(req, entry, fault)

    def preflight(self, req):
        headers = {name.lower(): value for name, value in req["headers"]}
        origin = headers.get("origin")
        method = headers.get("access-control-request-method", "")
        asked = [h.strip().lower() for h in headers.get("access-control-request-headers", "").split(",")
                 if h.strip()]
        ok = (origin in self.server.service.origins and method in ALLOWED_METHODS
              and all(h in ALLOWED_HEADERS for h in asked))
        record = {"method": "OPTIONS", "path": req["path"], "preflight": True, "origin": origin,
                  "request_method": method, "request_headers": asked,
                  "answered": "preflight" if ok else "refused-preflight"}
        if ok:
            answer = ("HTTP/1.1 204 No Content\r\n"
                      f"Access-Control-Allow-Origin: {origin}\r\n"
                      "Access-Control-Allow-Methods: GET, POST\r\n"
                      f"Access-Control-Allow-Headers: {', '.join(ALLOWED_HEADERS)}\r\n"
                      "Vary: Origin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode()
        else:
            answer = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        self.server.service.record(record)
        try:
            self.request.sendall(answer)
        except OSError:
            pass

    def send_record(self, req, answer):
        req.pop("body_bytes", None)
        if not req.pop("recorded", False):
            self.server.service.record(req)
        try:
            self.request.sendall(answer)
        except OSError:
            pass

    def cors(self, req, expose=True):
        origin = req.get("origin")
        if origin is None or not req.get("origin_ok"):
            return b""
        out = f"Access-Control-Allow-Origin: {origin}\r\nVary: Origin\r\n"
        if expose:
            out += "Access-Control-Expose-Headers: x-pelmora-mac\r\n"
        return out.encode()

    def refusal(self, req, body):
        return (b"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n" + self.cors(req)
                + b"x-pelmora-mac: "
                + answer_mac(self.server.service.secret, req["nonce"], 401, body).encode()
                + b"\r\nConnection: close\r\n\r\n" + body)

    def clock_answer(self, req, now_json):
        return self.refusal(req, ('{"error":"clock","now":%s}' % now_json).encode())

    def signed(self, req, entry, body=None, key=None, mac_text=None, extra_headers=b"",
               expose=True):
        service = self.server.service
        nonce = req["nonce"]
        status = entry.get("status", 200)
        if body is None:
            body = json.dumps(self.view_of(req, entry)).encode()
        if mac_text is None:
            mac_text = answer_mac(key or service.secret, nonce, status, body)
        default_line = "HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))
        status_line = entry.get("status_line", default_line).encode()
        mac_name = entry.get("mac_name", "x-pelmora-mac").encode()
        return (status_line + b"\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                + self.cors(req, expose) + extra_headers
                + mac_name + b": " + mac_text.encode() + b"\r\nConnection: close\r\n\r\n" + body)

    def view_of(self, req, entry):
        if "view" in entry:
            return entry["view"]
        service = self.server.service
        if service.state is not None:
            if "moved" not in req:
                req["moved"] = service.move(req)
            return req["moved"]
        return DEFAULT_VIEW

    def body_of(self, req, entry):
        return json.dumps(self.view_of(req, entry)).encode()

    def play(self, req, entry, fault):
        service = self.server.service
        nonce = req["nonce"]
        sock = self.request
        if fault in ("good", "late", "keep_open"):
            answer = self.signed(req, entry)
            if fault == "late":
                service.record({k: v for k, v in req.items() if k != "body_bytes"})
                req["recorded"] = True
                time.sleep(entry.get("delay_ms", 5000) / 1000)
        elif fault == "no_expose":
            answer = self.signed(req, entry, expose=False)
        elif fault == "wrong_mac":
            answer = self.signed(req, entry, mac_text=answer_mac(service.secret, nonce, 201, b"{}"))
        elif fault == "upper_mac":
            body = self.body_of(req, entry)
            answer = self.signed(req, entry, body,
                                 mac_text=answer_mac(service.secret, nonce, 200, body).upper())
        elif fault == "forged":
            answer = self.signed(req, entry, key="0" * 64)
        elif fault == "dup_mac":
            body = self.body_of(req, entry)
            right = answer_mac(service.secret, nonce, entry.get("status", 200), body)
            wrong = answer_mac(service.secret, nonce[::-1], 200, body)
            first = entry.get("first", "wrong")
            one, two = {"wrong": (wrong, right), "right": (right, wrong), "both": (right, right)}[first]
            answer = self.signed(req, entry, body, mac_text=two,
                                 extra_headers=b"X-Pelmora-Mac: " + one.encode() + b"\r\n")
        elif fault == "no_mac":
            answer = (b"HTTP/1.1 200 OK\r\n" + self.cors(req) + b"Connection: close\r\n\r\n"
                      + self.body_of(req, entry))
        elif fault == "no_blank":
            answer = b"HTTP/1.1 200 OK\r\nx-pelmora-mac: " + b"0" * 64 + b"\r\n"
        elif fault == "not_json":
            answer = self.signed(req, entry, body=b"{step: done}")
        elif fault == "non_utf8":
            answer = self.signed(req, entry, extra_headers=b"x-note: caf\xe9\r\n")
        elif fault == "clock":
            answer = self.clock_answer(req, entry.get("now_json", str(service.now_ms())))
        elif fault == "close":
            self.send_record(req, b"")
            return
        elif fault == "one_byte":
            answer = b"H"
        elif fault == "huge":
            view = dict(self.view_of(req, entry))
            view["padding"] = "x" * entry.get("size", 100000)
            answer = self.signed(req, entry, body=json.dumps(view).encode())
        elif fault == "endless":
            self.send_record(req, self.signed(req, entry))
            chunk = b"x" * 4096
            sent = 0
            try:
                while sent < (64 << 20):
                    sock.sendall(chunk)
                    sent += len(chunk)
            except OSError:
                pass
            return
        elif fault == "hang":
            # Never answers; waits for the caller to give up and close.
            self.send_record(req, b"")
            sock.settimeout(entry.get("hold_ms", 1200000) / 1000)
            try:
                while sock.recv(4096):
                    pass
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


class Listener:
    """The listening socket, which the control commands can close and open again."""

    def __init__(self, service, port):
        self.service = service
        self.port = port
        self.server = None
        self.up()

    def up(self):
        if self.server is not None:
            return
        self.server = Server(("127.0.0.1", self.port), Handler)
        self.server.service = self.service
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def down(self):
        if self.server is None:
            return
        self.server.shutdown()
        self.server.server_close()
        self.server = None


def control(listener, command):
    service = listener.service
    cmd = command.get("cmd")
    if cmd == "reset":
        listener.service = Service(command["config"], service.record_path, service.control,
                                   ".".join(service.control_member))
        if listener.server is not None:
            listener.server.service = listener.service
        listener.up()
        return {"ok": True}
    if cmd == "set":
        with service.lock:
            service.state = copy.deepcopy(command["view"])
        return {"ok": True}
    if cmd == "merge":
        with service.lock:
            if service.state is None:
                service.state = {}
            service.state.update(copy.deepcopy(command["view"]))
        return {"ok": True}
    if cmd == "state":
        with service.lock:
            return {"ok": True, "view": copy.deepcopy(service.state)}
    if cmd == "answer":
        with service.lock:
            service.route_answers.setdefault(command.get("route", "*"), []).extend(command["entries"])
        return {"ok": True}
    if cmd == "down":
        listener.down()
        return {"ok": True}
    if cmd == "up":
        listener.up()
        return {"ok": True}
    if cmd == "release":
        service.releases.release()
        return {"ok": True}
    if cmd == "requests":
        with service.lock:
            return {"ok": True, "requests": list(service.records)}
    return {"ok": False, "error": "unknown command %r" % cmd}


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
    service = Service(config, args.record, args.control, args.control_member)
    listener = Listener(service, args.port)
    print(listener.port, flush=True)
    # The test holds our standard input open; when it goes away, so do we.
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            reply = control(listener, json.loads(line))
        except (ValueError, KeyError, OSError) as e:
            reply = {"ok": False, "error": str(e)}
        print(json.dumps(reply), flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
