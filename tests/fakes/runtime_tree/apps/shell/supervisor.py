"""Fake runtime supervisor, run as "python3 -m apps.shell.supervisor --root <root> <words...>".

Python 3 standard library only. It stands in for the runtime's real supervisor and for the fake
"runtime/node/bin/node" and "runtime/llama/llama-server" programs (see program_main).

Control file "<state>/fake-control.json" (read at every call; missing means defaults): an object
whose keys name commands. The entry for a call is looked up by the command words joined with single
spaces ("stop --service voice-wake"), then by the first word ("stop"); the program fakes use "node"
and "llama-server". Each entry may hold:
  "stdout": text printed on standard output   "stdout_bytes": that many "x" printed after it
  "stdout_hex": raw bytes (hexadecimal) printed after those
  "stderr": text printed on standard error    "exit": exit status (default 0)
  "delay": seconds to sleep before printing   "lifetime": seconds "run" lives at most
  "tree": processes started first, each {"own_group": bool, "ignore_term": bool,
          "lifetime": seconds (default 30), "hold_stdout": bool, "children": [...]}
  "stop_tree": for "stop": kill the runs and tree processes in the log (default true)
  "sequence": a list of such entries: the nth call with the same words uses the nth (the last one
          for every later call), its members over the entry's own

Call log "<state>/fake-calls.jsonl": one JSON object a line, appended with one write each, every
one with "time" (when it was written, seconds since the epoch):
  {"event": "call", "program", "words", "argv", "root" (the --root value), "cwd", "pid", "ppid", "pgid", "env",
   "interpreter", "stdin", "stdin_eof", "stdin_rest"}
  {"event": "node", "pid", "ppid", "pgid", "depth"}    a process of a "tree"
  {"event": "exit", "pid", "reason"}                   "run" leaving
  {"event": "standin", "pid"}                          "run" has had the stand-in's services started
"env" holds the variables whose names matter to the shell's scrub and additions (see RELEVANT).

<state> is the root itself, except for a tree that carries the file "fake-state-beside" at its root
(an installed runtime, whose every file the shell verifies): there it is the folder "<root>.fake-state"
beside the root, made at the first call.

A tree that carries "standin/standin_runtime.py" runs the stand-in runtime (see that file): "run"
brings its services up and keeps them up, "status" reports them unless its entry gives "stdout", and
"stop" ends them ("--service NAME": that one) unless its entry fails or says "stop_services": false.
"""

import json
import os
import select
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True

CONTROL = "fake-control.json"
LOG = "fake-calls.jsonl"
BESIDE = "fake-state-beside"
RELEVANT = (b"PELMORA_", b"PYTHON", b"NODE_", b"DYLD_", b"LD_", b"OPENSSL_", b"COR_", b"CORECLR_")

DEFAULT_STATUS = {
    "services": {
        "accounts-ui": {"healthy": True, "running": True, "pid": 0},
        "assistant-ui": {"healthy": True, "running": True, "pid": 0},
        "control-center": {"healthy": True, "running": True, "pid": 0},
        "ui-gateway": {"healthy": True, "running": True, "pid": 0},
        "voice-wake": {"healthy": True, "running": True, "optional": True, "pid": 0},
    },
    "all_healthy": True,
}
DEFAULT_STDOUT = {
    "status": json.dumps(DEFAULT_STATUS) + "\n",
    "node": "v20.11.1\n",
    "llama-server": "version: 1 (fake)\n",
}


def standin(root):
    """The stand-in runtime's module when the tree carries it, else None."""
    here = os.path.join(root, "standin")
    if not os.path.isfile(os.path.join(here, "standin_runtime.py")):
        return None
    if here not in sys.path:
        sys.path.insert(0, here)
    import standin_runtime
    return standin_runtime


def standin_runtime_for(root, shell_pid=0):
    module = standin(root)
    if module is None:
        return None
    voice_file = os.environ.get("PELMORA_VOICE_ENABLED_FILE", "")
    data = os.environ.get("PELMORA_DATA_DIR") or (os.path.dirname(voice_file) if voice_file else "")
    return module.Runtime(state_dir(root), data, shell_pid)


def find_root(start):
    here = os.path.dirname(os.path.realpath(start))
    while True:
        if os.path.isfile(os.path.join(here, "apps", "shell", "supervisor.py")):
            return here
        parent = os.path.dirname(here)
        if parent == here:
            return None
        here = parent


def state_dir(root):
    if not os.path.isfile(os.path.join(root, BESIDE)):
        return root
    state = root.rstrip("/") + ".fake-state"
    os.makedirs(state, exist_ok=True)
    return state


def append_log(root, record):
    record = dict(record, time=time.time())
    line = (json.dumps(record, sort_keys=True) + "\n").encode()
    fd = os.open(os.path.join(state_dir(root), LOG), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def read_control(root):
    try:
        with open(os.path.join(state_dir(root), CONTROL), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def entry_for(control, words):
    for key in (" ".join(words), words[0] if words else ""):
        if key in control:
            return control[key]
    return {}


def sequenced(root, words, entry):
    """The entry for this call when it holds a "sequence" (the call itself is already logged)."""
    steps = entry.get("sequence")
    if not steps:
        return entry
    try:
        with open(os.path.join(state_dir(root), LOG), encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except (OSError, ValueError):
        records = []
    nth = sum(1 for r in records if r.get("event") == "call" and r.get("program") == "supervisor"
              and r.get("words") == words)
    merged = {k: v for k, v in entry.items() if k != "sequence"}
    merged.update(steps[min(max(nth, 1), len(steps)) - 1])
    return merged


def relevant_env():
    out = {}
    for name, value in os.environb.items():
        if name.upper().startswith(RELEVANT) or b"FAKE" in name.upper():
            out[name.decode("utf-8", "backslashreplace")] = value.decode("utf-8", "backslashreplace")
    return out


def read_stdin_line():
    """The first line of standard input, and whether the input then ended within 5 seconds."""
    line = sys.stdin.buffer.readline()
    rest = b""
    eof = False
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sys.stdin.buffer], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(sys.stdin.fileno(), 65536)
        if not chunk:
            eof = True
            break
        rest += chunk
    return line.decode("utf-8", "backslashreplace"), eof, rest.decode("utf-8", "backslashreplace")


def start_tree(nodes, depth=1):
    started = []
    for node in nodes or []:
        spec = json.dumps({"node": node, "depth": depth})
        hold = node.get("hold_stdout", False)
        kwargs = {}
        if node.get("own_group"):
            kwargs["process_group"] = 0
        started.append(subprocess.Popen(
            [sys.executable, os.path.realpath(__file__), "--tree-node", spec],
            stdin=subprocess.DEVNULL,
            stdout=None if hold else subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            close_fds=not hold,
            **kwargs))
    return started


def tree_node_main(spec_text):
    spec = json.loads(spec_text)
    node = spec["node"]
    # Set either way: an ignored SIGTERM would otherwise pass from a parent node to its children.
    signal.signal(signal.SIGTERM, signal.SIG_IGN if node.get("ignore_term") else signal.SIG_DFL)
    root = find_root(__file__)
    append_log(root, {"event": "node", "pid": os.getpid(), "ppid": os.getppid(),
                      "pgid": os.getpgid(0), "depth": spec["depth"]})
    children = start_tree(node.get("children"), spec["depth"] + 1)
    end = time.monotonic() + float(node.get("lifetime", 30))
    while time.monotonic() < end:
        for child in children:
            child.poll()
        time.sleep(0.05)
    return 0


def emit(entry, default_stdout):
    time.sleep(float(entry.get("delay", 0)))
    out = entry.get("stdout", default_stdout)
    out_bytes = (out.encode() + b"x" * int(entry.get("stdout_bytes", 0))
                 + bytes.fromhex(entry.get("stdout_hex", "")))
    sys.stdout.buffer.write(out_bytes)
    sys.stdout.buffer.flush()
    if entry.get("stderr"):
        sys.stderr.write(entry["stderr"])
        sys.stderr.flush()


def alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except PermissionError:
        return True
    except OSError:
        return False


def is_fake(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read()
    except OSError:
        return False
    return b"apps.shell.supervisor" in cmd or b"--tree-node" in cmd


def stop_everything(root, own_pid):
    try:
        with open(os.path.join(state_dir(root), LOG), encoding="utf-8") as f:
            records = [json.loads(line) for line in f if line.strip()]
    except OSError:
        records = []
    pids = {r["pid"] for r in records
            if r.get("event") == "node" or (r.get("event") == "call" and r.get("words", [""])[:1] == ["run"])}
    for pid in sorted(pids):
        if pid > 0 and pid != own_pid and is_fake(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


def run_main(root, args, entry, stdin_line):
    parent = None
    if "--parent-pid" in args:
        i = args.index("--parent-pid")
        if i + 1 < len(args):
            parent = int(args[i + 1])
    children = start_tree(entry.get("tree"))
    services = standin_runtime_for(root, parent or 0)
    if services is not None:
        services.begin(stdin_line)
        append_log(root, {"event": "standin", "pid": os.getpid()})
    emit(entry, "")
    lifetime = entry.get("lifetime")
    end = time.monotonic() + (float(lifetime) if lifetime is not None else 600)
    reason = "lifetime"
    while time.monotonic() < end:
        if parent is not None and not alive(parent):
            reason = "parent-gone"
            break
        for child in children:
            child.poll()
        if services is not None:
            services.keep_up()
        time.sleep(0.1)
    if services is not None and reason == "parent-gone":
        services.stop_children()  # a shell that has gone leaves nothing running behind it
    append_log(root, {"event": "exit", "pid": os.getpid(), "reason": reason})
    return int(entry.get("exit", 0))


def supervisor_main(argv):
    args = list(argv)
    root_arg = None
    words = args
    if "--root" in args and args.index("--root") + 1 < len(args):
        i = args.index("--root")
        root_arg = args[i + 1]
        words = args[:i] + args[i + 2:]
    root = find_root(__file__)
    stdin_line = stdin_eof = stdin_rest = None
    if "--wizard-secret-stdin" in words:
        stdin_line, stdin_eof, stdin_rest = read_stdin_line()
    append_log(root, {
        "event": "call", "program": "supervisor", "words": words, "argv": args, "root": root_arg,
        "cwd": os.getcwd(), "pid": os.getpid(), "ppid": os.getppid(), "pgid": os.getpgid(0),
        "env": relevant_env(),
        "interpreter": "runtime" if os.environ.get("FAKE_RUNTIME_PYTHON") == "1" else "path",
        "stdin": stdin_line, "stdin_eof": stdin_eof, "stdin_rest": stdin_rest,
    })
    control = read_control(root)
    entry = sequenced(root, words, entry_for(control, words))
    command = words[0] if words else ""
    if command == "run":
        return run_main(root, words, entry, stdin_line)
    start_tree(entry.get("tree"))
    default_stdout = DEFAULT_STDOUT.get(command, "")
    services = standin_runtime_for(root)
    if services is not None and command == "status" and "stdout" not in entry:
        default_stdout = json.dumps(services.status()) + "\n"
    if command == "stop" and int(entry.get("exit", 0)) == 0:
        if services is not None and entry.get("stop_services", True):
            named = words[words.index("--service") + 1] if "--service" in words[:-1] else None
            services.stop(named)
        if entry.get("stop_tree", True):
            stop_everything(root, os.getpid())
    emit(entry, default_stdout)
    return int(entry.get("exit", 0))


def program_main(name):
    """The fake "node" and "llama-server": log the call, answer as the control file says."""
    root = find_root(sys.argv[0])
    append_log(root, {"event": "call", "program": name, "words": sys.argv[1:], "argv": sys.argv[1:],
                      "cwd": os.getcwd(), "pid": os.getpid(), "ppid": os.getppid(),
                      "pgid": os.getpgid(0), "env": relevant_env()})
    entry = read_control(root).get(name, {})
    emit(entry, DEFAULT_STDOUT[name] if sys.argv[1:] == ["--version"] else "")
    sys.exit(int(entry.get("exit", 0)))


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "--tree-node":
        sys.exit(tree_node_main(sys.argv[2]))
    sys.exit(supervisor_main(sys.argv[1:]))
