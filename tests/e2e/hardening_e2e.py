#!/usr/bin/env python3
"""The real pelmora binary in a hostile local environment, each run in a throwaway HOME.

Usage: hardening_e2e.py CASE --pelmora BIN --installer BIN --fixture FIXTURE_JSON --out DIR
        [--version VERSION] [--ca-dir DIR] [--tray-host BIN]

Cases:
  hostile_shell  every file the shell reads or writes in its data folder is, in turn for each
          kind, a FIFO, a link to a file outside the data folder, a folder, a huge sparse file or
          a file without read rights: the shell starts, shows its windows and ends its orderly
          quit with status 0; no file outside the data folder is changed or made.
  hostile_setup  the same with the runtime pointer among them, or a link at the failed-check
          marker: the setup host starts instead, shows its window and quits with status 0; a
          pointer behind a link is not followed (that would start the shell).
  data_folder  the data folder is a link to a file: the program shows its alert (the GTK message
          dialog, titled "Pelmora") and, once it is closed, ends with status 1 and the standard
          error line, changing nothing; then the data folder is a link to a folder of the user's
          own: the shell starts in that folder, and after the link is pointed elsewhere its
          orderly quit still notes in the folder it started in, and nothing in the new target.
  download_quit  SIGTERM to the setup host (its page pressed by the test build's scripted
          switch) while the download host double holds a download after half the artifact: the
          part file keeps every byte received, and the next start's first request asks for the
          rest with a Range request from that byte count.
  signals  SIGTERM, SIGHUP and SIGINT, one run each, to the shell while the stand-in runtime's
          supervisor runs a tree (a child in a group of its own that ignores SIGTERM, and its
          child); the stop commands fail, so the shell ends what is left: the quit notes are in
          the events log, no process of the tree is left and the exit status is 0. SIGTERM to
          the setup host ends it with status 0 as its quit item does. Then two more ways of
          quitting: the stop commands say done but leave that node running (it is ended all the
          same), and a second SIGTERM while the first stop command hangs (the shell ends at once
          and takes the tree, the hanging command and what it started with it).
  hostile_secrets  "secrets" a link to a folder elsewhere that holds a proof key the stand-in
          answers with, and "state" a link to a folder elsewhere that holds the account-check
          trigger; then "secrets" made writable by everybody by the runtime as it writes its key:
          the key is not used (no holder is asked, no page gets the cookie), the trigger elsewhere
          stays, and nothing outside the data folder changes; the same for a proof key others
          may read (0644 in a 0755 folder).
  secret_stuck  secrets/ui-secret a folder, which the start cannot clear: the tray names the
          UI secret that cannot be written, main shows the recovery page, the events log says why,
          no page gets the secret; once the folder has gone, the next start opens the product.
  silent_bus  a system-bus socket that accepts connections and never answers: every window
          shows, the quick unlock reports "unsupported" within its 25 s limit and SIGTERM ends
          the program at once, in order.
  owner_check  with the polkit authority double: without an authentication agent the
          interactive check comes back without a prompt, the service is told "unsupported" and
          the wizard's page gets that view (its sign-in route); then SIGTERM while the prompt is
          open: the authority is asked to cancel that very check, and the quit ends with status 0.
  hostile_ports  another program on the assistant UI's port 5173 before the shell starts: the
          main window shows the port-taken page and the tray says so, and once the port is free
          the assistant UI opens by itself. Another program on the wizard service's port 18090,
          where the gate cannot settle: the loading page, then 120 s into the status loop the
          recovery page with the wizard shown, the tray reading the wizard service down; once
          the port is free the assistant UI opens by itself.
A sanitizer's report (the sanitizer builds), or a GLib critical or warning, on the program's
standard error fails any case.
Exits 77 (skipped) without a display.
"""

import argparse
import copy
import socket
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import (FAKES, PolkitRun, Run, TrayRun, check,  # noqa: E402
                       check_standard_error, close_request, download_host, gone, open_product,
                       page_state_requests, requests_served, stop, wait_until)

KINDS = ["fifo", "link", "folder", "huge", "unreadable"]

# Every file the shell and the setup host read or write in the data folder, with what a link's
# target outside holds: content the program would act on if it followed the link.
def data_files(version):
    return {
        "shell-events.log": "1.000 outside note\n",
        "shell-crash.log": "outside crash\n",
        "shell-self-relaunch": "100 200",
        "runtime-check.log": "1.000 outside check\n",
        "setup-download.log": "outside download\n",
        "setup.done": "",
        "voice.enabled": "1\n",
        "voice.status.json": json.dumps({"mic_open": True, "heartbeat": time.time()}),
        "voice.page-status.json": json.dumps({"mic_open": True, "heartbeat": time.time()}),
        "lock-state.json": json.dumps({"state": "open", "space": "/"}),
        "update-staging/pending.json": json.dumps({"from": "0.0.1", "to": version, "tries": 1}),
        "update-rollback/restore-failed.txt": "outside restore note\n",
        "secrets/ui-secret": "0" * 64,
        "state/account-check.due": "",
    }


def plant(run, name, kind, outside_text):
    """Puts a hostile entry of `kind` at `name` in the data folder."""
    path = os.path.join(run.data, name)
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "link":
        target = os.path.join(run.outside, name.replace("/", "_"))
        with open(target, "w") as f:
            f.write(outside_text)
        os.symlink(target, path)
    elif kind == "folder":
        os.makedirs(os.path.join(path, "inside"))
    elif kind == "huge":
        with open(path, "wb") as f:
            f.truncate(8 << 30)
    elif kind == "unreadable":
        with open(path, "w") as f:
            f.write("{not json")
        os.chmod(path, 0)


def snapshot(folder):
    """Every entry below `folder` with its bytes and modification time."""
    seen = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            content = open(path, "rb").read() if os.path.isfile(path) else None
            seen[os.path.relpath(path, folder)] = (st.st_mtime_ns, st.st_size, content)
    return seen


def new_run(args, name):
    sub = copy.copy(args)
    sub.out = os.path.join(args.out, name)
    run = Run(sub)
    run.outside = os.path.join(run.home, "outside")
    os.makedirs(run.outside)
    return run


def quit_orderly(run, process, what):
    process.send_signal(signal.SIGTERM)
    try:
        code = process.wait(60)
    except subprocess.TimeoutExpired:
        check(False, "%s: no end after SIGTERM" % what)
    check(code == 0, "%s: exit status %d after SIGTERM" % (what, code))


def hostile_round(args, kind, name, planted, setup):
    """One start with `planted` (names) of `kind` in the data folder; setup: the setup host."""
    run = new_run(args, name)
    try:
        run.install_runtime()
        files = data_files(args.version)
        # Behind a link, a pointer that works: followed, it would start the shell.
        with open(os.path.join(run.data, "runtime-active.json")) as f:
            files["runtime-active.json"] = f.read()
        for entry in planted:
            plant(run, entry, kind, files.get(entry, "outside\n"))
        before = snapshot(run.outside)
        process = run.start()
        try:
            what = "%s (%s)" % (name, kind)
            if setup:
                wait_until(what + ": the setup window on screen",
                           lambda: run.window_named(process.pid, "Pelmora · Setup"), limit=60)
            else:
                wait_until(what + ": a shell window on screen",
                           lambda: process.poll() is None and run.visible_windows(process.pid),
                           limit=60)
            check(process.poll() is None, what + ": ended while starting")
            run.screenshot("screen.png")
            quit_orderly(run, process, what)
        finally:
            stop(process)
        after = snapshot(run.outside)
        check(after == before, "%s: changed outside the data folder: %r" % (
            name, sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))))
    finally:
        run.clean()


def case_hostile_shell(args):
    everything = list(data_files(args.version))
    for kind in KINDS:
        hostile_round(args, kind, "shell-" + kind, everything, setup=False)


def case_hostile_setup(args):
    everything = ["runtime-active.json"] + list(data_files(args.version))
    for kind in KINDS:
        hostile_round(args, kind, "setup-" + kind, everything, setup=True)
    # Any entry at the failed-check marker opens setup; a link there goes, its target stays.
    hostile_round(args, "link", "setup-marker", ["runtime-check-failed"], setup=True)


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return "%d %s" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace")[-160:])
    except OSError:
        return str(pid)


def tree_of(runtime):
    """The pids of every process whose command line names the runtime folder: the supervisor, its
    services and the tree's nodes all run from it."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if runtime.encode() in open("/proc/%s/cmdline" % entry, "rb").read():
                pids.append(int(entry))
        except OSError:
            pass
    return [p for p in pids if not gone(p)]


def signal_round(args, sig):
    # The stop commands fail and leave everything running, so the survivor stage has a tree to end.
    # The shell ends it before it exits: nothing of it may be listed once the shell has gone.
    name = signal.Signals(sig).name
    tree_round(args, name.lower(), {"stop": {"exit": 1, "stop_tree": False}},
               lambda run, runtime, shell: shell.send_signal(sig), [
                   r"^quit: %s received$" % name, r"^quit: windows hidden, stopping$",
                   r"^quit: stop --service voice-wake failed or timed out in \d+ ms$",
                   r"^quit: stop failed or timed out in \d+ ms$",
                   r"^quit: what was left of \d+ sidecar processes ended in \d+ ms$",
                   r"^quit: finished in \d+ ms$"], 0, gone_at_once=True)


def tree_round(args, name, stop_control, quit_how, want_notes, want_status, more_notes=None,
               gone_at_once=False):
    """A shell whose supervisor runs a node in a group of its own that ignores SIGTERM (with a
    child); `stop_control` scripts the stop commands, `quit_how(run, runtime, shell)` quits.
    Whatever way it went, no process of the runtime tree may be left (with `gone_at_once`, none
    is listed as the shell ends; else none once the killed ones have been reaped). The quit notes
    are `want_notes`, then only notes that match `more_notes`."""
    run = new_run(args, name)
    try:
        runtime = run.install_runtime()
        state = runtime + ".fake-state"
        os.makedirs(state, exist_ok=True)
        with open(os.path.join(state, "fake-control.json"), "w") as f:
            json.dump(dict({"run": {"tree": [{"own_group": True, "ignore_term": True,
                                              "lifetime": 600,
                                              "children": [{"lifetime": 600}]}]}},
                           **stop_control), f)
        shell = run.start()
        try:
            def tree_started():
                calls = run.calls(runtime)
                nodes = [c for c in calls if c.get("event") == "node"]
                up = any(c.get("event") == "standin" for c in calls)
                return nodes if len(nodes) == 2 and up else None
            nodes = wait_until("%s: the tree and the stand-in's services" % name, tree_started)
            check(run.wait_for_note(r"^main: shown "), "%s: main never shown" % name)
            own_group = [n for n in nodes if n["depth"] == 1][0]
            check(own_group["pgid"] == own_group["pid"], "the node leads no group: %r" % nodes)
            check(all(not gone(n["pid"]) for n in nodes), "the tree is not running")
            tree = tree_of(runtime)
            check(len(tree) >= 4, "%s: the tree before the quit: %r" % (name, tree))
            quit_how(run, runtime, shell)
            try:
                code = shell.wait(60)
            except subprocess.TimeoutExpired:
                check(False, "%s: the shell did not end" % name)
            notes = run.events()
            check(code == want_status, "%s: exit status %d; notes %r" % (name, code, notes))
            # The services and nodes of the tree, and any stop command, name the runtime folder.
            left = tree_of(runtime) if gone_at_once else wait_until_gone(lambda: tree_of(runtime))
            check(left == [], "%s: left running: %r (of %r); notes %r" % (
                name, [describe(p) for p in left], tree, notes))
            quit_notes = [n for n in notes if n.startswith("quit: ")]
            extra = quit_notes[len(want_notes):]
            check(len(quit_notes) >= len(want_notes) and
                  all(re.match(w, n) for w, n in zip(want_notes, quit_notes)) and
                  (not extra or more_notes and all(re.match(more_notes, n) for n in extra)),
                  "%s: quit notes %r" % (name, quit_notes))
        finally:
            stop(shell)
            run.keep("shell-events.log")
    finally:
        run.clean()


def wait_until_gone(probe, limit=10):
    """What `probe` still finds once it finds nothing, or after `limit` seconds: a process
    SIGKILLed a moment ago may still be listed until its parent (here init) has reaped it."""
    end = time.monotonic() + limit
    while True:
        left = probe()
        if not left or time.monotonic() > end:
            return left
        time.sleep(0.2)


def stop_done_round(args):
    def sigterm(run, runtime, shell):
        shell.send_signal(signal.SIGTERM)
    tree_round(args, "stop-done-tree-left", {"stop": {"stop_tree": False}}, sigterm, [
        r"^quit: SIGTERM received$", r"^quit: windows hidden, stopping$",
        r"^quit: stop --service voice-wake done in \d+ ms$", r"^quit: stop done in \d+ ms$",
        r"^quit: what was left of \d+ sidecar processes ended in \d+ ms$",
        r"^quit: finished in \d+ ms$"], 0)


def second_signal_round(args):
    def twice(run, runtime, shell):
        shell.send_signal(signal.SIGTERM)
        # The first stop command hangs, with a process of its own below it.
        def hanging():
            calls = run.calls(runtime)
            stops = [c["pid"] for c in calls if c.get("event") == "call"
                     and c.get("words", [])[:1] == ["stop"]]
            return stops and any(c.get("event") == "node" and c.get("ppid") == stops[0]
                                 for c in calls)
        wait_until("the hanging stop command and its node", hanging)
        shell.send_signal(signal.SIGTERM)
    # It leaves the tree and the stand-in's services running, as a hung runtime would.
    hang = {"delay": 600, "tree": [{"lifetime": 600}], "stop_tree": False, "stop_services": False}
    # The stop on the main thread may see its command end before the process does.
    tree_round(args, "second-sigterm", {"stop --service voice-wake": hang}, twice, [
        r"^quit: SIGTERM received$", r"^quit: windows hidden, stopping$",
        r"^quit: SIGTERM received again, ending at once$"], -signal.SIGTERM,
        r"^quit: stop( --service voice-wake)? failed or timed out in \d+ ms$")


def case_signals(args):
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal_round(args, sig)
    stop_done_round(args)
    second_signal_round(args)
    run = new_run(args, "setup-sigterm")
    try:
        setup = run.start()
        try:
            wait_until("the setup window", lambda: run.window_named(setup.pid, "Pelmora · Setup"),
                       limit=60)
            quit_orderly(run, setup, "the setup host")
        finally:
            stop(setup)
    finally:
        run.clean()


def no_secret_handed_out(runtime, what):
    """No holder was asked for its proof and no request carried the UI secret."""
    served = requests_served(runtime)
    check(not any(r["path"].startswith("/sidecar-proof") for r in served),
          "%s: a holder was asked with the key" % what)
    check(not any(r["cookie"] in ("valid", "stale") for r in served),
          "%s: a request with the UI secret: %r" % (
              what, [r for r in served if r["cookie"] != "none"][:3]))


def two_more_gate_polls(run, runtime, what):
    """Waits for two more of the gate thread's polls, 5 s apart: time for the port guard to have
    used a key it accepted, about twenty times over."""
    polls = lambda: [r for r in run.wizard_requests(runtime) if r["path"] == "/api/gate"]
    seen = len(polls())
    wait_until(what + ": two more gate polls", lambda: len(polls()) >= seen + 2, 30)


def key_not_used(run, runtime, what, reason, also=lambda: None):
    """Starts the shell, which notes that the proof key is not used for `reason`, draws the main
    screen and keeps polling the gate, and hands no secret out; `also` checks more before the
    orderly quit."""
    shell = run.start()
    try:
        check(run.wait_for_note(r"^start: the proof key in secrets/pelmora.env is not used: "
                                + re.escape(reason) + "$", 60), what + ": no note")
        check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
              what + ": the main screen was never drawn: %r" % run.events())
        two_more_gate_polls(run, runtime, what)
        no_secret_handed_out(runtime, what)
        also()
        quit_orderly(run, shell, what)
    finally:
        stop(shell)
        run.keep("shell-events.log")


def secrets_link_round(args):
    run = new_run(args, "secrets-link")
    try:
        runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        # A key the stand-in finds through the link and answers proofs with.
        secrets = os.path.join(run.outside, "secrets")
        os.makedirs(secrets, mode=0o700)
        with open(os.path.join(secrets, "pelmora.env"), "w") as f:
            f.write("PELMORA_SIDECAR_PROOF=" + "9" * 64 + "\n")
        os.chmod(os.path.join(secrets, "pelmora.env"), 0o600)
        os.symlink(secrets, os.path.join(run.data, "secrets"))
        state = os.path.join(run.outside, "state")
        os.makedirs(state, mode=0o700)
        open(os.path.join(state, "account-check.due"), "w").close()
        os.symlink(state, os.path.join(run.data, "state"))
        before = snapshot(run.outside)

        def trigger_stays():
            # The pages ask for the state too; the shell's own client names no user agent.
            asked = [r for r in run.wizard_requests(runtime) if r["path"] == "/api/state"
                     and not any(k.lower() == "user-agent" for k, _ in r["headers"])]
            check(not asked, "a linked state folder's trigger was taken: %r" % asked)
            run.screenshot("secrets-link.png")

        key_not_used(run, runtime, "a linked secrets folder", "the folder is a link",
                     trigger_stays)
        after = snapshot(run.outside)
        check(after == before, "changed outside the data folder: %r" % sorted(
            k for k in set(before) | set(after) if before.get(k) != after.get(k)))
    finally:
        run.clean()


def secrets_open_round(args):
    run = new_run(args, "secrets-open")
    try:
        runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        run.standin(runtime, {"secrets_mode": 0o777})
        key_not_used(run, runtime, "a secrets folder open to everybody",
                     "the folder is open to other users")
    finally:
        run.clean()


def key_readable_round(args):
    run = new_run(args, "key-readable")
    try:
        runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        run.standin(runtime, {"secrets_mode": 0o755, "key_mode": 0o644})
        key_not_used(run, runtime, "a proof key others may read",
                     "the file can be read by other users")
    finally:
        run.clean()


def case_hostile_secrets(args):
    secrets_link_round(args)
    secrets_open_round(args)
    key_readable_round(args)


UNWRITTEN_STATUS = "Status: Pelmora can't write its UI secret file"


def secret_handed_out(runtime):
    return [r for r in requests_served(runtime) if r["cookie"] in ("valid", "stale")]


def case_secret_stuck(args):
    run = new_run(args, "secret-stuck")
    tray = TrayRun(run)
    try:
        runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        stuck = os.path.join(run.data, "secrets", "ui-secret")
        os.makedirs(os.path.join(stuck, "inside"))
        os.chmod(os.path.dirname(stuck), 0o700)
        shell = run.start()
        try:
            wait_until("the tray naming the secret", lambda: UNWRITTEN_STATUS in tray.labels(), 60)
            for note in (r"^start: cannot clear the old UI secret: ",
                         r"^port guard: a new UI secret cannot be written to secrets/ui-secret: "
                         r".+; the product stays closed until it can$",
                         r"^main: sent to the recovery page$"):
                check(run.wait_for_note(note, 20), "no note %r: %r" % (note, run.events()))
            wait_until("main on screen", lambda: run.window_named(shell.pid, "Pelmora"), 30)
            check(not run.window_named(shell.pid, "Pelmora setup"), "the wizard came for it")
            two_more_gate_polls(run, runtime, "an unwritable UI secret")
            check(UNWRITTEN_STATUS in tray.labels(), "the tray lost it: %r" % tray.labels())
            check(not secret_handed_out(runtime), "the UI secret handed out: %r"
                  % secret_handed_out(runtime)[:3])
            run.screenshot("stuck.png")
            quit_orderly(run, shell, "the stuck start")
        finally:
            stop(shell)
        # The person moves the folder away; the next start opens the product.
        shutil.rmtree(stuck)
        shell = run.start()
        try:
            check(run.wait_for_note(r"^main: sent to the assistant UI$", 90),
                  "the product never opened after the folder went: %r" % run.events())
            wait_until("the status running", lambda: "Status: Running" in tray.labels(), 60)
            wait_until("a request with the UI secret", lambda: any(
                r["cookie"] == "valid" for r in requests_served(runtime)), 40)
            quit_orderly(run, shell, "the next start")
        finally:
            stop(shell)
    finally:
        tray.end()
        run.keep("shell-events.log")
        run.clean()


class SilentBus:
    """A system-bus socket that accepts every connection and never says a word."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(16)
        self.address = "unix:path=" + path
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                self.held.append(self.listener.accept()[0])
            except OSError:
                return


def to_background(run, runtime, shell, tray):
    """The product open, the person closes main: the stand-in's service keeps the account in the
    background from then on, as a real one does, until an unlock."""
    run.standin(runtime, {"wizard": {"state": {"step": "done", "lock": {"state": "open"}}}})
    close_request(run.env, run.window_named(shell.pid, "Pelmora")[0])
    wait_until("the account in the background", lambda: any(
        r["path"] == "/api/window-hidden"
        and (r.get("moved") or {}).get("lock", {}).get("state") == "background"
        for r in run.wizard_requests(runtime)), 30)
    wait_until("the tray's open item", lambda: "Open Pelmora" in tray.labels(), 30)


def os_auth_reports(run, runtime):
    return [json.loads(r["body"]).get("availability") for r in run.wizard_requests(runtime)
            if r["method"] == "POST" and r["path"] == "/api/os-auth"]


def open_from_tray(tray):
    check(tray.host.ask("click Open Pelmora") == "ok", "the open item could not be clicked")


def system_bus_of(pid):
    """The system-bus address a process was started with, None when it had none."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        for entry in f.read().split(b"\0"):
            if entry.startswith(b"DBUS_SYSTEM_BUS_ADDRESS="):
                return entry.split(b"=", 1)[1].decode()
    return None


def children_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def case_silent_bus(args):
    run = new_run(args, "silent-bus")
    bus = SilentBus(os.path.join(run.home, "system_bus_socket"))
    run.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    tray = TrayRun(run)
    try:
        runtime = run.install_runtime()  # setup not done: the wizard comes too
        shell = run.start()
        try:
            check(run.wait_for_note(r"^main: the main screen is drawn$", 60),
                  "the main screen was never drawn: %r" % run.events())
            wait_until("main on screen", lambda: run.window_named(shell.pid, "Pelmora"), 30)
            wait_until("the wizard on screen",
                       lambda: run.window_named(shell.pid, "Pelmora setup"), 30)
            wait_until("the status running", lambda: "Status: Running" in tray.labels(), 60)
            # The runtime the shell started has the desktop's system bus; the web pages' helpers
            # have the one that fails at once.
            runtime_pids = tree_of(runtime)
            check(runtime_pids and all(system_bus_of(p) == bus.address for p in runtime_pids),
                  "the runtime's system bus: %r" % {describe(p): system_bus_of(p)
                                                    for p in runtime_pids})
            helpers = [p for p in children_of(shell.pid) if "WebKit" in describe(p)]
            check(helpers and all(system_bus_of(p) == "disabled:" for p in helpers),
                  "the web helpers' system bus: %r" % {describe(p): system_bus_of(p)
                                                       for p in helpers})
            time.sleep(1.5)  # let the pages paint
            run.screenshot("windows.png")
            to_background(run, runtime, shell, tray)
            open_from_tray(tray)
            # The owner check asks the silent bus, and gives up at its limit.
            reports = wait_until("the availability report", lambda: os_auth_reports(run, runtime),
                                 40)
            check(reports == ["unsupported"], "os-auth reports: %r" % reports)
            check(bus.held, "the owner check never reached the system bus")
            shell.send_signal(signal.SIGTERM)
            try:
                code = shell.wait(20)
            except subprocess.TimeoutExpired:
                check(False, "no end within 20 s of SIGTERM: %r" % run.events()[-5:])
            check(code == 0, "exit status %d after SIGTERM" % code)
            check(run.wait_for_note(r"^quit: finished in \d+ ms$", 5),
                  "the quit was not orderly: %r" % run.events()[-6:])
        finally:
            stop(shell)
    finally:
        tray.end()
        run.keep("shell-events.log")
        run.clean()


def interactive_checks(authority):
    return [c for c in json.loads(authority.ask("calls"))
            if c["method"] == "CheckAuthorization" and c["args"][3] & 1]


def no_agent_round(args):
    run = new_run(args, "no-agent")
    tray = TrayRun(run)
    authority = PolkitRun(run)
    authority.ask("no-agent")
    try:
        runtime, shell = open_product(run)
        try:
            to_background(run, runtime, shell, tray)
            open_from_tray(tray)
            wait_until("both reports", lambda: len(os_auth_reports(run, runtime)) >= 2, 40)
            check(os_auth_reports(run, runtime) == ["available", "unsupported"],
                  "os-auth reports: %r" % os_auth_reports(run, runtime))
            check(len(interactive_checks(authority)) == 1, "interactive checks: %r"
                  % interactive_checks(authority))
            # The wizard's page asks afresh and gets the view without the owner check: it draws
            # its sign-in route.
            wait_until("the page's view without the owner check", lambda: any(
                (r.get("moved") or {}).get("os_auth") == "unsupported"
                for r in page_state_requests(run, runtime)), 30)
            wizard = wait_until("the wizard on screen",
                                lambda: run.window_named(shell.pid, "Pelmora setup"), 20)
            time.sleep(1.5)  # let the page paint
            subprocess.run(["import", "-window", wizard[0],
                            os.path.join(run.args.out, "no-agent.png")], env=run.env,
                           timeout=30, check=False)
            # Asked again, nobody is asked again: the report says so at once.
            open_from_tray(tray)
            wait_until("the next report", lambda: len(os_auth_reports(run, runtime)) >= 3, 40)
            check(os_auth_reports(run, runtime)[2:] == ["unsupported"],
                  "os-auth reports: %r" % os_auth_reports(run, runtime))
            check(len(interactive_checks(authority)) == 1, "a prompt asked for again")
            check(not any(r["path"] == "/api/quick-unlock" and r["method"] == "POST"
                          for r in run.wizard_requests(runtime)), "a quick unlock was sent")
            quit_orderly(run, shell, "the shell without an agent")
        finally:
            stop(shell)
    finally:
        authority.end()
        tray.end()
        run.keep("shell-events.log")
        run.clean()


def prompt_quit_round(args):
    run = new_run(args, "prompt-quit")
    tray = TrayRun(run)
    authority = PolkitRun(run)
    try:
        runtime, shell = open_product(run)
        try:
            to_background(run, runtime, shell, tray)
            authority.ask("hold")  # the person leaves the prompt open
            open_from_tray(tray)
            wait_until("the prompt", lambda: authority.ask("held") == "1", 30)
            check_id = interactive_checks(authority)[-1]["args"][4]
            quit_orderly(run, shell, "a quit with the prompt open")
            cancels = [c["args"] for c in json.loads(authority.ask("calls"))
                       if c["method"] == "CancelCheckAuthorization"]
            check(cancels == [[check_id]], "cancels %r for the check %r" % (cancels, check_id))
            check(authority.ask("held") == "0", "the check is still held at the authority")
        finally:
            stop(shell)
    finally:
        authority.end()
        tray.end()
        run.keep("shell-events.log")
        run.clean()


def case_owner_check(args):
    no_agent_round(args)
    prompt_quit_round(args)


PORT_TAKEN_STATUS = "Status: Pelmora can't confirm the service on its port"


def stranger_on(port):
    """Another program on 127.0.0.1:`port` that answers every request with a page and proves
    nothing (the stand-in's own stranger), once it listens."""
    stranger = subprocess.Popen([sys.executable, os.path.join(FAKES, "standin_runtime.py"),
                                 "stranger", "--port", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until("the stranger on port %d" % port, listening, 20)
    return stranger


def port_round(args, name, port, limit, status=PORT_TAKEN_STATUS, page="port-taken"):
    """A stranger on `port` before the shell starts: within `limit` seconds the tray reads
    `status` and the main window shows the `page` page; once the stranger has gone, the runtime's
    own service takes the port and the assistant UI opens by itself."""
    run = new_run(args, name)
    tray = TrayRun(run)
    stranger = stranger_on(port)
    try:
        runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        shell = run.start()
        try:
            wait_until("%s: %r in the tray" % (name, status),
                       lambda: status in tray.labels(), limit)
            check(run.wait_for_note(r"^main: sent to the %s page$" % page, 10),
                  "%s: main never sent to the %s page: %r" % (name, page, run.events()))
            if page == "recovery":
                wait_until("%s: the wizard on screen with the recovery page" % name,
                           lambda: run.window_named(shell.pid, "Pelmora setup"), 20)
            wait_until("%s: main on screen" % name,
                       lambda: run.window_named(shell.pid, "Pelmora"), 30)
            time.sleep(1.5)  # let the page paint
            run.screenshot(name + ".png")
            no_cookie = [r for r in requests_served(runtime) if r["cookie"] in ("valid", "stale")]
            check(not no_cookie, "%s: the UI secret handed out: %r" % (name, no_cookie[:3]))

            stranger.terminate()
            stranger.wait(10)
            check(run.wait_for_note(r"^main: sent to the assistant UI$", 90),
                  "%s: the assistant UI never opened once the port was free: %r" % (
                      name, run.events()))
            wait_until("%s: the status running" % name,
                       lambda: "Status: Running" in tray.labels(), 60)
            quit_orderly(run, shell, name)
        finally:
            stop(shell)
            run.keep("shell-events.log")
    finally:
        stop(stranger)
        tray.end()
        run.clean()


def case_hostile_ports(args):
    # A stranger on a UI port counts after 6 proof cycles and shows after 120 s more.
    port_round(args, "assistant-port", 5173, 200)
    # No answer settles the gate: loading, and the recovery page with the wizard at 120 s, the
    # tray as the supervisor reports its wizard service. (Before setup is done the wizard window
    # is the one on screen, and its page names the unproven service itself.)
    port_round(args, "wizard-port", 18090, 200, "Status: Degraded: wizard-service down",
               "recovery")


def case_data_folder(args):
    run = new_run(args, "refused")
    try:
        os.rmdir(run.data)
        target = os.path.join(run.outside, "a-file")
        with open(target, "w") as f:
            f.write("kept\n")
        os.symlink(target, run.data)
        before = snapshot(run.outside)
        process = run.start()
        try:
            alert = wait_until("the alert of the refused data folder",
                               lambda: run.window_named(process.pid, "Pelmora"), limit=60)
            check(process.poll() is None, "ended before the alert was closed")
            run.screenshot("refused.png")
            close_request(run.env, alert[0])
            code = process.wait(30)
        finally:
            stop(process)
        check(code == 1, "exit status %d for a refused data folder" % code)
        with open(os.path.join(run.args.out, "pelmora.stderr")) as f:
            err = f.read()
        line = "pelmora: the data folder %s is a link to %s, which is not a folder; it is not used\n"
        check(line % (run.data, target) in err, "standard error: %r" % err)
        check(os.readlink(run.data) == target and snapshot(run.outside) == before,
              "the refused data folder was changed")
    finally:
        run.clean()

    run = new_run(args, "linked")
    try:
        real = os.path.join(run.home, "real-data")
        os.rename(run.data, real)
        named, run.data = run.data, real
        run.install_runtime()  # into the folder itself: the link is the shell's to follow
        run.data = named
        os.symlink(real, run.data)
        shell = run.start()
        try:
            check(run.wait_for_note(r"^main: shown ", 60), "main never shown: %r" % run.events())
            decoy = os.path.join(run.outside, "decoy")
            os.makedirs(decoy)
            os.unlink(run.data)
            os.symlink(decoy, run.data)
            quit_orderly(run, shell, "the shell started through a link")
        finally:
            stop(shell)
        with open(os.path.join(real, "shell-events.log")) as f:
            notes = [line.split(" ", 1)[1] for line in f.read().splitlines()]
        check(notes[0] == "start, pid %d" % shell.pid and "quit: windows hidden, stopping" in notes
              and any(n.startswith("quit: finished in ") for n in notes), "notes: %r" % notes)
        check(os.listdir(decoy) == [], "written through the changed link: %r" % os.listdir(decoy))
    finally:
        run.clean()


def case_download_quit(args):
    run = new_run(args, "download-quit")
    run.env["PELMORA_SCRIPTED_SETUP"] = "1"
    files = download_host(run)
    try:
        first = [a for a in json.load(open(args.fixture))["artifacts"]
                 if a["target"] == "darwin-arm64"][0]
        held = first["size"] // 2  # not a whole number of 64 KiB blocks
        check(held > 0 and held % 65536 != 0, "the fixture's first part: %d" % first["size"])
        part = os.path.join(run.data, "component-downloads", first["sha256"] + ".part")
        check(files.ask("fault stall-body %d" % held) == "ok", "the fault was not taken")
        setup = run.start()
        try:
            wait_until("the part file holding the %d bytes received" % held,
                       lambda: os.path.exists(part) and os.path.getsize(part) == held, limit=60)
            quit_orderly(run, setup, "the setup host during a download")
        finally:
            stop(setup)
        check(os.path.getsize(part) == held, "the part file after the quit: %d bytes"
              % os.path.getsize(part))
        check(files.ask("clear") == "ok", "the host's log was not cleared")
        again = run.start()
        try:
            asked = wait_until("the restarted download's request",
                               lambda: json.loads(files.ask("requests")), limit=60)
            check(asked[0]["range"] == "bytes=%d-" % held, "the first request: %r" % asked[0])
            quit_orderly(run, again, "the restarted setup host")
        finally:
            stop(again)
    finally:
        files.end()
        run.keep("shell-events.log")
        run.clean()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["hostile_shell", "hostile_setup", "signals",
                                         "data_folder", "download_quit", "hostile_secrets",
                                         "hostile_ports", "secret_stuck", "silent_bus",
                                         "owner_check"])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--ca-dir")
    parser.add_argument("--tray-host")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: skipped")
        sys.exit(77)
    try:
        {"hostile_shell": case_hostile_shell, "hostile_setup": case_hostile_setup,
         "signals": case_signals, "data_folder": case_data_folder,
         "download_quit": case_download_quit, "hostile_secrets": case_hostile_secrets,
         "hostile_ports": case_hostile_ports, "secret_stuck": case_secret_stuck,
         "silent_bus": case_silent_bus, "owner_check": case_owner_check}[args.case](args)
    finally:
        check_standard_error(args.out)
    print("ok")


if __name__ == "__main__":
    main()
