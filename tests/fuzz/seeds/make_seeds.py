#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs: inputs that pass each target's first
checks, so a bounded run starts inside the code rather than at its door.

  make_seeds.py            writes tests/fuzz/seeds/<target>/ (the route dumps
                           need root: they are read from a network namespace
                           this script makes and removes)

The files are committed; run this again when a format changes.
"""
import os
import socket
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "discoveryd"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "plugin", "host"))

import svip  # noqa: E402
import state_trailers  # noqa: E402

NLM_F_REQUEST, NLM_F_DUMP = 1, 0x300
RTM_GETROUTE, RTM_GETNEXTHOP = 26, 106
NLMSG_DONE = 3


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- daemon messages

def packet(body, msg_id=1, flags=svip.WANTS_REPLY):
    return b"SVIP" + bytes([1, flags]) + struct.pack("<Q", msg_id) + svip._value(body)


TXT = {"codec": "opus", "channels": "2", "sampleRate": "48000", "hasPin": "false", "sessionId": "s3ss10n"}
REQUESTS = {
    "hello": svip.hello(),
    "register": svip.register(1, "Final Mix:50000", 50000, TXT),
    "register-no-txt": {"op": "register", "id": 1048576, "name": "\x01Mix", "port": 1024},
    "update": svip.update(1, dict(TXT, codec="pcm")),
    "unregister": svip.unregister(1),
    "refused-txt": svip.register(2, "Mix", 50000, {"Codec": "opus", "sampleRate": "x" * 64}),
}
OTHERS = {
    "reply-ok": (packet({"ok": True, "version": 1}, 7, svip.IS_REPLY)),
    "reply-refused": (packet({"ok": False, "version": 1, "error": "port not listening"}, 8, svip.IS_REPLY)),
    "every-type": packet({"s": "text\x00nul", "i": -5, "u": svip.U64(2 ** 64 - 1), "b": False, "d": -0.0,
                          "data": b"\x00\xff", "inner": {"deep": {"deeper": {}}}}, 2 ** 63, 0),
}


def daemon_seeds():
    for name, body in REQUESTS.items():
        write("fuzz_ipc_decode", name, packet(body))
        # fuzz_daemon_request: an odd first byte hands the rest to the decoder.
        write("fuzz_daemon_request", name, b"\x01" + packet(body))
    for name, data in OTHERS.items():
        write("fuzz_ipc_decode", name, data)
        write("fuzz_daemon_request", name, b"\x01" + data)
    # An even first byte builds dictionaries from the bytes themselves.
    write("fuzz_daemon_request", "built", b"\x00\x01\x05" + bytes(range(64)))


# ---- route dumps, read from a namespace made for them

def dump(kind):
    """The kernel's replies to one dump request, as received."""
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    seq = 4242
    body = struct.pack("BBBBBBBBI", socket.AF_INET, 0, 0, 0, 0, 0, 0, 0, 0) if kind == RTM_GETROUTE \
        else struct.pack("BBBBI", 0, 0, 0, 0, 0)
    s.send(struct.pack("=IHHII", 16 + len(body), kind, NLM_F_REQUEST | NLM_F_DUMP, seq, 0) + body)
    out = b""
    while True:
        data = s.recv(65536)
        out += data
        off, done = 0, False
        while off + 16 <= len(data):
            length, mtype = struct.unpack_from("=IH", data, off)
            done = done or mtype == NLMSG_DONE
            off += (length + 3) & ~3
        if done:
            return out


def capture():
    sys.stdout.buffer.write(struct.pack("<I", 0))
    for kind in (RTM_GETROUTE, RTM_GETNEXTHOP):
        data = dump(kind)
        sys.stdout.buffer.write(struct.pack("<I", len(data)) + data)


def route_seeds():
    ns = "sonvale-seeds-%d" % os.getpid()

    def ip(*args):
        subprocess.run(["ip", "-n", ns] + list(args), check=True)

    def read():
        out = subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--capture"],
                             check=True, stdout=subprocess.PIPE).stdout
        parts, off = [], 4
        while off < len(out):
            (n,) = struct.unpack_from("<I", out, off)
            parts.append(out[off + 4:off + 4 + n])
            off += 4 + n
        return parts

    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        ip("link", "set", "lo", "up")
        for i, net in enumerate(("192.168.50", "10.20.0")):
            ip("link", "add", "lan%d" % i, "type", "veth", "peer", "name", "lan%dp" % i)
            ip("addr", "add", "%s.2/24" % net, "dev", "lan%d" % i)
            ip("link", "set", "lan%d" % i, "up")
            ip("link", "set", "lan%dp" % i, "up")
        ip("route", "add", "default", "via", "192.168.50.1", "dev", "lan0", "metric", "100")
        ip("route", "add", "default", "metric", "200", "nexthop", "via", "192.168.50.1", "dev", "lan0",
           "nexthop", "via", "10.20.0.1", "dev", "lan1")
        routes, _ = read()
        write("fuzz_net_parsers", "route-dump", routes)

        subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.nexthop_compat_mode=0"], check=True)
        ip("nexthop", "add", "id", "7", "via", "192.168.50.1", "dev", "lan0")
        ip("nexthop", "add", "id", "8", "via", "10.20.0.1", "dev", "lan1")
        ip("nexthop", "add", "id", "9", "group", "7/8")
        ip("nexthop", "add", "id", "12", "blackhole")
        ip("route", "add", "default", "nhid", "9", "metric", "50")
        ip("route", "add", "default", "nhid", "12", "metric", "60")
        routes, nexthops = read()
        write("fuzz_net_parsers", "route-dump-nhid", routes)
        write("fuzz_net_parsers", "nexthop-dump", nexthops)
    finally:
        subprocess.run(["ip", "netns", "del", ns], check=False)
    for name, text in (("ipv4", "192.168.50.2"), ("ipv6", "fe80::1:2"), ("mapped", "::ffff:10.0.0.1"),
                       ("sysfs", "-12\n"), ("link", "wlp2s0")):
        write("fuzz_net_parsers", name, text)


# ---- relay, HTTP and proxy texts (the first byte picks the reader)

def relay_seeds():
    t = "fuzz_relay_and_http"
    relay = [
        '{"type":"session_created","sessionId":"s1","code":"123456","sessionToken":"0123456789abcdef0123456789abcdef"}',
        '{"type":"session_resumed","sessionId":"s1"}',
        '{"type":"error","code":"rate_limited","message":"slow down"}',
        '{"type":"server_restarting","retryAfterMs":2500}',
        '{"type":"listener_count","count":3}',
        '{"type":"listener_refused","count":2,"total":9,"reason":"full"}',
        '{"type":"lan_unreachable","code":"123456","pathHint":"wifi"}',
        '{"type":"talkback_request_in","listenerId":"l1","name":"Phone"}',
        '{"type":"surprise","x":1}',
    ]
    for i, text in enumerate(relay):
        write(t, "relay-%d" % i, "\x00" + text)
    write(t, "response", "\x01\x07\x40" + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: x\r\n\r\nhello")
    write(t, "response-chunked", "\x01\x03\x40" + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "5\r\nhello\r\n0\r\n\r\n")
    write(t, "chunked", "\x02" + "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n")
    write(t, "proxy-answer", "\x03" + "HTTP/1.1 200 Connection established\r\nDate: today\r\n\r\n")
    write(t, "proxy-url", "\x03" + "http://user@proxy.example:3128/path")


# ---- the companion service's wire: frames of a little-endian length and a
# payload of an op byte and TLV items (key, 16-bit little-endian length,
# value), keys in increasing order

def tlv(key, value):
    return bytes([key]) + struct.pack("<H", len(value)) + value


def payload(op, items):
    return bytes([op]) + b"".join(tlv(k, v) for k, v in sorted(items))


def svc_frame(body):
    return struct.pack("<I", len(body)) + body


def txt_record(entries):
    out = b""
    for key, value in sorted(entries.items(), key=lambda kv: kv[0].encode()):
        entry = ("%s=%s" % (key, value)).encode()
        out += bytes([len(entry)]) + entry
    return out


U16, U32, U64 = (lambda v: struct.pack("<H", v)), (lambda v: struct.pack("<I", v)), (lambda v: struct.pack("<Q", v))
SECRET = bytes(range(1, 33))
SVC_TXT = txt_record({"codec": "opus_128", "channels": "2", "sampleRate": "48000", "hasPin": "false",
                      "sessionId": "0b7c6a52-6d0e-4a43-9a37-1b2f3c4d5e6f"})
SVC_REQUESTS = {
    "hello": payload(1, [(1, U32(1))]),
    "register": payload(2, [(2, U32(1)), (3, b"Final Mix:50000"), (4, U16(50000)), (5, SVC_TXT)]),
    "register-tunnel": payload(2, [(2, U32(1)), (3, b"remote"), (4, U16(0)), (7, b"\x01")]),
    "update": payload(3, [(2, U32(1)), (5, SVC_TXT)]),
    "unregister": payload(4, [(2, U32(1))]),
    "status": payload(5, [(7, b"\x01")]),
}
SVC_REPLIES = {  # op, reply payload
    "hello": (1, payload(0x81, [(64, b"\x01"), (74, U32(70000)), (75, U32(1))])),
    "register": (2, payload(0x82, [(64, b"\x01"), (66, U16(29650)), (67, b"\x00"), (76, SECRET)])),
    "register-tunnel": (2, payload(0x82, [(64, b"\x01"), (66, U16(0)), (67, b"\x01"), (76, SECRET),
                                          (77, U16(41000)), (78, bytes(range(101, 133)))])),
    "update": (3, payload(0x83, [(64, b"\x01"), (67, b"\x01")])),
    "unregister": (4, payload(0x84, [(64, b"\x01")])),
    "status": (5, payload(0x85, [(64, b"\x01"), (68, U32(1)), (69, U32(2)), (70, U64(3)), (71, U64(4)),
                                 (72, b"".join(U32(i) for i in range(9))), (73, U32(5)), (74, U32(70000)),
                                 (79, b"".join(U64(i) for i in range(11)))])),
    "failure": (2, payload(0x82, [(64, b"\x00"), (65, b"\x18")])),  # id already registered
}


def service_seeds():
    wire, client = "fuzz_service_wire", "fuzz_service_client"
    # fuzz_service_wire: the first byte modulo 5 picks requests, replies
    # (then the op, as op - 1), TXT records, frames or proofs.
    for name, body in SVC_REQUESTS.items():
        write(wire, "request-" + name, b"\x00" + body)
    for name, (op, body) in SVC_REPLIES.items():
        write(wire, "reply-" + name, b"\x01" + bytes([op - 1]) + body)
    write(wire, "txt", b"\x02" + SVC_TXT)
    # Frames arrive in pieces: each piece is a size byte (1 + b % 64), then the bytes.
    stream = svc_frame(SVC_REQUESTS["hello"]) + svc_frame(SVC_REQUESTS["register"])
    pieces, at, sizes = b"", 0, [3, 9, 64, 40]
    while at < len(stream):
        size = min(sizes.pop(0) if sizes else 64, len(stream) - at)
        pieces += bytes([size - 1]) + stream[at:at + size]
        at += size
    write(wire, "frames", b"\x03" + pieces)
    challenge = b"SONNET1C" + bytes(range(16))
    write(wire, "challenge", b"\x04" + challenge)
    proof = b"SONNET1P" + bytes(range(200, 232))
    write(wire, "proof-in-pieces", b"\x04" + proof + b"\x01" + proof[:1] + b"\x0f" + proof[1:16] + b"\x18" + proof[16:])
    # fuzz_service_client: the first byte modulo 6 picks the call (bit 7:
    # a tunnel or the counters), the rest is the pipe's answer to it.
    def pick(call, bit7):
        return next(b for b in range(128 if bit7 else 0, 256) if b % 6 == call)

    for name, call, bit7 in (("register", 0, False), ("register-tunnel", 1, False), ("update", 2, False),
                             ("unregister", 3, False), ("status", 4, True), ("hello", 5, False)):
        write(client, name, bytes([pick(call, bit7)]) + SVC_REPLIES[name][1])
    write(client, "failure", b"\x00" + SVC_REPLIES["failure"][1])
    # A second greeting the service refuses: the client is left without a session.
    write(client, "hello-refused", bytes([pick(5, False)]) + payload(0x81, [(64, b"\x00"), (65, b"\x18")]))


# ---- frames and decoders (the first byte picks the decoder)

def frame(codec, channels, bits, rate, payload):
    return struct.pack(">BBBBHiIII", 1, 0, codec, channels, bits, rate, 7, 960, len(payload)) + payload


def frame_seeds():
    t = "fuzz_frames_and_decoders"
    opus_silence = b"\xf8\xff\xfe"  # one 20 ms CELT frame of silence
    write(t, "frame-opus", frame(0, 2, 16, 48000, opus_silence))
    write(t, "frame-pcm", frame(2, 2, 16, 48000, bytes(64)))
    write(t, "frame-le", struct.pack("<BBBBHiIII", 1, 0, 2, 1, 16, 44100, 1, 2, 8) + bytes(8))
    for index, name in ((0, "opus-mono"), (1, "opus-stereo")):
        write(t, name, bytes([index, 200]) + opus_silence)
    write(t, "pcm16", bytes([5, 255]) + bytes(range(96)))
    write(t, "pcm-float", bytes([8 | 0x80, 100]) + struct.pack("<6f", 0.5, -0.5, 1.0, -1.0, 0.0, 0.25))


# ---- firewall readers (the first two bytes are the port asked about)

NFT_RULESET = """{"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
 {"table": {"family": "inet", "name": "filter", "handle": 1}},
 {"set": {"family": "inet", "name": "allowed", "table": "filter", "type": "inet_service", "elem": [22, {"range": [3000, 3010]}]}},
 {"chain": {"family": "inet", "table": "filter", "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
 {"chain": {"family": "inet", "table": "filter", "name": "side", "handle": 2}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 8080}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"set": [7000, {"range": [9000, 9100]}]}}}, {"accept": null}]}},
 {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": "@allowed"}}, {"jump": {"target": "side"}}]}}
]}"""

UFW_USER_RULES = """*filter
:ufw-user-input - [0:0]
### RULES ###

### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 22 -j ACCEPT

### tuple ### deny tcp 8080 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 8080 -j DROP

### tuple ### allow any 9000:9010 0.0.0.0/0 any 0.0.0.0/0 in
### tuple ### reject tcp 7000,7100 0.0.0.0/0 any 0.0.0.0/0 in
### END RULES ###
COMMIT
"""


def firewall_seeds():
    port = struct.pack(">H", 8080)
    write("fuzz_nft_json", "ruleset", port + NFT_RULESET.encode())
    write("fuzz_ufw_files", "user-rules", port + UFW_USER_RULES.encode())
    write("fuzz_ufw_files", "ufw-conf", port + b"# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n")
    write("fuzz_ufw_files", "default", port + b'DEFAULT_INPUT_POLICY="DROP"\nDEFAULT_OUTPUT_POLICY="ACCEPT"\n')


# ---- settings files, as the plug-in saves them (the framework's properties
# form: CRLF line ends, attribute values escaped, a value that is XML kept as
# its element's child)

def settings_file(values):
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "", "<PROPERTIES>"]
    for name, value in values:
        if isinstance(value, list):
            lines.append('  <VALUE name="%s">' % name)
            lines += ["    " + line for line in value]
            lines.append("  </VALUE>")
        else:
            escaped = (value.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
                       .replace(">", "&gt;").replace("\n", "&#10;"))
            lines.append('  <VALUE name="%s" val="%s"/>' % (name, escaped))
    lines.append("</PROPERTIES>")
    return "\r\n".join(lines) + "\r\n"


def settings_seeds():
    write("fuzz_settings_files", "Sonvale.settings", settings_file([
        ("sonvale.analytics.disabled", "0"),
        ("sonvale.analytics.installId", "q3Lk9VbT0pXw2mZa"),
        ("sonvale.net", "1"),
        ("sonvale.recording.allowDefault", "1"),
        ("sonvale.stopConfirm.ask", "0"),
        ("sonvale.ui.language", "de"),
        ("sonvale.ui.scale", "125"),
    ]))
    write("fuzz_settings_files", "Sonvale.xml", settings_file([
        ("firstOpenDone", "1"),
        ("firstStreamDone", "1"),
        ("heardAboutAsked", "1"),
    ]))
    write("fuzz_settings_files", "SonvaleUpdate.settings", settings_file([
        ("announce.dismissed", "spring-sale-2026\nmaintenance-0412"),
        ("news.dismissed", "n-2026-11"),
        ("update.dismissed", "1.0.21"),
        ("update.lastCheckMs", "1797436800123"),
        ("update.latestUrl", "https://sonvale.net/download/mac?from=1.0.22&ref=\"plugin\""),
        ("update.latestVersion", "1.0.23"),
    ]))
    # A value of XML, stored as an element (a later version's tree).
    write("fuzz_settings_files", "xml-value", settings_file([
        ("sonvale.ui.scale", "100"),
        ("view", ['<VIEW width="640" height="480">', '  <PANEL id="levels" open="1"/>',
                  '  <PANEL id="share">', "    <CODE>K7P-2QX</CODE>", "  </PANEL>", "</VIEW>"]),
    ]))


# ---- overlong UTF-8: the framework's decoder reads C0 BC as '<', E0 80 BC
# and F0 80 80 BC too, and the check before it must refuse every such form

MARKUP = "<>\"'-]?!&/="


def overlong(c, length):
    """The `length`-byte overlong spelling of an ASCII character."""
    c = ord(c)
    if length == 2:
        return bytes([0xC0 | c >> 6, 0x80 | c & 0x3F])
    if length == 3:
        return bytes([0xE0, 0x80 | c >> 6, 0x80 | c & 0x3F])
    return bytes([0xF0, 0x80, 0x80 | c >> 6, 0x80 | c & 0x3F])


def spelled(text, length):
    return b"".join(overlong(c, length) if c in MARKUP else c.encode() for c in text)


def dict_entry(name, data):
    return '%s="%s"\n' % (name, "".join("\\x%02X" % b for b in data))


def xml_dict():
    """The XML fuzz targets' dictionary: the markup, and every markup
    character in its 2-, 3- and 4-byte overlong spellings."""
    out = ["# Written by make_seeds.py: XML markup, and its overlong UTF-8 spellings.\n"]
    for i, token in enumerate(["<", ">", "/>", "</", "=\"", "='", "<!--", "-->", "<![CDATA[", "]]>", "<?", "?>",
                               "<!DOCTYPE", "&amp;", "&quot;", "&lt;", "&#", "&#x", ";", "base64:"]):
        out.append(dict_entry("markup_%d" % i, token.encode()))
    # References in the forms the framework's parser read one by one, and the
    # large-input form of tests/fuzz/Amplify.h with its separator.
    for i, token in enumerate([b"&AMP;", b"&Lt;", b"&apos;", b"&gt;", b"&#9;", b"&#10;", b"&#13;", b"&#0;",
                               b"&#x10FFFF;", b"&#xD800;", b"&#1114111;", b"&#233;", b" later=\"", b"AMP!\xff",
                               b"\xff"]):
        out.append(dict_entry("reference_%d" % i, token))
    for length in (2, 3, 4):
        for i, c in enumerate(MARKUP):
            out.append(dict_entry("overlong%d_%d" % (length, i), overlong(c, length)))
        for i, token in enumerate(["-->", "]]>", "?>", "/>", "</"]):
            out.append(dict_entry("overlong%d_token_%d" % (length, i), spelled(token, length)))
    # Neighbours of the forms that are refused: surrogates, above U+10FFFF.
    for i, data in enumerate([b"\xED\xA0\x80", b"\xED\xBF\xBF", b"\xF4\x90\x80\x80", b"\xF4\x8F\xBF\xBF",
                              b"\xEF\xBF\xBF", b"\xC2\x80"]):
        out.append(dict_entry("edge_%d" % i, data))
    with open(os.path.join(HERE, "..", "xml.dict"), "w") as f:
        f.write("".join(out))


def overlong_forms(levels):
    """Nesting hidden by overlong spellings, as (name, XML body) pairs, each
    well-formed for the parser: it builds the whole tree."""
    nest = b"<a>" * levels + b"</a>" * levels
    forms = [("overlong%d-levels" % n, spelled("<a>", n) * levels + spelled("</a>", n) * levels) for n in (2, 3, 4)]
    forms.append(("overlong-quote", b'<b c="' + overlong('"', 2) + b">" + nest + b'"/></b>'))
    forms.append(("overlong-comment-end", b"<!-- " + spelled("-->", 2) + nest + b" -->"))
    return forms


def overlong_seeds():
    for name, body in overlong_forms(20):
        write("fuzz_settings_files", name, b'<PROPERTIES><VALUE name="x">' + body + b"</VALUE></PROPERTIES>")
        # The saved-state target: a first byte other than 0 wraps the rest in the container.
        write("fuzz_saved_state", name, b"\x01<SonvaleState>" + body + b"</SonvaleState>")
    # A flat value, parsed as XML at the next save.
    write("fuzz_settings_files", "overlong-in-value",
          b'<PROPERTIES><VALUE name="x" val="' + spelled("<a>", 2) * 20 + spelled("</a>", 2) * 20 + b'"/></PROPERTIES>')
    write("fuzz_saved_state", "state",
          b'\x01<?xml version="1.0" encoding="UTF-8"?><SonvaleState instanceId="0f1e2d3c4b5a69788796a5b4c3d2e1f0" '
          b'remoteMode="1" streamName="Caf\xC3\xA9 &amp; \xF0\x9F\x8E\xA7"><PARAM id="codec" value="3"/></SonvaleState>')


def saved_state_seeds():
    """States the framework's tree once mishandled, and states at and past
    the check's counts (the first byte 1 wraps the rest in the container)."""
    param = b'<PARAM id="codec" value="2"/>'
    states = {
        "base64-negative": b'<SonvaleState streamName="n" base64:blob="-1.">' + param,
        "base64-negative-on-a-child": b'<SonvaleState streamName="n"><PARAM id="codec" value="2" base64:x="-7.AAAA"/>',
        "base64-2-GiB": b'<SonvaleState streamName="n" base64:blob="2147483647.">' + param,
        "later-text": b'<SonvaleState streamName="n">' + param + b'<LATER a="1">text<![CDATA[<raw>]]></LATER>',
        "elements-at-the-bound": b'<SonvaleState streamName="n">' + param + b"<b/>" * 4094,
        "cdata-past-the-bound": b'<SonvaleState streamName="n">' + param + b"<![CDATA[x]]>" * 4095,
        "attributes-at-the-bound": b'<SonvaleState streamName="n"' + b"".join(b' a%d="1"' % i for i in range(255))
                                   + b">" + param,
    }
    for name, xml in states.items():
        write("fuzz_saved_state", name, b"\x01" + xml + b"</SonvaleState>")


# ---- large texts of references, in the form tests/fuzz/Amplify.h expands:
# "AMP!", a count byte (units = (count + 1) * 1024), head, 0xFF, unit, 0xFF, tail

def amp(count, head, unit, tail):
    return b"AMP!" + bytes([count]) + head + b"\xff" + unit + b"\xff" + tail


STATE_HEAD = b'<SonvaleState streamName="Mix" later="'
STATE_TAIL = b'"><PARAM id="codec" value="2"/></SonvaleState>'
REFERENCE_RUNS = {
    # About 1 MiB (the large-input form's cap for these targets) of one reference in one attribute
    "amp-1MiB": amp(204, STATE_HEAD, b"&amp;", STATE_TAIL),
    "tab-1MiB": amp(255, STATE_HEAD, b"&#9;", STATE_TAIL),
    "max-1MiB": amp(101, b'<SonvaleState a="', b"&#x10FFFF;", STATE_TAIL),
    "name-1MiB": amp(204, b'<SonvaleState streamName="', b"&amp;", STATE_TAIL),
    "text-1MiB": amp(255, b"<SonvaleState><b>", b"&lt;", b"</b></SonvaleState>"),
}


def reference_seeds():
    for name, data in REFERENCE_RUNS.items():
        write("fuzz_saved_state", name, data)
        write("fuzz_component_state", name, data)
    # Settings files of one value of references (the large-input form's cap
    # for that target is 256 KiB).
    head = b'<?xml version="1.0" encoding="UTF-8"?>\r\n\r\n<PROPERTIES>\r\n  <VALUE name="big" val="'
    tail = b'"/>\r\n</PROPERTIES>\r\n'
    write("fuzz_settings_files", "tabs-256KiB", amp(63, head, b"&#9;", tail))
    write("fuzz_settings_files", "amp-256KiB", amp(50, head, b"&amp;", tail))
    write("fuzz_settings_files", "lt-in-an-element-256KiB", amp(63, head.replace(b' val="', b'><x>'), b"&lt;",
                                                         b"</x></VALUE>\r\n</PROPERTIES>\r\n"))


# ---- a project's state as the host hands it to the component: the
# framework's trailer after the plug-in's container

STATE_NAMES = ["SonvaleState", "PARAM", "id", "value", "codec", "instanceId", "allowRecording", "remoteMode",
               "codecWifi", "codecRemote", "defaultsRev", "bouncePreview", "streamName", "streamPin", "wasStreaming"]


def component_state_dict():
    """The XML tokens, the state's names, the framework's trailer and its
    private tree: var type markers after their compressed size, and
    compressed ints (size byte, then the bytes; a set top bit negates)."""
    st = state_trailers
    with open(os.path.join(HERE, "..", "xml.dict")) as f:
        out = ["# Written by make_seeds.py: xml.dict, the state's names, the framework's trailer.\n"]
        out += [line for line in f if not line.startswith("#")]
    for i, name in enumerate(STATE_NAMES):
        out.append(dict_entry("name_%d" % i, name.encode()))
    trailer = [b"VC2!", b"base64:", st.MAGIC, b"JUCEPrivateData\x00", b"Bypass\x00", b"\x00" * 8,
               struct.pack("<q", len(st.bypass_tree(True))) + st.MAGIC, b"\xff" * 8 + st.MAGIC,
               st.bypass_tree(True), st.bypass_tree(False)]
    for i, data in enumerate(trailer):
        out.append(dict_entry("trailer_%d" % i, data))
    # A var: its size, then its marker (1 int, 2 true, 3 false, 4 double,
    # 5 string, 6 int64, 7 array, 8 binary, 9 undefined).
    for marker, size in [(1, 5), (2, 1), (3, 1), (4, 9), (5, 2), (6, 9), (7, 2), (8, 2), (9, 1)]:
        out.append(dict_entry("var_%d" % marker, st.compressed(size) + bytes([marker])))
    for i, data in enumerate([st.compressed(n) for n in (0, 1, 2, 255, 256, 65536, 0x7fffffff)]
                             + [b"\x81\x01", b"\x84\xff\xff\xff\x7f", b"\x05\x01\x00\x00\x00\x00"]):
        out.append(dict_entry("count_%d" % i, data))
    with open(os.path.join(HERE, "..", "component_state.dict"), "w") as f:
        f.write("".join(out))


def component_state_seeds():
    st = state_trailers
    write("fuzz_component_state", "own", st.OWN)
    write("fuzz_component_state", "own-bypass-on", st.OWN + st.trailer(st.bypass_tree(True)))
    write("fuzz_component_state", "own-bypass-off", st.OWN + st.trailer(st.bypass_tree(False)))
    write("fuzz_component_state", "trailer-alone", st.trailer(st.bypass_tree(True)))
    # The hostile trailers, the deep and wide ones cut down to seed size.
    small = {
        "children-200000-deep": st.OWN + st.trailer(b"a\x00\x00\x01\x01" * 200),
        "arrays-60000-deep": st.trailer(b"T\x00\x01\x01B\x00" + b"\x01\x01\x07\x01\x01" * 200 + b"\x00"),
        "200000-names": st.OWN + st.trailer(st.many_names(200)),
    }
    for name, (data, _) in st.HOSTILE.items():
        write("fuzz_component_state", name, small.get(name, data))
    # States whose typed attributes or sheer size the framework's tree once
    # turned into huge allocations or seconds of work.
    own_param = b'<PARAM id="codec" value="2"/>'
    tree_cases = {
        "base64-attribute": b'<SonvaleState streamName="n" base64:blob="-1.">' + own_param + b"</SonvaleState>",
        "base64-child": b'<SonvaleState streamName="n"><PARAM id="codec" value="2" base64:x="-7.AAAA"/></SonvaleState>',
        "base64-100MB": b'<SonvaleState streamName="n" base64:blob="100000000."></SonvaleState>',
        "flat-elements": b"<SonvaleState>" + b"<b/>" * 20000 + b"</SonvaleState>",
        "many-attributes": b"<SonvaleState " + b"".join(b'a%d="" ' % i for i in range(4000)) + b"/>",
    }
    for name, xml in tree_cases.items():
        write("fuzz_component_state", name, st.container(xml))

def main():
    if sys.argv[1:] == ["--capture"]:
        capture()
        return 0
    daemon_seeds()
    relay_seeds()
    service_seeds()
    frame_seeds()
    firewall_seeds()
    settings_seeds()
    overlong_seeds()
    saved_state_seeds()
    reference_seeds()
    xml_dict()
    component_state_dict()
    component_state_seeds()
    if os.geteuid() == 0:
        route_seeds()
    else:
        print("not root: route dumps left as they are")
    return 0


if __name__ == "__main__":
    sys.exit(main())
