#pragma once
// Whether this computer has any network a stream could use: Start refuses
// (the no-network sheet) when every address that is up is loopback or IPv6
// link-local. Cheap enough for every Start press and the view's 1 s checks.
// Thread: any (the message thread in practice).
#include <vector>

struct ifaddrs;

namespace sonvale::startblock {

struct Address {
    bool loopback = false;  // a loopback address, or on an interface flagged loopback
    bool ipv6 = false;
    bool linkLocal = false; // IPv6 fe80::/10
};

// The addresses of the interfaces that are up, in list order; one neutral
// entry when the list cannot be read, so an unreadable list never blocks Start.
[[nodiscard]] std::vector<Address> localAddresses();
// The same from a given getifaddrs list (tests build one by hand).
[[nodiscard]] std::vector<Address> addressesOf(const ifaddrs* list);
[[nodiscard]] bool hasUsableNetwork(const std::vector<Address>& addresses);

} // namespace sonvale::startblock
