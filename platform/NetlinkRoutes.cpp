// The route dump: one request, replies read until NLMSG_DONE. Every length
// in a reply is checked against the bytes actually received before use.
#include "platform/NetlinkRoutes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sonvale::platform {
namespace {

// The same two bits are tested in a multipath record's rtnh_flags, a route's rtm_flags and a
// nexthop object's nh_flags, so one mask serves all three.
constexpr std::uint8_t kDeadHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;
// Bounds the retries on a table that keeps changing: if the third dump is interrupted too, the
// caller gets `interrupted` and treats it as no result.
constexpr int kMaxDumps = 3;
constexpr std::size_t kReceiveBytes = 64 * 1024; // above the kernel's 32 KiB dump chunk

// Copies instead of casting the pointer, since the buffer promises neither the alignment nor the
// type of T. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T readAt(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Calls `visit(type, value)` for each attribute from `off` on; false when one
// runs past the payload.
template <typename Visit>
bool forEachAttribute(std::span<const std::uint8_t> payload, std::size_t off, Visit visit)
{
    // Leftover bytes too few for a header end the walk without an error; a payload with no
    // attributes also gives true.
    while (off + sizeof(rtattr) <= payload.size()) {
        const auto attr = readAt<rtattr>(payload.data() + off);
        // rta_len counts its own header: a smaller value would wrap the subtraction below, and 0
        // would never advance `off`. The loop condition keeps `payload.size() - off` from
        // wrapping.
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > payload.size() - off)
            return false;
        // The mask strips the flag bits (nested, byte order) that share the type field.
        visit(static_cast<unsigned>(attr.rta_type & NLA_TYPE_MASK),
              payload.subspan(off + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
        // Attributes start on 4-byte boundaries: an rta_len of 6 advances by 8. If the last one
        // lacks its padding, `off` passes the end and the loop stops.
        off += RTA_ALIGN(attr.rta_len);
    }
    return true;
}

// Next hops of one RTA_MULTIPATH payload; false (and nothing added) when a
// record runs past it.
bool readMultipath(std::span<const std::uint8_t> data, std::uint32_t metric,
                   std::vector<KernelDefaultRoute>& out)
{
    // Hops gather here first, so a bad record after good ones leaves `out` untouched.
    std::vector<KernelDefaultRoute> live;
    std::size_t off = 0;
    while (off + sizeof(rtnexthop) <= data.size()) {
        const auto hop = readAt<rtnexthop>(data.data() + off);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > data.size() - off)
            return false;
        // A dead hop is dropped alone; the route's other hops still count. Attributes nested in
        // the record are stepped over by rtnh_len.
        if ((hop.rtnh_flags & kDeadHop) == 0 && hop.rtnh_ifindex > 0)
            live.push_back({hop.rtnh_ifindex, metric});
        off += RTNH_ALIGN(hop.rtnh_len);
    }
    out.insert(out.end(), live.begin(), live.end());
    return true;
}

// One RTM_NEWROUTE payload; false when it is malformed.
bool readRoute(std::span<const std::uint8_t> payload, std::vector<KernelDefaultRoute>& out)
{
    if (payload.size() < sizeof(rtmsg))
        return false;
    const auto rt = readAt<rtmsg>(payload.data());

    // The header's table field has only 8 bits, so RTA_TABLE replaces it when present.
    std::uint32_t table = rt.rtm_table;
    std::uint32_t metric = 0;
    int oif = 0;
    std::uint32_t nexthopId = 0;
    // Only remembered during the walk: RTA_PRIORITY may follow RTA_MULTIPATH, and the hops need
    // the final metric.
    std::span<const std::uint8_t> multipath;
    bool hasMultipath = false;

    const bool wellFormed = forEachAttribute(payload, NLMSG_ALIGN(sizeof(rtmsg)), [&](unsigned type, std::span<const std::uint8_t> value) {
        // A value too short for its type is ignored and the default stays; that alone does not
        // make the message malformed.
        const bool u32 = value.size() >= sizeof(std::uint32_t);
        switch (type) {
        case RTA_TABLE:
            if (u32) table = readAt<std::uint32_t>(value.data());
            break;
        case RTA_PRIORITY:
            if (u32) metric = readAt<std::uint32_t>(value.data());
            break;
        case RTA_OIF:
            if (u32) oif = readAt<std::int32_t>(value.data());
            break;
        case RTA_MULTIPATH:
            multipath = value;
            hasMultipath = true;
            break;
        case RTA_NH_ID:
            if (u32) nexthopId = readAt<std::uint32_t>(value.data());
            break;
        default:
            break;
        }
    });
    // Checked before the filter, so a malformed route fails the dump even if it would have been
    // filtered out.
    if (!wellFormed)
        return false;
    // The request narrows the dump by family only, so the rest is filtered here. An unwanted route
    // returns true because it is skipped, not an error.
    if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST
        || table != RT_TABLE_MAIN || (rt.rtm_flags & RTM_F_CLONED) != 0)
        return true;

    // The hop list wins over RTA_OIF and RTA_NH_ID, so a route carrying several forms is not
    // counted twice.
    if (hasMultipath)
        return readMultipath(multipath, metric, out);
    // A single next hop reports its flags in the route's own flags.
    if (oif > 0 && (rt.rtm_flags & kDeadHop) == 0)
        out.push_back({oif, metric});
    // Without the compatibility attributes only the object's id tells.
    else if (oif == 0 && nexthopId != 0)
        out.push_back({0, metric, nexthopId});
    // A dead single hop has oif > 0, so neither branch above takes it, even if a nexthop id is
    // present. The route is left out and the dump goes on.
    return true;
}

// One RTM_NEWNEXTHOP payload; false when it is malformed.
bool readNexthop(std::span<const std::uint8_t> payload, std::vector<KernelNexthop>& out)
{
    if (payload.size() < sizeof(nhmsg))
        return false;
    const auto nh = readAt<nhmsg>(payload.data());
    KernelNexthop hop;
    hop.dead = (nh.nh_flags & kDeadHop) != 0;
    bool blackhole = false;
    const bool wellFormed = forEachAttribute(payload, NLMSG_ALIGN(sizeof(nhmsg)), [&](unsigned type, std::span<const std::uint8_t> value) {
        const bool u32 = value.size() >= sizeof(std::uint32_t);
        switch (type) {
        case NHA_ID:
            if (u32) hop.id = readAt<std::uint32_t>(value.data());
            break;
        case NHA_OIF:
            if (u32) hop.ifIndex = readAt<std::int32_t>(value.data());
            break;
        // A flag attribute: its presence is the whole message, so no value is read.
        case NHA_BLACKHOLE:
            blackhole = true;
            break;
        case NHA_GROUP:
            // The group is a packed array of nexthop_grp records. Only the ids are kept, not the
            // weights, and a partial record at the end is ignored.
            for (std::size_t at = 0; at + sizeof(nexthop_grp) <= value.size(); at += sizeof(nexthop_grp))
                hop.group.push_back(readAt<nexthop_grp>(value.data() + at).id);
            break;
        default:
            break;
        }
    });
    if (!wellFormed)
        return false;
    // Done after the walk so the order of the attributes does not matter. With ifIndex 0,
    // resolveNexthops drops the routes that use this object.
    if (blackhole)
        hop.ifIndex = 0;
    // Id 0 means "no object" in KernelDefaultRoute, so an entry without an id could never be
    // looked up.
    if (hop.id != 0)
        out.push_back(std::move(hop));
    return true;
}

// The walk both dumps share: header checks, sequence filter, DONE and ERROR.
template <typename Chunk, typename Read>
Chunk walkDump(std::span<const std::uint8_t> bytes, std::uint32_t seq, std::uint16_t type, Read read)
{
    Chunk chunk;
    std::size_t off = 0;
    while (off < bytes.size()) {
        // Stricter than the attribute walk: leftover bytes too few for a header fail the whole
        // chunk.
        if (bytes.size() - off < sizeof(nlmsghdr)) {
            chunk.failed = true;
            break;
        }
        const auto header = readAt<nlmsghdr>(bytes.data() + off);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - off) {
            chunk.failed = true;
            break;
        }
        const auto payload = bytes.subspan(off + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
        // A message with another sequence number is skipped, but its length was checked above
        // because the walk still has to step over it.
        if (header.nlmsg_seq == seq) {
            // Tested before the message type, so the flag also counts when it arrives on
            // NLMSG_DONE itself.
            if ((header.nlmsg_flags & NLM_F_DUMP_INTR) != 0)
                chunk.interrupted = true;
            if (header.nlmsg_type == NLMSG_DONE) {
                chunk.done = true;
                break;
            }
            if (header.nlmsg_type == NLMSG_ERROR) {
                // An error code of 0 is an acknowledgement, anything else ends the dump.
                if (payload.size() < sizeof(std::int32_t) || readAt<std::int32_t>(payload.data()) != 0) {
                    chunk.failed = true;
                    break;
                }
            } else if (header.nlmsg_type == type && !read(payload, chunk)) {
                // Entries read before the bad message stay in the chunk; dumpOnce returns on
                // `failed` before it hands them to `keep`.
                chunk.failed = true;
                break;
            }
        }
        off += NLMSG_ALIGN(header.nlmsg_len);
    }
    // Neither `done` nor `failed` means the dump continues in the next buffer.
    return chunk;
}

// Shared by all threads and both kinds of dump; the atomic increment numbers requests without a
// lock.
std::atomic<std::uint32_t> nextSeq{1};

struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// `interrupted` means the dump was read to its end but may be inconsistent, so it is worth
// repeating; `failed` is not retried.
enum class DumpResult { complete, interrupted, failed };

// One dump of `type` (RTM_GETROUTE or RTM_GETNEXTHOP) with `header` as its
// request body; `parse` turns each reply buffer into a chunk and `keep`
// takes what the chunk holds.
template <typename Body, typename Parse, typename Keep>
DumpResult dumpOnce(std::uint16_t type, const Body& header, Parse parse, Keep keep)
{
    Fd sock{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)};
    if (sock.fd < 0)
        return DumpResult::failed;
    // The kernel always answers a dump; the limit only guards against a stuck read.
    timeval limit{2, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    const std::uint32_t seq = nextSeq.fetch_add(1);
    struct {
        nlmsghdr header;
        Body body;
    } request{};
    // Counts the netlink header and the body, without any padding at the end of the struct: 16 +
    // 12 = 28 bytes for an rtmsg.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body = header;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &request, request.header.nlmsg_len, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return DumpResult::failed;

    std::vector<std::uint8_t> buffer(kReceiveBytes);
    bool interrupted = false;
    for (;;) {
        sockaddr_nl from{};
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(sock.fd, &msg, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // A receive that times out ends here with -1. A truncated datagram has lost messages, so
        // its remainder cannot be used either.
        if (got <= 0 || (msg.msg_flags & MSG_TRUNC) != 0)
            return DumpResult::failed;
        if (from.nl_pid != 0)
            continue; // only the kernel speaks for the routing table
        auto chunk = parse(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)), seq);
        if (chunk.failed)
            return DumpResult::failed;
        // Sticky across buffers: a flag seen in the first one must still spoil the result when
        // NLMSG_DONE comes later.
        interrupted = interrupted || chunk.interrupted;
        // Must come before the `done` test, since the buffer that holds NLMSG_DONE may hold
        // entries too.
        keep(chunk);
        if (chunk.done)
            return interrupted ? DumpResult::interrupted : DumpResult::complete;
    }
}

// Both dumps, each read again while the kernel says it changed under it.
DumpResult dumpRoutes(std::vector<KernelDefaultRoute>& routes)
{
    rtmsg body{};
    body.rtm_family = AF_INET;
    // Starting as `interrupted` makes the loop run at least once; `complete` and `failed` both end
    // it.
    DumpResult result = DumpResult::interrupted;
    for (int dump = 0; dump < kMaxDumps && result == DumpResult::interrupted; ++dump) {
        // `keep` appends, so without this a repeated dump would list its routes twice. After a
        // failure `routes` may hold a partial table, so callers must check the result.
        routes.clear();
        result = dumpOnce(RTM_GETROUTE, body, parseRouteDump, [&](const RouteDumpChunk& c) {
            routes.insert(routes.end(), c.routes.begin(), c.routes.end());
        });
    }
    return result;
}

DumpResult dumpNexthops(std::vector<KernelNexthop>& nexthops)
{
    nhmsg body{}; // AF_UNSPEC: groups are listed under no family
    DumpResult result = DumpResult::interrupted;
    for (int dump = 0; dump < kMaxDumps && result == DumpResult::interrupted; ++dump) {
        nexthops.clear();
        result = dumpOnce(RTM_GETNEXTHOP, body, parseNexthopDump, [&](const NexthopDumpChunk& c) {
            nexthops.insert(nexthops.end(), c.nexthops.begin(), c.nexthops.end());
        });
    }
    return result;
}

} // namespace

RouteDumpChunk parseRouteDump(std::span<const std::uint8_t> bytes, std::uint32_t seq)
{
    return walkDump<RouteDumpChunk>(bytes, seq, RTM_NEWROUTE, [](auto payload, RouteDumpChunk& chunk) {
        return readRoute(payload, chunk.routes);
    });
}

NexthopDumpChunk parseNexthopDump(std::span<const std::uint8_t> bytes, std::uint32_t seq)
{
    return walkDump<NexthopDumpChunk>(bytes, seq, RTM_NEWNEXTHOP, [](auto payload, NexthopDumpChunk& chunk) {
        return readNexthop(payload, chunk.nexthops);
    });
}

std::vector<KernelDefaultRoute> resolveNexthops(const std::vector<KernelDefaultRoute>& routes,
                                                const std::vector<KernelNexthop>& nexthops)
{
    // Returns a pointer into `nexthops`, or null for an unknown id; the first match wins.
    const auto find = [&](std::uint32_t id) -> const KernelNexthop* {
        for (const auto& nh : nexthops)
            if (nh.id == id)
                return &nh;
        return nullptr;
    };
    std::vector<KernelDefaultRoute> out;
    for (const auto& route : routes) {
        if (route.nexthopId == 0) {
            out.push_back(route);
            continue;
        }
        const KernelNexthop* nh = find(route.nexthopId);
        if (nh == nullptr || nh->dead)
            continue;
        // No members means a plain object. Its ifIndex is 0 for a blackhole, which adds no entry.
        if (nh->group.empty()) {
            if (nh->ifIndex > 0)
                out.push_back({nh->ifIndex, route.metric});
            continue;
        }
        // Members are judged one by one. With group {7, 8}, 7 live on interface 3 and 8 dead, a
        // route of metric 100 becomes the single entry {3, 100}.
        for (const std::uint32_t member : nh->group) {
            const KernelNexthop* m = find(member);
            if (m != nullptr && !m->dead && m->ifIndex > 0 && m->group.empty())
                out.push_back({m->ifIndex, route.metric});
        }
    }
    return out;
}

std::vector<NamedDefaultRoute> readDefaultRoutesIPv4()
{
    std::vector<KernelDefaultRoute> routes;
    // A partial table could lack the best route, so anything but a complete dump counts as no
    // answer.
    if (dumpRoutes(routes) != DumpResult::complete)
        return {};
    // The second dump is made only when some route needs it.
    if (std::any_of(routes.begin(), routes.end(), [](const auto& r) { return r.nexthopId != 0; })) {
        std::vector<KernelNexthop> nexthops;
        if (dumpNexthops(nexthops) != DumpResult::complete)
            nexthops.clear(); // the routes through objects are left out, the others kept
        routes = resolveNexthops(routes, nexthops);
    }

    // Runs after resolving, so devices from one group stay in group order: metrics 600, 100, 100
    // become 100, 100, 600 with the two equal ones unswapped.
    std::stable_sort(routes.begin(), routes.end(),
                     [](const auto& a, const auto& b) { return a.metric < b.metric; });
    std::vector<NamedDefaultRoute> named;
    for (const auto& route : routes) {
        char name[IF_NAMESIZE] = {};
        // Fails when the interface has gone since the dump; only that route is lost.
        if (::if_indextoname(static_cast<unsigned>(route.ifIndex), name) != nullptr)
            named.push_back({name, route.metric});
    }
    return named;
}

} // namespace sonvale::platform
