#include "platform/FirewallWalk.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace sonvale::firewall {

bool pathChain(const NftChain& c)
{
    if (c.hook.empty())
        return false;
    if (c.family == "netdev")
        return c.hook == "ingress" || c.hook == "egress";
    if (c.family == "arp")
        return c.hook == "input" || c.hook == "output";
    if (c.family != "ip" && c.family != "ip6" && c.family != "inet")
        return false; // bridge: frames between ports, not this computer's
    return c.hook == "prerouting" || c.hook == "input" || c.hook == "output" || c.hook == "postrouting"
           || (c.family == "inet" && c.hook == "ingress");
}

std::optional<Prefix> readPrefix(const std::string& text, unsigned len)
{
    Prefix p;
    const auto slash = text.find('/');
    const auto host = text.substr(0, slash);
    p.v6 = host.find(':') != std::string::npos;
    if (::inet_pton(p.v6 ? AF_INET6 : AF_INET, host.c_str(), p.bytes.data()) != 1)
        return std::nullopt;
    const unsigned full = p.v6 ? 128 : 32;
    if (slash != std::string::npos) {
        const auto digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        len = static_cast<unsigned>(std::stoul(digits));
        if (len > full)
            return std::nullopt;
    }
    p.len = std::min(len, full);
    return p;
}

namespace {

using Kind = NftMatch::Kind;

// Whether the first `bits` bits of two prefixes are the same.
bool samePrefix(const Prefix& a, const Prefix& b, unsigned bits)
{
    for (unsigned i = 0; i < bits; i += 8) {
        const unsigned n = std::min(8u, bits - i);
        const auto mask = static_cast<std::uint8_t>(0xff << (8 - n));
        if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask))
            return false;
    }
    return true;
}

// Every address of `inner` lies in `outer`.
bool contains(const Prefix& outer, const Prefix& inner)
{
    return outer.v6 == inner.v6 && outer.len <= inner.len && samePrefix(outer, inner, outer.len);
}

bool overlaps(const Prefix& a, const Prefix& b)
{
    return a.v6 == b.v6 && samePrefix(a, b, std::min(a.len, b.len));
}

// iifname's wildcard: a trailing '*' matches any rest ("\\*" is a literal star,
// which no interface name holds).
bool interfaceMatches(const std::string& pattern, const std::string& name)
{
    if (!pattern.empty() && pattern.back() == '*' && (pattern.size() < 2 || pattern[pattern.size() - 2] != '\\'))
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == name;
}

// What one packet looks like to a match.
struct Traits {
    std::string family;                   // "ipv4", "ipv6", "arp"
    std::vector<std::string> l4;          // the names its protocol goes by; empty: none (ARP)
    std::vector<std::string> headers;     // the headers it carries
    std::string ct;                       // its connection-tracking state
    int dport = -2, sport = -2;           // -1: a phone's own port (1024-65535); -2: none
    std::vector<std::vector<std::string>> destTypes; // each way its destination may be: the type's names
    int group = 0;                        // to the mDNS group: 1 yes, 0 no, -1 either
    std::optional<std::string> in, out;   // interfaces; nullopt: not known, "": none
    std::vector<std::string> icmp;        // the names of its ICMP type
    int hopLimit = -1;                    // -1: not known
    // Where its source and destination may lie: each way it may be, as a
    // region of prefixes (empty region: not known; no ways: not known).
    std::vector<std::vector<Prefix>> src, dst;
    bool fromPhone = true;                // the phone's packet, not this computer's answer
};

// The regions a packet's addresses lie in: this computer's own addresses on
// the interface, the networks of the link (where phones are), the groups.
struct Regions {
    std::vector<Prefix> self, link, group, solicited;
};

Regions regionsOf(const Packet& p)
{
    Regions r;
    const bool v6 = p.family == Family::Ipv6;
    for (auto a : p.lan) {
        if (a.v6 != v6)
            continue;
        auto net = a;
        net.len = a.len;
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned keep = a.len > i * 8 ? std::min(8u, a.len - i * 8) : 0;
            net.bytes[i] = static_cast<std::uint8_t>(net.bytes[i] & (keep ? 0xff << (8 - keep) : 0));
        }
        a.len = v6 ? 128 : 32;
        r.self.push_back(a);
        r.link.push_back(net);
    }
    if (v6 && !r.link.empty())
        r.link.push_back(*readPrefix("fe80::/64"));
    r.group.push_back(*readPrefix(v6 ? "ff02::fb" : "224.0.0.251"));
    if (v6)
        r.solicited.push_back(*readPrefix("ff02::1:ff00:0/104"));
    return r;
}

Traits traitsOf(const Packet& p)
{
    Traits t;
    const auto regions = regionsOf(p);
    const bool in = p.direction == Packet::Direction::In;
    t.fromPhone = in;
    const auto iface = p.iface.empty() ? std::nullopt : std::optional<std::string>(p.iface);
    t.in = in ? iface : std::optional<std::string>("");
    t.out = in ? std::optional<std::string>("") : iface;
    const bool v4 = p.family == Family::Ipv4;
    if (p.neighbour != Packet::Neighbour::None && v4) {
        t.family = "arp";
        t.headers = {"arp"};
        t.ct = "invalid"; // no connection tracking for ARP
        return t;
    }
    t.family = v4 ? "ipv4" : "ipv6";
    t.headers = {v4 ? "ip" : "ip6"};
    if (p.neighbour != Packet::Neighbour::None) {
        const bool solicit = p.neighbour == Packet::Neighbour::Solicit;
        t.l4 = {"ipv6-icmp", "icmpv6", "#58"};
        t.headers.push_back("icmpv6");
        t.ct = "untracked"; // the kernel tracks no neighbour discovery
        t.icmp = solicit ? std::vector<std::string>{"nd-neighbor-solicit", "neighbor-solicitation", "neighbour-solicitation", "135", "#135"}
                         : std::vector<std::string>{"nd-neighbor-advert", "neighbor-advertisement", "neighbour-advertisement", "136", "#136"};
        t.hopLimit = 255;
        if (solicit)
            t.destTypes = {{"multicast"}}; // the solicited-node group
        else
            t.destTypes = {in ? std::vector<std::string>{"local", "unicast"} : std::vector<std::string>{"unicast"}};
        t.src = {in ? regions.link : regions.self};
        t.dst = {solicit ? regions.solicited : in ? regions.self : regions.link};
        return t;
    }
    const bool tcp = p.transport == Transport::Tcp;
    t.l4 = {tcp ? "tcp" : "udp"};
    t.headers.push_back(tcp ? "tcp" : "udp");
    t.headers.push_back("th");
    (in ? t.dport : t.sport) = p.port;
    (in ? t.sport : t.dport) = -1;
    t.src = {in ? regions.link : regions.self};
    t.dst = {in ? (tcp ? regions.self : regions.group) : regions.link};
    if (!tcp && !in)
        t.dst.push_back(regions.group);
    if (tcp) {
        t.ct = in ? "new" : "established"; // the answer to a dial is its connection's reply
        t.destTypes = {in ? std::vector<std::string>{"local", "unicast"} : std::vector<std::string>{"unicast"}};
    } else {
        // A query goes to the group; its answer to the group or to the phone, a new flow either way.
        t.ct = "new";
        t.group = in ? 1 : -1;
        if (in)
            t.destTypes = {{"multicast"}};
        else
            t.destTypes = {{"unicast"}, {"multicast"}};
    }
    return t;
}

bool has(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool anyOf(const std::vector<std::string>& names, const std::vector<std::string>& of)
{
    return std::any_of(of.begin(), of.end(), [&](const std::string& n) { return has(names, n); });
}

Kind holdsIf(bool positive, bool negate)
{
    return positive != negate ? Kind::Holds : Kind::Fails;
}

// A port match against one port, or against a phone's own port, which may
// be any from 1024 up: only ranges that hold all of those or none tell.
Kind portKind(const NftMatch& m, int port)
{
    if (port >= 0) {
        bool in = false;
        for (const auto& [lo, hi] : m.ranges)
            in = in || (lo <= port && port <= hi);
        return holdsIf(in, m.negate);
    }
    auto ranges = m.ranges;
    std::sort(ranges.begin(), ranges.end());
    unsigned next = 1024; // the first port of 1024-65535 not yet covered
    bool touches = false;
    for (const auto& [lo, hi] : ranges) {
        if (hi < 1024)
            continue;
        touches = true;
        if (lo <= next && hi >= next)
            next = hi + 1u;
    }
    if (next > 65535)
        return holdsIf(true, m.negate);
    return touches ? Kind::Unknown : holdsIf(false, m.negate);
}

// An interface match: against the interface when it is known (none, when
// the packet has none that way); otherwise only loopback, which a phone's
// packets never use, can be told.
Kind interfaceKind(const NftMatch& m, const std::optional<std::string>& iface)
{
    bool holds = false;
    if (!iface) {
        for (const auto& n : m.names)
            if (n != "lo")
                return Kind::Unknown;
    } else {
        for (const auto& n : m.names)
            holds = holds || interfaceMatches(n, *iface);
    }
    return holdsIf(holds, m.negate);
}

Kind kindFor(const NftMatch& m, const Traits& t)
{
    if (!m.header.empty() && !(m.header == "th" ? has(t.headers, "tcp") || has(t.headers, "udp") : has(t.headers, m.header)))
        return Kind::Fails;
    switch (m.kind) {
    case Kind::Iface:
        return interfaceKind(m, t.in);
    case Kind::OutIface:
        return interfaceKind(m, t.out);
    case Kind::Dport:
        return t.dport == -2 ? Kind::Fails : portKind(m, t.dport);
    case Kind::Sport:
        return t.sport == -2 ? Kind::Fails : portKind(m, t.sport);
    case Kind::L4proto:
        return t.l4.empty() ? Kind::Fails : holdsIf(anyOf(m.names, t.l4), m.negate);
    case Kind::Family:
        return holdsIf(has(m.names, t.family), m.negate);
    case Kind::DestType: {
        if (t.destTypes.empty())
            return Kind::Unknown;
        std::size_t named = 0;
        for (const auto& way : t.destTypes)
            named += anyOf(m.names, way) ? 1 : 0;
        if (named != 0 && named != t.destTypes.size())
            return Kind::Unknown;
        return holdsIf(named != 0, m.negate);
    }
    case Kind::MdnsGroup:
        return t.group < 0 ? Kind::Unknown : holdsIf(t.group == 1, m.negate);
    case Kind::CtState:
        return holdsIf(has(m.names, t.ct), m.negate);
    case Kind::IcmpType:
        return holdsIf(anyOf(m.names, t.icmp), m.negate);
    case Kind::Address: {
        const auto& ways = m.source ? t.src : t.dst;
        std::size_t holds = 0;
        std::size_t fails = 0;
        for (const auto& region : ways) {
            if (region.empty())
                continue;
            bool all = true;
            bool none = true;
            for (const auto& p : region) {
                all = all && std::any_of(m.prefixes.begin(), m.prefixes.end(), [&](const Prefix& e) { return contains(e, p); });
                none = none && std::none_of(m.prefixes.begin(), m.prefixes.end(), [&](const Prefix& e) { return overlaps(e, p); });
            }
            holds += all ? 1 : 0;
            fails += none ? 1 : 0;
        }
        if (!ways.empty() && holds == ways.size())
            return holdsIf(true, m.negate);
        if (!ways.empty() && fails == ways.size())
            return holdsIf(false, m.negate);
        return Kind::Unknown;
    }
    case Kind::ReversePath:
        return t.fromPhone ? Kind::Fails : Kind::Unknown;
    case Kind::HopLimit: {
        if (t.hopLimit < 0)
            return Kind::Unknown;
        bool in = false;
        for (const auto& [lo, hi] : m.ranges)
            in = in || (lo <= t.hopLimit && t.hopLimit <= hi);
        return holdsIf(in, m.negate);
    }
    default:
        return m.kind;
    }
}

// What running a chain may come to, as a set: a verdict, going on with the
// next rule (a jump's chain ended) or leaving the chain (return, a goto's
// chain ended, the end of the chain).
enum : unsigned { kAccept = 1, kBlock = 2, kNext = 4, kLeave = 8, kEither = kAccept | kBlock };

// The chains of a ruleset by name, and each chain's rules: built once for every packet asked.
class Graph {
public:
    explicit Graph(const NftRuleset& rules) : rules(rules)
    {
        for (std::size_t i = 0; i < rules.chains.size(); ++i) {
            const auto& c = rules.chains[i];
            index.emplace(std::tie(c.family, c.table, c.name), i);
        }
        rulesOf.resize(rules.chains.size());
        for (const auto& r : rules.rules)
            if (const auto it = index.find(std::tie(r.family, r.table, r.chain)); it != index.end())
                rulesOf[it->second].push_back(&r);
    }

    std::optional<std::size_t> find(const NftRule& r, const std::string& name) const
    {
        const auto it = index.find(std::tie(r.family, r.table, name));
        return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

    const NftRuleset& rules;
    std::vector<std::vector<const NftRule*>> rulesOf;

private:
    std::map<std::tuple<const std::string&, const std::string&, const std::string&>, std::size_t> index;
};

class Walk {
public:
    Walk(const Graph& graph, Traits traits) : graph(graph), traits(std::move(traits))
    {
        memo.resize(graph.rulesOf.size());
        for (auto& m : memo)
            m.fill(kUnset);
    }

    unsigned chain(std::size_t c, int depth)
    {
        if (depth >= kMaxJumpDepth)
            return kEither; // the kernel refuses a chain this deep (or a loop): not a ruleset we can judge
        auto& known = memo[c][static_cast<std::size_t>(depth)];
        if (known != kUnset)
            return known;
        unsigned out = 0;
        for (const auto* r : graph.rulesOf[c]) {
            bool sure = true;
            bool fails = false;
            for (const auto& m : r->matches) {
                const auto kind = kindFor(m, traits);
                fails = fails || kind == Kind::Fails;
                sure = sure && kind == Kind::Holds;
                if (fails)
                    break;
            }
            if (fails)
                continue;
            auto v = verdict(*r, r->verdict, r->target, depth);
            if (!sure)
                v |= kNext;
            out |= v & ~kNext;
            if (!(v & kNext))
                return known = out;
        }
        return known = out | kLeave;
    }

private:
    static constexpr unsigned kUnset = ~0u;

    unsigned verdict(const NftRule& r, NftRule::Verdict v, const std::string& target, int depth)
    {
        using V = NftRule::Verdict;
        switch (v) {
        case V::None: return kNext;
        case V::Accept:
        case V::Snat: return kAccept;
        case V::Drop:
        case V::Reject: return kBlock;
        case V::Return: return kLeave;
        case V::Jump:
        case V::Goto: {
            const auto c = graph.find(r, target);
            if (!c)
                return kEither;
            const auto ran = chain(*c, depth + 1);
            const unsigned after = v == V::Jump ? kNext : kLeave; // a jump returns, a goto does not
            return (ran & kEither) | ((ran & kLeave) ? after : 0u);
        }
        case V::Map: {
            unsigned out = 0;
            for (const auto& e : r.map) {
                const auto kind = kindFor(e.key, traits);
                if (kind == Kind::Fails)
                    continue;
                out |= verdict(r, e.verdict, e.target, depth);
                if (kind == Kind::Holds)
                    return out;
            }
            return out | kNext; // the key is in no element
        }
        case V::Dnat: // sent elsewhere: whether it still reaches the stream is not followed
        case V::Other: return kEither;
        }
        return kEither;
    }

    const Graph& graph;
    const Traits traits;
    std::vector<std::array<unsigned, kMaxJumpDepth>> memo;
};

enum class Sees { No, Yes, Maybe };

Sees devicesSee(const NftChain& c, const std::optional<std::string>& iface)
{
    if (c.devices.empty())
        return Sees::Maybe;
    if (std::all_of(c.devices.begin(), c.devices.end(), [](const std::string& d) { return d == "lo"; }))
        return Sees::No;
    if (!iface)
        return Sees::Maybe;
    return has(c.devices, *iface) ? Sees::Yes : Sees::No;
}

// Whether a base chain sees the packet: its hook lies on the packet's way
// (and its device is the interface), its family carries it, and a nat chain
// sees only a connection's first packet.
Sees sees(const NftChain& c, const Packet& p, const Traits& t)
{
    if (!pathChain(c))
        return Sees::No;
    const bool in = p.direction == Packet::Direction::In;
    const auto& iface = in ? t.in : t.out;
    if (c.family == "netdev")
        return c.hook == (in ? "ingress" : "egress") ? devicesSee(c, iface) : Sees::No;
    const bool arp = t.family == "arp";
    if (c.family == "arp")
        return arp && c.hook == (in ? "input" : "output") ? Sees::Yes : Sees::No;
    if (arp || (c.family != "inet" && c.family != (t.family == "ipv4" ? "ip" : "ip6")))
        return Sees::No;
    if (c.hook == "ingress")
        return in ? devicesSee(c, iface) : Sees::No;
    if (c.type == "nat" && t.ct != "new")
        return Sees::No;
    if (in)
        return c.hook == "prerouting" || c.hook == "input" ? Sees::Yes : Sees::No;
    return c.hook == "output" || c.hook == "postrouting" ? Sees::Yes : Sees::No;
}

// Connection tracking runs at priority -200 of prerouting and output; chains
// before it (and ingress) see no state yet, which nft reads as "invalid".
bool beforeConntrack(const NftChain& c)
{
    return c.hook == "ingress" || ((c.hook == "prerouting" || c.hook == "output") && c.priority < -200);
}

Port walkOne(const Graph& graph, const Packet& packet)
{
    const auto traits = traitsOf(packet);
    std::optional<Walk> walk;
    std::optional<Walk> early;
    Port result = Port::Allowed;
    const auto& chains = graph.rules.chains;
    for (std::size_t i = 0; i < chains.size(); ++i) {
        const auto& c = chains[i];
        const auto seen = sees(c, packet, traits);
        if (seen == Sees::No)
            continue;
        unsigned ran = 0;
        if (beforeConntrack(c) && traits.ct != "invalid") {
            if (!early) {
                auto t = traits;
                t.ct = "invalid";
                early.emplace(graph, std::move(t));
            }
            ran = early->chain(i, 0);
        } else {
            if (!walk)
                walk.emplace(graph, traits);
            ran = walk->chain(i, 0);
        }
        if (ran & kLeave)
            ran |= c.policy == "drop" ? kBlock : kAccept;
        if (seen == Sees::Maybe)
            ran |= kAccept; // the chain may not sit where the packet passes
        // A drop in any chain the packet passes is final, whatever the order.
        if ((ran & kEither) == kBlock)
            return Port::Blocked;
        if ((ran & kEither) != kAccept)
            result = Port::Unknown;
    }
    return result;
}

} // namespace

Port walkPacket(const NftRuleset& rules, const Packet& packet)
{
    return walkOne(Graph(rules), packet);
}

Port walkPath(const NftRuleset& rules, Family family, Transport transport, std::uint16_t port, const std::string& iface,
              const std::vector<Prefix>& lan)
{
    const Graph graph(rules);
    Port result = Port::Allowed;
    for (const auto direction : {Packet::Direction::In, Packet::Direction::Out})
        for (const auto neighbour : {Packet::Neighbour::None, Packet::Neighbour::Solicit, Packet::Neighbour::Advert}) {
            const auto one = walkOne(graph, {family, transport, port, iface, direction, neighbour, lan});
            if (one == Port::Blocked)
                return Port::Blocked;
            if (one == Port::Unknown)
                result = Port::Unknown;
        }
    return result;
}

bool walkMayFilter(const NftRuleset& rules)
{
    // Where the base chains on a phone's way lead, whatever the matches:
    // anything that may drop there, or that the walk cannot follow, is a filter.
    const Graph graph(rules);
    std::vector<std::size_t> todo;
    std::vector<bool> seen(rules.chains.size());
    for (std::size_t i = 0; i < rules.chains.size(); ++i) {
        const auto& c = rules.chains[i];
        if (!pathChain(c))
            continue;
        if (c.policy == "drop")
            return true;
        todo.push_back(i);
    }
    auto filters = [&](const NftRule& r, NftRule::Verdict v, const std::string& target) {
        using V = NftRule::Verdict;
        if (v == V::Drop || v == V::Reject || v == V::Other)
            return true;
        if (v != V::Jump && v != V::Goto)
            return false;
        const auto c = graph.find(r, target);
        if (!c)
            return true; // a chain the listing lacks
        todo.push_back(*c);
        return false;
    };
    while (!todo.empty()) {
        const auto c = todo.back();
        todo.pop_back();
        if (seen[c])
            continue;
        seen[c] = true;
        for (const auto* r : graph.rulesOf[c]) {
            if (filters(*r, r->verdict, r->target))
                return true;
            for (const auto& e : r->map)
                if (filters(*r, e.verdict, e.target))
                    return true;
        }
    }
    return false;
}

} // namespace sonvale::firewall
