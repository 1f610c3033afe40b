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
entry with a member "state" (a view, or "legacy") makes that the kept state whenever it changes;
beside it, "hold_signin": true keeps a sign-in from being approved while it is there.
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
  state               the view the service keeps and moves route by route, or "legacy" or
                      "desktop" for the built-in setup flows (the desktop one from its welcome
                      step); without it every answer signs the entry's view
  approve_after       looks of the page before a sign-in is approved (default 2): sign-in polls, or
                      state requests while a locked view is "waiting"; an approved sign-in opens
                      the account, moves a sign-in or activation step on, and gives a "ticket"
                      while an update is offered ("/api/update/install" needs it)
  signin_interval     the "interval" of a sign-in (default 5)
  verification_uri    the sign-in page a sign-in names (default the account service's device page)
  browser             the program that opens the sign-in page in the person's browser, as the
                      real service does at every "/api/signin/start" and "/api/signin/open": run
                      with the address as its one argument and null streams, not waited for
                      (default none: nothing is opened; the record names the address either way)
  always_on           the always-on record the always-on routes answer with (default none; true:
                      a record of three rows that turn-on and automatic sign-in change)
  password            the account password automatic sign-in accepts (default: any that opens)
  memory              the memory record "/api/memory" answers (default: the defaults, not
                      configured; null: no record); a save is checked as the setup host checks
                      the preferences (the eight keys, their types, the two rules), refused with
                      "memory" null
  ram_floor           {"have", "need"} reported with an on-device model turned on below its floor
  done_file           written when setup ends on "done" (the runtime's "setup.done")
  desktop flow: checks (per check id, members over a passed result: {"status": "blocked", ...}),
                checks_after (state requests before running checks settle, default 1), orgs
                (the organisations an enrolment must choose from), device_name, startup_supported
                (true, false or null; default true), launch_enabled (the registration reported
                after a Launch; default the choice where supported)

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
  {"cmd": "always_on", "record": ...} replace the always-on record (a change made elsewhere)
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
import subprocess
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

DESKTOP_START = {
    "flow": "desktop-v1",
    "step": "welcome",
    "platform": {"os": "linux", "arch": "x64", "packageType": "deb", "displayName": "Debian"},
    "checks": [],
    "startup": {"supported": True, "requested": False, "enabled": False},
    "lock": {"state": "locked", "reason": "restart"},
    "os_auth": "unsupported",
}
CHECK_IDS = ["reachability", "data", "workspace", "keyring"]
CHECK_PASSED = {
    "reachability": {"code": "reachable", "message": "Pelmora's account service answered.",
                     "details": {"latency_ms": 38}},
    "data": {"code": "writable", "message": "The data folder is writable.",
             "details": {"free_bytes": 48213577728}},
    "workspace": {"code": "ready", "message": "The workspace folder is ready.",
                  "details": {"path": "~/Pelmora"}},
    "keyring": {"code": "unlocked", "message": "The system keyring is unlocked.",
                "details": {"backend": "secret-service"}},
}

AUTO_SIGN_IN = "auto-sign-in"
ALWAYS_ON = {
    "items": [
        {"id": "awake", "title": "Stays awake while plugged in", "state": "off",
         "text": "This computer sleeps after 15 minutes, and Pelmora stops with it."},
        {"id": AUTO_SIGN_IN, "title": "Signs in by itself after a restart", "state": "off",
         "text": "After a restart someone has to sign in first."},
        {"id": "updates", "title": "System updates", "state": "info",
         "text": "Updates may restart this computer at night."},
    ],
    "can": {"turn_on": True, "auto_sign_in_on": True, "auto_sign_in_off": False},
    "turn_on_label": "Keep this computer awake",
    "auto_sign_in_warning": "Anyone who can restart this computer gets into this account.",
}
WRONG_PASSWORD = "That password didn't work for this account."

MEMORY_KEYS = ["schemaVersion", "shortTerm", "longTerm", "autoRead", "autoWrite",
               "nightlyLearning", "obsidian", "graphify"]
MEMORY_DEFAULTS = {key: (1 if key == "schemaVersion" else True) for key in MEMORY_KEYS}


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
    return copy.deepcopy({"legacy": LEGACY_START, "desktop": DESKTOP_START}.get(state, state)) \
        if isinstance(state, str) else copy.deepcopy(state)


def preferences_keys(text):
    """The keys of the "preferences" object of a save body, in the order they were sent."""
    try:
        pairs = json.loads(text, object_pairs_hook=lambda p: p)
    except ValueError:
        return None
    for key, value in pairs if isinstance(pairs, list) else []:
        if key == "preferences" and isinstance(value, list):
            return [k for k, _ in value]
    return None


def memory_preferences(text):
    """The memory preferences of a save body read as the setup host reads them, and the problem."""
    keys = preferences_keys(text)
    if keys is None or sorted(keys) != sorted(MEMORY_KEYS):
        return None, "not exactly the eight keys"
    preferences = json.loads(text)["preferences"]
    if type(preferences["schemaVersion"]) is not int or preferences["schemaVersion"] != 1:
        return None, "unknown memory preferences schema"
    if any(type(preferences[k]) is not bool for k in MEMORY_KEYS[1:]):
        return None, "not a true or false value"
    p = preferences
    if p["longTerm"] and p["nightlyLearning"] and not (p["autoRead"] and p["autoWrite"]):
        return None, "nightly learning requires automatic read and write"
    if not p["longTerm"] and (p["nightlyLearning"] or p["obsidian"] or p["graphify"]):
        return None, "long-term memory is required for requested integrations"
    return preferences, None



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
        self.config = config
        self.approve_after = config.get("approve_after", 2)
        self.signin_interval = config.get("signin_interval", SIGNIN["interval"])
        self.verification_uri = config.get("verification_uri", SIGNIN["verification_uri"])
        self.browser = config.get("browser")
        self.polls = 0
        always_on = config.get("always_on")
        self.always_on = copy.deepcopy(ALWAYS_ON if always_on is True else always_on)
        self.password = config.get("password")
        self.memory = copy.deepcopy(config.get("memory", {"preferences": dict(MEMORY_DEFAULTS),
                                                          "configured": False}))
        self.check_results = config.get("checks", {})
        self.checks_after = config.get("checks_after", 1)
        self.check_polls = 0
        self.orgs = config.get("orgs", [])
        self.device_name = config.get("device_name", "Debian workstation")
        self.startup_supported = config.get("startup_supported", True)
        self.launch_enabled = config.get("launch_enabled")
        self.ram_floor = config.get("ram_floor")
        self.done_file = config.get("done_file")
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
        self.signin_held = False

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
        with self.lock:
            self.signin_held = isinstance(entry, dict) and entry.get("hold_signin") is True
        if entry is None:
            return self.default
        if "state" in entry:
            with self.lock:
                text = json.dumps(entry["state"], sort_keys=True)
                if text != self.scripted_state:
                    self.scripted_state = text
                    self.state = initial_state(entry["state"])
            entry = {k: v for k, v in entry.items() if k not in ("state", "hold_signin")}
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
        extra = {}
        if s.get("flow") == "desktop-v1":
            self._move_desktop(method, path, body, req)
        else:
            self._move_legacy(path, body)
        self._move_shared(path, body, req, extra)
        return extra

    def _set_lock(self, **members):
        s = self.state
        s["lock"] = {**(s["lock"] if isinstance(s.get("lock"), dict) else {}), **members}
        if members.get("state") == "open":
            s["lock"].pop("reason", None)

    def _move_legacy(self, path, body):
        s = self.state
        lock = s["lock"] if isinstance(s.get("lock"), dict) else {}
        if path == "/api/enrol":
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
            self._set_lock(state="open", since=lock.get("since", self.now_ms()))
            self._setup_done()
        elif path == "/api/set-up-again":
            self.state = copy.deepcopy(LEGACY_START)

    # ---- the desktop flow: welcome, checks, activation, ready, done -------------------------------

    def _checks(self, status):
        """The four checks, each running or with its scripted (else passed) outcome."""
        out = []
        for check_id in CHECK_IDS:
            if status == "running":
                out.append({"id": check_id, "status": "running", "code": "measuring",
                            "message": "Measuring this computer…", "details": {}})
                continue
            passed = {"id": check_id, "status": "passed", **CHECK_PASSED[check_id]}
            given = self.check_results.get(check_id, {})
            out.append({**copy.deepcopy(passed), **copy.deepcopy(given)})
        return out

    def _run_checks(self):
        self.state["checks"] = self._checks("running")
        self.check_polls = 0

    def _move_desktop(self, method, path, body, req):
        s = self.state
        step = s.get("step")
        checks = s.get("checks") if isinstance(s.get("checks"), list) else []
        if method == "GET" and path == "/api/state" and any(
                isinstance(c, dict) and c.get("status") == "running" for c in checks):
            self.check_polls += 1
            if self.check_polls >= self.checks_after:
                s["checks"] = self._checks("settled")
        elif path == "/api/setup/advance":
            if step == "welcome":
                s["step"] = "checks"
                self._run_checks()
            elif step == "checks":
                if len(checks) == 4 and all(c.get("status") == "passed" for c in checks):
                    s["step"] = "activation"
                    s["activationPhase"] = "signin"
                else:
                    s["error"] = {"code": "checks_incomplete", "retry": False,
                                  "message": "Every setup check has to pass before activation."}
            elif step == "activation" and isinstance(s.get("device"), dict):
                s["step"] = "ready"
                s.pop("activationPhase", None)
                s.pop("error", None)
        elif path == "/api/setup/back":
            if step == "checks":
                s["step"] = "welcome"
                s["checks"] = []
            elif step == "activation":
                s["step"] = "checks"
                s.pop("activationPhase", None)
                s.pop("signin", None)
            elif step == "ready":
                s["step"] = "activation"
                s["activationPhase"] = "enrol"
            s.pop("error", None)
        elif path == "/api/cancel":
            s["step"] = "cancelled"
            s.pop("signin", None)
        elif path == "/api/checks/run" and step == "checks":
            s.pop("error", None)
            self._run_checks()
        elif path == "/api/enrol" and step == "activation" and s.get("activationPhase") == "enrol":
            if self.orgs and body.get("orgId") not in [o.get("id") for o in self.orgs]:
                s["orgs"] = copy.deepcopy(self.orgs)
                s["error"] = {"code": "org_required", "retry": False,
                              "message": "Choose the organisation this computer is for."}
            else:
                s.pop("orgs", None)
                s.pop("error", None)
                s["device"] = {"id": "dev-" + secrets.token_hex(4), "name": self.device_name}
                req["org_id"] = body.get("orgId")
        elif path == "/api/launch" and step == "ready":
            choice = body.get("startAtLogin")
            if not isinstance(choice, bool):
                s["error"] = {"code": "invalid_choice", "retry": False,
                              "message": "The start-at-login choice was not understood."}
                return
            supported = self.startup_supported
            enabled = self.launch_enabled if "launch_enabled" in self.config else (
                choice if supported is True else (False if supported is False else None))
            s["startup"] = {"supported": supported, "requested": choice, "enabled": enabled}
            if isinstance(s.get("local_model_pending"), bool):
                self._set_local_model(s.pop("local_model_pending"))
            s["step"] = "done"
            s.pop("error", None)
            self._setup_done()
        elif path == "/api/retry":
            s.pop("error", None)
        elif path == "/api/set-up-again":
            self.state = initial_state("desktop")

    def _setup_done(self):
        """At the end of setup the runtime marks the data folder, as the real one does."""
        if self.done_file:
            with open(self.done_file, "w", encoding="utf-8") as f:
                f.write("done\n")

    def _set_local_model(self, on):
        s = self.state
        s["local_model_enabled"] = on
        floor = self.ram_floor
        if on and isinstance(floor, dict) and floor.get("have", 0) < floor.get("need", 0):
            s["ram_floor"] = copy.deepcopy(floor)
        else:
            s.pop("ram_floor", None)

    # ---- routes of both flows --------------------------------------------------------------------

    def _move_shared(self, path, body, req, extra):
        s = self.state
        lock = s["lock"] if isinstance(s.get("lock"), dict) else {}
        update = s.get("update") if isinstance(s.get("update"), dict) else None
        if path == "/api/signin/start":
            s["signin"] = {**SIGNIN, "verification_uri": self.verification_uri,
                           "interval": self.signin_interval}
            s.pop("error", None)
            self.polls = 0
            # A locked screen has no sign-in poll: the service carries the sign-in on by itself
            # and the page asks for the state until it opens.
            if self._lock_screen():
                s["waiting"] = True
            self._open_in_browser(req)
        elif path == "/api/signin/open" and isinstance(s.get("signin"), dict):
            self._open_in_browser(req)
        elif path == "/api/signin/poll" and isinstance(s.get("signin"), dict):
            self._look_at_signin(update, lock)
        elif (path == "/api/state" and s.get("waiting") is True
              and isinstance(s.get("signin"), dict)):
            self._look_at_signin(update, lock)
        elif path == "/api/window-hidden":
            if lock.get("state") == "open":
                self._set_lock(state="background")
        elif path == "/api/quick-unlock":
            if lock.get("state") == "background":
                self._set_lock(state="open")
        elif path == "/api/os-auth":
            s["os_auth"] = body.get("availability")
            s["quick_asked"] = False
        elif path == "/api/quick-unlock/ask":
            s["quick_asked"] = True
        elif path == "/api/update/ready":
            s.setdefault("update", {})["version"] = body.get("version")
        elif path == "/api/update/install":
            update = s.setdefault("update", {})
            if s.get("ticket") is not True:
                s["error"] = {"code": "ticket_required", "retry": False,
                              "message": "Sign in before the update can install."}
            else:
                update["approved"] = update.get("version")
                update["offer"] = False
                s.pop("error", None)
                self._set_lock(state="locked", reason="update")
        elif path == "/api/update/later":
            s.setdefault("update", {})["offer"] = False
        elif path == "/api/always-on/status":
            extra["always_on"] = copy.deepcopy(self.always_on)
        elif path == "/api/always-on/turn-on":
            if isinstance(self.always_on, dict):
                for item in self.always_on.get("items", []):
                    if item.get("id") != AUTO_SIGN_IN and item.get("state") in ("off", "attention"):
                        item["state"], item["text"] = "on", "Turned on by Pelmora."
                self.always_on.setdefault("can", {})["turn_on"] = False
            extra["always_on"] = self._always_on_result(True, "Always on is turned on.")
        elif path == "/api/always-on/challenge":
            challenge = secrets.token_hex(16)
            self.challenges.add(challenge)
            extra["always_on_challenge"] = challenge
            req["challenge"] = challenge
        elif path == "/api/always-on/auto-sign-in":
            if body.get("enabled") is True:
                ok = self._open_sealed(body.get("sealed"), req)
                if ok:
                    self._auto_sign_in(True)
                extra["always_on"] = self._always_on_result(
                    ok, "Automatic sign-in is on." if ok else WRONG_PASSWORD)
            else:
                self._auto_sign_in(False)
                extra["always_on"] = self._always_on_result(True, "Automatic sign-in is off.")
        elif path == "/api/local/model":
            on = body.get("enabled", True) is not False
            if isinstance(s.get("local_model_pending"), bool):
                s["local_model_pending"] = on
            else:
                self._set_local_model(on)
        elif path == "/api/memory":
            extra["memory"] = copy.deepcopy(self.memory)
        elif path == "/api/memory/save":
            preferences, problem = memory_preferences(req["body"])
            req["memory_keys"] = preferences_keys(req["body"])
            if problem is None:
                self.memory = {"preferences": preferences, "configured": True}
                extra["memory"] = copy.deepcopy(self.memory)
            else:
                req["memory_refused"] = problem
                extra["memory"] = None

    def _lock_screen(self):
        """Whether the page draws the locked screen for the kept state."""
        s = self.state
        lock = s["lock"] if isinstance(s.get("lock"), dict) else {}
        return s.get("step") == "locked" or (
            s.get("step") == "done" and lock.get("state") not in ("open", "background"))

    def _open_in_browser(self, req):
        """As the real service does: the sign-in page opens in the person's browser."""
        uri = self.state["signin"].get("verification_uri")
        req["browser"] = uri
        if self.browser:
            try:
                opener = subprocess.Popen([self.browser, uri], stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          close_fds=True, start_new_session=True)
            except OSError as e:
                req["browser_error"] = str(e)
            else:
                threading.Thread(target=opener.wait, daemon=True).start()

    def _look_at_signin(self, update, lock):
        """One look of the page at a sign-in under way; the approve_after-th approves it."""
        s = self.state
        self.polls += 1
        if self.polls < self.approve_after or self.signin_held:
            return
        s.pop("signin", None)
        s.pop("error", None)
        s.pop("waiting", None)
        if update is not None and update.get("offer") is True:
            s["ticket"] = True  # a live sign-in: the update may install
        if update is not None and isinstance(update.get("approved"), str):
            update.pop("approved")  # the install went through and signed back in
        if s.get("step") == "signin":
            s["step"] = "enrol"
            self._set_lock(state="open", since=self.now_ms())
        elif s.get("step") == "activation":
            s["activationPhase"] = "enrol"
            self._set_lock(state="open", since=self.now_ms())
        elif s.get("step") == "locked" or lock.get("state") in ("locked", "background"):
            if s.get("step") == "locked":
                s["step"] = "done"
            self._set_lock(state="open", since=self.now_ms())

    def _auto_sign_in(self, on):
        if not isinstance(self.always_on, dict):
            return
        for item in self.always_on.get("items", []):
            if item.get("id") == AUTO_SIGN_IN:
                item["state"] = "on" if on else "off"
                item["text"] = ("Pelmora signs this account in after a restart." if on else
                                "After a restart someone has to sign in first.")
        can = self.always_on.setdefault("can", {})
        can["auto_sign_in_on"], can["auto_sign_in_off"] = not on, on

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
                wanted = self.password
                return wanted is None or hmac.compare_digest(plain, wanted.encode())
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
    if cmd == "always_on":
        with service.lock:
            service.always_on = copy.deepcopy(command["record"])
        return {"ok": True}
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
