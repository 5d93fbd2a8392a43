// The status model as a table of facts and the area they give (English).
#include "plugin/uitext/StatusModel.h"
#include "plugin/prefs/UiLanguage.h"

#include <gtest/gtest.h>

#include <functional>

namespace sonvale::status {
namespace {

using Why = netsvcstatus::Why;
using uirules::StatusDot;
using uirules::StreamState;

// Keeps the order of the notices, so one comparison with a StringArray checks the texts, their
// number and their order together.
juce::StringArray texts(const Area& a)
{
    juce::StringArray out;
    for (const auto& n : a.notices)
        out.add(n.text);
    return out;
}

// One row of the table: facts changes a default Facts, then check looks at the Area built from it.
// A row therefore names only what differs from the idle state, and a new default in Facts reaches
// every row that doesn't set that field.
struct Case {
    const char* name;
    std::function<void(Facts&)> facts;
    std::function<void(const Area&)> check;
};

TEST(StatusModel, Table)
{
    // build() is given no language, so the tag has to be applied before the first row. The empty
    // tag stands for English, which the expected texts are written in.
    uilanguage::applyTag({});
    const Case cases[] = {
        { "idle with layout", [](Facts& f) { f.channelLayout = "Stereo"; },
          [](const Area& a) {
              EXPECT_EQ(a.title, "Ready");
              EXPECT_EQ(a.dot, StatusDot::Neutral);
              // Each part of the detail brings its own leading separator, so a single part already
              // starts with " | " and an area without parts has an empty detail.
              EXPECT_EQ(a.detail, " | Stereo");
              EXPECT_TRUE(a.notices.empty());
              EXPECT_FALSE(a.leadNotice);
          } },
        { "idle remote", [](Facts& f) { f.channelLayout = "Stereo", f.remote = true; },
          [](const Area& a) { EXPECT_EQ(a.detail, " | Stereo | Remote"); } },
        { "starting", [](Facts& f) { f.state = StreamState::Connecting; }, [](const Area& a) { EXPECT_EQ(a.title, "Starting..."); } },
        { "live remote ignores the Wi-Fi address", [](Facts& f) { f.state = StreamState::Streaming, f.remote = true, f.noWifiAddress = true; },
          [](const Area& a) {
              // The same missing address that turns the next row into a warning has no effect
              // here, because remote is set.
              EXPECT_EQ(a.title, "Live");
              EXPECT_EQ(a.dot, StatusDot::Live);
          } },
        { "live on Wi-Fi without address",
          [](Facts& f) { f.state = StreamState::Streaming, f.noWifiAddress = true; },
          [](const Area& a) {
              // The title and dot change although the state is still Streaming. The dot is only
              // Warning while the notice itself is an Error, so the two severities are separate
              // values and neither can be derived from the other.
              EXPECT_EQ(a.title, "No network connection");
              EXPECT_EQ(a.dot, StatusDot::Warning);
              // ASSERT rather than EXPECT, because reading notices[0] from an empty vector would
              // be undefined. It returns from this lambda only, so the remaining rows still run.
              ASSERT_EQ(a.notices.size(), 1u);
              EXPECT_EQ(a.notices[0].severity, Error);
              EXPECT_TRUE(a.leadNotice);
              // When a notice leads, its short text takes the place of the usual detail parts.
              EXPECT_EQ(a.detail, " | Connect to Wi-Fi or Ethernet");
          } },
        { "live with codec and listeners",
          [](Facts& f) { f.state = StreamState::Streaming, f.codecText = "Opus", f.listenersText = "2 listeners"; },
          [](const Area& a) {
              EXPECT_EQ(a.detail, " | Opus | 2 listeners");
              // The short form leaves out the codec and keeps the listener count: " | Opus | 2
              // listeners" becomes " | 2 listeners".
              EXPECT_EQ(a.shortDetail, " | 2 listeners");
              EXPECT_FALSE(a.leadNotice);
          } },
        { "live info without action does not lead",
          [](Facts& f) { f.state = StreamState::Streaming, f.codecText = "Opus", f.allowPromptHint = true, f.allowPromptText = "Allow it"; },
          [](const Area& a) {
              // An Info notice without an action is still listed, but the detail line stays with
              // the codec. Leading is thus a separate decision from being present.
              EXPECT_FALSE(a.leadNotice);
              EXPECT_EQ(a.detail, " | Opus");
              EXPECT_EQ(texts(a), juce::StringArray({ "Allow it" }));
          } },
        { "a warning leads over the live detail",
          [](Facts& f) {
              f.state = StreamState::Streaming, f.codecText = "Opus", f.allowPromptHint = true, f.allowPromptText = "Allow it";
              // The one fact added to the previous row. It brings a warning with an action, which
              // is enough to push " | Opus" out of the detail.
              f.listenersDropping = true;
          },
          [](const Area& a) {
              EXPECT_TRUE(a.leadNotice);
              EXPECT_EQ(a.detail, " | Listeners keep dropping");
              // The short detail is emptied rather than filled with the notice, so the lead text
              // appears in detail alone.
              EXPECT_EQ(a.shortDetail, "");
              EXPECT_EQ(a.actionLabel(), "Check connection");
          } },
        { "error with text", [](Facts& f) { f.state = StreamState::Error, f.errorText = "port busy", f.remote = true; },
          [](const Area& a) {
              EXPECT_EQ(a.title, "Error");
              EXPECT_EQ(a.dot, StatusDot::Error);
              // The notice carries the full reason while the detail gets a fixed short text. The
              // remote flag is set in this row, yet no " | Remote" part follows.
              EXPECT_EQ(texts(a), juce::StringArray({ "Error: port busy" }));
              EXPECT_EQ(a.detail, " | Couldn't start streaming");
          } },
        { "relay-unreachable error without text adds nothing",
          [](Facts& f) { f.state = StreamState::Error, f.errorRelayUnreachable = true; },
          [](const Area& a) {
              // The relay flag suppresses the notice only because errorText is empty. The next row
              // has no text and no flag, and there a bare "Error: " is expected so that the
              // failure doesn't go unmentioned.
              EXPECT_TRUE(a.notices.empty());
              EXPECT_EQ(a.detail, "");
          } },
        { "error without text still says so", [](Facts& f) { f.state = StreamState::Error; },
          [](const Area& a) { EXPECT_EQ(texts(a), juce::StringArray({ "Error: " })); } },
        { "reconnecting: no internet wins", [](Facts& f) { f.state = StreamState::Reconnecting, f.noInternet = true, f.relayUnreachable = true; },
          [](const Area& a) {
              // Both causes are set, and exactly one notice may come out. Two would mean that the
              // relay rule also ran after the no-internet rule had matched.
              ASSERT_EQ(a.notices.size(), 1u);
              EXPECT_EQ(a.notices[0].shortText, "No internet on this computer");
          } },
        { "reconnecting: relay", [](Facts& f) { f.state = StreamState::Reconnecting, f.relayUnreachable = true; },
          [](const Area& a) { EXPECT_EQ(a.notices.at(0).severity, Error); } },
        { "reconnecting: plain", [](Facts& f) { f.state = StreamState::Reconnecting; },
          [](const Area& a) { EXPECT_EQ(a.detail, " | Listeners may hear a gap"); } },
        { "service classes on Wi-Fi, none on Remote",
          [](Facts& f) { f.state = StreamState::Streaming, f.service = Why::needs_update; },
          [](const Area& a) { EXPECT_EQ(a.notices.at(0).shortText, "Sonvale Connect needs an update"); } },
        { "service ignored on Remote", [](Facts& f) { f.state = StreamState::Streaming, f.remote = true, f.service = Why::not_allowed; },
          [](const Area& a) { EXPECT_TRUE(a.notices.empty()); } },
        { "service off gives nothing", [](Facts& f) { f.state = StreamState::Streaming, f.service = Why::off; },
          [](const Area& a) { EXPECT_TRUE(a.notices.empty()); } },
        { "firewall suspected only: hint", [](Facts& f) { f.state = StreamState::Streaming, f.firewallSuspected = true; },
          [](const Area& a) {
              // A suspicion sets only the hint flag. The button label comes from that flag, since
              // there is no notice to supply one.
              EXPECT_TRUE(a.firewallHint);
              EXPECT_TRUE(a.notices.empty());
              EXPECT_EQ(a.actionLabel(), "Check connection");
          } },
        { "firewall confirmed: notice, no hint",
          [](Facts& f) { f.state = StreamState::Streaming, f.firewallSuspected = true, f.firewallBlocking = true; },
          [](const Area& a) {
              // Confirmation replaces the suspicion even though both facts are set, so the user
              // isn't told the same thing twice.
              EXPECT_FALSE(a.firewallHint);
              EXPECT_EQ(a.notices.at(0).shortText, "Phones can't reach this computer");
          } },
        { "pinned minimum version sorts first and survives dismissal",
          [](Facts& f) {
              f.state = StreamState::Stopped, f.remote = true, f.updateCopy = "Update to 2.0", f.remoteOpusNote = "Opus on Remote";
              // Both texts are dismissed by their "t:" keys, but only the Opus note disappears.
              // The update notice is pinned, and pinned notices ignore the dismissed list.
              f.dismissed.add("t:Update to 2.0");
              f.dismissed.add("t:Opus on Remote");
          },
          [](const Area& a) {
              EXPECT_EQ(texts(a), juce::StringArray({ "Update to 2.0" }));
              EXPECT_TRUE(a.notices[0].pinned);
              EXPECT_EQ(a.notices[0].action, ShowUpdate);
              EXPECT_EQ(a.actionLabel(), "Update");
          } },
        { "update download has its key", [](Facts& f) { f.updateText = "Version 2 is out"; },
          [](const Area& a) {
              // A fixed key makes the dismissal independent of the wording: the next row dismisses
              // "i:d440" and the notice stays away although the text now says Version 3. Changing
              // the key would bring back notices that were dismissed under it.
              EXPECT_EQ(a.notices.at(0).key, "d440");
              EXPECT_EQ(a.notices.at(0).action, OpenDownload);
          } },
        { "dismissed by key stays dismissed when the text changes",
          [](Facts& f) { f.updateText = "Version 3 is out", f.dismissed.add("i:d440"); },
          [](const Area& a) { EXPECT_TRUE(a.notices.empty()); } },
        { "dismissed by text comes back when the text changes",
          [](Facts& f) { f.state = StreamState::Streaming, f.pcmWifiOnlyNote = "PCM is Wi-Fi only!", f.dismissed.add("t:PCM is Wi-Fi only"); },
          [](const Area& a) { EXPECT_EQ(a.notices.size(), 1u); } },
        { "dismissal is case-sensitive",
          [](Facts& f) { f.state = StreamState::Streaming, f.pcmWifiOnlyNote = "Note", f.dismissed.add("t:note"); },
          [](const Area& a) { EXPECT_EQ(a.notices.size(), 1u); } },
        { "announcements dismiss by id and keep their order among equals",
          [](Facts& f) {
              f.extraNotices.push_back({ Warning, "First", ShowAnnouncement, "x1", false, "Read", {}, {} });
              f.extraNotices.push_back({ Warning, "Second", ShowAnnouncement, "x2", false, "Read", {}, {} });
              // A notice with an empty text is dropped. Without that, the expected list would hold
              // a blank entry between "First" and "Third".
              f.extraNotices.push_back({ Warning, "", None, {}, false, {}, {}, {} });
              f.extraNotices.push_back({ Warning, "Third", ShowAnnouncement, "x3", false, "Read", {}, {} });
              // Announcements are dismissed by their id behind "a:", not by their text, so
              // "Second" goes and its neighbours keep their order.
              f.dismissed.add("a:x2");
          },
          [](const Area& a) { EXPECT_EQ(texts(a), juce::StringArray({ "First", "Third" })); } },
        { "equal severities keep the rule order",
          [](Facts& f) {
              f.state = StreamState::Streaming, f.bouncePaused = true, f.codeFailed = true, f.pcmWifiOnlyNote = "PCM";
              f.remoteCodecNote = "Codec";
          },
          [](const Area& a) {
              // The facts are plain fields, so the order in which the row sets them can't matter.
              // The expected order is that of the rules inside build().
              EXPECT_EQ(texts(a), juce::StringArray({ "Offline bounce: stream paused until the bounce ends.",
                                                      "Couldn't get a code for this stream. Stop and start again.",
                                                      "PCM", "Codec" }));
          } },
        { "banner with headline", [](Facts& f) { f.banner = { true, Error, "Blocked", "detail", "" }; },
          [](const Area& a) {
              EXPECT_TRUE(a.banner.present);
              // The row leaves the banner's label empty, and build() fills in this default, which
              // then also becomes the label of the area.
              EXPECT_EQ(a.banner.actionLabel, "Check connection");
              EXPECT_EQ(a.actionLabel(), "Check connection");
          } },
        { "banner without headline is ignored", [](Facts& f) { f.banner = { true, Error, "", "detail", "Go" }; },
          [](const Area& a) {
              // The headline decides whether there is a banner at all. Detail text and the label
              // "Go" are given here, and both are discarded along with it.
              EXPECT_FALSE(a.banner.present);
              EXPECT_EQ(a.actionLabel(), "");
          } },
        { "allow prompt not shown in error",
          [](Facts& f) { f.state = StreamState::Error, f.allowPromptHint = true, f.allowPromptText = "Allow it"; },
          [](const Area& a) { EXPECT_EQ(a.notices.size(), 1u); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Facts for each row keeps dismissals and extra notices from leaking into the next
        // one.
        Facts f;
        c.facts(f);
        const auto a = build(f);
        c.check(a);
        // Building twice from the same facts would expose state kept between calls or a change
        // made to the input.
        EXPECT_EQ(build(f), a); // pure
    }
}

// Grows one Area by hand, so each step relies on the ones before it. The order of precedence shown
// is banner, then the action of the leading notice, then the firewall hint, and an empty label if
// none applies.
TEST(StatusModel, ActionLabelRules)
{
    Area a;
    EXPECT_EQ(a.actionLabel(), "");
    a.leadNotice = true;
    // The notice leads but has None as its action, so it offers no label, and the hint set next
    // can still supply one.
    a.notices.push_back({ Warning, "text", None, {}, false, {}, {}, {} });
    EXPECT_EQ(a.actionLabel(), "");
    a.firewallHint = true;
    EXPECT_EQ(a.actionLabel(), "Check connection");
    a.notices[0].action = CheckConnection;
    EXPECT_EQ(a.actionLabel(), ""); // has an action but no label
    a.notices[0].actionLabel = "Fix";
    EXPECT_EQ(a.actionLabel(), "Fix");
    // The notice still leads with "Fix" at this point, so the result shows that the banner wins
    // over it.
    a.banner = { true, Warning, "h", "", "Banner action" };
    EXPECT_EQ(a.actionLabel(), "Banner action");
}

TEST(StatusModel, DismissalKeysAndSort)
{
    // All three notices share the text "t". The announcement id wins over the key "k", the key
    // wins over the text, and the text is used only when both are empty. The prefixes keep an id,
    // a key and a text with the same characters apart.
    EXPECT_EQ(dismissalKey({ Info, "t", ShowAnnouncement, "id7", false, {}, {}, "k" }), "a:id7");
    EXPECT_EQ(dismissalKey({ Info, "t", None, {}, false, {}, {}, "k" }), "i:k");
    EXPECT_EQ(dismissalKey({ Info, "t", None, {}, false, {}, {}, {} }), "t:t");
    const auto notice = [](Severity severity, const char* text) { Notice n; n.severity = severity; n.text = text; return n; };
    // The letters record the input order. Errors b and e come first, then warning d, then infos a
    // and c, so each pair must keep its order and an unstable sort could fail here.
    std::vector<Notice> v { notice(Info, "a"), notice(Error, "b"), notice(Info, "c"), notice(Warning, "d"), notice(Error, "e") };
    sortBySeverity(v);
    juce::StringArray order;
    for (const auto& n : v)
        order.add(n.text);
    EXPECT_EQ(order, juce::StringArray({ "b", "e", "d", "a", "c" }));
}

} // namespace
} // namespace sonvale::status
