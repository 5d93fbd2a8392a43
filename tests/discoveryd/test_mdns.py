"""The daemon publishing for real: avahi in two network namespaces made by
the test, joined by veth. The daemon runs in "a" behind the test activator;
a stand-in LAN server listens in "a"; avahi-browse looks from "b"."""
import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "netns"))

from conftest import daemon_binary, wait_for  # noqa: E402
import svip  # noqa: E402

try:
    import netns_rig  # noqa: E402
except ImportError as e:  # pragma: no cover
    raise RuntimeError("the network-namespace rig is missing: " + str(e))

PORT = 49152
TXT = {"codec": "opus", "channels": "2", "sampleRate": "48000", "hasPin": "false", "sessionId": "s3ss10n"}


@pytest.fixture(scope="module")
def rig():
    try:
        netns_rig.require_root()
        r = netns_rig.Rig()
    except netns_rig.RigError as e:
        pytest.fail(str(e))
    with r:
        # The plug-in's LAN server, as far as the daemon's loopback check goes.
        r.spawn("a", ["/usr/bin/python3", "-c",
                      "import socket,time\n"
                      "s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)\n"
                      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                      "s.bind(('::', %d)); s.listen(64)\n"
                      "while True:\n c,_=s.accept(); c.close()\n" % PORT], log_name="lan-server.log")
        # One that listens on ::1 alone.
        r.spawn("a", ["/usr/bin/python3", "-c",
                      "import socket,time\n"
                      "s=socket.socket(socket.AF_INET6); s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)\n"
                      "s.bind(('::1', %d)); s.listen(64)\n"
                      "while True:\n c,_=s.accept(); c.close()\n" % (PORT + 1)], log_name="lan-server-v6.log")
        yield r


class Daemon:
    def __init__(self, rig):
        self.rig = rig
        self.folder = os.path.join(rig.base, "daemon-%d" % time.monotonic_ns())
        os.makedirs(self.folder, mode=0o755)
        self.socket = os.path.join(self.folder, "discoveryd.sock")
        self.log_path = os.path.join(self.folder, "daemon.log")
        self.proc = rig.spawn("a", ["/usr/bin/python3", os.path.join(HERE, "activator.py"), "--socket", self.socket,
                                    "--log", self.log_path, "--", daemon_binary(), "--log-stderr",
                                    "--config", "/nonexistent"],
                              stdout=subprocess.DEVNULL)
        rig.wait_for(lambda: os.path.exists(self.socket), "the activator's socket", timeout=20)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        self.rig._stop(self.proc)

    def pid(self):
        """The daemon's process id (the activator's child), once it runs."""
        # By the file itself: the daemon runs in a mount namespace of its own,
        # where the path its exe link shows need not be ours (in a chroot).
        binary = os.stat(daemon_binary())

        def child():
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = [int(p) for p in f.read().split()]
            except OSError:
                return None
            for kid in kids:
                with contextlib.suppress(OSError):
                    if os.path.samestat(os.stat("/proc/%d/exe" % kid), binary):
                        return kid
            return None
        return self.rig.wait_for(child, "the daemon's process", timeout=20)


@pytest.fixture
def daemon(rig):
    d = Daemon(rig)
    yield d
    d.stop()


def seen(rig, name, interface=None):
    """The browse entries for `name` from "b" (IPv4 ones; optionally on one interface)."""
    return [e for e in rig.browse("b") if e["name"] == name and e["protocol"] == "IPv4"
            and (interface is None or e["interface"] == interface)]


def test_registration_is_seen_with_its_txt_then_updated_then_withdrawn(rig, daemon):
    name = "Final Mix:%d" % PORT
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.register(1, "  Final Mix:%d " % PORT, PORT, TXT)) == {"ok": True, "version": 1}
        entries = rig.wait_for(lambda: seen(rig, name), "the service from b")
        assert entries[0]["port"] == PORT
        assert entries[0]["address"] == rig.ns["a"].address
        assert sorted(entries[0]["txt"]) == sorted("%s=%s" % kv for kv in TXT.items())

        assert c.request(svip.update(1, dict(TXT, codec="pcm"))) == {"ok": True, "version": 1}
        rig.wait_for(lambda: any("codec=pcm" in e["txt"] for e in seen(rig, name)), "the new TXT from b")
    # The client closes: its service goes.
    rig.wait_for(lambda: not seen(rig, name), "the service withdrawn")
    log = daemon.log()
    assert "register id 1 <private> port %d on 1 interfaces" % PORT in log
    assert "Final Mix" not in log


def test_a_server_on_ipv6_loopback_alone_is_accepted(rig, daemon):
    name = "Six:%d" % (PORT + 1)
    with svip.Client(daemon.socket) as c:
        reply = rig.wait_for(lambda: (lambda r: r if r["ok"] else None)(c.request(svip.register(1, name, PORT + 1, TXT))),
                             "the IPv6 listener", timeout=20)
        assert reply == {"ok": True, "version": 1}
        entries = rig.wait_for(lambda: seen(rig, name), "the service from b")
        assert entries[0]["port"] == PORT + 1
    assert "port %d IPv4 loopback connect errno 111" % (PORT + 1) in daemon.log()


def test_interfaces_that_come_and_go_are_followed(rig, daemon):
    name = "Follow:%d" % PORT
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
        rig.wait_for(lambda: seen(rig, name, "vb0"), "the service on vb0")
        rig.add_link(1)
        try:
            rig.wait_for(lambda: seen(rig, name, "vb1"), "the service on the new link")
            assert "interfaces 1 -> 2" in daemon.log()
        finally:
            rig.remove_link(1)
        rig.wait_for(lambda: "interfaces 2 -> 1" in daemon.log(), "the daemon following the removal", timeout=30)
        rig.wait_for(lambda: not seen(rig, name, "vb1"), "nothing left on the removed link")
        rig.wait_for(lambda: seen(rig, name, "vb0"), "the service still on vb0", timeout=30)


def test_the_service_comes_back_after_avahi_restarts(rig, daemon):
    name = "Survivor:%d" % PORT
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
        rig.wait_for(lambda: seen(rig, name), "the service before the restart")
        rig.kill_avahi("a")
        rig.wait_for(lambda: not seen(rig, name), "the service gone with avahi")
        rig.start_avahi("a")
        rig.wait_for(lambda: seen(rig, name), "the service back by itself", timeout=90)
        rig.wait_for(lambda: "avahi is back" in daemon.log(), "the daemon saying avahi is back")
        # The client noticed nothing and is still served.
        assert c.request(svip.hello())["ok"] is True
    log = daemon.log()
    assert "register callback error -65563 for <private>" in log
    # Once each, in words: avahi's own for its going.
    gone = [line for line in log.splitlines() if "avahi unavailable" in line]
    assert len(gone) == 1, log
    assert gone[0].split("avahi unavailable: ", 1)[1] in avahi_words(AVAHI_ERR_DISCONNECTED, AVAHI_ERR_NO_DAEMON)
    assert log.count("avahi is back") == 1, log
    assert "avahi is back: 1 registration republished" in log


def test_a_register_from_a_client_that_left_at_once_publishes_nothing(rig, daemon):
    # The daemon held still while the clients register and close at once: it
    # finds each request with its hang-up behind it, on a port that listens.
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.hello())["ok"] is True
    pid = daemon.pid()
    os.kill(pid, signal.SIGSTOP)
    try:
        for i in range(5):
            with svip.Client(daemon.socket) as c:
                c.send(svip.register(1, "Gone %d:%d" % (i, PORT), PORT, TXT))
    finally:
        os.kill(pid, signal.SIGCONT)
    rig.wait_for(lambda: daemon.log().count("peer closed") == 6, "the daemon seeing every close", timeout=30)
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.hello())["ok"] is True
    log = daemon.log()
    assert "register id" not in log and "registered" not in log, log
    assert not [e for e in rig.browse("b") if e["name"].startswith("Gone ")]


def flood_the_log(path, stop):
    """An allowed client's loop: connect, 31 hellos, close, as fast as it goes."""
    while not stop.is_set():
        try:
            c = svip.Client(path, timeout=1)
        except OSError:
            continue
        with c:
            for _ in range(31):
                if c.try_send(svip.hello()) is None:
                    break


def test_a_flood_of_client_lines_keeps_to_its_budget_and_avahi_is_still_told(rig, daemon):
    name = "Flooded:%d" % PORT
    began = time.monotonic()
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
        rig.wait_for(lambda: seen(rig, name), "the service before the flood")
        stop = threading.Event()
        floods = [threading.Thread(target=flood_the_log, args=(daemon.socket, stop)) for _ in range(2)]
        for t in floods:
            t.start()
        try:
            rig.wait_for(lambda: daemon.log().count("hello from pid") >= 20, "the flood reaching the daemon")
            rig.kill_avahi("a")
            rig.wait_for(lambda: "avahi unavailable" in daemon.log(), "the daemon telling avahi went", timeout=30)
            rig.start_avahi("a")
            rig.wait_for(lambda: "avahi is back" in daemon.log(), "the daemon telling avahi is back", timeout=90)
            rig.wait_for(lambda: seen(rig, name), "the service back", timeout=90)
        finally:
            stop.set()
            for t in floods:
                t.join()
        rig.wait_for(lambda: "lines suppressed" in daemon.log(), "the count of held-back lines", timeout=30)
        took = time.monotonic() - began
    log = daemon.log().splitlines()
    admin = ("started uid", "avahi ", "lines suppressed", "interfaces ")
    client_lines = [line for line in log if not line.startswith(admin)]
    # One user (root, here) has half the budget: 32 lines, then 4 a second.
    assert len(client_lines) <= 32 + 4 * took + 1, (len(client_lines), took)
    held = sum(int(line.split()[0]) for line in log if line.endswith(" lines suppressed"))
    assert held > len(client_lines), "the flood was held back, not merely slow"
    assert sum("avahi unavailable" in line for line in log) == 1, log
    assert any(line.endswith("avahi is back: 1 registration republished") for line in log), log


# avahi stopped, or the bus it is reached through with it. Each register made
# a new connection to avahi (the close takes the last registration and the
# connection with it), and each told the outage again: hundreds of lines a
# second.
@pytest.mark.parametrize("bus_too", [False, True], ids=["avahi", "bus-and-avahi"])
def test_avahi_away_is_told_once_while_a_client_registers_and_leaves_in_a_loop(rig, daemon, bus_too):
    name = "Looping:%d" % PORT
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.hello())["ok"] is True
    rig.kill_avahi("a")
    if bus_too:
        rig.kill_dbus("a")
    rounds = 0
    try:
        end = time.monotonic() + 3
        while time.monotonic() < end:
            with svip.Client(daemon.socket) as c:
                assert c.request(svip.hello())["ok"] is True
                assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
            rounds += 1
        rig.wait_for(lambda: "avahi unavailable" in daemon.log(), "the daemon telling avahi went", timeout=30)
        # Every register was answered; their connections' states come soon after.
        time.sleep(1)
        log = daemon.log()
    finally:
        if bus_too:
            rig.start_dbus("a")
        rig.start_avahi("a")
    assert rounds >= 20, rounds
    gone = [line for line in log.splitlines() if "avahi unavailable" in line]
    assert len(gone) == 1, (rounds, len(gone), gone[:3])
    assert gone[0].split("avahi unavailable: ", 1)[1] in avahi_words(AVAHI_ERR_DISCONNECTED, AVAHI_ERR_NO_DAEMON)
    # The platform layer's own word for a client it cannot make (no bus).
    assert log.count("avahi client not available") == (1 if bus_too else 0), (rounds, log[-2000:])
    # Its return is told once, by the next registration's connection.
    with svip.Client(daemon.socket) as c:
        assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
        rig.wait_for(lambda: "avahi is back" in daemon.log(), "the daemon telling avahi is back", timeout=30)
        rig.wait_for(lambda: seen(rig, name), "the service published", timeout=60)
    log = daemon.log()
    assert log.count("avahi is back") == 1, log
    assert log.count("avahi unavailable") == 1, log


AVAHI_ERR_DISCONNECTED = -23
AVAHI_ERR_NO_DAEMON = -26


def avahi_words(*codes):
    lib = ctypes.CDLL("libavahi-common.so.3")
    lib.avahi_strerror.restype = ctypes.c_char_p
    lib.avahi_strerror.argtypes = [ctypes.c_int]
    return {lib.avahi_strerror(code).decode() for code in codes}


def browsed_domains(rig, name):
    """Domains in which "b" sees `name`, from the browse alone (no resolving)."""
    r = rig.run("b", ["avahi-browse", "-pt", netns_rig.SERVICE_TYPE], timeout=30, check=False)
    return {f[5] for f in (line.split(";") for line in r.stdout.splitlines())
            if len(f) > 5 and f[0] == "+" and netns_rig._unescape(f[3]) == name}


def test_the_service_is_published_in_local_whatever_avahi_calls_its_domain(rig):
    # avahi of "a" configured with a domain of its own: a registration that
    # leaves the domain to avahi would land there, out of the phones' sight.
    ns = rig.ns["a"]
    with open(ns.avahi_conf) as f:
        original = f.read()
    try:
        with open(ns.avahi_conf, "w") as f:
            f.write(original.replace("[server]\n", "[server]\ndomain-name=studio\n"))
        rig.kill_avahi("a")
        rig.start_avahi("a")
        d = Daemon(rig)
        try:
            name = "Domain:%d" % PORT
            with svip.Client(d.socket) as c:
                assert c.request(svip.register(1, name, PORT, TXT))["ok"] is True
                rig.wait_for(lambda: "local" in browsed_domains(rig, name), "the service in local. from b", timeout=30)
        finally:
            d.stop()
    finally:
        with open(ns.avahi_conf, "w") as f:
            f.write(original)
        rig.kill_avahi("a")
        rig.start_avahi("a")
