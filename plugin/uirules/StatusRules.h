#pragma once
// The status area's rule: one snapshot of facts about the stream in; the dot,
// the title, the detail's pieces, the notices in their order and the banner
// out. Texts that come with the facts travel as they are; the rule's own
// sentences are named by NoticeMessage and put into words by plugin/uitext.
// Dismissal goes by a notice's text, so arrangeNotices runs on the worded
// notices: it drops the dismissed, sorts by severity and picks the one that
// leads the line.
// Thread: any (pure).
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/netsvc/NetSvcStatus.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace sonvale::uirules {

// The numbers are the status model's (its callers still speak them). The
// stream's state is the connection check's.
using StreamState = checkconn::StreamState;
enum class Severity : int { Info = 0, Warning = 1, Error = 2 };
enum class NoticeAction : int { None = 0, CheckConnection = 3, ShowAnnouncement = 4, ShowUpdate = 6, OpenDownload = 7 };
enum class StatusDot : int { Neutral = 0, Live = 1, Warning = 2, Error = 3 };
enum class StatusTitle { Ready, Starting, Live, NoNetworkConnection, Reconnecting, Error };

// Which words a notice wears. Given: all of them came with the facts.
enum class NoticeMessage {
    Given,
    NoWifiAddress,
    CodeUnconfirmed,
    BouncePaused,
    CodeFailed,
    ListenersDropping,
    ServiceNotResponding,
    ServiceNotAllowed,
    ServiceNeedsUpdate,
    ServiceBlocked,
    PhoneUnreachable,
    FirewallBlocking,
    NoInternet,        // reconnecting without internet
    RelayUnreachable,  // reconnecting, the relay out of reach
    ReconnectGap,      // reconnecting otherwise
    RelayError,        // argument: the error's own sentence
    StartError,        // argument: the error, after "Error:"
    UpdateRequired,    // argument: the minimum version's copy
    UpdateReady,       // argument: the new version's sentence
};

struct StatusNotice {
    NoticeMessage message = NoticeMessage::Given;
    Severity severity = Severity::Info;
    NoticeAction action = NoticeAction::None;
    std::string argument;       // the fact's text an own message carries (not for Given)
    std::string text;           // the full sentence: Given's from the facts, the others' from the words
    std::string shortText;      // for the one-line area; empty: text
    std::string actionLabel;    // empty: no visible label
    std::string announcementId; // for ShowAnnouncement
    std::string key;            // dismissal key; empty: by text
    bool pinned = false;        // never dismissed
};

struct StatusBanner {
    bool present = false;
    bool hasHeadline = false;
    bool hasActionLabel = false;
};

struct StatusFacts {
    StreamState state = StreamState::Stopped;
    bool remote = false;
    std::string channelLayout;
    std::string listenersText;
    std::string codecText;
    bool noInternet = false;
    bool relayUnreachable = false;
    bool noWifiAddress = false;
    bool codeUnconfirmed = false;
    std::string errorText;
    bool errorRelayUnreachable = false;
    std::string updateCopy;
    std::string updateText;
    bool allowPromptHint = false;
    std::string allowPromptText;
    bool listenersDropping = false;
    bool firewallSuspected = false;
    bool firewallBlocking = false;
    bool phoneUnreachable = false;
    std::string discoveryText;
    netsvcstatus::Why service = netsvcstatus::Why::none;
    bool discoveryInProgress = false;
    bool codeFailed = false;
    bool bouncePaused = false;
    std::string aacFallbackNote;
    std::string remoteCodecNote;
    std::string remoteOpusNote;
    std::string pcmWifiOnlyNote;
    std::string refusedText;
    std::string refusedShortText;
};

// What the rule reads of the parts that come worded (the banner as shown,
// the notices made elsewhere); the status model keeps those whole.
struct StatusGiven {
    StatusBanner banner;
    std::vector<StatusNotice> extraNotices; // Given, worded
};

// A piece of the detail: a fact's text, or the word "Remote".
struct DetailPiece {
    bool remoteWord = false;
    std::string text;
    bool operator==(const DetailPiece&) const = default;
};

enum class BannerShown { None, AsGiven, WithCheckConnection };

struct StatusPlan {
    StatusDot dot = StatusDot::Neutral;
    StatusTitle title = StatusTitle::Ready;
    std::vector<DetailPiece> detail;      // none empty
    std::vector<DetailPiece> shortDetail; // for narrow space
    std::vector<StatusNotice> notices;    // in the rule's order; own messages still without words
    bool firewallHint = false;            // the button offers "Check connection"
    BannerShown banner = BannerShown::None;
};

[[nodiscard]] StatusPlan planStatus(const StatusFacts& facts, const StatusGiven& worded = {});

// "a:" + announcement id, "i:" + key or "t:" + text.
[[nodiscard]] std::string dismissalKey(NoticeAction action, const std::string& announcementId, const std::string& key,
                                       const std::string& text);

// Most severe first; equal severities keep their order. Works on any notice
// type with a severity of the same numbering.
template <class Notice>
void sortBySeverity(std::vector<Notice>& notices)
{
    std::stable_sort(notices.begin(), notices.end(), [](const Notice& a, const Notice& b) {
        return static_cast<int>(a.severity) > static_cast<int>(b.severity);
    });
}

// After the words: drops the dismissed (exact keys; never a pinned one),
// sorts, and says what leads the line: the first notice's short text (or its
// text when that is empty), unless it is a live stream's Info without an
// action. No lead: nullopt (also with no notices).
[[nodiscard]] std::optional<std::string> arrangeNotices(std::vector<StatusNotice>& notices,
                                                        const std::vector<std::string>& dismissed, StreamState state);

} // namespace sonvale::uirules
