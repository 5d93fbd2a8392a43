#!/usr/bin/python3
"""The phones of the whole-road benchmark, all in this one process: COUNT
phones join the stream at ws://127.0.0.1:PORT (PORT read from standard
input, so the process can start before the stream does) and are received by
one event loop. Each wakeup first reads every ready socket into that phone's
own buffer, taking the steady clock (CLOCK_MONOTONIC, ns) right after each
read, and only then parses what arrived, so the parsing of one phone's
frames does not delay the next phone's timestamp.

Prints "joined" once every phone has joined; at the end, for every click in
the first channel of a PCM frame, "phone k j n ns": the phone, the click's
number (from its level), its sample within the frame, the frame's samples
per channel and when the frame arrived. Ends after SECONDS or when the
stream has ended for every phone.
    echo PORT | wholeroad_phones.py COUNT SECONDS
"""
import json
import os
import selectors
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


class Phone:
    def __init__(self, index, port):
        self.index = index
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        response = b""
        while b"\r\n\r\n" not in response:
            more = self.sock.recv(1)
            if not more:
                raise RuntimeError("closed during the upgrade")
            response += more
        if b" 101 " not in response.split(b"\r\n")[0]:
            raise RuntimeError("upgrade refused")
        self.sock.sendall(masked_text(json.dumps({"type": "join_session", "sessionId": "default"})))
        self.sock.setblocking(False)
        self.scratch = bytearray(1 << 20)  # one read per wakeup lands here
        self.buf = bytearray()
        self.joined = False
        self.ended = False
        self.clicks = []

    def feed(self, chunk, at):
        """Takes the bytes of one read, received at `at`."""
        buf = self.buf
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
            self.message(buf[0] & 0x0F, bytes(buf[head:head + length]), at)
            del buf[:head + length]

    def message(self, opcode, payload, at):
        if opcode == 1:
            kind = json.loads(payload).get("type")
            if kind == "session_joined":
                self.joined = True
            elif kind == "session_ended":
                self.ended = True
            return
        if opcode == 8:
            self.ended = True
            return
        if opcode != 2 or self.ended or payload[2] != 0:  # PCM frames only
            return
        # Silence is all zero bytes: the one click a frame may carry is found
        # at C speed.
        samples = payload[HEADER:]
        first = len(samples) - len(samples.lstrip(b"\0"))
        if first == len(samples):
            return
        channels = payload[3]
        sample = first // 4
        v = struct.unpack_from(">f", samples, 4 * sample)[0]
        if v > STEP / 2:
            self.clicks.append("%d %d %d %d %d" % (self.index, round(v / STEP) - 1, sample // channels,
                                                   len(samples) // 4 // channels, at))


def main():
    count, seconds = int(sys.argv[1]), float(sys.argv[2])
    port = int(sys.stdin.readline())
    try:
        phones = [Phone(i, port) for i in range(count)]
    except (OSError, RuntimeError):
        print("failed", flush=True)
        return 1
    selector = selectors.DefaultSelector()
    for phone in phones:
        selector.register(phone.sock, selectors.EVENT_READ, phone)
    end = time.monotonic() + seconds
    all_joined = False
    while time.monotonic() < end and not all(p.ended for p in phones):
        ready = selector.select(timeout=0.5)
        got = []
        for key, _ in ready:
            phone = key.data
            try:
                n = phone.sock.recv_into(phone.scratch)
            except BlockingIOError:
                continue
            got.append((phone, n, time.monotonic_ns()))
        for phone, n, at in got:
            if n == 0:
                phone.ended = True
                selector.unregister(phone.sock)
                continue
            phone.feed(memoryview(phone.scratch)[:n], at)
        if not all_joined and all(p.joined for p in phones):
            all_joined = True
            print("joined", flush=True)
    if not all_joined:
        print("failed", flush=True)
        return 1
    print("\n".join(c for p in phones for c in p.clicks), flush=True)
    for phone in phones:
        phone.sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
