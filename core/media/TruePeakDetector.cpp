#include "core/media/TruePeakDetector.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>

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
// Zeros past the block, so the skip rule's window reads stay inside the line.
constexpr int kLinePadding = 8;

// The skip rule, per group of eight outputs. For phase p, output i and any
// anchor sample a, summing by parts gives
//   y = C_p x_a + sum_j w_pj (x_(i-j) - x_(i-j-1)),
// with C_p the sum of the phase's taps and w_pj partial sums of them. So
// |y| <= C_p X + W_p S, X the largest |x| among the group's anchors, S the
// largest step between adjacent samples in its window and W_p the sum of
// |w_pj|: far tighter than the sum of |taps| times the largest sample for
// smooth audio, where the steps are small. The anchor is the middle tap
// (sample i-6 for phases 0 and 1, i-5 for 2 and 3); phases 0 and 3 share
// their constants, as do 1 and 2. Exact multiples of 2^-15, like the taps.
constexpr double kDcGainOuter = 32820.0 / 32768, kStepGainOuter = 10556.0 / 32768;
constexpr double kDcGainInner = 31884.0 / 32768, kStepGainInner = 28212.0 / 32768;
// The largest sum of |taps| over the phases, exactly.
constexpr double kTapSum = 66284.0 / 32768;

// The constants above, summed from the taps (sums of multiples of 2^-15 are
// exact in double), so a wrong one cannot build.
constexpr double magnitude(double v) { return v < 0 ? -v : v; }
constexpr double dcGain(int phase)
{
    double sum = 0;
    for (int k = 0; k < kTaps; ++k)
        sum += kCoefficients[phase][k];
    return magnitude(sum);
}
constexpr double stepGain(int phase, int anchor)
{
    double total = 0;
    for (int j = 0; j < anchor; ++j) {
        double head = 0;
        for (int k = 0; k <= j; ++k)
            head += kCoefficients[phase][k];
        total += magnitude(head);
    }
    for (int j = anchor; j < kTaps - 1; ++j) {
        double tail = 0;
        for (int k = j + 1; k < kTaps; ++k)
            tail += kCoefficients[phase][k];
        total += magnitude(tail);
    }
    return total;
}
constexpr double tapSum(int phase)
{
    double sum = 0;
    for (int k = 0; k < kTaps; ++k)
        sum += magnitude(kCoefficients[phase][k]);
    return sum;
}
static_assert(dcGain(0) == kDcGainOuter && dcGain(3) == kDcGainOuter);
static_assert(dcGain(1) == kDcGainInner && dcGain(2) == kDcGainInner);
static_assert(stepGain(0, 6) == kStepGainOuter && stepGain(3, 5) == kStepGainOuter);
static_assert(stepGain(1, 6) == kStepGainInner && stepGain(2, 5) == kStepGainInner);
static_assert(std::max({ tapSum(0), tapSum(1), tapSum(2), tapSum(3) }) == kTapSum);
static_assert(kTapSum <= TruePeakDetector::kGainBound);
// The filter's rounding (twelve sums of exact products) and the bound's own
// stay far below this share of the bound.
constexpr double kRoundingMargin = 1.0 + 0x1p-30;
constexpr int kGroup = 8;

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

// acc + c * x with the product rounded first. Every coefficient is a multiple
// of 2^-15 below 1 (at most 15 significant bits) and every x a float widened
// to double (24 bits), so the product is exact in double: a fused
// multiply-add rounds only the sum, exactly like this, and may stand in.
struct SeparateMultiplyAdd {
    template <class V>
    [[gnu::always_inline]] static void apply(V& acc, const V& c, const V& x)
    {
        acc += c * x;
    }
};

// Bit g of `groups` set: outputs 8g to 8g + 7 are computed; the others are
// left out (the skip rule found they cannot reach the current peak).
template <class V, class MultiplyAdd = SeparateMultiplyAdd, int W = sizeof(V) / sizeof(double)>
[[gnu::always_inline]] inline double largestOutput(const double* line, int count, std::uint64_t groups,
                                                   const std::array<std::array<double, W * kPhases>, kTaps>& taps)
{
    static_assert(sizeof(V) == W * sizeof(double));
    static_assert(2 * W <= kGroup, "wider vectors take the groups one by one (below)");
    V largest = {};
    double found = 0.0;
    for (int i0 = 0; i0 < count; i0 += 2 * W) {
        if (((groups >> (i0 / kGroup)) & 1u) == 0)
            continue;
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
            MultiplyAdd::apply(lo0, c0, xlo);
            MultiplyAdd::apply(hi0, c0, xhi);
            MultiplyAdd::apply(lo1, c1, xlo);
            MultiplyAdd::apply(hi1, c1, xhi);
            MultiplyAdd::apply(lo2, c2, xlo);
            MultiplyAdd::apply(hi2, c2, xhi);
            MultiplyAdd::apply(lo3, c3, xlo);
            MultiplyAdd::apply(hi3, c3, xhi);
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

// The same for eight lanes, where a step of 2W outputs would span two groups:
// the groups to compute are taken two at a time wherever they lie (one
// vector of eight outputs from each), so a group the skip rule left out is
// never computed for its neighbour's sake. Each output adds the same taps in
// the same order as above.
template <class V, class MultiplyAdd>
[[gnu::always_inline]] inline double largestOutputByGroups(const double* line, int count, std::uint64_t groups,
                                                           const std::array<std::array<double, 8 * kPhases>, kTaps>& taps)
{
    static_assert(sizeof(V) == kGroup * sizeof(double));
    const int groupCount = (count + kGroup - 1) / kGroup;
    if (groupCount < 64)
        groups &= (std::uint64_t{1} << groupCount) - 1;
    V largest = {};
    double found = 0.0;
    while (groups != 0) {
        const int a = std::countr_zero(groups);
        groups &= groups - 1;
        // A lone last group is computed twice over, which changes nothing.
        const int b = groups != 0 ? std::countr_zero(groups) : a;
        groups &= groups - 1;
        const double* lo = line + kHistory + kGroup * a;
        const double* hi = line + kHistory + kGroup * b;
        V lo0 = {}, lo1 = {}, lo2 = {}, lo3 = {}, hi0 = {}, hi1 = {}, hi2 = {}, hi3 = {};
#pragma GCC unroll 12
        for (int k = 0; k < kTaps; ++k) {
            V xlo, xhi, c0, c1, c2, c3;
            loadVector(xlo, lo - k);
            loadVector(xhi, hi - k);
            const double* c = taps[k].data();
            loadVector(c0, c);
            loadVector(c1, c + kGroup);
            loadVector(c2, c + 2 * kGroup);
            loadVector(c3, c + 3 * kGroup);
            MultiplyAdd::apply(lo0, c0, xlo);
            MultiplyAdd::apply(hi0, c0, xhi);
            MultiplyAdd::apply(lo1, c1, xlo);
            MultiplyAdd::apply(hi1, c1, xhi);
            MultiplyAdd::apply(lo2, c2, xlo);
            MultiplyAdd::apply(hi2, c2, xhi);
            MultiplyAdd::apply(lo3, c3, xlo);
            MultiplyAdd::apply(hi3, c3, xhi);
        }
        if (kGroup * (std::max(a, b) + 1) <= count) {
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
        // The block's last, partial group is among them: its lanes past
        // `count` are ignored.
        const V outputs[] = {lo0, hi0, lo1, hi1, lo2, hi2, lo3, hi3};
        for (int v = 0; v < 8; ++v) {
            double out[kGroup];
            std::memcpy(out, &outputs[v], sizeof out);
            const int first = kGroup * (v % 2 == 0 ? a : b);
            for (int j = 0; j < kGroup && first + j < count; ++j)
                found = std::max(found, std::fabs(out[j]));
        }
    }
    double lanes[kGroup];
    std::memcpy(lanes, &largest, sizeof lanes);
    for (double v : lanes)
        found = std::max(found, v);
    return found;
}

double largestOutputSse2(const double* line, int count, std::uint64_t groups)
{
    return largestOutput<Vector2>(line, count, groups, kCoefficients2);
}

// AVX without FMA: twice the lanes, the same roundings.
[[gnu::target("avx")]] double largestOutputAvx(const double* line, int count, std::uint64_t groups)
{
    return largestOutput<Vector4>(line, count, groups, kCoefficients4);
}

// AVX with FMA: half the instructions, the same sums (see SeparateMultiplyAdd).
// (An instruction, not an intrinsic: it is inlined into the code built for
// AVX and FMA below, while the shared template is built for the baseline.)
struct FusedMultiplyAdd {
    [[gnu::always_inline]] static void apply(Vector4& acc, const Vector4& c, const Vector4& x)
    {
#if defined(__clang__)
        // Clang checks the operand's width against the baseline this member is
        // built for; the separate form gives the same sums.
        acc += c * x;
#else
        asm("vfmadd231pd %2, %1, %0" : "+x"(acc) : "x"(c), "x"(x));
#endif
    }
};

[[gnu::target("avx,fma")]] double largestOutputFma(const double* line, int count, std::uint64_t groups)
{
    return largestOutput<Vector4, FusedMultiplyAdd>(line, count, groups, kCoefficients4);
}

// AVX-512: eight lanes, separate multiplies and adds (this file is built
// without floating-point contraction) ...
[[gnu::target("avx512f")]] double largestOutputAvx512(const double* line, int count, std::uint64_t groups)
{
    return largestOutputByGroups<Vector8, SeparateMultiplyAdd>(line, count, groups, kCoefficients8);
}

// ... or fused: half the instructions, the same sums (see
// SeparateMultiplyAdd).
struct FusedMultiplyAdd8 {
    [[gnu::always_inline]] static void apply(Vector8& acc, const Vector8& c, const Vector8& x)
    {
#if defined(__clang__)
        acc += c * x; // as in FusedMultiplyAdd
#else
        asm("vfmadd231pd %2, %1, %0" : "+v"(acc) : "v"(c), "v"(x));
#endif
    }
};

[[gnu::target("avx512f")]] double largestOutputAvx512Fma(const double* line, int count, std::uint64_t groups)
{
    return largestOutputByGroups<Vector8, FusedMultiplyAdd8>(line, count, groups, kCoefficients8);
}

// Non-finite and oversized samples count as silence, like in the loudness
// filters (NaN fails the comparison).
[[gnu::always_inline]] inline double finiteOrSilence(float v)
{
    return std::fabs(v) < TruePeakDetector::kLargestSample ? v : 0.0;
}

// The new samples widened into `out` (non-finite and oversized ones as 0);
// returns the largest magnitude among them. Four running maxima, so the
// comparisons do not wait on each other.
double widenStrided(const float* samples, int stride, int count, double* out)
{
    double largest[4] = {};
    int i = 0;
    for (; i + 4 <= count; i += 4) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const double x = finiteOrSilence(samples[static_cast<long>(i + j) * stride]);
            out[i + j] = x;
            largest[j] = std::max(largest[j], std::fabs(x));
        }
    }
    for (; i < count; ++i) {
        out[i] = finiteOrSilence(samples[static_cast<long>(i) * stride]);
        largest[0] = std::max(largest[0], std::fabs(out[i]));
    }
    return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
}

// The same for adjacent samples (a channel buffer), eight at a time: the
// largest is taken among the floats, whose magnitudes widen exactly.
[[gnu::target("avx")]] double widenAdjacentAvx(const float* samples, int count, double* out)
{
    const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 limit = _mm256_set1_ps(TruePeakDetector::kLargestSample);
    __m256 largest = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(samples + i);
        const __m256 magnitude = _mm256_and_ps(v, magnitudeMask);
        // Below the limit (NaN fails) or silence.
        const __m256 measured = _mm256_cmp_ps(magnitude, limit, _CMP_LT_OQ);
        const __m256 x = _mm256_and_ps(v, measured);
        _mm256_storeu_pd(out + i, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
        _mm256_storeu_pd(out + i + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
        largest = _mm256_max_ps(largest, _mm256_and_ps(magnitude, measured));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, largest);
    double found = 0.0;
    for (float v : lanes)
        found = std::max(found, static_cast<double>(v));
    for (; i < count; ++i) {
        out[i] = finiteOrSilence(samples[i]);
        found = std::max(found, std::fabs(out[i]));
    }
    return found;
}

[[gnu::target("avx"), gnu::always_inline]] inline __m256d magnitudes(const double* p)
{
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_loadu_pd(p));
}

// |p[0] - p[-1]| and the next three.
[[gnu::target("avx"), gnu::always_inline]] inline __m256d steps(const double* p)
{
    return _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(_mm256_loadu_pd(p), _mm256_loadu_pd(p - 1)));
}

// The largest lane of each of a, b, c and d, in that order.
[[gnu::target("avx"), gnu::always_inline]] inline __m256d largestLanes(__m256d a, __m256d b, __m256d c, __m256d d)
{
    const __m256d ab = _mm256_max_pd(_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b));
    const __m256d cd = _mm256_max_pd(_mm256_unpacklo_pd(c, d), _mm256_unpackhi_pd(c, d));
    return _mm256_max_pd(_mm256_permute2f128_pd(ab, cd, 0x20), _mm256_permute2f128_pd(ab, cd, 0x31));
}

// Blocks of eight samples that the skip rule reads for `count` outputs:
// four groups at a time, group g reading blocks g to g + 2.
constexpr int blocksFor(int count)
{
    return 4 * ((count - 1) / (4 * kGroup)) + 6;
}
constexpr int kRuleBlocks = blocksFor(TruePeakDetector::kMaxBlock);
static_assert(8 * kRuleBlocks + 1 <= kLine + kLinePadding, "the last block's steps read one sample past it");
static_assert(TruePeakDetector::kMaxBlock / kGroup <= 64, "one bit per group in 64 bits");

// Blocks b to b + N - 1 of the skip rule: their largest samples, upper
// halves and steps into lanes 0 to N - 1 of the three arrays (zeros in the
// other lanes).
template <int N>
[[gnu::target("avx"), gnu::always_inline]] inline void ruleBlocks(const double* line, int b, double* largest,
                                                                   double* upperHalf, double* largestStep)
{
    __m256d whole[4], upper[4], step[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        if (j < N) {
            const double* p = line + 8 * (b + j);
            upper[j] = magnitudes(p + 4);
            whole[j] = _mm256_max_pd(magnitudes(p), upper[j]);
            step[j] = _mm256_max_pd(steps(p + 1), steps(p + 5));
        } else {
            upper[j] = whole[j] = step[j] = _mm256_setzero_pd();
        }
    }
    _mm256_store_pd(largest + b, largestLanes(whole[0], whole[1], whole[2], whole[3]));
    _mm256_store_pd(upperHalf + b, largestLanes(upper[0], upper[1], upper[2], upper[3]));
    _mm256_store_pd(largestStep + b, largestLanes(step[0], step[1], step[2], step[3]));
}

// The groups of eight outputs that may reach `peak` (bit g: outputs 8g to
// 8g + 7), by the skip rule above. Output i reads line[i] to line[i + 11];
// its anchors are line[i + 5] and line[i + 6], its steps end at line[i + 1]
// to line[i + 11]. In blocks of eight samples, group g's anchors are the
// upper half of block g and block g + 1, its samples and steps blocks g to
// g + 2 (one block more than needed, which only loosens the bound). Each
// block's largest sample, upper half and step are taken once, four blocks a
// vector, then the groups four at a time, one per lane.
[[gnu::target("avx")]] std::uint64_t groupsThatMayReach(const double* line, int count, double peak)
{
    // The blocks the groups read (blocksFor: within the line the caller
    // zeroes, always two past a multiple of four); the rest of the last four
    // are zero.
    constexpr int kBlocks = (kRuleBlocks + 3) / 4 * 4;
    static_assert(blocksFor(1) % 4 == 2 && kRuleBlocks % 4 == 2);
    const int blocks = blocksFor(count);
    alignas(32) double largest[kBlocks], upperHalf[kBlocks], largestStep[kBlocks];
    int b = 0;
    for (; b + 4 <= blocks; b += 4)
        ruleBlocks<4>(line, b, largest, upperHalf, largestStep);
    ruleBlocks<2>(line, b, largest, upperHalf, largestStep);
    std::uint64_t groups = 0;
    for (int g = 0; g * kGroup < count; g += 4) {
        const __m256d x = _mm256_max_pd(_mm256_load_pd(upperHalf + g), _mm256_loadu_pd(largest + g + 1));
        const __m256d w = _mm256_max_pd(_mm256_max_pd(_mm256_load_pd(largest + g), _mm256_loadu_pd(largest + g + 1)),
                                        _mm256_loadu_pd(largest + g + 2));
        const __m256d s = _mm256_max_pd(
            _mm256_max_pd(_mm256_load_pd(largestStep + g), _mm256_loadu_pd(largestStep + g + 1)),
            _mm256_loadu_pd(largestStep + g + 2));
        const __m256d outer = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kDcGainOuter), x),
                                            _mm256_mul_pd(_mm256_set1_pd(kStepGainOuter), s));
        const __m256d inner = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(kDcGainInner), x),
                                            _mm256_mul_pd(_mm256_set1_pd(kStepGainInner), s));
        const __m256d bound = _mm256_min_pd(_mm256_mul_pd(_mm256_set1_pd(kTapSum), w), _mm256_max_pd(outer, inner));
        // Not below the peak (the bound with its margin), lane by lane.
        const __m256d reach =
            _mm256_cmp_pd(_mm256_mul_pd(bound, _mm256_set1_pd(kRoundingMargin)), _mm256_set1_pd(peak), _CMP_NLT_UQ);
        groups |= static_cast<std::uint64_t>(_mm256_movemask_pd(reach)) << g;
    }
    return groups;
}

// The lane-wise larger of a and b. (Vector operations rather than
// intrinsics here: GCC 12 warns about the intrinsics' undefined pass-through.)
[[gnu::target("avx512f"), gnu::always_inline]] inline Vector8 larger(const Vector8& a, const Vector8& b)
{
    return a > b ? a : b;
}

// The largest lane of each of v[0] to v[7], in that order; `upper` gets the
// largest of each one's lanes 4 to 7 on the way.
[[gnu::target("avx512f"), gnu::always_inline]] inline void largestLanes8(const Vector8* v, Vector8& all,
                                                                          Vector8& upper)
{
    // Neighbouring lanes, then halves, then the two halves of each vector.
    Vector8 pairs[4], quads[2];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        pairs[j] = larger(__builtin_shufflevector(v[2 * j], v[2 * j + 1], 0, 8, 2, 10, 4, 12, 6, 14),
                          __builtin_shufflevector(v[2 * j], v[2 * j + 1], 1, 9, 3, 11, 5, 13, 7, 15));
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j)
        quads[j] = larger(__builtin_shufflevector(pairs[2 * j], pairs[2 * j + 1], 0, 1, 4, 5, 8, 9, 12, 13),
                          __builtin_shufflevector(pairs[2 * j], pairs[2 * j + 1], 2, 3, 6, 7, 10, 11, 14, 15));
    upper = __builtin_shufflevector(quads[0], quads[1], 2, 3, 6, 7, 10, 11, 14, 15);
    all = larger(__builtin_shufflevector(quads[0], quads[1], 0, 1, 4, 5, 8, 9, 12, 13), upper);
}

// groupsThatMayReach on eight lanes, eight groups at a time: the same
// anchors, windows, steps and bound, so the same groups. Blocks of eight
// samples: group g's anchors are the upper half of block g and block g + 1,
// its samples and steps blocks g to g + 2.
[[gnu::target("avx512f")]] std::uint64_t groupsThatMayReachAvx512(const double* line, int count, double peak)
{
    constexpr int kBlocks = TruePeakDetector::kMaxBlock / kGroup + 8;
    const int groupCount = (count + kGroup - 1) / kGroup;
    // The blocks the groups read (within the line blocksFor zeroes); the
    // rest of the last eight, read by the last groups' lanes past
    // groupCount, are zero.
    const int blocks = groupCount + 2;
    static_assert(TruePeakDetector::kMaxBlock / kGroup + 2 <= blocksFor(TruePeakDetector::kMaxBlock));
    alignas(64) double largest[kBlocks], upperHalf[kBlocks], largestStep[kBlocks];
    for (int b = 0; b < (groupCount + 7) / 8 + 1; ++b) {
        Vector8 magnitude[8], step[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
            const int k = 8 * b + j;
            const __mmask8 present = k < blocks ? 0xff : 0;
            const Vector8 x = _mm512_maskz_loadu_pd(present, line + 8 * k);
            // |line[8k + 1] - line[8k]| to |line[8k + 8] - line[8k + 7]|.
            const Vector8 d = _mm512_maskz_loadu_pd(present, line + 8 * k + 1) - x;
            magnitude[j] = larger(x, -x);
            step[j] = larger(d, -d);
        }
        Vector8 all, upper, unused;
        largestLanes8(magnitude, all, upper);
        std::memcpy(largest + 8 * b, &all, sizeof all);
        std::memcpy(upperHalf + 8 * b, &upper, sizeof upper);
        largestLanes8(step, all, unused);
        std::memcpy(largestStep + 8 * b, &all, sizeof all);
    }
    std::uint64_t groups = 0;
    for (int g = 0; g < groupCount; g += 8) {
        Vector8 blockUpper, block0, block1, block2, step0, step1, step2;
        loadVector(blockUpper, upperHalf + g);
        loadVector(block0, largest + g);
        loadVector(block1, largest + g + 1);
        loadVector(block2, largest + g + 2);
        loadVector(step0, largestStep + g);
        loadVector(step1, largestStep + g + 1);
        loadVector(step2, largestStep + g + 2);
        const Vector8 x = larger(blockUpper, block1);
        const Vector8 w = larger(larger(block0, block1), block2);
        const Vector8 s = larger(larger(step0, step1), step2);
        const Vector8 outer = kDcGainOuter * x + kStepGainOuter * s;
        const Vector8 inner = kDcGainInner * x + kStepGainInner * s;
        const Vector8 tapBound = kTapSum * w, stepBound = larger(outer, inner);
        const Vector8 bound = tapBound < stepBound ? tapBound : stepBound;
        const __mmask8 reach = _mm512_cmp_pd_mask(bound * kRoundingMargin, _mm512_set1_pd(peak), _CMP_NLT_UQ);
        groups |= std::uint64_t{reach} << g;
    }
    return groups;
}

// The float pre-pass: every output of the groups still in question,
// estimated in float from the same samples (each a float, so the float line
// holds them exactly), decides which groups the double filter computes.
// Phase 3's taps are phase 0's reversed, and phase 2's are phase 1's, so with
// a = x(i-k) and b = x(i-11+k) for k < 6, each mirrored pair of phases p and
// q gives
//   P = y_p + y_q = sum of (c_pk + c_p(11-k)) (a + b)
//   Q = y_p - y_q = sum of (c_pk - c_p(11-k)) (a - b)
// and max(|y_p|, |y_q|) = (|P| + |Q|) / 2: six multiply-adds for each of
// P and Q where the two phases take twelve each. With u = 2^-24, each sum
// and difference of samples is off by u, and six products summed in any
// order, fused or not, by gamma_6; so |P| + |Q| is off by at most
// gamma_7 * 2E * sum(|c_pk + c_p(11-k)| + |c_pk - c_p(11-k)|) = gamma_7 * 4E * M,
// E the largest |x| on the line and M = sum over k < 6 of
// max(|c_pk|, |c_p(11-k)|), and its last addition by u * 2 * kTapSum * E.
// The double filter's own sum is off by gamma_12 in double units over
// kTapSum * E. Flushing or reading denormals as zero (the plug-in runs so)
// loses below 2^-126 per operation and per input. So a group whose float
// estimates all stay at or below currentPeak - (kFloatMargin * E +
// kFloatMarginFloor) has no double output above currentPeak: it is left
// out, and the largest output, when above the peak, is still found exactly.
constexpr double kFloatMargin = 25 * 0x1p-24;
constexpr double kFloatMarginFloor = 0x1p-100;
constexpr double roundingGamma(int n, double unit) { return n * unit / (1 - n * unit); }
constexpr int kMirrored = kTaps / 2;
constexpr bool phasesMirrored()
{
    for (int k = 0; k < kTaps; ++k)
        if (kCoefficients[3][k] != kCoefficients[0][kTaps - 1 - k]
            || kCoefficients[2][k] != kCoefficients[1][kTaps - 1 - k])
            return false;
    return true;
}
static_assert(phasesMirrored());
constexpr double mirroredLargest(int phase)
{
    double sum = 0;
    for (int k = 0; k < kMirrored; ++k)
        sum += std::max(magnitude(kCoefficients[phase][k]), magnitude(kCoefficients[phase][kTaps - 1 - k]));
    return sum;
}
// Half the error of |P| + |Q| (the estimate is half of it); what is left
// over covers the threshold's own roundings in double (a few units of a
// peak below kGainBound * E).
static_assert(2 * roundingGamma(kMirrored + 1, 0x1p-24) * std::max(mirroredLargest(0), mirroredLargest(1))
                      + roundingGamma(1, 0x1p-24) * (kTapSum + 1) + roundingGamma(kTaps, 0x1p-53) * kTapSum + 0x1p-48
                  <= kFloatMargin);
// Flushed inputs, sums, products and additions, each at most 2^-126 times a
// coefficient below 2.
static_assert((2 * (kTaps + 4 * kMirrored + 4 * kMirrored + 2)) * 0x1p-126 + 0x1p-120 <= kFloatMarginFloor);

// The line in float, made when the pre-pass runs: history, new samples and
// zeros past the end of the last group, in whole vectors of eight.
constexpr int floatLineLength(int count) { return (kHistory + (count + kGroup - 1) / kGroup * kGroup + 7) / 8 * 8; }
constexpr int kFloatLine = floatLineLength(TruePeakDetector::kMaxBlock);
// It reads the double line only as far as processBlock zeroes it.
constexpr bool floatLineZeroed()
{
    for (int count = 1; count <= TruePeakDetector::kMaxBlock; ++count)
        if (floatLineLength(count) > std::min(kLine + kLinePadding, 8 * blocksFor(count) + 1))
            return false;
    return true;
}
static_assert(floatLineZeroed());

using Floats8 = float __attribute__((vector_size(32)));
using Floats16 = float __attribute__((vector_size(64)));

// The mirrored pairs' coefficients in float, for tap pair k: (c0k + c0(11-k)),
// (c0k - c0(11-k)), (c1k + c1(11-k)), (c1k - c1(11-k)). Exact: multiples of
// 2^-15 below 2, at most 16 significant bits.
constexpr int kFloatSums = 4;
constexpr std::array<std::array<float, kFloatSums>, kMirrored> mirroredCoefficients()
{
    std::array<std::array<float, kFloatSums>, kMirrored> out{};
    for (int k = 0; k < kMirrored; ++k)
        for (int p = 0; p < 2; ++p) {
            out[k][2 * p] = static_cast<float>(kCoefficients[p][k] + kCoefficients[p][kTaps - 1 - k]);
            out[k][2 * p + 1] = static_cast<float>(kCoefficients[p][k] - kCoefficients[p][kTaps - 1 - k]);
        }
    return out;
}
constexpr auto kFloatTaps = mirroredCoefficients();
constexpr bool floatTapsExact()
{
    for (int k = 0; k < kMirrored; ++k)
        for (int p = 0; p < 2; ++p) {
            const double outer = kCoefficients[p][k], inner = kCoefficients[p][kTaps - 1 - k];
            if (static_cast<double>(kFloatTaps[k][2 * p]) != outer + inner
                || static_cast<double>(kFloatTaps[k][2 * p + 1]) != outer - inner)
                return false;
        }
    return true;
}
static_assert(floatTapsExact());

// Each float coefficient repeated over sixteen lanes, so the multiply-adds
// read it straight from memory, as a whole vector or broadcast.
constexpr int kFloatLanes = 16;
constexpr std::array<std::array<std::array<float, kFloatLanes>, kFloatSums>, kMirrored> spreadFloatTaps()
{
    std::array<std::array<std::array<float, kFloatLanes>, kFloatSums>, kMirrored> out{};
    for (int k = 0; k < kMirrored; ++k)
        for (int j = 0; j < kFloatSums; ++j)
            out[k][j].fill(kFloatTaps[k][j]);
    return out;
}
alignas(64) constexpr auto kFloatTapsSpread = spreadFloatTaps();
using FloatTap = std::array<float, kFloatLanes>;

// acc + c * x in float: rounded twice, or once where fused (the bound above
// holds for both).
struct SeparateMultiplyAddFloat {
    template <class V>
    [[gnu::always_inline]] static void apply(V& acc, const FloatTap& c, const V& x)
    {
        V coefficient;
        std::memcpy(&coefficient, c.data(), sizeof coefficient);
        acc += coefficient * x;
    }
    template <class V>
    [[gnu::always_inline]] static void multiply(V& acc, const FloatTap& c, const V& x)
    {
        V coefficient;
        std::memcpy(&coefficient, c.data(), sizeof coefficient);
        acc = coefficient * x;
    }
};

// (An instruction, as in FusedMultiplyAdd below: the shared template is
// built for the baseline. The coefficient is an operand in memory, which
// spares a register and a load.)
struct FusedMultiplyAddFloat {
    [[gnu::always_inline]] static void apply(Floats8& acc, const FloatTap& c, const Floats8& x)
    {
#if defined(__clang__)
        SeparateMultiplyAddFloat::apply(acc, c, x);
#else
        asm("vfmadd231ps %2, %1, %0" : "+x"(acc) : "x"(x), "m"(c));
#endif
    }
    [[gnu::always_inline]] static void multiply(Floats8& acc, const FloatTap& c, const Floats8& x)
    {
#if defined(__clang__)
        SeparateMultiplyAddFloat::multiply(acc, c, x);
#else
        asm("vmulps %2, %1, %0" : "=x"(acc) : "x"(x), "m"(c));
#endif
    }
    [[gnu::always_inline]] static void apply(Floats16& acc, const FloatTap& c, const Floats16& x)
    {
#if defined(__clang__)
        SeparateMultiplyAddFloat::apply(acc, c, x);
#else
        asm("vfmadd231ps %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(x), "m"(c));
#endif
    }
    [[gnu::always_inline]] static void multiply(Floats16& acc, const FloatTap& c, const Floats16& x)
    {
#if defined(__clang__)
        SeparateMultiplyAddFloat::multiply(acc, c, x);
#else
        asm("vmulps %2%{1to16%}, %1, %0" : "=v"(acc) : "v"(x), "m"(c));
#endif
    }
};

// Bit s (s < W / 8) set: some lane of the s-th eight in `m` is above `t`
// (or NaN).
template <class V, int W = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline unsigned eightsAbove(const V& m, float t)
{
    const auto atMost = m <= (V{} + t);
    std::uint64_t words[W / 2];
    std::memcpy(words, &atMost, sizeof words);
    unsigned bits = 0;
    for (int s = 0; s < W / kGroup; ++s)
        bits |= unsigned{(words[4 * s] & words[4 * s + 1] & words[4 * s + 2] & words[4 * s + 3]) != ~std::uint64_t{0}}
                << s;
    return bits;
}

// The eight samples `back` before each of the groups `at` (W / 8 of them),
// side by side; `Adjacent`: they are neighbours, read in one piece.
template <class V, bool Adjacent, int W = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline void loadGroups(V& x, const float* const* at, int back)
{
    if constexpr (W == kGroup || Adjacent) {
        std::memcpy(&x, at[0] - back, sizeof x);
    } else {
        static_assert(W == 2 * kGroup);
        Floats8 first, second;
        std::memcpy(&first, at[0] - back, sizeof first);
        std::memcpy(&second, at[1] - back, sizeof second);
        x = __builtin_shufflevector(first, second, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    }
}

// |v|, by clearing the sign (one instruction, where largerOf takes two).
template <class V>
[[gnu::always_inline]] inline void floatMagnitude(V& out, const V& v)
{
    using Bits = decltype(v < v);
    out = reinterpret_cast<V>(reinterpret_cast<Bits>(v) & (Bits{} + 0x7fffffff));
}

// `out` becomes |P| + |Q| of the pairs (0, 3) and (1, 2), the larger of the
// two. The sums cannot be NaN (their inputs are finite and far below the
// float limit). (By reference, as loadVector.)
template <class V>
[[gnu::always_inline]] inline void twiceLargestOfPairs(V& out, const V& sum03, const V& difference03, const V& sum12,
                                                       const V& difference12)
{
    V m0, m1, m2, m3;
    floatMagnitude(m0, sum03);
    floatMagnitude(m1, difference03);
    floatMagnitude(m2, sum12);
    floatMagnitude(m3, difference12);
    const V outer = m0 + m1, inner = m2 + m3;
    out = outer > inner ? outer : inner;
}

// Twice the largest float estimate of an output's magnitude, lane by lane,
// of the groups `at`: two vectors, each W / 8 of the groups side by side.
template <class V, class MultiplyAdd, bool Adjacent, int W = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline void floatLargest(const float* const* at, V& largestLo, V& largestHi)
{
    constexpr int kHalf = W / kGroup;
    // Sums and differences of the mirrored pairs (0, 3) and (1, 2). The first
    // tap pair's products start them (0 + p is p, but for the sign of a
    // zero, which the magnitudes drop).
    V lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3;
    {
        V alo, blo, ahi, bhi;
        loadGroups<V, Adjacent>(alo, at, 0);
        loadGroups<V, Adjacent>(blo, at, kTaps - 1);
        loadGroups<V, Adjacent>(ahi, at + kHalf, 0);
        loadGroups<V, Adjacent>(bhi, at + kHalf, kTaps - 1);
        const V sumLo = alo + blo, differenceLo = alo - blo, sumHi = ahi + bhi, differenceHi = ahi - bhi;
        MultiplyAdd::multiply(lo0, kFloatTapsSpread[0][0], sumLo);
        MultiplyAdd::multiply(hi0, kFloatTapsSpread[0][0], sumHi);
        MultiplyAdd::multiply(lo1, kFloatTapsSpread[0][1], differenceLo);
        MultiplyAdd::multiply(hi1, kFloatTapsSpread[0][1], differenceHi);
        MultiplyAdd::multiply(lo2, kFloatTapsSpread[0][2], sumLo);
        MultiplyAdd::multiply(hi2, kFloatTapsSpread[0][2], sumHi);
        MultiplyAdd::multiply(lo3, kFloatTapsSpread[0][3], differenceLo);
        MultiplyAdd::multiply(hi3, kFloatTapsSpread[0][3], differenceHi);
    }
#pragma GCC unroll 5
    for (int k = 1; k < kMirrored; ++k) {
        V alo, blo, ahi, bhi;
        loadGroups<V, Adjacent>(alo, at, k);
        loadGroups<V, Adjacent>(blo, at, kTaps - 1 - k);
        loadGroups<V, Adjacent>(ahi, at + kHalf, k);
        loadGroups<V, Adjacent>(bhi, at + kHalf, kTaps - 1 - k);
        const V sumLo = alo + blo, differenceLo = alo - blo, sumHi = ahi + bhi, differenceHi = ahi - bhi;
        MultiplyAdd::apply(lo0, kFloatTapsSpread[k][0], sumLo);
        MultiplyAdd::apply(hi0, kFloatTapsSpread[k][0], sumHi);
        MultiplyAdd::apply(lo1, kFloatTapsSpread[k][1], differenceLo);
        MultiplyAdd::apply(hi1, kFloatTapsSpread[k][1], differenceHi);
        MultiplyAdd::apply(lo2, kFloatTapsSpread[k][2], sumLo);
        MultiplyAdd::apply(hi2, kFloatTapsSpread[k][2], sumHi);
        MultiplyAdd::apply(lo3, kFloatTapsSpread[k][3], differenceLo);
        MultiplyAdd::apply(hi3, kFloatTapsSpread[k][3], differenceHi);
    }
    twiceLargestOfPairs(largestLo, lo0, lo1, lo2, lo3);
    twiceLargestOfPairs(largestHi, hi0, hi1, hi2, hi3);
}

// Bit j set: a float estimate of group at[j] is above half of `twiceThreshold`.
template <class V, class MultiplyAdd, bool Adjacent, int W = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline unsigned floatStep(const float* const* at, float twiceThreshold)
{
    V largestLo, largestHi;
    floatLargest<V, MultiplyAdd, Adjacent>(at, largestLo, largestHi);
    return eightsAbove(largestLo, twiceThreshold) | eightsAbove(largestHi, twiceThreshold) << (W / kGroup);
}

// Bit g set: byte g of `bytes` (`count` of them, zeros after) is not zero.
inline std::uint64_t bitsOfBytes(const std::uint64_t* bytes, int count)
{
    std::uint64_t bits = 0;
    for (int w = 0; w < (count + 7) / 8; ++w) {
        // Each byte's bits into its lowest, then the eight lowest bits side by side.
        std::uint64_t word = bytes[w];
        word |= word >> 4;
        word |= word >> 2;
        word |= word >> 1;
        word &= 0x0101010101010101;
        bits |= (word * 0x0102040810204080 >> 56) << (8 * w);
    }
    return bits;
}

// A run of `steps` times 2W / 8 neighbouring groups from `start` (the first
// group's first output): read in sequence, the comparison's lanes kept as
// one byte per group and turned into bits once at the end. Bit j set: a
// float estimate of the run's group j is above half of `twiceThreshold`.
template <class MultiplyAdd>
[[gnu::target("avx"), gnu::noinline]] std::uint64_t runAboveInFloat8(const float* start, int steps,
                                                                     float twiceThreshold)
{
    std::uint64_t above[8] = {};
    unsigned char* bytes = reinterpret_cast<unsigned char*>(above);
    const __m256 t = _mm256_set1_ps(twiceThreshold);
    for (int s = 0; s < steps; ++s) {
        const float* at[2] = {start + 2 * kGroup * s, start + 2 * kGroup * s + kGroup};
        Floats8 lo, hi;
        floatLargest<Floats8, MultiplyAdd, true>(at, lo, hi);
        bytes[2 * s] = static_cast<unsigned char>(_mm256_movemask_ps(_mm256_cmp_ps(lo, t, _CMP_NLE_UQ)));
        bytes[2 * s + 1] = static_cast<unsigned char>(_mm256_movemask_ps(_mm256_cmp_ps(hi, t, _CMP_NLE_UQ)));
    }
    return bitsOfBytes(above, 2 * steps);
}

template <class MultiplyAdd>
[[gnu::target("avx512f"), gnu::noinline]] std::uint64_t runAboveInFloat16(const float* start, int steps,
                                                                          float twiceThreshold)
{
    std::uint64_t above[8] = {};
    const __m512 t = _mm512_set1_ps(twiceThreshold);
    for (int s = 0; s < steps; ++s) {
        const float* at[4] = {start + 4 * kGroup * s, start + 4 * kGroup * s + kGroup,
                              start + 4 * kGroup * s + 2 * kGroup, start + 4 * kGroup * s + 3 * kGroup};
        Floats16 lo, hi;
        floatLargest<Floats16, MultiplyAdd, true>(at, lo, hi);
        const std::uint16_t masks[2] = {_mm512_cmp_ps_mask(lo, t, _CMP_NLE_UQ), _mm512_cmp_ps_mask(hi, t, _CMP_NLE_UQ)};
        std::memcpy(reinterpret_cast<unsigned char*>(above) + 4 * s, masks, sizeof masks);
    }
    return bitsOfBytes(above, 4 * steps);
}

// The groups among `groups` with a float estimate above `threshold`. Runs of
// four or more neighbouring groups (on noise, all of them) go to `run` in
// whole steps; the others are taken 2W / 8 at a time wherever they lie, so
// every lane computed belongs to one of them.
template <class V, class MultiplyAdd, int W = sizeof(V) / sizeof(float)>
[[gnu::always_inline]] inline std::uint64_t groupsAboveInFloat(const double* line, int count, std::uint64_t groups,
                                                               float threshold,
                                                               std::uint64_t (*run)(const float*, int, float))
{
    constexpr int kPerStep = 2 * W / kGroup;
    float floats[kFloatLine];
    const int length = floatLineLength(count);
#pragma GCC unroll 4
    for (int i = 0; i < length; i += 8) {
        Vector8 wide;
        loadVector(wide, line + i);
        const Floats8 narrow = __builtin_convertvector(wide, Floats8);
        std::memcpy(floats + i, &narrow, sizeof narrow);
    }
    // The estimates come doubled; so is the threshold (exactly).
    const float twiceThreshold = 2 * threshold;
    std::uint64_t left = groups, reach = 0;
    while (left != 0) {
        const int first = std::countr_zero(left);
        const int steps = std::countr_one(left >> first) / kPerStep;
        // Below four groups the run's setup costs about what it saves.
        if (kPerStep * steps >= 4) {
            const int taken = kPerStep * steps;
            reach |= run(floats + kHistory + kGroup * first, steps, twiceThreshold) << first;
            left &= ~((taken < 64 ? (std::uint64_t{1} << taken) - 1 : ~std::uint64_t{0}) << first);
            continue;
        }
        // The last step repeats its last group where too few are left.
        int at[kPerStep];
        const float* starts[kPerStep];
        for (int j = 0; j < kPerStep; ++j) {
            at[j] = left != 0 ? std::countr_zero(left) : at[j - 1];
            left &= left - 1;
            starts[j] = floats + kHistory + kGroup * at[j];
        }
        bool adjacent = true;
        for (int j = 0; j < kPerStep; j += 2)
            adjacent = adjacent && at[j + 1] == at[j] + 1;
        const unsigned above = adjacent ? floatStep<V, MultiplyAdd, true>(starts, twiceThreshold)
                                        : floatStep<V, MultiplyAdd, false>(starts, twiceThreshold);
        for (int j = 0; j < kPerStep; ++j)
            reach |= std::uint64_t{(above >> j) & 1u} << at[j];
    }
    return reach;
}

[[gnu::target("avx")]] std::uint64_t groupsAboveAvx(const double* line, int count, std::uint64_t groups,
                                                    float threshold)
{
    return groupsAboveInFloat<Floats8, SeparateMultiplyAddFloat>(line, count, groups, threshold,
                                                                 runAboveInFloat8<SeparateMultiplyAddFloat>);
}

[[gnu::target("avx,fma")]] std::uint64_t groupsAboveFma(const double* line, int count, std::uint64_t groups,
                                                        float threshold)
{
    return groupsAboveInFloat<Floats8, FusedMultiplyAddFloat>(line, count, groups, threshold,
                                                              runAboveInFloat8<FusedMultiplyAddFloat>);
}

[[gnu::target("avx512f")]] std::uint64_t groupsAboveAvx512(const double* line, int count, std::uint64_t groups,
                                                           float threshold)
{
    return groupsAboveInFloat<Floats16, SeparateMultiplyAddFloat>(line, count, groups, threshold,
                                                                  runAboveInFloat16<SeparateMultiplyAddFloat>);
}

[[gnu::target("avx512f")]] std::uint64_t groupsAboveAvx512Fma(const double* line, int count, std::uint64_t groups,
                                                              float threshold)
{
    return groupsAboveInFloat<Floats16, FusedMultiplyAddFloat>(line, count, groups, threshold,
                                                               runAboveInFloat16<FusedMultiplyAddFloat>);
}

// The widest path the CPU runs, in doubles per vector.
const int kCpuLanes = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return 8;
    return __builtin_cpu_supports("avx") ? 4 : 2;
}();

const bool kCpuFma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
}();

std::atomic<int> laneLimit{8};
std::atomic<bool> fmaAllowed{true};

} // namespace

double TruePeakDetector::processBlock(const float* samples, int stride, int count, double currentPeak)
{
    count = std::clamp(count, 0, kMaxBlock);
    if (count == 0 || samples == nullptr)
        return 0.0;

    // History followed by the new samples, oldest first, then zeros.
    std::array<double, kLine + kLinePadding> line;
    std::copy(history.begin(), history.end(), line.begin());
    double largestInput = 0.0;
    for (double h : history)
        largestInput = std::max(largestInput, std::fabs(h));
    const double largestNew = stride == 1 && kCpuLanes >= 4
                                  ? widenAdjacentAvx(samples, count, line.data() + kHistory)
                                  : widenStrided(samples, stride, count, line.data() + kHistory);
    largestInput = std::max(largestInput, largestNew);
    // Zeros as far as the skip rule's and the filter's reads reach (the
    // filter's, up to the next 16 outputs, end before the skip rule's).
    std::fill(line.begin() + kHistory + count,
              line.begin() + std::min<int>(kLine + kLinePadding, 8 * blocksFor(count) + 1), 0.0);

    double found = 0.0;
    if (currentPeak < largestInput * kGainBound) {
        const int lanes = std::min(kCpuLanes, laneLimit.load(std::memory_order_relaxed));
        const bool fma = kCpuFma && fmaAllowed.load(std::memory_order_relaxed);
        const int groupCount = (count + kGroup - 1) / kGroup;
        std::uint64_t groups = groupCount < 64 ? (std::uint64_t{1} << groupCount) - 1 : ~std::uint64_t{0};
        // The skip rule (it needs AVX) and the float pre-pass each leave out
        // groups. A stage that left out too little to pay for itself rests
        // for the next kRestBlocks blocks where it would run: the rule on
        // noise, where it keeps nearly every group, and the pre-pass on a
        // steady tone, where the groups the rule keeps hold crests that
        // repeat the peak to the last bits and must be computed anyway.
        if (currentPeak > 0 && kCpuLanes >= 4) {
            if (ruleRest > 0) {
                --ruleRest;
            } else {
                groups &= lanes == 8 ? groupsThatMayReachAvx512(line.data(), count, currentPeak)
                                     : groupsThatMayReach(line.data(), count, currentPeak);
                // Resting only while the pre-pass does its work.
                if (4 * std::popcount(groups) > 3 * groupCount && floatRest == 0 && lanes >= 4)
                    ruleRest = kRestBlocks;
            }
        }
        // The pre-pass where the peak leaves room for its margin (the
        // threshold rounded down into float). It costs about a quarter of
        // the double filter per group; it rests when it keeps more than three
        // in eight of the groups it examined.
        const double threshold = currentPeak - (kFloatMargin * largestInput + kFloatMarginFloor);
        float below = static_cast<float>(threshold);
        if (below > threshold)
            below = std::nextafter(below, 0.0f);
        if (groups != 0 && threshold >= 0 && lanes >= 4) {
            if (floatRest > 0) {
                --floatRest;
            } else {
                const int examined = std::popcount(groups);
                if (lanes == 8)
                    groups = fma ? groupsAboveAvx512Fma(line.data(), count, groups, below)
                                 : groupsAboveAvx512(line.data(), count, groups, below);
                else
                    groups = fma ? groupsAboveFma(line.data(), count, groups, below)
                                 : groupsAboveAvx(line.data(), count, groups, below);
                if (8 * std::popcount(groups) > 3 * examined) {
                    floatRest = kRestBlocks;
                    ruleRest = 0;
                }
            }
        }
        if (lanes == 8)
            found = fma ? largestOutputAvx512Fma(line.data(), count, groups)
                        : largestOutputAvx512(line.data(), count, groups);
        else if (lanes == 4)
            found = fma ? largestOutputFma(line.data(), count, groups) : largestOutputAvx(line.data(), count, groups);
        else
            found = largestOutputSse2(line.data(), count, groups);
    }

    std::copy(line.begin() + count, line.begin() + count + kHistory, history.begin());
    return found;
}

int TruePeakDetector::limitLanes(int lanes)
{
    laneLimit.store(lanes, std::memory_order_relaxed);
    return std::min(kCpuLanes, lanes);
}

bool TruePeakDetector::allowFusedMultiplyAdd(bool allowed)
{
    fmaAllowed.store(allowed, std::memory_order_relaxed);
    return allowed && kCpuFma;
}

void TruePeakDetector::reset()
{
    history.fill(0.0);
    ruleRest = 0;
    floatRest = 0;
}

} // namespace sonvale
