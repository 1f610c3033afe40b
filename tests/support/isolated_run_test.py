#!/usr/bin/env python3
"""isolated_run.py, the machine of its own every window, page and end-to-end test runs in: a port
taken on the machine is free inside, and whether the run ends, is killed as CTest kills a test at
its time limit, or runs without namespaces, nothing the test started is left running."""

import ast
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

RUN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "isolated_run.py")
FIXED_PORT = 18090
# The runs made here are not tests of the suite: keep them out of its processor log.
os.environ.pop("PELMORA_TEST_CPU_LOG", None)


def namespaces_work():
    return subprocess.run([sys.executable, RUN, "--", "true"], capture_output=True).returncode == 0


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not reaped it yet.
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] != "Z"


def wait_until(what, check, limit=30):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class IsolatedRun(unittest.TestCase):
    def setUp(self):
        # Outside /tmp, which each namespace has of its own: where CTest runs the test.
        self.dir = tempfile.mkdtemp(prefix="isolated-run-", dir=os.getcwd())
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])

    def start(self, flags, script, leave_group=True):
        """Starts a test that leaves a sleeper behind (and one in a session of its own), then runs
        `script`; returns once both sleepers run."""
        marker = os.path.join(self.dir, "started")
        body = "sleep 300 & %s echo > %s; %s" % (
            "setsid sleep 300 &" if leave_group else "", marker, script)
        run = subprocess.Popen([sys.executable, RUN] + flags + ["--", "sh", "-c", body],
                               stdout=subprocess.DEVNULL)
        wait_until("the test's processes", lambda: os.path.exists(marker))
        return run

    def descendants(self, root):
        """Every process below `root`, as the machine sees them."""
        children = {}
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except OSError:
                    continue
                children.setdefault(ppid, []).append(int(pid))
        found, todo = [], [root]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        return found

    def test_inside_a_namespace_the_fixed_ports_loopback_and_tmp_are_its_own(self):
        if not namespaces_work():
            self.skipTest("this machine makes no namespaces")
        taken = socket.socket()
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            taken.bind(("127.0.0.1", FIXED_PORT))
        except OSError:
            taken.close()
            taken = None  # held by someone else already: the point stands
        try:
            probe = ("import socket, os\n"
                     "s = socket.socket(); s.bind(('127.0.0.1', %d)); s.listen()\n"
                     "c = socket.create_connection(('127.0.0.1', %d)); print('bound')\n"
                     "print(sorted(name for _, name in socket.if_nameindex()))\n"
                     "print(os.listdir('/tmp'))\n" % (FIXED_PORT, FIXED_PORT))
            out = subprocess.run([sys.executable, RUN, "--display", "--", sys.executable, "-c",
                                  probe], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(out.stdout.split("\n")[:2], ["bound", "['lo']"])
            # Only the private Xvfb's socket folder is in the private /tmp, and the top folder of a
            # checkout that lies in /tmp, kept in sight.
            expected = [".X11-unix"]
            parts = os.path.realpath(__file__).split(os.sep)
            if parts[1] == "tmp":
                expected.append(parts[2])
            self.assertEqual(sorted(ast.literal_eval(out.stdout.split("\n")[2])), sorted(expected))
        finally:
            if taken:
                taken.close()

    def test_nothing_outlives_a_test_killed_at_its_time_limit(self):
        cases = [("in a namespace", [])] if namespaces_work() else []
        cases.append(("without namespaces", ["--shared"]))
        for name, flags in cases:
            with self.subTest(name):
                os.makedirs(self.dir, exist_ok=True)
                # Without namespaces the guard reaches the test's process group only.
                run = self.start(flags + ["--display"], "sleep 300", leave_group=not flags)
                started = self.descendants(run.pid)
                self.assertTrue(any("Xvfb" in open("/proc/%d/cmdline" % p).read()
                                    for p in started if os.path.exists("/proc/%d" % p)),
                                "no private Xvfb")
                run.kill()  # as CTest does at a test's time limit
                run.wait()
                wait_until("every process of the test to end",
                           lambda: not any(alive(p) for p in started))
                subprocess.run(["rm", "-rf", self.dir])

    def test_the_commands_status_comes_back_and_its_leftovers_end_with_it(self):
        cases = [("in a namespace", [])] if namespaces_work() else []
        cases.append(("without namespaces", ["--shared"]))
        for name, flags in cases:
            with self.subTest(name):
                os.makedirs(self.dir, exist_ok=True)
                run = self.start(flags, "sleep 0.5; exit 7")
                started = self.descendants(run.pid)
                self.assertEqual(run.wait(timeout=60), 7)
                wait_until("the processes the test left to end",
                           lambda: not any(alive(p) for p in started))
                subprocess.run(["rm", "-rf", self.dir])

    def test_without_namespaces_tests_on_the_fixed_ports_take_turns_timed_from_their_turn(self):
        turns = os.path.join(self.dir, "turns.lock")
        log = os.path.join(self.dir, "log")
        release = os.path.join(self.dir, "release")

        def lines():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        def said(name):
            with open(os.path.join(self.dir, name + ".err")) as f:
                return f.read()

        def test(name, script, limit=None):
            """A test on the fixed ports, as CTest starts it without namespaces."""
            env = dict(os.environ, PELMORA_PORT_TURNS=turns)
            if limit is not None:
                env["PELMORA_TURN_LIMIT"] = str(limit)
            body = "echo %s begins >> %s; %s; echo %s ends >> %s" % (name, log, script, name, log)
            with open(os.path.join(self.dir, name + ".err"), "w") as err:
                return subprocess.Popen([sys.executable, RUN, "--shared", "--", "sh", "-c", body],
                                        env=env, stdout=subprocess.DEVNULL, stderr=err)

        held = "while [ ! -e %s ]; do sleep 0.05; done" % release
        first = test("first", held)
        wait_until("the first test's turn", lambda: lines() == ["first begins"])
        second = test("second", "true")
        wait_until("the second test waiting", lambda: "waiting for the fixed ports" in said("second"))
        self.assertEqual(lines(), ["first begins"])
        open(release, "w").close()
        self.assertEqual([first.wait(timeout=60), second.wait(timeout=60)], [0, 0])
        self.assertEqual(lines(), ["first begins", "first ends", "second begins", "second ends"])

        # A test whose wait was longer than its limit still runs, and ends once its limit is over.
        os.remove(release)
        os.remove(log)
        holder = test("holder", held)
        wait_until("the holder's turn", lambda: lines() == ["holder begins"])
        late = test("late", "sleep 300", limit=1)
        wait_until("the late test waiting", lambda: "waiting for the fixed ports" in said("late"))
        time.sleep(1.5)  # the whole of the late test's limit and more, spent waiting for its turn
        open(release, "w").close()
        self.assertEqual([holder.wait(timeout=60), late.wait(timeout=60)], [0, 124])
        self.assertEqual(lines(), ["holder begins", "holder ends", "late begins"])
        self.assertIn("the test still ran 1 s after its turn began: ended", said("late"))

        # A lock file that is no regular file is refused at once, whatever it is.
        os.remove(turns)
        os.mkfifo(turns)
        run = test("fifo", "true")
        self.assertEqual(run.wait(timeout=60), 1)
        self.assertIn("is not a regular file", said("fifo"))
        self.assertNotIn("fifo begins", lines())


if __name__ == "__main__":
    unittest.main()
