#!/usr/bin/env python3
"""Lays out a fake runtime tree in a folder (Python 3 standard library only).

    python3 fake_runtime.py ROOT [--no-python] [--no-node] [--no-llama] [--bundle] [--control JSON]
                            [--state-beside] [--standin]

or, from Python, lay_out(root, python=True, node=True, llama=True, bundle=False, control=None,
state_beside=False, standin=False).

The tree:
  apps/shell/supervisor.py      the fake supervisor, run as module "apps.shell.supervisor"
  runtime/python/bin/python3    a wrapper that runs this machine's Python 3 (marks the call
                                 with FAKE_RUNTIME_PYTHON=1 so the log shows which interpreter ran)
  runtime/node/bin/node         answers "--version"
  runtime/llama/llama-server    answers "--version"
  bundle.json                   only with --bundle
  fake-control.json             only with --control
  fake-state-beside             only with --state-beside: the control file and the call log live in
                                "<ROOT>.fake-state" beside the tree, which then stays as laid out
  standin/                      only with --standin: the stand-in runtime (standin_runtime.py and
                                the wizard-service double it runs), brought up by "run"
The call log "fake-calls.jsonl" appears at the root (or in "<ROOT>.fake-state") with the first
call; see supervisor.py for both file formats.
"""

import argparse
import json
import os
import shutil
import stat
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
TEMPLATE = os.path.join(HERE, "runtime_tree")
STANDIN_FILES = ("standin_runtime.py", "wizard_service.py", "loopback_gate.py")

PROGRAM_STUB = """#!{python}
import os, sys
sys.dont_write_bytecode = True
here = os.path.dirname(os.path.realpath(__file__))
while not os.path.isfile(os.path.join(here, "apps", "shell", "supervisor.py")):
    here = os.path.dirname(here)
sys.path.insert(0, here)
from apps.shell.supervisor import program_main
program_main({name!r})
"""


def _write(path, text, executable=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    if executable:
        mode = os.stat(path).st_mode
        os.chmod(path, mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def lay_out(root, python=True, node=True, llama=True, bundle=False, control=None,
            state_beside=False, standin=False):
    root = os.path.abspath(root)
    os.makedirs(root, exist_ok=True)
    shutil.copytree(os.path.join(TEMPLATE, "apps"), os.path.join(root, "apps"), dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    interpreter = os.path.realpath(sys.executable)
    if python:
        _write(os.path.join(root, "runtime", "python", "bin", "python3"),
               '#!/bin/sh\nFAKE_RUNTIME_PYTHON=1 exec "%s" "$@"\n' % interpreter, executable=True)
    if node:
        _write(os.path.join(root, "runtime", "node", "bin", "node"),
               PROGRAM_STUB.format(python=interpreter, name="node"), executable=True)
    if llama:
        _write(os.path.join(root, "runtime", "llama", "llama-server"),
               PROGRAM_STUB.format(python=interpreter, name="llama-server"), executable=True)
    if bundle:
        _write(os.path.join(root, "bundle.json"), json.dumps({"name": "fake-runtime"}) + "\n")
    if state_beside:
        _write(os.path.join(root, "fake-state-beside"), "")
    if standin:
        os.makedirs(os.path.join(root, "standin"), exist_ok=True)
        for name in STANDIN_FILES:
            shutil.copyfile(os.path.join(HERE, name), os.path.join(root, "standin", name))
    if control is not None:
        state = root + ".fake-state" if state_beside else root
        _write(os.path.join(state, "fake-control.json"), json.dumps(control) + "\n")
    return root


def main(argv):
    parser = argparse.ArgumentParser(description="Lay out a fake runtime tree.")
    parser.add_argument("root")
    parser.add_argument("--no-python", action="store_true")
    parser.add_argument("--no-node", action="store_true")
    parser.add_argument("--no-llama", action="store_true")
    parser.add_argument("--bundle", action="store_true")
    parser.add_argument("--control", help="the control file's JSON text")
    parser.add_argument("--state-beside", action="store_true")
    parser.add_argument("--standin", action="store_true")
    a = parser.parse_args(argv)
    lay_out(a.root, python=not a.no_python, node=not a.no_node, llama=not a.no_llama,
            bundle=a.bundle, control=json.loads(a.control) if a.control else None,
            state_beside=a.state_beside, standin=a.standin)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
