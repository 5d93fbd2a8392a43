// Encoder and decoder of daemon messages. The decoder reads bytes a hostile
// local process may have sent: every length is checked against what is left
// before anything is allocated, recursion is bounded by kMaxDepth, and a
// dictionary's keys are checked for duplicates as they arrive.
#include "platform/IpcCodec.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace sonvale::ipc {

namespace {

// These bytes open each message: encode writes them and decode refuses a mismatch in magic or
// format before it looks at the body.
constexpr std::uint8_t kMagic[4] = {'S', 'V', 'I', 'P'};
constexpr std::uint8_t kFormat = 1;
constexpr std::uint8_t kFlagWantsReply = 1u << 0;
constexpr std::uint8_t kFlagIsReply = 1u << 1;
// Magic 4, format 1, flags 1 and id 8 make 14 bytes, so the body starts at offset 14.
constexpr std::size_t kHeaderBytes = 4 + 1 + 1 + 8;

// Builds the encoding in `out` and records failures in flags instead of returning them. Once a
// flag is set the content of `out` is incomplete, so encode must look at all three before handing
// it on.
class Writer {
public:
    bool tooLong = false;
    bool badKey = false;
    bool tooDeep = false;
    std::vector<std::uint8_t> out;

    void bytes(const void* p, std::size_t n)
    {
        // A write that would pass the limit adds nothing at all, so `out` never grows beyond
        // kMaxMessageBytes. With 16380 bytes written, a u32 still fits exactly, while a u64 sets
        // tooLong.
        if (out.size() + n > kMaxMessageBytes) {
            tooLong = true;
            return;
        }
        auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
    void u8(std::uint8_t v) { bytes(&v, 1); }
    void u32(std::uint32_t v)
    {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 4);
    }
    void u64(std::uint64_t v)
    {
        std::uint8_t b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        bytes(b, 8);
    }
    void blob(const void* p, std::size_t n)
    {
        // Checked before the length is written: it keeps the cast to 32 bits lossless and the sum
        // in bytes() from wrapping around for a huge `n`.
        if (n > kMaxMessageBytes) {
            tooLong = true;
            return;
        }
        u32(static_cast<std::uint32_t>(n));
        bytes(p, n);
    }

    void value(const Value& v, int depth)
    {
        // A failure inside a nested dictionary unwinds through here: the outer loops may go on,
        // but each further value returns at once.
        if (tooLong || badKey || tooDeep)
            return;
        u8(static_cast<std::uint8_t>(v.type()));
        switch (v.type()) {
        case Type::string: {
            auto* s = v.asString();
            blob(s->data(), s->size());
            break;
        }
        case Type::int64: u64(static_cast<std::uint64_t>(*v.asInt64())); break;
        case Type::uint64: u64(*v.asUint64()); break;
        case Type::boolean: u8(*v.asBool() ? 1 : 0); break;
        case Type::float64: {
            const double d = *v.asDouble();
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            u64(bits);
            break;
        }
        case Type::data: {
            auto* d = v.asData();
            blob(d->data(), d->size());
            break;
        }
        case Type::dictionary: {
            // The body has depth 0, so dictionaries may sit at depths 0 to 7, eight in all. A
            // ninth sets tooDeep, while a plain value at depth 8 is still written.
            if (depth >= kMaxDepth) {
                tooDeep = true;
                return;
            }
            auto* dict = v.asDictionary();
            u32(static_cast<std::uint32_t>(dict->size()));
            for (const auto& e : *dict) {
                if (e.key.find('\0') != std::string::npos) {
                    badKey = true;
                    return;
                }
                blob(e.key.data(), e.key.size());
                value(e.value, depth + 1);
            }
            break;
        }
        }
    }
};

// Reads forward through the input with one cursor, `pos`, which take() alone moves. After a false
// return the out value is not to be used, and decode gives up on the whole message.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> b) : bytes(b) {}

    const char* failure = nullptr;

    std::size_t left() const { return bytes.size() - pos; }
    bool take(std::size_t n, const std::uint8_t*& p)
    {
        // Comparing with what is left, rather than adding `n` to `pos`, cannot overflow for any
        // length the sender claims.
        if (left() < n) {
            fail("truncated");
            return false;
        }
        p = bytes.data() + pos;
        pos += n;
        return true;
    }
    void fail(const char* why)
    {
        // The first reason is kept, so the error names the original cause and not a later
        // consequence.
        if (!failure)
            failure = why;
    }
    bool u8(std::uint8_t& v)
    {
        const std::uint8_t* p;
        if (!take(1, p))
            return false;
        v = *p;
        return true;
    }
    bool u32(std::uint32_t& v)
    {
        const std::uint8_t* p;
        if (!take(4, p))
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
        return true;
    }
    bool u64(std::uint64_t& v)
    {
        const std::uint8_t* p;
        if (!take(8, p))
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return true;
    }
    // The view points into the input and copies nothing, so it is valid only while the caller's
    // buffer lives. Values and keys that are kept are copied into strings or Data.
    bool blob(std::string_view& out)
    {
        std::uint32_t n;
        if (!u32(n))
            return false;
        const std::uint8_t* p;
        if (!take(n, p))
            return false;
        out = std::string_view(reinterpret_cast<const char*>(p), n);
        return true;
    }

    bool value(Value& out, int depth)
    {
        std::uint8_t tag;
        if (!u8(tag))
            return false;
        // There is no default case: a tag that matches no listed type drops out of the switch to
        // the "unknown value type" failure below.
        switch (static_cast<Type>(tag)) {
        case Type::string: {
            std::string_view s;
            if (!blob(s))
                return false;
            out = Value::string(std::string(s));
            return true;
        }
        case Type::int64: {
            std::uint64_t v;
            if (!u64(v))
                return false;
            out = Value::int64(static_cast<std::int64_t>(v));
            return true;
        }
        case Type::uint64: {
            std::uint64_t v;
            if (!u64(v))
                return false;
            out = Value::uint64(v);
            return true;
        }
        case Type::boolean: {
            std::uint8_t v;
            if (!u8(v))
                return false;
            if (v > 1) {
                fail("bool not 0 or 1");
                return false;
            }
            out = Value::boolean(v == 1);
            return true;
        }
        case Type::float64: {
            std::uint64_t bits;
            if (!u64(bits))
                return false;
            double d;
            std::memcpy(&d, &bits, sizeof d);
            out = Value::float64(d);
            return true;
        }
        case Type::data: {
            std::string_view s;
            if (!blob(s))
                return false;
            out = Value::data(Data(s.begin(), s.end()));
            return true;
        }
        case Type::dictionary: return dictionary(out, depth);
        }
        fail("unknown value type");
        return false;
    }

    bool dictionary(Value& out, int depth)
    {
        if (depth >= kMaxDepth) {
            fail("nested too deep");
            return false;
        }
        std::uint32_t count;
        if (!u32(count))
            return false;
        // Each entry takes at least a key length and a type byte.
        if (count > left() / 5) {
            fail("entry count beyond message");
            return false;
        }
        // The count is now bounded by the bytes present, so these reservations stay small. With 14
        // bytes left a count of 2 passes (14 / 5 = 2) and 3 is refused; a full-size message allows
        // at most 3273 entries.
        Dictionary dict;
        dict.reserve(count);
        // The set holds views into the input, not into the strings in `dict`, which may move. It
        // makes each duplicate check a hash lookup instead of a scan over all earlier entries.
        std::unordered_set<std::string_view> keys;
        keys.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string_view key;
            if (!blob(key))
                return false;
            if (key.find('\0') != std::string_view::npos) {
                fail("key holds NUL");
                return false;
            }
            if (!keys.insert(key).second) {
                fail("duplicate key");
                return false;
            }
            Value v;
            if (!value(v, depth + 1))
                return false;
            // The set has already shown the key to be new, so appendNew can skip the search that
            // insert would make. Entries keep the order they had in the message.
            dict.appendNew(std::string(key), std::move(v));
        }
        out = Value::dictionary(std::move(dict));
        return true;
    }

private:
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

} // namespace

Result<std::vector<std::uint8_t>> encode(const Message& message)
{
    Writer w;
    w.out.reserve(256);
    w.bytes(kMagic, sizeof kMagic);
    w.u8(kFormat);
    w.u8(static_cast<std::uint8_t>((message.wantsReply ? kFlagWantsReply : 0) |
                                   (message.isReply ? kFlagIsReply : 0)));
    w.u64(message.id);
    w.value(message.body, 0);
    // More than one flag can be set, for example when an entry after an overlong one has a NUL in
    // its key. The order of these tests decides which error is reported.
    if (w.badKey)
        return Error{EINVAL, "dictionary key holds NUL"};
    if (w.tooDeep)
        return Error{EINVAL, "dictionaries nested too deep"};
    if (w.tooLong)
        return Error{EMSGSIZE, "message longer than 16384 bytes"};
    // `out` is a member of `w`, not a local variable, so without the move the whole buffer would
    // be copied.
    return std::move(w.out);
}

Result<Message> decode(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > kMaxMessageBytes)
        return Error{EMSGSIZE, "message longer than 16384 bytes"};
    // From here on the magic, format and flags can be read by fixed index without further length
    // checks.
    if (bytes.size() < kHeaderBytes)
        return Error{EBADMSG, "message shorter than its header"};
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return Error{EBADMSG, "bad magic"};
    if (bytes[4] != kFormat)
        return Error{EBADMSG, "unknown format version"};
    const std::uint8_t flags = bytes[5];
    // The known flags cover the values 0 to 3. A flags byte of 4 leaves 4 after masking, so the
    // message is refused and the bit is not silently dropped.
    if (flags & ~(kFlagWantsReply | kFlagIsReply))
        return Error{EBADMSG, "unknown flags"};

    // Six bytes are magic, format and flags; the reader starts at the id.
    Reader r(bytes.subspan(6));
    Message m;
    m.wantsReply = flags & kFlagWantsReply;
    m.isReply = flags & kFlagIsReply;
    // The id must be read first, which the left-to-right order of || ensures. Any value type is
    // accepted as the body, so callers that need a dictionary must check for it.
    if (!r.u64(m.id) || !r.value(m.body, 0))
        return Error{EBADMSG, r.failure ? r.failure : "malformed"};
    if (r.left() != 0)
        return Error{EBADMSG, "trailing bytes"};
    return m;
}

} // namespace sonvale::ipc
