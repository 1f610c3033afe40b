"""The HTTPS server loop that the download and update host doubles share: TLS on 127.0.0.1 with a
certificate from the test CA, one thread per connection, faults queued and requests logged through
a control channel on stdin. Standard library only.

A double calls run(answer, summary):
  answer(conn, entry, args) writes the answer to one request and gives the number of body bytes sent;
    entry holds "method", "path", "headers" (pairs, names lower case, in the order sent) and "fault"
    (the queued (name, argument) this request takes, or None).
  summary(entry) gives what the "requests" command reports of one logged request; "sent" is set once
    the answer has ended, "at" is when its head arrived (seconds since the epoch).
Control commands: "fault NAME [ARG]", "requests", "clear", "release" (lets one answer that waits
on `releases` go on). End of stdin ends the host.

With --proxy the double is also an HTTP proxy on a second loopback port, printed as the line
"proxy <n>" after "port <n>": it tunnels every CONNECT, whatever host it names, to its own TLS
port, and logs the CONNECT as a request (method "CONNECT", path the named "host:port").
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402

STALL_SECONDS = 60

lock = threading.Lock()
faults = []
log = []
# Let go of a paused answer, one "release" command each.
releases = threading.Semaphore(0)


def read_head(conn):
    """(method, target, [[name, value], ...]) of the request head, or None when it never ends."""
    data = b""
    while b"\r\n\r\n" not in data:
        more = conn.recv(65536)
        if not more or len(data) > 65536:
            return None
        data += more
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name.strip().lower(), value.strip()])
    return parts[0], parts[1] if len(parts) > 1 else "/", headers


def header(entry, name):
    """The last value of a request header, None when it was not sent."""
    values = [v for n, v in entry["headers"] if n == name]
    return values[-1] if values else None


def send_head(conn, status, reason, headers):
    lines = [f"HTTP/1.1 {status} {reason}", *(f"{k}: {v}" for k, v in headers), "Connection: close"]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


def hold(conn):
    """Keeps the connection open without answering, until the peer goes or the stall ends."""
    conn.settimeout(STALL_SECONDS)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def _handle(raw, context, answer, args):
    try:
        raw.settimeout(STALL_SECONDS)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    entry = None
    sent = 0
    try:
        head = read_head(conn)
        if head is None:
            return
        method, target, headers = head
        with lock:
            entry = {"method": method, "path": target, "headers": headers, "sent": None,
                     "at": time.time(),
                     "fault": faults.pop(0) if faults else None}
            log.append(entry)
        sent = answer(conn, entry, args) or 0
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        if entry is not None:
            with lock:
                entry["sent"] = sent


def _pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _tunnel(raw, tls_port):
    """One proxy connection: a CONNECT carried to the double's own TLS port."""
    try:
        raw.settimeout(STALL_SECONDS)
        head = read_head(raw)
        if head is None:
            return
        method, target, headers = head
        with lock:
            log.append({"method": method, "path": target, "headers": headers, "sent": None,
                        "at": time.time(), "fault": None})
        if method != "CONNECT":
            send_head(raw, 405, "Method Not Allowed", [("Content-Length", "0")])
            return
        server = socket.create_connection(("127.0.0.1", tls_port), timeout=STALL_SECONDS)
        raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        back = threading.Thread(target=_pump, args=(server, raw), daemon=True)
        back.start()
        _pump(raw, server)
        back.join()
        server.close()
    except OSError:
        pass
    finally:
        raw.close()


def _listen(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    return listener


def _serve(listener, handle, *extra):
    def accept_loop():
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=handle, args=(raw, *extra), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


def _control(summary):
    for line in sys.stdin:
        words = line.split(None, 2)
        if not words:
            continue
        with lock:
            if words[0] == "fault":
                faults.append((words[1], words[2].strip() if len(words) > 2 else None))
                reply = "ok"
            elif words[0] == "requests":
                reply = json.dumps([summary(e) for e in log])
            elif words[0] == "release":
                releases.release()
                reply = "ok"
            elif words[0] == "clear":
                faults.clear()
                log.clear()
                reply = "ok"
            else:
                reply = "error unknown command"
        print(reply, flush=True)


def run(answer, summary):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--proxy", action="store_true")
    args = parser.parse_args()

    cert, key = test_ca.server_cert(args.ca_dir, args.host)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    listener = _listen(args.port)
    tls_port = listener.getsockname()[1]
    print(f"port {tls_port}", flush=True)
    _serve(listener, _handle, context, answer, args)
    if args.proxy:
        proxy = _listen(0)
        print(f"proxy {proxy.getsockname()[1]}", flush=True)
        _serve(proxy, _tunnel, tls_port)
    _control(summary)
    os._exit(0)
