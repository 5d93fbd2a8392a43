// The view's status facts as tables: which facts follow from its readings in
// each state and mode, a phone's report window, the age of the last refusal,
// the banner's source, and the discovery notice for each advertising error.
#include "plugin/uirules/DiscoveryProblem.h"
#include "plugin/uirules/StatusReadings.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

namespace sonvale::uirules {
namespace {

using Why = netsvcstatus::Why;

// A live Wi-Fi stream with its controller, nothing wrong.
StatusReadings live()
{
    // Cases start from this and change only what they are about, so a fact that shows up can be
    // traced to the case's own readings.
    StatusReadings r;
    r.state = StreamState::Streaming;
    r.hasController = true;
    r.controllerStreaming = true;
    // Three choices make 0, 1 and 2 the valid codec indexes, which the codec note test relies on.
    r.codecChoices = 3;
    return r;
}

// Each row edits the live readings, derives the facts once and checks both what must appear and
// what must stay away. The checks of absent facts matter as much: several rows set readings that
// would count in another state or mode and expect them to be ignored.
TEST(StatusReadings, FactsByStateAndMode)
{
    struct Case {
        const char* name;
        // Applied to a fresh live() copy. A row that begins with r = {} throws that base away and
        // starts from the default readings, which are idle, in Wi-Fi mode and without a
        // controller.
        std::function<void(StatusReadings&)> readings;
        std::function<void(const DerivedStatusFacts&)> check;
    };
    const Case cases[] = {
        { "idle: no live facts, the allow prompt and Remote's notes",
          [](StatusReadings& r) {
              // The reset has to come first, since it would wipe out the readings set after it.
              r = {};
              // These readings matter while idle: the Remote notes, the fallback note and the
              // allow prompt.
              r.remoteMode = r.remoteCodecForced = r.onMac = r.firstStreamHint = r.aacFallbackActive = true;
              // These are live or reconnecting matters, set here to show that an idle view drops
              // them.
              r.noInternet = r.codeLost = r.wifiProbeStarted = r.listenersKeepDropping = true;
          },
          [](const DerivedStatusFacts& d) {
              // The Opus note needs both Remote mode and the forced codec; the next row sets only
              // the latter and gets no note.
              EXPECT_TRUE(d.remoteOpusNote && d.updateCopy && d.aacFallback);
              EXPECT_TRUE(d.allowPromptText && d.allowPromptHint);
              EXPECT_FALSE(d.noInternet || d.liveTexts || d.codeFailed || d.firewallSuspected || d.listenersDropping);
              EXPECT_FALSE(d.errorText);
          } },
        { "Wi-Fi mode: no Opus note nor update copy, not forced either",
          [](StatusReadings& r) { r = {}, r.remoteCodecForced = true; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.remoteOpusNote || d.updateCopy); } },
        { "error: its texts, no allow prompt",
          [](StatusReadings& r) {
              // The allow prompt's readings are set exactly as in the idle row, so the error state
              // alone is what takes the prompt away.
              r = {}, r.state = StreamState::Error, r.streamErrorRelayUnreachable = true, r.onMac = r.firstStreamHint = true;
          },
          [](const DerivedStatusFacts& d) {
              EXPECT_TRUE(d.errorText && d.errorRelayUnreachable);
              EXPECT_FALSE(d.allowPromptText || d.allowPromptHint);
          } },
        { "the relay's kind of error counts only in the error state",
          [](StatusReadings& r) { r = {}, r.streamErrorRelayUnreachable = true; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.errorRelayUnreachable || d.errorText); } },
        { "reconnecting: no internet, relay after three attempts",
          [](StatusReadings& r) {
              // The relay counts as out of reach from the third attempt on, and only with a
              // controller: the rows below show 2 attempts with one and 9 without one, both giving
              // false.
              r = {}, r.state = StreamState::Reconnecting, r.noInternet = true, r.hasController = true;
              r.relayReconnectAttempts = 3;
          },
          [](const DerivedStatusFacts& d) { EXPECT_TRUE(d.noInternet && d.relayUnreachable); } },
        { "reconnecting: two attempts are not yet out of reach",
          [](StatusReadings& r) { r = {}, r.state = StreamState::Reconnecting, r.hasController = true, r.relayReconnectAttempts = 2; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.relayUnreachable); } },
        { "reconnecting without a controller", [](StatusReadings& r) { r = {}, r.state = StreamState::Reconnecting, r.relayReconnectAttempts = 9; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.relayUnreachable); } },
        { "live Wi-Fi: discovery, the address, the live facts",
          [](StatusReadings& r) {
              // Every live problem is raised at once, to show that none of them hides another at
              // this stage; choosing an order is left to planStatus.
              r.noWifiAddress = r.codeLost = r.listenersKeepDropping = r.wifiProbeStarted = r.bounceDetected = true;
              r.pairingCodeConfirmed = 2, r.pcmWasRefused = true;
          },
          [](const DerivedStatusFacts& d) {
              // Discovery and the missing address appear because the stream is live in Wi-Fi mode;
              // the live Remote row below also sets noWifiAddress and gets neither.
              EXPECT_TRUE(d.liveTexts && d.discovery && d.noWifiAddress && d.codeFailed && d.listenersDropping);
              EXPECT_TRUE(d.firewallSuspected && d.bouncePaused && d.pcmWifiOnly);
              EXPECT_FALSE(d.codeUnconfirmed); // a Remote matter
              EXPECT_FALSE(d.refusedWords);
          } },
        { "live bounce with the preview on is not paused",
          [](StatusReadings& r) { r.bounceDetected = r.bouncePreviewOn = true; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.bouncePaused); } },
        { "live Remote: the code, no discovery nor Wi-Fi address",
          [](StatusReadings& r) { r.remoteMode = true, r.noWifiAddress = true, r.pairingCodeConfirmed = 2; },
          [](const DerivedStatusFacts& d) {
              // The value 2 for pairingCodeConfirmed reads as unconfirmed and 1 as confirmed, and
              // only in Remote mode: the live Wi-Fi row has the same 2 and no such fact.
              EXPECT_TRUE(d.codeUnconfirmed);
              EXPECT_FALSE(d.discovery || d.noWifiAddress);
          } },
        { "a confirmed code", [](StatusReadings& r) { r.remoteMode = true, r.pairingCodeConfirmed = 1; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.codeUnconfirmed); } },
        { "a relay session in Wi-Fi mode: no discovery, refused words",
          [](StatusReadings& r) { r.remoteSession = true, r.lastRefusedAtMs = 1000, r.nowMs = 4500; },
          [](const DerivedStatusFacts& d) {
              // A running relay session turns discovery off even though the mode is still Wi-Fi.
              // It is also what lets the refused words through, so mode and session have to be
              // looked at separately.
              EXPECT_FALSE(d.discovery);
              EXPECT_TRUE(d.refusedWords);
              // The age is the reading's clock less the refusal's stamp: 4500 - 1000 = 3500.
              EXPECT_EQ(d.refusedAgeMs, 3500);
          } },
        { "the controller not yet streaming: no discovery", [](StatusReadings& r) { r.controllerStreaming = false; },
          [](const DerivedStatusFacts& d) { EXPECT_FALSE(d.discovery); } },
        { "live without a controller: only the view's own facts",
          [](StatusReadings& r) {
              // Everything that comes from the controller is given a value that would count if
              // there were one: a phone's report of age 0, a relay session, a valid codec index
              // and a service path with a failure reason.
              r.hasController = false, r.codeLost = true, r.lanReports = 1, r.lanReportAgeMs = 0, r.remoteSession = true;
              r.remoteCodecIndex = 1, r.hasServicePath = true, r.servicePathReason = "service_lost", r.pcmWasRefused = true;
          },
          [](const DerivedStatusFacts& d) {
              EXPECT_TRUE(d.codeFailed && d.liveTexts);
              EXPECT_FALSE(d.discovery || d.phoneUnreachable || d.refusedWords || d.pcmWifiOnly);
              // Index 1 would be valid among three choices, so -1 is due to the missing controller
              // alone.
              EXPECT_EQ(d.remoteCodecIndex, -1);
              EXPECT_EQ(d.service, Why::none);
          } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every row keeps one row's edits out of the next.
        auto r = live();
        c.readings(r);
        c.check(deriveStatusFacts(r));
    }
}

// The service's state is not known to the view: a path with no failure is
// ready, not "not responding".
TEST(StatusReadings, ServicePathClass)
{
    struct Case {
        bool path;
        bool onPathNow;
        const char* reason;
        Why why;
    };
    // The checks have an order: without a path the answer is none, being on the path comes next
    // and wins over a reason text that is still set, and only then is the reason classified.
    const Case cases[] = {
        { false, true, "", Why::none }, // no path: never on it
        { true, true, "service start not allowed", Why::on },
        { true, false, "", Why::ready },
        { true, false, "service start not allowed", Why::not_allowed },
        { true, false, "service protocol version mismatch", Why::needs_update },
        { true, false, "service_hung", Why::not_responding },
        { true, false, "service_firewall_blocked", Why::blocked_by_firewall },
    };
    for (const auto& c : cases) {
        auto r = live();
        r.hasServicePath = c.path, r.onServicePathNow = c.onPathNow, r.servicePathReason = c.reason;
        EXPECT_EQ(deriveStatusFacts(r).service, c.why) << c.path << c.onPathNow << " " << c.reason;
        // The same readings in a stopped stream must give none, so the class is a matter of a live
        // stream only.
        r.state = StreamState::Stopped;
        EXPECT_EQ(deriveStatusFacts(r).service, Why::none);
    }
}

TEST(StatusReadings, RemoteCodecNoteNeedsAValidChoice)
{
    // Anything outside 0 to 2 becomes -1, the value for no note. 3 is the first index past the
    // end, so it guards against an off-by-one in the upper bound.
    const std::pair<int, int> cases[] = { { -1, -1 }, { 0, 0 }, { 2, 2 }, { 3, -1 }, { 99, -1 } };
    for (const auto& [index, shown] : cases) {
        auto r = live();
        r.remoteCodecIndex = index;
        EXPECT_EQ(deriveStatusFacts(r).remoteCodecIndex, shown) << index;
    }
}

// A phone's report counts for 300000 ms inclusive, only with no Wi-Fi
// listener and before the notice was shown once; -1 is no report at all.
TEST(StatusReadings, PhoneUnreachableWindow)
{
    struct Case {
        std::int64_t ageMs;
        int reports;
        int total;
        int relay;
        bool shownBefore;
        bool unreachable;
    };
    // Wi-Fi listeners are the total less the relay's, not below zero: 2 - 2 leaves none and the
    // report counts, 1 - 0 leaves one and it does not, and 1 - 3 is taken as none. The smallest
    // 64-bit age must be read as no report, just like -1.
    const Case cases[] = {
        { 0, 1, 0, 0, false, true },
        { 300000, 1, 0, 0, false, true },
        { 300001, 1, 0, 0, false, false },
        { -1, 1, 0, 0, false, false },
        { std::numeric_limits<std::int64_t>::min(), 1, 0, 0, false, false },
        { 10, 0, 0, 0, false, false },
        { 10, 1, 1, 0, false, false },  // a Wi-Fi listener joined
        { 10, 1, 2, 2, false, true },   // the listeners are the relay's
        { 10, 1, 1, 3, false, true },   // more relay than total counts as none
        { 10, 1, 0, 0, true, false },
    };
    for (const auto& c : cases) {
        auto r = live();
        r.lanReportAgeMs = c.ageMs, r.lanReports = c.reports, r.listenerTotal = c.total;
        r.relayListenerCount = c.relay, r.lanUnreachableNoticeShown = c.shownBefore;
        EXPECT_EQ(deriveStatusFacts(r).phoneUnreachable, c.unreachable) << c.ageMs << " " << c.total << "/" << c.relay;
    }
    // Apart from the state, these readings match the first row, which does give the fact.
    auto idle = live();
    idle.state = StreamState::Stopped, idle.lanReports = 1, idle.lanReportAgeMs = 0;
    EXPECT_FALSE(deriveStatusFacts(idle).phoneUnreachable);
}

TEST(StatusReadings, RefusedAge)
{
    // A negative stamp means that no refusal happened, and every such stamp gives the same -1. A
    // stamp of 0 is a real time, so it gives the full 5000.
    EXPECT_EQ(refusedAgeMs(-1, 5000), -1);
    EXPECT_EQ(refusedAgeMs(-7, 5000), -1);
    EXPECT_EQ(refusedAgeMs(0, 5000), 5000);
    EXPECT_EQ(refusedAgeMs(5000, 5000), 0);
    // Without the floor this would be -1000, and a negative age is taken as no refusal, so the
    // words would vanish.
    EXPECT_EQ(refusedAgeMs(6000, 5000), 0); // a clock read before the refusal
    auto r = live();
    r.remoteSession = true;
    // With a relay session but the default stamp, the facts report -1 as well, which refusedWords
    // answers with no words.
    EXPECT_EQ(deriveStatusFacts(r).refusedAgeMs, -1);
}

TEST(StatusReadings, BannerSource)
{
    struct Case {
        bool noInternet, blocker, check, checkForState, autoDetect, wifiProbe, remoteProbe;
        BannerSource source;
    };
    // The sources are tried in order. NoInternet needs both the missing connection and its
    // blocker; with just one of them the check banner is next, provided it belongs to this state.
    // AutoDetect needs its own banner and a running probe, of either kind. The last row has probes
    // and a matching state but no banner at hand, so nothing is chosen.
    const Case cases[] = {
        { true, true, true, true, true, true, false, BannerSource::NoInternet },
        { true, false, true, true, false, false, false, BannerSource::Check },
        { false, true, true, true, false, false, false, BannerSource::Check }, // a stale blocker
        { false, false, true, false, true, false, true, BannerSource::AutoDetect },
        { false, false, false, false, true, true, false, BannerSource::AutoDetect },
        { false, false, false, false, true, false, false, BannerSource::None }, // no probe running
        { false, false, false, true, false, true, true, BannerSource::None },
    };
    for (const auto& c : cases) {
        // These start from the default readings and not from live(), so the choice of banner is
        // shown not to need a stream.
        StatusReadings r;
        r.noInternet = c.noInternet, r.noInternetBlocker = c.blocker, r.checkBannerPresent = c.check;
        r.checkBannerForThisState = c.checkForState, r.autoDetectBannerPresent = c.autoDetect;
        r.wifiProbeStarted = c.wifiProbe, r.remoteProbeRunning = c.remoteProbe;
        // The pointer difference is the row's index, which names the failing row without a name
        // column.
        EXPECT_EQ(deriveStatusFacts(r).banner, c.source) << &c - cases;
    }
}

bool installed() { return true; }
bool notInstalled() { return false; }
// Stands in where the rule must decide without asking about the daemon. ADD_FAILURE does not end
// the test, so a value is still returned and the remaining rows run.
bool mustNotAsk()
{
    ADD_FAILURE() << "asked whether the daemon is installed";
    return false;
}

TEST(DiscoveryNotice, EachCodeOnLinuxAndElsewhere)
{
    using N = DiscoveryNotice;
    struct Case {
        bool pending;
        std::int32_t error;
        bool advertised;
        bool onLinux;
        // The rule takes a function and not a bool, so it can put off the question until the
        // answer matters; the rows check that too.
        bool (*daemon)();
        N notice;
    };
    // Pending wins over any error. On Linux the daemon is never asked about. Elsewhere it is asked
    // about for -65563 and -65555 only, and there a missing daemon gives DawBlocks. An error
    // counts even when advertised is true, as -65537 shows, and with error 0 it is advertised that
    // decides between None and QrInstead.
    const Case cases[] = {
        { true, -65563, false, true, mustNotAsk, N::Pending },
        { false, -65563, false, true, mustNotAsk, N::DaemonNotRunning },
        { false, -65563, false, false, installed, N::QrInstead },
        { false, -65563, false, false, notInstalled, N::DawBlocks },
        { false, -65555, false, true, mustNotAsk, N::QrInstead },
        { false, -65555, true, false, notInstalled, N::DawBlocks },
        { false, -65570, false, true, mustNotAsk, N::QrInstead },
        { false, -65570, false, false, mustNotAsk, N::LocalNetworkDenied },
        { false, -65537, true, false, mustNotAsk, N::QrInstead }, // any other error
        { false, 0, false, true, mustNotAsk, N::QrInstead },      // no error, yet the advertiser failed
        { false, 0, true, true, mustNotAsk, N::None },
        { false, 0, true, false, mustNotAsk, N::None },
    };
    for (const auto& c : cases)
        EXPECT_EQ(discoveryNotice(c.pending, c.error, c.advertised, c.onLinux, c.daemon), c.notice)
            << c.pending << " " << c.error << " " << c.advertised << " " << c.onLinux;
}

} // namespace
} // namespace sonvale::uirules
