#!/usr/bin/python3
"""The whole road, as a listener hears it: from a block entering
processBlock to a phone receiving the frame that carries it.

The real bundle runs in the test host in real time with an autostarted
Wi-Fi stream in lossless PCM; the host plays a click train (one-sample
clicks every 5191 samples, a spacing coprime with the 960-sample frame and
the 512-sample block; each click's level names it) and writes when each
block entered processBlock (CLOCK_MONOTONIC). The phones are received on
loopback by one process with one event loop (wholeroad_phones.py), which
notes when each frame carrying a click arrived, so the figure moves with the
product rather than with the scheduling of many phone processes. Per click,
at the worst phone:
  total: arrival - the click's block entering processBlock;
  after the frame is complete: arrival - the block holding the frame's last
    sample entering processBlock;
and the baseline, the frame-fill floor: the time between those two blocks
(what no sender can avoid: the frame must fill before it can leave).
The phones' process starts (and imports) before the host; clicks count once
every phone has joined. Median and p99 over the clicks of each run; 3 runs at 1 and at 32
listeners, the counts alternating. Figures in the common form, ratios
against the same runs' floor:
    name: value unit (ratio× baseline) spread lo-hi over N runs
    wholeroad_bench.py HOST BUNDLE
"""
import os
import re
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from benchreport import figure, quantile  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PHONES = os.path.join(HERE, "wholeroad_phones.py")
RATE = 48000
BLOCK = 512
SPACING = 5191      # coprime with 960 and 512; 391 samples on each click within its frame
FIRST = 1000        # the first click's sample
SECONDS = 12        # of audio per run
LISTEN_SECONDS = 30 # at most; phones end with the stream
RUNS = 3
LISTEN = re.compile(r"SONVALE_TEST_AUTOSTART: listen at ws://127\.0\.0\.1:(\d+) \(this machine\)")


def write_clicks(path):
    """Stereo 16-bit WAV: click k (k from 0) at FIRST + k * SPACING, level (k + 1) * 256."""
    frames = RATE * SECONDS
    data = bytearray(frames * 4)
    k = 0
    while FIRST + k * SPACING < frames and (k + 1) * 256 < 32768:
        v = (k + 1) * 256
        struct.pack_into("<hh", data, 4 * (FIRST + k * SPACING), v, v)
        k += 1
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(data))


def one_run(host, bundle, wav, listeners, work):
    env = dict(os.environ)
    env["HOME"] = os.path.join(work, "home")
    os.makedirs(env["HOME"], exist_ok=True)
    env.pop("XDG_CONFIG_HOME", None)
    env["LC_ALL"] = "C"
    env["SONVALE_TEST_AUTOSTART"] = "wifi"
    times = os.path.join(work, "blocks.txt")
    phones = subprocess.Popen([sys.executable, PHONES, str(listeners), str(LISTEN_SECONDS)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    proc = None
    try:
        proc = subprocess.Popen([host, "run", bundle, "--realtime", "--seconds", str(SECONDS), "--wav", wav,
                                 "--codec", "0", "--block-times", times],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = [None]
        found = threading.Event()

        def read():
            for line in proc.stderr:
                m = LISTEN.search(line)
                if m and port[0] is None:
                    port[0] = int(m.group(1))
                    found.set()

        threading.Thread(target=read, daemon=True).start()
        if not found.wait(20):
            raise RuntimeError("the host announced no stream")
        phones.stdin.write("%d\n" % port[0])
        phones.stdin.close()
        if phones.stdout.readline().strip() != "joined":
            raise RuntimeError("the phones could not join")
        all_joined = time.monotonic_ns()
        output = phones.stdout.read()  # ends with the stream
        if proc.wait(timeout=SECONDS + 30) != 0:
            raise RuntimeError("the host failed")
    finally:
        for p in [phones] + ([proc] if proc else []):
            if p.poll() is None:
                p.kill()
                p.wait()

    entered = {}
    with open(times) as f:
        for line in f:
            index, ns = line.split()
            entered[int(index) // BLOCK] = int(ns)
    # Per click heard by every phone: the worst arrival, and where the click
    # sat in its frame.
    worst, heard_by = {}, [set() for _ in range(listeners)]
    for line in output.splitlines():
        parts = line.split()
        if len(parts) != 5:
            continue
        phone, k, j, n, at = map(int, parts)
        heard_by[phone].add(k)
        if k not in worst or at > worst[k][2]:
            worst[k] = (j, n, at)
    heard = set.intersection(*heard_by) if heard_by else set()
    total, after, floor = [], [], []
    for k in sorted(heard or ()):
        j, n, at = worst[k]
        click = FIRST + k * SPACING
        last = click + (n - 1 - j)
        if click // BLOCK not in entered or last // BLOCK not in entered:
            continue
        t_click, t_full = entered[click // BLOCK], entered[last // BLOCK]
        if t_click < all_joined:
            continue
        total.append((at - t_click) / 1e6)
        after.append((at - t_full) / 1e6)
        floor.append((t_full - t_click) / 1e6)
    if len(total) < 10:
        raise RuntimeError("only %d clicks reached every phone" % len(total))
    return total, after, floor


def main():
    host, bundle = sys.argv[1], sys.argv[2]
    results = {1: [], 32: []}
    with tempfile.TemporaryDirectory(prefix="sonvale-wholeroad-") as work:
        wav = os.path.join(work, "clicks.wav")
        write_clicks(wav)
        for run in range(RUNS):
            for listeners in ((1, 32) if run % 2 == 0 else (32, 1)):
                results[listeners].append(one_run(host, bundle, wav, listeners, work))
                time.sleep(1)  # the port and the phones' sockets go
    print("whole road, processBlock to phone, PCM on loopback; baseline: the frame-fill floor", file=sys.stderr)
    for listeners, runs in results.items():
        for q, label in ((0.5, "median"), (0.99, "p99")):
            floor = [quantile(f, q) for _, _, f in runs]
            figure("wholeroad_total_%s_%d" % (label, listeners), [quantile(t, q) for t, _, _ in runs], floor, "ms")
            figure("wholeroad_after_frame_complete_%s_%d" % (label, listeners),
                   [quantile(a, q) for _, a, _ in runs], floor, "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
