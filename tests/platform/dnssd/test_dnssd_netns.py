"""The DNS-SD facade against real avahi daemons in two network namespaces:
a probe program registers in namespace "a"; "b" browses with avahi-browse."""

import os
import re
import signal
import subprocess
import threading
import time

import pytest

from netns_rig import Rig, RigError

PROBE = os.environ.get("SONVALE_DNSSD_PROBE", "")
WAIT = 60  # seconds; a bound for failures, not a performance target


class Probe:
    """The probe program in a namespace; lines it prints are collected."""

    def __init__(self, rig, key="a"):
        self.proc = rig.spawn(key, [PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.expect(r"ready")

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, start=0):
        """Waits for a line matching `pattern` at index >= start; returns (index, match)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + WAIT
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    m = rx.fullmatch(self.lines[i])
                    if m:
                        return i, m
                if self.proc.poll() is not None:
                    deadline = min(deadline, time.monotonic() + 2)  # only the last lines may come
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {pattern!r}; got {self.lines}")
                self.cond.wait(min(left, 0.5))

    def count(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return sum(1 for l in self.lines if rx.fullmatch(l))

    def mark(self):
        with self.cond:
            return len(self.lines)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture(scope="module")
def rig():
    if not PROBE:
        pytest.fail("SONVALE_DNSSD_PROBE is not set (run through ctest)")
    try:
        r = Rig()
    except RigError as e:
        pytest.fail(str(e))
    with r:
        yield r


@pytest.fixture
def probe(rig):
    p = Probe(rig)
    try:
        yield p
    finally:
        p.close()


def seen(rig, name, key="b"):
    return [s for s in rig.browse(key) if s["name"] == name]


def test_peer_sees_registration_with_its_txt_and_update(rig, probe):
    probe.send("add s1 Studio_A 5000 - codec=opus channels=2")
    probe.expect(r"add s1 0")
    probe.expect(r"cb s1 0 Studio A")
    found = rig.wait_for(lambda: seen(rig, "Studio A"), "Studio A in b", timeout=WAIT)
    assert found[0]["port"] == 5000
    assert sorted(found[0]["txt"]) == ["channels=2", "codec=opus"]

    probe.send("update s1 codec=pcm channels=2")
    probe.expect(r"update s1 0")
    rig.wait_for(lambda: any("codec=pcm" in s["txt"] for s in seen(rig, "Studio A")),
                 "updated TXT in b", timeout=WAIT)

    probe.send("remove s1")
    probe.expect(r"remove s1")
    rig.wait_for(lambda: not seen(rig, "Studio A"), "Studio A withdrawn", timeout=WAIT)


def test_bad_parameters_fail_at_once(rig, probe):
    probe.send("add bad1 Bad 0 -")  # port 0
    probe.expect(r"add bad1 -65540")
    probe.send("add bad2 " + "n" * 64 + " 5000 -")  # name over 63 bytes
    probe.expect(r"add bad2 -65540")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["stopped", "killed"])
def test_avahi_restart_reports_once_and_everything_comes_back(rig, probe, sig):
    probe.send("add r1 Restart_One 5001 - k=1")
    probe.send("add r2 Restart_Two 5002 - k=2")
    probe.expect(r"cb r1 0 Restart One")
    probe.expect(r"cb r2 0 Restart Two")
    rig.wait_for(lambda: seen(rig, "Restart One") and seen(rig, "Restart Two"), "both in b", timeout=WAIT)

    start = probe.mark()
    rig.kill_avahi("a", sig)
    try:
        probe.expect(r"cb r1 -65563 .*", start)
        probe.expect(r"cb r2 -65563 .*", start)
        # Made while avahi is away: kept, reported only once published.
        probe.send("add r3 While_Down 5003 -")
        probe.expect(r"add r3 0", start)
        if sig == signal.SIGTERM:  # a stopped daemon says goodbye; a killed one cannot
            rig.wait_for(lambda: not seen(rig, "Restart One"), "goodbye seen in b", timeout=WAIT)
    finally:
        rig.start_avahi("a")
    probe.expect(r"cb r1 0 Restart One", start)
    probe.expect(r"cb r2 0 Restart Two", start)
    probe.expect(r"cb r3 0 While Down", start)
    rig.wait_for(lambda: seen(rig, "Restart One") and seen(rig, "Restart Two") and seen(rig, "While Down"),
                 "all three back in b", timeout=WAIT)
    assert probe.count(r"cb r1 -65563 .*") == 1
    assert probe.count(r"cb r2 -65563 .*") == 1
    assert probe.count(r"cb r3 -65563 .*") == 0


def test_lost_bus_is_retried_until_it_returns(rig, probe):
    probe.send("add bus1 Bus_Lost 5004 -")
    probe.expect(r"cb bus1 0 Bus Lost")
    start = probe.mark()
    rig.kill_avahi("a")
    rig.kill_dbus("a")
    try:
        probe.expect(r"cb bus1 -65563 .*", start)
    finally:
        rig.start_dbus("a")
        rig.start_avahi("a")
    probe.expect(r"cb bus1 0 Bus Lost", start)
    rig.wait_for(lambda: seen(rig, "Bus Lost"), "Bus Lost back in b", timeout=WAIT)


def test_name_collision_renames(rig, probe):
    other = rig.spawn("b", ["avahi-publish", "-s", "Clash", "_sonvale._tcp", "6000"], log_name="clash.log")
    try:
        rig.wait_for(lambda: seen(rig, "Clash", key="a"), "Clash from b seen in a", timeout=WAIT)
        probe.send("add c1 Clash 5005 -")
        probe.expect(r"cb c1 0 Clash #2")
        rig.wait_for(lambda: seen(rig, "Clash #2"), "renamed service in b", timeout=WAIT)
    finally:
        other.send_signal(signal.SIGTERM)
        other.wait(timeout=10)


def test_one_interface_only(rig, probe):
    rig.add_link(1)
    try:
        probe.send("add i1 Only_One 5006 va1")
        probe.expect(r"cb i1 0 Only One")
        found = rig.wait_for(lambda: seen(rig, "Only One"), "Only One in b", timeout=WAIT)
        assert {s["interface"] for s in found} == {"vb1"}
    finally:
        rig.remove_link(1)


def test_quitting_withdraws(rig):
    p = Probe(rig)
    try:
        p.send("add q1 Quitter 5007 -")
        p.expect(r"cb q1 0 Quitter")
        rig.wait_for(lambda: seen(rig, "Quitter"), "Quitter in b", timeout=WAIT)
    finally:
        p.close()
    rig.wait_for(lambda: not seen(rig, "Quitter"), "Quitter withdrawn", timeout=WAIT)
