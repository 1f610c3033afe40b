#!/usr/bin/env python3
"""Shell start benchmark: the shell (with the demo runtime installed and setup done) against a
minimal WebKitGTK program of ours that opens the same pages, once with as many windows as the shell
builds (the main window's page shown, the wizard's and the microphone indicator's pages hidden,
each at the shell's size) and once with the main window alone.

Prints, in one run of paired rounds (each round runs the three programs back to back, in an order
that turns from round to round; a ratio is formed within a round, then min / median / max over the
rounds; the load average after each round):
- the memory of each program as the resident pages of all its processes with each physical page
  counted once (from /proc/PID/pagemap; needs root), over the program's process and every process
  below it that belongs to it (the WebKit network and web processes): against the reference with
  the same windows (goal: at most 1.1x) and against the one-window reference. Unlike PSS it does
  not move with what else on the machine maps the same libraries. Beside it the ratios of summed
  proportional set sizes (Pss of /proc/PID/smaps_rollup) and of summed resident set sizes. The
  installed runtime's processes (its supervisor and what that starts) are left out: the references
  have no runtime;
- the time from exec to the main window's first finished load, against the one-window reference
  (goal: at most 1.3x), and the shell's own steps on the way from its events log, each as the
  time from exec: the process started, its configuration built, the runtime check passed, the
  main window built, its first page requested by the web view and that page loaded; and the CPU
  seconds the shell's processes, the runtime's processes still running (which the shell started
  meanwhile; the reference has none) and the reference's processes had used by that load;
- the shell's idle CPU over 60 seconds with the stand-in runtime running (its services up, the
  microphone status file's heartbeat rewritten as the voice service writes it) and the status loop
  polling it, for the shell process alone and for the shell with its WebKit processes (goal: under
  1 % of one core), with the number of status polls the stand-in answered meanwhile, how often
  the microphone file was rewritten, and the CPU seconds and runs (times put on a processor) of
  every thread of the shell and of its WebKit processes over the same window (threads that ended
  meanwhile, such as the idle checks, counted together); beside them what a thread of the bench
  that only sleeps 50 ms at a time cost over the window, the price of a wake on this machine at
  this load.

All programs run with the same environment (a fresh HOME and XDG_RUNTIME_DIR), once with
compositing as WebKit decides and once with it off, as the tests run. Needs a display
(DISPLAY) and the dev build's pelmora, install_demo_runtime and minimal_webview.

Usage: shell_start_bench.py [--build build/dev] [--rounds 5] [--settle-seconds 2]
                            [--idle-seconds 60] [--compositing both|default|off] [--idle-only]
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
import threading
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


def cpu_by_now(root, left_out=lambda pid: False):
    """CPU seconds used so far by a program's live processes and, apart, by the live processes of
    the subtrees `left_out` names (the installed runtime), with how many of those there are."""
    tree = Tree(root, left_out)
    own = sum(cpu_seconds(pid) or 0.0 for pid in tree.counted)
    return dict(own=own, left=sum(cpu_seconds(pid) or 0.0 for pid in tree.left),
                left_count=len(tree.left))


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
        # A session bus of the run's own, ended with it: left to itself, GLib starts one for the
        # display that outlives the run, with the accessibility bus it starts in turn.
        self.bus_pid = None
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                              "--print-pid=1"], env=self.base_env, capture_output=True,
                             text=True, check=True).stdout.split()
        self.bus_pid = int(bus[1])
        self.base_env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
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

    def shell(self):
        """The shell, once its main window is shown, the seconds to its first page load (None
        when a loaded machine revealed it by its timer before the page loaded), its steps and the
        CPU its processes and the runtime's had used by then."""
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
                        # Revealed by the 4-second timer before its page loaded, on a loaded
                        # machine: up all the same, but no start time to compare.
                        if note.startswith("main: shown"):
                            seconds = float(stamp) - began
                            return (process, seconds if "page loaded" in note else None,
                                    start_steps(log, began),
                                    cpu_by_now(process.pid, self.is_runtime))
            time.sleep(0.01)
        stop(process)
        sys.exit("the shell's main window never finished loading")

    def reference(self, windows):
        """The reference with the first `windows` of the shell's windows: the same pages, sizes
        and visibility."""
        ui = os.path.join(os.path.dirname(HERE), "ui")

        def page(name):
            path = os.path.join(ui, name)
            return "file://" + path if os.path.exists(path) else "about:blank"

        shell_windows = [([], "1280x800", page("loading.html")),
                         (["--hidden"], "720x560", page("wizard.html")),
                         (["--hidden"], "214x48", page("mic_indicator.html"))]
        args = [os.path.join(self.build, "bench/minimal_webview")]
        for flags, size, url in shell_windows[:windows]:
            args += flags + ["--size", size, url]
        began = time.time()
        process = subprocess.Popen(args, env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        if process.stdout.readline().strip() != "loaded":
            stop(process)
            sys.exit("the reference never finished loading")
        return process, time.time() - began, {}, cpu_by_now(process.pid)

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
        if self.bus_pid:
            # What the bus started (the accessibility bus and registry) ends with it.
            os.kill(self.bus_pid, signal.SIGTERM)
        shutil.rmtree(self.home, ignore_errors=True)


STEPS = ("process started", "configuration built", "runtime check passed", "main window built",
         "page requested", "page loaded")


def start_steps(log, began):
    """The shell's steps to the main window's first load, as seconds from exec, from its events
    log; a step it did not note is left out."""
    steps = {}
    with open(log) as f:
        for line in f:
            stamp, _, note = line.rstrip("\n").partition(" ")
            at = float(stamp) - began
            words = note.split()
            if note.startswith("start, pid "):
                steps.setdefault("process started", at)
            elif note.startswith("start: configuration built in "):
                steps.setdefault("configuration built", at)
            elif note.startswith("start: runtime check passed in "):
                steps.setdefault("runtime check passed", at)
            elif note.startswith("main: window built in "):
                steps.setdefault("main window built", at)
                build_began = at - int(words[4]) / 1000.0
            elif note.startswith("main: first page requested ") and "main window built" in steps:
                # "main: first page requested N ms and loaded M ms after the build began"
                steps.setdefault("page requested", build_began + int(words[4]) / 1000.0)
                steps.setdefault("page loaded", build_began + int(words[8]) / 1000.0)
    return steps


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def spread(values, scale=1.0, form="%.2f"):
    """min / median / max"""
    return " / ".join(form % (v / scale) for v in (min(values), median(values), max(values)))


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def names(tree):
    counts = {}
    for name in tree.names.values():
        counts[name] = counts.get(name, 0) + 1
    return ", ".join(("%dx %s" % (n, name)) if n > 1 else name for name, n in counts.items())


SIDES = ("shell", "reference, same windows", "reference, one window")


def settled(process, left_out, limit=30.0):
    """The program's processes and memory once it holds still: the same processes and less than
    2 % more or less memory over a second. The first load of the main window says nothing of the
    hidden windows, whose web processes may still be starting or loading on a loaded machine."""
    tree = Tree(process.pid, left_out)
    memory = tree.memory()
    end = time.monotonic() + limit
    while True:
        time.sleep(1)
        again = Tree(process.pid, left_out)
        now = again.memory()
        key = "unique" if now["unique"] and memory["unique"] else "pss"
        if (sorted(again.counted) == sorted(tree.counted)
                and abs(now[key] - memory[key]) < 0.02 * memory[key]):
            return again, dict(now, settled=True)
        if time.monotonic() > end:
            return again, dict(now, settled=False)
        tree, memory = again, now


def measure(bench, rounds, settle):
    """Rounds of the three programs back to back, in an order that turns each round."""
    starts = {"shell": (bench.shell, bench.is_runtime),
              "reference, same windows": (lambda: bench.reference(3), lambda pid: False),
              "reference, one window": (lambda: bench.reference(1), lambda pid: False)}
    samples = []
    for r in range(rounds):
        sample = {}
        for k in range(len(SIDES)):
            name = SIDES[(k + r) % len(SIDES)]
            start, left_out = starts[name]
            process, seconds, steps, cpu = start()
            time.sleep(settle)
            tree, memory = settled(process, left_out)
            sample[name] = dict(seconds=seconds, tree=tree, steps=steps, cpu=cpu, **memory)
            stop(process)
            time.sleep(1)
        samples.append(sample)
        unique = all(sample[n]["unique"] for n in SIDES)
        key = "unique" if unique else "pss"
        print("  round %d: %s shell %.1f MiB, same windows %.1f, one window %.1f (load %s)"
              % (r + 1, "pages once" if unique else "PSS", sample["shell"][key] / MIB,
                 sample[SIDES[1]][key] / MIB, sample[SIDES[2]][key] / MIB, load_average()))
        sys.stdout.flush()
    return samples


def report(samples, title):
    def column(name, key):
        return [s[name][key] for s in samples]

    def ratios(key, against):
        # Each round pairs the programs run back to back: the ratios of the rounds hold up better
        # than a ratio of medians while other work loads the machine.
        return [s["shell"][key] / s[against][key] for s in samples]

    print(title + ", min / median / max over %d rounds:" % len(samples))
    unique = all(s[n]["unique"] for s in samples for n in SIDES)
    keys = (["unique"] if unique else []) + ["pss", "rss"]
    label = {"unique": "pages once", "pss": "PSS", "rss": "RSS"}
    for key in keys:
        print("  memory (%s), MiB: %s" % (label[key], "; ".join(
            "%s %s" % (name, spread(column(name, key), MIB, "%.1f")) for name in SIDES)))
    for key in keys:
        goal = "  (goal: median <= 1.10)" if key == keys[0] else ""
        print("    %s: shell / same windows %s%s; shell / one window %s"
              % (label[key], spread(ratios(key, SIDES[1])), goal, spread(ratios(key, SIDES[2]))))
    if not unique:
        print("    (pages once needs root to read page frame numbers; PSS stands in)")
    loaded = [s for s in samples if s["shell"]["seconds"] is not None]
    if loaded:
        t_s = [s["shell"]["seconds"] for s in loaded]
        t_r = [s[SIDES[2]]["seconds"] for s in loaded]
        print("  start to first load, s: shell %s, one window %s; ratio %s (goal: median <= 1.3)%s"
              % (spread(t_s, form="%.3f"), spread(t_r, form="%.3f"),
                 spread([a / b for a, b in zip(t_s, t_r)]),
                 "" if len(loaded) == len(samples) else
                 "; %d round(s) left out, the main window revealed by its timer before its page "
                 "loaded" % (len(samples) - len(loaded))))
        steps = [(step, [s["shell"]["steps"][step] for s in loaded
                         if step in s["shell"]["steps"]]) for step in STEPS]
        print("    the shell's steps, s from exec (min / median / max): %s"
              % "; ".join("%s %s" % (step, spread(at, form="%.3f")) for step, at in steps if at))
        # What else wanted a processor meanwhile: the runtime the shell starts (the reference
        # starts none) runs beside the first load.
        print("    CPU s used by the first load (min / median / max): the shell's processes %s, "
              "the runtime's still running %s (%s processes); one-window reference %s"
              % (spread([s["shell"]["cpu"]["own"] for s in loaded]),
                 spread([s["shell"]["cpu"]["left"] for s in loaded]),
                 spread([s["shell"]["cpu"]["left_count"] for s in loaded], form="%d"),
                 spread([s[SIDES[2]]["cpu"]["own"] for s in loaded])))
    else:
        print("  start to first load: every round's main window was revealed by its timer before "
              "its page loaded")
    unsettled = sum(not s[n]["settled"] for s in samples for n in SIDES)
    if unsettled:
        print("  %d run(s) still changing after 30 s, read as they stood" % unsettled)
    last = samples[-1]
    for name in SIDES:
        print("    PSS by process, %s (last round, MiB): %s"
              % (name, ", ".join("%s %.1f" % (n, p / MIB) for n, p in last[name]["each"])))


def thread_cpu(pid):
    """CPU seconds and runs (times the thread was put on a processor) of each live thread of the
    process, by (thread id, name): the run time the scheduler counts in nanoseconds and its run
    count (schedstat), or clock ticks and no runs where that is missing."""
    found = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "stat") as f:
                text = f.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        try:
            with open(base + "schedstat") as f:
                fields = f.read().split()
            seconds, runs = int(fields[0]) / 1e9, int(fields[2])
        except (OSError, ValueError, IndexError):
            fields = text.rsplit(")", 1)[1].split()
            seconds, runs = (int(fields[11]) + int(fields[12])) / TICKS, 0
        found[(int(tid), name)] = (seconds, runs)
    return found


def process_cpu(pid):
    """The process's own CPU seconds: its live threads and those that ended (schedstat of the
    process), or clock ticks."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            return int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return cpu_seconds(pid)


def thread_split(before, after, own_before, own_after):
    """CPU seconds and runs by thread name over the window (threads of one name summed), largest
    first; threads that came and went meanwhile (the idle checks, say) under "ended or
    short-lived", their runs unknown (None)."""
    by_name = {}
    for key, (seconds, runs) in after.items():
        was_seconds, was_runs = before.get(key, (0.0, 0))
        had = by_name.get(key[1], (0.0, 0))
        by_name[key[1]] = (had[0] + seconds - was_seconds, had[1] + runs - was_runs)
    live = sum(seconds for seconds, _ in by_name.values())
    if own_before is not None and own_after is not None:
        rest = (own_after - own_before) - live
        if rest > 0.0005:
            by_name["ended or short-lived"] = (rest, None)
    return sorted(by_name.items(), key=lambda item: -item[1][0])


class SleepingThread:
    """A thread of this program that only sleeps 50 ms at a time, as the shell's microphone
    indicator does between its looks: what one such wake costs the processor on this machine at
    this load, the floor under every thread that wakes on a cadence."""

    def __init__(self):
        self.stop = threading.Event()
        self.ready = threading.Event()
        self.tid = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        self.ready.wait()

    def run(self):
        self.tid = threading.get_native_id()
        self.ready.set()
        while not self.stop.is_set():
            time.sleep(0.05)

    def read(self):
        with open("/proc/self/task/%d/schedstat" % self.tid) as f:
            fields = f.read().split()
        return int(fields[0]) / 1e9, int(fields[2])

    def end(self):
        self.stop.set()
        self.thread.join()


def heartbeat_cadence(path, seconds=2.0):
    """How often the stand-in rewrote the microphone status file: replacements per second seen by
    looking at its inode every 10 ms for `seconds` (before the idle window, not during it)."""
    seen, changes = None, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            st = os.stat(path)
            now = (st.st_ino, st.st_mtime_ns)
        except OSError:
            now = None
        if seen is not None and now != seen:
            changes += 1
        seen = now
        time.sleep(0.01)
    return changes / seconds


def idle_cpu(bench, seconds, settle):
    process, _, _, _ = bench.shell()
    try:
        time.sleep(settle)
        end = time.monotonic() + 60
        while bench.services_up() < 6 and time.monotonic() < end:
            time.sleep(0.5)
        services = bench.services_up()
        cadence = heartbeat_cadence(os.path.join(bench.data, "voice.status.json"))
        tree = Tree(process.pid, bench.is_runtime)
        pids = [process.pid] + tree.web_processes()
        polls = bench.status_polls()
        before = {pid: cpu_seconds(pid) for pid in pids}
        own = {pid: process_cpu(pid) for pid in pids}
        threads = {pid: thread_cpu(pid) for pid in pids}
        sleeper = SleepingThread()
        sleeper_before = sleeper.read()
        time.sleep(seconds)
        sleeper_after = sleeper.read()
        sleeper.end()
        after = {pid: cpu_seconds(pid) for pid in pids}
        split = {pid: thread_split(threads[pid], thread_cpu(pid), own[pid], process_cpu(pid))
                 for pid in pids}
        polls = bench.status_polls() - polls
        if process.poll() is not None:
            sys.exit("the shell ended during the idle measurement")
        used = {pid: after[pid] - before[pid] for pid in pids
                if before[pid] is not None and after[pid] is not None}
        return dict(own=used.get(process.pid, 0.0), with_web=sum(used.values()),
                    webs=len(pids) - 1, gone=len(pids) - len(used), polls=polls,
                    services=services, split=split, names={p: tree.names[p] for p in pids},
                    shell=process.pid, cadence=cadence,
                    sleeper=(sleeper_after[0] - sleeper_before[0],
                             sleeper_after[1] - sleeper_before[1]))
    finally:
        stop(process)


def print_split(idle, seconds):
    """The idle window's CPU by thread (CPU seconds / runs): the shell's threads, then each WebKit
    process's; then what a thread that only wakes every 50 ms cost meanwhile."""
    for pid, split in idle["split"].items():
        total = sum(value for _, (value, _) in split)
        shown = [(n, v) for n, v in split if v[0] >= 0.0005][:12]
        print("  %s %s (%.3f CPU s, %.2f %% of one core): %s"
              % ("shell" if pid == idle["shell"] else "  " + idle["names"][pid], pid, total,
                 100.0 * total / seconds,
                 ", ".join("%s %.3f/%s" % (name, value, "?" if runs is None else runs)
                           for name, (value, runs) in shown) or "nothing"))
    used, runs = idle["sleeper"]
    print("  a thread of the bench that only sleeps 50 ms at a time: %.3f CPU s over %d runs "
          "(%.3f ms a run, %.2f %% of one core)"
          % (used, runs, 1000.0 * used / max(runs, 1), 100.0 * used / seconds))


MODES = {
    "default": (True, "compositing as WebKit decides (how a person runs either program)"),
    "off": (False, "compositing off (WEBKIT_DISABLE_COMPOSITING_MODE=1, as the tests run)"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "dev"))
    parser.add_argument("--rounds", type=int, default=5, help="rounds per compositing mode")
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
        print("shell start benchmark: %d rounds per mode (load %s)" % (args.rounds, load_average()))
        results = []
        for mode in ([] if args.idle_only else modes):
            bench.set_compositing(MODES[mode][0])
            print(MODES[mode][1] + ":")
            results.append((mode, measure(bench, args.rounds, args.settle_seconds)))
        last = results[-1][1][-1] if results else None
        if last:
            left = last["shell"]["tree"].left
            print("counted: shell = %s (left out: the runtime's supervisor and its children, %d "
                  "process%s); same windows = %s; one window = %s"
                  % (names(last["shell"]["tree"]), len(left), "" if len(left) == 1 else "es",
                     names(last[SIDES[1]]["tree"]), names(last[SIDES[2]]["tree"])))
        for mode, samples in results:
            report(samples, MODES[mode][1])
        bench.set_compositing(MODES[modes[0]][0])
        load_before = load_average()
        idle = idle_cpu(bench, args.idle_seconds, max(args.settle_seconds, 5.0))
        print("idle CPU over %d s with the stand-in runtime running (%d of 6 services up, %d "
              "status polls answered, the microphone file rewritten %.1f times a second; %s; "
              "load %s before, %s after): shell process %.2f %% of one core (goal < 1 %%); "
              "with its %d WebKit processes %.2f %%%s"
              % (args.idle_seconds, idle["services"], idle["polls"], idle["cadence"],
                 "compositing " + ("on" if modes[0] == "default" else "off"), load_before,
                 load_average(), 100.0 * idle["own"] / args.idle_seconds, idle["webs"],
                 100.0 * idle["with_web"] / args.idle_seconds,
                 "" if not idle["gone"] else "; %d process(es) ended meanwhile" % idle["gone"]))
        print("idle CPU by thread, CPU seconds / runs over the %d s:" % args.idle_seconds)
        print_split(idle, args.idle_seconds)
        print("load at the end: %s" % load_average())
    finally:
        bench.clean()


if __name__ == "__main__":
    main()
