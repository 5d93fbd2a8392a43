/*
 * Upper-cases UTF-8 one code point at a time: decode reads one, upperCodePoint maps it, encode
 * writes it back. decode moves the index by at least one byte even on malformed input, which is
 * what ends the loop in upperCaseUtf8. One code point always maps to one, so "ß" stays as it is.
 */
#include "plugin/uirules/UpperCase.h"

#include <cctype>

namespace sonvale::uirules {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// One code point from `text` at `i`; advances `i` past what it consumed.
char32_t decode(std::string_view text, std::size_t& i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC0 && lead <= 0xDF) {
        // minimum is the smallest value that needs this many bytes; the check at the end uses it
        // to refuse overlong forms.
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else { // a continuation byte or no UTF-8 lead at all
        ++i;
        return kReplacement;
    }
    ++i;
    for (int k = 0; k < extra; ++k) {
        if (i >= text.size() || !isContinuation(static_cast<unsigned char>(text[i])))
            return kReplacement; // the offending byte starts the next sequence
        value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        ++i;
    }
    // C0 80 decodes to 0, below 0x80, and is refused; leads from F4 up can pass U+10FFFF.
    if (value < minimum || value >= 0x110000)
        return kReplacement;
    return value;
}

void encode(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

bool usesTurkishCasing(std::string_view tag)
{
    if (tag.size() < 2 || std::tolower(static_cast<unsigned char>(tag[0])) != 't'
        || std::tolower(static_cast<unsigned char>(tag[1])) != 'r')
        return false;
    // The tag must end or go on with a separator here, so a longer code such as "trv" does not
    // match.
    return tag.size() == 2 || tag[2] == '-' || tag[2] == '_';
}

char32_t upperCodePoint(char32_t c, bool turkish)
{
    if (c < 0x80) {
        if (c == 'i' && turkish)
            return 0x130;
        return c >= 'a' && c <= 'z' ? c - 0x20 : c;
    }
    // U+00F7 is the division sign, in the middle of the letters.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    if (c == 0x17F)
        return 'S';
    if (c == 0x131)
        return 'I';
    // Capitals are even here: U+0101 becomes U+0100. The dotless U+0131 lies in this range and has
    // to be handled before it.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return c & ~char32_t { 1 };
    // Here capitals are odd: U+013A becomes U+0139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
        return c % 2 == 0 ? c - 1 : c;
    // Final sigma shares the capital of U+03C3. It must come before the range below, which would
    // give the unassigned U+03A2.
    if (c == 0x3C2)
        return 0x3A3;
    if (c >= 0x3B1 && c <= 0x3CB)
        return c - 0x20;
    if (c == 0x3AC)
        return 0x386;
    if (c >= 0x3AD && c <= 0x3AF)
        return c - 0x25;
    if (c == 0x3CC)
        return 0x38C;
    if (c == 0x3CD || c == 0x3CE)
        return c - 0x3F;
    if (c >= 0x430 && c <= 0x44F)
        return c - 0x20;
    if (c >= 0x450 && c <= 0x45F)
        return c - 0x50;
    // The gap from U+0482 to U+0489 holds a sign and combining marks, which have no case.
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF))
        return c & ~char32_t { 1 };
    return c;
}

std::string upperCaseUtf8(std::string_view text, bool turkish)
{
    std::string out;
    // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
        encode(upperCodePoint(decode(text, i), turkish), out);
    return out;
}

} // namespace sonvale::uirules
