#!/usr/bin/env python3
"""End-to-end runs of the real pelmora binary on the current X display, in a throwaway HOME.

Usage: shell_e2e.py CASE --pelmora BIN --installer BIN --fixture FIXTURE_JSON --out DIR

Cases:
  start   the fixture runtime installed through the real install code; the shell starts as a tray
          application, writes its notes and secrets, shows the main window on the loading page and
          the wizard (no "setup.done"); a second launch hands over to it and ends with status 0.
  tray    on a session bus of its own with a stand-in tray host (tray_host): the tray menu has its
          eleven entries with their first texts; a pending update record is counted at the start;
          once the gate has settled (the stand-in runtime's wizard service answers), the quit
          item hides every window before the sidecar stops, gives that counted start back and
          ends the process with status 0.
  crash   no secure random bytes (the test build's PELMORA_TEST_NO_RANDOM): the setup hook fails,
          "shell-crash.log" is written and the process ends with status 101, with no relaunch.
  setup   no runtime installed: the setup host shows the setup window and its tray; a second launch
          shows the window and ends; a close request hides the window and keeps the process and the
          tray, whose "Show Pelmora Setup" brings it back; then the page, driven with the keyboard
          through its own licence box and button, downloads the fixture runtime from the download
          host double, installs it and restarts the program, which comes back as the shell app and
          starts the runtime's supervisor.
  wizard  the stand-in's wizard service plays the legacy flow from a sign-in under way: the wizard
          window's page proves its answers with the injected secret and goes on by itself (sign-in
          polls, the enrolment, the tool detection) to the tools screen; every request of the page
          carries the app origin and passes the service's checks.
  product once the stand-in's wizard service has settled the gate, the main window leaves the
          loading page for the assistant UI on 5173 and the main screen is drawn; the wizard
          hides itself.
  follow  with the stand-in tray host: the tray's status text and both lines of its tooltip (the
          item's title and its icon's description) follow what the stand-in scripts (running,
          stopped, running again); the microphone indicator window and the
          tray's microphone texts come and go with the stand-in's open microphone; a supervisor
          killed with SIGKILL is started again by the status loop and adopts the running services.
  recovery  the stand-in's wizard service and assistant UI stay down: the gate never settles, so
          120 s into the status loop the main window shows the recovery page, the wizard comes,
          and the status reads the services down (this case waits those 120 s).
  lock    with setup done and the account open, the main window is on screen and the wizard's
          hidden page has drawn the finished screen: when the wizard service's "done" turns into
          "locked", main is hidden and the wizard shown, and its page asks afresh by itself and
          draws the lock screen; the same when the wizard is closed and opened again from the tray
          ("Sign in…"); and with the account open again, main closed into the background and
          opened from the tray ("Open Pelmora") brings the wizard on its unlock screen. A picture
          of each.
  background
          closing the main window, the last product window, sends the background notice, again
          while the service still answers "done"; those "done" answers do not bring main back.
          Then, on a system bus of its own with the polkit authority double (polkit_authority.py)
          and the stand-in tray host, the tray's "Open Pelmora" starts a quick unlock: the service
          is told "available", a second click while the prompt is open starts nothing more, and
          once the person passes the prompt "/api/quick-unlock" is sent, the gate opens and main
          comes back. Sent to the background again, a dismissed prompt sends nothing: main stays
          away, the wizard with its own unlock stays, and the next click starts a new unlock.
  latch   the stand-in's wizard service changes from the legacy flow to the desktop flow under the
          wizard's page, which then stops asking and says to close setup and reopen it; closed and
          opened again from the tray ("Setup wizard…"), the window shows its page loaded afresh,
          which asks the service again and draws the desktop flow's welcome. A picture of each.
  desktop the stand-in's wizard service runs the desktop setup flow: the wizard window's page, driven
          with the keyboard, goes from welcome through the checks and the activation (sign-in
          code, enrolment) to ready, where the start-at-login box is ticked and Launch pressed;
          the flow ends on done, "setup.done" is written, the gate opens and the wizard hides as
          the status loop decides once the main screen is drawn. A picture of each stage.
  gate    with setup done and the account open: the port guard proves the stand-in's holders, the
          assistant UI's page gets its "pelmora_ui" cookie and its requests to the gateway carry
          it; when a stranger takes the gateway's port, the guard shuts the gate, writes a new UI
          secret, and the tray and the main window report the port as taken (this case waits
          the 120 s that takes). No secret reaches a log or standard error.
  idle    the stand-in's UI gateway reports no activity for longer than its idle-lock minute: once
          main has been on screen that long, the idle check locks it away and the background
          notice is sent (the port guard starts the idle checks; this case waits that minute).
Screenshots and the events log go to DIR. A sanitizer's report (the sanitizer builds), or a GLib
critical or warning, on the program's standard error fails any case. Exits 77 (skipped) without a
display.
"""

import argparse
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

APP_ID = "com.talvero.shell"
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from window_watch_log import WindowWatch  # noqa: E402
POLKIT_POLICY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                             "platform", "gtk", "com.talvero.shell.policy")
WIZARD_PORT = 18090


class Run:
    def __init__(self, args):
        self.args = args
        self.home = tempfile.mkdtemp(prefix="pelmora-e2e-")
        self.data = os.path.join(self.home, ".local", "share", APP_ID)
        os.makedirs(self.data, mode=0o700)
        self.run_dir = os.path.join(self.home, "run")
        os.makedirs(self.run_dir, mode=0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("XDG_") and k != "DBUS_SESSION_BUS_ADDRESS"}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.run_dir,
                        WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
        # No browser opens in a run: the opener on PATH ("xdg-open", which the shell and the
        # stand-in's wizard service call) writes down each address it is given, a line each.
        self.opened = os.path.join(self.home, "opened-in-browser")
        opener = os.path.join(self.home, "bin", "xdg-open")
        os.makedirs(os.path.dirname(opener))
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % self.opened)
        os.chmod(opener, 0o755)
        self.env["PATH"] = os.path.dirname(opener) + os.pathsep + self.env.get("PATH", "")
        os.makedirs(args.out, exist_ok=True)

    def install_runtime(self):
        out = subprocess.run([self.args.installer, self.args.fixture, self.data], env=self.env,
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 0, "install failed: " + out.stderr)
        return out.stdout.strip()

    def start(self):
        log = open(os.path.join(self.args.out, "pelmora.stderr"), "w")
        return subprocess.Popen([self.args.pelmora], env=self.env, stdout=log, stderr=log,
                                cwd=self.home)

    def events(self):
        try:
            with open(os.path.join(self.data, "shell-events.log"), encoding="utf-8") as f:
                return [line.split(" ", 1)[1] for line in f.read().splitlines() if " " in line]
        except FileNotFoundError:
            return []

    def wait_for_note(self, pattern, limit=40):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if any(re.search(pattern, n) for n in self.events()):
                return True
            time.sleep(0.2)
        return False

    def screenshot(self, name):
        path = os.path.join(self.args.out, name)
        subprocess.run(["import", "-window", "root", path], env=self.env, timeout=30,
                       check=False)
        return path

    def keep(self, name):
        src = os.path.join(self.data, name)
        if os.path.exists(src):
            shutil.copy(src, os.path.join(self.args.out, name))

    def launch_record(self, runtime):
        """The fake supervisor's record of the first "run"."""
        calls = runtime + ".fake-state/fake-calls.jsonl"
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if os.path.exists(calls):
                for line in open(calls):
                    record = json.loads(line)
                    if record.get("event") == "call" and record.get("words", [])[:1] == ["run"]:
                        return record
            time.sleep(0.2)
        check(False, "the supervisor was never started")

    def launch_secrets(self, runtime):
        """The wizard secret and the quick-unlock key the supervisor was started with."""
        return self.launch_record(runtime).get("stdin").strip().split(".")

    def launch_env(self, runtime):
        return self.launch_record(runtime).get("env", {})

    def visible_windows(self, pid):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return out.stdout.split()

    def standin(self, runtime, script):
        """Replaces the stand-in runtime's script (the control file's "standin" member)."""
        state = runtime + ".fake-state"
        os.makedirs(state, exist_ok=True)
        path = os.path.join(state, "fake-control.json")
        try:
            with open(path) as f:
                control = json.load(f)
        except (OSError, ValueError):
            control = {}
        control["standin"] = script
        with open(path + ".tmp", "w") as f:
            json.dump(control, f)
        os.replace(path + ".tmp", path)

    @staticmethod
    def wizard_requests(runtime):
        """What the stand-in's wizard service was asked, with signed requests only."""
        try:
            lines = open(runtime + ".fake-state/standin/wizard-requests.jsonl").read().splitlines()
        except OSError:
            return []
        records = []
        for line in lines:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass  # a line still being written
        return [r for r in records if r.get("mac_ok")]

    def calls(self, runtime):
        try:
            with open(runtime + ".fake-state/fake-calls.jsonl") as f:
                return [json.loads(line) for line in f if line.strip()]
        except (OSError, ValueError):
            return []

    def served(self, runtime, service, path):
        try:
            with open(runtime + ".fake-state/standin/requests.jsonl") as f:
                return any(json.loads(line).get("service") == service
                           and json.loads(line).get("path") == path for line in f)
        except (OSError, ValueError):
            return False

    def window_named(self, pid, name):
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                              "^%s$" % re.escape(name)], env=self.env, capture_output=True,
                             text=True, timeout=10)
        return out.stdout.split()

    def clean(self):
        # Fake commands a run left sleeping (the shell does not wait for every one) end with it,
        # as do the helpers its windows started (they have the run's HOME), which would otherwise
        # write into the run's folder again as it goes.
        home = self.home.encode()
        ended = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit() or int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
                if home in cmdline or b"HOME=" + home in environ:
                    os.kill(int(pid), signal.SIGKILL)
                    ended.append(int(pid))
            except OSError:
                pass
        wait_until_or_none(lambda: all(gone(p) for p in ended), 10)
        shutil.rmtree(self.home, ignore_errors=True)


def close_request(env, window):
    """Asks the window to close as a window manager would: a WM_DELETE_WINDOW client message."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(env["DISPLAY"].encode())
    check(display, "cannot open the display")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def check(condition, message):
    if not condition:
        print("FAIL: " + message, file=sys.stderr)
        sys.exit(1)


# The first line of a report of AddressSanitizer, LeakSanitizer, ThreadSanitizer or
# UndefinedBehaviorSanitizer (the sanitizer builds' programs print them and may go on running).
SANITIZER_REPORT = re.compile(
    r"^(==\d+==ERROR: \w+Sanitizer|WARNING: ThreadSanitizer: |.*: runtime error: )", re.M)
# A critical or a warning of GLib's default log handler, of any log domain (GLib-GObject, Gtk,
# GLib-GIO, libayatana-appindicator, ...) and any program writing to the same stream (the web
# processes inherit it): "(pelmora:123): GLib-GObject-CRITICAL **: 12:00:00.000: ...", also with
# a leading "** " when the message has no domain.
GLIB_REPORT = re.compile(r"^(\*\* )?\([^():\s]+:\d+\): ([\w.+-]+-)?(CRITICAL|WARNING) \*\*", re.M)


def check_standard_error(folder):
    """Fails on a sanitizer's report, or a GLib critical or warning, in the standard error of any
    program run kept in `folder`."""
    for root, _, names in os.walk(folder):
        for name in sorted(names):
            if not name.endswith(".stderr"):
                continue
            path = os.path.join(root, name)
            with open(path, errors="replace") as f:
                text = f.read()
            found = SANITIZER_REPORT.search(text)
            check(found is None, "a sanitizer's report in %s:\n%s" % (
                path, found and text[found.start():found.start() + 6000]))
            found = GLIB_REPORT.search(text)
            check(found is None, "a GLib critical or warning in %s:\n%s" % (
                path, found and text[found.start():found.start() + 2000]))


def gone(pid):
    """Whether the process has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(10)


def case_start(run):
    runtime = run.install_runtime()
    shell = run.start()
    try:
        check(run.wait_for_note(r"^main: shown "), "main window never shown: %r" % run.events())
        check(run.wait_for_note(r"^wizard: shown "), "wizard never shown: %r" % run.events())
        time.sleep(1.5)  # let the pages paint
        run.screenshot("start.png")
        notes = run.events()
        check(notes and notes[0] == "start, pid %d" % shell.pid, "first note: %r" % notes[:1])
        order = [next((i for i, n in enumerate(notes) if n.startswith(p)), -1)
                 for p in ("start, pid", "main: window built", "wizard: window built",
                           "mic-indicator: window built", "main: shown")]
        check(-1 not in order and order[:4] == sorted(order[:4]), "note order: %r" % notes)

        # No UI secret is written at start (only after a lost holder proof), and no secret is in
        # any log. The supervisor was started with the wizard secret and the quick-unlock key on
        # its input and the UI secret in its environment.
        check(not os.path.exists(os.path.join(run.data, "secrets", "ui-secret")),
              "a UI secret written at start")
        secrets_seen = run.launch_secrets(runtime) + [run.launch_env(runtime)["PELMORA_UI_SECRET"]]
        check(all(re.fullmatch(r"[0-9a-f]{64}", s) for s in secrets_seen),
              "launch secrets: %r" % [len(s) for s in secrets_seen])
        for name in os.listdir(run.data):
            if name.endswith(".log"):
                text = open(os.path.join(run.data, name), errors="replace").read()
                for secret in secrets_seen:
                    check(secret not in text, "a secret in " + name)
        err = open(os.path.join(run.args.out, "pelmora.stderr")).read()
        check(not any(secret in err for secret in secrets_seen), "a secret on standard error")

        # A second launch hands over to the running shell and ends.
        second = subprocess.run([run.args.pelmora], env=run.env, capture_output=True,
                                timeout=30, cwd=run.home)
        check(second.returncode == 0, "second launch ended with %d" % second.returncode)
        check(shell.poll() is None, "the first shell ended after the second launch")
        check(run.events().count("start, pid %d" % shell.pid) == 1, "second start note")
        run.screenshot("after-second-launch.png")
    finally:
        stop(shell)
        run.keep("shell-events.log")


STATUS_LINE = re.compile(r"Starting…|Status: .+")

# The tray menu as the setup hook builds it: (label, enabled), None for a separator. The status line
# may already carry a text of the status thread (its check, or a first status cycle on a busy
# machine): any "Status: " text.
FIRST_MENU = [
    (STATUS_LINE, False),
    ("Wake word: Off", True),
    ("Microphone: Off", False),
    None,
    ("Update status unavailable", False),
    # The program runs from the build folder, not from a bundle folder an install could replace.
    ("Updates not available in this version", False),
    ("Open Pelmora", True),
    ("Dashboard", True),
    ("Setup wizard…", True),
    None,
    ("Quit Pelmora", True),
]


class Process:
    """A helper program driven line by line over its standard streams."""

    def __init__(self, argv, env, stderr=subprocess.DEVNULL):
        self.p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=stderr, text=True)

    def ask(self, line=None):
        if line is not None:
            self.p.stdin.write(line + "\n")
            self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def end(self):
        stop(self.p)


def first_frames(watch, title, since):
    """For each window titled `title` first mapped at `since` or later (by the WindowWatch
    `watch`): the first frame of that first map, "blank" or "painted" (None while it has drawn
    none)."""
    frames = {}
    for m in watch.maps():
        if m["title"] == title and m["map"] >= since:
            frames.setdefault(m["window"], m["frame"])
    return frames


def session_bus(run):
    # The socket goes in the run's own folder, which goes with the run.
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--print-address=1", "--address=unix:dir=" + run.home],
                              env=run.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    address = daemon.stdout.readline().strip()
    check(address != "", "no session bus")
    return daemon, address


def pending_tries(run):
    with open(os.path.join(run.data, "update-staging", "pending.json")) as f:
        return json.load(f)["tries"]


def case_tray(run):
    runtime = run.install_runtime()
    # The health check of the fresh version takes long enough that the record is still there at
    # quit; each stop command takes a while, so the hidden windows can be seen before the end.
    os.makedirs(runtime + ".fake-state", exist_ok=True)
    with open(runtime + ".fake-state/fake-control.json", "w") as f:
        json.dump({"update-health": {"delay": 30}, "stop": {"delay": 1.5}}, f)
    os.makedirs(os.path.join(run.data, "update-staging"))
    with open(os.path.join(run.data, "update-staging", "pending.json"), "w") as f:
        json.dump({"from": "0.0.1", "to": run.args.version, "tries": 1}, f)

    daemon, address = session_bus(run)
    run.env["DBUS_SESSION_BUS_ADDRESS"] = address
    host = Process([run.args.tray_host], run.env)
    shell = None
    try:
        check(host.ask() == "ready", "the tray host did not start")
        shell = run.start()
        menu = json.loads(host.ask("menu"))
        seen = [None if e["type"] == "separator" else (e["label"], e["enabled"]) for e in menu]
        check(len(seen) == len(FIRST_MENU), "menu entries: %r" % seen)
        for got, want in zip(seen, FIRST_MENU):
            if want is not None and want[0] is STATUS_LINE:
                ok = got is not None and STATUS_LINE.fullmatch(got[0]) and got[1] == want[1]
            else:
                ok = got == want
            check(ok, "menu entry %r, expected %r" % (got, want))
        check(all(e["visible"] for e in menu), "a hidden menu entry")
        check(pending_tries(run) == 2, "the start was not counted")

        check(run.wait_for_note(r"^main: shown "), "main window never shown: %r" % run.events())
        check(run.wait_for_note(r"^wizard: shown "), "wizard never shown")
        # The gate settles with the first good answer the gate thread keeps. The service records a
        # request before it answers, so one recorded poll says nothing of the shell; the gate
        # thread sends its next poll only after keeping the answer to the one before.
        def good_answer_kept():
            polls = [r.get("answered") for r in run.wizard_requests(runtime)
                     if r.get("path") == "/api/gate"]
            return any(a in ("good", "late") for a in polls[:-1])
        wait_until("a good gate answer kept by the gate thread", good_answer_kept)
        check(run.visible_windows(shell.pid), "no window on screen before quitting")
        run.screenshot("before-quit.png")

        check(host.ask("click Quit Pelmora") == "ok", "the quit item could not be clicked")
        check(run.wait_for_note(r"^quit: windows hidden, stopping$", 10), "quit never began")
        check(shell.poll() is None, "the shell ended before stopping the sidecar")
        check(run.visible_windows(shell.pid) == [], "windows still on screen while stopping")
        run.screenshot("while-stopping.png")
        try:
            code = shell.wait(30)
        except subprocess.TimeoutExpired:
            check(False, "the shell did not end after quit")
        check(code == 0, "exit status %d after quit" % code)
        check(pending_tries(run) == 1, "tries after quit: %d; notes %r"
              % (pending_tries(run), run.events()))
        check(run.wait_for_note(r"^quit: finished in ", 1), "no end-of-quit note")
    finally:
        if shell is not None:
            stop(shell)
        host.end()
        stop(daemon)
        run.keep("shell-events.log")


def wait_until_or_none(probe, limit):
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value or time.monotonic() > end:
            return value
        time.sleep(0.2)


def wait_until(what, probe, limit=40):
    value = wait_until_or_none(probe, limit)
    check(value, "never: " + what)
    return value


def case_product(run):
    runtime = run.install_runtime()
    shell = run.start()
    try:
        check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
              "the main screen was never drawn: %r" % run.events())
        # Drawn means the main window's page record holds a finished load of
        # http://127.0.0.1:5173/ titled "Pelmora"; the stand-in served it.
        check(run.served(runtime, "assistant-ui", "/"), "the assistant UI was never asked for")
        check(run.wait_for_note(r"^wizard: hidden, setup finished and the main screen drawn$", 20),
              "the wizard stayed: %r" % run.events())
        check(run.window_named(shell.pid, "Pelmora") != [], "the main window is not on screen")
        time.sleep(1)  # let the page paint before the picture
        run.screenshot("product.png")
        wait_until("the wizard off screen", lambda: run.window_named(shell.pid, "Pelmora setup")
                   == [], 10)
    finally:
        stop(shell)
        run.keep("shell-events.log")


class TrayRun:
    """A session bus with the stand-in tray host, for runs that read the tray."""

    def __init__(self, run):
        self.daemon, address = session_bus(run)
        run.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.host = Process([run.args.tray_host], run.env)
        check(self.host.ask() == "ready", "the tray host did not start")

    def labels(self):
        answer = self.host.ask("menu")
        return [e["label"] for e in json.loads(answer)] if answer.startswith("[") else []

    def tooltip(self):
        """The item's title and its icon's description: the two lines a host shows for it."""
        answer = self.host.ask("tooltip")
        return json.loads(answer) if answer.startswith("[") else None

    def shows(self, status=None, tooltip=None, item=None):
        """Whether the status item, both lines of the tooltip and another item read as given."""
        labels = self.labels()
        return ((status is None or status in labels) and (item is None or item in labels)
                and (tooltip is None or self.tooltip() == [tooltip, tooltip]))

    def end(self):
        self.host.end()
        stop(self.daemon)


NON_OPTIONAL = ("accounts-ui", "assistant-ui", "control-center", "ui-gateway", "wizard-service")


def case_follow(run):
    runtime = run.install_runtime()
    tray = TrayRun(run)
    shell = None
    try:
        shell = run.start()
        wait_until("the status running", lambda: tray.shows(
            "Status: Running", "Pelmora - Running"), 60)

        # Every service reports itself stopped: the status says so (no smoothing: not running).
        run.standin(runtime, {"services": {name: {"stopped": True, "healthy": False,
                                                  "running": False} for name in NON_OPTIONAL}})
        wait_until("the status stopped", lambda: tray.shows("Status: Stopped", "Pelmora - Stopped"))
        run.standin(runtime, {})
        wait_until("the status running again", lambda: tray.shows(
            "Status: Running", "Pelmora - Running"))

        # The microphone opens and closes again.
        run.standin(runtime, {"microphone": {"mic_open": True}})
        wait_until("the indicator window", lambda: run.window_named(shell.pid, "Microphone active"))
        wait_until("the microphone texts", lambda: tray.shows(
            "Status: Running", "Pelmora - Running - Microphone on", "Microphone: On (capturing)"))
        run.screenshot("microphone-on.png")
        run.standin(runtime, {})
        wait_until("the indicator gone", lambda: not run.window_named(shell.pid,
                                                                      "Microphone active"))
        wait_until("the microphone off", lambda: tray.shows(
            "Status: Running", "Pelmora - Running", "Microphone: Off"))

        # The supervisor killed outright is started again within a cycle; it adopts the services.
        runs = [c for c in run.calls(runtime) if c.get("words", [""])[0] == "run"]
        first = runs[-1]["pid"]
        services = {name: json.load(open(os.path.join(runtime + ".fake-state/standin", name)))
                    ["pid"] for name in os.listdir(runtime + ".fake-state/standin")
                    if name.endswith(".json") and name not in ("stopped.json", "wizard.json")}
        os.kill(first, signal.SIGKILL)
        again = wait_until("the supervisor started again", lambda: [
            c for c in run.calls(runtime) if c.get("event") == "standin" and c["pid"] != first],
            20)
        check(len(again) == 1, "started again %d times" % len(again))
        for name, pid in services.items():
            record = json.load(open(os.path.join(runtime + ".fake-state/standin", name)))
            check(record["pid"] == pid, "%s was started anew" % name)
        wait_until("the status running after the restart", lambda: tray.shows(
            "Status: Running", "Pelmora - Running"))
    finally:
        if shell is not None:
            stop(shell)
        tray.end()
        run.keep("shell-events.log")


def case_recovery(run):
    runtime = run.install_runtime()
    open(os.path.join(run.data, "setup.done"), "w").close()
    run.standin(runtime, {"services": {"wizard-service": {"down": True},
                                       "assistant-ui": {"down": True}}})
    tray = TrayRun(run)
    shell = None
    try:
        started = time.monotonic()
        shell = run.start()
        wait_until("the status starting", lambda: tray.shows("Status: Starting…"), 60)
        check(run.window_named(shell.pid, "Pelmora setup") == [], "the wizard came at once")
        # The recovery page and the wizard come once the loop has run 120 s.
        wait_until("the wizard", lambda: run.window_named(shell.pid, "Pelmora setup"), 200)
        check(time.monotonic() - started >= 120, "the wizard came before 120 s")
        wait_until("the services down", lambda: tray.shows(
            "Status: Degraded: assistant-ui, wizard-service down",
            "Pelmora - Degraded: assistant-ui, wizard-service down"), 20)
        # The wizard comes up over the main window: moved aside for the picture of both.
        for window in run.window_named(shell.pid, "Pelmora setup"):
            subprocess.run(["xdotool", "windowmove", window, "1500", "300"], env=run.env,
                           timeout=10, check=False)
        time.sleep(1)  # let the pages paint before the picture
        run.screenshot("recovery.png")
    finally:
        if shell is not None:
            stop(shell)
        tray.end()
        run.keep("shell-events.log")


def case_crash(run):
    run.install_runtime()
    run.env["PELMORA_TEST_NO_RANDOM"] = "1"
    started = time.monotonic()
    shell = run.start()
    try:
        code = shell.wait(40)
    except subprocess.TimeoutExpired:
        stop(shell)
        check(False, "the shell did not end")
    check(code == 101, "exit status %d" % code)
    crash = open(os.path.join(run.data, "shell-crash.log")).read()
    check("no secure random source for the wizard secret: " in crash, "crash log: %r" % crash)
    check(time.monotonic() - started < 20, "ended late")
    check(not os.path.exists(os.path.join(run.data, "shell-self-relaunch")), "relaunch recorded")
    run.keep("shell-crash.log")
    run.keep("shell-events.log")


def case_wizard(run):
    runtime = run.install_runtime()
    state = runtime + ".fake-state"
    os.makedirs(state, exist_ok=True)
    signin = {"user_code": "KQ7M-2XWD", "verification_uri": "https://accounts.pelmora.example/device",
              "interval": 1}
    with open(os.path.join(state, "fake-control.json"), "w") as f:
        json.dump({"standin": {"wizard": {"state": {
            "step": "signin", "steps": ["signin", "enrol", "tools", "done"], "tools": [],
            "lock": {"state": "locked", "reason": "restart"}, "signin": signin}}}}, f)
    record = os.path.join(state, "standin", "wizard-requests.jsonl")

    def requests():
        if not os.path.exists(record):
            return []
        # Whole lines only: the last one may still be being written.
        return [json.loads(line) for line in open(record) if line.endswith("\n")]

    def page_paths():
        return [r.get("path") for r in requests() if r.get("method") != "OPTIONS"]

    # Routes only the page sends, in the order the flow reaches them.
    page_routes = ["/api/state", "/api/signin/poll", "/api/enrol", "/api/tools/detect"]
    shell = run.start()
    try:
        check(run.wait_for_note(r"^wizard: shown "), "wizard never shown: %r" % run.events())
        # The tool detection itself, not its preflight, which the service records a moment before.
        wait_until_or_none(lambda: "/api/tools/detect" in page_paths(), 60)
        seen = requests()
        paths = [r.get("path") for r in seen if r.get("method") != "OPTIONS"]
        check("/api/tools/detect" in paths, "the page never reached the tools step: %r" % paths)
        firsts = [paths.index(p) for p in page_routes]
        check(firsts == sorted(firsts), "the flow's order: %r" % paths)
        preflights = [r for r in seen if r.get("preflight")]
        check(preflights and all(r["answered"] == "preflight" and r["origin"] == "pelmora://localhost"
                                 for r in preflights), "preflights: %r" % preflights)
        for r in [r for r in seen if not r.get("preflight")]:
            check(r.get("origin") == "pelmora://localhost" and r.get("origin_ok") and r.get("mac_ok")
                  and r.get("nonce_fresh") and r.get("ts_ok") and r.get("answered") == "good",
                  "a request that failed the service's checks: %r" % r)
        secret, _ = run.launch_secrets(runtime)
        check(all(secret not in r.get("raw", "") for r in seen), "the wizard secret was sent")
        time.sleep(1.5)  # let the page paint its last answer
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pelmora setup$"],
                                env=run.env, capture_output=True, text=True, timeout=10).stdout.split()
        check(window, "no visible wizard window")
        subprocess.run(["import", "-window", window[0], os.path.join(run.args.out, "wizard-tools.png")],
                       env=run.env, timeout=30, check=False)
    finally:
        stop(shell)
        run.keep("shell-events.log")
        if os.path.exists(record):
            shutil.copy(record, os.path.join(run.args.out, "wizard-requests.jsonl"))


def window_picture(env, window):
    """The window's pixels as raw RGB, or b"" when it cannot be read."""
    out = subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"], env=env,
                         capture_output=True, timeout=30)
    return out.stdout if out.returncode == 0 else b""


def settled_picture(env, window, unlike, what, limit=30):
    """Waits until the window shows something other than `unlike` and holds it for three pictures
    in a row (the page has drawn its answer); gives those pixels."""
    end = time.monotonic() + limit
    last, same = None, 0
    while time.monotonic() < end:
        now = window_picture(env, window)
        same = same + 1 if now and now == last else 0
        if same >= 2 and now != unlike:
            return now
        last = now
        time.sleep(0.25)
    check(False, "the wizard never drew " + what)


def case_desktop(run):
    runtime = run.install_runtime()
    # The sign-in is held unapproved until its code has been seen on screen.
    config = {"approve_after": 1, "signin_interval": 1, "checks_after": 1}
    run.standin(runtime, {"wizard": {"state": "desktop", "hold_signin": True},
                          "wizard_config": config})
    done_file = os.path.join(run.data, "setup.done")

    def page_requests(method, path):
        return [r for r in run.wizard_requests(runtime) if r.get("method") == method
                and r.get("path") == path and r.get("origin") == "pelmora://localhost"]

    def sent(method, path, count, what):
        wait_until(what, lambda: len(page_requests(method, path)) >= count, 20)

    shell = run.start()
    try:
        check(run.wait_for_note(r"^wizard: shown ", 90), "wizard never shown: %r" % run.events())
        window = wait_until("the wizard on screen", lambda: run.window_named(shell.pid, "Pelmora setup"))[0]
        subprocess.run(["xdotool", "windowraise", window], env=run.env, timeout=10, check=False)

        def keys(*names):
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=run.env, timeout=10,
                           check=True)
            subprocess.run(["xdotool", "key", "--delay", "120", *names], env=run.env, timeout=30,
                           check=True)

        def stage(name, unlike, what):
            picture = settled_picture(run.env, window, unlike, what)
            subprocess.run(["import", "-window", window, os.path.join(run.args.out, name)],
                           env=run.env, timeout=30, check=False)
            return picture

        # Welcome: the focus is on the title; the action bar holds Cancel, then Get started.
        sent("GET", "/api/state", 1, "the page's first state request")
        picture = stage("desktop-1-welcome.png", b"", "the welcome stage")
        check(not os.path.exists(done_file), "setup.done before the flow ended")
        polls = len(page_requests("GET", "/api/state"))
        keys("Tab", "Tab", "Return")
        sent("POST", "/api/setup/advance", 1, "Get started pressed")

        # Checks: they run on the service and settle at the page's next state request.
        sent("GET", "/api/state", polls + 1, "the page asking while the checks run")
        picture = stage("desktop-2-checks.png", picture, "the passed checks")
        keys("Tab", "Tab", "Tab", "Tab", "Return")  # Back, Cancel, Run checks, Continue
        sent("POST", "/api/setup/advance", 2, "Continue pressed on the checks")

        # Activation: Sign in in the card, the code polled, then the enrolment.
        picture = stage("desktop-3-activation.png", picture, "the activation stage")
        keys("Tab", "Return")
        sent("POST", "/api/signin/start", 1, "Sign in pressed")
        picture = stage("desktop-4-signin-code.png", picture, "the sign-in code")
        sent("POST", "/api/signin/poll", 1, "the code polled")
        # Approved from the next poll on; the page polls every second until a poll approves it, so
        # the enrolment card is due once the polls have stopped.
        polls = len(page_requests("POST", "/api/signin/poll"))
        run.standin(runtime, {"wizard": {"state": "desktop"}, "wizard_config": config})
        sent("POST", "/api/signin/poll", polls + 1, "the sign-in polled after its approval")
        seen = {"count": -1, "since": time.monotonic()}

        def polls_stopped():
            count = len(page_requests("POST", "/api/signin/poll"))
            if count != seen["count"]:
                seen.update(count=count, since=time.monotonic())
            return time.monotonic() - seen["since"] > 3

        wait_until("the sign-in polls stopped after the approval", polls_stopped, 30)
        picture = stage("desktop-5-enrol.png", picture, "the enrolment card")
        keys("Tab", "Return")
        sent("POST", "/api/enrol", 1, "Set up this computer pressed")
        picture = stage("desktop-6-enrolled.png", picture, "the enrolled computer")
        keys("Tab", "Tab", "Tab", "Return")  # Back, Cancel, Continue
        sent("POST", "/api/setup/advance", 3, "Continue pressed on the activation")

        # Ready: tick start at login, then past the two guide links, Back and Cancel to Launch.
        picture = stage("desktop-7-ready.png", picture, "the ready stage")
        keys("Tab", "space")
        picture = stage("desktop-8-ready-ticked.png", picture, "the ticked start-at-login box")
        keys("Tab", "Tab", "Tab", "Tab", "Tab", "Return")
        sent("POST", "/api/launch", 1, "Launch pressed")
        launch = page_requests("POST", "/api/launch")
        check(len(launch) == 1 and json.loads(launch[0]["body"]) == {"startAtLogin": True},
              "the launch request: %r" % launch)
        wait_until("setup.done written", lambda: os.path.exists(done_file), 10)
        stage("desktop-9-done.png", picture, "the finished screen")

        # The gate opens on done; once the main screen is drawn the status loop hides the wizard.
        check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
              "the main screen was never drawn: %r" % run.events())
        check(run.wait_for_note(r"^wizard: hidden, setup finished and the main screen drawn$", 20),
              "the wizard stayed: %r" % run.events())
        wait_until("the wizard off screen",
                   lambda: run.window_named(shell.pid, "Pelmora setup") == [], 10)
        check(run.window_named(shell.pid, "Pelmora") != [], "the main window is not on screen")
        paths = [r["path"] for r in run.wizard_requests(runtime)
                 if r.get("origin") == "pelmora://localhost"]
        check(all(r.get("answered") == "good" for r in run.wizard_requests(runtime)
                  if r.get("origin") == "pelmora://localhost"), "a page request was refused")
        secret, _ = run.launch_secrets(runtime)
        check(all(secret not in r.get("raw", "") for r in run.wizard_requests(runtime)),
              "the wizard secret was sent")
        time.sleep(1)  # let the product page paint before the picture
        run.screenshot("desktop-10-product.png")
        print("page requests: %s" % " ".join(paths))
    finally:
        stop(shell)
        run.keep("shell-events.log")
        record = runtime + ".fake-state/standin/wizard-requests.jsonl"
        if os.path.exists(record):
            shutil.copy(record, os.path.join(run.args.out, "wizard-requests.jsonl"))


# The setup tray's menu as the setup host builds it.
SETUP_MENU = [("Show Pelmora Setup", True), None, ("Quit Pelmora", True)]
# The port the test build sends the download host's port 443 to.
TEST_HOST_PORT = 18443


def download_host(run):
    """The download host double serving the fixture runtime on the test build's host port."""
    root = json.load(open(run.args.fixture))["root"]
    host = Process([sys.executable, os.path.join(FAKES, "download_host.py"), "--root", root,
                    "--ca-dir", run.args.ca_dir, "--host", "downloads.pelmora.app",
                    "--port", str(TEST_HOST_PORT)], run.env)
    check(host.ask() == "port %d" % TEST_HOST_PORT, "the download host did not start")
    return host


def case_setup(run):
    daemon, address = session_bus(run)
    run.env["DBUS_SESSION_BUS_ADDRESS"] = address
    tray = Process([run.args.tray_host], run.env)
    files = download_host(run)
    setup = None
    watch = WindowWatch(run.args.window_watch, run.env, os.path.join(run.args.out, "windows.log"))
    try:
        check(tray.ask() == "ready", "the tray host did not start")
        setup = run.start()
        check(run.wait_for_note(r"^bootstrap: shown "), "setup window never shown: %r" % run.events())
        notes = run.events()
        check(notes[0] == "start, pid %d" % setup.pid, "first note: %r" % notes[:1])
        check(not os.path.exists(os.path.join(run.data, "runtime-active.json")), "a runtime before setup")
        menu = json.loads(tray.ask("menu"))
        seen = [None if e["type"] == "separator" else (e["label"], e["enabled"]) for e in menu]
        check(seen == SETUP_MENU, "setup tray menu: %r" % seen)
        # The note comes as the window is asked to show; the display maps it a moment later.
        windows = wait_until("the setup window on screen",
                             lambda: run.window_named(setup.pid, "Pelmora · Setup"), 10)
        check(len(windows) == 1, "setup windows on screen: %r" % windows)
        time.sleep(1.5)  # let the page paint
        run.screenshot("setup.png")

        # A second launch during setup shows the setup window and ends.
        second = subprocess.run([run.args.pelmora], env=run.env, capture_output=True, timeout=30,
                                cwd=run.home)
        check(second.returncode == 0, "second launch ended with %d" % second.returncode)
        check(setup.poll() is None, "the setup host ended after the second launch")
        check(run.window_named(setup.pid, "Pelmora · Setup") == windows, "the setup window after a second launch")

        # A close request hides the window; the process and the tray stay, and the tray shows the
        # same window again.
        subprocess.run([run.args.close_window, windows[0]], env=run.env, check=True, timeout=10)
        wait_until("the window hidden", lambda: run.window_named(setup.pid, "Pelmora · Setup") == [], 10)
        check(setup.poll() is None, "the setup host ended when its window closed")
        menu = json.loads(tray.ask("menu"))
        check(len(menu) == 3, "the tray after closing: %r" % menu)
        run.screenshot("setup-closed.png")
        check(tray.ask("click Show Pelmora Setup") == "ok", "the show item could not be clicked")
        wait_until("the same window back from the tray",
                   lambda: run.window_named(setup.pid, "Pelmora · Setup") == windows, 10)

        # Through the page's own controls: the licence box, then the main button.
        time.sleep(1)
        subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], env=run.env, timeout=10,
                       check=True)
        subprocess.run(["xdotool", "key", "--delay", "150", "Tab", "space", "Tab", "Return"],
                       env=run.env, timeout=20, check=True)
        # The program restarts as the same process and comes back as the shell app.
        wait_until("the restart after setup",
                   lambda: run.events().count("start, pid %d" % setup.pid) == 2, 60)
        check(run.wait_for_note(r"^main: shown ", 40), "the shell app never showed main: %r"
              % run.events())
        pointer = json.load(open(os.path.join(run.data, "runtime-active.json")))
        runtime = os.path.join(run.data, pointer["active"])
        secrets = run.launch_secrets(runtime)  # the supervisor was started, with its secrets
        check(len(secrets) == 2, "the supervisor's launch line")
        # The restarted image started with the desktop's environment, as its children show: the
        # system bus it keeps from its own libraries is the desktop's again for them.
        buses = set()
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if runtime.encode() in open("/proc/%s/cmdline" % pid, "rb").read():
                    entries = open("/proc/%s/environ" % pid, "rb").read().split(b"\0")
                    buses.add(next((e.split(b"=", 1)[1].decode() for e in entries
                                    if e.startswith(b"DBUS_SYSTEM_BUS_ADDRESS=")), None))
            except OSError:
                pass
        check(buses == {run.env.get("DBUS_SYSTEM_BUS_ADDRESS")}, "the runtime's system bus: %r"
              % buses)
        notes = run.events()
        restarted = len(notes) - notes[::-1].index("start, pid %d" % setup.pid) - 1
        check(any(n.startswith("main: window built") for n in notes[restarted:]),
              "the shell's window set after the restart: %r" % notes)
        requests = json.loads(files.ask("requests"))
        parts = json.load(open(run.args.fixture))["artifacts"]
        check(sorted(r["path"] for r in requests if r["range"] is None)
              == sorted("/v1/%s/%s.tar.gz" % (a["target"], a["sha256"]) for a in parts),
              "downloads: %r" % requests)
        check(not os.path.exists(os.path.join(run.data, "setup-download.log")), "a failed download")
        wait_until("the shell's wizard on screen", lambda: run.wait_for_note(r"^wizard: shown ", 1), 30)

        # The hand-off: each window of the restarted shell reaches the screen with its page
        # painted, never as an empty frame first. A window shown by its time limit, before its
        # page had loaded (a very busy machine), may show its background first.
        restart_at = [float(line.split(" ", 1)[0]) for line in
                      open(os.path.join(run.data, "shell-events.log")).read().splitlines()
                      if line.endswith(" start, pid %d" % setup.pid)][1]
        shown = {n.split(":", 1)[0]: n for n in run.events()[restarted:] if ": shown " in n}
        for label, title in (("main", "Pelmora"), ("wizard", "Pelmora setup")):
            if label not in shown:
                continue  # hidden by a lock-out before its page loaded: never on screen
            frames = wait_until("the first frame of %s" % label, lambda: (
                lambda f: f if f and None not in f.values() else None)(
                    first_frames(watch, title, restart_at)), 20)
            if shown[label].endswith("(page loaded)"):
                check(list(frames.values()) == ["painted"],
                      "%s reached the screen before its page painted: %r" % (label, frames))
            else:
                print("%s was shown by its time limit: %s" % (label, shown[label]))
        time.sleep(3)  # let its pages paint
        run.screenshot("after-setup.png")
    finally:
        watch.end()
        if setup is not None:
            stop(setup)
        files.end()
        tray.end()
        stop(daemon)
        run.keep("shell-events.log")


def open_product(run):
    """Starts the shell with setup marked done (the wizard stays hidden) and waits until the gate is
    open and the main window shows the assistant UI."""
    runtime = run.install_runtime()
    open(os.path.join(run.data, "setup.done"), "w").close()
    shell = run.start()
    check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
          "the main screen was never drawn: %r" % run.events())
    time.sleep(1)  # let the page paint before the picture
    check(run.window_named(shell.pid, "Pelmora"), "main is not on screen with the account open")
    check(not run.window_named(shell.pid, "Pelmora setup"), "the wizard is on screen")
    return runtime, shell


def requests_served(runtime):
    try:
        with open(runtime + ".fake-state/standin/requests.jsonl") as f:
            return [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        return []


def case_gate(run):
    tray = TrayRun(run)
    runtime, shell = open_product(run)
    ui_secret_file = os.path.join(run.data, "secrets", "ui-secret")
    try:
        wait_until("the tray on the session bus", tray.labels, 30)
        wait_until("the page's request to the gateway with its cookie", lambda: any(
            r["service"] == "ui-gateway" and r["path"] == "/ping" and r["cookie"] == "valid"
            for r in requests_served(runtime)), 40)
        check(any(r["service"] == "assistant-ui" and r["path"].startswith("/sidecar-proof?nonce=")
                  for r in requests_served(runtime)), "the assistant UI's port was never proved")
        check(not os.path.exists(ui_secret_file), "a UI secret written while every holder proved")
        time.sleep(2.5)  # the page shows the gateway's answer
        run.screenshot("gate-open.png")

        # A stranger on the gateway's port: the proof is lost, the secret changes, and no request
        # carries the old one any more.
        run.standin(runtime, {"stranger": "ui-gateway"})
        rotated = wait_until("a new UI secret", lambda: os.path.exists(ui_secret_file)
                             and open(ui_secret_file).read(), 30)
        lost_at = time.time()
        check(re.fullmatch(r"[0-9a-f]{64}", rotated) is not None, "the new UI secret is 64 hex")
        check(stat.S_IMODE(os.stat(ui_secret_file).st_mode) == 0o600, "ui-secret mode")
        launched = run.launch_env(runtime)["PELMORA_UI_SECRET"]
        check(rotated != launched, "the secret did not change")
        seen = []

        def port_taken():
            seen[:] = tray.labels()[:1]
            return "Status: Pelmora can't confirm the service on its port" in seen
        check(wait_until_or_none(port_taken, 200), "the port-taken status never came; the "
              "tray read %r" % seen)
        time.sleep(1.5)  # let the page paint
        run.screenshot("port-taken.png")
        late = [r for r in requests_served(runtime) if r["time"] > lost_at + 1]
        check(not any(r["cookie"] in ("valid", "stale") for r in late),
              "a request with the UI secret after the proof was lost: %r" %
              [r for r in late if r["cookie"] != "none"][:3])
        check(open(ui_secret_file).read() == rotated, "the secret changed again without a proof")

        secrets_seen = run.launch_secrets(runtime) + [launched, rotated]
        logs = [os.path.join(run.data, n) for n in os.listdir(run.data) if n.endswith(".log")]
        logs.append(os.path.join(run.args.out, "pelmora.stderr"))
        for path in logs:
            text = open(path, errors="replace").read()
            check(not any(secret in text for secret in secrets_seen), "a secret in " + path)
    finally:
        stop(shell)
        tray.end()
        run.keep("shell-events.log")


def page_state_requests(run, runtime):
    """The wizard page's state requests the stand-in's wizard service answered."""
    return [r for r in run.wizard_requests(runtime) if r.get("origin") == "pelmora://localhost"
            and r.get("path") == "/api/state" and r.get("answered") == "good"]


def case_latch(run):
    runtime = run.install_runtime()
    tray = TrayRun(run)
    signin = {"user_code": "KQ7M-2XWD", "verification_uri": "https://accounts.pelmora.example/device",
              "interval": 1}
    run.standin(runtime, {"wizard": {"state": {
        "step": "signin", "steps": ["signin", "enrol", "tools", "done"], "tools": [],
        "lock": {"state": "locked", "reason": "restart"}, "signin": signin}, "hold_signin": True}})

    def page_requests():
        return [r for r in run.wizard_requests(runtime) if r.get("origin") == "pelmora://localhost"]

    def picture(window, unlike, name, what):
        seen = settled_picture(run.env, window, unlike, what)
        subprocess.run(["import", "-window", window, os.path.join(run.args.out, name)],
                       env=run.env, timeout=30, check=False)
        return seen

    shell = run.start()
    try:
        check(run.wait_for_note(r"^wizard: shown ", 90), "wizard never shown: %r" % run.events())
        window = wait_until("the wizard on screen", lambda: run.window_named(shell.pid, "Pelmora setup"))[0]
        wait_until("the sign-in polled",
                   lambda: any(r["path"] == "/api/signin/poll" for r in page_requests()), 30)
        signing_in = picture(window, b"", "latch-1-signin.png", "the sign-in code")

        # The service answers the next poll in the desktop flow: the page latches and goes silent.
        count = len(page_requests())
        run.standin(runtime, {"wizard": {"state": "desktop"}})
        wait_until("the poll that brings the other flow", lambda: len(page_requests()) > count, 20)
        seen = {"count": -1, "since": time.monotonic()}

        def silent():
            now = len(page_requests())
            if now != seen["count"]:
                seen.update(count=now, since=time.monotonic())
            return time.monotonic() - seen["since"] > 4

        wait_until("the latched page silent", silent, 30)
        latched = picture(window, signing_in, "latch-2-flow-changed.png", "the flow-change text")

        # Closed, and opened again from the tray as its words say.
        count = len(page_requests())
        close_request(run.env, window)
        wait_until("the wizard hidden", lambda: not run.window_named(shell.pid, "Pelmora setup"), 10)
        wait_until("the tray on the session bus", tray.labels, 30)
        check(tray.host.ask("click Setup wizard…") == "ok", "the setup item could not be clicked")
        window = wait_until("the wizard on screen again",
                            lambda: run.window_named(shell.pid, "Pelmora setup"))[0]
        wait_until("the page loaded afresh asking the service", lambda: any(
            r["path"] == "/api/state" for r in page_requests()[count:]), 20)
        picture(window, latched, "latch-3-reopened.png", "the desktop welcome")
        check(all(r.get("answered") == "good" for r in page_requests()), "a page request was refused")
    finally:
        stop(shell)
        tray.end()
        run.keep("shell-events.log")


def case_lock(run):
    tray = TrayRun(run)
    runtime, shell = open_product(run)
    env = run.env

    def wizard_window():
        return wait_until("the wizard on screen", lambda: run.window_named(shell.pid, "Pelmora setup"))[0]

    def close_wizard(window):
        close_request(env, window)
        wait_until("the wizard hidden", lambda: not run.window_named(shell.pid, "Pelmora setup"), 10)

    def shown_afresh(before, unlike, name, what):
        """The wizard comes on screen, its page asks the service once more by itself, and draws
        something other than `unlike`; gives the window and the settled picture."""
        window = wizard_window()
        wait_until("the page asking afresh for " + what,
                   lambda: len(page_state_requests(run, runtime)) > before, 20)
        picture = settled_picture(env, window, unlike, what)
        subprocess.run(["import", "-window", window, os.path.join(run.args.out, name)], env=env,
                       timeout=30, check=False)
        return window, picture

    def status_passes():
        return sum(1 for c in run.calls(runtime) if c.get("words", [None])[:1] == ["status"])

    def service(view):
        """The stand-in's wizard service keeps this view and moves it as the real one does (the
        shell's notice that the product windows went away turns "open" into "background")."""
        run.standin(runtime, {"wizard": {"state": view}})

    try:
        run.screenshot("open.png")
        wait_until("the tray on the session bus", tray.labels, 30)
        # The wizard was built hidden and its page drew the finished screen from its first answer;
        # the tray's setup item shows it as it is.
        wait_until("the wizard page's first answer", lambda: page_state_requests(run, runtime))
        before = len(page_state_requests(run, runtime))
        check(tray.host.ask("click Setup wizard…") == "ok", "the setup item could not be clicked")
        window, done = shown_afresh(before, b"", "wizard-done.png", "the finished screen")
        close_wizard(window)

        # Locked while the page shows "done": the shell hides main and shows the wizard, whose page
        # draws the lock screen without any other input.
        before = len(page_state_requests(run, runtime))
        service({"step": "done", "lock": {"state": "locked"}})
        wizard_window()
        passes = status_passes()
        window, locked = shown_afresh(before, done, "wizard-locked.png", "the lock screen")
        check(not run.window_named(shell.pid, "Pelmora"), "main on screen while locked")
        # The status loop takes the lock over at its next pass and shows the wizard once more; closed
        # before that, it would come back by itself. Once a later pass has begun, that one is over.
        wait_until("the status loop past the lock", lambda: status_passes() >= passes + 2, 15)
        # Closed and opened again from the tray, whose open item now reads "Sign in…".
        close_wizard(window)
        wait_until("the tray's sign-in item", lambda: tray.shows(item="Sign in…"), 20)
        before = len(page_state_requests(run, runtime))
        check(tray.host.ask("click Sign in…") == "ok", "the sign-in item could not be clicked")
        window, again = shown_afresh(before, done, "wizard-locked-again.png", "the lock screen again")
        check(again == locked, "the wizard reopened from the tray does not show the lock screen")
        close_wizard(window)

        # Open again, main comes forward by itself; closed, the account goes to the background, and
        # the tray's open item brings the wizard, whose page draws the unlock screen.
        service({"step": "done", "lock": {"state": "open"}})
        main = wait_until("main on screen", lambda: run.window_named(shell.pid, "Pelmora"), 20)[0]
        wait_until("the tray's open item", lambda: tray.shows(item="Open Pelmora"), 20)
        close_request(env, main)
        wait_until("main hidden", lambda: not run.window_named(shell.pid, "Pelmora"), 10)
        wait_until("the background notice", lambda: any(
            r.get("path") == "/api/window-hidden" for r in run.wizard_requests(runtime)), 20)
        check(not run.window_named(shell.pid, "Pelmora setup"), "the wizard came by itself")
        before = len(page_state_requests(run, runtime))
        check(tray.host.ask("click Open Pelmora") == "ok", "the open item could not be clicked")
        _, background = shown_afresh(before, locked, "wizard-background.png", "the unlock screen")
        check(background != done, "the wizard reopened after main shows the finished screen")
        check(not run.window_named(shell.pid, "Pelmora"), "main came back in the background")
    finally:
        stop(shell)
        tray.end()
        run.keep("shell-events.log")


class PolkitRun:
    """A system bus of the run's own with the polkit authority double, which knows the shell's
    action."""

    def __init__(self, run):
        self.double = Process([os.path.join(FAKES, "polkit_authority.py"), "--policy",
                               POLKIT_POLICY], run.env)
        line = self.double.ask()
        check(line.startswith("address "), "no polkit authority double: %r" % line)
        run.env["DBUS_SYSTEM_BUS_ADDRESS"] = line[len("address "):]

    def ask(self, command):
        answer = self.double.ask(command)
        check(answer != "" and not answer.startswith("error"), "%s: %r" % (command, answer))
        return answer

    def prompts(self):
        """The checks that allowed the agent's prompt."""
        return [c for c in json.loads(self.ask("calls"))
                if c["method"] == "CheckAuthorization" and c["args"][3] & 1]

    def end(self):
        self.double.end()


def case_background(run):
    tray = TrayRun(run)
    authority = PolkitRun(run)
    runtime, shell = open_product(run)
    try:
        close_request(run.env, run.window_named(shell.pid, "Pelmora")[0])
        # The service keeps answering "done", so the notice is sent again and again.
        notices = lambda: [r for r in run.wizard_requests(runtime)
                           if r["method"] == "POST" and r["path"] == "/api/window-hidden"]
        wait_until("the background notice sent twice", lambda: len(notices()) >= 2)
        # Gate polls answered "done" after the notice began do not bring main back.
        first = run.wizard_requests(runtime).index(notices()[0])
        polls = lambda: [r for r in run.wizard_requests(runtime)[first:]
                         if r["path"] == "/api/gate"]
        wait_until("two gate polls after the notice", lambda: len(polls()) >= 2)
        check(not run.window_named(shell.pid, "Pelmora"), "main came back")
        check(not run.window_named(shell.pid, "Pelmora setup"), "the wizard came")
        run.screenshot("background.png")
        quick_unlock(run, runtime, shell, tray, authority)
    finally:
        stop(shell)
        authority.end()
        tray.end()
        run.keep("shell-events.log")


def quick_unlock(run, runtime, shell, tray, authority):
    """From the background, through the tray, with the authority double deciding."""
    def sent(path, since=0):
        return [r for r in run.wizard_requests(runtime)[since:]
                if r["method"] == "POST" and r["path"] == path]

    def open_from_tray():
        check(tray.host.ask("click Open Pelmora") == "ok", "the open item could not be clicked")
        # The menu is read over the connection the click came by, so the shell has handled it.
        tray.labels()

    def taken(request):
        """Whether the service answered the background notice with the account in the background,
        which ends the notices."""
        moved = request.get("moved")
        return isinstance(moved, dict) and moved.get("lock", {}).get("state") == "background"

    # From now on the service keeps its state: the account in the background until an unlock.
    run.standin(runtime, {"wizard": {"state": {"step": "done", "lock": {"state": "background"}}}})
    wait_until("the background notice taken", lambda: any(map(taken, sent("/api/window-hidden"))))
    wait_until("the tray's open item", lambda: "Open Pelmora" in tray.labels())
    authority.ask("hold")  # the person takes their time
    open_from_tray()
    wait_until("the prompt", lambda: authority.ask("held") == "1")
    reports = sent("/api/os-auth")
    check([json.loads(r["body"]) for r in reports] == [{"availability": "available"}],
          "os-auth reports: %r" % [r["body"] for r in reports])
    check(reports[0]["os_auth_ok"] is True, "the os-auth report without a good os-auth MAC")
    open_from_tray()  # a second quick unlock while one runs starts nothing
    check(len(authority.prompts()) == 1 and len(sent("/api/os-auth")) == 1,
          "a second quick unlock started while one ran")
    check(sent("/api/quick-unlock") == [], "unlocked before the prompt was answered")

    authority.ask("allow")  # the person passes
    authority.ask("release")
    unlocks = wait_until("the quick unlock sent", lambda: sent("/api/quick-unlock"), 20)
    check(unlocks[0]["body"] == "{}" and unlocks[0]["os_auth_ok"] is True,
          "the quick unlock as sent: %r" % unlocks[0])
    wait_until("main back on screen", lambda: run.window_named(shell.pid, "Pelmora"))
    wait_until("the assistant UI in main again", lambda: run.events().count(
        "main: the main screen is drawn") == 2)
    time.sleep(1)  # let the page paint
    run.screenshot("unlocked.png")

    # To the background once more; now the person dismisses the prompt.
    authority.ask("deny")
    mark = len(run.wizard_requests(runtime))
    close_request(run.env, run.window_named(shell.pid, "Pelmora")[0])
    wait_until("the background notice taken", lambda: any(map(taken, sent("/api/window-hidden",
                                                                           mark))))
    wait_until("main hidden", lambda: not run.window_named(shell.pid, "Pelmora"))
    open_from_tray()
    wait_until("the dismissed prompt", lambda: len(authority.prompts()) == 2)
    # The thread ended: the next click starts a new quick unlock, reported again.
    open_from_tray()
    wait_until("a new quick unlock", lambda: len(sent("/api/os-auth", mark)) == 2)
    wait_until("its dismissed prompt", lambda: len(authority.prompts()) == 3)
    check([json.loads(r["body"]) for r in sent("/api/os-auth", mark)] ==
          [{"availability": "available"}] * 2, "os-auth reports after the unlock")
    check(sent("/api/quick-unlock", mark) == [], "a quick unlock sent after a dismissed prompt")
    check(not run.window_named(shell.pid, "Pelmora"), "main came back without an unlock")
    check(run.window_named(shell.pid, "Pelmora setup"), "the wizard's own unlock is not on screen")
    time.sleep(1.5)  # let the wizard page paint
    run.screenshot("dismissed.png")


def case_idle(run):
    runtime, shell = open_product(run)
    try:
        # No activity in the loopback UIs for far longer than the idle-lock minute.
        run.standin(runtime, {"activity": {"idle_seconds": 100000, "minutes": 1}})
        # Main has been on screen for that minute: the idle check locks it away.
        wait_until("main hidden by the idle lock",
                   lambda: not run.window_named(shell.pid, "Pelmora"), 120)
        check(run.served(runtime, "ui-gateway", "/ui-activity"), "the idle time was never asked for")
        wait_until("the background notice", lambda: any(
            r["method"] == "POST" and r["path"] == "/api/window-hidden"
            for r in run.wizard_requests(runtime)))
        check(not run.window_named(shell.pid, "Pelmora setup"), "the wizard came")
        run.screenshot("idle.png")
    finally:
        stop(shell)
        run.keep("shell-events.log")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["start", "tray", "crash", "wizard", "product", "follow",
                                         "recovery", "setup", "lock", "latch", "background", "desktop",
                                         "gate", "idle"])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tray-host")
    parser.add_argument("--version")
    parser.add_argument("--ca-dir")
    parser.add_argument("--close-window")
    parser.add_argument("--window-watch")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: skipped")
        sys.exit(77)
    run = Run(args)
    try:
        {"start": case_start, "tray": case_tray, "crash": case_crash, "wizard": case_wizard,
         "product": case_product, "follow": case_follow, "recovery": case_recovery,
         "setup": case_setup, "lock": case_lock, "latch": case_latch, "background": case_background,
         "desktop": case_desktop, "gate": case_gate, "idle": case_idle}[args.case](run)
    finally:
        run.clean()
        check_standard_error(args.out)
    print("ok")


if __name__ == "__main__":
    main()
