// The JSON of `nft -j list ruleset`, as the firewall layer reads it, and the
// same bytes as iptables-save's text (iptables-nft's or the legacy tool's,
// walked beside a listing) and as `nft list chains`' text. The first two
// bytes are the port asked about.
#include "platform/Firewall.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

using namespace sonvale::firewall;

namespace {

void walk(const NftRuleset& rs, std::uint16_t port)
{
    (void)nftFilters(rs);
    (void)nftVerdict(rs, port);
    (void)nftVerdict(rs, port, "eth0"); // interface matches judged against a known interface
    (void)nftVerdict(rs, port, "eth0", Family::Ipv6, Transport::Udp);
    (void)nftVerdict(rs, port, "", Family::Ipv4, Transport::Udp);
    // Address matches judged against an interface's own addresses.
    static const std::vector<Prefix> lan{*readPrefix("192.168.1.5/24"), *readPrefix("fe80::5/64")};
    (void)nftVerdict(rs, port, "eth0", Family::Ipv4, Transport::Tcp, lan);
    (void)nftVerdict(rs, port, "eth0", Family::Ipv6, Transport::Udp, lan);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (auto rs = parseNftJson(text)) {
        walk(*rs, port);
        addChainDevices(*rs, text);
        walk(*rs, port);
    }
    const auto listed = parseNftJson(R"({"nftables": [{"metainfo": {"json_schema_version": 1}},)"
                                     R"({"chain": {"family": "netdev", "table": "t", "name": "c", "type": "filter", "hook": "ingress", "prio": 0, "policy": "accept"}}]})");
    for (const char* family : {"ip", "ip6"})
        if (const auto saved = parseIptablesSave(text, family)) {
            walk(*saved, port);
            auto beside = *listed;
            addLegacyTables(beside, *saved);
            addChainDevices(beside, text);
            walk(beside, port);
            takeSavedRules(beside, *saved);
            walk(beside, port);
        }
    return 0;
}
