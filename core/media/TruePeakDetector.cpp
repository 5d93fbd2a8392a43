#include "core/media/TruePeakDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonvale {
namespace {

constexpr int kTaps = 12;
constexpr int kPhases = 4;
constexpr int kHistory = 11;

// BS.1770-4 Annex 2, one row per phase.
constexpr double kCoefficients[kPhases][kTaps] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
};

using Pair = double __attribute__((vector_size(16)));

// The coefficients by tap, each phase's twice (one vector): {p0, p0, p1, p1, ...}.
constexpr std::array<std::array<double, 2 * kPhases>, kTaps> pairCoefficients()
{
    std::array<std::array<double, 2 * kPhases>, kTaps> out{};
    for (int k = 0; k < kTaps; ++k)
        for (int p = 0; p < kPhases; ++p)
            out[k][2 * p] = out[k][2 * p + 1] = kCoefficients[p][k];
    return out;
}
alignas(16) constexpr auto kPairedCoefficients = pairCoefficients();

Pair loadPair(const double* p)
{
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

} // namespace

double TruePeakDetector::processBlock(const float* samples, int stride, int count, double currentPeak)
{
    count = std::clamp(count, 0, kMaxBlock);
    if (count == 0 || samples == nullptr)
        return 0.0;

    // History followed by the new samples, oldest first, then zeros up to a
    // whole block.
    std::array<double, kHistory + kMaxBlock> line;
    std::copy(history.begin(), history.end(), line.begin());
    double largestInput = 0.0;
    for (double h : history)
        largestInput = std::max(largestInput, std::fabs(h));
    for (int i = 0; i < count; ++i) {
        // Non-finite samples count as silence, like in the loudness filters.
        const float v = samples[static_cast<long>(i) * stride];
        const double x = std::isfinite(v) ? v : 0.0;
        line[kHistory + i] = x;
        largestInput = std::max(largestInput, std::fabs(x));
    }
    std::fill(line.begin() + kHistory + count, line.end(), 0.0);

    double found = 0.0;
    if (currentPeak < largestInput * kGainBound) {
        // Four outputs at a time, two per vector, all four phases kept in
        // registers; each output still adds its taps in order, k = 0 to 11.
        // Outputs past `count` (up to the next multiple of four) are computed
        // from the zero padding and ignored.
        for (int i0 = 0; i0 < count; i0 += 4) {
            Pair lo0 = {}, lo1 = {}, lo2 = {}, lo3 = {}, hi0 = {}, hi1 = {}, hi2 = {}, hi3 = {};
            for (int k = 0; k < kTaps; ++k) {
                const Pair xlo = loadPair(&line[kHistory + i0 - k]);
                const Pair xhi = loadPair(&line[kHistory + i0 - k + 2]);
                const double* c = kPairedCoefficients[k].data();
                lo0 += loadPair(c) * xlo;
                hi0 += loadPair(c) * xhi;
                lo1 += loadPair(c + 2) * xlo;
                hi1 += loadPair(c + 2) * xhi;
                lo2 += loadPair(c + 4) * xlo;
                hi2 += loadPair(c + 4) * xhi;
                lo3 += loadPair(c + 6) * xlo;
                hi3 += loadPair(c + 6) * xhi;
            }
            const Pair magnitudes[] = {lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3};
            const int valid = std::min(4, count - i0);
            for (int v = 0; v < 8; ++v) {
                double out[2];
                std::memcpy(out, &magnitudes[v], sizeof out);
                const int first = (v % 2) * 2;
                for (int j = 0; j < 2 && first + j < valid; ++j)
                    found = std::max(found, std::fabs(out[j]));
            }
        }
    }

    std::copy(line.begin() + count, line.begin() + count + kHistory, history.begin());
    return found;
}

void TruePeakDetector::reset()
{
    history.fill(0.0);
}

} // namespace sonvale
