#include "core/media/LoudnessMeter.h"

#include "core/media/TruePeakDetector.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <limits>
#include <utility>
#include <vector>

namespace sonvale {
namespace {

constexpr int kMomentaryEntries = 40;  // 10 ms sub-blocks in 400 ms
constexpr int kShortTermEntries = 30;  // 100 ms blocks in 3 s
constexpr int kGatingBlocks = 4;       // 100 ms blocks in one 400 ms gating block
constexpr int kBins = 750;             // 0.1 LU bins from -70 LUFS
// Frames the K-weighting takes at a time (fewer at 10 ms and 100 ms
// boundaries): each chunk's energy is summed before it joins the block sums,
// so the chunks are part of the readings.
constexpr int kChunk = 64;
constexpr double kLoudnessOffset = -0.691;
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Surround channels weigh 1.41, LFE nothing, every other channel 1.
double channelWeight(int channelCount, int channel)
{
    switch (channelCount) {
    case 1: case 2: case 3:
        return 1.0;
    case 4:
        return channel >= 2 ? 1.41 : 1.0;
    case 5:
        return channel >= 3 ? 1.41 : 1.0;
    default:
        if (channel == 3)
            return 0.0;
        if (channel == 4 || channel == 5)
            return 1.41;
        return 1.0;
    }
}

struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// One transposed direct form II stage.
struct BiquadState {
    double s1 = 0, s2 = 0;
    double run(const Biquad& f, double x)
    {
        const double y = f.b0 * x + s1;
        s1 = f.b1 * x - f.a1 * y + s2;
        s2 = f.b2 * x - f.a2 * y;
        return y;
    }
};

// A non-finite sample would stay in the filter state and end every reading
// until the next prepare, and so would an oversized one once a float stage
// overflows; both count as silence (NaN fails the comparison).
double finiteOrSilence(float v) { return std::fabs(v) < TruePeakDetector::kLargestSample ? v : 0.0; }

using Pair = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));

Biquad highShelf(double fs)
{
    const double k = std::tan(5284.078578647628 / fs);
    const double q = 0.7071752369554196;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double a0 = 1 + k / q + k * k;
    return {(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
            2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// The high pass's numerator at every rate (the vector paths rely on it).
constexpr double kPassB0 = 1, kPassB1 = -2, kPassB2 = 1;

Biquad highPass(double fs)
{
    const double k = std::tan(119.8061151453059 / fs);
    const double q = 0.5003270373238773;
    const double a0 = 1 + k / q + k * k;
    return {kPassB0, kPassB1, kPassB2, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

double toLoudness(double meanSquare)
{
    return 10.0 * std::log10(meanSquare) + kLoudnessOffset;
}

// Bin of a gated block, or -1 when it is quieter than the histogram floor.
int binOf(double meanSquare)
{
    const double index = std::trunc((toLoudness(meanSquare) + 70.0) / 0.1);
    if (index < 0)
        return -1;
    return index > kBins - 1 ? kBins - 1 : static_cast<int>(index);
}

int gateBin(double meanSquare, double relativeGateLu)
{
    if (!(meanSquare > 0))
        return 0;
    const double gate = toLoudness(meanSquare) + relativeGateLu;
    const double index = std::trunc((gate + 70.0) / 0.1);
    return static_cast<int>(std::clamp(index, 0.0, static_cast<double>(kBins - 1)));
}

struct Histogram {
    std::array<int, kBins> count{};
    std::array<double, kBins> sum{};
    void add(double meanSquare)
    {
        const int b = binOf(meanSquare);
        if (b < 0)
            return;
        count[b] += 1;
        sum[b] += meanSquare;
    }
    void clear()
    {
        count.fill(0);
        sum.fill(0.0);
    }
    // Block count and summed mean squares of bins `from` to the top.
    void totals(int from, long& n, double& e) const
    {
        n = 0;
        e = 0;
        for (int b = from; b < kBins; ++b) {
            n += count[b];
            e += sum[b];
        }
    }
};

} // namespace

struct LoudnessMeter::Impl {
    struct Channel {
        BiquadState shelf, pass;
        double sum10 = 0, sum100 = 0;
        std::array<double, kMomentaryEntries> ring10{};
        std::array<double, kShortTermEntries> ring100{};
        TruePeakDetector detector;
        double weight = 1;
    };

    Impl(int sampleRate, int channelCount)
        : shelfCoefficients(highShelf(sampleRate)),
          passCoefficients(highPass(sampleRate)),
          s10(std::max(1, sampleRate / 100)),
          s100(std::max(1, sampleRate / 10)),
          channels(static_cast<size_t>(channelCount))
    {
        const int layoutCount = channelCount;
        for (int c = 0; c < channelCount; ++c)
            channels[c].weight = channelWeight(layoutCount, c);
    }

    void clearMeasurement()
    {
        for (auto& ch : channels) {
            ch.shelf = {};
            ch.pass = {};
            ch.sum10 = ch.sum100 = 0;
            ch.ring10.fill(0);
            ch.ring100.fill(0);
        }
        count10 = count100 = 0;
        write10 = fill10 = write100 = fill100 = 0;
    }

    void clearIntegration()
    {
        integratedHistogram.clear();
        rangeHistogram.clear();
        blocks = 0;
    }

    // Stores each channel's block mean square in its ring and clears the sum.
    template <size_t N>
    void closeBlock(std::array<double, N> Channel::*ring, double Channel::*sum, int length, int& write, int& fill)
    {
        for (auto& ch : channels) {
            (ch.*ring)[write] = ch.*sum / length;
            ch.*sum = 0;
        }
        write = (write + 1) % static_cast<int>(N);
        fill = std::min(fill + 1, static_cast<int>(N));
    }

    // Weighted sum over channels of the mean of the `last` newest entries.
    // Every channel's sum runs newest first; the channels' sums are taken
    // side by side, so their additions overlap instead of waiting on each
    // other.
    template <size_t N>
    double weightedMean(std::array<double, N> Channel::*ring, int write, int last) const
    {
        if (last <= 0)
            return 0;
        std::array<double, kMaxChannels> sums{};
        const auto count = static_cast<int>(channels.size());
        for (int i = 1; i <= last; ++i) {
            const int at = write - i < 0 ? write - i + static_cast<int>(N) : write - i;
            for (int c = 0; c < count; ++c)
                sums[c] += (channels[c].*ring)[at];
        }
        double total = 0;
        for (int c = 0; c < count; ++c)
            total += channels[c].weight * sums[c] / last;
        return total;
    }

    double computeIntegrated() const
    {
        long n = 0;
        double e = 0;
        integratedHistogram.totals(0, n, e);
        if (n == 0)
            return kNoLoudness;
        long gatedCount = 0;
        double gatedSum = 0;
        integratedHistogram.totals(gateBin(e / n, -10.0), gatedCount, gatedSum);
        if (gatedCount == 0 || !(gatedSum / gatedCount > 0))
            return kNoLoudness;
        return toLoudness(gatedSum / gatedCount);
    }

    double computeLRA() const
    {
        long n = 0;
        double e = 0;
        rangeHistogram.totals(0, n, e);
        if (n < 2)
            return kNoRange;
        const int g = gateBin(e / n, -20.0);
        long gatedCount = 0;
        double gatedSum = 0;
        rangeHistogram.totals(g, gatedCount, gatedSum);
        if (gatedCount < 2)
            return kNoRange;
        const long low = std::lround(0.1 * (gatedCount - 1));
        const long high = std::lround(0.95 * (gatedCount - 1));
        int lowBin = kBins - 1, highBin = kBins - 1;
        bool lowFound = false, highFound = false;
        long running = 0;
        for (int b = g; b < kBins; ++b) {
            running += rangeHistogram.count[b];
            if (!lowFound && running > low) {
                lowBin = b;
                lowFound = true;
            }
            if (!highFound && running > high) {
                highBin = b;
                highFound = true;
            }
        }
        const double hi = (highBin + 0.5) * 0.1 - 70.0;
        const double lo = (lowBin + 0.5) * 0.1 - 70.0;
        return std::max(0.0, hi - lo);
    }

    // The chunk's samples as frames, and its shelved samples, for the vector
    // filters.
    alignas(16) std::array<float, kChunk * kMaxChannels> frameScratch{};
    alignas(16) std::array<float __attribute__((vector_size(16))), kChunk * kMaxChannels / 4>
        shelvedScratch{};
    Biquad shelfCoefficients, passCoefficients;
    int s10, s100;
    int count10 = 0, count100 = 0;
    int write10 = 0, fill10 = 0, write100 = 0, fill100 = 0;
    int blocks = 0;
    std::vector<Channel> channels;
    Histogram integratedHistogram, rangeHistogram;
    double momentary = kNoLoudness, shortTerm = kNoLoudness;
    double integrated = kNoLoudness, range = kNoRange;
};

namespace {

// BiquadState::run on two channels at once (SSE2, every x86-64).
struct BiquadPair {
    Pair s1, s2;
    Pair run(const Biquad& f, Pair x)
    {
        const Pair y = f.b0 * x + s1;
        s1 = f.b1 * x - f.a1 * y + s2;
        s2 = f.b2 * x - f.a2 * y;
        return y;
    }
};

Pair roundedToFloat(Pair v)
{
    return __builtin_convertvector(__builtin_convertvector(v, FloatPair), Pair);
}

// Where the meter reads a chunk's samples: interleaved frames from `first`,
// `stride` floats apart ...
struct InterleavedFrames {
    const float* first;
    int stride;

    InterleavedFrames at(int frame) const { return {first + static_cast<long>(frame) * stride, stride}; }
    InterleavedFrames skip(int channels) const { return {first + channels, stride}; }
    // Channel c's samples from here on: start and distance.
    const float* channel(int c) const { return first + c; }
    int step() const { return stride; }
    float sample(int i, int c) const { return first[static_cast<long>(i) * stride + c]; }
    // Channels c to c + W - 1 of frame i as one float vector of W lanes.
    template <class F>
    [[gnu::always_inline]] F load(int i, int c) const
    {
        F raw;
        std::memcpy(&raw, first + static_cast<long>(i) * stride + c, sizeof raw);
        return raw;
    }
};

// ... or the host's own channel buffers, from frame `offset` on, so the
// block needs no interleaved copy.
struct ChannelFrames {
    const float* const* data;
    long offset;

    ChannelFrames at(int frame) const { return {data, offset + frame}; }
    ChannelFrames skip(int channels) const { return {data + channels, offset}; }
    const float* channel(int c) const { return data[c] + offset; }
    int step() const { return 1; }
    float sample(int i, int c) const { return data[c][offset + i]; }
    template <class F>
    [[gnu::always_inline]] F load(int i, int c) const
    {
        constexpr int W = sizeof(F) / sizeof(float);
        F raw;
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w)
            raw[w] = data[c + w][offset + i];
        return raw;
    }
};

// The K-weighting of one chunk for channels c and c + 1 (`a` and `b`), for
// CPUs without AVX: each sample through both stages, the square of the result
// added to each channel's 10 ms and 100 ms sums.
template <class Frames>
void weighPair(const LoudnessMeter::Impl& m, const Frames& frames, int c, int chunk,
               LoudnessMeter::Impl::Channel& a, LoudnessMeter::Impl::Channel& b)
{
    BiquadPair shelf{Pair{a.shelf.s1, b.shelf.s1}, Pair{a.shelf.s2, b.shelf.s2}};
    BiquadPair pass{Pair{a.pass.s1, b.pass.s1}, Pair{a.pass.s2, b.pass.s2}};
    Pair energy{0.0, 0.0};
    for (int i = 0; i < chunk; ++i) {
        const Pair s{finiteOrSilence(frames.sample(i, c)), finiteOrSilence(frames.sample(i, c + 1))};
        const Pair shelved = roundedToFloat(shelf.run(m.shelfCoefficients, s));
        const Pair weighted = roundedToFloat(pass.run(m.passCoefficients, shelved));
        energy += weighted * weighted;
    }
    a.shelf = {shelf.s1[0], shelf.s2[0]};
    b.shelf = {shelf.s1[1], shelf.s2[1]};
    a.pass = {pass.s1[0], pass.s2[0]};
    b.pass = {pass.s1[1], pass.s2[1]};
    a.sum10 += energy[0];
    a.sum100 += energy[0];
    b.sum10 += energy[1];
    b.sum100 += energy[1];
}

// Everything up to pop_options is AVX code (without FMA: the same
// roundings), run only where the CPU has AVX; no vector crosses into code
// built for other targets.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx")
#endif

using Quad = double __attribute__((vector_size(32)));
using FloatQuad = float __attribute__((vector_size(16)));

// finiteOrSilence on each lane: non-finite and oversized samples become
// +0.0. As integers, magnitudes order like the floats, NaN above infinity.
// (One overload per width: GCC drops vector_size from a dependent alias.)
template <class F, class Bits>
[[gnu::always_inline]] inline F finiteLanesAs(F v)
{
    static_assert(sizeof(Bits) == sizeof(F));
    Bits bits;
    std::memcpy(&bits, &v, sizeof v);
    bits &= (bits & 0x7fffffff) < std::bit_cast<int>(TruePeakDetector::kLargestSample);
    std::memcpy(&v, &bits, sizeof v);
    return v;
}
[[gnu::always_inline]] inline FloatPair finiteLanes(FloatPair v)
{
    return finiteLanesAs<FloatPair, int __attribute__((vector_size(8)))>(v);
}
[[gnu::always_inline]] inline FloatQuad finiteLanes(FloatQuad v)
{
    return finiteLanesAs<FloatQuad, int __attribute__((vector_size(16)))>(v);
}

// Float to double and back, one per width: GCC 12's generic conversion of
// four lanes goes through memory, so the quads name the instructions.
[[gnu::always_inline]] inline Pair widened(FloatPair v) { return __builtin_convertvector(v, Pair); }
[[gnu::always_inline]] inline FloatPair narrowed(Pair v) { return __builtin_convertvector(v, FloatPair); }
[[gnu::always_inline]] inline Quad widened(FloatQuad v)
{
    __m128 in;
    std::memcpy(&in, &v, sizeof v);
    const __m256d out = _mm256_cvtps_pd(in);
    Quad q;
    std::memcpy(&q, &out, sizeof q);
    return q;
}
[[gnu::always_inline]] inline FloatQuad narrowed(Quad v)
{
    __m256d in;
    std::memcpy(&in, &v, sizeof v);
    const __m128 out = _mm256_cvtpd_ps(in);
    FloatQuad f;
    std::memcpy(&f, &out, sizeof f);
    return f;
}

// The K-weighting of one chunk for G groups of W adjacent channels from
// `first` (interleaved input, `stride` floats a frame), one channel per
// vector lane: each sample through both stages, the square of the result
// added to the chunk's energy, then to each channel's 10 ms and 100 ms sums.
// Every lane does the operations of BiquadState::run in the same order, so
// the sums are those of one channel alone. The groups share one pass over
// the samples, so their recurrences overlap instead of waiting on each other.
// (F is the float vector of V's width.)
template <class V, class F, int G, class Frames>
[[gnu::always_inline]] inline void weighGroups(const LoudnessMeter::Impl& m, const Frames& frames, int chunk,
                                               LoudnessMeter::Impl::Channel* ch)
{
    constexpr int W = sizeof(V) / sizeof(double);
    static_assert(sizeof(F) == W * sizeof(float));
    const Biquad hs = m.shelfCoefficients;
    const Biquad hp = m.passCoefficients;
    V shelf1[G], shelf2[G], pass1[G], pass2[G], energy[G];
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
            const auto& c = ch[g * W + w];
            shelf1[g][w] = c.shelf.s1;
            shelf2[g][w] = c.shelf.s2;
            pass1[g][w] = c.pass.s1;
            pass2[g][w] = c.pass.s2;
        }
        energy[g] = V{};
    }
    for (int i = 0; i < chunk; ++i) {
#pragma GCC unroll 16
        for (int g = 0; g < G; ++g) {
            const F raw = frames.template load<F>(i, g * W);
            const V x = widened(finiteLanes(raw));
            const V y = hs.b0 * x + shelf1[g];
            shelf1[g] = hs.b1 * x - hs.a1 * y + shelf2[g];
            shelf2[g] = hs.b2 * x - hs.a2 * y;
            const V shelved = widened(narrowed(y));
            // The high pass's numerator is 1, -2, 1: the products by 1 are
            // the sample itself, exactly.
            const V z = shelved + pass1[g];
            pass1[g] = kPassB1 * shelved - hp.a1 * z + pass2[g];
            pass2[g] = shelved - hp.a2 * z;
            const V weighted = widened(narrowed(z));
            energy[g] += weighted * weighted;
        }
    }
#pragma GCC unroll 16
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
        for (int w = 0; w < W; ++w) {
            auto& c = ch[g * W + w];
            c.shelf = {shelf1[g][w], shelf2[g][w]};
            c.pass = {pass1[g][w], pass2[g][w]};
            c.sum10 += energy[g][w];
            c.sum100 += energy[g][w];
        }
    }
}

// Two or three quads of channels (G) of interleaved frames from `first`
// (`stride` floats apart) in two passes over the chunk: the shelving stage
// of every quad, its outputs rounded to float into `shelved`, then the high
// pass and the energy. Each lane does exactly what weighGroups does; apart,
// each pass's recurrences stay in registers, where one pass over both stages
// would spill them and wait on memory every frame.
struct ShelfStep {
    Quad b0, b1, b2, a1, a2;
    [[gnu::always_inline]] FloatQuad operator()(const float* frame, Quad& s1, Quad& s2) const
    {
        FloatQuad raw;
        std::memcpy(&raw, frame, sizeof raw);
        const Quad x = widened(finiteLanes(raw));
        const Quad y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return narrowed(y);
    }
};

struct PassStep {
    Quad b1, a1, a2;
    [[gnu::always_inline]] void operator()(FloatQuad shelved, Quad& s1, Quad& s2, Quad& energy) const
    {
        const Quad x = widened(shelved);
        const Quad z = x + s1; // the numerator's 1 and -2, see weighGroups
        s1 = b1 * x - a1 * z + s2;
        s2 = x - a2 * z;
        const Quad weighted = widened(narrowed(z));
        energy += weighted * weighted;
    }
};

template <int G>
[[gnu::always_inline]] inline void weighQuadsInTwoPasses(const LoudnessMeter::Impl& m, const float* first, int stride,
                                                         int chunk, LoudnessMeter::Impl::Channel* ch,
                                                         FloatQuad* shelved)
{
    using Channel = LoudnessMeter::Impl::Channel;
    const auto lanes = [ch](int g, double (*get)(const Channel&)) {
        return Quad{get(ch[4 * g]), get(ch[4 * g + 1]), get(ch[4 * g + 2]), get(ch[4 * g + 3])};
    };
    const auto put = [ch](int g, const Quad& v, double& (*at)(Channel&)) {
        for (int w = 0; w < 4; ++w)
            at(ch[4 * g + w]) = v[w];
    };
    const Quad zero{};
    const ShelfStep shelve{zero + m.shelfCoefficients.b0, zero + m.shelfCoefficients.b1,
                           zero + m.shelfCoefficients.b2, zero + m.shelfCoefficients.a1,
                           zero + m.shelfCoefficients.a2};
    const PassStep pass{zero + kPassB1, zero + m.passCoefficients.a1, zero + m.passCoefficients.a2};
    // (Every quad by a constant index, so the arrays stay in registers.)
    [&]<std::size_t... g>(std::index_sequence<g...>) {
        Quad s1[G] = {lanes(g, [](const Channel& c) { return c.shelf.s1; })...};
        Quad s2[G] = {lanes(g, [](const Channel& c) { return c.shelf.s2; })...};
        const float* frame = first;
        FloatQuad* out = shelved;
        for (int i = 0; i < chunk; ++i, frame += stride, out += G)
            ((out[g] = shelve(frame + 4 * g, s1[g], s2[g])), ...);
        (put(g, s1[g], [](Channel& c) -> double& { return c.shelf.s1; }), ...);
        (put(g, s2[g], [](Channel& c) -> double& { return c.shelf.s2; }), ...);

        Quad p1[G] = {lanes(g, [](const Channel& c) { return c.pass.s1; })...};
        Quad p2[G] = {lanes(g, [](const Channel& c) { return c.pass.s2; })...};
        Quad energy[G] = {};
        const FloatQuad* in = shelved;
        for (int i = 0; i < chunk; ++i, in += G)
            (pass(in[g], p1[g], p2[g], energy[g]), ...);
        (put(g, p1[g], [](Channel& c) -> double& { return c.pass.s1; }), ...);
        (put(g, p2[g], [](Channel& c) -> double& { return c.pass.s2; }), ...);
        for (int q = 0; q < G; ++q)
            for (int w = 0; w < 4; ++w) {
                ch[4 * q + w].sum10 += energy[q][w];
                ch[4 * q + w].sum100 += energy[q][w];
            }
    }(std::make_index_sequence<G>{});
}

// Where the CPU has AVX-512, twelve channels as eight lanes and four in one
// pass over both stages: two vectors a frame where quads take three, and
// with 32 registers all four recurrences stay in them. Each lane does the
// operations of weighGroups in the same order.
using Octet = double __attribute__((vector_size(64)));
using FloatOctet = float __attribute__((vector_size(32)));

// (The zero-masked forms: GCC 12 warns of the unmasked ones' undefined
// source operand.)
[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline Octet widenedOctet(__m256 v)
{
    const __m512d out = _mm512_maskz_cvtps_pd(0xff, v);
    Octet o;
    std::memcpy(&o, &out, sizeof o);
    return o;
}

[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline __m256 narrowedOctet(const Octet& v)
{
    __m512d in;
    std::memcpy(&in, &v, sizeof v);
    return _mm512_maskz_cvtpd_ps(0xff, in);
}

[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline Octet roundedToFloat(const Octet& v)
{
    return widenedOctet(narrowedOctet(v));
}

[[gnu::target("avx512f,avx512vl"), gnu::always_inline]] inline Quad roundedToFloat(const Quad& v)
{
    return widened(narrowed(v));
}

// The filter states and the chunk's energy of W channels, one per lane.
// (No member initialisers: the constructor is not built for AVX-512.)
template <class V, int W = sizeof(V) / sizeof(double)>
struct LaneStates {
    V shelf1, shelf2, pass1, pass2, energy;

    [[gnu::target("avx512f,avx512vl"), gnu::always_inline]] void load(const LoudnessMeter::Impl::Channel* ch)
    {
        for (int w = 0; w < W; ++w) {
            shelf1[w] = ch[w].shelf.s1;
            shelf2[w] = ch[w].shelf.s2;
            pass1[w] = ch[w].pass.s1;
            pass2[w] = ch[w].pass.s2;
        }
        energy = V{};
    }

    // One frame through both stages, as weighGroups does it.
    [[gnu::target("avx512f,avx512vl"), gnu::always_inline]] void weigh(const Biquad& hs, const Biquad& hp, V x)
    {
        const V y = hs.b0 * x + shelf1;
        shelf1 = hs.b1 * x - hs.a1 * y + shelf2;
        shelf2 = hs.b2 * x - hs.a2 * y;
        const V shelved = roundedToFloat(y);
        const V z = shelved + pass1; // the numerator's 1 and -2, see weighGroups
        pass1 = kPassB1 * shelved - hp.a1 * z + pass2;
        pass2 = shelved - hp.a2 * z;
        const V weighted = roundedToFloat(z);
        energy += weighted * weighted;
    }

    [[gnu::target("avx512f,avx512vl"), gnu::always_inline]] void store(LoudnessMeter::Impl::Channel* ch) const
    {
        for (int w = 0; w < W; ++w) {
            ch[w].shelf = {shelf1[w], shelf2[w]};
            ch[w].pass = {pass1[w], pass2[w]};
            ch[w].sum10 += energy[w];
            ch[w].sum100 += energy[w];
        }
    }
};

[[gnu::target("avx512f,avx512vl"), gnu::noinline]] void weighTwelveAsOctetAndQuad(const LoudnessMeter::Impl& m,
                                                                                const InterleavedFrames& frames,
                                                                                int chunk,
                                                                                LoudnessMeter::Impl::Channel* ch)
{
    const Biquad hs = m.shelfCoefficients;
    const Biquad hp = m.passCoefficients;
    LaneStates<Octet> octet;
    LaneStates<Quad> quad;
    octet.load(ch);
    quad.load(ch + 8);
    // finiteOrSilence on eight lanes: |x| below the limit (NaN fails) or +0.
    const __m256 magnitudeMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 limit = _mm256_set1_ps(TruePeakDetector::kLargestSample);
    const float* frame = frames.first;
    for (int i = 0; i < chunk; ++i, frame += frames.stride) {
        const __m256 raw = _mm256_loadu_ps(frame);
        const __m256 measured = _mm256_cmp_ps(_mm256_and_ps(raw, magnitudeMask), limit, _CMP_LT_OQ);
        octet.weigh(hs, hp, widenedOctet(_mm256_and_ps(raw, measured)));
        FloatQuad rawQuad;
        std::memcpy(&rawQuad, frame + 8, sizeof rawQuad);
        quad.weigh(hs, hp, widened(finiteLanes(rawQuad)));
    }
    octet.store(ch);
    quad.store(ch + 8);
}

const bool kHaveAvx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
}();
std::atomic<bool> eightLanesAllowed{true};

// Up to three quads of channels, then a pair; returns the channels done (all
// but a last odd one). `shelved` holds a chunk of twelve channels.
[[gnu::always_inline]] inline int weighAvxFrom(const LoudnessMeter::Impl& m, const InterleavedFrames& frames,
                                               int chunk, LoudnessMeter::Impl::Channel* ch, int count,
                                               FloatQuad* shelved)
{
    int done = 0;
    switch (std::min(count / 4, 3)) {
    case 1: weighGroups<Quad, FloatQuad, 1>(m, frames, chunk, ch); done = 4; break;
    case 2: weighQuadsInTwoPasses<2>(m, frames.first, frames.stride, chunk, ch, shelved); done = 8; break;
    case 3:
        if (kHaveAvx512 && eightLanesAllowed.load(std::memory_order_relaxed))
            weighTwelveAsOctetAndQuad(m, frames, chunk, ch);
        else
            weighQuadsInTwoPasses<3>(m, frames.first, frames.stride, chunk, ch, shelved);
        done = 12;
        break;
    default: break;
    }
    if (count - done >= 2) {
        weighGroups<Pair, FloatPair, 1>(m, frames.skip(done), chunk, ch + done);
        done += 2;
    }
    return done;
}

int weighAvx(const LoudnessMeter::Impl& m, const InterleavedFrames& frames, int chunk,
             LoudnessMeter::Impl::Channel* ch, int count, FloatQuad* shelved)
{
    return weighAvxFrom(m, frames, chunk, ch, count, shelved);
}

// Channel buffers: the chunk's quads of channels are first turned into
// frames in `scratch` (chunk x count floats), four frames of four channels
// at a time, so the filters read each quad as one vector.
int weighAvx(const LoudnessMeter::Impl& m, const ChannelFrames& frames, int chunk, LoudnessMeter::Impl::Channel* ch,
             int count, float* scratch, FloatQuad* shelved)
{
    const int quads = std::min(count / 4, 3) * 4;
    for (int c = 0; c < quads; c += 4) {
        const float* p0 = frames.channel(c);
        const float* p1 = frames.channel(c + 1);
        const float* p2 = frames.channel(c + 2);
        const float* p3 = frames.channel(c + 3);
        int i = 0;
        for (; i + 4 <= chunk; i += 4) {
            __m128 r0 = _mm_loadu_ps(p0 + i), r1 = _mm_loadu_ps(p1 + i), r2 = _mm_loadu_ps(p2 + i),
                   r3 = _mm_loadu_ps(p3 + i);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(scratch + static_cast<long>(i) * count + c, r0);
            _mm_storeu_ps(scratch + static_cast<long>(i + 1) * count + c, r1);
            _mm_storeu_ps(scratch + static_cast<long>(i + 2) * count + c, r2);
            _mm_storeu_ps(scratch + static_cast<long>(i + 3) * count + c, r3);
        }
        for (; i < chunk; ++i)
            for (int w = 0; w < 4; ++w)
                scratch[static_cast<long>(i) * count + c + w] = frames.channel(c + w)[i];
    }
    // The quads from the frames, a last pair from the buffers.
    const int done = weighAvxFrom(m, InterleavedFrames{scratch, count}, chunk, ch, quads, shelved);
    if (count - done >= 2) {
        weighGroups<Pair, FloatPair, 1>(m, frames.skip(done), chunk, ch + done);
        return done + 2;
    }
    return done;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const bool kHaveAvx = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();

int weighAvxChunk(LoudnessMeter::Impl& m, const InterleavedFrames& frames, int chunk, int count)
{
    return weighAvx(m, frames, chunk, m.channels.data(), count, m.shelvedScratch.data());
}

int weighAvxChunk(LoudnessMeter::Impl& m, const ChannelFrames& frames, int chunk, int count)
{
    return weighAvx(m, frames, chunk, m.channels.data(), count, m.frameScratch.data(), m.shelvedScratch.data());
}

} // namespace

LoudnessMeter::LoudnessMeter(int sampleRateHz, int channels)
    : rate(sampleRateHz),
      metered(std::clamp(channels, 0, kMaxChannels)),
      stride(channels)
{
    impl = std::make_unique<Impl>(rate > 0 ? rate : 48000, metered);
    for (auto& p : peaks)
        p.store(0.0f, std::memory_order_relaxed);
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::performResetAll()
{
    impl->clearMeasurement();
    performResetIntegrated();
    performResetPeak();
    impl->momentary = impl->shortTerm = kNoLoudness;
    publish();
}

void LoudnessMeter::performResetIntegrated()
{
    impl->clearIntegration();
    impl->integrated = kNoLoudness;
    impl->range = kNoRange;
    publish();
}

void LoudnessMeter::performResetPeak()
{
    for (auto& ch : impl->channels)
        ch.detector.reset();
    for (auto& p : peaks)
        p.store(0.0f, std::memory_order_relaxed);
}

void LoudnessMeter::publish()
{
    momentary.store(static_cast<float>(impl->momentary), std::memory_order_relaxed);
    shortTerm.store(static_cast<float>(impl->shortTerm), std::memory_order_relaxed);
    integrated.store(static_cast<float>(impl->integrated), std::memory_order_relaxed);
    range.store(static_cast<float>(impl->range), std::memory_order_relaxed);
}

void LoudnessMeter::process(const float* x, int frames)
{
    if (x == nullptr)
        frames = 0;
    run(frames, [&](int done) { return InterleavedFrames{x, stride}.at(done); });
}

void LoudnessMeter::processChannels(const float* const* channelData, int frames)
{
    if (channelData == nullptr)
        frames = 0;
    for (int c = 0; c < metered && frames > 0; ++c)
        if (channelData[c] == nullptr)
            frames = 0;
    run(frames, [&](int done) { return ChannelFrames{channelData, 0}.at(done); });
}

template <class FramesAt>
void LoudnessMeter::run(int frames, const FramesAt& framesAt)
{
    if (resetAllRequested.exchange(false, std::memory_order_relaxed))
        performResetAll();
    if (resetIntegratedRequested.exchange(false, std::memory_order_relaxed))
        performResetIntegrated();
    if (resetPeakRequested.exchange(false, std::memory_order_relaxed))
        performResetPeak();
    if (frames <= 0 || metered == 0)
        return;

    Impl& m = *impl;
    // The true peak in the detector's longest blocks: the fewer calls, the
    // less set-up per sample (the largest output is the same in any blocks).
    for (int done = 0; done < frames; done += TruePeakDetector::kMaxBlock) {
        const int length = std::min(frames - done, TruePeakDetector::kMaxBlock);
        const auto base = framesAt(done);
        for (int c = 0; c < metered; ++c) {
            const double current = peaks[c].load(std::memory_order_relaxed);
            const double found = m.channels[c].detector.processBlock(base.channel(c), base.step(), length, current);
            if (found > current)
                peaks[c].store(static_cast<float>(found), std::memory_order_relaxed);
        }
    }
    int done = 0;
    while (done < frames) {
        const int chunk = std::min({m.s10 - m.count10, m.s100 - m.count100, frames - done, kChunk});
        const auto base = framesAt(done);
        // Four or two channels at a time, one per vector lane; a last odd
        // channel alone.
        int c = 0;
        if (kHaveAvx)
            c = weighAvxChunk(m, base, chunk, metered);
        else
            for (; c + 1 < metered; c += 2)
                weighPair(m, base, c, chunk, m.channels[c], m.channels[c + 1]);
        for (; c < metered; ++c) {
            auto& ch = m.channels[c];
            double energy = 0;
            for (int i = 0; i < chunk; ++i) {
                const double s = finiteOrSilence(base.sample(i, c));
                const float shelved = static_cast<float>(ch.shelf.run(m.shelfCoefficients, s));
                const double weighted = static_cast<float>(ch.pass.run(m.passCoefficients, shelved));
                energy += weighted * weighted;
            }
            ch.sum10 += energy;
            ch.sum100 += energy;
        }
        m.count10 += chunk;
        m.count100 += chunk;
        done += chunk;

        if (m.count10 >= m.s10) {
            m.closeBlock(&Impl::Channel::ring10, &Impl::Channel::sum10, m.s10, m.write10, m.fill10);
            m.count10 = 0;
            const double sum = m.weightedMean(&Impl::Channel::ring10, m.write10, m.fill10);
            m.momentary = sum > 0 ? toLoudness(sum) : kNoLoudness;
            momentary.store(static_cast<float>(m.momentary), std::memory_order_relaxed);
        }

        if (m.count100 >= m.s100) {
            m.closeBlock(&Impl::Channel::ring100, &Impl::Channel::sum100, m.s100, m.write100, m.fill100);
            m.count100 = 0;
            m.blocks = std::min(m.blocks + 1, kShortTermEntries);

            const double z = m.weightedMean(&Impl::Channel::ring100, m.write100, std::min(m.fill100, kGatingBlocks));
            if (m.blocks >= kGatingBlocks && z > 0)
                m.integratedHistogram.add(z);

            const double s = m.weightedMean(&Impl::Channel::ring100, m.write100, m.fill100);
            m.shortTerm = s > 0 ? toLoudness(s) : kNoLoudness;
            if (m.blocks >= kShortTermEntries && s > 0)
                m.rangeHistogram.add(s);

            m.range = m.computeLRA();
            m.integrated = m.computeIntegrated();
            publish();
        }
    }
}

namespace {
float loudnessOrInfinity(float v)
{
    return v <= LoudnessMeter::kNoLoudness ? -kInfinity : v;
}
float peakToDb(float linear)
{
    return linear > 0 ? 20.0f * std::log10(linear) : -kInfinity;
}
} // namespace

float LoudnessMeter::momentaryLUFS() const { return loudnessOrInfinity(momentary.load(std::memory_order_relaxed)); }
float LoudnessMeter::shortTermLUFS() const { return loudnessOrInfinity(shortTerm.load(std::memory_order_relaxed)); }
float LoudnessMeter::integratedLUFS() const { return loudnessOrInfinity(integrated.load(std::memory_order_relaxed)); }

double LoudnessMeter::momentaryLUFSUnrounded() const { return impl->momentary; }

bool LoudnessMeter::allowEightLanes(bool allowed)
{
    eightLanesAllowed.store(allowed, std::memory_order_relaxed);
    return allowed && kHaveAvx512;
}

float LoudnessMeter::loudnessRange() const
{
    const float v = range.load(std::memory_order_relaxed);
    return v < 0 ? -kInfinity : v;
}

float LoudnessMeter::truePeakDBTP() const
{
    float largest = 0;
    for (int c = 0; c < metered; ++c)
        largest = std::max(largest, peaks[c].load(std::memory_order_relaxed));
    return peakToDb(largest);
}

float LoudnessMeter::truePeakDBTP(int channel) const
{
    if (channel < 0 || channel >= metered)
        return -kInfinity;
    return peakToDb(peaks[channel].load(std::memory_order_relaxed));
}

} // namespace sonvale
