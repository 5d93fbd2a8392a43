// Our XML reader against the framework's parser, which it replaces for
// saved states and settings files: what it admits decodes, in the
// framework's own UTF-8 decoder, to exactly the bytes it scanned (an
// overlong "<" (C0 BC) used to pass as an ordinary character and then nest
// in the parser), and it builds the tree that parser builds, so files and
// projects written before keep their meaning.
#include "platform/XmlReader.h"
#include "tests/fuzz/XmlTrees.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using XmlVerdict = sonvale::xml::Verdict;
using sonvale::xml::Element;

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

std::string readsAsTheFrameworkDoes(const std::string& text)
{
    return xmlReadsAsTheFrameworkDoes(text, { 16, kAnySize, {} });
}

TEST(XmlReader, BuildsTheTreeTheFrameworksParserBuilds)
{
    struct Row {
        const char* name;
        std::string text;
        bool hasRoot;
    };
    using namespace std::string_literals;
    const Row rows[] = {
        { "header, comment and one element", "<?xml version=\"1.0\"?>\n<!-- c --><a b='1' c=\"2\"/>", true },
        { "the five names in any case, and numbers", "<a>&AMP;&Lt;&quot;&apos;&gT;&#65;&#x42;&#X43;&#x10FFFF;</a>", true },
        { "references in an attribute", "<a v=\"&amp;&#9;&#x10FFFF;&#0;x&QUOT;\" w='&apos;'/>", true },
        { "a surrogate by number is kept", "<a v=\"&#xD800;&#57343;\">&#xDBFF;</a>", true },
        { "line ends in text become LF, in an attribute stay", "<a v=\"1\r\n2\r3\">x\r\ny\rz\r&#10;\r<!---->\n</a>", true },
        { "a CR by number stays", "<a>&#13;&#10;x</a>", true },
        { "white space alone is no text", "<a> \n\t<b/> \r\n<c/>&#32;&#9;<d/> <!-- c --> </a>", true },
        { "other spaces are text", "<a>&#12288;<b/>\xc2\xa0</a>", true },
        { "CDATA is a node of its own, even empty", "<a><![CDATA[]]><![CDATA[ <x> &amp; ]]>t<![CDATA[\r\n]]> </a>", true },
        { "a comment inside text joins it", "<a> x <!-- c --> y <!----> z</a>", true },
        { "text between elements", "<a>1<b/>2<c>3</c>4</a>", true },
        { "an end tag closes whatever it names", "<a><b></a></b>x</a>", true },
        { "an end tag without its '>' closes every element", "<a><b><c>t</b", true },
        { "nothing after the root is read", "<a/>junk<b><![CDATA[", true },
        { "instructions before and after the root", "<?p x?><?q?><a/><?r?>", true },
        { "repeated attributes are all kept", "<a x=\"1\" x=\"2\" y='3' x='4'/>", true },
        { "a gap after '<' and around '='", "< a x = \"1\"\n\ty\t=\t'2'/>", true },
        { "names with digits, dots, colons and dashes", "<1a 2b='x' c.d:e-f_g='y'><h.i/></1a>", true },
        { "markup characters inside values", "<a v=\"<b>'</b>\" w='\"&lt;'/>", true },
        { "names compared as written", "<a></A><b/>", true },
        { "UTF-8 text and attributes", "<a v=\"Caf\xc3\xa9 \xf0\x9f\x8e\xa7\">\xe6\x97\xa5\xe6\x9c\xac</a>", true },
        { "NULs at the end", "<a>x</a>\0\0"s, true },
        { "text before the root", "x<a/>", false },
        { "a reference before the root, even white space", "&#32;<a/>", false },
        { "a byte order mark before the root", "\xef\xbb\xbf<a/>", false },
        { "CDATA before the root", "<![CDATA[x]]><a/>", false },
        { "an end tag before the root", "</x><a/>", false },
        { "a root left open", "<a><b/>", false },
        { "an element left open", "<a><b>", false },
        { "a comment left open inside the root", "<a><!-- x", false },
        { "a comment left open before the root", "<!-- x", false },
        { "CDATA left open inside the root", "<a><![CDATA[x", false },
        { "an instruction left open before the root", "<?xml version='1.0'", false },
        { "nothing at all", "", false },
        { "white space and comments alone", " \n<!-- c -->\t", false },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(check(row.text), XmlVerdict::ok);
        EXPECT_EQ(readsAsTheFrameworkDoes(row.text), "");
        EXPECT_EQ(sonvale::xml::read(row.text, { 16, kAnySize, {} }).root.has_value(), row.hasRoot);
    }
}

// A text with anything after a NUL was cut short: the framework's parser
// read up to the NUL in ways of its own (a quoted value cut there became an
// empty value, and the element was built). Such a text is checked as a
// whole and never built.
TEST(XmlReader, BuildsNothingFromATextCutByANul)
{
    using namespace std::string_literals;
    const std::string texts[] = { "<a>x</a>\0 junk"s, "<a>x\0</a>"s, "<a b=\"\0c\"/>"s, "<a/>\0\0<b/>"s };
    for (const auto& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto document = sonvale::xml::read(text, { 16, kAnySize, {} });
        EXPECT_EQ(document.verdict, XmlVerdict::ok);
        EXPECT_FALSE(document.root.has_value());
    }
    EXPECT_EQ(sonvale::xml::read("<a>\0<b"s, { 16, kAnySize, {} }).verdict, XmlVerdict::malformedTag);
}

// Random texts of markup, references and text: whatever the check admits,
// the reader builds as the framework's parser does; and what it refuses it
// refuses with the verdict the check gives.
TEST(XmlReader, AgreesWithTheFrameworkOnRandomAdmittedTexts)
{
    const std::vector<std::string> tokens = { "<a", "<b", "<A", " x='1'", " x=\"2\"", " y=\"&amp;&#9;\"", " z='&lt;&#xD800;'",
        ">", "/>", "</a>", "</b>", "</", "t", " ", "\n", "\r\n", "\r", "&#9;", "&lt;", "&AMP;", "&#x10FFFF;", "&#0;",
        "&#32;", "&#13;", "<!--c-->", "<!--", "-->", "<![CDATA[d\r\n]]>", "<![CDATA[", "]]>", "<?p?>", "\xc3\xa9",
        "\xe3\x80\x80", std::string(1, '\0'), "&", "'", "\"", "=" };
    std::mt19937 random(20261218);
    std::size_t compared = 0, withRoot = 0;
    for (int n = 0; n < 200000; ++n) {
        // Half of them inside a root, so that many read whole.
        const bool wrapped = random() % 2 == 0;
        std::string text = wrapped ? "<r>" : "";
        const int count = 1 + static_cast<int>(random() % 24);
        for (int i = 0; i < count; ++i)
            text += tokens[random() % tokens.size()];
        if (wrapped)
            text += "</r>";
        const auto verdict = check(text);
        const auto document = sonvale::xml::read(text, { 16, kAnySize, {} });
        ASSERT_EQ(document.verdict, verdict) << text;
        if (verdict != XmlVerdict::ok) {
            ASSERT_FALSE(document.root.has_value());
            continue;
        }
        // Cut by a NUL: never built (BuildsNothingFromATextCutByANul).
        const auto nul = text.find('\0');
        if (nul != std::string::npos && text.find_first_not_of('\0', nul) != std::string::npos) {
            ASSERT_FALSE(document.root.has_value());
            continue;
        }
        ++compared;
        withRoot += document.root.has_value();
        ASSERT_EQ(readsAsTheFrameworkDoes(text), "") << text;
    }
    // The generator reaches both sides of the comparison.
    EXPECT_GT(compared, 10000u);
    EXPECT_GT(withRoot, 1000u);
}

// Offsets of each element in the text it was read from, for a save that
// keeps what it did not change as it was written.
TEST(XmlReader, PlacesEachElementInItsText)
{
    const std::string text = "<?xml?>\n<r a='1'>\n  <v n=\"x\"/>\n  <v n=\"y\">t</v ><w></x></r>";
    const auto document = sonvale::xml::read(text, { 16, kAnySize, {} });
    ASSERT_TRUE(document.root);
    const auto& r = *document.root;
    const auto span = [&](const Element& e) {
        return text.substr(e.begin, e.end - e.begin) + "|" + text.substr(e.contentBegin, e.contentEnd - e.contentBegin);
    };
    EXPECT_EQ(span(r), "<r a='1'>\n  <v n=\"x\"/>\n  <v n=\"y\">t</v ><w></x></r>|\n  <v n=\"x\"/>\n  <v n=\"y\">t</v ><w></x>");
    ASSERT_EQ(r.children.size(), 3u);
    auto child = r.children.begin();
    EXPECT_EQ(span(*child++), "<v n=\"x\"/>|");
    EXPECT_EQ(span(*child++), "<v n=\"y\">t</v >|t");
    // An end tag closes the open element whatever it names.
    EXPECT_EQ(span(*child++), "<w></x>|");
    std::string backwards;
    for (auto c = r.children.rbegin(); c != r.children.rend(); ++c)
        backwards += std::string((*c).name) + std::to_string((*c).attributes.size()) + ",";
    EXPECT_EQ(backwards, "w0,v1,v1,");

    // An end tag without its '>' ends every open element where it starts.
    const std::string cut = "<r><v/><w></w";
    const auto cutDocument = sonvale::xml::read(cut, { 16, kAnySize, {} });
    ASSERT_TRUE(cutDocument.root);
    EXPECT_EQ(cutDocument.root->contentEnd, cut.size() - 3);
    EXPECT_EQ(cutDocument.root->end, cut.size() - 3);

    // Which elements close themselves, and which such an end tag closes:
    // "<r></r" stands where "<r/>" would.
    struct Row {
        const char* text;
        std::string closing; // for the root and each child element: '/' closes itself, 'c' cut, '>' an end tag
    };
    const Row rows[] = {
        { "<r/>", "/" },
        { "<r></r>", ">" },
        { "<r></r", "c" },
        { "<r><v/><w></w", "c/c" },
        { "<r><v/><w></w></r", "c/>" },
        { "<r><v></v><w/></r", "c>/" },
        { "<r><v><x/></v", "cc" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto document = sonvale::xml::read(row.text, { 16, kAnySize, {} });
        ASSERT_TRUE(document.root);
        const auto closing = [](const Element& e) { return e.closesItself() ? '/' : e.cut ? 'c' : '>'; };
        std::string seen(1, closing(*document.root));
        for (const auto& child : document.root->children)
            seen += closing(child);
        EXPECT_EQ(seen, row.closing);
    }
}

// Values the framework took seconds or minutes over (it copied the value
// read so far for each reference) read whole, each reference decoded.
TEST(XmlReader, LongRunsOfReferencesReadWhole)
{
    struct Row {
        const char* name;
        std::string reference;
        std::string decoded;
        bool inAttribute;
    };
    const Row rows[] = {
        { "&amp; in an attribute", "&amp;", "&", true },
        { "&#9; in an attribute", "&#9;", "\t", true },
        { "&#x10FFFF; in an attribute", "&#x10FFFF;", "\xf4\x8f\xbf\xbf", true },
        { "&lt; in text", "&lt;", "<", false },
    };
    constexpr std::size_t kCount = 1 << 20;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string body;
        body.reserve(row.reference.size() * kCount);
        for (std::size_t i = 0; i < kCount; ++i)
            body += row.reference;
        const std::string text = row.inAttribute ? "<a later=\"" + body + "\"/>" : "<a>" + body + "</a>";
        const auto document = sonvale::xml::read(text, { 16, kAnySize, {} });
        ASSERT_TRUE(document.root);
        ASSERT_EQ(row.inAttribute ? document.root->attributes.size() : document.root->children.size(), 1u);
        const std::string_view value = row.inAttribute ? document.root->attributes[0].value
                                                       : document.root->children.front().text;
        std::string expected;
        for (std::size_t i = 0; i < kCount; ++i)
            expected += row.decoded;
        EXPECT_TRUE(value == expected);
    }
}

} // namespace

