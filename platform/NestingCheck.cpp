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
// than a scan could.
std::size_t startTagEnd(std::string_view s, std::size_t at, bool& selfClosing)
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
bool referencesWellFormed(std::string_view s, std::size_t from, std::size_t to)
{
    to = std::min(to, s.size());
    for (auto at = s.find('&', from); at < to; at = s.find('&', at + 1))
        if (!wellFormedReference(s.substr(at + 1, to - at - 1)))
            return false;
    return true;
}

// Every lead byte is followed by the continuation bytes it announces, and no
// continuation byte stands alone.
bool utf8Complete(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i++]);
        if (lead < 0x80)
            continue;
        std::size_t more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
        // Nothing above U+10FFFF either: a save would write it as a reference
        // no read accepts.
        if (more == 0 || lead > 0xF4 || s.size() - i < more
            || (lead == 0xF4 && static_cast<unsigned char>(s[i]) > 0x8F))
            return false;
        for (; more > 0; --more, ++i)
            if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
                return false;
    }
    return true;
}

} // namespace

XmlVerdict checkXml(std::string_view s, int maxDepth, std::size_t maxBytes)
{
    if (s.size() > maxBytes)
        return XmlVerdict::tooLarge;
    if (!utf8Complete(s))
        return XmlVerdict::notUtf8;
    int depth = 0;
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
            const std::size_t start = i;
            i = startTagEnd(s, i, selfClosing);
            if (i == std::string_view::npos)
                return XmlVerdict::malformedTag;
            if (!referencesWellFormed(s, start, i))
                return XmlVerdict::reference;
            if (!selfClosing && ++depth > maxDepth)
                return XmlVerdict::tooDeep;
        }
    }
    return XmlVerdict::ok;
}

} // namespace sonvale::nesting
