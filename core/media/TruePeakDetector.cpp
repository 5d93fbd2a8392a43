#include "core/media/TruePeakDetector.h"

#include <algorithm>
#include <atomic>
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

constexpr int kLine = kHistory + TruePeakDetector::kMaxBlock;

// The coefficients by tap, each phase's repeated W times (one vector of W
// lanes per phase): {p0 x W, p1 x W, p2 x W, p3 x W}.
template <int W>
constexpr std::array<std::array<double, W * kPhases>, kTaps> spreadCoefficients()
{
    std::array<std::array<double, W * kPhases>, kTaps> out{};
    for (int k = 0; k < kTaps; ++k)
        for (int p = 0; p < kPhases; ++p)
            for (int w = 0; w < W; ++w)
                out[k][W * p + w] = kCoefficients[p][k];
    return out;
}
alignas(32) constexpr auto kCoefficients2 = spreadCoefficients<2>();
alignas(32) constexpr auto kCoefficients4 = spreadCoefficients<4>();
alignas(64) constexpr auto kCoefficients8 = spreadCoefficients<8>();

// By reference: a wide vector passed by value would depend on the caller's ABI.
template <class V>
[[gnu::always_inline]] inline void loadVector(V& v, const double* p)
{
    std::memcpy(&v, p, sizeof v);
}

// The filter over `line` (history, `count` new samples, zero padding): the
// largest magnitude of the four phase outputs of each new sample. 2W outputs
// at a time, W per vector, all four phases kept in registers; each output
// adds its taps in order, k = 0 to 11, with separate multiplies and adds, so
// every width gives the same sums. Outputs past `count` (up to the next
// multiple of 2W) come from the zero padding and are ignored.
// (The vector types are spelled out: GCC drops vector_size from a dependent alias.)
using Vector2 = double __attribute__((vector_size(16)));
using Vector4 = double __attribute__((vector_size(32)));
using Vector8 = double __attribute__((vector_size(64)));

// `into` becomes the lane-wise larger of itself and |v| (the larger of v and -v).
template <class V>
[[gnu::always_inline]] inline void largerOf(V& into, const V& v)
{
    const V negated = -v;
    const V magnitude = v > negated ? v : negated;
    into = into > magnitude ? into : magnitude;
}

template <class V, int W = sizeof(V) / sizeof(double)>
[[gnu::always_inline]] inline double largestOutput(const double* line, int count,
                                                   const std::array<std::array<double, W * kPhases>, kTaps>& taps)
{
    static_assert(sizeof(V) == W * sizeof(double));
    V largest = {};
    double found = 0.0;
    for (int i0 = 0; i0 < count; i0 += 2 * W) {
        V lo0 = {}, lo1 = {}, lo2 = {}, lo3 = {}, hi0 = {}, hi1 = {}, hi2 = {}, hi3 = {};
        for (int k = 0; k < kTaps; ++k) {
            V xlo, xhi, c0, c1, c2, c3;
            loadVector(xlo, &line[kHistory + i0 - k]);
            loadVector(xhi, &line[kHistory + i0 - k + W]);
            const double* c = taps[k].data();
            loadVector(c0, c);
            loadVector(c1, c + W);
            loadVector(c2, c + 2 * W);
            loadVector(c3, c + 3 * W);
            lo0 += c0 * xlo;
            hi0 += c0 * xhi;
            lo1 += c1 * xlo;
            hi1 += c1 * xhi;
            lo2 += c2 * xlo;
            hi2 += c2 * xhi;
            lo3 += c3 * xlo;
            hi3 += c3 * xhi;
        }
        if (count - i0 >= 2 * W) {
            // The largest of exact magnitudes is the same in any order.
            largerOf(largest, lo0);
            largerOf(largest, hi0);
            largerOf(largest, lo1);
            largerOf(largest, hi1);
            largerOf(largest, lo2);
            largerOf(largest, hi2);
            largerOf(largest, lo3);
            largerOf(largest, hi3);
            continue;
        }
        // The last, partial step: lanes past `count` are ignored.
        const V outputs[] = {lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3};
        const int valid = count - i0;
        for (int v = 0; v < 8; ++v) {
            double out[W];
            std::memcpy(out, &outputs[v], sizeof out);
            const int first = (v % 2) * W;
            for (int j = 0; j < W && first + j < valid; ++j)
                found = std::max(found, std::fabs(out[j]));
        }
    }
    double lanes[W];
    std::memcpy(lanes, &largest, sizeof lanes);
    for (double v : lanes)
        found = std::max(found, v);
    return found;
}

double largestOutputSse2(const double* line, int count) { return largestOutput<Vector2>(line, count, kCoefficients2); }

// AVX without FMA: twice the lanes, the same roundings.
[[gnu::target("avx")]] double largestOutputAvx(const double* line, int count)
{
    return largestOutput<Vector4>(line, count, kCoefficients4);
}

// AVX-512: eight lanes, still separate multiplies and adds (this file is
// built without floating-point contraction).
[[gnu::target("avx512f")]] double largestOutputAvx512(const double* line, int count)
{
    return largestOutput<Vector8>(line, count, kCoefficients8);
}

// The widest path the CPU runs, in doubles per vector.
const int kCpuLanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 8;
    return __builtin_cpu_supports("avx") ? 4 : 2;
}();

std::atomic<int> laneLimit{8};

} // namespace

double TruePeakDetector::processBlock(const float* samples, int stride, int count, double currentPeak)
{
    count = std::clamp(count, 0, kMaxBlock);
    if (count == 0 || samples == nullptr)
        return 0.0;

    // History followed by the new samples, oldest first, then zeros up to a
    // whole block.
    std::array<double, kLine> line;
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
        const int lanes = std::min(kCpuLanes, laneLimit.load(std::memory_order_relaxed));
        found = lanes == 8   ? largestOutputAvx512(line.data(), count)
                : lanes == 4 ? largestOutputAvx(line.data(), count)
                             : largestOutputSse2(line.data(), count);
    }

    std::copy(line.begin() + count, line.begin() + count + kHistory, history.begin());
    return found;
}

int TruePeakDetector::limitLanes(int lanes)
{
    laneLimit.store(lanes, std::memory_order_relaxed);
    return std::min(kCpuLanes, lanes);
}

void TruePeakDetector::reset()
{
    history.fill(0.0);
}

} // namespace sonvale
