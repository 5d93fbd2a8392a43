"""A DNS server that reads queries and answers none, and the way to run a
program whose resolver knows only that server: a private mount namespace
(root and unshare) whose /etc/resolv.conf names it. Nothing leaves loopback."""

import os
import random
import shutil
import socket
import threading


class SilentDns:
    """Reads queries on 127.53.x.y:53 and answers none; records the names asked."""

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


def missing_privileges():
    """Why a private resolv.conf cannot be had here, or None."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "this test needs root and unshare for a mount namespace with its own resolv.conf"
    return None


def with_private_resolv(cmd, folder, dns, options):
    """`cmd` run in a mount namespace of its own whose /etc/resolv.conf names
    `dns` with resolver `options`; the file is written into `folder`."""
    resolv = folder / "resolv.conf"
    resolv.write_text(f"nameserver {dns.address}\noptions {options}\n")
    inner = f'mount --bind "{resolv}" /etc/resolv.conf && exec "$0" "$@"'
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", inner, *cmd]
