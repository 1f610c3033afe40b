#!/usr/bin/env python3
"""The stand-in runtime: what a real runtime serves the shell, on loopback (standard library only).

The fake supervisor (runtime_tree/apps/shell/supervisor.py) drives it in a runtime tree that carries
it under "standin/" (fake_runtime.py --standin; the fixture runtime that the demo and the
end-to-end tests install always does):
  "run"                      starts every service as its own child and keeps them up (a service
                             that ends is started again); a later "run" adopts the services that
                             are still up for the same shell, also after the first was killed
  "status --json"            reports the services as measured (process alive, health route
                             answering), with what the control file scripts over it
  "stop --service NAME"      ends that service; "stop" ends every service
Services end by themselves once the shell (PELMORA_SHELL_PID) has gone.

Services (all on 127.0.0.1):
  assistant-ui    5173   the assistant UI page, titled exactly "Pelmora"
  control-center  5174   the dashboard page
  accounts-ui     5175   the accounts page
  ui-gateway      8787   the control service
  wizard-service  18090  the wizard-service double (wizard_service.py beside this file), keyed with
                         the launch secret "run" read on its standard input; healthy while the
                         double listens (not while another program holds its port)
  voice-wake             (optional) writes "voice.status.json" in the data folder: at once when
                         what it reports changes, and its heartbeat every 0.5 s (VOICE_HEARTBEAT)
Every HTTP service answers GET /__standin/health with {"service": NAME, "pid": PID}, and the holder
proof GET /sidecar-proof?nonce=<32 hex>&peer with the MAC of loopback_gate.proof_mac under the
proof key; the three UIs serve the keepalive WebSocket /__pelmora/keepalive. Routes live in ROUTES
(see `route`); add a route there for every new path a service must answer.

Files in the data folder: "secrets/pelmora.env" (the folder 0700, the file 0600), written by "run"
when it holds no proof key yet: "PELMORA_SIDECAR_PROOF=" and 64 random hexadecimal characters.

Files, in the state folder (the fake supervisor's: the runtime tree, or "<root>.fake-state" beside
an installed tree):
  fake-control.json          the control file, shared with the fake supervisor; its member
                             "standin" scripts this program (below). Read again when it changes;
                             write it whole (a temporary file and a rename)
  standin/<service>.json     one record per service process: {"pid", "start", "shell_pid"}
  standin/stopped.json       the services "stop" ended, as a JSON list; cleared by the next "run"
  standin/requests.jsonl     one line per HTTP request served: {"service", "method", "path", "time",
                             "cookie"} ("cookie": how its "pelmora_ui" compared, see cookie_state)
  standin/wizard.json        the wizard-service double's configuration (launch secret; mode 0600)
  standin/wizard-listening   the pid of the double while it listens on its port
  standin/wizard-requests.jsonl   the double's record of requests

Control member "standin" (every member optional):
  "down": true               every service is ended and kept down
  "services": {NAME: {...}}  per service: "down": true ends it and keeps it down (reported as not
                             running); every other member is reported as given over the measured
                             value ({"healthy": false} reports a running service unhealthy under
                             its own pid). A NAME that is no service above is reported as given.
  "status": {...}            members put at the top level of the status answer ("update", …)
  "microphone": {...}        what voice-wake writes: "mic_open" (false), "failed" (false),
                             "heartbeat_offset" (seconds added to the clock, 0), "pid" (default the
                             service's own), "raw" (text written in place of the record), "write"
                             (false: stop writing, so the heartbeat goes stale)
  "wizard": {...}            an answer entry of wizard_service.py ({"view": …, "fault": …}) used
                             for every request while present; without it the double answers
                             {"step": "done", "lock": {"state": "open"}}. With a member "state"
                             ("legacy", "desktop" or a view) the double keeps that state and moves
                             it route by route: {"state": "desktop"} runs the desktop setup flow
                             from welcome to done, where it writes "setup.done" in the data folder
  "wizard_config": {...}     members of the double's configuration (wizard_service.py), taken at
                             "run": "approve_after", "signin_interval", "checks", "always_on", …
                             As a real runtime's service, the double opens each sign-in's page in
                             the person's browser with "xdg-open" from PATH ("browser" names
                             another opener), and that page is the accounts UI's "/device", which
                             says the sign-in approves itself ("verification_uri" names another)
  "proof": MODE or {NAME: MODE}   how the services (all, or by name) answer the holder proof:
                             "good" (the default), "silent" (accept and never answer), "wrong"
                             (a MAC under another key)
  "stranger": NAME or [NAME] the service lets go of its port and a stranger process (this file's
                             "stranger" command) holds it, answering every request with a 200 page
                             that proves nothing; without the member the service takes it back
  "secrets_mode": MODE       the permission bits "run" gives the "secrets" folder before it
                             writes a fresh proof key (0o700 without the member)
  "key_mode": MODE           the permission bits of the "pelmora.env" it writes (0o600 without
                             the member: only its user may read the key)
  "activity": {...}          what the control service answers on GET /ui-activity:
                             "idle_seconds" (0) and "minutes" (15), each sent as given, or "raw"
                             (a text sent as the whole body in their place)

Run directly: standin_runtime.py service NAME --state DIR --data DIR --shell-pid PID
(what "run" starts), standin_runtime.py status|stop --state DIR --data DIR, or
standin_runtime.py stranger --port PORT (what a stranger holding a port runs).
"""

import argparse
import html
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, HERE)
import loopback_gate  # noqa: E402

CONTROL = "fake-control.json"
FOLDER = "standin"

# name -> port (None: no HTTP service), and whether the status calls it optional.
SERVICES = {
    "accounts-ui": 5175,
    "assistant-ui": 5173,
    "control-center": 5174,
    "ui-gateway": 8787,
    "voice-wake": None,
    "wizard-service": 18090,
}
OPTIONAL = {"voice-wake"}
HEALTH_PATH = "/__standin/health"
WIZARD_LISTENING = "wizard-listening"
DEVICE_PATH = "/device"
DEVICE_PAGE = "http://127.0.0.1:5175" + DEVICE_PATH
PROOF_NAME = "PELMORA_SIDECAR_PROOF="
UI_SERVICES = ("assistant-ui", "control-center", "accounts-ui")
KEEP_UP_PERIOD = 0.5
# A heartbeat counts as fresh for 0.75 s without asking after the writer's pid, so a voice
# service refreshes it a little more often than that; a change of what it reports is written at
# once (the control file is looked at every VOICE_LOOK seconds).
VOICE_HEARTBEAT = 0.5
VOICE_LOOK = 0.05
TERM_WAIT = 2.0


# ---------------------------------------------------------------------------------------------
# Files and processes


def folder(state):
    path = os.path.join(state, FOLDER)
    os.makedirs(path, exist_ok=True)
    return path


def write_whole(path, text, mode=0o644):
    """Writes through a temporary file beside the target and a rename: readers see whole files."""
    tmp = "%s.%d.tmp" % (path, os.getpid())
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    try:
        os.write(fd, text.encode())
    finally:
        os.close(fd)
    os.replace(tmp, path)


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def append_line(path, record):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, (json.dumps(record, sort_keys=True) + "\n").encode())
    finally:
        os.close(fd)


def env_path(data):
    return os.path.join(data, "secrets", "pelmora.env")


def proof_key(data):
    """The proof key in "secrets/pelmora.env", or None."""
    try:
        with open(env_path(data), encoding="utf-8") as f:
            for line in f:
                if line.startswith(PROOF_NAME):
                    key = line[len(PROOF_NAME):].strip()
                    return key if len(key) >= 32 else None
    except (OSError, ValueError):
        pass
    return None


def ensure_proof_key(data, folder_mode=0o700, key_mode=0o600):
    """Writes a fresh proof key unless the data folder holds one: a shell keeps the key it
    accepted for its whole run, so a relaunched "run" must not change it. The secrets folder gets
    `folder_mode` and the file `key_mode` (a careless runtime's 0o777 and 0o644, say)."""
    if not data or not os.path.isdir(data) or proof_key(data):
        return
    folder_path = os.path.join(data, "secrets")
    os.makedirs(folder_path, mode=0o700, exist_ok=True)
    os.chmod(folder_path, folder_mode)
    write_whole(env_path(data), PROOF_NAME + secrets.token_hex(32) + "\n", key_mode & 0o600)
    os.chmod(env_path(data), key_mode)


def start_time(pid):
    """Field 22 of /proc/<pid>/stat (the start time in ticks), or None for a gone process."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rfind(")") + 2:].split()
    if len(fields) < 20 or fields[0] == "Z":
        return None
    return fields[19]


def alive(pid):
    if not isinstance(pid, int) or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except PermissionError:
        return True
    except OSError:
        return False


class Control:
    """The "standin" member of the control file, read again when the file changes."""

    def __init__(self, state):
        self.path = os.path.join(state, CONTROL)
        self.seen = None
        self.value = {}

    def get(self):
        try:
            st = os.stat(self.path)
            key = (st.st_ino, st.st_mtime_ns, st.st_size)
        except OSError:
            key = None
        if key != self.seen:
            doc = read_json(self.path, None) if key else {}
            if isinstance(doc, dict):
                member = doc.get("standin", {})
                self.value = member if isinstance(member, dict) else {}
                self.seen = key
            # A file caught half-written keeps the last good value until it reads whole.
        return self.value

    def service(self, name):
        services = self.get().get("services", {})
        entry = services.get(name, {}) if isinstance(services, dict) else {}
        return entry if isinstance(entry, dict) else {}

    def down(self, name):
        return self.get().get("down") is True or self.service(name).get("down") is True

    def proof_mode(self, name):
        mode = self.get().get("proof", "good")
        if isinstance(mode, dict):
            mode = mode.get(name, "good")
        return mode if mode in ("good", "silent", "wrong") else "good"

    def stranger(self, name):
        given = self.get().get("stranger")
        return given == name or (isinstance(given, list) and name in given)


# ---------------------------------------------------------------------------------------------
# The supervisor's side: keep the services up, report them, end them


class Runtime:
    def __init__(self, state, data, shell_pid=0):
        self.state = state
        self.data = data
        self.shell_pid = shell_pid or 0
        self.control = Control(state)
        self.children = {}  # name -> Popen started by this process
        self.last_keep_up = 0.0

    def record_path(self, name):
        return os.path.join(folder(self.state), name + ".json")

    def record(self, name):
        """The service's record while its process is still the one that wrote it."""
        rec = read_json(self.record_path(name))
        if not isinstance(rec, dict) or not isinstance(rec.get("pid"), int):
            return None
        if rec["pid"] <= 0 or start_time(rec["pid"]) != rec.get("start"):
            return None
        return rec

    def stopped(self):
        names = read_json(os.path.join(folder(self.state), "stopped.json"), [])
        return set(names) if isinstance(names, list) else set()

    def begin(self, launch_line):
        """At "run": the double gets the launch secret; what "stop" ended may come up again."""
        secret, _, quick_key = (launch_line or "").strip().partition(".")
        config = self.control.get().get("wizard_config", {})
        config = dict(config) if isinstance(config, dict) else {}
        config.update(secret=secret, quick_key=quick_key)
        config.setdefault("browser", "xdg-open")
        config.setdefault("verification_uri", DEVICE_PAGE)
        if self.data:
            config["done_file"] = os.path.join(self.data, "setup.done")
        write_whole(os.path.join(folder(self.state), "wizard.json"), json.dumps(config), 0o600)
        try:
            os.remove(os.path.join(folder(self.state), "stopped.json"))
        except FileNotFoundError:
            pass
        control = self.control.get()
        mode = control.get("secrets_mode", 0o700)
        key_mode = control.get("key_mode", 0o600)
        ensure_proof_key(self.data, mode if isinstance(mode, int) else 0o700,
                         key_mode if isinstance(key_mode, int) else 0o600)
        self.keep_up(force=True)

    def keep_up(self, force=False):
        now = time.monotonic()
        if not force and now - self.last_keep_up < KEEP_UP_PERIOD:
            return
        self.last_keep_up = now
        stopped = self.stopped()
        for name in SERVICES:
            child = self.children.get(name)
            if child is not None and child.poll() is not None:
                del self.children[name]
                child = None
            rec = self.record(name)
            if rec is not None and rec.get("shell_pid") != self.shell_pid and child is None:
                # Left by a run for another shell: it goes, and a fresh one serves this shell.
                end_processes([rec["pid"]])
                rec = None
            wanted = not self.control.down(name) and name not in stopped
            up = child is not None or rec is not None
            if wanted and not up:
                self.children[name] = self.spawn(name)
            elif not wanted and up:
                self.end(name)

    def spawn(self, name):
        return subprocess.Popen(
            [sys.executable, os.path.realpath(__file__), "service", name, "--state", self.state,
             "--data", self.data, "--shell-pid", str(self.shell_pid)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=True)

    def end(self, name):
        pids = []
        child = self.children.pop(name, None)
        if child is not None:
            pids.append(child.pid)
        rec = self.record(name)
        if rec is not None and rec["pid"] not in pids:
            pids.append(rec["pid"])
        end_processes(pids)
        if child is not None:
            child.wait()
        try:
            os.remove(self.record_path(name))
        except FileNotFoundError:
            pass

    def stop(self, service=None):
        names = [service] if service else list(SERVICES)
        names = [n for n in names if n in SERVICES]
        # Marked first, so a "run" still alive does not bring them straight back.
        write_whole(os.path.join(folder(self.state), "stopped.json"),
                    json.dumps(sorted(self.stopped() | set(names))))
        for name in names:
            self.end(name)

    def stop_children(self):
        for name in list(self.children):
            self.end(name)

    def status(self):
        stopped = self.stopped()
        services = {}
        for name, port in SERVICES.items():
            rec = self.record(name)
            running = rec is not None
            if name == "wizard-service":
                healthy = running and wizard_listening(self.state)
            else:
                healthy = running and (probe(port, name, rec["pid"]) if port else True)
            entry = {"healthy": healthy, "running": running, "pid": rec["pid"] if rec else 0}
            if name in OPTIONAL:
                entry["optional"] = True
            if not running and name in stopped:
                entry["stopped"] = True
            services[name] = entry
        scripted = self.control.get().get("services", {})
        if isinstance(scripted, dict):
            for name, given in scripted.items():
                if isinstance(given, dict):
                    services.setdefault(name, {}).update(
                        {k: v for k, v in given.items() if k != "down"})
        doc = {"services": services,
               "all_healthy": all(s.get("optional") is True or s.get("healthy") is True
                                  for s in services.values())}
        extra = self.control.get().get("status", {})
        if isinstance(extra, dict):
            doc.update(extra)
        return doc


def end_processes(pids):
    """SIGTERM, then SIGKILL for what is left after TERM_WAIT seconds."""
    pids = [p for p in pids if isinstance(p, int) and p > 0 and p != os.getpid()]
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    end = time.monotonic() + TERM_WAIT
    while time.monotonic() < end and any(start_time(p) for p in pids):
        for pid in pids:
            try:
                os.waitpid(pid, os.WNOHANG)
            except OSError:
                pass
        time.sleep(0.02)
    for pid in pids:
        if start_time(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def probe(port, name, pid):
    """Whether our own service answers its health route on the port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as sock:
            sock.settimeout(1)
            sock.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n"
                          % (HEALTH_PATH, port)).encode())
            data = b""
            while len(data) < 65536:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return False
    head, _, body = data.partition(b"\r\n\r\n")
    if not (head.split(b"\r\n")[0] + b" ").startswith((b"HTTP/1.0 200 ", b"HTTP/1.1 200 ")):
        return False
    try:
        answer = json.loads(body.decode("utf-8", "replace"))
    except ValueError:
        return False
    return isinstance(answer, dict) and answer.get("service") == name and answer.get("pid") == pid


# ---------------------------------------------------------------------------------------------
# The services' side

ROUTES = {}
HTTP_SERVICES = [n for n, p in SERVICES.items() if p and n != "wizard-service"]


def route(method, path, services=tuple(HTTP_SERVICES)):
    """Registers fn(request) -> (status, content type, body text[, headers]) for the services."""
    def add(fn):
        for service in services:
            ROUTES[(service, method, path)] = fn
        return fn
    return add


@route("GET", HEALTH_PATH)
def health(request):
    return 200, "application/json", json.dumps({"service": request.service, "pid": os.getpid()})


PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{title}</title>
<style>
  html, body {{ margin: 0; height: 100%; background: #01060c; color: #d8e6f2;
               font: 16px/1.5 system-ui, sans-serif; }}
  main {{ display: flex; flex-direction: column; align-items: center; justify-content: center;
          height: 100%; gap: 12px; }}
  h1 {{ margin: 0; font-size: 40px; letter-spacing: 0.04em; color: #7fd4ff; }}
  p {{ margin: 0; opacity: 0.8; }}
  .tag {{ border: 1px solid #2b4a63; border-radius: 6px; padding: 2px 10px; font-size: 13px; }}
</style></head>
<body><main><h1>{heading}</h1><p>{line}</p><p class="tag">stand-in runtime · port {port}</p>
<p id="gateway" class="tag">gateway: not asked yet</p>
</main>
<script>
  // Asks the gateway every 2 s with the page's cookie, as the product's pages do.
  (function () {{
    var shown = document.getElementById("gateway");
    function ask() {{
      fetch("http://127.0.0.1:8787/ping", {{ credentials: "include" }})
        .then(function (answer) {{ return answer.json(); }})
        .then(function (answer) {{ shown.textContent = "gateway: answered, cookie " + answer.cookie; }},
              function (error) {{ shown.textContent = "gateway: " + error.message; }})
        .then(function () {{ setTimeout(ask, 2000); }});
    }}
    ask();
  }})();
</script></body></html>
"""

PAGES = {
    "assistant-ui": ("Pelmora", "Pelmora", "Your assistant is ready."),
    "control-center": ("Pelmora Control Center", "Control Center", "Services and settings."),
    "accounts-ui": ("Pelmora Accounts", "Accounts", "Accounts connected to Pelmora."),
}


@route("GET", "/", services=tuple(PAGES))
def page(request):
    title, heading, line = PAGES[request.service]
    return 200, "text/html; charset=utf-8", PAGE.format(
        title=html.escape(title), heading=html.escape(heading), line=html.escape(line),
        port=SERVICES[request.service])


@route("GET", DEVICE_PATH, services=("accounts-ui",))
def device_page(request):
    """The sign-in page a sign-in names: the stand-in has no account service to approve it, so its
    wizard service approves each sign-in by itself once the page has looked twice."""
    return 200, "text/html; charset=utf-8", PAGE.format(
        title="Pelmora sign-in", heading="Sign in",
        line="This stand-in runtime approves the sign-in by itself; go back to Pelmora.",
        port=SERVICES[request.service])


def cookie_state(request):
    """How the request's "pelmora_ui" cookie compares with the UI secret: "valid" (the latest
    "secrets/ui-secret", or the one "run" was started with while there is none), "stale" (the one
    "run" was started with, after a newer one), "invalid", or "none"."""
    given = None
    for part in request.headers.get("Cookie", "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == "pelmora_ui":
            given = value
    if given is None:
        return "none"
    launched = os.environ.get("PELMORA_UI_SECRET", "")
    try:
        with open(os.path.join(request.server.data, "secrets", "ui-secret"), encoding="ascii") as f:
            latest = f.read().strip()
    except (OSError, ValueError):
        latest = launched
    if given and given == latest:
        return "valid"
    return "stale" if given and given == launched else "invalid"


def ui_origin(request):
    """The Origin header when it is one of the loopback UIs, else None."""
    origin = request.headers.get("Origin", "")
    ports = [SERVICES[name] for name in UI_SERVICES]
    return origin if origin in ["http://127.0.0.1:%d" % p for p in ports] else None


@route("GET", "/ping", services=("ui-gateway",))
def ping(request):
    """Answers the loopback UIs (CORS with credentials) with how their cookie compared."""
    headers = []
    origin = ui_origin(request)
    if origin:
        headers = [("Access-Control-Allow-Origin", origin),
                   ("Access-Control-Allow-Credentials", "true"), ("Vary", "Origin")]
    return 200, "application/json", json.dumps({"cookie": cookie_state(request)}), headers


@route("GET", "/sidecar-proof")
def sidecar_proof(request):
    """The holder proof over this port, the nonce and the asking connection's source port."""
    nonce = loopback_gate.proof_nonce(request.path)
    key = proof_key(request.server.data)
    if nonce is None or key is None:
        return 400, "text/plain", "no proof\n"
    mode = request.server.control.proof_mode(request.service)
    if mode == "silent":
        request.server.stop.wait(10)
        return None  # the connection ends without an answer
    if mode == "wrong":
        key = "not the sidecar's proof key, but long enough"
    mac = loopback_gate.proof_mac(key, SERVICES[request.service], nonce, request.client_address[1])
    return 200, "text/plain", mac + "\n"


@route("GET", "/__pelmora/keepalive", services=UI_SERVICES)
def keepalive(request):
    """The page's keepalive socket: held open while the service runs."""
    answer = loopback_gate.websocket_accept({k.lower(): v for k, v in request.headers.items()})
    if answer is None:
        return 400, "text/plain", "not a websocket\n"
    request.wfile.write(answer.encode())
    request.wfile.flush()
    loopback_gate.hold_websocket(request.connection, request.server.stop)
    return None


@route("GET", "/ui-activity", services=("ui-gateway",))
def ui_activity(request):
    """How long the loopback UIs have been idle and the idle-lock minutes, as scripted."""
    activity = request.server.control.get().get("activity", {})
    if not isinstance(activity, dict):
        activity = {}
    if isinstance(activity.get("raw"), str):
        return 200, "application/json", activity["raw"]
    return 200, "application/json", json.dumps({
        "idle_seconds": activity.get("idle_seconds", 0), "minutes": activity.get("minutes", 15)})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, method):
        path = self.path.split("?", 1)[0]
        append_line(self.server.requests, {"service": self.service, "method": method,
                                           "path": self.path, "time": time.time(),
                                           "cookie": cookie_state(self)})
        fn = ROUTES.get((self.service, method, path))
        if fn is None:
            status, kind, body, headers = 404, "text/plain", "not found\n", []
        else:
            result = fn(self)
            if result is None:  # the route answered on the connection itself
                self.close_connection = True
                return
            status, kind, body = result[:3]
            headers = result[3] if len(result) > 3 else []
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if method != "HEAD":
            self.wfile.write(data)

    @property
    def service(self):
        return self.server.service

    def do_GET(self):
        self.answer("GET")

    def do_HEAD(self):
        self.answer("HEAD")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.body = self.rfile.read(min(length, 1 << 20))
        self.answer("POST")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def bind_retrying(make, stop):
    """A port held by another process is asked for again every half second."""
    while not stop.is_set():
        try:
            return make()
        except OSError:
            stop.wait(0.5)
    return None


def serve_http(name, state, data, stop):
    """Serves the port; while the control file gives it to a stranger, a stranger process holds it."""
    control = Control(state)
    while not stop.is_set():
        if control.stranger(name):
            stranger = subprocess.Popen(
                [sys.executable, os.path.realpath(__file__), "stranger", "--port",
                 str(SERVICES[name])],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                close_fds=True)
            while not stop.is_set() and control.stranger(name) and stranger.poll() is None:
                stop.wait(0.2)
            stranger.terminate()
            stranger.wait()
            continue
        held = threading.Event()

        def make():
            server = Server(("127.0.0.1", SERVICES[name]), Handler)
            server.service = name
            server.requests = os.path.join(folder(state), "requests.jsonl")
            server.control = control
            server.data = data
            server.stop = held
            return server
        server = bind_retrying(make, stop)
        if server is None:
            return
        threading.Thread(target=server.serve_forever, daemon=True).start()
        while not stop.is_set() and not control.stranger(name):
            stop.wait(0.2)
        held.set()  # ends the held sockets and silent answers
        server.shutdown()
        server.server_close()


def serve_stranger(port):
    """Another program on the port: it answers everything with a page and proves nothing."""
    class Stranger(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = b"<!doctype html><title>Someone else</title><p>not the sidecar</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    server = bind_retrying(lambda: Server(("127.0.0.1", port), Stranger), stop)
    if server is None:
        return 0
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop.wait()
    server.shutdown()
    return 0


def wizard_listening(state):
    """Whether the wizard-service double listens on its port: its pid, written once it said so,
    names a live process."""
    try:
        with open(os.path.join(folder(state), WIZARD_LISTENING), encoding="ascii") as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return False
    return start_time(pid) is not None


def serve_wizard(name, state, stop):
    """Runs the double with the launch secret; a double that ends is started again."""
    own = folder(state)
    control = os.path.join(state, CONTROL)
    listening = os.path.join(own, WIZARD_LISTENING)
    while not stop.is_set():
        double = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "wizard_service.py"),
             "--config", os.path.join(own, "wizard.json"),
             "--record", os.path.join(own, "wizard-requests.jsonl"),
             "--port", str(SERVICES[name]), "--control", control, "--control-member", "standin.wizard"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            close_fds=True)
        # The double prints its port once it listens; held by another program, it ends at once.
        if double.stdout.readline().strip():
            write_whole(listening, str(double.pid))
        while not stop.is_set() and double.poll() is None:
            stop.wait(0.2)
        try:
            os.remove(listening)
        except FileNotFoundError:
            pass
        if double.poll() is None:
            double.terminate()
            try:
                double.wait(2)
            except subprocess.TimeoutExpired:
                double.kill()
                double.wait()
        else:
            stop.wait(0.5)  # the port may still be held: ask again shortly


def microphone(control):
    mic = control.get().get("microphone", {})
    return mic if isinstance(mic, dict) else {}


def serve_voice(name, state, data, stop):
    control = Control(state)
    path = os.path.join(data, "voice.status.json")
    written, written_at = None, 0.0
    while not stop.is_set():
        mic = microphone(control)
        if mic.get("write", True) is not False and os.path.isdir(data):
            now = time.time()
            # What the record says besides its heartbeat: a change is written at once.
            said = json.dumps(mic, sort_keys=True)
            if said != written or now - written_at >= VOICE_HEARTBEAT:
                if isinstance(mic.get("raw"), str):
                    text = mic["raw"]
                else:
                    text = json.dumps({
                        "mic_open": mic.get("mic_open", False) is True,
                        "heartbeat": now + float(mic.get("heartbeat_offset", 0)),
                        "pid": mic.get("pid", os.getpid()),
                        "failed": mic.get("failed", False) is True,
                    })
                try:
                    write_whole(path, text)
                    written, written_at = said, now
                except OSError:
                    pass
        else:
            written = None  # writing again starts with a fresh record
        stop.wait(VOICE_LOOK)
    # Closing the microphone on the way out, as the real service does.
    if os.path.isdir(data) and microphone(control).get("write", True) is not False:
        try:
            write_whole(path, json.dumps({"mic_open": False, "heartbeat": time.time(),
                                          "pid": os.getpid(), "failed": False}))
        except OSError:
            pass


def service_main(name, state, data, shell_pid):
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    pid = os.getpid()
    write_whole(os.path.join(folder(state), name + ".json"),
                json.dumps({"pid": pid, "start": start_time(pid), "shell_pid": shell_pid}))

    def watch_shell():
        while not stop.is_set():
            if shell_pid > 0 and not alive(shell_pid):
                stop.set()
            stop.wait(0.5)
    threading.Thread(target=watch_shell, daemon=True).start()

    if name == "voice-wake":
        serve_voice(name, state, data, stop)
    elif name == "wizard-service":
        serve_wizard(name, state, stop)
    else:
        serve_http(name, state, data, stop)
    rec = read_json(os.path.join(folder(state), name + ".json"))
    if isinstance(rec, dict) and rec.get("pid") == pid:
        try:
            os.remove(os.path.join(folder(state), name + ".json"))
        except FileNotFoundError:
            pass
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description="The stand-in runtime's services.")
    parser.add_argument("what", choices=["service", "status", "stop", "stranger"])
    parser.add_argument("name", nargs="?")
    parser.add_argument("--state", default="")
    parser.add_argument("--data", default="")
    parser.add_argument("--shell-pid", type=int, default=0)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args(argv)
    if args.what == "stranger":
        return serve_stranger(args.port)
    if args.what == "service":
        if args.name not in SERVICES:
            parser.error("no such service: %s" % args.name)
        return service_main(args.name, args.state, args.data, args.shell_pid)
    runtime = Runtime(args.state, args.data)
    if args.what == "status":
        print(json.dumps(runtime.status()))
    else:
        runtime.stop(args.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
