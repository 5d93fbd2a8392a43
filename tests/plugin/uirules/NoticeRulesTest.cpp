// Which words the status line has for outside facts, as tables: listeners the
// relay turned away, the relay's minimum version, announcements.
#include "plugin/uirules/AnnouncementRules.h"
#include "plugin/uirules/RefusedListeners.h"
#include "plugin/uirules/UpdateNeed.h"
#include "tests/plugin/uirules/NoticeFixtures.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace sonvale::uirules {
namespace {

using noticefixtures::item;
using noticefixtures::summary;

// Pins both halves of the rule: the reason, with the limit for reason 0, picks the message, and
// the age decides whether there are any words at all. An empty RefusedWords is the answer for a
// summary that is not present, for a negative age, for an age above 60000 ms and for reasons
// without a message.
TEST(RefusedListenersRule, ByReasonLimitAndAge)
{
    using M = RefusedMessage;
    struct Case {
        const char* name;
        listenerrefused::Summary summary;
        long long ageMs;
        RefusedWords want;
    };
    // Reason 0 splits on the limit: 25 gives StreamFullAtLimit, while 0 and -5 give StreamFull.
    // The limit is passed through unchanged even then, so -5 comes back as -5. Reasons 2, 3 and 7
    // have messages of their own; 1, 4, 5, 6, 8 and -1 have none. The ages 60000 and 60001 mark
    // the edge of the window, and LLONG_MIN and LLONG_MAX must fall outside it.
    const Case cases[] = {
        { "full with limit", summary(0, 25, 3), 10, { M::StreamFullAtLimit, 3, 25 } },
        { "full, limit 1", summary(0, 1, 1), 0, { M::StreamFullAtLimit, 1, 1 } },
        { "full without limit", summary(0, 0, 4), 0, { M::StreamFull, 4, 0 } },
        { "full, negative limit", summary(0, -5, 1), 0, { M::StreamFull, 1, -5 } },
        { "network full", summary(2, 10, 7), 500, { M::SharedNetworkFull, 7, 10 } },
        { "rate limited at 60 s", summary(3, 0, 12), 60000, { M::TooManyTries, 12, 0 } },
        { "other, saturated total", summary(7, 9, INT_MAX), 1, { M::TurnedAway, INT_MAX, 9 } },
        { "rate limited past 60 s", summary(3, 0, 12), 60001, {} },
        { "no refusal yet", summary(3, 0, 12), -1, {} },
        { "far in the past", summary(0, 5, 1), LLONG_MAX, {} },
        { "most negative age", summary(0, 5, 1), LLONG_MIN, {} },
        { "relay busy", summary(4, 0, 1), 0, {} },
        { "pin failed", summary(6, 0, 1), 0, {} },
        { "unknown reasons", summary(1, 0, 1), 0, {} },
        { "reason 5", summary(5, 0, 1), 0, {} },
        { "out of range reason", summary(8, 0, 1), 0, {} },
        { "negative reason", summary(-1, 0, 1), 0, {} },
        { "not present", summary(0, 25, 3, false), 0, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = refusedWords(c.summary, c.ageMs);
        // The message is compared first as an int so that a failure prints its number; the
        // whole-struct comparison after it also covers the total and the limit.
        EXPECT_EQ(static_cast<int>(got.message), static_cast<int>(c.want.message));
        EXPECT_EQ(got, c.want);
    }
}

TEST(UpdateNeedRule, ByVersionsCutoffAndClock)
{
    using M = UpdateMessage;
    // The clock is a fixed argument, so the rows can sit exactly one second on either side of the
    // cutoff without depending on the time of the run.
    const long long now = 1'700'000'000;
    struct Case {
        const char* required;
        long long cutoff;
        const char* running;
        M message;
    };
    const Case cases[] = {
        { "", 0, "1.0.22", M::None },
        { "", now + 100, "1.0.22", M::None }, // a cutoff alone asks nothing
        { "1.0.22", 0, "1.0.22", M::None },
        { "1.0.22", 0, "1.0.22.0", M::None }, // a missing part counts as 0
        { "1.0.22", now + 1, "1.0.22.1", M::None },
        { "1.0.21.9", 0, "1.0.22", M::None },
        { "latest", 0, "1.0.22", M::None },
        { "1.0.1234567", 0, "1.0.22", M::None }, // seven digits: unreadable
        { "1.0.23", 0, "1.0.1234567", M::None },
        { "1.0.23", 0, "", M::None },
        { "1.0.23", 0, "1.0.22", M::TooOld },
        { "01.0.23", 0, "1.0.22", M::TooOld },
        { "1.1", 0, "1.0.22", M::TooOld },
        { "2", 0, "1.0.22", M::TooOld },
        { "1.0.23", -5, "1.0.22", M::TooOld },
        { "1.0.23", now - 1, "1.0.22", M::TooOld },
        { "1.0.23", now, "1.0.22", M::TooOld }, // the cutoff's second has come
        { "1.0.23", now + 1, "1.0.22", M::BeforeCutoff },
    };
    for (const auto& c : cases) {
        // Many rows share the same two versions and differ only in the cutoff, so the trace has to
        // name all three.
        SCOPED_TRACE(std::string(c.required) + " cutoff " + std::to_string(c.cutoff) + " vs " + c.running);
        const auto got = updateNeed({ c.required, c.cutoff }, c.running, now);
        EXPECT_EQ(static_cast<int>(got.message), static_cast<int>(c.message));
        EXPECT_EQ(got.needed(), c.message != M::None);
        EXPECT_EQ(got.deadline(), c.message == M::BeforeCutoff);
        // The arguments of the words: the running version, and the date only before the cutoff.
        const UpdateNeed want = c.message == M::None ? UpdateNeed {}
            : UpdateNeed { c.message, c.running, c.message == M::BeforeCutoff ? c.cutoff : 0 };
        EXPECT_EQ(got, want);
    }
}

// Severity 1 becomes an unpinned Warning and 2 a pinned Error; 0, -1 and 3 give no notice.
TEST(AnnouncementRule, ImportantAndCriticalGiveNoticesInListOrder)
{
    using L = Severity;
    struct Case {
        const char* name;
        std::vector<announce::Item> items;
        std::vector<AnnouncementNotice> want;
    };
    // The expected lists keep the order of the items, and the id travels with each notice, which
    // is what keeps two items titled "Same" apart. In the UTF-8 title the space after \xa9 ends
    // the hex escape; a following hex digit would be read as part of it.
    const Case cases[] = {
        { "none", {}, {} },
        { "info only", { item("info", 0, "New tutorial") }, {} },
        { "critical pinned, important not, info none",
          { item("crit", 2, "Relay maintenance tonight"), item("info", 0, "New tutorial"),
            item("imp", 1, "Caf\xc3\xa9 update") },
          { { L::Error, true, "Relay maintenance tonight", "crit" }, { L::Warning, false, "Caf\xc3\xa9 update", "imp" } } },
        { "order kept, not sorted by severity",
          { item("a", 1, "First"), item("b", 2, "Second"), item("c", 1, "Third") },
          { { L::Warning, false, "First", "a" }, { L::Error, true, "Second", "b" }, { L::Warning, false, "Third", "c" } } },
        { "unknown severities give none",
          { item("neg", -1, "Negative"), item("three", 3, "Three"), item("imp", 1, "Kept") },
          { { L::Warning, false, "Kept", "imp" } } },
        { "same title, two ids", { item("x", 2, "Same"), item("y", 2, "Same") },
          { { L::Error, true, "Same", "x" }, { L::Error, true, "Same", "y" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(announcementNotices(c.items), c.want);
    }
}

} // namespace
} // namespace sonvale::uirules
