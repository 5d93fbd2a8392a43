"""Resend requests, paced resends with the 0x10 flag, and stream health."""
import asyncio
import json

from conftest import connect, expect_silence, frame_bytes, join, recv_json, recv_text, run

EPOCH = "00c0ffee"


async def binaries(ws, count, timeout=3.0):
    got = []
    while len(got) < count:
        message = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(message, bytes):
            got.append(message)
    return got


def resend(ranges, epoch=EPOCH):
    return json.dumps({"type": "resend_request", "epoch": epoch, "ranges": ranges})


def test_resend_of_skipped_frames(harness_factory):
    h = harness_factory("--history-bytes", "1048576", "--repair-seconds", "30", "--epoch", EPOCH,
                        "--manual-clock")

    async def body():
        ws = await connect(h.port)
        await join(ws)
        h.cmd("frames", count=20, skip=[5, 6, 12])
        live = await binaries(ws, 17)
        assert live == [frame_bytes(s) for s in range(20) if s not in (5, 6, 12)]

        # Tokens accrue on the repair clock from the moment a request is accepted.
        await ws.send(resend([[5, 6], [12, 12]]))
        h.wait_repair("requests", 1)
        h.cmd("advance_ms", ms=100)
        again = await binaries(ws, 3)
        for seq, data in zip((5, 6, 12), again):
            original = frame_bytes(seq)
            assert data[1] == original[1] | 0x10
            assert data[:1] + data[2:] == original[:1] + original[2:]

        # Within 250 ms of the accepted one: dropped without an answer.
        h.cmd("advance_ms", ms=149)
        await ws.send(resend([[5, 5]]))
        h.wait_repair("requestsRejected", 1)
        await expect_silence(ws, 0.3)
        h.cmd("advance_ms", ms=1)
        await ws.send(resend([[5, 5]]))
        assert len(await binaries(ws, 1)) == 1

        # Frames the history never held are reported at once; the rest arrive.
        h.cmd("advance_ms", ms=300)
        await ws.send(resend([[18, 25]]))
        assert await recv_text(ws) == '{"epoch":"%s","type":"resend_result","unavailable":[[20,25]]}' % EPOCH
        assert [b[10:14] for b in await binaries(ws, 2)] == [bytes([0, 0, 0, 18]), bytes([0, 0, 0, 19])]

        stats = h.cmd("stats")["repair"]
        assert stats == {"requests": 4, "framesResent": 6, "bytesResent": 6 * 342, "framesUnavailable": 6,
                         "requestsRejected": 1}

    run(body())


def test_refused_requests(harness_factory):
    h = harness_factory("--history-bytes", "65536", "--epoch", EPOCH, "--manual-clock")

    async def body():
        ws = await connect(h.port)
        await join(ws)
        bad = '{"code":"BAD_REQUEST","message":"Bad resend_request","type":"error"}'
        for ranges in ([], [[5, 4]], [[0, 3000]], [[0, 4294967295]], [[1, 2, 3]], [[-1, 2]]):
            await ws.send(resend(ranges))
            assert await recv_text(ws) == bad, ranges
        await ws.send(resend([[1, 2]], epoch="0000000"))
        assert await recv_text(ws) == bad

        await ws.send(resend([[0, 2]], epoch="12345678"))
        assert await recv_text(ws) == (
            '{"epoch":"%s","reason":"epoch","type":"resend_result","unavailable":[[0,2]]}' % EPOCH)
        h.cmd("disable_recording", value=True)
        await ws.send(resend([[0, 2], [9, 9]]))
        assert await recv_text(ws) == ('{"epoch":"%s","reason":"recording_disabled","type":"resend_result",'
                                       '"unavailable":[[0,2],[9,9]]}' % EPOCH)
        h.cmd("new_source", history_bytes=0, seconds=0, epoch="0")
        await ws.send(resend([[0, 2]]))
        assert await recv_text(ws) == '{"code":"NOT_SUPPORTED","message":"Repair is not available","type":"error"}'

        stats = h.cmd("stats")["repair"]
        assert stats["requestsRejected"] == 7 and stats["requests"] == 2 and stats["framesUnavailable"] == 7

    run(body())


def test_queued_repair_never_sends_frames_of_a_new_stream(harness_factory):
    # A slow codec rate and a manual clock keep the first request queued.
    h = harness_factory("--history-bytes", "4194304", "--epoch", EPOCH, "--manual-clock", "--codec", "opus_64",
                        "--bitrate", "64")

    async def body():
        ws = await connect(h.port)
        await join(ws)
        h.cmd("frames", count=1000, payload=2000, skip=list(range(1000)))
        await ws.send(resend([[0, 999]]))
        h.wait_repair("requests", 1)
        h.cmd("advance_ms", ms=100)  # a few frames' worth of tokens, then the queue waits
        first = await binaries(ws, 1)
        assert first[0][1] & 0x10
        await asyncio.sleep(0.2)
        while True:  # take what the first burst sent
            try:
                await asyncio.wait_for(ws.recv(), 0.2)
            except asyncio.TimeoutError:
                break
        # The stream restarts: same sequence numbers, other frames.
        h.cmd("new_source", history_bytes=4194304, seconds=10, epoch="0badf00d")
        h.cmd("frames", count=1000, payload=100)
        live = await binaries(ws, 1000)
        assert all(len(b) == 122 for b in live)
        h.cmd("advance_ms", ms=10000)
        await asyncio.sleep(0.4)
        try:
            message = await asyncio.wait_for(ws.recv(), 0.3)
            assert not isinstance(message, bytes), "a queued repair of the old stream was sent"
        except asyncio.TimeoutError:
            pass

    run(body())


def test_stream_health_follows_the_drop_report(harness_factory):
    h = harness_factory("--history-bytes", "65536", "--epoch", EPOCH, "--manual-clock")

    async def body():
        ws = await connect(h.port)
        await join(ws)
        await expect_silence(ws, 0.4)  # nothing while both counts are 0
        h.cmd("drops", host=2, encoder=0, seq=40)
        assert await recv_text(ws, 3.0) == ('{"at_seq":40,"encoder_dropped_frames":0,"epoch":"%s",'
                                            '"host_dropped_frames":2,"type":"stream_health"}' % EPOCH)
        h.cmd("drops", host=3, encoder=0, seq=41)
        await expect_silence(ws, 0.5)  # at most every 2 s of the repair clock
        h.cmd("advance_ms", ms=2000)
        assert (await recv_json(ws, 3.0))["host_dropped_frames"] == 3

    run(body())
