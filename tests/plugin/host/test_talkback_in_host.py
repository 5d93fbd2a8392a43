"""A phone talks back to the real bundle in the test host.

SONVALE_TEST_TALKBACK=wifi makes the plug-in start a Wi-Fi stream that allows
talkback. A phone on loopback joins, asks to talk and sends Opus frames of a
440 Hz tone, first quiet, then loud; the track itself is silent. The main
output must carry the tone at the level the leveller sets, whatever the
phone's level, and nothing of a second phone that talks without the slot.
"""
import asyncio
import ctypes
import json
import math
import queue
import re
import struct
import subprocess
import threading
import time
import wave

import websockets

from conftest import BUNDLE, HOST

RATE = 48000
FRAME = RATE // 50
TONE_HZ = 440.0
QUIET, LOUD = 0.05, 0.5
PART_SECONDS = 2.0


class OpusEncoder:
    """Mono 20 ms Opus packets through libopus, as the phone app makes them."""

    def __init__(self):
        self.lib = ctypes.CDLL("libopus.so.0")
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        self.lib.opus_encoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.c_int,
                                                 ctypes.POINTER(ctypes.c_int)]
        self.lib.opus_encode_float.restype = ctypes.c_int32
        self.lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int,
                                               ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int32]
        self.lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
        error = ctypes.c_int()
        self.handle = self.lib.opus_encoder_create(RATE, 1, 2049, ctypes.byref(error))  # OPUS_APPLICATION_AUDIO
        assert error.value == 0 and self.handle
        self.out = (ctypes.c_ubyte * 4000)()

    def encode(self, samples):
        pcm = (ctypes.c_float * len(samples))(*samples)
        n = self.lib.opus_encode_float(self.handle, pcm, len(samples), self.out, len(self.out))
        assert n > 0
        return bytes(self.out[:n])

    def close(self):
        self.lib.opus_encoder_destroy(self.handle)


def talkback_frame(packet, sequence):
    header = struct.pack(">BBBBHiIII", 1, 0x80, 1, 1, 32, RATE, sequence, sequence * FRAME, len(packet))
    return header + packet


def tone_frames():
    """(amplitude, samples) per 20 ms frame: the quiet part, then the loud one."""
    n = 0
    for amplitude in (QUIET, LOUD):
        for _ in range(int(PART_SECONDS * 50)):
            yield [amplitude * math.sin(2 * math.pi * TONE_HZ * (n + i) / RATE) for i in range(FRAME)]
            n += FRAME


def connect(port):
    return websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None,
                              compression=None, open_timeout=5, close_timeout=1)


async def talk(port):
    """The talker, plus an intruder that joined but holds no slot and sends a
    1 kHz tone all along; the talker also slips in malformed frames."""
    async with connect(port) as ws, connect(port) as intruder:
        texts = asyncio.Queue()

        async def read():
            async for message in ws:  # audio frames of the silent track are skipped
                if isinstance(message, str):
                    await texts.put(json.loads(message))

        reader = asyncio.create_task(read())

        async def expect(kind):
            while True:
                message = await asyncio.wait_for(texts.get(), 5)
                if message["type"] == kind:
                    return message

        await intruder.send(json.dumps({"type": "join_session", "sessionId": "default"}))
        await ws.send(json.dumps({"type": "join_session", "sessionId": "default"}))
        await expect("session_joined")
        assert (await expect("talkback_allowed"))["allowed"] is True
        await ws.send(json.dumps({"type": "talkback_request"}))
        grant = await expect("talkback_grant_out")
        assert grant == {"type": "talkback_grant_out", "accept": True, "ttlSeconds": 600}, grant

        encoder, other = OpusEncoder(), OpusEncoder()
        try:
            start = time.monotonic()
            for index, samples in enumerate(tone_frames()):
                frame = talkback_frame(encoder.encode(samples), index)
                await ws.send(frame)
                if index % 10 == 0:
                    await ws.send(frame[:-1])  # payload shorter than its header says
                    await ws.send(b"\x02" + frame[1:])  # version 2
                noise = [0.5 * math.sin(2 * math.pi * 1000 * (index * FRAME + i) / RATE) for i in range(FRAME)]
                await intruder.send(talkback_frame(other.encode(noise), index))
                # Real time after a 200 ms head start, as a phone's jitter buffer would.
                delay = start + (index - 10) * 0.02 - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
        finally:
            encoder.close()
            other.close()
        await asyncio.sleep(0.3)  # the head start plays out before the end
        await ws.send(json.dumps({"type": "talkback_end"}))
        await expect("talkback_ended")
        reader.cancel()


def read_channel(path, channel):
    with wave.open(str(path), "rb") as w:
        assert (w.getframerate(), w.getsampwidth()) == (RATE, 3)
        channels = w.getnchannels()
        raw = w.readframes(w.getnframes())
    step = 3 * channels
    return [int.from_bytes(raw[i:i + 3], "little", signed=True) / 8388608.0
            for i in range(3 * channel, len(raw), step)]


def rms(xs):
    return math.sqrt(sum(x * x for x in xs) / len(xs))


def zero_crossing_hz(xs):
    crossings = sum(1 for a, b in zip(xs, xs[1:]) if a < 0 <= b)
    return crossings * RATE / len(xs)


def expected_rms():
    """The leveller's settled level for a steady sine, through the output's tanh."""
    attack = 1 - math.exp(-1 / (0.005 * RATE))
    release = 1 - math.exp(-1 / (0.3 * RATE))
    envelope, gain, out = 0.0, 1.0, []
    for i in range(2 * RATE):
        w = 0.5 * math.sin(2 * math.pi * TONE_HZ * i / RATE)
        envelope += (abs(w) - envelope) * (attack if abs(w) > envelope else release)
        target = 1.0 if envelope < 0.005 else min(16.0, 0.3 / envelope)
        gain += (target - gain) * (attack if gain > target else release)
        out.append(math.tanh(gain * w))
    return rms(out[RATE:])


def test_phone_talkback_plays_a_levelled_tone(env, tmp_path):
    env["SONVALE_TEST_TALKBACK"] = "wifi"
    out, report = tmp_path / "out.wav", tmp_path / "report.json"
    host = subprocess.Popen([HOST, "run", BUNDLE, "--realtime", "--seconds", "8", "--level-db", "-200",
                             "--talkback", "--out", str(out), "--report", str(report)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    stderr = []

    def read_stderr():
        for line in host.stderr:
            stderr.append(line)
            lines.put(line)

    reader = threading.Thread(target=read_stderr, daemon=True)
    reader.start()
    try:
        port = None
        deadline = time.monotonic() + 15
        while port is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            found = re.search(r"SONVALE_TEST_TALKBACK=wifi: streaming on port (\d+)", line)
            port = int(found.group(1)) if found else None
        assert port, "".join(stderr)
        asyncio.run(asyncio.wait_for(talk(port), 30))
        stdout, _ = host.communicate(timeout=30)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        reader.join(timeout=5)
    assert host.returncode == 0, stdout + "".join(stderr)

    summary = json.loads(report.read_text())
    assert summary["outputs"] == 3
    assert summary["talkbackPeak"] > -20, summary

    left, right = read_channel(out, 0), read_channel(out, 1)
    assert left == right
    start = next(i for i, x in enumerate(left) if abs(x) > 0.005)
    assert max(abs(x) for x in left[-RATE // 2:]) == 0, "silent again once the phone ended"
    quiet = left[start + int(1.2 * RATE):start + int(1.8 * RATE)]
    loud = left[start + int(3.0 * RATE):start + int(3.6 * RATE)]
    target = expected_rms()
    for name, part in (("quiet", quiet), ("loud", loud)):
        assert abs(zero_crossing_hz(part) - TONE_HZ) < 3, (name, zero_crossing_hz(part))
        level_db = 20 * math.log10(rms(part) / target)
        assert abs(level_db) < 1.0, (name, rms(part), target)
        assert max(abs(x) for x in part) < 0.4, name
