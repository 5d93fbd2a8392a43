/*
 * Checks two UTF-8 functions: one gives the length of the character at a position, or 0 when none
 * is valid there, and the other judges a whole buffer. Both refuse C1 controls although these are
 * well-formed UTF-8, yet accept NUL, tab and DEL. Dropping ASCII control bytes is therefore left
 * to the callers that need it.
 */
#include "helper/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using sonvale::helper::isValidUtf8;
using sonvale::helper::utf8SeqLen;

// One position in one buffer. An expected length of 0 means no valid character starts there.
struct SeqCase {
    const char* what;
    std::string bytes;
    std::size_t pos;
    std::size_t expected;
};

TEST(Utf8, SequenceLength)
{
    // Most cases sit in pairs around a boundary. E0 9F BF would decode to U+07FF, which fits in
    // two bytes, so it is overlong, while E0 A0 80 is U+0800 and needs three. Likewise F4 8F BF BF
    // is U+10FFFF, the last code point, and F4 90 80 80 would be the one after it.
    const SeqCase cases[] = {
        {"ASCII letter", "A", 0, 1},
        {"NUL is one byte", std::string(1, '\0'), 0, 1},
        {"tab", "\t", 0, 1},
        {"DEL", "\x7f", 0, 1},
        {"U+00A0, first after C1", "\xC2\xA0", 0, 2},
        {"U+0080 is C1", "\xC2\x80", 0, 0},
        {"U+0085 is C1", "\xC2\x85", 0, 0},
        {"U+009F is C1", "\xC2\x9F", 0, 0},
        {"overlong 2-byte NUL", "\xC0\x80", 0, 0},
        {"overlong 2-byte", "\xC1\xBF", 0, 0},
        {"U+07FF", "\xDF\xBF", 0, 2},
        {"overlong 3-byte", "\xE0\x9F\xBF", 0, 0},
        {"U+0800", "\xE0\xA0\x80", 0, 3},
        {"euro sign", "\xE2\x82\xAC", 0, 3},
        {"U+D7FF below surrogates", "\xED\x9F\xBF", 0, 3},
        {"surrogate U+D800", "\xED\xA0\x80", 0, 0},
        {"surrogate U+DFFF", "\xED\xBF\xBF", 0, 0},
        {"U+E000 above surrogates", "\xEE\x80\x80", 0, 3},
        {"overlong 4-byte", "\xF0\x8F\xBF\xBF", 0, 0},
        {"U+1F3B5", "\xF0\x9F\x8E\xB5", 0, 4},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, 4},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"lead F7", "\xF7\xBF\xBF\xBF", 0, 0},
        {"lead F8", "\xF8\x88\x80\x80\x80", 0, 0},
        {"lead FF", "\xFF", 0, 0},
        {"lone continuation", "\x80", 0, 0},
        {"3-byte lead then ASCII", "\xE2\x41\x41", 0, 0},
        {"runs past the length", "\xE2\x82", 0, 0},
        {"4-byte runs past the length", "\xF0\x9F\x8E", 0, 0},
        {"position in the middle", "ab\xE2\x82\xAC", 2, 3},
        {"position on a continuation byte", "\xE2\x82\xAC", 1, 0},
        {"position at the end", "ab", 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8SeqLen(c.bytes.data(), c.bytes.size(), c.pos), c.expected) << c.what;
}

TEST(Utf8, SequenceMustFitTheGivenLengthNotTheString)
{
    const std::string euro = "\xE2\x82\xAC";
    // The third byte is there in memory, but the stated length of 2 excludes it, so the function
    // must go by the length it is given.
    EXPECT_EQ(utf8SeqLen(euro.data(), 2, 0), 0u);
    EXPECT_EQ(utf8SeqLen(euro.data(), 3, 0), 3u);
}

TEST(Utf8, WholeBuffer)
{
    // One bad sequence anywhere fails the whole buffer, even after valid text as in "abc" followed
    // by two bytes of a 3-byte character. An empty buffer has none and is valid.
    const struct {
        const char* what;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"NUL", std::string(1, '\0'), true},
        {"tab", "\t", true},
        {"DEL", "\x7f", true},
        {"mixed text", "Mix \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true},
        {"C1 U+0085", "a\xC2\x85", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"overlong", "\xC0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"truncated at the end", "abc\xE2\x82", false},
        {"invalid lead before ASCII", "\xE2\x41", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << c.what;
}

} // namespace
