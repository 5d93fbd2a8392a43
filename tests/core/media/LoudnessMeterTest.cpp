#include "core/media/LoudnessMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sonvale {
namespace {

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// Interleaved test signal: a sine on the channels flagged in `active`.
std::vector<float> sine(int rate, int channels, double seconds, double hz, double peak,
                        const std::vector<bool>& active, double phase = 0.0)
{
    const int frames = static_cast<int>(seconds * rate);
    std::vector<float> out(static_cast<size_t>(frames) * channels, 0.0f);
    for (int i = 0; i < frames; ++i) {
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
    for (int done = 0; done < frames; done += block)
        meter.process(x.data() + static_cast<size_t>(done) * channels, std::min(block, frames - done));
}

struct SineCase {
    int rate;
    int channels;
    std::vector<bool> active;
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
        feed(meter, sine(c.rate, c.channels, 3.5, 1000.0, peak, c.active), c.channels);
        EXPECT_NEAR(meter.momentaryLUFS(), c.expectedLufs, 0.1);
        EXPECT_NEAR(meter.shortTermLUFS(), c.expectedLufs, 0.1);
        EXPECT_NEAR(meter.integratedLUFS(), c.expectedLufs, 0.1);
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
    EXPECT_NEAR(meter.truePeakDBTP(3), -6.02, 0.1);
    EXPECT_EQ(meter.truePeakDBTP(0), kMinusInf);
}

TEST(LoudnessMeter, ValuesAppearOnSchedule)
{
    const double peak = 0.1;
    LoudnessMeter meter(48000, 2);
    const auto block = sine(48000, 2, 0.1, 1000.0, peak, {true, true});
    // Three 100 ms blocks: momentary exists, integrated does not yet.
    for (int i = 0; i < 3; ++i)
        feed(meter, block, 2, 480);
    EXPECT_GT(meter.momentaryLUFS(), -40.0f);
    EXPECT_EQ(meter.integratedLUFS(), kMinusInf);
    feed(meter, block, 2, 480);
    EXPECT_GT(meter.integratedLUFS(), -40.0f);
    // Range needs two short-term values past the 3 s mark.
    for (int i = 4; i < 30; ++i)
        feed(meter, block, 2, 480);
    EXPECT_EQ(meter.loudnessRange(), kMinusInf);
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
    meter.process(nullptr, 0);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);
    EXPECT_EQ(meter.integratedLUFS(), kMinusInf);
    EXPECT_GT(meter.momentaryLUFS(), -40.0f);
    meter.reset();
    meter.process(nullptr, 0);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
}

TEST(LoudnessMeter, NonFiniteSampleDoesNotEndTheMeasurement)
{
    const double peak = std::pow(10.0, -20.0 / 20.0);
    const float badValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity()};
    for (float bad : badValues) {
        SCOPED_TRACE(bad);
        LoudnessMeter meter(48000, 2);
        auto x = sine(48000, 2, 4.0, 1000.0, peak, {true, true});
        x[48000 * 2] = bad; // one sample of the left channel, 1 s in
        feed(meter, x, 2);
        EXPECT_NEAR(meter.momentaryLUFS(), -20.0, 0.1);
        EXPECT_NEAR(meter.shortTermLUFS(), -20.0, 0.1);
        EXPECT_NEAR(meter.integratedLUFS(), -20.0, 0.1);
        EXPECT_NEAR(meter.truePeakDBTP(), -20.0, 0.1);
    }
}

TEST(LoudnessMeter, MoreThanTwelveChannelsMetersTheFirstTwelve)
{
    const int channels = 13;
    std::vector<bool> onlyLast(channels, false);
    onlyLast[12] = true;
    LoudnessMeter meter(48000, channels);
    EXPECT_EQ(meter.meteredChannels(), 12);
    feed(meter, sine(48000, channels, 0.5, 1000.0, 0.5, onlyLast), channels);
    EXPECT_EQ(meter.momentaryLUFS(), kMinusInf);
    EXPECT_EQ(meter.truePeakDBTP(), kMinusInf);

    std::vector<bool> onlyFirst(channels, false);
    onlyFirst[0] = true;
    feed(meter, sine(48000, channels, 0.5, 1000.0, 0.1, onlyFirst), channels);
    EXPECT_NEAR(meter.momentaryLUFS(), -23.01, 0.1);
}

} // namespace
} // namespace sonvale
