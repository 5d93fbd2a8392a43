"""The daemon's 60 s idle exit, in real time, behind the test activator: a
connected client keeps it running; after the last one leaves it exits, and
the next connection, waiting in the activator's backlog, starts it again."""
import time

from conftest import wait_for
import svip


def exited(activated, timeout):
    """The activator's "exited PID STATUS" line within `timeout`, or None."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        event = activated.next_event(max(0.1, end - time.monotonic()))
        if event and event.startswith("exited"):
            return event
    return None


def test_idle_exit_and_the_next_connection_starts_it_again(activated):
    with svip.Client(activated.socket) as c:
        assert activated.next_event(10).startswith("started")
        assert c.request(svip.hello())["ok"] is True
        # Well past 60 s with a client connected: still running.
        assert exited(activated, 70) is None
        assert c.request(svip.hello())["ok"] is True
    event = exited(activated, 120)
    assert event is not None and event.endswith(" 0"), event
    assert "idle, exiting" in activated.log()

    # Nobody is listening but the activator now; this connect waits in its
    # backlog and starts the daemon again.
    with svip.Client(activated.socket) as c:
        c.send(svip.hello())
        assert activated.next_event(10).startswith("started")
        got = c.receive(10)
        assert got is not None and got[1] == {"ok": True, "version": 1}
