"""python-dbusmock's polkitd template, grown by what a client of the authority meets on a real
system and the stock template leaves out: the actions of installed .policy files, the answers that
an action's defaults give, and the cancellation of a check.

Loaded by polkit_authority.py (dbusmock's --template with this file's path); its parameter
"actions" lists the installed actions, each as the ten fields of an EnumerateActions entry (id,
description, message, vendor, vendor URL, icon, the implicit authorisations for any, inactive
and active sessions, annotations).

Every check comes from a subject in an active local session, so the action's "allow_active"
decides:
  - yes (5): authorised; no (0): not authorised and no challenge;
  - one of the auth_* kinds (1 to 4): without user interaction the answer is a challenge (the
    subject could authenticate); with it, the agent asks the person, who passes when the action
    is allowed (the stock template's SetAllowed or AllowUnknown) and else dismisses the prompt.
    Without an agent in the session (NoAgent) nobody is asked: polkitd answers the challenge
    again, at once, as it does without user interaction.
An action that is not installed is an error, as polkitd answers. The stock controls hold checks
(SimulateHang, SimulateHangActions), and HoldPrompts holds those that allow user interaction (a
prompt the person leaves open), until ReleaseHangingCalls, which answers them as decided at that
moment; CancelCheckAuthorization ends a held check with polkitd's "Cancelled" error. Every
method call is in the mock's call log (GetMethodCalls).
"""

import dbus

from dbusmock.templates.polkitd import *  # noqa: F401,F403 (the stock methods, names and controls)
from dbusmock.templates import polkitd as stock

ALLOW_USER_INTERACTION = 1
AUTHORIZED = 5
NOT_AUTHORIZED = 0
ERROR = "org.freedesktop.PolicyKit1.Error."


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.actions = {str(a[0]): a for a in parameters.get("actions", [])}
    mock.held = []  # (cancellation id, action id, flags, ok_cb, err_cb)
    mock.hold_prompts = False
    mock.no_agent = False


def prompts(mock, action_id, flags):
    """Whether the check has the agent ask the person."""
    implicit = int(mock.actions[action_id][8]) if action_id in mock.actions else None
    return (bool(flags & ALLOW_USER_INTERACTION) and not mock.no_agent
            and implicit not in (AUTHORIZED, NOT_AUTHORIZED))


def decide(mock, action_id, flags):
    implicit = int(mock.actions[action_id][8]) if action_id in mock.actions else None
    if (mock.no_agent and flags & ALLOW_USER_INTERACTION
            and implicit not in (None, AUTHORIZED, NOT_AUTHORIZED)):
        return (False, True, {})
    if action_id in mock.allowed or mock.allow_unknown:
        return (True, False, {})
    implicit = int(mock.actions[action_id][8])
    if implicit == AUTHORIZED:
        return (True, False, {})
    if implicit == NOT_AUTHORIZED:
        return (False, False, {})
    if flags & ALLOW_USER_INTERACTION:
        return (False, False, {"polkit.dismissed": "true"})
    return (False, True, {})


@dbus.service.method(stock.MAIN_IFACE, in_signature="(sa{sv})sa{ss}us", out_signature="(bba{ss})",
                     async_callbacks=("ok_cb", "err_cb"))
def CheckAuthorization(self, _subject, action_id, _details, flags, cancellation_id, ok_cb, err_cb):
    action_id = str(action_id)
    if action_id not in self.actions and not self.allow_unknown:
        err_cb(dbus.exceptions.DBusException("Action %s is not registered" % action_id,
                                             name=ERROR + "Failed"))
        return
    prompt = prompts(self, action_id, int(flags))
    if self.simulate_hang or action_id in self.hanging_actions or (self.hold_prompts and prompt):
        self.held.append((str(cancellation_id), action_id, int(flags), ok_cb, err_cb))
        return
    ok_cb(decide(self, action_id, int(flags)))


@dbus.service.method(stock.MAIN_IFACE, in_signature="s", out_signature="")
def CancelCheckAuthorization(self, cancellation_id):
    for entry in self.held:
        if entry[0] == cancellation_id:
            self.held.remove(entry)
            entry[4](dbus.exceptions.DBusException("The authorization check was cancelled",
                                                   name=ERROR + "Cancelled"))
            return
    raise dbus.exceptions.DBusException("No such cancellation_id '%s'" % cancellation_id,
                                        name=ERROR + "Failed")


@dbus.service.method(stock.MAIN_IFACE, in_signature="s", out_signature="a(ssssssuuua{ss})")
def EnumerateActions(self, _locale):
    return [(a[0], a[1], a[2], a[3], a[4], a[5], dbus.UInt32(a[6]), dbus.UInt32(a[7]),
             dbus.UInt32(a[8]), dbus.Dictionary(a[9], signature="ss"))
            for a in self.actions.values()]


@dbus.service.method(stock.MOCK_IFACE, in_signature="b", out_signature="")
def HoldPrompts(self, hold):
    self.hold_prompts = bool(hold)


@dbus.service.method(stock.MOCK_IFACE, in_signature="b", out_signature="")
def NoAgent(self, absent):
    self.no_agent = bool(absent)


@dbus.service.method(stock.MOCK_IFACE, in_signature="", out_signature="")
def ReleaseHangingCalls(self):
    held, self.held = self.held, []
    for _, action_id, flags, ok_cb, _ in held:
        ok_cb(decide(self, action_id, flags))


@dbus.service.method(stock.MOCK_IFACE, in_signature="", out_signature="b")
def HaveHangingCalls(self):
    return len(self.held) > 0


@dbus.service.method(stock.MOCK_IFACE, in_signature="", out_signature="u")
def CountHeldChecks(self):
    return len(self.held)
