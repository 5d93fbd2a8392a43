#pragma once
// The machine's interface addresses (getifaddrs) and the facts sysfs gives
// about each link: Wi-Fi or Ethernet, bridge or not, a bridge's members.
//
// Failures give less data, never an error: an unreadable list is empty, an
// unreadable sysfs entry counts as absent. The sysfs readers take the root
// folder so tests can hand them a tree of their own.
// Thread: any. Stateless.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::platform {

struct InterfaceAddress {
    // The link's name. glibc names an IPv4 address by its label ("eth0:1");
    // the part from the colon on is cut, since link names never hold one.
    std::string name;
    bool isV6 = false;
    std::array<std::uint8_t, 16> address{}; // network order; IPv4 in the first 4 bytes
    std::array<std::uint8_t, 16> netmask{};
    bool upRunning = false;    // IFF_UP and IFF_RUNNING
    bool pointToPoint = false; // IFF_POINTOPOINT
    bool loopback = false;     // IFF_LOOPBACK: whatever the address or name
};

// IPv4 and IPv6 addresses that have a netmask, in the system's order.
std::vector<InterfaceAddress> readInterfaceAddresses();

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// Link kinds as the interface records count them.
inline constexpr int kLinkOther = 0;
inline constexpr int kLinkWifi = 1;
inline constexpr int kLinkEthernet = 2;

// Wi-Fi when the link has a "wireless" or "phy80211" entry; Ethernet when its
// hardware type is ARPHRD_ETHER and it is not a bridge; otherwise other.
int readLinkKind(std::string_view name, std::string_view sysfsRoot = kSysClassNet);

// Members of a bridge (the entries of its "brif" folder), sorted by name;
// empty for a link that is no bridge or cannot be read.
std::vector<std::string> readBridgeMembers(std::string_view name, std::string_view sysfsRoot = kSysClassNet);

// A name the kernel could have given a link: 1 to 15 bytes, none of them
// '/', ':', NUL or white space, and not "." or "..". Anything else is
// never looked up in sysfs.
bool isLinkName(std::string_view name);

// A sysfs integer file's text: optional '-', decimal digits, optional
// trailing newline; nothing else.
std::optional<long> parseSysfsInteger(std::string_view text);

} // namespace sonvale::platform
