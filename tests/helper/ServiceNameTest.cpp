/*
 * Feeds raw bytes to sanitizeServiceName and checks the name it writes. Control characters and
 * invalid UTF-8 are dropped, outer ASCII spaces are trimmed, and the rest is cut to 63 bytes
 * without splitting a character. When nothing is left, the name is "Sonvale". All calls go through
 * one helper that also checks the bounds of the output buffer.
 */
#include "helper/ServiceName.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes the input's length from the string, so a NUL inside reaches the function, and builds the
// result from the returned length alone.
std::string sanitize(const std::string& in)
{
    // Poisoned so a byte written past the result would show.
    char out[sonvale::helper::kMaxServiceNameBytes + 1];
    std::memset(out, '#', sizeof out);
    const std::size_t n = sonvale::helper::sanitizeServiceName(in.data(), in.size(), out);
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, sonvale::helper::kMaxServiceNameBytes);
    // The last byte stays untouched even for a 63-byte name: the function writes no terminator, so
    // callers must use the length.
    EXPECT_EQ(out[sonvale::helper::kMaxServiceNameBytes], '#');
    return std::string(out, n);
}

TEST(ServiceName, Table)
{
    // These fillers place a character right at the limit. After 61 bytes a 3-byte character would
    // end at byte 64 and is dropped whole; after 60 it ends at 63 and fits.
    const std::string a61(61, 'a');
    const std::string a62(62, 'a');
    const std::string a63(63, 'a');
    // Some literals are split, as in "\xC2\x85" "b", because a hex escape would otherwise take the
    // b as another digit. The cases with spaces near byte 63 show that trimming also applies after
    // the cut.
    const struct {
        const char* what;
        std::string in;
        std::string expected;
    } cases[] = {
        {"empty", "", "Sonvale"},
        {"three spaces", "   ", "Sonvale"},
        {"only control bytes", "\x01\x02\x1f\x7f", "Sonvale"},
        {"only invalid bytes", "\xFF\xFE\x80", "Sonvale"},
        {"spaces and control bytes", " \t \n ", "Sonvale"},
        {"surrounding spaces", "  My Mix  ", "My Mix"},
        {"tab removed without replacement", "My\tMix", "MyMix"},
        {"trailing DEL", "Mix\x7f", "Mix"},
        {"NUL inside", std::string("Final\0Mix", 9), "FinalMix"},
        {"70 ASCII bytes", std::string(70, 'x'), std::string(63, 'x')},
        {"exactly 63", a63, a63},
        {"3-byte character would need bytes 62 to 64", a61 + "\xE2\x82\xAC" + "bcd", a61},
        {"3-byte character ends at byte 63", std::string(60, 'a') + "\xE2\x82\xAC" + "b", std::string(60, 'a') + "\xE2\x82\xAC"},
        {"nothing shorter after the one that did not fit", a62 + "\xC3\xA9" + "b", a62},
        {"63rd byte a space", a62 + " " + "bbb", a62},
        {"spaces at the cut", std::string(60, 'a') + "     b", std::string(60, 'a')},
        {"C1 in two bytes loses both", "a\xC2\x85" "b", "ab"},
        {"surrogate dropped", "a\xED\xA0\x80" "b", "ab"},
        {"overlong dropped", "a\xC0\x80" "b", "ab"},
        {"above U+10FFFF dropped", "a\xF4\x90\x80\x80" "b", "ab"},
        {"invalid lead keeps the ASCII after it", "x\xE2" "Ay", "xAy"},
        {"truncated sequence at the end", "Mix\xE2\x82", "Mix"},
        {"non-ASCII space stays", " \xC2\xA0Mix\xC2\xA0 ", "\xC2\xA0Mix\xC2\xA0"},
        {"emoji kept", "\xF0\x9F\x8E\xB5 Live", "\xF0\x9F\x8E\xB5 Live"},
        {"dropped bytes free room for later ones", std::string(10, '\x01') + a63, a63},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize(c.in), c.expected) << c.what;
}

TEST(ServiceName, ResultIsAlwaysValidUtf8WithinTheLimit)
{
    // Every 2-byte prefix of a name made of 3-byte characters.
    std::string name;
    for (int i = 0; i < 30; ++i)
        name += "\xE2\x82\xAC";
    // Most lengths end inside a character. A 62-byte prefix holds 20 whole ones, so 60 bytes
    // should come out; from 63 on, the limit allows 21.
    for (std::size_t len = 0; len <= name.size(); ++len) {
        const std::string out = sanitize(name.substr(0, len));
        // No whole character exists yet, so the fallback name is due. Its 7 bytes are no multiple
        // of 3, so the other branch would also catch a fallback given too early.
        if (len < 3)
            EXPECT_EQ(out, "Sonvale");
        else
            EXPECT_EQ(out.size() % 3, 0u) << len;
    }
}

} // namespace
