// The ready guidance: when it applies, its button, and every note in order.
#include "CheckFixtures.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"

#include <gtest/gtest.h>

#include <functional>

namespace sonvale::checkconn {
namespace {

using testing::liveWifi;

const char* kUnreadable = "This check couldn't read the firewall settings, so it can't tell whether phones are let in.";

TEST(ReadyGuidance, AppliesOnlyToALiveReachableWifiStreamNobodyJoined)
{
    const auto ready = readyGuidance(liveWifi());
    EXPECT_EQ(ready.kind, BlockerKind::ReadyGuidance);
    EXPECT_EQ(ready.scope, BlockerScope::Guidance);
    EXPECT_EQ(ready.title, "Ready on this computer");
    EXPECT_EQ(ready.cause, "Everything this check can see on this computer looks right. No phone has connected yet. "
                           "If a phone can't find or join the stream:");
    EXPECT_EQ(ready.steps, readySteps());
    EXPECT_EQ(ready.steps.size(), 3u);
    EXPECT_EQ(ready.note, "");
    EXPECT_EQ(ready.buttonLabel, "Run again");
    EXPECT_EQ(ready.action, BlockerAction::None);

    const std::pair<const char*, std::function<void(Inputs&)>> notReady[] = {
        { "remote", [](Inputs& in) { in.mode = CheckMode::Remote; } },
        { "not streaming", [](Inputs& in) { in.streaming = false; } },
        { "block all", [](Inputs& in) { in.blockAllIncoming = true; } },
        { "incoming blocked", [](Inputs& in) { in.incoming = Incoming::Blocked; } },
        { "no address", [](Inputs& in) { in.wifiAddress.clear(); } },
        { "a phone listens", [](Inputs& in) { in.phonesOverWifi = 1; } },
        { "recent phone report", [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 300000; } },
        { "port silent", [](Inputs& in) { in.portAnswersLocally = Tri::No; } },
        { "Wi-Fi self-test failed", [](Inputs& in) { in.selfConnectWifi = Tri::No; } },
    };
    for (const auto& [name, change] : notReady) {
        auto in = liveWifi();
        change(in);
        EXPECT_EQ(readyGuidance(in).kind, BlockerKind::None) << name;
        EXPECT_EQ(readyGuidance(in).title, "") << name;
    }
    auto old = liveWifi();
    old.phoneReports = 1;
    old.phoneReportAgeMs = 300001;
    EXPECT_EQ(readyGuidance(old).kind, BlockerKind::ReadyGuidance);
}

TEST(ReadyGuidance, ButtonByFirewallStateAndPlatform)
{
    struct Case {
        Os os; Incoming incoming; bool fwOn; const char* helpKey; const char* button; BlockerAction action;
        const char* link;
    };
    using enum BlockerAction;
    using enum Incoming;
    const Case cases[] = {
        { Os::MacOs, Undetermined, true, "", "Open Firewall settings", OpenFirewallSettings, "" },
        { Os::Windows, Undetermined, true, "", "Open Windows Firewall", OpenWindowsFirewall, "" },
        { Os::Other, Undetermined, true, "", "Run again", None, "" },
        { Os::MacOs, Undetermined, false, "", "Run again", None, "" },
        { Os::MacOs, Allowed, true, "", "Run again", None, "" },
        { Os::Windows, Undetermined, true, "norton", "Show me how", OpenHelpLink, "https://sonvale.net/help/windows-firewall/norton" },
        { Os::MacOs, Undetermined, true, "norton", "Open Firewall settings", OpenFirewallSettings, "" },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = c.os;
        in.incoming = c.incoming;
        in.firewallOn = c.fwOn;
        in.productHelpKey = c.helpKey;
        const auto g = readyGuidance(in);
        EXPECT_EQ(g.buttonLabel, c.button) << static_cast<int>(c.os) << static_cast<int>(c.incoming) << c.fwOn << c.helpKey;
        EXPECT_EQ(g.action, c.action);
        EXPECT_EQ(g.helpLink, c.link);
    }
    auto in = liveWifi();
    in.incoming = Incoming::Undetermined;
    EXPECT_EQ(readyGuidance(in).note, kUnreadable);
}

TEST(ReadyGuidance, NotesInOrder)
{
    using Notes = std::vector<std::string>;
    struct Case { const char* name; std::function<void(Inputs&)> change; Notes notes; };
    const Case cases[] = {
        { "content filter named", [](Inputs& in) { in.securityProductFound = true; in.securityProduct = "X"; in.runningProduct = "Y"; },
          { "X may be blocking REAPER. This check can't see what it lets through. If a phone can't connect, allow REAPER in X." } },
        { "running antivirus, service on Windows",
          [](Inputs& in) { in.securityProductFound = true; in.runningProduct = "Y"; in.os = Os::Windows; in.serviceInUse = true; },
          { "Y is running on this computer, and some antivirus apps also filter Wi-Fi. If a phone can't connect, "
            "allow Sonvale Connect in Y." } },
        { "unnamed firewall app, service off Windows",
          [](Inputs& in) { in.securityProductFound = true; in.serviceInUse = true; },
          { "A firewall app on this computer may be blocking REAPER. If a phone can't connect, open it and allow REAPER." } },
        { "organisation", [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::GroupPolicy; in.incoming = Incoming::Undetermined; },
          { "This PC's firewall is set by your organization. Ask whoever manages this PC to allow REAPER." } },
        { "organisation, service", [](Inputs& in) { in.os = Os::Windows; in.windowsCause = FirewallCause::GroupPolicy; in.serviceInUse = true; },
          { "This PC's firewall is set by your organization. Ask whoever manages this PC to allow Sonvale Connect." } },
        { "would ask", [](Inputs& in) { in.firewallWouldAsk = true; in.incoming = Incoming::Undetermined; },
          { "The macOS Firewall has no setting for REAPER yet. If macOS asks whether REAPER may accept incoming "
            "connections, click Allow. Or add it in Firewall Options." } },
        { "would ask off macOS", [](Inputs& in) { in.os = Os::Other; in.firewallWouldAsk = true; in.incoming = Incoming::Undetermined; }, { kUnreadable } },
        { "not advertised", [](Inputs& in) { in.advertised = Tri::No; },
          { "Phones can't find this stream automatically. Scan the QR code instead." } },
        { "not advertised, avahi-daemon down, macOS", [](Inputs& in) { in.advertised = Tri::No; in.mdnsDaemonDown = true; },
          { "Phones can't find this stream automatically. Scan the QR code instead." } },
        { "not advertised, avahi-daemon down, Linux",
          [](Inputs& in) { in.os = Os::Other; in.advertised = Tri::No; in.mdnsDaemonDown = true; },
          { "Phones can't find this stream automatically because avahi-daemon is not running on this computer. "
            "Scan the QR code instead." } },
        { "two networks, unlabelled adapter", [](Inputs& in) { in.twoNetworks = true; in.qrAdapter.clear(); },
          { "This computer is on two networks. The QR code points to 192.168.1.20 on Wi-Fi. Your phone must be on "
            "that same network." } },
        { "two networks, Ethernet", [](Inputs& in) { in.twoNetworks = true; in.qrAdapter = "Ethernet"; },
          { "This computer is on two networks. The QR code points to 192.168.1.20 on Ethernet. Your phone must be "
            "on that same network." } },
        { "other addresses",
          [](Inputs& in) {
              in.otherAddrs = { { "10.0.0.5", "Ethernet", "", false, Tri::No }, { "10.1.0.5", "", "Public", true, Tri::Yes },
                                { "", "Ghost", "Public", true, Tri::No }, { "10.2.0.5", "", "", true, Tri::No },
                                { "10.3.0.5", "USB", "", false, Tri::Yes } };
          },
          { "This computer doesn't answer at 10.0.0.5 (Ethernet). Phones on that network can't connect.",
            "Windows Firewall blocks 10.1.0.5, a Public network, so phones on that network can't connect.",
            "This computer doesn't answer at 10.2.0.5. Phones on that network can't connect." } },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        c.change(in);
        EXPECT_EQ(readyNotes(in), c.notes) << c.name;
    }
}

TEST(ReadyGuidance, OnLinuxAnUnreadableFirewallIsNotAnOffOne)
{
    // This build reports "other": the macOS and Windows rules stay quiet, and
    // an unreadable firewall (no verdict) leads the guidance. It used to be
    // headed "Ready on this computer", with the unread firewall as small print.
    auto in = liveWifi();
    in.os = currentOs();
    in.firewallOn = false;
    in.incoming = Incoming::Undetermined; // could not read
    auto g = readyGuidance(in);
    EXPECT_EQ(g.kind, BlockerKind::ReadyGuidance);
    EXPECT_EQ(g.scope, BlockerScope::Guidance);
    EXPECT_EQ(g.title, "Couldn't check the firewall");
    EXPECT_EQ(g.cause, kUnreadable);
    EXPECT_EQ(g.steps, readySteps());
    EXPECT_EQ(g.note, ""); // said once, as the cause
    EXPECT_EQ(g.action, BlockerAction::None);
    EXPECT_FALSE(build(in).offerFirewallSettings);
    in.twoNetworks = true;
    in.qrAdapter = "eth0";
    EXPECT_EQ(readyGuidance(in).note, "This computer is on two networks. The QR code points to 192.168.1.20 on eth0. "
                                      "Your phone must be on that same network.");
    in.twoNetworks = false;
    in.incoming = Incoming::Allowed; // read, and off
    EXPECT_EQ(readyGuidance(in).title, "Ready on this computer");
    EXPECT_EQ(readyGuidance(in).note, "");
    in.firewallOn = true;
    in.incoming = Incoming::Undetermined; // on, verdict unknown: still no settings page to offer here
    EXPECT_EQ(readyGuidance(in).buttonLabel, "Run again");
    EXPECT_EQ(readyGuidance(in).title, "Couldn't check the firewall");
    EXPECT_FALSE(build(in).offerFirewallSettings);
    // macOS keeps its words for a firewall it could not judge.
    in.os = Os::MacOs;
    EXPECT_EQ(readyGuidance(in).title, "Ready on this computer");
}

// With avahi down the head read "Everything this check can see on this
// computer looks right" above a red mDNS row. It says so only when no row
// failed; otherwise it names what failed, in the report and the guidance alike.
TEST(ReadyGuidance, TheHeadNamesAFailedRowInsteadOfSayingAllLooksRight)
{
    const std::string looksRight = "Everything this check can see on this computer looks right. No phone has "
                                   "connected yet. If a phone can't find or join the stream:";
    const std::string avahiDown = "Phones can't find this stream automatically because avahi-daemon is not running "
                                  "on this computer. Scan the QR code instead.";
    const std::string busAway = "Phones can't find this stream automatically because Sonvale can't reach "
                                "avahi-daemon from this DAW: the system message bus is out of its reach. Scan the "
                                "QR code instead.";
    const std::string notAdvertised = "Phones can't find this stream automatically. Scan the QR code instead.";
    const std::string twoNetworks = "This computer is on two networks. The QR code points to 192.168.1.20 on Wi-Fi. "
                                    "Your phone must be on that same network.";
    struct Case {
        const char* name;
        std::function<void(Inputs&)> change;
        std::string cause;
        std::vector<std::string> notes;
    };
    const auto onLinux = [](Inputs& in) {
        in.os = Os::Other;
        in.macosMajor = 0;
    };
    const Case cases[] = {
        { "nothing failed", [&](Inputs& in) { onLinux(in); }, looksRight, {} },
        { "avahi-daemon down",
          [&](Inputs& in) { onLinux(in); in.advertised = Tri::No; in.mdnsDaemonDown = true; }, avahiDown, {} },
        { "the bus out of reach, two networks",
          [&](Inputs& in) {
              onLinux(in);
              in.advertised = Tri::No;
              in.mdnsDaemonDown = true;
              in.mdnsBusUnreachable = true;
              in.twoNetworks = true;
          },
          busAway, { twoNetworks } },
        { "not advertised, macOS", [](Inputs& in) { in.advertised = Tri::No; }, notAdvertised, {} },
        { "not listed by the self-lookup", [](Inputs& in) { in.bonjourSelfLookup = SelfLookup::NotListed; },
          "Found automatically (Bonjour): Not listed.", {} },
        { "companion service not responding, not advertised",
          [](Inputs& in) { in.os = Os::Windows; in.serviceState = 5; in.advertised = Tri::No; },
          "Sonvale Connect: Not responding. " + notAdvertised, {} },
        { "some phones can't use the advertisement (not a failure)",
          [](Inputs& in) { in.bonjourSelfLookup = SelfLookup::WrongPort; }, looksRight, {} },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        c.change(in);
        const auto r = build(in);
        ASSERT_EQ(r.status, ReportStatus::ReadyOnThisComputer) << c.name;
        EXPECT_EQ(r.title, "Ready on this computer") << c.name;
        EXPECT_EQ(r.detail, c.cause) << c.name;
        EXPECT_EQ(r.notes, c.notes) << c.name;
        bool anyFailed = false;
        for (const auto& row : r.rows)
            anyFailed = anyFailed || row.state == RowState::Bad;
        EXPECT_EQ(anyFailed, c.cause != looksRight) << c.name;
        const auto g = readyGuidance(in);
        EXPECT_EQ(g.title, "Ready on this computer") << c.name;
        EXPECT_EQ(g.cause, c.cause) << c.name;
        EXPECT_EQ(g.note, c.notes.empty() ? "" : c.notes[0]) << c.name;
    }

    // An unread firewall on Linux still leads; a failed discovery stays a note below it.
    auto in = liveWifi();
    onLinux(in);
    in.incoming = Incoming::Undetermined;
    in.advertised = Tri::No;
    in.mdnsDaemonDown = true;
    const auto r = build(in);
    EXPECT_EQ(r.title, "Couldn't check the firewall");
    EXPECT_EQ(r.detail, kUnreadable);
    EXPECT_EQ(r.notes, std::vector<std::string>{ avahiDown });
}

TEST(ReadyGuidance, GuidanceNoteHoldsTheFirstTwoAndTheReportAllNotes)
{
    auto in = liveWifi();
    in.securityProductFound = true;
    in.securityProduct = "X";
    in.hostAppPath = "/Applications/REAPER.app";
    in.firewallWouldAsk = true;
    in.twoNetworks = true;
    const auto notes = readyNotes(in);
    ASSERT_EQ(notes.size(), 3u);
    const auto g = readyGuidance(in);
    EXPECT_EQ(g.note, notes[0] + " " + notes[1]);
    EXPECT_EQ(g.programPath, "/Applications/REAPER.app");
    const auto r = build(in);
    EXPECT_EQ(r.status, ReportStatus::ReadyOnThisComputer);
    EXPECT_EQ(r.notes, notes);

    in.securityProductFound = false;
    EXPECT_EQ(readyGuidance(in).programPath, "");
    in.twoNetworks = false;
    EXPECT_EQ(twoNetworksLine(in), "");
    in.twoNetworks = true;
    in.wifiAddress.clear();
    EXPECT_EQ(twoNetworksLine(in), "");
}

} // namespace
} // namespace sonvale::checkconn
