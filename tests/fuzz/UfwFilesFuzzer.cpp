// ufw's configuration and rules files, as the firewall layer reads them. The
// first two bytes are the port asked about.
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
    UfwFacts f;
    f.enabled = parseUfwConf(text);
    f.defaultInput = parseUfwDefaultInput(text);
    f.rules = parseUfwUserRules(text);
    f.rules6 = f.rules;
    f.ipv6 = parseUfwIpv6(text);
    (void)ufwVerdict(f, port);
    (void)ufwVerdict(f, port, "eth1", Family::Ipv6);
    (void)ufwVerdict(f, port, "eth1");
    (void)ufwPortsHold(text, port);
    return 0;
}
