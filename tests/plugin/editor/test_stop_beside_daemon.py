"""Stop and Start pressed in the real window (the bundle in the test host
under Xvfb) beside a discovery daemon that misbehaves, at the daemon's own
socket path in a mount namespace of the test's: one that accepts and never
answers, one that is stopped, one that answers the hello and then nothing,
one that registers and then answers nothing more, and one whose backlog is
full. The window never waits for it: each press returns at once, twice in a
row, and the withdrawal finishes on the advertiser's own thread. While it
waited, each Stop froze the window for 8-10 s."""
import os
import re
import shutil
import signal
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "host"))
sys.path.insert(0, str(HERE.parent.parent / "netns"))

import mute_daemon  # noqa: E402
from streamclient import Watched  # noqa: E402
from test_editor_in_host import env, host_cmd, states  # noqa: E402,F401

# Far below the daemon's 10 s reply limit: a press that waited on it shows.
PROMPT = 2.0


@pytest.fixture
def daemon_folder():
    why = mute_daemon.missing_privileges()
    if why:
        pytest.fail(why)
    folder = mute_daemon.socket_folder()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


# (daemon behaviour, the fake's mode, the request the daemon holds at the Stop)
CASES = [
    ("mute", "mute", "hello"),
    ("stopped", "mute", None),
    ("quiet after hello", "hello", "register"),
    ("quiet after register", "registered", "unregister"),
    ("backlog full", "full", None),
]


@pytest.mark.parametrize("daemon,mode,held", CASES, ids=[c[0] for c in CASES])
def test_stop_and_start_never_wait_on_the_daemon(env, daemon_folder, daemon, mode, held):
    path = os.path.join(daemon_folder, mute_daemon.SOCKET_NAME)
    fake = Watched(["/usr/bin/python3", mute_daemon.__file__, path, mode], dict(os.environ))
    host = None
    try:
        fake.wait_line(r" listening$")
        if daemon == "stopped":
            os.kill(fake.proc.pid, signal.SIGSTOP)
        env.pop("SONVALE_DISCOVERYD", None)
        # Each Stop comes a second after the stream runs: the daemon holds
        # the advertiser's request by then.
        rounds = ["press start", "waitfor state=3 20", "wait 1", "state", "press start", "state", "waitfor state=0 15"]
        steps = ["wait 1", *rounds, *rounds, "wait 0.5", "end"]
        host = Watched(mute_daemon.with_daemon_at(host_cmd(steps), daemon_folder), env)
        took = []
        for _ in range(2):
            before, _ = host.wait_line(r'^ui-state: .*"state": 3', timeout=60)
            after, _ = host.wait_line(r"^ui: press start -> ok$", timeout=30)
            took.append(after - before)
        rc = host.finish(timeout=90)
    finally:
        if host is not None and host.proc.poll() is None:
            host.proc.kill()
        os.kill(fake.proc.pid, signal.SIGCONT)
        fake.proc.kill()
        fake.finish(timeout=10)
    log = "\n".join(host.log)
    assert rc == 0, log
    assert not [line for line in host.log if "FAILED" in line], log
    s = states(host.log)
    assert [x["state"] for x in s] == [3, 0, 3, 0], s
    print(f"{daemon}: each Stop held the window " + ", ".join(f"{t:.3f} s" for t in took))
    for t in took:
        assert t < PROMPT, f"a Stop held the window {t:.2f} s\n{log}"
    if held is not None:
        assert [line for line in fake.log if line.split()[1:2] == [held]], "\n".join(fake.log)


def test_quick_presses_leave_only_the_last_start_waiting(env, daemon_folder):
    """Start, Stop, Start, Stop, Start pressed in quick succession beside a
    daemon that accepts and never answers. Each Start the user had already
    overtaken kept its call to the daemon for the full 10 s, one after the
    other, so the last Start fell back to advertising in process about 29 s
    after its press. Now the Stop that overtakes a waiting Start ends its call
    at once, and only the last Start waits for the daemon."""
    path = os.path.join(daemon_folder, mute_daemon.SOCKET_NAME)
    fake = Watched(["/usr/bin/python3", mute_daemon.__file__, path, "mute"], dict(os.environ))
    host = None
    try:
        fake.wait_line(r" listening$")
        env.pop("SONVALE_DISCOVERYD", None)
        start = ["press start", "waitfor state=3 20"]
        stop = ["press start", "waitfor state=0 15"]
        # Long enough after the last press for the old three reply limits in a row.
        steps = ["wait 1", *start, *stop, *start, *stop, *start, "wait 35", "end"]
        host = Watched(mute_daemon.with_daemon_at(host_cmd(steps, seconds=120), daemon_folder), env)
        presses = [host.wait_line(r"^ui: press start -> ok$", timeout=60)[0] for _ in range(5)]
        first_press, last_press = presses[0], presses[-1]
        fell_back, _ = host.wait_line(r"discoveryd not used \(.*\), advertising in-process", timeout=60)
        rc = host.finish(timeout=90)
    finally:
        if host is not None and host.proc.poll() is None:
            host.proc.kill()
        fake.proc.kill()
        fake.finish(timeout=10)
    log = "\n".join(host.log)
    assert rc == 0, log
    assert not [line for line in host.log if "FAILED" in line], log
    print(f"the last Start fell back to advertising in process {fell_back - last_press:.1f} s after its press")
    # The fake stamps its lines with the same monotonic clock. The first
    # Start's connection ended at the Stop that overtook it, before the last
    # press, not at its reply limit after it (the plug-in's own connections
    # that ended before the presses aside).
    closed = [m.groups() for m in (re.fullmatch(r"([0-9.]+) closed (\d+)", line) for line in fake.log) if m]
    ended = {n for at, n in closed if first_press < float(at) < last_press}
    assert ended, "the Start a Stop overtook kept its call to the daemon\n" + "\n".join(fake.log)
