"""Saved states as a VST3 host hands them to IComponent::setState: the
plug-in's own container, then the framework's private-data trailer (8 zero
bytes, the private tree, its length as a little-endian int64, the text
"JUCEPrivateData"), and trailers a hostile project carries instead."""
import struct

MAGIC = b"JUCEPrivateData"


def container(xml):
    return b"VC2!" + struct.pack("<I", len(xml)) + xml + b"\x00"


OWN_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n\n<SonvaleState instanceId="0f1e2d3c4b5a69788796a5b4c3d2e1f0"'
           b' allowRecording="1" remoteMode="0" codecWifi="-1" codecRemote="-1" defaultsRev="1" bouncePreview="0"'
           b' streamName="Mix" streamPin="" wasStreaming="0"><PARAM id="codec" value="2"/></SonvaleState>')
OWN = container(OWN_XML)  # codec 2: "Opus 96k"


def trailer(private):
    """W(P): what the framework appends after the plug-in's state."""
    return b"\x00" * 8 + private + struct.pack("<q", len(private)) + MAGIC


def compressed(n):
    """The framework's compressed int: a byte count, then the bytes."""
    if n == 0:
        return b"\x00"
    body = struct.pack("<I", n).rstrip(b"\x00")
    return bytes([len(body)]) + body


def bypass_tree(on):
    """The private tree the framework writes: type, one property "Bypass"
    holding a bool var, no children."""
    return b"JUCEPrivateData\x00" + compressed(1) + b"Bypass\x00" + compressed(1) + (b"\x02" if on else b"\x03") + b"\x00"


def many_names(count):
    props = b"".join(b"p%d\x00" % i + compressed(1) + b"\x02" for i in range(count))
    return b"T\x00" + compressed(count) + props + b"\x00"


# Each a whole stream handed to setState; True where the plug-in's own state
# comes first and must still load.
HOSTILE = {
    "length-does-not-fit": (OWN + bytes.fromhex("0010000001000000") + MAGIC, True),
    "children-200000-deep": (OWN + trailer(b"a\x00\x00\x01\x01" * 200000), True),
    "arrays-60000-deep": (trailer(b"T\x00\x01\x01B\x00" + b"\x01\x01\x07\x01\x01" * 60000 + b"\x00"), False),
    "array-of-2^31-items": (trailer(b"T\x00\x01\x01B\x00\x01\x06\x07\x04\xff\xff\xff\x7f"), False),
    "2^31-properties": (trailer(b"T\x00\x04\xff\xff\xff\x7f"), False),
    "binary-of-2-GiB": (trailer(b"T\x00\x01\x01B\x00\x04\xff\xff\xff\x7f\x08"), False),
    "0x55555548-children": (trailer(b"T\x00\x00\x04\x48\x55\x55\x55C\x00\x00\x00"), False),
    "200000-names": (OWN + trailer(many_names(200000)), True),
}
