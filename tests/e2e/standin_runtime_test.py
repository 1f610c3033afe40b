#!/usr/bin/env python3
"""The stand-in runtime on its own: the fake supervisor's commands as the shell runs them, against
real loopback services. Holds the fixed ports (5173-5175, 8787, 18090) while it runs."""

import hashlib
import hmac
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)
import fake_runtime  # noqa: E402
from shell_e2e import gone  # noqa: E402

HEALTH = "/__standin/health"
UI_PORTS = {"assistant-ui": 5173, "control-center": 5174, "accounts-ui": 5175, "ui-gateway": 8787}


def wait_for(what, probe, limit=20):
    end = time.monotonic() + limit
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("never: " + what)
        time.sleep(0.1)


def http_get(port, path="/"):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as answer:
        return answer.status, answer.read().decode()


def port_free(port):
    with socket.socket() as sock:
        return sock.connect_ex(("127.0.0.1", port)) != 0


def ask_proof(port, nonce, limit=5):
    """GET /sidecar-proof as the shell's port guard asks it; gives (source port, answer bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as sock:
        sock.sendall(("GET /sidecar-proof?nonce=%s&peer HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Connection: close\r\n\r\n" % (nonce, port)).encode())
        local = sock.getsockname()[1]
        data = b""
        try:
            while len(data) < 4096:
                chunk = sock.recv(1024)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        return local, data


def expected_proof(key, port, nonce, local):
    message = "127.0.0.1:%d:%s:%d" % (port, nonce, local)
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest().encode()


def ask_gate(secret):
    """A signed GET /api/gate as the shell's client sends it; gives the view when its MAC holds."""
    nonce = secrets.token_hex(16)
    ts = str(int(time.time() * 1000))
    mac = hmac.new(secret.encode(), "\n".join([
        "pelmora-wizard-req-v1", nonce, ts, "GET", "/api/gate", "",
        hashlib.sha256(b"").hexdigest()]).encode(), hashlib.sha256).hexdigest()
    with socket.create_connection(("127.0.0.1", 18090), timeout=5) as sock:
        sock.sendall(("GET /api/gate HTTP/1.1\r\nHost: 127.0.0.1:18090\r\nx-pelmora-nonce: %s\r\n"
                      "x-pelmora-ts: %s\r\nx-pelmora-mac: %s\r\nConnection: close\r\n\r\n"
                      % (nonce, ts, mac)).encode())
        data = b""
        while chunk := sock.recv(4096):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    got = re.search(rb"\r\nx-pelmora-mac: ([0-9a-f]{64})", head).group(1).decode()
    want = hmac.new(secret.encode(), b"pelmora-wizard-res-v1\n" + nonce.encode() + b"\n200\n" + body,
                    hashlib.sha256).hexdigest()
    return json.loads(body) if hmac.compare_digest(got, want) else None


class StandinRuntime(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="standin-")
        self.root = fake_runtime.lay_out(os.path.join(self.home, "runtime"), standin=True)
        self.data = os.path.join(self.home, "data")
        os.makedirs(self.data)
        self.env = dict(os.environ, PELMORA_DATA_DIR=self.data, PELMORA_SHELL_PID=str(os.getpid()),
                        PELMORA_VOICE_ENABLED_FILE=os.path.join(self.data, "voice.enabled"))
        self.secret = secrets.token_hex(32)
        self.runs = []

    def tearDown(self):
        self.supervisor("stop")
        for run in self.runs:
            if run.poll() is None:
                run.kill()
                run.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def supervisor(self, *words, stdin=None):
        return subprocess.run([sys.executable, "-m", "apps.shell.supervisor", "--root", self.root,
                               *words], cwd=self.root, env=self.env, input=stdin,
                              capture_output=True, text=True, timeout=60)

    def start_run(self):
        run = subprocess.Popen([sys.executable, "-m", "apps.shell.supervisor", "--root", self.root,
                                "run", "--wizard-secret-stdin", "--parent-pid", str(os.getpid())],
                               cwd=self.root, env=self.env, stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run.stdin.write((self.secret + "." + "b" * 64 + "\n").encode())
        run.stdin.close()
        self.runs.append(run)
        return run

    def status(self):
        out = self.supervisor("status", "--json")
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def script(self, standin):
        path = os.path.join(self.root, "fake-control.json")
        with open(path + ".tmp", "w") as f:
            json.dump({"standin": standin}, f)
        os.replace(path + ".tmp", path)

    def healthy(self):
        status = self.status()
        return status if status["all_healthy"] and all(
            s["running"] for s in status["services"].values()) else None

    def microphone(self):
        try:
            with open(os.path.join(self.data, "voice.status.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def test_serves_what_the_shell_reads_and_follows_the_script(self):
        self.assertFalse(self.status()["all_healthy"], "healthy before any run")
        self.start_run()
        status = wait_for("all services healthy", self.healthy)
        self.assertEqual(sorted(status["services"]), sorted(list(UI_PORTS) + ["voice-wake",
                                                                              "wizard-service"]))
        self.assertTrue(status["services"]["voice-wake"]["optional"])

        code, page = http_get(5173)
        self.assertEqual(code, 200)
        self.assertIn("<title>Pelmora</title>", page)
        for port in (5174, 5175):
            self.assertIn("<title>Pelmora ", http_get(port)[1])
        for name, port in UI_PORTS.items():
            self.assertEqual(json.loads(http_get(port, "/__standin/health")[1])["service"], name)
        self.assertEqual(ask_gate(self.secret), {"step": "done", "lock": {"state": "open"}})
        self.assertEqual(json.loads(http_get(8787, "/ui-activity")[1]),
                         {"idle_seconds": 0, "minutes": 15})

        mic = wait_for("a fresh microphone record", self.microphone)
        self.assertEqual(mic["mic_open"], False)
        self.assertEqual(mic["pid"], status["services"]["voice-wake"]["pid"])
        self.assertLess(abs(time.time() - mic["heartbeat"]), 2)

        # Scripted: one UI unhealthy under its own pid, an unknown service, the microphone open,
        # a locked account.
        ui_pid = status["services"]["assistant-ui"]["pid"]
        self.script({"services": {"assistant-ui": {"healthy": False}, "extra": {"healthy": True}},
                     "status": {"update": {"state": "applied"}},
                     "microphone": {"mic_open": True},
                     "wizard": {"view": {"step": "locked", "lock": {"state": "locked"}}},
                     "activity": {"idle_seconds": 900, "minutes": 10}})
        status = self.status()
        self.assertEqual(status["services"]["assistant-ui"],
                         {"healthy": False, "running": True, "pid": ui_pid})
        self.assertEqual(status["services"]["extra"], {"healthy": True})
        self.assertEqual(status["update"], {"state": "applied"})
        self.assertFalse(status["all_healthy"])
        wait_for("the microphone open", lambda: (self.microphone() or {}).get("mic_open"))
        self.assertEqual(ask_gate(self.secret)["step"], "locked")
        self.assertEqual(json.loads(http_get(8787, "/ui-activity")[1]),
                         {"idle_seconds": 900, "minutes": 10})

        # Down: every service ends and stays down until the script lets them up again.
        self.script({"down": True})
        wait_for("every service down", lambda: not any(
            s["running"] for s in self.status()["services"].values()))
        self.assertTrue(all(port_free(p) for p in list(UI_PORTS.values()) + [18090]))
        self.assertTrue(all(not s.get("stopped") for s in self.status()["services"].values()))
        self.script({})
        wait_for("all services up again", self.healthy)

    def test_proves_its_ports_keeps_the_page_socket_and_plays_strangers(self):
        self.start_run()
        wait_for("all services healthy", self.healthy)
        secrets_dir = os.path.join(self.data, "secrets")
        env = os.path.join(secrets_dir, "pelmora.env")
        self.assertEqual(os.stat(secrets_dir).st_mode & 0o777, 0o700)
        self.assertEqual(os.stat(env).st_mode & 0o777, 0o600)
        text = open(env).read()
        match = re.fullmatch(r"PELMORA_SIDECAR_PROOF=([0-9a-f]{64})\n", text)
        self.assertIsNotNone(match, text)
        key = match.group(1)

        def proved(port):
            nonce = secrets.token_hex(16)
            try:
                local, answer = ask_proof(port, nonce)
            except OSError:
                return False
            return expected_proof(key, port, nonce, local) in answer

        self.assertTrue(all(proved(port) for port in UI_PORTS.values()))

        # The keepalive socket of the pages: the three UIs accept it, the gateway does not.
        for port in (5173, 5174, 5175, 8787):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
                sock.sendall(("GET /__pelmora/keepalive HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n" % port).encode())
                head = sock.recv(1024)
            if port == 8787:
                self.assertTrue(head.startswith(b"HTTP/1.0 404"), head)
            else:
                self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
                # The answer the WebSocket protocol gives for its own sample key.
                self.assertIn(b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)

        # Told to answer wrongly, then to go silent, the same services prove nothing.
        self.script({"proof": {"assistant-ui": "wrong"}})
        wait_for("a wrong proof", lambda: not proved(5173))
        self.assertTrue(proved(8787))
        self.script({"proof": "silent"})
        nonce = secrets.token_hex(16)
        self.assertEqual(ask_proof(8787, nonce, limit=1.5)[1], b"")

        # A stranger on the gateway's port: it answers, but neither proof nor health is ours.
        self.script({"stranger": "ui-gateway"})
        def stranger_holds():
            try:
                return "not the sidecar" in http_get(8787, HEALTH)[1]
            except OSError:  # the port changing hands
                return False
        wait_for("a stranger on 8787", stranger_holds)
        self.assertFalse(proved(8787))
        self.assertFalse(self.status()["services"]["ui-gateway"]["healthy"])
        self.script({})
        wait_for("the gateway back", lambda: proved(8787))
        self.assertEqual(text, open(env).read(), "the key stays")

    def test_another_program_on_the_wizard_port_leaves_that_service_unhealthy(self):
        holder = socket.socket()
        # Without a network of its own the port may still be in TIME_WAIT from the test before.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", 18090))
        holder.listen()
        try:
            self.start_run()
            # The services start together: the wizard service's own record may come after the
            # others answer, so the wait is for both.
            def others_healthy_and_wizard_running():
                status = self.status()
                services = status["services"]
                if all(services[n]["healthy"] for n in UI_PORTS) and \
                        services["wizard-service"]["running"]:
                    return status
                return None
            status = wait_for("the other services healthy and the wizard service running",
                              others_healthy_and_wizard_running)
            self.assertEqual(status["services"]["wizard-service"]["healthy"], False)
        finally:
            holder.close()
        wait_for("the wizard service healthy once its port is free", self.healthy)

    def test_services_outlive_a_killed_run_and_stop_ends_them(self):
        first = self.start_run()
        before = wait_for("all services healthy", self.healthy)
        pids = {name: s["pid"] for name, s in before["services"].items()}
        first.send_signal(signal.SIGKILL)
        first.wait()
        self.assertEqual(self.healthy()["services"], before["services"])

        # A new run adopts what is still up for the same shell.
        self.start_run()
        wait_for("the second run's first pass", lambda: len([
            r for r in self.calls() if r.get("event") == "standin"]) == 2)
        self.assertEqual({n: s["pid"] for n, s in self.healthy()["services"].items()}, pids)

        out = self.supervisor("stop", "--service", "voice-wake")
        self.assertEqual(out.returncode, 0)
        status = self.status()
        self.assertEqual(status["services"]["voice-wake"]["stopped"], True)
        self.assertTrue(gone(pids["voice-wake"]))
        self.assertTrue(status["services"]["assistant-ui"]["running"])

        self.assertEqual(self.supervisor("stop").returncode, 0)
        self.assertTrue(all(gone(pid) for pid in pids.values()), pids)
        wait_for("the ports free", lambda: all(port_free(p) for p in
                                               list(UI_PORTS.values()) + [18090]))
        status = self.status()
        self.assertTrue(all(s["stopped"] and not s["running"] for s in status["services"].values()))

    def calls(self):
        with open(os.path.join(self.root, "fake-calls.jsonl")) as f:
            return [json.loads(line) for line in f if line.strip()]


class SequenceInAnInstalledTree(unittest.TestCase):
    def test_each_call_takes_its_own_step(self):
        with tempfile.TemporaryDirectory() as home:
            root = fake_runtime.lay_out(os.path.join(home, "runtime"), state_beside=True, control={
                "status": {"sequence": [{"stdout": "one"}, {"stdout": "two"}]}})
            outs = [subprocess.run([sys.executable, "-m", "apps.shell.supervisor", "--root", root,
                                    "status", "--json"], cwd=root, capture_output=True, text=True,
                                   timeout=30).stdout for _ in range(3)]
            self.assertEqual(outs, ["one", "two", "two"])


if __name__ == "__main__":
    unittest.main()
