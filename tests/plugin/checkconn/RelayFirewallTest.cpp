// Relay address parsing, the relay-reach verdict and the firewall helpers.
#include "plugin/checkconn/CheckSettings.h"
#include "plugin/checkconn/RelayFirewall.h"

#include <gtest/gtest.h>

namespace sonvale::checkconn {
namespace {

TEST(RelayHostPort, SplitsHostAndPortWithTheSchemesDefaults)
{
    struct Case { const char* url; const char* host; int port; };
    const Case cases[] = {
        { "wss://host:8443/ws", "host", 8443 },
        { "WS://host/ws", "host", 80 },
        { "http://host", "host", 80 },
        { "https://relay.example.com/pair/1", "relay.example.com", 443 },
        { "relay.example.com", "relay.example.com", 443 },
        { "  wss://host:9000  ", "host", 9000 },
        { "wss://user:secret@other@host:7000/ws", "host", 7000 },
        { "wss://user@host?x=1", "host", 443 },
        { "wss://host#frag", "host", 443 },
        { "ws://[::1]:9000/ws", "[::1]", 9000 },
        { "wss://[::1]", "[::1]", 443 },
        { "wss://[fe80::1%eth0]/ws", "[fe80::1%eth0]", 443 },
        { "wss://host:65535", "host", 65535 },
        { "wss://host:1", "host", 1 },
        { "ftp://host", "host", 443 },
        // Invalid ports and empty hosts give the empty HostPort.
        { "wss://host:0", "", 0 },
        { "wss://host:65536", "", 0 },
        { "wss://host:99999999999999999999", "", 0 },
        { "wss://host:80a", "", 0 },
        { "wss://host:", "", 0 },
        { "wss://host:-1", "", 0 },
        { "", "", 0 },
        { "   ", "", 0 },
        { "wss://", "", 0 },
        { "wss:///ws", "", 0 },
        { "wss://user@", "", 0 },
        { "wss://:443", "", 0 },
    };
    for (const auto& c : cases) {
        const auto hp = relayHostPort(c.url);
        EXPECT_EQ(hp.host, c.host) << c.url;
        EXPECT_EQ(hp.port, c.port) << c.url;
    }
}

TEST(RelayReach, ClassifiesTheProbeResults)
{
    using enum Tri;
    struct Case { Tri relay; Tri pub; bool outbound; int reach; };
    const Case cases[] = {
        { NoResult, NoResult, false, 0 }, { NoResult, No, true, 0 }, { Yes, No, true, 1 },
        { Yes, NoResult, false, 1 },      { No, NoResult, false, 0 }, { No, Yes, false, 4 },
        { No, No, false, 2 },             { No, Yes, true, 3 },       { No, NoResult, true, 3 },
        { static_cast<Tri>(7), static_cast<Tri>(9), false, 0 }, // out of range: as not tested
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyRelayReach(c.relay, c.pub, c.outbound), c.reach)
            << static_cast<int>(c.relay) << " " << static_cast<int>(c.pub) << " " << c.outbound;
}

TEST(FirewallHelpers, ThirdPartyTestNeedsEveryConditionAndNoSystemCause)
{
    EXPECT_TRUE(thirdPartyFirewallLikely(true, true, false, false, FirewallCause::NoneFound));
    EXPECT_FALSE(thirdPartyFirewallLikely(false, true, false, false, FirewallCause::NoneFound));
    EXPECT_FALSE(thirdPartyFirewallLikely(true, false, false, false, FirewallCause::NoneFound));
    EXPECT_FALSE(thirdPartyFirewallLikely(true, true, true, false, FirewallCause::NoneFound));
    EXPECT_FALSE(thirdPartyFirewallLikely(true, true, false, true, FirewallCause::NoneFound));
    EXPECT_FALSE(thirdPartyFirewallLikely(true, true, false, false, FirewallCause::GroupPolicy));
}

TEST(FirewallHelpers, WindowsCauseFirstMatchWins)
{
    using enum Tri;
    using enum FirewallCause;
    struct Case { bool block, covers, elsewhere; Tri def; bool assume; FirewallCause cause; };
    const Case cases[] = {
        { true, true, true, No, false, BlockRule },
        { false, true, true, Yes, true, NoneFound },
        { false, false, true, No, false, ProfileNotCovered },
        { false, false, false, Yes, false, DefaultBlocks },
        { false, false, false, No, true, NoneFound },
        { false, false, false, NoResult, true, DefaultBlocks },
        { false, false, false, NoResult, false, NoneFound },
    };
    for (const auto& c : cases)
        EXPECT_EQ(firewallCause(c.block, c.covers, c.elsewhere, c.def, c.assume), c.cause);
}

TEST(FirewallHelpers, RuleCoverage)
{
    EXPECT_TRUE(ruleCoversProfile(0x2, 0));
    EXPECT_TRUE(ruleCoversProfile(0x7, 0x2));
    EXPECT_FALSE(ruleCoversProfile(0x4, 0x2));
    EXPECT_TRUE(ruleCoversTcp(6));
    EXPECT_TRUE(ruleCoversTcp(256));
    EXPECT_FALSE(ruleCoversTcp(17));
}

TEST(FirewallHelpers, PortLists)
{
    struct Case { const char* list; int port; bool covers; };
    const Case cases[] = {
        { "80, 443, 5000-5010", 5005, true }, { "80, 443, 5000-5010", 443, true },
        { "80, 443, 5000-5010", 8080, false }, { "80, 443, 5000-5010", 5010, true },
        { "80, 443, 5000-5010", 4999, false }, { "  *  ", 1234, true },
        { "", 1, true },                      { "-5", 5, false },
        { "-5", -5, true },                   { " 5000 - 5010 ", 5001, true },
        { "abc", 0, true },                   { "abc", 80, false },
        { ",,,80,,", 80, true },              { "1-99999999999999999999", 65535, true },
        { "x-90", 50, true },                 { "RPC", 135, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(portListCovers(c.list, c.port), c.covers) << "'" << c.list << "' " << c.port;
}

TEST(FirewallHelpers, PicksTheFirstProductThatIsNotTheSystemsOwn)
{
    EXPECT_EQ(pickSecurityProduct({ "Windows Defender", "Microsoft Defender Antivirus", "Acme Security" }),
              "Acme Security");
    EXPECT_EQ(pickSecurityProduct({ "  \x01\x7f  ", "WINDOWS firewall", "  Acme\tShield  " }), "AcmeShield");
    EXPECT_EQ(pickSecurityProduct({ std::string(60, 'a') }), std::string(40, 'a'));
    // Cut by characters, not bytes, and trimmed after the cut.
    const std::string umlauts = "Säkerhet " + std::string(31, 'x') + "   tail";
    const auto picked = pickSecurityProduct({ umlauts });
    EXPECT_EQ(picked, "Säkerhet " + std::string(31, 'x'));
    EXPECT_EQ(pickSecurityProduct({ "Bad\xff" "Byte" }), "Bad\xef\xbf\xbd" "Byte");
    EXPECT_EQ(pickSecurityProduct({ "Microsoft", "" }), "");
    EXPECT_EQ(pickSecurityProduct({}), "");
}

TEST(FirewallHelpers, AllowRuleArgumentsOnlyForAPlainExecutablePath)
{
    EXPECT_EQ(winAllowHostArgs("  C:\\Program Files\\REAPER\\reaper.EXE "),
              "advfirewall firewall add rule name=\"Sonvale (plugin inbound, DAW)\" dir=in action=allow "
              "protocol=TCP profile=private program=\"C:\\Program Files\\REAPER\\reaper.EXE\"");
    const char* refused[] = {
        "C:\\Pro\"gram\\reaper.exe", "C:\\Program|x\\reaper.exe", "reaper.exe", "Program Files\\reaper.exe",
        "C:\\Program Files\\REAPER\\reaper.dll", "C:\\a*.exe", "C:\\a<b.exe", "C:\\a?b.exe", "1:\\abc.exe",
        "C:/abcd.exe", "C:\\ex", "C:\\a\tb.exe", "C:\\a\x7f.exe", "C:\\bad\xff.exe", "",
    };
    for (const char* path : refused)
        EXPECT_EQ(winAllowHostArgs(path), "") << path;
    EXPECT_NE(winAllowHostArgs("C:\\a.exe"), "");
    EXPECT_NE(winAllowHostArgs("C:\\.exe"), ""); // seven characters
    EXPECT_NE(winAllowHostArgs("C:\\" + std::string(252, 'a') + ".exe"), ""); // 259
    EXPECT_EQ(winAllowHostArgs("C:\\" + std::string(253, 'a') + ".exe"), "");
}

TEST(CheckSettings, HelpPagesAndRelayHost)
{
    EXPECT_EQ(firewallHelpUrl("norton_360"), "https://sonvale.net/help/windows-firewall/norton_360");
    EXPECT_EQ(firewallHelpUrl(""), "https://sonvale.net/help/windows-firewall/other");
    EXPECT_EQ(firewallHelpUrl("Norton"), "https://sonvale.net/help/windows-firewall/other");
    EXPECT_EQ(firewallHelpUrl("../x"), "https://sonvale.net/help/windows-firewall/other");
    EXPECT_EQ(firewallHelpUrl(std::string(24, 'a')), "https://sonvale.net/help/windows-firewall/" + std::string(24, 'a'));
    EXPECT_EQ(firewallHelpUrl(std::string(25, 'a')), "https://sonvale.net/help/windows-firewall/other");
    EXPECT_EQ(relayHostName(), "relay.sonvale.net");
}

} // namespace
} // namespace sonvale::checkconn
