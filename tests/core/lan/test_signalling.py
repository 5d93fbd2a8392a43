"""The WebRTC signalling relay between three phones."""
import json

from conftest import client_id, connect, expect_silence, join, recv_json, run


def test_signalling_between_three_phones(harness):
    async def body():
        phones = [await connect(harness.port) for _ in range(3)]
        for p in phones:
            await join(p)
        loner = await connect(harness.port)  # connected, never joined
        ids = [await client_id(p) for p in phones]
        loner_id = await client_id(loner)

        async def settle():
            for ws in phones + [loner]:
                while True:
                    try:
                        message = await recv_json(ws, 0.2)
                    except Exception:
                        break
                    assert message["type"] in ("listener_count",), message

        await settle()
        await phones[0].send(json.dumps({"type": "sdp_offer", "sessionId": "anything", "sdp": "v=0\r\n",
                                         "extra": 1, "targetClientId": 42}))
        expected = '{"fromClientId":"%s","sdp":"v=0\\r\\n","sessionId":"anything","type":"sdp_offer"}' % ids[0]
        for p in phones[1:]:
            assert await recv_json(p) == json.loads(expected)
        await expect_silence(phones[0], 0.2)
        await expect_silence(loner, 0.1)

        # A named target, joined or not, gets it alone; an unknown one nobody.
        await phones[1].send(json.dumps({"type": "sdp_offer", "sessionId": "s", "sdp": "x",
                                         "targetClientId": loner_id}))
        assert (await recv_json(loner))["fromClientId"] == ids[1]
        await phones[1].send(json.dumps({"type": "sdp_offer", "sessionId": "s", "sdp": "x",
                                         "targetClientId": "00000000-0000-4000-8000-000000000000"}))
        for ws in phones + [loner]:
            await expect_silence(ws, 0.1)

        # Answers and candidates go to every other joined phone; the loner may send too.
        await loner.send(json.dumps({"type": "sdp_answer", "sessionId": "s", "sdp": "a"}))
        for p in phones:
            assert await recv_json(p) == {"type": "sdp_answer", "sessionId": "s", "sdp": "a",
                                          "fromClientId": loner_id}
        await phones[2].send(json.dumps({"type": "ice_candidate", "sessionId": "s", "candidate": "c", "mid": "0"}))
        for p in phones[:2]:
            assert await recv_json(p) == {"type": "ice_candidate", "sessionId": "s", "candidate": "c", "mid": "0",
                                          "fromClientId": ids[2]}

        # Malformed: silently dropped.
        await phones[2].send(json.dumps({"type": "ice_candidate", "sessionId": "s", "candidate": "c", "mid": None}))
        await phones[2].send(json.dumps({"type": "sdp_offer", "sessionId": "s"}))
        for ws in phones + [loner]:
            await expect_silence(ws, 0.1)

    run(body())
