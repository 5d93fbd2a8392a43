"""Control messages, errors, joins, admission and the join deadline."""
import asyncio
import json
import socket
import time

import pytest
import websockets

from conftest import (connect, drain, expect_silence, join, recv_json, recv_text, recv_text_skipping_counts,
                      recv_type, run)


def error(code, message):
    return '{"code":"%s","message":"%s","type":"error"}' % (code, message)


def test_every_reply_is_byte_exact(harness):
    sid = harness.session_id

    async def body():
        ws = await connect(harness.port)
        table = [
            ("not json", error("PARSE_ERROR", "Invalid JSON")),
            ('{"type":"probe"} trailing', error("PARSE_ERROR", "Invalid JSON")),
            # The JSON library would stop at the NUL and skip the byte-order mark.
            ('{"type":"probe"}\x00{"x":1}', error("PARSE_ERROR", "Invalid JSON")),
            ('\ufeff{"type":"probe"}', error("PARSE_ERROR", "Invalid JSON")),
            ("{}", error("PARSE_ERROR", "Missing type")),
            ("[1,2]", error("PARSE_ERROR", "Missing type")),
            ('{"type":5}', error("PARSE_ERROR", "Missing type")),
            ('{"type":"join_session"}', error("PARSE_ERROR", "Missing sessionId or malformed pin")),
            ('{"type":"join_session","sessionId":"default","pin":null}',
             error("PARSE_ERROR", "Missing sessionId or malformed pin")),
            ('{"type":"join_session","sessionId":"default","pin":1234}',
             error("PARSE_ERROR", "Missing sessionId or malformed pin")),
            ('{"type":"join_session","sessionId":"nope"}', error("NOT_FOUND", "Session not found")),
            ('{"type":"Join_session","sessionId":"default"}', error("UNKNOWN_TYPE", "Unknown message type")),
            ('{"type":"create_session"}',
             error("NOT_SUPPORTED", "Session is hosted by the plugin; use join_session")),
            ('{"type":"resend_request","epoch":"00000000","ranges":[[0,1]]}',
             error("NOT_JOINED", "Join the session first")),
            ('{"type":"talkback_request"}', '{"accept":false,"reason":"not_joined","type":"talkback_grant_out"}'),
        ]
        for sent, expected in table:
            await ws.send(sent)
            assert await recv_text(ws) == expected, sent

        # Ignored types get no answer: the next answer is for the next message.
        for ignored in ("talkback_grant", "talkback_allowed", "client_logs"):
            await ws.send(json.dumps({"type": ignored}))
        await ws.send('{"type":"nothing"}')
        assert await recv_text(ws) == error("UNKNOWN_TYPE", "Unknown message type")

        # A message of exactly 65536 bytes is handled.
        base = '{"type":"nothing","pad":""}'
        padded = base[:-2] + "x" * (65536 - len(base)) + '"}'
        assert len(padded) == 65536
        await ws.send(padded)
        assert await recv_text(ws) == error("UNKNOWN_TYPE", "Unknown message type")

        await ws.send('{"type":"join_session","sessionId":"%s"}' % sid)
        assert await recv_text(ws) == (
            '{"config":{"bitrate":128,"channels":2,"codec":"opus_128","sampleRate":48000},'
            '"disableRecording":false,"name":"Final Mix","sessionId":"%s","transmitterPresent":true,'
            '"type":"session_joined"}' % sid)
        assert await recv_text(ws) == '{"allowed":false,"type":"talkback_allowed"}'
        assert await recv_text(ws) == '{"count":1,"sessionId":"%s","type":"listener_count"}' % sid

        # One byte more than the limit: error, then the server closes.
        await ws.send("x" * 65537)
        assert await recv_text_skipping_counts(ws) == error("MESSAGE_TOO_LARGE", "Message too large")
        await asyncio.wait_for(ws.wait_closed(), 5)
        big = await connect(harness.port)
        await big.send(b"\x01\x80" + bytes(65535))
        assert await recv_text_skipping_counts(big) == error("MESSAGE_TOO_LARGE", "Message too large")
        await asyncio.wait_for(big.wait_closed(), 5)

    run(body())
    assert harness.log_count("[Sonvale] EmbeddedServer: oversized message from a client, closing") == 2
    assert harness.log_count("[Sonvale] EmbeddedServer: creating rtc::WebSocketServer on 127.0.0.1 port 0") == 1
    assert harness.log_count(f"listening on port {harness.port} (sessionId={sid})") == 1


def test_join_refusals_and_configuration(harness_factory):
    h = harness_factory("--no-config")

    async def body():
        ws = await connect(h.port)
        await ws.send('{"type":"join_session","sessionId":"default"}')
        assert await recv_text(ws) == error("NOT_FOUND", "Session not configured yet")
        h.cmd("config", name="Vocals", codec="pcm", channels=1, rate=44100, bitrate=0, pin="1234")
        for pin in (None, "", "9999", "12345"):
            message = {"type": "join_session", "sessionId": "default"}
            if pin is not None:
                message["pin"] = pin
            await ws.send(json.dumps(message))
            refusal = await recv_json(ws)
            assert refusal["type"] == "error" and refusal["code"] == "PIN_REQUIRED", pin
        # Still open, not joined, then joined with the right PIN.
        replies = await join(ws, session=h.session_id, pin="1234")
        assert replies[0]["config"] == {"channels": 1, "codec": "pcm", "sampleRate": 44100}
        assert replies[0]["name"] == "Vocals"
        assert replies[-1]["count"] == 1

    run(body())


def test_join_replies_repeat_and_reach_everyone(harness_factory):
    h = harness_factory("--history-bytes", "65536", "--repair-seconds", "12", "--epoch", "00c0ffee")

    async def body():
        watcher = await connect(h.port)
        ws = await connect(h.port)
        replies = await join(ws)
        assert [r["type"] for r in replies] == ["session_joined", "talkback_allowed", "listener_count"]
        assert replies[0]["repair"] == {"epoch": "00c0ffee", "seconds": 12, "v": 1}
        assert await recv_json(watcher) == replies[-1]
        assert h.wait("listener_count")["count"] == 1

        # With drops reported, a join also gets the baseline health.
        h.cmd("drops", host=3, encoder=1, seq=77)
        await asyncio.sleep(0.05)
        replies = await join(ws)
        assert [r["type"] for r in replies] == ["session_joined", "talkback_allowed", "stream_health",
                                                "listener_count"]
        assert replies[2] == {"type": "stream_health", "epoch": "00c0ffee", "at_seq": 77,
                              "host_dropped_frames": 3, "encoder_dropped_frames": 1, "baseline": True}
        assert replies[-1]["count"] == 1

        # Leave from a connection that never joined still tells everyone.
        await drain(watcher)
        h.drain("listener_count")
        await watcher.send('{"type":"leave_session"}')
        assert (await recv_type(watcher, "listener_count"))["count"] == 1
        await ws.send('{"type":"leave_session"}')
        assert (await recv_type(watcher, "listener_count"))["count"] == 0
        assert [e["count"] for e in h.drain("listener_count")] == [1, 0]

        # A new source resets the drop report; recording off drops the offer.
        h.cmd("new_source", history_bytes=65536, seconds=12, epoch="0000beef")
        h.cmd("disable_recording", value=True)
        h.cmd("drops", host=5, encoder=0, seq=1)
        replies = await join(ws)
        assert replies[0]["disableRecording"] is True and "repair" not in replies[0]
        assert [r["type"] for r in replies] == ["session_joined", "talkback_allowed", "listener_count"]

    run(body())


def test_probe_closes_only_unjoined(harness):
    async def body():
        joined = await connect(harness.port)
        await join(joined)
        await joined.send('{"type":"probe"}')
        assert await recv_text(joined) == '{"port":%d,"sessionId":"%s","type":"probe_ok"}' % (
            harness.port, harness.session_id)
        stranger = await connect(harness.port)
        await stranger.send('{"type":"probe"}')
        await recv_type(stranger, "probe_ok")
        await asyncio.wait_for(stranger.wait_closed(), 5)
        await joined.send('{"type":"probe"}')
        assert (await recv_json(joined))["type"] == "probe_ok"

    run(body())


def test_admission_of_65_clients(harness):
    async def body():
        admitted = []
        for _ in range(32):
            ws = await connect(harness.port)
            admitted.append(ws)
        await join(admitted[0])

        async def refused():
            ws = await connect(harness.port)
            text = await recv_text(ws)
            await asyncio.wait_for(ws.wait_closed(), 5)
            return text

        texts = await asyncio.gather(*(refused() for _ in range(32)))
        assert texts == [error("TOO_MANY_CONNECTIONS", "Too many connections")] * 32

        # 32 sockets that never finish their upgrade stay held; the 65th
        # connection is then closed without any message.
        held = [socket.create_connection(("127.0.0.1", harness.port)) for _ in range(32)]
        deadline = time.monotonic() + 10
        while harness.log_count("connection cap (32) reached, rejecting") < 64 and time.monotonic() < deadline:
            await asyncio.sleep(0.02)
        with pytest.raises((websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
                            ConnectionError, EOFError, asyncio.TimeoutError)):
            extra = await connect(harness.port)
            await recv_text(extra, 2)
        for s in held:
            s.close()

        # The admitted ones are still served.
        await admitted[31].send('{"type":"nothing"}')
        assert (await recv_type(admitted[31], "error"))["code"] == "UNKNOWN_TYPE"

    run(body())
    assert harness.log_count("connection cap (32) reached, rejecting") == 65


def test_join_deadline_closes_unjoined_and_left_connections(harness_factory):
    h = harness_factory("--join-deadline-ms", "400")

    async def body():
        started = time.monotonic()
        idle = await connect(h.port)
        stays = await connect(h.port)
        leaves = await connect(h.port)
        await join(stays)
        await join(leaves)
        await leaves.send('{"type":"leave_session"}')
        await asyncio.wait_for(idle.wait_closed(), 5)
        await asyncio.wait_for(leaves.wait_closed(), 5)
        assert time.monotonic() - started >= 0.4
        await asyncio.sleep(0.5)
        assert stays.open

    run(body())
    assert h.log_count("[Sonvale] EmbeddedServer: client never joined, closing") == 2


def test_disconnect_all_listeners(harness):
    async def body():
        a, b, idle = await connect(harness.port), await connect(harness.port), await connect(harness.port)
        await join(a)
        await join(b)
        for ws in (a, b, idle):
            await drain(ws)
        harness.drain("listener_count")
        harness.cmd("disconnect_all")
        for ws in (a, b):
            assert await recv_text(ws) == '{"type":"session_ended","reason":"stream_stopped"}'
            await asyncio.wait_for(ws.wait_closed(), 5)
        assert [e["count"] for e in harness.drain("listener_count")] == [0]
        # The unjoined connection stays and hears no listener_count.
        await expect_silence(idle, 0.3)
        assert idle.open

    run(body())


def test_timecode_state_reaches_joined_listeners_unchanged(harness):
    text = '{"type":"timecode_state", "fps":25,"tc":"01:00:00:00"}'

    async def body():
        joined, idle = await connect(harness.port), await connect(harness.port)
        assert harness.cmd("timecode", text=text)["result"] is True  # nobody joined yet
        await join(joined)
        await drain(idle)
        assert harness.cmd("timecode", text=text)["result"] is True
        assert await recv_text(joined) == text
        for bad in ('{"type":"other"}', "not json", "[]", '{"type":"timecode_state","x":"' + "y" * 1000 + '"}'):
            assert harness.cmd("timecode", text=bad)["result"] is False
        await expect_silence(idle, 0.2)
        await expect_silence(joined, 0.1)

    run(body())


def test_stop_and_start_keep_the_session(harness):
    async def body():
        ws = await connect(harness.port)
        await join(ws)
        harness.cmd("stop")
        await asyncio.wait_for(ws.wait_closed(), 5)
        port = harness.cmd("start")["port"]
        assert port != 0
        stats = harness.cmd("stats")
        assert stats["listeners"] == 0 and stats["running"] is True
        ws = await connect(port)
        replies = await join(ws)
        assert replies[0]["sessionId"] == harness.session_id
        await ws.close()

    run(body())
    # The stop reports its 0 once (its own closes fire no callback each); the
    # phone's own close reports too.
    assert [e["count"] for e in harness.drain("listener_count")] == [1, 0, 1, 0]
