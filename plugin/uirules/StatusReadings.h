#pragma once
// The view's status facts: what it reads from the processor, the stream
// controller and its own probes, in; which facts hold and which texts the
// status area wants, out. The view gathers the readings and writes the texts;
// which ones apply in which state and mode is decided here.
// Thread: any (pure).
#include "plugin/netsvc/NetSvcStatus.h"
#include "plugin/uirules/StatusRules.h"

#include <cstdint>
#include <string>

namespace sonvale::uirules {

// A phone's report that it could not reach this computer counts this long.
inline constexpr std::uint64_t kPhoneReportWindowMs = 300001;

struct StatusReadings {
    StreamState state = StreamState::Stopped; // the processor's state, numbered as the model does
    bool remoteMode = false;
    bool noInternet = false;               // the view's last look
    bool noWifiAddress = false;
    bool firstStreamHint = false;
    bool onMac = false;                    // only macOS asks about incoming connections
    bool codeLost = false;                 // a Remote start came back without a code
    bool bounceDetected = false;
    bool bouncePreviewOn = false;
    bool listenersKeepDropping = false;
    bool wifiProbeStarted = false;
    bool remoteProbeRunning = false;
    bool remoteCodecForced = false;
    bool aacFallbackActive = false;
    bool streamErrorRelayUnreachable = false;
    int codecChoices = 0; // how many codec choices there are

    // The stream controller's; without one the rest is not read.
    bool hasController = false;
    bool controllerStreaming = false;
    bool remoteSession = false;
    int relayReconnectAttempts = 0;
    int pairingCodeConfirmed = 0; // 2: not confirmed
    bool hasServicePath = false;
    bool onServicePathNow = false;
    std::string servicePathReason;
    int listenerTotal = 0;
    int relayListenerCount = 0;
    std::int64_t lanReportAgeMs = -1; // -1: no report
    int lanReports = 0;
    bool lanUnreachableNoticeShown = false;
    int remoteCodecIndex = -1;
    std::int64_t lastRefusedAtMs = -1; // -1: none refused
    std::int64_t nowMs = 0;            // the same clock as lastRefusedAtMs
    bool pcmWasRefused = false;

    // Banners the view holds.
    bool noInternetBlocker = false;      // the no-internet check gives a blocker
    bool checkBannerPresent = false;
    bool checkBannerForThisState = false; // shown for the stream state it was checked in
    bool autoDetectBannerPresent = false;
};

enum class BannerSource { None, NoInternet, Check, AutoDetect };

struct DerivedStatusFacts {
    bool noInternet = false;
    bool relayUnreachable = false;
    bool codeUnconfirmed = false;
    bool noWifiAddress = false;
    bool errorText = false; // the error's message applies
    bool errorRelayUnreachable = false;
    bool allowPromptText = false;
    bool allowPromptHint = false;
    bool liveTexts = false; // codec and listener count
    bool discovery = false; // the discovery notice applies
    netsvcstatus::Why service = netsvcstatus::Why::none;
    bool codeFailed = false;
    bool bouncePaused = false;
    bool listenersDropping = false;
    bool firewallSuspected = false;
    bool phoneUnreachable = false;
    int remoteCodecIndex = -1;    // a valid choice for "Remote: {codec}", or -1
    bool refusedWords = false;    // the refused listeners' words apply
    std::int64_t refusedAgeMs = -1; // since the last refusal; -1: none
    bool pcmWifiOnly = false;
    bool remoteOpusNote = false;
    bool updateCopy = false; // the minimum version's copy (Remote)
    bool aacFallback = false;
    BannerSource banner = BannerSource::None;
};

[[nodiscard]] DerivedStatusFacts deriveStatusFacts(const StatusReadings& readings);

// How long since the last refusal, never negative; -1 when none was refused.
[[nodiscard]] std::int64_t refusedAgeMs(std::int64_t lastRefusedAtMs, std::int64_t nowMs);

} // namespace sonvale::uirules
