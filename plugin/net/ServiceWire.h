#pragma once
// The wire protocol between a plug-in instance and the companion network
// service ("Sonvale Connect"), both directions, as a pure codec.
//
// Frame: a 32-bit little-endian length L (1 to 4092), then L bytes of
// payload: one op byte (requests 1 to 5, replies the same with 0x80 set) and
// TLV items (key byte, 16-bit little-endian length, value) in strictly
// increasing key order. Numbers inside values are little-endian.
//
// The plug-in uses encodeRequest, decodeReply, setRequestName and
// addRequestTxt; decodeRequest, encodeReply, errorText, refusalName and
// FrameReader are the service's side, kept here because they fix what the
// service must accept and answer (encodeRequest checks its own output with
// decodeRequest).
//
// Nothing here allocates or throws; the codecs may run on any thread. A
// FrameReader belongs to one pipe and one thread at a time.
#include <cstddef>
#include <cstdint>

namespace sonvale::netsvc {

inline constexpr std::size_t kMaxFrameBytes = 4096;
inline constexpr std::size_t kMaxPayloadBytes = 4092;
inline constexpr std::size_t kMaxNameBytes = 63;        // kept, after sanitising
inline constexpr std::size_t kMaxNameInputBytes = 1024; // accepted on the wire
inline constexpr std::size_t kMaxTxtBytes = 400;
inline constexpr std::size_t kMaxTxtEntries = 8;
inline constexpr std::size_t kMaxTxtKeyBytes = 16;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxRegistrationId = 1048576;
inline constexpr std::uint8_t kReplyBit = 0x80;

enum class Op : std::uint8_t {
    hello = 1,
    registerStream = 2,
    updateStream = 3,
    unregisterStream = 4,
    status = 5,
};

// Request keys.
enum class Key : std::uint8_t {
    version = 1,      // 4 bytes
    id = 2,           // 4 bytes, 1 to 1048576
    name = 3,         // 1 to 1024 bytes of UTF-8 without NUL
    loopbackPort = 4, // 2 bytes, 0 or 1024 to 65535
    txt = 5,          // 0 to 400 bytes, DNS-SD wire form
    wifiPort = 6,     // 2 bytes, 0 or 1024 to 65535
    tunnel = 7,       // 1 byte, 0 or 1
};

// Reply keys; each has one fixed value size.
enum class ReplyKey : std::uint8_t {
    ok = 64,              // 1
    error = 65,           // 1, Error 1 to 29
    wifiPort = 66,        // 2
    mdns = 67,            // 1, Mdns
    statusWord68 = 68,    // 4
    statusWord69 = 69,    // 4
    statusCount70 = 70,   // 8
    statusCount71 = 71,   // 8
    statusTable72 = 72,   // 36, nine 32-bit values
    statusWord73 = 73,    // 4
    serviceVersion = 74,  // 4
    protocolVersion = 75, // 4
    secret = 76,          // 32, the loopback proof's key
    tunnelPort = 77,      // 2, 1024 to 65535
    tunnelValue = 78,     // 32
    tunnelStats = 79,     // 88, eleven 64-bit counters
};

enum class Mdns : std::uint8_t {
    serviceAdvertises = 0, // the service advertises the stream itself
    none = 1,              // the service has no mDNS: the plug-in advertises the public port
};

enum class Error : std::uint8_t {
    ok = 0,
    malformed = 1,
    unknownOp = 2,
    unknownKey = 3,
    keysOutOfOrder = 4,
    missingKey = 5,
    unexpectedKey = 6,
    wrongFieldSize = 7,
    invalidValue = 8,
    invalidId = 9,
    invalidName = 10,
    invalidPort = 11,
    invalidWifiPort = 12,
    invalidTxtRecord = 13,
    txtKeyNotAllowed = 14,
    txtValueTooLong = 15,
    txtValueNotPrintable = 16,
    txtRecordTooLong = 17,
    txtKeysOutOfOrder = 18,
    tooManyTxtKeys = 19,
    // The service's own refusals, only ever in failure replies.
    unsupportedProtocolVersion = 20,
    helloRequiredFirst = 21,
    tooManyClientRegistrations = 22,
    tooManyRegistrations = 23,
    idAlreadyRegistered = 24,
    unknownId = 25,
    loopbackPortAlreadyRegistered = 26,
    loopbackPortNotOwned = 27,
    noWifiPortAvailable = 28,
    internalError = 29,
};
inline constexpr std::uint8_t kLastError = 29;

// The service's refusal classes; nothing in the plug-in produces or reads one.
enum class Refusal : std::uint8_t {
    malformed = 0,
    rate = 1,
    clients = 2,
    registrations = 3,
    connections = 4,
    deputy = 5,
    lanport = 6,
    pipeauth = 7,
    proof = 8,
};

struct Request {
    Op op = Op::hello;
    std::uint32_t version = 0;
    std::uint32_t id = 0;
    std::uint16_t loopbackPort = 0;
    std::uint16_t wifiPort = 0;
    bool tunnel = false;
    std::uint8_t nameLength = 0;
    char name[kMaxNameBytes] = {}; // sanitised, not NUL-terminated
    bool hasTxt = false;           // a record was set or decoded, even an empty one
    std::uint16_t txtLength = 0;
    char txt[kMaxTxtBytes] = {};
};

struct Reply {
    Op op = Op::hello;
    bool ok = false;
    Error error = Error::ok;
    std::uint32_t protocolVersion = 0;
    std::uint32_t serviceVersion = 0;
    std::uint16_t wifiPort = 0;
    Mdns mdns = Mdns::serviceAdvertises;
    std::uint32_t statusWord68 = 0;
    std::uint32_t statusWord69 = 0;
    std::uint64_t statusCount70 = 0;
    std::uint64_t statusCount71 = 0;
    std::uint32_t statusTable72[9] = {};
    std::uint32_t statusWord73 = 0;
    bool tunnelStatsPresent = false;
    std::uint64_t tunnelStats[11] = {};
    std::uint8_t secret[32] = {};
    std::uint16_t tunnelPort = 0;
    std::uint8_t tunnelValue[32] = {};
};

// The whole frame (prefix included) for the request, or 0 when the request is
// not one that decodeRequest accepts or does not fit in `capacity`.
[[nodiscard]] std::size_t encodeRequest(const Request& request, std::uint8_t* buffer, std::size_t capacity);
// `payload` starts at the op byte. On failure the fields decoded so far stay.
[[nodiscard]] Error decodeRequest(const std::uint8_t* payload, std::size_t length, Request& request);

// The service's encoder: the frame for the reply, or 0.
[[nodiscard]] std::size_t encodeReply(const Reply& reply, std::uint8_t* buffer, std::size_t capacity);
// `payload` starts at the reply's op byte; `expectedOp` is the request's op.
[[nodiscard]] Error decodeReply(const std::uint8_t* payload, std::size_t length, Op expectedOp, Reply& reply);

// Checks a TXT record in wire form and writes it again, entry by entry, to
// `out` (400 bytes); `outLength` is 0 unless the record is valid.
[[nodiscard]] Error validateTxtRecord(const std::uint8_t* bytes, std::size_t length, char* out,
                                      std::uint16_t& outLength);

// Stores the sanitised name; 10 for null, 0 or over 1024 bytes, a NUL byte or
// malformed UTF-8.
[[nodiscard]] Error setRequestName(Request& request, const char* bytes, std::size_t length);
// Appends key=value to the request's TXT record, keys in increasing order, at
// most 8 entries; on refusal the record is unchanged.
[[nodiscard]] Error addRequestTxt(Request& request, const char* key, std::size_t keyLength, const char* value,
                                  std::size_t valueLength);

const char* errorText(Error error);
const char* refusalName(Refusal refusal);

// Cuts frames out of the bytes received on a pipe. The owner receives into
// space() (spaceLeft() bytes), then calls commit(n).
//
// next() gives 1 and the payload of the first complete frame, 0 while it is
// incomplete, or 2 when its length prefix is outside 1 to 4092. Result 2 is
// final: the pipe can never be read in step again, so the owner closes it;
// until wipe() the reader takes no more bytes (spaceLeft() is 0) and next()
// stays 2, so an owner that reads on cannot spin on the same bytes.
class FrameReader {
public:
    FrameReader() = default;
    ~FrameReader() { wipe(); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    std::uint8_t* space() { return buffer + filled; }
    std::size_t spaceLeft() const { return broken ? 0 : kMaxFrameBytes - filled; }
    std::size_t size() const { return filled; }

    void commit(std::size_t n);
    int next(const std::uint8_t*& data, std::size_t& length);
    // Removes the frame last handed out; nothing when none was.
    void consume();
    // Zeroes the whole buffer (frames carry secrets) and starts afresh.
    void wipe();

private:
    std::uint8_t buffer[kMaxFrameBytes] = {};
    std::size_t filled = 0;
    std::size_t handedOut = 0; // bytes of the frame last handed out, prefix included
    bool broken = false;
};

} // namespace sonvale::netsvc
