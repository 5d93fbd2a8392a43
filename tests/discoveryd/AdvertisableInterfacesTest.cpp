/*
 * Checks which network interfaces count as advertisable, first by name alone and then from address
 * records carrying index, family and flags. The name table probes both sides of each boundary,
 * while the selection test feeds a mixed list and compares the resulting set of interface indices.
 */
#include "discoveryd/AdvertisableInterfaces.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

namespace {

using namespace sonvale::discoveryd;

// Matching ignores case, as BRIDGE100 and LO0 show. Bridge numbers pass from 100 to 999999, so
// bridge99 and bridge1000000 fail, as does a trailing letter. "ap" is refused only when digits
// follow, which leaves "apple" accepted.
TEST(AdvertisableInterfaces, Names)
{
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {
        {"en0", true}, {"eth0", true}, {"wlan0", true}, {"enp3s0", true}, {"br0", true},
        {"bridge100", true}, {"bridge999999", true}, {"BRIDGE100", true}, {"ap", true}, {"apple", true},
        {"", false}, {"lo0", false}, {"lo", false}, {"LO0", false}, {"awdl0", false}, {"llw0", false},
        {"utun2", false}, {"ap1", false}, {"AP12", false}, {"bridge0", false}, {"bridge99", false},
        {"bridge", false}, {"bridge1000000", false}, {"bridge100a", false}, {"bridgex", false},
        {"ipsec0", false}, {"ppp0", false}, {"feth1", false}, {"tun0", false}, {"tap0", false},
        {"wg0", false}, {"zt0", false}, {"tailscale0", false}, {"gif0", false}, {"stf0", false},
        {"anpi0", false}, {"vmnet8", false}, {"vboxnet0", false}, {"vnic0", false}, {"docker0", false},
        {"veth12ab", false}, {"virbr0", false}, {"vEthernet (WSL)", false},
    };
    // The name is streamed into the assertion so that a failure identifies its row.
    for (const auto& c : cases)
        EXPECT_EQ(isAdvertisableInterfaceName(c.name), c.accepted) << c.name;
}

TEST(AdvertisableInterfaces, Selection)
{
    constexpr unsigned kGood = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    // Every refused row breaks a single rule, so a wrong index in the result points to the check
    // that failed.
    const std::vector<InterfaceAddress> addresses = {
        {"eth0", 2, AF_INET, kGood},
        {"eth0", 2, AF_INET6, kGood},            // same interface counts once
        {"wlan0", 3, AF_INET6, kGood},           // IPv6 alone is enough
        {"eth1", 4, AF_PACKET, kGood},           // no IP address
        {"eth2", 5, AF_INET, IFF_UP | IFF_MULTICAST},  // not running
        {"eth3", 6, AF_INET, IFF_UP | IFF_RUNNING},    // no multicast
        {"eth4", 7, AF_INET, kGood | IFF_LOOPBACK},    // loopback by flag, whatever its name
        {"eth5", 8, AF_INET, kGood | IFF_POINTOPOINT},
        {"docker0", 9, AF_INET, kGood},          // refused by name
        {"eth6", 0, AF_INET, kGood},             // no index
        {"bridge100", 11, AF_INET, kGood},
    };
    // Only eth0, wlan0 and bridge100 survive, giving 2, 3 and 11.
    EXPECT_EQ(advertisableInterfaces(addresses), (std::set<std::uint32_t>{2, 3, 11}));
    EXPECT_TRUE(advertisableInterfaces({}).empty());
}

} // namespace
