#include "platform/NestingCheck.h"

namespace sonvale::nesting {
namespace {

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix)
{
    return s.compare(at, prefix.size(), prefix) == 0;
}

// Where a start tag that begins at `at` ("<name") ends: just past its '>',
// or at a '<' that interrupts it (counted as opened: the parser may skip a
// comment there), or at the end of the text. `selfClosing` is set for "/>".
std::size_t startTagEnd(std::string_view s, std::size_t at, bool& selfClosing)
{
    selfClosing = false;
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            const auto close = s.find(c, i + 1);
            if (close == std::string_view::npos)
                return s.size();
            i = close;
        } else if (c == '<') {
            return i;
        } else if (c == '>') {
            selfClosing = s[i - 1] == '/' && i - 1 > at;
            return i + 1;
        }
    }
    return s.size();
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
        if (more == 0 || lead >= 0xF8 || s.size() - i < more)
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
    while ((i = s.find('<', i)) != std::string_view::npos) {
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
            i = startTagEnd(s, i, selfClosing);
            if (!selfClosing && ++depth > maxDepth)
                return XmlVerdict::tooDeep;
        }
    }
    return XmlVerdict::ok;
}

bool jsonWithin(std::string_view s, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character never ends the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

} // namespace sonvale::nesting
