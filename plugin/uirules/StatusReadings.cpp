/*
 * Decides from a snapshot of readings which status facts hold, keeping nothing between calls.
 * deriveStatusFacts sets the facts that follow from mode and stream state, calls liveFacts for a
 * live stream, and finally picks at most one banner. Facts that do not apply keep their defaults,
 * so a false or -1 can also mean not applicable.
 */
#include "plugin/uirules/StatusReadings.h"

#include <algorithm>

namespace sonvale::uirules {

std::int64_t refusedAgeMs(std::int64_t lastRefusedAtMs, std::int64_t nowMs)
{
    // The clamp covers a clock reading earlier than the refusal: refused at 5000 and read at 4000
    // gives 0, which still counts as a refusal, unlike -1.
    return lastRefusedAtMs < 0 ? -1 : std::max<std::int64_t>(0, nowMs - lastRefusedAtMs);
}

namespace {

void liveFacts(const StatusReadings& r, DerivedStatusFacts& d)
{
    d.liveTexts = true;
    // Discovery is the Wi-Fi stream's: a Remote stream shows none of it.
    d.discovery = !r.remoteMode && r.hasController && r.controllerStreaming && !r.remoteSession;
    d.codeFailed = r.codeLost;
    d.bouncePaused = r.bounceDetected && !r.bouncePreviewOn;
    d.listenersDropping = r.listenersKeepDropping;
    d.firewallSuspected = r.wifiProbeStarted;
    // The facts above hold without a controller or test for it themselves; those below read its
    // values, and service stays none without one.
    if (!r.hasController)
        return;
    netsvcstatus::Facts service;
    service.pathExists = r.hasServicePath;
    service.pathActive = service.pathExists && r.onServicePathNow;
    service.stateKnown = false;
    service.serviceState = netsvcstatus::ServiceState::notResponding;
    service.reason = r.servicePathReason;
    d.service = netsvcstatus::classify(service);

    // Relay listeners are part of the total: 5 in all with 3 on the relay leaves 2 on Wi-Fi. The
    // clamp gives 0 if the relay count is the larger.
    const int wifiListeners = std::max(0, r.listenerTotal - r.relayListenerCount);
    // Unsigned, so "no report" (-1) never counts as recent.
    const auto reportAge = static_cast<std::uint64_t>(r.lanReportAgeMs);
    // A report stops mattering while a Wi-Fi listener is connected; an age of 300000 ms still
    // counts, 300001 does not.
    d.phoneUnreachable = !r.lanUnreachableNoticeShown && r.lanReports > 0 && wifiListeners == 0
        && reportAge < kPhoneReportWindowMs;
    if (r.remoteCodecIndex >= 0 && r.remoteCodecIndex < r.codecChoices)
        d.remoteCodecIndex = r.remoteCodecIndex;
    if (r.remoteSession) {
        d.refusedWords = true;
        d.refusedAgeMs = refusedAgeMs(r.lastRefusedAtMs, r.nowMs);
    }
    d.pcmWifiOnly = r.pcmWasRefused;
}

} // namespace

DerivedStatusFacts deriveStatusFacts(const StatusReadings& r)
{
    DerivedStatusFacts d;
    d.remoteOpusNote = r.remoteMode && r.remoteCodecForced;
    d.updateCopy = r.remoteMode;
    d.aacFallback = r.aacFallbackActive;

    if (r.state == StreamState::Reconnecting) {
        d.noInternet = r.noInternet;
        d.relayUnreachable = r.hasController && r.relayReconnectAttempts >= 3;
    } else if (r.state == StreamState::Streaming) {
        if (r.remoteMode)
            d.codeUnconfirmed = r.hasController && r.pairingCodeConfirmed == 2;
        else
            d.noWifiAddress = r.noWifiAddress;
    }

    if (r.state == StreamState::Error) {
        d.errorText = true;
        d.errorRelayUnreachable = r.streamErrorRelayUnreachable;
    } else {
        d.allowPromptText = r.onMac;
        d.allowPromptHint = r.firstStreamHint;
        if (r.state == StreamState::Streaming)
            liveFacts(r, d);
    }

    // The no-internet banner first, then the check's while its state lasts,
    // then the one the view's own probes found while they run.
    if (r.noInternet && r.noInternetBlocker)
        d.banner = BannerSource::NoInternet;
    else if (r.checkBannerPresent && r.checkBannerForThisState)
        d.banner = BannerSource::Check;
    else if (r.autoDetectBannerPresent && (r.wifiProbeStarted || r.remoteProbeRunning))
        d.banner = BannerSource::AutoDetect;
    return d;
}

} // namespace sonvale::uirules
