#!/usr/bin/env python3
"""First-run benchmark: the setup host's whole road against curl and tar.

Ours: the real program of a test build in a fresh HOME with no runtime, the fixture runtime served
by the download host double on the test hosts' port, and the setup page pressed by the test build's
scripted switch (PELMORA_SCRIPTED_SETUP=1: the page's own licence box and button). Timed from the
first download request reaching the host (the button's first effect) to the restarted program's
start note in the events log: the pinned downloads, their verification, the extraction, the tree
verification, the health check, the activation and the restart.

Reference: the same archive parts fetched from the same host with curl (one process per part, TLS
with the same test CA) and unpacked with tar -xzf into a fresh folder.

Prints each round, the ratio ours / reference as min / median / max over the rounds (goal: at most
1.2; --goal to print another, 1.05 for a big fixture) with the load average, and the trace of the
median round: from the first download request to the restarted program's start note, the events
log's own notes beside the download host's requests and what each step leaves on disk or in the
fake runtime's call log, and the moment the restart's new image began (the process down to one
thread, looked for every 5 ms once the runtime pointer is written), each with the time since the
step before. Each round of ours also prints the hand-off as a person sees it, read from the
display by tests/e2e/window_watch: the window gap, from the setup window leaving the screen to the
first window of the restarted program showing its page, and for each window of the restarted
program whether its first frame on the screen showed its page ("painted") or only the background
("blank"), with the time from its map to its first painted frame.

The compiled-in fixture of a dev build is a few kilobytes, so there the fixed costs (program
start, the health check's child processes, the restart) decide the ratio. For sizes where the
copy and hashing work counts, build a program with a bigger fixture catalog (see bench/README.md)
and pass it with --pelmora and --fixture.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKES = os.path.join(ROOT, "tests", "fakes")
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from window_watch_log import WindowWatch  # noqa: E402
APP_ID = "com.talvero.shell"
HOST = "downloads.pelmora.app"
PORT = 18443  # the test build's loopback port for the test hosts' port 443


class DownloadHost:
    def __init__(self, root, ca_dir):
        self.p = subprocess.Popen(
            [sys.executable, os.path.join(FAKES, "download_host.py"), "--root", root,
             "--ca-dir", ca_dir, "--host", HOST, "--port", str(PORT)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline().strip()
        if line != "port %d" % PORT:
            raise SystemExit("the download host did not start: %r" % line)

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def end(self):
        self.p.stdin.close()
        self.p.wait(10)


def notes(data):
    try:
        with open(os.path.join(data, "shell-events.log"), encoding="utf-8") as f:
            return [line.split(" ", 1) for line in f.read().splitlines() if " " in line]
    except FileNotFoundError:
        return []


def end_processes_of(home):
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and home.encode() in open("/proc/%s/cmdline" % pid, "rb").read():
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass


SETUP_TITLE = "Pelmora · Setup"
# The restarted program's windows by title, as their labels in the events log.
LABELS = {"Pelmora": "main", "Pelmora setup": "wizard"}


def hand_off(maps, restart_at):
    """The window gap and the restarted program's windows, or None before any of them painted."""
    setup = [m for m in maps if m["title"] == SETUP_TITLE and m["unmap"] is not None]
    shell = [m for m in maps if m["title"] != SETUP_TITLE and m["map"] >= restart_at]
    if not setup or not any(m["painted"] is not None for m in shell):
        return None
    left = setup[-1]["unmap"]
    first = min((m for m in shell if m["painted"] is not None), key=lambda m: m["painted"])
    return {"gap": first["painted"] - left, "first": first["title"], "windows": shell,
            "to_restart": restart_at - left, "to_map": first["map"] - restart_at,
            "to_paint": first["painted"] - first["map"]}


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns / 1e9
    except OSError:
        return None


def ctime(path):
    try:
        return os.lstat(path).st_ctime_ns / 1e9
    except OSError:
        return None


def supervisor_calls(data):
    """The installed runtime's supervisor and program calls, as its fake logs them beside the tree:
    (time, words) in order."""
    calls = []
    for name in os.listdir(data):
        log = os.path.join(data, name, "fake-calls.jsonl")
        if not (name.startswith("runtime-") and name.endswith(".fake-state")):
            continue
        try:
            with open(log, encoding="utf-8") as f:
                for line in f:
                    record = json.loads(line)
                    if record.get("event") == "call" and "time" in record:
                        words = " ".join(record.get("words", []))
                        calls.append((record["time"],
                                      "%s %s" % (record.get("program", "supervisor"), words)))
        except (OSError, ValueError):
            pass
    return sorted(calls)


class ExecWatch:
    """Sees the program's restart from outside: once the runtime pointer is written, looks every
    5 ms for the moment the process has one thread left, the new image just started by exec and
    not yet running the threads the toolkit starts (seconds since the epoch, or None when no look
    fell into that window)."""

    def __init__(self, pid, pointer):
        self.pid, self.pointer = pid, pointer
        self.seen = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        task = "/proc/%d/task" % self.pid
        while not self.stop.wait(0.005):
            if not os.path.exists(self.pointer):
                continue
            try:
                if len(os.listdir(task)) == 1:
                    self.seen = time.time()
                    return
            except OSError:
                return

    def end(self):
        self.stop.set()
        self.thread.join()
        return self.seen


def trace_of(data, fixture, requests, pid):
    """Where the first run's time went, as (seconds, what) in order: the events log's own notes of
    both processes, the download host's requests, and what the steps leave on disk or in the fake
    runtime's call log (a staged part's rename, the install's and the extraction's lock files, the
    runtime manifest, the runtime folder's rename, the health check's calls, the runtime pointer)."""
    events = []
    for at, text in notes(data):
        events.append((float(at), "note: " + text))
    for n, request in enumerate(sorted(requests, key=lambda r: r["at"])):
        events.append((request["at"], "download request %d%s" % (
            n + 1, " (range %s)" % request["range"] if request.get("range") else "")))
    staging = os.path.join(data, "component-downloads")
    for n, part in enumerate(fixture["artifacts"]):
        at = ctime(os.path.join(staging, part["sha256"]))
        if at is not None:
            events.append((at, "part %d staged (renamed into place)" % (n + 1)))
    name = fixture.get("runtime_name") or ""
    for path, what in ((os.path.join(data, ".runtime-active.lock"), "install begins (its lock)"),
                       (os.path.join(data, ".%s.lock" % name), "extraction begins (its lock)"),
                       (os.path.join(data, name + ".manifest"),
                        "extraction unpacked and checked (manifest written)"),
                       (os.path.join(data, "runtime-active.json"), "runtime pointer written")):
        at = mtime(path)
        if at is not None:
            events.append((at, what))
    at = ctime(os.path.join(data, name))
    if at is not None:
        events.append((at, "runtime folder renamed into place (after the flush)"))
    for at, words in supervisor_calls(data):
        events.append((at, "runtime call: " + words))
    return sorted(events)


def ours(args, fixture, limit=600):
    home = tempfile.mkdtemp(prefix="pelmora-first-run-")
    data = os.path.join(home, ".local", "share", APP_ID)
    os.makedirs(data, mode=0o700)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"), PELMORA_SCRIPTED_SETUP="1",
               WEBKIT_DISABLE_COMPOSITING_MODE="1", NO_AT_BRIDGE="1")
    host = DownloadHost(fixture["root"], args.ca_dir)
    program = subprocess.Popen([args.pelmora], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=home)
    watch = WindowWatch(args.window_watch, pid=program.pid)
    exec_watch = ExecWatch(program.pid, os.path.join(data, "runtime-active.json"))
    try:
        end = time.monotonic() + limit
        starts = []
        while time.monotonic() < end:
            starts = [float(at) for at, text in notes(data) if text == "start, pid %d" % program.pid]
            if len(starts) >= 2 or program.poll() is not None:
                break
            time.sleep(0.05)
        if len(starts) < 2:
            raise SystemExit("the program did not restart into the runtime (see %s)" % data)
        requests = json.loads(host.ask("requests"))
        began = min(r["at"] for r in requests)
        events = trace_of(data, fixture, requests, program.pid)
        exec_seen = exec_watch.end()
        if exec_seen is not None:
            events = sorted(events + [(exec_seen, "restart: the new image runs (one thread, "
                                                  "seen within 5 ms)")])
        trace = [(at - began, what) for at, what in events]
        # The restarted program's windows: until one has painted its page and each shown one
        # has drawn its first frame (or half a minute).
        seen = None
        end = time.monotonic() + 30
        while time.monotonic() < end:
            seen = hand_off(watch.maps(), starts[1])
            if seen and all(m["frame"] is not None for m in seen["windows"]):
                break
            time.sleep(0.1)
        if seen:
            # How each window of the restarted program came to be shown: its page loaded, or its
            # time limit ran out first (a busy machine; its first frame may then be blank).
            reasons = {}
            for at, text in notes(data):
                if float(at) >= starts[1] and ": shown " in text and text.endswith(")"):
                    label = text.split(":", 1)[0]
                    reasons.setdefault(label, text[text.rindex("(") + 1:-1])
            seen["reasons"] = reasons
        return starts[1] - began, seen, trace
    finally:
        exec_watch.end()
        watch.end()
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(60)
            except subprocess.TimeoutExpired:
                program.kill()
        host.end()
        end_processes_of(home)
        shutil.rmtree(home, ignore_errors=True)


def print_trace(trace, until):
    """The trace from the first download request to the restarted program's start note, each line
    with the time since the one before it."""
    before = 0.0
    seen_start = 0
    for at, what in trace:
        if what.startswith("note: start, pid"):
            seen_start += 1
        if at < 0 and not what.startswith("note: start, pid"):
            continue  # the first program's start-up, before the button: outside the timed road
        print("    %+8.3f s  (%+7.3f)  %s" % (at, at - before if at >= 0 else 0.0, what))
        if at >= 0:
            before = at
        if seen_start >= 2 or at > until + 1e-6:
            break


def reference(args, fixture):
    work = tempfile.mkdtemp(prefix="pelmora-first-run-ref-")
    host = DownloadHost(fixture["root"], args.ca_dir)
    try:
        started = time.monotonic()
        for part in fixture["artifacts"]:
            url = "https://%s:%d/v1/%s/%s.tar.gz" % (HOST, PORT, part["target"], part["sha256"])
            archive = os.path.join(work, part["sha256"] + ".tar.gz")
            subprocess.run(["curl", "-sSf", "--cacert", os.path.join(args.ca_dir, "ca.pem"),
                            "--resolve", "%s:%d:127.0.0.1" % (HOST, PORT), "-o", archive, url],
                           check=True)
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        for part in fixture["artifacts"]:
            subprocess.run(["tar", "-xzf", os.path.join(work, part["sha256"] + ".tar.gz"), "-C",
                            tree], check=True)
        return time.monotonic() - started
    finally:
        host.end()
        shutil.rmtree(work, ignore_errors=True)


def main():
    build = os.path.join(ROOT, "build", "dev")
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pelmora", default=os.path.join(build, "pelmora"))
    parser.add_argument("--fixture", default=os.path.join(build, "fixture-runtime", "fixture.json"))
    parser.add_argument("--ca-dir", default=os.path.join(build, "test-ca"))
    parser.add_argument("--window-watch",
                        default=os.path.join(build, "tests", "e2e", "window_watch"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--goal", default="1.2",
                        help="the goal printed beside the ratio (1.05 for a big fixture)")
    args = parser.parse_args()
    args.pelmora, args.ca_dir = os.path.abspath(args.pelmora), os.path.abspath(args.ca_dir)
    args.window_watch = os.path.abspath(args.window_watch)
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs a display (DISPLAY=…, e.g. a private Xvfb)")
    fixture = json.load(open(args.fixture))
    size = sum(a["size"] for a in fixture["artifacts"])
    print("first run of %d archive parts, %.1f MiB, from the loopback download host"
          % (len(fixture["artifacts"]), size / 1048576))
    print("load %s" % load_average())
    ratios, traces, gaps, blank = [], [], [], 0
    for round_ in range(1, args.rounds + 1):
        # The order turns from round to round, so neither side always meets the other's leftovers.
        if round_ % 2:
            mine, seen, trace = ours(args, fixture)
            theirs = reference(args, fixture)
        else:
            theirs = reference(args, fixture)
            mine, seen, trace = ours(args, fixture)
        ratios.append(mine / theirs)
        traces.append((mine, trace))
        print("round %d: setup host %.3f s, curl + tar -xzf %.3f s, ratio %.2f (load %s)"
              % (round_, mine, theirs, mine / theirs, load_average()))
        if seen is None:
            print("  window gap: no window of the restarted program painted within 30 s")
        else:
            gaps.append(seen["gap"])
            print("  window gap: %.3f s from the setup window leaving the screen to %r painted "
                  "(%.3f s to the restart, %.3f s more to its map, %.3f s more to its paint)"
                  % (seen["gap"], seen["first"], seen["to_restart"], seen["to_map"],
                     seen["to_paint"]))
            for m in seen["windows"]:
                blank += m["frame"] == "blank"
                reason = seen["reasons"].get(LABELS.get(m["title"], ""))
                print("  %r: first frame %s%s%s" % (
                    m["title"], m["frame"] or "not drawn yet",
                    ", painted %.3f s after its map" % (m["painted"] - m["map"])
                    if m["painted"] is not None else "",
                    " (shown: %s)" % reason if reason else ""))
        sys.stdout.flush()
    print("ratio (setup host / curl + tar -xzf), min / median / max over %d rounds: %.2f / %.2f / "
          "%.2f (goal: median at most %s)" % (len(ratios), min(ratios), statistics.median(ratios),
                                             max(ratios), args.goal))
    if gaps:
        print("median window gap: %.3f s; windows whose first frame was blank: %d"
              % (statistics.median(gaps), blank))
    # The round with the median time: where its time went.
    mine, trace = sorted(traces, key=lambda t: t[0])[len(traces) // 2]
    print("trace of the median round (%.3f s), from the first download request:" % mine)
    print_trace(trace, mine)
    print("load at the end: %s" % load_average())


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


if __name__ == "__main__":
    main()
