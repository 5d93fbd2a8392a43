#pragma once
// The status model: one snapshot of facts about the stream in, what the
// status line and the notices list show out. Pure: the same facts always give
// the same area. What shows is decided by uirules::planStatus; texts of the
// facts arrive translated, and the model words the rule's own messages.
// Thread: any (the view calls it on the message thread).
#include "plugin/netsvc/NetSvcStatus.h"
#include "plugin/uirules/StatusRules.h"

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

// The status rule's facts (texts in UTF-8, arriving translated), one record
// with what only the words need: `banner` and `extraNotices` come worded (the
// banner as shown, announcements), and build() gives the rule what it reads
// of them.
struct Facts : uirules::StatusFacts {
    Banner banner;
    std::vector<Notice> extraNotices;
    juce::StringArray dismissed;
};

struct Area {
    uirules::StatusDot dot = uirules::StatusDot::Neutral;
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
