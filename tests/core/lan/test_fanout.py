"""Audio fan-out: a listener that stops reading is paused and counted while
the others receive every frame."""
import asyncio
import time

from conftest import connect, join, raw_send_text, raw_upgrade, recv_json, run

PAYLOAD = 7680  # PCM 48 kHz stereo: the cap is 385100 bytes


def test_stalled_listener_is_paused_and_counted(harness):
    async def body():
        stalled = raw_upgrade(harness.port, rcvbuf=4096)
        raw_send_text(stalled, '{"type":"join_session","sessionId":"default"}')
        readers = [await connect(harness.port) for _ in range(3)]
        for r in readers:
            await join(r)
        received = [0, 0, 0]

        async def read(i):
            while True:
                message = await readers[i].recv()
                if isinstance(message, bytes):
                    received[i] += 1

        tasks = [asyncio.create_task(read(i)) for i in range(3)]
        sent = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            harness.cmd("frames", count=10, payload=PAYLOAD, codec=0, channels=2, rate=48000)
            sent += 10
            while min(received) < sent:
                await asyncio.sleep(0.002)
            stats = harness.cmd("stats")["drops"]
            if stats["frames"] > 0 and sent >= 200:
                break
        for t in tasks:
            t.cancel()
        stats = harness.cmd("stats")["drops"]
        stalled_stats = [c for c in stats["clients"] if c["frames"] > 0]
        assert len(stalled_stats) == 1, stats
        assert stalled_stats[0]["runs"] >= 1
        assert stalled_stats[0]["bytes"] == stalled_stats[0]["frames"] * (PAYLOAD + 22)
        assert stats["frames"] == stalled_stats[0]["frames"]
        assert received == [sent] * 3
        stalled.close()

    run(body())
    # The departed client gets its final drop line.
    time.sleep(0.3)
    assert harness.log_count("audio frames dropped to backpressure") >= 1
