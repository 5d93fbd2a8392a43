"""What a listener on loopback needs to follow a plug-in run in a host: the
host's output lines as they come, and a phone that joins the stream and
records what it receives."""
import asyncio
import json
import queue
import re
import struct
import subprocess
import threading
import time

import websockets

# The line an autostarted Wi-Fi stream prints for this machine.
LISTEN = r"SONVALE_TEST_AUTOSTART: listen at ws://127\.0\.0\.1:(\d+) \(this machine\)"


class Watched:
    """A program whose output lines (stdout and stderr) are read as they come,
    each with the time it was read."""

    def __init__(self, cmd, env):
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1)
        self.lines = queue.Queue()
        self.log = []
        self.read = []  # (time, line) of every line read so far
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def wait_line(self, pattern, timeout=20, seen_too=False):
        """The first line from now on that matches; (time, match). With
        seen_too, lines already read count as well (for output whose streams
        are not ordered against each other)."""
        if seen_too:
            for at, line in self.read:
                m = re.search(pattern, line)
                if m:
                    return at, m
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no line matching {pattern!r}:\n" + "\n".join(self.log)
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.log.append(line)
            self.read.append((at, line))
            m = re.search(pattern, line)
            if m:
                return at, m

    def finish(self, timeout=60):
        try:
            rc = self.proc.wait(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        while not self.lines.empty():
            self.log.append(self.lines.get()[1])
        return rc


class Phone:
    """A listener on loopback in its own thread: joins, then records each
    frame's sequence number and arrival time and every text message."""

    def __init__(self, port):
        self.frames = []  # (arrival, sequence)
        self.texts = []
        self.ended_at = None
        self.joined = threading.Event()
        self.closed = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=lambda: asyncio.run(self._run(port)), daemon=True)
        self.thread.start()

    async def _run(self, port):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None,
                                          compression=None, open_timeout=5, close_timeout=0.5) as ws:
                await ws.send(json.dumps({"type": "join_session", "sessionId": "default"}))
                while not self.stop.is_set():
                    try:
                        message = await asyncio.wait_for(ws.recv(), 0.2)
                    except asyncio.TimeoutError:
                        continue
                    if isinstance(message, str):
                        self.texts.append(json.loads(message).get("type"))
                        if self.texts[-1] == "session_joined":
                            self.joined.set()
                        if self.texts[-1] == "session_ended" and self.ended_at is None:
                            self.ended_at = time.monotonic()
                    else:
                        self.frames.append((time.monotonic(), struct.unpack_from(">I", message, 10)[0]))
        except (websockets.ConnectionClosed, OSError):
            pass
        finally:
            self.closed.set()

    def frames_after(self, at):
        return [seq for t, seq in self.frames if t > at]

    def end(self):
        self.stop.set()
        self.thread.join(timeout=10)
