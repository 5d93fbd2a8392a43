// The rule walk on listings as nft prints them (`nft -j list ruleset`) and as
// iptables-save prints iptables-nft's tables: jumps, gotos, returns, verdict
// maps, the kernel's depth limit, and ufw's own layout.
#include "platform/Firewall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sonvale::firewall;

namespace {

constexpr auto A = Port::Allowed;
constexpr auto B = Port::Blocked;
constexpr auto U = Port::Unknown;

// A listing of one inet table "t": its chains (the first one the input base
// chain with `policy`) and their rules, each rule its expressions' JSON.
struct Chain {
    std::string name;
    std::vector<std::string> rules;
};

std::string listing(const std::vector<Chain>& chains, const std::string& policy = "accept",
                    const std::string& extra = "")
{
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},)"
                    R"({"table": {"family": "inet", "name": "t"}},)" + extra;
    for (std::size_t i = 0; i < chains.size(); ++i) {
        s += R"({"chain": {"family": "inet", "table": "t", "name": ")" + chains[i].name + "\"";
        if (i == 0)
            s += R"(, "type": "filter", "hook": "input", "prio": 0, "policy": ")" + policy + "\"";
        s += "}},";
    }
    for (const auto& c : chains)
        for (const auto& r : c.rules)
            s += R"({"rule": {"family": "inet", "table": "t", "chain": ")" + c.name + R"(", "expr": [)" + r + "]}},";
    s.back() = ']';
    return s + "}";
}

const std::string kTcpHigh = R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"range": [1024, 65535]}}})";
const std::string kUdpMdns = R"({"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 5353}})";
const std::string kV6 = R"({"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv6"}})";
const std::string kMark = R"({"match": {"op": "==", "left": {"meta": {"key": "mark"}}, "right": 42}})";
const std::string kDrop = R"({"drop": null})";
const std::string kAccept = R"({"accept": null})";
std::string jump(const std::string& to) { return R"({"jump": {"target": ")" + to + "\"}}"; }
std::string go(const std::string& to) { return R"({"goto": {"target": ")" + to + "\"}}"; }
std::string port(int p) { return R"({"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": )" + std::to_string(p) + "}}"; }

struct Verdicts {
    Port tcp4, tcp6, mdns4, mdns6;
};

Verdicts verdicts(const NftRuleset& rs, std::uint16_t p = 47310, const std::string& iface = "eth0")
{
    return {nftVerdict(rs, p, iface, Family::Ipv4), nftVerdict(rs, p, iface, Family::Ipv6),
            nftVerdict(rs, kMdnsPort, iface, Family::Ipv4, Transport::Udp),
            nftVerdict(rs, kMdnsPort, iface, Family::Ipv6, Transport::Udp)};
}

} // namespace

TEST(FirewallWalk, JumpsGotosReturnsAndMapsAreFollowedAsTheKernelDoes)
{
    struct Case {
        const char* what;
        std::string json;
        Verdicts want;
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
        SCOPED_TRACE(c.what);
        const auto rs = parseNftJson(c.json);
        ASSERT_TRUE(rs);
        const auto v = verdicts(*rs);
        EXPECT_EQ(v.tcp4, c.want.tcp4);
        EXPECT_EQ(v.tcp6, c.want.tcp6);
        EXPECT_EQ(v.mdns4, c.want.mdns4);
        EXPECT_EQ(v.mdns6, c.want.mdns6);
        EXPECT_EQ(nftFilters(*rs), c.filters);
    }
}

// The kernel refuses a chain 16 jumps below a base chain: 15 are followed.
TEST(FirewallWalk, TheKernelsDepthLimitBoundsTheWalk)
{
    for (const int depth : {1, 15, 16, 40}) {
        std::vector<Chain> chains{{"input", {jump("c1")}}};
        for (int i = 1; i <= depth; ++i)
            chains.push_back({"c" + std::to_string(i), {i < depth ? jump("c" + std::to_string(i + 1)) : kTcpHigh + "," + kDrop}});
        const auto rs = parseNftJson(listing(chains));
        ASSERT_TRUE(rs);
        EXPECT_EQ(nftVerdict(*rs, 47310), depth < kMaxJumpDepth ? B : U) << depth;
        EXPECT_EQ(nftVerdict(*rs, 80), depth < kMaxJumpDepth ? A : U) << depth;
    }
    // Many jumps to one chain cost one walk of it each level, not one per path.
    std::vector<Chain> wide{{"input", {}}};
    for (int i = 0; i < 14; ++i) {
        wide.push_back({"w" + std::to_string(i), {}});
        for (int j = 0; j < 200; ++j)
            wide.back().rules.push_back(kMark + "," + jump(i < 13 ? "w" + std::to_string(i + 1) : "end"));
    }
    wide.front().rules.push_back(jump("w0"));
    wide.push_back({"end", {}});
    const auto rs = parseNftJson(listing(wide));
    ASSERT_TRUE(rs);
    EXPECT_EQ(nftVerdict(*rs, 47310), A);
}

// A zone-based daemon's layout: established and loopback first, then the
// zones, which go to the interface's zone, which jumps to its allow chain;
// whatever is not allowed is rejected.
TEST(FirewallWalk, AZoneLayoutBlocksWhatItsAllowChainLacks)
{
    const std::string ct = R"({"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}})";
    const std::string lo = R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "lo"}})";
    const std::string lan = R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth0"}})";
    const std::string mdns4 = R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "224.0.0.251"}},)" + kUdpMdns;
    const std::string mdns6 = R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip6", "field": "daddr"}}, "right": "ff02::fb"}},)" + kUdpMdns;
    const std::string reject = R"({"reject": {"type": "icmpx", "expr": "admin-prohibited"}})";
    for (const bool allowed : {false, true}) {
        std::vector<std::string> allow{port(22) + "," + kAccept, mdns4 + "," + kAccept, mdns6 + "," + kAccept};
        if (allowed)
            allow.push_back(port(47310) + "," + kAccept);
        const auto rs = parseNftJson(listing({{"input", {ct + "," + kAccept, lo + "," + kAccept, jump("zones"), reject}},
                                              {"zones", {lan + "," + go("home"), go("public")}},
                                              {"home", {jump("home_pre"), jump("home_allow")}},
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
        EXPECT_EQ(nftVerdict(*rs, 47310, ""), allowed ? U : B);
    }
}

TEST(FirewallWalk, DestinationTypesAndTheMdnsGroupAreTheirPackets)
{
    const auto fib = [](const char* op, const std::string& right) {
        return std::string(R"({"match": {"op": ")") + op + R"(", "left": {"fib": {"result": "type", "flags": ["daddr"]}}, "right": )" + right + "}}";
    };
    // Dials go to this computer's address, queries to the group.
    auto rs = parseNftJson(listing({{"input", {fib("==", "\"local\"") + "," + kAccept, kDrop}}}));
    ASSERT_TRUE(rs);
    auto v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, A);
    EXPECT_EQ(v.mdns4, B);
    rs = parseNftJson(listing({{"input", {fib("!=", R"({"set": ["broadcast", "multicast"]})") + "," + kDrop}}}));
    ASSERT_TRUE(rs);
    v = verdicts(*rs);
    EXPECT_EQ(v.tcp6, B);
    EXPECT_EQ(v.mdns6, A);
    // Another address of this computer's, or the type through another interface: not followed.
    rs = parseNftJson(listing({{"input", {R"({"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}}, "right": "192.168.1.5"}},)" + kDrop,
                                          R"({"match": {"op": "==", "left": {"fib": {"result": "type", "flags": ["daddr", "iif"]}}, "right": "local"}},)" + kDrop}}}));
    ASSERT_TRUE(rs);
    v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, U);
    EXPECT_EQ(v.tcp6, U);
}

namespace {

// What ufw 0.36 loads on Debian 12 through iptables-nft (the input side),
// as iptables-save prints it; `user` is ufw-user-input's rules.
std::string ufwSave(const std::string& six, const std::string& user, const char* policy = "DROP")
{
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
                          : "-A ufw6-before-input -p ipv6-icmp -m icmp6 --icmpv6-type 128 -j ACCEPT\n"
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
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}})";
    for (const char* family : {"ip", "ip6"}) {
        const std::string f = family;
        const std::string six = f == "ip" ? "" : "6";
        s += R"(, {"table": {"family": ")" + f + R"(", "name": "filter"}})";
        s += R"(, {"chain": {"family": ")" + f + R"(", "table": "filter", "name": "INPUT", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}})";
        for (const char* c : {"-before-input", "-user-input"})
            s += R"(, {"chain": {"family": ")" + f + R"(", "table": "filter", "name": "ufw)" + six + c + "\"}}";
        s += R"(, {"rule": {"family": ")" + f + R"(", "table": "filter", "chain": "INPUT", "expr": [{"jump": {"target": "ufw)" + six + R"(-before-input"}}]}})";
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
    const std::string allowPort = "-A ufw-user-input -p tcp -m tcp --dport 47310 -j ACCEPT\n";
    const std::string allowPort6 = "-A ufw6-user-input -p tcp -m tcp --dport 47310 -j ACCEPT\n";
    // IPV6=no: ufw loads loopback only for IPv6.
    const std::string v6Off = "# Generated by ip6tables-save\n*filter\n:INPUT DROP [0:0]\n:FORWARD DROP [0:0]\n:OUTPUT DROP [0:0]\n"
                              "-A INPUT -i lo -j ACCEPT\nCOMMIT\n";
    struct Case {
        const char* what;
        std::string save4, save6;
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
        auto rs = parseNftJson(ufwListing());
        ASSERT_TRUE(rs);
        ASSERT_EQ(compatTables(*rs).size(), 2u);
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0"), U); // as nft lists it
        const auto save4 = parseIptablesSave(c.save4, "ip");
        const auto save6 = parseIptablesSave(c.save6, "ip6");
        ASSERT_TRUE(save4);
        ASSERT_TRUE(save6);
        takeSavedRules(*rs, *save4);
        takeSavedRules(*rs, *save6);
        EXPECT_TRUE(compatTables(*rs).empty());
        const auto v = verdicts(*rs);
        EXPECT_EQ(v.tcp4, c.want.tcp4);
        EXPECT_EQ(v.tcp6, c.want.tcp6);
        EXPECT_EQ(v.mdns4, c.want.mdns4);
        EXPECT_EQ(v.mdns6, c.want.mdns6);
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
    const auto rs = parseIptablesSave(text, "ip");
    ASSERT_TRUE(rs);
    ASSERT_EQ(rs->chains.size(), 2u);
    EXPECT_EQ(rs->chains[0].hook, "input");
    EXPECT_EQ(rs->chains[0].policy, "accept");
    EXPECT_EQ(rs->chains[1].hook, "");
    const auto v = verdicts(*rs);
    EXPECT_EQ(v.tcp4, B);
    EXPECT_EQ(v.mdns4, B);
    EXPECT_EQ(nftVerdict(*rs, 80, "eth0"), A);
    EXPECT_EQ(nftVerdict(*rs, 47310, "wlan0"), A); // ! -i eth+
    EXPECT_EQ(nftVerdict(*rs, 47310, ""), U);
    EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv6), A); // an ip table judges IPv4 alone
    // A target or a match it does not know leaves the answer open.
    for (const char* rule : {"-A INPUT -j NFQUEUE --queue-num 1\n", "-A INPUT -m owner --uid-owner 0 -j DROP\n",
                             "-A INPUT -m mark --mark 0x1 -j DROP\n", "-A INPUT -d 10.0.0.1/32 -j DROP\n"}) {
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
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->rules.empty());
}
