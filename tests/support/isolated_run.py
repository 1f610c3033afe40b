#!/usr/bin/env python3
"""Runs one test in a machine of its own: its own network with only loopback up, its own process
table, its own /tmp and, with --display, its own Xvfb.

Usage: isolated_run.py [--shared] [--display] -- COMMAND [ARG...]

The shell listens on fixed loopback ports (the wizard service's 18090, the assistant UI's 5173 and
the others, the test hosts' port), so two tests that start it, or a test and a demo, cannot share
one network. In its own network namespace each test has all of them to itself. The namespace is
made with unshare(1): directly as root; for another user inside a user namespace where the user is
root for the set-up (loopback up, /tmp mounted), and the command then runs in a nested user
namespace as that user again, with no privileges.

The command runs as the child of the namespace's first process (this script, again). When that
process ends, or when the unshare process outside it is killed (CTest's time limit), the kernel
ends every process left in the namespace: no Xvfb, bus, double or shell outlives its test. /tmp is
a private tmpfs that goes with it.

--shared runs the command without namespaces, for machines that cannot make them. The private Xvfb
stays (on a free display number). When the command ends, every process it left behind is killed
(this script adopts the orphans); when this script is killed first (CTest's time limit), a guard
process kills the command's process group, though not a process that left that group.

Tests on the fixed ports then take turns: with PELMORA_PORT_TURNS naming a lock file, --shared
waits for an exclusive lock on it before it starts anything and holds it until the command and
what it left have ended, so the tests of two suites run side by side (or of two checkouts) never
hold the ports at once. Their time limit counts from the turn: with PELMORA_TURN_LIMIT set to a
number of seconds, a command still running that long after its turn began is killed with its
process group, and the status is 124.

The exit status is the command's (128 + N when signal N ended it). With PELMORA_TEST_CPU_LOG set
to a file, a line is appended to it at the end: the processor seconds the test's processes took,
user and system, its wall seconds, its working folder and its command (tools/test-budget.sh reads
them).
"""

import ctypes
import json
import fcntl
import os
import resource
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

INSIDE = "--inside-namespace"
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

libc = ctypes.CDLL(None, use_errno=True)


def say(text):
    print("isolated_run: " + text, file=sys.stderr, flush=True)


def die_with_parent():
    """For children started outside a namespace: killed when this script dies, even by SIGKILL."""
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def back_to_user(uid, gid):
    """Runs in the command's child before exec: a nested user namespace mapping the caller's own ids
    onto the set-up's root, so the command runs as the caller, as it would outside."""
    if libc.unshare(CLONE_NEWUSER) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER)")
    for name, text in (("setgroups", "deny"), ("gid_map", "%d 0 1" % gid), ("uid_map", "%d 0 1" % uid)):
        with open("/proc/self/" + name, "w") as f:
            f.write(text)


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def private_folders():
    """/tmp, and the folder where Xvfb compiles its keymap into a file named after the display
    (every namespace's Xvfb is :0), each a tmpfs of the namespace's own."""
    # A checkout or build folder that lies in /tmp stays in sight: its top folder there is held
    # open before the tmpfs covers it and bound back onto the same path afterwards.
    kept = {}
    for path in (os.getcwd(), os.path.abspath(__file__)):
        parts = os.path.realpath(path).split(os.sep)
        if len(parts) > 2 and parts[1] == "tmp" and parts[2] not in kept:
            kept[parts[2]] = os.open("/tmp/" + parts[2], os.O_PATH | os.O_DIRECTORY)
    for folder, mode in (("/tmp", "1777"), ("/var/lib/xkb", "0755")):
        if not os.path.isdir(folder):
            continue
        # The syscall, not mount(8): inside a user namespace mount(8) refuses a caller that is
        # not uid 0 although the namespace grants the right.
        if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, ("mode=" + mode).encode()) != 0:
            say("no private %s (%s): the test uses the machine's"
                % (folder, os.strerror(ctypes.get_errno())))
            kept_fds = list(kept.values())
            kept.clear()
            for fd in kept_fds:
                os.close(fd)
    MS_BIND, MS_REC = 4096, 16384
    for name, fd in kept.items():
        target = "/tmp/" + name
        os.mkdir(target)
        if libc.mount(("/proc/self/fd/%d" % fd).encode(), target.encode(), None,
                      MS_BIND | MS_REC, None) != 0:
            say("cannot keep %s in sight (%s)" % (target, os.strerror(ctypes.get_errno())))
        os.close(fd)


def start_xvfb(shared):
    """Starts Xvfb on the first free display and returns (process, display) once it accepts
    clients."""
    read_end, write_end = os.pipe()
    log = tempfile.TemporaryFile()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=log, preexec_fn=die_with_parent if shared else None)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        number = f.readline().strip()
    if not number.isdigit():
        xvfb.kill()
        xvfb.wait()
        log.seek(0)
        say("Xvfb did not start:\n" + log.read().decode(errors="replace"))
        sys.exit(1)
    xvfb.log = log
    return xvfb, ":" + number


def report_display(xvfb):
    """Says so when the private Xvfb ended before the command did, with what it wrote: a program
    that then cannot open its display has its cause in sight."""
    if xvfb.poll() is None:
        return
    xvfb.log.seek(0)
    say("the private Xvfb ended during the test (status %d):\n%s"
        % (xvfb.returncode, xvfb.log.read().decode(errors="replace")[-2000:]))


def guard_group(pgid):
    """Forks a guard that kills the process group `pgid` once this process is gone, however it
    ended: it waits for the end of a pipe only this process holds open."""
    read_end, write_end = os.pipe()
    if os.fork() == 0:
        try:
            os.close(write_end)
            os.setsid()
            os.read(read_end, 1)
            os.killpg(pgid, signal.SIGKILL)
        except OSError:
            pass
        finally:
            os._exit(0)
    os.close(read_end)
    return write_end


def kill_descendants():
    """Kills and reaps every process below this one (orphans come to it as the subreaper)."""
    while True:
        children = {}
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    children.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(
                        int(entry))
            except OSError:
                continue
        found, todo = [], [os.getpid()]
        while todo:
            for child in children.get(todo.pop(), []):
                found.append(child)
                todo.append(child)
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            pass
        time.sleep(0.01)


TURN_ENDED = 124


def take_turn(path):
    """Waits for an exclusive lock on the lock file `path` (made when missing) and gives its
    descriptor, which holds the lock until it is closed or this process ends. The file lies where
    every user may write (/tmp): it is opened without following a link and without blocking on a
    FIFO, and only a regular file serves; a file another user made is opened to read, which is
    all a lock needs."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    while True:
        try:
            fd = os.open(path, flags)
            break
        except FileNotFoundError:
            pass
        try:
            fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o644)
            os.fchmod(fd, 0o644)
            break
        except FileExistsError:
            continue  # made by another run meanwhile
    if not stat.S_ISREG(os.fstat(fd).st_mode):
        os.close(fd)
        raise OSError("%s is not a regular file" % path)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        say("waiting for the fixed ports: another test holds %s" % path)
        fcntl.flock(fd, fcntl.LOCK_EX)
    return fd


def log_cpu(argv, started):
    path = os.environ.get("PELMORA_TEST_CPU_LOG")
    if not path:
        return
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    line = json.dumps({"user": round(used.ru_utime, 2), "system": round(used.ru_stime, 2),
                       "wall": round(time.monotonic() - started, 2), "cwd": os.getcwd(),
                       "command": argv})
    with open(path, "a") as f:
        f.write(line + "\n")


def run(argv, display, shared, as_user):
    env = dict(os.environ)
    turns = env.pop("PELMORA_PORT_TURNS", "")
    limit = env.pop("PELMORA_TURN_LIMIT", "")
    if shared and turns:
        try:
            take_turn(turns)  # its lock is held until this process ends
        except OSError as e:
            say("cannot take a turn on the fixed ports: %s" % e)
            return 1
    started = time.monotonic()
    helpers = []
    if shared:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    if display:
        xvfb, env["DISPLAY"] = start_xvfb(shared)
        helpers.append(xvfb)
    preexec = None
    if as_user is not None:
        def preexec():
            back_to_user(*as_user)
    child = subprocess.Popen(argv, env=env, start_new_session=shared, preexec_fn=preexec)

    def forward(signum, _frame):
        try:
            child.send_signal(signum)
        except ProcessLookupError:
            pass

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)

    status = None
    if shared:
        guard_group(child.pid)
        try:
            status = child.wait(float(limit) if turns and limit else None)
        except subprocess.TimeoutExpired:
            say("the test still ran %s s after its turn began: ended" % limit)
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()
            status = TURN_ENDED
        for helper in helpers:
            report_display(helper)  # before what the command left goes, and the Xvfb with it
        kill_descendants()
    else:
        # The namespace's first process adopts every orphan: reap them all until the command ends.
        while status is None:
            try:
                pid, raw = os.wait()
            except ChildProcessError:
                break
            if pid == child.pid:
                status = os.waitstatus_to_exitcode(raw)
            for helper in helpers:
                if pid == helper.pid:
                    helper.returncode = os.waitstatus_to_exitcode(raw)
        for helper in helpers:
            report_display(helper)
    for helper in helpers:
        helper.kill()
        helper.wait()
    if status is None:
        status = 1
    log_cpu(argv, started)
    return 128 - status if status < 0 else status


def namespace_argv(rest):
    argv = ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    inside = [INSIDE]
    if os.geteuid() != 0:
        argv.append("--map-root-user")
        inside.append("%d:%d" % (os.geteuid(), os.getegid()))
    return argv + [sys.executable, os.path.abspath(__file__)] + inside + rest


def main():
    args = sys.argv[1:]
    inside = args[:1] == [INSIDE]
    as_user = None
    if inside:
        args = args[1:]
        if args and ":" in args[0]:
            as_user = tuple(int(n) for n in args.pop(0).split(":"))
    shared = display = False
    while args and args[0] != "--":
        flag = args.pop(0)
        if flag == "--shared":
            shared = True
        elif flag == "--display":
            display = True
        else:
            say("unknown option " + flag)
            return 2
    command = args[1:]
    if not command:
        say("usage: isolated_run.py [--shared] [--display] -- COMMAND [ARG...]")
        return 2
    if not shared and not inside:
        flags = sys.argv[1:sys.argv.index("--")]
        try:
            os.execvp("unshare", namespace_argv(flags + ["--"] + command))
        except OSError as e:
            say("cannot run unshare: %s" % e)
            return 1
    if inside:
        loopback_up()
        private_folders()
    return run(command, display, shared, as_user)


if __name__ == "__main__":
    sys.exit(main())
