/*
 * Builds a TXT record in a caller-owned buffer, one entry per appendTxtEntry call, each a length
 * byte followed by key=value. A call checks the key, then the value's length, then its bytes, then
 * the room left in the record, and returns the first rule broken. Only an accepted entry moves the
 * length forward; after a refusal both buffer and length must be as before. The tests do this
 * through a small fixture that fills its buffer with a known byte.
 */
#include "helper/TxtRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using sonvale::helper::appendTxtEntry;
using sonvale::helper::isAllowedTxtKey;
using sonvale::helper::kMaxTxtRecordBytes;
using sonvale::helper::TxtError;
using sonvale::helper::txtErrorText;

TEST(TxtRecord, AllowedKeys)
{
    // Keys match by exact case and full length. The last one has 6 bytes with a NUL at the end,
    // which a comparison stopping at the NUL would take for "codec".
    const struct {
        std::string key;
        bool allowed;
    } cases[] = {
        {"codec", true}, {"hasPin", true}, {"channels", true}, {"sessionId", true}, {"sampleRate", true},
        {"Codec", false}, {"CODEC", false}, {"haspin", false}, {"codex", false}, {"codec ", false},
        {"", false}, {"pin", false}, {"sampleRate2", false}, {std::string("codec\0", 6), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAllowedTxtKey(c.key.data(), c.key.size()), c.allowed) << c.key;
}

TEST(TxtRecord, ErrorTexts)
{
    // The two cast numbers match no named error and must still give a readable text.
    const struct {
        TxtError error;
        const char* text;
    } cases[] = {
        {TxtError::Ok, ""},
        {TxtError::KeyNotAllowed, "txt key not allowed"},
        {TxtError::ValueTooLong, "txt value too long"},
        {TxtError::ValueNotPrintable, "txt value not printable ASCII"},
        {TxtError::RecordTooLong, "txt record too long"},
        {static_cast<TxtError>(5), "txt invalid"},
        {static_cast<TxtError>(255), "txt invalid"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(txtErrorText(c.error), c.text) << static_cast<int>(c.error);
}

// A record being built, with the buffer and running length that appendTxtEntry works on.
struct Record {
    // The 8 spare bytes let a write just past the limit land in memory the test owns and can
    // inspect.
    char bytes[kMaxTxtRecordBytes + 8];
    std::size_t len = 0;

    Record() { std::memset(bytes, '#', sizeof bytes); }
    TxtError append(const std::string& key, const std::string& value)
    {
        // len is updated in place, so successive calls append one entry after another.
        return appendTxtEntry(key.data(), key.size(), value.data(), value.size(), bytes, len);
    }
    std::string text() const { return std::string(bytes, len); }
};

TEST(TxtRecord, EmptyValueWritesKeyAndEquals)
{
    Record r;
    ASSERT_EQ(r.append("codec", ""), TxtError::Ok);
    // One length byte, five for the key and one for the equals sign. The length byte says 6
    // because it does not count itself.
    EXPECT_EQ(r.len, 7u);
    EXPECT_EQ(r.text(), std::string("\x06" "codec="));
}

TEST(TxtRecord, EntriesFollowEachOtherInWireForm)
{
    Record r;
    ASSERT_EQ(r.append("codec", "opus"), TxtError::Ok);
    ASSERT_EQ(r.append("channels", "2"), TxtError::Ok);
    // Both entries are 10 bytes long: 5 + 1 + 4 and 8 + 1 + 1. The literals are split because \x0a
    // would otherwise take the following c as a hex digit.
    EXPECT_EQ(r.text(), std::string("\x0a" "codec=opus" "\x0a" "channels=2"));
}

TEST(TxtRecord, RefusalsInCheckOrderLeaveTheRecordAlone)
{
    const std::string v64(64, 'v');
    const std::string v65(65, 'v');
    // Two cases break two rules at once, and the expected error shows which check comes first. The
    // 64-byte value and the space and tilde sit on the accepted side of their limits.
    const struct {
        const char* what;
        std::string key;
        std::string value;
        TxtError expected;
    } cases[] = {
        {"capital key", "Codec", "opus", TxtError::KeyNotAllowed},
        {"key checked before value length", "bogus", v65, TxtError::KeyNotAllowed},
        {"65-byte value", "codec", v65, TxtError::ValueTooLong},
        {"length checked before bytes", "codec", std::string(65, '\x01'), TxtError::ValueTooLong},
        {"64-byte value", "codec", v64, TxtError::Ok},
        {"DEL", "codec", "op\x7fus", TxtError::ValueNotPrintable},
        {"unit separator", "codec", "\x1f", TxtError::ValueNotPrintable},
        {"byte 0x80", "codec", "\x80", TxtError::ValueNotPrintable},
        {"NUL", "codec", std::string(1, '\0'), TxtError::ValueNotPrintable},
        {"space and tilde are printable", "codec", " ~", TxtError::Ok},
    };
    for (const auto& c : cases) {
        Record r;
        // A first entry gives the refusals something to damage; on an empty record a changed
        // length or an overwritten start would be harder to tell.
        ASSERT_EQ(r.append("hasPin", "false"), TxtError::Ok);
        // Copies the whole buffer, not just the used part, so bytes written beyond len before a
        // refusal show up too.
        const std::string before(r.bytes, sizeof r.bytes);
        const std::size_t lenBefore = r.len;
        EXPECT_EQ(r.append(c.key, c.value), c.expected) << c.what;
        if (c.expected != TxtError::Ok) {
            EXPECT_EQ(r.len, lenBefore) << c.what;
            EXPECT_EQ(std::string(r.bytes, sizeof r.bytes), before) << c.what;
        }
    }
}

TEST(TxtRecord, RecordLimitIsFourHundredBytes)
{
    // Five entries of 9 + 64 + 2 = 75 bytes: 375. A "codec" entry of 25 bytes
    // fills it to exactly 400; one of 26 would make 401.
    for (const std::size_t valueLen : {18u, 19u}) {
        Record r;
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(r.append("sessionId", std::string(64, 's')), TxtError::Ok);
        ASSERT_EQ(r.len, 375u);
        const std::string before(r.bytes, sizeof r.bytes);
        // 1 + 5 + 1 + 18 = 25 bytes just fit; a 19-byte value needs 26.
        const TxtError e = r.append("codec", std::string(valueLen, 'c'));
        if (valueLen == 18) {
            EXPECT_EQ(e, TxtError::Ok);
            EXPECT_EQ(r.len, 400u);
            EXPECT_EQ(r.bytes[400], '#'); // nothing beyond the record
        } else {
            EXPECT_EQ(e, TxtError::RecordTooLong);
            EXPECT_EQ(r.len, 375u);
            EXPECT_EQ(std::string(r.bytes, sizeof r.bytes), before);
        }
    }
}

TEST(TxtRecord, NonPrintableReportedBeforeRecordTooLong)
{
    Record r;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(r.append("sessionId", std::string(64, 's')), TxtError::Ok);
    // This entry breaks two rules: its bytes are control characters, and 375 + 1 + 10 + 1 + 40 =
    // 427 exceeds 400. Its 40 bytes are within the value limit, so that check cannot answer first.
    EXPECT_EQ(r.append("sampleRate", std::string(40, '\x01')), TxtError::ValueNotPrintable);
}

} // namespace
