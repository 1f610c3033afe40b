#!/usr/bin/env python3
"""Returning-person benchmark: how long a person who comes back waits for the screen they need,
the shell (demo runtime installed, setup done) against a minimal WebKitGTK program of ours
(minimal_webview) that opens the same page.

Each round:
- a start on a locked account (the stand-in's wizard service keeps the account locked, as after a
  restart): from exec to the lock screen, the wizard window shown with its page told the account
  is locked; against the reference's start to its first load of the wizard page (file://);
- an unlock by sign-in: "Sign in" pressed on the lock screen, the service approving the sign-in
  by itself at the page's second look; from the service's first answer with the account open to
  the product page drawn in main, and to that page's first request to the gateway with its
  "pelmora_ui" cookie (the cookie gate open: the product works);
- an unlock from the background: main closed (the account goes to the background, and once the
  status loop has seen that, main is sent to the loading page), a second launch (as the tray's
  open item) starts the quick unlock, the polkit authority double lets it pass; from the
  service's "/api/quick-unlock" to the same two marks;
- against both unlocks, the reference's load of the same assistant UI page from the stand-in.

The marks come from the shell's events log and from the stand-in's request records, all in the
clock of this machine. Prints each round with its steps, then min / median / max over the rounds
of each time and of its ratio to the reference, with the load average.

Needs a display (DISPLAY), xdotool, the polkit authority double's python3-dbusmock, and the dev
build's pelmora, install_demo_runtime, close_window and minimal_webview.

Usage: unlock_bench.py [--build build/dev] [--rounds 5]
"""

import argparse
import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from shell_start_bench import Bench, load_average, spread, stop  # noqa: E402
from shell_e2e import Process, wait_until  # noqa: E402

POLICY = os.path.join(ROOT, "src", "platform", "gtk", "com.talvero.shell.policy")
AUTHORITY = os.path.join(ROOT, "tests", "fakes", "polkit_authority.py")
LOCKED = {"step": "done", "lock": {"state": "locked", "reason": "restart"}}
APP_ORIGIN = "pelmora://localhost"
# The stand-in's services, which the next round's start needs free.
PORTS = (5173, 5174, 5175, 8787, 18090)


def lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def records(path):
    out = []
    for line in lines(path):
        try:
            out.append(json.loads(line))
        except ValueError:
            pass  # a line still being written
    return out


class Authority(Process):
    """The polkit authority double on a system bus of its own."""

    def __init__(self, env):
        super().__init__([AUTHORITY, "--policy", POLICY], env)
        line = self.ask()
        if not line.startswith("address "):
            sys.exit("no polkit authority double: %r" % line)
        self.address = line[len("address "):]


class Returning:
    def __init__(self, bench):
        self.bench = bench
        self.log = os.path.join(bench.data, "shell-events.log")
        self.wizard_log = os.path.join(bench.runtime_state, "standin", "wizard-requests.jsonl")
        self.served_log = os.path.join(bench.runtime_state, "standin", "requests.jsonl")

    def script(self, standin):
        path = os.path.join(self.bench.runtime_state, "fake-control.json")
        os.makedirs(self.bench.runtime_state, exist_ok=True)
        with open(path + ".tmp", "w") as f:
            json.dump({"standin": standin}, f)
        os.replace(path + ".tmp", path)

    def notes(self):
        """(epoch seconds, text) of each note of the events log."""
        out = []
        for line in lines(self.log):
            stamp, _, text = line.partition(" ")
            try:
                out.append((float(stamp), text))
            except ValueError:
                pass
        return out

    def noted(self, prefix, after=0.0):
        return next((t for t, text in self.notes() if t >= after and text.startswith(prefix)),
                    None)

    def answered(self, test, after=0.0):
        """The service's clock (epoch seconds) at the first signed request after `after` whose
        record passes `test`."""
        for r in records(self.wizard_log):
            at = r.get("service_now", 0) / 1000.0
            if r.get("mac_ok") and at >= after and test(r):
                return at
        return None

    def served(self, service, path, after, cookie=None):
        for r in records(self.served_log):
            if (r.get("service") == service and r.get("path", "").split("?")[0] == path
                    and r.get("time", 0) >= after and (cookie is None or r.get("cookie") == cookie)):
                return r["time"]
        return None

    def windows(self, pid, name):
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                              "--name", "^%s$" % name], env=self.bench.env, capture_output=True,
                             text=True, timeout=10)
        return out.stdout.split()

    def on_screen(self, pid, name, limit=60):
        """When a window of `pid` titled `name` was first seen on screen, looking every 20 ms."""
        end = time.monotonic() + limit
        while not self.windows(pid, name):
            if time.monotonic() > end:
                sys.exit("never on screen: " + name)
            time.sleep(0.02)
        return time.time()

    def product_marks(self, since):
        """Seconds from `since` to the product page requested in main and to its first gateway
        request with a valid cookie."""
        page = wait_until("the assistant UI page asked for",
                        lambda: self.served("assistant-ui", "/", since))
        cookie = wait_until("the product page's first request with its cookie",
                          lambda: self.served("ui-gateway", "/ping", page, "valid"))
        return page - since, cookie - since

    def round(self):
        bench = self.bench
        for path in (self.log, self.wizard_log, self.served_log):
            if os.path.exists(path):
                os.remove(path)
        self.script({"wizard": {"state": LOCKED}})
        began = time.time()
        shell = subprocess.Popen([os.path.join(bench.build, "pelmora")], env=bench.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            steps = {}
            # The lock screen: the wizard on screen, its page told the account is locked.
            # Shown by the lock, not by its build's reveal: no note says when; the display does.
            shown = self.on_screen(shell.pid, "Pelmora setup")
            told = wait_until("the page told the account is locked", lambda: self.answered(
                lambda r: r.get("origin") == APP_ORIGIN and r.get("path") == "/api/state"
                and (r.get("moved") or {}).get("lock", {}).get("state") == "locked"), 90)
            steps["lock screen"] = max(shown, told) - began

            # Sign in from the lock screen; the service approves at the page's second look.
            window = wait_until("the wizard window", lambda: self.windows(shell.pid,
                                                                        "Pelmora setup"))[0]
            subprocess.run(["xdotool", "windowfocus", "--sync", window], env=bench.env,
                           timeout=10, check=True)
            subprocess.run(["xdotool", "key", "--delay", "120", "Tab", "Return"], env=bench.env,
                           timeout=30, check=True)
            opened = wait_until("the sign-in approved", lambda: self.answered(
                lambda r: (r.get("moved") or {}).get("lock", {}).get("state") == "open"), 60)
            gate = wait_until("the gate told", lambda: self.answered(
                lambda r: r.get("path") == "/api/gate"
                and (r.get("moved") or {}).get("lock", {}).get("state") == "open"))
            steps["sign-in: gate told"] = gate - opened
            sent = wait_until("main sent to the assistant UI",
                            lambda: self.noted("main: sent to the assistant UI", opened))
            steps["sign-in: main sent"] = sent - opened
            steps["sign-in: page"], steps["sign-in: cookie"] = self.product_marks(opened)
            steps["reference: page"] = reference_load(bench, "http://127.0.0.1:5173/")

            # To the background and back with a quick unlock.
            main = wait_until("main on screen", lambda: self.windows(shell.pid, "Pelmora"))[0]
            closed = time.time()
            # As a window manager's close button does: WM_DELETE_WINDOW.
            subprocess.run([os.path.join(bench.build, "tests/e2e/close_window"), main],
                           env=bench.env, timeout=10, check=True)
            wait_until("the account in the background", lambda: self.answered(
                lambda r: r.get("path") == "/api/gate"
                and (r.get("moved") or {}).get("lock", {}).get("state") == "background", closed))
            wait_until("main hidden", lambda: not self.windows(shell.pid, "Pelmora"))
            # A person away longer than a status pass: main is sent to the loading page.
            wait_until("main sent to the loading page",
                       lambda: self.noted("main: sent to the loading page", closed), 30)
            subprocess.run([os.path.join(bench.build, "pelmora")], env=bench.env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            unlocked = wait_until("the quick unlock sent", lambda: self.answered(
                lambda r: r.get("path") == "/api/quick-unlock", closed))
            sent = wait_until("main sent to the assistant UI",
                            lambda: self.noted("main: sent to the assistant UI", unlocked))
            steps["quick unlock: main sent"] = sent - unlocked
            steps["quick unlock: page"], steps["quick unlock: cookie"] = \
                self.product_marks(unlocked)
            return steps
        except SystemExit:
            print("the events log:\n  " + "\n  ".join(lines(self.log)), file=sys.stderr)
            raise
        finally:
            stop(shell)
            # The stand-in's services end once the shell has gone.
            wait_until("the stand-in's services gone", lambda: bench.services_up() == 0, 30)
            wait_until("the stand-in's ports free", lambda: all(map(port_free, PORTS)), 30)


def port_free(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) != 0


def reference_load(bench, url, flags=()):
    """Seconds from exec to the reference's first finished load of `url`."""
    began = time.time()
    process = subprocess.Popen([os.path.join(bench.build, "bench/minimal_webview"), *flags, url],
                               env=bench.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        if process.stdout.readline().strip() != "loaded":
            sys.exit("the reference never finished loading " + url)
        return time.time() - began
    finally:
        stop(process)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display (DISPLAY)")
    bench = Bench(args.build)
    bench.set_compositing(False)
    authority = Authority(bench.env)
    try:
        authority.ask("allow")  # the person passes the prompt
        bench.base_env["DBUS_SYSTEM_BUS_ADDRESS"] = authority.address
        bench.set_compositing(False)
        returning = Returning(bench)
        wizard_page = "file://" + os.path.join(ROOT, "ui", "wizard.html")
        print("returning-person benchmark: %d rounds, compositing off (load %s)"
              % (args.rounds, load_average()))
        samples = []
        for r in range(args.rounds):
            steps = returning.round()
            steps["reference: start"] = reference_load(bench, wizard_page, ("--size", "720x560"))
            samples.append(steps)
            print("  round %d: %s (load %s)" % (r + 1, ", ".join(
                "%s %.2f s" % item for item in steps.items()), load_average()))
            sys.stdout.flush()

        def column(key):
            return [s[key] for s in samples]

        def ratio(key, against):
            return [s[key] / s[against] for s in samples]

        print("min / median / max over %d rounds:" % len(samples))
        print("  start on a locked account to the lock screen, s: %s; the reference's start to "
              "the wizard page loaded %s; ratio %s"
              % (spread(column("lock screen")), spread(column("reference: start")),
                 spread(ratio("lock screen", "reference: start"))))
        for road in ("sign-in", "quick unlock"):
            print("  %s to the product page, s: main sent %s, page asked %s, cookie in %s; "
                  "the reference loading that page %s; ratio (cookie in) %s"
                  % (road, spread(column(road + ": main sent")), spread(column(road + ": page")),
                     spread(column(road + ": cookie")), spread(column("reference: page")),
                     spread(ratio(road + ": cookie", "reference: page"))))
        print("  sign-in: the gate told of the open account after the approval, s: %s"
              % spread(column("sign-in: gate told")))
        print("load at the end: %s" % load_average())
    finally:
        authority.end()
        bench.clean()


if __name__ == "__main__":
    main()
