/*
 * Parses a decimal integer from the front of a text in one pass, clamping as it goes.
 */
#include "platform/ParseInt.h"

#include <climits>
#include <cstdint>

namespace sonvale {

int parseLeadingInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    // One above INT_MAX, so that "-2147483648" negates exactly to INT_MIN. Clamping after each
    // digit keeps the 64-bit product far from overflow.
    constexpr int64_t kLimit = static_cast<int64_t>(INT_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit)
            value = kLimit;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

} // namespace sonvale
