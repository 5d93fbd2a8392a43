"""The daemon as a client meets it, over its socket on this machine only:
socket activation, replies and refusals, the peer check, the client limit,
floods and garbage, and a register whose port never answers."""
import contextlib
import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import Activated, daemon_binary, require_root, wait_for
import svip


def closed_port():
    """A loopback TCP port with nothing listening (held, so nobody takes it)."""
    s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s4.bind(("127.0.0.1", 0))
    port = s4.getsockname()[1]
    return s4, port


def test_activation_starts_the_daemon_and_it_answers(activated):
    with svip.Client(activated.socket) as c:
        assert activated.next_event(10).startswith("started")
        assert c.request(svip.hello()) == {"ok": True, "version": 1}
    assert "started uid" in activated.log()


def test_refusals_over_the_wire(activated):
    holder, port = closed_port()
    with holder, svip.Client(activated.socket) as c:
        cases = [
            ({}, "missing op"),
            ({"op": "hello", "verbose": True}, "unknown key"),
            ({"op": "register", "id": svip.U64(1), "name": "Mix", "port": 8080}, "invalid id"),
            ({"op": "register", "id": 1, "name": "", "port": 8080}, "invalid name"),
            ({"op": "register", "id": 1, "name": "Mix", "port": 1023}, "invalid port"),
            (svip.register(1, "Mix", 8080, {"Codec": "opus"}), "txt key not allowed"),
            (svip.update(1, {"codec": "opus"}), "unknown id"),
            (svip.register(1, "Mix", port), "port not listening"),
        ]
        for body, error in cases:
            assert c.request(body) == {"ok": False, "version": 1, "error": error}, body
        assert c.request(svip.unregister(5)) == {"ok": True, "version": 1}
        # A message that asks for no reply gets none; the next one still does.
        c.send(svip.hello(), wants_reply=False)
        assert c.request(svip.hello())["ok"] is True
    log = activated.log()
    assert "message refused: missing op" in log
    assert "register refused: port not listening" in log
    assert "IPv4 loopback connect errno 111" in log


@contextlib.contextmanager
def full_backlog_port():
    """A port on 127.0.0.1 and ::1 whose listeners never accept, their queues
    full: new connects to it hang until the daemon's bound on each address
    ends them."""
    listeners, fillers = [], []
    port = None
    try:
        for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
            l = socket.socket(family, socket.SOCK_STREAM)
            listeners.append(l)
            l.bind((host, port or 0))
            port = l.getsockname()[1]
            l.listen(0)
            for _ in range(4):
                f = socket.socket(family, socket.SOCK_STREAM)
                fillers.append(f)
                f.setblocking(False)
                f.connect_ex((host, port))
        yield port
    finally:
        for s in fillers + listeners:
            s.close()


def test_a_register_on_a_full_backlog_holds_up_only_its_own_client(activated):
    with full_backlog_port() as port:
        with svip.Client(activated.socket) as slow, svip.Client(activated.socket) as other:
            assert other.request(svip.hello())["ok"] is True
            slow.send(svip.register(1, "Busy", port))
            # Everyone else is answered while the probe waits.
            for _ in range(3):
                assert other.request(svip.hello())["ok"] is True
            with pytest.raises(TimeoutError):
                slow.receive(0)
            msg_id, body = slow.receive(30)
            assert body == {"ok": False, "version": 1, "error": "port not listening"}
        assert "IPv4 loopback connect errno 110" in activated.log()


def test_a_client_that_leaves_during_the_port_check_is_dropped_at_once(activated):
    # Its check is ended with it: it is not answered, and nothing of it is
    # published (the check's end, logged when it runs out, never comes).
    with full_backlog_port() as port:
        with svip.Client(activated.socket) as other:
            assert other.request(svip.hello())["ok"] is True
            with svip.Client(activated.socket) as leaving:
                leaving.send(svip.register(1, "Gone", port))
            assert wait_for(lambda: "peer closed" in activated.log(), 20), activated.log()
            log = activated.log()
            assert "loopback connect errno" not in log
            assert "register refused" not in log and "register id" not in log
            # The daemon goes on serving the others.
            assert other.request(svip.hello())["ok"] is True


def test_peer_of_another_uid_is_refused_without_reply(activated, readable_copy):
    require_root("changing to uid 65534 with setpriv")
    # The client module from a copy uid 65534 can read: the checkout may sit
    # under a private folder.
    module = readable_copy(svip.__file__)
    script = (
        "import sys; sys.path.insert(0, %r)\n"
        "import svip\n"
        "c = svip.Client(%r)\n"
        "c.try_send(svip.hello())\n"
        "print('closed' if c.closed_without_reply(10) else 'answered')\n"
    ) % (os.path.dirname(module), activated.socket)
    out = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                          "/usr/bin/python3", "-c", script], capture_output=True, text=True, timeout=30,
                         cwd=os.path.dirname(module))
    assert out.stdout.strip() == "closed", out.stderr
    assert "uid 65534: not root and not in group" in activated.log()
    # Root is still served.
    with svip.Client(activated.socket) as c:
        assert c.request(svip.hello())["ok"] is True


def test_thirty_third_client_is_refused_until_one_leaves(activated):
    clients = [svip.Client(activated.socket) for _ in range(32)]
    try:
        for c in clients:
            assert c.request(svip.hello())["ok"] is True
        # 32 "peer pid" lines took the log's bucket (32, then 16 a second):
        # let it refill so the refusal shows.
        time.sleep(2.5)
        with svip.Client(activated.socket) as extra:
            extra.try_send(svip.hello())
            assert extra.closed_without_reply()
        assert "32 clients connected" in activated.log()
        clients.pop().close()
        # The daemon may see the next connection before the close.
        assert wait_for(lambda: answers(activated.socket), 10)
    finally:
        for c in clients:
            c.close()


def test_a_flood_closes_the_connection_without_more_replies(activated):
    with svip.Client(activated.socket) as c:
        assert c.request(svip.hello())["ok"] is True  # the daemon is up: the flood meets it, not its start
        began = time.monotonic()
        # Requests that log nothing: the log's budget keeps room for the
        # disconnect line.
        for _ in range(47):
            try:
                c.send(svip.unregister(99))
            except (BrokenPipeError, ConnectionResetError):
                break  # already closed: the point of the test
        replies = 0
        while True:
            try:
                got = c.receive(10)
            except ConnectionResetError:
                break
            if got is None:
                break
            replies += 1
        took = time.monotonic() - began
        # Replies still queued when the daemon closes may be lost to the
        # reset; none beyond the burst of 32 and what 16 a second earned
        # while a slow daemon (a sanitizer build) worked through the flood.
        assert replies + 1 <= 32 + int(16 * took) + 1, (replies, took)
    assert "over the message rate, disconnecting" in activated.log()
    with svip.Client(activated.socket) as again:
        assert again.request(svip.hello())["ok"] is True


def test_garbage_is_refused_and_the_connection_stays(activated):
    with svip.Client(activated.socket) as c:
        for junk in (b"SVIP", b"XXXX\x01\x01" + bytes(8) + b"\x06\x00\x00\x00\x00",
                     svip.encode(svip.hello())[:-1], bytes(20000)):
            c.sock.send(junk)
        assert c.request(svip.hello())["ok"] is True
        # Duplicate keys and deep nesting never reach the parser.
        dup = b"SVIP\x01\x01" + bytes(8) + b"\x06\x02\x00\x00\x00" + (b"\x02\x00\x00\x00op\x01\x05\x00\x00\x00hello") * 2
        c.sock.send(dup)
        assert c.request(svip.hello())["ok"] is True
    log = activated.log()
    assert "message refused: bad magic" in log


def test_the_daemon_binds_its_socket_itself_without_activation(folder):
    path = os.path.join(folder, "own.sock")
    proc = subprocess.Popen([daemon_binary(), "--log-stderr", "--socket", path, "--config", "/nonexistent"],
                            stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: os.path.exists(path), 10)
        with svip.Client(path) as c:
            assert c.request(svip.hello()) == {"ok": True, "version": 1}
    finally:
        proc.terminate()
        proc.wait(10)


# The file's own text (a key, here) reaches the journal escaped.
@pytest.mark.parametrize("line, said", [
    ("socket", "expected key = value"),
    ("colour\x1b]0;FORGED\x07\x1b[31m = red", "unknown key colour\\x1B]0;FORGED\\x07\\x1B[31m"),
], ids=["no-value", "terminal-escapes"])
def test_a_broken_configuration_is_refused_saying_how_to_recover(folder, line, said):
    conf = os.path.join(folder, "discoveryd.conf")
    with open(conf, "w") as f:
        f.write("# Sonvale\ngroup = audio\n%s\n" % line)
    out = subprocess.run([daemon_binary(), "--log-stderr", "--socket", os.path.join(folder, "own.sock"),
                          "--config", conf], capture_output=True, text=True, timeout=30)
    assert out.returncode == 2
    assert out.stderr == ("sonvale-discoveryd: %s: line 3: %s; fix the file, then run: "
                          "systemctl reset-failed sonvale-discoveryd.service sonvale-discoveryd.socket; "
                          "systemctl restart sonvale-discoveryd.socket\n" % (conf, said))


def test_churn_of_connections_leaves_the_daemon_serving(activated):
    # Connections that come and go, some mid-request, some refused at the
    # limit: afterwards every slot is free again.
    for round_ in range(5):
        clients = [svip.Client(activated.socket) for _ in range(40)]
        for i, c in enumerate(clients):
            c.try_send(svip.hello() if i % 3 else svip.register(1, "Churn", 1023 + i))
        for c in clients:
            c.close()
    # Once the closes are seen, 32 new clients are all served.
    assert wait_for(lambda: answers(activated.socket, 32), 30, interval=0.5)


def answers(path, clients=1):
    """True when `clients` new connections all get their hello answered."""
    held = []
    try:
        held = [svip.Client(path) for _ in range(clients)]
        for c in held:
            c.send(svip.hello())
        return all((got := c.receive(10)) is not None and got[1]["ok"] for c in held)
    except (OSError, TimeoutError):
        return False
    finally:
        for c in held:
            c.close()
