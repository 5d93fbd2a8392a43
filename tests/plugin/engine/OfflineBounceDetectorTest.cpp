/*
 * Feeds the detector audio blocks at chosen speeds and checks when it takes the host for rendering
 * offline. The table test owns the clock: it moves nowUs forward, then calls update(), so seconds
 * of audio pass without waiting. State carries over from phase to phase within a timeline, and a
 * new detector starts each one. The last test leaves the detector on its default clock and sleeps
 * for real.
 */
#include "plugin/engine/OfflineBounceDetector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 480; // 10 ms of audio

// One stretch of the timeline: host blocks delivered at `speed` times real
// time (0 = a pause with no blocks) for `ms` of wall time.
struct Phase {
    double speed;
    int ms;
    bool expectedAtEnd;
    bool hostOffline = false;
};

struct Timeline {
    std::string name;
    std::vector<Phase> phases;
};

TEST(OfflineBounceDetector, FollowsTheTimeline)
{
    const Timeline timelines[] = {
        {"real time never turns it on", {{1.0, 5000, false}}},
        {"1.3x never turns it on", {{1.3, 3000, false}}},
        {"one fast window is not enough", {{2.0, 400, false}}},
        {"two fast windows turn it on", {{2.0, 400, false}, {2.0, 110, true}}},
        {"three slow windows keep it on", {{2.0, 600, true}, {1.0, 1100, true}}},
        {"the fourth slow window turns it off", {{2.0, 600, true}, {1.0, 1100, true}, {1.0, 100, false}}},
        {"between 1.15x and 1.5x changes nothing", {{2.0, 600, true}, {1.3, 3000, true}}},
        {"a pause over half a second turns it off", {{2.0, 600, true}, {0.0, 501, true}, {1.0, 10, false}}},
        {"a host rendering offline turns it on at once", {{1.0, 10, true, true}}},
        {"offline flag then real time: slow windows turn it off",
         {{1.0, 100, true, true}, {1.0, 900, true}, {1.0, 300, false}}},
    };
    for (const auto& timeline : timelines) {
        SCOPED_TRACE(timeline.name);
        int64_t nowUs = 5000000;
        OfflineBounceDetector detector([&] { return nowUs; });
        for (size_t p = 0; p < timeline.phases.size(); ++p) {
            const Phase& phase = timeline.phases[p];
            if (phase.speed == 0) {
                // No update() runs during a pause, so the detector can't notice it yet. That is
                // why the 501 ms pause still expects true at its end and false only after the next
                // 10 ms of blocks.
                nowUs += static_cast<int64_t>(phase.ms) * 1000;
            } else {
                // A block holds 10,000 us of audio, so at 2.0 it arrives every 5,000 us and at 1.3
                // every 7,692 us, the fraction cut off.
                const int64_t intervalUs = static_cast<int64_t>(kBlock * 1000000.0 / kRate / phase.speed);
                for (int64_t t = 0; t < static_cast<int64_t>(phase.ms) * 1000; t += intervalUs) {
                    nowUs += intervalUs;
                    detector.update(kBlock, kRate, phase.hostOffline);
                }
            }
            EXPECT_EQ(detector.detected(), phase.expectedAtEnd) << "after phase " << p;
        }
    }
}

TEST(OfflineBounceDetector, IgnoresEmptyBlocksAndUnknownRates)
{
    int64_t nowUs = 0;
    OfflineBounceDetector detector([&] { return nowUs; });
    // The offline flag is set in all three calls, so a false here shows that the block was not
    // counted.
    EXPECT_FALSE(detector.update(0, kRate, true));
    EXPECT_FALSE(detector.update(kBlock, 0, true));
    EXPECT_TRUE(detector.update(kBlock, kRate, true));
}

TEST(OfflineBounceDetector, RealClockSeesAFastRender)
{
    // 10 ms blocks every millisecond: ten times real time on the steady clock.
    OfflineBounceDetector detector;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(700) && !detector.detected()) {
        detector.update(kBlock, kRate, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(detector.detected());
}

} // namespace
} // namespace sonvale
