#include "core/media/TruePeakDetector.h"

#include <algorithm>
#include <cmath>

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

} // namespace

double TruePeakDetector::processBlock(const float* samples, int stride, int count, double currentPeak)
{
    count = std::clamp(count, 0, kMaxBlock);
    if (count == 0 || samples == nullptr)
        return 0.0;

    // History followed by the new samples, oldest first.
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

    double found = 0.0;
    if (currentPeak < largestInput * kGainBound) {
        for (int i = 0; i < count; ++i) {
            const double* newest = &line[kHistory + i];
            for (const auto& phase : kCoefficients) {
                double y = 0.0;
                for (int k = 0; k < kTaps; ++k)
                    y += phase[k] * newest[-k];
                found = std::max(found, std::fabs(y));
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
