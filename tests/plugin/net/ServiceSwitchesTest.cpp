// The companion service's switches: neutral answers with nothing installed,
// the override mappings, the texts the switches accept, their precedence,
// the firewall-product list and the facts read through a platform.
#include "plugin/net/NetworkServiceFlag.h"
#include "tests/plugin/net/ScriptedPlatform.h"

#include <gtest/gtest.h>

namespace sonvale::netsvcflag {
namespace {

// With no probe installed, the upgrade probe says no while the LAN and direct-listener probes say
// yes, so a missing probe is not mistaken for a blocked port.
TEST(ServiceSwitches, NothingInstalledGivesTheNeutralAnswers)
{
    EXPECT_FALSE(enabled());
    EXPECT_FALSE(platformAvailable());
    EXPECT_FALSE(probeServiceUpgrade("192.168.1.2", 50000));
    EXPECT_TRUE(probeServiceLan("192.168.1.2", 50000));
    EXPECT_TRUE(probeDirectListener(30000));
    EXPECT_EQ(remoteMode(), RemoteMode::off);
    EXPECT_EQ(makePlatform(), nullptr);
    EXPECT_FALSE(remoteOff());
    const auto fw = readStartFirewall("192.168.1.2");
    // Neither 0 nor 1, so an unread setting can be told from a real answer.
    EXPECT_EQ(fw.defaultInboundBlock, -1);
    EXPECT_TRUE(fw.product.empty());
    const auto facts = readFacts(false, false, "why");
    EXPECT_FALSE(facts.stateKnown);
    EXPECT_EQ(facts.serviceState, netsvcstatus::ServiceState::notResponding);
    // The caller's reason is passed through even though no state could be read.
    EXPECT_EQ(facts.reason, "why");
    const auto t = timing();
    EXPECT_EQ(t.retryDelayMs[2], 8000u);
    EXPECT_EQ(t.statusIntervalMs, 10000u);
}

TEST(ServiceSwitches, OverridesMapOntoTheSwitches)
{
    // 2, 1 and 0 each have a mode; numbers outside that range, such as 5 and -3, fall back to off
    // and not to the nearest mode.
    const std::pair<int, RemoteMode> modes[] = {{2, RemoteMode::always}, {1, RemoteMode::fallback},
                                                {0, RemoteMode::off},    {5, RemoteMode::off},
                                                {-3, RemoteMode::off}};
    for (const auto& [value, mode] : modes) {
        setTestRemoteOverride(value);
        EXPECT_EQ(remoteMode(), mode) << value;
    }
    // -1 takes the override away. Overrides are module-wide, so one left behind would reach the
    // tests that run next.
    setTestRemoteOverride(-1);
    setTestOverride(1);
    EXPECT_TRUE(enabled());
    setTestOverride(0);
    EXPECT_FALSE(enabled());
    setTestOverride(-1);
    EXPECT_STREQ(remoteModeName(RemoteMode::always), "always");
    // A value outside the enum still gets a usable name.
    EXPECT_STREQ(remoteModeName(static_cast<RemoteMode>(7)), "off");
}

TEST(ServiceSwitches, TextsAreTrimmedAndLowerCased)
{
    struct Case {
        const char* text;
        bool recognised;
        bool value;
    };
    // Only the ends are trimmed: " \tYES \r\n" becomes "yes", while "o n" keeps its inner space
    // and is not recognised.
    for (const Case& c : {Case{" \tYES \r\n", true, true}, Case{"Off", true, false}, Case{"1", true, true},
                          Case{"no", true, false}, Case{"maybe", false, false}, Case{"", false, false},
                          Case{"o n", false, false}}) {
        // Starts as the opposite of the expected value, so a parser that reports success without
        // writing the result fails the check.
        bool value = !c.value;
        EXPECT_EQ(parseSwitch(c.text, value), c.recognised) << c.text;
        if (c.recognised) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    struct ModeCase {
        const char* text;
        bool recognised;
        RemoteMode mode;
    };
    // "on" means fallback, not always. "2" is refused because the numbers of the override are not
    // texts this parser knows.
    for (const ModeCase& c : {ModeCase{"ALWAYS", true, RemoteMode::always}, ModeCase{"on", true, RemoteMode::fallback},
                              ModeCase{" fallback ", true, RemoteMode::fallback}, ModeCase{"false", true, RemoteMode::off},
                              ModeCase{"2", false, RemoteMode::off}}) {
        RemoteMode mode = RemoteMode::always;
        EXPECT_EQ(parseRemoteMode(c.text, mode), c.recognised) << c.text;
        if (c.recognised) {
            EXPECT_EQ(mode, c.mode) << c.text;
        }
    }
}

// The first argument is the default and the next one, if recognised, wins outright. Unrecognised
// text counts as absent: "junk" before "off" gives off, and "junk" alone leaves the default.
TEST(ServiceSwitches, Precedence)
{
    EXPECT_TRUE(resolve(false, "on", "off"));
    EXPECT_FALSE(resolve(true, "junk", "off"));
    EXPECT_TRUE(resolve(true, nullptr, "junk"));
    // In the remote case an "off" in the last text beats "always" in the one before it, whereas
    // "fallback" in the last text does not, as the fourth remote case shows.
    EXPECT_EQ(resolveRemote(RemoteMode::fallback, nullptr, "always", "off"), RemoteMode::off);
    EXPECT_EQ(resolveRemote(RemoteMode::off, nullptr, "junk", "always"), RemoteMode::always);
    EXPECT_EQ(resolveRemote(RemoteMode::off, "fallback", "off", "off"), RemoteMode::fallback);
    EXPECT_EQ(resolveRemote(RemoteMode::off, nullptr, "always", "fallback"), RemoteMode::always);
    EXPECT_EQ(resolveRemote(RemoteMode::always, nullptr, "", ""), RemoteMode::always);
}

TEST(ServiceSwitches, FirewallProductsMatchWholeElements)
{
    using netsvcstatus::skipFirewallVendor;
    EXPECT_TRUE(skipFirewallVendor("a,b,c", "b"));
    EXPECT_FALSE(skipFirewallVendor("a,b,c", "B"));
    // "a,b" occurs in the list as a substring but is not one of its elements. An empty name
    // matches nothing either.
    EXPECT_FALSE(skipFirewallVendor("a,b,c", "a,b"));
    EXPECT_FALSE(skipFirewallVendor("a,b,c", ""));
    EXPECT_FALSE(skipFirewallVendor("", "b"));
    // The stored switches are read afresh on every call.
    VersionSwitches stored{true, "Norton,ESET"};
    // The lambda refers to the local `stored`, which makes the reassignment below visible without
    // installing it again. It must be removed before the test returns, or the module would keep a
    // dangling reference.
    setVersionSwitchSource([&] { return stored; });
    EXPECT_TRUE(remoteOff());
    EXPECT_TRUE(remoteSkipsFirewall("ESET"));
    stored = {};
    EXPECT_FALSE(remoteOff());
    EXPECT_FALSE(remoteSkipsFirewall("ESET"));
    setVersionSwitchSource(nullptr);
}

TEST(ServiceSwitches, InstalledPiecesAreCalledOutsideTheModuleLock)
{
    // The factory calls platformAvailable, so that function has to answer from whether a factory
    // is installed; running the factory to find out would recurse without end.
    setTestPlatformFactory([] {
        auto p = std::make_unique<netsvc::testing::ScriptedPlatform>();
        p->queries = {{netsvc::client::ServiceQuery::disabled, 0, 0}};
        // Calling back into the module from the platform must not deadlock.
        (void)platformAvailable();
        return p;
    });
    // The probe calls back into the module too, and accepts a single host and port, which shows
    // that both arguments and the answer pass through unchanged.
    setTestLanProbe([](const std::string& host, std::uint16_t port) {
        (void)timing();
        return host == "10.0.0.2" && port == 50001;
    });
    EXPECT_TRUE(platformAvailable());
    const auto facts = readFacts(true, false, "");
    EXPECT_TRUE(facts.stateKnown);
    EXPECT_EQ(facts.serviceState, netsvcstatus::ServiceState::disabled);
    EXPECT_TRUE(probeServiceLan("10.0.0.2", 50001));
    EXPECT_FALSE(probeServiceLan("10.0.0.2", 50000));
    netsvc::client::PathTiming t;
    t.pollMs = 5;
    setTestTiming(t);
    EXPECT_EQ(timing().pollMs, 5u);
    resetTestTiming();
    EXPECT_EQ(timing().pollMs, 1000u);
    // All installed pieces are module state, so they are taken out again; the last check confirms
    // the neutral answer is back.
    setTestLanProbe(nullptr);
    setTestPlatformFactory(nullptr);
    EXPECT_FALSE(platformAvailable());
}

} // namespace
} // namespace sonvale::netsvcflag
