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

Prints each round and the median ratio ours / reference (goal: at most 1.2).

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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FAKES = os.path.join(ROOT, "tests", "fakes")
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
        return starts[1] - min(r["at"] for r in requests)
    finally:
        if program.poll() is None:
            program.send_signal(signal.SIGTERM)
            try:
                program.wait(60)
            except subprocess.TimeoutExpired:
                program.kill()
        host.end()
        end_processes_of(home)
        shutil.rmtree(home, ignore_errors=True)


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
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    args.pelmora, args.ca_dir = os.path.abspath(args.pelmora), os.path.abspath(args.ca_dir)
    if not os.environ.get("DISPLAY"):
        raise SystemExit("needs a display (DISPLAY=…, e.g. a private Xvfb)")
    fixture = json.load(open(args.fixture))
    size = sum(a["size"] for a in fixture["artifacts"])
    print("first run of %d archive parts, %.1f MiB, from the loopback download host"
          % (len(fixture["artifacts"]), size / 1048576))
    ratios = []
    for round_ in range(1, args.rounds + 1):
        mine = ours(args, fixture)
        theirs = reference(args, fixture)
        ratios.append(mine / theirs)
        print("round %d: setup host %.3f s, curl + tar -xzf %.3f s, ratio %.2f"
              % (round_, mine, theirs, mine / theirs))
    print("median ratio (setup host / curl + tar -xzf): %.2f (goal: at most 1.2)"
          % statistics.median(ratios))


if __name__ == "__main__":
    main()
