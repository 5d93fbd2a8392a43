// Bytes from outside the process: kernel route dumps, address texts and
// sysfs values. Besides not crashing, an address that parses must print and
// parse back to itself, and a dialable text must parse to the same IPv4.
#include "core/net/IpAddr.h"
#include "platform/NetInterfaces.h"
#include "platform/NetlinkRoutes.h"
#include "plugin/stream/LocalConnect.h"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Take the sequence number of the first message, so its content is read.
    std::uint32_t seq = 0;
    if (size >= 12)
        std::memcpy(&seq, data + 8, sizeof seq);
    const auto chunk = sonvale::platform::parseRouteDump({data, size}, seq);
    for (const auto& route : chunk.routes) {
        if ((route.ifIndex <= 0) != (route.nexthopId != 0))
            __builtin_trap();
    }
    // The same bytes as a nexthop dump, resolving the routes read above.
    const auto nexthops = sonvale::platform::parseNexthopDump({data, size}, seq);
    for (const auto& route : sonvale::platform::resolveNexthops(chunk.routes, nexthops.nexthops)) {
        if (route.ifIndex <= 0 || route.nexthopId != 0)
            __builtin_trap();
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sonvale::net::IpAddr addr;
    if (sonvale::net::parseIpAddr(text, addr)) {
        sonvale::net::IpAddr again;
        if (!sonvale::net::parseIpAddr(sonvale::net::toString(addr), again) || !(again == addr))
            __builtin_trap();
    }
    if (sonvale::localconnect::isDialableIPv4(text)) {
        sonvale::net::IpAddr dialable;
        if (!sonvale::net::parseIpAddr(text, dialable) || dialable.isV6 || sonvale::net::toString(dialable) != text)
            __builtin_trap();
    }
    (void)sonvale::platform::parseSysfsInteger(text);
    (void)sonvale::platform::isLinkName(text);
    return 0;
}
