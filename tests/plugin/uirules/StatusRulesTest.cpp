// The status area's rule as tables: which dot, title, detail pieces and
// notices a snapshot of facts gives, and how the worded notices are
// dismissed, sorted and led. Messages are named, so no words are needed.
#include "plugin/uirules/StatusRules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::uirules {
namespace {

using M = NoticeMessage;
using S = Severity;
using A = NoticeAction;
using Why = netsvcstatus::Why;

// The part of a notice that the rule itself decides. Text, key and argument are left out, so the
// big table can be written without them; ArgumentsKeysAndHints checks those.
struct Shown {
    M message;
    S severity;
    A action;
    bool operator==(const Shown&) const = default;
};

// Lets a failed comparison print numbers in place of raw bytes; gtest finds it because it is in
// the same namespace as Shown.
std::ostream& operator<<(std::ostream& os, const Shown& s)
{
    return os << "{" << static_cast<int>(s.message) << "," << static_cast<int>(s.severity) << ","
              << static_cast<int>(s.action) << "}";
}

// Keeps the plan's order, so comparing the result also checks the sequence of the notices.
std::vector<Shown> shown(const StatusPlan& plan)
{
    std::vector<Shown> out;
    for (const auto& n : plan.notices)
        out.push_back({ n.message, n.severity, n.action });
    return out;
}

std::vector<std::string> words(const std::vector<DetailPiece>& pieces)
{
    std::vector<std::string> out;
    // A piece for the mode carries a flag and not a word, so it gets a marker that can't be
    // mistaken for a codec or a layout.
    for (const auto& p : pieces)
        out.push_back(p.remoteWord ? "<Remote>" : p.text);
    return out;
}

// Builds a notice that already has its words, as announcements and the input of arrangeNotices do.
// The key, id, short text and pinned flag keep their defaults unless a test sets them.
StatusNotice givenNotice(S severity, std::string text, A action = A::None)
{
    StatusNotice n;
    n.severity = severity;
    n.text = std::move(text);
    n.action = action;
    return n;
}

TEST(StatusRules, WhatEachStateShows)
{
    struct Case {
        const char* name;
        // Edits default facts, which describe an idle stream on Wi-Fi, so each row lists only what
        // differs.
        std::function<void(StatusFacts&)> facts;
        StatusDot dot;
        StatusTitle title;
        std::vector<std::string> detail;
        std::vector<Shown> notices;
        // The default lets rows without announcements leave it out; only the idle Remote row fills
        // it.
        StatusGiven given = {};
    };
    constexpr auto check = A::CheckConnection;
    // Each row gives the full expected plan, so an empty list is a statement too: no detail while
    // starting, and no notices for facts that belong to another state. The notices are in the
    // order planStatus adds them, not by severity; sorting is left to arrangeNotices.
    const Case cases[] = {
        { "idle", [](StatusFacts& f) { f.channelLayout = "Stereo"; }, StatusDot::Neutral, StatusTitle::Ready, { "Stereo" }, {} },
        { "idle remote, no layout", [](StatusFacts& f) { f.remote = true; }, StatusDot::Neutral, StatusTitle::Ready,
          { "<Remote>" }, {} },
        { "an unknown state reads as idle without the idle notices",
          [](StatusFacts& f) {
              // A value with no row of its own still gets a dot, a title and the layout. The
              // update and fallback texts are set to show that their idle notices stay away.
              f.state = static_cast<StreamState>(5), f.channelLayout = "Mono", f.updateText = "v2", f.aacFallbackNote = "AAC";
          },
          StatusDot::Neutral, StatusTitle::Ready, { "Mono" }, {} },
        { "starting keeps no detail", [](StatusFacts& f) { f.state = StreamState::Connecting, f.channelLayout = "Stereo"; },
          StatusDot::Neutral, StatusTitle::Starting, {}, {} },
        { "live: codec, then listeners",
          [](StatusFacts& f) { f.state = StreamState::Streaming, f.codecText = "Opus", f.listenersText = "2 listeners"; },
          StatusDot::Live, StatusTitle::Live, { "Opus", "2 listeners" }, {} },
        { "live on Wi-Fi without an address",
          [](StatusFacts& f) { f.state = StreamState::Streaming, f.noWifiAddress = true, f.codecText = "Opus"; },
          StatusDot::Warning, StatusTitle::NoNetworkConnection, {}, { { M::NoWifiAddress, S::Error, check } } },
        { "live on Remote: the Wi-Fi-only notices stay away",
          [](StatusFacts& f) {
              // Three Wi-Fi matters are set beside one Remote matter, and only CodeUnconfirmed
              // comes out. The missing address also no longer changes the dot or the title, as it
              // does in the row above.
              f.state = StreamState::Streaming, f.remote = true, f.noWifiAddress = true, f.phoneUnreachable = true;
              f.service = Why::not_allowed, f.codeUnconfirmed = true;
          },
          StatusDot::Live, StatusTitle::Live, {}, { { M::CodeUnconfirmed, S::Warning, check } } },
        { "live: every notice in the rule's order",
          [](StatusFacts& f) {
              // All the facts are set together, so the expected list fixes the order of the
              // notices. A new live notice needs its place in it.
              f.state = StreamState::Streaming, f.bouncePaused = true, f.codeFailed = true, f.listenersDropping = true;
              f.pcmWifiOnlyNote = "PCM", f.refusedText = "Refused", f.discoveryText = "Discovery";
              f.service = Why::needs_update, f.remoteCodecNote = "Codec", f.phoneUnreachable = true;
              // Suspected and blocking together give the single FirewallBlocking notice; suspicion
              // without blocking is a separate hint, checked in ArgumentsKeysAndHints.
              f.firewallSuspected = f.firewallBlocking = true, f.allowPromptHint = true, f.allowPromptText = "Allow";
              f.aacFallbackNote = "AAC";
          },
          StatusDot::Live, StatusTitle::Live, {},
          { { M::BouncePaused, S::Warning, A::None }, { M::CodeFailed, S::Warning, A::None },
            { M::ListenersDropping, S::Warning, check }, { M::Given, S::Warning, A::None },
            { M::Given, S::Warning, A::None }, { M::Given, S::Warning, A::None },
            { M::ServiceNeedsUpdate, S::Warning, check }, { M::Given, S::Info, A::None },
            { M::PhoneUnreachable, S::Warning, check }, { M::FirewallBlocking, S::Warning, check },
            { M::Given, S::Info, A::None }, { M::Given, S::Info, A::None } } },
        { "live: discovery in progress is Info",
          [](StatusFacts& f) { f.state = StreamState::Streaming, f.discoveryText = "Publishing", f.discoveryInProgress = true; },
          StatusDot::Live, StatusTitle::Live, {}, { { M::Given, S::Info, A::None } } },
        { "reconnecting: no internet wins over the relay",
          [](StatusFacts& f) { f.state = StreamState::Reconnecting, f.noInternet = f.relayUnreachable = true; },
          StatusDot::Warning, StatusTitle::Reconnecting, {}, { { M::NoInternet, S::Warning, check } } },
        { "reconnecting: relay", [](StatusFacts& f) { f.state = StreamState::Reconnecting, f.relayUnreachable = true; },
          StatusDot::Warning, StatusTitle::Reconnecting, {}, { { M::RelayUnreachable, S::Error, check } } },
        { "reconnecting: a gap", [](StatusFacts& f) { f.state = StreamState::Reconnecting; }, StatusDot::Warning,
          StatusTitle::Reconnecting, {}, { { M::ReconnectGap, S::Warning, A::None } } },
        { "error on Remote, no allow prompt",
          [](StatusFacts& f) {
              // The allow prompt is set to show that the error state suppresses it. The mode still
              // appears in the detail.
              f.state = StreamState::Error, f.remote = true, f.errorText = "busy", f.allowPromptHint = true;
              f.allowPromptText = "Allow";
          },
          StatusDot::Error, StatusTitle::Error, { "<Remote>" }, { { M::StartError, S::Error, A::None } } },
        { "error without text still says so", [](StatusFacts& f) { f.state = StreamState::Error; }, StatusDot::Error,
          StatusTitle::Error, {}, { { M::StartError, S::Error, A::None } } },
        { "relay error carries its sentence",
          [](StatusFacts& f) { f.state = StreamState::Error, f.errorRelayUnreachable = true, f.errorText = "No relay"; },
          StatusDot::Error, StatusTitle::Error, {}, { { M::RelayError, S::Error, check } } },
        { "relay error without a sentence shows none",
          [](StatusFacts& f) { f.state = StreamState::Error, f.errorRelayUnreachable = true; }, StatusDot::Error,
          StatusTitle::Error, {}, {} },
        { "idle: Remote's Opus, update copy, download and announcements last",
          [](StatusFacts& f) {
              // The Error of UpdateRequired comes third here, after two Infos, because the plan
              // does not sort. Of the two given notices only "News" arrives: one with an empty
              // text is dropped.
              f.remote = true, f.remoteOpusNote = "Opus", f.updateCopy = "Update to 2", f.updateText = "v2";
              f.aacFallbackNote = "AAC";
          },
          StatusDot::Neutral, StatusTitle::Ready, { "<Remote>" },
          { { M::Given, S::Info, A::None }, { M::Given, S::Info, A::None },
            { M::UpdateRequired, S::Error, A::ShowUpdate }, { M::UpdateReady, S::Info, A::OpenDownload },
            { M::Given, S::Warning, A::ShowAnnouncement } },
          { {}, { givenNotice(S::Warning, "News", A::ShowAnnouncement), givenNotice(S::Info, "") } } },
        { "update copy only on Remote, download only when idle",
          [](StatusFacts& f) { f.state = StreamState::Streaming, f.updateCopy = "Update to 2", f.updateText = "v2"; },
          StatusDot::Live, StatusTitle::Live, {}, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Facts are built anew for each row, so nothing set by an earlier row is left over.
        StatusFacts f;
        c.facts(f);
        const auto plan = planStatus(f, c.given);
        EXPECT_EQ(plan.dot, c.dot);
        EXPECT_EQ(plan.title, c.title);
        EXPECT_EQ(words(plan.detail), c.detail);
        EXPECT_EQ(shown(plan), c.notices);
    }
}

TEST(StatusRules, ArgumentsKeysAndHints)
{
    StatusFacts f;
    f.remote = true, f.updateCopy = "Update to 2", f.updateText = "v2";
    auto plan = planStatus(f);
    ASSERT_EQ(plan.notices.size(), 2u);
    EXPECT_EQ(plan.notices[0].argument, "Update to 2");
    // Pinned means that arrangeNotices keeps it even when its dismissal key is on the list.
    EXPECT_TRUE(plan.notices[0].pinned);
    EXPECT_EQ(plan.notices[1].argument, "v2");
    EXPECT_EQ(plan.notices[1].key, "d440"); // dismissed by key, whatever the version says
    EXPECT_TRUE(plan.notices[1].text.empty()); // the words come later

    // The reset drops the Remote flag and the update texts, which would otherwise reach the next
    // plan.
    f = {};
    f.state = StreamState::Streaming, f.refusedText = "Three were refused", f.refusedShortText = "Refused";
    f.listenersText = "1 listener", f.codecText = "AAC";
    plan = planStatus(f);
    ASSERT_EQ(plan.notices.size(), 1u);
    EXPECT_EQ(plan.notices[0].text, "Three were refused");
    EXPECT_EQ(plan.notices[0].shortText, "Refused");
    // The short detail leaves out the codec and keeps the listeners, although both are set.
    EXPECT_EQ(words(plan.shortDetail), std::vector<std::string>{ "1 listener" });

    for (const bool blocking : { false, true }) {
        f = {};
        f.state = StreamState::Streaming, f.firewallSuspected = true, f.firewallBlocking = blocking;
        // The hint and the notice exclude each other: a block that is certain gives no hint, and a
        // mere suspicion does.
        EXPECT_EQ(planStatus(f).firewallHint, !blocking);
        f.state = StreamState::Stopped;
        EXPECT_FALSE(planStatus(f).firewallHint); // a live stream's matter
    }
}

TEST(StatusRules, BannerChoice)
{
    struct Case {
        StatusBanner banner;
        BannerShown shown;
    };
    // The flags are whether a banner is present, has a headline and has an action label. The first
    // two must both hold for anything to be shown; the third only decides whether the banner stays
    // as given or gets the check action.
    const Case cases[] = {
        { { false, true, true }, BannerShown::None },
        { { true, false, true }, BannerShown::None }, // no headline: ignored
        { { true, true, true }, BannerShown::AsGiven },
        { { true, true, false }, BannerShown::WithCheckConnection },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(planStatus(StatusFacts{}, StatusGiven{ c.banner, {} }).banner, c.shown) << c.banner.present << c.banner.hasHeadline << c.banner.hasActionLabel;
    }
}

TEST(StatusRules, DismissalKeys)
{
    // An announcement always goes by its id, even an empty one, and ignores key and text. Anything
    // else goes by its key, and by its text only when the key is empty. The prefixes keep the
    // three kinds apart, so a text "k" can't match a key "k". Changing this format would make keys
    // already on a list stop matching.
    EXPECT_EQ(dismissalKey(A::ShowAnnouncement, "id7", "k", "t"), "a:id7");
    EXPECT_EQ(dismissalKey(A::ShowAnnouncement, "", "", "t"), "a:");
    EXPECT_EQ(dismissalKey(A::None, "id7", "k", "t"), "i:k");
    EXPECT_EQ(dismissalKey(A::OpenDownload, "", "", "t"), "t:t");
}

TEST(StatusRules, ArrangeDropsSortsAndLeads)
{
    // Takes the notice by value, changes the copy and returns it, so a row can set one extra field
    // inside its initializer.
    const auto with = [](StatusNotice n, auto&& change) { change(n); return n; };
    struct Case {
        const char* name;
        std::vector<StatusNotice> notices;
        std::vector<std::string> dismissed;
        StreamState state;
        std::vector<std::string> order;
        std::optional<std::string> lead;
    };
    // Dismissed notices go first, then the rest are sorted by severity with equals kept in order:
    // a, c are Info, d is Warning, b, e are Error, giving b, e, d, a, c. The lead comes from the
    // first one left, its short text if it has one. A live Info leads only with an action, and an
    // idle one leads anyway. Texts match whole and by case, so "t:note" removes "note" but neither
    // "Note" nor "Note!".
    const Case cases[] = {
        { "nothing leads nothing", {}, { "t:x" }, StreamState::Stopped, {}, std::nullopt },
        { "most severe first, equals in order",
          { givenNotice(S::Info, "a"), givenNotice(S::Error, "b"), givenNotice(S::Info, "c"), givenNotice(S::Warning, "d"),
            givenNotice(S::Error, "e") },
          {}, StreamState::Stopped, { "b", "e", "d", "a", "c" }, "b" },
        { "the short text leads when there is one",
          { with(givenNotice(S::Warning, "long"), [](auto& n) { n.shortText = "short"; }) }, {}, StreamState::Streaming,
          { "long" }, "short" },
        { "a live Info without action does not lead", { givenNotice(S::Info, "hint") }, {}, StreamState::Streaming, { "hint" },
          std::nullopt },
        { "a live Info with an action leads", { givenNotice(S::Info, "news", A::ShowAnnouncement) }, {},
          StreamState::Streaming, { "news" }, "news" },
        { "an idle Info leads", { givenNotice(S::Info, "hint") }, {}, StreamState::Stopped, { "hint" }, "hint" },
        { "dismissed by text, exactly",
          { givenNotice(S::Warning, "Note"), givenNotice(S::Warning, "note"), givenNotice(S::Warning, "Note!") },
          { "t:note" }, StreamState::Stopped, { "Note", "Note!" }, "Note" },
        { "by key and by announcement id; pinned stays",
          { with(givenNotice(S::Info, "v3"), [](auto& n) { n.key = "d440"; }),
            with(givenNotice(S::Warning, "x", A::ShowAnnouncement), [](auto& n) { n.announcementId = "x2"; }),
            with(givenNotice(S::Error, "pinned"), [](auto& n) { n.pinned = true; }) },
          { "i:d440", "a:x2", "t:pinned" }, StreamState::Stopped, { "pinned" }, "pinned" },
        { "all dismissed: no lead", { givenNotice(S::Error, "gone") }, { "t:gone" }, StreamState::Stopped, {},
          std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // arrangeNotices works on the list it is given, removing and reordering in place, and the
        // table is const, so it gets a copy.
        auto notices = c.notices;
        const auto lead = arrangeNotices(notices, c.dismissed, c.state);
        std::vector<std::string> order;
        for (const auto& n : notices)
            order.push_back(n.text);
        EXPECT_EQ(order, c.order);
        // An optional keeps "nothing leads" apart from a lead with an empty text.
        EXPECT_EQ(lead, c.lead);
    }
}

} // namespace
} // namespace sonvale::uirules
