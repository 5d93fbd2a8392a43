// The true-peak detector's block filter against the plain sample-by-sample
// interpolation filter, for every block length and a strided input: the fast
// paths (vector widths picked by the CPU) must give exactly its maximum.
#include "core/media/TruePeakDetector.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <deque>
#include <limits>
#include <numbers>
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
                                             {8, 1, false}, {8, 3, false}, {8, 1, true}, {8, 3, true}}) {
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

// What a block may return against a current peak: its exact largest output
// when that is above the peak, otherwise nothing above the peak.
void expectReading(double got, double largest, double currentPeak, const char* what)
{
    if (largest > currentPeak)
        EXPECT_EQ(got, largest) << what << ", peak " << currentPeak;
    else
        EXPECT_LE(got, currentPeak) << what << ", peak " << currentPeak;
}

// One block (after a block of its first sample, so the history holds no
// step) against a few current peaks just below and at its largest output
// (or against `peaks`), on every vector path, from adjacent and from
// strided samples. The largest output is the reference's from `heard`
// where given (the samples as the detector must take them).
void expectEveryPathReads(const std::vector<float>& block, const char* what, std::vector<double> peaks = {},
                          const std::vector<float>& heard = {})
{
    struct Restore {
        ~Restore()
        {
            TruePeakDetector::limitLanes(8);
            TruePeakDetector::allowFusedMultiplyAdd(true);
        }
    } restore;
    const std::vector<float> lead(64, block.front());
    Reference reference;
    reference.block(lead.data(), 1, 64);
    const std::vector<float>& reads = heard.empty() ? block : heard;
    const double largest = reference.block(reads.data(), 1, static_cast<int>(reads.size()));
    for (const auto& [lanes, fma] : {std::pair{2, false}, {4, false}, {4, true}, {8, false}, {8, true}}) {
        if (TruePeakDetector::limitLanes(lanes) != lanes || TruePeakDetector::allowFusedMultiplyAdd(fma) != fma)
            continue;
        for (const int stride : {1, 3}) {
            std::vector<float> strided(block.size() * static_cast<std::size_t>(stride));
            for (std::size_t i = 0; i < block.size(); ++i)
                strided[i * static_cast<std::size_t>(stride)] = block[i];
            if (peaks.empty())
                peaks = {std::nextafter(largest, 0.0), largest * 0.999, largest * 0.9, largest,
                         std::nextafter(largest, 2.0)};
            for (const double peak : peaks) {
                TruePeakDetector detector;
                detector.processBlock(lead.data(), 1, 64, 0.0);
                expectReading(detector.processBlock(strided.data(), stride, static_cast<int>(block.size()), peak),
                              largest, peak, what);
            }
        }
    }
}

// The skip rule leaves out groups of outputs whose bound (from the largest
// sample near their anchors and the largest step between samples, or from
// the largest sample and the sum of |taps|) is below the current peak. Each
// phase's worst case for either bound, at every place in a group: the output
// that reaches it must still be found.
TEST(TruePeakDetector, EachPhasesWorstCaseIsFoundAgainstAPeakJustBelowIt)
{
    for (int phase = 0; phase < 4; ++phase) {
        const int anchor = phase < 2 ? 6 : 5; // the middle tap
        // Weights of the steps x(i-j) - x(i-j-1) when the output is written
        // as C * x(i-anchor) plus the steps: partial sums of the taps.
        double weight[11];
        for (int j = 0; j < 11; ++j) {
            weight[j] = 0.0;
            if (j < anchor)
                for (int k = 0; k <= j; ++k)
                    weight[j] += kPhases[phase][k];
            else
                for (int k = j + 1; k < 12; ++k)
                    weight[j] -= kPhases[phase][k];
        }
        // x[k] is the sample k before the output.
        float bySteps[12], byTaps[12];
        bySteps[anchor] = 0.5f;
        for (int k = anchor - 1; k >= 0; --k)
            bySteps[k] = bySteps[k + 1] + (weight[k] < 0 ? -1.0f : 1.0f) / 64.0f;
        for (int k = anchor + 1; k < 12; ++k)
            bySteps[k] = bySteps[k - 1] - (weight[k - 1] < 0 ? -1.0f : 1.0f) / 64.0f;
        for (int k = 0; k < 12; ++k)
            byTaps[k] = kPhases[phase][k] < 0 ? -0.5f : 0.5f;
        for (const float* pattern : {bySteps, byTaps}) {
            for (int output = 11; output < 11 + 16; ++output) {
                std::vector<float> block(64);
                for (int i = 0; i < 64; ++i) {
                    const int k = std::clamp(output - i, 0, 11);
                    block[static_cast<std::size_t>(i)] = pattern[k];
                }
                char what[64];
                std::snprintf(what, sizeof what, "phase %d, %s, output %d", phase,
                              pattern == bySteps ? "steps" : "taps", output);
                expectEveryPathReads(block, what);
            }
        }
    }
}

// Smooth and rough blocks of every length against current peaks near their
// largest output.
TEST(TruePeakDetector, BlocksReadTheirLargestOutputWheneverItBeatsThePeak)
{
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    for (int count = 1; count <= TruePeakDetector::kMaxBlock; ++count) {
        for (const double radians : {0.0654, 0.3, 2.5}) {
            std::vector<float> tone(static_cast<std::size_t>(count)), noise(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i) {
                tone[static_cast<std::size_t>(i)] = 0.5f * static_cast<float>(std::sin(radians * (i + count)));
                noise[static_cast<std::size_t>(i)] = level(rng) * (i % 16 == 3 ? 1.0f : 0.2f);
            }
            expectEveryPathReads(tone, "tone");
            expectEveryPathReads(noise, "noise");
        }
    }
}

// A jump in the block's last one to three samples: only the newest taps
// see it, so the block's largest output is one of its last, and the group
// that holds it reads the jump at the far end of its window. At every place
// in a group.
TEST(TruePeakDetector, AJumpInTheLastSamplesIsFoundAgainstAPeakJustBelowIt)
{
    for (int count = 1; count <= 40; ++count)
        for (int jump = 1; jump <= std::min(count, 3); ++jump) {
            std::vector<float> block(static_cast<std::size_t>(count), 0.01f);
            for (int i = count - jump; i < count; ++i)
                block[static_cast<std::size_t>(i)] = (i % 2 == 0 ? 0.9f : -0.9f);
            char what[64];
            std::snprintf(what, sizeof what, "count %d, jump of %d", count, jump);
            expectEveryPathReads(block, what);
        }
}

// The largest of the block's outputs summed in float, tap by tap, with
// separate and with fused multiply-adds (after a lead of its first sample,
// as expectEveryPathReads runs it).
double largestFloatOutput(const std::vector<float>& block)
{
    std::vector<float> line(11, block.front());
    line.insert(line.end(), block.begin(), block.end());
    float found = 0.0f;
    for (std::size_t i = 11; i < line.size(); ++i)
        for (const auto& phase : kPhases) {
            float separate = 0.0f, fused = 0.0f;
            for (std::size_t k = 0; k < 12; ++k) {
                const float c = static_cast<float>(phase[k]);
                separate += c * line[i - k];
                fused = std::fmaf(c, line[i - k], fused);
            }
            found = std::max({found, std::fabs(separate), std::fabs(fused)});
        }
    return found;
}

// The same from the mirrored phases' sums and differences: phase 3 is phase 0
// reversed and phase 2 phase 1, so half of |y0 + y3| + |y0 - y3| is the
// larger of |y0| and |y3|, each summed over six pairs of samples.
double largestMirroredFloatEstimate(const std::vector<float>& block)
{
    std::vector<float> line(11, block.front());
    line.insert(line.end(), block.begin(), block.end());
    float found = 0.0f;
    for (std::size_t i = 11; i < line.size(); ++i)
        for (const auto& phase : {kPhases[0], kPhases[1]}) {
            float sum = 0.0f, difference = 0.0f, fusedSum = 0.0f, fusedDifference = 0.0f;
            for (std::size_t k = 0; k < 6; ++k) {
                const float a = line[i - k], b = line[i - 11 + k];
                const float plus = static_cast<float>(phase[k] + phase[11 - k]);
                const float minus = static_cast<float>(phase[k] - phase[11 - k]);
                sum += plus * (a + b);
                difference += minus * (a - b);
                fusedSum = std::fmaf(plus, a + b, fusedSum);
                fusedDifference = std::fmaf(minus, a - b, fusedDifference);
            }
            found = std::max({found, 0.5f * (std::fabs(sum) + std::fabs(difference)),
                              0.5f * (std::fabs(fusedSum) + std::fabs(fusedDifference))});
        }
    return found;
}

// Blocks whose float estimates all come out below the double sum's largest,
// so a group with no float estimate above the peak may still hold the
// reading: the float pre-pass must keep it against a peak between the two.
// Estimated tap by tap and from the mirrored phases.
TEST(TruePeakDetector, AGroupIsComputedWhenOnlyItsFloatSumsStayBelowThePeak)
{
    struct Estimate {
        const char* what;
        double (*largest)(const std::vector<float>&);
    };
    for (const auto& [what, estimate] : {Estimate{"float sums below", largestFloatOutput},
                                         Estimate{"mirrored float sums below", largestMirroredFloatEstimate}}) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        int found = 0;
        for (int attempt = 0; attempt < 2000 && found < 12; ++attempt) {
            std::vector<float> block(48);
            for (auto& v : block)
                v = level(rng);
            Reference reference;
            const std::vector<float> lead(64, block.front());
            reference.block(lead.data(), 1, 64);
            const double largest = reference.block(block.data(), 1, 48);
            const double inFloat = estimate(block);
            if (inFloat >= largest)
                continue;
            ++found;
            for (const double peak : {inFloat, (inFloat + largest) / 2})
                expectEveryPathReads(block, what, {peak});
        }
        EXPECT_EQ(found, 12) << what << ": too few blocks whose float estimates fall short";
    }
}

// Sets the CPU's flush-to-zero and denormals-are-zero modes, as the plug-in
// runs, for the scope.
struct FlushDenormals {
    explicit FlushDenormals(bool on) : saved(_mm_getcsr())
    {
        if (on)
            _mm_setcsr(saved | 0x8040);
    }
    ~FlushDenormals() { _mm_setcsr(saved); }
    unsigned saved;
};

// The float pre-pass's margin at the ends of the float range: outputs near
// twice the largest measured sample, and tiny blocks whose float products
// become denormal or flush to zero while the double sums stay exact.
TEST(TruePeakDetector, ExtremeLevelsReadTheirLargestOutput)
{
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    const float largestSample = std::nextafter(TruePeakDetector::kLargestSample, 0.0f);
    struct Level {
        float scale;
        const char* what;
    };
    for (const bool flush : {false, true}) {
        const FlushDenormals mode(flush);
        for (const auto& [scale, what] : {Level{largestSample, "largest"}, Level{0x1p-100f, "2^-100"},
                                          Level{0x1p-118f, "2^-118"}, Level{0x1p-125f, "2^-125"},
                                          Level{0x1p-128f, "denormal"}}) {
            std::vector<float> noise(64), taps(64);
            for (auto& v : noise)
                v = level(rng) * scale;
            // Every sample at the full level, signed like the taps of one
            // phase: that output is the block's largest possible.
            for (int i = 0; i < 64; ++i)
                taps[static_cast<std::size_t>(i)] = kPhases[1][std::clamp(30 - i, 0, 11)] < 0 ? -scale : scale;
            char label[64];
            std::snprintf(label, sizeof label, "%s noise, flush %d", what, flush);
            expectEveryPathReads(noise, label);
            std::snprintf(label, sizeof label, "%s taps, flush %d", what, flush);
            expectEveryPathReads(taps, label);
        }
    }
}

// Signals one after another in 512-sample blocks, the peak carried from
// block to block in float as the meter keeps it: each pre-pass rests on the
// signals where it does not pay and comes back on the next, and every block
// still reads exactly.
TEST(TruePeakDetector, ReadingsStayExactAsThePrePassesRestAndComeBack)
{
    struct Restore {
        ~Restore()
        {
            TruePeakDetector::limitLanes(8);
            TruePeakDetector::allowFusedMultiplyAdd(true);
        }
    } restore;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    std::vector<std::vector<float>> blocks;
    long n = 0;
    const auto add = [&](int count, auto sample) {
        for (int b = 0; b < count; ++b) {
            std::vector<float> block(512);
            for (auto& v : block)
                v = sample(n++);
            blocks.push_back(std::move(block));
        }
    };
    // Noise (the skip rule rests), a tone rising from below the noise's
    // peak to above it (the float pre-pass rests while the tone keeps
    // beating the peak), a steady tone, noise rising again and again, a
    // chord with clicks, silence, louder noise.
    constexpr double kRadiansPerSample = 2 * std::numbers::pi / 96000;
    add(40, [&](long) { return 0.25f * level(rng); });
    add(60, [&](long i) {
        const double rising = 0.3 + 0.5 * static_cast<double>(i - 40 * 512) / (60 * 512);
        return static_cast<float>(rising * std::sin(kRadiansPerSample * 1000 * static_cast<double>(i)));
    });
    add(60, [&](long i) {
        return 0.8f * static_cast<float>(std::sin(kRadiansPerSample * 1000 * static_cast<double>(i)));
    });
    add(40, [&](long i) { return static_cast<float>(i % 20000) / 20000.0f * level(rng); });
    add(40, [&](long i) {
        const double t = kRadiansPerSample * static_cast<double>(i);
        const double chord = std::sin(110 * t) + 0.5 * std::sin(164.81 * t) + 0.3 * std::sin(261.63 * t);
        const double click = i % 48000 < 200 ? level(rng) : 0.0;
        return static_cast<float>((0.2 + 0.01 * static_cast<double>(i % 96000) / 960) * chord * 0.3 + 0.6 * click);
    });
    add(5, [](long) { return 0.0f; });
    add(40, [&](long) { return 0.9f * level(rng); });
    for (const auto& [lanes, fma] : {std::pair{2, false}, {4, false}, {4, true}, {8, false}, {8, true}}) {
        if (TruePeakDetector::limitLanes(lanes) != lanes || TruePeakDetector::allowFusedMultiplyAdd(fma) != fma)
            continue;
        TruePeakDetector detector;
        Reference reference;
        float peak = 0.0f;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const double largest = reference.block(blocks[b].data(), 1, 512);
            const double got = detector.processBlock(blocks[b].data(), 1, 512, peak);
            char what[64];
            std::snprintf(what, sizeof what, "block %zu, %d lanes, fma %d", b, lanes, fma);
            expectReading(got, largest, peak, what);
            if (got > peak)
                peak = static_cast<float>(got);
        }
    }
}

// A NaN, an infinity or a sample at the limit (a blown-up plug-in upstream)
// counts as silence, beside the block's largest output, in the vector body
// and in the tail of a block: the outputs around it are still read.
TEST(TruePeakDetector, NonFiniteAndOversizedSamplesCountAsSilence)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), TruePeakDetector::kLargestSample,
                         -std::numeric_limits<float>::max()};
    for (const int count : {64, 61}) {
        for (const int at : {20, 23, count - 2}) {
            std::vector<float> heard(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                heard[static_cast<std::size_t>(i)] = 0.05f * static_cast<float>(std::sin(0.3 * i));
            // Samples signed like phase 1's taps end at the bad one's
            // neighbour: the block's largest output lies next to it.
            for (int k = 0; k < 12 && at + 1 - k >= 1; ++k)
                heard[static_cast<std::size_t>(at + 1 - k)] = kPhases[1][k] < 0 ? -0.6f : 0.6f;
            heard[static_cast<std::size_t>(at)] = 0.0f;
            for (const float value : bad) {
                std::vector<float> block = heard;
                block[static_cast<std::size_t>(at)] = value;
                char what[64];
                std::snprintf(what, sizeof what, "%g at %d of %d", static_cast<double>(value), at, count);
                expectEveryPathReads(block, what, {}, heard);
            }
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
