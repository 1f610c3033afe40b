#!/usr/bin/env python3
"""A download host double: serves the files under --root over HTTPS on 127.0.0.1, with Range support
and scripted faults. Standard library only.

Start: download_host.py --root DIR --ca-dir DIR --host NAME [--port N]
The certificate is issued for NAME by the test CA in --ca-dir (made with openssl when missing). The
first line on stdout is "port <n>". Then it reads commands on stdin, one a line, each answered with one
line on stdout:
  fault NAME [ARG]  queue a fault for the next request (faults apply one per request, in order):
                      ignore-range      200 with the whole file even when a range was asked
                      early-start N     206 that starts N bytes before the asked offset
                      range-header T    206 from the asked offset with Content-Range T ("none": omitted)
                      status CODE       that status with an error page as body
                      redirect          302 to the same path on the same host
                      stall-head        read the request and never answer
                      stall-body N      send the head and N body bytes, then nothing
                      cut N             send the head and N body bytes, then close
                      wrong-bytes       the right length with one byte changed
                      longer N          N bytes more than the file, Content-Length to match
                      drop              close without answering
                      gzip-encoded      the file as it is, labelled "Content-Encoding: gzip"
                    answer: "ok"
  requests          answer: a JSON list of {"path", "range", "accept_encoding", "at"} of every
                    request so far (a header not sent is null; "at": when its head arrived, in
                    seconds since the epoch)
  clear             forget queued faults and the request log; answer: "ok"
End of stdin ends the host.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from https_double import header, hold, run, send_head  # noqa: E402

CHUNK = 1 << 20


def parse_range(value, size):
    """The start offset of "bytes=N-" or "bytes=N-M" (the end is ignored: we serve to the end)."""
    if not value or not value.startswith("bytes="):
        return None
    start = value[len("bytes="):].split("-", 1)[0]
    return int(start) if start.isdigit() else None


def send_file(conn, path, start, length, change_at=None, extra=0, limit=None):
    """Sends `length` bytes of the file from `start`, then `extra` filler bytes; stops after `limit`."""
    sent = 0
    budget = length + extra if limit is None else min(limit, length + extra)
    with open(path, "rb") as f:
        f.seek(start)
        pos = start
        while sent < budget and pos < start + length:
            block = bytearray(f.read(min(CHUNK, start + length - pos, budget - sent)))
            if not block:
                break
            if change_at is not None and pos <= change_at < pos + len(block):
                block[change_at - pos] ^= 0xFF
            conn.sendall(block)
            sent += len(block)
            pos += len(block)
    if sent < budget:
        conn.sendall(b"\x5a" * (budget - sent))


def error_page(conn, status, reason, headers=()):
    body = f"<html><body>{status} {reason}</body></html>\n".encode()
    send_head(conn, status, reason,
              [*headers, ("Content-Type", "text/html"), ("Content-Length", str(len(body)))])
    conn.sendall(body)


def serve(conn, entry, args):
    root, host = args.root, args.host
    method, target = entry["method"], entry["path"]
    name, arg = entry["fault"] or (None, None)

    path = os.path.join(root, target.lstrip("/").split("?", 1)[0])
    if method != "GET" or ".." in target.split("/") or not os.path.isfile(path):
        error_page(conn, 404, "Not Found")
        return
    size = os.path.getsize(path)
    asked = parse_range(header(entry, "range"), size)

    if name == "drop":
        return
    if name == "stall-head":
        hold(conn)
        return
    if name == "status":
        code = int(arg)
        extra = [("Content-Range", f"bytes */{size}")] if code == 416 else []
        error_page(conn, code, "Scripted", extra)
        return
    if name == "redirect":
        error_page(conn, 302, "Found", [("Location", f"https://{host}{target}")])
        return

    start = 0
    status, reason = 200, "OK"
    content_range = None
    if asked is not None and name != "ignore-range":
        if asked >= size:
            error_page(conn, 416, "Range Not Satisfiable", [("Content-Range", f"bytes */{size}")])
            return
        start = asked
        if name == "early-start":
            start = max(0, asked - int(arg))
        status, reason = 206, "Partial Content"
        content_range = f"bytes {start}-{size - 1}/{size}"
    if name == "range-header":
        status, reason = 206, "Partial Content"
        content_range = None if arg == "none" else arg

    length = size - start
    extra = int(arg) if name == "longer" else 0
    hdrs = [("Content-Type", "application/gzip"), ("Content-Length", str(length + extra))]
    if content_range is not None:
        hdrs.append(("Content-Range", content_range))
    if name == "gzip-encoded":
        hdrs.append(("Content-Encoding", "gzip"))
    send_head(conn, status, reason, hdrs)
    if name in ("cut", "stall-body"):
        send_file(conn, path, start, length, limit=int(arg))
        if name == "stall-body":
            hold(conn)
        return
    change_at = start + length // 2 if name == "wrong-bytes" else None
    send_file(conn, path, start, length, change_at=change_at, extra=extra)


def summary(entry):
    return {"path": entry["path"], "range": header(entry, "range"),
            "accept_encoding": header(entry, "accept-encoding"), "at": entry["at"]}


if __name__ == "__main__":
    run(serve, summary)
