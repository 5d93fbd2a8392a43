#include "plugin/SavedStateCheck.h"

#include <algorithm>
#include <cstdint>

namespace sonvale::savedstate {

static_assert(kMaxDepth == 8 && kMaxXmlBytes == 4u << 20, "the log texts below name both bounds");

namespace {

constexpr std::uint32_t kMagic = 0x21324356; // "VC2!"

std::uint32_t littleEndian32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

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

} // namespace

Verdict checkXml(std::string_view s)
{
    if (s.size() > kMaxXmlBytes)
        return Verdict::tooLarge;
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
            return Verdict::declaration;
        } else if (startsWith(s, i, "<?")) {
            skipPast(i + 2, "?>");
        } else if (startsWith(s, i, "</")) {
            if (skipPast(i + 2, ">") && depth > 0)
                --depth;
        } else {
            bool selfClosing = false;
            i = startTagEnd(s, i, selfClosing);
            if (!selfClosing && ++depth > kMaxDepth)
                return Verdict::tooDeep;
        }
    }
    return Verdict::ok;
}

Check check(const void* data, std::size_t size)
{
    // The framework's reader: more than 8 bytes, the magic, a length above 0
    // as a signed 32-bit value; the text is min(length, size - 8) bytes.
    if (data == nullptr || size <= 8)
        return {};
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (littleEndian32(bytes) != kMagic)
        return {};
    const auto length = static_cast<std::int32_t>(littleEndian32(bytes + 4));
    if (length <= 0)
        return {};
    const std::string_view xml(reinterpret_cast<const char*>(bytes + 8),
        std::min<std::size_t>(size - 8, static_cast<std::size_t>(length)));
    const auto verdict = checkXml(xml);
    return {verdict, verdict == Verdict::ok ? xml : std::string_view{}};
}

const char* describe(Verdict verdict)
{
    switch (verdict) {
    case Verdict::ok:
    case Verdict::notAState: return "";
    case Verdict::tooLarge: return "larger than 4 MiB";
    case Verdict::declaration: return "holds a DOCTYPE or other declaration";
    case Verdict::tooDeep: return "nests elements deeper than 8 levels";
    }
    return "";
}

} // namespace sonvale::savedstate
