// The route dump: one request, replies read until NLMSG_DONE. Every length
// in a reply is checked against the bytes actually received before use.
#include "platform/NetlinkRoutes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace sonvale::platform {
namespace {

constexpr std::uint8_t kDeadHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;
constexpr int kMaxDumps = 3;
constexpr std::size_t kReceiveBytes = 64 * 1024; // above the kernel's 32 KiB dump chunk

template <typename T>
T readAt(const std::uint8_t* p)
{
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Next hops of one RTA_MULTIPATH payload; false (and nothing added) when a
// record runs past it.
bool readMultipath(std::span<const std::uint8_t> data, std::uint32_t metric,
                   std::vector<KernelDefaultRoute>& out)
{
    std::vector<KernelDefaultRoute> live;
    std::size_t off = 0;
    while (off + sizeof(rtnexthop) <= data.size()) {
        const auto hop = readAt<rtnexthop>(data.data() + off);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > data.size() - off)
            return false;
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

    std::uint32_t table = rt.rtm_table;
    std::uint32_t metric = 0;
    int oif = 0;
    std::span<const std::uint8_t> multipath;
    bool hasMultipath = false;

    std::size_t off = NLMSG_ALIGN(sizeof(rtmsg));
    while (off + sizeof(rtattr) <= payload.size()) {
        const auto attr = readAt<rtattr>(payload.data() + off);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > payload.size() - off)
            return false;
        const auto value = payload.subspan(off + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        const bool u32 = value.size() >= sizeof(std::uint32_t);
        switch (attr.rta_type & NLA_TYPE_MASK) {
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
        default:
            break;
        }
        off += RTA_ALIGN(attr.rta_len);
    }
    if (rt.rtm_family != AF_INET || rt.rtm_dst_len != 0 || rt.rtm_type != RTN_UNICAST
        || table != RT_TABLE_MAIN || (rt.rtm_flags & RTM_F_CLONED) != 0)
        return true;

    if (hasMultipath)
        return readMultipath(multipath, metric, out);
    // A single next hop reports its flags in the route's own flags.
    if (oif > 0 && (rt.rtm_flags & kDeadHop) == 0)
        out.push_back({oif, metric});
    return true;
}

std::atomic<std::uint32_t> nextSeq{1};

struct Fd {
    int fd;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

enum class DumpResult { complete, interrupted, failed };

DumpResult dumpOnce(std::vector<KernelDefaultRoute>& routes)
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
        rtmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = seq;
    request.body.rtm_family = AF_INET;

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
        if (got <= 0 || (msg.msg_flags & MSG_TRUNC) != 0)
            return DumpResult::failed;
        if (from.nl_pid != 0)
            continue; // only the kernel speaks for the routing table
        auto chunk = parseRouteDump({buffer.data(), static_cast<std::size_t>(got)}, seq);
        if (chunk.failed)
            return DumpResult::failed;
        interrupted = interrupted || chunk.interrupted;
        routes.insert(routes.end(), chunk.routes.begin(), chunk.routes.end());
        if (chunk.done)
            return interrupted ? DumpResult::interrupted : DumpResult::complete;
    }
}

} // namespace

RouteDumpChunk parseRouteDump(std::span<const std::uint8_t> bytes, std::uint32_t seq)
{
    RouteDumpChunk chunk;
    std::size_t off = 0;
    while (off < bytes.size()) {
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
        if (header.nlmsg_seq == seq) {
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
            } else if (header.nlmsg_type == RTM_NEWROUTE && !readRoute(payload, chunk.routes)) {
                chunk.failed = true;
                break;
            }
        }
        off += NLMSG_ALIGN(header.nlmsg_len);
    }
    return chunk;
}

std::vector<NamedDefaultRoute> readDefaultRoutesIPv4()
{
    std::vector<KernelDefaultRoute> routes;
    DumpResult result = DumpResult::interrupted;
    for (int dump = 0; dump < kMaxDumps && result == DumpResult::interrupted; ++dump) {
        routes.clear();
        result = dumpOnce(routes);
    }
    if (result != DumpResult::complete)
        return {};

    std::stable_sort(routes.begin(), routes.end(),
                     [](const auto& a, const auto& b) { return a.metric < b.metric; });
    std::vector<NamedDefaultRoute> named;
    for (const auto& route : routes) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(static_cast<unsigned>(route.ifIndex), name) != nullptr)
            named.push_back({name, route.metric});
    }
    return named;
}

} // namespace sonvale::platform
