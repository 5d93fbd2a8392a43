/*
 * Recognises a saved state in a block of bytes and puts its XML text through the platform reader
 * under one shared set of limits. Both check() and read() first cut the text out with
 * containerText(), and return their default notAState result when it yields nothing. From there
 * check() only judges the text, while read() also hands back the parsed root. The reader's
 * verdicts are translated into this namespace's own, which describe() turns into log text.
 */
#include "plugin/SavedStateCheck.h"

#include <algorithm>
#include <cstdint>

namespace sonvale::savedstate {

// describe() spells these numbers out as literals, so changing a bound stops the build here until
// the texts are brought into line. 4u << 20 is 4194304 bytes, the "4 MiB" of the text.
static_assert(kMaxDepth == 8 && kMaxXmlBytes == 4u << 20 && kMaxElements == 4096 && kMaxAttributes == 16384
        && kMaxAttributesPerElement == 256,
    "the log texts below name the bounds");

namespace {

constexpr std::uint32_t kMagic = 0x21324356; // "VC2!"

std::uint32_t littleEndian32(const unsigned char* p)
{
    // Built byte by byte, so neither the machine's byte order nor the alignment of p matters: 56
    // 43 32 21 gives 0x21324356.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

const xml::Limits kLimits { kMaxDepth, kMaxXmlBytes, { kMaxElements, kMaxAttributes, kMaxAttributesPerElement } };

Verdict fromXml(xml::Verdict verdict)
{
    switch (verdict) {
    case xml::Verdict::ok: return Verdict::ok;
    case xml::Verdict::tooLarge: return Verdict::tooLarge;
    case xml::Verdict::declaration: return Verdict::declaration;
    case xml::Verdict::tooDeep: return Verdict::tooDeep;
    case xml::Verdict::instruction: return Verdict::instruction;
    case xml::Verdict::notUtf8: return Verdict::notUtf8;
    case xml::Verdict::reference: return Verdict::reference;
    case xml::Verdict::malformedTag: return Verdict::malformedTag;
    case xml::Verdict::tooManyElements: return Verdict::tooManyElements;
    case xml::Verdict::tooManyAttributes: return Verdict::tooManyAttributes;
    }
    // Reached only by a value outside the cases above; it comes back as a refusal, not as ok.
    return Verdict::tooDeep;
}

// The XML text of the framework's container, as its reader takes it: more
// than 8 bytes, the magic, a length above 0 as a signed 32-bit value; the
// text is min(length, size - 8) bytes. Nothing when it is no container.
std::optional<std::string_view> containerText(const void* data, std::size_t size)
{
    if (data == nullptr || size <= 8)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (littleEndian32(bytes) != kMagic)
        return std::nullopt;
    // The sign matters: a stored FF FF FF FF becomes -1 and is refused below, not taken as a huge
    // length.
    const auto length = static_cast<std::int32_t>(littleEndian32(bytes + 4));
    if (length <= 0)
        return std::nullopt;
    // With size 108, a length of 500 gives 100 bytes and a length of 60 gives 60. The view points
    // into data and copies nothing.
    return std::string_view(reinterpret_cast<const char*>(bytes + 8),
        std::min<std::size_t>(size - 8, static_cast<std::size_t>(length)));
}

} // namespace

Verdict checkXml(std::string_view s)
{
    return fromXml(xml::check(s, kLimits));
}

Check check(const void* data, std::size_t size)
{
    const auto text = containerText(data, size);
    if (!text)
        return {};
    const auto verdict = checkXml(*text);
    // A refused text is withheld, so xml is empty unless the verdict is ok.
    return { verdict, verdict == Verdict::ok ? *text : std::string_view {} };
}

Reading read(const void* data, std::size_t size)
{
    const auto text = containerText(data, size);
    if (!text)
        return {};
    auto document = xml::read(*text, kLimits);
    return { fromXml(document.verdict), std::move(document.root) };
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
