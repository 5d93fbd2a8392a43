"""The daemon's message format, written out for tests that play a client.

One SOCK_SEQPACKET packet is one message: b"SVIP", format 1, flags
(1 wants a reply, 2 is a reply), a little-endian u64 id, then one typed value.
Python values map to types: str -> string, bytes -> data, bool -> bool,
int -> int64, U64(n) -> uint64, float -> double, dict -> dictionary (keys in
insertion order).
"""
import select
import socket
import struct

STRING, INT64, UINT64, BOOL, DOUBLE, DICT, DATA = range(1, 8)
WANTS_REPLY, IS_REPLY = 1, 2


class U64(int):
    """An unsigned 64-bit number on the wire."""


def _value(v):
    if isinstance(v, bool):
        return bytes([BOOL, 1 if v else 0])
    if isinstance(v, U64):
        return bytes([UINT64]) + struct.pack("<Q", v)
    if isinstance(v, int):
        return bytes([INT64]) + struct.pack("<q", v)
    if isinstance(v, float):
        return bytes([DOUBLE]) + struct.pack("<d", v)
    if isinstance(v, str):
        b = v.encode("utf-8", "surrogateescape")
        return bytes([STRING]) + struct.pack("<I", len(b)) + b
    if isinstance(v, (bytes, bytearray)):
        return bytes([DATA]) + struct.pack("<I", len(v)) + bytes(v)
    if isinstance(v, dict):
        out = bytes([DICT]) + struct.pack("<I", len(v))
        for k, item in v.items():
            kb = k.encode()
            out += struct.pack("<I", len(kb)) + kb + _value(item)
        return out
    raise TypeError(type(v))


def encode(body, msg_id=1, wants_reply=True):
    flags = WANTS_REPLY if wants_reply else 0
    return b"SVIP" + bytes([1, flags]) + struct.pack("<Q", msg_id) + _value(body)


def _read(b, pos):
    t = b[pos]
    pos += 1
    if t == BOOL:
        return bool(b[pos]), pos + 1
    if t in (INT64, UINT64, DOUBLE):
        fmt = {INT64: "<q", UINT64: "<Q", DOUBLE: "<d"}[t]
        return struct.unpack_from(fmt, b, pos)[0], pos + 8
    if t in (STRING, DATA):
        n = struct.unpack_from("<I", b, pos)[0]
        raw = b[pos + 4:pos + 4 + n]
        return (raw.decode("utf-8", "surrogateescape") if t == STRING else raw), pos + 4 + n
    if t == DICT:
        n = struct.unpack_from("<I", b, pos)[0]
        pos += 4
        d = {}
        for _ in range(n):
            kn = struct.unpack_from("<I", b, pos)[0]
            key = b[pos + 4:pos + 4 + kn].decode()
            d[key], pos = _read(b, pos + 4 + kn)
        return d, pos
    raise ValueError("type %d" % t)


def decode(b):
    """(id, flags, body) of one packet."""
    if b[:4] != b"SVIP" or b[4] != 1:
        raise ValueError("not a daemon message")
    msg_id = struct.unpack_from("<Q", b, 6)[0]
    body, end = _read(b, 14)
    if end != len(b):
        raise ValueError("trailing bytes")
    return msg_id, b[5], body


class Client:
    """One connection to the daemon's socket."""

    def __init__(self, path, timeout=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # Blocking connect: a non-blocking one fails at once on a full backlog.
        self.sock.connect(path)
        self.sock.settimeout(timeout)
        self.next_id = 1

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send(self, body, wants_reply=True):
        msg_id = self.next_id
        self.next_id += 1
        self.sock.send(encode(body, msg_id, wants_reply))
        return msg_id

    def receive(self, timeout):
        """The next reply body, None when the daemon closed, or raises
        TimeoutError when nothing came within `timeout` seconds."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            raise TimeoutError("no reply within %.1f s" % timeout)
        data = self.sock.recv(65536)
        if not data:
            return None
        msg_id, flags, body = decode(data)
        assert flags & IS_REPLY, flags
        return msg_id, body

    def request(self, body, timeout=10.0):
        msg_id = self.send(body)
        got = self.receive(timeout)
        assert got is not None, "the daemon closed the connection"
        assert got[0] == msg_id, (got[0], msg_id)
        return got[1]

    def try_send(self, body):
        """send(), for a peer the daemon may already have turned away."""
        try:
            return self.send(body)
        except (BrokenPipeError, ConnectionResetError):
            return None

    def closed_without_reply(self, timeout=10.0):
        """True when the daemon ends the connection without a word."""
        try:
            return self.receive(timeout) is None
        except ConnectionResetError:
            return True


def hello():
    return {"op": "hello"}


def register(reg_id, name, port, txt=None):
    body = {"op": "register", "id": reg_id, "name": name, "port": port}
    body["txt"] = txt if txt is not None else {}
    return body


def update(reg_id, txt):
    return {"op": "update", "id": reg_id, "txt": txt}


def unregister(reg_id):
    return {"op": "unregister", "id": reg_id}
