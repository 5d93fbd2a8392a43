// The check before the framework's XML parser reads the characters the
// parser reads: text it admits decodes, in the framework's own UTF-8
// decoder, to exactly the bytes it scanned. An overlong "<" (C0 BC) used to
// pass as an ordinary character and then nest in the parser.
#include "platform/XmlReader.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using XmlVerdict = sonvale::xml::Verdict;

constexpr std::size_t kAnySize = std::size_t(1) << 30;

XmlVerdict check(std::string_view text)
{
    return sonvale::xml::check(text, { 16, kAnySize, {} });
}

TEST(XmlCheck, OnlyWellFormedUtf8IsAdmitted)
{
    struct Row {
        const char* name;
        std::string text;
        XmlVerdict verdict;
    };
    const auto in = [](const std::string& bytes) { return "<a b=\"" + bytes + "\">" + bytes + "</a>"; };
    const Row rows[] = {
        { "overlong '<' in 2 bytes", "<a>\xC0\xBC" "b></a>", XmlVerdict::notUtf8 },
        { "overlong '<' in 3 bytes", "<a>\xE0\x80\xBC" "b></a>", XmlVerdict::notUtf8 },
        { "overlong '<' in 4 bytes", "<a>\xF0\x80\x80\xBC" "b></a>", XmlVerdict::notUtf8 },
        { "overlong '\"' ending an attribute", "<a b=\"\xC0\xA2><c>\"/>", XmlVerdict::notUtf8 },
        { "overlong '-->' ending a comment", "<!-- \xC0\xAD\xC0\xAD\xC0\xBE<c> -->", XmlVerdict::notUtf8 },
        { "C1: the largest 2-byte overlong", in("\xC1\xBF"), XmlVerdict::notUtf8 },
        { "E0 9F: the largest 3-byte overlong", in("\xE0\x9F\xBF"), XmlVerdict::notUtf8 },
        { "F0 8F: the largest 4-byte overlong", in("\xF0\x8F\xBF\xBF"), XmlVerdict::notUtf8 },
        { "the first surrogate", in("\xED\xA0\x80"), XmlVerdict::notUtf8 },
        { "the last surrogate", in("\xED\xBF\xBF"), XmlVerdict::notUtf8 },
        { "U+110000", in("\xF4\x90\x80\x80"), XmlVerdict::notUtf8 },
        { "F5", in("\xF5\x80\x80\x80"), XmlVerdict::notUtf8 },
        { "FF", in("\xFF"), XmlVerdict::notUtf8 },
        { "a stray continuation byte the decoder reads as '<'", "<a>\xBC" "b></a>", XmlVerdict::notUtf8 },
        { "a lead byte before ASCII", in("\xC3<"), XmlVerdict::notUtf8 },
        { "a 4-byte sequence cut at the end", "<a/>\xF0\x9F\x8E", XmlVerdict::notUtf8 },
        { "U+0080 and U+07FF", in("\xC2\x80\xDF\xBF"), XmlVerdict::ok },
        { "U+0800, U+D7FF, U+E000 and U+FFFF", in("\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"), XmlVerdict::ok },
        { "U+10000 and U+10FFFF", in("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"), XmlVerdict::ok },
        { "text in three scripts", in("Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xA7"), XmlVerdict::ok },
        // The reference's search stops at its run, and still sees it cut there.
        { "a reference cut by a tag", "<a>&am<b/>p;</a>", XmlVerdict::reference },
        { "a reference ending its run", "<a>&amp;<b c=\"&#x10FFFF;\"/>&lt;</a>", XmlVerdict::ok },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.text), row.verdict);
    }
}

// Elements of a parsed tree, and attributes in all and on one element.
struct Counted {
    std::size_t elements = 0, attributes = 0, mostOnOne = 0;
};

Counted countParsed(const juce::XmlElement& e)
{
    Counted c;
    if (e.isTextElement())
        return c;
    c.elements = 1;
    c.attributes = c.mostOnOne = static_cast<std::size_t>(e.getNumAttributes());
    for (auto* child : e.getChildIterator()) {
        const auto inner = countParsed(*child);
        c.elements += inner.elements;
        c.attributes += inner.attributes;
        c.mostOnOne = std::max(c.mostOnOne, inner.mostOnOne);
    }
    return c;
}

// The counts are of what the parser builds: markup inside values, comments
// and CDATA is no element, an end tag none either, and a CDATA section is a
// node of its own.
TEST(XmlCheck, CountsTheElementsAndAttributesTheParserBuilds)
{
    const sonvale::xml::Counts counts { 3, 4, 2 };
    struct Row {
        const char* name;
        const char* text;
        XmlVerdict verdict;
    };
    const Row rows[] = {
        { "three elements", "<a><b/><c></c></a>", XmlVerdict::ok },
        { "a fourth", "<a><b/><c></c><d/></a>", XmlVerdict::tooManyElements },
        { "a CDATA section counts", "<a><b/><![CDATA[x]]><![CDATA[y]]></a>", XmlVerdict::tooManyElements },
        { "markup in a value, a comment and CDATA does not",
          "<?x?><a v=\"<b/><b/><b/>\"><!-- <b/><b/><b/> --><![CDATA[<b/><b/><b/>]]></a>", XmlVerdict::ok },
        { "two attributes on each of two elements", "<a x='1' y='2'><b x=\"1\" y=\"2\"/></a>", XmlVerdict::ok },
        { "three on one", "<a x='1' y='2' z='3'/>", XmlVerdict::tooManyAttributes },
        { "five in all", "<a x='1' y='2'><b x='1' y='2'/><c x='1'/></a>", XmlVerdict::tooManyAttributes },
        { "a quoted '=' is no attribute", "<a x='y=\"1\" z=\"2\"' w = \"a='b'\"/>", XmlVerdict::ok },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto verdict = sonvale::xml::check(row.text, { 16, kAnySize, counts });
        EXPECT_EQ(verdict, row.verdict);
        if (verdict != XmlVerdict::ok)
            continue;
        const auto xml = juce::parseXML(row.text);
        ASSERT_NE(xml, nullptr);
        const auto parsed = countParsed(*xml);
        EXPECT_LE(parsed.elements, counts.elements);
        EXPECT_LE(parsed.attributes, counts.attributes);
        EXPECT_LE(parsed.mostOnOne, counts.attributesPerElement);
    }
}

// The framework's reading of `bytes` as one text: true when every character
// it decodes, written back by its own encoder, gives the same bytes, and is
// neither a surrogate nor above U+10FFFF. Its step over a character
// (operator++) must end where its read of it (getAndAdvance) does.
bool decodesToItself(const unsigned char* bytes, std::size_t size)
{
    const auto* begin = reinterpret_cast<const char*>(bytes);
    juce::CharPointer_UTF8 read(begin);
    while (read.getAddress() < begin + size) {
        juce::CharPointer_UTF8 step(read.getAddress());
        const char* at = read.getAddress();
        const auto c = static_cast<std::uint32_t>(read.getAndAdvance());
        ++step;
        if (step.getAddress() != read.getAddress() || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        char written[8] = {};
        juce::CharPointer_UTF8 out(written);
        out.write(static_cast<juce::juce_wchar>(c));
        const auto length = static_cast<std::size_t>(out.getAddress() - written);
        if (length != static_cast<std::size_t>(read.getAddress() - at) || std::memcmp(written, at, length) != 0)
            return false;
    }
    return read.getAddress() == begin + size;
}

// Every sequence of one to four bytes (four that start below F0 are runs of
// shorter ones, each covered): the check admits it exactly when the
// framework decodes it to itself.
TEST(XmlCheck, AdmitsExactlyWhatTheFrameworkDecodesToItself)
{
    int mismatches = 0;
    // Room for the decoder's look past a cut sequence: the bytes after it are 0.
    unsigned char buffer[8] = {};
    auto compare = [&](std::size_t size) {
        const bool admitted = check(std::string_view(reinterpret_cast<const char*>(buffer), size)) != XmlVerdict::notUtf8;
        if (admitted != decodesToItself(buffer, size) && ++mismatches <= 10)
            ADD_FAILURE() << "bytes " << juce::String::toHexString(buffer, static_cast<int>(size)) << ": check "
                          << (admitted ? "admits" : "refuses");
    };
    for (unsigned a = 0; a < 256; ++a) {
        buffer[0] = static_cast<unsigned char>(a);
        buffer[1] = buffer[2] = buffer[3] = 0;
        compare(1);
        for (unsigned b = 0; b < 256; ++b) {
            buffer[1] = static_cast<unsigned char>(b);
            buffer[2] = buffer[3] = 0;
            compare(2);
            for (unsigned c = 0; c < 256; ++c) {
                buffer[2] = static_cast<unsigned char>(c);
                buffer[3] = 0;
                compare(3);
                if (a < 0xF0)
                    continue;
                for (unsigned d = 0; d < 256; ++d) {
                    buffer[3] = static_cast<unsigned char>(d);
                    compare(4);
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
