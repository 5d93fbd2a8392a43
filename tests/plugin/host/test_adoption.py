"""A streaming instance closed and re-created by the test host, the way a DAW
reloads a project: a phone on loopback stays on the same stream when the new
instance comes within the grace period, and hears a fresh stream after it.
The host exits cleanly although a stream is still parked when it unloads the
module (dlclose)."""
import asyncio
import json
import queue
import re
import struct
import subprocess
import threading
import time

import websockets

from conftest import BUNDLE, HOST

LISTEN = re.compile(r"SONVALE_TEST_AUTOSTART: listen at ws://127\.0\.0\.1:(\d+) \(this machine\)")


class HostRun:
    """The test host with an autostarted Wi-Fi stream; its output lines with
    the time each was read."""

    def __init__(self, env, *options):
        env = dict(env, SONVALE_TEST_AUTOSTART="wifi")
        self.proc = subprocess.Popen([HOST, "run", BUNDLE, "--tone", "1000", *options], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))

    def wait_line(self, pattern, timeout=20):
        """The first line from now on that matches; (time, match)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no line matching {pattern!r}:\n" + "\n".join(self.log)
            try:
                at, line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            self.log.append(line)
            m = re.search(pattern, line)
            if m:
                return at, m

    def finish(self):
        try:
            rc = self.proc.wait(timeout=60)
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


def test_reload_within_the_grace_adopts_the_stream(env):
    run = HostRun(env, "--seconds", "6", "--reload-at", "2.5")
    phone = None
    try:
        _, m = run.wait_line(LISTEN.pattern)
        phone = Phone(int(m.group(1)))
        assert phone.joined.wait(10), run.log
        reopened, _ = run.wait_line(r"^reload: new instance restored and prepared")
        _, m2 = run.wait_line(LISTEN.pattern)
        assert m2.group(1) == m.group(1), "the new instance announces the adopted stream"
        audio_done, _ = run.wait_line(r"^processed: ")
        phone.closed.wait(10)
        phone.end()
        assert run.finish() == 0, "\n".join(run.log)
    finally:
        if phone:
            phone.end()
        if run.proc.poll() is None:
            run.proc.kill()

    sequences = [seq for _, seq in phone.frames]
    assert len(phone.frames_after(reopened)) >= 50, "frames kept coming after the reload"
    assert sequences == list(range(sequences[0], sequences[0] + len(sequences))), "no gap, no restart"
    # The stream ends only when the host unloads the module with the stream
    # still parked: ended then, cleanly.
    assert phone.ended_at is not None and phone.ended_at > audio_done, phone.texts
    assert any("stopPipeline: done" in line for line in run.log)


def test_reload_after_the_grace_starts_a_new_stream(env):
    run = HostRun(env, "--seconds", "3", "--reload-at", "1", "--reload-gap", "4.5")
    phones = []
    try:
        _, m = run.wait_line(LISTEN.pattern)
        phones.append(Phone(int(m.group(1))))
        assert phones[0].joined.wait(10), run.log
        assert phones[0].closed.wait(20), "the parked stream ended at its deadline"
        assert "session_ended" in phones[0].texts
        reopened, _ = run.wait_line(r"^reload: new instance restored and prepared")
        announced, m2 = run.wait_line(LISTEN.pattern)
        phones.append(Phone(int(m2.group(1))))
        assert phones[1].joined.wait(10), run.log
        deadline = time.monotonic() + 10
        while len(phones[1].frames) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(phones[1].frames) >= 20
        for p in phones:
            p.end()
        assert run.finish() == 0, "\n".join(run.log)
    finally:
        for p in phones:
            p.end()
        if run.proc.poll() is None:
            run.proc.kill()
