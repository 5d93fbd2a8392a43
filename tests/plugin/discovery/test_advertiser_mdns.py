"""The plug-in's advertiser seen from another machine: namespaces "a" and "b"
of the rig, each with its own avahi. The advertiser (a probe program around
the product's class) and the real daemon behind the test activator run in
"a"; avahi-browse looks from "b"."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "netns"))

import netns_rig  # noqa: E402

PORT = 49153
TXT = {"codec": "opus_128", "channels": "2", "sampleRate": "48000", "hasPin": "false", "sessionId": "probe-session"}


def binary(var):
    path = os.environ.get(var)
    if not path or not os.access(path, os.X_OK):
        pytest.fail("%s must name the built program" % var)
    return path


@pytest.fixture(scope="module")
def rig():
    try:
        netns_rig.require_root()
        r = netns_rig.Rig()
    except netns_rig.RigError as e:
        pytest.fail(str(e))
    with r:
        # The LAN server, as far as the daemon's loopback check goes.
        r.spawn("a", ["/usr/bin/python3", "-c",
                      "import socket\n"
                      "s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind(('::', %d)); s.listen(64)\n"
                      "while True:\n c,_=s.accept(); c.close()\n" % PORT], log_name="lan-server.log")
        yield r


class Daemon:
    """sonvale-discoveryd behind the activator, in "a", on a root folder."""

    def __init__(self, rig):
        self.rig = rig
        self.folder = os.path.join(rig.base, "daemon-%d" % time.monotonic_ns())
        os.makedirs(self.folder, mode=0o755)
        os.chmod(self.folder, 0o755)
        self.socket = os.path.join(self.folder, "discoveryd.sock")
        self.log_path = os.path.join(self.folder, "daemon.log")
        self.events = queue.Queue()
        self.proc = rig.spawn("a", ["/usr/bin/python3", os.path.join(ROOT, "discoveryd", "activator.py"),
                                    "--socket", self.socket, "--log", self.log_path, "--",
                                    binary("SONVALE_DISCOVERYD_BIN"), "--log-stderr", "--config", "/nonexistent"],
                              stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        rig.wait_for(lambda: os.path.exists(self.socket), "the activator's socket", timeout=20)

    def _read(self):
        for line in self.proc.stdout:
            self.events.put(line.strip())

    def started(self, timeout=30):
        """The pid of the next daemon the activator starts."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.events.get(timeout=0.5)
            except queue.Empty:
                continue
            if line.startswith("started "):
                return int(line.split()[1])
        raise AssertionError("the activator started no daemon")

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.rig._stop(self.proc)


class Probe:
    """The advertiser in "a", driven line by line."""

    def __init__(self, rig, socket_path, unit_path):
        self.log_path = os.path.join(rig.base, "probe-%d.log" % time.monotonic_ns())
        self.rig = rig
        self.proc = rig.spawn("a", [binary("SONVALE_ADVERTISER_PROBE"), "--socket", socket_path, "--unit", unit_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(self.log_path, "w"),
                              text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().strip()
        assert answer, "the probe ended:\n" + self.log()
        return answer

    def state(self):
        return dict(kv.split("=") for kv in self.send("state").split())

    def wait_state(self, what, **want):
        return self.rig.wait_for(lambda: all(self.state()[k] == v for k, v in want.items()), what, timeout=60)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=15)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                pass
        self.rig._stop(self.proc)


@pytest.fixture
def daemon(rig):
    d = Daemon(rig)
    yield d
    d.stop()


@pytest.fixture
def unit(rig):
    """An installed socket unit, as the client's installed test sees it."""
    path = os.path.join(rig.base, "sonvale-discoveryd.socket")
    with open(path, "w") as f:
        f.write("[Socket]\n")
    yield path
    os.unlink(path)


@pytest.fixture
def probes(rig):
    made = []

    def make(socket_path, unit_path):
        p = Probe(rig, socket_path, unit_path)
        made.append(p)
        return p
    yield make
    for p in made:
        p.close()


def seen(rig, name):
    return [e for e in rig.browse("b") if e["name"] == name and e["protocol"] == "IPv4"]


def test_through_the_daemon_seen_with_five_txt_entries_updated_and_withdrawn(rig, daemon, unit, probes):
    name = "Mix:%d" % PORT
    probe = probes(daemon.socket, unit)
    assert probe.send("start %d %s" % (PORT, name)) == "ok"
    probe.wait_state("registered through the daemon", advertising="1", daemon="1", pending="0", error="0")
    entries = rig.wait_for(lambda: seen(rig, name), "the service from b")
    assert entries[0]["port"] == PORT
    assert entries[0]["address"] == rig.ns["a"].address
    assert sorted(entries[0]["txt"]) == sorted("%s=%s" % kv for kv in TXT.items())
    assert "[Sonvale] Bonjour: discoveryd registered '%s' on port %d" % (name, PORT) in probe.log()

    assert probe.send("update codec=pcm") == "ok"
    rig.wait_for(lambda: any("codec=pcm" in e["txt"] for e in seen(rig, name)), "the new TXT from b")

    assert probe.send("stop") == "ok"
    rig.wait_for(lambda: not seen(rig, name), "the service withdrawn")
    assert "[Sonvale] Bonjour: discoveryd deregistered" in probe.log()


def test_without_the_daemon_it_registers_in_process_with_a_clean_name(rig, probes):
    # No socket unit and no socket: not installed, so no retries either.
    base = os.path.join(rig.base, "no-daemon")
    probe = probes(os.path.join(base, "discoveryd.sock"), os.path.join(base, "sonvale-discoveryd.socket"))
    # Control bytes and a name longer than a DNS label: cleaned, not refused.
    long_name = "Studio\\x01 B " + "x" * 80
    assert probe.send("start %d %s" % (PORT, long_name)) == "ok"
    probe.wait_state("registered in process", advertising="1", daemon="0", pending="0", error="0")
    clean = "Studio B " + "x" * (63 - len("Studio B "))
    entries = rig.wait_for(lambda: seen(rig, clean), "the in-process service from b")
    assert entries[0]["port"] == PORT
    assert sorted(entries[0]["txt"]) == sorted("%s=%s" % kv for kv in TXT.items())
    assert "discoveryd not used (daemon unreachable), advertising in-process" in probe.log()

    assert probe.send("update codec=pcm") == "ok"
    rig.wait_for(lambda: any("codec=pcm" in e["txt"] for e in seen(rig, clean)), "the new TXT from b")
    assert probe.send("stop") == "ok"
    rig.wait_for(lambda: not seen(rig, clean), "the in-process service withdrawn")
    assert "[Sonvale] Bonjour: deregistered" in probe.log()


def test_a_killed_daemon_is_started_again_and_the_stream_registered_again(rig, daemon, unit, probes):
    name = "Survivor:%d" % PORT
    probe = probes(daemon.socket, unit)
    assert probe.send("start %d %s" % (PORT, name)) == "ok"
    probe.wait_state("registered through the daemon", advertising="1", daemon="1")
    first = daemon.started()
    rig.wait_for(lambda: seen(rig, name), "the service before the kill")

    os.kill(first, signal.SIGKILL)
    second = daemon.started()
    assert second != first
    rig.wait_for(lambda: "[Sonvale] Bonjour: discoveryd restarted, re-registered" in probe.log(),
                 "the advertiser registering again")
    probe.wait_state("held by the new daemon", advertising="1", daemon="1", error="0")
    rig.wait_for(lambda: seen(rig, name), "the service from the new daemon")
    assert "advertising in-process" not in probe.log()

    assert probe.send("stop") == "ok"
    rig.wait_for(lambda: not seen(rig, name), "the service withdrawn")


def test_a_wifi_stream_is_seen_while_streaming_and_gone_after_stop(rig, daemon, unit):
    log_path = os.path.join(rig.base, "stream-probe.log")
    proc = rig.spawn("a", [binary("SONVALE_STREAM_PROBE"), "--socket", daemon.socket, "--unit", unit],
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(log_path, "w"), text=True)

    def send(line):
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        answer = proc.stdout.readline().split()
        assert answer, "the stream probe ended:\n" + open(log_path, errors="replace").read()
        return answer

    try:
        answer = send("start Front of House")
        assert answer[0] == "streaming", answer
        port, session = int(answer[1]), answer[2]
        name = "Front of House:%d" % port
        entries = rig.wait_for(lambda: seen(rig, name), "the stream from b")
        assert entries[0]["port"] == port
        txt = dict(item.split("=", 1) for item in entries[0]["txt"])
        assert sorted(txt) == ["channels", "codec", "hasPin", "sampleRate", "sessionId"]
        assert (txt["channels"], txt["sampleRate"], txt["hasPin"], txt["sessionId"]) == ("2", "48000", "false", session)
        assert txt["codec"]
        assert send("state") == ["discoveryFailed=0"]

        assert send("stop") == ["stopped", "0"]
        rig.wait_for(lambda: not seen(rig, name), "the stream withdrawn")
    finally:
        if proc.poll() is None:
            try:
                proc.stdin.write("quit\n")
                proc.stdin.flush()
                proc.wait(timeout=20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                pass
        rig._stop(proc)


def test_in_process_it_reports_avahi_going_and_coming_back(rig, probes):
    base = os.path.join(rig.base, "no-daemon-either")
    probe = probes(os.path.join(base, "discoveryd.sock"), os.path.join(base, "sonvale-discoveryd.socket"))
    name = "Comeback:%d" % PORT
    assert probe.send("start %d %s" % (PORT, name)) == "ok"
    probe.wait_state("registered in process", advertising="1", daemon="0", error="0")
    rig.wait_for(lambda: seen(rig, name), "the service before avahi goes")
    try:
        rig.kill_avahi("a")
        probe.wait_state("avahi gone", advertising="0", error="-65563")
        assert "[Sonvale] Bonjour: register reply error -65563" in probe.log()
    finally:
        rig.start_avahi("a")
    # The registration was kept; avahi publishes it again.
    probe.wait_state("published again", advertising="1", error="0")
    rig.wait_for(lambda: seen(rig, name), "the service back from b", timeout=90)
    assert probe.send("stop") == "ok"
    rig.wait_for(lambda: not seen(rig, name), "the service withdrawn")
