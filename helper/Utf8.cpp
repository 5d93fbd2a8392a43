/*
 * Decodes one sequence at a time into its code point and judges that value; the whole-buffer check
 * steps from sequence to sequence by the returned length and stops at the first 0.
 */
#include "helper/Utf8.h"

#include <cstdint>

namespace sonvale::helper {

namespace {

bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

} // namespace

std::size_t utf8SeqLen(const char* bytes, std::size_t len, std::size_t pos)
{
    if (pos >= len)
        return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes) + pos;
    const unsigned char lead = p[0];
    if (lead < 0x80)
        return 1;

    std::size_t n;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (lead >= 0xC0 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        n = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return 0; // a continuation byte or 0xF8..0xFF
    }
    // Must precede the loop, which reads up to p[n - 1]; pos < len here, so the subtraction cannot
    // wrap.
    if (n > len - pos)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (!isContinuation(p[i]))
            return 0;
        // E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // C0 80 decodes to 0, below its minimum 0x80; lead F5 gives at least 0x140000.
    if (cp < minimum || cp > 0x10FFFF)
        return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF)
        return 0;
    if (cp >= 0x80 && cp <= 0x9F)
        return 0;
    return n;
}

bool isValidUtf8(const char* bytes, std::size_t len)
{
    std::size_t pos = 0;
    while (pos < len) {
        const std::size_t n = utf8SeqLen(bytes, len, pos);
        if (n == 0)
            return false;
        // n never exceeds len - pos, so pos ends exactly at len.
        pos += n;
    }
    return true;
}

} // namespace sonvale::helper
