#!/usr/bin/python3
"""One phone of the whole-road benchmark, in its own process: joins the
stream at ws://127.0.0.1:PORT (PORT read from standard input, so the
process can start, and import, before the stream does), and for every click in the first channel of a
PCM frame prints "k j n ns": the click's number (from its level), its sample
within the frame, the frame's samples per channel, and the steady clock
(CLOCK_MONOTONIC, ns) when the frame arrived. Prints "joined" first, once
it has joined. Ends after SECONDS or when the stream does.
    echo PORT | wholeroad_phone.py SECONDS
"""
import asyncio
import json
import struct
import sys
import time

import websockets

STEP = 256 / 32768  # the level step between clicks (see wholeroad_bench.py)
HEADER = 22


async def listen(port, seconds):
    end = time.monotonic() + seconds
    out = []
    async with websockets.connect(f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None,
                                  compression=None, open_timeout=10, close_timeout=0.5) as ws:
        await ws.send(json.dumps({"type": "join_session", "sessionId": "default"}))
        while True:
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, str) and json.loads(message).get("type") == "session_joined":
                break
        print("joined", flush=True)
        while time.monotonic() < end:
            try:
                message = await asyncio.wait_for(ws.recv(), max(0.01, end - time.monotonic()))
            except asyncio.TimeoutError:
                break
            at = time.monotonic_ns()
            if isinstance(message, str):
                if json.loads(message).get("type") == "session_ended":
                    break
                continue
            if message[2] != 0:  # PCM only
                continue
            # Silence is all zero bytes: the one click a frame may carry is
            # found at C speed, so 32 phones keep up with the stream.
            payload = message[HEADER:]
            first = len(payload) - len(payload.lstrip(b"\0"))
            if first == len(payload):
                continue
            channels = message[3]
            sample = first // 4
            n = len(payload) // 4 // channels
            v = struct.unpack_from(">f", payload, 4 * sample)[0]
            if v > STEP / 2:
                out.append("%d %d %d %d" % (round(v / STEP) - 1, sample // channels, n, at))
    print("\n".join(out), flush=True)


def main():
    try:
        port = int(sys.stdin.readline())
        asyncio.run(listen(port, float(sys.argv[1])))
    except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError, ValueError) as e:
        print("failed", flush=True)
        print("phone: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
