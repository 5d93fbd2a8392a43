#include "plugin/SavedStateCheck.h"

#include "platform/NestingCheck.h"

#include <algorithm>
#include <cstdint>

namespace sonvale::savedstate {

static_assert(kMaxDepth == 8 && kMaxXmlBytes == 4u << 20 && kMaxElements == 4096 && kMaxAttributes == 16384
        && kMaxAttributesPerElement == 256,
    "the log texts below name the bounds");

namespace {

constexpr std::uint32_t kMagic = 0x21324356; // "VC2!"

std::uint32_t littleEndian32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

} // namespace

Verdict checkXml(std::string_view s)
{
    switch (nesting::checkXml(s, kMaxDepth, kMaxXmlBytes, { kMaxElements, kMaxAttributes, kMaxAttributesPerElement })) {
    case nesting::XmlVerdict::ok: return Verdict::ok;
    case nesting::XmlVerdict::tooLarge: return Verdict::tooLarge;
    case nesting::XmlVerdict::declaration: return Verdict::declaration;
    case nesting::XmlVerdict::tooDeep: return Verdict::tooDeep;
    case nesting::XmlVerdict::instruction: return Verdict::instruction;
    case nesting::XmlVerdict::notUtf8: return Verdict::notUtf8;
    case nesting::XmlVerdict::reference: return Verdict::reference;
    case nesting::XmlVerdict::malformedTag: return Verdict::malformedTag;
    case nesting::XmlVerdict::tooManyElements: return Verdict::tooManyElements;
    case nesting::XmlVerdict::tooManyAttributes: return Verdict::tooManyAttributes;
    }
    return Verdict::tooDeep;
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
    case Verdict::instruction: return "holds a processing instruction inside an element";
    case Verdict::notUtf8: return "is not UTF-8 text";
    case Verdict::reference: return "holds a malformed character reference";
    case Verdict::malformedTag: return "holds a malformed start tag";
    case Verdict::tooManyElements: return "holds more than 4096 elements";
    case Verdict::tooManyAttributes: return "holds more than 16384 attributes, or 256 on one element";
    }
    return "";
}

} // namespace sonvale::savedstate
