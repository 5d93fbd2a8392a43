#pragma once
// What a listener needs to reach a Wi-Fi stream directly: the address to dial
// (the default-route address), the other LAN addresses with a label, and the
// connect link the phone app opens:
//   sonvale://connect?host=<ipv4>&port=<port>[&alt=<ipv4>[,<ipv4>...]]
// The phone app parses that link: its shape is fixed. Nothing here fails
// loudly; an address that cannot be dialled is left out or gives "".
// Thread: any. Every call that reads the system reads it afresh.
#include <string>
#include <string_view>
#include <vector>

#include "core/net/LanInterfaces.h"

namespace sonvale::localconnect {

struct LanAddress {
    std::string address; // dotted IPv4
    std::string interfaceName;
    std::string label; // "Wi-Fi", "Ethernet" or empty
    int prefixLen = 0;
};

inline constexpr int kMaxAlternates = 3;

// A strict dotted IPv4 address (four parts of 1 to 3 digits, at most 255,
// no leading zeros) with a first part of 1 to 223 other than 127, outside
// 100.64.0.0/10.
bool isDialableIPv4(std::string_view text);

// The link, or "" unless 1 <= port <= 65535 and the host is dialable.
std::string buildConnectUrl(const std::string& host, int port);
// The same with up to 3 dialable alternates that differ from the host and
// from each other, in the given order.
std::string buildConnectUrl(const std::string& host, int port, const std::vector<std::string>& alternates);

// "Wi-Fi", "Ethernet" or "" for an interface kind.
std::string labelForKind(int kind);

// The dialable candidates in their order, each with its label.
std::vector<LanAddress> lanAddressesFrom(const std::vector<net::LanCandidate>& candidates);

// The dialable LAN addresses of this machine, default-route address first.
std::vector<LanAddress> lanAddresses();
// lanAddresses() without its first entry.
std::vector<std::string> alternateAddresses();
// True when two of the addresses lie on different subnets.
bool spansNetworks(const std::vector<LanAddress>& addresses);
// The default-route address when it is dialable, else "" (it may belong to
// an Ethernet link: the name is the streaming mode's).
std::string wifiAddress();

} // namespace sonvale::localconnect
