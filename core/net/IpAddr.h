#pragma once
// One IPv4 or IPv6 address as the interface and route rules see it, and the
// lenient reader of address texts (host:port, [v6]:port, zone suffixes).
// Thread: any. Pure functions.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonvale::net {

struct IpAddr {
    bool isV6 = false;
    // Network order; an IPv4 address fills the first 4 bytes, the rest are zero.
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const IpAddr&) const = default;
};

// True and `out` filled when `text` (1 to 96 bytes) is an address: dotted
// IPv4 or IPv6 text, optionally in brackets or followed by ":port", with any
// "%zone" removed. ::ffff:a.b.c.d is stored as IPv4. False leaves `out` as it was.
[[nodiscard]] bool parseIpAddr(std::string_view text, IpAddr& out);

// 100.64.0.0/10 (carrier-grade NAT, used by overlay VPNs) and fd7a:115c:a1e0::/48.
bool isOverlayRange(const IpAddr& addr);

// Dotted decimal of an IPv4 address, or standard IPv6 text.
std::string toString(const IpAddr& addr);

// The IPv4 address as a 32-bit number (first byte highest).
std::uint32_t ipv4Number(const IpAddr& addr);

} // namespace sonvale::net
