// The blocker rules: every kind from a fact set of its own, every pair of
// rules that can hold together (the higher one wins), and the texts that
// depend on the facts.
#include "CheckFixtures.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/ReadyGuidance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace sonvale::checkconn {
namespace {

using testing::liveRemote;
using testing::liveWifi;

// One rule of the priority list: how to make it hold, the condition as the
// rule states it, and what it gives.
struct Rule {
    const char* name;
    std::function<void(Inputs&)> make;
    std::function<bool(const Inputs&)> holds;
    BlockerKind kind;
};

bool recentReport(const Inputs& in)
{
    return in.streaming && in.phoneReports > 0 && in.phonesOverWifi == 0 && in.phoneReportAgeMs >= 0
           && in.phoneReportAgeMs <= 300000;
}

std::vector<Rule> wifiRules()
{
    return {
        { "win block all", [](Inputs& in) { in.os = Os::Windows; in.blockAllIncoming = true; },
          [](const Inputs& in) { return in.os == Os::Windows && in.blockAllIncoming; }, BlockerKind::WindowsBlocksAllIncoming },
        { "service rule", [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = true; in.serviceFirewallRules = Tri::No; in.serviceRuleName = "Svc block"; },
          [](const Inputs& in) { return in.os == Os::Windows && in.serviceInUse && in.serviceFirewallRules == Tri::No; }, BlockerKind::InboundRuleBlocksPhones },
        { "win block rule", [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = false; in.windowsCause = FirewallCause::BlockRule; in.blockRuleName = "Block DAW"; },
          [](const Inputs& in) { return in.os == Os::Windows && !in.serviceInUse && in.windowsCause == FirewallCause::BlockRule; }, BlockerKind::InboundRuleBlocksPhones },
        { "win public", [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = false; in.networkProfile = "public"; in.windowsCause = FirewallCause::DefaultBlocks; },
          [](const Inputs& in) { return in.os == Os::Windows && !in.serviceInUse && in.networkProfile == "public" && (in.windowsCause == FirewallCause::ProfileNotCovered || in.windowsCause == FirewallCause::DefaultBlocks); }, BlockerKind::PublicNetwork },
        { "win private", [](Inputs& in) { in.os = Os::Windows; in.serviceInUse = false; in.networkProfile = "PRIVATE"; in.windowsCause = FirewallCause::OtherPortsOnly; },
          [](const Inputs& in) { return in.os == Os::Windows && !in.serviceInUse && in.networkProfile == "PRIVATE" && in.windowsCause >= FirewallCause::ProfileNotCovered && in.windowsCause <= FirewallCause::OtherPortsOnly; }, BlockerKind::NoRuleOnPrivateNetwork },
        { "mac block all", [](Inputs& in) { in.os = Os::MacOs; in.blockAllIncoming = true; },
          [](const Inputs& in) { return in.os == Os::MacOs && in.blockAllIncoming; }, BlockerKind::MacBlocksAllIncoming },
        { "mac app blocked", [](Inputs& in) { in.os = Os::MacOs; in.appBlocked = true; },
          [](const Inputs& in) { return in.os == Os::MacOs && in.appBlocked; }, BlockerKind::MacFirewallBlocksHost },
        { "mac local network", [](Inputs& in) { in.os = Os::MacOs; in.localNetworkDenied = true; },
          [](const Inputs& in) { return in.os == Os::MacOs && in.localNetworkDenied; }, BlockerKind::LocalNetworkOff },
        { "firewall app", [](Inputs& in) {
              if (in.os != Os::MacOs && in.os != Os::Windows) in.os = Os::MacOs;
              in.streaming = true; in.selfConnectWifi = Tri::No; in.windowsCause = FirewallCause::NoneFound; in.blockAllIncoming = false;
              in.portAnswersLocally = Tri::Yes; in.wifiAddress = "192.168.1.20"; },
          [](const Inputs& in) { return in.streaming && in.selfConnectWifi == Tri::No && (in.os == Os::MacOs || in.os == Os::Windows) && in.windowsCause == FirewallCause::NoneFound
                                        && !in.blockAllIncoming && in.portAnswersLocally == Tri::Yes && !in.wifiAddress.empty(); }, BlockerKind::FirewallApp },
        { "phone report", [](Inputs& in) { in.streaming = true; in.phoneReports = 2; in.phonesOverWifi = 0; in.phoneReportAgeMs = 1000; },
          recentReport, BlockerKind::PhoneFailedToConnect },
    };
}

std::vector<Rule> remoteRules()
{
    return {
        { "tunnel", [](Inputs& in) { in.relay.viaTunnel = true; in.relay.socketOpen = true; },
          [](const Inputs& in) { return in.relay.viaTunnel && in.relay.socketOpen; }, BlockerKind::None },
        { "outbound rule", [](Inputs& in) { in.os = Os::Windows; in.relay.outboundBlocked = true; in.relay.outboundRuleName = "Out"; },
          [](const Inputs& in) { return in.os == Os::Windows && in.relay.outboundBlocked; }, BlockerKind::OutboundRuleBlocksRemote },
        { "relay answers", [](Inputs& in) { in.relay.relayTcp = Tri::Yes; },
          [](const Inputs& in) { return in.relay.relayTcp == Tri::NoResult || in.relay.relayTcp == Tri::Yes; }, BlockerKind::None },
        { "relay silent", [](Inputs& in) { in.relay.relayTcp = Tri::No; in.relay.publicTcp = Tri::Yes; },
          [](const Inputs& in) { return in.relay.publicTcp == Tri::Yes; }, BlockerKind::RelayNotAnswering },
        { "offline", [](Inputs& in) { in.relay.relayTcp = Tri::No; in.relay.publicTcp = Tri::No; },
          [](const Inputs& in) { return in.relay.publicTcp == Tri::No; }, BlockerKind::NoInternet },
    };
}

// A quiet base for the precedence pairs: nothing of the list holds yet.
Inputs quietWifi()
{
    auto in = liveWifi();
    in.os = Os::Other;
    return in;
}

Inputs quietRemote()
{
    auto in = liveRemote();
    in.relay.relayTcp = Tri::No;
    in.relay.publicTcp = Tri::NoResult;
    return in;
}

// For every pair (higher, lower) the two rules are made to hold together
// (in either order of making); the higher one decides. Returns the pairs
// that cannot hold together.
std::vector<std::string> checkPairs(const std::vector<Rule>& rules, const Inputs& base)
{
    std::vector<std::string> exclusive;
    for (std::size_t hi = 0; hi < rules.size(); ++hi) {
        for (std::size_t lo = hi + 1; lo < rules.size(); ++lo) {
            Inputs in = base;
            rules[lo].make(in);
            rules[hi].make(in);
            if (!(rules[hi].holds(in) && rules[lo].holds(in))) {
                in = base;
                rules[hi].make(in);
                rules[lo].make(in);
            }
            const std::string pair = std::string(rules[hi].name) + " / " + rules[lo].name;
            if (!(rules[hi].holds(in) && rules[lo].holds(in))) {
                exclusive.push_back(pair);
                continue;
            }
            EXPECT_EQ(blocker(in).kind, rules[hi].kind) << pair;
        }
    }
    return exclusive;
}

TEST(BlockerRules, EveryRuleAloneGivesItsKindScopeAndAction)
{
    struct Expect { BlockerKind kind; BlockerScope scope; BlockerAction action; const char* button; };
    using enum BlockerAction;
    using BlockerScope::WifiPath;
    const std::vector<Expect> wifi = {
        { BlockerKind::WindowsBlocksAllIncoming, WifiPath, OpenWindowsSecurity, "Open Windows Security" },
        { BlockerKind::InboundRuleBlocksPhones, WifiPath, OpenWindowsFirewall, "Open Windows Firewall" },
        { BlockerKind::InboundRuleBlocksPhones, WifiPath, OpenWindowsFirewall, "Open Windows Firewall" },
        { BlockerKind::PublicNetwork, WifiPath, OpenNetworkSettings, "Open network settings" },
        { BlockerKind::NoRuleOnPrivateNetwork, WifiPath, AllowOnPrivateNetworks, "Allow Sonvale on your network" },
        { BlockerKind::MacBlocksAllIncoming, WifiPath, OpenFirewallSettings, "Open Firewall settings" },
        { BlockerKind::MacFirewallBlocksHost, WifiPath, OpenFirewallSettings, "Open Firewall settings" },
        { BlockerKind::LocalNetworkOff, WifiPath, OpenLocalNetworkSettings, "Open Local Network settings" },
        { BlockerKind::FirewallApp, WifiPath, None, "Run again" },
        { BlockerKind::PhoneFailedToConnect, WifiPath, None, "Run again" },
    };
    const auto rules = wifiRules();
    ASSERT_EQ(rules.size(), wifi.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto in = quietWifi();
        rules[i].make(in);
        const auto b = blocker(in);
        EXPECT_EQ(b.kind, wifi[i].kind) << rules[i].name;
        EXPECT_EQ(b.scope, wifi[i].scope) << rules[i].name;
        EXPECT_EQ(b.action, wifi[i].action) << rules[i].name;
        EXPECT_EQ(b.buttonLabel, wifi[i].button) << rules[i].name;
        EXPECT_FALSE(b.title.empty()) << rules[i].name;
        EXPECT_EQ(b.steps.back(), "Come back here and click Run again.") << rules[i].name;
    }
    for (const auto& rule : remoteRules()) {
        auto in = quietRemote();
        rule.make(in);
        const auto b = blocker(in);
        EXPECT_EQ(b.kind, rule.kind) << rule.name;
        EXPECT_EQ(b.scope, rule.kind == BlockerKind::None ? BlockerScope::WifiPath : BlockerScope::Remote) << rule.name;
    }
    // Kind 12: the service's rules are missing and no rule is named.
    auto in = quietWifi();
    in.os = Os::Windows;
    in.serviceInUse = true;
    in.serviceFirewallRules = Tri::No;
    EXPECT_EQ(blocker(in).kind, BlockerKind::NoServiceRule);
    EXPECT_EQ(blocker(in).steps.front(), "Run the Sonvale installer again.");
    in.windowsCause = FirewallCause::DefaultBlocks;
    in.serviceExe = "C:\\Svc\\net.exe";
    EXPECT_EQ(blocker(in).steps.front(),
              "Allow Sonvale Connect (C:\\Svc\\net.exe) for incoming connections on private networks.");
    // The quiet bases give nothing.
    EXPECT_EQ(blocker(quietWifi()).kind, BlockerKind::None);
    EXPECT_EQ(blocker(quietRemote()).kind, BlockerKind::None);
}

TEST(BlockerRules, EveryPairOfWifiRulesGivesTheHigherOne)
{
    const auto exclusive = checkPairs(wifiRules(), quietWifi());
    // Pairs that no fact set can satisfy together: they need two platforms,
    // the companion service both used and not, two firewall causes or
    // profiles, or block-all both on and off.
    const std::vector<std::string> expected = {
        "win block all / mac block all", "win block all / mac app blocked", "win block all / mac local network",
        "win block all / firewall app",
        "service rule / win block rule", "service rule / win public", "service rule / win private",
        "service rule / mac block all", "service rule / mac app blocked", "service rule / mac local network",
        "win block rule / win public", "win block rule / win private", "win block rule / mac block all",
        "win block rule / mac app blocked", "win block rule / mac local network", "win block rule / firewall app",
        "win public / win private", "win public / mac block all", "win public / mac app blocked",
        "win public / mac local network", "win public / firewall app",
        "win private / mac block all", "win private / mac app blocked", "win private / mac local network",
        "win private / firewall app",
        "mac block all / firewall app",
    };
    EXPECT_EQ(exclusive, expected);
}

TEST(BlockerRules, EveryPairOfRemoteRulesGivesTheHigherOne)
{
    const auto exclusive = checkPairs(remoteRules(), quietRemote());
    const std::vector<std::string> expected = { "relay silent / offline" };
    EXPECT_EQ(exclusive, expected);
}

TEST(BlockerRules, EachModeReadsOnlyItsOwnFacts)
{
    // Wi-Fi problems do not block Remote, and relay problems do not block Wi-Fi.
    for (const auto& rule : wifiRules()) {
        auto in = quietRemote();
        rule.make(in);
        in.mode = CheckMode::Remote;
        EXPECT_EQ(blocker(in).kind, BlockerKind::None) << rule.name;
    }
    for (const auto& rule : remoteRules()) {
        auto in = quietWifi();
        rule.make(in);
        EXPECT_EQ(blocker(in).kind, BlockerKind::None) << rule.name;
    }
}

TEST(BlockerRules, EdgesOfTheRules)
{
    // Remote relay probe without the public probe yet: nothing.
    auto remote = quietRemote();
    EXPECT_EQ(blocker(remote).kind, BlockerKind::None);
    // The tunnel hides probe failures only while its socket is open.
    remote.relay.publicTcp = Tri::No;
    remote.relay.viaTunnel = true;
    EXPECT_EQ(blocker(remote).kind, BlockerKind::None);
    remote.relay.socketOpen = false;
    EXPECT_EQ(blocker(remote).kind, BlockerKind::NoInternet);

    // Rules 9 and 10 need a live stream.
    auto in = quietWifi();
    in.os = Os::MacOs;
    in.streaming = false;
    in.selfConnectWifi = Tri::No;
    in.phoneReports = 3;
    in.phoneReportAgeMs = 10;
    in.phonesOverWifi = 0;
    EXPECT_EQ(blocker(in).kind, BlockerKind::None);

    // The firewall app needs a finished Wi-Fi self-test, a local answer and a
    // Wi-Fi address; on Linux ("other") it never applies.
    in = quietWifi();
    in.os = Os::MacOs;
    in.selfConnectWifi = Tri::No;
    EXPECT_EQ(blocker(in).kind, BlockerKind::FirewallApp);
    for (auto change : std::vector<std::function<void(Inputs&)>>{
             [](Inputs& x) { x.selfConnectWifi = Tri::NoResult; }, [](Inputs& x) { x.portAnswersLocally = Tri::NoResult; },
             [](Inputs& x) { x.wifiAddress.clear(); }, [](Inputs& x) { x.os = Os::Other; },
             [](Inputs& x) { x.windowsCause = FirewallCause::GroupPolicy; } }) {
        auto changed = in;
        change(changed);
        EXPECT_EQ(blocker(changed).kind, BlockerKind::None);
    }

    // A phone report counts for 300000 ms, never with a negative age or a Wi-Fi listener.
    in = quietWifi();
    in.phoneReports = 1;
    in.phoneReportAgeMs = 300000;
    EXPECT_EQ(blocker(in).kind, BlockerKind::PhoneFailedToConnect);
    in.phoneReportAgeMs = 300001;
    EXPECT_EQ(blocker(in).kind, BlockerKind::None);
    in.phoneReportAgeMs = -1;
    EXPECT_EQ(blocker(in).kind, BlockerKind::None);
    in.phoneReportAgeMs = 0;
    in.phonesOverWifi = 1;
    EXPECT_EQ(blocker(in).kind, BlockerKind::None);

    // Profile names compare ignoring case; another profile gives nothing.
    in = quietWifi();
    in.os = Os::Windows;
    in.windowsCause = FirewallCause::ProfileNotCovered;
    in.networkProfile = "Domain";
    EXPECT_EQ(blocker(in).kind, BlockerKind::None);
    in.windowsCause = FirewallCause::OtherPortsOnly;
    in.networkProfile = "Public";
    EXPECT_EQ(blocker(in).kind, BlockerKind::None); // an Allow rule for other ports on a Public network: not kind 3
}

TEST(BlockerRules, TextsFollowTheFacts)
{
    // macOS 12 and earlier name System Preferences; 13, later and unknown name System Settings.
    auto in = quietWifi();
    in.os = Os::MacOs;
    in.appBlocked = true;
    in.macosMajor = 12;
    auto b = blocker(in);
    ASSERT_EQ(b.kind, BlockerKind::MacFirewallBlocksHost);
    EXPECT_EQ(b.title, "macOS Firewall is blocking REAPER");
    EXPECT_EQ(b.steps, (std::vector<std::string>{ "Open System Preferences > Security & Privacy > Firewall.",
                                                  "Click Firewall Options...",
                                                  "Find REAPER in the list and choose Allow incoming connections.",
                                                  "Come back here and click Run again." }));
    for (int major : { 13, 0, 15 }) {
        in.macosMajor = major;
        b = blocker(in);
        EXPECT_EQ(b.steps[0], "Open System Settings > Network > Firewall.") << major;
        EXPECT_EQ(b.steps[1], "Click Options...") << major;
    }
    in.blockAllIncoming = true; // outranks the app rule
    in.macosMajor = 1;
    b = blocker(in);
    EXPECT_EQ(b.kind, BlockerKind::MacBlocksAllIncoming);
    EXPECT_EQ(b.steps[0], "Open System Preferences > Security & Privacy > Firewall.");
    EXPECT_EQ(b.steps[2], "Turn off Block all incoming connections and click OK.");

    // Local Network.
    in = quietWifi();
    in.os = Os::MacOs;
    in.localNetworkDenied = true;
    b = blocker(in);
    EXPECT_EQ(b.title, "Local Network is off for REAPER");
    EXPECT_EQ(b.steps[1], "Turn on REAPER.");

    // The firewall app, named and unnamed, on macOS and Windows.
    in = quietWifi();
    in.os = Os::MacOs;
    in.selfConnectWifi = Tri::No;
    in.securityProduct = "X";
    b = blocker(in);
    EXPECT_EQ(b.title, "X is blocking phones");
    EXPECT_EQ(b.steps[2], "Allow REAPER for incoming and outgoing connections on private networks.");
    EXPECT_EQ(b.detail.rfind("macOS is not the cause: REAPER answers", 0), 0u);
    in.securityProduct.clear();
    in.os = Os::Windows;
    in.serviceInUse = true;
    b = blocker(in);
    EXPECT_EQ(b.title, "Something is blocking phones");
    EXPECT_EQ(b.detail.rfind("Windows is not the cause: Sonvale Connect answers", 0), 0u);
    EXPECT_EQ(b.steps[2], "Allow Sonvale Connect (SonvaleNetwork.exe) for incoming connections on private networks.");

    // A named rule is quoted in the texts and bare in ruleName.
    in = quietWifi();
    in.os = Os::Windows;
    in.windowsCause = FirewallCause::BlockRule;
    in.blockRuleName = "Block REAPER";
    b = blocker(in);
    EXPECT_EQ(b.cause, "Blocked by rule \"Block REAPER\".");
    EXPECT_EQ(b.ruleName, "Block REAPER");
    EXPECT_EQ(b.detail, "A rule named \"Block REAPER\" stops phones on this Wi-Fi reaching REAPER. Remote still works.");
    EXPECT_EQ(b.steps[1], "Click Inbound Rules on the left.");
    EXPECT_EQ(b.note, "Greyed out, or no admin password? Ask whoever manages this PC to allow REAPER.");
    in.blockRuleName.clear();
    b = blocker(in);
    EXPECT_EQ(b.cause, "Blocked by a Windows Firewall rule.");
    EXPECT_EQ(b.steps[2], "Find the rule for REAPER, right-click it and choose Disable Rule.");
    EXPECT_EQ(b.ruleName, "");

    // The outbound rule of Remote.
    auto remote = quietRemote();
    remote.os = Os::Windows;
    remote.relay.outboundBlocked = true;
    remote.relay.outboundRuleName = "Out";
    b = blocker(remote);
    EXPECT_EQ(b.title, "Windows Firewall is blocking Remote");
    EXPECT_EQ(b.steps[1], "Click Outbound Rules on the left.");
    EXPECT_EQ(b.steps[2], "Find \"Out\", right-click it and choose Disable Rule.");
    EXPECT_EQ(b.note, "Disable Rule is greyed out? Your IT admin set it. Ask them to allow REAPER.");

    // Kind 8 names the relay host; Windows first sends the user to the web site.
    remote = quietRemote();
    remote.relay.publicTcp = Tri::Yes;
    b = blocker(remote);
    EXPECT_EQ(b.steps, (std::vector<std::string>{
                           "Use Little Snitch, LuLu or another outbound firewall app? Allow REAPER to connect to "
                           "relay.sonvale.net on port 443.",
                           "Try a phone hotspot. If Remote works there, this network blocks it: ask its admin to "
                           "allow relay.sonvale.net on port 443.",
                           "Come back here and click Run again.",
                           "Still stuck? Click Copy report and send it to support@sonvale.net." }));
    remote.os = Os::Windows;
    EXPECT_EQ(blocker(remote).steps[0], "Open sonvale.net in a browser. If it loads, your internet works.");

    // Linux names no macOS app, and the relay this stream really dials: an
    // overridden address with its port, else the product's relay.
    struct Relay { const char* url; const char* host; const char* port; };
    const Relay relays[] = {
        { "wss://relay.example.test:8443/ws", "relay.example.test", "8443" },
        { "ws://10.0.0.9/ws", "10.0.0.9", "80" },
        { "wss://relay.sonvale.net/ws", "relay.sonvale.net", "443" },
        { "", "relay.sonvale.net", "443" },
        { "wss://bad:port/ws", "relay.sonvale.net", "443" },
    };
    for (const auto& c : relays) {
        remote.os = Os::Other;
        remote.relay.relayUrl = c.url;
        const std::string host = c.host, port = c.port;
        EXPECT_EQ(blocker(remote).steps,
                  (std::vector<std::string>{
                      "Using an outbound firewall? Allow REAPER to connect to " + host + " on port " + port + ".",
                      "Try a phone hotspot. If Remote works there, this network blocks it: ask its admin to allow "
                          + host + " on port " + port + ".",
                      "Come back here and click Run again.",
                      "Still stuck? Click Copy report and send it to support@sonvale.net." }))
            << c.url;
    }

    // Kind 10's cause names the port for an Allow rule on other ports.
    in = quietWifi();
    in.os = Os::Windows;
    in.networkProfile = "Private";
    in.windowsCause = FirewallCause::OtherPortsOnly;
    in.port = 52100;
    EXPECT_EQ(blocker(in).cause, "The rule for REAPER allows other ports, not the one this stream uses (52100).");
    in.windowsCause = FirewallCause::ProfileNotCovered;
    EXPECT_EQ(blocker(in).cause, "No rule lets phones in. Allow it on private networks.");

    // Kind 13 opens with the first phone step.
    in = quietWifi();
    in.phoneReports = 1;
    in.phoneReportAgeMs = 5;
    EXPECT_EQ(blocker(in).steps.front(), readySteps().front());
}

TEST(BlockerRules, CompanionServiceNamesEveryDawOnWindowsOnly)
{
    auto in = quietWifi();
    in.os = Os::Windows;
    in.serviceInUse = true;
    in.serviceFirewallRules = Tri::No;
    in.serviceRuleName = "Svc";
    auto b = blocker(in);
    EXPECT_EQ(b.detail, "A rule named \"Svc\" stops phones on this Wi-Fi reaching Sonvale Connect. Remote still works.");
    EXPECT_EQ(b.note, "Greyed out, or no admin password? Ask whoever manages this PC to allow Sonvale Connect.");
    in.os = Os::MacOs;
    in.localNetworkDenied = true;
    EXPECT_EQ(blocker(in).title, "Local Network is off for REAPER");
}

TEST(BlockerRules, FallbackRewritesOnlyTheAllowRuleBlocker)
{
    auto in = quietWifi();
    in.os = Os::Windows;
    in.networkProfile = "Private";
    in.windowsCause = FirewallCause::DefaultBlocks;
    const auto original = blocker(in);
    const auto b = winAllowFallback(in);
    EXPECT_EQ(b.kind, BlockerKind::NoRuleOnPrivateNetwork);
    EXPECT_EQ(b.title, original.title);
    EXPECT_EQ(b.cause, "Windows did not add the rule. Add it by hand.");
    EXPECT_EQ(b.detail, "");
    EXPECT_EQ(b.steps, (std::vector<std::string>{
                           "Open Windows Security > Firewall & network protection.",
                           "Click Allow an app through firewall, then Change settings.",
                           "Find REAPER in the list and tick Private. Not listed? Click Allow another app and choose REAPER.",
                           "Come back here and click Run again." }));
    EXPECT_EQ(b.note, "Greyed out, or no admin password? Ask whoever manages this PC to allow REAPER.");
    EXPECT_EQ(b.buttonLabel, "Open Windows Security");
    EXPECT_EQ(b.action, BlockerAction::OpenWindowsSecurity);

    in = quietWifi();
    in.os = Os::MacOs;
    in.selfConnectWifi = Tri::No;
    const auto seven = winAllowFallback(in);
    EXPECT_EQ(seven.kind, BlockerKind::FirewallApp);
    EXPECT_EQ(seven.cause, blocker(in).cause);
    EXPECT_EQ(seven.steps, blocker(in).steps);
}

TEST(BlockerRules, TextsAreTranslatedBeforeTheirPlaceholdersAreFilled)
{
    // A translation that moves {DAW}: the filled name lands where the translation put it.
    const Translator tr([](const std::string& english) -> std::string {
        if (english == "Local Network is off for {DAW}")
            return "Lokales Netzwerk ist aus für {DAW}";
        return "T:" + english;
    });
    auto in = quietWifi();
    in.os = Os::MacOs;
    in.dawName = "Cubase";
    in.localNetworkDenied = true;
    const auto b = blocker(in, tr);
    EXPECT_EQ(b.title, "Lokales Netzwerk ist aus für Cubase");
    EXPECT_EQ(b.steps[1], "T:Turn on Cubase.");
    EXPECT_EQ(b.buttonLabel, "T:Open Local Network settings");
}

} // namespace
} // namespace sonvale::checkconn
