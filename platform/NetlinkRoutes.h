#pragma once
// The IPv4 default routes of the kernel's main routing table, read through
// one NETLINK_ROUTE dump (RTM_GETROUTE). The parser takes the bytes of the
// kernel's replies, so canned dumps can test it; the reader only moves bytes.
//
// A default route here: IPv4, main table, unicast, prefix length 0. Every
// live next hop counts once (a multipath route gives one entry per next hop);
// next hops flagged dead or link-down are left out. A route that names only a
// nexthop object (RTA_NH_ID, as with net.ipv4.nexthop_compat_mode=0) is
// resolved through a second dump, RTM_GETNEXTHOP: the object's device, or
// each live member's device for a group.
//
// Thread: any. Stateless: each call opens its own socket.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonvale::platform {

struct KernelDefaultRoute {
    int ifIndex = 0;             // output interface of the route or next hop
    std::uint32_t metric = 0;    // RTA_PRIORITY, 0 when absent
    std::uint32_t nexthopId = 0; // a route through a nexthop object: ifIndex 0 until resolved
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

// One nexthop object of an RTM_GETNEXTHOP dump.
struct KernelNexthop {
    std::uint32_t id = 0;
    int ifIndex = 0;                  // NHA_OIF; 0 for a group or a blackhole
    bool dead = false;                // RTNH_F_DEAD or RTNH_F_LINKDOWN
    std::vector<std::uint32_t> group; // member ids of a group (groups never nest)
};

struct NexthopDumpChunk {
    std::vector<KernelNexthop> nexthops;
    bool done = false;
    bool interrupted = false;
    bool failed = false;
};

// As parseRouteDump, for the replies of an RTM_GETNEXTHOP dump.
NexthopDumpChunk parseNexthopDump(std::span<const std::uint8_t> bytes, std::uint32_t seq);

// Replaces each route through a nexthop object by one entry per live device
// it leads to (in the group's order), keeping the routes' order; a route
// whose object is missing, dead or a blackhole is left out.
std::vector<KernelDefaultRoute> resolveNexthops(const std::vector<KernelDefaultRoute>& routes,
                                                const std::vector<KernelNexthop>& nexthops);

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
