#!/usr/bin/env python3
"""An update host double: serves release manifests, archives and signatures (the files under --root,
by request path) over HTTPS on 127.0.0.1, with scripted faults. Standard library only.

Start: update_host.py --root DIR --ca-dir DIR --host NAME [--proxy]
The certificate is issued for NAME by the test CA in --ca-dir (made with openssl when missing). The
first line on stdout is "port <n>"; with --proxy the next is "proxy <n>", an HTTP proxy port that
tunnels every CONNECT to this host (logged as a request with path "host:port"). Then it reads commands on stdin, one a line, each answered with one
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
                      pause             read the request and wait for a "release" command, then
                                        answer as if there were no fault
                    answer: "ok"
  release           let go of the oldest paused answer (or of the next one); answer: "ok"
  requests          answer: a JSON list of {"path", "headers": [[name, value], ...], "sent"} of every
                    request so far: header names lower case, in the order sent; "sent" is the number
                    of body bytes written once the answer has ended (null while it runs)
  clear             forget queued faults and the request log; answer: "ok"
End of stdin ends the host.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_double import STALL_SECONDS, hold, releases, run, send_head  # noqa: E402

BLOCK = 1 << 16


def media_type(path):
    return "application/json" if path.endswith(".json") or "." not in os.path.basename(path) \
        else "application/octet-stream"


def answer(conn, entry, args):
    root, host = args.root, args.host
    """Writes the answer; gives the number of body bytes sent."""
    method, target, fault = entry["method"], entry["path"], entry["fault"]
    name, arg = fault or (None, None)
    if name == "drop":
        return 0
    if name == "pause":
        releases.acquire(timeout=STALL_SECONDS)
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


def summary(entry):
    return {k: entry[k] for k in ("path", "headers", "sent")}


if __name__ == "__main__":
    run(answer, summary)
