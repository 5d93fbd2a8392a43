/*
 * Checks the IPC values and their binary form: round trips, the exact size and depth limits, and
 * the error given for each kind of malformed packet. Packets come either from encode or from small
 * helpers that write bytes by hand, and both kinds end in decode. The helpers spell out the
 * layout: a 14-byte header, then one value made of a type byte and its content, with lengths and
 * counts as 32-bit little-endian numbers. A change of format must therefore be made in these
 * helpers and in the fixed offsets of the tests as well.
 */
#include "platform/IpcCodec.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

using namespace sonvale::ipc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a dictionary with every value type and the awkward cases of each. Order matters to the
// callers: the round trip expects "op" first and the empty key last, and the hostile-bytes test
// cuts three bytes off the end, which must land inside the last int64.
Dictionary everyType()
{
    Dictionary inner;
    inner.set("deep", Value::string("x"));
    Dictionary d;
    d.set("op", Value::string("register"));
    // The explicit length keeps the NUL; built from the literal alone, the string would end after
    // "a".
    d.set("nul", Value::string(std::string("a\0b", 3)));
    d.set("empty", Value::string(""));
    d.set("i", Value::int64(std::numeric_limits<std::int64_t>::min()));
    d.set("u", Value::uint64(std::numeric_limits<std::uint64_t>::max()));
    d.set("t", Value::boolean(true));
    d.set("f", Value::boolean(false));
    // Minus zero equals plus zero under ==, so the round trip checks its sign bit separately.
    d.set("d", Value::float64(-0.0));
    // A NaN is unequal to itself under plain ==, so the round trip's comparison of bodies holds
    // only if Value compares floats in another way.
    d.set("nan", Value::float64(std::nan("")));
    d.set("inner", Value::dictionary(inner));
    d.set("data", Value::data({0, 255, 0}));
    d.set("", Value::int64(7)); // an empty key is a key
    return d;
}

// Little helpers to write hostile bytes by hand.
void u32(Bytes& b, std::uint32_t v)
{
    // Lowest byte first: 0x01020304 becomes 04 03 02 01.
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
Bytes header(std::uint8_t flags = 0)
{
    // Four bytes of magic, the format version, the flags and eight zero bytes: 4 + 1 + 1 + 8 = 14.
    Bytes b = {'S', 'V', 'I', 'P', 1, flags};
    for (int i = 0; i < 8; ++i)
        b.push_back(0);
    return b;
}
void key(Bytes& b, const std::string& k)
{
    // The length goes in front and no terminator follows, so a key can carry a NUL as far as the
    // decoder.
    u32(b, static_cast<std::uint32_t>(k.size()));
    b.insert(b.end(), k.begin(), k.end());
}
Bytes nested(int dictionaries)
{
    Bytes b = header();
    // Each dictionary is type 6 and an entry count: 1 for all but the innermost, which has 0.
    // nested(2) writes 6, count 1, key "k", 6, count 0.
    for (int i = 0; i < dictionaries; ++i) {
        b.push_back(6);
        u32(b, i + 1 < dictionaries ? 1 : 0);
        if (i + 1 < dictionaries)
            key(b, "k");
    }
    return b;
}

// The same shape as nested(), but as a Value, built from the inside out: nestedValue(3) wraps an
// empty dictionary twice. The result has at least one dictionary, even for 0.
Value nestedValue(int dictionaries)
{
    Value v = Value::dictionary({});
    for (int i = 1; i < dictionaries; ++i) {
        Dictionary d;
        d.set("k", std::move(v));
        v = Value::dictionary(std::move(d));
    }
    return v;
}

} // namespace

TEST(IpcValue, DictionaryKeepsInsertionOrderAndOneValuePerKey)
{
    Dictionary d;
    d.set("b", Value::int64(1));
    d.set("a", Value::int64(2));
    d.set("b", Value::int64(3)); // replaced in place
    // insert, unlike set, leaves an existing key alone: "a" still reads 2 below.
    EXPECT_FALSE(d.insert("a", Value::int64(4)));
    EXPECT_TRUE(d.insert("c", Value::int64(5)));
    std::vector<std::string> keys;
    for (const auto& e : d)
        keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(d.getInt64("b"), 3);
    EXPECT_EQ(d.getInt64("a"), 2);
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_EQ(d.size(), 2u);
}

TEST(IpcValue, TypedReadsTellNumberTypesApart)
{
    Dictionary d;
    d.set("s", Value::int64(1));
    d.set("u", Value::uint64(1));
    d.set("f", Value::float64(1));
    d.set("b", Value::boolean(true));
    EXPECT_EQ(d.getInt64("s"), 1);
    // No conversion takes place, although 1 would fit in either type; a caller must ask for the
    // type that was stored.
    EXPECT_FALSE(d.getInt64("u"));
    EXPECT_FALSE(d.getInt64("f"));
    EXPECT_FALSE(d.getInt64("b"));
    EXPECT_FALSE(d.getInt64("missing"));
    EXPECT_EQ(d.getUint64("u"), 1u);
    EXPECT_FALSE(d.getUint64("s"));
    EXPECT_EQ(d.getDouble("f"), 1.0);
    EXPECT_EQ(d.getBool("b"), true);
    // Strings and dictionaries are read through pointers, so a wrong type shows as nullptr.
    EXPECT_EQ(d.getString("s"), nullptr);
    EXPECT_EQ(d.getDictionary("s"), nullptr);
    EXPECT_EQ(std::string(typeName(d.find("u")->type())), "uint64");
}

TEST(IpcCodec, RoundTripKeepsEveryTypeOrderAndHeader)
{
    Message m;
    // Eight different bytes, so a lost or swapped byte in the id would show.
    m.id = 0x0102030405060708ull;
    m.wantsReply = true;
    m.body = Value::dictionary(everyType());
    auto bytes = encode(m);
    ASSERT_TRUE(bytes) << bytes.error().text;
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->id, m.id);
    EXPECT_TRUE(back->wantsReply);
    EXPECT_FALSE(back->isReply);
    EXPECT_TRUE(back->body == m.body);
    const auto* d = back->body.asDictionary();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->getString("nul")->size(), 3u); // NUL kept
    EXPECT_TRUE(std::signbit(*d->getDouble("d")));
    std::vector<std::string> keys;
    for (const auto& e : *d)
        keys.push_back(e.key);
    EXPECT_EQ(keys.front(), "op");
    EXPECT_EQ(keys.back(), "");

    // The form is canonical: encoding what was decoded gives the same bytes.
    EXPECT_EQ(*encode(*back), *bytes);

    // A body need not be a dictionary, and the reply flag travels separately from wantsReply.
    Message reply;
    reply.id = 9;
    reply.isReply = true;
    reply.body = Value::string("not a dictionary");
    auto r = decode(*encode(reply));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->isReply);
    EXPECT_FALSE(r->wantsReply);
    EXPECT_EQ(*r->body.asString(), "not a dictionary");
}

TEST(IpcCodec, SizeCapIsExactly16KiB)
{
    // Header 14 bytes, then a string: type 1 + length 4 + text.
    const std::size_t overhead = 14 + 1 + 4;
    Message m;
    // With a cap of 16384 the text is 16365 bytes, which with the 19 of overhead fills the packet
    // exactly.
    m.body = Value::string(std::string(kMaxMessageBytes - overhead, 'x'));
    auto fits = encode(m);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->size(), kMaxMessageBytes);
    EXPECT_TRUE(decode(*fits));

    m.body = Value::string(std::string(kMaxMessageBytes - overhead + 1, 'x'));
    auto over = encode(m);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EMSGSIZE);

    // These zeros have no valid magic either, so EMSGSIZE shows that the size is checked before
    // the content.
    Bytes big(kMaxMessageBytes + 1, 0);
    auto tooLong = decode(big);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code, EMSGSIZE);
}

// The most keys a packet can carry: every one arrives, in order, and a
// repeated last key is still caught.
TEST(IpcCodec, AFullPacketOfKeysDecodesInOrder)
{
    // 19 bytes of overhead plus 2045 * 8 = 16379; one more key would make 16387, over the cap of
    // 16384.
    constexpr int kKeys = 2045; // 8 bytes each: 4 of length, 2 of key, type, bool
    Dictionary d;
    // The two characters are the digits of i in base 90, moved up to printable ones, so no key
    // repeats: 0 is "!!" and 2044 is "7a".
    for (int i = 0; i < kKeys; ++i)
        d.set(std::string{static_cast<char>(33 + i / 90), static_cast<char>(33 + i % 90)}, Value::boolean(true));
    Message m;
    m.body = Value::dictionary(d);
    auto bytes = encode(m);
    ASSERT_TRUE(bytes);
    EXPECT_GT(bytes->size(), kMaxMessageBytes - 8);
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error().text;
    ASSERT_EQ(back->body.asDictionary()->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(back->body, m.body);

    // The last key made equal to the first.
    Bytes repeated = *bytes;
    // The last entry ends with two key bytes, the type and the bool, so its key starts 4 bytes
    // before the end.
    const std::size_t lastKey = repeated.size() - 4;
    repeated[lastKey] = '!';
    repeated[lastKey + 1] = '!';
    auto dup = decode(repeated);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text, "duplicate key");
}

TEST(IpcCodec, EncodeRefusesWhatCannotTravel)
{
    Dictionary d;
    // A NUL is allowed in a string value, as everyType() shows, but not in a key.
    d.set(std::string("a\0b", 3), Value::int64(1));
    Message m;
    m.body = Value::dictionary(d);
    auto r = encode(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EINVAL);

    // The limit is inclusive: kMaxDepth dictionaries pass and one more is refused.
    m.body = nestedValue(kMaxDepth);
    EXPECT_TRUE(encode(m));
    m.body = nestedValue(kMaxDepth + 1);
    EXPECT_FALSE(encode(m));
}

TEST(IpcCodec, DecodeRefusesHostileBytes)
{
    auto valid = *encode(Message{1, true, false, Value::dictionary(everyType())});
    // The exact error text is compared, so a row cannot pass because some other check happened to
    // refuse its bytes first.
    struct Row {
        const char* what;
        Bytes bytes;
        const char* text;
    };
    auto dupKeys = header();
    dupKeys.push_back(6);
    // Two bool entries (type 4) under one key with different values, so it is the key alone that
    // makes them duplicates.
    u32(dupKeys, 2);
    key(dupKeys, "op");
    dupKeys.insert(dupKeys.end(), {4, 1});
    key(dupKeys, "op");
    dupKeys.insert(dupKeys.end(), {4, 0});

    auto nulKey = header();
    nulKey.push_back(6);
    u32(nulKey, 1);
    key(nulKey, std::string("o\0p", 3));
    nulKey.insert(nulKey.end(), {4, 1});

    auto hugeCount = header();
    hugeCount.push_back(6);
    // Claims 4294967295 entries and supplies none. The error expected is about the count, not
    // "truncated", so the count must be weighed against the packet before entries are read.
    u32(hugeCount, 0xFFFFFFFF);

    auto hugeString = header();
    hugeString.push_back(1);
    // One byte of text behind a length of 4294967295. A bounds check that adds this to an offset
    // in 32 bits would wrap around and let it through.
    u32(hugeString, 0xFFFFFFFF);
    hugeString.push_back('x');

    auto badBool = header();
    badBool.insert(badBool.end(), {4, 2});

    auto badType = header();
    badType.push_back(0);

    auto badType8 = header();
    badType8.push_back(8);

    auto truncatedInt = header();
    // Type 2 is an int64, which needs eight bytes; three follow.
    truncatedInt.insert(truncatedInt.end(), {2, 1, 2, 3});

    auto trailing = valid;
    // The value before it is complete, so decode must also insist that the packet is used up.
    trailing.push_back(0);

    auto badMagic = valid;
    badMagic[0] = 'X';
    auto badFormat = valid;
    badFormat[4] = 2;
    auto badFlags = valid;
    badFlags[5] = 4;

    const Row rows[] = {
        {"empty", {}, "message shorter than its header"},
        {"header only", header(), "truncated"},
        {"short header", Bytes(valid.begin(), valid.begin() + 10), "message shorter than its header"},
        {"bad magic", badMagic, "bad magic"},
        {"unknown format", badFormat, "unknown format version"},
        {"unknown flag", badFlags, "unknown flags"},
        {"type 0", badType, "unknown value type"},
        {"type 8", badType8, "unknown value type"},
        {"bool 2", badBool, "bool not 0 or 1"},
        {"truncated int", truncatedInt, "truncated"},
        {"string longer than the packet", hugeString, "truncated"},
        {"entry count beyond the packet", hugeCount, "entry count beyond message"},
        {"duplicate key", dupKeys, "duplicate key"},
        {"key with NUL", nulKey, "key holds NUL"},
        {"trailing byte", trailing, "trailing bytes"},
        {"cut in the middle", Bytes(valid.begin(), valid.end() - 3), "truncated"},
        {"nested too deep", nested(kMaxDepth + 1), "nested too deep"},
    };
    for (const auto& row : rows) {
        auto r = decode(row.bytes);
        ASSERT_FALSE(r) << row.what;
        EXPECT_EQ(r.error().code, EBADMSG) << row.what;
        EXPECT_EQ(r.error().text, row.text) << row.what;
    }
    // The same bytes with one level less decode, so the row above fails for its depth alone.
    EXPECT_TRUE(decode(nested(kMaxDepth)));
}
