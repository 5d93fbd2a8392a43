// The JSON of `nft -j list ruleset`, as the firewall layer reads it, and the
// same bytes as iptables-save's text. The first two bytes are the port asked
// about.
#include "platform/Firewall.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace sonvale::firewall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    if (const auto rs = parseNftJson(text)) {
        (void)nftFilters(*rs);
        (void)nftVerdict(*rs, port);
        (void)nftVerdict(*rs, port, "eth0"); // interface matches judged against a known interface
        (void)nftVerdict(*rs, port, "eth0", Family::Ipv6, Transport::Udp);
    }
    if (const auto rs = parseIptablesSave(text, "ip")) {
        (void)nftFilters(*rs);
        (void)nftVerdict(*rs, port, "eth0");
        (void)nftVerdict(*rs, port, "", Family::Ipv4, Transport::Udp);
    }
    return 0;
}
