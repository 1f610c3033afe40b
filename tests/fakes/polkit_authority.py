#!/usr/bin/python3
"""The polkit authority double on a system bus of its own, for the shell's owner authentication.

Usage: polkit_authority.py [--policy FILE]...

Starts a private system bus (dbus-daemon with a configuration of its own, its socket in a fresh
temporary folder) and on it python-dbusmock's polkitd template, grown by
polkit_authority_template.py beside this file, which knows the actions declared in the given
.policy files (read as polkitd reads them: id, texts, vendor, icon, defaults, annotations). Runs
on Debian's python3, which has python3-dbus and python3-dbusmock.

Prints "address <the bus address>" once the authority owns its name, for DBUS_SYSTEM_BUS_ADDRESS,
then answers one line per command on standard input:
  allow         the person passes the prompt ("ok")
  deny          the person dismisses the prompt, the start ("ok")
  hold          the person leaves the prompt open: checks that allow user interaction wait
                until released or cancelled ("ok")
  silent        the authority never answers: every check waits so ("ok")
  no-agent      the session has no authentication agent: a check that allows user interaction
                is answered at once with the challenge, nobody asked ("ok"); "agent" undoes it
  release       stops holding and answers the held checks as now decided ("ok")
  held          how many checks wait (a number)
  down          the authority leaves the bus, as when polkitd ends ("ok")
  up            it comes back, with the same actions and answers ("ok")
  calls         the authority's method calls so far, as one JSON array of
                {"method", "args"} (a subject is [kind, {detail: value}])
Ends, with the bus and the authority, when standard input closes.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

import dbus

HERE = os.path.dirname(os.path.realpath(__file__))
TEMPLATE = os.path.join(HERE, "polkit_authority_template.py")
NAME = "org.freedesktop.PolicyKit1"
PATH = "/org/freedesktop/PolicyKit1/Authority"
MOCK = "org.freedesktop.DBus.Mock"
# The authority's own methods, as against the mock's controls (which the call log holds too).
AUTHORITY_METHODS = ("CheckAuthorization", "CancelCheckAuthorization", "EnumerateActions")

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""

# polkitd's words for an action's defaults, as PolkitImplicitAuthorization values.
IMPLICIT = {"no": 0, "auth_self": 1, "auth_admin": 2, "auth_self_keep": 3, "auth_admin_keep": 4,
            "yes": 5}


def actions_of(path):
    """The actions of one .policy file, as EnumerateActions entries."""
    root = ElementTree.parse(path).getroot()
    vendor = root.findtext("vendor", "")
    vendor_url = root.findtext("vendor_url", "")
    icon = root.findtext("icon_name", "")
    found = []
    for action in root.findall("action"):
        defaults = action.find("defaults")

        def implicit(word):
            text = defaults.findtext(word) if defaults is not None else None
            return IMPLICIT[text.strip()] if text else 0
        annotations = {a.get("key"): (a.text or "") for a in action.findall("annotate")}
        found.append([action.get("id"), action.findtext("description", ""),
                      action.findtext("message", ""), action.findtext("vendor", vendor),
                      action.findtext("vendor_url", vendor_url),
                      action.findtext("icon_name", icon), implicit("allow_any"),
                      implicit("allow_inactive"), implicit("allow_active"), annotations])
    return found


def plain(value):
    """D-Bus values as JSON."""
    if isinstance(value, (dbus.Struct, tuple, list, dbus.Array)):
        return [plain(v) for v in value]
    if isinstance(value, (dict, dbus.Dictionary)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, float):
        return float(value)
    return str(value)


class Authority:
    def __init__(self, actions):
        self.folder = tempfile.mkdtemp(prefix="polkit-double-")
        config = os.path.join(self.folder, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(socket=os.path.join(self.folder, "system_bus_socket")))
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
             "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            raise SystemExit("polkit_authority: the bus did not start")
        self.bus = dbus.bus.BusConnection(self.address)
        self.actions = actions
        self.allowed = []
        self.holding = False  # prompts
        self.silent = False
        self.no_agent = False
        self.mock = None
        self.calls = []  # of authorities that went down
        self.up()

    def control(self):
        return dbus.Interface(self.bus.get_object(NAME, PATH), MOCK)

    def up(self):
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        self.mock = subprocess.Popen(
            [sys.executable, "-m", "dbusmock", "--system", "--template", TEMPLATE,
             "--parameters", json.dumps({"actions": self.actions})],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while not self.bus.name_has_owner(NAME):
            if self.mock.poll() is not None or time.monotonic() > end:
                raise SystemExit("polkit_authority: the authority did not come up")
            time.sleep(0.02)
        self.control().SetAllowed(self.allowed)
        self.control().HoldPrompts(self.holding)
        self.control().SimulateHang(self.silent)
        self.control().NoAgent(self.no_agent)

    def down(self):
        self.calls += self.own_calls()
        self.mock.terminate()
        self.mock.wait()
        self.mock = None
        while self.bus.name_has_owner(NAME):
            time.sleep(0.02)

    def own_calls(self):
        if self.mock is None:
            return []
        return [{"method": str(name), "args": plain(args)}
                for _, name, args in self.control().GetCalls() if name in AUTHORITY_METHODS]

    def command(self, word):
        if word in ("allow", "deny"):
            self.allowed = [a[0] for a in self.actions] if word == "allow" else []
            self.control().SetAllowed(self.allowed)
        elif word == "hold":
            self.holding = True
            self.control().HoldPrompts(True)
        elif word in ("no-agent", "agent"):
            self.no_agent = word == "no-agent"
            self.control().NoAgent(self.no_agent)
        elif word == "silent":
            self.silent = True
            self.control().SimulateHang(True)
        elif word == "release":
            self.holding = self.silent = False
            self.control().HoldPrompts(False)
            self.control().SimulateHang(False)
            self.control().ReleaseHangingCalls()
        elif word == "held":
            return str(int(self.control().CountHeldChecks()))
        elif word == "down":
            self.down()
        elif word == "up":
            self.up()
        elif word == "calls":
            return json.dumps(self.calls + self.own_calls())
        else:
            return "error: unknown command " + word
        return "ok"

    def end(self):
        if self.mock is not None:
            self.mock.terminate()
            self.mock.wait()
        self.daemon.terminate()
        self.daemon.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--policy", action="append", default=[])
    args = parser.parse_args()
    actions = [a for path in args.policy for a in actions_of(path)]
    # Ended by a signal as by the end of its input: the bus stops and its folder goes.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    authority = Authority(actions)
    try:
        print("address " + authority.address, flush=True)
        for line in sys.stdin:
            if line.strip():
                print(authority.command(line.strip()), flush=True)
    finally:
        authority.end()


if __name__ == "__main__":
    main()
