/*
 * Collects this machine's LAN addresses and builds the connect link from them. isDialableIPv4 is
 * the shared filter: links, address lists and the default route address all pass through it, so an
 * address it refuses does not reach a caller. Failure is reported as an empty string or list.
 */
#include "plugin/stream/LocalConnect.h"

#include <algorithm>

namespace sonvale::localconnect {
namespace {

// Parts of a strict dotted quad; false for any other text.
bool parseDottedQuad(std::string_view text, int (&parts)[4])
{
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t start = at;
        int value = 0;
        // Three digits at most keep value under 1000. A fourth digit stays unread and fails the
        // next dot check or the final length check.
        while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + (text[at++] - '0');
        const std::size_t digits = at - start;
        // Refuses leading zeros, which some parsers read as octal: "0" passes, "01" does not.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        parts[i] = value;
    }
    return at == text.size();
}

} // namespace

bool isDialableIPv4(std::string_view text)
{
    int p[4];
    if (!parseDottedQuad(text, p))
        return false;
    if (p[0] < 1 || p[0] > 223 || p[0] == 127)
        return false;
    return !(p[0] == 100 && p[1] >= 64 && p[1] <= 127);
}

std::string buildConnectUrl(const std::string& host, int port)
{
    if (port < 1 || port > 65535 || !isDialableIPv4(host))
        return {};
    // The host needs no URL escaping, because the check above leaves only digits and dots.
    return "sonvale://connect?host=" + host + "&port=" + std::to_string(port);
}

std::string buildConnectUrl(const std::string& host, int port, const std::vector<std::string>& alternates)
{
    auto link = buildConnectUrl(host, port);
    if (link.empty())
        return link;
    std::vector<std::string> taken;
    for (const auto& alt : alternates) {
        // Counts accepted addresses, so refused or repeated ones do not use up the limit.
        if (taken.size() == kMaxAlternates)
            break;
        if (alt != host && isDialableIPv4(alt) && std::find(taken.begin(), taken.end(), alt) == taken.end())
            taken.push_back(alt);
    }
    for (std::size_t i = 0; i < taken.size(); ++i)
        link += (i == 0 ? "&alt=" : ",") + taken[i];
    return link;
}

std::string labelForKind(int kind)
{
    switch (kind) {
    case net::kKindWifi: return "Wi-Fi";
    case net::kKindEthernet: return "Ethernet";
    default: return {};
    }
}

std::vector<LanAddress> lanAddressesFrom(const std::vector<net::LanCandidate>& candidates)
{
    std::vector<LanAddress> out;
    for (const auto& c : candidates) {
        if (isDialableIPv4(c.address))
            out.push_back({c.address, c.interfaceName, labelForKind(c.kind), c.prefixLen});
    }
    return out;
}

std::vector<LanAddress> lanAddresses() { return lanAddressesFrom(net::lanCandidatesIPv4()); }

std::vector<std::string> alternateAddresses()
{
    const auto all = lanAddresses();
    std::vector<std::string> out;
    // Starts after the first address; a list of none or one gives an empty result.
    for (std::size_t i = 1; i < all.size(); ++i)
        out.push_back(all[i].address);
    return out;
}

bool spansNetworks(const std::vector<LanAddress>& addresses)
{
    std::vector<net::LanCandidate> candidates;
    for (const auto& a : addresses) {
        net::LanCandidate c;
        c.address = a.address;
        c.prefixLen = a.prefixLen;
        candidates.push_back(std::move(c));
    }
    return net::lanCandidatesSpanSubnets(candidates);
}

// Takes the address of the default route, whatever kind of interface carries it.
std::string wifiAddress()
{
    auto address = net::defaultRouteIPv4();
    return isDialableIPv4(address) ? address : std::string();
}

} // namespace sonvale::localconnect
