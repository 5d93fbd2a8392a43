#include "platform/CommandRunner.h"
#include "platform/Firewall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace sonvale::firewall;
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserRules = R"(*filter
:ufw-user-input - [0:0]
:ufw-user-output - [0:0]
### RULES ###

### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 22 -j ACCEPT

### tuple ### deny tcp 8080 0.0.0.0/0 any 0.0.0.0/0 in
-A ufw-user-input -p tcp --dport 8080 -j DROP

### tuple ### allow any 9000:9010 0.0.0.0/0 any 0.0.0.0/0 in
### tuple ### allow udp 5353 0.0.0.0/0 any 0.0.0.0/0 in
### tuple ### reject tcp 7000,7100 0.0.0.0/0 any 0.0.0.0/0 in
### tuple ### allow tcp 6000 0.0.0.0/0 any 10.0.0.0/8 in
### tuple ### allow_log tcp 80 0.0.0.0/0 any 0.0.0.0/0 Apache - in
### tuple ### deny tcp 81 0.0.0.0/0 any 0.0.0.0/0 out
### tuple ### route:allow tcp 82 0.0.0.0/0 any 0.0.0.0/0 in
### tuple ### deny tcp 83 0.0.0.0/0 any 0.0.0.0/0 in_eth1
### tuple ### allow tcp
### END RULES ###
COMMIT
)";

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/sonvale-fw-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path / name, std::ios::binary) << text;
        return (path / name).string();
    }
};

bool never() { return false; }

} // namespace

TEST(UfwFiles, EnabledLineIsReadAsTheShellWould)
{
    struct Case {
        const char* text;
        State want;
    } cases[] = {
        {"# comment\nENABLED=yes\nLOGLEVEL=low\n", State::On},
        {"ENABLED=no\n", State::Off},
        {"ENABLED=\"yes\"", State::On},
        {"  ENABLED = 'NO'  \r\n", State::Off},
        {"ENABLED=no\nENABLED=yes\n", State::On}, // the last assignment counts
        {"#ENABLED=yes\n", State::Unread},
        {"ENABLED=maybe\n", State::Unread},
        {"", State::Unread},
        {"\x01\xff garbage ENABLED yes", State::Unread},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseUfwConf(c.text), c.want) << c.text;

    EXPECT_EQ(parseUfwDefaultInput("DEFAULT_INPUT_POLICY=\"DROP\"\n"), Port::Blocked);
    EXPECT_EQ(parseUfwDefaultInput("DEFAULT_INPUT_POLICY=\"REJECT\"\n"), Port::Blocked);
    EXPECT_EQ(parseUfwDefaultInput("DEFAULT_INPUT_POLICY=\"ACCEPT\"\n"), Port::Allowed);
    EXPECT_EQ(parseUfwDefaultInput("DEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n"), Port::Unknown);
}

TEST(UfwFiles, RuleTuplesDecideThePortInOrderElseTheDefault)
{
    const auto rules = parseUfwUserRules(kUserRules);
    ASSERT_TRUE(rules);
    ASSERT_EQ(rules->size(), 9u); // route and the short tuple are skipped
    UfwFacts f{State::On, Port::Blocked, rules};
    struct Case {
        std::uint16_t port;
        Port want;
    } cases[] = {
        {22, Port::Allowed},   {8080, Port::Blocked}, {9005, Port::Allowed}, {9011, Port::Blocked},
        {5353, Port::Blocked}, {7100, Port::Blocked}, {80, Port::Allowed},   {81, Port::Blocked},
        {82, Port::Blocked},   {6000, Port::Unknown}, // allowed for some sources only: phones may be among them
    };
    for (const auto& c : cases)
        EXPECT_EQ(ufwVerdict(f, c.port), c.want) << c.port;

    // A rule for some sources or one interface only makes an opposite default uncertain.
    f.defaultInput = Port::Allowed;
    EXPECT_EQ(ufwVerdict(f, 6000), Port::Allowed);
    EXPECT_EQ(ufwVerdict(f, 83), Port::Unknown);
    EXPECT_EQ(ufwVerdict(f, 5000), Port::Allowed);

    f.defaultInput = Port::Unknown;
    EXPECT_EQ(ufwVerdict(f, 5000), Port::Unknown);
    f.enabled = State::Off;
    EXPECT_EQ(ufwVerdict(f, 8080), Port::Allowed);
    f.enabled = State::Unread;
    EXPECT_EQ(ufwVerdict(f, 22), Port::Unknown);
    f = {State::On, Port::Blocked, std::nullopt}; // rules not readable
    EXPECT_EQ(ufwVerdict(f, 22), Port::Unknown);

    EXPECT_FALSE(parseUfwUserRules("### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n"));
    EXPECT_FALSE(parseUfwUserRules(""));
    EXPECT_TRUE(ufwPortsHold("80,443,9000:9010", 9010));
    EXPECT_FALSE(ufwPortsHold("80,443,9000:9010", 444));
    EXPECT_FALSE(ufwPortsHold("9010:9000", 9005));
    EXPECT_FALSE(ufwPortsHold("x,,:", 0));
}

// ufw keeps IPv6 rules in a file of their own, and with IPV6=no lets IPv6 in
// on loopback only: phones resolving the stream's IPv6 address meet those.
TEST(UfwFiles, Ipv6IsJudgedFromItsOwnRulesAndSwitch)
{
    struct Setting {
        const char* text;
        State want;
    } settings[] = {
        {"IPV6=yes\n", State::On}, {"IPV6=\"no\"\n", State::Off}, {"IPV6=maybe\n", State::Unread}, {"", State::Unread},
    };
    for (const auto& c : settings)
        EXPECT_EQ(parseUfwIpv6(c.text), c.want) << c.text;

    const std::string rules6 = std::string(kUserRules).substr(0, std::string(kUserRules).find("### tuple ###"))
                               + "### tuple ### deny tcp 47310 ::/0 any ::/0 in\n### END RULES ###\nCOMMIT\n";
    UfwFacts f;
    f.enabled = State::On;
    f.defaultInput = Port::Allowed;
    f.rules = parseUfwUserRules(kUserRules);
    f.rules6 = parseUfwUserRules(rules6);
    f.ipv6 = State::On;
    ASSERT_TRUE(f.rules6);
    struct Case {
        const char* what;
        State ipv6;
        bool rules6Read;
        std::uint16_t port;
        Port v4, v6;
    } cases[] = {
        {"denied for IPv6 only", State::On, true, 47310, Port::Allowed, Port::Blocked},
        {"denied for IPv4 only", State::On, true, 8080, Port::Blocked, Port::Allowed},
        {"IPV6=no: loopback only", State::Off, true, 5000, Port::Allowed, Port::Blocked},
        {"IPV6 not set", State::Unread, true, 5000, Port::Allowed, Port::Unknown},
        {"user6.rules not read", State::On, false, 5000, Port::Allowed, Port::Unknown},
    };
    for (const auto& c : cases) {
        UfwFacts g = f;
        g.ipv6 = c.ipv6;
        if (!c.rules6Read)
            g.rules6.reset();
        EXPECT_EQ(ufwVerdict(g, c.port, {}, Family::Ipv4), c.v4) << c.what;
        EXPECT_EQ(ufwVerdict(g, c.port, {}, Family::Ipv6), c.v6) << c.what;
    }
    f.enabled = State::Off;
    EXPECT_EQ(ufwVerdict(f, 47310, {}, Family::Ipv6), Port::Allowed);
}

// ufw's rules bound to an interface ("in_eth1") apply to what arrives there.
TEST(UfwFiles, InterfaceRulesAreReadAgainstTheInterfacePhonesArriveOn)
{
    UfwFacts f;
    f.enabled = State::On;
    f.defaultInput = Port::Allowed;
    f.rules = parseUfwUserRules(kUserRules);
    ASSERT_TRUE(f.rules);
    EXPECT_EQ(ufwVerdict(f, 83, "eth1"), Port::Blocked);
    EXPECT_EQ(ufwVerdict(f, 83, "eth0"), Port::Allowed);
    EXPECT_EQ(ufwVerdict(f, 83), Port::Unknown);
}

// ufw's command is offered only where ufw is what drops the port: with ufw
// off, or letting the port in while another table drops it, it lets nobody in.
TEST(UfwFiles, UfwIsTheFixOnlyWhenUfwDropsOrMay)
{
    struct Case {
        State ufw;
        Port ufwPort;
        Port port;
        bool fix;
    } cases[] = {
        {State::On, Port::Blocked, Port::Blocked, true},
        {State::On, Port::Unknown, Port::Unknown, true},  // rules unreadable: as a check to make
        {State::On, Port::Allowed, Port::Blocked, false}, // another nftables table drops it
        {State::Off, Port::Allowed, Port::Blocked, false},
        {State::Unread, Port::Unknown, Port::Unknown, false},
    };
    for (const auto& c : cases) {
        Facts f;
        f.ufw = c.ufw;
        f.ufwPort = c.ufwPort;
        f.port = c.port;
        EXPECT_EQ(ufwIsTheFix(f), c.fix) << static_cast<int>(c.ufw) << " " << static_cast<int>(c.ufwPort);
    }
}

TEST(UfwFiles, QueryKeepsCouldNotReadApartFromOff)
{
    TempDir dir;
    Sources src;
    src.mayReadNft = never;
    src.ufwDefaults = dir.write("ufw-default", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
    src.ufwRules = dir.write("user.rules", kUserRules);

    src.ufwConf = dir.write("ufw.conf", "ENABLED=yes\n");
    auto f = query(8080, src);
    EXPECT_EQ(f.ufw, State::On);
    EXPECT_EQ(f.firewall, State::On);
    EXPECT_EQ(f.port, Port::Blocked);
    EXPECT_EQ(f.ipv4, Port::Blocked);
    EXPECT_EQ(f.ipv6, Port::Unknown); // no IPV6 setting, no user6.rules
    EXPECT_EQ(f.mdns, Port::Unknown); // ufw's own mDNS rules are not read
    EXPECT_EQ(query(22, src).port, Port::Unknown); // ufw allows, nft could not be read

    // A port ufw denies to IPv6 phones only is blocked for them; with IPV6=no
    // ufw lets no IPv6 phone in, and its allow command would not change that.
    src.ufwDefaults = dir.write("ufw-default", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\nIPV6=yes\n");
    src.ufwRules6 = dir.write("user6.rules", "*filter\n### RULES ###\n### tuple ### deny tcp 5000 ::/0 any ::/0 in\n");
    f = query(5000, src);
    EXPECT_EQ(f.ipv4, Port::Unknown); // ufw allows it, nft could not be read
    EXPECT_EQ(f.ipv6, Port::Blocked);
    EXPECT_EQ(f.port, Port::Blocked);
    EXPECT_TRUE(ufwIsTheFix(f));
    src.ufwDefaults = dir.write("ufw-default", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\nIPV6=no\n");
    f = query(5001, src);
    EXPECT_EQ(f.ipv6, Port::Blocked);
    EXPECT_EQ(f.ufwPort, Port::Allowed);
    EXPECT_FALSE(ufwIsTheFix(f));
    src.ufwDefaults = dir.write("ufw-default", "DEFAULT_INPUT_POLICY=\"DROP\"\n");

    src.ufwConf = dir.write("ufw.conf", "ENABLED=no\n");
    f = query(8080, src);
    EXPECT_EQ(f.ufw, State::Off);
    EXPECT_EQ(f.nft, State::Unread);
    EXPECT_EQ(f.firewall, State::Unread); // nft may still filter
    EXPECT_EQ(f.port, Port::Unknown);

    // Not installed counts as off for ufw.
    src.ufwConf = (dir.path / "absent.conf").string();
    EXPECT_EQ(query(0, src).ufw, State::Off);

    // Unreadable (a path through a file) and malformed files say nothing.
    src.ufwConf = dir.write("blocker", "x") + "/ufw.conf";
    EXPECT_EQ(query(8080, src).ufw, State::Unread);
    src.ufwConf = dir.write("ufw.conf", "\x7f" "ELF\x02\x01 ENABLED\n");
    f = query(8080, src);
    EXPECT_EQ(f.ufw, State::Unread);
    EXPECT_EQ(f.firewall, State::Unread);
    EXPECT_EQ(f.port, Port::Unknown);
    src.ufwConf = dir.write("huge.conf", std::string(2 << 20, '#'));
    EXPECT_EQ(query(8080, src).ufw, State::Unread);

    // Enabled, but the rules file unreadable or malformed: no verdict on the port.
    src.ufwConf = dir.write("ufw.conf", "ENABLED=yes\n");
    src.ufwRules = dir.write("user.rules", "not a rules file\n");
    f = query(8080, src);
    EXPECT_EQ(f.firewall, State::On);
    EXPECT_EQ(f.port, Port::Unknown);
}

// A FIFO in place of a configuration file used to block the check thread in
// open() for ever (and the module's unload with it); a device was read as text.
TEST(UfwFiles, OnlyRegularFilesAreReadAndNothingWaitsForAWriter)
{
    TempDir dir;
    const auto fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Sources src;
    src.mayReadNft = never;
    src.ufwDefaults = dir.write("ufw-default", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n");
    struct Case {
        const char* what;
        std::string conf;
        std::string rules;
        State ufw;
    } cases[] = {
        {"FIFO as ufw.conf", fifo, dir.write("user.rules", kUserRules), State::Unread},
        {"FIFO as user.rules", dir.write("ufw.conf", "ENABLED=yes\n"), fifo, State::On},
        {"device as ufw.conf", "/dev/zero", dir.write("user.rules", kUserRules), State::Unread},
        {"device as user.rules", dir.write("ufw.conf", "ENABLED=yes\n"), "/dev/zero", State::On},
        {"folder as ufw.conf", dir.path.string(), dir.write("user.rules", kUserRules), State::Unread},
    };
    for (const auto& c : cases) {
        src.ufwConf = c.conf;
        src.ufwRules = c.rules;
        auto pending = std::async(std::launch::async, [src] { return query(8080, src); });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << c.what << ": the query waits for a writer";
            // Let the stuck reader see an end of file, so the test ends.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                ::close(w);
        }
        const auto f = pending.get();
        EXPECT_EQ(f.ufw, c.ufw) << c.what;
        EXPECT_EQ(f.port, Port::Unknown) << c.what; // no rules read: never a verdict
    }
}

TEST(NftJson, RulesetVerdictsForOnePort)
{
    // The shape `nft -j list ruleset` prints (nftables 1.0.6).
    const char* text = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
      {"table": {"family": "inet", "name": "filter", "handle": 1}},
      {"set": {"family": "inet", "name": "allowed", "table": "filter", "type": "inet_service", "elem": [22, {"range": [3000, 3010]}]}},
      {"set": {"family": "inet", "name": "empty", "table": "filter", "type": "inet_service"}},
      {"chain": {"family": "inet", "table": "filter", "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
      {"chain": {"family": "inet", "table": "filter", "name": "side", "handle": 2}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": ["established", "related"]}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iif"}}, "right": "lo"}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "udp", "field": "dport"}}, "right": 8080}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 8080}}, {"counter": {"packets": 0, "bytes": 0}}, {"drop": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"set": [7000, {"range": [9000, 9100]}]}}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": "@allowed"}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": "@empty"}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "saddr"}}, "right": "10.0.0.5"}}, {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": 5000}}, {"accept": null}]}},
      {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "!=", "left": {"payload": {"protocol": "th", "field": "dport"}}, "right": 6000}}, {"match": {"op": "==", "left": {"meta": {"key": "l4proto"}}, "right": "tcp"}}, {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"range": [6000, 6100]}}}, {"accept": null}]}}
    ]})";
    const auto rs = parseNftJson(text);
    ASSERT_TRUE(rs);
    EXPECT_TRUE(nftFilters(*rs));
    struct Case {
        std::uint16_t port;
        Port want;
    } cases[] = {
        {8080, Port::Blocked}, {9050, Port::Allowed}, {7000, Port::Allowed}, {22, Port::Allowed},
        {3005, Port::Allowed}, {4000, Port::Blocked}, // the policy
        {5000, Port::Unknown},                        // allowed from one source only, then the drop policy
        {6050, Port::Allowed}, {6000, Port::Blocked}, // a negated port
    };
    for (const auto& c : cases)
        EXPECT_EQ(nftVerdict(*rs, c.port), c.want) << c.port;
}

// The commonest home rule drops the LAN interface's new connections; it
// used to leave the answer unknown even for root, who can read it.
TEST(NftJson, InterfaceMatchesAreReadAgainstTheInterfacePhonesArriveOn)
{
    auto ruleset = [](const std::string& op, const std::string& names, const std::string& tail) {
        return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
          {"chain": {"family": "inet", "table": "filter", "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
          {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iif"}}, "right": "lo"}}, {"accept": null}]}},
          {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [{"match": {"op": ")" + op
               + R"(", "left": {"meta": {"key": "iifname"}}, "right": )" + names
               + R"(}}, {"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": {"range": [1024, 65535]}}}, )"
               + tail + "]}}]}";
    };
    struct Case {
        const char* what;
        std::string op, names, iface;
        std::uint16_t port;
        Port want;
    } cases[] = {
        {"the LAN interface", "==", R"("veth0")", "veth0", 47310, Port::Blocked},
        {"another interface", "==", R"("wlan1")", "veth0", 47310, Port::Allowed},
        {"a wildcard that holds it", "==", R"("veth*")", "veth0", 47310, Port::Blocked},
        {"a wildcard that does not", "==", R"("wl*")", "veth0", 47310, Port::Allowed},
        {"a set holding it", "==", R"({"set": ["wlan1", "veth0"]})", "veth0", 47310, Port::Blocked},
        {"all but the LAN interface", "!=", R"("veth0")", "veth0", 47310, Port::Allowed},
        {"all but another", "!=", R"("wlan1")", "veth0", 47310, Port::Blocked},
        {"a port outside the rule", "==", R"("veth0")", "veth0", 80, Port::Allowed},
        {"the interface not known", "==", R"("veth0")", "", 47310, Port::Unknown},
        {"a name we cannot read", "==", R"(5)", "veth0", 47310, Port::Unknown},
    };
    for (const auto& c : cases) {
        const auto rs = parseNftJson(ruleset(c.op, c.names, R"({"drop": null})"));
        ASSERT_TRUE(rs) << c.what;
        EXPECT_EQ(nftVerdict(*rs, c.port, c.iface), c.want) << c.what;
    }
    // Loopback rules never judge phones, with or without the interface.
    const auto lo = parseNftJson(ruleset("==", R"("lo")", R"({"drop": null})"));
    ASSERT_TRUE(lo);
    EXPECT_EQ(nftVerdict(*lo, 47310, ""), Port::Allowed);
    EXPECT_EQ(nftVerdict(*lo, 47310, "veth0"), Port::Allowed);

    // An interface rule judges IPv6 phones alike: they arrive on the same link.
    const auto rs = parseNftJson(ruleset("==", R"("veth0")", R"({"drop": null})"));
    ASSERT_TRUE(rs);
    EXPECT_EQ(nftVerdict(*rs, 47310, "veth0", Family::Ipv6), Port::Blocked);
    EXPECT_EQ(nftVerdict(*rs, 47310, "wlan1", Family::Ipv6), Port::Allowed);
}

// `nft -j` lists a match on another protocol's or family's header without
// the protocol match it implies, so "!=" used to turn it into a match: each
// of the first rules read as dropping every phone, which the kernel never
// does. Every IPv6 match was then taken to fail, so `ip6 saddr != ::1 drop`,
// which drops every phone dialling the stream's IPv6 address, read as
// letting phones in. Each rule is asked about both families the stream is
// dialled over, and about a phone's mDNS query (UDP 5353) over both.
TEST(NftJson, EachRuleIsJudgedForEachFamilyAndForMdns)
{
    auto ruleset = [](const std::string& family, const std::string& exprs) {
        return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
          {"chain": {"family": ")" + family + R"(", "table": "t", "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
          {"rule": {"family": ")" + family + R"(", "table": "t", "chain": "input", "expr": [)" + exprs + R"(, {"drop": null}]}}]})";
    };
    auto match = [](const std::string& op, const std::string& proto, const std::string& field, const std::string& right) {
        return R"({"match": {"op": ")" + op + R"(", "left": {"payload": {"protocol": ")" + proto + R"(", "field": ")" + field
               + R"("}}, "right": )" + right + "}}";
    };
    auto meta = [](const std::string& op, const std::string& key, const std::string& right) {
        return R"({"match": {"op": ")" + op + R"(", "left": {"meta": {"key": ")" + key + R"("}}, "right": )" + right + "}}";
    };
    const std::string tcpHigh = match("==", "tcp", "dport", R"({"range": [1024, 65535]})");
    constexpr Port A = Port::Allowed, B = Port::Blocked, U = Port::Unknown;
    struct Case {
        const char* what; // as written in nft
        std::string exprs;
        Port tcp4, tcp6, mdns4, mdns6; // the stream's port over IPv4, IPv6; an mDNS query over each
    } cases[] = {
        {"udp dport != 5353", match("!=", "udp", "dport", "5353"), A, A, A, A},
        {"udp dport 5353", match("==", "udp", "dport", "5353"), A, A, B, B},
        {"icmp type != echo-request", match("!=", "icmp", "type", R"("echo-request")"), A, A, A, A},
        // Every other ICMPv6 type dropped: the neighbour advertisements IPv6 phones need first.
        {"icmpv6 type != nd-neighbor-solicit", match("!=", "icmpv6", "type", R"("nd-neighbor-solicit")"), A, B, A, B},
        {"sctp dport != 9", match("!=", "sctp", "dport", "9"), A, A, A, A},
        {"meta l4proto != tcp", meta("!=", "l4proto", R"("tcp")"), A, B, B, B},
        {"meta l4proto != udp", meta("!=", "l4proto", R"("udp")"), B, B, A, B},
        {"meta l4proto 17", meta("==", "l4proto", "17"), A, A, B, B},
        {"tcp dport != 22", match("!=", "tcp", "dport", "22"), B, B, A, A},
        {"tcp dport != { 22, 80 }", match("!=", "tcp", "dport", R"({"set": [22, 80]})"), B, B, A, A},
        {"th dport != 5353", match("!=", "th", "dport", "5353"), B, B, A, A},
        {"ip6 saddr != ::1", match("!=", "ip6", "saddr", R"("::1")"), A, B, A, B},
        {"ip6 saddr != ::1 tcp dport 1024-65535", match("!=", "ip6", "saddr", R"("::1")") + ", " + tcpHigh, A, B, A, A},
        {"ip6 saddr ::1 tcp dport 1024-65535", match("==", "ip6", "saddr", R"("::1")") + ", " + tcpHigh, A, A, A, A},
        {"ip6 saddr fe80::1", match("==", "ip6", "saddr", R"("fe80::1")"), A, U, A, U},
        {"ip6 nexthdr != udp", match("!=", "ip6", "nexthdr", R"("udp")"), A, B, A, B},
        {"ip saddr != 127.0.0.1", match("!=", "ip", "saddr", R"("127.0.0.1")"), B, A, B, A},
        {"ip saddr 127.0.0.0/8", match("==", "ip", "saddr", R"({"prefix": {"addr": "127.0.0.0", "len": 8}})"), A, A, A, A},
        {"ip protocol tcp", match("==", "ip", "protocol", R"("tcp")"), B, A, A, A},
        {"meta nfproto != ipv6", meta("!=", "nfproto", R"("ipv6")"), B, A, B, A},
        {"meta nfproto ipv6", meta("==", "nfproto", R"("ipv6")"), A, B, A, B},
    };
    for (const auto& c : cases)
        for (const std::string family : {"inet", "ip", "ip6"}) {
            const auto rs = parseNftJson(ruleset(family, c.exprs));
            ASSERT_TRUE(rs) << c.what;
            // A table of one family never sees the other's packets.
            const bool v4 = family != "ip6";
            const bool v6 = family != "ip";
            for (const std::string iface : {"veth0", ""}) {
                const auto at = family + ": " + c.what + " on '" + iface + "'";
                EXPECT_EQ(nftVerdict(*rs, 47310, iface, Family::Ipv4), v4 ? c.tcp4 : A) << at;
                EXPECT_EQ(nftVerdict(*rs, 47310, iface, Family::Ipv6), v6 ? c.tcp6 : A) << at;
                EXPECT_EQ(nftVerdict(*rs, kMdnsPort, iface, Family::Ipv4, Transport::Udp), v4 ? c.mdns4 : A) << at;
                EXPECT_EQ(nftVerdict(*rs, kMdnsPort, iface, Family::Ipv6, Transport::Udp), v6 ? c.mdns6 : A) << at;
            }
        }
}

// A named set on the right of a protocol, family or interface match used to
// be read as a literal name ("@protos"), which no packet carries: `meta
// l4proto @protos drop` with the set { tcp, udp } read as letting every phone
// in. The set's elements are read where the listing holds them; a set it does
// not hold, or one of elements we do not read, leaves the answer unknown.
TEST(NftJson, NamedSetsInProtocolFamilyAndInterfaceMatchesAreReadByTheirElements)
{
    // The sets as nft 1.0.6 lists them (an element with options as an object).
    const std::string sets = R"(
      {"set": {"family": "inet", "name": "protos", "table": "filter", "type": "inet_proto", "handle": 2, "elem": ["tcp", "udp"]}},
      {"set": {"family": "inet", "name": "tcponly", "table": "filter", "type": "inet_proto", "elem": [6]}},
      {"set": {"family": "inet", "name": "udpnote", "table": "filter", "type": "inet_proto", "elem": [{"elem": {"val": "udp", "comment": "mdns"}}]}},
      {"set": {"family": "inet", "name": "v6", "table": "filter", "type": "nf_proto", "elem": ["ipv6"]}},
      {"set": {"family": "inet", "name": "ifs", "table": "filter", "type": "ifname", "handle": 3, "elem": ["eth0"]}},
      {"set": {"family": "inet", "name": "others", "table": "filter", "type": "ifname", "elem": ["wlan1"]}},
      {"set": {"family": "inet", "name": "none", "table": "filter", "type": "inet_proto"}},
      {"set": {"family": "inet", "name": "ranged", "table": "filter", "type": "inet_proto", "elem": [{"range": [6, 17]}]}},
      {"set": {"family": "ip", "name": "protos", "table": "other", "type": "inet_proto", "elem": ["icmp"]}},
      {"map": {"family": "inet", "name": "pmap", "table": "filter", "type": "inet_proto", "map": "verdict", "elem": [["tcp", {"drop": null}]]}},)";
    auto ruleset = [&](const std::string& match) {
        return R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
          {"table": {"family": "inet", "name": "filter", "handle": 1}},)" + sets + R"(
          {"chain": {"family": "inet", "table": "filter", "name": "input", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
          {"rule": {"family": "inet", "table": "filter", "chain": "input", "expr": [)" + match + R"(, {"drop": null}]}}]})";
    };
    auto meta = [](const std::string& op, const std::string& key, const std::string& set) {
        return R"({"match": {"op": ")" + op + R"(", "left": {"meta": {"key": ")" + key + R"("}}, "right": ")" + set + R"("}})";
    };
    auto payload = [](const std::string& proto, const std::string& field, const std::string& set) {
        return R"({"match": {"op": "==", "left": {"payload": {"protocol": ")" + proto + R"(", "field": ")" + field
               + R"("}}, "right": ")" + set + R"("}})";
    };
    constexpr Port A = Port::Allowed, B = Port::Blocked, U = Port::Unknown;
    struct Case {
        const char* what; // as written in nft
        std::string match;
        Port tcp4, tcp6, mdns4, mdns6; // on eth0: the stream's port over IPv4, IPv6; an mDNS query over each
    } cases[] = {
        {"meta l4proto @protos", meta("==", "l4proto", "@protos"), B, B, B, B},
        {"meta l4proto != @protos", meta("!=", "l4proto", "@protos"), A, B, A, B}, // ICMPv6 too
        {"meta l4proto @tcponly (6)", meta("==", "l4proto", "@tcponly"), B, B, A, A},
        {"meta l4proto @udpnote (with a comment)", meta("==", "l4proto", "@udpnote"), A, A, B, B},
        {"ip protocol @protos", payload("ip", "protocol", "@protos"), B, A, B, A},
        {"ip6 nexthdr @protos", payload("ip6", "nexthdr", "@protos"), A, B, A, B},
        {"meta nfproto @v6", meta("==", "nfproto", "@v6"), A, B, A, B},
        {"iifname @ifs", meta("==", "iifname", "@ifs"), B, B, B, B},
        {"iifname != @ifs", meta("!=", "iifname", "@ifs"), A, A, A, A},
        {"iifname @others", meta("==", "iifname", "@others"), A, A, A, A},
        {"iif @ifs", meta("==", "iif", "@ifs"), B, B, B, B},
        {"meta l4proto @none (empty)", meta("==", "l4proto", "@none"), A, A, A, A},
        {"iifname @none (empty)", meta("==", "iifname", "@none"), A, A, A, A},
        {"meta l4proto != @none (empty)", meta("!=", "l4proto", "@none"), B, B, B, B},
        // Not read: never "allowed".
        {"meta l4proto @missing", meta("==", "l4proto", "@missing"), U, U, U, U},
        {"iifname @missing", meta("==", "iifname", "@missing"), U, U, U, U},
        {"meta l4proto @ranged", meta("==", "l4proto", "@ranged"), U, U, U, U},
        {"meta l4proto @pmap (a map)", meta("==", "l4proto", "@pmap"), U, U, U, U},
        {"ct state @states (not held)", R"({"match": {"op": "in", "left": {"ct": {"key": "state"}}, "right": "@states"}})", U, U, U, U},
    };
    for (const auto& c : cases) {
        const auto rs = parseNftJson(ruleset(c.match));
        ASSERT_TRUE(rs) << c.what;
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv4), c.tcp4) << c.what;
        EXPECT_EQ(nftVerdict(*rs, 47310, "eth0", Family::Ipv6), c.tcp6) << c.what;
        EXPECT_EQ(nftVerdict(*rs, kMdnsPort, "eth0", Family::Ipv4, Transport::Udp), c.mdns4) << c.what;
        EXPECT_EQ(nftVerdict(*rs, kMdnsPort, "eth0", Family::Ipv6, Transport::Udp), c.mdns6) << c.what;
    }
}

// A replaced or broken nft printing an empty list was read as "nothing
// filters", so the check said phones were let in while the kernel dropped them.
TEST(NftJson, AListingWithoutNftsMetainfoIsNotRead)
{
    for (const char* text : {R"({"nftables": []})",
                             R"({"nftables": [{"table": {"family": "inet", "name": "f", "handle": 1}}]})",
                             R"({"nftables": [{"table": {"family": "inet", "name": "f"}}, {"metainfo": {}}]})"})
        EXPECT_FALSE(parseNftJson(text)) << text;
    const auto empty = parseNftJson(R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}]})");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(nftFilters(*empty));
}

TEST(NftJson, ChainsAndTablesCombineAsNetfilterDoes)
{
    auto chain = [](const char* family, const char* table, const char* name, const char* hook, const char* policy) {
        return std::string(R"({"chain": {"family": ")") + family + R"(", "table": ")" + table + R"(", "name": ")" + name
               + R"(", "hook": ")" + hook + R"(", "policy": ")" + policy + R"("}})";
    };
    auto dropPort = [](const char* family, const char* table, const char* name, int port, const char* verdict) {
        return std::string(R"({"rule": {"family": ")") + family + R"(", "table": ")" + table + R"(", "chain": ")" + name
               + R"(", "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}}, "right": )"
               + std::to_string(port) + "}}, {\"" + verdict + "\": null}]}}";
    };
    auto doc = [](std::initializer_list<std::string> items) {
        std::string s = R"({"nftables": [{"metainfo": {"json_schema_version": 1}},)";
        for (const auto& i : items)
            s += i + ",";
        s.back() = ']';
        return s + "}";
    };
    // An accept in one base chain does not save a packet from a drop in another.
    auto rs = parseNftJson(doc({chain("inet", "a", "in", "input", "accept"), dropPort("inet", "a", "in", 8080, "accept"),
                                chain("ip", "b", "in", "input", "accept"), dropPort("ip", "b", "in", 8080, "drop")}));
    ASSERT_TRUE(rs);
    EXPECT_EQ(nftVerdict(*rs, 8080), Port::Blocked);
    EXPECT_EQ(nftVerdict(*rs, 8081), Port::Allowed);
    // A forward chain judges no phone; an output chain judges the answers;
    // an IPv6 input chain judges those dialling IPv6 only.
    rs = parseNftJson(doc({chain("inet", "a", "fw", "forward", "drop")}));
    ASSERT_TRUE(rs);
    EXPECT_FALSE(nftFilters(*rs));
    EXPECT_EQ(nftVerdict(*rs, 8080), Port::Allowed);
    rs = parseNftJson(doc({chain("inet", "a", "out", "output", "drop")}));
    ASSERT_TRUE(rs);
    EXPECT_TRUE(nftFilters(*rs));
    EXPECT_EQ(nftVerdict(*rs, 8080), Port::Blocked);
    rs = parseNftJson(doc({chain("ip6", "a", "in", "input", "drop")}));
    ASSERT_TRUE(rs);
    EXPECT_TRUE(nftFilters(*rs));
    EXPECT_EQ(nftVerdict(*rs, 8080, {}, Family::Ipv4), Port::Allowed);
    EXPECT_EQ(nftVerdict(*rs, 8080, {}, Family::Ipv6), Port::Blocked);
    // A jump we do not follow, a rate limit and an unknown match leave the answer open.
    rs = parseNftJson(doc({chain("inet", "a", "in", "input", "drop"),
                           R"({"rule": {"family": "inet", "table": "a", "chain": "in", "expr": [{"jump": {"target": "x"}}]}})",
                           dropPort("inet", "a", "in", 8080, "accept")}));
    ASSERT_TRUE(rs);
    EXPECT_EQ(nftVerdict(*rs, 8080), Port::Unknown);
    rs = parseNftJson(doc({chain("inet", "a", "in", "input", "accept"),
                           R"({"rule": {"family": "inet", "table": "a", "chain": "in", "expr": [{"limit": {"rate": 5}}, {"drop": null}]}})"}));
    ASSERT_TRUE(rs);
    EXPECT_EQ(nftVerdict(*rs, 8080), Port::Unknown);
    EXPECT_TRUE(nftFilters(*rs));
    // No input chain at all: nothing filters.
    rs = parseNftJson(R"({"nftables": [{"metainfo": {}}]})");
    ASSERT_TRUE(rs);
    EXPECT_FALSE(nftFilters(*rs));
    EXPECT_EQ(nftVerdict(*rs, 1), Port::Allowed);
    // Not the ruleset's JSON.
    for (const char* bad : {"", "[]", "{}", R"({"nftables": {}})", "{\"nftables\": [", "Error: Operation not permitted"})
        EXPECT_FALSE(parseNftJson(bad)) << bad;
}

// Items that are not what nft prints used to be skipped, so that a garbage
// listing read as "nothing filters, the port is allowed".
TEST(NftJson, AListingOfAnyOtherShapeCannotBeRead)
{
    const std::string input = R"({"chain": {"family": "inet", "table": "a", "name": "in", "hook": "input", "policy": "drop"}})";
    auto doc = [](const std::string& items) { return R"({"nftables": [{"metainfo": {}}, )" + items + "]}"; };
    const std::string bad[] = {
        doc(R"(1, "chain", null, [])"),
        doc(R"({"chain": 5})"),
        doc(R"({"chain": {"family": "inet", "table": "a", "name": "in"}, "rule": {}})"),
        doc(R"({"frobnicate": {}})"),
        doc(R"({"chain": {"family": "inet", "table": "a", "name": 7, "hook": "input"}})"),
        doc(R"({"chain": {"family": "inet", "table": "a", "name": "in", "hook": ["input"]}})"),
        doc(input + R"(, {"rule": {"family": "inet", "table": "a", "chain": "in"}})"),
        doc(input + R"(, {"rule": {"family": "inet", "table": "a", "chain": "in", "expr": {"accept": null}}})"),
        doc(input + R"(, {"rule": {"family": "inet", "table": "a", "chain": "in", "expr": ["accept"]}})"),
        doc(input + R"(, {"rule": {"family": "inet", "table": "a", "chain": "in", "expr": [{"accept": null, "drop": null}]}})"),
        doc(R"({"set": {"family": "inet", "table": "a", "name": "s", "elem": 22}})"),
        doc(input + ", 0"),
    };
    for (const auto& text : bad)
        EXPECT_FALSE(parseNftJson(text)) << text;
    // The same items in nft's own shape do read.
    const auto good = parseNftJson(doc(input + R"(, {"rule": {"family": "inet", "table": "a", "chain": "in", "expr": [{"accept": null}]}})"));
    ASSERT_TRUE(good);
    EXPECT_EQ(nftVerdict(*good, 8080), Port::Allowed);
}

// A listing as large as the runner keeps (4 MiB), nested or with a value in
// every other byte, is turned away before it is built as a document (it cost
// some 150 MB to build); the deepest and largest real shapes still read.
TEST(NftJson, ListingsPastTheNestingOrSizeLimitsAreNotBuilt)
{
    const std::size_t cap = 4u << 20;
    const std::string head = R"({"nftables": [{"metainfo": {"x": )";
    const std::string tail = "}}]}";
    std::string nested = head;
    while (nested.size() < cap / 2)
        nested += "[";
    nested += std::string(nested.size() - head.size(), ']') + tail;
    EXPECT_FALSE(parseNftJson(nested));
    std::string wide = head + "[0";
    while (wide.size() < cap)
        wide += ",0";
    wide += "]" + tail;
    EXPECT_FALSE(parseNftJson(wide));

    // 32 levels in all (more than any rule nft prints) and 100000 values still read.
    std::string deep = head + std::string(28, '[') + std::string(28, ']') + tail;
    EXPECT_TRUE(parseNftJson(deep));
    std::string many = head + "[0";
    for (int i = 1; i < 100000; ++i)
        many += ",0";
    many += "]" + tail;
    EXPECT_TRUE(parseNftJson(many));
}

TEST(Firewall, ContentFiltersAndSettingsTools)
{
    EXPECT_TRUE(activeContentFilters().empty());
    EXPECT_EQ(settingsToolsFor(SettingsPage::Firewall).front(), "/usr/bin/gufw");
    EXPECT_TRUE(settingsToolsFor(SettingsPage::SecurityProducts).empty());
    EXPECT_EQ(installedSettingsTool(SettingsPage::SecurityProducts), "");
    for (const auto page : {SettingsPage::Firewall, SettingsPage::LocalNetwork}) {
        const auto tool = installedSettingsTool(page);
        EXPECT_TRUE(tool.empty() || ::access(tool.c_str(), X_OK) == 0) << tool;
    }

    // A system with none of the tools and no ufw: no tool, no command.
    TempDir root;
    setToolRootForTest(root.path.string());
    EXPECT_EQ(installedSettingsTool(SettingsPage::Firewall), "");
    EXPECT_EQ(ufwAllowCommand(52100), "");
    // ufw installed: the command that lets phones in on the port; a file that
    // is not executable, or a folder, is no tool.
    const auto place = [&](const std::string& path, bool executable) {
        fs::create_directories((root.path / path.substr(1)).parent_path());
        std::ofstream(root.path / path.substr(1)) << "#!/bin/sh\n";
        fs::permissions(root.path / path.substr(1), executable ? fs::perms::owner_all : fs::perms::owner_read);
    };
    place("/usr/sbin/ufw", true);
    EXPECT_EQ(ufwAllowCommand(52100), "sudo ufw allow 52100/tcp");
    EXPECT_EQ(ufwAllowCommand(0), "");
    place("/usr/bin/gufw", false);
    fs::create_directories(root.path / "usr/bin/firewall-config");
    EXPECT_EQ(installedSettingsTool(SettingsPage::Firewall), "");
    place("/usr/bin/gufw", true);
    EXPECT_EQ(installedSettingsTool(SettingsPage::Firewall), (root.path / "usr/bin/gufw").string());
    setToolRootForTest({});
}

// Quitting during a check waited for nft's time limit, and an nft that
// started a helper of its own session left it running. A raised cancel flag
// now ends nft and everything it started, and the answer is "not read".
TEST(Firewall, ACancelledQueryEndsNftAndWhatItStarted)
{
    TempDir dir;
    const auto marker = (dir.path / "started").string();
    // Stands in for an nft that hangs after starting a helper in a new session.
    const auto nft = dir.write("nft", "#!/bin/sh\nsetsid sleep 600 &\necho $! > " + marker + "\nexec sleep 600\n");
    fs::permissions(nft, fs::perms::owner_all);
    Sources src;
    src.ufwConf = (dir.path / "no-ufw.conf").string();
    src.nftPaths = {nft};
    src.nftTimeoutMs = 600000;
    src.mayReadNft = [] { return true; };
    std::atomic<bool> cancel{false};
    src.cancel = &cancel;
    auto pending = std::async(std::launch::async, [src] { return query(47310, src); });
    while (!fs::exists(marker) || fs::file_size(marker) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
    const auto f = pending.get();
    EXPECT_EQ(f.nft, State::Unread);
    EXPECT_EQ(f.firewall, State::Unread);
    EXPECT_EQ(f.port, Port::Unknown);
    std::ifstream in(marker);
    long helper = 0;
    ASSERT_TRUE(in >> helper);
    EXPECT_EQ(::kill(static_cast<pid_t>(helper), 0), -1) << "the helper outlived the query";
}

// A real ruleset, made by nft in a network namespace of this test's own: the
// thread that unshares is the only one in it, and the nft it runs inherits it.
TEST(Firewall, RealNftRulesetInAPrivateNetworkNamespace)
{
    ASSERT_EQ(::geteuid(), 0u) << "needs root to make a network namespace";
    ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "needs Debian's nftables";
    TempDir dir;
    const auto ruleset = dir.write("rules.nft", R"(table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    ct state established,related accept
    iif "lo" accept
    tcp dport 47123 drop
    tcp dport { 47200-47210 } reject
  }
}
)");
    // What the issue's phones met: their IPv6 dials and mDNS queries dropped.
    const auto phones = dir.write("phones.nft", R"(flush ruleset
table inet filter {
  chain input {
    type filter hook input priority 0; policy accept;
    ip6 saddr != ::1 drop
    udp dport 5353 drop
  }
}
)");
    Sources src;
    src.ufwConf = (dir.path / "no-ufw.conf").string();
    Facts blocked, open, ranged, before, ignoringChildren, droppingPhones, ipv4OnlyLink;
    std::vector<Facts> oneFamily; // each family's packets dropped in turn
    std::string failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            failure = "unshare(CLONE_NEWNET) failed: network namespaces unavailable";
            return;
        }
        before = query(47123, src);
        const auto load = sonvale::command::run("/usr/sbin/nft", {"-f", ruleset});
        if (!sonvale::command::succeeded(load)) {
            failure = "nft -f failed";
            return;
        }
        blocked = query(47123, src);
        open = query(47124, src);
        ranged = query(47205, src);
        // A host that ignores SIGCHLD loses nft's exit status, not its verdict.
        struct sigaction ignore {};
        struct sigaction before {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &ignore, &before);
        ignoringChildren = query(47123, src);
        ::sigaction(SIGCHLD, &before, nullptr);
        if (!sonvale::command::succeeded(sonvale::command::run("/usr/sbin/nft", {"-f", phones}))) {
            failure = "nft -f failed";
            return;
        }
        droppingPhones = query(47123, src);
        // A link with no IPv6 address: no phone dials IPv6 there.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"link", "add", "d4", "type", "veth", "peer", "name", "d4p"},
              std::vector<std::string>{"link", "set", "d4", "addrgenmode", "none"},
              std::vector<std::string>{"addr", "add", "10.77.0.1/24", "dev", "d4"},
              std::vector<std::string>{"link", "set", "d4", "up"}})
            if (!sonvale::command::succeeded(sonvale::command::run("/usr/sbin/ip", args))) {
                failure = "ip " + args[0] + " " + args[1] + " failed";
                return;
            }
        auto onD4 = src;
        onD4.lanInterface = "d4";
        ipv4OnlyLink = query(47123, onD4);
        for (const char* family : {"ipv6", "ipv4"}) {
            const auto one = dir.write("one.nft", std::string("flush ruleset\ntable inet filter {\n  chain input {\n"
                                                              "    type filter hook input priority 0; policy accept;\n"
                                                              "    meta nfproto ") + family + " drop\n  }\n}\n");
            if (!sonvale::command::succeeded(sonvale::command::run("/usr/sbin/nft", {"-f", one}))) {
                failure = "nft -f failed";
                return;
            }
            oneFamily.push_back(query(47123, src));
        }
    }).join();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(before.nft, State::Off); // a fresh namespace has no rules
    EXPECT_EQ(before.firewall, State::Off);
    EXPECT_EQ(before.port, Port::Allowed);
    EXPECT_EQ(before.ipv6, Port::Allowed);
    EXPECT_EQ(before.mdns, Port::Allowed);
    EXPECT_EQ(blocked.nft, State::On);
    EXPECT_EQ(blocked.firewall, State::On);
    EXPECT_EQ(blocked.port, Port::Blocked);
    EXPECT_EQ(open.port, Port::Allowed);
    EXPECT_EQ(ranged.port, Port::Blocked);
    EXPECT_EQ(ignoringChildren.nft, State::On);
    EXPECT_EQ(ignoringChildren.port, Port::Blocked);
    EXPECT_EQ(blocked.ipv4, Port::Blocked);
    EXPECT_EQ(blocked.ipv6, Port::Blocked); // an inet table: both families
    EXPECT_EQ(blocked.mdns, Port::Allowed);
    EXPECT_EQ(droppingPhones.ipv4, Port::Allowed);
    EXPECT_EQ(droppingPhones.ipv6, Port::Blocked);
    EXPECT_EQ(droppingPhones.port, Port::Blocked);
    EXPECT_EQ(droppingPhones.mdns, Port::Blocked); // over both families
    EXPECT_EQ(leadVerdict(droppingPhones), Port::Allowed); // the QR code's IPv4 phones get in
    EXPECT_EQ(mdnsDroppedFor(droppingPhones), std::nullopt);
    // One family dropped: its phones are, the other's are not.
    ASSERT_EQ(oneFamily.size(), 2u);
    const auto& v6Dropped = oneFamily[0];
    EXPECT_EQ(v6Dropped.ipv4, Port::Allowed);
    EXPECT_EQ(v6Dropped.ipv6, Port::Blocked);
    EXPECT_EQ(v6Dropped.port, Port::Blocked);
    EXPECT_EQ(leadVerdict(v6Dropped), Port::Allowed);
    EXPECT_EQ(v6Dropped.mdnsIpv4, Port::Allowed);
    EXPECT_EQ(v6Dropped.mdnsIpv6, Port::Blocked);
    EXPECT_EQ(v6Dropped.mdns, Port::Unknown);
    EXPECT_EQ(mdnsDroppedFor(v6Dropped), Family::Ipv6);
    const auto& v4Dropped = oneFamily[1];
    EXPECT_EQ(leadVerdict(v4Dropped), Port::Blocked); // the QR code's phones are dropped
    EXPECT_EQ(v4Dropped.mdns, Port::Unknown);
    EXPECT_EQ(mdnsDroppedFor(v4Dropped), Family::Ipv4);
    EXPECT_TRUE(droppingPhones.ipv6Reached);
    EXPECT_FALSE(ipv4OnlyLink.ipv6Reached);
    EXPECT_EQ(ipv4OnlyLink.ipv6, Port::Unknown);
    EXPECT_EQ(ipv4OnlyLink.port, Port::Allowed);
    EXPECT_EQ(ipv4OnlyLink.mdns, Port::Blocked); // over IPv4 too
    EXPECT_EQ(mdnsDroppedFor(ipv4OnlyLink), std::nullopt);
}

// The tools the check runs beside nft: iptables-nft-save for the rules nft
// lists without arguments (a save text that is not nft's, as the legacy tool
// behind Debian's alternatives link prints, is not taken), and
// iptables-legacy-save where the kernel lists legacy tables. A listing that
// is missing, fails or runs out of time is never a verdict, and neither are
// the tables the check does not judge (legacy arptables, a bridge's own).
TEST(Firewall, SaveToolsBesideNftAreReadOrSayTheyCouldNotTell)
{
    TempDir dir;
    auto tool = [&](const std::string& name, const std::string& out, const std::string& extra = "") {
        const auto path = dir.write(name, "#!/bin/sh\n" + extra + "cat <<'EOF'\n" + out + "\nEOF\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    // nft lists iptables-nft's table with a compat match it cannot print.
    const std::string listing = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
        {"chain": {"family": "ip", "table": "filter", "name": "INPUT", "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}},
        {"rule": {"family": "ip", "table": "filter", "chain": "INPUT", "expr": [{"xt": {"type": "match", "name": "conntrack"}}, {"drop": null}]}}]})";
    const std::string empty = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}}]})";
    const std::string saved = "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp -m conntrack --ctstate NEW -m tcp --dport 47310 -j DROP\nCOMMIT\n";
    const std::string byNft = "# Generated by iptables-nft-save v1.8.9 (nf_tables) on Fri Dec 18 09:21:16 2026\n" + saved;
    const std::string byLegacy = "# Generated by iptables-save v1.8.9 on Fri Dec 18 09:21:16 2026\n" + saved;
    const auto ran = (dir.path / "legacy-ran").string();
    const auto names = dir.write("ip_tables_names", "filter\n");
    const auto noNames = (dir.path / "absent_names").string();
    const auto emptyNames = dir.write("ip6_tables_names", "");
    struct Case {
        const char* what;
        std::string nft, save, legacySave, legacyNames;
        Port ipv4;
        bool rulesRead;
        bool legacyRuns;
    } cases[] = {
        {"the compat rules read with iptables-nft-save", listing, tool("nft-save", byNft), "", noNames, Port::Blocked, true, false},
        {"a save text that is not nft's", listing, tool("alt-save", byLegacy), "", noNames, Port::Unknown, false, false},
        {"no legacy table listed: the legacy tool is not run", empty, "", tool("legacy1", byLegacy, "touch " + ran + "\n"),
         noNames, Port::Allowed, true, false},
        {"an empty list of legacy tables", empty, "", tool("legacy2", byLegacy, "touch " + ran + "\n"), emptyNames,
         Port::Allowed, true, false},
        {"a legacy drop", empty, "", tool("legacy3", byLegacy, "touch " + ran + "\n"), names, Port::Blocked, true, true},
        {"legacy tables but no tool", empty, "", (dir.path / "absent-tool").string(), names, Port::Unknown, false, false},
        {"a legacy tool that runs out of time", empty, "", tool("legacy4", byLegacy, "touch " + ran + "\nsleep 5\n"), names,
         Port::Unknown, false, true},
        {"a legacy tool that fails", empty, "", tool("legacy5", "", "touch " + ran + "\nexit 1\n"), names, Port::Unknown,
         false, true},
        {"the nft tool behind the legacy name", empty, "", tool("legacy6", byNft, "touch " + ran + "\n"), names,
         Port::Unknown, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(ran);
        Sources src;
        src.ufwConf = (dir.path / "no-ufw.conf").string();
        src.mayReadNft = [] { return true; };
        src.nftPaths = {tool("nft", c.nft)};
        src.nftTimeoutMs = 1000;
        src.iptablesSavePaths = {c.save};
        src.ip6tablesSavePaths = {};
        src.iptablesLegacySavePaths = {c.legacySave};
        src.ip6tablesLegacySavePaths = {};
        src.legacyTableNames = c.legacyNames;
        src.legacyTableNames6 = noNames;
        src.legacyArpTableNames = noNames;
        const auto f = query(47310, src);
        EXPECT_EQ(f.ipv4, c.ipv4);
        EXPECT_EQ(f.rulesRead, c.rulesRead);
        EXPECT_EQ(fs::exists(ran), c.legacyRuns);
        if (c.ipv4 == Port::Unknown)
            EXPECT_NE(f.firewall, State::Off); // never "Firewall on: no" beside what was not read
    }
    // Legacy arptables are not read: listed, they leave IPv4 untold (ARP comes
    // before a phone's dial) and IPv6 as nft says.
    for (const auto& arpNames : {dir.write("arp_tables_names", "filter\n"), dir.path.string()}) {
        SCOPED_TRACE(arpNames);
        Sources src;
        src.ufwConf = (dir.path / "no-ufw.conf").string();
        src.mayReadNft = [] { return true; };
        src.nftPaths = {tool("nft", empty)};
        src.legacyTableNames = noNames;
        src.legacyTableNames6 = noNames;
        src.legacyArpTableNames = arpNames;
        const auto f = query(47310, src);
        EXPECT_EQ(f.ipv4, Port::Unknown);
        EXPECT_EQ(f.ipv6, Port::Allowed);
        EXPECT_FALSE(f.rulesRead);
        EXPECT_NE(f.firewall, State::Off);
    }
    // A bridge's own tables on the way to this computer are not judged: where
    // phones arrive on a bridge they leave both families untold.
    const std::string bridgeTable = R"({"nftables": [{"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
        {"chain": {"family": "bridge", "table": "b", "name": "c", "type": "filter", "hook": "HOOK", "prio": 0, "policy": "accept"}},
        {"rule": {"family": "bridge", "table": "b", "chain": "c", "expr": [{"drop": null}]}}]})";
    fs::create_directories(dir.path / "net" / "br0" / "bridge");
    fs::create_directories(dir.path / "net" / "eth0");
    struct BridgeCase {
        const char* iface;
        const char* hook;
        Port ipv4;
    } bridges[] = {
        {"br0", "input", Port::Unknown},
        {"br0", "prerouting", Port::Unknown},
        {"br0", "forward", Port::Allowed}, // frames between its ports
        {"eth0", "input", Port::Allowed},  // not a bridge: the table never sees its frames
    };
    for (const auto& c : bridges) {
        SCOPED_TRACE(std::string(c.iface) + " " + c.hook);
        auto listing = bridgeTable;
        listing.replace(listing.find("HOOK"), 4, c.hook);
        Sources src;
        src.ufwConf = (dir.path / "no-ufw.conf").string();
        src.mayReadNft = [] { return true; };
        src.nftPaths = {tool("nft", listing)};
        src.legacyTableNames = noNames;
        src.legacyTableNames6 = noNames;
        src.legacyArpTableNames = noNames;
        src.sysClassNet = (dir.path / "net").string();
        src.lanInterface = c.iface;
        const auto f = query(47310, src);
        EXPECT_EQ(f.ipv4, c.ipv4);
    }
    // nft itself out of time: not read, whatever it would have said.
    Sources src;
    src.ufwConf = (dir.path / "no-ufw.conf").string();
    src.mayReadNft = [] { return true; };
    src.nftPaths = {tool("nft", empty, "sleep 5\n")};
    src.nftTimeoutMs = 300;
    const auto f = query(47310, src);
    EXPECT_EQ(f.nft, State::Unread);
    EXPECT_EQ(f.firewall, State::Unread);
    EXPECT_EQ(f.ipv4, Port::Unknown);
}

// What the report leads with, and which one family's mDNS queries are
// dropped, from the facts of each family.
TEST(Firewall, LeadVerdictAndTheOneFamilyWhoseMdnsIsDropped)
{
    constexpr Port A = Port::Allowed, B = Port::Blocked, U = Port::Unknown;
    struct Case {
        const char* what;
        Port ipv4, ipv6;
        bool ipv6Reached;
        Port lead;
    } tcp[] = {
        {"only IPv6 dropped", A, B, true, A},
        {"only IPv6 dropped, IPv4 not read", U, B, true, U},
        {"only IPv4 dropped", B, A, true, B},
        {"both dropped", B, B, true, B},
        {"IPv6 not read", A, U, true, U},
        {"both let in", A, A, true, A},
        {"no IPv6 where phones arrive", A, U, false, A},
    };
    for (const auto& c : tcp) {
        Facts f;
        f.ipv4 = c.ipv4;
        f.ipv6 = c.ipv6;
        f.ipv6Reached = c.ipv6Reached;
        f.port = c.ipv6Reached ? throughBoth(c.ipv4, c.ipv6) : c.ipv4;
        EXPECT_EQ(leadVerdict(f), c.lead) << c.what;
    }
    struct MdnsCase {
        const char* what;
        Port mdns, mdns4, mdns6;
        bool ipv6Reached;
        std::optional<Family> dropped;
    } mdns[] = {
        {"IPv6 dropped, IPv4 let in", U, A, B, true, Family::Ipv6},
        {"IPv4 dropped, IPv6 let in", U, B, A, true, Family::Ipv4},
        {"IPv6 dropped, IPv4 not read", U, U, B, true, Family::Ipv6},
        {"both dropped", B, B, B, true, std::nullopt},
        {"neither read", U, U, U, true, std::nullopt},
        {"both let in", A, A, A, true, std::nullopt},
        {"IPv4 dropped where no phone uses IPv6", B, B, U, false, std::nullopt},
    };
    for (const auto& c : mdns) {
        Facts f;
        f.mdns = c.mdns;
        f.mdnsIpv4 = c.mdns4;
        f.mdnsIpv6 = c.mdns6;
        f.ipv6Reached = c.ipv6Reached;
        EXPECT_EQ(mdnsDroppedFor(f), c.dropped) << c.what;
    }
}
