// Dialable addresses, the connect link the phone app parses, and the labels
// of the LAN address list.
#include "plugin/stream/LocalConnect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace sonvale::localconnect;

TEST(LocalConnect, DialableIPv4)
{
    const std::pair<std::string, bool> cases[] = {
        {"192.168.1.20", true},     {"10.0.0.1", true},          {"169.254.3.4", true},
        {"223.255.255.255", true},  {"100.63.0.1", true},        {"100.128.0.1", true},
        {"1.0.0.0", true},          {"172.16.0.0", true},        {"8.8.8.8", true},
        {"0.1.2.3", false},         {"127.0.0.1", false},        {"100.64.0.1", false},
        {"100.127.255.255", false}, {"224.0.0.1", false},        {"255.255.255.255", false},
        {"192.168.01.1", false},    {"192.168.1.256", false},    {"192.168.1", false},
        {"192.168.1.20 ", false},   {" 192.168.1.20", false},    {"192.168.1.20.", false},
        {"192.168.1.20.5", false},  {"192.168..20", false},      {"", false},
        {"1234.1.1.1", false},      {"+1.2.3.4", false},         {"1.2.3.-4", false},
        {"0x1.2.3.4", false},       {"::ffff:10.0.0.1", false},  {"fe80::1", false},
        {"192.168.1.20:80", false}, {std::string("10.0.0.1\0", 9), false},
    };
    for (const auto& [text, dialable] : cases)
        EXPECT_EQ(isDialableIPv4(text), dialable) << '"' << text << '"';
}

TEST(LocalConnect, ConnectUrl)
{
    EXPECT_EQ(buildConnectUrl("192.168.1.20", 51234), "sonvale://connect?host=192.168.1.20&port=51234");
    EXPECT_EQ(buildConnectUrl("192.168.1.20", 1), "sonvale://connect?host=192.168.1.20&port=1");
    EXPECT_EQ(buildConnectUrl("192.168.1.20", 65535), "sonvale://connect?host=192.168.1.20&port=65535");

    const struct {
        std::string host;
        int port;
    } refused[] = {
        {"192.168.1.20", 0}, {"192.168.1.20", 65536}, {"192.168.1.20", -1},
        {"127.0.0.1", 8080}, {"", 8080},             {"100.64.0.1", 8080},
        {"192.168.1.20&x=1", 8080},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(buildConnectUrl(r.host, r.port), "") << r.host << ":" << r.port;
        // A good alternate must not stand in for a bad host or port: the link stays empty.
        EXPECT_EQ(buildConnectUrl(r.host, r.port, {"10.0.0.7"}), "") << r.host << ":" << r.port;
    }
}

TEST(LocalConnect, ConnectUrlAlternates)
{
    const std::string base = "sonvale://connect?host=192.168.1.20&port=51234";
    const struct {
        std::string name;
        std::vector<std::string> alternates;
        std::string expected;
    } cases[] = {
        {"none", {}, base},
        {"one", {"10.0.0.7"}, base + "&alt=10.0.0.7"},
        {"host, duplicate and undialable skipped; first three good ones kept in order",
         {"192.168.1.20", "10.0.0.7", "10.0.0.7", "127.0.0.1", "10.0.0.8", "172.16.0.9", "10.0.0.10", "10.0.0.11"},
         base + "&alt=10.0.0.7,10.0.0.8,172.16.0.9"},
        {"nothing good: no alt part",
         {"192.168.1.20", "100.64.0.1", "", "fe80::1", "10.0.0.1,10.0.0.2", "192.168.1.020"},
         base},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildConnectUrl("192.168.1.20", 51234, c.alternates), c.expected) << c.name;
}

TEST(LocalConnect, LanAddressesFromCandidates)
{
    using sonvale::net::LanCandidate;
    const std::vector<LanCandidate> candidates = {
        {"192.168.1.20", "wlan0", 24, sonvale::net::kKindWifi, true},
        {"10.0.0.5", "eth0", 8, sonvale::net::kKindEthernet, false},
        {"172.17.0.1", "docker0", 16, sonvale::net::kKindOther, false},
        {"100.64.1.1", "eth1", 10, sonvale::net::kKindEthernet, false},
        {"169.254.7.7", "eth2", 16, 7, false},
    };
    const auto list = lanAddressesFrom(candidates);
    // Stops the test on a wrong count, because the loop below uses the list's size to index the
    // four expected rows.
    ASSERT_EQ(list.size(), 4u);
    const struct {
        const char* address;
        const char* interfaceName;
        const char* label;
        int prefixLen;
    } expected[] = {
        {"192.168.1.20", "wlan0", "Wi-Fi", 24},
        {"10.0.0.5", "eth0", "Ethernet", 8},
        {"172.17.0.1", "docker0", "", 16},
        {"169.254.7.7", "eth2", "", 16},
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].address, expected[i].address);
        EXPECT_EQ(list[i].interfaceName, expected[i].interfaceName);
        EXPECT_EQ(list[i].label, expected[i].label);
        EXPECT_EQ(list[i].prefixLen, expected[i].prefixLen);
    }
}

TEST(LocalConnect, SpansNetworks)
{
    EXPECT_TRUE(spansNetworks({{"192.168.1.10", "en0", "Wi-Fi", 24}, {"192.168.2.20", "en1", "", 24}}));
    EXPECT_FALSE(spansNetworks({{"192.168.1.10", "en0", "Wi-Fi", 24}, {"192.168.1.20", "en1", "", 24}}));
    EXPECT_FALSE(spansNetworks({{"10.0.0.1", "en0", "", 8}, {"10.0.1.1", "en1", "", 24}}));
    EXPECT_FALSE(spansNetworks({{"10.0.0.1", "en0", "", 8}}));
    EXPECT_FALSE(spansNetworks({}));
}

} // namespace
