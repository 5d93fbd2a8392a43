"""The host quits while a Remote stream's relay name waits on a DNS server
that never answers (the real bundle in the test host, in a mount namespace of
its own whose resolv.conf names a silent server on loopback): the quit is
prompt whatever the resolver's options, and the relay connection's deadline
ends the lookup with a time-out rather than the resolver's own give-up. The
same holds for a Wi-Fi stream whose discovery daemon never answers."""
import os
import shutil
import signal
import sys
import time

import pytest

from conftest import BUNDLE, HOST
from streamclient import LISTEN, Watched

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "netns"))
import mute_daemon  # noqa: E402
from silent_dns import SilentDns, missing_privileges, with_private_resolv  # noqa: E402

RELAY = "relay.sonvale.test"


@pytest.fixture
def dns():
    why = missing_privileges()
    if why:
        pytest.fail(why)
    server = SilentDns()
    yield server
    server.close()


def remote_run(env, tmp_path, dns, options, seconds):
    run_env = dict(env, SONVALE_TEST_AUTOSTART="remote", SONVALE_TEST_CODE="999912",
                   SONVALE_RELAY_URL=f"ws://{RELAY}:8080/ws")
    cmd = [HOST, "run", BUNDLE, "--tone", "1000", "--seconds", str(seconds)]
    return Watched(with_private_resolv(cmd, tmp_path, dns, options), run_env)


def wait_asked(dns, run):
    deadline = time.monotonic() + 20
    while not dns.asked([RELAY]) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert dns.asked([RELAY]), "the relay's name reaches the server\n" + "\n".join(run.log)


# Waiting for the lookup, the quit took 6-7 s with the resolver's default
# time-out and about a minute with the slow options; it takes a few tenths
# of a second when nothing waits.
@pytest.mark.parametrize("options", ["timeout:5 attempts:2", "timeout:30 attempts:2"])
def test_quit_while_the_relay_name_hangs_is_prompt(env, tmp_path, dns, options):
    run = remote_run(env, tmp_path, dns, options, 2)
    try:
        run.wait_line(r"relay: connecting to ws://relay\.sonvale\.test:8080/ws")
        wait_asked(dns, run)
        processed, _ = run.wait_line(r"^processed: ")
        rc = run.finish(timeout=90)
        exited = time.monotonic()
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
    assert rc == 0, "\n".join(run.log)
    assert exited - processed < 2.5, f"the quit took {exited - processed:.2f} s after the audio\n" + "\n".join(run.log)


def test_the_connect_deadline_ends_the_lookup(env, tmp_path, dns):
    # The resolver alone would give up after a minute; the connection's
    # deadline is 10 s.
    run = remote_run(env, tmp_path, dns, "timeout:30 attempts:2", 14)
    try:
        run.wait_line(r"relay: connecting to ws://relay\.sonvale\.test:8080/ws")
        wait_asked(dns, run)
        run.wait_line(r"Relay: Resolution failed for relay\.sonvale\.test: timed out", timeout=30)
        processed, _ = run.wait_line(r"^processed: ")
        rc = run.finish(timeout=90)
        exited = time.monotonic()
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
    assert rc == 0, "\n".join(run.log)
    assert exited - processed < 2.5, f"the quit took {exited - processed:.2f} s after the audio\n" + "\n".join(run.log)


# The host quits while the advertiser's hello waits on a discovery daemon
# that accepted and never answers, or whose process is stopped with its
# connection still in the backlog. The call is given up at exit: the quit
# does not wait out the daemon's 10 s reply limit (it took 8.5 s after the
# audio while it did).
@pytest.fixture
def daemon_folder():
    why = mute_daemon.missing_privileges()
    if why:
        pytest.fail(why)
    folder = mute_daemon.socket_folder()
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.parametrize("daemon", ["mute", "stopped"])
def test_quit_while_the_daemon_call_hangs_is_prompt(env, daemon_folder, daemon):
    path = os.path.join(daemon_folder, mute_daemon.SOCKET_NAME)
    fake = Watched(["/usr/bin/python3", mute_daemon.__file__, path], dict(os.environ))
    run = None
    try:
        fake.wait_line(r" listening$")
        if daemon == "stopped":
            os.kill(fake.proc.pid, signal.SIGSTOP)
        cmd = [HOST, "run", BUNDLE, "--tone", "1000", "--seconds", "1.5"]
        run_env = dict(env, SONVALE_TEST_AUTOSTART="wifi")
        run_env.pop("SONVALE_DISCOVERYD", None)
        run = Watched(mute_daemon.with_daemon_at(cmd, daemon_folder), run_env)
        run.wait_line(LISTEN)
        if daemon == "mute":
            for _ in range(2):  # the prewarm's and the stream's, both unanswered at the quit
                fake.wait_line(r" hello \d+$")
        processed, _ = run.wait_line(r"^processed: ")
        rc = run.finish(timeout=60)
        exited = time.monotonic()
    finally:
        if run and run.proc.poll() is None:
            run.proc.kill()
        os.kill(fake.proc.pid, signal.SIGCONT)
        fake.proc.kill()
        fake.finish(timeout=10)
    assert rc == 0, "\n".join(run.log)
    assert exited - processed < 3, f"the quit took {exited - processed:.2f} s after the audio\n" + "\n".join(run.log)


# A host that never releases the instance: the process exits with the stream,
# its advertiser and the daemon transport still alive, its hello unanswered.
# The exit sequence gives the call up and ends cleanly, however late each of
# its hooks comes (the AddressSanitizer host build checks what they walk).
def test_exit_with_the_instance_never_released_is_prompt_and_clean(env, daemon_folder):
    path = os.path.join(daemon_folder, mute_daemon.SOCKET_NAME)
    fake = Watched(["/usr/bin/python3", mute_daemon.__file__, path], dict(os.environ))
    run = None
    try:
        fake.wait_line(r" listening$")
        cmd = [HOST, "run", BUNDLE, "--tone", "1000", "--seconds", "1.5", "--keep-instance"]
        run_env = dict(env, SONVALE_TEST_AUTOSTART="wifi")
        run_env.pop("SONVALE_DISCOVERYD", None)
        run = Watched(mute_daemon.with_daemon_at(cmd, daemon_folder), run_env)
        run.wait_line(LISTEN)
        for _ in range(2):  # the prewarm's and the stream's, both unanswered at the exit
            fake.wait_line(r" hello \d+$")
        processed, _ = run.wait_line(r"^processed: ")
        rc = run.finish(timeout=60)
        exited = time.monotonic()
    finally:
        if run and run.proc.poll() is None:
            run.proc.kill()
        fake.proc.kill()
        fake.finish(timeout=10)
    log = "\n".join(run.log)
    assert rc == 0, log
    assert "AddressSanitizer" not in log, log
    assert exited - processed < 3, f"the exit took {exited - processed:.2f} s after the audio\n" + log
    assert "hello: abandoned at exit" in log, log
