#pragma once
// The status model: one snapshot of facts about the stream in, what the
// status line and the notices list show out. Pure: the same facts always give
// the same area. What shows is decided by uirules::planStatus; texts of the
// facts arrive translated, and the model words the rule's own messages.
// Thread: any (the view calls it on the message thread).
#include "plugin/netsvc/NetSvcStatus.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace sonvale::status {

enum Severity : int { Info = 0, Warning = 1, Error = 2 };

enum Action : int { None = 0, CheckConnection = 3, ShowAnnouncement = 4, ShowUpdate = 6, OpenDownload = 7 };

struct Notice {
    Severity severity = Info;
    juce::String text;           // the full sentence of the notices list
    Action action = None;
    juce::String announcementId; // for ShowAnnouncement
    bool pinned = false;         // never dismissed or filtered
    juce::String actionLabel;    // empty: no visible label
    juce::String shortText;      // for the one-line area; empty: text
    juce::String key;            // dismissal key; empty: by text

    bool operator==(const Notice&) const = default;
};

struct Banner {
    bool present = false;
    Severity severity = Warning;
    juce::String headline;
    juce::String detail;
    juce::String actionLabel;

    bool operator==(const Banner&) const = default;
};

struct Facts {
    int state = 0; // 0 idle, 1 starting, 2 live, 3 reconnecting, 4 error
    juce::StringArray dismissed;
    juce::String channelLayout;
    bool remote = false;
    juce::String listenersText;
    juce::String codecText;
    bool noInternet = false;
    bool relayUnreachable = false;
    bool noWifiAddress = false;
    bool codeUnconfirmed = false;
    juce::String errorText;
    bool errorRelayUnreachable = false;
    juce::String updateCopy;
    juce::String updateText;
    Banner banner;
    bool allowPromptHint = false;
    juce::String allowPromptText;
    bool listenersDropping = false;
    bool firewallSuspected = false;
    bool firewallBlocking = false;
    bool phoneUnreachable = false;
    juce::String discoveryText;
    netsvcstatus::Why service = netsvcstatus::Why::none;
    bool discoveryInProgress = false;
    bool codeFailed = false;
    bool bouncePaused = false;
    juce::String aacFallbackNote;
    juce::String remoteCodecNote;
    juce::String remoteOpusNote;
    juce::String pcmWifiOnlyNote;
    juce::String refusedText;
    juce::String refusedShortText;
    std::vector<Notice> extraNotices;
};

struct Area {
    int dot = 0; // 0 neutral, 1 live, 2 warning, 3 error
    juce::String title;
    juce::String detail;      // every piece starts with " | "
    juce::String shortDetail; // for narrow space; empty: none
    std::vector<Notice> notices;
    Banner banner;
    bool firewallHint = false; // the button offers "Check connection"
    bool leadNotice = false;   // the first notice leads the line

    [[nodiscard]] juce::String actionLabel() const;
    bool operator==(const Area&) const = default;
};

[[nodiscard]] Area build(const Facts& facts);
void sortBySeverity(std::vector<Notice>& notices);
// "a:" + announcement id, "i:" + key or "t:" + text.
[[nodiscard]] juce::String dismissalKey(const Notice& notice);

} // namespace sonvale::status
