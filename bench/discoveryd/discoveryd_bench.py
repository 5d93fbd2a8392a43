#!/usr/bin/python3
"""Benchmark of sonvale-discoveryd with real avahi in two network namespaces.

  1. Registrations per second through the daemon: 8 clients each send 8
     registers at once (the daemon's 64), timed until the last reply, against
     the same number of hellos in the same run (the ratio is the cost of a
     registration in hellos).
  2. Time from a register's reply to the service being visible to a browser
     (a running `avahi-browse -rp`) in the peer namespace, against the
     plainest publisher of the same service: `avahi-publish -s` started in
     the daemon's namespace, timed from its start.
  3. The decoder's worst case: requests that fill the 16 KiB packet with
     2,045 keys (refused as "too many keys" once decoded), against hellos.
     Decoding is linear in the keys, so one costs a few hellos, not dozens.

Rounds interleaved (which side goes first alternates); each figure is the
median and the median ratio with its spread, in the common form
    name: value unit (ratio× baseline) spread lo-hi over N runs
    discoveryd_bench.py DAEMON
"""
import os
import signal
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, os.path.join(TESTS, "discoveryd"))
sys.path.insert(0, os.path.join(TESTS, "netns"))
sys.path.insert(0, os.path.join(HERE, ".."))

import svip  # noqa: E402
import netns_rig  # noqa: E402
from benchreport import figure  # noqa: E402

PORT = 49152
ROUNDS = 7
TXT = {"codec": "opus", "channels": "2", "sampleRate": "48000", "hasPin": "false", "sessionId": "bench"}


def many_keys_packet(keys=2045):
    """A request of `keys` one-byte booleans under two-byte keys: 16 KiB."""
    body = bytearray([svip.DICT]) + struct.pack("<I", keys)
    for i in range(keys):
        body += struct.pack("<I", 2) + bytes([33 + i // 90, 33 + i % 90]) + bytes([svip.BOOL, 1])
    packet = b"SVIP" + bytes([1, svip.WANTS_REPLY]) + struct.pack("<Q", 1) + bytes(body)
    assert len(packet) <= 16384, len(packet)
    return packet


def interleaved(rounds, mine, theirs):
    """Runs mine() and theirs() `rounds` times each, alternating which goes first."""
    a, b = [], []
    for i in range(rounds):
        if i % 2 == 0:
            b.append(theirs())
            a.append(mine())
        else:
            a.append(mine())
            b.append(theirs())
    return a, b


def burst(path, make, clients=8, per_client=8, accepted=True):
    """Seconds from the first request to the last reply of clients x per_client.
    `make` gives a request body, or the raw bytes of a packet."""
    conns = [svip.Client(path) for _ in range(clients)]
    try:
        start = time.perf_counter()
        for c in conns:
            for i in range(per_client):
                request = make(i + 1)
                if isinstance(request, bytes):
                    c.sock.send(request)
                else:
                    c.send(request)
        for c in conns:
            for _ in range(per_client):
                got = c.receive(30)
                assert got is not None and got[1]["ok"] is accepted, got
        return time.perf_counter() - start
    finally:
        for c in conns:
            c.close()


class Browser:
    """A running avahi-browse in namespace b; records when each name appears."""

    def __init__(self, rig):
        self.seen = {}
        self.cv = threading.Condition()
        self.proc = rig.spawn("b", ["avahi-browse", "-rp", netns_rig.SERVICE_TYPE], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            f = line.rstrip("\n").split(";")
            if len(f) > 3 and f[0] == "=":
                name = netns_rig._unescape(f[3])
                with self.cv:
                    self.seen.setdefault(name, time.perf_counter())
                    self.cv.notify_all()

    def wait(self, name, timeout=30):
        with self.cv:
            if not self.cv.wait_for(lambda: name in self.seen, timeout):
                raise RuntimeError("%s never appeared" % name)
            return self.seen[name]


def main():
    daemon = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("SONVALE_DISCOVERYD_BIN")
    if os.geteuid() != 0:
        print("discoveryd bench: needs root for its network namespaces; not run", file=sys.stderr)
        return 0
    with netns_rig.Rig() as rig:
        rig.spawn("a", ["/usr/bin/python3", "-c",
                        "import socket\ns=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                        "s.bind(('0.0.0.0', %d)); s.listen(256)\nwhile True:\n c,_=s.accept(); c.close()\n" % PORT],
                  log_name="lan-server.log")
        path = os.path.join(rig.base, "discoveryd.sock")
        rig.spawn("a", ["/usr/bin/python3", os.path.join(TESTS, "discoveryd", "activator.py"), "--socket", path,
                        "--log", os.path.join(rig.base, "daemon.log"), "--", daemon, "--config", "/nonexistent"],
                  stdout=subprocess.DEVNULL)
        rig.wait_for(lambda: os.path.exists(path), "the daemon's socket")
        with svip.Client(path) as c:  # starts the daemon
            assert c.request(svip.hello())["ok"]

        def register_burst():
            seconds = burst(path, lambda i: svip.register(i, "Bench %d" % i, PORT, TXT))
            time.sleep(0.5)  # the closes withdraw everything before the next burst
            return 64 / seconds

        registers, hellos = interleaved(ROUNDS, register_burst, lambda: 64 / burst(path, lambda i: svip.hello()))
        print("registrations per second through the daemon (bursts of 64), against hellos", file=sys.stderr)
        figure("discoveryd_registrations_per_second", registers, hellos, "registrations/s")

        packet = many_keys_packet()

        def heavy_burst():
            seconds = burst(path, lambda i: packet, accepted=False)
            time.sleep(0.5)
            return 64 / seconds

        heavy, hellos = interleaved(ROUNDS, heavy_burst, lambda: 64 / burst(path, lambda i: svip.hello()))
        print("16 KiB requests of 2,045 keys per second (bursts of 64), against hellos", file=sys.stderr)
        figure("discoveryd_many_key_requests_per_second", heavy, hellos, "requests/s")

        browser = Browser(rig)
        counter = [0]

        def through_daemon(c):
            counter[0] += 1
            name = "Visible %d" % counter[0]
            start = time.perf_counter()
            assert c.request(svip.register(1, name, PORT, TXT))["ok"]
            seen = browser.wait(name) - start
            assert c.request(svip.unregister(1))["ok"]
            time.sleep(1.5)  # respect the client's message rate and let the goodbye settle
            return 1000 * seen

        def plain_publish():
            counter[0] += 1
            name = "Plain %d" % counter[0]
            txt = ["%s=%s" % kv for kv in TXT.items()]
            start = time.perf_counter()
            proc = rig.spawn("a", ["avahi-publish", "-s", name, netns_rig.SERVICE_TYPE, str(PORT)] + txt,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                seen = browser.wait(name) - start
            finally:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(10)
            time.sleep(1.5)
            return 1000 * seen

        with svip.Client(path) as c:
            visible, plain = interleaved(ROUNDS, lambda: through_daemon(c), plain_publish)
        print("register to visible in the peer namespace, against avahi-publish", file=sys.stderr)
        figure("discoveryd_register_to_visible", visible, plain, "ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
