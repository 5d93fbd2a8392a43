#include "platform/Firewall.h"

#include "platform/CommandRunner.h"
#include "platform/SmallFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace sonvale::firewall {
namespace {

using json = nlohmann::json;
using platform::readSmallFile;
using platform::SmallFile;

std::string_view trim(std::string_view s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The value of a shell-style KEY=value line (quotes removed), or nullopt.
std::optional<std::string> shellValue(std::string_view text, std::string_view key)
{
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key)
            continue;
        auto value = trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        found = lower(value); // the shell reads the last assignment
    }
    return found;
}

std::optional<std::uint32_t> number(std::string_view s)
{
    std::uint32_t v = 0;
    if (s.empty())
        return std::nullopt;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

enum class FileRead { Ok, Missing, Unreadable };

// Reads a configuration file: only a regular file, opened without blocking (a
// FIFO or a device put in its place must not hang the check), at most `cap` bytes.
FileRead readFile(const std::string& path, std::string& out, std::size_t cap = 1 << 20)
{
    auto file = readSmallFile(path, cap);
    if (file.status == SmallFile::Status::missing)
        return FileRead::Missing;
    if (file.status != SmallFile::Status::ok)
        return FileRead::Unreadable;
    out = std::move(file.text);
    return FileRead::Ok;
}

} // namespace

// ---- ufw ----

State parseUfwConf(std::string_view text)
{
    const auto v = shellValue(text, "ENABLED");
    if (!v)
        return State::Unread;
    if (*v == "yes")
        return State::On;
    if (*v == "no")
        return State::Off;
    return State::Unread;
}

Port parseUfwDefaultInput(std::string_view text)
{
    const auto v = shellValue(text, "DEFAULT_INPUT_POLICY");
    if (!v)
        return Port::Unknown;
    if (*v == "accept")
        return Port::Allowed;
    if (*v == "drop" || *v == "reject")
        return Port::Blocked;
    return Port::Unknown;
}

State parseUfwIpv6(std::string_view text)
{
    const auto v = shellValue(text, "IPV6");
    if (v == "yes")
        return State::On;
    if (v == "no")
        return State::Off;
    return State::Unread;
}

bool ufwPortsHold(std::string_view ports, std::uint16_t port)
{
    if (ports == "any")
        return true;
    std::size_t pos = 0;
    while (pos <= ports.size()) {
        auto end = ports.find(',', pos);
        if (end == std::string_view::npos)
            end = ports.size();
        const auto item = ports.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = item.find(':');
        const auto lo = number(item.substr(0, colon));
        const auto hi = colon == std::string_view::npos ? lo : number(item.substr(colon + 1));
        if (lo && hi && *lo <= port && port <= *hi)
            return true;
    }
    return false;
}

std::optional<std::vector<UfwRule>> parseUfwUserRules(std::string_view text)
{
    if (text.find("*filter") == std::string_view::npos || text.find("### RULES ###") == std::string_view::npos)
        return std::nullopt;
    std::vector<UfwRule> rules;
    static constexpr std::string_view kTuple = "### tuple ###";
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.substr(0, kTuple.size()) != kTuple)
            continue;
        std::vector<std::string> t;
        std::istringstream words{std::string(line.substr(kTuple.size()))};
        for (std::string w; words >> w;)
            t.push_back(w);
        if (t.size() < 7)
            continue;
        // "allow_log" and the like: the action is the part before '_'; route rules are not ours.
        const auto action = t[0].substr(0, t[0].find('_'));
        UfwRule r;
        if (action == "allow")
            r.action = UfwRule::Action::Allow;
        else if (action == "deny")
            r.action = UfwRule::Action::Deny;
        else if (action == "reject")
            r.action = UfwRule::Action::Reject;
        else if (action == "limit")
            r.action = UfwRule::Action::Limit;
        else
            continue;
        r.proto = t[1];
        r.ports = t[2];
        const auto anyNet = [](const std::string& a) { return a == "0.0.0.0/0" || a == "::/0"; };
        r.anyDestination = anyNet(t[3]);
        r.anySource = t[4] == "any" && anyNet(t[5]);
        // The direction follows the addresses (after optional application names): in, out, in_eth0 ...
        std::string direction;
        for (std::size_t i = 6; i < t.size(); ++i)
            if (t[i] == "in" || t[i] == "out" || t[i].rfind("in_", 0) == 0 || t[i].rfind("out_", 0) == 0) {
                direction = t[i];
                break;
            }
        if (direction.empty())
            continue;
        r.incoming = direction.rfind("in", 0) == 0;
        // A rule bound to one interface applies to what arrives there only.
        if (const auto under = direction.find('_'); under != std::string::npos)
            r.iface = direction.substr(under + 1);
        rules.push_back(std::move(r));
    }
    return rules;
}

Port ufwVerdict(const UfwFacts& facts, std::uint16_t port, const std::string& iface, Family family)
{
    if (facts.enabled == State::Off)
        return Port::Allowed;
    if (facts.enabled == State::Unread)
        return Port::Unknown;
    // IPV6=no: ufw lets IPv6 in on loopback only, whatever its rules say.
    if (family == Family::Ipv6 && facts.ipv6 != State::On)
        return facts.ipv6 == State::Off ? Port::Blocked : Port::Unknown;
    const auto& rules = family == Family::Ipv4 ? facts.rules : facts.rules6;
    if (!rules)
        return Port::Unknown;
    bool maybeAllow = false;
    bool maybeBlock = false;
    auto decide = [&](Port p) {
        if (p == Port::Allowed && maybeBlock)
            return Port::Unknown;
        if (p == Port::Blocked && maybeAllow)
            return Port::Unknown;
        return p;
    };
    for (const auto& r : *rules) {
        if (!r.incoming || (r.proto != "tcp" && r.proto != "any") || !ufwPortsHold(r.ports, port))
            continue;
        if (!r.iface.empty() && !iface.empty() && r.iface != iface)
            continue; // another interface: phones do not arrive there
        const bool allows = r.action == UfwRule::Action::Allow || r.action == UfwRule::Action::Limit;
        if (!r.anySource || !r.anyDestination || (!r.iface.empty() && iface.empty())) {
            (allows ? maybeAllow : maybeBlock) = true;
            continue;
        }
        return decide(allows ? Port::Allowed : Port::Blocked);
    }
    return facts.defaultInput == Port::Unknown ? Port::Unknown : decide(facts.defaultInput);
}

// ---- nftables ----

namespace {

using Ranges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
using SetMap = std::map<std::string, const json*>; // "family table name" -> elements

std::string str(const json& o, const char* key)
{
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool addPort(const json& v, Ranges& out)
{
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) {
        const auto p = static_cast<std::uint16_t>(v.get<std::uint64_t>());
        out.emplace_back(p, p);
        return true;
    }
    if (v.is_object()) {
        if (const auto r = v.find("range"); r != v.end() && r->is_array() && r->size() == 2) {
            const auto& a = (*r)[0];
            const auto& b = (*r)[1];
            if (a.is_number_unsigned() && b.is_number_unsigned() && a.get<std::uint64_t>() <= 65535
                && b.get<std::uint64_t>() <= 65535) {
                out.emplace_back(static_cast<std::uint16_t>(a.get<std::uint64_t>()),
                                 static_cast<std::uint16_t>(b.get<std::uint64_t>()));
                return true;
            }
            return false;
        }
        // A set element with options: {"elem": {"val": ...}}.
        if (const auto e = v.find("elem"); e != v.end() && e->is_object())
            if (const auto val = e->find("val"); val != e->end())
                return addPort(*val, out);
    }
    return false;
}

// The ports a match's right side names; nullopt when it names something we do not read.
std::optional<Ranges> portsOf(const json& right, const SetMap& sets, const std::string& scope, int depth = 0)
{
    Ranges out;
    if (depth > 2)
        return std::nullopt;
    if (right.is_string()) {
        const auto name = right.get<std::string>();
        if (name.size() < 2 || name[0] != '@')
            return std::nullopt; // a service name: not read
        const auto it = sets.find(scope + name.substr(1));
        if (it == sets.end())
            return std::nullopt;
        if (it->second == nullptr)
            return out; // an empty set
        return portsOf(*it->second, sets, scope, depth + 1);
    }
    if (right.is_array() || (right.is_object() && right.contains("set"))) {
        const json& items = right.is_array() ? right : right["set"];
        if (!items.is_array())
            return addPort(items, out) ? std::optional<Ranges>(out) : std::nullopt;
        for (const auto& v : items)
            if (!addPort(v, out))
                return std::nullopt;
        return out;
    }
    if (addPort(right, out))
        return out;
    return std::nullopt;
}

// A match's right side with a named set ("@protos") replaced by the set's
// elements, as the listing holds them (an element with options by its value);
// anything else as it is. nullopt: a set the listing does not hold, or an
// element we cannot read, so the match stays unread rather than being taken
// for a literal name.
std::optional<json> resolvedRight(const json& right, const SetMap& sets, const std::string& scope)
{
    if (!right.is_string())
        return right;
    const auto name = right.get<std::string>();
    if (name.empty() || name[0] != '@')
        return right;
    const auto it = sets.find(scope + name.substr(1));
    if (name.size() < 2 || it == sets.end())
        return std::nullopt;
    json items = json::array();
    if (it->second == nullptr)
        return items; // an empty set: no packet is in it
    for (const auto& v : *it->second) {
        const json* value = &v;
        if (v.is_object()) {
            const auto e = v.find("elem");
            if (e == v.end() || !e->is_object() || !e->contains("val"))
                return std::nullopt;
            value = &(*e)["val"];
        }
        if (!value->is_string() && !value->is_number_unsigned())
            return std::nullopt; // a range, a prefix, a concatenation ...
        items.push_back(*value);
    }
    return items;
}

// The interface names a match's right side lists (a name, an anonymous set or
// an array of names); false for anything else.
bool interfaceNames(const json& right, std::vector<std::string>& out)
{
    const json* items = &right;
    if (right.is_object()) {
        const auto set = right.find("set");
        if (set == right.end())
            return false;
        items = &*set;
    }
    if (items->is_string()) {
        out.push_back(items->get<std::string>());
        return true;
    }
    if (!items->is_array() || items->empty())
        return false;
    for (const auto& v : *items) {
        if (!v.is_string())
            return false;
        out.push_back(v.get<std::string>());
    }
    return true;
}

// The protocol names a match's right side lists ("tcp", 6, {"set": [...]}),
// numbers as their names where a phone's packet may have them; false for
// anything else.
bool protocolNames(const json& right, std::vector<std::string>& out)
{
    const json* items = &right;
    if (right.is_object()) {
        const auto set = right.find("set");
        if (set == right.end() || !set->is_array())
            return false;
        items = &*set;
    }
    auto one = [&](const json& v) {
        if (v.is_string()) {
            out.push_back(lower(v.get<std::string>()));
            return true;
        }
        if (!v.is_number_unsigned())
            return false;
        const auto n = v.get<std::uint64_t>();
        out.push_back(n == 6 ? "tcp" : n == 17 ? "udp" : n == 58 ? "ipv6-icmp" : "#" + std::to_string(n));
        return true;
    };
    if (!items->is_array())
        return one(*items);
    for (const auto& v : *items)
        if (!one(v))
            return false;
    return !out.empty();
}

// An address, a prefix, or an anonymous set or array of them, as prefixes of the family.
bool addressPrefixes(const json& right, bool v6, std::vector<Prefix>& out)
{
    auto one = [&](const json& v) {
        std::optional<Prefix> p;
        if (v.is_string()) {
            p = readPrefix(v.get<std::string>());
        } else if (v.is_object()) {
            const auto prefix = v.find("prefix");
            if (prefix == v.end() || !prefix->is_object())
                return false;
            const auto addr = prefix->find("addr");
            const auto len = prefix->find("len");
            if (addr == prefix->end() || !addr->is_string() || len == prefix->end() || !len->is_number_unsigned()
                || len->get<std::uint64_t>() > 128)
                return false;
            p = readPrefix(addr->get<std::string>() + "/" + std::to_string(len->get<std::uint64_t>()));
        }
        if (!p || p->v6 != v6)
            return false;
        out.push_back(*p);
        return true;
    };
    const json* items = &right;
    if (right.is_object() && right.contains("set"))
        items = &right["set"];
    if (!items->is_array())
        return one(*items);
    if (items->empty())
        return false;
    for (const auto& v : *items)
        if (!one(v))
            return false;
    return true;
}

// Whether an address, a prefix or a set of them lies wholly on loopback
// (127.0.0.0/8, ::1), where a phone's packet never comes from or goes to.
bool loopbackOnly(const json& right, bool v6)
{
    std::vector<Prefix> prefixes;
    if (!addressPrefixes(right, v6, prefixes))
        return false;
    static const std::array<std::uint8_t, 16> one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::all_of(prefixes.begin(), prefixes.end(), [&](const Prefix& p) {
        return v6 ? p.len == 128 && p.bytes == one : p.len >= 8 && p.bytes[0] == 127;
    });
}

NftMatch readMatch(const json& m, const SetMap& sets, const std::string& scope)
{
    NftMatch out;
    if (!m.is_object())
        return out;
    const auto op = str(m, "op");
    const bool negate = op == "!=";
    if (op != "==" && op != "in" && op != "!=")
        return out;
    const auto left = m.find("left");
    const auto right = m.find("right");
    if (left == m.end() || right == m.end() || !left->is_object())
        return out;
    auto holdsIf = [&](bool positive) {
        out.kind = (positive != negate) ? NftMatch::Kind::Holds : NftMatch::Kind::Fails;
        return out;
    };
    auto listed = [&](NftMatch::Kind kind, std::vector<std::string> names) {
        out.kind = kind;
        out.negate = negate;
        out.names = std::move(names);
        return out;
    };
    // Protocol or family names, a named set's elements included; unread (the
    // match as it stands, Unknown) when they cannot be read.
    auto protocols = [&](NftMatch::Kind kind) {
        const auto items = resolvedRight(*right, sets, scope);
        std::vector<std::string> names;
        if (items && items->is_array() && items->empty())
            return listed(kind, {});
        if (!items || !protocolNames(*items, names))
            return out;
        return listed(kind, std::move(names));
    };
    if (const auto p = left->find("payload"); p != left->end() && p->is_object()) {
        const auto proto = str(*p, "protocol");
        const auto field = str(*p, "field");
        // A header a phone's packet may lack. nft lists such a match without
        // the protocol match it implies, yet the kernel never matches it on a
        // packet without that header, "!=" included: it fails whatever its
        // operator. The ip header is carried by IPv4 packets only, ip6 by
        // IPv6 ones; a phone sends TCP (the stream) and UDP (mDNS) only.
        if (proto == "tcp" || proto == "udp" || proto == "th") {
            out.header = proto;
            if (field != "dport" && field != "sport")
                return out; // flags ...: anything
            auto ranges = portsOf(*right, sets, scope);
            if (!ranges)
                return out;
            out.kind = field == "dport" ? NftMatch::Kind::Dport : NftMatch::Kind::Sport;
            out.negate = negate;
            out.ranges = std::move(*ranges);
            return out;
        }
        if (proto == "ip" || proto == "ip6") {
            out.header = proto;
            if (field == (proto == "ip" ? "protocol" : "nexthdr"))
                return protocols(NftMatch::Kind::L4proto);
            if (field == (proto == "ip" ? "ttl" : "hoplimit")) {
                if (auto ranges = portsOf(*right, sets, scope)) {
                    out.kind = NftMatch::Kind::HopLimit;
                    out.negate = negate;
                    out.ranges = std::move(*ranges);
                }
                return out;
            }
            if ((field == "saddr" || field == "daddr") && loopbackOnly(*right, proto == "ip6"))
                return holdsIf(false);
            // The group phones send their mDNS queries to (and their dials never go to).
            if (field == "daddr" && right->is_string()
                && right->get<std::string>() == (proto == "ip" ? "224.0.0.251" : "ff02::fb")) {
                out.kind = NftMatch::Kind::MdnsGroup;
                out.negate = negate;
                return out;
            }
            // Other addresses: judged against this computer's own on the interface and the link's networks.
            if ((field == "saddr" || field == "daddr") && addressPrefixes(*right, proto == "ip6", out.prefixes)) {
                out.kind = NftMatch::Kind::Address;
                out.source = field == "saddr";
                out.negate = negate;
            } else {
                out.prefixes.clear();
            }
            return out;
        }
        if (proto == "icmp" || proto == "icmpv6") {
            // Neighbour discovery is ICMPv6: its type is read, any other field left open.
            out.header = proto;
            std::vector<std::string> names;
            const auto items = resolvedRight(*right, sets, scope);
            if (field == "type" && items && protocolNames(*items, names)) {
                out.kind = NftMatch::Kind::IcmpType;
                out.negate = negate;
                out.names = std::move(names);
            }
            return out;
        }
        if (proto == "udplite" || proto == "sctp" || proto == "dccp" || proto == "esp" || proto == "ah") {
            out.header = proto;
            out.kind = NftMatch::Kind::Fails;
            return out;
        }
        return out;
    }
    if (const auto meta = left->find("meta"); meta != left->end() && meta->is_object()) {
        const auto key = str(*meta, "key");
        if (key == "l4proto")
            return protocols(NftMatch::Kind::L4proto);
        if (key == "nfproto" || key == "protocol") {
            // nfproto names "ipv4"/"ipv6", protocol the ethertype "ip"/"ip6".
            auto m = protocols(NftMatch::Kind::Family);
            for (const auto& n : m.names)
                if (n == "tcp" || n == "udp" || n.front() == '#')
                    return out; // a number: not a name we read here
            for (auto& n : m.names)
                n = n == "ip" ? "ipv4" : n == "ip6" ? "ipv6" : n;
            return m;
        }
        if (key == "iif" || key == "iifname" || key == "oif" || key == "oifname") {
            // Judged against the interface phones arrive on (their answers leave by), when it is known.
            const auto kind = key[0] == 'i' ? NftMatch::Kind::Iface : NftMatch::Kind::OutIface;
            const auto items = resolvedRight(*right, sets, scope);
            std::vector<std::string> names;
            if (items && items->is_array() && items->empty())
                return listed(kind, {});
            if (!items || !interfaceNames(*items, names))
                return out;
            return listed(kind, std::move(names));
        }
        return out;
    }
    // fib daddr type: the destination address's type (local, multicast ...).
    if (const auto fib = left->find("fib"); fib != left->end() && fib->is_object()) {
        const auto flags = fib->find("flags");
        // The reverse path filter of zone managers ("fib saddr . iif oif
        // missing drop"): a phone on the interface's own link always has a
        // route back through it.
        if (str(*fib, "result") == "oif" && flags != fib->end() && flags->is_array() && right->is_boolean()
            && !right->get<bool>() && op == "==") {
            bool saddr = false;
            bool iif = false;
            bool other = false;
            for (const auto& f : *flags) {
                const auto name = f.is_string() ? f.get<std::string>() : std::string();
                saddr = saddr || name == "saddr";
                iif = iif || name == "iif";
                other = other || (name != "saddr" && name != "iif" && name != "mark");
            }
            if (saddr && iif && !other) {
                out.kind = NftMatch::Kind::ReversePath;
                return out;
            }
        }
        if (str(*fib, "result") != "type" || flags == fib->end() || *flags != json::array({"daddr"}))
            return out;
        const auto items = resolvedRight(*right, sets, scope);
        std::vector<std::string> names;
        if (!items || !interfaceNames(*items, names))
            return out;
        return listed(NftMatch::Kind::DestType, std::move(names));
    }
    if (const auto ct = left->find("ct"); ct != left->end() && ct->is_object() && !ct->contains("dir")) {
        const auto key = str(*ct, "key");
        const auto items = resolvedRight(*right, sets, scope);
        std::vector<std::string> names;
        if ((key != "state" && key != "status") || !items || !interfaceNames(*items, names))
            return out;
        for (auto& n : names)
            n = lower(n);
        if (key == "state")
            return listed(NftMatch::Kind::CtState, std::move(names));
        // A phone's connection is translated nowhere (a translated one is followed no further).
        if (std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "dnat" || n == "snat"; }))
            return holdsIf(false);
    }
    return out;
}

// A verdict statement: {"accept": null}, {"jump": {"target": "x"}} ...
bool readVerdict(const json& statement, NftRule::Verdict& verdict, std::string& target)
{
    using V = NftRule::Verdict;
    if (!statement.is_object() || statement.size() != 1)
        return false;
    const auto& key = statement.begin().key();
    const auto& value = statement.begin().value();
    if (key == "accept" || key == "drop" || key == "reject" || key == "return" || key == "continue") {
        verdict = key == "accept" ? V::Accept
                  : key == "drop" ? V::Drop
                  : key == "reject" ? V::Reject
                  : key == "return" ? V::Return
                                    : V::None;
        return true;
    }
    if ((key == "jump" || key == "goto") && value.is_object()) {
        target = str(value, "target");
        verdict = target.empty() ? V::Other : key == "jump" ? V::Jump : V::Goto;
        return !target.empty();
    }
    verdict = V::Other;
    return false;
}

// A verdict map: each element's key read as a match on the map's key. A map
// the listing does not hold, or an element whose verdict is not read, leaves
// the verdict one the walk cannot follow.
void readVerdictMap(const json& vmap, const SetMap& sets, const SetMap& maps, const std::string& scope, NftRule& rule)
{
    rule.verdict = NftRule::Verdict::Other;
    if (!vmap.is_object() || !vmap.contains("key") || !vmap.contains("data"))
        return;
    const json& data = vmap["data"];
    const json* elements = nullptr;
    if (data.is_string() && data.get<std::string>().starts_with("@")) {
        const auto it = maps.find(scope + data.get<std::string>().substr(1));
        if (it == maps.end())
            return;
        static const json none = json::array();
        elements = it->second ? it->second : &none;
    } else if (data.is_object() && data.contains("set")) {
        elements = &data["set"];
    }
    if (!elements || !elements->is_array())
        return;
    std::vector<NftRule::MapEntry> entries;
    for (const auto& element : *elements) {
        if (!element.is_array() || element.size() != 2)
            return;
        NftRule::MapEntry entry;
        if (!readVerdict(element[1], entry.verdict, entry.target))
            return;
        entry.key = readMatch(json{{"op", "=="}, {"left", vmap["key"]}, {"right", element[0]}}, sets, scope);
        entries.push_back(std::move(entry));
    }
    rule.verdict = NftRule::Verdict::Map;
    rule.map = std::move(entries);
}

} // namespace

namespace {

// Limits on a listing before it is built as a document: the ruleset's own
// JSON nests about a dozen levels and holds some ten values per rule line.
constexpr std::size_t kMaxNftDepth = 32;
constexpr std::size_t kMaxNftValues = 1u << 20;

// Walks the text without building anything and stops at the first value past
// the limits, so a hostile or broken listing costs no more than its length.
struct NftShapeCheck : nlohmann::json_sax<json> {
    std::size_t depth = 0;
    std::size_t values = 0;

    bool value() { return ++values <= kMaxNftValues; }
    bool open() { return ++depth <= kMaxNftDepth && value(); }
    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { --depth; return true; }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { --depth; return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// Named fields that must be text when an item has them at all.
bool namesAreText(const json& o, std::initializer_list<const char*> required, std::initializer_list<const char*> optional)
{
    for (const char* k : required) {
        const auto it = o.find(k);
        if (it == o.end() || !it->is_string())
            return false;
    }
    for (const char* k : optional) {
        const auto it = o.find(k);
        if (it != o.end() && !it->is_string())
            return false;
    }
    return true;
}

// The kinds of item a ruleset listing holds; anything else is not one we know.
bool knownItem(const std::string& kind)
{
    static const char* const kinds[] = {"metainfo", "table",   "chain",      "rule",           "set",
                                        "map",      "element", "flowtable",  "counter",        "quota",
                                        "limit",    "secmark", "synproxy",   "ct helper",      "ct timeout",
                                        "ct expectation"};
    for (const char* k : kinds)
        if (kind == k)
            return true;
    return false;
}

} // namespace

std::optional<NftRuleset> parseNftJson(std::string_view text)
{
    NftShapeCheck shape;
    if (!json::sax_parse(text.begin(), text.end(), &shape))
        return std::nullopt;
    const json doc = json::parse(text.begin(), text.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    const auto items = doc.find("nftables");
    if (items == doc.end() || !items->is_array())
        return std::nullopt;
    // nft lists its metainfo first, always: a listing without it (a replaced
    // or broken nft printing an empty list) is not the kernel's ruleset.
    if (items->empty() || !items->front().is_object() || !items->front().contains("metainfo"))
        return std::nullopt;
    // Every item is one object of a kind we know, with the names we read as
    // text: a listing of any other shape is not one we can judge.
    for (const auto& item : *items) {
        if (!item.is_object() || item.size() != 1 || !item.begin()->is_object() || !knownItem(item.begin().key()))
            return std::nullopt;
        const auto& kind = item.begin().key();
        const json& body = item.begin().value();
        if (kind == "chain" && !namesAreText(body, {"family", "table", "name"}, {"hook", "policy"}))
            return std::nullopt;
        if ((kind == "set" || kind == "map") && (!namesAreText(body, {"family", "table", "name"}, {})
                              || (body.contains("elem") && !body["elem"].is_array())))
            return std::nullopt;
        if (kind == "rule") {
            const auto exprs = body.find("expr");
            if (!namesAreText(body, {"family", "table", "chain"}, {}) || exprs == body.end() || !exprs->is_array())
                return std::nullopt;
            for (const auto& e : *exprs)
                if (!e.is_object() || e.size() != 1)
                    return std::nullopt;
        }
    }
    SetMap sets;
    SetMap maps;
    for (const auto& item : *items) {
        // Maps are not port lists: a lookup of one stays unread; verdict maps are read apart.
        for (const char* kind : {"set", "map"}) {
            const auto s = item.find(kind);
            if (s == item.end())
                continue;
            const auto elem = s->find("elem");
            (kind[0] == 's' ? sets : maps)[str(*s, "family") + " " + str(*s, "table") + " " + str(*s, "name")] =
                elem != s->end() ? &*elem : nullptr;
        }
    }
    NftRuleset out;
    for (const auto& item : *items) {
        if (const auto c = item.find("chain"); c != item.end()) {
            NftChain chain{str(*c, "family"), str(*c, "table"), str(*c, "name"), str(*c, "hook"), str(*c, "policy")};
            if (const auto type = str(*c, "type"); !type.empty())
                chain.type = type;
            if (const auto prio = c->find("prio"); prio != c->end() && prio->is_number_integer())
                chain.priority = static_cast<int>(std::clamp<std::int64_t>(prio->get<std::int64_t>(), -1000000, 1000000));
            // One device ("dev": "eth0") or several ("dev": ["eth0", "eth1"]).
            if (const auto dev = c->find("dev"); dev != c->end())
                (void)interfaceNames(*dev, chain.devices);
            out.chains.push_back(std::move(chain));
            continue;
        }
        const auto r = item.find("rule");
        if (r == item.end())
            continue;
        NftRule rule;
        rule.family = str(*r, "family");
        rule.table = str(*r, "table");
        rule.chain = str(*r, "chain");
        const auto scope = rule.family + " " + rule.table + " ";
        for (const auto& e : (*r)["expr"]) {
            const auto it = e.begin();
            const std::string& key = it.key();
            const json& value = it.value();
            if (key == "match")
                rule.matches.push_back(readMatch(value, sets, scope));
            else if (key == "accept")
                rule.verdict = NftRule::Verdict::Accept;
            else if (key == "drop")
                rule.verdict = NftRule::Verdict::Drop;
            else if (key == "reject")
                rule.verdict = NftRule::Verdict::Reject;
            else if (key == "jump" || key == "goto" || key == "return" || key == "continue")
                readVerdict(e, rule.verdict, rule.target);
            else if (key == "vmap")
                readVerdictMap(value, sets, maps, scope, rule);
            else if (key == "counter" || key == "log" || key == "mangle" || key == "comment")
                ; // statements that decide nothing
            else if (key == "snat" || key == "masquerade")
                rule.verdict = NftRule::Verdict::Snat;
            else if (key == "dnat" || key == "redirect" || key == "tproxy")
                rule.verdict = NftRule::Verdict::Dnat;
            else if (key == "xt") {
                // iptables' own match or target: nft lists it without its arguments.
                rule.compat = true;
                if (str(value, "type") != "target")
                    rule.matches.push_back({});
                else
                    rule.verdict = iptablesTarget(str(value, "name"));
            } else if (key == "queue" || key == "notrack")
                rule.verdict = NftRule::Verdict::Other;
            else
                rule.matches.push_back({}); // limit, quota ...: may or may not hold
        }
        out.rules.push_back(std::move(rule));
    }
    return out;
}

void addChainDevices(NftRuleset& rules, std::string_view text)
{
    auto unquote = [](std::string_view w) {
        while (!w.empty() && (w.back() == ';' || w.back() == ','))
            w.remove_suffix(1);
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"')
            w = w.substr(1, w.size() - 2);
        return std::string(w);
    };
    std::string family;
    std::string table;
    std::string chain;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::vector<std::string_view> w;
        for (std::size_t i = pos; i < end;) {
            while (i < end && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            const auto b = i;
            while (i < end && text[i] != ' ' && text[i] != '\t')
                ++i;
            if (i > b)
                w.push_back(text.substr(b, i - b));
        }
        pos = end + 1;
        if (w.size() == 4 && w[0] == "table" && w[3] == "{") {
            family = unquote(w[1]);
            table = unquote(w[2]);
            chain.clear();
        } else if (w.size() == 3 && w[0] == "chain" && w[2] == "{") {
            chain = unquote(w[1]);
        } else if (w.size() > 4 && w[0] == "type" && w[2] == "hook" && (w[3] == "ingress" || w[3] == "egress")) {
            std::vector<std::string> devices;
            for (std::size_t i = 4; i + 1 < w.size(); ++i) {
                if (w[i] == "device") {
                    devices.push_back(unquote(w[i + 1]));
                    break;
                }
                if (w[i] == "devices" && w[i + 1] == "=" && i + 2 < w.size() && w[i + 2] == "{") {
                    for (std::size_t j = i + 3; j < w.size() && w[j] != "}"; ++j)
                        devices.push_back(unquote(w[j]));
                    break;
                }
            }
            for (auto& c : rules.chains)
                if (c.family == family && c.table == table && c.name == chain && c.hook == w[3] && c.devices.empty())
                    c.devices = devices;
        }
    }
}

bool nftFilters(const NftRuleset& rules)
{
    return walkMayFilter(rules);
}

Port nftVerdict(const NftRuleset& rules, std::uint16_t port, const std::string& iface, Family family,
                Transport transport, const std::vector<Prefix>& lan)
{
    return walkPath(rules, family, transport, port, iface, lan);
}

// ---- the system ----

namespace {

// iptables-nft-save's text says so in its first line; the legacy tool's does not.
bool savedByNft(std::string_view text)
{
    const auto line = text.substr(0, text.find('\n'));
    return line.starts_with("# Generated by ") && line.find(" (nf_tables) ") != std::string_view::npos;
}

// The interface's own addresses with their prefix lengths.
std::vector<Prefix> addressesOf(const std::string& iface)
{
    std::vector<Prefix> out;
    ifaddrs* list = nullptr;
    if (iface.empty() || ::getifaddrs(&list) != 0)
        return out;
    for (auto* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || !a->ifa_name || iface != a->ifa_name)
            continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        Prefix p;
        p.v6 = family == AF_INET6;
        const auto* addr = p.v6 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr)
                                : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr);
        const auto* mask = p.v6 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr)
                                : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr);
        const unsigned bytes = p.v6 ? 16 : 4;
        std::copy(addr, addr + bytes, p.bytes.begin());
        for (unsigned i = 0; i < bytes; ++i)
            p.len += static_cast<unsigned>(__builtin_popcount(mask[i]));
        out.push_back(p);
    }
    ::freeifaddrs(list);
    return out;
}

bool hasIpv6Address(const std::string& iface)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return true; // not known: asked all the same
    bool found = false;
    for (auto* a = list; a && !found; a = a->ifa_next)
        found = a->ifa_addr && a->ifa_addr->sa_family == AF_INET6 && a->ifa_name && iface == a->ifa_name;
    ::freeifaddrs(list);
    return found;
}

} // namespace

bool hasNetAdmin()
{
    std::string status;
    if (readFile("/proc/self/status", status) != FileRead::Ok)
        return false;
    const auto at = status.find("\nCapEff:");
    if (at == std::string::npos)
        return false;
    const auto line = trim(std::string_view(status).substr(at + 8, status.find('\n', at + 1) - at - 8));
    std::uint64_t caps = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), caps, 16);
    constexpr unsigned kCapNetAdmin = 12;
    return ec == std::errc() && ((caps >> kCapNetAdmin) & 1u) != 0;
}

Facts query(std::uint16_t port, const Sources& sources)
{
    Facts facts;
    UfwFacts ufw;
    std::string text;
    switch (readFile(sources.ufwConf, text)) {
    case FileRead::Missing:
        ufw.enabled = State::Off; // ufw is not installed
        break;
    case FileRead::Unreadable:
        ufw.enabled = State::Unread;
        break;
    case FileRead::Ok:
        ufw.enabled = parseUfwConf(text);
        break;
    }
    if (ufw.enabled == State::On) {
        if (readFile(sources.ufwDefaults, text) == FileRead::Ok) {
            ufw.defaultInput = parseUfwDefaultInput(text);
            ufw.ipv6 = parseUfwIpv6(text);
        }
        if (readFile(sources.ufwRules, text) == FileRead::Ok)
            ufw.rules = parseUfwUserRules(text);
        if (readFile(sources.ufwRules6, text) == FileRead::Ok)
            ufw.rules6 = parseUfwUserRules(text);
    }
    facts.ufw = ufw.enabled;

    std::optional<NftRuleset> nft;
    const bool mayNft = sources.mayReadNft ? sources.mayReadNft() : hasNetAdmin();
    // The first of `paths` that is installed, run; its output when it succeeded.
    auto listing = [&](const std::vector<std::string>& paths, std::vector<std::string> args) {
        std::optional<std::string> out;
        for (const auto& path : paths) {
            if (::access(path.c_str(), X_OK) != 0)
                continue;
            command::Limits limits;
            limits.timeoutMs = sources.nftTimeoutMs;
            limits.outputCap = 16u << 20;
            limits.cancel = sources.cancel;
            auto ran = command::run(path, std::move(args), limits);
            if (command::succeeded(ran))
                out = std::move(ran.output);
            break;
        }
        return out;
    };
    bool legacyRead = true;
    if (mayNft) {
        if (const auto text = listing(sources.nftPaths, {"-j", "list", "ruleset"}))
            nft = parseNftJson(*text);
        // nft's JSON leaves out the devices of ingress and egress chains; its text says them.
        if (nft && std::any_of(nft->chains.begin(), nft->chains.end(), [](const NftChain& c) {
                return (c.hook == "ingress" || c.hook == "egress") && c.devices.empty();
            }))
            if (const auto text = listing(sources.nftPaths, {"list", "chains"}))
                addChainDevices(*nft, *text);
        // Tables iptables-nft wrote: their rules whole, as iptables-save prints them.
        for (const std::string family : {"ip", "ip6"}) {
            if (!nft)
                break;
            const auto tables = compatTables(*nft);
            if (std::none_of(tables.begin(), tables.end(), [&](const auto& t) { return t.first == family; }))
                continue;
            const auto text = listing(family == "ip" ? sources.iptablesSavePaths : sources.ip6tablesSavePaths, {});
            // The legacy tool's text (an alternatives link may lead there) holds other tables.
            if (!text || !savedByNft(*text))
                continue;
            if (const auto saved = parseIptablesSave(*text, family))
                takeSavedRules(*nft, *saved);
        }
        // Legacy tables, which the kernel applies beside nftables and nft does
        // not list; a kernel without the file has none of the family loaded.
        auto legacyLoaded = [](const std::string& namesFile) {
            std::string names;
            const auto listed = readFile(namesFile, names);
            return listed != FileRead::Missing && !(listed == FileRead::Ok && trim(names).empty());
        };
        for (const std::string family : {"ip", "ip6"}) {
            if (!nft)
                break;
            const bool v4 = family == "ip";
            if (!legacyLoaded(v4 ? sources.legacyTableNames : sources.legacyTableNames6))
                continue;
            const auto text = listing(v4 ? sources.iptablesLegacySavePaths : sources.ip6tablesLegacySavePaths, {});
            const auto saved = text && !savedByNft(*text) ? parseIptablesSave(*text, family) : std::nullopt;
            if (saved) {
                addLegacyTables(*nft, *saved);
            } else {
                addUnreadLegacyTables(*nft, family);
                legacyRead = false;
            }
        }
        if (nft && legacyLoaded(sources.legacyArpTableNames)) {
            addUnreadLegacyTables(*nft, "arp");
            legacyRead = false;
        }
        // Where phones arrive on a bridge, its own tables see their frames on
        // the way to this computer; the walk does not judge them.
        const bool bridged = !sources.lanInterface.empty() && sources.lanInterface.find('/') == std::string::npos
                             && ::access((sources.sysClassNet + "/" + sources.lanInterface + "/bridge").c_str(), F_OK) == 0;
        if (nft && bridged && std::any_of(nft->chains.begin(), nft->chains.end(), [](const NftChain& c) {
                return c.family == "bridge" && !c.hook.empty() && c.hook != "forward";
            }))
            for (const char* family : {"ip", "ip6", "arp"})
                addUnreadLegacyTables(*nft, family);
    }
    // ufw's own chains in the kernel's listing: the walk follows ufw's rules
    // there, its built-in ones (mDNS) included.
    const bool ufwListed = nft && std::any_of(nft->chains.begin(), nft->chains.end(), [](const NftChain& c) {
        return c.name == "ufw-before-input" || c.name == "ufw6-before-input";
    });
    const bool ufwRead = ufw.enabled == State::Off || ufwListed
                         || (ufw.enabled == State::On && ufw.defaultInput != Port::Unknown && ufw.rules
                             && (ufw.ipv6 != State::On || ufw.rules6));
    facts.rulesRead = nft && compatTables(*nft).empty() && legacyRead && ufwRead;
    if (nft)
        facts.nft = nftFilters(*nft) ? State::On : State::Off;

    if (facts.ufw == State::On || facts.nft == State::On)
        facts.firewall = State::On;
    else if (facts.ufw == State::Off && facts.nft == State::Off)
        facts.firewall = State::Off;

    const auto& iface = sources.lanInterface;
    const auto lan = addressesOf(iface);
    // No IPv6 address where phones arrive: no phone dials IPv6, and what the
    // ruleset does to IPv6 says nothing about them.
    facts.ipv6Reached = iface.empty() || hasIpv6Address(iface);
    if (port != 0) {
        // Either table drops it: blocked; both let it in: allowed.
        auto verdict = [&](Family family) {
            const Port fromNft = nft ? nftVerdict(*nft, port, iface, family, Transport::Tcp, lan) : Port::Unknown;
            return throughBoth(ufwVerdict(ufw, port, iface, family), fromNft);
        };
        facts.ipv4 = verdict(Family::Ipv4);
        facts.ipv6 = facts.ipv6Reached ? verdict(Family::Ipv6) : Port::Unknown;
        facts.port = facts.ipv6Reached ? throughBoth(facts.ipv4, facts.ipv6) : facts.ipv4;
        // With IPV6=no ufw's allow command lets no IPv6 phone in: only its rules count here.
        const Port ufwV6 = ufw.ipv6 == State::Off || !facts.ipv6Reached ? Port::Allowed
                                                                          : ufwVerdict(ufw, port, iface, Family::Ipv6);
        facts.ufwPort = throughBoth(ufwVerdict(ufw, port, iface, Family::Ipv4), ufwV6);
    }
    // mDNS: ufw's own rules before the user's let mDNS in, and its files are
    // not read for them: with ufw on, only its chains in the listing tell.
    const Port mdnsUfw = ufw.enabled == State::Off || ufwListed ? Port::Allowed : Port::Unknown;
    auto mdnsNft = [&](Family family) {
        return nft ? nftVerdict(*nft, kMdnsPort, iface, family, Transport::Udp, lan) : Port::Unknown;
    };
    facts.mdnsIpv4 = throughBoth(mdnsNft(Family::Ipv4), mdnsUfw);
    facts.mdnsIpv6 = facts.ipv6Reached ? throughBoth(mdnsNft(Family::Ipv6), mdnsUfw) : Port::Unknown;
    // A phone finds the stream over either family: only both dropped is "blocked".
    if (!facts.ipv6Reached)
        facts.mdns = facts.mdnsIpv4;
    else if (facts.mdnsIpv4 == Port::Blocked && facts.mdnsIpv6 == Port::Blocked)
        facts.mdns = Port::Blocked;
    else if (facts.mdnsIpv4 == Port::Allowed && facts.mdnsIpv6 == Port::Allowed)
        facts.mdns = Port::Allowed;
    return facts;
}

Port leadVerdict(const Facts& facts)
{
    if (facts.ipv6Reached && facts.ipv6 == Port::Blocked && facts.ipv4 != Port::Blocked)
        return facts.ipv4;
    return facts.port;
}

std::optional<Family> mdnsDroppedFor(const Facts& facts)
{
    if (facts.mdns == Port::Blocked || !facts.ipv6Reached)
        return std::nullopt;
    if (facts.mdnsIpv4 == Port::Blocked)
        return Family::Ipv4;
    if (facts.mdnsIpv6 == Port::Blocked)
        return Family::Ipv6;
    return std::nullopt;
}

Port throughBoth(Port a, Port b)
{
    if (a == Port::Blocked || b == Port::Blocked)
        return Port::Blocked;
    return a == Port::Allowed && b == Port::Allowed ? Port::Allowed : Port::Unknown;
}

bool ufwIsTheFix(const Facts& facts)
{
    return facts.ufw == State::On && facts.ufwPort != Port::Allowed;
}

// ---- content filters ----

std::vector<ContentFilter> activeContentFilters()
{
    return {};
}

// ---- settings tools ----

const std::vector<std::string>& settingsToolsFor(SettingsPage page)
{
    static const std::vector<std::string> firewall = {"/usr/bin/gufw", "/usr/bin/firewall-config"};
    static const std::vector<std::string> network = {"/usr/bin/nm-connection-editor", "/usr/bin/gnome-control-center"};
    static const std::vector<std::string> none;
    switch (page) {
    case SettingsPage::Firewall:
        return firewall;
    case SettingsPage::LocalNetwork:
        return network;
    case SettingsPage::SecurityProducts:
        return none;
    }
    return none;
}

namespace {

std::mutex toolRootLock;
std::string toolRoot; // guarded by toolRootLock; empty: the real file system

std::string underToolRoot(const std::string& path)
{
    std::lock_guard<std::mutex> lock(toolRootLock);
    return toolRoot + path;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string installedSettingsTool(SettingsPage page)
{
    for (const auto& tool : settingsToolsFor(page)) {
        const auto path = underToolRoot(tool);
        if (isExecutableFile(path))
            return path;
    }
    return {};
}

std::string ufwAllowCommand(std::uint16_t port)
{
    if (port == 0 || !isExecutableFile(underToolRoot("/usr/sbin/ufw")))
        return {};
    return "sudo ufw allow " + std::to_string(port) + "/tcp";
}

void setToolRootForTest(std::string root)
{
    std::lock_guard<std::mutex> lock(toolRootLock);
    toolRoot = std::move(root);
}

} // namespace sonvale::firewall
