// The report rules: every status of both modes, the rows, the button flags,
// the share-code state and the incoming verdict of a live stream.
#include "CheckFixtures.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace sonvale::checkconn {
namespace {

using testing::liveRemote;
using testing::liveWifi;

// One row of a status table, shared by the Wi-Fi test and the Remote test. A row lists only what
// differs from a live, healthy stream, so when the fixtures in CheckFixtures.h change, rows that
// lean on a fixture's unchanged facts can change their result too.
struct StatusCase {
    const char* name;
    // Edits the row's own copy of the fixture in place before build() sees it, so a row can't
    // depend on the rows above it.
    std::function<void(Inputs&)> change;
    ReportStatus status;
    // Title and detail are compared as whole texts, not searched for a part, so a changed word in
    // the report's wording must be changed here as well.
    const char* title;
    const char* detail;
};

// Many rows set several faults at once, and a row passes only if the one that ranks first wins.
// The order they pin is: block all, a firewall's block, no address, not streaming, phones
// listening, a recent phone report, a port that fails its self-test, ready. The first row sets the
// first four together and must end as AllIncomingBlocked. A new status needs a row that combines
// it with its neighbours in this order.
TEST(ReportRules, EveryWifiStatusFirstMatchWins)
{
    // Expected by both rows without an address. The second also has a silent port and a Blocked
    // verdict with the firewall off, which would otherwise lead to the advice about the port, so
    // the missing address has to be judged before the port.
    const char* noNetwork = "Connect this computer to Wi-Fi or Ethernet, then run the check again.";
    // The computer has an address: its own dial to the stream's port failed.
    const char* refused = "The stream's server is running, but connections to it are refused on this computer, most "
                          "likely by a firewall. Allow incoming TCP connections on port 52100, then run the check again.";
    // For a port that was read as having no listener. Allowing the port in a firewall can't help
    // there, so this text speaks only of restarting.
    const char* notAccepting = "The stream's server isn't accepting connections. Stop and start the stream, or restart "
                               "the plug-in or your DAW, then run the check again.";
    // For a port that fails the dial while the check has neither a Yes nor a No on whether
    // anything listens. Both causes are therefore named, the firewall first and the restart
    // second. With portListening at Yes the text becomes `refused`, and at No it becomes
    // `notAccepting`.
    const char* silent = "The stream's server doesn't answer on this computer. A firewall may be refusing connections "
                         "on port 52100; if not, stop and start the stream, then run the check again.";
    using enum ReportStatus;
    // Some rows sit on a limit. A phone's report counts up to and including 300000 ms, which is
    // five minutes; at 300001 the stream is back to ready. A failed dial to the Wi-Fi address is
    // held against the port only when loopback answered: with loopback at NoResult the last row
    // stays ready. The listening rows pin "1 device is" against "2 devices are", and that an
    // advert without IPv4 replaces the count with advice.
    const StatusCase cases[] = {
        { "block all beats everything",
          [](Inputs& in) { in.blockAllIncoming = true; in.incoming = Incoming::Blocked; in.wifiAddress.clear(); in.streaming = false; },
          AllIncomingBlocked, "All connections are blocked",
          "Nothing on this Wi-Fi can reach this computer. Check the firewall and any VPN, then run the check again." },
        { "firewall blocks the host",
          [](Inputs& in) { in.incoming = Incoming::Blocked; in.wifiAddress.clear(); in.streaming = false; },
          FirewallBlocksHost, "Your firewall is blocking REAPER",
          "Open System Settings > Network > Firewall, allow REAPER, then run the check again." },
        { "blocked with the firewall off", [](Inputs& in) { in.incoming = Incoming::Blocked; in.firewallOn = false; },
          ConnectionProblem, "Connection problem", refused },
        { "no address", [](Inputs& in) { in.wifiAddress.clear(); in.streaming = false; }, ConnectionProblem, "Connection problem", noNetwork },
        { "no address, the port silent", [](Inputs& in) { in.wifiAddress.clear(); in.portAnswersLocally = Tri::No; in.incoming = Incoming::Blocked; in.firewallOn = false; },
          ConnectionProblem, "Connection problem", noNetwork },
        { "not streaming", [](Inputs& in) { in.streaming = false; in.phoneReports = 1; in.phoneReportAgeMs = 1; },
          NotStreamingYet, "Not streaming yet. Start streaming, then run the check.", "" },
        { "phone report beats a silent port",
          [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 300000; in.portAnswersLocally = Tri::No; },
          PhoneFailedToConnect, "A phone couldn't connect",
          "A phone tried to join this stream in the last few minutes but couldn't reach this computer. A firewall, "
          "an antivirus app or the Wi-Fi itself is stopping it." },
        { "old phone report", [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 300001; },
          ReadyOnThisComputer, "Ready on this computer",
          "Everything this check can see on this computer looks right. No phone has connected yet. If a phone "
          "can't find or join the stream:" },
        { "one phone listening", [](Inputs& in) { in.phonesOverWifi = 1; in.phoneReports = 1; in.phoneReportAgeMs = 1; },
          Working, "Connected over Wi-Fi", "1 device is listening over Wi-Fi right now." },
        { "two phones listening", [](Inputs& in) { in.phonesOverWifi = 2; in.portAnswersLocally = Tri::No; },
          Working, "Connected over Wi-Fi", "2 devices are listening over Wi-Fi right now." },
        { "listening, advert without IPv4", [](Inputs& in) { in.phonesOverWifi = 3; in.advertNoIpv4 = true; },
          Working, "Connected over Wi-Fi", "Turn Wi-Fi off and on here, then run the check again." },
        { "port silent on loopback", [](Inputs& in) { in.portAnswersLocally = Tri::No; }, ConnectionProblem, "Connection problem", silent },
        { "port silent on loopback while it listens",
          [](Inputs& in) { in.portAnswersLocally = Tri::No; in.selfConnectWifi = Tri::No; in.portListening = Tri::Yes; in.incoming = Incoming::Undetermined; in.firewallOn = false; in.firewallUnread = true; },
          ConnectionProblem, "Connection problem", refused },
        { "nothing listens on the port", [](Inputs& in) { in.portAnswersLocally = Tri::No; in.portListening = Tri::No; },
          ConnectionProblem, "Connection problem", notAccepting },
        { "port silent on Wi-Fi", [](Inputs& in) { in.selfConnectWifi = Tri::No; }, ConnectionProblem, "Connection problem", refused },
        { "listening, the firewall read to drop the port",
          [](Inputs& in) { in.os = Os::Other; in.portAnswersLocally = Tri::No; in.portListening = Tri::Yes; in.incoming = Incoming::Blocked; },
          FirewallBlocksHost, "Your firewall is blocking REAPER",
          "Your firewall does not let phones reach TCP port 52100, which this stream uses. Allow incoming TCP "
          "connections on that port, then run the check again." },
        { "Wi-Fi self-test without loopback answer", [](Inputs& in) { in.portAnswersLocally = Tri::NoResult; in.selfConnectWifi = Tri::No; },
          ReadyOnThisComputer, "Ready on this computer",
          "Everything this check can see on this computer looks right. No phone has connected yet. If a phone "
          "can't find or join the stream:" },
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, because `change` only adds faults and takes none away.
        auto in = liveWifi();
        c.change(in);
        const auto r = build(in);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.title, c.title) << c.name;
        EXPECT_EQ(r.detail, c.detail) << c.name;
        EXPECT_EQ(r.dawName, "REAPER") << c.name;
        // Notes belong to the ready status alone. For another status the right side is true, so
        // the notes must be empty; for a ready row they must be empty exactly when readyNotes()
        // has nothing to say about the same inputs.
        EXPECT_EQ(r.notes.empty(), r.status != ReportStatus::ReadyOnThisComputer || readyNotes(in).empty()) << c.name;
    }
}

// The verdict is Blocked in each row, so the status stays the same and only the words change. The
// cause shapes the text on Windows alone: the macOS row carries BlockRule too and still gets the
// plain settings path.
TEST(ReportRules, FirewallDetailByPlatformAndCause)
{
    // `service` chooses the program that is named: false gives the DAW's name, true gives Sonvale
    // Connect, in the title and, where the detail names a program, there as well. `profile` fills
    // the network's kind into the sentence.
    struct Case { Os os; FirewallCause cause; bool service; const char* profile; const char* title; const char* detail; };
    // The second and third rows share one sentence. DefaultBlocks with an empty profile reads
    // "this Public network", so Public is what an unknown profile falls back to, while
    // OtherPortsOnly with "Domain" reads "this Domain network" and, with the service in use, swaps
    // each "REAPER" for "Sonvale Connect". NoneFound gets a shorter text that claims no particular
    // rule.
    const Case cases[] = {
        { Os::Windows, FirewallCause::BlockRule, false, "", "Your firewall is blocking REAPER",
          "Windows Firewall has a Block rule for REAPER, and a Block rule beats any Allow rule. Open Windows Security > "
          "Firewall & network protection > Advanced settings > Inbound Rules, right-click the Block rule for REAPER "
          "and choose Disable Rule, then run the check again." },
        { Os::Windows, FirewallCause::DefaultBlocks, false, "", "Your firewall is blocking REAPER",
          "REAPER is not allowed on this Public network. Open Windows Security > Firewall & network protection > "
          "Allow an app through firewall > Change settings, tick REAPER under both Private and Public, then run the "
          "check again. Or set this Wi-Fi to Private in Settings > Network & Internet > Wi-Fi > Properties." },
        { Os::Windows, FirewallCause::OtherPortsOnly, true, "Domain", "Your firewall is blocking Sonvale Connect",
          "Sonvale Connect is not allowed on this Domain network. Open Windows Security > Firewall & network "
          "protection > Allow an app through firewall > Change settings, tick Sonvale Connect under both Private and "
          "Public, then run the check again. Or set this Wi-Fi to Private in Settings > Network & Internet > Wi-Fi > "
          "Properties." },
        { Os::Windows, FirewallCause::NoneFound, false, "", "Your firewall is blocking REAPER",
          "In Windows Security > Firewall & network protection, allow REAPER, then run the check again." },
        { Os::MacOs, FirewallCause::BlockRule, true, "", "Your firewall is blocking Sonvale Connect",
          "Open System Settings > Network > Firewall, allow Sonvale Connect, then run the check again." },
        // Linux: what to allow (the stream's TCP port) and, where ufw drops it, ufw's command; no macOS pane.
        { Os::Other, FirewallCause::NoneFound, false, "", "Your firewall is blocking REAPER",
          "Your firewall does not let phones reach TCP port 52100, which this stream uses. Allow incoming TCP "
          "connections on that port (with ufw: sudo ufw allow 52100/tcp), then run the check again." },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = c.os;
        in.windowsCause = c.cause;
        in.serviceInUse = c.service;
        in.networkProfile = c.profile;
        in.incoming = Incoming::Blocked;
        // The ufw command in brackets depends on this fact, not on the platform alone. The block
        // after the loop is Linux as well but leaves it unset, and expects the same advice without
        // the brackets.
        in.ufwIsTheFix = c.os == Os::Other;
        const auto r = build(in);
        EXPECT_EQ(r.status, ReportStatus::FirewallBlocksHost);
        EXPECT_EQ(r.title, c.title);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_TRUE(r.offerFirewallSettings);
        // Needs both Windows and the service. The macOS row has the service in use and must not
        // get the button, so testing the service alone would fail here.
        EXPECT_EQ(r.offerDawConnection, c.os == Os::Windows && c.service);
    }
    // Another firewall drops the port (ufw off, or letting it in): ufw's
    // command would let nobody in, so the detail does not give it.
    auto in = liveWifi();
    in.os = Os::Other;
    in.incoming = Incoming::Blocked;
    EXPECT_EQ(build(in).detail, "Your firewall does not let phones reach TCP port 52100, which this stream uses. Allow "
                                "incoming TCP connections on that port, then run the check again.");
}

// Rows are reached by index throughout these tests, so their order is part of what is checked:
// address, incoming, port, discovery, listeners. A row added in the middle moves the later ones
// and breaks the fixed indexes below.
TEST(ReportRules, WifiRows)
{
    auto in = liveWifi();
    auto r = build(in);
    // ASSERT rather than EXPECT: the lines below index into the rows, and with fewer than five
    // they would read past the end, so the test has to stop here.
    ASSERT_EQ(r.rows.size(), 5u);
    EXPECT_EQ(r.rows[0].label, "This computer's Wi-Fi address");
    EXPECT_EQ(r.rows[0].value, "192.168.1.20");
    EXPECT_EQ(r.rows[0].state, RowState::Ok);
    EXPECT_EQ(r.rows[1].value, "OK");
    EXPECT_EQ(r.rows[2].label, "Streaming port");
    EXPECT_EQ(r.rows[2].value, "52100");
    EXPECT_EQ(r.rows[3].label, "Found automatically (Bonjour)");
    EXPECT_EQ(r.rows[3].value, "OK");
    EXPECT_EQ(r.rows[4].label, "Listeners");
    EXPECT_EQ(r.rows[4].value, "0");
    EXPECT_EQ(r.rows[4].state, RowState::Neutral);

    // Several addresses, not on Wi-Fi, the port silent, Bonjour findings.
    in.lanAddresses = { "10.0.0.5 (Ethernet)", "192.168.1.20 (Wi-Fi)" };
    // Takes the word "Wi-Fi" out of the label, since the address may now belong to a cable. The
    // two addresses are joined with " | " in the order they were given.
    in.qrAdapterIsWifi = false;
    in.portAnswersLocally = Tri::No;
    in.bonjourSelfLookup = SelfLookup::NotListed;
    // The number is shown either way, but its state depends on it: 0 above was Neutral, as nobody
    // listening is no fault, and 3 here is Ok.
    in.listeners = 3;
    // `r` keeps this report while `in` goes on changing below. The later checks on r.rows[3] and
    // r.rows[4] therefore read the inputs as they were here, before portListening was touched.
    r = build(in);
    EXPECT_EQ(r.rows[0].label, "This computer's address");
    EXPECT_EQ(r.rows[0].value, "10.0.0.5 (Ethernet) | 192.168.1.20 (Wi-Fi)");
    EXPECT_EQ(r.rows[2].value, "52100 not answering");
    EXPECT_EQ(r.rows[2].state, RowState::Bad);
    in.portListening = Tri::Yes; // it listens: something here refuses the dial
    EXPECT_EQ(build(in).rows[2].value, "52100 refused on this computer");
    EXPECT_EQ(build(in).rows[2].state, RowState::Bad);
    // The row uses the same words for a port known to have no listener and for one where that is
    // not known. The two cases are told apart in the head's detail instead.
    in.portListening = Tri::No;
    EXPECT_EQ(build(in).rows[2].value, "52100 not answering");
    EXPECT_EQ(r.rows[3].value, "Not listed");
    EXPECT_EQ(r.rows[4].value, "3");
    EXPECT_EQ(r.rows[4].state, RowState::Ok);

    // Pins how the three discovery facts rank. What the lookup found outranks the advertised flag:
    // LinkLocalOnly with advertised at No still reads "Found, but some phones can't use it". With
    // the lookup not run the flag decides: No gives "Not advertised", NoResult gives a neutral
    // dash, and Yes without an IPv4 address gives the same "some phones" warning as a wrong port.
    struct Bonjour { SelfLookup lookup; Tri advertised; bool noIpv4; const char* value; RowState state; };
    const Bonjour bonjour[] = {
        { SelfLookup::WrongPort, Tri::Yes, false, "Found, but some phones can't use it", RowState::Neutral },
        { SelfLookup::LinkLocalOnly, Tri::No, false, "Found, but some phones can't use it", RowState::Neutral },
        { SelfLookup::NotRun, Tri::Yes, true, "Found, but some phones can't use it", RowState::Neutral },
        { SelfLookup::Ok, Tri::Yes, false, "OK", RowState::Ok },
        { SelfLookup::NotRun, Tri::No, false, "Not advertised", RowState::Bad },
        { SelfLookup::NotRun, Tri::NoResult, false, "-", RowState::Neutral },
    };
    for (const auto& b : bonjour) {
        auto x = liveWifi();
        x.bonjourSelfLookup = b.lookup;
        x.advertised = b.advertised;
        x.advertNoIpv4 = b.noIpv4;
        // Taken by value, because the report is a temporary that ends with this statement and a
        // reference to one of its rows would dangle.
        const auto row = build(x).rows[3];
        EXPECT_EQ(row.value, b.value) << static_cast<int>(b.lookup);
        EXPECT_EQ(row.state, b.state) << static_cast<int>(b.lookup);
    }

    // Linux names the service as it is known there, avahi-daemon when it is
    // not running, and the firewall when it drops phones' mDNS queries (a
    // browse still lists the stream from its announcements). OK only where
    // the firewall was read to let those queries in.
    const char* dropped = "Blocked by the firewall (port 5353/udp)";
    // `daemonDown` explains a missing advert and has no say once the stream is advertised. `mdns`
    // is the firewall's answer for incoming discovery queries, which is separate from its answer
    // for the stream's own TCP port.
    struct Linux { Tri advertised; bool daemonDown; SelfLookup lookup; Incoming mdns; const char* value; RowState state; };
    // Read as a ranking. A stopped daemon comes first while the stream is not advertised, even
    // with the firewall blocking. Next comes the firewall's block, which overrides a lookup that
    // was Ok, not run, link-local only or not listed. A lookup that found the wrong port comes
    // before an unknown firewall answer, and only then does the unknown answer turn what would be
    // OK into a neutral row.
    const Linux linux[] = {
        { Tri::No, true, SelfLookup::NotRun, Incoming::Allowed, "avahi-daemon not running", RowState::Bad },
        { Tri::No, false, SelfLookup::NotRun, Incoming::Allowed, "Not advertised", RowState::Bad },
        // a later retry published: the old cause is gone
        { Tri::Yes, true, SelfLookup::Ok, Incoming::Allowed, "OK", RowState::Ok },
        { Tri::No, true, SelfLookup::NotListed, Incoming::Allowed, "avahi-daemon not running", RowState::Bad },
        { Tri::Yes, false, SelfLookup::Ok, Incoming::Blocked, dropped, RowState::Bad },
        { Tri::Yes, false, SelfLookup::NotRun, Incoming::Blocked, dropped, RowState::Bad },
        { Tri::Yes, false, SelfLookup::LinkLocalOnly, Incoming::Blocked, dropped, RowState::Bad },
        // its own queries dropped too, a browse here misses it
        { Tri::No, false, SelfLookup::NotListed, Incoming::Blocked, dropped, RowState::Bad },
        { Tri::No, true, SelfLookup::NotRun, Incoming::Blocked, "avahi-daemon not running", RowState::Bad },
        // the firewall was read (on), its answer to mDNS not
        { Tri::Yes, false, SelfLookup::Ok, Incoming::Undetermined, "Advertised (firewall read, mDNS unknown)",
          RowState::Neutral },
        { Tri::Yes, false, SelfLookup::WrongPort, Incoming::Undetermined, "Found, but some phones can't use it",
          RowState::Neutral },
    };
    for (const auto& c : linux) {
        auto x = liveWifi();
        x.os = Os::Other;
        x.advertised = c.advertised;
        x.mdnsDaemonDown = c.daemonDown;
        x.bonjourSelfLookup = c.lookup;
        x.mdnsIncoming = c.mdns;
        // Decides the wording of the Undetermined rows. The later mDNS test expects "firewall not
        // checked" in the rows where this is false, and "firewall read, mDNS unknown" only where
        // the rules were read.
        x.firewallRulesRead = true;
        const auto row = build(x).rows[3];
        EXPECT_EQ(row.label, "Found automatically (mDNS / DNS-SD)");
        EXPECT_EQ(row.value, c.value) << static_cast<int>(c.advertised) << c.daemonDown << static_cast<int>(c.mdns);
        EXPECT_EQ(row.state, c.state) << c.value;
    }
    // macOS reads no such verdict: its row stays as it was.
    in = liveWifi();
    in.mdnsIncoming = Incoming::Blocked;
    EXPECT_EQ(build(in).rows[3].value, "OK");
    // The same facts on macOS keep macOS's words.
    in = liveWifi();
    in.advertised = Tri::No;
    in.mdnsDaemonDown = true;
    EXPECT_EQ(build(in).rows[3].label, "Found automatically (Bonjour)");
    EXPECT_EQ(build(in).rows[3].value, "Not advertised");

    // Not streaming: port "-" neutral, Bonjour and listeners "-".
    in = liveWifi();
    in.streaming = false;
    // The port is zero both before and after streaming is switched back on below, and only the
    // state changes: no port is Neutral while nothing streams and Bad once a stream claims to be
    // live.
    in.port = 0;
    r = build(in);
    EXPECT_EQ(r.status, ReportStatus::NotStreamingYet);
    EXPECT_EQ(r.rows[2].value, "-");
    EXPECT_EQ(r.rows[2].state, RowState::Neutral);
    EXPECT_EQ(r.rows[3].value, "-");
    EXPECT_EQ(r.rows[4].value, "-");
    in.streaming = true;
    EXPECT_EQ(build(in).rows[2].state, RowState::Bad);

    // No address: a bad dash.
    in = liveWifi();
    in.wifiAddress.clear();
    EXPECT_EQ(build(in).rows[0].value, "-");
    EXPECT_EQ(build(in).rows[0].state, RowState::Bad);

    // Incoming row: block all, Windows with its firewall off and a product, undetermined.
    struct IncomingRow { bool blockAll; Incoming incoming; Os os; bool fwOn; const char* product; const char* value; RowState state; };
    // Blocking all connections beats an Allowed verdict, and a Blocked verdict shows even with the
    // firewall off. Allowed turns into a dash only in the third row, where Windows has its
    // firewall off and a security product is named. The next two rows each change one of those
    // conditions, the firewall or the platform, and get "OK" again.
    const IncomingRow incoming[] = {
        { true, Incoming::Allowed, Os::MacOs, true, "", "Blocked", RowState::Bad },
        { false, Incoming::Blocked, Os::MacOs, false, "", "Blocked", RowState::Bad },
        { false, Incoming::Allowed, Os::Windows, false, "Acme", "-", RowState::Neutral },
        { false, Incoming::Allowed, Os::Windows, true, "Acme", "OK", RowState::Ok },
        { false, Incoming::Allowed, Os::MacOs, false, "Acme", "OK", RowState::Ok },
        { false, Incoming::Undetermined, Os::MacOs, true, "", "-", RowState::Neutral },
    };
    for (const auto& c : incoming) {
        auto x = liveWifi();
        x.blockAllIncoming = c.blockAll;
        x.incoming = c.incoming;
        x.os = c.os;
        x.firewallOn = c.fwOn;
        x.securityProduct = c.product;
        const auto row = build(x).rows[1];
        EXPECT_EQ(row.label, "Incoming connections allowed");
        EXPECT_EQ(row.value, c.value);
        EXPECT_EQ(row.state, c.state);
    }

}

// Linux: the firewall's verdict per family. Where only IPv6 is dropped, the
// phones the connect link and QR code send (IPv4) are not blocked: the head
// speaks of them, and the row warns, in the user's words, of the phones
// that use IPv6. It used to read "Your firewall is blocking ..." for every
// phone. A drop that hits IPv4 phones stays a block.
TEST(ReportRules, ADropForIpv6AloneWarnsOfThosePhonesOnly)
{
    // Matched as a whole below, both against the detail and against single notes, so the wording
    // has to be the same in both places.
    const char* ipv6Note = "Phones using IPv6 can't connect: the firewall drops IPv6 connections to TCP port 52100.";
    using enum Incoming;
    // The first and the last row carry the same three verdicts and differ only in the platform:
    // Linux gives a warning, macOS gives "OK". The per-family verdicts may therefore be used on
    // Linux alone. In the two warning rows `lead` is not Blocked although IPv6 is, so the warning
    // can come only from the family fields.
    struct FamilyRow {
        const char* what;
        Incoming lead, v4, v6; // lead: what the gathering gives `incoming`
        Os os;
        const char* value;
        RowState state;
        ReportStatus status;
        const char* title;
    } families[] = {
        { "IPv6 dropped", Allowed, Allowed, Blocked, Os::Other, "Phones using IPv6 can't connect", RowState::Warning,
          ReportStatus::ReadyOnThisComputer, "Ready on this computer" },
        { "IPv6 dropped, IPv4 not read", Undetermined, Undetermined, Blocked, Os::Other,
          "Phones using IPv6 can't connect", RowState::Warning, ReportStatus::ReadyOnThisComputer,
          "Couldn't check the firewall" },
        { "both dropped", Blocked, Blocked, Blocked, Os::Other, "Blocked", RowState::Bad,
          ReportStatus::FirewallBlocksHost, "Your firewall is blocking REAPER" },
        { "IPv4 dropped", Blocked, Blocked, Allowed, Os::Other, "Blocked", RowState::Bad,
          ReportStatus::FirewallBlocksHost, "Your firewall is blocking REAPER" },
        { "not Linux", Allowed, Allowed, Blocked, Os::MacOs, "OK", RowState::Ok, ReportStatus::ReadyOnThisComputer,
          "Ready on this computer" },
    };
    for (const auto& c : families) {
        auto x = liveWifi();
        x.os = c.os;
        // Kept on for each row. The status table above shows a Blocked verdict with the firewall
        // off ending as a connection problem, which would hide the firewall titles expected here.
        x.firewallOn = true;
        x.incoming = c.lead;
        x.incomingIpv4 = c.v4;
        x.incomingIpv6 = c.v6;
        const auto r = build(x);
        EXPECT_EQ(r.rows[1].value, c.value) << c.what;
        EXPECT_EQ(r.rows[1].state, c.state) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.title, c.title) << c.what;
        // Taken from the expected state and not from the report, so the checks below still test
        // the report when its row is wrong.
        const bool warned = c.state == RowState::Warning;
        if (warned)
            EXPECT_EQ(r.detail.find("looks right"), std::string::npos) << c.what << ": " << r.detail;
        // The note says why, once: in the head where the head is the ready one, else among the notes.
        const bool inHead = r.detail == ipv6Note;
        const bool inNotes = std::find(r.notes.begin(), r.notes.end(), ipv6Note) != r.notes.end();
        // Together with the next line this asks for exactly one place when a warning is due and
        // for none otherwise. In "IPv6 dropped" the note is the detail. In "IPv6 dropped, IPv4 not
        // read" the detail is taken by the unchecked firewall, so the note has to be in the list.
        EXPECT_EQ(inHead || inNotes, warned) << c.what;
        EXPECT_FALSE(inHead && inNotes) << c.what;
        // The copied text is built from both the inputs and the finished report, so it is checked
        // here too: it could disagree with the rows on screen. Default host facts are enough for
        // the connection lines looked for below.
        const auto copied = reportText(x, r, HostFacts());
        if (warned)
            EXPECT_NE(copied.find("\nIncoming connections: blocked for IPv6, " + std::string(c.lead == Allowed ? "allowed" : "unknown")
                                  + " for IPv4\n"), std::string::npos) << copied;
        else
            EXPECT_EQ(copied.find("blocked for IPv6"), std::string::npos) << copied;
        // The marks the copied report puts before a row. A warning has its own, "[! ]", between
        // "[ok]" and "[!!]", and is padded to the same width. The state Neutral has no branch here
        // because no row of this table expects it.
        const char* mark = warned ? "[! ] " : c.state == RowState::Bad ? "[!!] " : "[ok] ";
        EXPECT_NE(copied.find("\n" + std::string(mark) + "Incoming connections allowed: " + c.value + "\n"),
                  std::string::npos) << copied;
    }
}

// Linux: a drop of IPv4 while IPv6 could not be judged. Where the LAN
// interface has no IPv6 address no phone dials IPv6, so IPv4's drop is the
// whole verdict: it used to read "blocked for IPv4, unknown for IPv6" with a
// head that spoke of IPv4 phones alone.
TEST(ReportRules, AnIpv4DropWhereNoPhoneDialsIpv6IsPlainlyBlocked)
{
    // Both rows have the same verdicts, IPv4 Blocked and IPv6 Undetermined, and differ only in
    // `ipv6InUse`. That one fact changes the detail and two copied lines, while the status and the
    // "Blocked" row stay as they are.
    struct Case {
        const char* what;
        bool ipv6InUse;
        const char* detail;
        // Names the families only while the answer for IPv6 could still matter. The line after it
        // in this struct lists both families in either case, and gives the missing address as the
        // reason when IPv6 is not used.
        const char* incomingLine;
        const char* familiesLine;
    } cases[] = {
        { "IPv6 in use, not judged", true,
          "Your firewall does not let phones using IPv4 reach TCP port 52100, which this stream uses; the link and QR "
          "code send phones to this computer's IPv4 address. Allow incoming TCP connections on that port, then run "
          "the check again.",
          "Incoming connections: blocked for IPv4, unknown for IPv6", "Firewall for IPv4 / IPv6 phones: blocked / unknown" },
        { "no IPv6 address on the LAN", false,
          "Your firewall does not let phones reach TCP port 52100, which this stream uses. Allow incoming TCP "
          "connections on that port, then run the check again.",
          "Incoming connections: blocked", "Firewall for IPv4 / IPv6 phones: blocked / not used (no IPv6 address)" },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = Os::Other;
        // The overall verdict goes along with IPv4's, as in the "IPv4 dropped" row of the test
        // before.
        in.incoming = in.incomingIpv4 = Incoming::Blocked;
        in.incomingIpv6 = Incoming::Undetermined;
        in.ipv6InUse = c.ipv6InUse;
        const auto r = build(in);
        EXPECT_EQ(r.status, ReportStatus::FirewallBlocksHost) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        EXPECT_EQ(r.rows[1].value, "Blocked") << c.what;
        const auto copied = reportText(in, r, HostFacts());
        // The newline at both ends makes this a match on a whole line. Without the last one,
        // "Incoming connections: blocked" would also be found at the start of "Incoming
        // connections: blocked for IPv4, unknown for IPv6", and the second row could pass on the
        // wrong text.
        EXPECT_NE(copied.find("\n" + std::string(c.incomingLine) + "\n"), std::string::npos) << c.what << "\n" << copied;
        EXPECT_NE(copied.find("\n" + std::string(c.familiesLine) + "\n"), std::string::npos) << c.what << "\n" << copied;
    }
}

// Linux, root: the firewall was read to drop phones' mDNS queries. The stream
// is advertised and even listed, yet the report used to say "OK" and "looks
// right"; the head now names the firewall and the port instead.
TEST(ReportRules, AFirewallThatDropsMdnsIsNamedInTheHead)
{
    const char* note = "Phones can't find this stream automatically because the firewall drops their mDNS queries "
                       "(port 5353/udp). Allow incoming UDP on port 5353, or scan the QR code instead.";
    auto in = liveWifi();
    in.os = Os::Other;
    // The lookup succeeds and both families let the stream's port in, so the mDNS verdict is the
    // only fault and the only thing that can change the head.
    in.bonjourSelfLookup = SelfLookup::Ok;
    in.incomingIpv4 = in.incomingIpv6 = Incoming::Allowed;
    in.mdnsIncoming = Incoming::Blocked;
    auto r = build(in);
    EXPECT_EQ(r.status, ReportStatus::ReadyOnThisComputer);
    EXPECT_EQ(r.title, "Ready on this computer");
    EXPECT_EQ(r.detail, note);
    // The head has taken this note over, so leaving it in the list as well would show the same
    // sentence twice.
    EXPECT_TRUE(std::find(r.notes.begin(), r.notes.end(), note) == r.notes.end());
    // readyGuidance() works from the inputs alone, without the report, and has to reach the same
    // sentence as build(). A change to one of the two needs the same change in the other.
    const auto guide = readyGuidance(in);
    EXPECT_EQ(guide.cause, note);

    // Let in: all looks right again.
    in.mdnsIncoming = Incoming::Allowed;
    r = build(in);
    EXPECT_NE(r.detail.find("looks right"), std::string::npos);
    EXPECT_EQ(r.rows[3].value, "OK");
}

// Linux: phones find the stream over either family, so mDNS is "blocked"
// only when their queries get in over none; a drop for one family used to
// read "Blocked by the firewall" with "phones can't find the stream", and is
// now a warning that names the family. Where the firewall was read but its
// answer to mDNS was not (ufw's own rules), the row says that rather than
// "firewall not checked"; where a fact could not be read, no row says OK.
TEST(ReportRules, MdnsIsBlockedOverNoFamilyAndADropForOneIsAWarningThatNamesIt)
{
    // The sentence for a drop that hits one family. It names the family, unlike the note of the
    // test before, which speaks of phones in general.
    const std::string v6Note = "Phones using IPv6 can't find this stream automatically: the firewall drops their mDNS "
                               "queries over IPv6 (port 5353/udp).";
    using enum Incoming;
    // `mdns` is the joint verdict and `v4` and `v6` are its parts. When one family is dropped and
    // the other is not, the joint verdict is Undetermined, so build() has to look at the parts
    // before it calls the answer unknown. In "IPv6 dropped, not advertised" the missing advert
    // still wins over the family warning, because then no phone finds the stream by itself.
    struct Case {
        const char* what;
        Incoming mdns, v4, v6;
        bool firewallOn, unread;
        Tri advertised;
        const char* value;
        RowState state;
        const char* copied; // the copied report's mDNS firewall line
    } cases[] = {
        { "both dropped", Blocked, Blocked, Blocked, true, false, Tri::Yes, "Blocked by the firewall (port 5353/udp)",
          RowState::Bad, "blocked" },
        { "IPv6 dropped", Undetermined, Allowed, Blocked, true, false, Tri::Yes, "Phones using IPv6 can't find it",
          RowState::Warning, "blocked for IPv6, allowed for IPv4" },
        { "IPv4 dropped", Undetermined, Blocked, Allowed, true, false, Tri::Yes, "Phones using IPv4 can't find it",
          RowState::Warning, "blocked for IPv4, allowed for IPv6" },
        { "IPv6 dropped, IPv4 not read", Undetermined, Undetermined, Blocked, true, false, Tri::Yes,
          "Phones using IPv6 can't find it", RowState::Warning, "blocked for IPv6, unknown for IPv4" },
        { "IPv6 dropped, not advertised", Undetermined, Allowed, Blocked, true, false, Tri::No, "Not advertised",
          RowState::Bad, "blocked for IPv6, allowed for IPv4" },
        { "both let in", Allowed, Allowed, Allowed, true, false, Tri::Yes, "OK", RowState::Ok, "allowed" },
        { "firewall read, its mDNS answer not", Undetermined, Undetermined, Undetermined, true, false, Tri::Yes,
          "Advertised (firewall read, mDNS unknown)", RowState::Neutral, "unknown" },
        { "firewall not read", Undetermined, Undetermined, Undetermined, false, true, Tri::Yes,
          "Advertised (firewall not checked)", RowState::Neutral, "unknown" },
        // ufw on by its ufw.conf, its rules root's alone: nothing of the rules was read
        { "firewall on, its rules not read", Undetermined, Undetermined, Undetermined, true, true, Tri::Yes,
          "Advertised (firewall not checked)", RowState::Neutral, "unknown" },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = Os::Other;
        in.bonjourSelfLookup = SelfLookup::Ok;
        // Keeps the stream's own port open for both families, so that no warning about connections
        // competes with the mDNS note for the place in the head.
        in.incomingIpv4 = in.incomingIpv6 = Allowed;
        in.firewallOn = c.firewallOn;
        in.firewallUnread = c.unread;
        // True only where the firewall is on and its rules could be read. "Firewall on, its rules
        // not read" has true and true, which gives false here, so its row says "firewall not
        // checked" just as if nothing were known about the firewall.
        in.firewallRulesRead = c.firewallOn && !c.unread;
        in.advertised = c.advertised;
        in.mdnsIncoming = c.mdns;
        in.mdnsIpv4 = c.v4;
        in.mdnsIpv6 = c.v6;
        const auto r = build(in);
        EXPECT_EQ(r.rows[3].value, c.value) << c.what;
        EXPECT_EQ(r.rows[3].state, c.state) << c.what;
        // Covers the "Not advertised" row as well as the drops: a head that says all looks right
        // must not stand above a row that reports a fault.
        if (c.state == RowState::Bad || c.state == RowState::Warning)
            EXPECT_EQ(r.detail.find("looks right"), std::string::npos) << c.what << ": " << r.detail;
        // These checks hang on the row's name in the table, so the two strings have to stay the
        // same. The std::string makes this a comparison of text; two plain char pointers would
        // compare addresses.
        if (std::string(c.what) == "IPv6 dropped") {
            EXPECT_EQ(r.title, "Ready on this computer");
            EXPECT_EQ(r.detail, v6Note); // named once, in the head
            EXPECT_TRUE(std::find(r.notes.begin(), r.notes.end(), v6Note) == r.notes.end());
            EXPECT_EQ(readyGuidance(in).cause, v6Note);
        }
        const auto copied = reportText(in, r, HostFacts());
        // The copied line spells out both families when they differ, the dropped one first, and
        // falls back to a single word when they agree or when neither is known.
        EXPECT_NE(copied.find(std::string("\nFirewall for mDNS queries (5353/udp): ") + c.copied + "\n"),
                  std::string::npos) << c.what << "\n" << copied;
    }
}

// The fixture by itself gives five rows. Each service state from 1 to 9 adds a sixth at index 2,
// between the incoming row and the port, and so moves the port to index 3.
TEST(ReportRules, CompanionServiceRowIsTheThird)
{
    struct Case { std::uint8_t state; const char* value; RowState rowState; };
    // States 5 to 8 are faults and Bad. Not being switched on or installed is no fault, so 3 and 4
    // are Neutral, as is 1, which is ready but not on. Only 2 is Ok. State 9 gives a dash but
    // still keeps its row.
    const Case cases[] = {
        { 1, "Ready", RowState::Neutral },           { 2, "On", RowState::Ok },
        { 3, "Off", RowState::Neutral },             { 4, "Not installed", RowState::Neutral },
        { 5, "Not responding", RowState::Bad },      { 6, "Not allowed to start", RowState::Bad },
        { 7, "Needs an update", RowState::Bad },     { 8, "Blocked by firewall", RowState::Bad },
        { 9, "-", RowState::Neutral },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.serviceState = c.state;
        const auto r = build(in);
        ASSERT_EQ(r.rows.size(), 6u);
        EXPECT_EQ(r.rows[2].label, "Sonvale Connect");
        EXPECT_EQ(r.rows[2].value, c.value);
        EXPECT_EQ(r.rows[2].state, c.rowState);
        EXPECT_EQ(r.rows[3].label, "Streaming port");
    }
}

TEST(ReportRules, ButtonFlags)
{
    using enum Incoming;
    // The two bools at the end are the expected flags, first the firewall settings button and then
    // the DAW connection button; the fields before them are inputs.
    struct Case { Os os; bool fwOn; Incoming incoming; bool service; std::function<void(Inputs&)> change; bool firewall; bool daw; };
    // The firewall button appears on macOS when the firewall is on and its answer is not known,
    // and goes away when either of these changes. Blocking all connections offers it even on Linux
    // with the firewall off. The DAW button needs Windows, the service in use and a status that
    // reports trouble, here no address or a fresh phone report; the same setup without trouble
    // must not offer it.
    const Case cases[] = {
        { Os::MacOs, true, Undetermined, false, [](Inputs&) {}, true, false },
        { Os::Other, true, Undetermined, false, [](Inputs&) {}, false, false }, // Linux has no firewall page to offer
        { Os::MacOs, false, Undetermined, false, [](Inputs&) {}, false, false },
        { Os::MacOs, true, Allowed, false, [](Inputs&) {}, false, false },
        { Os::Other, false, Allowed, false, [](Inputs& in) { in.blockAllIncoming = true; }, true, false },
        { Os::Windows, true, Allowed, true, [](Inputs& in) { in.wifiAddress.clear(); }, false, true },
        { Os::Windows, true, Allowed, true, [](Inputs& in) { in.phoneReports = 1; in.phoneReportAgeMs = 0; }, false, true },
        { Os::Windows, true, Allowed, true, [](Inputs&) {}, false, false }, // ready on this computer
        { Os::Windows, true, Allowed, false, [](Inputs& in) { in.wifiAddress.clear(); }, false, false },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = c.os;
        in.firewallOn = c.fwOn;
        in.incoming = c.incoming;
        in.serviceInUse = c.service;
        // Runs after the columns have been applied, so a row's own change has the last word.
        c.change(in);
        const auto r = build(in);
        // The rows have no names, so a failure prints the status as a number to help find the row.
        EXPECT_EQ(r.offerFirewallSettings, c.firewall) << static_cast<int>(r.status);
        EXPECT_EQ(r.offerDawConnection, c.daw) << static_cast<int>(r.status);
    }
}

TEST(ReportRules, EveryRemoteStatus)
{
    // Shared by three different causes: the error state, a closed socket, and an outbound rule on
    // a stream that uses the tunnel.
    const char* cannotReach = "This computer cannot reach Sonvale. Check its internet connection and any VPN or "
                              "firewall, then run the check again.";
    using enum ReportStatus;
    // The state is judged before the socket: "connecting" has its socket closed and still counts
    // as not streaming yet, not as a fault. A missing share code gets ten seconds: 9999 ms after
    // the session began it is "isn't confirmed yet", at 10000 ms it is being registered again. The
    // Windows rule is named only without the tunnel; the last row has the same block, but its
    // traffic goes through the tunnel, so the rule is not the cause to report.
    const StatusCase cases[] = {
        { "stopped", [](Inputs& in) { in.state = StreamState::Stopped; }, NotStreamingYet, "Not streaming yet. Start streaming, then run the check.", "" },
        { "connecting", [](Inputs& in) { in.state = StreamState::Connecting; in.relay.socketOpen = false; }, NotStreamingYet,
          "Not streaming yet. Start streaming, then run the check.", "" },
        { "reconnecting", [](Inputs& in) { in.state = StreamState::Reconnecting; }, ConnectionProblem, "Connection problem",
          "Lost the connection to Sonvale. It keeps trying; if this stays, check this computer's internet "
          "connection and any VPN." },
        { "error", [](Inputs& in) { in.state = StreamState::Error; }, ConnectionProblem, "Connection problem", cannotReach },
        { "ready", [](Inputs&) {}, Working, "Remote is ready", "Your share code works. Listeners anywhere can join with it." },
        { "socket closed", [](Inputs& in) { in.relay.socketOpen = false; }, ConnectionProblem, "Connection problem", cannotReach },
        { "not confirmed", [](Inputs& in) { in.relay.lookup = ShareCodeLookup::NotChecked; in.relay.codeConfirmed = Tri::No; }, ConnectionProblem,
          "Remote isn't ready yet", "The share code isn't confirmed yet. Run the check again in a few seconds." },
        { "no code yet", [](Inputs& in) { in.relay.shareCode.clear(); in.relay.msSinceRelaySession = 9999; }, ConnectionProblem,
          "Remote isn't ready yet", "The share code isn't confirmed yet. Run the check again in a few seconds." },
        { "code not registered", [](Inputs& in) { in.relay.shareCode.clear(); in.relay.msSinceRelaySession = 10000; }, ConnectionProblem,
          "Remote isn't ready yet",
          "Listeners can't join with the share code yet. Sonvale is registering it again. Run the check again in a "
          "few seconds." },
        { "lookup found another session", [](Inputs& in) { in.relay.lookup = ShareCodeLookup::NotFoundOrAnother; }, ConnectionProblem, "Remote isn't ready yet",
          "Listeners can't join with the share code yet. Sonvale is registering it again. Run the check again in a "
          "few seconds." },
        { "outbound rule on Windows",
          [](Inputs& in) { in.os = Os::Windows; in.relay.socketOpen = false; in.relay.outboundBlocked = true; in.relay.outboundRuleName = "R"; },
          ConnectionProblem, "Windows Firewall is blocking Remote",
          "A rule named \"R\" stops REAPER reaching the internet, so Remote cannot start. Wi-Fi is not affected." },
        { "outbound rule hidden by the tunnel",
          [](Inputs& in) { in.os = Os::Windows; in.state = StreamState::Error; in.relay.viaTunnel = true; in.relay.outboundBlocked = true; },
          ConnectionProblem, "Connection problem", cannotReach },
    };
    for (const auto& c : cases) {
        auto in = liveRemote();
        c.change(in);
        const auto r = build(in);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.title, c.title) << c.name;
        EXPECT_EQ(r.detail, c.detail) << c.name;
        // Buttons, DAW name and notes belong to the Wi-Fi report. They stay empty for Remote even
        // in the row where Windows Firewall is the cause and the detail itself names the DAW.
        EXPECT_FALSE(r.offerFirewallSettings) << c.name;
        EXPECT_FALSE(r.offerDawConnection) << c.name;
        EXPECT_EQ(r.dawName, "") << c.name;
        EXPECT_TRUE(r.notes.empty()) << c.name;
    }
}

// Flattens the rows to label and "value/state", so one comparison covers text, state, order and
// number of rows, and a failure prints both lists. The state is written as the enum's number, with
// 0 for Ok, so reordering RowState changes the expected strings in the test below.
std::vector<std::pair<std::string, std::string>> rowPairs(const Report& r)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : r.rows)
        out.emplace_back(row.label, row.value + "/" + std::to_string(static_cast<int>(row.state)));
    return out;
}

TEST(ReportRules, RemoteRows)
{
    using Rows = std::vector<std::pair<std::string, std::string>>;
    auto in = liveRemote();
    EXPECT_EQ(rowPairs(build(in)), (Rows{ { "Sonvale connection", "Connected/0" }, { "Share code", "123456 | Works/0" },
                                          { "Audio to Sonvale", "Sending/0" }, { "Frames sent", "1200/0" },
                                          { "Sonvale response time", "85 ms/0" }, { "Listeners", "0/2" } }));

    // Through the tunnel with listeners turned away: eight rows.
    in.relay.viaTunnel = true;
    // Adds a row at the end, while the tunnel adds one at index 1, so the six rows of the plain
    // report become eight. Skipped frames add no row: 7 of them change the audio row's text and
    // take away its Ok state.
    in.turnedAway = 4;
    in.listeners = 2;
    in.relay.framesSkipped = 7;
    EXPECT_EQ(rowPairs(build(in)),
              (Rows{ { "Sonvale connection", "Connected/0" }, { "Remote", "Through Sonvale Connect/0" },
                     { "Share code", "123456 | Works/0" }, { "Audio to Sonvale", "Sending, 7 skipped/2" },
                     { "Frames sent", "1200/0" }, { "Sonvale response time", "85 ms/0" }, { "Listeners", "2/0" },
                     { "Turned away", "4/2" } }));

    // Connecting: every row "-" except a known share code.
    in = liveRemote();
    // The share code is known before the connection stands, so it is shown, but without "Works",
    // since nothing has confirmed it yet. The three listeners turned away must not add their row
    // here: the report stays at six rows.
    in.state = StreamState::Connecting;
    in.turnedAway = 3;
    EXPECT_EQ(rowPairs(build(in)), (Rows{ { "Sonvale connection", "-/2" }, { "Share code", "123456/2" },
                                          { "Audio to Sonvale", "-/2" }, { "Frames sent", "-/2" },
                                          { "Sonvale response time", "-/2" }, { "Listeners", "-/2" } }));

    // Reconnecting, error, closed socket.
    in = liveRemote();
    in.state = StreamState::Reconnecting;
    EXPECT_EQ(build(in).rows[0].value, "Reconnecting");
    EXPECT_EQ(build(in).rows[0].state, RowState::Bad);
    in.state = StreamState::Error;
    EXPECT_EQ(build(in).rows[0].value, "Not reachable");
    in = liveRemote();
    in.relay.socketOpen = false;
    in.relay.viaTunnel = true;
    // Built once and kept, because several of its rows are checked.
    const auto closed = build(in);
    EXPECT_EQ(closed.rows[0].value, "Not reachable");
    EXPECT_EQ(closed.rows[1].label, "Share code"); // no tunnel row without an open socket
    EXPECT_EQ(closed.rows[2].value, "-");           // no audio row value without a socket
    EXPECT_EQ(closed.rows[4].value, "-");

    // Audio: waiting, idle after 3000 ms or never, sending.
    struct Audio { std::int64_t frames; std::int64_t agoMs; const char* value; };
    // The frame count is looked at first: with 0 frames the row waits, even though the last-frame
    // time says 10 ms. After that, 3000 ms still counts as sending and 3001 does not. An age of -1
    // means no frame time is known and has to be idle; a bare "at most 3000" test would wrongly
    // let it pass as sending.
    const Audio audio[] = { { 0, 10, "Waiting for audio" }, { 5, 3000, "Sending" },
                            { 5, 3001, "Idle (no audio from your DAW)" }, { 5, -1, "Idle (no audio from your DAW)" } };
    for (const auto& a : audio) {
        in = liveRemote();
        // The fixture is made new in each pass, without the tunnel, so audio is at index 2 here
        // and not at 3 as in the eight-row report above.
        in.relay.framesSent = a.frames;
        in.relay.lastFrameAgoMs = a.agoMs;
        EXPECT_EQ(build(in).rows[2].value, a.value) << a.agoMs;
    }

    // Share code row by state.
    struct Share { std::function<void(RelayFacts&)> change; const char* value; RowState state; };
    // Only a definite No on the confirmation holds the code back. With no result at all the row
    // reads "Works", since a check that gave no answer says nothing against the code. A code that
    // is still missing is Neutral up to 9999 ms and Bad from 10000 ms on.
    const Share share[] = {
        { [](RelayFacts& r) { r.shareCode.clear(); r.msSinceRelaySession = 9999; }, "Waiting", RowState::Neutral },
        { [](RelayFacts& r) { r.shareCode.clear(); r.msSinceRelaySession = 10000; }, "Not registered", RowState::Bad },
        { [](RelayFacts& r) { r.lookup = ShareCodeLookup::NotChecked; r.codeConfirmed = Tri::No; }, "123456 | Not confirmed", RowState::Neutral },
        { [](RelayFacts& r) { r.lookup = ShareCodeLookup::NotChecked; r.codeConfirmed = Tri::NoResult; }, "123456 | Works", RowState::Ok },
    };
    for (const auto& s : share) {
        in = liveRemote();
        s.change(in.relay);
        const auto row = build(in).rows[1];
        EXPECT_EQ(row.value, s.value);
        EXPECT_EQ(row.state, s.state);
    }

    // No handshake measured, no frames.
    in = liveRemote();
    // A negative time stands for no measurement and becomes a dash. Zero frames, by contrast, is a
    // real count, so it is shown as "0" and only loses the Ok state that 1200 had.
    in.relay.handshakeMs = -1;
    in.relay.framesSent = 0;
    const auto r = build(in);
    EXPECT_EQ(r.rows[4].value, "-");
    EXPECT_EQ(r.rows[3].value, "0");
    EXPECT_EQ(r.rows[3].state, RowState::Neutral);
}

// Tests the rule by itself, apart from build(), whose share-code row and Remote head are expected
// to follow the same limits in the tests above.
TEST(ReportRules, ShareCodeState)
{
    using enum ShareCodeLookup;
    struct Case { const char* code; std::int64_t sinceMs; ShareCodeLookup lookup; Tri confirmed; ShareCodeState state; };
    // The facts are weighed in this order. An empty code is decided by time alone, so in the third
    // row neither ThisSession nor Yes helps it; a time of -1 counts as still waiting. With a code
    // present the lookup decides: another session beats a Yes, and this session beats a No. Only
    // when nothing was looked up does the confirmation count, and then just No withholds "works".
    const Case cases[] = {
        { "", -1, ThisSession, Tri::Yes, ShareCodeState::waiting },
        { "", 9999, NotChecked, Tri::NoResult, ShareCodeState::waiting },
        { "", 10000, ThisSession, Tri::Yes, ShareCodeState::notRegistered },
        { "123456", 0, NotFoundOrAnother, Tri::Yes, ShareCodeState::notRegistered },
        { "123456", 0, ThisSession, Tri::No, ShareCodeState::works },
        { "123456", 0, NotChecked, Tri::No, ShareCodeState::notConfirmed },
        { "123456", 0, NotChecked, Tri::NoResult, ShareCodeState::works },
        { "123456", 0, NotChecked, Tri::Yes, ShareCodeState::works },
    };
    for (const auto& c : cases) {
        RelayFacts relay;
        relay.shareCode = c.code;
        relay.msSinceRelaySession = c.sinceMs;
        relay.lookup = c.lookup;
        relay.codeConfirmed = c.confirmed;
        EXPECT_EQ(shareCodeState(relay), c.state) << c.code << " " << c.sinceMs << " " << static_cast<int>(c.lookup);
    }
}

// Tests how the verdict reached before streaming, `pre`, is corrected by the self-tests of a live
// stream. The corrections here only lower a verdict: no row turns Undetermined or Blocked into
// Allowed.
TEST(ReportRules, StreamingIncoming)
{
    using enum Incoming;
    struct Case { Os os; bool self, loop, wifi; Incoming pre; Incoming verdict; };
    // In each row where `self` passed, `pre` comes back unchanged. A failed `self` with `loop`
    // passed turns Allowed into Blocked, since the port answers but not by that way in. With both
    // failed, Allowed drops to Undetermined, as on Windows here, because the port itself may be
    // silent. With `wifi` false as well, `pre` stands.
    const Case cases[] = {
        { Os::MacOs, false, true, true, Allowed, Blocked },
        { Os::MacOs, true, true, true, Allowed, Allowed },
        { Os::Other, false, false, true, Undetermined, Undetermined },
        { Os::Other, true, false, false, Blocked, Blocked },
        { Os::Other, false, true, true, Allowed, Blocked },
        { Os::Windows, true, true, true, Blocked, Blocked },
        { Os::Windows, true, false, false, Allowed, Allowed },
        { Os::Windows, false, false, true, Allowed, Undetermined },
        { Os::MacOs, false, false, false, Allowed, Allowed },
        { Os::MacOs, true, true, true, Undetermined, Undetermined },
        // Linux: the self-test of the own address runs over loopback, so its
        // pass proves nothing; only a firewall read to let phones in does.
        { Os::Other, true, true, true, Undetermined, Undetermined },
        { Os::Other, true, true, true, Allowed, Allowed },
        { Os::Other, true, true, true, Blocked, Blocked },
        { Os::Other, true, true, false, Undetermined, Undetermined },
    };
    for (const auto& c : cases)
        EXPECT_EQ(streamingIncoming(c.os, c.self, c.loop, c.wifi, c.pre), c.verdict)
            << static_cast<int>(c.os) << c.self << c.loop << c.wifi << static_cast<int>(c.pre);
}

// A Linux user whose firewall could not be read (nft needs CAP_NET_ADMIN,
// ufw's rules are root's) was told "Ready on this computer" with incoming
// connections "OK" while the firewall dropped every phone.
TEST(ReportRules, LinuxNeverClaimsReadyWhenTheFirewallIsUnknown)
{
    // For rules that could not be read at all, whether or not the firewall is known to be on. The
    // second row has it on and still expects this text.
    const char* unread = "This check couldn't read the firewall settings, so it can't tell whether phones are let in.";
    // Read, but a rule in it cannot be judged: not "couldn't read".
    const char* untold = "This check read the firewall rules but couldn't tell from them whether phones are let in.";
    struct Case {
        const char* name;
        Incoming incoming;
        bool firewallOn;
        bool rulesRead;
        // Stays ReadyOnThisComputer even where the firewall is unknown; the doubt is carried by
        // the title, the detail and the dash in the incoming row. Code that looks at the status
        // alone can't tell the two apart.
        ReportStatus status;
        const char* title;
        const char* incomingRow;
        // Null in the rows with a definite verdict. The loop leaves those before this field is
        // used, which it must, because a null pointer can't be compared with a std::string.
        const char* detail;
    } cases[] = {
        { "unread", Incoming::Undetermined, false, false, ReportStatus::ReadyOnThisComputer,
          "Couldn't check the firewall", "-", unread },
        { "on (ufw.conf), its rules not read", Incoming::Undetermined, true, false, ReportStatus::ReadyOnThisComputer,
          "Couldn't check the firewall", "-", unread },
        { "on, a rule read but not judged", Incoming::Undetermined, true, true, ReportStatus::ReadyOnThisComputer,
          "Couldn't check the firewall", "-", untold },
        { "read as letting phones in", Incoming::Allowed, false, true, ReportStatus::ReadyOnThisComputer,
          "Ready on this computer", "OK", nullptr },
        { "read as blocking", Incoming::Blocked, true, true, ReportStatus::FirewallBlocksHost,
          "Your firewall is blocking REAPER", "Blocked", nullptr },
    };
    for (const auto& c : cases) {
        auto in = liveWifi();
        in.os = Os::Other;
        in.incoming = c.incoming;
        in.firewallOn = c.firewallOn;
        in.firewallRulesRead = c.rulesRead;
        in.advertised = Tri::No; // a second note, kept
        const auto r = build(in);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.title, c.title) << c.name;
        EXPECT_EQ(r.rows[1].label, "Incoming connections allowed") << c.name;
        EXPECT_EQ(r.rows[1].value, c.incomingRow) << c.name;
        if (c.incoming != Incoming::Undetermined)
            continue;
        // An unknown firewall takes the head, and the missing advert set above stays behind as the
        // one note. Comparing the whole list below also shows that the firewall's own note was
        // removed from it.
        EXPECT_EQ(r.detail, c.detail) << c.name;
        // The note the detail already says is not repeated; the others stay.
        EXPECT_EQ(r.notes, std::vector<std::string>{ "Phones can't find this stream automatically. Scan the QR code instead." })
            << c.name;
        EXPECT_FALSE(r.offerFirewallSettings) << c.name;
    }
}

TEST(ReportRules, TranslatesEverythingButDashesNumbersCodesAndTheServiceLabel)
{
    // Puts angle brackets around each text it is given, so the results show exactly which pieces
    // went through translation and which were joined on afterwards.
    const Translator tr([](const std::string& english) { return "<" + english + ">"; });
    auto in = liveRemote();
    auto r = build(in, tr);
    EXPECT_EQ(r.title, "<Remote is ready>");
    // Code and word are inside one pair of brackets, so the whole value is translated as a unit.
    // The plain "1200" below has no brackets because a bare number is not passed on.
    EXPECT_EQ(r.rows[1].value, "<123456 | Works>");
    EXPECT_EQ(r.rows[3].value, "1200");
    in.state = StreamState::Connecting;
    r = build(in, tr);
    EXPECT_EQ(r.rows[0].value, "-");
    // The same code without a word beside it is only a number to copy, so it stays out of
    // translation.
    EXPECT_EQ(r.rows[1].value, "123456");

    auto wifi = liveWifi();
    wifi.serviceState = 2;
    // With the service row present the port is at index 3, which is why the value is read there
    // below.
    wifi.portAnswersLocally = Tri::No;
    r = build(wifi, tr);
    EXPECT_EQ(r.rows[2].label, "Sonvale Connect");
    EXPECT_EQ(r.rows[2].value, "<On>");
    // Here only the words are translated and the port number is put in front afterwards, unlike
    // the share-code value above, which is translated with its number inside.
    EXPECT_EQ(r.rows[3].value, "52100 <not answering>");
    wifi = liveWifi();
    wifi.os = Os::Windows;
    wifi.incoming = Incoming::Blocked;
    wifi.windowsCause = FirewallCause::ProfileNotCovered;
    r = build(wifi, tr);
    // The network's kind is translated on its own and then placed into the sentence, hence the
    // brackets inside the text. No profile is set here, so "Public" is expected again. A search is
    // enough, as only this piece of the long detail matters.
    EXPECT_NE(r.detail.find("this <Public> network"), std::string::npos) << r.detail;
}

} // namespace
} // namespace sonvale::checkconn
