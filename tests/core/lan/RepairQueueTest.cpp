// Pacing of frame repair with an injected clock: the repair rate, the 250 ms
// throttle, the 6000-frame limit, the token bucket and the order of a pass.
#include "core/lan/RepairQueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sonvale::server {
namespace {

constexpr std::int64_t kMs = 1000000;

TEST(RepairRate, HalfTheStreamRateWithAFloor)
{
    struct Case {
        const char* codec;
        int rate, channels, kbps;
        double expected;
    } cases[] = {
        {"pcm", 48000, 2, 0, 192000.0},     // 48000 x 2 x 4 / 2
        {"PCM", 44100, 1, 0, 88200.0},
        {"opus_128", 48000, 2, 128, 32768.0}, // 8000 B/s halved is below the floor
        {"aac_320", 48000, 2, 320, 32768.0},
        {"opus_64", 48000, 2, 0, 32768.0},  // no bit rate: 256 kbit/s assumed, still the floor
        {"pcm", 192000, 12, 0, 4608000.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(repairBytesPerSecond(c.codec, c.rate, c.channels, c.kbps), c.expected) << c.codec;
}

TEST(RepairQueue, ThrottleAndPendingLimit)
{
    RepairQueue q;
    const std::int64_t t0 = 5000 * kMs;
    struct Step {
        std::int64_t at;
        std::uint64_t frames;
        bool accepted;
        std::uint64_t pending;
    } steps[] = {
        {t0, 3000, true, 3000},
        {t0 + 249 * kMs, 1, false, 3000},    // 249 ms after the last accepted one
        {t0 + 250 * kMs, 3000, true, 6000},  // 250 ms: accepted, exactly at the limit
        {t0 + 600 * kMs, 1, false, 6000},    // would exceed 6000
        {t0 + 700 * kMs, 0, true, 6000},     // nothing available still counts as accepted
        {t0 + 800 * kMs, 0, false, 6000},    // ... and restarts the throttle
    };
    for (const auto& s : steps) {
        std::vector<RepairQueue::Range> runs;
        if (s.frames)
            runs.push_back({0, static_cast<std::uint32_t>(s.frames - 1)});
        EXPECT_EQ(q.tryAccept(s.at, runs, s.frames), s.accepted) << s.at;
        EXPECT_EQ(q.pending, s.pending);
    }
    EXPECT_EQ(q.lastService, t0);
}

TEST(RepairQueue, TokenBucketFillsAtTheRateUpToOneBurst)
{
    RepairQueue q;
    ASSERT_TRUE(q.tryAccept(1000 * kMs, {{10, 12}}, 3));
    q.refill(1100 * kMs, 32768.0); // 100 ms at 32768 B/s
    EXPECT_NEAR(q.tokens, 3276.8, 1e-6);
    q.tokens = -500.0;              // a large frame may overdraw
    q.refill(1200 * kMs, 32768.0);
    EXPECT_NEAR(q.tokens, 2776.8, 1e-6);
    q.refill(60000 * kMs, 32768.0); // a long pause: one burst at most
    EXPECT_DOUBLE_EQ(q.tokens, 65536.0);

    EXPECT_EQ(q.popNext(), 10u);
    EXPECT_EQ(q.popNext(), 11u);
    EXPECT_EQ(q.popNext(), 12u);
    EXPECT_EQ(q.popNext(), std::nullopt);
    EXPECT_EQ(q.pending, 0u);
}

TEST(RepairQueue, RangeEndingAtTheLastSequenceNumberEnds)
{
    RepairQueue q;
    ASSERT_TRUE(q.tryAccept(1, {{4294967294u, 4294967295u}}, 2));
    EXPECT_EQ(q.popNext(), 4294967294u);
    EXPECT_EQ(q.popNext(), 4294967295u);
    EXPECT_EQ(q.popNext(), std::nullopt);
}

// One pass run the way the repair thread runs it, every turn sending all
// it may: the (client, sequence) pairs in the order they would leave.
// `between` runs after each turn (a request arriving mid-pass).
using Sent = std::vector<std::pair<std::string, std::uint32_t>>;
Sent runPass(std::map<std::string, RepairQueue>& queues,
             const std::function<void(std::size_t turn)>& between = nullptr)
{
    Sent sent;
    RepairPass pass;
    for (std::size_t turn = 0;; ++turn) {
        const auto next = pass.next(queues);
        if (!next)
            break;
        for (int i = 0; i < next->maxFrames; ++i)
            if (const auto s = queues[next->clientId].popNext())
                sent.emplace_back(next->clientId, *s);
        if (between)
            between(turn);
    }
    return sent;
}

TEST(RepairPass, FirstFramesOfWaitingRequestsLeadAndNoClientExceedsItsShare)
{
    std::map<std::string, RepairQueue> queues;
    // "a" floods: a long run already under way. b, c, d have just asked.
    ASSERT_TRUE(queues["a"].tryAccept(1, {{0, 2999}}, 3000));
    queues["a"].popNext();
    for (const char* id : {"b", "c", "d"})
        ASSERT_TRUE(queues[id].tryAccept(1, {{100, 199}}, 100));

    // "e" asks while the pass is under way, after a's run went on.
    const Sent first = runPass(queues, [&](std::size_t turn) {
        if (turn == 3) {
            ASSERT_TRUE(queues["e"].tryAccept(2, {{500, 599}}, 100));
        }
    });

    const Sent expectedStart = {{"b", 100}, {"c", 100}, {"d", 100}, {"a", 1}};
    ASSERT_GE(first.size(), 4u + 8u);
    EXPECT_EQ(Sent(first.begin(), first.begin() + 4), expectedStart);
    // a's run continues to its share, then e's first frame goes ahead of the
    // other runs.
    EXPECT_EQ(first[11], (std::pair<std::string, std::uint32_t>{"e", 500}));
    std::map<std::string, int> perClient;
    for (const auto& [id, s] : first)
        ++perClient[id];
    for (const char* id : {"a", "b", "c", "d", "e"})
        EXPECT_EQ(perClient[id], kRepairFramesPerPass) << id;

    // The next pass has no new request: runs continue in id order, a share each.
    const Sent second = runPass(queues);
    ASSERT_EQ(second.size(), 5u * kRepairFramesPerPass);
    EXPECT_EQ(second.front(), (std::pair<std::string, std::uint32_t>{"a", 9}));
    EXPECT_EQ(second[kRepairFramesPerPass], (std::pair<std::string, std::uint32_t>{"b", 108}));

    // A flooding client's request behind its own run is no first frame: it
    // waits in its queue and gets no extra turn.
    ASSERT_TRUE(queues["a"].tryAccept(300000000, {{5000, 5009}}, 10));
    EXPECT_FALSE(queues["a"].requestStartsNext);
}

TEST(RepairPass, TurnThatSendsNothingEndsThePass)
{
    // A client whose turn sends nothing (no tokens, a congested socket) gets
    // one first-frame turn and one continuing turn, then the pass ends.
    std::map<std::string, RepairQueue> queues;
    ASSERT_TRUE(queues["a"].tryAccept(1, {{0, 9}}, 10));
    RepairPass pass;
    const auto first = pass.next(queues);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->first);
    EXPECT_EQ(first->maxFrames, 1);
    const auto rest = pass.next(queues);
    ASSERT_TRUE(rest);
    EXPECT_FALSE(rest->first);
    EXPECT_EQ(rest->maxFrames, kRepairFramesPerPass - 1);
    EXPECT_FALSE(pass.next(queues));
}

} // namespace
} // namespace sonvale::server
