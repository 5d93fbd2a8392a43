#pragma once
// The machine's interfaces as getifaddrs() sees them now: index, name, flags
// and IPv4/IPv6 addresses. Loopback is told by IFF_LOOPBACK, never by name.
// Thread: any.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace sonvale::netif {

struct Address {
    int family = 0;     // AF_INET or AF_INET6
    std::string text;   // numeric form, IPv6 link-local with "%scope"
};

struct Interface {
    std::uint32_t index = 0;
    std::string name;
    unsigned flags = 0; // IFF_* (IFF_UP, IFF_RUNNING, IFF_MULTICAST, ...)
    std::vector<Address> addresses;

    bool isLoopback() const;
    bool isPointToPoint() const;
    // Up, running and multicast.
    bool isUsableForMulticast() const;
};

// One entry per interface (by index, ascending), with every IPv4 and IPv6
// address it holds; interfaces without such addresses are listed too.
Result<std::vector<Interface>> listInterfaces();

} // namespace sonvale::netif
