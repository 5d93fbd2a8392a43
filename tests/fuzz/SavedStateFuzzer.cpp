// Untrusted bytes as a saved state, through our XML reader as the processor
// reads it: it must end within the run's -timeout (the framework's parser
// took minutes over megabytes of character references), build no deeper
// tree and no more elements or attributes than the bounds allow, and, on
// texts small enough for the framework's parser, build the tree that parser
// builds. The first byte picks: 0 hands the rest over as the host would;
// anything else wraps the rest in a well-formed container, so every input
// reaches the XML rules. An input starting "AMP!" stands for a text of up to
// 1 MiB (tests/fuzz/Amplify.h), wrapped the same way: large enough that a
// read growing with the square of its references outlasts the limit many
// times over, small enough that a linear one, instrumented, stays far inside.
#include "plugin/SavedStateCheck.h"
#include "tests/fuzz/Amplify.h"
#include "tests/fuzz/XmlTrees.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace sonvale::savedstate;

// The framework's parser copies the value read so far for each reference:
// it is compared with only where that stays well inside the time limit.
constexpr std::size_t kCompareBelow = 16 * 1024;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

struct Counted {
    std::size_t levels = 0, elements = 0, attributes = 0, mostOnOne = 0;
};

// Recursion is bounded by the reader's depth.
void count(const sonvale::xml::Element& e, std::size_t level, Counted& c)
{
    if (e.isText())
        return;
    c.levels = std::max(c.levels, level);
    ++c.elements;
    c.attributes += e.attributes.size();
    c.mostOnOne = std::max(c.mostOnOne, e.attributes.size());
    for (const auto& child : e.children)
        count(child, level + 1, c);
}

void verify(const std::uint8_t* data, std::size_t size)
{
    const auto result = sonvale::savedstate::check(data, size);
    const auto reading = sonvale::savedstate::read(data, size);
    check(reading.verdict == result.verdict);
    if (result.verdict != Verdict::ok) {
        check(result.xml.empty() && !reading.root);
        return;
    }
    const auto* begin = reinterpret_cast<const char*>(data);
    check(result.xml.data() == begin + 8 && result.xml.size() <= size - 8);
    check(result.xml.size() <= kMaxXmlBytes);
    check(checkXml(result.xml) == Verdict::ok);
    if (reading.root) {
        Counted c;
        count(*reading.root, 1, c);
        check(c.levels <= static_cast<std::size_t>(kMaxDepth) + 1);
        check(c.elements <= kMaxElements && c.attributes <= kMaxAttributes && c.mostOnOne <= kMaxAttributesPerElement);
    }
    if (result.xml.size() < kCompareBelow)
        check(xmlReadsAsTheFrameworkDoes(result.xml,
                  { kMaxDepth, kMaxXmlBytes, { kMaxElements, kMaxAttributes, kMaxAttributesPerElement } })
              .empty());
}

void verifyWrapped(const std::uint8_t* xml, std::size_t length)
{
    std::vector<std::uint8_t> block(8 + length + 1, 0);
    const std::uint32_t magic = 0x21324356;
    const auto field = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        block[i] = static_cast<std::uint8_t>(magic >> (8 * i));
        block[4 + i] = static_cast<std::uint8_t>(field >> (8 * i));
    }
    if (length > 0)
        std::memcpy(block.data() + 8, xml, length);
    verify(block.data(), block.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    if (const auto large = amplified(data, size, 1u << 20)) {
        verifyWrapped(reinterpret_cast<const std::uint8_t*>(large->data()), large->size());
        return 0;
    }
    if (data[0] == 0) {
        verify(data + 1, size - 1);
        return 0;
    }
    verifyWrapped(data + 1, size - 1);
    return 0;
}
