/*
 * Turns address text into a 16-byte record and back, and answers range questions about that
 * record. Parsing stores an IPv4-mapped IPv6 address as plain IPv4, so the overlay test, the text
 * form and the 32-bit number all see the same four leading bytes.
 */
#include "core/net/IpAddr.h"

#include <algorithm>

#include <arpa/inet.h>

namespace sonvale::net {

bool parseIpAddr(std::string_view text, IpAddr& out)
{
    if (text.empty() || text.size() > 96 || text.find('\0') != std::string_view::npos)
        return false;

    std::string_view host = text;
    if (host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        // "[::1]:80" gives "::1"; what follows the bracket is ignored.
        host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        // Exactly one colon means host:port; "fe80::1" has more and stays whole.
        host = host.substr(0, host.find(':'));
    }
    host = host.substr(0, host.find('%'));

    // inet_pton needs a terminated string, which a view does not promise.
    const std::string zeroTerminated(host);
    IpAddr parsed;
    if (::inet_pton(AF_INET, zeroTerminated.c_str(), parsed.bytes.data()) == 1) {
        out = parsed;
        return true;
    }
    if (::inet_pton(AF_INET6, zeroTerminated.c_str(), parsed.bytes.data()) != 1)
        return false;
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), parsed.bytes.begin())) {
        std::copy_n(parsed.bytes.begin() + 12, 4, parsed.bytes.begin());
        // The mapped prefix must be cleared too, because equality compares all 16 bytes.
        std::fill(parsed.bytes.begin() + 4, parsed.bytes.end(), 0);
    } else {
        parsed.isV6 = true;
    }
    out = parsed;
    return true;
}

bool isOverlayRange(const IpAddr& addr)
{
    const auto& b = addr.bytes;
    if (!addr.isV6)
        return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
    return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

std::string toString(const IpAddr& addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(addr.isV6 ? AF_INET6 : AF_INET, addr.bytes.data(), text, sizeof text);
    return text;
}

std::uint32_t ipv4Number(const IpAddr& addr)
{
    const auto& b = addr.bytes;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

} // namespace sonvale::net
