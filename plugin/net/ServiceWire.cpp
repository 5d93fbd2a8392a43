/*
 * Encodes and decodes the frames exchanged with the service: a 32-bit length, an op byte, then
 * items of key, 16-bit size and value, with keys rising and numbers low byte first. Encoding goes
 * through Writer. Decoding walks the items with forEachItem, whose callback checks each one and
 * notes its key in a bit set, from which missing keys are found after the walk. encodeRequest()
 * decodes its own result, so both directions obey the same rules. FrameReader cuts received bytes
 * into payloads by commit, next and consume, in that order.
 */
#include "plugin/net/ServiceWire.h"

#include "core/lan/LoopbackProof.h"
#include "helper/ServiceName.h"
#include "helper/TxtRecord.h"
#include "helper/Utf8.h"

#include <cstring>

namespace sonvale::netsvc {

namespace {

using helper::TxtError;

// Built from single bytes, so neither alignment nor the host's byte order matters: 0x34 followed
// by 0x12 gives 0x1234.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// One item of a payload (key byte, 16-bit size, value) at `at`, in check
// order: a header or value past the end is malformed, keys must rise.
struct Item {
    std::uint8_t key = 0;
    std::size_t size = 0;
    // Points into the payload and is not a copy, so it is valid only as long as the caller's
    // buffer.
    const std::uint8_t* value = nullptr;
};

// The caller keeps at no greater than length, so the subtractions cannot wrap. In an 8-byte
// payload with at 1, seven bytes remain; a size of 4 just fits behind the 3-byte header and moves
// at to 8, while a size of 5 is malformed.
Error nextItem(const std::uint8_t* payload, std::size_t length, std::size_t& at, int& previous, Item& item)
{
    if (length - at < 3)
        return Error::malformed;
    item.key = payload[at];
    item.size = read16(payload + at + 1);
    item.value = payload + at + 3;
    if (item.size > length - at - 3)
        return Error::malformed;
    at += 3 + item.size;
    // A repeated key is refused too, since equal is not rising. The start value of -1 lets key 0
    // through here, and the visitor then refuses it as unknown.
    if (item.key <= previous)
        return Error::keysOutOfOrder;
    previous = item.key;
    return Error::ok;
}

// Walks the items after the op byte in check order, handing each key, size
// and value to `visit`; the first error, the walk's or the visit's, ends it.
template <class Visit>
Error forEachItem(const std::uint8_t* payload, std::size_t length, Visit visit)
{
    int previous = -1;
    // Starts behind the op byte. A payload of that byte alone has no items and passes, so required
    // keys are the caller's check.
    for (std::size_t at = 1; at < length;) {
        Item item;
        if (const Error e = nextItem(payload, length, at, previous, item); e != Error::ok)
            return e;
        if (const Error e = visit(item.key, item.size, item.value); e != Error::ok)
            return e;
    }
    return Error::ok;
}

std::uint32_t read32(const std::uint8_t* p)
{
    // Each byte is widened before its shift; shifting a plain int by 24 could run into the sign
    // bit.
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

std::uint64_t read64(const std::uint8_t* p) { return std::uint64_t{read32(p)} | (std::uint64_t{read32(p + 4)} << 32); }

bool validOp(std::uint8_t op) { return op >= 1 && op <= 5; }

// Zero passes because it stands for no port, and 1 to 1023 are refused. Where a zero is not
// acceptable, the caller checks that itself.
bool validPort(std::uint16_t port) { return port == 0 || port >= 1024; }

// Bit k set: request key k.
constexpr std::uint8_t bit(Key k) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(k)); }

// A key outside allowed is unexpectedKey, an absent one from required is missingKey. The allowed
// set includes the required one.
struct KeyRule {
    std::uint8_t required;
    std::uint8_t allowed;
};

KeyRule requestKeys(Op op)
{
    switch (op) {
    case Op::hello: return {bit(Key::version), bit(Key::version)};
    case Op::registerStream:
        return {static_cast<std::uint8_t>(bit(Key::id) | bit(Key::name) | bit(Key::loopbackPort)),
                static_cast<std::uint8_t>(bit(Key::id) | bit(Key::name) | bit(Key::loopbackPort) | bit(Key::txt) |
                                          bit(Key::wifiPort) | bit(Key::tunnel))};
    case Op::updateStream:
        return {static_cast<std::uint8_t>(bit(Key::id) | bit(Key::txt)),
                static_cast<std::uint8_t>(bit(Key::id) | bit(Key::txt))};
    case Op::unregisterStream: return {bit(Key::id), bit(Key::id)};
    case Op::status: return {0, bit(Key::tunnel)};
    }
    return {0, 0};
}

// Bit (k - 64): reply key k.
constexpr std::uint16_t rbit(ReplyKey k) { return static_cast<std::uint16_t>(1u << (static_cast<unsigned>(k) - 64)); }

// The keys of a successful reply, 77, 78 and 79 set aside.
std::uint16_t successKeys(Op op)
{
    // The three keys set aside are optional, so decodeReply() judges them separately and compares
    // the rest with this exact set.
    switch (op) {
    case Op::hello: return rbit(ReplyKey::ok) | rbit(ReplyKey::serviceVersion) | rbit(ReplyKey::protocolVersion);
    case Op::registerStream:
        return rbit(ReplyKey::ok) | rbit(ReplyKey::wifiPort) | rbit(ReplyKey::mdns) | rbit(ReplyKey::secret);
    case Op::updateStream: return rbit(ReplyKey::ok) | rbit(ReplyKey::mdns);
    case Op::unregisterStream: return rbit(ReplyKey::ok);
    case Op::status:
        return rbit(ReplyKey::ok) | rbit(ReplyKey::statusWord68) | rbit(ReplyKey::statusWord69) |
               rbit(ReplyKey::statusCount70) | rbit(ReplyKey::statusCount71) | rbit(ReplyKey::statusTable72) |
               rbit(ReplyKey::statusWord73) | rbit(ReplyKey::serviceVersion);
    }
    return 0;
}

// Indexed by key minus 64. decodeReply() copies values without further length checks and relies on
// these sizes: the 36 bytes hold nine 32-bit words, the 88 bytes eleven 64-bit counters.
constexpr std::size_t kReplySizes[16] = {1, 1, 2, 1, 4, 4, 8, 8, 36, 4, 4, 4, 32, 2, 32, 88};

// Helper errors without a counterpart of their own become invalidTxtRecord. Both callers handle Ok
// before they come here.
Error txtErrorFor(TxtError e)
{
    switch (e) {
    case TxtError::KeyNotAllowed: return Error::txtKeyNotAllowed;
    case TxtError::ValueTooLong: return Error::txtValueTooLong;
    case TxtError::ValueNotPrintable: return Error::txtValueNotPrintable;
    case TxtError::RecordTooLong: return Error::txtRecordTooLong;
    default: return Error::invalidTxtRecord;
    }
}

// TXT keys sort by memcmp over the shorter length, the shorter first on a tie.
bool keyGreater(const char* key, std::size_t length, const char* previous, std::size_t previousLength)
{
    // With "ab" after "a" the common byte ties and the longer key is greater. With "a" after "a"
    // the answer is false, which is how duplicates get refused. The comparison is by byte value,
    // so upper case sorts before lower case.
    const std::size_t common = length < previousLength ? length : previousLength;
    const int c = std::memcmp(key, previous, common);
    return c > 0 || (c == 0 && length > previousLength);
}

// Appends items to a frame, refusing whatever does not fit.
class Writer {
public:
    Writer(std::uint8_t* b, std::size_t c) : buffer(b), capacity(c) {}

    bool byte(std::uint8_t v)
    {
        if (at >= capacity)
            return false;
        buffer[at++] = v;
        return true;
    }
    bool item(std::uint8_t key, const void* value, std::size_t length)
    {
        // Checked in this order so that no subtraction wraps: capacity - at - 3 is computed once
        // three bytes are known to be left. With five bytes left, a 2-byte value fits and a 3-byte
        // one is refused. An item is written whole or not at all.
        if (length > 0xFFFF || capacity - at < 3 || capacity - at - 3 < length)
            return false;
        buffer[at++] = key;
        buffer[at++] = static_cast<std::uint8_t>(length & 0xFF);
        buffer[at++] = static_cast<std::uint8_t>(length >> 8);
        // An empty value may come with a null pointer, which must not be passed to memcpy even for
        // zero bytes.
        if (length > 0)
            std::memcpy(buffer + at, value, length);
        at += length;
        return true;
    }
    bool u8(std::uint8_t key, std::uint8_t v) { return item(key, &v, 1); }
    bool u16(std::uint8_t key, std::uint16_t v)
    {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
        return item(key, b, 2);
    }
    bool u32(std::uint8_t key, std::uint32_t v)
    {
        std::uint8_t b[4];
        put32(b, v);
        return item(key, b, 4);
    }
    bool u64(std::uint8_t key, std::uint64_t v)
    {
        std::uint8_t b[8];
        put64(b, v);
        return item(key, b, 8);
    }
    template <std::size_t N>
    bool u32s(std::uint8_t key, const std::uint32_t (&v)[N])
    {
        // The whole array becomes a single item of 4 * N bytes, each word low byte first.
        std::uint8_t b[4 * N];
        for (std::size_t i = 0; i < N; ++i)
            put32(b + 4 * i, v[i]);
        return item(key, b, sizeof b);
    }
    template <std::size_t N>
    bool u64s(std::uint8_t key, const std::uint64_t (&v)[N])
    {
        std::uint8_t b[8 * N];
        for (std::size_t i = 0; i < N; ++i)
            put64(b + 8 * i, v[i]);
        return item(key, b, sizeof b);
    }

    // Writes the length prefix; 0 unless the frame is 5 to 4096 bytes.
    std::size_t finish()
    {
        if (at < 5 || at > kMaxFrameBytes)
            return 0;
        // The prefix does not count itself. A hello request has 4 prefix bytes, the op byte and
        // one 7-byte item, so the frame is 12 bytes long and the prefix says 8.
        put32(buffer, static_cast<std::uint32_t>(at - 4));
        return at;
    }

    // The next free position, and so also the frame's length so far, with the four prefix bytes
    // included.
    std::size_t at = 0;

private:
    static void put32(std::uint8_t* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    static void put64(std::uint8_t* p, std::uint64_t v)
    {
        put32(p, static_cast<std::uint32_t>(v));
        put32(p + 4, static_cast<std::uint32_t>(v >> 32));
    }

    std::uint8_t* buffer;
    std::size_t capacity;
};

// Items must be written in rising key order, or the decoder refuses the frame. A Wi-Fi port of 0
// and an unset tunnel flag are expressed by leaving their key out. Each chain stops at the first
// item that does not fit.
bool writeRequestItems(const Request& r, Writer& w)
{
    const auto k = [](Key key) { return static_cast<std::uint8_t>(key); };
    if (r.nameLength > kMaxNameBytes || r.txtLength > kMaxTxtBytes)
        return false; // a record no decode could have made
    switch (r.op) {
    case Op::hello: return w.u32(k(Key::version), r.version);
    case Op::registerStream:
        return w.u32(k(Key::id), r.id) && w.item(k(Key::name), r.name, r.nameLength) &&
               w.u16(k(Key::loopbackPort), r.loopbackPort) && (!r.hasTxt || w.item(k(Key::txt), r.txt, r.txtLength)) &&
               (r.wifiPort == 0 || w.u16(k(Key::wifiPort), r.wifiPort)) && (!r.tunnel || w.u8(k(Key::tunnel), 1));
    case Op::updateStream: return w.u32(k(Key::id), r.id) && w.item(k(Key::txt), r.txt, r.txtLength);
    case Op::unregisterStream: return w.u32(k(Key::id), r.id);
    case Op::status: return !r.tunnel || w.u8(k(Key::tunnel), 1);
    }
    return false;
}

} // namespace

// Returns the size of the whole frame, prefix included, or 0 on failure. After a failure the
// buffer may hold part of a frame and must not be sent.
std::size_t encodeRequest(const Request& request, std::uint8_t* buffer, std::size_t capacity)
{
    if (buffer == nullptr || capacity < 4)
        return 0;
    Writer w(buffer, capacity);
    // Reserves the four prefix bytes that finish() fills in once the length is known. The capacity
    // check above guarantees that they fit.
    w.byte(0);
    w.byte(0);
    w.byte(0);
    w.byte(0);
    if (!w.byte(static_cast<std::uint8_t>(request.op)) || !validOp(static_cast<std::uint8_t>(request.op)))
        return 0;
    if (!writeRequestItems(request, w))
        return 0;
    const std::size_t size = w.finish();
    if (size == 0)
        return 0;
    // Reading the result back catches values the writer does not check, such as an id out of range
    // or a registration for port 0 without a tunnel.
    Request check;
    if (decodeRequest(buffer + 4, size - 4, check) != Error::ok)
        return 0;
    return size;
}

// The request is reset first and filled during the walk, so after an error it may be partly set
// and must not be used. The first problem in payload order decides the error; absent keys and
// rules that span several fields are judged after the walk.
Error decodeRequest(const std::uint8_t* payload, std::size_t length, Request& request)
{
    request = Request{};
    if (payload == nullptr || length < 1 || length > kMaxPayloadBytes)
        return Error::malformed;
    if (!validOp(payload[0]))
        return Error::unknownOp;
    request.op = static_cast<Op>(payload[0]);
    const KeyRule rule = requestKeys(request.op);

    std::uint8_t seen = 0;
    const Error walked = forEachItem(payload, length, [&](std::uint8_t key, std::size_t size, const std::uint8_t* value) {
        // The range is checked before the key becomes a shift count, since the bit set has eight
        // bits and a shift by, say, 200 would be undefined. It also separates keys nobody knows
        // from known ones that this op does not take.
        if (key < 1 || key > 7)
            return Error::unknownKey;
        if ((rule.allowed & (1u << key)) == 0)
            return Error::unexpectedKey;
        seen = static_cast<std::uint8_t>(seen | (1u << key));

        switch (static_cast<Key>(key)) {
        case Key::version:
            if (size != 4)
                return Error::wrongFieldSize;
            request.version = read32(value);
            break;
        case Key::id:
            if (size != 4)
                return Error::wrongFieldSize;
            request.id = read32(value);
            if (request.id < 1 || request.id > kMaxRegistrationId)
                return Error::invalidId;
            break;
        case Key::name:
            // No fixed size applies here, because setRequestName() checks the length range. The
            // stored name is the sanitised one and can differ from the bytes received.
            if (setRequestName(request, reinterpret_cast<const char*>(value), size) != Error::ok)
                return Error::invalidName;
            break;
        case Key::loopbackPort:
            if (size != 2)
                return Error::wrongFieldSize;
            request.loopbackPort = read16(value);
            // A port of 0 gets through at this point, because the tunnel flag that would justify
            // it comes later in key order. The check after the walk settles it.
            if (!validPort(request.loopbackPort))
                return Error::invalidPort;
            break;
        case Key::txt: {
            const Error e = validateTxtRecord(value, size, request.txt, request.txtLength);
            if (e != Error::ok)
                return e;
            // An empty record is valid, so the flag is what tells a record without entries from
            // one that was not sent.
            request.hasTxt = true;
            break;
        }
        case Key::wifiPort:
            if (size != 2)
                return Error::wrongFieldSize;
            request.wifiPort = read16(value);
            if (!validPort(request.wifiPort))
                return Error::invalidWifiPort;
            break;
        case Key::tunnel:
            if (size != 1)
                return Error::wrongFieldSize;
            if (value[0] > 1)
                return Error::invalidValue;
            request.tunnel = value[0] == 1;
            break;
        }
        return Error::ok;
    });
    if (walked != Error::ok)
        return walked;
    // An update that carries its id but no TXT record ends here, for example.
    if ((seen & rule.required) != rule.required)
        return Error::missingKey;
    if (request.op == Op::registerStream && request.loopbackPort == 0) {
        // A tunnel-only registration: no Wi-Fi side at all.
        if (!request.tunnel)
            return Error::invalidPort;
        if (request.wifiPort != 0)
            return Error::invalidWifiPort;
    }
    return Error::ok;
}

// Unlike encodeRequest(), this does not decode its own result. A null buffer, an invalid op or too
// little space gives 0, and the buffer may then be partly written.
std::size_t encodeReply(const Reply& reply, std::uint8_t* buffer, std::size_t capacity)
{
    if (buffer == nullptr || !validOp(static_cast<std::uint8_t>(reply.op)))
        return 0;
    const auto k = [](ReplyKey key) { return static_cast<std::uint8_t>(key); };
    Writer w(buffer, capacity);
    // The op byte carries kReplyBit, by which decodeReply() tells a reply from a request and
    // matches it to the op it expects.
    bool fits = w.byte(0) && w.byte(0) && w.byte(0) && w.byte(0) &&
                w.byte(static_cast<std::uint8_t>(static_cast<std::uint8_t>(reply.op) | kReplyBit)) &&
                w.u8(k(ReplyKey::ok), reply.ok ? 1 : 0);
    if (!fits)
        return 0;
    if (!reply.ok) {
        // A failed reply must name an error, as the decoder refuses code 0. A reply marked failed
        // without one is therefore sent as internalError.
        const auto code = reply.error == Error::ok ? Error::internalError : reply.error;
        return w.u8(k(ReplyKey::error), static_cast<std::uint8_t>(code)) ? w.finish() : 0;
    }
    switch (reply.op) {
    case Op::hello:
        fits = w.u32(k(ReplyKey::serviceVersion), reply.serviceVersion) &&
               w.u32(k(ReplyKey::protocolVersion), reply.protocolVersion);
        break;
    case Op::registerStream:
        // The tunnel's port and value are written together or not at all, with port 0 meaning no
        // tunnel. decodeReply() insists on the same pairing.
        fits = w.u16(k(ReplyKey::wifiPort), reply.wifiPort) &&
               w.u8(k(ReplyKey::mdns), static_cast<std::uint8_t>(reply.mdns)) &&
               w.item(k(ReplyKey::secret), reply.secret, sizeof reply.secret) &&
               (reply.tunnelPort == 0 || (w.u16(k(ReplyKey::tunnelPort), reply.tunnelPort) &&
                                          w.item(k(ReplyKey::tunnelValue), reply.tunnelValue, sizeof reply.tunnelValue)));
        break;
    case Op::updateStream: fits = w.u8(k(ReplyKey::mdns), static_cast<std::uint8_t>(reply.mdns)); break;
    case Op::unregisterStream: break;
    case Op::status:
        fits = w.u32(k(ReplyKey::statusWord68), reply.statusWord68) &&
               w.u32(k(ReplyKey::statusWord69), reply.statusWord69) &&
               w.u64(k(ReplyKey::statusCount70), reply.statusCount70) &&
               w.u64(k(ReplyKey::statusCount71), reply.statusCount71) &&
               w.u32s(k(ReplyKey::statusTable72), reply.statusTable72) &&
               w.u32(k(ReplyKey::statusWord73), reply.statusWord73) &&
               w.u32(k(ReplyKey::serviceVersion), reply.serviceVersion) &&
               (!reply.tunnelStatsPresent || w.u64s(k(ReplyKey::tunnelStats), reply.tunnelStats));
        break;
    }
    return fits ? w.finish() : 0;
}

// Each value is checked on its own during the walk; which keys belong together is judged
// afterwards from the bits in seen. As with requests, the reply may be partly filled after an
// error.
Error decodeReply(const std::uint8_t* payload, std::size_t length, Op expectedOp, Reply& reply)
{
    reply = Reply{};
    reply.op = expectedOp;
    if (payload == nullptr || length < 1 || length > kMaxPayloadBytes)
        return Error::malformed;
    if (!validOp(static_cast<std::uint8_t>(expectedOp)) ||
        payload[0] != (static_cast<std::uint8_t>(expectedOp) | kReplyBit))
        return Error::unknownOp;
    if (length == 1)
        return Error::missingKey;

    std::uint16_t seen = 0;
    const Error walked = forEachItem(payload, length, [&](std::uint8_t key, std::size_t size, const std::uint8_t* value) {
        if (key < 64 || key > 79)
            return Error::unknownKey;
        // The size is settled here for all keys, so the cases below can read their values
        // directly. The range check above keeps the table index between 0 and 15.
        if (size != kReplySizes[key - 64])
            return Error::wrongFieldSize;
        seen = static_cast<std::uint16_t>(seen | (1u << (key - 64)));

        switch (static_cast<ReplyKey>(key)) {
        case ReplyKey::ok:
            if (value[0] > 1)
                return Error::invalidValue;
            reply.ok = value[0] == 1;
            break;
        case ReplyKey::error:
            if (value[0] < 1 || value[0] > kLastError)
                return Error::invalidValue;
            reply.error = static_cast<Error>(value[0]);
            break;
        case ReplyKey::wifiPort:
            reply.wifiPort = read16(value);
            if (!validPort(reply.wifiPort))
                return Error::invalidWifiPort;
            break;
        case ReplyKey::mdns:
            if (value[0] > 1)
                return Error::invalidValue;
            reply.mdns = static_cast<Mdns>(value[0]);
            break;
        case ReplyKey::statusWord68: reply.statusWord68 = read32(value); break;
        case ReplyKey::statusWord69: reply.statusWord69 = read32(value); break;
        case ReplyKey::statusCount70: reply.statusCount70 = read64(value); break;
        case ReplyKey::statusCount71: reply.statusCount71 = read64(value); break;
        case ReplyKey::statusTable72:
            for (int i = 0; i < 9; ++i)
                reply.statusTable72[i] = read32(value + 4 * i);
            break;
        case ReplyKey::statusWord73: reply.statusWord73 = read32(value); break;
        case ReplyKey::serviceVersion: reply.serviceVersion = read32(value); break;
        case ReplyKey::protocolVersion: reply.protocolVersion = read32(value); break;
        case ReplyKey::secret: std::memcpy(reply.secret, value, sizeof reply.secret); break;
        case ReplyKey::tunnelPort: {
            const std::uint16_t port = read16(value);
            // Zero is refused here, unlike for the Wi-Fi port: a reply without a tunnel leaves the
            // key out instead of sending 0.
            if (port < 1024)
                return Error::invalidPort;
            reply.tunnelPort = port;
            break;
        }
        case ReplyKey::tunnelValue: std::memcpy(reply.tunnelValue, value, sizeof reply.tunnelValue); break;
        case ReplyKey::tunnelStats:
            for (int i = 0; i < 11; ++i)
                reply.tunnelStats[i] = read64(value + 8 * i);
            reply.tunnelStatsPresent = true;
            break;
        }
        return Error::ok;
    });
    if (walked != Error::ok)
        return walked;

    const std::uint16_t okBit = rbit(ReplyKey::ok), errorBit = rbit(ReplyKey::error);
    if ((seen & okBit) == 0)
        return Error::missingKey;
    // A failed reply consists of exactly the ok and error keys. An additional mdns item, for
    // instance, makes it unexpectedKey.
    if (!reply.ok) {
        if ((seen & errorBit) == 0)
            return Error::missingKey;
        return seen == (okBit | errorBit) ? Error::ok : Error::unexpectedKey;
    }
    const std::uint16_t portBit = rbit(ReplyKey::tunnelPort), valueBit = rbit(ReplyKey::tunnelValue),
                        statsBit = rbit(ReplyKey::tunnelStats);
    // A tunnel port without its value is missingKey, and either of them in a hello reply is
    // unexpectedKey.
    if (seen & (portBit | valueBit)) {
        if (expectedOp != Op::registerStream)
            return Error::unexpectedKey;
        if ((seen & (portBit | valueBit)) != (portBit | valueBit))
            return Error::missingKey;
        if (seen & statsBit)
            return Error::unexpectedKey;
    }
    if ((seen & statsBit) && expectedOp != Op::status)
        return Error::unexpectedKey;
    // With the optional keys masked out, the rest has to equal the op's set. An unregister reply
    // with an mdns item has one key too many, an update reply without it has one too few. A
    // successful reply that also carries an error key fails here as well.
    const std::uint16_t rest = seen & static_cast<std::uint16_t>(~(portBit | valueBit | statsBit));
    const std::uint16_t wanted = successKeys(expectedOp);
    if (rest & static_cast<std::uint16_t>(~wanted))
        return Error::unexpectedKey;
    if ((rest & wanted) != wanted)
        return Error::missingKey;
    return Error::ok;
}

// Checks a record of length-prefixed key=value entries and rebuilds it in out through the helper.
// An empty record passes even with null pointers. outLength stays 0 unless the whole record is
// accepted, whatever has been written to out by then.
Error validateTxtRecord(const std::uint8_t* bytes, std::size_t length, char* out, std::uint16_t& outLength)
{
    outLength = 0;
    if (length > kMaxTxtBytes)
        return Error::txtRecordTooLong;
    if (length == 0)
        return Error::ok;
    if (bytes == nullptr || out == nullptr)
        return Error::invalidTxtRecord;

    // The shape of every entry first, then each entry's own rules.
    const char* text = reinterpret_cast<const char*>(bytes);
    const char* previousKey = nullptr;
    std::size_t previousLength = 0;
    std::size_t entries = 0;
    for (std::size_t at = 0; at < length;) {
        const std::size_t size = bytes[at];
        // at is below length here, so the subtraction cannot wrap. An entry of size 0 is refused
        // as well.
        if (size == 0 || size > length - at - 1)
            return Error::invalidTxtRecord;
        const char* entry = text + at + 1;
        const void* equals = std::memchr(entry, '=', size);
        // Both a missing '=' and an empty key are refused, while an empty value has a valid shape.
        if (equals == nullptr || equals == entry)
            return Error::invalidTxtRecord;
        const std::size_t keyLength = static_cast<std::size_t>(static_cast<const char*>(equals) - entry);
        if (keyLength > kMaxTxtKeyBytes)
            return Error::txtKeyNotAllowed;
        // Comparing neighbours is enough to prove the whole record sorted and free of duplicate
        // keys.
        if (previousKey != nullptr && !keyGreater(entry, keyLength, previousKey, previousLength))
            return Error::txtKeysOutOfOrder;
        if (++entries > kMaxTxtEntries)
            return Error::tooManyTxtKeys;
        previousKey = entry;
        previousLength = keyLength;
        at += 1 + size;
    }

    std::size_t written = 0;
    for (std::size_t at = 0; at < length;) {
        const std::size_t size = bytes[at];
        const char* entry = text + at + 1;
        // The first pass found an '=' in every entry, so memchr cannot return null here. For the
        // entry "a=1" the size is 3, the key length 1 and the value length 3 - 1 - 1 = 1.
        const std::size_t keyLength =
            static_cast<std::size_t>(static_cast<const char*>(std::memchr(entry, '=', size)) - entry);
        const TxtError e = helper::appendTxtEntry(entry, keyLength, entry + keyLength + 1, size - keyLength - 1, out,
                                                  written);
        if (e != TxtError::Ok)
            return txtErrorFor(e);
        at += 1 + size;
    }
    outLength = static_cast<std::uint16_t>(written);
    return Error::ok;
}

// Takes 1 to kMaxNameInputBytes bytes of valid UTF-8 without a zero byte. The request is unchanged
// on failure; on success it holds the sanitised name with the length the helper returned.
Error setRequestName(Request& request, const char* bytes, std::size_t length)
{
    if (bytes == nullptr || length < 1 || length > kMaxNameInputBytes || std::memchr(bytes, 0, length) != nullptr ||
        !helper::isValidUtf8(bytes, length))
        return Error::invalidName;
    request.nameLength = static_cast<std::uint8_t>(helper::sanitizeServiceName(bytes, length, request.name));
    return Error::ok;
}

// Appends one entry, which must have a greater key than the last one present: "b" may follow "a",
// but neither "a" nor a second "b" may follow "b". Callers therefore add their keys in sorted
// order.
Error addRequestTxt(Request& request, const char* key, std::size_t keyLength, const char* value,
                    std::size_t valueLength)
{
    if (key == nullptr || keyLength < 1 || keyLength > kMaxTxtKeyBytes)
        return Error::txtKeyNotAllowed;
    if (value == nullptr && valueLength != 0)
        return Error::invalidTxtRecord;
    if (request.txtLength > kMaxTxtBytes)
        return Error::txtRecordTooLong;
    if (request.txtLength > 0) {
        // Find the last entry (its key is the part before '=', or all of it).
        std::size_t entries = 0, lastAt = 0;
        for (std::size_t at = 0; at < request.txtLength;) {
            // Plain char may be signed, so without the cast a size of 200 would turn negative and
            // then into a huge length.
            const std::size_t size = static_cast<std::uint8_t>(request.txt[at]);
            if (size == 0 || size > request.txtLength - at - 1u)
                return Error::invalidTxtRecord;
            ++entries;
            lastAt = at;
            at += 1 + size;
        }
        // Equality is already too many, because the new entry would be one more.
        if (entries >= kMaxTxtEntries)
            return Error::tooManyTxtKeys;
        const char* last = request.txt + lastAt + 1;
        const std::size_t lastSize = static_cast<std::uint8_t>(request.txt[lastAt]);
        const void* equals = std::memchr(last, '=', lastSize);
        const std::size_t lastKeyLength =
            equals ? static_cast<std::size_t>(static_cast<const char*>(equals) - last) : lastSize;
        if (!keyGreater(key, keyLength, last, lastKeyLength))
            return Error::txtKeysOutOfOrder;
    }
    // The helper works on a local length that is stored only on success, so a failed append leaves
    // the request's recorded length as it was.
    std::size_t length = request.txtLength;
    const TxtError e = helper::appendTxtEntry(key, keyLength, value ? value : "", valueLength, request.txt, length);
    if (e != TxtError::Ok)
        return txtErrorFor(e);
    request.txtLength = static_cast<std::uint16_t>(length);
    request.hasTxt = true;
    return Error::ok;
}

const char* errorText(Error error)
{
    // Indexed by error code, so the texts must keep the order of the Error values. A new error
    // needs its text at the same position and a matching kLastError, which guards the index.
    static constexpr const char* kTexts[] = {
        "ok",
        "malformed message",
        "unknown op",
        "unknown key",
        "keys out of order",
        "missing key",
        "unexpected key",
        "wrong field size",
        "invalid value",
        "invalid id",
        "invalid name",
        "invalid port",
        "invalid Wi-Fi port",
        "invalid txt record",
        "txt key not allowed",
        "txt value too long",
        "txt value not printable ASCII",
        "txt record too long",
        "txt keys out of order",
        "too many txt keys",
        "unsupported protocol version",
        "hello required first",
        "too many registrations for this client",
        "too many registrations",
        "id already registered",
        "unknown id",
        "loopback port already registered",
        "loopback port not owned by this client",
        "no Wi-Fi port available",
        "internal error",
    };
    const auto code = static_cast<std::uint8_t>(error);
    return code <= kLastError ? kTexts[code] : "error";
}

const char* refusalName(Refusal refusal)
{
    static constexpr const char* kNames[] = {"malformed", "rate",     "clients",  "registrations", "connections",
                                             "deputy",    "lanport",  "pipeauth", "proof"};
    const auto code = static_cast<std::uint8_t>(refusal);
    // The last of the nine names has index 8; this limit has to grow with the table.
    return code <= 8 ? kNames[code] : "other";
}

// Counts n more bytes as received, clamped to the space left: with 4090 of 4096 bytes filled, a
// commit of 10 stops at 4096. A broken reader ignores the call.
void FrameReader::commit(std::size_t n)
{
    if (broken)
        return;
    const std::size_t free = kMaxFrameBytes - filled;
    filled += n < free ? n : free;
}

// Returns 0 when more bytes are needed, 1 with a payload and 2 when the stream is broken. The
// payload lies inside the buffer and stays there until consume(); calling again before that yields
// the same frame.
int FrameReader::next(const std::uint8_t*& data, std::size_t& length)
{
    data = nullptr;
    length = 0;
    if (broken)
        return 2;
    if (filled < 4)
        return 0;
    const std::uint32_t size = read32(buffer);
    if (size < 1 || size > kMaxPayloadBytes) {
        // With an impossible length the start of the following frame cannot be found, so the
        // reader stays broken until wipe().
        broken = true;
        return 2;
    }
    if (filled < 4 + std::size_t{size})
        return 0;
    data = buffer + 4;
    length = size;
    handedOut = 4 + std::size_t{size};
    return 1;
}

void FrameReader::consume()
{
    if (handedOut == 0)
        return;
    // With 20 bytes filled and a 12-byte frame handed out, the remaining 8 move to the front,
    // bytes 8 to 19 are zeroed and filled becomes 8. The ranges can overlap, hence memmove.
    // Without a frame handed out there is nothing to do.
    const std::size_t rest = filled - handedOut;
    std::memmove(buffer, buffer + handedOut, rest);
    // The frame's bytes beyond what moved down may carry a secret.
    net::loopproof::secureZero(buffer + rest, handedOut);
    filled = rest;
    handedOut = 0;
}

// Zeroes the whole buffer, not just the filled part, and clears the broken mark, so the reader can
// start on a new stream.
void FrameReader::wipe()
{
    net::loopproof::secureZero(buffer, sizeof buffer);
    filled = 0;
    handedOut = 0;
    broken = false;
}

} // namespace sonvale::netsvc
