"""The WebSocket layer against Debian's python3-websockets, a client we did not write."""
import asyncio

import pytest
import websockets

TIMEOUT = 20


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT))


def test_text_and_binary_echo_keep_their_kind(echo_server):
    async def go():
        async with websockets.connect(echo_server, max_size=None) as ws:
            cases = ["hello", "", "grüße ✓", b"\x00\x01\x02", b"", bytes(range(256)) * 100]
            for message in cases:
                await ws.send(message)
                answer = await ws.recv()
                assert type(answer) is type(message)
                assert answer == message
    run(go())


def test_fragmented_messages_are_reassembled(echo_server):
    async def go():
        async with websockets.connect(echo_server) as ws:
            await ws.send(["frag", "ment", "ed"])
            assert await ws.recv() == "fragmented"
            await ws.send([b"\x01" * 1000, b"\x02" * 1000, b"\x03"])
            assert await ws.recv() == b"\x01" * 1000 + b"\x02" * 1000 + b"\x03"
    run(go())


@pytest.mark.max_message(4096)
def test_message_over_the_limit_closes_with_1009(echo_server):
    async def go():
        async with websockets.connect(echo_server) as ws:
            await ws.send(b"x" * 4096)  # exactly the limit passes
            assert await ws.recv() == b"x" * 4096
            await ws.send(b"x" * 4097)
            with pytest.raises(websockets.ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1009
    run(go())


def test_close_sends_every_queued_message_first(echo_server):
    async def go():
        async with websockets.connect(echo_server) as ws:
            await ws.send("burst 300 8192")
            got = []
            async for message in ws:
                got.append(message)
            assert ws.close_code == 1000
            assert len(got) == 300
            assert all(m == bytes([i & 0xFF]) * 8192 for i, m in enumerate(got))
    run(go())


def test_many_concurrent_clients(echo_server):
    async def client(n):
        async with websockets.connect(echo_server) as ws:
            for i in range(20):
                await ws.send(f"{n}:{i}")
                await ws.send(bytes([n, i]))
            for i in range(20):
                assert await ws.recv() == f"{n}:{i}"
                assert await ws.recv() == bytes([n, i])

    async def go():
        await asyncio.gather(*(client(n) for n in range(64)))
    run(go())
