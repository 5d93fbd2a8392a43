// The records' defaults and their copies.
#include "plugin/checkconn/CheckRecords.h"

#include <gtest/gtest.h>

namespace sonvale::checkconn {
namespace {

// Pins down the values a fresh fact record, report and blocker start with, and that a copied
// record shares nothing with its source. The rules read these records, so a changed default
// changes what they see wherever a caller leaves a field unset. The first test goes through the
// defaults by group; the second edits a copy and looks at the original.
TEST(CheckRecords, DefaultsAreTheDocumentedOnes)
{
    const Inputs in;
    EXPECT_EQ(in.os, Os::Other);
    // The liveWifi fixture does not set this flag and so depends on it starting as true.
    EXPECT_TRUE(in.qrAdapterIsWifi);
    // Ages and durations start at -1 because 0 is a real value: a phone report aged 0 ms has just
    // come in.
    EXPECT_EQ(in.relay.lastFrameAgoMs, -1);
    EXPECT_EQ(in.relay.handshakeMs, -1);
    EXPECT_EQ(in.relay.msSinceRelaySession, -1);
    EXPECT_EQ(in.phoneReportAgeMs, -1);
    EXPECT_EQ(in.mode, CheckMode::WiFi);
    EXPECT_EQ(in.state, StreamState::Stopped);
    EXPECT_EQ(in.incoming, Incoming::Undetermined);
    EXPECT_EQ(in.relay.lookup, ShareCodeLookup::NotChecked);
    EXPECT_EQ(in.bonjourSelfLookup, SelfLookup::NotRun);
    EXPECT_EQ(in.windowsCause, FirewallCause::NoneFound);
    // Widening to 64 bits lets fields of different integer types share one loop. A failure shows
    // the value but not which field held it.
    const std::int64_t zeros[] = { in.listeners, in.turnedAway, in.port, in.macosMajor, in.serviceState,
                                   in.serviceLoopbackPort, in.serviceVersion, in.phonesOverWifi, in.phoneReports,
                                   in.relay.lastErrorAtMs, in.relay.framesSent, in.relay.framesSkipped,
                                   in.relay.bytesSent, in.relay.uplinkQueueBytes, in.relay.relayDrops };
    for (auto value : zeros)
        EXPECT_EQ(value, 0);
    const Tri untested[] = { in.portAnswersLocally, in.advertised, in.selfConnectWifi, in.serviceFirewallRules,
                             in.relay.relayTcp, in.relay.publicTcp, in.relay.codeConfirmed };
    for (auto value : untested)
        EXPECT_EQ(value, Tri::NoResult);
    EXPECT_FALSE(in.firewallOn || in.firewallUnread || in.mdnsDaemonDown);
    EXPECT_TRUE(in.lanAddresses.empty());
    EXPECT_TRUE(in.otherAddrs.empty());

    const Report report;
    EXPECT_EQ(report.status, ReportStatus::NotStreamingYet);
    EXPECT_TRUE(report.rows.empty() && report.notes.empty());
    EXPECT_FALSE(report.offerFirewallSettings || report.offerDawConnection);
    const Blocker blocker;
    EXPECT_EQ(blocker.kind, BlockerKind::None);
    EXPECT_EQ(blocker.scope, BlockerScope::WifiPath);
    EXPECT_EQ(blocker.action, BlockerAction::None);
    EXPECT_EQ(HostPort().port, 0);
    EXPECT_EQ(currentOs(), Os::Other); // this Linux build
}

TEST(CheckRecords, CopiesAreEqualAndIndependent)
{
    Inputs in;
    in.lanAddresses = { "192.168.1.20 (Wi-Fi)", "10.0.0.5 (Ethernet)", "172.16.0.2" };
    in.otherAddrs = { { "10.0.0.5", "Ethernet", "Public", true, Tri::No }, { "172.16.0.2", "", "", false, Tri::Yes },
                      { "169.254.1.1", "USB", "", false, Tri::NoResult } };
    in.relay.shareCode = "123456";
    Inputs copy = in;
    EXPECT_EQ(copy.lanAddresses, in.lanAddresses);
    // Stops here if the size is wrong, since the next lines index into the vector.
    ASSERT_EQ(copy.otherAddrs.size(), 3u);
    EXPECT_EQ(copy.otherAddrs[0].profile, "Public");
    // Changes a string inside a vector element, a vector's length and a string in the nested relay
    // record, one for each depth at which storage could be shared.
    copy.otherAddrs[0].address = "changed";
    copy.lanAddresses.push_back("x");
    copy.relay.shareCode = "654321";
    EXPECT_EQ(in.otherAddrs[0].address, "10.0.0.5");
    EXPECT_EQ(in.lanAddresses.size(), 3u);
    EXPECT_EQ(in.relay.shareCode, "123456");
}

} // namespace
} // namespace sonvale::checkconn
