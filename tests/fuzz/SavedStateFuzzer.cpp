// Untrusted bytes as a saved state, through the check that runs before the
// framework's XML parser sees it, and then through the parser when the check
// lets it through: it must end, and build no deeper tree, and no more
// elements or attributes, than the check allows. The first byte picks: 0 hands the rest over as the host would;
// anything else wraps the rest in a well-formed container, so every input
// reaches the XML rules.
#include "plugin/SavedStateCheck.h"
#include "tests/fuzz/XmlLevels.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace sonvale::savedstate;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void verify(const std::uint8_t* data, std::size_t size)
{
    const auto result = sonvale::savedstate::check(data, size);
    if (result.verdict != Verdict::ok) {
        check(result.xml.empty());
        return;
    }
    const auto* begin = reinterpret_cast<const char*>(data);
    check(result.xml.data() == begin + 8 && result.xml.size() <= size - 8);
    check(result.xml.size() <= kMaxXmlBytes);
    check(checkXml(result.xml) == Verdict::ok);
    // As the processor parses it.
    if (const auto xml = juce::parseXML(juce::String::fromUTF8(result.xml.data(), static_cast<int>(result.xml.size())))) {
        check(xmlElementLevels(*xml) <= kMaxDepth + 1);
        const auto counts = xmlNodeCounts(*xml);
        check(counts.elements <= kMaxElements && counts.attributes <= kMaxAttributes
              && counts.mostOnOne <= kMaxAttributesPerElement);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] == 0) {
        verify(data + 1, size - 1);
        return 0;
    }
    const std::size_t length = size - 1;
    std::vector<std::uint8_t> block(8 + length + 1, 0);
    const std::uint32_t magic = 0x21324356;
    const auto field = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<std::uint8_t>(magic >> (8 * i));
        block[4 + i] = static_cast<std::uint8_t>(field >> (8 * i));
    }
    std::memcpy(block.data() + 8, data + 1, length);
    verify(block.data(), block.size());
    return 0;
}
