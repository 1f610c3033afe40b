#!/usr/bin/env python3
"""An update host double: serves release manifests, archives and signatures (the files under --root,
by request path) over HTTPS on 127.0.0.1, with scripted faults. Standard library only.

Start: update_host.py --root DIR --ca-dir DIR --host NAME
The certificate is issued for NAME by the test CA in --ca-dir (made with openssl when missing). The
first line on stdout is "port <n>". Then it reads commands on stdin, one a line, each answered with one
line on stdout:
  fault NAME [ARG]  queue a fault for the next request (faults apply one per request, in order):
                      status CODE       that status (204 without a body, others with a short page)
                      redirect          302 to the same path on the same host
                      drop              close without answering
                      stall-head        read the request and never answer
                      stall-body N      the head with the file's length and N body bytes, then nothing
                      length N          the file with "Content-Length: N" whatever its size
                      unannounced       the file without Content-Length, ended by closing
                      endless           200 without Content-Length and a body that never ends
                    answer: "ok"
  requests          answer: a JSON list of {"path", "headers": [[name, value], ...], "sent"} of every
                    request so far: header names lower case, in the order sent; "sent" is the number
                    of body bytes written once the answer has ended (null while it runs)
  clear             forget queued faults and the request log; answer: "ok"
End of stdin ends the host.
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ca  # noqa: E402

BLOCK = 1 << 16
STALL_SECONDS = 60

lock = threading.Lock()
faults = []
log = []


def read_request(conn):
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


def send_head(conn, status, reason, headers):
    lines = [f"HTTP/1.1 {status} {reason}", *(f"{k}: {v}" for k, v in headers), "Connection: close"]
    conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))


def hold(conn):
    conn.settimeout(STALL_SECONDS)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def media_type(path):
    return "application/json" if path.endswith(".json") or "." not in os.path.basename(path) \
        else "application/octet-stream"


def answer(conn, entry, root, host):
    """Writes the answer; gives the number of body bytes sent."""
    method, target, fault = entry["method"], entry["path"], entry["fault"]
    name, arg = fault or (None, None)
    if name == "drop":
        return 0
    if name == "stall-head":
        hold(conn)
        return 0
    if name == "status" or name == "redirect":
        code = int(arg) if name == "status" else 302
        reason = "Found" if code == 302 else "Scripted"
        extra = [("Location", f"https://{host}{target}")] if code == 302 else []
        if code == 204:
            send_head(conn, 204, "No Content", extra)
            return 0
        body = f"<html><body>{code}</body></html>\n".encode()
        send_head(conn, code, reason,
                  [*extra, ("Content-Type", "text/html"), ("Content-Length", str(len(body)))])
        conn.sendall(body)
        return len(body)
    if name == "endless":
        send_head(conn, 200, "OK", [("Content-Type", "application/json")])
        sent = 0
        block = b" " * BLOCK
        while True:
            try:
                conn.sendall(block)
            except OSError:
                return sent
            sent += len(block)

    path = os.path.join(root, target.lstrip("/").split("?", 1)[0])
    if method != "GET" or ".." in target.split("/") or not os.path.isfile(path):
        body = b"not found\n"
        send_head(conn, 404, "Not Found", [("Content-Length", str(len(body)))])
        conn.sendall(body)
        return len(body)
    with open(path, "rb") as f:
        data = f.read()
    headers = [("Content-Type", media_type(path))]
    if name == "length":
        headers.append(("Content-Length", arg))
    elif name != "unannounced":
        headers.append(("Content-Length", str(len(data))))
    send_head(conn, 200, "OK", headers)
    if name == "stall-body":
        conn.sendall(data[:int(arg)])
        hold(conn)
        return int(arg)
    conn.sendall(data)
    return len(data)


def handle(raw, context, root, host):
    try:
        raw.settimeout(STALL_SECONDS)
        conn = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        raw.close()
        return
    entry = None
    sent = 0
    try:
        request = read_request(conn)
        if request is None:
            return
        method, target, headers = request
        with lock:
            entry = {"path": target, "headers": headers, "sent": None, "method": method,
                     "fault": faults.pop(0) if faults else None}
            log.append(entry)
        sent = answer(conn, entry, root, host)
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


def accept_loop(listener, context, root, host):
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=handle, args=(raw, context, root, host), daemon=True).start()


def control():
    for line in sys.stdin:
        words = line.split(None, 2)
        if not words:
            continue
        with lock:
            if words[0] == "fault":
                faults.append((words[1], words[2].strip() if len(words) > 2 else None))
                reply = "ok"
            elif words[0] == "requests":
                reply = json.dumps([{k: e[k] for k in ("path", "headers", "sent")} for e in log])
            elif words[0] == "clear":
                faults.clear()
                log.clear()
                reply = "ok"
            else:
                reply = "error unknown command"
        print(reply, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ca-dir", required=True)
    parser.add_argument("--host", required=True)
    args = parser.parse_args()

    cert, key = test_ca.server_cert(args.ca_dir, args.host)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"port {listener.getsockname()[1]}", flush=True)

    threading.Thread(target=accept_loop, args=(listener, context, args.root, args.host),
                     daemon=True).start()
    control()
    os._exit(0)


if __name__ == "__main__":
    main()
