/*
 * Feeds synthetic signals to a LoudnessMeter and compares its readings with values worked out by
 * hand, with a plain scalar filter, and with the same signal in the meter's other input form. Most
 * signals are sines built as interleaved samples and passed on in host-sized blocks, so the
 * meter's windows fill across many calls. Known levels are compared within a tolerance, while the
 * filter paths and the input forms must agree exactly. Readings become available as their windows
 * fill, and reset requests wait for the next process call, so the order and amount of feeding
 * matter in these tests.
 */
#include "core/media/LoudnessMeter.h"
#include "core/media/TruePeakDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace sonvale {
namespace {

// The reading for "no value". Equal infinities compare equal, so EXPECT_EQ works on it.
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// Interleaved test signal: a sine on the channels flagged in `active`.
std::vector<float> sine(int rate, int channels, double seconds, double hz, double peak,
                        const std::vector<bool>& active, double phase = 0.0)
{
    const int frames = static_cast<int>(seconds * rate);
    std::vector<float> out(static_cast<size_t>(frames) * channels, 0.0f);
    for (int i = 0; i < frames; ++i) {
        // The phase starts afresh at frame 0 on each call, so separately built pieces join
        // smoothly only if each holds a whole number of cycles.
        const float v = static_cast<float>(peak * std::sin(2 * std::numbers::pi * hz * i / rate + phase));
        for (int c = 0; c < channels; ++c)
            if (active[c])
                out[static_cast<size_t>(i) * channels + c] = v;
    }
    return out;
}

// Feeds in host-sized blocks so chunking across calls is exercised.
void feed(LoudnessMeter& meter, const std::vector<float>& x, int channels, int block = 512)
{
    const int frames = static_cast<int>(x.size() / channels);
    // The last block is shorter when the frames do not divide evenly, so no sample is dropped or
    // read past the end.
    for (int done = 0; done < frames; done += block)
        meter.process(x.data() + static_cast<size_t>(done) * channels, std::min(block, frames - done));
}

struct SineCase {
    int rate;
    int channels;
    std::vector<bool> active;
    // A sine of peak 0.1 has a mean square of 0.005, which is -23.01 dB. At 1 kHz the K-weighting
    // gain and the -0.691 offset cancel, so one channel reads -23.01; a second equal channel
    // doubles the energy and gives -20.0.
    double expectedLufs;
};

TEST(LoudnessMeter, SineAtMinus20DbfsReadsCalibratedLoudness)
{
    const double peak = std::pow(10.0, -20.0 / 20.0);
    const SineCase cases[] = {
        {48000, 2, {true, true}, -20.0},
        {48000, 2, {true, false}, -23.01},
        {44100, 2, {true, true}, -20.0},
        {48000, 1, {true}, -23.01},
        // The LFE channel (4th of 5.1) carries no loudness.
        {48000, 6, {true, true, false, true, false, false}, -20.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        LoudnessMeter meter(c.rate, c.channels);
        // 3.5 seconds is longer than the 3 second short-term window, so that reading no longer
        // depends on the start of the signal.
        feed(meter, sine(c.rate, c.channels, 3.5, 1000.0, peak, c.active), c.channels);
        EXPECT_NEAR(meter.momentaryLUFS(), c.expectedLufs, 0.1);
        EXPECT_NEAR(meter.shortTermLUFS(), c.expectedLufs, 0.1);
        EXPECT_NEAR(meter.integratedLUFS(), c.expectedLufs, 0.1);
        // The peak is the highest of the channels and not a sum, so it stays at -20 whatever the
        // channel count.
        EXPECT_NEAR(meter.truePeakDBTP(), -20.0, 0.1);
    }
}

TEST(LoudnessMeter, SilenceHasNoValues)
{
    LoudnessMeter meter(48000, 2);
    std::vector<float> zeros(48000 * 2 * 4, 0.0f);
    feed(meter, zeros, 2);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
    EXPECT_EQ(meter.shortTermLUFS(), kMinusInf);
    EXPECT_EQ(meter.integratedLUFS(), kMinusInf);
    EXPECT_EQ(meter.loudnessRange(), kMinusInf);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);
    // A channel index beyond the two metered ones gives "no value".
    EXPECT_EQ(meter.truePeakDBTP(5), kMinusInf);
}

TEST(LoudnessMeter, TruePeakFindsInterSamplePeak)
{
    // A full-scale sine at fs/4 sampled 45 degrees off its peaks: every sample
    // is +-0.707, but the waveform between them reaches 1.0.
    LoudnessMeter meter(48000, 2);
    const auto x = sine(48000, 2, 0.5, 12000.0, 1.0, {true, true}, std::numbers::pi / 4);
    float samplePeak = 0;
    for (float v : x)
        samplePeak = std::max(samplePeak, std::fabs(v));
    // Confirms the signal itself: its samples alone reach only 20 * log10(0.707) = -3.01 dB, so a
    // reading near 0 must come from interpolating between them.
    EXPECT_NEAR(20 * std::log10(samplePeak), -3.01, 0.05);
    feed(meter, x, 2);
    EXPECT_NEAR(meter.truePeakDBTP(), 0.0, 0.3);
    EXPECT_GT(meter.truePeakDBTP(), -1.0);
}

TEST(LoudnessMeter, LfeCountsForPeakButNotLoudness)
{
    LoudnessMeter meter(48000, 6);
    feed(meter, sine(48000, 6, 1.0, 1000.0, 0.5, {false, false, false, true, false, false}), 6);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
    // The tone has a peak of 0.5, and 20 * log10(0.5) is -6.02. Channel 0 is silent and must not
    // pick up its neighbour's peak.
    EXPECT_NEAR(meter.truePeakDBTP(3), -6.02, 0.1);
    EXPECT_EQ(meter.truePeakDBTP(0), kMinusInf);
}

TEST(LoudnessMeter, ValuesAppearOnSchedule)
{
    const double peak = 0.1;
    LoudnessMeter meter(48000, 2);
    // 0.1 s of 1000 Hz is exactly 100 cycles, so feeding this block repeatedly gives one
    // continuous sine without steps at the joins.
    const auto block = sine(48000, 2, 0.1, 1000.0, peak, {true, true});
    // Three 100 ms blocks: momentary exists, integrated does not yet.
    for (int i = 0; i < 3; ++i)
        feed(meter, block, 2, 480);
    EXPECT_GT(meter.momentaryLUFS(), -40.0f);
    EXPECT_EQ(meter.integratedLUFS(), kMinusInf);
    // The fourth block completes the first 400 ms, the length of one gating block, so the
    // integrated value appears now.
    feed(meter, block, 2, 480);
    EXPECT_GT(meter.integratedLUFS(), -40.0f);
    // Range needs two short-term values past the 3 s mark.
    for (int i = 4; i < 30; ++i)
        feed(meter, block, 2, 480);
    // 30 blocks are in, exactly 3.0 s. That gives a single short-term value, which has no spread
    // to report.
    EXPECT_EQ(meter.loudnessRange(), kMinusInf);
    // Block 31 brings the second short-term value. The tone is steady, so the range between them
    // is close to zero.
    feed(meter, block, 2, 480);
    EXPECT_NEAR(meter.loudnessRange(), 0.0f, 0.2f);
}

TEST(LoudnessMeter, ResetsTakeEffectAtNextProcess)
{
    LoudnessMeter meter(48000, 2);
    feed(meter, sine(48000, 2, 1.0, 1000.0, 0.1, {true, true}), 2);
    ASSERT_GT(meter.integratedLUFS(), -40.0f);
    meter.resetPeak();
    meter.resetIntegrated();
    EXPECT_GT(meter.truePeakDBTP(), -40.0f); // requests wait for the audio thread
    // Zero frames with a null pointer is a valid call: it reads no samples but still carries out
    // the pending resets.
    meter.process(nullptr, 0);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);
    EXPECT_EQ(meter.integratedLUFS(), kMinusInf);
    // Clearing the peak and the integrated value leaves the momentary window alone; only the full
    // reset below empties it.
    EXPECT_GT(meter.momentaryLUFS(), -40.0f);
    meter.reset();
    meter.process(nullptr, 0);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
}

// The same signal as separate channel buffers, the processor's form.
void feedChannels(LoudnessMeter& meter, const std::vector<float>& x, int channels, int block = 512)
{
    const int frames = static_cast<int>(x.size() / channels);
    // One buffer per channel, filled from the interleaved samples, so both feed functions deliver
    // the same values.
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames)));
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buffers[static_cast<size_t>(c)][static_cast<size_t>(i)] = x[static_cast<size_t>(i) * channels + c];
    std::vector<const float*> pointers(static_cast<size_t>(channels));
    // The pointers are set again for each block because the meter expects them to point at the
    // block's first frame.
    for (int done = 0; done < frames; done += block) {
        for (int c = 0; c < channels; ++c)
            pointers[static_cast<size_t>(c)] = buffers[static_cast<size_t>(c)].data() + done;
        meter.processChannels(pointers.data(), std::min(block, frames - done));
    }
}

// A NaN, an infinity or a finite value near the float limit (a blown-up
// plug-in upstream) counts as silence: it must not end the readings, on any
// of the filter paths (one channel alone, a pair, quads) or input forms.
TEST(LoudnessMeter, NonFiniteSampleDoesNotEndTheMeasurement)
{
    const double peak = std::pow(10.0, -20.0 / 20.0);
    // 2.5e38 is finite and still below the float maximum of about 3.4e38. The last entry is the
    // limit itself, which already counts as silence; only samples strictly below it are measured.
    const float badValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 2.5e38f, -2.5e38f,
                               std::numeric_limits<float>::max(), TruePeakDetector::kLargestSample};
    // These counts reach the filter paths named above: one channel alone, a pair, and groups of
    // four.
    for (int channels : {1, 2, 12}) {
        for (bool separate : {false, true}) {
            for (float bad : badValues) {
                SCOPED_TRACE(testing::Message() << bad << ", " << channels << " ch"
                                                << (separate ? ", channel buffers" : ", interleaved"));
                LoudnessMeter meter(48000, channels);
                // Three seconds follow the bad sample. A recursive filter feeds its output back
                // into itself, so a NaN that got in would still spoil the readings at the end.
                auto x = sine(48000, channels, 4.0, 1000.0, peak, std::vector<bool>(static_cast<size_t>(channels), true));
                x[static_cast<size_t>(48000 * channels)] = bad; // one sample of the first channel, 1 s in
                if (separate)
                    feedChannels(meter, x, channels);
                else
                    feed(meter, x, channels);
                // A mono or stereo sine reads -23 or -20; 7.1.4 adds two
                // surround channels at +1.5 dB and the LFE not at all.
                const double expected = channels == 1 ? -23.01 : channels == 2 ? -20.0 : -23.01 + 10 * std::log10(11 + 2 * 0.41);
                // For twelve channels the energy factor is 11 channels without the LFE, plus an
                // extra 0.41 for each of the two channels weighted 1.41. 10 * log10(11.82) is
                // 10.73, so about -12.28 is expected.
                EXPECT_NEAR(meter.momentaryLUFS(), expected, 0.1);
                EXPECT_NEAR(meter.shortTermLUFS(), expected, 0.1);
                EXPECT_NEAR(meter.integratedLUFS(), expected, 0.1);
                EXPECT_NEAR(meter.truePeakDBTP(), -20.0, 0.1);
            }
        }
    }
}

// The largest samples the meter does measure, in the sign pattern that drives
// the K-weighting highest, keep every reading finite, and the meter reads the
// music again once it is back.
TEST(LoudnessMeter, LargestMeasuredSamplesKeepTheReadingsFinite)
{
    // The nearest float below the limit, so the largest sample that is not replaced by silence.
    const float largest = std::nextafter(TruePeakDetector::kLargestSample, 0.0f);
    const double peak = std::pow(10.0, -20.0 / 20.0);
    for (const auto& [rate, channels] : {std::pair{48000, 1}, {48000, 2}, {96000, 12}, {192000, 2}}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
        LoudnessMeter meter(rate, channels);
        // Runs of equal signs as long as the filters' impulse responses'
        // lobes, then the fastest alternation.
        std::vector<float> burst(static_cast<size_t>(rate) * static_cast<size_t>(channels));
        for (int i = 0; i < rate; ++i) {
            // In the first half the sign flips every 1/400 s, which is 120 samples at 48 kHz; in
            // the second half it flips on each sample.
            const bool positive = i < rate / 2 ? (i / (rate / 400)) % 2 == 0 : i % 2 == 0;
            for (int c = 0; c < channels; ++c)
                burst[static_cast<size_t>(i) * channels + c] = positive ? largest : -largest;
        }
        feed(meter, burst, channels);
        EXPECT_TRUE(std::isfinite(meter.momentaryLUFS()));
        EXPECT_TRUE(std::isfinite(meter.shortTermLUFS()));
        // Shows that the burst was really measured: had it been taken for silence, the reading
        // would be minus infinity.
        EXPECT_GT(meter.momentaryLUFS(), 100.0f);
        EXPECT_TRUE(std::isfinite(meter.truePeakDBTP()));
        std::vector<bool> firstOnly(static_cast<size_t>(channels), false);
        firstOnly[0] = true;
        // 3.5 s of tone pushes the burst out of the momentary and short-term windows. The
        // integrated value and the peak are not compared here, as they still remember the burst.
        feed(meter, sine(rate, channels, 3.5, 1000.0, peak, firstOnly), channels);
        EXPECT_NEAR(meter.momentaryLUFS(), -23.01, 0.1);
        EXPECT_NEAR(meter.shortTermLUFS(), -23.01, 0.1);
    }
}

TEST(LoudnessMeter, MoreThanTwelveChannelsMetersTheFirstTwelve)
{
    const int channels = 13;
    // The tone sits only in the thirteenth channel, which the meter has to skip without measuring
    // it.
    std::vector<bool> onlyLast(channels, false);
    onlyLast[12] = true;
    LoudnessMeter meter(48000, channels);
    EXPECT_EQ(meter.meteredChannels(), 12);
    feed(meter, sine(48000, channels, 0.5, 1000.0, 0.5, onlyLast), channels);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);

    std::vector<bool> onlyFirst(channels, false);
    onlyFirst[0] = true;
    // Skipping a channel must not change the distance between frames. If the meter stepped by 12
    // samples instead of 13, the tone would wander through the channels and the reading would be
    // off.
    feed(meter, sine(48000, channels, 0.5, 1000.0, 0.1, onlyFirst), channels);
    EXPECT_NEAR(meter.momentaryLUFS(), -23.01, 0.1);
}

// The momentary loudness with each channel's K-weighting run one sample at a
// time, with the meter's chunking (64 frames, cut at 10 ms and 100 ms
// boundaries) and its order of sums: the vector paths, which run several
// channels side by side, must read exactly this.
class ReferenceMomentary {
public:
    // s10 and s100 are the frames in 10 ms and 100 ms: 480 and 4800 at 48 kHz.
    ReferenceMomentary(int rate, int channels)
        : s10(rate / 100), s100(rate / 10), state(static_cast<size_t>(channels)), ring(static_cast<size_t>(channels))
    {
        // Builds a second-order filter for the given rate. All coefficients are divided by a0, so
        // run() needs no division. The gain is 1 at zero frequency and vh at half the sample rate.
        const auto stage = [](double k, double q, double vh, double vb) {
            const double a0 = 1 + k / q + k * k;
            return Coefficients{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                                2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
        };
        // The first stage lifts high frequencies: vh = 1.5849 is +4.0 dB.
        shelf = stage(std::tan(5284.078578647628 / rate), 0.7071752369554196, 1.5848647011308556, 1.2587209302325617);
        const double k = std::tan(119.8061151453059 / rate);
        pass = stage(k, 0.5003270373238773, 1.0, 0.0);
        // The high-pass numerator is the plain 1, -2, 1 of ITU-R BS.1770, not divided by a0. At 48
        // kHz a0 is about 1.005, so dividing would lower readings by about 0.04 dB and break the
        // exact match. The three values sum to zero, which removes any constant offset.
        pass.b0 = 1;
        pass.b1 = -2;
        pass.b2 = 1;
        // Weights depend on the layout. With four or five channels the last two get 1.41. From six
        // up, index 3 is the LFE with weight 0 and indexes 4 and 5 get 1.41. The rest count as 1.
        for (int c = 0; c < channels; ++c)
            state[static_cast<size_t>(c)].weight = channels < 4 ? 1.0
                : channels == 4 ? (c >= 2 ? 1.41 : 1.0)
                : channels == 5 ? (c >= 3 ? 1.41 : 1.0)
                : c == 3 ? 0.0 : (c == 4 || c == 5) ? 1.41 : 1.0;
    }

    void process(const float* x, int frames)
    {
        const auto channels = static_cast<int>(state.size());
        for (int done = 0; done < frames;) {
            // The chunk ends at whichever comes first: the 10 ms or 100 ms boundary, the end of
            // the input, or 64 frames. At 48 kHz a first block of 512 splits into seven chunks of
            // 64, one of 32 to reach 480, and one of 32.
            const int chunk = std::min({s10 - count10, s100 - count100, frames - done, 64});
            for (int c = 0; c < channels; ++c) {
                auto& st = state[static_cast<size_t>(c)];
                // Energy is summed per chunk and then added to the 10 ms sum. Floating-point
                // addition depends on grouping, so adding straight to sum10 could differ in the
                // last bits.
                double energy = 0;
                for (int i = 0; i < chunk; ++i) {
                    const float v = x[static_cast<size_t>(done + i) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
                    // Comparing a NaN gives false, so it becomes silence here together with
                    // infinities and samples at or above the limit.
                    const double s = std::fabs(v) < TruePeakDetector::kLargestSample ? v : 0.0;
                    // Both stages round their output to float while the filter state stays double.
                    // Leaving out either rounding would break the exact comparison.
                    const float shelved = static_cast<float>(run(shelf, st.shelf, s));
                    const double weighted = static_cast<float>(run(pass, st.pass, shelved));
                    energy += weighted * weighted;
                }
                st.sum10 += energy;
            }
            count10 += chunk;
            // count100 serves only to cut chunks at the 100 ms boundary; the loudness is updated
            // by count10 alone.
            count100 = (count100 + chunk) % s100;
            done += chunk;
            if (count10 == s10) {
                count10 = 0;
                for (size_t c = 0; c < state.size(); ++c) {
                    ring[c].push_back(state[c].sum10 / s10);
                    // 40 values of 10 ms make up the 400 ms momentary window. Once it is full, the
                    // oldest value leaves.
                    if (ring[c].size() > 40)
                        ring[c].erase(ring[c].begin());
                    state[c].sum10 = 0;
                }
                double total = 0;
                for (size_t c = 0; c < state.size(); ++c) {
                    double sum = 0;
                    // Summed from newest to oldest, because the order of additions affects the
                    // last bits of the result.
                    for (auto it = ring[c].rbegin(); it != ring[c].rend(); ++it)
                        sum += *it;
                    // Divides by the number of values present, so a partly filled window gives a
                    // true average instead of a low reading.
                    total += state[c].weight * sum / static_cast<double>(ring[c].size());
                }
                // The logarithm of zero is avoided: silence, or energy in zero-weighted channels
                // only, gives kNoLoudness.
                momentary = total > 0 ? 10.0 * std::log10(total) - 0.691 : LoudnessMeter::kNoLoudness;
            }
        }
    }

    double momentary = LoudnessMeter::kNoLoudness;

private:
    struct Coefficients {
        double b0, b1, b2, a1, a2;
    };
    struct Stage {
        double s1 = 0, s2 = 0;
    };
    struct Channel {
        Stage shelf, pass;
        double sum10 = 0, weight = 1;
    };
    static double run(const Coefficients& f, Stage& st, double x)
    {
        const double y = f.b0 * x + st.s1;
        // s1 has to be updated before s2, because it needs the s2 left by the previous sample.
        st.s1 = f.b1 * x - f.a1 * y + st.s2;
        st.s2 = f.b2 * x - f.a2 * y;
        return y;
    }

    int s10, s100, count10 = 0, count100 = 0;
    Coefficients shelf{}, pass{};
    std::vector<Channel> state;
    // Mean squares of the last 10 ms pieces, one list per channel with the oldest first.
    std::vector<std::vector<double>> ring;
};

TEST(LoudnessMeter, EveryLayoutReadsExactlyTheSampleBySampleFilter)
{
    // The eight-lane switch is shared by all meters. A failing ASSERT returns from the test early,
    // and the destructor still turns the switch back on for later tests.
    struct Restore {
        ~Restore() { LoudnessMeter::allowEightLanes(true); }
    } restore;
    struct Case {
        int rate, channels;
        bool eightLanes;
    };
    for (const auto& [rate, channels, eightLanes] :
         {Case{48000, 1, true}, {48000, 2, true}, {44100, 5, true}, {48000, 6, true}, {96000, 8, true},
          {96000, 12, true}, {96000, 12, false}, {48000, 11, true}}) {
        // The call returns the setting now in force. If that is not the one asked for, the case
        // cannot run on this processor and is skipped.
        if (LoudnessMeter::allowEightLanes(eightLanes) != eightLanes) {
            std::printf("this CPU has no eight-lane path\n");
            continue;
        }
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch, eight lanes " << eightLanes);
        std::mt19937 rng(static_cast<unsigned>(channels));
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(rate / 2) * static_cast<size_t>(channels));
        // Each channel has its own level, from 0.05 upwards in steps of 0.1, so results assigned
        // to the wrong channel would change the weighted total.
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = level(rng) * (0.05f + 0.1f * static_cast<float>(i % static_cast<size_t>(channels)));
        // Non-finite and oversized samples, in the first and the last
        // channel, count as silence in both.
        x[static_cast<size_t>(rate / 6 * channels + channels - 1)] = std::nanf("");
        x[static_cast<size_t>(rate / 5 * channels)] = TruePeakDetector::kLargestSample;
        x[static_cast<size_t>(rate / 4 * channels)] = -std::numeric_limits<float>::infinity();
        LoudnessMeter meter(rate, channels);
        ReferenceMomentary reference(rate, channels);
        const int frames = static_cast<int>(x.size()) / channels;
        for (int done = 0; done < frames; done += 512) {
            const int n = std::min(512, frames - done);
            meter.process(x.data() + static_cast<size_t>(done) * static_cast<size_t>(channels), n);
            reference.process(x.data() + static_cast<size_t>(done) * static_cast<size_t>(channels), n);
            // Compared as unrounded doubles after each block, so a deviation is reported near the
            // place where it begins.
            ASSERT_EQ(meter.momentaryLUFSUnrounded(), reference.momentary) << "after frame " << done + n;
        }
        // Guards against an empty success in which both sides agree only because neither measured
        // anything.
        EXPECT_GT(reference.momentary, -40.0);
    }
}

// The processor meters the host's channel buffers in place: every reading
// must be the one the interleaved input gives, for every layout and block
// size (13 channels: only the first 12 pointers are read).
TEST(LoudnessMeter, ChannelBuffersReadExactlyLikeInterleavedInput)
{
    for (const auto& [rate, channels] : {std::pair{48000, 1}, {48000, 2}, {44100, 3}, {48000, 6}, {48000, 8},
                                         {44100, 10}, {96000, 12}, {48000, 13}}) {
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " ch");
        std::mt19937 rng(static_cast<unsigned>(channels) + 7u);
        std::uniform_real_distribution<float> level(-1.0f, 1.0f);
        const int frames = rate * 4; // past 3 s, so short-term and the range fill
        std::vector<float> interleaved(static_cast<size_t>(frames) * static_cast<size_t>(channels));
        for (size_t i = 0; i < interleaved.size(); ++i)
            interleaved[i] = level(rng) * (0.05f + 0.07f * static_cast<float>(i % static_cast<size_t>(channels)));
        interleaved[static_cast<size_t>(rate / 3 * channels + channels - 1)] = std::nanf("");
        interleaved[static_cast<size_t>(rate / 2 * channels)] = std::numeric_limits<float>::infinity();
        // With two or more channels this denormal value lands in the second channel of the same
        // frame as the infinity; in mono it is the next frame.
        interleaved[static_cast<size_t>(rate / 2 * channels + 1)] = std::numeric_limits<float>::denorm_min();
        // 0.99 is about -0.09 dB. The meter keeps its highest peak, so this one sample is what the
        // final check above -1 dB can rely on.
        interleaved[static_cast<size_t>(rate * channels)] = 0.99f; // a loud sample later on
        std::vector<std::vector<float>> planar(static_cast<size_t>(channels), std::vector<float>(frames));
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                planar[static_cast<size_t>(c)][static_cast<size_t>(i)] =
                    interleaved[static_cast<size_t>(i) * static_cast<size_t>(channels) + static_cast<size_t>(c)];

        LoudnessMeter fromInterleaved(rate, channels), fromChannels(rate, channels);
        std::vector<const float*> pointers(static_cast<size_t>(channels));
        // The mixed sizes, including a single frame, move the block edges to ever different places
        // within the 10 ms pieces.
        const int blocks[] = {512, 333, 1, 64, 2048};
        for (int done = 0, b = 0; done < frames; ++b) {
            const int n = std::min(blocks[b % 5], frames - done);
            for (int c = 0; c < channels; ++c)
                pointers[static_cast<size_t>(c)] = planar[static_cast<size_t>(c)].data() + done;
            fromInterleaved.process(interleaved.data() + static_cast<size_t>(done) * static_cast<size_t>(channels), n);
            fromChannels.processChannels(pointers.data(), n);
            done += n;
            ASSERT_EQ(fromChannels.momentaryLUFSUnrounded(), fromInterleaved.momentaryLUFSUnrounded()) << done;
            // Only the metered channels are compared, so with 13 channels the loop stops after 12.
            for (int c = 0; c < fromInterleaved.meteredChannels(); ++c)
                ASSERT_EQ(fromChannels.truePeakDBTP(c), fromInterleaved.truePeakDBTP(c)) << done << " ch " << c;
        }
        EXPECT_EQ(fromChannels.shortTermLUFS(), fromInterleaved.shortTermLUFS());
        EXPECT_EQ(fromChannels.integratedLUFS(), fromInterleaved.integratedLUFS());
        EXPECT_EQ(fromChannels.loudnessRange(), fromInterleaved.loudnessRange());
        EXPECT_GT(fromChannels.truePeakDBTP(), -1.0f);
    }
}

TEST(LoudnessMeter, MissingChannelBufferMeasuresNothing)
{
    LoudnessMeter meter(48000, 2);
    std::vector<float> left(480, 0.5f);
    // One missing buffer cancels the whole call: the left channel's 0.5 must not show up in the
    // peak either.
    const float* pointers[] = {left.data(), nullptr};
    meter.processChannels(pointers, 480);
    meter.processChannels(nullptr, 480);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);
}

} // namespace
} // namespace sonvale
