"""A discovery daemon that accepts and never answers, and the way to run a
program that finds it at the daemon's own socket path with the daemon
installed: a private mount namespace (root and unshare) with a folder of the
test's over /run/sonvale and a socket unit in systemd's unit folder. The
machine's own /run (its buses) is hidden from the program.

Run as a program, it listens at the path given and prints one line per event
("listening", "accepted", "hello", "register", "unregister", "closed"), each
with its monotonic time. A second argument picks how it misbehaves:
  mute        accepts and never answers (the default)
  hello       answers each connection's hello, then nothing more
  registered  answers hello and register, then nothing more
  full        never accepts: its backlog holds one connection of its own
A stopped daemon is a mute one sent SIGSTOP."""

import os
import shutil
import socket
import sys
import tempfile
import struct
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "discoveryd"))
import svip  # noqa: E402

SOCKET_NAME = "com.quillmark.sonvale.discoveryd.sock"
UNIT_NAME = "sonvale-discoveryd.socket"
UNIT_FOLDERS = ("/etc/systemd/system", "/lib/systemd/system")


def missing_privileges():
    """Why the daemon's paths cannot be had here, or None."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return "this test needs root and unshare for a mount namespace with its own /run/sonvale"
    if not any(os.path.isdir(f) for f in UNIT_FOLDERS):
        return "no systemd unit folder to mount over: " + " or ".join(UNIT_FOLDERS)
    return None


def socket_folder():
    """A folder for the daemon's socket as the client accepts it: root's and
    written by root only. Short, so the socket path fits sun_path."""
    folder = tempfile.mkdtemp(prefix="sonvale-dd-", dir="/tmp")
    os.chmod(folder, 0o755)
    return folder


def with_daemon_at(cmd, folder):
    """`cmd` run in a mount namespace of its own where /run/sonvale is
    `folder` and the daemon's socket unit is installed."""
    units = next(f for f in UNIT_FOLDERS if os.path.isdir(f))
    inner = ('mount -t tmpfs -o mode=0755 sonvale-run /run && mkdir /run/sonvale'
             ' && mount --bind "$1" /run/sonvale'
             ' && mount -t tmpfs -o mode=0755 sonvale-units "$2"'
             ' && printf "[Socket]\\nListenSequentialPacket=/run/sonvale/%s\\n" "$3" > "$2/$4"'
             ' && shift 4 && exec "$@"')
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", inner, "sh",
            folder, units, SOCKET_NAME, UNIT_NAME, *cmd]


SAYING = threading.Lock()


def say(*words):
    # One write per line: the connections' threads say things at once.
    with SAYING:
        sys.stdout.write(" ".join([f"{time.monotonic():.3f}", *map(str, words)]) + "\n")
        sys.stdout.flush()


def answer(body, msg_id):
    """A reply packet: the request's id with the reply flag."""
    packet = bytearray(svip.encode(body, msg_id, wants_reply=False))
    packet[5] = svip.IS_REPLY
    return bytes(packet)


ANSWERED = {"mute": (), "hello": ("hello",), "registered": ("hello", "register")}


def serve(conn, number, mode):
    while True:
        try:
            packet = conn.recv(65536)
        except OSError:
            packet = b""
        if not packet:
            say("closed", number)
            conn.close()
            return
        try:
            msg_id, _, body = svip.decode(packet)
        except (ValueError, IndexError, struct.error):
            continue
        op = body.get("op") if isinstance(body, dict) else None
        if op not in ("hello", "register", "update", "unregister"):
            continue
        say(op, number)
        if op in ANSWERED[mode]:
            reply = {"ok": True, "version": 1} if op == "hello" else {"ok": True}
            conn.send(answer(reply, msg_id))


def main(path, mode="mute"):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    listener.bind(path)
    if mode == "full":
        # Backlog 0 holds one connection: ours. Nobody else gets in.
        listener.listen(0)
        own = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        own.connect(path)
        say("listening")
        while True:
            time.sleep(3600)
    listener.listen(16)
    say("listening")
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        say("accepted", number)
        threading.Thread(target=serve, args=(conn, number, mode), daemon=True).start()


if __name__ == "__main__":
    main(*sys.argv[1:3])
