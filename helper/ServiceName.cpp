#include "helper/ServiceName.h"

#include "helper/Utf8.h"

#include <cstring>

namespace sonvale::helper {

std::size_t keptSequenceLen(const char* bytes, std::size_t len, std::size_t pos)
{
    const auto b = static_cast<unsigned char>(bytes[pos]);
    return b < 0x20 || b == 0x7F ? 0 : utf8SeqLen(bytes, len, pos);
}

std::size_t sanitizeServiceName(const char* bytes, std::size_t len, char* out)
{
    std::size_t outLen = 0;
    std::size_t pos = 0;
    while (pos < len) {
        const std::size_t n = keptSequenceLen(bytes, len, pos);
        if (n == 0) {
            ++pos; // the bytes after a bad one are looked at afresh
            continue;
        }
        if (outLen + n > kMaxServiceNameBytes)
            break;
        std::memcpy(out + outLen, bytes + pos, n);
        outLen += n;
        pos += n;
    }

    // Trimmed after the cut, so a cut that ends in spaces gives a shorter name.
    std::size_t start = 0;
    while (start < outLen && out[start] == ' ')
        ++start;
    std::size_t end = outLen;
    while (end > start && out[end - 1] == ' ')
        --end;
    if (start == end) {
        std::memcpy(out, kFallbackServiceName, kFallbackServiceNameBytes);
        return kFallbackServiceNameBytes;
    }
    std::memmove(out, out + start, end - start);
    return end - start;
}

} // namespace sonvale::helper
