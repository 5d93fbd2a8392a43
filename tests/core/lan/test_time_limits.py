"""The server's real time limits, with their production values (slow)."""
import asyncio
import time

import pytest

from conftest import connect, join, run


@pytest.mark.slow
def test_join_deadline_of_thirty_seconds(harness):
    async def body():
        started = time.monotonic()
        idle = await connect(harness.port)
        joined = await connect(harness.port)
        await join(joined)
        await asyncio.wait_for(idle.wait_closed(), 40)
        closed_after = time.monotonic() - started
        # Never before the deadline; then within the sweep and the repair
        # thread's wake-up, with room for a busy machine.
        assert 30.0 <= closed_after < 36.0, closed_after
        assert joined.open

    run(body())
    assert harness.log_count("[Sonvale] EmbeddedServer: client never joined, closing") == 1
