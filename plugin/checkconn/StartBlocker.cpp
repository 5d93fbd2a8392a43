/*
 * Walks the system's interface list, turns each IPv4 or IPv6 address on an interface that is up
 * into three flags, and decides from the flags whether a stream has a network. localAddresses
 * obtains and frees the system list, and addressesOf copies out what it needs before that.
 * hasUsableNetwork sees only the flags.
 */
#include "plugin/checkconn/StartBlocker.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace sonvale::startblock {

std::vector<Address> addressesOf(const ifaddrs* list)
{
    std::vector<Address> out;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
        // An interface can be listed without an address, so the null test comes before sa_family
        // is read.
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0)
            continue;
        const bool loopbackFlag = (a->ifa_flags & IFF_LOOPBACK) != 0;
        if (a->ifa_addr->sa_family == AF_INET) {
            sockaddr_in v4 {};
            std::memcpy(&v4, a->ifa_addr, sizeof v4);
            const auto* b = reinterpret_cast<const unsigned char*>(&v4.sin_addr.s_addr);
            out.push_back({ loopbackFlag || b[0] == 127, false, false });
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 v6 {};
            std::memcpy(&v6, a->ifa_addr, sizeof v6);
            const unsigned char* b = v6.sin6_addr.s6_addr;
            bool zeros = true;
            for (int i = 0; i < 15; ++i)
                zeros = zeros && b[i] == 0;
            const bool isLoopback = loopbackFlag || (zeros && b[15] == 1);
            // The mask keeps the top two bits of the second byte: fe80 and febf match, fec0 does
            // not.
            const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
            out.push_back({ isLoopback, true, linkLocal });
        }
    }
    return out;
}

std::vector<Address> localAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return { Address {} };
    auto out = addressesOf(list);
    freeifaddrs(list);
    return out;
}

bool hasUsableNetwork(const std::vector<Address>& addresses)
{
    for (const auto& a : addresses)
        if (!a.loopback && !(a.ipv6 && a.linkLocal))
            return true;
    return false;
}

} // namespace sonvale::startblock
