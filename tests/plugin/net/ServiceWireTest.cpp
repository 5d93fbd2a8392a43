// The companion service's wire protocol: golden frames, decode tables in the
// order the checks run, TXT records, names, and the frame reader.
#include "plugin/net/ServiceWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace sonvale::netsvc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Spaces are allowed between bytes only, and digits must come in pairs: the pointer moves on by
// two, so a lone last digit would carry it past the terminator. "4D6978" without spaces gives
// three bytes.
Bytes hexBytes(const char* text)
{
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The lowest n bytes of v, lowest first: le(50000, 2) gives 50 C3. Choosing another n is how the
// tables below build values of the wrong size.
Bytes le(std::uint64_t v, int n)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// The value is raw bytes, so a test can give any key a wrong size or content.
struct Item {
    int key;
    Bytes value;
};

// A payload: the op byte, then the items as given (order and all).
Bytes payload(int op, std::initializer_list<Item> items)
{
    // Nothing is checked here, so invalid payloads can be built as easily as valid ones.
    // payload(4, {{2, le(1, 4)}}) gives 04 02 0400 01000000.
    Bytes p{static_cast<std::uint8_t>(op)};
    for (const auto& i : items) {
        p.push_back(static_cast<std::uint8_t>(i.key));
        const auto size = le(i.value.size(), 2);
        p.insert(p.end(), size.begin(), size.end());
        p.insert(p.end(), i.value.begin(), i.value.end());
    }
    return p;
}

// The characters alone, with no terminating zero, since an item carries its own size.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A TXT record in wire form from its entries.
Bytes txt(std::initializer_list<std::string> entries)
{
    Bytes out;
    for (const auto& e : entries) {
        // The length byte covers key, equals sign and value, so "codec=opus" starts with 0A. It is
        // a single byte, which limits an entry to 255.
        out.push_back(static_cast<std::uint8_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// A refused request encodes to length 0 and so comes back as an empty vector. The buffer is 8
// bytes longer than the capacity the encoder is told, which gives the too-small cases some slack
// behind the limit.
Bytes encode(const Request& r, std::size_t capacity = kMaxFrameBytes)
{
    Bytes frame(capacity + 8, 0xEE);
    frame.resize(encodeRequest(r, frame.data(), capacity));
    return frame;
}

// The request is copied out on failure too, so a caller can see what was read before the fault.
Error decodeReq(const Bytes& p, Request* out = nullptr)
{
    Request r;
    const Error e = decodeRequest(p.data(), p.size(), r);
    if (out)
        *out = r;
    return e;
}

// A reply is decoded against the operation that was asked, which the caller must therefore supply.
Error decodeRep(const Bytes& p, Op op, Reply* out = nullptr)
{
    Reply r;
    const Error e = decodeReply(p.data(), p.size(), op, r);
    if (out)
        *out = r;
    return e;
}

TEST(ServiceWire, GoldenRequestFrames)
{
    Request hello;
    hello.op = Op::hello;
    hello.version = kProtocolVersion;
    // The prefix counts the payload without itself: op 1, key 1, size 2 and value 4 make 8.
    EXPECT_EQ(encode(hello), hexBytes("08000000 01 01 0400 01000000"));

    Request reg;
    reg.op = Op::registerStream;
    reg.id = 1;
    ASSERT_EQ(setRequestName(reg, "Mix", 3), Error::ok);
    reg.loopbackPort = 50000;
    // 0x13 is 19: the op byte, 7 for the id item, 6 for the name and 5 for the port.
    EXPECT_EQ(encode(reg), hexBytes("13000000 02 02 0400 01000000 03 0300 4D6978 04 0200 50C3"));

    Request status;
    status.op = Op::status;
    // A false tunnel flag is left out rather than sent as 0, so a plain status is the op byte
    // alone.
    EXPECT_EQ(encode(status), hexBytes("01000000 05"));
    status.tunnel = true;
    EXPECT_EQ(encode(status), hexBytes("05000000 05 07 0100 01"));

    // Every optional item, in key order.
    reg.wifiPort = 9000;
    reg.tunnel = true;
    ASSERT_EQ(addRequestTxt(reg, "codec", 5, "opus", 4), Error::ok);
    // 0x2A is 42: the 19 bytes from above plus 14 for the TXT item, 5 for the Wi-Fi port and 4 for
    // the tunnel flag. Keys go out in ascending order, whatever order the fields were set in.
    EXPECT_EQ(encode(reg), hexBytes("2A000000 02 02 0400 01000000 03 0300 4D6978 04 0200 50C3 "
                                    "05 0B00 0A636F6465633D6F707573 06 0200 2823 07 0100 01"));

    Request update;
    update.op = Op::updateStream;
    // The highest valid id, 0x100000, which also shows the byte order.
    update.id = 1048576;
    EXPECT_EQ(encode(update), hexBytes("0B000000 03 02 0400 00001000 05 0000")) << "an empty record is sent";
    Request unregister;
    unregister.op = Op::unregisterStream;
    unregister.id = 7;
    EXPECT_EQ(encode(unregister), hexBytes("08000000 04 02 0400 07000000"));
}

TEST(ServiceWire, EncodeRequestProducesNothingInvalidOrTooBig)
{
    Request reg;
    reg.op = Op::registerStream;
    reg.id = 1;
    ASSERT_EQ(setRequestName(reg, "Mix", 3), Error::ok);
    reg.loopbackPort = 50000;
    const std::size_t full = encode(reg).size();
    // The 4-byte prefix and the 19-byte payload of the golden registration.
    ASSERT_EQ(full, 23u);

    struct Case {
        const char* name;
        Request request;
        std::size_t capacity;
    };
    Request tunnelOnlyWithoutTunnel = reg;
    // Loopback port 0 marks a tunnel-only registration. It is valid only with the tunnel flag set
    // and no Wi-Fi port, which the first two cases below break one at a time.
    tunnelOnlyWithoutTunnel.loopbackPort = 0;
    Request tunnelWithWifi = tunnelOnlyWithoutTunnel;
    tunnelWithWifi.tunnel = true;
    tunnelWithWifi.wifiPort = 9000;
    Request badId = reg;
    badId.id = 0;
    Request noName = reg;
    noName.nameLength = 0;
    Request badOp = reg;
    badOp.op = static_cast<Op>(9);
    const Request fits = reg;
    const Case cases[] = {
        {"loopback port 0 without tunnel", tunnelOnlyWithoutTunnel, kMaxFrameBytes},
        {"tunnel-only with a Wi-Fi port", tunnelWithWifi, kMaxFrameBytes},
        {"id 0", badId, kMaxFrameBytes},
        {"no name", noName, kMaxFrameBytes},
        {"op 9", badOp, kMaxFrameBytes},
        {"one byte short", fits, full - 1},
        {"no room for the prefix", fits, 3},
    };
    // A request that breaks a rule is refused by the encoder itself, with the same result as a
    // buffer that is too small: length 0, so a caller has one failure to check for.
    for (const auto& c : cases)
        EXPECT_TRUE(encode(c.request, c.capacity).empty()) << c.name;
    // A buffer of exactly the frame's size is enough; together with the case one byte short this
    // pins the limit.
    EXPECT_EQ(encode(fits, full).size(), full);
    EXPECT_EQ(encodeRequest(fits, nullptr, 100), 0u);

    Request tunnelOnly = tunnelOnlyWithoutTunnel;
    tunnelOnly.tunnel = true;
    // The four extra bytes are the tunnel item. The loopback port is still sent, with the value 0.
    EXPECT_EQ(encode(tunnelOnly).size(), full + 4) << "a tunnel-only registration";
}

// Many payloads here break more than one rule, and the expected error names the check that has to
// run first. Reordering the checks in the decoder changes these answers.
TEST(ServiceWire, DecodeRequestChecksInOrder)
{
    const Bytes id1 = le(1, 4), port = le(50000, 2);
    // A complete, valid registration. The stray byte added next would also be an unknown key, but
    // a cut-off item is reported before its key is looked at.
    Bytes longPayload = payload(2, {{2, id1}, {3, text("Mix")}, {4, port}});
    longPayload.push_back(9); // a key beyond the last, its item cut short
    struct Case {
        const char* name;
        Bytes payload;
        Error expected;
    };
    // The valid ranges, each tested just past an edge: ids 1 to 1048576, names 1 to 1024 bytes,
    // TXT up to 400 bytes, payloads 1 to 4092 bytes, ports from 1024. Port 0 passes the item check
    // for the loopback port and is judged at the end, when it is known whether the tunnel key came
    // too.
    const std::vector<Case> cases = {
        // 1. length
        {"empty", {}, Error::malformed},
        {"4093 bytes", Bytes(4093, 1), Error::malformed},
        // 2. op
        {"op 0", payload(0, {}), Error::unknownOp},
        {"op 6", payload(6, {{1, le(1, 4)}}), Error::unknownOp},
        // 3. items: truncation, then order, then key, then op, then value
        {"two bytes left", hexBytes("01 01 04"), Error::malformed},
        {"value longer than the rest", hexBytes("01 01 0500 01000000"), Error::malformed},
        {"item cut short after good ones", longPayload, Error::malformed},
        {"keys 2, 2", payload(4, {{2, id1}, {2, id1}}), Error::keysOutOfOrder},
        {"keys 3, 2 (2 also too short)", payload(2, {{3, text("A")}, {2, le(1, 2)}}), Error::keysOutOfOrder},
        {"key 8", payload(2, {{2, id1}, {8, {}}}), Error::unknownKey},
        {"key 0 (wrong size too)", payload(2, {{0, {1}}}), Error::unknownKey},
        {"key 5 in a hello", payload(1, {{1, le(1, 4)}, {5, {0}}}), Error::unexpectedKey},
        {"key 7 in an update", payload(3, {{2, id1}, {5, {}}, {7, {1}}}), Error::unexpectedKey},
        {"version of 3 bytes", payload(1, {{1, le(1, 3)}}), Error::wrongFieldSize},
        {"id of 2 bytes", payload(4, {{2, le(1, 2)}}), Error::wrongFieldSize},
        {"id 0", payload(4, {{2, le(0, 4)}}), Error::invalidId},
        {"id 1048577", payload(4, {{2, le(1048577, 4)}}), Error::invalidId},
        {"empty name", payload(2, {{2, id1}, {3, {}}, {4, port}}), Error::invalidName},
        {"name with NUL", payload(2, {{2, id1}, {3, {'A', 0, 'B'}}, {4, port}}), Error::invalidName},
        {"name not UTF-8", payload(2, {{2, id1}, {3, {0xC3, 0x28}}, {4, port}}), Error::invalidName},
        {"name of 1025 bytes", payload(2, {{2, id1}, {3, Bytes(1025, 'a')}, {4, port}}), Error::invalidName},
        {"loopback port of 3 bytes", payload(2, {{2, id1}, {3, text("A")}, {4, le(50000, 3)}}), Error::wrongFieldSize},
        {"loopback port 1023", payload(2, {{2, id1}, {3, text("A")}, {4, le(1023, 2)}}), Error::invalidPort},
        {"txt of 401 bytes", payload(3, {{2, id1}, {5, Bytes(401, 'a')}}), Error::txtRecordTooLong},
        {"txt out of order", payload(3, {{2, id1}, {5, txt({"codec=1", "channels=2"})}}), Error::txtKeysOutOfOrder},
        {"Wi-Fi port of 1 byte", payload(2, {{2, id1}, {3, text("A")}, {4, port}, {6, {1}}}), Error::wrongFieldSize},
        {"Wi-Fi port 80", payload(2, {{2, id1}, {3, text("A")}, {4, port}, {6, le(80, 2)}}), Error::invalidWifiPort},
        {"tunnel of 2 bytes", payload(5, {{7, {1, 0}}}), Error::wrongFieldSize},
        {"tunnel 2", payload(5, {{7, {2}}}), Error::invalidValue},
        // A bad value is found before a missing key.
        {"bad id, name missing", payload(2, {{2, le(0, 4)}, {4, port}}), Error::invalidId},
        // 4. required keys
        {"empty hello", payload(1, {}), Error::missingKey},
        {"register without name", payload(2, {{2, id1}, {4, port}}), Error::missingKey},
        {"update without txt", payload(3, {{2, id1}}), Error::missingKey},
        {"unregister without id", payload(4, {}), Error::missingKey},
        // 5. tunnel-only registrations (a missing key comes first)
        {"port 0, name missing", payload(2, {{2, id1}, {4, le(0, 2)}}), Error::missingKey},
        {"port 0 without tunnel", payload(2, {{2, id1}, {3, text("A")}, {4, le(0, 2)}}), Error::invalidPort},
        {"port 0, tunnel 0", payload(2, {{2, id1}, {3, text("A")}, {4, le(0, 2)}, {7, {0}}}), Error::invalidPort},
        {"port 0, tunnel, Wi-Fi 9000", payload(2, {{2, id1}, {3, text("A")}, {4, le(0, 2)}, {6, le(9000, 2)}, {7, {1}}}),
         Error::invalidWifiPort},
        // valid
        {"port 0, tunnel", payload(2, {{2, id1}, {3, text("A")}, {4, le(0, 2)}, {7, {1}}}), Error::ok},
        {"id 1", payload(4, {{2, le(1, 4)}}), Error::ok},
        {"id 1048576", payload(4, {{2, le(1048576, 4)}}), Error::ok},
        {"status alone", payload(5, {}), Error::ok},
        {"status, tunnel 0", payload(5, {{7, {0}}}), Error::ok},
        {"loopback port 1024, Wi-Fi 65535",
         payload(2, {{2, id1}, {3, text("A")}, {4, le(1024, 2)}, {6, le(65535, 2)}}), Error::ok},
        {"hello, any version", payload(1, {{1, le(7, 4)}}), Error::ok},
    };
    // Decoded a second time only to put the error's text into the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(decodeReq(c.payload), c.expected) << c.name << ": " << errorText(decodeReq(c.payload));
    Request r;
    // A null pointer with a non-zero length must be refused before anything is read.
    EXPECT_EQ(decodeRequest(nullptr, 5, r), Error::malformed);
}

TEST(ServiceWire, DecodedRequestFields)
{
    Request r;
    const Bytes record = txt({"channels=2", "codec=opus"});
    ASSERT_EQ(decodeReq(payload(2, {{2, le(77, 4)}, {3, text("  Studio\x01 A  ")}, {4, le(50000, 2)}, {5, record},
                                    {6, le(9000, 2)}, {7, {1}}}),
                        &r),
              Error::ok);
    EXPECT_EQ(r.op, Op::registerStream);
    EXPECT_EQ(r.id, 77u);
    // The outer spaces and the control byte are gone while the space between the words remains. A
    // name that can be cleaned up is accepted, unlike one with a NUL or broken UTF-8.
    EXPECT_EQ(std::string(r.name, r.nameLength), "Studio A") << "kept sanitised";
    EXPECT_EQ(r.loopbackPort, 50000);
    EXPECT_EQ(r.wifiPort, 9000);
    EXPECT_TRUE(r.tunnel);
    EXPECT_TRUE(r.hasTxt);
    // The TXT record, by contrast, is kept byte for byte.
    EXPECT_EQ(Bytes(r.txt, r.txt + r.txtLength), record);

    // A 4092-byte payload is read item by item (no valid request is that
    // long: here the last item is a Wi-Fi port of the wrong size); 4093
    // bytes are not read at all.
    Bytes big = payload(2, {{2, le(1, 4)}, {3, Bytes(1024, 'n')}, {4, le(50000, 2)}});
    ASSERT_LT(big.size(), kMaxPayloadBytes);
    Bytes padded = big;
    // The 3 is the key and size of the item being added. The registration takes 1040 bytes, so the
    // filler value has 3049 and the payload ends at exactly 4092.
    const std::size_t rest = kMaxPayloadBytes - padded.size() - 3;
    padded.push_back(6);
    const auto size = le(rest, 2);
    padded.insert(padded.end(), size.begin(), size.end());
    padded.resize(kMaxPayloadBytes, 0);
    EXPECT_EQ(decodeReq(padded), Error::wrongFieldSize) << "4092 bytes are read to the item checks";
    padded.push_back(0);
    EXPECT_EQ(decodeReq(padded), Error::malformed) << "4093 bytes are not";
    // Without the filler the same payload is valid, so the two errors above come from the added
    // item and the length alone.
    EXPECT_EQ(decodeReq(big, &r), Error::ok);
    EXPECT_EQ(r.nameLength, kMaxNameBytes);
}

// The smallest valid hello reply: success flag, service version and protocol version. A reply's op
// byte is the request's with the top bit set, so 0x01 becomes 0x81.
Bytes okHello() { return payload(0x81, {{64, {1}}, {74, le(0x0102, 4)}, {75, le(1, 4)}}); }

TEST(ServiceWire, GoldenReplyFrames)
{
    Reply failure;
    failure.op = Op::registerStream;
    failure.error = Error::idAlreadyRegistered;
    Bytes frame(64);
    frame.resize(encodeReply(failure, frame.data(), frame.size()));
    // A failure carries just two items, the flag 0 and the error code: 1 + 4 + 4 bytes make the
    // prefix 9. Key 64 appears as 40 and key 65 as 41.
    EXPECT_EQ(frame, hexBytes("09000000 82 40 0100 00 41 0100 18"));
    Reply decoded;
    // The decoder takes the payload alone, so the 4-byte prefix is skipped.
    ASSERT_EQ(decodeRep(Bytes(frame.begin() + 4, frame.end()), Op::registerStream, &decoded), Error::ok);
    EXPECT_FALSE(decoded.ok);
    EXPECT_EQ(decoded.error, Error::idAlreadyRegistered);

    // A failure without a code says "internal error".
    failure.error = Error::ok;
    // The vector was cut to the last frame's length, so it has to grow again before it can serve
    // as a buffer.
    frame.resize(64);
    frame.resize(encodeReply(failure, frame.data(), frame.size()));
    // The error code is the last byte of a failure frame. Sending 0 instead would produce a reply
    // that the decoder refuses.
    EXPECT_EQ(frame.back(), 29);

    Reply hello;
    hello.op = Op::hello;
    hello.ok = true;
    hello.serviceVersion = 0x0102;
    hello.protocolVersion = 1;
    frame.resize(64);
    frame.resize(encodeReply(hello, frame.data(), frame.size()));
    Bytes expected = le(okHello().size(), 4);
    const Bytes body = okHello();
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(frame, expected);
    // The frame needs 23 bytes. As with requests, length 0 reports that it did not fit.
    EXPECT_EQ(encodeReply(hello, frame.data(), 10), 0u) << "does not fit";
}

TEST(ServiceWire, RepliesRoundTrip)
{
    Reply reg;
    reg.op = Op::registerStream;
    reg.ok = true;
    reg.wifiPort = 40000;
    reg.mdns = Mdns::none;
    // The secret holds 00 to 1F and the tunnel value E0 to FF, so no byte is shared and mixing up
    // the two fields would show.
    for (int i = 0; i < 32; ++i) {
        reg.secret[i] = static_cast<std::uint8_t>(i);
        reg.tunnelValue[i] = static_cast<std::uint8_t>(0xF0 ^ i);
    }
    reg.tunnelPort = 41000;
    Reply status;
    status.op = Op::status;
    status.ok = true;
    status.statusWord68 = 0x11223344;
    status.statusWord69 = 5;
    // Eight different bytes, so a swapped or dropped one changes the result.
    status.statusCount70 = 0x0102030405060708ull;
    status.statusCount71 = 9;
    for (int i = 0; i < 9; ++i)
        status.statusTable72[i] = 100 + i;
    status.statusWord73 = 6;
    status.serviceVersion = 3;
    status.tunnelStatsPresent = true;
    // Each counter lies above 2^40, so cutting it to 32 bits anywhere on the way would be noticed.
    for (int i = 0; i < 11; ++i)
        status.tunnelStats[i] = 1000ull * i + (1ull << 40);

    // Every reply is compared on the other operation's fields as well; those were not sent, so the
    // decoder must leave them at their defaults.
    for (const Reply* r : {&reg, &status}) {
        Bytes frame(kMaxFrameBytes);
        frame.resize(encodeReply(*r, frame.data(), frame.size()));
        ASSERT_FALSE(frame.empty());
        Reply back;
        ASSERT_EQ(decodeRep(Bytes(frame.begin() + 4, frame.end()), r->op, &back), Error::ok);
        EXPECT_EQ(std::memcmp(&back.secret, &r->secret, 32), 0);
        EXPECT_EQ(back.wifiPort, r->wifiPort);
        EXPECT_EQ(back.mdns, r->mdns);
        EXPECT_EQ(back.tunnelPort, r->tunnelPort);
        EXPECT_EQ(std::memcmp(&back.tunnelValue, &r->tunnelValue, 32), 0);
        EXPECT_EQ(back.statusWord68, r->statusWord68);
        EXPECT_EQ(back.statusCount70, r->statusCount70);
        EXPECT_EQ(std::memcmp(back.statusTable72, r->statusTable72, sizeof back.statusTable72), 0);
        EXPECT_EQ(back.statusWord73, r->statusWord73);
        EXPECT_EQ(back.serviceVersion, r->serviceVersion);
        EXPECT_EQ(back.tunnelStatsPresent, r->tunnelStatsPresent);
        EXPECT_EQ(std::memcmp(back.tunnelStats, r->tunnelStats, sizeof back.tunnelStats), 0);
    }
    // Little-endian on the wire.
    Bytes frame(kMaxFrameBytes);
    frame.resize(encodeReply(status, frame.data(), frame.size()));
    // Offset 4 is the op byte, so 5 to 8 hold the success flag's item and 9 to 11 the key and size
    // of item 68. Its value, 0x11223344, starts at 12 with the lowest byte.
    EXPECT_EQ(Bytes(frame.begin() + 5, frame.begin() + 12), hexBytes("40 0100 01 44 0400"));
    EXPECT_EQ(Bytes(frame.begin() + 12, frame.begin() + 16), hexBytes("44332211"));
}

TEST(ServiceWire, DecodeReplyChecksInOrder)
{
    // The fixed sizes of these items: 32 bytes for the secret and the tunnel value, 88 for eleven
    // 64-bit counters and 36 for a table of nine 32-bit words.
    const Bytes secret(32, 7), value(32, 9), stats(88, 1), table(36, 2);
    // Builds a status reply with every required key plus the extras, so a case fails because of
    // its extra items and not because something else is missing.
    auto statusItems = [&](std::initializer_list<Item> extra) {
        std::vector<Item> items = {{64, {1}}, {68, le(1, 4)}, {69, le(2, 4)}, {70, le(3, 8)}, {71, le(4, 8)},
                                   {72, table}, {73, le(5, 4)}, {74, le(6, 4)}};
        items.insert(items.end(), extra.begin(), extra.end());
        // The decoder refuses descending keys, so the extras must be sorted in before the payload
        // is built.
        std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
        Bytes p{0x85};
        for (const auto& i : items) {
            // payload() starts with an op byte; a dummy 0 is given and skipped, leaving only the
            // encoded item.
            const Bytes one = payload(0, {i});
            p.insert(p.end(), one.begin() + 1, one.end());
        }
        return p;
    };
    // Carries the operation that was asked, because the same payload can be right for one request
    // and wrong for another.
    struct Case {
        const char* name;
        Bytes payload;
        Op op;
        Error expected;
    };
    // A failure reply holds exactly keys 64 and 65, with a code from 1 to 29. Keys 77 and 78 go
    // together and belong to a registration, while 79 belongs to a status. These tunnel rules are
    // checked before the set of keys each operation requires.
    const std::vector<Case> cases = {
        // 1-2
        {"empty", {}, Op::hello, Error::malformed},
        {"4093 bytes", Bytes(4093, 0x81), Op::hello, Error::malformed},
        {"hello answered with 0x82", payload(0x82, {{64, {1}}}), Op::hello, Error::unknownOp},
        {"the request's op", payload(0x01, {{64, {1}}}), Op::hello, Error::unknownOp},
        {"op byte alone", payload(0x81, {}), Op::hello, Error::missingKey},
        // 3. items
        {"two bytes left", hexBytes("81 40 01"), Op::hello, Error::malformed},
        {"value past the end", hexBytes("81 40 0200 01"), Op::hello, Error::malformed},
        {"74 before 64", payload(0x81, {{74, le(1, 4)}, {64, {1}}}), Op::hello, Error::keysOutOfOrder},
        {"request key 7", payload(0x85, {{7, {1}}}), Op::status, Error::unknownKey},
        {"key 80", payload(0x84, {{64, {1}}, {80, {1}}}), Op::unregisterStream, Error::unknownKey},
        {"ok of 2 bytes", payload(0x84, {{64, {1, 0}}}), Op::unregisterStream, Error::wrongFieldSize},
        {"secret of 31 bytes", payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, Bytes(31, 1)}}),
         Op::registerStream, Error::wrongFieldSize},
        {"ok 2", payload(0x84, {{64, {2}}}), Op::unregisterStream, Error::invalidValue},
        {"error 0", payload(0x84, {{64, {0}}, {65, {0}}}), Op::unregisterStream, Error::invalidValue},
        {"error 30", payload(0x84, {{64, {0}}, {65, {30}}}), Op::unregisterStream, Error::invalidValue},
        {"Wi-Fi port 80", payload(0x82, {{64, {1}}, {66, le(80, 2)}, {67, {0}}, {76, secret}}), Op::registerStream,
         Error::invalidWifiPort},
        {"mdns 2", payload(0x83, {{64, {1}}, {67, {2}}}), Op::updateStream, Error::invalidValue},
        {"tunnel port 0",
         payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, secret}, {77, le(0, 2)}, {78, value}}),
         Op::registerStream, Error::invalidPort},
        // 4. ok
        {"no ok", payload(0x81, {{74, le(1, 4)}, {75, le(1, 4)}}), Op::hello, Error::missingKey},
        // 5. failure replies
        {"failure without error", payload(0x81, {{64, {0}}}), Op::hello, Error::missingKey},
        {"failure with more", payload(0x81, {{64, {0}}, {65, {20}}, {75, le(1, 4)}}), Op::hello, Error::unexpectedKey},
        {"failure", payload(0x81, {{64, {0}}, {65, {20}}}), Op::hello, Error::ok},
        // 6. tunnel keys
        {"status with 77 and 78", statusItems({{77, le(2000, 2)}, {78, value}}), Op::status, Error::unexpectedKey},
        {"register with 77 only", payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, secret}, {77, le(2000, 2)}}),
         Op::registerStream, Error::missingKey},
        {"register with 78 only", payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, secret}, {78, value}}),
         Op::registerStream, Error::missingKey},
        {"register with 77, 78 and 79",
         payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, secret}, {77, le(2000, 2)}, {78, value}, {79, stats}}),
         Op::registerStream, Error::unexpectedKey},
        {"register with 79", payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {0}}, {76, secret}, {79, stats}}),
         Op::registerStream, Error::unexpectedKey},
        // 7. the op's key set
        {"hello without 75", payload(0x81, {{64, {1}}, {74, le(1, 4)}}), Op::hello, Error::missingKey},
        {"success with an error code", payload(0x84, {{64, {1}}, {65, {3}}}), Op::unregisterStream,
         Error::unexpectedKey},
        {"unregister with mdns", payload(0x84, {{64, {1}}, {67, {0}}}), Op::unregisterStream, Error::unexpectedKey},
        {"update without mdns", payload(0x83, {{64, {1}}}), Op::updateStream, Error::missingKey},
        {"status without 73", payload(0x85, {{64, {1}}, {68, le(1, 4)}, {69, le(2, 4)}, {70, le(3, 8)},
                                             {71, le(4, 8)}, {72, table}, {74, le(6, 4)}}),
         Op::status, Error::missingKey},
        // valid
        {"hello", okHello(), Op::hello, Error::ok},
        {"register", payload(0x82, {{64, {1}}, {66, le(0, 2)}, {67, {1}}, {76, secret}}), Op::registerStream, Error::ok},
        {"register with tunnel",
         payload(0x82, {{64, {1}}, {66, le(65535, 2)}, {67, {0}}, {76, secret}, {77, le(1024, 2)}, {78, value}}),
         Op::registerStream, Error::ok},
        {"update", payload(0x83, {{64, {1}}, {67, {0}}}), Op::updateStream, Error::ok},
        {"unregister", payload(0x84, {{64, {1}}}), Op::unregisterStream, Error::ok},
        {"status", statusItems({}), Op::status, Error::ok},
        {"status with counters", statusItems({{79, stats}}), Op::status, Error::ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeRep(c.payload, c.op), c.expected) << c.name << ": " << errorText(decodeRep(c.payload, c.op));

    Reply r;
    EXPECT_EQ(decodeReply(nullptr, 3, Op::hello, r), Error::malformed);
    // Even when nothing could be read, the reply carries the operation that was asked.
    EXPECT_EQ(r.op, Op::hello);
    // A failed decode keeps what it read before the fault.
    ASSERT_EQ(decodeRep(payload(0x82, {{64, {1}}, {66, le(4000, 2)}, {67, {3}}}), Op::registerStream, &r),
              Error::invalidValue);
    // The success flag was read before the bad item and stays set, so a caller has to go by the
    // returned error and not by `ok`.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.wifiPort, 4000);
}

TEST(ServiceWire, TxtRecords)
{
    // Runs one record through the validator and checks the output side as well: on success the
    // same bytes come out, on failure the length is 0.
    auto check = [](const Bytes& record) {
        char out[kMaxTxtBytes];
        // Starts at a value no case produces, so a validator that leaves it alone on failure is
        // caught.
        std::uint16_t outLength = 99;
        const Error e = validateTxtRecord(record.data(), record.size(), out, outLength);
        if (e == Error::ok)
            EXPECT_EQ(Bytes(out, out + outLength), record) << "written again unchanged";
        else
            EXPECT_EQ(outLength, 0);
        return e;
    };
    // Nine entries, a=1 to i=1, one more than a record may hold. None of these keys is allowed, so
    // the expected "too many" also shows that counting comes before the list of allowed keys.
    Bytes nine;
    for (char k = 'a'; k < 'a' + 9; ++k) {
        const auto e = txt({std::string(1, k) + "=1"});
        nine.insert(nine.end(), e.begin(), e.end());
    }
    Bytes nineOutOfOrder = nine;
    // Each entry takes four bytes, so the third from the end is the last entry's key. Turning i
    // into a breaks the order, which must be reported before the count.
    nineOutOfOrder[nineOutOfOrder.size() - 3] = 'a';
    // All five allowed keys, in the ascending order a record needs.
    const Bytes good = txt({"channels=2", "codec=opus_128", "hasPin=0", "sampleRate=48000",
                            "sessionId=3f1b2c4d-0000-4000-8000-000000000000"});
    struct Case {
        const char* name;
        Bytes record;
        Error expected;
    };
    // A key that is a prefix of another sorts before it, so a then ab is in order. Keys may have
    // 16 bytes and values 64. Shape is checked for the whole record first, so a zero length byte
    // at the end wins over a forbidden key at the start.
    const std::vector<Case> cases = {
        {"401 bytes", Bytes(401, 1), Error::txtRecordTooLong},
        {"empty", {}, Error::ok},
        {"length byte 0", {0}, Error::invalidTxtRecord},
        {"entry past the end", {5, 'a', '=', '1'}, Error::invalidTxtRecord},
        {"no equals sign", txt({"codec"}), Error::invalidTxtRecord},
        {"equals sign first", txt({"=opus"}), Error::invalidTxtRecord},
        {"17-byte key", txt({std::string(17, 'k') + "=1"}), Error::txtKeyNotAllowed},
        {"b=1 then a=1", txt({"b=1", "a=1"}), Error::txtKeysOutOfOrder},
        {"a key twice", txt({"codec=1", "codec=2"}), Error::txtKeysOutOfOrder},
        {"ab=1 after a=1 is in order (a is then not allowed)", txt({"a=1", "ab=1"}), Error::txtKeyNotAllowed},
        {"nine ordered entries", nine, Error::tooManyTxtKeys},
        {"a ninth out of order", nineOutOfOrder, Error::txtKeysOutOfOrder},
        // Every entry's shape is checked before any entry's own rules.
        {"key not allowed, then a bad entry", Bytes{3, 'z', '=', '1', 0}, Error::invalidTxtRecord},
        {"key not allowed", txt({"color=red"}), Error::txtKeyNotAllowed},
        {"value of 65 bytes", txt({"codec=" + std::string(65, 'v')}), Error::txtValueTooLong},
        {"value with DEL", txt({"codec=op\x7fus"}), Error::txtValueNotPrintable},
        {"empty value", txt({"hasPin="}), Error::ok},
        {"every allowed key", good, Error::ok},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.record), c.expected) << c.name;
}

TEST(ServiceWire, RequestNameAndTxtBuilders)
{
    Request r;
    const struct {
        const char* name;
        const char* bytes;
        std::size_t length;
        Error expected;
        // The name expected in the request afterwards. A name that is blank once trimmed is
        // replaced by a fixed fallback, while an empty or broken one is refused and leaves
        // nothing.
        std::string kept;
    } names[] = {
        {"plain", "Mix", 3, Error::ok, "Mix"},
        {"spaces only", "   ", 3, Error::ok, "Sonvale"},
        {"null", nullptr, 3, Error::invalidName, ""},
        {"empty", "", 0, Error::invalidName, ""},
        {"NUL inside", "A\0B", 3, Error::invalidName, ""},
        {"broken UTF-8", "\xE2\x82", 2, Error::invalidName, ""},
    };
    for (const auto& n : names) {
        // A new request for each case, so an earlier name cannot hide a refusal that wrote
        // something.
        Request fresh;
        EXPECT_EQ(setRequestName(fresh, n.bytes, n.length), n.expected) << n.name;
        EXPECT_EQ(std::string(fresh.name, fresh.nameLength), n.kept) << n.name;
    }
    const std::string longName(1024, 'x');
    EXPECT_EQ(setRequestName(r, longName.data(), 1024), Error::ok);
    EXPECT_EQ(r.nameLength, kMaxNameBytes);
    // The limit applies to the bytes passed in: 1024 are accepted and 1025 refused, not shortened.
    EXPECT_EQ(setRequestName(r, (longName + "x").data(), 1025), Error::invalidName);

    // Keys in order, then refusals that leave the record as it was.
    Request t;
    // Entries must be added in ascending key order, because each new key is compared with the last
    // one in the record.
    EXPECT_EQ(addRequestTxt(t, "channels", 8, "2", 1), Error::ok);
    EXPECT_TRUE(t.hasTxt);
    EXPECT_EQ(addRequestTxt(t, "codec", 5, "opus_128", 8), Error::ok);
    // A copy of the record, against which each refusal is compared.
    const Bytes before(t.txt, t.txt + t.txtLength);
    const std::string tooLong(65, 'v');
    // "color" sorts after "codec", so it passes the order check and fails on the list of allowed
    // keys; "code" sorts before it and fails on the order. A null value is refused when its length
    // is 1 but accepted below with length 0.
    const struct {
        const char* name;
        const char* key;
        std::size_t keyLength;
        const char* value;
        std::size_t valueLength;
        Error expected;
    } refusals[] = {
        {"same key again", "codec", 5, "x", 1, Error::txtKeysOutOfOrder},
        {"earlier key", "channels", 8, "1", 1, Error::txtKeysOutOfOrder},
        {"prefix of the last key", "code", 4, "1", 1, Error::txtKeysOutOfOrder},
        {"null key", nullptr, 5, "1", 1, Error::txtKeyNotAllowed},
        {"17-byte key", "sessionIdsessionI", 17, "1", 1, Error::txtKeyNotAllowed},
        {"null value", "hasPin", 6, nullptr, 1, Error::invalidTxtRecord},
        {"unknown key in order", "color", 5, "1", 1, Error::txtKeyNotAllowed},
        {"value too long", "hasPin", 6, tooLong.c_str(), 65, Error::txtValueTooLong},
        {"value not printable", "hasPin", 6, "\t", 1, Error::txtValueNotPrintable},
    };
    // All refusals run on the same request, so one that left a partial entry behind would also
    // upset the cases after it.
    for (const auto& f : refusals) {
        EXPECT_EQ(addRequestTxt(t, f.key, f.keyLength, f.value, f.valueLength), f.expected) << f.name;
        EXPECT_EQ(Bytes(t.txt, t.txt + t.txtLength), before) << f.name;
    }
    EXPECT_EQ(addRequestTxt(t, "hasPin", 6, nullptr, 0), Error::ok) << "an empty value";
    EXPECT_EQ(addRequestTxt(t, "sampleRate", 10, "48000", 5), Error::ok);
    EXPECT_EQ(addRequestTxt(t, "sessionId", 9, "s", 1), Error::ok);
    char check[kMaxTxtBytes];
    std::uint16_t checkLength = 0;
    // What the builder produces must pass the validator, here with all five allowed keys and one
    // empty value.
    EXPECT_EQ(validateTxtRecord(reinterpret_cast<const std::uint8_t*>(t.txt), t.txtLength, check, checkLength),
              Error::ok);

    // Eight entries already (written by hand: only five keys may be added).
    Request full;
    // These keys could not be added through the builder, so the bytes are copied in directly.
    // "sessionId" sorts after h, which means that the count of eight, and not the order, causes
    // the refusal.
    const Bytes eight = txt({"a=1", "b=1", "c=1", "d=1", "e=1", "f=1", "g=1", "h=1"});
    std::memcpy(full.txt, eight.data(), eight.size());
    full.txtLength = static_cast<std::uint16_t>(eight.size());
    EXPECT_EQ(addRequestTxt(full, "sessionId", 9, "s", 1), Error::tooManyTxtKeys);
    EXPECT_EQ(full.txtLength, eight.size());
    // The last key of a hand-written entry without '=' is the whole entry.
    Request bare;
    const Bytes one = txt({"hasPinX"});
    std::memcpy(bare.txt, one.data(), one.size());
    bare.txtLength = static_cast<std::uint16_t>(one.size());
    // "hasPin" sorts before "hasPinX" and is refused, while "sampleRate" sorts after it and is
    // accepted.
    EXPECT_EQ(addRequestTxt(bare, "hasPin", 6, "1", 1), Error::txtKeysOutOfOrder);
    EXPECT_EQ(addRequestTxt(bare, "sampleRate", 10, "1", 1), Error::ok);
}

TEST(ServiceWire, Texts)
{
    EXPECT_STREQ(errorText(Error::ok), "ok");
    EXPECT_STREQ(errorText(Error::invalidWifiPort), "invalid Wi-Fi port");
    EXPECT_STREQ(errorText(Error::txtValueNotPrintable), "txt value not printable ASCII");
    EXPECT_STREQ(errorText(Error::tooManyClientRegistrations), "too many registrations for this client");
    EXPECT_STREQ(errorText(Error::loopbackPortNotOwned), "loopback port not owned by this client");
    EXPECT_STREQ(errorText(Error::internalError), "internal error");
    // 29 is the last code with a text of its own; 30 gets the general one instead of reading past
    // a table.
    EXPECT_STREQ(errorText(static_cast<Error>(30)), "error");
    EXPECT_STREQ(refusalName(Refusal::malformed), "malformed");
    EXPECT_STREQ(refusalName(Refusal::pipeauth), "pipeauth");
    EXPECT_STREQ(refusalName(Refusal::proof), "proof");
    EXPECT_STREQ(refusalName(static_cast<Refusal>(9)), "other");
}

// Receives `bytes` into the reader as one read.
void receive(FrameReader& reader, const Bytes& bytes)
{
    // ASSERT leaves this helper only, not the test that called it, but it does so before the copy
    // could run past the reader's buffer.
    ASSERT_LE(bytes.size(), reader.spaceLeft());
    std::memcpy(reader.space(), bytes.data(), bytes.size());
    // Copied bytes do not count until they are committed.
    reader.commit(bytes.size());
}

TEST(ServiceWireFrameReader, Frames)
{
    FrameReader reader;
    // A made-up pointer and length, so the checks below prove that `next` clears both when there
    // is no frame. It returns 0 for incomplete, 1 for a frame and 2 for a bad prefix.
    const std::uint8_t* data = reinterpret_cast<const std::uint8_t*>(1);
    std::size_t length = 7;
    EXPECT_EQ(reader.next(data, length), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);

    const Bytes hello = hexBytes("08000000 01 01 0400 01000000"), status = hexBytes("01000000 05");
    // Less than the prefix itself, so even the frame's length is not known yet.
    receive(reader, Bytes(hello.begin(), hello.begin() + 3));
    EXPECT_EQ(reader.next(data, length), 0) << "three bytes";
    receive(reader, Bytes(hello.begin() + 3, hello.end() - 1));
    EXPECT_EQ(reader.next(data, length), 0) << "one byte short";
    Bytes both(hello.end() - 1, hello.end());
    both.insert(both.end(), status.begin(), status.end());
    receive(reader, both); // the rest of one frame and all of the next in one read
    ASSERT_EQ(reader.next(data, length), 1);
    // The payload is handed out without its prefix, and is compared before `consume` drops the
    // frame.
    EXPECT_EQ(Bytes(data, data + length), Bytes(hello.begin() + 4, hello.end()));
    reader.consume();
    // The second frame was already in the buffer, so it comes out without another read.
    ASSERT_EQ(reader.next(data, length), 1);
    EXPECT_EQ(Bytes(data, data + length), Bytes{5});
    reader.consume();
    reader.consume(); // nothing handed out: nothing happens
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_EQ(reader.next(data, length), 0);

    // The largest frame fills the buffer exactly.
    Bytes largest = le(kMaxPayloadBytes, 4);
    largest.resize(kMaxFrameBytes, 0x42);
    receive(reader, largest);
    EXPECT_EQ(reader.spaceLeft(), 0u);
    ASSERT_EQ(reader.next(data, length), 1);
    EXPECT_EQ(length, kMaxPayloadBytes);
    reader.consume();
    EXPECT_EQ(reader.spaceLeft(), kMaxFrameBytes);

    // commit never counts beyond the buffer.
    reader.commit(10);
    // 10 and 4096 would add up to 4106; the size stops at the buffer's end.
    reader.commit(kMaxFrameBytes);
    EXPECT_EQ(reader.size(), kMaxFrameBytes);
    reader.wipe();
    EXPECT_EQ(reader.size(), 0u);
}

TEST(ServiceWireFrameReader, ABadPrefixIsFinal)
{
    // An empty payload, one byte over the limit, and a value that would wrap round to 3 if the
    // prefix's 4 bytes were added to it in 32 bits.
    for (std::uint32_t prefix : {0u, 4093u, 0xFFFFFFFFu}) {
        FrameReader reader;
        receive(reader, le(prefix, 4));
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        // Four bytes are enough for this verdict; the reader does not wait for a payload it would
        // refuse.
        EXPECT_EQ(reader.next(data, length), 2) << prefix;
        EXPECT_EQ(data, nullptr);
        // An owner that reads on gets no room and the same verdict: it
        // cannot loop on the bytes left in the buffer.
        EXPECT_EQ(reader.spaceLeft(), 0u);
        // A commit after the verdict is ignored, so the size stays at the four prefix bytes.
        reader.commit(5);
        EXPECT_EQ(reader.size(), 4u);
        EXPECT_EQ(reader.next(data, length), 2);
        // Wiping clears the verdict together with the bytes, which is what makes the reader usable
        // for a new connection.
        reader.wipe();
        receive(reader, hexBytes("01000000 05"));
        EXPECT_EQ(reader.next(data, length), 1) << "a wiped reader starts afresh";
    }
}

} // namespace
} // namespace sonvale::netsvc
