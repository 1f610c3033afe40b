#!/usr/bin/env python3
"""The real pelmora binary in a hostile local environment, each run in a throwaway HOME.

Usage: hardening_e2e.py CASE --pelmora BIN --installer BIN --fixture FIXTURE_JSON --out DIR
        [--version VERSION]

Cases:
  hostile_shell  every file the shell reads or writes in its data folder is, in turn for each
          kind, a FIFO, a link to a file outside the data folder, a folder, a huge sparse file or
          a file without read rights: the shell starts, shows its windows and ends its orderly
          quit with status 0; no file outside the data folder is changed or made.
  hostile_setup  the same with the runtime pointer among them, or a link at the failed-check
          marker: the setup host starts instead, shows its window and quits with status 0; a
          pointer behind a link is not followed (that would start the shell).
  signals  SIGTERM, SIGHUP and SIGINT, one run each, to the shell while the stand-in runtime's
          supervisor runs a tree (a child in a group of its own that ignores SIGTERM, and its
          child); the stop commands fail, so the shell ends what is left: the quit notes are in
          the events log, no process of the tree is left and the exit status is 0. SIGTERM to
          the setup host ends it with status 0 as its quit item does.
A sanitizer's report on the program's standard error fails any case (the sanitizer builds).
Exits 77 (skipped) without a display.
"""

import argparse
import copy
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import Run, check, check_no_sanitizer_report, stop, wait_until  # noqa: E402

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
            if kind == "folder" and entry == "secrets/ui-secret":
                continue  # a folder there is the fatal start the crash run shows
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


def process_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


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
    return [p for p in pids if process_alive(p)]


def signal_round(args, sig):
    name = signal.Signals(sig).name
    run = new_run(args, name.lower())
    try:
        runtime = run.install_runtime()
        state = runtime + ".fake-state"
        os.makedirs(state, exist_ok=True)
        # The stop commands fail and leave everything running, so the survivor stage has a tree to
        # end: a node in a group of its own that ignores SIGTERM, with a child of its own.
        with open(os.path.join(state, "fake-control.json"), "w") as f:
            json.dump({"run": {"tree": [{"own_group": True, "ignore_term": True, "lifetime": 600,
                                         "children": [{"lifetime": 600}]}]},
                       "stop": {"exit": 1, "stop_tree": False}}, f)
        shell = run.start()
        try:
            def tree_started():
                calls = run.calls(runtime)
                nodes = [c for c in calls if c.get("event") == "node"]
                up = any(c.get("event") == "standin" for c in calls)
                return nodes if len(nodes) == 2 and up else None
            nodes = wait_until("the tree and the stand-in's services", tree_started)
            check(run.wait_for_note(r"^main: shown "), "%s: main never shown" % name)
            own_group = [n for n in nodes if n["depth"] == 1][0]
            check(own_group["pgid"] == own_group["pid"], "the node leads no group: %r" % nodes)
            check(all(process_alive(n["pid"]) for n in nodes), "the tree is not running")
            tree = tree_of(runtime)
            check(len(tree) >= 4, "%s: the tree before the signal: %r" % (name, tree))

            shell.send_signal(sig)
            try:
                code = shell.wait(60)
            except subprocess.TimeoutExpired:
                check(False, "%s: the shell did not end" % name)
            notes = run.events()
            check(code == 0, "%s: exit status %d; notes %r" % (name, code, notes))
            left = tree_of(runtime)
            check(left == [], "%s: left running: %r (of %r); notes %r" % (
                name, [describe(p) for p in left], tree, notes))
            quit_notes = [n for n in notes if n.startswith("quit: ")]
            want = [r"^quit: %s received$" % name, r"^quit: windows hidden, stopping$",
                    r"^quit: stop --service voice-wake failed or timed out in \d+ ms$",
                    r"^quit: stop failed or timed out in \d+ ms$",
                    r"^quit: what was left of \d+ sidecar processes ended in \d+ ms$",
                    r"^quit: finished in \d+ ms$"]
            check(len(quit_notes) == len(want) and
                  all(re.match(w, n) for w, n in zip(want, quit_notes)),
                  "%s: quit notes %r" % (name, quit_notes))
        finally:
            stop(shell)
            run.keep("shell-events.log")
    finally:
        run.clean()


def case_signals(args):
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal_round(args, sig)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["hostile_shell", "hostile_setup", "signals"])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: skipped")
        sys.exit(77)
    try:
        {"hostile_shell": case_hostile_shell, "hostile_setup": case_hostile_setup,
         "signals": case_signals}[args.case](args)
    finally:
        check_no_sanitizer_report(args.out)
    print("ok")


if __name__ == "__main__":
    main()
