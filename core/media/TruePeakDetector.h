#pragma once
// 4x oversampling true-peak detector for one channel (BS.1770-4 Annex 2
// interpolation filter: 48 taps as 4 phases of 12).
//
// Owner: LoudnessMeter, one per metered channel. Keeps the channel's last 11
// input samples between calls so blocks join seamlessly.
// Thread: audio. No allocation, no locks.
#include <array>

namespace sonvale {

class TruePeakDetector {
public:
    // Largest sum of absolute coefficients over the four phases: no
    // oversampled value can exceed the largest input magnitude times this.
    static constexpr double kGainBound = 2.02283202283;
    static constexpr int kMaxBlock = 512;
    // Samples at or above this magnitude count as silence, like NaN and
    // infinities: such values come only from a blown-up plug-in upstream, and
    // near the float limit they would overflow the loudness filters' float
    // stages (whose summed gain stays below 3.5 at every rate) and stop the
    // meter for good.
    static constexpr float kLargestSample = 0x1p120f;

    // Scans `count` (at most kMaxBlock) samples read with `stride` floats
    // between them. Returns the largest oversampled magnitude when it is above
    // `currentPeak`, otherwise a value no larger than `currentPeak` (0 when
    // the whole block cannot beat it): groups of outputs that provably stay
    // below it are not computed.
    double processBlock(const float* samples, int stride, int count, double currentPeak);

    void reset();

    // Tests: the widest vector path to use, in doubles (2, 4 or 8; the CPU's
    // own limit still applies, and the width it allows is returned). Every
    // width gives the same sums.
    static int limitLanes(int lanes);
    // Tests: whether the four- and eight-lane paths may use fused
    // multiply-adds (where the CPU has them); returns whether they now do.
    // Same sums either way.
    static bool allowFusedMultiplyAdd(bool allowed);

private:
    // Blocks in which the skip rule, or the float pre-pass, stays off after
    // it last left out too few groups to pay for itself.
    static constexpr int kRestBlocks = 15;
    int ruleRest = 0;
    int floatRest = 0;
    std::array<double, 11> history{};
};

} // namespace sonvale
