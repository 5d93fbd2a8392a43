/*
 * Reduces a list of interface addresses to the indexes worth advertising on, testing family,
 * flags, index and then the name in lower case.
 */
#include "discoveryd/AdvertisableInterfaces.h"

#include <net/if.h>
#include <sys/socket.h>

#include <string_view>

namespace sonvale::discoveryd {

namespace {

// Matched as prefixes of the lower-cased name, so entries must be lower case, and "lo" refuses
// "lo0" as well as any longer name that starts with it.
constexpr std::string_view kRefusedPrefixes[] = {
    "lo", "utun", "ipsec", "ppp", "feth", "tun", "tap", "wg", "zt", "tailscale", "gif", "stf",
    "awdl", "llw", "anpi", "vmnet", "vboxnet", "vnic", "docker", "veth", "virbr", "vethernet",
};

bool allDigits(std::string_view s)
{
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    // Empty text is not a number, so a bare "ap" is not refused below.
    return !s.empty();
}

std::string asciiLower(const std::string& name)
{
    std::string out = name;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

bool isAdvertisableInterfaceName(const std::string& rawName)
{
    const std::string name = asciiLower(rawName);
    const std::string_view n = name;
    if (n.empty())
        return false;
    for (const auto prefix : kRefusedPrefixes)
        if (n.starts_with(prefix))
            return false;
    // Refuses "ap1" but not "apple0", because "ple0" is not all digits.
    if (n.starts_with("ap") && allDigits(n.substr(2)))
        return false;
    if (n.starts_with("bridge")) {
        const std::string_view number = n.substr(6);
        // Six digits at most keep std::stoul from overflowing. "bridge" and "bridge0" are refused,
        // "bridge100" passes.
        if (number.size() < 1 || number.size() > 6 || !allDigits(number))
            return false;
        return std::stoul(std::string(number)) >= 100;
    }
    return true;
}

std::set<std::uint32_t> advertisableInterfaces(const std::vector<InterfaceAddress>& addresses)
{
    constexpr unsigned kRequired = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    constexpr unsigned kRefused = IFF_LOOPBACK | IFF_POINTOPOINT;
    std::set<std::uint32_t> indexes;
    for (const auto& a : addresses) {
        if (a.family != AF_INET && a.family != AF_INET6)
            continue;
        // Every required bit must be set, while a single refused bit is enough to skip the entry.
        if ((a.flags & kRequired) != kRequired || (a.flags & kRefused) != 0)
            continue;
        if (a.index == 0 || !isAdvertisableInterfaceName(a.name))
            continue;
        indexes.insert(a.index);
    }
    return indexes;
}

} // namespace sonvale::discoveryd
