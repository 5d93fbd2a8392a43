#include "platform/FirewallWalk.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace sonvale::firewall {

bool inputChain(const NftChain& c, Family family)
{
    return c.hook == "input" && (c.family == "inet" || c.family == (family == Family::Ipv4 ? "ip" : "ip6"));
}

namespace {

// iifname's wildcard: a trailing '*' matches any rest ("\\*" is a literal star,
// which no interface name holds).
bool interfaceMatches(const std::string& pattern, const std::string& name)
{
    if (!pattern.empty() && pattern.back() == '*' && (pattern.size() < 2 || pattern[pattern.size() - 2] != '\\'))
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == name;
}

// An interface match for a phone arriving on `iface`: it never arrives on
// loopback; otherwise, without the interface, it cannot be told.
NftMatch::Kind interfaceKind(const NftMatch& m, const std::string& iface)
{
    bool holds = false;
    if (iface.empty()) {
        for (const auto& n : m.names)
            if (n != "lo")
                return NftMatch::Kind::Unknown;
    } else {
        for (const auto& n : m.names)
            holds = holds || interfaceMatches(n, iface);
    }
    return holds != m.negate ? NftMatch::Kind::Holds : NftMatch::Kind::Fails;
}

bool carries(const Packet& p, const std::string& header)
{
    if (header.empty() || header == "th")
        return true;
    if (header == "ip" || header == "ip6")
        return (header == "ip") == (p.family == Family::Ipv4);
    if (header == "tcp" || header == "udp")
        return (header == "tcp") == (p.transport == Transport::Tcp);
    return false; // icmp, sctp, a routing header ...: never a phone's
}

bool named(const NftMatch& m, const char* name)
{
    return std::find(m.names.begin(), m.names.end(), name) != m.names.end();
}

NftMatch::Kind kindFor(const NftMatch& m, const Packet& p)
{
    using Kind = NftMatch::Kind;
    if (!carries(p, m.header))
        return Kind::Fails;
    auto holdsIf = [&](bool positive) { return positive != m.negate ? Kind::Holds : Kind::Fails; };
    const bool mdns = p.transport == Transport::Udp;
    switch (m.kind) {
    case Kind::Iface:
        return interfaceKind(m, p.iface);
    case Kind::Dport: {
        bool in = false;
        for (const auto& [lo, hi] : m.ranges)
            in = in || (lo <= p.port && p.port <= hi);
        return holdsIf(in);
    }
    case Kind::L4proto:
        return holdsIf(named(m, p.transport == Transport::Tcp ? "tcp" : "udp"));
    case Kind::Family:
        return holdsIf(named(m, p.family == Family::Ipv4 ? "ipv4" : "ipv6"));
    case Kind::DestType:
        // A dial goes to this computer's own unicast address, a query to the group.
        return holdsIf(mdns ? named(m, "multicast") : named(m, "local") || named(m, "unicast"));
    case Kind::MdnsGroup:
        return holdsIf(mdns);
    default:
        return m.kind;
    }
}

// What running a chain may come to, as a set: a verdict, going on with the
// next rule (a jump's chain ended) or leaving the chain (return, a goto's
// chain ended, the end of the chain).
enum : unsigned { kAccept = 1, kBlock = 2, kNext = 4, kLeave = 8, kEither = kAccept | kBlock };

class Walk {
public:
    Walk(const NftRuleset& rules, const Packet& packet) : packet(packet)
    {
        for (std::size_t i = 0; i < rules.chains.size(); ++i) {
            const auto& c = rules.chains[i];
            index.emplace(std::tie(c.family, c.table, c.name), i);
        }
        rulesOf.resize(rules.chains.size());
        for (const auto& r : rules.rules)
            if (const auto it = index.find(std::tie(r.family, r.table, r.chain)); it != index.end())
                rulesOf[it->second].push_back(&r);
        memo.resize(rules.chains.size());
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
        for (const auto* r : rulesOf[c]) {
            bool sure = true;
            bool fails = false;
            for (const auto& m : r->matches) {
                const auto kind = kindFor(m, packet);
                fails = fails || kind == NftMatch::Kind::Fails;
                sure = sure && kind == NftMatch::Kind::Holds;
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

    std::optional<std::size_t> find(const NftRule& r, const std::string& name) const
    {
        const auto it = index.find(std::tie(r.family, r.table, name));
        return it == index.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

private:
    static constexpr unsigned kUnset = ~0u;

    unsigned verdict(const NftRule& r, NftRule::Verdict v, const std::string& target, int depth)
    {
        using V = NftRule::Verdict;
        switch (v) {
        case V::None: return kNext;
        case V::Accept: return kAccept;
        case V::Drop:
        case V::Reject: return kBlock;
        case V::Return: return kLeave;
        case V::Jump:
        case V::Goto: {
            const auto c = find(r, target);
            if (!c)
                return kEither;
            const auto ran = chain(*c, depth + 1);
            const unsigned after = v == V::Jump ? kNext : kLeave; // a jump returns, a goto does not
            return (ran & kEither) | ((ran & kLeave) ? after : 0u);
        }
        case V::Map: {
            unsigned out = 0;
            for (const auto& e : r.map) {
                const auto kind = kindFor(e.key, packet);
                if (kind == NftMatch::Kind::Fails)
                    continue;
                out |= verdict(r, e.verdict, e.target, depth);
                if (kind == NftMatch::Kind::Holds)
                    return out;
            }
            return out | kNext; // the key is in no element
        }
        case V::Other: return kEither;
        }
        return kEither;
    }

    const Packet& packet;
    std::map<std::tuple<const std::string&, const std::string&, const std::string&>, std::size_t> index;
    std::vector<std::vector<const NftRule*>> rulesOf;
    std::vector<std::array<unsigned, kMaxJumpDepth>> memo;
};

} // namespace

Port walkInput(const NftRuleset& rules, const Packet& packet)
{
    Walk walk(rules, packet);
    // Every input base chain of the family sees the packet; a drop in any of them is final.
    Port result = Port::Allowed;
    for (std::size_t i = 0; i < rules.chains.size(); ++i) {
        const auto& c = rules.chains[i];
        if (!inputChain(c, packet.family))
            continue;
        auto ran = walk.chain(i, 0);
        if (ran & kLeave)
            ran |= c.policy == "drop" ? kBlock : kAccept;
        if ((ran & kEither) == kBlock)
            return Port::Blocked;
        if ((ran & kEither) != kAccept)
            result = Port::Unknown;
    }
    return result;
}

bool walkMayFilter(const NftRuleset& rules)
{
    // Where the input chains lead, whatever the matches: anything that may
    // drop there, or that the walk cannot follow, is a filter.
    Walk walk(rules, {});
    std::vector<std::size_t> todo;
    std::set<std::size_t> seen;
    for (std::size_t i = 0; i < rules.chains.size(); ++i) {
        const auto& c = rules.chains[i];
        if (!inputChain(c, Family::Ipv4) && !inputChain(c, Family::Ipv6))
            continue;
        if (c.policy == "drop")
            return true;
        todo.push_back(i);
    }
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<const NftRule*>> byChain;
    for (const auto& r : rules.rules)
        byChain[{r.family, r.table, r.chain}].push_back(&r);
    auto filters = [&](const NftRule& r, NftRule::Verdict v, const std::string& target) {
        using V = NftRule::Verdict;
        if (v == V::Drop || v == V::Reject || v == V::Other)
            return true;
        if (v != V::Jump && v != V::Goto)
            return false;
        const auto c = walk.find(r, target);
        if (!c)
            return true; // a chain the listing lacks
        todo.push_back(*c);
        return false;
    };
    while (!todo.empty()) {
        const auto c = todo.back();
        todo.pop_back();
        if (!seen.insert(c).second)
            continue;
        const auto& chain = rules.chains[c];
        for (const auto* r : byChain[{chain.family, chain.table, chain.name}]) {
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
