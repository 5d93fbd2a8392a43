// The true-peak detector's block filter against the plain sample-by-sample
// interpolation filter, for every block length and a strided input: the fast
// paths (vector widths picked by the CPU) must give exactly its maximum.
#include "core/media/TruePeakDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <deque>
#include <random>
#include <vector>

namespace sonvale {
namespace {

// BS.1770-4 Annex 2, one row per phase.
constexpr double kPhases[4][12] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
};

// The filter one sample at a time, with its own history of 11 samples.
struct Reference {
    std::deque<double> last = std::deque<double>(11, 0.0); // oldest first

    double block(const float* samples, int stride, int count)
    {
        double found = 0.0;
        for (int i = 0; i < count; ++i) {
            last.push_back(samples[static_cast<long>(i) * stride]);
            for (const auto& phase : kPhases) {
                double y = 0.0;
                for (int k = 0; k < 12; ++k)
                    y += phase[k] * last[last.size() - 1 - static_cast<std::size_t>(k)];
                found = std::max(found, std::fabs(y));
            }
            last.pop_front();
        }
        return found;
    }
};

TEST(TruePeakDetector, EveryBlockLengthGivesExactlyTheSampleBySampleMaximum)
{
    std::mt19937 rng(18);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    struct Restore {
        ~Restore()
        {
            TruePeakDetector::limitLanes(8);
            TruePeakDetector::allowFusedMultiplyAdd(true);
        }
    } restore;
    struct Path {
        int lanes, stride;
        bool fma;
    };
    for (const auto& [lanes, stride, fma] : {Path{2, 1, false}, {4, 1, false}, {4, 1, true}, {4, 3, true},
                                             {8, 1, false}, {8, 3, false}}) {
        const int running = TruePeakDetector::limitLanes(lanes);
        if (running != lanes) {
            std::printf("%d lanes: this CPU runs %d at most\n", lanes, running);
            continue;
        }
        if (TruePeakDetector::allowFusedMultiplyAdd(fma) != fma) {
            std::printf("this CPU has no fused multiply-add\n");
            continue;
        }
        TruePeakDetector detector;
        Reference reference;
        for (int count = 1; count <= TruePeakDetector::kMaxBlock; ++count) {
            std::vector<float> input(static_cast<std::size_t>(count * stride));
            for (auto& v : input)
                v = level(rng) * static_cast<float>(count) / 64.0f;
            const double expected = reference.block(input.data(), stride, count);
            EXPECT_EQ(detector.processBlock(input.data(), stride, count, 0.0), expected)
                << "count " << count << ", stride " << stride << ", " << lanes << " lanes, fma " << fma;
        }
    }
}

TEST(TruePeakDetector, SkipsABlockThatCannotBeatTheCurrentPeak)
{
    TruePeakDetector detector;
    const std::vector<float> quiet(64, 0.25f);
    EXPECT_EQ(detector.processBlock(quiet.data(), 1, 64, 0.25 * TruePeakDetector::kGainBound), 0.0);
    EXPECT_GT(detector.processBlock(quiet.data(), 1, 64, 0.0), 0.0);
}

} // namespace
} // namespace sonvale
