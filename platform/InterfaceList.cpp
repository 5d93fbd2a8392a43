/*
 * Folds the per-address list from getifaddrs() into one record per interface, keyed by kernel
 * index, and answers questions about a record from its saved flags alone. The flags are a
 * snapshot, so a later change shows only after listing again.
 */
#include "platform/InterfaceList.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

namespace sonvale::netif {

bool Interface::isLoopback() const
{
    return flags & IFF_LOOPBACK;
}

bool Interface::isPointToPoint() const
{
    return flags & IFF_POINTOPOINT;
}

bool Interface::isUsableForMulticast() const
{
    const unsigned need = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    return (flags & need) == need;
}

Result<std::vector<Interface>> listInterfaces()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return Error{errno, std::string("getifaddrs: ") + std::strerror(errno)};

    // getifaddrs() gives a node per address, so an interface with one IPv4 and two IPv6 addresses
    // comes up several times; the map merges those nodes and yields ascending index order.
    std::map<std::uint32_t, Interface> byIndex;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        const std::uint32_t index = ::if_nametoindex(a->ifa_name);
        if (index == 0)
            continue; // gone since the list was taken
        auto& entry = byIndex[index];
        entry.index = index;
        entry.name = a->ifa_name;
        entry.flags = a->ifa_flags;
        // A node may carry no address; its interface is already entered above, so it is still
        // listed.
        if (!a->ifa_addr)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char host[NI_MAXHOST];
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            entry.addresses.push_back({family, host});
    }
    ::freeifaddrs(list);

    std::vector<Interface> out;
    out.reserve(byIndex.size());
    for (auto& [index, entry] : byIndex)
        out.push_back(std::move(entry));
    return out;
}

} // namespace sonvale::netif
