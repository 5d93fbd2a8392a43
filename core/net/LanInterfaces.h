#pragma once
// Which IPv4 address of this machine carries the default route (the address
// a phone on the same network dials first), and which others are worth
// offering as LAN alternatives.
//
// Stateless: nothing is cached and no thread is started; every enumerate*
// call re-reads the interfaces and the routing table. A failed system read
// gives less data, never an error. The choose*/mark*/span functions are pure
// rules over the records, so tests can hand them any machine.
// Thread: any.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/InterfaceNames.h"
#include "core/net/IpAddr.h"

namespace sonvale::net {

// Interface kinds.
inline constexpr int kKindOther = 0;
inline constexpr int kKindWifi = 1;
inline constexpr int kKindEthernet = 2;

// One address of one interface.
struct IfaceEntry {
    std::string name; // the link's name; empty when the system gives none
    IpAddr addr;
    std::int32_t prefixLen = 0; // leading one bits of the netmask
    bool upRunning = false;
    // Both set when the link is point-to-point or has a tunnel name. isTunnel
    // excludes an address everywhere, isVirtual only where bridges and virtual
    // machines are excluded.
    bool isVirtual = false;
    bool isTunnel = false;
    bool onDefaultRoute = false; // set only by markDefaultRouteInterfaces
    std::vector<std::string> bridgeMembers; // a bridge's member links, else empty
    std::int32_t kind = kKindOther;
    // On the loopback link (IFF_LOOPBACK): never offered, whatever the
    // address (10.99.0.1/32 on lo, an anycast or service address, included).
    bool isLoopback = false;
};

// One IPv4 default route of the main table.
struct DefaultRouteEntry {
    std::string interfaceName;
    // Linux has no interface-bound default routes in its main table: a route
    // counts as scoped when its metric is above the lowest default metric, so
    // the kernel only uses it once the preferred ones are gone.
    bool interfaceScoped = false;
};

struct LanCandidate {
    std::string address; // dotted IPv4
    std::string interfaceName;
    std::int32_t prefixLen = 0;
    std::int32_t kind = kKindOther;
    bool isDefaultRoute = false;
};

// One entry per IPv4 or IPv6 address with a netmask, in the system's order.
std::vector<IfaceEntry> enumerateInterfaces();
// The IPv4 default routes, lowest metric first (the table's order among equals).
std::vector<DefaultRouteEntry> enumerateDefaultRoutes();
// The member links of a bridge; empty for anything else or on any failure.
std::vector<std::string> enumerateBridgeMembers(std::string_view name);

// Dotted IPv4 of the default-route interface, or "": unscoped routes first,
// then plain LAN addresses, then any usable one; without a route, the first
// plain private address.
std::string chooseDefaultRouteIPv4(const std::vector<DefaultRouteEntry>& routes,
                                   const std::vector<IfaceEntry>& interfaces);
std::string defaultRouteIPv4();

// The default-route address first (isDefaultRoute true), then every plain
// usable address once.
std::vector<LanCandidate> chooseLanCandidatesIPv4(const std::vector<DefaultRouteEntry>& routes,
                                                  const std::vector<IfaceEntry>& interfaces);
std::vector<LanCandidate> lanCandidatesIPv4();

// True when two candidates lie on different subnets (each side judged by its
// own prefix length; one outside 1..32 counts as 24).
bool lanCandidatesSpanSubnets(const std::vector<LanCandidate>& candidates);

// Sets onDefaultRoute of every entry: on a route's interface, or an IPv4
// address in the default-route address's subnet under its own prefix.
void markDefaultRouteInterfaces(std::vector<IfaceEntry>& interfaces,
                                const std::vector<DefaultRouteEntry>& routes);
std::vector<IfaceEntry> enumerateInterfacesWithRoutes();

} // namespace sonvale::net
