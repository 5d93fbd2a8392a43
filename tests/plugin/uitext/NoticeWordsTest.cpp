// Texts the status line gets from outside facts: announcement notices and
// the words for listeners the relay turned away.
#include "plugin/uitext/AnnouncementNotices.h"
#include "plugin/uitext/RefusedWords.h"
#include "tests/plugin/uirules/NoticeFixtures.h"

#include <gtest/gtest.h>

namespace sonvale {
namespace {

using noticefixtures::item;
using noticefixtures::summary;

TEST(AnnouncementNotices, CriticalPinnedImportantNotInfoNone)
{
    // The second argument of item is the level. Level 2 comes out as a pinned Error, level 1 as an
    // unpinned Warning, and level 0 sits between them in the input so that its absence shows in
    // the result.
    const auto notices = announce::statusNotices(
        { item("crit", 2, "Relay maintenance tonight"), item("info", 0, "New tutorial"),
          item("imp", 1, "Caf\xc3\xa9 update") });
    // Whole notices are compared, so the trailing empty fields count too. The accented title goes
    // through fromUTF8 because juce::String's plain char constructor is meant for ASCII only.
    const std::vector<status::Notice> expected {
        { status::Error, "Relay maintenance tonight", status::ShowAnnouncement, "crit", true, "Details", {}, {} },
        { status::Warning, juce::String::fromUTF8("Caf\xc3\xa9 update"), status::ShowAnnouncement, "imp", false,
          "Details", {}, {} },
    };
    EXPECT_EQ(notices, expected);
    EXPECT_TRUE(announce::statusNotices({ item("info", 0, "Only info") }).empty());
}

// Each row gives summary a reason, a limit and a count, and the last row also a false for
// presence. Body and headline are both empty when there is nothing to tell.
TEST(RefusedWords, ByReasonLimitAndAge)
{
    struct Case {
        const char* name;
        listenerrefused::Summary summary;
        // Zero counts as a fresh refusal and -1 as none so far. For reason 3 the words last up to
        // and including 60000 ms and are gone at 60001.
        long long ageMs;
        const char* body;
        const char* headline;
    };
    // The limit is worded only for reason 0 and only when positive: 25 gives "(25 listeners)",
    // while 0 and -5 give the sentence without a number. The 10 in the network row and the 9 in
    // the "other" row appear nowhere.
    const Case cases[] = {
        { "full with limit", summary(0, 25, 3), 10,
          "Listeners can't join right now: this stream is full (25 listeners). New listeners can join when someone "
          "leaves. Turned away: 3.",
          "Stream full (25 listeners)" },
        { "full without limit", summary(0, 0, 4), 0,
          "Listeners can't join right now: this stream is full. New listeners can join when someone leaves. Turned "
          "away: 4.",
          "Stream full" },
        { "full, negative limit", summary(0, -5, 1), 0,
          "Listeners can't join right now: this stream is full. New listeners can join when someone leaves. Turned "
          "away: 1.",
          "Stream full" },
        { "network full", summary(2, 10, 7), 500,
          "One shared network (such as a school, office or mobile carrier) has used all its places on this stream. "
          "Listeners there can join from another connection. Listeners on other networks can still join. Turned "
          "away: 7.",
          "Shared network full" },
        { "rate limited at 60 s", summary(3, 0, 12), 60000,
          "Too many join tries or wrong codes came from one listener's network, so joins from there are paused, even "
          "with the right code. They can try again in a few minutes. Turned away: 12.",
          "Too many tries from one network" },
        { "other", summary(7, 9, 2147483647), 1, "Listeners turned away from this stream: 2147483647.",
          "Turned away: 2147483647" },
        { "rate limited past 60 s", summary(3, 0, 12), 60001, "", "" },
        { "no refusal yet", summary(3, 0, 12), -1, "", "" },
        { "relay busy", summary(4, 0, 1), 0, "", "" },
        { "pin failed", summary(6, 0, 1), 0, "", "" },
        { "unknown reason", summary(1, 0, 1), 0, "", "" },
        { "not present", summary(0, 25, 3, false), 0, "", "" },
    };
    for (const auto& c : cases) {
        // EXPECT failures don't end the loop, so the row name is what tells which case failed.
        SCOPED_TRACE(c.name);
        const auto words = listenerrefused::wordsFor(c.summary, c.ageMs);
        EXPECT_EQ(words.body, juce::String(c.body));
        EXPECT_EQ(words.headline, juce::String(c.headline));
    }
}

} // namespace
} // namespace sonvale
