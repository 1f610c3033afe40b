#!/usr/bin/env python3
"""End-to-end runs of a returning person's roads, against the real pelmora binary, the stand-in
runtime and the stand-in tray host, in a throwaway HOME.

Usage: returning_e2e.py CASE --pelmora BIN --installer BIN --fixture FIXTURE_JSON --out DIR
                        --tray-host BIN

Cases:
  signin  with setup done and the account open, the stand-in's wizard service locks the account:
          main goes, the wizard comes with the lock screen. "Sign in" pressed with the keyboard
          starts a sign-in whose page the service opens in the browser (the run's recording
          opener); the page asks for the state while the service carries the sign-in on, the
          service approves it by itself, the account opens and the shell ends on the product
          page: main drawn on the assistant UI, the wizard hidden again. A picture of each.
  early   with setup done, the tray's "Setup wizard…" is pressed before the wizard window is
          built (the shell is held stopped from just after its tray came up until the press is on
          its way): the wizard comes once built, and when the product opens it stays, as any
          window the person asked for does.
Screenshots and the events log go to DIR. A sanitizer's report or a GLib critical or warning on
the program's standard error fails any case. Exits 77 (skipped) without a display.
"""

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import (Run, TrayRun, check, check_standard_error, open_product,  # noqa: E402
                       page_state_requests, settled_picture, stop, wait_until)

WIZARD = "Pelmora setup"
MAIN = "Pelmora"


def case_signin(run):
    tray = TrayRun(run)
    runtime, shell = open_product(run)
    env = run.env
    try:
        drawn_before = run.events().count("main: the main screen is drawn")
        run.standin(runtime, {"wizard": {"state": {
            "step": "done", "lock": {"state": "locked", "reason": "signed_out"}}}})
        window = wait_until("the wizard on screen", lambda: run.window_named(shell.pid, WIZARD),
                            30)[0]
        wait_until("main off screen", lambda: not run.window_named(shell.pid, MAIN), 20)
        wait_until("the page told the account is locked", lambda: any(
            (r.get("moved") or {}).get("lock", {}).get("state") == "locked"
            for r in page_state_requests(run, runtime)), 20)
        locked = settled_picture(env, window, b"", "the lock screen")
        subprocess.run(["import", "-window", window, os.path.join(run.args.out,
                                                                 "signin-1-locked.png")],
                       env=env, timeout=30, check=False)

        # The focus is on the screen's title; the first stop after it is "Sign in".
        subprocess.run(["xdotool", "windowfocus", "--sync", window], env=env, timeout=10,
                       check=True)
        subprocess.run(["xdotool", "key", "--delay", "120", "Tab", "Return"], env=env, timeout=30,
                       check=True)
        start = wait_until("the sign-in started from the lock screen", lambda: [
            r for r in run.wizard_requests(runtime) if r.get("path") == "/api/signin/start"
            and r.get("origin") == "pelmora://localhost"], 20)[0]
        opened = wait_until("the sign-in page opened in the browser", lambda: os.path.exists(
            run.opened) and open(run.opened).read().splitlines(), 20)
        check(opened == [start["browser"]], "opened in the browser: %r; the service named %r"
              % (opened, start.get("browser")))
        # The lock screen has no sign-in poll: the page asks for the state until it opens.
        asked = len(page_state_requests(run, runtime))
        wait_until("the page asking for the state after the sign-in began",
                   lambda: len(page_state_requests(run, runtime)) > asked, 20)
        subprocess.run(["import", "-window", window, os.path.join(run.args.out,
                                                                 "signin-2-waiting.png")],
                       env=env, timeout=30, check=False)

        # Approved by the service itself: the account opens, main comes back on the assistant UI.
        wait_until("the main screen drawn again", lambda: run.events().count(
            "main: the main screen is drawn") > drawn_before, 60)
        wait_until("main on screen", lambda: run.window_named(shell.pid, MAIN), 20)
        check(run.wait_for_note(r"^wizard: hidden, setup finished and the main screen drawn$", 30),
              "the wizard stayed after the sign-in: %r" % run.events())
        wait_until("the wizard off screen", lambda: not run.window_named(shell.pid, WIZARD), 20)
        check(locked != b"", "no picture of the lock screen")
        wait_until("the tray's open item", lambda: tray.shows(item="Open Pelmora"), 20)
        time.sleep(1)  # let the product page paint before the picture
        run.screenshot("signin-3-product.png")
    finally:
        stop(shell)
        tray.end()
        run.keep("shell-events.log")


def case_early(run):
    tray = TrayRun(run)
    run.install_runtime()
    open(os.path.join(run.data, "setup.done"), "w").close()
    shell = None
    try:
        for attempt in range(3):
            shell = run.start()
            # The menu is read once the tray is up, long before the window set: held there.
            check(tray.labels(), "the tray menu never came")
            shell.send_signal(signal.SIGSTOP)
            if not any(n.startswith("wizard: window built") for n in run.events()):
                break
            # A loaded machine built the wizard first: nothing early to press; start again.
            shell.send_signal(signal.SIGCONT)
            stop(shell)
            os.remove(os.path.join(run.data, "shell-events.log"))
        else:
            check(False, "the wizard was built before the shell could be held, three times")
        # The press is sent while the shell is stopped and taken up as soon as it goes on.
        tray.host.p.stdin.write("click Setup wizard\u2026\n")
        tray.host.p.stdin.flush()
        time.sleep(0.5)
        shell.send_signal(signal.SIGCONT)
        check(tray.host.p.stdout.readline().strip() == "ok", "the setup item could not be clicked")

        check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
              "the main screen was never drawn: %r" % run.events())
        check(run.wait_for_note(r"^wizard: left open, the customer opened it$", 20),
              "the wizard's decision: %r" % run.events())
        check(run.window_named(shell.pid, WIZARD), "the wizard is not on screen")
        check(run.window_named(shell.pid, MAIN), "main is not on screen")
        time.sleep(1)  # let the pages paint before the picture
        run.screenshot("early-setup-press.png")
    finally:
        if shell is not None:
            shell.send_signal(signal.SIGCONT)
            stop(shell)
        tray.end()
        run.keep("shell-events.log")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["signin", "early"])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tray-host", required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: skipped")
        sys.exit(77)
    run = Run(args)
    try:
        {"signin": case_signin, "early": case_early}[args.case](run)
    finally:
        run.clean()
        check_standard_error(args.out)
    print("ok")


if __name__ == "__main__":
    main()
