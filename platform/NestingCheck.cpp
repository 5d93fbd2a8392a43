#include "platform/NestingCheck.h"

#include <algorithm>

namespace sonvale::nesting {
namespace {

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix)
{
    return s.compare(at, prefix.size(), prefix) == 0;
}

bool isSpace(char c)
{
    return c == ' ' || (c >= 9 && c <= 13);
}

bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
        || c == ':' || c == '.';
}

// The start tag at `at` ("<") read as the parser reads one: a name, then
// name="value" or name='value' pairs, then ">" or "/>", with ASCII white
// space between. Returns the index just past it (`selfClosing` set for
// "/>"), or npos for anything else: the parser stops inside a tag it cannot
// read and takes the rest of it for content, where it finds other elements
// than a scan could. `attributes` counts the pairs.
std::size_t startTagEnd(std::string_view s, std::size_t at, bool& selfClosing, std::size_t& attributes)
{
    constexpr auto npos = std::string_view::npos;
    std::size_t i = at + 1;
    auto skipSpace = [&] {
        while (i < s.size() && isSpace(s[i]))
            ++i;
    };
    auto skipName = [&] {
        const std::size_t from = i;
        while (i < s.size() && isNameChar(s[i]))
            ++i;
        return i > from;
    };
    skipSpace(); // the parser allows a gap after '<'
    if (!skipName())
        return npos;
    for (;;) {
        skipSpace();
        if (i >= s.size())
            return npos;
        if (s[i] == '>' || (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '>')) {
            selfClosing = s[i] == '/';
            return i + (selfClosing ? 2 : 1);
        }
        if (!skipName())
            return npos;
        skipSpace();
        if (i >= s.size() || s[i] != '=')
            return npos;
        ++i;
        skipSpace();
        if (i >= s.size() || (s[i] != '"' && s[i] != '\''))
            return npos;
        const auto close = s.find(s[i], i + 1);
        if (close == npos)
            return npos;
        i = close + 1;
        ++attributes;
    }
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower)
{
    if (text.size() < lower.size())
        return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i])
            return false;
    }
    return true;
}

// A reference the parser reads up to its ';' and no further: one of the five
// names, or a code point by number. `r` follows the '&'. (The parser reads a
// malformed one past a closing quote, a '<' or the next ';' anywhere, and
// then sees other elements than the scan.)
bool wellFormedReference(std::string_view r)
{
    for (const std::string_view name : { "amp;", "quot;", "apos;", "lt;", "gt;" })
        if (equalsIgnoringCase(r, name))
            return true;
    if (r.empty() || r[0] != '#')
        return false;
    const bool hex = r.size() > 1 && (r[1] == 'x' || r[1] == 'X');
    std::size_t p = hex ? 2 : 1;
    std::size_t digits = 0;
    unsigned long code = 0;
    for (; p < r.size() && r[p] != ';'; ++p) {
        const char c = r[p];
        int d = c >= '0' && c <= '9' ? c - '0' : -1;
        if (hex && d < 0)
            d = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0 || ++digits > 7)
            return false;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    return p < r.size() && digits > 0 && code <= 0x10FFFF;
}

// Every '&' in s[from, to) starts a well-formed reference that ends there too.
// Looks no further than `to`: a search on to the end of the text for each
// run made the whole scan grow with the square of a text without '&'.
bool referencesWellFormed(std::string_view s, std::size_t from, std::size_t to)
{
    const std::string_view run = s.substr(0, std::min(to, s.size()));
    for (auto at = run.find('&', from); at != std::string_view::npos; at = run.find('&', at + 1))
        if (!wellFormedReference(run.substr(at + 1)))
            return false;
    return true;
}

// Well-formed UTF-8 (RFC 3629): no overlong form, no surrogate, nothing
// above U+10FFFF, no stray continuation byte, no sequence cut short. The
// parser's decoder reads an overlong C0 BC as '<' and a stray BC as '<' too,
// and steps over the bytes a lead byte announces without looking at them;
// only on well-formed text does it read the characters this scan reads.
bool wellFormedUtf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    auto continuation = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return at < n && p[at] >= lo && p[at] <= hi;
    };
    for (std::size_t i = 0; i < n;) {
        const unsigned char lead = p[i];
        if (lead < 0x80) {
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            if (!continuation(i + 1))
                return false;
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // E0: no overlong form below U+0800; ED: no surrogate.
            const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2))
                return false;
            i += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            // F0: no overlong form below U+10000; F4: nothing above U+10FFFF
            // (a save would write it as a reference no read accepts).
            const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
            if (!continuation(i + 1, lo, hi) || !continuation(i + 2) || !continuation(i + 3))
                return false;
            i += 4;
        } else {
            return false; // a stray continuation byte, C0, C1 or F5 to FF
        }
    }
    return true;
}

} // namespace

XmlVerdict checkXml(std::string_view s, int maxDepth, std::size_t maxBytes, XmlCounts counts)
{
    if (s.size() > maxBytes)
        return XmlVerdict::tooLarge;
    if (!wellFormedUtf8(s))
        return XmlVerdict::notUtf8;
    int depth = 0;
    std::size_t elements = 0;
    std::size_t attributesInAll = 0;
    std::size_t i = 0;
    // Skips past `terminator` searched from `from`; false at the end of the text.
    auto skipPast = [&](std::size_t from, std::string_view terminator) {
        const auto end = s.find(terminator, from);
        i = end == std::string_view::npos ? s.size() : end + terminator.size();
        return end != std::string_view::npos;
    };
    for (;;) {
        // Text up to the next markup.
        const std::size_t text = i;
        i = s.find('<', i);
        if (!referencesWellFormed(s, text, i))
            return XmlVerdict::reference;
        if (i == std::string_view::npos)
            break;
        if (startsWith(s, i, "<!--")) {
            skipPast(i + 4, "-->");
        } else if (startsWith(s, i, "<![CDATA[")) {
            if (++elements > counts.elements)
                return XmlVerdict::tooManyElements;
            skipPast(i + 9, "]]>");
        } else if (startsWith(s, i, "<!")) {
            return XmlVerdict::declaration;
        } else if (startsWith(s, i, "<?")) {
            if (depth > 0)
                return XmlVerdict::instruction;
            skipPast(i + 2, "?>");
        } else if (startsWith(s, i, "</")) {
            if (skipPast(i + 2, ">") && depth > 0)
                --depth;
        } else {
            bool selfClosing = false;
            std::size_t attributes = 0;
            const std::size_t start = i;
            i = startTagEnd(s, i, selfClosing, attributes);
            if (i == std::string_view::npos)
                return XmlVerdict::malformedTag;
            if (++elements > counts.elements)
                return XmlVerdict::tooManyElements;
            attributesInAll += attributes;
            if (attributes > counts.attributesPerElement || attributesInAll > counts.attributes)
                return XmlVerdict::tooManyAttributes;
            if (!referencesWellFormed(s, start, i))
                return XmlVerdict::reference;
            if (!selfClosing && ++depth > maxDepth)
                return XmlVerdict::tooDeep;
        }
    }
    return XmlVerdict::ok;
}

} // namespace sonvale::nesting
