"""A phone-like listener: connects to a stream's WebSocket, joins, decodes the
Opus frames it receives with libopus and reports, as one JSON line, the tone's
frequency on each channel and the sequence numbers it saw.

    phone.py ADDRESS PORT FRAMES
"""
import asyncio
import ctypes
import ctypes.util
import json
import struct
import sys

import websockets

HEADER = 22
MAX_FRAME = 5760


def opus():
    lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode_float.restype = ctypes.c_int
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                      ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    return lib


def frequency(samples, rate):
    """From rising zero crossings, after the decoder's first 100 ms."""
    crossings = [i for i in range(rate // 10 + 1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


async def listen(address, port, wanted):
    frames = []
    async with websockets.connect(f"ws://{address}:{port}/ws", max_size=None, ping_interval=None,
                                  compression=None, open_timeout=10) as ws:
        await ws.send(json.dumps({"type": "join_session", "sessionId": "default"}))
        while len(frames) < wanted:
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, bytes):
                frames.append(message)
    return frames


def main():
    address, port, wanted = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    frames = asyncio.run(listen(address, port, wanted))
    lib = opus()
    decoder, channels, rate = None, 0, 0
    pcm = (ctypes.c_float * (MAX_FRAME * 12))()
    per_channel = []
    sequences = []
    codecs = set()
    for f in frames:
        codec, channels_in = f[2], f[3]
        rate_in, seq = struct.unpack_from(">iI", f, 6)
        length = struct.unpack_from(">I", f, 18)[0]
        sequences.append(seq)
        codecs.add(codec)
        if codec != 1:
            continue
        if decoder is None:
            channels, rate = channels_in, rate_in
            err = ctypes.c_int()
            decoder = lib.opus_decoder_create(rate, channels, ctypes.byref(err))
            per_channel = [[] for _ in range(channels)]
        payload = f[HEADER:HEADER + length]
        n = lib.opus_decode_float(decoder, payload, len(payload), pcm, MAX_FRAME, 0)
        for i in range(max(n, 0)):
            for c in range(channels):
                per_channel[c].append(pcm[i * channels + c])
    if decoder is not None:
        lib.opus_decoder_destroy(decoder)
    print(json.dumps({"frames": len(frames), "codecs": sorted(codecs), "channels": channels, "rate": rate,
                      "hz": [frequency(s, rate) for s in per_channel], "sequences": sequences}))


if __name__ == "__main__":
    main()
