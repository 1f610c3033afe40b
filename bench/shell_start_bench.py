#!/usr/bin/env python3
"""Shell start benchmark: the shell (with the demo runtime installed and setup done) against a
minimal WebKitGTK program of ours that opens the same page (the loading page) in one window.

Prints, in one run:
- the time from exec to the main window's first finished load, as a ratio (goal: at most 1.3x);
- the memory of each program as proportional set size (Pss from /proc/PID/smaps_rollup, which
  splits shared pages between the processes mapping them) summed over the program's process and
  every process below it that belongs to it (the WebKit network and web processes), as the
  headline ratio (goal: at most 1.3x). Beside it: the ratio of summed resident set sizes, and
  the ratio of the resident pages of all the program's processes with each physical page counted
  once (from /proc/PID/pagemap; needs root), which unlike Pss does not depend on what else on the
  machine maps the same libraries. The installed runtime's processes (its supervisor and what
  that starts) are left out: the reference has no runtime;
- the shell's idle CPU over 60 seconds with the stand-in runtime running (its services up, the
  microphone status file rewritten every 50 ms) and the status loop polling it, for the shell
  process alone and for the shell with its WebKit processes (goal: under 1 % of one core), with the
  number of status polls the stand-in answered meanwhile.

Both programs run with the same environment (a fresh HOME and XDG_RUNTIME_DIR), once with
compositing as WebKit decides and once with it off, as the tests run. Needs a display
(DISPLAY) and the dev build's pelmora, install_demo_runtime and minimal_webview.

Usage: shell_start_bench.py [--build build/dev] [--rounds 3] [--settle-seconds 2]
                            [--idle-seconds 60] [--compositing both|default|off]
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "com.talvero.shell"
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
PFN_MASK = (1 << 55) - 1
MIB = 1024.0


def children_of():
    tree = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        tree.setdefault(int(fields[1]), []).append(int(pid))
    return tree


def name_of(pid):
    """The program's file name (comm is cut at 15 characters)."""
    args = cmdline(pid)
    return os.path.basename(args[0]) if args else "?"


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def rollup_kib(pid):
    """(Pss, Rss) in KiB; zeros for a process that has gone."""
    values = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[0] in ("Pss:", "Rss:"):
                    values[parts[0]] = int(parts[1])
    except OSError:
        pass
    return values.get("Pss:", 0), values.get("Rss:", 0)


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / TICKS


class Tree:
    """A program's processes: the root and every descendant, except the subtrees of processes
    `left_out` says are not the program's (the installed runtime)."""

    def __init__(self, root, left_out=lambda pid: False):
        tree = children_of()
        self.counted, self.left = [root], []
        todo = [root]
        while todo:
            for child in tree.get(todo.pop(), []):
                if left_out(child):
                    self.left.extend(subtree(tree, child))
                else:
                    self.counted.append(child)
                    todo.append(child)
        self.names = {pid: name_of(pid) for pid in self.counted}

    def web_processes(self):
        return [pid for pid in self.counted[1:] if self.names[pid].startswith("WebKit")]

    def memory(self):
        """Summed Pss and Rss in KiB, each counted process as (name, Pss), and the resident pages
        of all counted processes with each physical page counted once (None without the right
        to read page frame numbers)."""
        pss = rss = 0
        each = []
        for pid in self.counted:
            p, r = rollup_kib(pid)
            pss, rss = pss + p, rss + r
            each.append((self.names[pid], p))
        return dict(pss=pss, rss=rss, each=each, unique=unique_kib(self.counted))


def resident_ranges(pid):
    ranges, current = [], None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                start, end = line.split(" ", 1)[0].split("-")
                current = (int(start, 16), int(end, 16))
            elif line.startswith("Rss:") and line.split()[1] != "0":
                ranges.append(current)
    return ranges


def unique_kib(pids):
    """Resident pages of all `pids` by page frame, each frame once: what the processes hold
    together, whatever else on the machine maps the same library pages (which Pss shares out).
    Page frame numbers read as zero without CAP_SYS_ADMIN; then None."""
    frames = set()
    chunk = 8 * 8192
    zeros = bytes(chunk)
    for pid in pids:
        try:
            ranges = resident_ranges(pid)
            with open("/proc/%d/pagemap" % pid, "rb") as f:
                for start, end in ranges:
                    f.seek(start // PAGE * 8)
                    left = (end - start) // PAGE * 8
                    while left > 0:
                        data = f.read(min(chunk, left))
                        if not data:
                            break
                        left -= len(data)
                        if data == zeros[:len(data)]:
                            continue
                        for (entry,) in struct.iter_unpack("<Q", data):
                            if entry >> 63:  # present
                                frames.add(entry & PFN_MASK)
        except OSError:
            continue  # gone meanwhile
    frames.discard(0)
    return len(frames) * PAGE // 1024 if frames else None


def subtree(tree, root):
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(tree.get(pid, []))
    return found


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Bench:
    def __init__(self, build):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="pelmora-bench-")
        self.data = os.path.join(self.home, ".local", "share", APP_ID)
        os.makedirs(self.data, mode=0o700)
        os.makedirs(os.path.join(self.home, "run"), mode=0o700)
        # One environment for both programs; set_compositing adds to it.
        self.base_env = {k: v for k, v in os.environ.items()
                         if not k.startswith("XDG_") and k != "WEBKIT_DISABLE_COMPOSITING_MODE"}
        self.base_env.update(HOME=self.home, XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        self.env = dict(self.base_env)
        installed = subprocess.run([os.path.join(build, "tests/e2e/install_demo_runtime"),
                                    os.path.join(build, "fixture-runtime/fixture.json"),
                                    self.data], env=self.env, check=True, capture_output=True,
                                   text=True)
        # The stand-in runtime keeps its records beside the installed tree.
        self.runtime_state = installed.stdout.strip() + ".fake-state"
        # Setup is done: only the main window shows, as in the reference.
        open(os.path.join(self.data, "setup.done"), "w").close()
        self.runtime_prefix = os.path.join(self.data, "runtime-")

    def set_compositing(self, on):
        self.env = dict(self.base_env)
        if not on:
            self.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"

    def is_runtime(self, pid):
        """A process of the installed runtime (the supervisor names its root in its arguments)."""
        return any(arg.startswith(self.runtime_prefix) for arg in cmdline(pid))

    def shell(self, loaded=True):
        """The shell, once its main window is shown: after its first page load (`loaded`), or
        at all (for the idle measurement, where a loaded machine may reveal it by its timer)."""
        log = os.path.join(self.data, "shell-events.log")
        if os.path.exists(log):
            os.remove(log)
        began = time.time()
        process = subprocess.Popen([os.path.join(self.build, "pelmora")], env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if os.path.exists(log):
                with open(log) as f:
                    for line in f:
                        stamp, _, note = line.partition(" ")
                        if note.startswith("main: shown") and ("page loaded" in note
                                                               or not loaded):
                            return process, float(stamp) - began
            time.sleep(0.01)
        stop(process)
        sys.exit("the shell's main window never finished loading")

    def reference(self):
        page = "file://" + os.path.join(os.path.dirname(HERE), "ui", "loading.html")
        began = time.time()
        process = subprocess.Popen([os.path.join(self.build, "bench/minimal_webview"), page],
                                   env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        if process.stdout.readline().strip() != "loaded":
            stop(process)
            sys.exit("the reference never finished loading")
        return process, time.time() - began

    def status_polls(self):
        """How many "status" commands the stand-in's supervisor has answered so far."""
        try:
            with open(os.path.join(self.runtime_state, "fake-calls.jsonl")) as f:
                return sum(1 for line in f if '"words": ["status"' in line)
        except OSError:
            return 0

    def services_up(self):
        """The stand-in's services whose process is alive."""
        folder = os.path.join(self.runtime_state, "standin")
        up = 0
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.endswith(".json") or name in ("stopped.json", "wizard.json"):
                continue
            try:
                with open(os.path.join(folder, name)) as f:
                    pid = json.load(f)["pid"]
                os.kill(pid, 0)
                up += 1
            except (OSError, ValueError, KeyError, TypeError):
                pass
        return up

    def clean(self):
        shutil.rmtree(self.home, ignore_errors=True)


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def spread(values, scale=1.0, form="%.3f"):
    return "[" + form % (min(values) / scale) + "-" + form % (max(values) / scale) + "]"


def names(tree):
    counts = {}
    for name in tree.names.values():
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(("%dx %s" % (n, name)) if n > 1 else name for name, n in counts.items())


def measure(bench, rounds, settle):
    """Rounds of the reference then the shell, back to back."""
    samples = []
    for _ in range(rounds):
        sample = {}
        for name, start, left_out in (("reference", bench.reference, lambda pid: False),
                                      ("shell", bench.shell, bench.is_runtime)):
            process, seconds = start()
            time.sleep(settle)
            tree = Tree(process.pid, left_out)
            sample[name] = dict(seconds=seconds, tree=tree, **tree.memory())
            stop(process)
            time.sleep(1)
        samples.append(sample)
    return samples


def report(samples, title):
    def column(name, key):
        return [s[name][key] for s in samples]

    def ratio(key):
        # Each round pairs the two programs run back to back: the median of those ratios holds
        # up better than a ratio of medians while other work loads the machine.
        return median([s["shell"][key] / s["reference"][key] for s in samples])

    print(title + ":")
    t_s, t_r = column("shell", "seconds"), column("reference", "seconds")
    print("  start to first load: shell %.3f s %s, reference %.3f s %s, ratio %.2fx (goal <= 1.3x)"
          % (median(t_s), spread(t_s), median(t_r), spread(t_r), ratio("seconds")))
    p_s, p_r = column("shell", "pss"), column("reference", "pss")
    print("  memory (PSS): shell %.1f MiB %s, reference %.1f MiB %s, ratio %.2fx (goal <= 1.3x)"
          % (median(p_s) / MIB, spread(p_s, MIB, "%.1f"), median(p_r) / MIB,
             spread(p_r, MIB, "%.1f"), ratio("pss")))
    line = ("    beside it: RSS ratio %.2fx (shell %.1f MiB, reference %.1f MiB)"
            % (ratio("rss"), median(column("shell", "rss")) / MIB,
               median(column("reference", "rss")) / MIB))
    if all(s[name]["unique"] for s in samples for name in ("shell", "reference")):
        line += ("; each resident page once ratio %.2fx (shell %.1f MiB, reference %.1f MiB)"
                 % (ratio("unique"), median(column("shell", "unique")) / MIB,
                    median(column("reference", "unique")) / MIB))
    print(line)
    last = samples[-1]
    for name in ("shell", "reference"):
        print("    PSS by process, %s (last round, MiB): %s"
              % (name, ", ".join("%s %.1f" % (n, p / MIB) for n, p in last[name]["each"])))


def idle_cpu(bench, seconds, settle):
    process, _ = bench.shell(loaded=False)
    try:
        time.sleep(settle)
        end = time.monotonic() + 60
        while bench.services_up() < 6 and time.monotonic() < end:
            time.sleep(0.5)
        services = bench.services_up()
        tree = Tree(process.pid, bench.is_runtime)
        pids = [process.pid] + tree.web_processes()
        polls = bench.status_polls()
        before = {pid: cpu_seconds(pid) for pid in pids}
        time.sleep(seconds)
        after = {pid: cpu_seconds(pid) for pid in pids}
        polls = bench.status_polls() - polls
        if process.poll() is not None:
            sys.exit("the shell ended during the idle measurement")
        used = {pid: after[pid] - before[pid] for pid in pids
                if before[pid] is not None and after[pid] is not None}
        return dict(own=used.get(process.pid, 0.0), with_web=sum(used.values()),
                    webs=len(pids) - 1, gone=len(pids) - len(used), polls=polls,
                    services=services)
    finally:
        stop(process)


MODES = {
    "default": (True, "compositing as WebKit decides (how a person runs either program)"),
    "off": (False, "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1, as the tests run)"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "dev"))
    parser.add_argument("--rounds", type=int, default=3, help="rounds per compositing mode")
    parser.add_argument("--settle-seconds", type=float, default=2.0,
                        help="wait after the first load before the memory is read")
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--compositing", choices=("both", "default", "off"), default="both")
    parser.add_argument("--idle-only", action="store_true",
                        help="only the idle CPU measurement")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        sys.exit("needs a display (DISPLAY)")
    modes = ["default", "off"] if args.compositing == "both" else [args.compositing]
    bench = Bench(args.build)
    try:
        print("shell start benchmark: %d rounds per mode; medians [min-max]; a ratio is the "
              "median of the rounds' shell/reference ratios" % args.rounds)
        results = []
        for mode in ([] if args.idle_only else modes):
            bench.set_compositing(MODES[mode][0])
            results.append((mode, measure(bench, args.rounds, args.settle_seconds)))
        last = results[-1][1][-1] if results else None
        left = last["shell"]["tree"].left if last else []
        if last:
            print("counted: shell = %s (left out: the runtime's supervisor and its children, %d "
                  "process%s); reference = %s" % (names(last["shell"]["tree"]), len(left),
                                                 "" if len(left) == 1 else "es",
                                                 names(last["reference"]["tree"])))
        for mode, samples in results:
            report(samples, MODES[mode][1])
        bench.set_compositing(MODES[modes[0]][0])
        idle = idle_cpu(bench, args.idle_seconds, max(args.settle_seconds, 5.0))
        print("idle CPU over %d s with the stand-in runtime running (%d of 6 services up, %d "
              "status polls answered; %s): shell process %.2f %% of one core (goal < 1 %%); "
              "with its %d WebKit processes %.2f %%%s"
              % (args.idle_seconds, idle["services"], idle["polls"],
                 "compositing " + ("on" if modes[0] == "default" else "off"),
                 100.0 * idle["own"] / args.idle_seconds, idle["webs"],
                 100.0 * idle["with_web"] / args.idle_seconds,
                 "" if not idle["gone"] else "; %d process(es) ended meanwhile" % idle["gone"]))
    finally:
        bench.clean()


if __name__ == "__main__":
    main()
