#pragma once
// The IPv4 default routes of the kernel's main routing table, read through
// one NETLINK_ROUTE dump (RTM_GETROUTE). The parser takes the bytes of the
// kernel's replies, so canned dumps can test it; the reader only moves bytes.
//
// A default route here: IPv4, main table, unicast, prefix length 0. Every
// live next hop counts once (a multipath route gives one entry per next hop);
// next hops flagged dead or link-down are left out.
//
// Thread: any. Stateless: each call opens its own socket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonvale::platform {

struct KernelDefaultRoute {
    int ifIndex = 0;          // output interface of the route or next hop
    std::uint32_t metric = 0; // RTA_PRIORITY, 0 when absent
};

// What one buffer of netlink messages said.
struct RouteDumpChunk {
    std::vector<KernelDefaultRoute> routes; // in message order
    bool done = false;        // NLMSG_DONE seen: the dump is complete
    bool interrupted = false; // NLM_F_DUMP_INTR: the table changed during the dump
    bool failed = false;      // NLMSG_ERROR, or a message that runs past the data
};

// Walks the messages of `bytes`; messages of another sequence number are
// ignored. Stops at the first malformed message, keeping what came before.
RouteDumpChunk parseRouteDump(std::span<const std::uint8_t> bytes, std::uint32_t seq);

struct NamedDefaultRoute {
    std::string interfaceName;
    std::uint32_t metric = 0;
};

// Dumps the main table and names each route's interface (routes whose index
// has no name are skipped). Ordered by metric, the table's order kept among
// equal metrics. An interrupted dump is read again, at most 3 dumps in all;
// any failure gives an empty list.
std::vector<NamedDefaultRoute> readDefaultRoutesIPv4();

} // namespace sonvale::platform
