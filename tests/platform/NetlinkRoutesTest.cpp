// The route dump parser on canned kernel replies: which routes count as IPv4
// default routes of the main table, and how broken or foreign bytes end a walk.
#include "platform/NetlinkRoutes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

// Cases name only the route fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using sonvale::platform::KernelDefaultRoute;
using sonvale::platform::parseRouteDump;

// The sequence number the parser is told to expect; messages carrying another one belong to a
// different request.
constexpr std::uint32_t kSeq = 77;

struct Hop {
    int ifIndex;
    std::uint8_t flags = 0;
};

// The defaults describe a route that counts once it has an interface, so a case names only what
// differs. Designated initializers must follow the order of these members.
struct Route {
    std::uint8_t family = AF_INET;
    std::uint8_t dstLen = 0;
    std::uint8_t table = RT_TABLE_MAIN;
    std::uint8_t type = RTN_UNICAST;
    std::uint32_t flags = 0;
    // An empty optional leaves the attribute out of the message, which is not the same as sending
    // it with the value 0.
    std::optional<std::uint32_t> tableAttr;
    std::optional<std::uint32_t> metric;
    std::optional<int> oif;
    std::vector<Hop> hops; // RTA_MULTIPATH when not empty
    std::optional<std::uint32_t> nhid; // RTA_NH_ID
    std::uint32_t seq = kSeq;
    std::uint16_t msgFlags = NLM_F_MULTI;
};

// Pads the whole buffer with zeros to the next multiple of four, as netlink wants. This is right
// only if the buffer began aligned, which holds as long as everything is added through these
// helpers.
void append(std::vector<std::uint8_t>& out, const void* data, std::size_t size)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
    out.resize(NLMSG_ALIGN(out.size()));
}

// Writes one header and value. The stored length leaves out the padding, while the buffer grows by
// the padded size: 5 bytes of data give a length of 9 and take up 12. With size 0 the data pointer
// may be null.
void attribute(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data, std::size_t size)
{
    rtattr a{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    const auto start = out.size();
    out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&a), reinterpret_cast<std::uint8_t*>(&a) + sizeof a);
    out.insert(out.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
    out.resize(start + RTA_ALIGN(RTA_LENGTH(size)));
}

// The length field covers the 16-byte header and the payload, so the payload has to be finished
// before this is called.
void message(std::vector<std::uint8_t>& dump, std::uint16_t type, std::uint16_t flags, std::uint32_t seq,
             const std::vector<std::uint8_t>& payload)
{
    nlmsghdr h{};
    h.nlmsg_len = NLMSG_LENGTH(payload.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    append(dump, &h, sizeof h);
    append(dump, payload.data(), payload.size());
}

// Builds a route message as the kernel lays it out: fixed header, then attributes. The order of
// the attributes matters to the tests that damage bytes at a computed place, so a new one should
// not be added without checking those.
void addRoute(std::vector<std::uint8_t>& dump, const Route& r)
{
    std::vector<std::uint8_t> payload;
    rtmsg rt{};
    rt.rtm_family = r.family;
    rt.rtm_dst_len = r.dstLen;
    rt.rtm_table = r.table;
    rt.rtm_type = r.type;
    rt.rtm_protocol = RTPROT_BOOT;
    rt.rtm_scope = RT_SCOPE_UNIVERSE;
    rt.rtm_flags = r.flags;
    append(payload, &rt, sizeof rt);
    if (r.tableAttr)
        attribute(payload, RTA_TABLE, &*r.tableAttr, 4);
    if (r.metric)
        attribute(payload, RTA_PRIORITY, &*r.metric, 4);
    const std::uint32_t gateway = 0x0101a8c0;
    attribute(payload, RTA_GATEWAY, &gateway, 4);
    if (r.oif)
        attribute(payload, RTA_OIF, &*r.oif, 4);
    if (r.nhid)
        attribute(payload, RTA_NH_ID, &*r.nhid, 4);
    // Each hop record is followed by its own attributes and its length covers both: 8 bytes of
    // record and 8 of gateway make 16. The records are gathered in a separate buffer because the
    // enclosing attribute needs their total size.
    if (!r.hops.empty()) {
        std::vector<std::uint8_t> nested;
        for (const auto& hop : r.hops) {
            std::vector<std::uint8_t> via;
            attribute(via, RTA_GATEWAY, &gateway, 4);
            rtnexthop nh{};
            nh.rtnh_len = static_cast<unsigned short>(sizeof nh + via.size());
            nh.rtnh_flags = hop.flags;
            nh.rtnh_ifindex = hop.ifIndex;
            append(nested, &nh, sizeof nh);
            append(nested, via.data(), via.size());
        }
        attribute(payload, RTA_MULTIPATH, nested.data(), nested.size());
    }
    message(dump, RTM_NEWROUTE, r.msgFlags, r.seq, payload);
}

// The end marker carries a four-byte status of zero, which makes the message 20 bytes long.
void addDone(std::vector<std::uint8_t>& dump, std::uint16_t flags = NLM_F_MULTI)
{
    const std::int32_t zero = 0;
    std::vector<std::uint8_t> payload(sizeof zero);
    std::memcpy(payload.data(), &zero, sizeof zero);
    message(dump, NLMSG_DONE, flags, kSeq, payload);
}

// The same message type serves two purposes: a negative code is a refusal, zero an
// acknowledgement.
void addError(std::vector<std::uint8_t>& dump, std::int32_t code)
{
    nlmsgerr e{};
    e.error = code;
    std::vector<std::uint8_t> payload(sizeof e);
    std::memcpy(payload.data(), &e, sizeof e);
    message(dump, NLMSG_ERROR, 0, kSeq, payload);
}

// Passing false for done leaves the end marker off, as in a chunk with more to follow.
std::vector<std::uint8_t> dumpOf(const std::vector<Route>& routes, bool done = true)
{
    std::vector<std::uint8_t> dump;
    for (const auto& r : routes)
        addRoute(dump, r);
    if (done)
        addDone(dump);
    return dump;
}

// Reduces routes to interface and metric, which can be compared and printed directly. A route
// known only by its nexthop object therefore shows up with interface 0.
std::vector<std::pair<int, std::uint32_t>> flat(const std::vector<KernelDefaultRoute>& routes)
{
    std::vector<std::pair<int, std::uint32_t>> out;
    for (const auto& r : routes)
        out.emplace_back(r.ifIndex, r.metric);
    return out;
}

struct Case {
    std::string name;
    std::vector<Route> routes;
    std::vector<std::pair<int, std::uint32_t>> expected;
};

TEST(NetlinkRoutes, KeepsOnlyLiveIPv4DefaultRoutesOfTheMainTable)
{
    // A multipath route repeats its metric for each hop, so metric 50 over interfaces 2 and 5
    // gives {2, 50} and {5, 50}. The table field in the header has only 8 bits, so an id such as
    // 1000 fits only in RTA_TABLE. Where a nexthop id comes with a device or hops, those are used
    // and no extra entry with interface 0 appears.
    const std::vector<Case> cases = {
        {"single route with metric", {{.metric = 100, .oif = 2}}, {{2, 100}}},
        {"no metric counts as 0", {{.oif = 3}}, {{3, 0}}},
        {"table order kept", {{.metric = 600, .oif = 4}, {.metric = 100, .oif = 2}}, {{4, 600}, {2, 100}}},
        {"multipath gives one entry per hop", {{.metric = 50, .hops = {{2}, {5}}}}, {{2, 50}, {5, 50}}},
        {"dead next hop left out", {{.metric = 50, .hops = {{2, RTNH_F_DEAD}, {5}}}}, {{5, 50}}},
        {"link-down next hop left out", {{.metric = 50, .hops = {{2}, {5, RTNH_F_LINKDOWN}}}}, {{2, 50}}},
        {"single dead route left out", {{.flags = RTNH_F_DEAD, .oif = 2}, {.oif = 3}}, {{3, 0}}},
        {"single link-down route left out", {{.flags = RTNH_F_LINKDOWN, .oif = 2}}, {}},
        {"hop without interface left out", {{.hops = {{0}, {7}}}}, {{7, 0}}},
        {"route without interface left out", {{.metric = 5}}, {}},
        {"local table", {{.table = RT_TABLE_LOCAL, .oif = 2}}, {}},
        {"policy table through RTA_TABLE", {{.table = RT_TABLE_UNSPEC, .tableAttr = 1000, .oif = 2}}, {}},
        {"main table through RTA_TABLE", {{.table = RT_TABLE_UNSPEC, .tableAttr = RT_TABLE_MAIN, .oif = 2}}, {{2, 0}}},
        {"RTA_TABLE wins over the header", {{.table = RT_TABLE_MAIN, .tableAttr = 200, .oif = 2}}, {}},
        {"not a default route", {{.dstLen = 24, .oif = 2}}, {}},
        {"blackhole", {{.type = RTN_BLACKHOLE, .oif = 2}}, {}},
        {"unreachable", {{.type = RTN_UNREACHABLE}}, {}},
        {"IPv6 default", {{.family = AF_INET6, .oif = 2}}, {}},
        {"cloned entry", {{.flags = RTM_F_CLONED, .oif = 2}}, {}},
        {"another request's reply ignored", {{.oif = 9, .seq = kSeq + 1}, {.oif = 2}}, {{2, 0}}},
        {"nexthop object alone: kept for resolving", {{.metric = 20, .nhid = 7}}, {{0, 20}}},
        {"nexthop object beside its device (compat mode)", {{.oif = 4, .nhid = 7}}, {{4, 0}}},
        {"nexthop group beside its hops (compat mode)", {{.hops = {{2}, {5}}, .nhid = 9}}, {{2, 0}, {5, 0}}},
        {"nexthop object of a policy table", {{.tableAttr = 100, .nhid = 7}}, {}},
    };
    for (const auto& c : cases) {
        const auto bytes = dumpOf(c.routes);
        const auto chunk = parseRouteDump(bytes, kSeq);
        EXPECT_EQ(flat(chunk.routes), c.expected) << c.name;
        // Checked for the cases with no routes too: leaving a route out is not an error, and the
        // walk must still reach the end marker.
        EXPECT_TRUE(chunk.done) << c.name;
        EXPECT_FALSE(chunk.failed) << c.name;
        EXPECT_FALSE(chunk.interrupted) << c.name;
    }
}

// One nexthop object: a device, a group of other objects' ids, or a blackhole.
struct Nexthop {
    std::uint32_t id;
    std::optional<int> oif;
    std::vector<std::uint32_t> group;
    std::uint32_t flags = 0;
    bool blackhole = false;
};

std::vector<std::uint8_t> nexthopDumpOf(const std::vector<Nexthop>& hops)
{
    std::vector<std::uint8_t> dump;
    for (const auto& h : hops) {
        std::vector<std::uint8_t> payload;
        nhmsg nh{};
        nh.nh_family = h.group.empty() ? AF_INET : AF_UNSPEC;
        nh.nh_flags = h.flags;
        append(payload, &nh, sizeof nh);
        attribute(payload, NHA_ID, &h.id, 4);
        if (h.oif)
            attribute(payload, NHA_OIF, &*h.oif, 4);
        // A flag attribute: its presence is the message, so it is a bare 4-byte header without
        // data.
        if (h.blackhole)
            attribute(payload, NHA_BLACKHOLE, nullptr, 0);
        if (!h.group.empty()) {
            // The attribute's value is a packed array with one entry per member, so the member
            // count follows from its length.
            std::vector<nexthop_grp> members;
            for (auto id : h.group)
                members.push_back(nexthop_grp{id, 0, 0, 0});
            attribute(payload, NHA_GROUP, members.data(), members.size() * sizeof(nexthop_grp));
        }
        message(dump, RTM_NEWNEXTHOP, NLM_F_MULTI, kSeq, payload);
    }
    addDone(dump);
    return dump;
}

// Routes that name only a nexthop object (net.ipv4.nexthop_compat_mode=0)
// lead to the object's device, or to each live member's of a group.
TEST(NetlinkRoutes, RoutesThroughNexthopObjectsResolveToTheirDevices)
{
    // Group 11 mixes a link-down object (10), a live one (8) and an id no object has (99), so just
    // interface 5 can come out of it.
    const auto nexthops = sonvale::platform::parseNexthopDump(
        nexthopDumpOf({{.id = 7, .oif = 2},
                       {.id = 8, .oif = 5},
                       {.id = 9, .group = {7, 8}},
                       {.id = 10, .oif = 6, .flags = RTNH_F_LINKDOWN},
                       {.id = 11, .group = {10, 8, 99}},
                       {.id = 12, .blackhole = true},
                       {.id = 13, .oif = 3, .flags = RTNH_F_DEAD}}),
        kSeq);
    ASSERT_TRUE(nexthops.done);
    ASSERT_FALSE(nexthops.failed);
    // Dead, link-down and blackhole objects are parsed and kept as well; leaving them out is up to
    // resolveNexthops. The assertion also guards the index below.
    ASSERT_EQ(nexthops.nexthops.size(), 7u);
    EXPECT_EQ(nexthops.nexthops[2].group, (std::vector<std::uint32_t>{7, 8}));

    // The metric comes from the route and the device from the object: metric 10 through group 9
    // leads to objects 7 and 8, hence {2, 10} and {5, 10}.
    const struct {
        const char* name;
        std::vector<Route> routes;
        std::vector<std::pair<int, std::uint32_t>> expected;
    } cases[] = {
        {"one object", {{.metric = 30, .nhid = 7}}, {{2, 30}}},
        {"a group: one entry per member", {{.metric = 10, .nhid = 9}}, {{2, 10}, {5, 10}}},
        {"a group's link-down and missing members left out", {{.nhid = 11}}, {{5, 0}}},
        {"link-down, dead, blackhole and unknown objects left out",
         {{.nhid = 10}, {.nhid = 12}, {.nhid = 13}, {.nhid = 99}}, {}},
        {"order kept beside plain routes", {{.metric = 5, .oif = 4}, {.metric = 1, .nhid = 8}}, {{4, 5}, {5, 1}}},
    };
    for (const auto& c : cases) {
        const auto chunk = parseRouteDump(dumpOf(c.routes), kSeq);
        EXPECT_EQ(flat(sonvale::platform::resolveNexthops(chunk.routes, nexthops.nexthops)), c.expected) << c.name;
    }

    // A nexthop reply cut short fails like a route reply.
    auto broken = nexthopDumpOf({{.id = 7, .oif = 2}});
    // Keeps the two fixed headers and 2 bytes of the first attribute, 26 bytes in all, while the
    // length field then claims 34.
    broken.resize(sizeof(nlmsghdr) + sizeof(nhmsg) + 2);
    reinterpret_cast<nlmsghdr*>(broken.data())->nlmsg_len = static_cast<std::uint32_t>(broken.size() + 8);
    EXPECT_TRUE(sonvale::platform::parseNexthopDump(broken, kSeq).failed);
}

TEST(NetlinkRoutes, ReportsDumpStateAcrossChunks)
{
    // A dump spread over two receives: routes first, the end marker later.
    const auto first = dumpOf({{.oif = 2}}, false);
    auto chunk = parseRouteDump(first, kSeq);
    // An unfinished chunk is not a failed one: its routes are usable and done stays false, which
    // tells the reader to receive more.
    EXPECT_FALSE(chunk.done);
    EXPECT_EQ(flat(chunk.routes), (std::vector<std::pair<int, std::uint32_t>>{{2, 0}}));

    std::vector<std::uint8_t> interrupted;
    // The kernel sets this flag when the table changed during the dump, so the routes may not fit
    // together. One flagged message is enough to mark the whole chunk, although the walk still
    // runs to its end.
    addRoute(interrupted, {.oif = 2, .msgFlags = NLM_F_MULTI | NLM_F_DUMP_INTR});
    addDone(interrupted);
    chunk = parseRouteDump(interrupted, kSeq);
    EXPECT_TRUE(chunk.interrupted);
    EXPECT_TRUE(chunk.done);

    std::vector<std::uint8_t> interruptedAtEnd = dumpOf({{.oif = 2}}, false);
    // Here only the end marker has the flag, so the parser must look at its flags before it stops.
    addDone(interruptedAtEnd, NLM_F_MULTI | NLM_F_DUMP_INTR);
    EXPECT_TRUE(parseRouteDump(interruptedAtEnd, kSeq).interrupted);

    // Nothing after the end marker is read.
    auto afterDone = dumpOf({});
    // This route would count if it were read, so the empty result shows that the walk stopped at
    // the marker.
    addRoute(afterDone, {.oif = 2});
    EXPECT_TRUE(parseRouteDump(afterDone, kSeq).routes.empty());

    // Empty input is neither finished nor failed.
    EXPECT_FALSE(parseRouteDump({}, kSeq).done);
    EXPECT_FALSE(parseRouteDump({}, kSeq).failed);
}

TEST(NetlinkRoutes, ErrorsAndBrokenMessagesFailTheDump)
{
    std::vector<std::uint8_t> refused;
    addError(refused, -1);
    EXPECT_TRUE(parseRouteDump(refused, kSeq).failed);

    std::vector<std::uint8_t> acknowledged;
    // Code 0 must not be taken for an error.
    addError(acknowledged, 0);
    addDone(acknowledged);
    EXPECT_FALSE(parseRouteDump(acknowledged, kSeq).failed);

    const auto whole = dumpOf({{.oif = 2}, {.metric = 7, .hops = {{3}, {4}}}});
    // The first message is 44 bytes: 16 of netlink header, 12 of route header and 8 each for
    // gateway and interface. The second is 80, so the cuts run from 45 to 123 and stop short of
    // the 20-byte end marker. The shortest ones leave less than a message header.
    const auto firstLen = NLMSG_ALIGN(reinterpret_cast<const nlmsghdr*>(whole.data())->nlmsg_len);
    // Every cut inside the second message keeps the first route and fails.
    for (std::size_t cut = firstLen + 1; cut < whole.size() - NLMSG_LENGTH(4); ++cut) {
        const auto chunk = parseRouteDump({whole.data(), cut}, kSeq);
        EXPECT_TRUE(chunk.failed) << "cut at " << cut;
        EXPECT_FALSE(chunk.done) << "cut at " << cut;
        EXPECT_EQ(flat(chunk.routes), (std::vector<std::pair<int, std::uint32_t>>{{2, 0}})) << "cut at " << cut;
    }

    // A header that claims less than itself, or more than was received.
    for (std::uint32_t badLen : {0u, 8u, 15u, static_cast<std::uint32_t>(whole.size() + 1)}) {
        auto bytes = whole;
        // The length is the header's first field, so it is overwritten at the very start of the
        // buffer.
        std::memcpy(bytes.data(), &badLen, sizeof badLen);
        const auto chunk = parseRouteDump(bytes, kSeq);
        EXPECT_TRUE(chunk.failed) << badLen;
        // The first message is the damaged one, and the walk must not skip ahead to the intact
        // message behind it.
        EXPECT_TRUE(chunk.routes.empty()) << badLen;
    }
}

TEST(NetlinkRoutes, BrokenAttributesFailTheMessage)
{
    // Shrink the message so its last attribute (RTA_OIF) claims more than is left.
    auto bytes = dumpOf({{.oif = 2}}, false);
    auto* h = reinterpret_cast<nlmsghdr*>(bytes.data());
    // The message goes from 44 to 40 bytes, leaving 4 for an attribute that claims 8. Length field
    // and buffer shrink together, so the message itself still looks whole and only the attribute
    // check can catch this.
    h->nlmsg_len -= 4;
    bytes.resize(h->nlmsg_len);
    EXPECT_TRUE(parseRouteDump(bytes, kSeq).failed);

    // An attribute whose length is below its own header.
    bytes = dumpOf({{.oif = 2}}, false);
    h = reinterpret_cast<nlmsghdr*>(bytes.data());
    // Attributes start 28 bytes in, after the two headers. The length of 2 written here is below
    // the 4 bytes an attribute header takes.
    auto* first = reinterpret_cast<rtattr*>(bytes.data() + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)));
    first->rta_len = 2;
    EXPECT_TRUE(parseRouteDump(bytes, kSeq).failed);

    // A next-hop record longer than the multipath attribute holding it: the
    // good hop before it is not taken either.
    bytes = dumpOf({{.hops = {{5}, {2}}}}, false);
    // There is no end marker and the multipath attribute comes last, so its second 16-byte hop
    // record is the end of the buffer. The assertion after this confirms that the pointer landed
    // on it.
    auto* nh = reinterpret_cast<rtnexthop*>(bytes.data() + bytes.size() - 16);
    ASSERT_EQ(nh->rtnh_ifindex, 2);
    nh->rtnh_len = 200;
    const auto chunk = parseRouteDump(bytes, kSeq);
    EXPECT_TRUE(chunk.failed);
    // Interface 5 was read without trouble, but a message counts as a whole or not at all.
    EXPECT_TRUE(chunk.routes.empty());

    // A route message too short for its route header.
    std::vector<std::uint8_t> shortRoute;
    // Eight bytes of payload, where the route header alone needs twelve.
    message(shortRoute, RTM_NEWROUTE, NLM_F_MULTI, kSeq, std::vector<std::uint8_t>(8, 0));
    EXPECT_TRUE(parseRouteDump(shortRoute, kSeq).failed);
}

} // namespace

// The fuzz target's seeds are real kernel dumps (tests/fuzz/seeds/make_seeds.py):
// each passes the parser's first checks and holds default routes.
TEST(NetlinkRoutes, TheFuzzSeedsAreCompleteKernelDumps)
{
    // A file that cannot be opened gives an empty vector; parsing that leaves done false, so a
    // missing seed fails the test instead of passing unnoticed.
    const auto read = [](const char* name) {
        std::ifstream in(std::string(SONVALE_FUZZ_SEEDS) + "/fuzz_net_parsers/" + name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
    // Recorded dumps carry the sequence number of their own request, and the parser ignores
    // messages with any other, so it is taken from the first header. It sits at offset 8, after
    // the 4-byte length and two 2-byte fields.
    const auto seqOf = [](const std::vector<std::uint8_t>& bytes) {
        std::uint32_t seq = 0;
        if (bytes.size() >= sizeof(nlmsghdr))
            std::memcpy(&seq, bytes.data() + 8, sizeof seq);
        return seq;
    };
    const auto routes = read("route-dump");
    const auto chunk = parseRouteDump(routes, seqOf(routes));
    EXPECT_TRUE(chunk.done);
    EXPECT_FALSE(chunk.failed);
    EXPECT_EQ(chunk.routes.size(), 3u) << "one plain route and a multipath one of two hops";

    const auto viaObjects = read("route-dump-nhid");
    // Belongs with the route dump read just before: the ids in those routes are looked up among
    // these objects, so the two seeds have to be replaced together.
    const auto nexthopBytes = read("nexthop-dump");
    const auto withIds = parseRouteDump(viaObjects, seqOf(viaObjects));
    const auto nexthops = sonvale::platform::parseNexthopDump(nexthopBytes, seqOf(nexthopBytes));
    EXPECT_TRUE(withIds.done && nexthops.done);
    EXPECT_FALSE(withIds.failed || nexthops.failed);
    EXPECT_EQ(nexthops.nexthops.size(), 4u);
    EXPECT_EQ(sonvale::platform::resolveNexthops(withIds.routes, nexthops.nexthops).size(), 5u)
        << "the group's two hops beside the three plain ones; the blackhole leads nowhere";
}
