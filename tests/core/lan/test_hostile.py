"""Phones that misbehave on purpose: floods of messages, peers that never
read, join/leave storms and mass drops. The server keeps its memory bounded,
the well-behaved listener keeps every frame, and counts end right."""
import asyncio
import json
import socket
import time

import websockets

from conftest import (FrameReader, connect, join, raw_client_id, raw_send_text, raw_upgrade, recv_json,
                      resident_bytes, run)

OFFER_SDP = "v=0 " + "a" * 64000  # near the 65536-byte limit once wrapped


def test_self_flooding_non_readers_are_closed_and_memory_stays_bounded(harness):
    """Unjoined phones that never read send themselves large offers within the
    message rate: each is closed once its send queue passes the limit, once."""
    flooders = 3

    async def body():
        listener = await connect(harness.port)
        await join(listener)
        reader = FrameReader(listener)
        socks = [raw_upgrade(harness.port, rcvbuf=4096) for _ in range(flooders)]
        offers = []
        for sock in socks:
            own = raw_client_id(sock)
            offers.append(json.dumps({"type": "sdp_offer", "sessionId": "x", "sdp": OFFER_SDP,
                                      "targetClientId": own}))
        baseline = resident_bytes(harness.proc.pid)
        peak = baseline
        sent = 0
        open_socks = list(zip(socks, offers))
        # A burst within the bucket, then 12 a second each (under the 16 allowed).
        for sock, offer in open_socks:
            for _ in range(20):
                raw_send_text(sock, offer)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            harness.cmd("frames", count=4)
            sent += 4
            for sock, offer in list(open_socks):
                try:
                    raw_send_text(sock, offer)
                except OSError:
                    open_socks.remove((sock, offer))
            peak = max(peak, resident_bytes(harness.proc.pid))
            if harness.cmd("stats")["closes"]["backlog"] >= flooders:
                break
            await asyncio.sleep(1 / 12)
        assert await reader.wait_frames(sent) == sent
        reader.stop()
        for sock in socks:
            sock.close()
        return peak - baseline

    growth = run(body())
    stats = harness.cmd("stats")
    assert stats["closes"] == {"backlog": flooders, "flood": 0}
    assert harness.log_count("send queue over") == flooders
    assert stats["drops"]["frames"] == 0
    # Each flooder may hold about the audio cap plus 1 MiB in its queue.
    if not harness.sanitized:
        assert growth < 48 * 1024 * 1024, growth


def test_message_rate_closes_a_flooding_phone(harness):
    async def body():
        # 32 at once, then 16 a second: a phone within it is answered every time.
        steady = await connect(harness.port)
        for _ in range(32):
            await steady.send('{"type":"nothing"}')
        for _ in range(32):
            assert (await recv_json(steady))["code"] == "UNKNOWN_TYPE"
        await asyncio.sleep(1.5)
        for _ in range(12):
            await steady.send('{"type":"nothing"}')
        for _ in range(12):
            assert (await recv_json(steady))["code"] == "UNKNOWN_TYPE"

        # Messages the server ignores cost nothing: logs in a hurry are fine.
        logger = await connect(harness.port)
        for _ in range(200):
            await logger.send('{"type":"client_logs","lines":["x"]}')
        await logger.send('{"type":"nothing"}')
        assert (await recv_json(logger))["code"] == "UNKNOWN_TYPE"

        # Pipelined far beyond the bucket: answered up to the burst, then closed.
        flood = await connect(harness.port)
        for _ in range(200):
            await flood.send('{"type":"nothing"}')
        answers = 0
        try:
            while True:
                message = await recv_json(flood, 5)
                if message["type"] == "error":
                    answers += 1
        except websockets.exceptions.ConnectionClosed:
            pass
        assert 32 <= answers <= 40, answers
        assert steady.open

    run(body())
    assert harness.cmd("stats")["closes"] == {"backlog": 0, "flood": 1}
    assert harness.log_count("more than 16 messages a second, closing") == 1


def test_join_leave_storm_costs_a_listener_no_frame(harness):
    async def body():
        listener = await connect(harness.port)
        await join(listener)
        reader = FrameReader(listener)
        stormers = [raw_upgrade(harness.port) for _ in range(30)]
        cycle = ('{"type":"join_session","sessionId":"default"}', '{"type":"leave_session"}')
        sent = 0
        for sock in stormers:
            for _ in range(300):
                for text in cycle:
                    try:
                        raw_send_text(sock, text)
                    except OSError:
                        break
            harness.cmd("frames", count=2)
            sent += 2
        deadline = time.monotonic() + 10
        while harness.cmd("stats")["closes"]["flood"] < 30 and time.monotonic() < deadline:
            harness.cmd("frames", count=2)
            sent += 2
            await asyncio.sleep(0.02)
        assert await reader.wait_frames(sent) == sent
        for sock in stormers:
            sock.close()
        deadline = time.monotonic() + 5
        while harness.cmd("stats")["listeners"] != 1 and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        await asyncio.sleep(0.3)
        reader.stop()
        assert reader.counts[-1] == 1
        stats = harness.cmd("stats")
        assert stats["listeners"] == 1
        assert stats["drops"]["frames"] == 0, stats
        assert stats["closes"] == {"backlog": 0, "flood": 30}

    run(body())


def test_counts_end_right_after_thirty_phones_drop_at_once(harness):
    async def body():
        watcher = await connect(harness.port)
        await join(watcher)
        reader = FrameReader(watcher)
        for round_ in range(8):
            phones = [raw_upgrade(harness.port) for _ in range(30)]
            for sock in phones:
                raw_send_text(sock, '{"type":"join_session","sessionId":"default"}')
            deadline = time.monotonic() + 10
            while harness.cmd("stats")["listeners"] != 31 and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            assert harness.cmd("stats")["listeners"] == 31, round_
            for sock in phones:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            for sock in phones:
                sock.close()
            deadline = time.monotonic() + 10
            while harness.cmd("stats")["listeners"] != 1 and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            await asyncio.sleep(0.3)
            callbacks = harness.drain("listener_count", settle=0)
            assert callbacks and callbacks[-1]["count"] == 1, (round_, callbacks[-3:])
            assert reader.counts[-1] == 1, (round_, reader.counts[-3:])
        reader.stop()

    run(body())
