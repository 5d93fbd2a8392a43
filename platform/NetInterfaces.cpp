// getifaddrs and a few sysfs reads. Nothing here throws: filesystem calls use
// their error-code forms and a missing entry reads as "no".
#include "platform/NetInterfaces.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>

namespace sonvale::platform {
namespace {

namespace fs = std::filesystem;

// Longest content accepted: readSysfsInteger asks for one byte more, so 64 bytes pass and a 65th
// shows that the file is too long.
constexpr std::size_t kMaxSysfsBytes = 64;

// Callers check `name` with isLinkName first: an absolute name would replace `root` in the join,
// and ".." would climb out of it.
fs::path linkPath(std::string_view root, std::string_view name)
{
    return fs::path(root) / fs::path(name);
}

// A failed lookup, such as one for lack of permission, gives false just as an absent entry does.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<long> readSysfsInteger(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    char text[kMaxSysfsBytes + 1];
    in.read(text, sizeof text);
    // A file shorter than the buffer leaves the stream in a failed state although its bytes
    // arrived, so the byte count decides and not the stream.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > kMaxSysfsBytes)
        return std::nullopt;
    return parseSysfsInteger({text, got});
}

// Copies the address in network byte order. IPv4 fills only the first 4 bytes of `out` and leaves
// the other 12 as they were; other families change nothing and return false.
bool copyAddress(const sockaddr* sa, std::array<std::uint8_t, 16>& out)
{
    if (sa->sa_family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&in4->sin_addr), 4, out.begin());
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        std::copy_n(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr), 16, out.begin());
        return true;
    }
    return false;
}

} // namespace

std::vector<InterfaceAddress> readInterfaceAddresses()
{
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    // A failure looks to the caller like a machine without addresses: both give an empty list.
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr)
            continue;
        const int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        InterfaceAddress entry;
        if (it->ifa_name != nullptr) {
            std::string_view name = it->ifa_name;
            // An alias label is cut to its interface: "eth0:1" becomes "eth0". Without a colon,
            // find gives npos and the whole name stays.
            entry.name = std::string(name.substr(0, name.find(':')));
        }
        entry.isV6 = family == AF_INET6;
        copyAddress(it->ifa_addr, entry.address);
        // A netmask of another family than its address says nothing: leave it zero.
        if (it->ifa_netmask->sa_family == family)
            copyAddress(it->ifa_netmask, entry.netmask);
        entry.upRunning = (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0;
        entry.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
        entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

bool isLinkName(std::string_view name)
{
    // IF_NAMESIZE counts the closing NUL, so with its value of 16 the longest name accepted has 15
    // characters.
    if (name.empty() || name.size() >= IF_NAMESIZE || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == ':' || c == '\0' || c == ' ' || c == '\t' || c == '\n'
            || c == '\r' || c == '\v' || c == '\f';
    });
}

std::optional<long> parseSysfsInteger(std::string_view text)
{
    // Drops a single newline: "1\n" reads as 1, while "1\n\n" is refused below for the one left
    // over.
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit a long: "12ab" stops at "a" and is refused.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

int readLinkKind(std::string_view name, std::string_view sysfsRoot)
{
    if (!isLinkName(name))
        return kLinkOther;
    const auto link = linkPath(sysfsRoot, name);
    // Tested before the hardware type, since Wi-Fi links commonly report the Ethernet type as
    // well.
    if (present(link / "wireless") || present(link / "phy80211"))
        return kLinkWifi;
    // A bridge carries the Ethernet hardware type too, but is no Ethernet port.
    if (present(link / "bridge"))
        return kLinkOther;
    const auto type = readSysfsInteger(link / "type");
    return type && *type == ARPHRD_ETHER ? kLinkEthernet : kLinkOther;
}

std::vector<std::string> readBridgeMembers(std::string_view name, std::string_view sysfsRoot)
{
    std::vector<std::string> members;
    if (!isLinkName(name))
        return members;
    std::error_code ec;
    fs::directory_iterator it(linkPath(sysfsRoot, name) / "brif", ec);
    // A failed increment sets `ec` and ends the loop, so the check after it can drop a partly read
    // list.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto member = it->path().filename().string();
        if (isLinkName(member))
            members.push_back(std::move(member));
    }
    if (ec)
        return {};
    // Directory order is unspecified; sorting makes two reads of the same members compare equal.
    std::sort(members.begin(), members.end());
    return members;
}

} // namespace sonvale::platform
