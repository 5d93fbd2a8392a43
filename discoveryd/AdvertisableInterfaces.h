#pragma once
// Which network interfaces the daemon advertises on.
//
// An interface qualifies when one of its addresses is IPv4 or IPv6, it is
// up, running and multicast-capable, neither loopback nor point-to-point, its
// index is not 0 and its name passes isAdvertisableInterfaceName (tunnels,
// VPNs, virtual-machine and container links, and the small bridges are left
// out; bridges numbered 100 and above are shared-network bridges and count).
//
// Pure functions; the caller lists the addresses (getifaddrs or a fake).
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace sonvale::discoveryd {

// One entry of the system's interface address list.
struct InterfaceAddress {
    std::string name;
    std::uint32_t index = 0;
    int family = 0;          // AF_INET, AF_INET6, or anything else (AF_PACKET, none)
    unsigned flags = 0;      // IFF_* bits
};

bool isAdvertisableInterfaceName(const std::string& name);

// The set of interface indexes to register on (each interface once).
std::set<std::uint32_t> advertisableInterfaces(const std::vector<InterfaceAddress>& addresses);

} // namespace sonvale::discoveryd
