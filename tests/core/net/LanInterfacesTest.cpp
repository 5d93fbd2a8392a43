// The default-route choice, LAN candidates, subnet span and marking over
// hand-built machines; address parsing and the name lists.
#include "core/net/LanInterfaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sonvale::net;

// Parses a test address with the parser under test. A bad literal is reported through the
// non-fatal EXPECT and the default IpAddr is still returned, so the remaining rows run and the
// message names the text at fault.
IpAddr ip(const std::string& text)
{
    IpAddr out;
    EXPECT_TRUE(parseIpAddr(text, out)) << text;
    return out;
}

struct If {
    std::string name;
    std::string addr;
    int prefixLen = 24;
    bool up = true;
    // Makes a link a tunnel whatever its name. corp0 needs it, while utun3 is recognised by name
    // alone.
    bool pointToPoint = false;
    int kind = kKindOther;
    bool loopback = false; // IFF_LOOPBACK
};

// Turns the short rows into the entries the code under test takes. The order is kept, because
// several expectations depend on which address is listed first.
std::vector<IfaceEntry> machine(const std::vector<If>& list)
{
    std::vector<IfaceEntry> out;
    for (const auto& i : list) {
        IfaceEntry e;
        e.name = i.name;
        e.addr = ip(i.addr);
        e.prefixLen = i.prefixLen;
        e.upRunning = i.up;
        // A tunnel is marked virtual as well. A bridge is not: docker0 arrives here with both
        // flags false, so a row that expects it to be passed over relies on its name being
        // recognised.
        e.isTunnel = e.isVirtual = i.pointToPoint || isTunnelInterfaceName(i.name);
        e.kind = i.kind;
        e.isLoopback = i.loopback;
        out.push_back(e);
    }
    return out;
}

// The routes and interfaces of one machine and the address that must be chosen. Both lists are
// ordered as the system would report them, and the order is part of what a row tests.
struct ChooseCase {
    std::string name;
    std::vector<DefaultRouteEntry> routes;
    std::vector<If> interfaces;
    // Empty when no address may be chosen.
    std::string expected;
};

TEST(LanInterfaces, ChooseDefaultRoute)
{
    const std::vector<ChooseCase> cases = {
        {"unscoped route wins over a scoped one listed first",
         {{"en1", true}, {"en0", false}},
         {{"en1", "10.0.0.5"}, {"en0", "192.168.1.20"}},
         "192.168.1.20"},
        {"a scoped route alone still counts", {{"eth1", true}}, {{"eth1", "10.0.0.5"}}, "10.0.0.5"},
        {"plain address of a scoped route beats a bridge on the unscoped one",
         {{"docker0", false}, {"eth0", true}},
         {{"docker0", "172.17.0.1", 16}, {"eth0", "192.168.1.20"}},
         "192.168.1.20"},
        {"a bridge holding the only route wins in the second pass",
         {{"bridge100", false}},
         {{"en0", "192.168.1.20"}, {"bridge100", "192.168.64.1"}},
         "192.168.64.1"},
        {"a container bridge holding the only route likewise",
         {{"docker0", false}},
         {{"eth0", "10.1.1.1"}, {"docker0", "172.17.0.1", 16}},
         "172.17.0.1"},
        {"no route: first plain private address",
         {},
         {{"eth0", "100.64.1.1", 10}, {"eth1", "169.254.1.1", 16}, {"eth2", "203.0.113.5"},
          {"docker0", "172.17.0.1", 16}, {"eth3", "192.168.5.5"}, {"eth4", "10.0.0.9"}},
         "192.168.5.5"},
        {"no route: container and overlay links never win",
         {},
         {{"br-4f2a9c1d", "172.18.0.1", 16}, {"lxcbr0", "10.0.3.1"}, {"cni0", "10.244.0.1"},
          {"flannel.1", "10.244.0.0", 32}, {"vxlan.calico", "10.1.1.1", 32}, {"virbr0", "192.168.122.1"},
          {"veth1a2b", "172.19.0.1"}, {"eth0", "172.16.9.9", 12}},
         "172.16.9.9"},
        {"no route and only a public address", {}, {{"eth0", "203.0.113.5"}}, ""},
        {"a public address through the default route", {{"eth0"}}, {{"eth0", "203.0.113.5"}}, "203.0.113.5"},
        {"two addresses on the route's interface: the first",
         {{"eth0"}},
         {{"eth0", "192.168.1.20"}, {"eth0", "192.168.1.21"}},
         "192.168.1.20"},
        {"tunnel on the route is skipped in every pass",
         {{"utun3"}, {"UTUN4"}, {"corp0"}},
         {{"utun3", "10.8.0.2"}, {"UTUN4", "10.8.1.2"}, {"corp0", "10.9.0.2", 24, true, true},
          {"en0", "192.168.1.20"}},
         "192.168.1.20"},
        {"Linux tunnels and tun links are skipped too",
         {{"tun0"}, {"wg0"}, {"gre1"}, {"tailscale0"}},
         {{"tun0", "10.8.0.2"}, {"wg0", "10.7.0.2"}, {"gre1", "10.6.0.2"}, {"tailscale0", "100.101.1.1"}},
         ""},
        {"route's interface down", {{"eth0"}}, {{"eth0", "192.168.1.20", 24, false}, {"eth1", "10.0.0.5"}}, "10.0.0.5"},
        {"route's interface has only IPv6", {{"eth0"}}, {{"eth0", "fe80::1", 64}, {"eth1", "10.0.0.5"}}, "10.0.0.5"},
        {"carrier-grade address on the route", {{"eth0"}}, {{"eth0", "100.100.1.1", 10}}, ""},
        {"link-local address on the route",
         {{"eth0"}},
         {{"eth0", "169.254.7.7", 16}, {"eth1", "192.168.2.2"}},
         "192.168.2.2"},
        {"loopback and zero network never",
         {{"lo"}, {"eth0"}},
         {{"lo", "127.0.0.1", 8}, {"eth0", "0.1.2.3", 8}},
         ""},
        {"an address on the loopback link is never taken, whatever its range or the link's name",
         {{"lo"}, {"svc0"}},
         {{"lo", "10.99.0.1", 32, true, false, kKindOther, true}, {"svc0", "192.168.7.1", 32, true, false, kKindOther, true},
          {"eth0", "10.0.0.5"}},
         "10.0.0.5"},
        {"no route: a loopback service address is no private fallback",
         {},
         {{"lo", "10.99.0.1", 32, true, false, kKindOther, true}, {"eth0", "192.168.1.20"}},
         "192.168.1.20"},
        {"route to a missing interface", {{"eth9"}}, {{"eth0", "10.0.0.5"}}, "10.0.0.5"},
        {"nothing at all", {}, {}, ""},
    };
    // The check is non-fatal, so one wrong row does not hide the others, and the row's name
    // identifies it in the output.
    for (const auto& c : cases)
        EXPECT_EQ(chooseDefaultRouteIPv4(c.routes, machine(c.interfaces)), c.expected) << c.name;
}

// The part of a LanCandidate that the table compares. The prefix length is left out here and
// checked on its own at the end of the Candidates test.
struct Cand {
    std::string address;
    std::string interfaceName;
    int kind;
    bool isDefault;
    // Compares member by member, which lets a whole vector be checked with one EXPECT_EQ, order
    // and length included.
    bool operator==(const Cand&) const = default;
};

// Keeps the candidates in the order returned, so a default that is not first fails the comparison.
std::vector<Cand> flat(const std::vector<LanCandidate>& list)
{
    std::vector<Cand> out;
    for (const auto& c : list)
        out.push_back({c.address, c.interfaceName, c.kind, c.isDefaultRoute});
    return out;
}

TEST(LanInterfaces, Candidates)
{
    const struct {
        std::string name;
        std::vector<DefaultRouteEntry> routes;
        std::vector<If> interfaces;
        std::vector<Cand> expected;
    } cases[] = {
        {"default first, then the others; VM, tunnel and IPv6 left out",
         {{"en0"}},
         {{"en1", "10.0.0.5", 8, true, false, kKindEthernet},
          {"en0", "192.168.1.20", 24, true, false, kKindWifi},
          {"vmnet1", "172.16.5.1"},
          {"utun2", "10.9.9.9"},
          {"en0", "fe80::1", 64},
          {"en2", "192.168.1.20"}},
         {{"192.168.1.20", "en0", kKindWifi, true}, {"10.0.0.5", "en1", kKindEthernet, false}}},
        {"a bridge's default address keeps its flag",
         {{"docker0"}},
         {{"eth0", "192.168.1.20", 24, true, false, kKindEthernet}, {"docker0", "172.17.0.1", 16}},
         {{"172.17.0.1", "docker0", kKindOther, true}, {"192.168.1.20", "eth0", kKindEthernet, false}}},
        {"without a route the private pass names the default; a public address stays a candidate",
         {},
         {{"eth0", "203.0.113.5"}, {"eth1", "192.168.1.20"}},
         {{"192.168.1.20", "eth1", kKindOther, true}, {"203.0.113.5", "eth0", kKindOther, false}}},
        {"a single address", {{"eth0"}}, {{"eth0", "10.0.0.5"}}, {{"10.0.0.5", "eth0", kKindOther, true}}},
        {"nothing usable", {{"tun0"}}, {{"tun0", "10.8.0.1"}, {"lo", "127.0.0.1", 8}}, {}},
        {"an anycast address on the loopback link is never offered",
         {},
         {{"lo", "10.99.0.1", 32, true, false, kKindOther, true}, {"eth0", "192.168.1.20"}},
         {{"192.168.1.20", "eth0", kKindOther, true}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flat(chooseLanCandidatesIPv4(c.routes, machine(c.interfaces))), c.expected) << c.name;

    // Uses /22 because the helper's own default is /24: a candidate that lost its interface's
    // prefix and fell back to the usual length would go unnoticed with 24.
    const auto list = chooseLanCandidatesIPv4({{"en0"}}, machine({{"en0", "192.168.1.20", 22}}));
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].prefixLen, 22);
}

TEST(LanInterfaces, SubnetSpan)
{
    // Sets only the two fields these rows vary; the interface name, kind and default flag keep
    // their defaults.
    auto c = [](std::string address, int prefixLen) {
        LanCandidate out;
        out.address = std::move(address);
        out.prefixLen = prefixLen;
        return out;
    };
    const struct {
        std::vector<LanCandidate> list;
        bool spans;
    } cases[] = {
        {{c("192.168.1.10", 24), c("192.168.2.20", 24)}, true},
        {{c("192.168.1.10", 24), c("192.168.1.20", 24)}, false},
        {{c("10.0.0.1", 8), c("10.0.1.1", 24)}, false},
        {{c("10.0.1.1", 24), c("10.0.0.1", 8)}, false},
        {{c("192.168.1.10", 0), c("192.168.2.20", 40)}, true},  // both count as /24
        {{c("192.168.1.10", -1), c("192.168.1.20", 33)}, false},
        {{c("192.168.1.10", 32), c("192.168.1.11", 32)}, true},
        {{c("192.168.1.10", 1), c("10.0.0.1", 32)}, true},
        {{c("192.168.1.10", 1), c("200.0.0.1", 1)}, false},
        {{c("192.168.1.10", 24), c("not an address", 24), c("192.168.1.11", 24)}, false},
        {{c("192.168.1.10", 24), c("fe80::1", 64)}, false},
        {{c("192.168.1.10", 24), c("192.168.1.11", 24), c("10.0.0.1", 8)}, true},
        {{c("192.168.1.10", 24)}, false},
        {{}, false},
    };
    // The rows have no names, so the message gives the index, counted from 0.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(lanCandidatesSpanSubnets(cases[i].list), cases[i].spans) << "case " << i;
}

TEST(LanInterfaces, MarkDefaultRouteInterfaces)
{
    auto list = machine({{"eth0", "192.168.1.20"},
                         {"eth0", "fe80::1", 64},
                         {"eth1", "192.168.1.99"},
                         {"eth2", "192.168.0.5", 16},
                         {"eth3", "10.0.0.1", 8},
                         {"eth4", "192.168.1.5", 0},
                         {"eth5", "fe80::2", 64},
                         {"wg0", "10.7.0.1"}});
    for (auto& e : list)
        e.onDefaultRoute = true; // stale marks are cleared
    markDefaultRouteInterfaces(list, {{"eth0", false}, {"wg0", true}});
    const bool expected[] = {true, true, true, true, false, false, false, true};
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].onDefaultRoute, expected[i]) << list[i].name << " " << toString(list[i].addr);

    // Without a default-route address only the routes' interfaces are marked.
    auto none = machine({{"tun0", "10.8.0.1"}, {"eth1", "10.8.0.2"}});
    markDefaultRouteInterfaces(none, {{"tun0"}});
    // Holds on two grounds: tun0 is on the route list, and its /24 also contains 10.8.0.2.
    EXPECT_TRUE(none[0].onDefaultRoute);
    EXPECT_TRUE(none[1].onDefaultRoute); // pass 3 picked eth1, which is in its own subnet
    auto noRoute = machine({{"eth0", "203.0.113.5"}});
    // With no route, a public address is not chosen, so there is neither an interface name nor a
    // default address to match.
    markDefaultRouteInterfaces(noRoute, {});
    EXPECT_FALSE(noRoute[0].onDefaultRoute);
}

// A single colon ends an IPv4 address and starts a port; an IPv6 address needs brackets to carry
// one. Port and zone are dropped, so "[fe80::1%en0]:443" reads as fe80::1, and an IPv4-mapped
// address becomes plain IPv4.
TEST(IpAddrParse, Forms)
{
    const struct {
        std::string text;
        bool ok;
        std::string expected; // toString of the result
        bool isV6;
    } cases[] = {
        {"192.168.1.5", true, "192.168.1.5", false},
        {"192.168.1.5:8080", true, "192.168.1.5", false},
        {"[fe80::1%en0]:443", true, "fe80::1", true},
        {"[fe80::1]", true, "fe80::1", true},
        {"fe80::1%eth0", true, "fe80::1", true},
        {"::ffff:10.0.0.1", true, "10.0.0.1", false},
        {"[::ffff:10.0.0.1]:80", true, "10.0.0.1", false},
        {"::1", true, "::1", true},
        {"fd7a:115c:a1e0::1", true, "fd7a:115c:a1e0::1", true},
        {"[1.2.3.4]", true, "1.2.3.4", false},
        {"", false, "", false},
        {std::string(97, '1'), false, "", false},
        {"[::1", false, "", false},
        {"host.example:80", false, "", false},
        {"1.2.3", false, "", false},
        {"1.2.3.256", false, "", false},
        {"01.2.3.4", false, "", false},
        {"1.2.3.4 ", false, "", false},
        {":8080", false, "", false},
        {"%eth0", false, "", false},
        {std::string("1.2.3.4\0junk", 12), false, "", false},
        {"::ffff:1.2.3.4:80", false, "", false}, // several colons: read whole, which is no address
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so nothing from an earlier successful parse can pass for
        // this row's result.
        IpAddr out;
        out.bytes[15] = 0xAB; // a failed parse leaves this as it was
        EXPECT_EQ(parseIpAddr(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(toString(out), c.expected) << c.text;
            EXPECT_EQ(out.isV6, c.isV6) << c.text;
        } else {
            EXPECT_EQ(out.bytes[15], 0xAB) << c.text;
        }
    }

    // 96 bytes is the longest text read: an address padded with a zone.
    IpAddr out;
    // The prefix "fe80::1%" has 8 characters and the zone 88, which makes exactly 96.
    const std::string zoned = "fe80::1%" + std::string(88, 'z');
    ASSERT_EQ(zoned.size(), 96u);
    EXPECT_TRUE(parseIpAddr(zoned, out));
    // One more zone character makes 97. Only the length has changed, so the refusal is due to the
    // limit.
    EXPECT_FALSE(parseIpAddr(zoned + "z", out));

    IpAddr mapped;
    ASSERT_TRUE(parseIpAddr("::ffff:10.0.0.1", mapped));
    // Compares the whole value and not just its text: both spellings must be stored alike, or the
    // same host would count as two addresses.
    EXPECT_EQ(mapped, ip("10.0.0.1"));
}

TEST(IpAddrParse, OverlayRanges)
{
    const std::pair<const char*, bool> cases[] = {
        {"100.64.0.0", true},  {"100.127.255.255", true}, {"100.63.255.255", false},
        {"100.128.0.0", false}, {"10.64.0.1", false},     {"fd7a:115c:a1e0::1", true},
        {"fd7a:115c:a1e0:ffff::1", true}, {"fd7a:115c:a1e1::1", false}, {"fd00::1", false},
    };
    for (const auto& [text, overlay] : cases)
        EXPECT_EQ(isOverlayRange(ip(text)), overlay) << text;
}

// No name is on both lists. Letter case does not matter (UTUN3, Bridge0). The hyphen in
// "br-4f2a9c1d7e3b" does: br0 is an ordinary link.
TEST(InterfaceNameLists, Names)
{
    const struct {
        const char* name;
        bool tunnel;
        bool bridgeOrVm;
    } cases[] = {
        {"en0", false, false},        {"eth0", false, false},     {"wlan0", false, false},
        {"enp3s0", false, false},     {"br0", false, false},      {"bond0", false, false},
        {"utun3", true, false},       {"UTUN3", true, false},     {"ipsec0", true, false},
        {"ppp0", true, false},        {"tun0", true, false},      {"tunl0", true, false},
        {"tap0", true, false},        {"wg0", true, false},       {"zt3jnb3v2f", true, false},
        {"tailscale0", true, false},  {"gif0", true, false},      {"stf0", true, false},
        {"feth1", true, false},       {"gre0", true, false},      {"gretap0", true, false},
        {"sit0", true, false},        {"ip6tnl0", true, false},   {"ip6gre0", true, false},
        {"ip_vti0", true, false},     {"ip6_vti0", true, false},  {"vti0", true, false},
        {"xfrm0", true, false},       {"erspan0", true, false},   {"cscotun0", true, false},
        {"gpd0", true, false},        {"nordlynx", true, false},
        {"bridge100", false, true},   {"Bridge0", false, true},   {"vmnet8", false, true},
        {"vboxnet0", false, true},    {"vnic0", false, true},     {"docker0", false, true},
        {"veth3f2a", false, true},    {"vEthernet (WSL)", false, true}, {"virbr0", false, true},
        {"br-4f2a9c1d7e3b", false, true}, {"lxcbr0", false, true}, {"lxdbr0", false, true},
        {"incusbr0", false, true},    {"podman0", false, true},   {"nerdctl0", false, true},
        {"mpqemubr0", false, true},   {"cni0", false, true},      {"cni-podman0", false, true},
        {"flannel.1", false, true},   {"cali1234", false, true},  {"cilium_host", false, true},
        {"weave", false, true},       {"kube-ipvs0", false, true}, {"vxlan.calico", false, true},
        {"genev_sys_6081", false, true}, {"vnet0", false, true},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // machine() calls this same function to set the tunnel flag, so a change to the name list
        // can also alter the route, candidate and marking tests.
        EXPECT_EQ(isTunnelInterfaceName(c.name), c.tunnel) << c.name;
        EXPECT_EQ(isBridgeOrVmInterfaceName(c.name), c.bridgeOrVm) << c.name;
    }
}

// Each row that is a tunnel is virtual too, but not the reverse. "WAN Miniport (IP)" is neither,
// while "WAN Virtual Miniport" is both, so a match on "WAN Miniport" alone would be too wide.
TEST(InterfaceNameLists, AdapterDescriptions)
{
    const struct {
        const char* text;
        bool tunnel;
        bool isVirtual;
    } cases[] = {
        {"Tailscale Tunnel", true, true},
        {"WireGuard Tunnel #2", true, true},
        {"Cisco AnyConnect Secure Mobility Client", true, true},
        {"Check Point Virtual Network Adapter", true, true},
        {"WAN Miniport (IP)", false, false},
        {"WAN Virtual Miniport", true, true},
        {"Hyper-V Virtual Ethernet Adapter", false, true},
        {"VMware Virtual Ethernet Adapter for VMnet8", false, true},
        {"Npcap Loopback Adapter", false, true},
        {"Intel(R) Wi-Fi 6 AX201 160MHz", false, false},
        {"Realtek PCIe GbE Family Controller", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTunnelAdapterDescription(c.text), c.tunnel) << c.text;
        EXPECT_EQ(isVirtualAdapterDescription(c.text), c.isVirtual) << c.text;
    }
}

} // namespace
