"""Talkback requests, the slot, talkback frames and the permission."""
import asyncio
import struct

from conftest import client_id, connect, expect_silence, join, recv_json, recv_text, run

GRANTED = '{"accept":true,"ttlSeconds":600,"type":"talkback_grant_out"}'


def refused(reason):
    return '{"accept":false,"reason":"%s","type":"talkback_grant_out"}' % reason


def talkback_frame(payload=40, little_endian=False):
    order = "<" if little_endian else ">"
    fields = struct.pack(order + "HiIII", 32, 48000, 7, 0, payload)
    return bytes([1, 0x80, 1, 1]) + fields + bytes(payload)


async def request(ws):
    await ws.send('{"type":"talkback_request"}')
    while True:
        message = await recv_text(ws)
        if '"talkback_grant_out"' in message:
            return message


def test_every_talkback_outcome(harness):
    async def body():
        a, b = await connect(harness.port), await connect(harness.port)
        assert await request(a) == refused("not_joined")
        await join(a)
        await join(b)
        assert await request(a) == refused("denied")  # permission off
        assert not harness.drain("talkback_request", settle=0)

        harness.cmd("talkback_allowed", value=True)
        assert await request(a) == GRANTED
        harness.wait("talkback_request")
        assert await request(b) == refused("busy")
        assert await request(a) == GRANTED  # the holder may ask again

        # Frames only from the holder, in either byte order; others dropped.
        await a.send(talkback_frame())
        await a.send(talkback_frame(little_endian=True))
        await b.send(talkback_frame())
        await a.send(talkback_frame()[:22])  # header only: not even validated
        pushes = harness.drain("talkback_push", settle=0.3)
        assert [p["length"] for p in pushes] == [62, 62]

        # talkback_end from a non-holder: answered with its own id, no hook.
        b_id = await client_id(b)
        a_id = await client_id(a)
        assert harness.drain("talkback_ended") == [{"event": "talkback_ended"}]
        await a.send(talkback_frame())
        assert not harness.drain("talkback_push", settle=0.2)

        # The host says no.
        harness.cmd("request_hook", mode="deny")
        assert await request(b) == refused("denied")
        assert not harness.drain("talkback_ended")

        # Permission withdrawn while the slot is held.
        harness.cmd("request_hook", mode="accept")
        assert await request(b) == GRANTED
        harness.cmd("talkback_allowed", value=False)
        assert await recv_text(a) == '{"allowed":false,"type":"talkback_allowed"}'
        assert await recv_text(b) == '{"allowed":false,"type":"talkback_allowed"}'
        assert await recv_text(b) == '{"listenerId":"%s","type":"talkback_ended"}' % b_id
        assert len(harness.drain("talkback_ended")) == 1
        assert a_id != b_id

        # No request hook at all: denied.
        harness.cmd("talkback_allowed", value=True)
        harness.cmd("request_hook", mode="none")
        assert await request(a) == refused("denied")

    run(body())


def test_permission_withdrawn_while_the_host_is_asked(harness):
    async def body():
        ws = await connect(harness.port)
        await join(ws)
        harness.cmd("talkback_allowed", value=True)
        await recv_json(ws)
        harness.cmd("request_hook", mode="block")
        await ws.send('{"type":"talkback_request"}')
        harness.wait("talkback_request")
        harness.cmd("talkback_allowed", value=False)
        harness.cmd("release_hook", result=True)
        assert await request_answer(ws) == refused("denied")
        assert len(harness.drain("talkback_ended")) == 1

    async def request_answer(ws):
        while True:
            message = await recv_text(ws)
            if '"talkback_grant_out"' in message:
                return message

    run(body())


def test_leaving_or_closing_frees_the_slot(harness_factory):
    h = harness_factory("--talkback-allowed")

    async def body():
        a, b = await connect(h.port), await connect(h.port)
        await join(a)
        await join(b)
        assert await request(a) == GRANTED
        await a.send('{"type":"leave_session"}')
        assert len(h.drain("talkback_ended")) == 1
        assert await request(b) == GRANTED
        await b.close()
        await asyncio.sleep(0.2)
        assert len(h.drain("talkback_ended")) == 1
        await join(a)
        assert await request(a) == GRANTED

    run(body())
