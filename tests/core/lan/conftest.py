"""Runs the LAN server harness and gives tests real WebSocket clients."""
import asyncio
import json
import os
import queue
import socket
import struct
import subprocess
import threading
import time

import pytest
import websockets

HARNESS = os.environ.get("SONVALE_LAN_HARNESS", "")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for a real time limit of the server (run apart)")


class Harness:
    """The real server on 127.0.0.1, scripted through stdin; events from stdout."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([HARNESS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.stderr_lines = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()
        listening = self.wait("listening")
        self.port = listening["port"]
        self.session_id = listening["sessionId"]
        self.sanitized = listening.get("sanitized", False)
        self.seen = []

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(json.loads(line))

    def _read_err(self):
        for line in self.proc.stderr:
            self.stderr_lines.append(line.rstrip("\n"))

    def wait(self, name, timeout=5.0, **match):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {name} event {match}")
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                continue
            if event.get("event") == name and all(event.get(k) == v for k, v in match.items()):
                return event
            self.seen.append(event)

    def drain(self, name, settle=0.2):
        """Every event of this name that arrived so far (after a short settle)."""
        time.sleep(settle)
        found = [e for e in self.seen if e.get("event") == name]
        self.seen = [e for e in self.seen if e.get("event") != name]
        while True:
            try:
                event = self.events.get_nowait()
            except queue.Empty:
                return found
            (found if event.get("event") == name else self.seen).append(event)

    def cmd(self, _command, **fields):
        self.proc.stdin.write(json.dumps({"cmd": _command, **fields}) + "\n")
        self.proc.stdin.flush()
        return self.wait("ok", cmd=_command)

    def wait_repair(self, key, value, timeout=5.0):
        """Polls the repair counters until `key` reaches `value`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.cmd("stats")["repair"][key] >= value:
                return
            time.sleep(0.01)
        raise AssertionError(f"repair counter {key} never reached {value}")

    def log_count(self, text, settle=0.3, timeout=5.0):
        """How many server log lines hold `text`, once no new one has come for
        `settle` seconds: stderr is read on another thread, and a line may
        follow the reply that a test waited for."""
        deadline = time.monotonic() + timeout
        count = sum(text in line for line in self.stderr_lines)
        stable_since = time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - stable_since < settle:
            time.sleep(0.02)
            now = sum(text in line for line in self.stderr_lines)
            if now != count:
                count, stable_since = now, time.monotonic()
        return count

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def harness_factory():
    made = []

    def make(*args):
        h = Harness(*args)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


@pytest.fixture
def harness(harness_factory):
    return harness_factory()


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def connect(port):
    return await websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None,
                                    compression=None, open_timeout=5, close_timeout=0.5)


async def recv_text(ws, timeout=3.0):
    """The next text message, skipping audio frames."""
    while True:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, str):
            return message


async def recv_text_skipping_counts(ws, timeout=3.0):
    """The next text message that is not a listener_count broadcast: another
    connection's join or close may send one at any moment."""
    while True:
        message = await recv_text(ws, timeout)
        if json.loads(message).get("type") != "listener_count":
            return message


async def recv_json(ws, timeout=3.0):
    return json.loads(await recv_text(ws, timeout))


async def expect_silence(ws, wait=0.3):
    """No text message arrives within `wait` seconds."""
    try:
        message = await recv_text(ws, wait)
    except asyncio.TimeoutError:
        return
    raise AssertionError(f"unexpected message {message}")


async def recv_type(ws, type_, timeout=3.0):
    """The next message of one type, skipping others (broadcasts)."""
    while True:
        message = await recv_json(ws, timeout)
        if message["type"] == type_:
            return message


async def drain(ws, wait=0.2):
    """Reads and discards what arrives within `wait` seconds."""
    while True:
        try:
            await asyncio.wait_for(ws.recv(), wait)
        except asyncio.TimeoutError:
            return


async def join(ws, session="default", **extra):
    """Joins and returns the replies, skipping broadcasts queued before them."""
    await ws.send(json.dumps({"type": "join_session", "sessionId": session, **extra}))
    joined = await recv_json(ws)
    while joined["type"] in ("listener_count", "talkback_allowed") or (
            joined["type"] == "stream_health" and not joined.get("baseline")):
        joined = await recv_json(ws)
    assert joined["type"] == "session_joined", joined
    allowed = await recv_json(ws)
    # Another listener's join or leave may broadcast its count in between.
    while allowed["type"] == "listener_count" or (
            allowed["type"] == "stream_health" and not allowed.get("baseline")):
        allowed = await recv_json(ws)
    assert allowed["type"] == "talkback_allowed", allowed
    replies = [joined, allowed]
    while True:
        message = await recv_json(ws)
        if message["type"] == "stream_health" and not message.get("baseline"):
            continue  # a periodic report, not a reply
        replies.append(message)
        if message["type"] == "listener_count":
            return replies


async def client_id(ws):
    """A phone learns its own id from the answer to talkback_end."""
    await ws.send('{"type":"talkback_end"}')
    while True:
        message = await recv_json(ws)
        if message["type"] == "talkback_ended":
            return message["listenerId"]


def frame_bytes(seq, payload=320, codec=1, channels=2, rate=48000, flags=0):
    """The frame the harness builds for a sequence number."""
    header = struct.pack(">BBBBHiIII", 1, flags, codec, channels, 32, rate, seq, (seq * 960) & 0xFFFFFFFF, payload)
    return header + bytes(((seq * 31 + b) & 0xFF) for b in range(payload))


def raw_upgrade(port, rcvbuf=None):
    """A WebSocket client on a plain socket, for clients that never read."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port))
    sock.sendall(b"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(1)
        assert chunk, "closed during upgrade"
        response += chunk
    assert response.startswith(b"HTTP/1.1 101"), response
    return sock


def raw_send_text(sock, text):
    data = text.encode()
    mask = b"\x01\x02\x03\x04"
    assert len(data) < 65536
    header = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126 else bytes([0x80 | 126]) + struct.pack(">H", len(data)))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def raw_read_text(sock, timeout=5.0):
    """The next text message a server sends to a raw client (skipping binary ones)."""
    sock.settimeout(timeout)

    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            assert chunk, "closed by the server"
            data += chunk
        return data

    while True:
        first, second = exactly(2)
        length = second & 0x7F
        if length == 126:
            length = struct.unpack(">H", exactly(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", exactly(8))[0]
        payload = exactly(length)
        if first & 0x0F == 1:
            return payload.decode()


def raw_client_id(sock):
    """A raw client's own id, from the answer to talkback_end."""
    raw_send_text(sock, '{"type":"talkback_end"}')
    while True:
        message = json.loads(raw_read_text(sock))
        if message["type"] == "talkback_ended":
            return message["listenerId"]


def resident_bytes(pid):
    """The process's resident memory, from /proc."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


class FrameReader:
    """Counts the audio frames a well-behaved listener receives, reading all the time."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = 0
        self.counts = []
        self.task = asyncio.create_task(self._read())

    async def _read(self):
        async for message in self.ws:
            if isinstance(message, bytes):
                self.frames += 1
            elif json.loads(message).get("type") == "listener_count":
                self.counts.append(json.loads(message)["count"])

    async def wait_frames(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while self.frames < count and time.monotonic() < deadline:
            await asyncio.sleep(0.005)
        return self.frames

    def stop(self):
        self.task.cancel()
