#!/usr/bin/env python3
"""Shell start benchmark: time from exec to the main window's first finished load, and resident
memory (the process plus its WebKit processes), for the shell against a minimal WebKitGTK program
that opens the same page (the loading page) in one window; prints both ratios (goal: at most 1.3x).
Then the shell's idle CPU over 60 seconds with the fake runtime running (goal: under 1 % of one
core). Needs a display (DISPLAY), and the dev build's pelmora, install_demo_runtime and
minimal_webview.

Usage: shell_start_bench.py [--build build/dev] [--rounds 3] [--idle-seconds 60]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "com.talvero.shell"
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
TICKS = os.sysconf("SC_CLK_TCK")


def children_of():
    tree = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        tree.setdefault(int(fields[1]), []).append(int(pid))
    return tree


def comm(pid):
    try:
        return open("/proc/%d/comm" % pid).read().strip()
    except OSError:
        return ""


def rss_kib(pid):
    try:
        return int(open("/proc/%d/statm" % pid).read().split()[1]) * PAGE_SIZE // 1024
    except OSError:
        return 0


def memory_kib(root):
    """The process and every WebKit process below it."""
    tree, total, todo = children_of(), rss_kib(root), [root]
    while todo:
        for child in tree.get(todo.pop(), []):
            todo.append(child)
            if comm(child).startswith("WebKit"):
                total += rss_kib(child)
    return total


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class ShellRun:
    def __init__(self, build):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="pelmora-bench-")
        self.data = os.path.join(self.home, ".local", "share", APP_ID)
        os.makedirs(self.data, mode=0o700)
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=os.path.join(self.home, "run"),
                        WEBKIT_DISABLE_COMPOSITING_MODE="1")
        subprocess.run([os.path.join(build, "tests/e2e/install_demo_runtime"),
                        os.path.join(build, "fixture-runtime/fixture.json"), self.data],
                       env=self.env, check=True, capture_output=True)
        # Setup is done: only the main window shows, as in the reference.
        open(os.path.join(self.data, "setup.done"), "w").close()

    def start(self):
        log = os.path.join(self.data, "shell-events.log")
        if os.path.exists(log):
            os.remove(log)
        began = time.time()
        process = subprocess.Popen([os.path.join(self.build, "pelmora")], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if os.path.exists(log):
                for line in open(log):
                    stamp, _, note = line.partition(" ")
                    if note.startswith("main: shown") and "page loaded" in note:
                        return process, float(stamp) - began
            time.sleep(0.01)
        stop(process)
        sys.exit("the shell's main window never finished loading")

    def clean(self):
        shutil.rmtree(self.home, ignore_errors=True)


def reference(build):
    began = time.monotonic()
    process = subprocess.Popen(
        [os.path.join(build, "bench/minimal_webview"),
         "file://" + os.path.join(os.path.dirname(HERE), "ui", "loading.html")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if process.stdout.readline().strip() != "loaded":
        sys.exit("the reference never finished loading")
    return process, time.monotonic() - began


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "dev"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--idle-seconds", type=int, default=60)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display (DISPLAY)")
    run = ShellRun(args.build)
    try:
        shell_times, shell_mem, ref_times, ref_mem = [], [], [], []
        for _ in range(args.rounds):
            process, seconds = reference(args.build)
            time.sleep(1)
            ref_times.append(seconds)
            ref_mem.append(memory_kib(process.pid))
            stop(process)
            process, seconds = run.start()
            time.sleep(1)
            shell_times.append(seconds)
            shell_mem.append(memory_kib(process.pid))
            stop(process)
            time.sleep(1)
        t_shell, t_ref = median(shell_times), median(ref_times)
        m_shell, m_ref = median(shell_mem), median(ref_mem)
        print("start to first load: shell %.3f s, reference %.3f s, ratio %.2fx (goal <= 1.3x)"
              % (t_shell, t_ref, t_shell / t_ref))
        print("resident memory: shell %d KiB, reference %d KiB, ratio %.2fx (goal <= 1.3x)"
              % (m_shell, m_ref, m_shell / m_ref))
        process, _ = run.start()
        time.sleep(3)
        before = cpu_seconds(process.pid)
        time.sleep(args.idle_seconds)
        used = cpu_seconds(process.pid) - before
        stop(process)
        print("idle CPU over %d s with the fake runtime: %.2f %% of one core (goal < 1 %%)"
              % (args.idle_seconds, 100.0 * used / args.idle_seconds))
    finally:
        run.clean()


if __name__ == "__main__":
    main()
