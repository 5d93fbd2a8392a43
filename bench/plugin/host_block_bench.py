#!/usr/bin/python3
"""processBlock as a host runs it: the real bundle in the test host, 7.1.4
(12 channels) at 96 kHz, 512-frame blocks paced in real time, with an
autostarted Wi-Fi stream in Opus 256 kbit/s, on three signals a DAW plays
(the host's --signal): a 1 kHz tone whose phase runs on, white noise and a
music-like crescendo over the run (chord, kick and click), each at a -6 dBFS
peak (about the music's at its end). The host times each block's
processBlock on the audio thread's CPU clock (host and wrapper layers
included) and, beside it in alternating order, the baseline: a plain
pass-through of the same block (each channel copied and its peak taken).
Only blocks from 1 s after the stream listens count.

Figures per signal, medians over RUNS runs (the signals take turns, so each
meets the same spells of load), ratios against the same run's baseline:
  the mean CPU per block as a share of the block's real time (the sum of the
  blocks' CPU over their total duration), the largest run's mean and the p99
  block's share. The machine's load average is printed beside them: on a
  shared machine the figures are only as quiet as it is. Each run also
  shows what the thread clock's two reads add to every figure (an empty
  interval timed the same way): a system call each, not the plug-in's work.
    host_block_bench.py HOST BUNDLE
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchreport import figure, quantile  # noqa: E402

RATE = 96000
BLOCK = 512
CHANNELS = 12
SECONDS = 9
RUNS = 5
SETTLE_NS = 1_000_000_000
SIGNALS = ("tone", "noise", "music")
LISTEN = re.compile(r"SONVALE_TEST_AUTOSTART: listen at ws://")


def one_run(host, bundle, work, signal):
    env = dict(os.environ)
    env["HOME"] = os.path.join(work, "home")
    os.makedirs(env["HOME"], exist_ok=True)
    env.pop("XDG_CONFIG_HOME", None)
    env["LC_ALL"] = "C"
    env["SONVALE_TEST_AUTOSTART"] = "wifi"
    env["SONVALE_DISCOVERYD"] = "off"
    costs = os.path.join(work, "costs.txt")
    proc = subprocess.Popen([host, "run", bundle, "--realtime", "--seconds", str(SECONDS), "--rate", str(RATE),
                             "--block", str(BLOCK), "--channels", str(CHANNELS), "--signal", signal,
                             "--tone", "1000", "--level-db", "-6", "--codec", "5", "--block-cost", costs],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    listening = [None]
    found = threading.Event()

    def read():
        for line in proc.stderr:
            if listening[0] is None and LISTEN.search(line):
                listening[0] = time.monotonic_ns()
                found.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        if not found.wait(20):
            raise RuntimeError("the host announced no stream")
        if proc.wait(timeout=SECONDS + 30) != 0:
            raise RuntimeError("the host failed")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    reader.join(timeout=5)

    plugin, plain, clock = [], [], []
    with open(costs) as f:
        for line in f:
            entered, mine, theirs, reads = map(int, line.split())
            if entered >= listening[0] + SETTLE_NS:
                plugin.append(mine)
                plain.append(theirs)
                clock.append(reads)
    if len(plugin) < 100:
        raise RuntimeError("only %d blocks while streaming" % len(plugin))
    block_ns = BLOCK / RATE * 1e9
    share = lambda ns: 100.0 * ns / block_ns
    return (share(sum(plugin) / len(plugin)), share(sum(plain) / len(plain)),
            share(quantile(plugin, 0.99)), share(quantile(plain, 0.99)), share(sum(clock) / len(clock)))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    host, bundle = sys.argv[1], sys.argv[2]
    runs = {signal: [] for signal in SIGNALS}
    loads = [load()]
    with tempfile.TemporaryDirectory(prefix="sonvale-hostblock-") as work:
        for turn in range(RUNS):
            # Each round starts with a different signal.
            for k in range(len(SIGNALS)):
                signal = SIGNALS[(turn + k) % len(SIGNALS)]
                runs[signal].append(one_run(host, bundle, work, signal))
                time.sleep(0.5)
            loads.append(load())
    print("processBlock in the test host, 7.1.4 at 96 kHz streaming Opus in real time; "
          "baseline: a plain pass-through of the same blocks", file=sys.stderr)
    print("  load average (1, 5, 15 min) before and after each round: " + "; ".join(loads), file=sys.stderr)
    for signal in SIGNALS:
        for run in runs[signal]:
            print("  %s run: mean %.3f %% (plain %.3f %%, the clock reads %.3f %%), p99 block %.3f %%"
                  % (signal, run[0], run[1], run[4], run[2]), file=sys.stderr)
    for signal in SIGNALS:
        rs = runs[signal]
        name = "processblock_host_7.1.4_96k_streaming_" + signal
        figure(name + "_mean_share_of_realtime", [r[0] for r in rs], [r[1] for r in rs], "%")
        worst = max(range(len(rs)), key=lambda i: rs[i][0])
        figure(name + "_largest_run_mean_share_of_realtime", [rs[worst][0]], [rs[worst][1]], "%")
        figure(name + "_p99_block_share_of_realtime", [r[2] for r in rs], [r[3] for r in rs], "%")
    print("load average (1, 5, 15 min) at the end: " + load(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
