"""A process that exits while check threads wait for names a DNS server never
answers: the exit waits for no resolver and no check thread outlives what it
uses (the sanitizer builds run this too).

The program runs in a mount namespace of its own whose /etc/resolv.conf names
a silent server on a loopback address; nothing leaves loopback.
"""

import os
import random
import shutil
import socket
import subprocess
import threading
import time

import pytest

PROBE = os.environ.get("SONVALE_EXIT_PROBE", "")
NAMES = ("probe-relay.sonvale.test", "lookup-relay.sonvale.test")


class SilentDns:
    """Reads queries on 127.x.y.z:53 and answers none; records the names asked."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(20):
            self.address = f"127.53.{random.randint(1, 254)}.{random.randint(1, 254)}"
            try:
                self.sock.bind((self.address, 53))
                break
            except OSError:
                continue
        else:
            raise RuntimeError("no free loopback address for the silent DNS server")
        self.sock.settimeout(0.2)
        self.seen = set()
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                packet, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            name = self._qname(packet)
            if name:
                with self.lock:
                    self.seen.add(name)

    @staticmethod
    def _qname(packet):
        labels, i = [], 12
        while i < len(packet) and packet[i] != 0 and len(labels) < 64:
            n = packet[i]
            labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        return ".".join(labels).lower()

    def asked(self, names):
        with self.lock:
            return set(names) <= self.seen

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


@pytest.fixture
def dns():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.fail("this test needs root and unshare for a mount namespace with its own resolv.conf")
    server = SilentDns()
    yield server
    server.close()


# The resolver would take 2 s (the first row) or 60 s (the second) before it
# gave up; the exit may take at most the bound below. With the short timeout a
# lookup thread that the exit waited for then runs into freed statics, which
# the sanitizer builds report.
@pytest.mark.parametrize("options", ["timeout:2 attempts:1", "timeout:30 attempts:2"])
def test_exit_while_names_hang_is_prompt_and_clean(dns, tmp_path, options):
    assert PROBE, "SONVALE_EXIT_PROBE names the program"
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {dns.address}\noptions {options}\n")
    inner = f'mount --bind "{resolv}" /etc/resolv.conf && exec "$0" "$@"'
    cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", inner, PROBE,
           f"ws://{NAMES[0]}:8080/ws", f"wss://{NAMES[1]}/ws", "public.sonvale.test"]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "started", proc.stderr.read()
        # Both lookups are at the server (and so under way) before the exit.
        deadline = time.monotonic() + 20
        while not dns.asked(NAMES) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert dns.asked(NAMES), f"the server saw only {sorted(dns.seen)}"
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        try:
            _, err = proc.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            pytest.fail(f"the exit waited for the resolver ({options}): {err}")
        assert proc.returncode == 0, err
        assert "Sanitizer" not in err, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
