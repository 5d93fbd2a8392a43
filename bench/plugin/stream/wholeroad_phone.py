#!/usr/bin/python3
"""One phone of the whole-road benchmark, in its own process: joins the
stream at ws://127.0.0.1:PORT (PORT read from standard input, so the
process can start before the stream does), and for every click in the first
channel of a PCM frame prints "k j n ns": the click's number (from its
level), its sample within the frame, the frame's samples per channel, and the
steady clock (CLOCK_MONOTONIC, ns) when the frame arrived. Prints "joined"
first, once it has joined. Ends after SECONDS or when the stream does.

A plain blocking socket with its own WebSocket framing: 32 of these share
the machine with the host, so each must cost next to nothing.
    echo PORT | wholeroad_phone.py SECONDS
"""
import json
import os
import socket
import struct
import sys
import time

STEP = 256 / 32768  # the level step between clicks (see wholeroad_bench.py)
HEADER = 22


def masked_text(text):
    data = text.encode()
    key = os.urandom(4)
    head = bytes([0x81, 0x80 | len(data)]) + key  # join messages are short
    return head + bytes(b ^ key[i % 4] for i, b in enumerate(data))


def messages(sock, end):
    """(opcode, payload, arrival ns) of each message until `end` or the close."""
    buf = bytearray()
    while time.monotonic() < end:
        try:
            chunk = sock.recv(1 << 20)
        except socket.timeout:
            continue
        at = time.monotonic_ns()
        if not chunk:
            return
        buf += chunk
        while len(buf) >= 2:
            length, head = buf[1] & 0x7F, 2
            if length == 126:
                if len(buf) < 4:
                    break
                length, head = struct.unpack_from(">H", buf, 2)[0], 4
            elif length == 127:
                if len(buf) < 10:
                    break
                length, head = struct.unpack_from(">Q", buf, 2)[0], 10
            if len(buf) < head + length:
                break
            yield buf[0] & 0x0F, bytes(buf[head:head + length]), at
            del buf[:head + length]


def main():
    seconds = float(sys.argv[1])
    port = int(sys.stdin.readline())
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    response = b""
    while b"\r\n\r\n" not in response:
        more = sock.recv(1)
        if not more:
            print("failed", flush=True)
            return 1
        response += more
    if b" 101 " not in response.split(b"\r\n")[0]:
        print("failed", flush=True)
        return 1
    sock.sendall(masked_text(json.dumps({"type": "join_session", "sessionId": "default"})))
    sock.settimeout(0.5)
    out, joined = [], False
    for opcode, payload, at in messages(sock, time.monotonic() + seconds):
        if opcode == 1:
            kind = json.loads(payload).get("type")
            if kind == "session_joined" and not joined:
                joined = True
                print("joined", flush=True)
            if kind == "session_ended":
                break
            continue
        if opcode == 8:
            break
        if opcode != 2 or payload[2] != 0:  # PCM frames only
            continue
        # Silence is all zero bytes: the one click a frame may carry is found
        # at C speed.
        samples = payload[HEADER:]
        first = len(samples) - len(samples.lstrip(b"\0"))
        if first == len(samples):
            continue
        channels = payload[3]
        sample = first // 4
        v = struct.unpack_from(">f", samples, 4 * sample)[0]
        if v > STEP / 2:
            out.append("%d %d %d %d" % (round(v / STEP) - 1, sample // channels, len(samples) // 4 // channels, at))
    if not joined:
        print("failed", flush=True)
        return 1
    print("\n".join(out), flush=True)
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
