// The rule walk on listings as nft prints them (`nft -j list ruleset`) and as
// iptables-save prints iptables-nft's tables: jumps, gotos, returns, verdict
// maps, the kernel's depth limit, and ufw's own layout.
#include "platform/Firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace sonvale::firewall;

namespace {

// The one-letter names keep an expected result on one line. Results are written in the order tcp4,
// tcp6, mdns4, mdns6, so {A, B, A, B} means that IPv4 gets through and IPv6 is blocked, for both
// the stream and mDNS.
constexpr auto A = Port::Allowed;
constexpr auto B = Port::Blocked;
constexpr auto U = Port::Unknown;

// A listing of one inet table "t": its chains (the first one the input base
// chain with `policy`) and their rules, each rule its expressions' JSON.
struct Chain {
    // Rules reach a chain by this exact name through jump() and go(). A name that no chain carries
    // is a case of its own below, and its verdict is unknown.
    std::string name;
    // Each string is the inside of one rule's "expr" array, so a rule with several expressions is
    // their JSON joined with commas. The order counts: the matches come first and the verdict
    // last, as in kTcpHigh + "," + kDrop.
    std::vector<std::string> rules;
};

// The hook goes to a chain by its position, so the base chain has to be the first element. `extra`
// is pasted in between the table and the chains and has to end in a comma like the pieces around
// it.
std::string listing(const std::vector<Chain>& chains, const std::string& policy = "accept",
                    const std::string& extra = "")
{
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
                    R"({"table": {"family": "inet", "name": "t"}},)" + extra;
    // All chains are written before the first rule, so a jump may name a chain that stands later
    // in the vector.
    for (std::size_t i = 0; i < chains.size(); ++i) {
        s += R"({"chain": {"family": "inet", "table": "t", "name": ")" + chains[i].name + "\"";
        // Without a hook the other chains are regular ones: a packet enters them by a jump, a goto
        // or a verdict map, and they have no policy of their own.
        if (i == 0)
            s += R"(, "type": "filter", "hook": "input", "prio": 0, "policy": ")" + policy + "\"";
        s += "}},";
    }
    for (const auto& c : chains)
        for (const auto& r : c.rules)
            s += R"({"rule": {"family": "inet", "table": "t", "chain": ")" + c.name + R"(", "expr": [)" + r + "]}},";
    // Each appended object ends in a comma, so the last character is a comma here, even with no
    // rules at all. Overwriting it closes the array and keeps the JSON valid.
    s.back() = ']';
    return s + "}";
}

// The range holds the stream's port 47310 but neither 22 nor 80, and matching a tcp field leaves
// UDP alone. A drop behind it therefore blocks both stream verdicts and leaves both mDNS verdicts
// as they were.
const std::string kTcpHigh = R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"range": [1024, 65535]}}})";
const std::string kUdpMdns = R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 5353}})";
const std::string kV6 = R"({"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv6"}})";
// A packet's mark is not something the walk can know, so a rule behind this match may or may not
// apply. The cases use it to make a rule unsure: a drop behind it gives unknown, not blocked.
const std::string kMark = R"({"match": {"op": "==", "left": {"meta": {"key": "mark"}}, "right": 42}})";
const std::string kIcmp = R"({"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": {"set": ["icmp", "ipv6-icmp"]}}})";
const std::string kDrop = R"({"drop": null})";
const std::string kAccept = R"({"accept": null})";
// The two helpers differ in where the walk resumes. After a jump an undecided chain hands back to
// the next rule of the caller; after a goto it hands back to whoever jumped to the caller, or to
// the policy.
std::string jump(const std::string& to) { return R"({"jump": {"target": ")" + to + "\"}}"; }
std::string go(const std::string& to) { return R"({"goto": {"target": ")" + to + "\"}}"; }
// The number is written without quotes, as nft prints ports. The match is on tcp, so port(47310)
// with a drop leaves the mDNS verdicts allowed.
std::string port(int p) { return R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": )" + std::to_string(p) + "}}"; }

// The tests fill this by position, so reordering the fields would silently change the meaning of
// the expected values in the tables below.
struct Verdicts {
    Port tcp4, tcp6, mdns4, mdns6;
    // EXPECT_EQ needs it to compare all four verdicts in one go.
    bool operator==(const Verdicts&) const = default;
};

// A failed comparison names all four verdicts.
void PrintTo(const Verdicts& v, std::ostream* os)
{
    // Anything that is neither Allowed nor Blocked prints as unknown, so a further value of Port
    // would show up under that name too.
    auto name = [](Port p) { return p == Port::Allowed ? "allowed" : p == Port::Blocked ? "blocked" : "unknown"; };
    *os << "{tcp4 " << name(v.tcp4) << ", tcp6 " << name(v.tcp6) << ", mdns4 " << name(v.mdns4) << ", mdns6 "
        << name(v.mdns6) << "}";
}

// `p` replaces the port of the two stream verdicts alone; the mDNS pair asks for kMdnsPort over
// UDP whatever is passed. No addresses of the interface are handed over, so a rule on one
// particular address mostly comes out unknown here.
Verdicts verdicts(const NftRuleset& rs, std::uint16_t p = 47310, const std::string& iface = "eth0")
{
    return {nftVerdict(rs, p, iface, Family::Ipv4), nftVerdict(rs, p, iface, Family::Ipv6),
            nftVerdict(rs, kMdnsPort, iface, Family::Ipv4, Transport::Udp),
            nftVerdict(rs, kMdnsPort, iface, Family::Ipv6, Transport::Udp)};
}

} // namespace

TEST(FirewallWalk, JumpsGotosReturnsAndMapsAreFollowedAsTheKernelDoes)
{
    // One row is one ruleset. In the nested goto row, input jumps to mid and mid goes to leaf.
    // Leaf is empty and its end leads back to input, past mid's drop, so input's accept decides
    // and all four verdicts are allowed.
    struct Case {
        const char* what;
        std::string json;
        // In the port map row, 47310 misses the entry for 22, falls into 40000 to 50000 and jumps
        // to x, which drops it: the stream is blocked. UDP has no tcp port to look up, so mDNS
        // falls through to the policy.
        Verdicts want;
        // What nftFilters is to say, which is a separate question from the verdict. The loop gives
        // an unknown verdict yet holds nothing that could drop, so it expects false; a return
        // before the end does not change the true of a ruleset with a drop in it.
        bool filters = true;
    } cases[] = {
        {"a jump to a chain that drops", listing({{"input", {jump("blocker")}}, {"blocker", {kTcpHigh + "," + kDrop, kUdpMdns + "," + kDrop}}}),
         {B, B, B, B}},
        {"a jump to a chain that drops IPv6", listing({{"input", {jump("v6only")}}, {"v6only", {kV6 + "," + kDrop}}}),
         {A, B, A, B}},
        // The jumped-to chain ends without a verdict: the caller goes on.
        {"a jump returns", listing({{"input", {jump("side"), port(47310) + "," + kDrop}}, {"side", {port(22) + "," + kAccept}}}),
         {B, B, A, A}},
        {"a return returns", listing({{"input", {jump("side"), port(47310) + "," + kDrop}}, {"side", {R"({"return": null})", kAccept}}}),
         {B, B, A, A}},
        // A goto does not come back: the base chain's policy decides.
        {"a goto does not return", listing({{"input", {go("side"), port(47310) + "," + kDrop}}, {"side", {}}}), {A, A, A, A}},
        {"a goto's chain ends on the policy", listing({{"input", {go("side")}}, {"side", {port(22) + "," + kAccept}}}, "drop"),
         {B, B, B, B}},
        {"a nested goto leaves its caller too",
         listing({{"input", {jump("mid"), kAccept}}, {"mid", {go("leaf"), kDrop}}, {"leaf", {}}}), {A, A, A, A}},
        {"a map on the protocol", listing({{"input", {R"({"vmap": {"key": {"meta": {"key": "l4proto"}}, "data": {"set": [["tcp", {"drop": null}]]}}})"}}}),
         {B, B, A, A}},
        {"a map on the port, ranges and a jump",
         listing({{"input", {R"({"vmap": {"key": {"payload": {"protocol": "tcp", "field": "dport"}}, "data": {"set": [[22, {"accept": null}], [{"range": [40000, 50000]}, {"jump": {"target": "x"}}]]}}})"}},
                  {"x", {kDrop}}}), {B, B, A, A}},
        {"a map on the family", listing({{"input", {R"({"vmap": {"key": {"meta": {"key": "nfproto"}}, "data": {"set": [["ipv4", {"accept": null}], ["ipv6", {"drop": null}]]}}})"}}}),
         {A, B, A, B}},
        {"a named map on the interface",
         listing({{"input", {R"({"vmap": {"key": {"meta": {"key": "iifname"}}, "data": "@zones"}})", kDrop}}, {"lan", {kAccept}}}, "accept",
                 R"({"map": {"family": "inet", "name": "zones", "table": "t", "type": "ifname", "map": "verdict", "elem": [["lo", {"accept": null}], ["eth0", {"goto": {"target": "lan"}}]]}},)"),
         {A, A, A, A}},
        {"a map whose key is not read", listing({{"input", {R"({"vmap": {"key": {"concat": [{"meta": {"key": "iifname"}}, {"payload": {"protocol": "tcp", "field": "dport"}}]}, "data": {"set": [[{"concat": ["eth0", 47310]}, {"drop": null}]]}}})"}}}),
         {U, U, U, U}},
        {"a named map the listing lacks", listing({{"input", {R"({"vmap": {"key": {"meta": {"key": "l4proto"}}, "data": "@gone"}})"}}}),
         {U, U, U, U}},
        {"a jump to a chain the listing lacks", listing({{"input", {jump("gone")}}}), {U, U, U, U}},
        {"a rule it cannot judge behind a jump", listing({{"input", {jump("side")}}, {"side", {kMark + "," + kDrop}}}), {U, U, U, U}},
        {"a jump that only counts", listing({{"input", {jump("side")}}, {"side", {R"({"counter": {"packets": 0, "bytes": 0}})"}}}),
         {A, A, A, A}, false},
        // A chain that may jump somewhere that never decides cannot block.
        {"an unsure jump into a chain without a verdict", listing({{"input", {kMark + "," + jump("side")}}, {"side", {}}}), {A, A, A, A}, false},
        {"a loop no kernel loads", listing({{"input", {jump("a")}}, {"a", {jump("b")}}, {"b", {jump("a")}}}), {U, U, U, U}, false},
        {"a queue", listing({{"input", {R"({"queue": {"num": 1}})"}}}), {U, U, U, U}},
    };
    for (const auto& c : cases) {
        // The rows share the checks below, so the line of a failure alone would not tell which
        // ruleset it came from.
        SCOPED_TRACE(c.what);
        const auto rs = parseNftJson(c.json);
        // The result is dereferenced right after, so a listing that does not parse has to end the
        // test here. The rows behind it are then not run.
        ASSERT_TRUE(rs);
        const auto v = verdicts(*rs);
        EXPECT_EQ(v, c.want);
        // This is checked beside the verdict because the two can disagree: a rule that drops port
        // 22 traffic would filter without touching the stream.
        EXPECT_EQ(nftFilters(*rs), c.filters);
    }
}

// The kernel refuses a chain 16 jumps below a base chain: 15 are followed.
TEST(FirewallWalk, TheKernelsDepthLimitBoundsTheWalk)
{
    // 15 and 16 sit on either side of the limit, 1 is the plain case, and 40 shows that a chain
    // far beyond it still ends in an answer.
    for (const int depth : {1, 15, 16, 40}) {
        std::vector<Chain> chains{{"input", {jump("c1")}}};
        // Chain c1 jumps to c2 and so on, and the last one drops the high ports. With depth 15 the
        // drop in c15 is 15 jumps below input and is still read; with 16 it is one jump too far.
        for (int i = 1; i <= depth; ++i)
            chains.push_back({"c" + std::to_string(i), {i < depth ? jump("c" + std::to_string(i + 1)) : kTcpHigh + "," + kDrop}});
        const auto rs = parseNftJson(listing(chains));
        ASSERT_TRUE(rs);
        // Past the limit the answer has to be unknown. Allowed would overlook the drop at the
        // bottom, and blocked would claim a rule the walk did not get to.
        EXPECT_EQ(nftVerdict(*rs, 47310), depth < kMaxJumpDepth ? B : U) << depth;
        // Port 80 lies below 1024, so the drop at the bottom misses it and the accept policy
        // decides. Beyond the limit it is unknown as well, since the walk cannot tell what the
        // unread chain does to it.
        EXPECT_EQ(nftVerdict(*rs, 80), depth < kMaxJumpDepth ? A : U) << depth;
    }
    // Many jumps to one chain cost one walk of it each level, not one per path.
    std::vector<Chain> wide{{"input", {}}};
    // Input jumps to w0, w13 is 14 jumps down and "end" 15, which stays just inside the depth
    // limit. With 200 jumps in each of the 14 chains, following each path separately would mean
    // 200 to the power of 14 walks.
    for (int i = 0; i < 14; ++i) {
        wide.push_back({"w" + std::to_string(i), {}});
        // The mark makes each jump unsure, so the walk cannot settle a chain at its first rule and
        // has to consider all 200.
        for (int j = 0; j < 200; ++j)
            wide.back().rules.push_back(kMark + "," + jump(i < 13 ? "w" + std::to_string(i + 1) : "end"));
    }
    // Input had to be pushed first to become the base chain, so its jump is added once the others
    // exist.
    wide.front().rules.push_back(jump("w0"));
    wide.push_back({"end", {}});
    const auto rs = parseNftJson(listing(wide));
    ASSERT_TRUE(rs);
    // No chain here gives a verdict, so the accept policy stands. The cost is not measured: a walk
    // that took each path would show itself by not finishing.
    EXPECT_EQ(nftVerdict(*rs, 47310), A);
}

// A zone-based daemon's layout: established and loopback first, then the
// zones, which go to the interface's zone, which jumps to its allow chain;
// whatever is not allowed is rejected.
TEST(FirewallWalk, AZoneLayoutBlocksWhatItsAllowChainLacks)
{
    // A phone's dial opens a new connection, so this accept does not let it in, and the dial has
    // to get through the zones.
    const std::string ct = R"({"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}})";
    const std::string lo = R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}})";
    const std::string lan = R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth0"}})";
    // Two matches joined by a comma, and both have to hold: the packet goes to the mDNS group and
    // to UDP port 5353. The text ends without a comma, so the caller adds one before the verdict.
    const std::string mdns4 = R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "224.0.0.251"}},)" + kUdpMdns;
    const std::string mdns6 = R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "ff02::fb"}},)" + kUdpMdns;
    // A reject is expected to count as blocked, just like a drop.
    const std::string reject = R"({"reject": {"type": "icmpx", "expr": "admin-prohibited"}})";
    for (const bool allowed : {false, true}) {
        // mDNS is let in in both rounds, so the rounds differ in nothing but the stream's port,
        // and the mDNS verdicts must not move with it.
        std::vector<std::string> allow{port(22) + "," + kAccept, mdns4 + "," + kAccept, mdns6 + "," + kAccept};
        if (allowed)
            allow.push_back(port(47310) + "," + kAccept);
        // For a dial on eth0, zones goes to home, home_pre is empty and home_allow is searched.
        // Without a rule for 47310 home ends too; having been entered by a goto, it leads back to
        // input and not to zones' next rule. The reject there blocks the dial. With the rule,
        // home_allow accepts it first.
        const auto rs = parseNftJson(listing({{"input", {ct + "," + kAccept, lo + "," + kAccept, jump("zones"), reject}},
                                              {"zones", {lan + "," + go("home"), go("public")}},
                                              {"home", {jump("home_pre"), jump("home_allow"), kIcmp + "," + kAccept}},
                                              {"home_pre", {}},
                                              {"home_allow", allow},
                                              {"public", {port(22) + "," + kAccept}}}));
        ASSERT_TRUE(rs);
        const auto v = verdicts(*rs);
        EXPECT_EQ(v.tcp4, allowed ? A : B) << allowed;
        EXPECT_EQ(v.tcp6, allowed ? A : B) << allowed;
        EXPECT_EQ(v.mdns4, A) << allowed;
        EXPECT_EQ(v.mdns6, A) << allowed;
        // Another interface lands in the public zone; an unknown one could be either.
        EXPECT_EQ(nftVerdict(*rs, 47310, "wlan1"), B);
        // Without an interface name the eth0 rule may or may not match. If the port is allowed,
        // home accepts and public does not, so the answer is open. If it is not allowed, both ways
        // end at the reject and the answer is certain even so.
        EXPECT_EQ(nftVerdict(*rs, 47310, ""), allowed ? U : B);
    }
}

TEST(FirewallWalk, DestinationTypesAndTheMdnsGroupAreTheirPackets)
{
    // `right` is pasted in as raw JSON, so a plain word has to bring its own quotes, as in
    // "\"local\"", while a set is passed as an object.
    const auto fib = [](const char* op, const std::string& right) {
        return std::string(R"({"match": {"op": ")") + op + R"(", "left": {"fib": {"result": "type", "flags": ["daddr"]}}, "right": )" + right + "}}";
    };
    // Dials go to this computer's address, queries to the group.
    auto rs = parseNftJson(listing({{"input", {fib("==", "\"local\"") + "," + kAccept, kDrop}}}));
    ASSERT_TRUE(rs);
    auto v = verdicts(*rs);
    // The dial's destination is of type local, so the first rule accepts it before the drop.
    EXPECT_EQ(v.tcp4, A);
    // The mDNS group is a multicast address, so "local" does not match and the query runs into the
    // drop behind it.
    EXPECT_EQ(v.mdns4, B);
    rs = parseNftJson(listing({{"input", {fib("!=", R"({"set": ["broadcast", "multicast"]})") + "," + kDrop}}}));
    ASSERT_TRUE(rs);
    v = verdicts(*rs);
    // A dial goes to a unicast address, which is neither broadcast nor multicast, so the != holds
    // and the drop applies.
    EXPECT_EQ(v.tcp6, B);
    // The group is multicast, so the != fails and IPv4 queries reach the accept policy.
    EXPECT_EQ(v.mdns4, A);
    EXPECT_EQ(v.mdns6, B); // the phone's neighbour advertisement to this computer is dropped
    // Another address of this computer's, or the type through another interface: not followed.
    rs = parseNftJson(listing({{"input", {R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "192.168.1.5"}},)" + kDrop,
                                          R"({"match": {"op": "==", "left": {"fib": {"result": "type", "flags": ["daddr", "iif"]}}, "right": "local"}},)" + kDrop}}}));
    ASSERT_TRUE(rs);
    v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, U);
    // The ip match cannot hold for an IPv6 packet, so this unknown comes from the second rule,
    // whose lookup also depends on the incoming interface.
    EXPECT_EQ(v.tcp6, U);
}

namespace {

// What ufw 0.36 loads on Debian 12 through iptables-nft (the input side),
// as iptables-save prints it; `user` is ufw-user-input's rules.
std::string ufwSave(const std::string& six, const std::string& user, const char* policy = "DROP")
{
    // `six` is empty or "6" and ends up in the chain names, the header and the choice of family
    // rules. `user` is put in just before COMMIT, so each of its rules needs its newline. An IPv4
    // dial that no rule knows passes before-input, returns from not-local because its destination
    // is LOCAL, finds nothing in user-input or the after chains, and meets INPUT's policy.
    return "# Generated by ip" + six + "tables-save v1.8.9 (nf_tables) on Fri Dec 18 05:15:50 2026\n*filter\n:INPUT "
           + policy + " [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT ACCEPT [0:0]\n"
           ":ufw" + six + "-before-input - [0:0]\n:ufw" + six + "-after-input - [0:0]\n:ufw" + six + "-after-logging-input - [0:0]\n"
           ":ufw" + six + "-not-local - [0:0]\n:ufw" + six + "-logging-deny - [0:0]\n:ufw" + six + "-skip-to-policy-input - [0:0]\n"
           ":ufw" + six + "-user-input - [0:0]\n"
           "-A INPUT -j ufw" + six + "-before-input\n-A INPUT -j ufw" + six + "-after-input\n-A INPUT -j ufw" + six + "-after-logging-input\n"
           "-A ufw" + six + "-after-input -p udp -m udp --dport 137 -j ufw" + six + "-skip-to-policy-input\n"
           "-A ufw" + six + "-after-input -p tcp -m tcp --dport 445 -j ufw" + six + "-skip-to-policy-input\n"
           + (six.empty() ? "-A ufw-after-input -m addrtype --dst-type BROADCAST -j ufw-skip-to-policy-input\n" : "")
           + "-A ufw" + six + "-after-logging-input -m limit --limit 3/min --limit-burst 10 -j LOG --log-prefix \"[UFW BLOCK] \"\n"
           "-A ufw" + six + "-before-input -i lo -j ACCEPT\n"
           + (six.empty() ? "" : "-A ufw6-before-input -m rt --rt-type 0 -j DROP\n")
           + "-A ufw" + six + "-before-input -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
           "-A ufw" + six + "-before-input -m conntrack --ctstate INVALID -j ufw" + six + "-logging-deny\n"
           "-A ufw" + six + "-before-input -m conntrack --ctstate INVALID -j DROP\n"
           + (six.empty() ? "-A ufw-before-input -p icmp -m icmp --icmp-type 8 -j ACCEPT\n-A ufw-before-input -j ufw-not-local\n"
                            "-A ufw-before-input -d 224.0.0.251/32 -p udp -m udp --dport 5353 -j ACCEPT\n"
                          : "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT\n"
                            "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 136 -m hl --hl-eq 255 -j ACCEPT\n"
                            "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 128 -j ACCEPT\n"
                            "-A ufw6-before-input -s fe80::/10 -d fe80::/10 -p udp -m udp --sport 547 --dport 546 -j ACCEPT\n"
                            "-A ufw6-before-input -d ff02::fb/128 -p udp -m udp --dport 5353 -j ACCEPT\n")
           + "-A ufw" + six + "-before-input -j ufw" + six + "-user-input\n"
           "-A ufw" + six + "-logging-deny -m conntrack --ctstate INVALID -m limit --limit 3/min --limit-burst 10 -j RETURN\n"
           "-A ufw" + six + "-logging-deny -m limit --limit 3/min --limit-burst 10 -j LOG --log-prefix \"[UFW BLOCK] \"\n"
           + (six.empty() ? "-A ufw-not-local -m addrtype --dst-type LOCAL -j RETURN\n-A ufw-not-local -m addrtype --dst-type MULTICAST -j RETURN\n"
                            "-A ufw-not-local -m addrtype --dst-type BROADCAST -j RETURN\n"
                            "-A ufw-not-local -m limit --limit 3/min --limit-burst 10 -j ufw-logging-deny\n-A ufw-not-local -j DROP\n"
                          : "")
           + "-A ufw" + six + "-skip-to-policy-input -j DROP\n" + user + "COMMIT\n# Completed on Fri Dec 18 05:15:50 2026\n";
}

// The same tables as `nft -j` lists them: the chains whole, a rule with a
// compat match listed without its arguments.
std::string ufwListing()
{
    // The first object is written without a comma and the later ones bring theirs in front, so
    // nothing has to be trimmed at the end, unlike in listing().
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
    // Both families have a table called "filter" with a chain "INPUT", so a chain is told apart by
    // its family as well as by its names. The saved rules of one family must not land in the
    // other's table.
    for (const char* family : {"ip", "ip6"}) {
        const std::string f = family;
        const std::string six = f == "ip" ? "" : "6";
        s += R"(, {"table": {"family": ")" + f + R"(", "name": "filter"}})";
        s += R"(, {"chain": {"family": ")" + f + R"(", "table": "filter", "name": "INPUT", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
        for (const char* c : {"-before-input", "-user-input"})
            s += R"(, {"chain": {"family": ")" + f + R"(", "table": "filter", "name": "ufw)" + six + c + "\"}}";
        s += R"(, {"rule": {"family": ")" + f + R"(", "table": "filter", "chain": "INPUT", "expr": [{"jump": {"target": "ufw)" + six + R"(-before-input"}}]}})";
        // The conntrack match comes without its states, so the accept behind it might take any
        // packet or none. That doubt is what turns the verdict unknown, although the policy is
        // drop.
        s += R"(, {"rule": {"family": ")" + f + R"(", "table": "filter", "chain": "ufw)" + six
             + R"(-before-input", "expr": [{"xt": {"type": "match", "name": "conntrack"}}, {"accept": null}]}})";
    }
    return s + "]}";
}

} // namespace

// ufw on Debian's iptables (its nftables backend): nft lists its conntrack
// and addrtype matches without arguments, which left every verdict unknown;
// iptables-save prints them whole.
TEST(FirewallWalk, UfwOnIptablesNftIsReadWholeFromIptablesSave)
{
    // The newline at the end belongs to the rule, since ufwSave() puts COMMIT directly behind it.
    const std::string allowPort = "-A ufw-user-input -p tcp -m tcp --dport 47310 -j ACCEPT\n";
    const std::string allowPort6 = "-A ufw6-user-input -p tcp -m tcp --dport 47310 -j ACCEPT\n";
    // IPV6=no: ufw loads loopback only for IPv6.
    const std::string v6Off = "# Generated by ip6tables-save\n*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT DROP [0:0]\n"
                              "-A INPUT -i lo -j ACCEPT\nCOMMIT\n";
    // The row denying one address stays blocked, since the policy drops the other senders as well.
    // The row allowing one address is unknown for IPv4, as the phone may or may not be
    // 192.168.1.9. In the limited row the "recent" rule has no target, so it decides nothing and
    // the accept after it does.
    struct Case {
        const char* what;
        std::string save4, save6;
        // mDNS stays allowed when the stream is denied, because ufw's before-input accepts it
        // ahead of the user rules. With IPV6=no both IPv6 verdicts are blocked: loopback alone is
        // let in.
        Verdicts want;
    } cases[] = {
        {"the port allowed", ufwSave("", allowPort), ufwSave("6", allowPort6), {A, A, A, A}},
        {"the port allowed, IPV6=no", ufwSave("", allowPort), v6Off, {A, B, A, B}},
        {"denying", ufwSave("", ""), ufwSave("6", ""), {B, B, A, A}},
        {"denying from one address only", ufwSave("", "-A ufw-user-input -s 192.168.1.9/32 -p tcp -m tcp --dport 47310 -j DROP\n"),
         ufwSave("6", ""), {B, B, A, A}},
        {"allowed from one address only", ufwSave("", "-A ufw-user-input -s 192.168.1.9/32 -p tcp -m tcp --dport 47310 -j ACCEPT\n"),
         ufwSave("6", allowPort6), {U, A, A, A}},
        {"allowed over a port list", ufwSave("", "-A ufw-user-input -p tcp -m multiport --dports 80,47000:48000 -j ACCEPT\n"),
         ufwSave("6", "-A ufw6-user-input -p tcp -m multiport ! --dports 1:47309 -j ACCEPT\n"), {A, A, A, A}},
        {"limited", ufwSave("", "-A ufw-user-input -p tcp -m tcp --dport 47310 -m conntrack --ctstate NEW -m recent --set --name DEFAULT --mask 255.255.255.255 --rsource\n"
                                "-A ufw-user-input -p tcp -m tcp --dport 47310 -j ACCEPT\n"),
         ufwSave("6", allowPort6), {A, A, A, A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The listing is parsed anew for each row, because takeSavedRules changes the ruleset in
        // place and the next row must start from nft's own view.
        auto rs = parseNftJson(ufwListing());
        ASSERT_TRUE(rs);
        // One for each family. They have to be found before the saved rules go in, since these
        // tables are the ones whose rules nft could not print whole.
        ASSERT_EQ(compatTables(*rs).size(), 2u);
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0"), U); // as nft lists it
        const auto save4 = parseIptablesSave(c.save4, "ip");
        const auto save6 = parseIptablesSave(c.save6, "ip6");
        ASSERT_TRUE(save4);
        ASSERT_TRUE(save6);
        // Each save is read for one family and replaces the rules of that family alone, so it
        // takes both calls before no compat table is left.
        takeSavedRules(*rs, *save4);
        takeSavedRules(*rs, *save6);
        // Once both tables are filled from iptables-save, nothing is left that would need reading
        // a second time.
        EXPECT_TRUE(compatTables(*rs).empty());
        const auto v = verdicts(*rs);
        EXPECT_EQ(v, c.want);
        EXPECT_TRUE(nftFilters(*rs));
    }
}

TEST(FirewallWalk, IptablesSaveTextIsReadOrRefusedWhole)
{
    // Negations, interfaces with iptables' wildcard, states, goto, counters.
    const char* text = "*filter\n:INPUT ACCEPT [0:0]\n:x - [0:0]\n"
                       "[3:180] -A INPUT ! -i eth+ -j ACCEPT\n"
                       "-A INPUT -m conntrack ! --ctstate NEW -j ACCEPT\n"
                       "-A INPUT -s 127.0.0.0/8 -j DROP\n"
                       "-A INPUT -p udp -m udp --dport 5353 -j x\n"
                       "-A INPUT -p tcp -m tcp --dport 47000:48000 -g x\n"
                       "-A INPUT -p tcp -j ACCEPT\n"
                       "-A x -m comment --comment \"say \\\"no\\\"\" -j REJECT --reject-with icmp-port-unreachable\n"
                       "COMMIT\n";
    // The family is passed in because it cannot be told from this text, which has no header line.
    // It decides which packets the rules judge.
    const auto rs = parseIptablesSave(text, "ip");
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->chains.size(), 2u);
    // The built-in chain's name becomes nft's hook name and its policy is turned to lower case, so
    // the same walk serves both sources.
    EXPECT_EQ(rs->chains[0].hook, "input");
    EXPECT_EQ(rs->chains[0].policy, "accept");
    // Chain x is declared with "-" for a policy, which marks it as a user chain. An empty hook
    // keeps it from being walked on its own.
    EXPECT_EQ(rs->chains[1].hook, "");
    const auto v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, B);
    // Queries take the jump to the same chain x. Its comment match holds escaped quotes, so the
    // REJECT behind it is found only if the quoted text is split correctly.
    EXPECT_EQ(v.mdns4, B);
    // Port 80 is outside 47000:48000, so it passes the goto and reaches the plain tcp accept.
    EXPECT_EQ(nftVerdict(*rs, 80, "eth0"), A);
    EXPECT_EQ(nftVerdict(*rs, 47310, "wlan0"), A); // ! -i eth+
    // With no interface name the first rule may accept the dial, and if it does not, x rejects it.
    // Both outcomes are possible, so neither may be claimed.
    EXPECT_EQ(nftVerdict(*rs, 47310, ""), U);
    EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv6), A); // an ip table judges IPv4 alone
    // A target or a match it does not know leaves the answer open.
    for (const char* rule : {"-A INPUT -j NFQUEUE --queue-num 1\n", "-A INPUT -m owner --uid-owner 0 -j DROP\n",
                             "-A INPUT -m mark --mark 0x1 -j DROP\n", "-A INPUT -d 10.0.0.1/32 -j DROP\n"}) {
        // Each rule stands alone in a chain with policy accept. If it were skipped as unreadable,
        // the verdict would come out allowed, so unknown proves that it was noticed.
        const auto one = parseIptablesSave(std::string("*filter\n:INPUT ACCEPT [0:0]\n") + rule + "COMMIT\n", "ip");
        ASSERT_TRUE(one) << rule;
        EXPECT_EQ(nftVerdict(*one, 47310, "eth0"), U) << rule;
    }
    // Not iptables-save's text.
    for (const char* bad : {"-A INPUT -j DROP\n", "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -j DROP\n",
                            "*filter\nhello\nCOMMIT\n", "*filter\n-A INPUT -m comment --comment \"open\nCOMMIT\n"})
        EXPECT_FALSE(parseIptablesSave(bad, "ip")) << bad;
    // No table loaded: nothing, read.
    const auto none = parseIptablesSave("# Warning: iptables-legacy tables present\n", "ip");
    // An empty ruleset and a refused text are different answers: the first says there are no rules
    // to fear, the second that nothing is known. The dereference below also needs the value.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rules.empty());
}

namespace {

// A base chain of its own table: "family hook type priority policy [device]"
// and its rules; regular chains of the same table follow it.
struct Base {
    std::string family, hook, type;
    // On prerouting this decides what a rule can know. Connection tracking runs at -200, so a rule
    // on the ct state at -300 sees a packet not yet tracked, while the same rule at 0 sees a dial
    // as new.
    int priority;
    std::string policy;
    std::vector<std::string> rules;
    // Left empty, the listing carries no "dev" at all, and an ingress or egress chain's verdict is
    // open if its rules would drop the packet.
    std::string device;
    // These are the targets for jumps and gotos from `rules`. They have to be in the same table,
    // because a jump cannot leave its table.
    std::vector<Chain> more;
};

// Each base chain gets a table of its own, t0, t1 and so on, so all of them can be called "base"
// and several can sit on one hook without clashing.
std::string tables(const std::vector<Base>& bases)
{
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
    for (std::size_t i = 0; i < bases.size(); ++i) {
        const auto& b = bases[i];
        const auto table = "t" + std::to_string(i);
        // The opening shared by the chain and its rules. It leaves the object open, so whatever is
        // appended to it has to close the brace.
        const auto head = R"({"family": ")" + b.family + R"(", "table": ")" + table + "\"";
        s += R"(, {"table": {"family": ")" + b.family + R"(", "name": ")" + table + "\"}}";
        s += R"(, {"chain": )" + head + R"(, "name": "base", "type": ")" + b.type + R"(", "hook": ")" + b.hook
             + R"(", "prio": )" + std::to_string(b.priority) + R"(, "policy": ")" + b.policy + "\""
             + (b.device.empty() ? "" : R"(, "dev": ")" + b.device + "\"") + "}}";
        // A chain that is written here has neither type nor hook, so it is reached by a jump
        // alone.
        for (const auto& c : b.more)
            s += R"(, {"chain": )" + head + R"(, "name": ")" + c.name + "\"}}";
        // The lambda appends to `s` and uses this round's `head`, so it is built anew for each
        // table.
        auto rule = [&](const std::string& chain, const std::string& exprs) {
            s += R"(, {"rule": )" + head + R"(, "chain": ")" + chain + R"(", "expr": [)" + exprs + "]}}";
        };
        for (const auto& r : b.rules)
            rule("base", r);
        for (const auto& c : b.more)
            for (const auto& r : c.rules)
                rule(c.name, r);
    }
    return s + "]}";
}

// Both sides are raw JSON: the left one comes from payload(), meta() or a literal, and a word on
// the right needs its own quotes, as in R"("lo")".
std::string m(const std::string& left, const std::string& right, const char* op = "==")
{
    return std::string(R"({"match": {"op": ")") + op + R"(", "left": )" + left + R"(, "right": )" + right + "}}";
}

std::string payload(const char* proto, const char* field)
{
    return std::string(R"({"payload": {"protocol": ")") + proto + R"(", "field": ")" + field + "\"}}";
}

std::string meta(const char* key)
{
    return std::string(R"({"meta": {"key": ")") + key + "\"}}";
}

const std::string kEstablished = m(R"({"ct": {"key": "state"}})", R"({"set": ["established", "related"]})", "in");
const std::string kLo = m(meta("iif"), R"("lo")");
// This matches the answers, not the dials: the computer sends them from the stream's port 47310,
// which is then the source port. On the input side the source port would be the phone's.
const std::string kTcpSportHigh = m(payload("tcp", "sport"), R"({"range": [1024, 65535]})");
const std::string kUdpSport = m(payload("udp", "sport"), "5353");
const std::string kOutLan = m(meta("oifname"), R"("eth0")");
// Both types are needed. The row that accepts solicitations alone still expects IPv6 to be
// blocked.
const std::string kNdTypes = m(payload("icmpv6", "type"), R"({"set": ["nd-neighbor-solicit", "nd-neighbor-advert"]})");

// The input chain that lets in the stream, mDNS and nothing else; `more` goes before the stream's rules.
Base letsInOnly(std::vector<std::string> more)
{
    // The two usual opening rules help no new phone: a first packet is not established, and it
    // does not arrive over loopback.
    std::vector<std::string> rules{kEstablished + "," + kAccept, kLo + "," + kAccept};
    // With `more` empty nothing here accepts ICMPv6, so the drop policy stops neighbour discovery
    // and the IPv6 verdicts are blocked although the ports are open.
    rules.insert(rules.end(), more.begin(), more.end());
    rules.push_back(kTcpHigh + "," + kAccept);
    rules.push_back(kUdpMdns + "," + kAccept);
    // The last two fields of Base are left out and stay empty, so the chain has no device and no
    // chains to jump to.
    return {"inet", "input", "filter", 0, "drop", rules};
}

// The same with policy accept, and a goto at its end into a chain that drops.
Base letsInThenGoesToADrop()
{
    auto base = letsInOnly({});
    // With this policy nothing but the drop in "rest" can block. A walk that did not follow the
    // goto would call IPv6 allowed.
    base.policy = "accept";
    base.rules.push_back(go("rest"));
    base.more = {{"rest", {kDrop}}};
    return base;
}

} // namespace

// Every hook a phone's packets and their answers pass, the chain types that
// can drop there, and what each family's phones need first.
TEST(FirewallWalk, EveryHookOnThePhonesWayAndTheNeighbourDiscoveryFirst)
{
    // On the output hook the destination port is the phone's own. The rows expect a drop of 1024
    // to 65535 to block, one of 40000 to 50000 to be unknown, and this one to be harmless, as the
    // phone's port is taken to be 1024 or higher.
    const std::string tcp80 = port(80);
    const std::string masquerade = R"({"masquerade": null})";
    // Translation moves a packet to another address. On port 80 that does not concern the stream,
    // but behind kTcpHigh it catches the dials, and the tcp4 verdict becomes unknown since they
    // may no longer arrive here.
    const std::string dnatTo = R"({"dnat": {"family": "ip", "addr": "172.17.0.2", "port": 80}})";
    // Two expressions in one string, as rules are joined by commas anyway. Neither ends the walk,
    // so the packet goes on to the next chain.
    const std::string markSet = R"({"mangle": {"key": {"meta": {"key": "mark"}}, "value": 1}}, {"counter": null})";
    // The lookup gives false when no route leads back to the sender. The row expects it to pass,
    // so a phone on the link is taken to have a route back.
    const std::string rpfilter = m(meta("nfproto"), R"("ipv6")") + ","
                                 + m(R"({"fib": {"result": "oif", "flags": ["saddr", "mark", "iif"]}})", "false") + "," + kDrop;
    const std::string local = m(R"({"fib": {"result": "type", "flags": ["daddr"]}})", R"("local")");
    struct Case {
        const char* what;
        // All chains of a row count together, and a packet has to pass each one on its way. An
        // accept in one chain ends that chain alone, so a drop on another hook or at a later
        // priority still blocks.
        std::vector<Base> bases;
        // In the row that lets out established connections alone, IPv4 stream answers belong to
        // the phone's connection and pass. The IPv6 stream is blocked because neighbour discovery
        // has to go out too, and mDNS answers are not part of a connection.
        Verdicts want;
        // A forward chain with policy drop expects false: it sees packets passing through to other
        // hosts, not those for this computer. The row with translated dials is false as well,
        // since nothing there drops.
        bool filters = true;
    } cases[] = {
        // Before the input hook.
        {"netdev ingress on the interface drops the dials",
         {{"netdev", "ingress", "filter", 0, "accept", {kTcpHigh + "," + kDrop}, "eth0"}}, {B, B, A, A}},
        {"netdev ingress on another interface", {{"netdev", "ingress", "filter", 0, "accept", {kTcpHigh + "," + kDrop}, "wlan1"}},
         {A, A, A, A}},
        {"netdev ingress whose device the listing lacks", {{"netdev", "ingress", "filter", 0, "accept", {kTcpHigh + "," + kDrop}}},
         {U, U, A, A}},
        // A drop policy on ingress drops ARP and neighbour discovery as well.
        {"netdev ingress letting in only the stream and mDNS",
         {{"netdev", "ingress", "filter", 0, "drop", {kTcpHigh + "," + kAccept, kUdpMdns + "," + kAccept}, "eth0"}}, {B, B, B, B}},
        {"inet ingress on the interface", {{"inet", "ingress", "filter", 0, "accept", {kUdpMdns + "," + kDrop}, "eth0"}}, {A, A, B, B}},
        {"prerouting drops dials and queries",
         {{"inet", "prerouting", "filter", -150, "accept", {kTcpHigh + "," + kDrop, kUdpMdns + "," + kDrop}}}, {B, B, B, B}},
        {"a nat chain on prerouting drops", {{"ip", "prerouting", "nat", -100, "accept", {kTcpHigh + "," + kDrop}}}, {B, A, A, A}},
        // Before connection tracking every packet is "invalid".
        {"ct state invalid dropped before conntrack",
         {{"inet", "prerouting", "filter", -300, "accept", {m(R"({"ct": {"key": "state"}})", R"("invalid")") + "," + kDrop}}},
         {B, B, B, B}},
        {"ct state invalid dropped after it",
         {{"inet", "prerouting", "filter", 0, "accept", {m(R"({"ct": {"key": "state"}})", R"("invalid")") + "," + kDrop}}},
         {A, A, A, A}},
        // The answers: out from the stream's port, to the phone's own port.
        {"output drops the answers",
         {{"inet", "output", "filter", 0, "accept", {kOutLan + "," + kTcpSportHigh + "," + kDrop, kOutLan + "," + kUdpSport + "," + kDrop}}},
         {B, B, B, B}},
        {"output drops answers to any of the phone's ports",
         {{"inet", "output", "filter", 0, "accept", {m(payload("tcp", "dport"), R"({"range": [1024, 65535]})") + "," + kDrop}}}, {B, B, A, A}},
        {"output drops answers to some of the phone's ports",
         {{"inet", "output", "filter", 0, "accept", {m(payload("tcp", "dport"), R"({"range": [40000, 50000]})") + "," + kDrop}}}, {U, U, A, A}},
        {"output drops what goes to port 80", {{"inet", "output", "filter", 0, "accept", {tcp80 + "," + kDrop}}}, {A, A, A, A}},
        {"output drops what leaves by loopback",
         {{"inet", "output", "filter", 0, "accept", {m(meta("oifname"), R"("lo")") + "," + kDrop}}}, {A, A, A, A}},
        {"output lets out only established connections",
         {{"inet", "output", "filter", 0, "drop", {kEstablished + "," + kAccept}}}, {A, B, B, B}},
        {"a route chain on output drops", {{"ip6", "output", "route", 0, "accept", {kUdpSport + "," + kDrop}}}, {A, A, A, B}},
        {"postrouting drops the answers", {{"inet", "postrouting", "filter", 0, "accept", {kTcpSportHigh + "," + kDrop}}}, {B, B, A, A}},
        {"netdev egress drops the answers", {{"netdev", "egress", "filter", 0, "accept", {kUdpSport + "," + kDrop}, "eth0"}}, {A, A, B, B}},
        {"an arp table dropping every request", {{"arp", "input", "filter", 0, "drop", {}}}, {B, A, B, A}},
        // IPv6 phones need neighbour discovery first.
        {"policy drop without ICMPv6", {letsInOnly({})}, {A, B, A, B}},
        {"policy drop with ICMPv6", {letsInOnly({m(meta("l4proto"), R"("ipv6-icmp")") + "," + kAccept})}, {A, A, A, A}},
        {"policy drop with the neighbour types", {letsInOnly({kNdTypes + "," + kAccept})}, {A, A, A, A}},
        {"policy drop with solicitations alone",
         {letsInOnly({m(payload("icmpv6", "type"), R"("nd-neighbor-solicit")") + "," + kAccept})}, {A, B, A, B}},
        {"neighbour discovery limited to hop limit 255",
         {letsInOnly({kNdTypes + "," + m(payload("ip6", "hoplimit"), "255") + "," + kAccept})}, {A, A, A, A}},
        {"a goto into a chain that drops, without ICMPv6", {letsInThenGoesToADrop()}, {A, B, A, B}},
        // Marks, counters, logs and address translation leave the verdict to the rest of the way.
        {"marks, translation and a reverse-path check on the way",
         {{"inet", "prerouting", "filter", -140, "accept", {markSet}},
          {"inet", "prerouting", "filter", 10, "accept", {kNdTypes + "," + kAccept, rpfilter}},
          {"ip", "prerouting", "nat", -100, "accept", {local + "," + jump("docker")}, "",
           {{"docker", {m(meta("iifname"), R"("docker0")") + R"(, {"return": null})",
                        m(meta("iifname"), R"("docker0")", "!=") + "," + tcp80 + "," + dnatTo}}}},
          {"ip", "postrouting", "nat", 100, "accept",
           {m(payload("ip", "saddr"), R"({"prefix": {"addr": "172.17.0.0", "len": 16}})") + "," + masquerade}},
          {"inet", "output", "filter", 10, "accept", {R"({"log": {"prefix": "out "}})"}}},
         {A, A, A, A}},
        {"the stream's own port sent elsewhere", {{"ip", "prerouting", "nat", -100, "accept", {kTcpHigh + "," + dnatTo}}},
         {U, A, A, A}, false},
        {"a forward chain", {{"inet", "forward", "filter", 0, "drop", {}}}, {A, A, A, A}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rs = parseNftJson(tables(c.bases));
        ASSERT_TRUE(rs);
        const auto v = verdicts(*rs);
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(nftFilters(*rs), c.filters);
    }
}

// nft's JSON leaves out the devices of ingress and egress chains; its text
// (`nft list chains`) says them.
TEST(FirewallWalk, IngressDevicesAreReadFromTheChainsText)
{
    // The rows give no device, so this listing looks like the JSON of an nft that does not print
    // them. The first chain would drop dials coming in, the second mDNS answers going out.
    auto rs = parseNftJson(tables({{"netdev", "ingress", "filter", 0, "accept", {kTcpHigh + "," + kDrop}},
                                   {"netdev", "egress", "filter", 0, "accept", {kUdpSport + "," + kDrop}}}));
    ASSERT_TRUE(rs);
    // The chain drops the dial if it sits on eth0 and does not see it otherwise, so it must not
    // count as either.
    EXPECT_EQ(nftVerdict(*rs, 47310, "eth0"), U);
    // The devices are matched to the chains by table and chain name, since both chains are called
    // "base". The text covers both spellings, a list in braces and a single device, with names
    // quoted and unquoted.
    addChainDevices(*rs, "table netdev t0 {\n\tchain base {\n\t\ttype filter hook ingress devices = { eth0, \"wlan1\" } priority filter; policy accept;\n"
                         "\t}\n}\ntable netdev t1 {\n\tchain base {\n\t\ttype filter hook egress device \"wlan1\" priority filter; policy accept;\n\t}\n}\n");
    ASSERT_EQ(rs->chains.size(), 2u);
    EXPECT_EQ(rs->chains[0].devices, (std::vector<std::string>{"eth0", "wlan1"}));
    EXPECT_EQ(rs->chains[1].devices, (std::vector<std::string>{"wlan1"}));
    const auto v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, B);
    EXPECT_EQ(v.tcp6, B);
    EXPECT_EQ(v.mdns4, A); // its egress sits on another interface
    // eth1 is in neither list, so both chains are now known to be elsewhere and no rule is left
    // that could drop.
    EXPECT_EQ(nftVerdict(*rs, 47310, "eth1"), A);
    // Knowing the devices does not help if the interface is unknown: it may be eth0 or one without
    // a chain.
    EXPECT_EQ(nftVerdict(*rs, 47310, ""), U);
    // Text that is not nft's adds nothing.
    auto other = parseNftJson(tables({{"netdev", "ingress", "filter", 0, "accept", {kTcpHigh + "," + kDrop}}}));
    ASSERT_TRUE(other);
    // The lines look like nft's but stand in the wrong order, and the hook line comes before any
    // table or chain. Taking eth0 from it would tie the device to a chain it was not said of.
    addChainDevices(*other, "type filter hook ingress device eth0\nchain base {\ntable netdev\n");
    EXPECT_TRUE(other->chains[0].devices.empty());
}

// Legacy iptables (x_tables) applies its rules beside nftables, which does not
// list them; they are read from iptables-legacy-save and walked beside nft's.
TEST(FirewallWalk, LegacyTablesAreWalkedBesideNftsOwn)
{
    // The range covers 47310, so the rule blocks the stream and leaves UDP alone.
    const std::string drop = "-A INPUT -p tcp -m tcp --dport 1024:65535 -j DROP\n";
    // The same text serves both families, because the family is given to parseIptablesSave and not
    // taken from the header. The rules go behind all three chain lines, so they may name INPUT or
    // OUTPUT.
    const auto save = [](const std::string& rules, const char* policy = "ACCEPT") {
        return std::string("# Generated by iptables-save v1.8.9 on Fri Dec 18 09:21:16 2026\n*filter\n:INPUT ") + policy
               + " [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n" + rules + "COMMIT\n";
    };
    struct Case {
        const char* what;
        // An empty string means that the family has no legacy tables, and the loop below skips it.
        std::string v4, v6;
        // In the nat row the DNAT is for port 8080 and the MARK decides nothing, so the stream is
        // untouched. In the output row the dial gets in, but its answer leaves from port 47310 and
        // is dropped, which blocks it all the same.
        Verdicts want;
    } cases[] = {
        {"a drop of the high ports", save(drop), save(drop), {B, B, A, A}},
        {"loopback let in first", save("-A INPUT -i lo -j ACCEPT\n" + drop), save("-A INPUT -i lo -j ACCEPT\n" + drop), {B, B, A, A}},
        {"IPv4 alone", save(drop), "", {B, A, A, A}},
        {"policy drop, ICMPv6 neighbour discovery let in",
         save("-A INPUT -p tcp -m tcp --dport 1024:65535 -j ACCEPT\n-A INPUT -p udp -m udp --dport 5353 -j ACCEPT\n", "DROP"),
         save("-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type 135 -m hl --hl-eq 255 -j ACCEPT\n"
              "-A INPUT -p ipv6-icmp -m icmp6 --icmpv6-type neighbour-advertisement -j ACCEPT\n"
              "-A INPUT -p tcp -m tcp --dport 1024:65535 -j ACCEPT\n-A INPUT -p udp -m udp --dport 5353 -j ACCEPT\n", "DROP"),
         {A, A, A, A}},
        {"policy drop, no ICMPv6",
         save("-A INPUT -p tcp -m tcp --dport 1024:65535 -j ACCEPT\n-A INPUT -p udp -m udp --dport 5353 -j ACCEPT\n", "DROP"),
         save("-A INPUT -m conntrack --ctstate NEW -p tcp -m tcp --dport 1024:65535 -j ACCEPT\n"
              "-A INPUT -p udp -m udp --dport 5353 -j ACCEPT\n", "DROP"),
         {A, B, A, B}},
        {"output drops the stream's answers", save("-A OUTPUT -o eth0 -p tcp -m tcp --sport 1024:65535 -j DROP\n"), "", {B, A, A, A}},
        {"a nat table translating and marking",
         "*nat\n:PREROUTING ACCEPT [0:0]\n:POSTROUTING ACCEPT [0:0]\n:DOCKER - [0:0]\n"
         "-A PREROUTING -m addrtype --dst-type LOCAL -j DOCKER\n-A POSTROUTING -s 172.17.0.0/16 ! -o docker0 -j MASQUERADE\n"
         "-A DOCKER -i docker0 -j RETURN\n-A DOCKER ! -i docker0 -p tcp -m tcp --dport 8080 -j DNAT --to-destination 172.17.0.2:80\n"
         "COMMIT\n*mangle\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -j MARK --set-xmark 0x1/0xffffffff\nCOMMIT\n",
         "", {A, A, A, A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // nft's own part is an empty chain with policy accept, so whatever the row blocks comes
        // from the legacy tables.
        auto rs = parseNftJson(listing({{"input", {}}}));
        ASSERT_TRUE(rs);
        for (const auto& [text, family] : {std::pair{c.v4, "ip"}, std::pair{c.v6, "ip6"}}) {
            if (text.empty())
                continue;
            const auto legacy = parseIptablesSave(text, family);
            ASSERT_TRUE(legacy);
            // Called once for each family, it adds to the ruleset, and the rules already there
            // stay in force beside the new ones.
            addLegacyTables(*rs, *legacy);
        }
        const auto v = verdicts(*rs);
        EXPECT_EQ(v, c.want);
    }
    // The same names as iptables-nft's tables, kept apart from them.
    auto rs = parseNftJson(ufwListing());
    ASSERT_TRUE(rs);
    const auto legacy = parseIptablesSave(save(drop), "ip");
    ASSERT_TRUE(legacy);
    addLegacyTables(*rs, *legacy);
    // Still the two that were there before. If a legacy table counted as one, its rules would be
    // looked for in the wrong iptables-save output.
    EXPECT_EQ(compatTables(*rs).size(), 2u);
    // The prefix in the table's name keeps it apart from the table "filter" of the same family.
    // The three chains are INPUT, FORWARD and OUTPUT from save().
    EXPECT_EQ(std::count_if(rs->chains.begin(), rs->chains.end(), [](const NftChain& c) { return c.table == "legacy filter"; }), 3);
    // Loaded but not read: every packet of the family meets a chain it cannot judge.
    rs = parseNftJson(listing({{"input", {}}}));
    ASSERT_TRUE(rs);
    addUnreadLegacyTables(*rs, "ip6");
    const auto v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, A);
    // The ruleset holds no rule that drops IPv6, so the doubt comes from the unread tables alone.
    // IPv4 keeps its certain answer.
    EXPECT_EQ(v.tcp6, U);
    EXPECT_EQ(v.mdns6, U);
    // Rules that could not be read have to count as filtering, since the ruleset cannot be said to
    // let everything through.
    EXPECT_TRUE(nftFilters(*rs));
}

// Address matches are judged against the interface's own addresses (where
// dials go and answers come from) and the link's networks (where phones are).
TEST(FirewallWalk, AddressesAreJudgedAgainstTheLinksOwn)
{
    const std::vector<Prefix> lan{*readPrefix("192.168.1.5/24"), *readPrefix("fd00:1::5/64"), *readPrefix("fe80::5/64")};
    const auto addr = [](const char* proto, const char* field, const std::string& right, const char* op = "==") {
        return m(payload(proto, field), right, op);
    };
    struct Case {
        const char* what;
        std::vector<Base> bases;
        Verdicts want;     // with the interface's addresses known
        // The same rules without the addresses. Where an address match decides the matter the
        // answer falls back to unknown, which shows that the certain verdicts really came from
        // `lan`.
        Verdicts unknown;  // without them
    } cases[] = {
        // A zone manager's output chain rejects the IPv4-compatible and 6to4 ranges no phone on the link uses.
        {"answers to IPv4-compatible and 6to4 ranges rejected",
         {{"inet", "output", "filter", 10, "accept",
           {addr("ip6", "daddr", R"({"set": [{"prefix": {"addr": "::", "len": 96}}, {"prefix": {"addr": "::ffff:0.0.0.0", "len": 96}}, {"prefix": {"addr": "2002::", "len": 24}}]})")
            + R"(, {"reject": {"type": "icmpv6", "expr": "addr-unreachable"}})"}}},
         {A, A, A, A}, {A, U, A, U}},
        // A container tool's guard of a container's address.
        {"a container's address guarded on prerouting",
         {{"ip", "prerouting", "filter", -300, "accept", {addr("ip", "daddr", R"("172.17.0.2")") + "," + kDrop}}},
         {A, A, A, A}, {U, A, A, A}},
        {"the link let in, the rest dropped",
         {{"ip", "input", "filter", 0, "drop", {addr("ip", "saddr", R"({"prefix": {"addr": "192.168.1.0", "len": 24}})") + "," + kAccept}}},
         {A, A, A, A}, {U, A, U, A}},
        {"another network let in, the rest dropped",
         {{"ip", "input", "filter", 0, "drop", {addr("ip", "saddr", R"({"prefix": {"addr": "10.0.0.0", "len": 8}})") + "," + kAccept}}},
         {B, A, B, A}, {U, A, U, A}},
        {"one address on the link dropped",
         {{"ip", "input", "filter", 0, "accept", {addr("ip", "saddr", R"("192.168.1.9")") + "," + kDrop}}},
         {U, A, U, A}, {U, A, U, A}},
        {"dials to this computer's own address dropped",
         {{"inet", "input", "filter", 0, "accept", {addr("ip6", "daddr", R"("fd00:1::5")") + "," + kTcpHigh + "," + kDrop}}},
         // IPv6 phones may dial its link-local address instead.
         {A, U, A, A}, {A, U, A, A}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto rs = parseNftJson(tables(c.bases));
        ASSERT_TRUE(rs);
        // The calls are written out because verdicts() has no parameter for the addresses.
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv4, Transport::Tcp, lan), c.want.tcp4);
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv6, Transport::Tcp, lan), c.want.tcp6);
        EXPECT_EQ(nftVerdict(*rs, kMdnsPort, "eth0", Family::Ipv4, Transport::Udp, lan), c.want.mdns4);
        EXPECT_EQ(nftVerdict(*rs, kMdnsPort, "eth0", Family::Ipv6, Transport::Udp, lan), c.want.mdns6);
        // Run on the same parsed ruleset, so the difference between the two results comes from the
        // addresses alone.
        const auto v = verdicts(*rs);
        EXPECT_EQ(v, c.unknown);
    }
    // iptables' -s and -d the same way.
    const auto saved = parseIptablesSave("*raw\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -d 172.17.0.2/32 ! -i docker0 -j DROP\nCOMMIT\n"
                                         "*filter\n:INPUT DROP [0:0]\n-A INPUT -s 192.168.1.0/24 -j ACCEPT\nCOMMIT\n", "ip");
    ASSERT_TRUE(saved);
    EXPECT_EQ(nftVerdict(*saved, 47310, "eth0", Family::Ipv4, Transport::Tcp, lan), A);
    // Without the addresses neither match can be judged: the first may drop the dial and the
    // second may let it in.
    EXPECT_EQ(nftVerdict(*saved, 47310, "eth0"), U);
}
