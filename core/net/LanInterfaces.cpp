/*
 * Reads the links and default routes from the platform layer into plain records, then applies
 * selection rules to them. Two filters drive the choice: a strict one for ordinary LAN links and a
 * looser one that also admits bridges and virtual machines. The chosen default address leads the
 * candidate list and also serves as the reference for marking entries on the default route. The
 * wrappers without arguments take a fresh snapshot and pass it to the rules.
 */
#include "core/net/LanInterfaces.h"

#include <algorithm>
#include <map>

#include "platform/NetInterfaces.h"
#include "platform/NetlinkRoutes.h"

namespace sonvale::net {
namespace {

std::int32_t leadingOnes(const std::uint8_t* mask, std::size_t bytes)
{
    std::int32_t count = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        if (mask[i] == 0xFF) {
            count += 8;
            continue;
        }
        for (std::uint8_t bit = 0x80; bit != 0 && (mask[i] & bit) != 0; bit >>= 1)
            ++count;
        break;
    }
    return count;
}

bool isUsable(const IfaceEntry& e)
{
    // Besides loopback and tunnels this drops 0.x.x.x, self-assigned 169.254.x.x and overlay
    // addresses. IPv6 never passes, so callers may treat the first four bytes as the whole
    // address.
    const auto& b = e.addr.bytes;
    return !e.addr.isV6 && e.upRunning && !e.isLoopback && !e.isTunnel && !isTunnelInterfaceName(e.name) && b[0] != 0
        && b[0] != 127 && !(b[0] == 169 && b[1] == 254) && !isOverlayRange(e.addr);
}

bool isPlainUsable(const IfaceEntry& e)
{
    return isUsable(e) && !e.isVirtual && !isBridgeOrVmInterfaceName(e.name);
}

bool isPrivate(const IpAddr& a)
{
    const auto& b = a.bytes;
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// Same network when the addresses agree in the first prefixLen bits.
bool sameSubnet(std::uint32_t a, std::uint32_t b, std::int32_t prefixLen)
{
    return ((a ^ b) >> (32 - prefixLen)) == 0;
}

} // namespace

std::vector<IfaceEntry> enumerateInterfaces()
{
    std::vector<IfaceEntry> out;
    std::map<std::string, std::vector<std::string>> members;
    std::map<std::string, std::int32_t> kinds;
    for (const auto& raw : platform::readInterfaceAddresses()) {
        IfaceEntry e;
        e.name = raw.name;
        e.addr.isV6 = raw.isV6;
        e.addr.bytes = raw.address;
        e.prefixLen = leadingOnes(raw.netmask.data(), raw.isV6 ? 16 : 4);
        e.upRunning = raw.upRunning;
        e.isLoopback = raw.loopback;
        e.isTunnel = raw.pointToPoint || isTunnelInterfaceName(raw.name);
        e.isVirtual = e.isTunnel;
        // sysfs is asked once per link, however many addresses it has.
        auto m = members.find(e.name);
        if (m == members.end())
            m = members.emplace(e.name, platform::readBridgeMembers(e.name)).first;
        e.bridgeMembers = m->second;
        auto k = kinds.find(e.name);
        if (k == kinds.end())
            k = kinds.emplace(e.name, platform::readLinkKind(e.name)).first;
        e.kind = k->second;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<DefaultRouteEntry> enumerateDefaultRoutes()
{
    const auto routes = platform::readDefaultRoutesIPv4();
    std::vector<DefaultRouteEntry> out;
    // min_element below returns end() for an empty list, which must not be dereferenced.
    if (routes.empty())
        return out;
    const auto lowest = std::min_element(routes.begin(), routes.end(),
                                         [](const auto& a, const auto& b) { return a.metric < b.metric; })->metric;
    // With metrics 100, 100 and 600, the first two stay unscoped and the third becomes scoped.
    for (const auto& r : routes)
        out.push_back({r.interfaceName, r.metric > lowest});
    return out;
}

std::vector<std::string> enumerateBridgeMembers(std::string_view name)
{
    return platform::readBridgeMembers(name);
}

std::string chooseDefaultRouteIPv4(const std::vector<DefaultRouteEntry>& routes,
                                   const std::vector<IfaceEntry>& interfaces)
{
    std::vector<const DefaultRouteEntry*> ordered;
    for (const auto& r : routes)
        ordered.push_back(&r);
    // A stable partition keeps the incoming order within each group, so equal routes are still
    // tried in table order.
    std::stable_partition(ordered.begin(), ordered.end(), [](const auto* r) { return !r->interfaceScoped; });

    // The strict filter is tried on every route before the loose one on any. A plain address on a
    // scoped route therefore beats a bridge address on the preferred route.
    for (const auto accept : {isPlainUsable, isUsable}) {
        for (const auto* route : ordered) {
            for (const auto& e : interfaces) {
                if (e.name == route->interfaceName && accept(e))
                    return toString(e.addr);
            }
        }
    }
    // Reached also when routes exist but none of their links has a usable address.
    for (const auto& e : interfaces) {
        if (isPlainUsable(e) && isPrivate(e.addr))
            return toString(e.addr);
    }
    return {};
}

std::string defaultRouteIPv4()
{
    return chooseDefaultRouteIPv4(enumerateDefaultRoutes(), enumerateInterfaces());
}

std::vector<LanCandidate> chooseLanCandidatesIPv4(const std::vector<DefaultRouteEntry>& routes,
                                                  const std::vector<IfaceEntry>& interfaces)
{
    std::vector<LanCandidate> out;
    // The first entry with an address wins, so the default must be added before the rest to keep
    // its flag.
    auto add = [&out](const IfaceEntry& e, bool isDefault) {
        auto address = toString(e.addr);
        if (std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.address == address; }))
            return;
        out.push_back({std::move(address), e.name, e.prefixLen, e.kind, isDefault});
    };

    const auto defaultAddress = chooseDefaultRouteIPv4(routes, interfaces);
    if (!defaultAddress.empty()) {
        // The choice returns only text, so its entry is looked up again. The loose filter is used
        // because the address may have come from the second pass.
        const auto found = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& e) {
            return isUsable(e) && toString(e.addr) == defaultAddress;
        });
        if (found != interfaces.end())
            add(*found, true);
    }
    for (const auto& e : interfaces) {
        if (isPlainUsable(e))
            add(e, false);
    }
    return out;
}

std::vector<LanCandidate> lanCandidatesIPv4()
{
    return chooseLanCandidatesIPv4(enumerateDefaultRoutes(), enumerateInterfaces());
}

bool lanCandidatesSpanSubnets(const std::vector<LanCandidate>& candidates)
{
    auto usablePrefix = [](std::int32_t p) { return p >= 1 && p <= 32 ? p : 24; };
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        IpAddr a;
        if (!parseIpAddr(candidates[i].address, a) || a.isV6)
            continue;
        for (std::size_t j = i + 1; j < candidates.size(); ++j) {
            IpAddr b;
            if (!parseIpAddr(candidates[j].address, b) || b.isV6)
                continue;
            const auto x = ipv4Number(a), y = ipv4Number(b);
            if (!sameSubnet(x, y, usablePrefix(candidates[i].prefixLen))
                && !sameSubnet(x, y, usablePrefix(candidates[j].prefixLen)))
                return true;
        }
    }
    return false;
}

void markDefaultRouteInterfaces(std::vector<IfaceEntry>& interfaces, const std::vector<DefaultRouteEntry>& routes)
{
    const auto defaultText = chooseDefaultRouteIPv4(routes, interfaces);
    IpAddr defaultAddr;
    const bool haveDefault = !defaultText.empty() && parseIpAddr(defaultText, defaultAddr);
    for (auto& e : interfaces) {
        const bool onRoute = std::any_of(routes.begin(), routes.end(),
                                         [&](const auto& r) { return r.interfaceName == e.name; });
        // The subnet test also marks a second link into the same LAN, such as Wi-Fi beside
        // Ethernet. The range check on the prefix keeps the shift in sameSubnet defined.
        e.onDefaultRoute = onRoute
            || (haveDefault && !e.addr.isV6 && e.prefixLen >= 1 && e.prefixLen <= 32
                && sameSubnet(ipv4Number(e.addr), ipv4Number(defaultAddr), e.prefixLen));
    }
}

std::vector<IfaceEntry> enumerateInterfacesWithRoutes()
{
    auto interfaces = enumerateInterfaces();
    markDefaultRouteInterfaces(interfaces, enumerateDefaultRoutes());
    return interfaces;
}

} // namespace sonvale::net
