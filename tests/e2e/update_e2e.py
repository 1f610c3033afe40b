#!/usr/bin/env python3
"""The update road end to end: the real pelmora binary, installed as a bundle folder, updates itself
to the next version of the same program on the current X display. The bundle's folder lies in the
build folder (DIR), the throwaway HOME with the data folder in the private /tmp of the test's
namespace: two file systems, as a bundle under /opt and a data folder under /home would be.

Usage: update_e2e.py CASE --pelmora BIN --next BIN --installer BIN --fixture FIXTURE_JSON --out DIR
                     --version V --next-version W --key-dir DIR --ca-dir DIR --tray-host BIN

The next version's bundle is packed with tar and signed with the minisign command under the test
build's update key (--key-dir, made when the build was configured), and served with its manifest by
the update host double on the test hosts' port. The stand-in runtime's wizard service keeps a view
with the account open and the service's status good, so the gate thread starts the update check.

Cases:
  update    the check downloads, verifies and stages the next version (the tray reads "Update
            ready") and announces it to the wizard service; the service offers it (the wizard is
            shown) and approves it with the account locked; the shell keeps a copy of its bundle,
            stops the sidecar, swaps the bundle and relaunches into the next version, whose
            first-launch check ("update-health" passing, the gate decided) confirms it.
  update_rollback
            the same install, with the stand-in's "update-health" failing for the next version: its
            first launch marks it bad, moves its bundle aside, puts the kept one back and relaunches
            the earlier version, which never stages the bad version again ("No update available").
  rollback  no install: the bundle of this version freshly "installed" over a kept bundle of an
            earlier version, its record planted in "pending.json" with three starts counted: the
            fourth start rolls back in the setup hook, before the sidecar or the first-launch check,
            and relaunches the kept bundle.
  update_full_disk
            the install approved with no room for the kept copy of the bundle (update-rollback/ is a
            small file system of its own, half the program's size): the install does not happen,
            says why in the events log, leaves nothing in update-rollback/ and every byte of it
            free, and the shell restarts into the same bundle, which stages the version again but
            does not try that approval again. Needs root for the mount (exits 77 without).
Screenshots and the events log go to DIR. A sanitizer's report (the sanitizer builds), or a GLib
critical or warning, on the program's standard error fails any case. Exits 77 (skipped) without a
display, or where DIR and the data folder lie on one file system (a run without namespaces).
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_e2e import (FAKES, TEST_HOST_PORT, Process, Run, TrayRun, check,  # noqa: E402
                       check_standard_error, stop, wait_until)

UPDATE_HOST = "updates.pelmora.app"
PROGRAM = os.path.join("Contents", "MacOS", "pelmora")


def lay_out_bundle(folder, program, marker):
    """A bundle folder holding `program`, and a file that says which copy it is."""
    os.makedirs(os.path.join(folder, "Contents", "MacOS"))
    subprocess.run(["cp", "-a", "--", program, os.path.join(folder, PROGRAM)], check=True)
    with open(os.path.join(folder, "Contents", "which"), "w") as f:
        f.write(marker)


def marker(bundle):
    with open(os.path.join(bundle, "Contents", "which")) as f:
        return f.read()


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Road:
    """One run of the update road: the bundle the shell runs from, the release it is offered and the
    host that serves it."""

    def __init__(self, run):
        self.run = run
        self.args = run.args
        self.apps = os.path.join(self.args.out, "Applications")
        shutil.rmtree(self.apps, ignore_errors=True)
        self.bundle = os.path.join(self.apps, "Pelmora.app")
        lay_out_bundle(self.bundle, self.args.pelmora, "installed")
        if os.stat(self.apps).st_dev == os.stat(run.data).st_dev:
            # Without a namespace of its own the test has no private /tmp to be the second one.
            print("the bundle and the data folder lie on one file system here: skipped")
            sys.exit(77)
        self.runtime = run.install_runtime()
        open(os.path.join(run.data, "setup.done"), "w").close()
        self.host = None

    def publish_next(self):
        """Packs, signs and serves the next version, with the manifest the running version asks."""
        www = os.path.join(self.run.home, "www")
        release = os.path.join(self.run.home, "release")
        lay_out_bundle(os.path.join(release, "Pelmora.app"), self.args.next, "next")
        archive_path = "/archives/Pelmora-%s.tar.gz" % self.args.next_version
        archive = os.path.join(www, archive_path.lstrip("/"))
        os.makedirs(os.path.dirname(archive))
        subprocess.run(["tar", "-czf", archive, "-C", release, "Pelmora.app"], check=True)
        subprocess.run(["minisign", "-S", "-s", os.path.join(self.args.key_dir, "update.key"),
                        "-m", archive, "-x", archive + ".minisig",
                        "-t", "Pelmora %s" % self.args.next_version],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(archive + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
        manifest = {"version": self.args.next_version, "notes": "The next version.",
                    "pub_date": "2026-12-01T12:00:00Z",
                    "url": "https://%s%s" % (UPDATE_HOST, archive_path), "signature": signature}
        self.manifest_path = "/updates/darwin/aarch64/%s" % self.args.version
        os.makedirs(os.path.join(www, os.path.dirname(self.manifest_path.lstrip("/"))))
        with open(os.path.join(www, self.manifest_path.lstrip("/")), "w") as f:
            json.dump(manifest, f)
        self.archive_path = archive_path
        self.host = Process([sys.executable, os.path.join(FAKES, "update_host.py"), "--root", www,
                             "--ca-dir", self.args.ca_dir, "--host", UPDATE_HOST,
                             "--port", str(TEST_HOST_PORT)], self.run.env)
        check(self.host.ask() == "port %d" % TEST_HOST_PORT, "the update host did not start")

    def requested(self):
        return [r["path"] for r in json.loads(self.host.ask("requests"))]

    def wizard(self, view):
        """The view the stand-in's wizard service keeps from now on (and moves route by route)."""
        self.run.standin(self.runtime, {"wizard": {"state": view}})

    def start(self):
        log = open(os.path.join(self.args.out, "pelmora.stderr"), "a")
        return subprocess.Popen([os.path.join(self.bundle, PROGRAM)], env=self.run.env,
                                stdout=log, stderr=log, cwd=self.run.home)

    def starts(self):
        """The process ids of the shell's starts, in order."""
        return [int(n.split()[-1]) for n in self.run.events() if n.startswith("start, pid ")]

    def notes_since(self, start_index):
        notes = self.run.events()
        at = [i for i, n in enumerate(notes) if n.startswith("start, pid ")]
        return notes[at[start_index]:] if len(at) > start_index else []

    def health_calls(self):
        return [c["words"] for c in self.run.calls(self.runtime)
                if c.get("event") == "call" and c.get("words", [])[:1] == ["update-health"]]

    def launched_version(self):
        """The version the last supervisor launch was told (its "run" environment)."""
        runs = [c for c in self.run.calls(self.runtime)
                if c.get("event") == "call" and c.get("words", [])[:1] == ["run"]]
        return runs[-1]["env"].get("PELMORA_APP_VERSION") if runs else None

    def running_from_bundle(self, pid, program):
        """Whether process `pid` runs the bundle's program, and that program is `program`."""
        try:
            exe = os.readlink("/proc/%d/exe" % pid)
        except OSError:
            return False
        return exe == os.path.join(self.bundle, PROGRAM) and \
            digest(os.path.join(self.bundle, PROGRAM)) == digest(program)

    def check_rolled_back(self, version, kept, failed, health_asked=True):
        """After a roll-back of `version`: the kept bundle (marked `kept`) back in place, the failed
        one (marked `failed`) aside, the version listed as bad, its record gone, and the supervisor
        asked for its first-launch health and told it is bad (with `health_asked`), or asked
        nothing of the version."""
        data = self.run.data
        check(marker(self.bundle) == kept, "the kept bundle is not back in place")
        check(marker(os.path.join(data, "update-rollback", version + ".bad.app")) == failed,
              "the failed bundle was not moved aside")
        with open(os.path.join(data, "update-status.json")) as f:
            check(version in json.load(f)["bad_versions"], "the failed version is not listed as bad")
        check(not os.path.exists(os.path.join(data, "update-staging", "pending.json")),
              "pending.json is still there")
        asked = [["update-health", "--version", version, "--wait", "120"],
                 ["update-health", "--version", version, "--mark-bad"]] if health_asked else []
        check(self.health_calls() == asked, "update-health calls: %r" % self.health_calls())

    def end(self):
        if self.host is not None:
            self.host.end()
        shutil.rmtree(self.apps, ignore_errors=True)


def wait_for_exit(pid, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not os.path.exists("/proc/%d" % pid) or \
                open("/proc/%d/stat" % pid).read().split(") ")[-1].startswith("Z"):
            return True
        time.sleep(0.2)
    return False


def end_relaunched(pid):
    """Ends a relaunched shell (not our child) as a person would, and waits for it."""
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    if not wait_for_exit(pid, 60):
        os.kill(pid, signal.SIGKILL)


def open_view(version=None):
    view = {"step": "done", "lock": {"state": "open"}, "status_ok": True}
    if version is not None:
        view["update"] = {"version": version}
    return view


def install_next(run, road, tray):
    """From the first start to the relaunch into the next version: gives the first shell."""
    current, nxt = run.args.version, run.args.next_version
    road.publish_next()
    road.wizard(open_view())
    shell = road.start()

    staged = os.path.join(run.data, "update-staging", nxt, "update.bin")
    wait_until("the next version staged", lambda: os.path.isfile(staged), 60)
    check(digest(staged) == digest(os.path.join(run.home, "www", road.archive_path.lstrip("/"))),
          "the staged archive is not the one served")
    check(road.requested()[:2] == [road.manifest_path, road.archive_path],
          "the update host's requests: %r" % road.requested())
    wait_until("the tray's update item reading \"Update ready\"",
               lambda: "Update ready" in tray.labels(), 30)
    wait_until("the staged version announced", lambda: any(
        r["path"] == "/api/update/ready" and json.loads(r["body"] or "{}") == {"version": nxt}
        for r in run.wizard_requests(road.runtime)), 30)

    # The service offers the version: the wizard, kept off the screen once setup was found
    # finished, comes up for it.
    wait_until("the wizard's hiding decided", lambda: run.wait_for_note(
        r"^wizard: (hidden, )?setup finished", 1)
        and not run.window_named(shell.pid, "Pelmora setup"), 30)
    road.wizard({**open_view(), "update": {"version": nxt, "offer": True}})
    wait_until("the wizard shown for the offer",
               lambda: run.window_named(shell.pid, "Pelmora setup"), 30)
    time.sleep(1.5)  # let the page paint
    run.screenshot("offered.png")

    # The person approved it in the wizard, which locked the account.
    road.wizard({"step": "done", "lock": {"state": "locked", "reason": "update"},
                 "status_ok": True, "update": {"version": nxt, "approved": nxt, "offer": False}})
    check(run.wait_for_note(r"^update: installing %s over %s$" % (re.escape(nxt),
                                                                   re.escape(current)), 60),
          "the install never began: %r" % run.events())
    try:
        shell.wait(90)
    except subprocess.TimeoutExpired:
        check(False, "the shell did not end for the relaunch")
    check(not any(n.startswith("update: the install did not happen") for n in run.events()),
          "the install failed: %r" % run.events())
    wait_until("the relaunched shell", lambda: len(road.starts()) >= 2, 60)
    kept = os.path.join(run.data, "update-rollback", current, "Pelmora.app")
    check(marker(kept) == "installed" and digest(os.path.join(kept, PROGRAM)) ==
          digest(run.args.pelmora), "the kept copy is not the bundle that ran")
    return shell


def case_update(run):
    road = Road(run)
    tray = TrayRun(run)
    current, nxt = run.args.version, run.args.next_version
    relaunched = None
    try:
        install_next(run, road, tray)
        relaunched = road.starts()[1]
        check(road.running_from_bundle(relaunched, run.args.next),
              "the relaunched shell does not run the next version's program from the bundle")
        check(marker(road.bundle) == "next", "the bundle in place is not the next version's")
        check(run.wait_for_note(r"^update: %s passed its first-launch check$" % re.escape(nxt), 150),
              "no first-launch confirmation: %r" % run.events())
        check(road.health_calls() == [["update-health", "--version", nxt, "--wait", "120"]],
              "update-health calls: %r" % road.health_calls())
        check(road.launched_version() == nxt, "the supervisor was launched for %r"
              % road.launched_version())
        check(not os.path.exists(os.path.join(run.data, "update-staging", "pending.json")),
              "pending.json is still there after the pass")
        notes = run.events()
        steps = ["update: installing %s over %s" % (nxt, current), "start, pid %d" % relaunched,
                 "update: %s passed its first-launch check" % nxt]
        check(all(s in notes for s in steps) and
              [notes.index(s) for s in steps] == sorted(notes.index(s) for s in steps),
              "the update's notes: %r" % notes)
        wait_until("the relaunched shell's wizard on screen, the account locked",
                   lambda: run.window_named(relaunched, "Pelmora setup"), 30)
        time.sleep(1.5)
        run.screenshot("after-update.png")
    finally:
        if relaunched is not None:
            end_relaunched(relaunched)
        road.end()
        tray.end()
        run.keep("shell-events.log")


def case_update_rollback(run):
    road = Road(run)
    tray = TrayRun(run)
    current, nxt = run.args.version, run.args.next_version
    started = []
    try:
        with open(road.runtime + ".fake-state/fake-control.json", "w") as f:
            json.dump({"update-health --version %s --wait 120" % nxt: {"exit": 1}}, f)
        install_next(run, road, tray)
        check(run.wait_for_note(r"^update: %s failed its first-launch check; restoring %s$"
                                % (re.escape(nxt), re.escape(current)), 150),
              "no roll-back: %r" % run.events())
        wait_until("the earlier version relaunched", lambda: len(road.starts()) >= 3, 90)
        started = road.starts()
        check(wait_for_exit(started[1], 30), "the failed version did not end")
        check(road.running_from_bundle(started[2], run.args.pelmora),
              "the relaunched shell does not run the earlier program from the bundle")
        road.check_rolled_back(nxt, kept="installed", failed="next")

        # The earlier version, open again, asks for the release and never takes the bad one.
        asked = road.requested().count(road.manifest_path)
        road.wizard(open_view(nxt))
        wait_until("the earlier version's check", lambda: any(
            n.startswith("main: shown ") for n in road.notes_since(2))
            and road.requested().count(road.manifest_path) > asked, 60)
        wait_until("the tray's update item reading \"No update available\"",
                   lambda: "No update available" in tray.labels(), 30)
        check(road.requested().count(road.archive_path) == 1,
              "the bad version was downloaded again: %r" % road.requested())
        check(road.launched_version() == current, "the supervisor was launched for %r"
              % road.launched_version())
        time.sleep(1.5)
        run.screenshot("after-roll-back.png")
    finally:
        for pid in started[2:]:
            end_relaunched(pid)
        road.end()
        tray.end()
        run.keep("shell-events.log")


def case_rollback(run):
    road = Road(run)
    version = run.args.version
    kept = os.path.join(run.data, "update-rollback", "0.0.9", "Pelmora.app")
    lay_out_bundle(kept, run.args.pelmora, "kept")
    os.makedirs(os.path.join(run.data, "update-staging"))
    # Three starts of this version ended before its gate settled: this is the fourth.
    with open(os.path.join(run.data, "update-staging", "pending.json"), "w") as f:
        json.dump({"from": "0.0.9", "to": version, "tries": 3}, f)

    shell = road.start()
    relaunched = None
    try:
        check(run.wait_for_note(r"^update: %s failed its first-launch check; restoring 0\.0\.9$"
                                % re.escape(version), 60),
              "no roll-back: %r" % run.events())
        try:
            shell.wait(60)
        except subprocess.TimeoutExpired:
            check(False, "the failed version did not end for the relaunch")
        # The relaunched program is the kept one, at the bundle's own path.
        wait_until("the relaunched shell", lambda: len(road.starts()) >= 2, 60)
        relaunched = road.starts()[1]
        # The setup hook rolled back before the Shell record existed: no sidecar was started and
        # nothing was asked of the supervisor in that start.
        notes = road.notes_since(0)
        rolled = notes.index("update: %s failed its first-launch check; restoring 0.0.9" % version)
        check(rolled < notes.index("start, pid %d" % relaunched), "the notes: %r" % notes)
        road.check_rolled_back(version, kept="kept", failed="installed", health_asked=False)
        check(os.readlink("/proc/%d/exe" % relaunched) == os.path.join(road.bundle, PROGRAM),
              "the relaunch did not run the bundle's program")
        wait_until("the relaunched shell's main window", lambda: any(
            n.startswith("main: shown ") for n in road.notes_since(1)), 60)
        run.screenshot("after-roll-back.png")
    finally:
        stop(shell)
        if relaunched is not None:
            end_relaunched(relaunched)
        road.end()
        run.keep("shell-events.log")


def case_update_full_disk(run):
    if os.geteuid() != 0:
        print("mounting a small file system needs root: skipped")
        sys.exit(77)
    road = Road(run)
    tray = TrayRun(run)
    nxt = run.args.next_version
    backups = os.path.join(run.data, "update-rollback")
    os.makedirs(backups, mode=0o700)
    size = os.path.getsize(run.args.pelmora) // 2
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0700" % size, "pelmora-backups",
                    backups], check=True)
    started = []
    try:
        road.publish_next()
        road.wizard(open_view())
        shell = road.start()
        wait_until("the tray's update item reading \"Update ready\"",
                   lambda: "Update ready" in tray.labels(), 60)
        approved = {"step": "done", "lock": {"state": "locked", "reason": "update"},
                    "status_ok": True, "update": {"version": nxt, "approved": nxt, "offer": False}}
        road.wizard(approved)
        failed = "update: the install of %s failed: " % nxt
        check(run.wait_for_note("^" + re.escape(failed), 60), "no failed install: %r" % run.events())
        cause = next(n for n in run.events() if n.startswith(failed))
        check("could not be kept for a roll-back" in cause and "No space left on device" in cause,
              "the cause: %r" % cause)
        try:
            shell.wait(90)
        except subprocess.TimeoutExpired:
            check(False, "the shell did not end for the restart")
        check(os.listdir(backups) == [], "left in update-rollback/: %r" % os.listdir(backups))
        disk = os.statvfs(backups)
        check(disk.f_bfree == disk.f_blocks, "update-rollback/ holds %d of %d blocks"
              % (disk.f_blocks - disk.f_bfree, disk.f_blocks))
        check(marker(road.bundle) == "installed", "the bundle in place changed")
        check(not any(n.startswith("update: installing ") for n in run.events()),
              "the install went on past the failed copy: %r" % run.events())

        # The same bundle again, the approval still kept: opened, it stages the version again;
        # locked, it installs nothing.
        wait_until("the restarted shell", lambda: len(road.starts()) >= 2, 60)
        started = road.starts()
        check(road.running_from_bundle(started[1], run.args.pelmora),
              "the restarted shell does not run the installed program from the bundle")
        road.wizard({**approved, "lock": {"state": "open"}})
        wait_until("the restarted shell's tray with the version staged and the account open",
                   lambda: tray.shows(status="Update ready", item="Open Pelmora"), 90)
        road.wizard(approved)
        wait_until("the restarted shell's tray with the account locked",
                   lambda: tray.shows(status="Update ready", item="Sign in…"), 30)
        check(sum(n.startswith(failed) for n in run.events()) == 1 and len(road.starts()) == 2,
              "the approval was tried again: %r" % run.events())
    finally:
        for pid in started[1:]:
            end_relaunched(pid)
        road.end()
        tray.end()
        subprocess.run(["umount", backups], check=False)
        run.keep("shell-events.log")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["update", "update_rollback", "rollback", "update_full_disk"])
    parser.add_argument("--pelmora", required=True)
    parser.add_argument("--next", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--next-version", required=True)
    parser.add_argument("--key-dir", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--tray-host", required=True)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY: skipped")
        sys.exit(77)
    run = Run(args)
    # Every start of a case appends to one standard-error file, which begins empty.
    open(os.path.join(args.out, "pelmora.stderr"), "w").close()
    try:
        {"update": case_update, "update_rollback": case_update_rollback,
         "rollback": case_rollback, "update_full_disk": case_update_full_disk}[args.case](run)
    finally:
        run.clean()
        check_standard_error(args.out)
    print("ok")


if __name__ == "__main__":
    main()
