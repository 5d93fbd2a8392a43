// The copied report: golden texts for complete fact sets, compared byte for
// byte with the files in golden/, and the lines that depend on the facts.
// SONVALE_WRITE_GOLDEN=1 rewrites the files (review the diff before committing).
#include "CheckFixtures.h"
#include "helper/Utf8.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace sonvale::checkconn {
namespace {

using testing::liveRemote;
using testing::liveWifi;

// 2026-03-01 12:34:56 UTC.
constexpr std::int64_t kErrorAtMs = 1772368496000;

class ReportTextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The stamps are local time: pin the zone.
        const char* tz = std::getenv("TZ");
        savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (savedTz)
            setenv("TZ", savedTz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> savedTz;
};

HostFacts facts()
{
    HostFacts f;
    f.version = "1.0.22";
    f.plugin = "Sonvale VST3";
    f.host = "REAPER 7.12";
    f.os = "Debian GNU/Linux 12";
    f.codec = "Opus";
    f.streamName = "Studio A";
    f.localIps = "192.168.1.20, 10.0.0.5";
    f.portText = "52100 (TCP)";
    f.bonjour = "registered as Studio A on all interfaces";
    f.time = "2026-03-01T12:35:10Z";
    return f;
}

std::string golden(const std::string& name)
{
    return std::string(SONVALE_CHECKCONN_GOLDEN) + "/" + name;
}

void expectGolden(const std::string& name, const std::string& actual)
{
    if (const char* write = std::getenv("SONVALE_WRITE_GOLDEN"); write && std::string(write) == "1") {
        std::ofstream(golden(name), std::ios::binary) << actual;
        return;
    }
    std::ifstream file(golden(name), std::ios::binary);
    ASSERT_TRUE(file) << golden(name);
    std::stringstream expected;
    expected << file.rdbuf();
    EXPECT_EQ(actual, expected.str()) << name;
}

TEST_F(ReportTextTest, WifiHealthy)
{
    auto in = liveWifi();
    in.listeners = 2;
    in.phonesOverWifi = 2;
    in.bonjourSelfLookup = SelfLookup::Ok;
    in.lanAddresses = { "192.168.1.20 (Wi-Fi)", "10.0.0.5 (Ethernet)" };
    in.twoNetworks = true;
    in.otherAddrs = { { "10.0.0.5", "Ethernet", "", false, Tri::Yes } };
    auto f = facts();
    f.events = "2026-03-01 12:30:00 phone joined\n2026-03-01 12:31:00 phone joined\n";
    expectGolden("wifi_healthy.txt", reportText(in, build(in), f));
}

TEST_F(ReportTextTest, WifiFirewallBlocked)
{
    auto in = liveWifi();
    in.incoming = Incoming::Blocked;
    in.appBlocked = true;
    in.selfConnectWifi = Tri::No;
    in.phoneReports = 1;
    in.phoneReportReason = "timeout";
    in.phoneReportAgeMs = 42999;
    auto f = facts();
    f.bonjour.clear();
    f.extra = "Popup: firewall re-checked\n";
    expectGolden("wifi_firewall_blocked.txt", reportText(in, build(in), f));
}

// Linux: the firewall drops the port and avahi-daemon is not running. The
// report names the service and the cause in Linux's words, no macOS pane.
TEST_F(ReportTextTest, LinuxWifiFirewallBlockedWithoutAvahi)
{
    auto in = liveWifi();
    in.os = Os::Other;
    in.macosMajor = 0;
    in.incoming = Incoming::Blocked;
    // Phones dialling IPv4 are dropped, those dialling IPv6 not: the Incoming
    // line names the family, and the head says it speaks of the phones the
    // link and QR code send (a drop for IPv6 alone is not a block: see the
    // rules' tests).
    in.incomingIpv4 = Incoming::Blocked;
    in.incomingIpv6 = Incoming::Allowed;
    in.mdnsIncoming = Incoming::Allowed;
    in.advertised = Tri::No;
    in.mdnsDaemonDown = true;
    in.ufwIsTheFix = true;
    auto f = facts();
    f.bonjour = "Wi-Fi discovery: off, avahi-daemon not running (-65563)";
    const auto text = reportText(in, build(in), f);
    expectGolden("wifi_linux_firewall_no_avahi.txt", text);
    for (const char* mac : { "macOS", "Mac", "Bonjour", "System Settings" })
        EXPECT_EQ(text.find(mac), std::string::npos) << mac;
}

// Linux as a DAW runs it: nft needs a privilege the DAW lacks and ufw's rules
// are root's, so the firewall could not be read. It used to print "Firewall
// on: no" under a head that says the firewall could not be checked.
TEST_F(ReportTextTest, LinuxWifiFirewallUnread)
{
    auto in = liveWifi();
    in.os = Os::Other;
    in.macosMajor = 0;
    in.incoming = Incoming::Undetermined;
    in.firewallOn = false;
    in.firewallUnread = true;
    auto f = facts();
    f.bonjour = "Wi-Fi discovery: ok";
    f.extra = "-- Diagnostic checks --\n  UNKNOWN  Firewall state could not be read\n";
    expectGolden("wifi_linux_firewall_unread.txt", reportText(in, build(in), f));
}

TEST_F(ReportTextTest, WindowsWifiThroughTheCompanionService)
{
    auto in = liveWifi();
    in.os = Os::Windows;
    in.networkProfile = "Private";
    in.windowsCause = FirewallCause::OtherPortsOnly;
    in.firewallOn = false;
    in.securityProduct = "Acme Security";
    in.serviceState = 2;
    in.serviceInUse = true;
    in.serviceVersion = 3;
    in.serviceLastFailure = "pipe closed";
    in.serviceLoopbackPort = 0;
    in.serviceFirewallRules = Tri::Yes;
    in.lanAddresses = { "192.168.1.20 (Wi-Fi)", "10.0.0.5 (Ethernet)", "172.16.0.2" };
    in.otherAddrs = { { "10.0.0.5", "Ethernet", "Public", true, Tri::No }, { "172.16.0.2", "", "", false, Tri::NoResult } };
    expectGolden("wifi_windows_service.txt", reportText(in, build(in), facts()));
}

TEST_F(ReportTextTest, RemoteRelayUnreachable)
{
    auto in = liveRemote();
    in.state = StreamState::Error;
    in.relay.socketOpen = false;
    in.relay.relayTcp = Tri::No;
    in.relay.publicTcp = Tri::Yes;
    in.relay.lastError = "TCP connect timed out";
    in.relay.lastErrorAtMs = kErrorAtMs;
    in.relay.relayDrops = 3;
    in.relay.lastFrameAgoMs = -1;
    in.relay.handshakeMs = -1;
    in.relay.framesSent = 0;
    in.relay.bytesSent = 0;
    auto f = facts();
    f.events = "2026-03-01 12:34:56 relay: TCP connect timed out";
    f.extra = "Relay probe: 3 attempts";
    expectGolden("remote_relay_unreachable.txt", reportText(in, build(in), f));
}

TEST_F(ReportTextTest, RemoteCodeRefused)
{
    auto in = liveRemote();
    in.relay.lookup = ShareCodeLookup::NotFoundOrAnother;
    in.relay.codeConfirmed = Tri::No;
    in.relay.framesSkipped = 12;
    in.relay.uplinkQueueBytes = 65536;
    in.listeners = 0;
    in.turnedAway = 2;
    expectGolden("remote_code_refused.txt", reportText(in, build(in), facts()));
}

std::string lineOf(const std::string& text, const std::string& label)
{
    const auto at = text.find("\n" + label + ": ");
    if (at == std::string::npos)
        return "(absent)";
    const auto start = at + 1;
    return text.substr(start, text.find('\n', start) - start);
}

TEST_F(ReportTextTest, LinesThatDependOnTheFacts)
{
    // An error without a time.
    auto remote = liveRemote();
    remote.relay.lastError = "refused";
    EXPECT_EQ(lineOf(reportText(remote, build(remote), facts()), "Last relay error"), "Last relay error: refused ()");
    remote.relay.lastError.clear();
    EXPECT_EQ(lineOf(reportText(remote, build(remote), facts()), "Last relay error"), "Last relay error: none");

    // Windows outbound block, named and unnamed; the public probe only after a failed relay probe.
    remote.os = Os::Windows;
    remote.relay.outboundBlocked = true;
    remote.relay.relayTcp = Tri::No;
    remote.relay.publicTcp = Tri::No;
    auto text = reportText(remote, build(remote), facts());
    EXPECT_EQ(lineOf(text, "Outbound firewall block"), "Outbound firewall block: yes, rule \"unnamed\"");
    EXPECT_EQ(lineOf(text, "Relay reach (derived)"), "Relay reach (derived): blocked by an outbound firewall rule");
    EXPECT_EQ(lineOf(text, "Public host TCP connect"), "Public host TCP connect: no");
    remote.os = Os::MacOs;
    text = reportText(remote, build(remote), facts());
    EXPECT_EQ(lineOf(text, "Outbound firewall block"), "(absent)");
    EXPECT_EQ(lineOf(text, "Relay reach (derived)"), "Relay reach (derived): no network (relay and public host fail)");
    remote.relay.relayTcp = Tri::Yes;
    EXPECT_EQ(lineOf(reportText(remote, build(remote), facts()), "Public host TCP connect"), "(absent)");

    // One LAN address: no address lines even with other addresses.
    auto wifi = liveWifi();
    wifi.otherAddrs = { { "10.0.0.5", "Ethernet", "", false, Tri::No } };
    text = reportText(wifi, build(wifi), facts());
    EXPECT_EQ(text.find("All addresses (QR first)"), std::string::npos);
    EXPECT_EQ(text.find("On two networks"), std::string::npos);
    EXPECT_EQ(text.find("Other address"), std::string::npos);

    // Phone report ages truncate to seconds; a negative age prints none.
    wifi.phoneReports = 2;
    wifi.phoneReportAgeMs = 1999;
    EXPECT_EQ(lineOf(reportText(wifi, build(wifi), facts()), "Phone reports (could not reach this computer)"),
              "Phone reports (could not reach this computer): 2, newest no reason, 1 s ago");
    wifi.phoneReportAgeMs = -1;
    EXPECT_EQ(lineOf(reportText(wifi, build(wifi), facts()), "Phone reports (could not reach this computer)"),
              "Phone reports (could not reach this computer): 2, newest no reason");

    // The firewall line: an unread Linux firewall is unknown, never "off";
    // macOS and Windows print their reading as it is.
    struct FirewallCase {
        Os os;
        bool on, unread;
        const char* line;
    } firewallCases[] = {
        {Os::Other, false, true, "Firewall on: unknown"},
        {Os::Other, false, false, "Firewall on: no"},
        {Os::Other, true, false, "Firewall on: yes"},
        {Os::Other, true, true, "Firewall on: yes"}, // one of its parts was read as on
        {Os::MacOs, false, true, "Firewall on: no"},
        {Os::Windows, false, true, "Firewall on: no"},
        {Os::Windows, true, false, "Firewall on: yes"},
    };
    for (const auto& c : firewallCases) {
        wifi = liveWifi();
        wifi.os = c.os;
        wifi.firewallOn = c.on;
        wifi.firewallUnread = c.unread;
        EXPECT_EQ(lineOf(reportText(wifi, build(wifi), facts()), "Firewall on"), c.line) << static_cast<int>(c.os) << c.on << c.unread;
    }

    // Without events and extra the text ends with the last row.
    wifi = liveWifi();
    text = reportText(wifi, build(wifi), facts());
    const std::string tail = "[--] Listeners: 0\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // A fact with line breaks stays on its line.
    remote = liveRemote();
    remote.relay.lastError = "bad\nCheck result: forged\r\n";
    text = reportText(remote, build(remote), facts());
    EXPECT_EQ(lineOf(text, "Last relay error"), "Last relay error: bad Check result: forged   ()");
    EXPECT_EQ(text.find("\nCheck result: forged"), std::string::npos);
}

// A report is pasted into a terminal for support: no outside text in it may
// carry a byte the terminal acts on, wherever the text sits; names a person
// reads stay as they are.
TEST_F(ReportTextTest, OutsideTextReachesTheClipboardEscaped)
{
    struct Row {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Row rows[] = {
        {"terminal sequences", "Mix \x1b[2J\x1b]2:pwn\x07", "Mix \\x1B[2J\\x1B]2:pwn\\x07"},
        {"an interface name", "d\x1b[31m\x07x", "d\\x1B[31m\\x07x"},
        {"C1 controls and DEL", "a\xc2\x9b" "31m\xc2\x85\x7f", "a\\xC2\\x9B31m\\xC2\\x85\\x7F"},
        {"not UTF-8", "\xff\xfe|\xe6\x97|\xc0\xaf", "\\xFF\\xFE|\\xE6\\x97|\\xC0\\xAF"},
        {"a bidi override", "txt.\xe2\x80\xae" "exe", "txt.\\xE2\\x80\\xAEexe"},
        {"invisible: zero-width space, word joiner, BOM, soft hyphen, a tag character",
         "Mix\xe2\x80\x8b\xe2\x81\xa0\xef\xbb\xbf\xc2\xad\xf3\xa0\x81\x81",
         "Mix\\xE2\\x80\\x8B\\xE2\\x81\\xA0\\xEF\\xBB\\xBF\\xC2\\xAD\\xF3\\xA0\\x81\\x81"},
        {"joiners and a variation selector stay", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xd9\x84\xe2\x80\x8c\xd8\xa7 \xe2\x9d\xa4\xef\xb8\x8f",
         "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb \xd9\x84\xe2\x80\x8c\xd8\xa7 \xe2\x9d\xa4\xef\xb8\x8f"},
        {"readable names", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1",
         "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto remote = liveRemote();
        remote.relay.lastError = r.text;
        auto f = facts();
        f.streamName = r.text;
        f.localIps = r.text + ": 10.77.0.1";
        f.events = "2026-03-01 12:34:56  " + r.text + "\n";
        f.extra = "Error: " + r.text + "\n";
        auto text = reportText(remote, build(remote), f);
        EXPECT_EQ(lineOf(text, "Stream name"), "Stream name: " + r.shown);
        EXPECT_EQ(lineOf(text, "Local IPs"), "Local IPs: " + r.shown + ": 10.77.0.1");
        EXPECT_EQ(lineOf(text, "Last relay error"), "Last relay error: " + r.shown + " ()");
        EXPECT_NE(text.find("\n2026-03-01 12:34:56  " + r.shown + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nError: " + r.shown + "\n"), std::string::npos) << text;

        auto wifi = liveWifi();
        wifi.lanAddresses = { "192.168.1.20 (" + r.text + ")", "10.77.0.1" };
        wifi.otherAddrs = { { "10.77.0.1", r.text, r.text, false, Tri::No } };
        wifi.phoneReports = 1;
        wifi.phoneReportReason = r.text;
        wifi.securityProduct = r.text;
        const auto wifiText = reportText(wifi, build(wifi), f);
        EXPECT_EQ(lineOf(wifiText, "All addresses (QR first)"),
                  "All addresses (QR first): 192.168.1.20 (" + r.shown + ") | 10.77.0.1");
        EXPECT_EQ(lineOf(wifiText, "Other address 10.77.0.1"),
                  "Other address 10.77.0.1: " + r.shown + " | profile " + r.shown + " | firewall blocks no | answers no");
        EXPECT_EQ(lineOf(wifiText, "Phone reports (could not reach this computer)"),
                  "Phone reports (could not reach this computer): 1, newest " + r.shown);
        text += wifiText;

        // Whatever else the report holds: no control byte but the line
        // breaks, and nothing that is not UTF-8.
        for (const unsigned char c : text)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << static_cast<int>(c);
        EXPECT_TRUE(helper::isValidUtf8(text.data(), text.size())) << text;
    }
}

TEST_F(ReportTextTest, TranslatedReportKeepsItsEnglishLabels)
{
    const Translator tr([](const std::string& english) { return "[de] " + english; });
    auto wifi = liveWifi();
    wifi.incoming = Incoming::Undetermined;
    const auto text = reportText(wifi, build(wifi, tr), facts());
    EXPECT_EQ(lineOf(text, "Check result"),
              "Check result: [de] Ready on this computer - [de] Everything this check can see on this computer looks "
              "right. No phone has connected yet. If a phone can't find or join the stream:");
    EXPECT_EQ(lineOf(text, "Check note"),
              "Check note: [de] This check couldn't read the firewall settings, so it can't tell whether phones are "
              "let in.");
    EXPECT_NE(text.find("\n-- Checks --\n[ok] [de] This computer's Wi-Fi address: 192.168.1.20\n"), std::string::npos);
    EXPECT_NE(text.find("\nIncoming connections: unknown\n"), std::string::npos);
}

TEST_F(ReportTextTest, Stamps)
{
    EXPECT_EQ(formatStamp(0), "");
    EXPECT_EQ(formatStamp(-5), "");
    EXPECT_EQ(formatStamp(kErrorAtMs + 999), "2026-03-01 12:34:56");
    EXPECT_EQ(formatStamp(INT64_MIN), "");
}

} // namespace
} // namespace sonvale::checkconn
