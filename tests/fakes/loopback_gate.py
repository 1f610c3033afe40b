"""What a runtime's loopback UI servers speak to the shell's access gate (standard library only).

  proof_mac(key, port, nonce, peer_port)  the holder proof: HMAC-SHA256 (Python's hmac) under the
                                          proof key over "127.0.0.1:<port>:<nonce>:<peer port>",
                                          as 64 lower-case hexadecimal characters
  proof_nonce(target)                     the nonce of a "/sidecar-proof?nonce=<32 hex>&peer"
                                          request target, or None
  websocket_accept(headers)               the handshake answer for a WebSocket upgrade request
                                          (a dict of lower-cased header names), or None
  hold_websocket(sock, stop, greeting)    keeps an accepted WebSocket open: sends `greeting` (a
                                          text frame) when given, answers pings, ends on a close
                                          frame, at the end of the stream or when `stop` (a
                                          threading.Event) is set, and then closes it
"""

import base64
import hashlib
import hmac
import re
import select
import socket
import struct

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
NONCE = re.compile(r"^/sidecar-proof\?nonce=([0-9a-f]{32})&peer$")


def proof_mac(key, port, nonce, peer_port):
    message = "127.0.0.1:%d:%s:%d" % (port, nonce, peer_port)
    return hmac.new(key.encode(), message.encode(), hashlib.sha256).hexdigest()


def proof_nonce(target):
    match = NONCE.match(target)
    return match.group(1) if match else None


def websocket_accept(headers):
    if headers.get("upgrade", "").lower() != "websocket":
        return None
    key = headers.get("sec-websocket-key", "")
    if not key:
        return None
    accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
    return ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: %s\r\n\r\n" % accept)


def _frames(buffer):
    """Complete frames at the start of `buffer` as (opcode, payload), and what is left."""
    out = []
    while len(buffer) >= 2:
        opcode = buffer[0] & 0x0F
        masked = buffer[1] & 0x80
        length = buffer[1] & 0x7F
        at = 2
        if length == 126:
            if len(buffer) < 4:
                break
            length = struct.unpack(">H", buffer[2:4])[0]
            at = 4
        elif length == 127:
            if len(buffer) < 10:
                break
            length = struct.unpack(">Q", buffer[2:10])[0]
            at = 10
        mask = b""
        if masked:
            mask = buffer[at:at + 4]
            at += 4
        if len(buffer) < at + length:
            break
        payload = bytearray(buffer[at:at + length])
        if masked:
            for i in range(length):
                payload[i] ^= mask[i % 4]
        out.append((opcode, bytes(payload)))
        buffer = buffer[at + length:]
    return out, buffer


def _frame(opcode, payload=b""):
    assert len(payload) < 126
    return bytes([0x80 | opcode, len(payload)]) + payload


def hold_websocket(sock, stop, greeting=None):
    buffer = b""
    try:
        if greeting:
            sock.sendall(_frame(0x1, greeting))
        while not stop.is_set():
            ready, _, _ = select.select([sock], [], [], 0.1)
            if not ready:
                continue
            chunk = sock.recv(4096)
            if not chunk:
                return
            frames, buffer = _frames(buffer + chunk)
            for opcode, payload in frames:
                if opcode == 0x8:
                    sock.sendall(_frame(0x8, payload[:2]))
                    return
                if opcode == 0x9:
                    sock.sendall(_frame(0xA, payload[:125]))
        # Going away: a close frame with status 1001, then the end of the stream.
        sock.sendall(_frame(0x8, struct.pack(">H", 1001)))
    except OSError:
        pass
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
