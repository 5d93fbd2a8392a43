"""A process that exits while check threads wait: for names a DNS server never
answers, or past the lookup, for a peer that never answers the TLS handshake
or the WebSocket upgrade. The exit waits for no resolver and no peer, and no
check thread outlives what it uses: OpenSSL's tables and the WebSocket
layer's I/O threads are torn down only after the check threads have ended
(the sanitizer builds run this too).

The name rows run in a mount namespace of their own whose /etc/resolv.conf
names a silent server on a loopback address; nothing leaves loopback.
"""

import os
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "netns"))
from silent_dns import SilentDns, missing_privileges, with_private_resolv  # noqa: E402

PROBE = os.environ.get("SONVALE_EXIT_PROBE", "")
NAMES = ("probe-relay.sonvale.test", "lookup-relay.sonvale.test")

# An exit takes about a tenth of a second; one that waits for a lookup or a
# peer takes 5 s (the short resolver row) to a minute.
EXIT_BOUND = 2.0


@pytest.fixture
def dns():
    why = missing_privileges()
    if why:
        pytest.fail(why)
    server = SilentDns()
    yield server
    server.close()


class SilentPeer:
    """Takes TCP connections on 127.0.0.1, reads what they send and answers
    nothing; records the first bytes of each."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.first_bytes = []
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(conn)
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        try:
            data = conn.recv(4096)
        except OSError:
            return
        if data:
            with self.lock:
                self.first_bytes.append(data)

    def got(self, starts):
        with self.lock:
            return all(any(b.startswith(s) for b in self.first_bytes) for s in starts)

    def close(self):
        self.listener.close()
        for conn in self.held:
            conn.close()


def exit_when(cmd, ready, what):
    """Runs the probe, waits for `ready()`, asks it to exit; the exit's stderr."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "started", proc.stderr.read()
        deadline = time.monotonic() + 20
        while not ready() and time.monotonic() < deadline:
            time.sleep(0.02)
        assert ready(), f"the probe's checks did not get as far as {what}"
        asked = time.monotonic()
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        try:
            _, err = proc.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
            pytest.fail(f"the exit waited for {what}: {err}")
        took = time.monotonic() - asked
        assert proc.returncode == 0, err
        assert "Sanitizer" not in err, err
        assert took < EXIT_BOUND, f"the exit took {took:.2f} s waiting for {what}: {err}"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


# The resolver would give up after 5 s (the first row) or a minute (the
# second). With the short time-out a lookup thread that the exit waited for
# then runs into freed statics, which the sanitizer builds report.
@pytest.mark.parametrize("options", ["timeout:5 attempts:1", "timeout:30 attempts:2"])
def test_exit_while_names_hang_is_prompt_and_clean(dns, tmp_path, options):
    assert PROBE, "SONVALE_EXIT_PROBE names the program"
    cmd = with_private_resolv([PROBE, f"ws://{NAMES[0]}:8080/ws", f"wss://{NAMES[1]}/ws", "public.sonvale.test"],
                              tmp_path, dns, options)
    exit_when(cmd, lambda: dns.asked(NAMES), f"the resolver ({options})")


# Numeric addresses: the share-code lookup waits in its TLS handshake and a
# WebSocket in its upgrade when the process exits.
def test_exit_while_peers_stay_silent_is_prompt_and_clean():
    assert PROBE, "SONVALE_EXIT_PROBE names the program"
    peer = SilentPeer()
    try:
        url = f"127.0.0.1:{peer.port}/ws"
        cmd = [PROBE, f"ws://{url}", f"wss://{url}", "127.0.0.1", f"ws://{url}"]
        # A TLS handshake record and the upgrade request.
        exit_when(cmd, lambda: peer.got([b"\x16\x03", b"GET /ws "]), "a silent peer")
    finally:
        peer.close()
