#!/usr/bin/env python3
"""A loopback port holder for tests of the shell's holder proof (standard library only).

  holder_double.py --key KEY [--port N]

Prints the port it listens on (127.0.0.1), then serves every connection in the current mode. A
line "<mode>" on standard input switches the mode for later connections and is acknowledged with
the line "ok <mode>". The proof is made with Python's hmac (loopback_gate.proof_mac) for the
listening port, the request's nonce and the client's source port. Modes:
  proof              200 with the proof as the body (the start)
  proof-header       200 with the proof in a header and an empty body
  split              the proof in two writes 200 ms apart
  wrong-key          the proof under another key
  other-nonce        the proof over another nonce
  other-port         the proof over another holder port
  other-local-port   the proof over another client port
  no-proof           200 with a body, without the proof
  silent             accepts, reads and never writes
  slow               the proof after 1.5 s (past the first second, within the extension)
  too-slow           the proof after 3.5 s
  stall              a status line at once, then nothing
  huge               6,000 bytes without the proof, then the proof
  close              closes at once
"""

import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import loopback_gate  # noqa: E402

OK = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"


class Holder:
    def __init__(self, key, port):
        self.key = key
        self.mode = "proof"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.stop = threading.Event()

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn, peer[1], self.mode),
                             daemon=True).start()

    def answer(self, conn, peer_port, mode):
        try:
            with conn:
                if mode == "close":
                    return
                head = b""
                conn.settimeout(5)
                while b"\r\n\r\n" not in head and len(head) < 8192:
                    chunk = conn.recv(1024)
                    if not chunk:
                        return
                    head += chunk
                target = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
                nonce = loopback_gate.proof_nonce(target[1]) if len(target) == 3 else None
                if nonce is None:
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
                    return
                key, port, peer = self.key, self.port, peer_port
                if mode == "wrong-key":
                    key = "another key entirely, also 32+ characters"
                elif mode == "other-nonce":
                    nonce = "0" * 32 if nonce != "0" * 32 else "1" * 32
                elif mode == "other-port":
                    port += 1
                elif mode == "other-local-port":
                    peer += 1
                proof = loopback_gate.proof_mac(key, port, nonce, peer).encode()
                if mode in ("silent", "stall"):
                    if mode == "stall":
                        conn.sendall(b"HTTP/1.1 200 OK\r\n")
                    self.stop.wait(10)
                    return
                if mode == "slow":
                    time.sleep(1.5)
                elif mode == "too-slow":
                    time.sleep(3.5)
                if mode == "proof-header":
                    conn.sendall(OK + b"X-Sidecar-Proof: " + proof + b"\r\nContent-Length: 0\r\n\r\n")
                elif mode == "split":
                    conn.sendall(OK + b"\r\n" + proof[:20])
                    time.sleep(0.2)
                    conn.sendall(proof[20:])
                elif mode == "huge":
                    conn.sendall(OK + b"\r\n" + b"x" * 6000 + proof)
                elif mode == "no-proof":
                    conn.sendall(OK + b"\r\nnot the proof\n")
                else:
                    conn.sendall(OK + b"\r\n" + proof)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    holder = Holder(args.key, args.port)
    threading.Thread(target=holder.serve, daemon=True).start()
    print(holder.port, flush=True)
    for line in sys.stdin:
        holder.mode = line.strip()
        print("ok " + holder.mode, flush=True)
    holder.stop.set()
    holder.sock.close()


if __name__ == "__main__":
    main()
