// The firewall layer's readers of system text: ufw's files and the JSON of
// `nft -j list ruleset`. The first byte picks the reader; port verdicts are
// asked of whatever parsed.
#include "platform/Firewall.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace sonvale::firewall;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const auto port = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    if (data[0] & 1) {
        if (const auto rs = parseNftJson(text)) {
            (void)nftFilters(*rs);
            (void)nftVerdict(*rs, port);
        }
    } else {
        UfwFacts f;
        f.enabled = parseUfwConf(text);
        f.defaultInput = parseUfwDefaultInput(text);
        f.rules = parseUfwUserRules(text);
        (void)ufwVerdict(f, port);
        (void)ufwPortsHold(text, port);
    }
    return 0;
}
