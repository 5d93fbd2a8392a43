// The processor's stream side: host ring sizing and feeding, the loudness
// meter on real blocks, offline-bounce pausing, and the codec choice through
// the real "codec" parameter.
#include "tests/plugin/TempHome.h"
#include "plugin/PluginProcessor.h"
#include "plugin/stream/StreamController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

// GoogleTest builds a new fixture for each test, so a processor's layout, codec and ring contents
// never carry over; only static state does, such as the AAC override.
class ProcessorStream : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the home and JUCE's message
    // manager exist before the processor is constructed and outlast it.
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    SonvaleProcessor p;
    juce::MidiBuffer midi;

    // As a host does it: the framework learns the rate, then the processor prepares.
    void prepare(double rate, int block)
    {
        p.setRateAndBufferSizeDetails(rate, block);
        p.prepareToPlay(rate, block);
    }
    // Writes the connection state directly, so audio can flow into the ring without a real
    // connection.
    void streaming(bool on) { p.connectionState.store(on ? SonvaleProcessor::streaming : SonvaleProcessor::idle); }
    // Empties the ring and returns the number of frames read, not floats. The buffer holds 20000
    // frames of up to 12 channels, more than these tests can leave in the ring, and the read
    // happens under the controller's host lock.
    int drain(std::vector<float>& out, int& channels)
    {
        out.assign(20000 * 12, 0.0f);
        std::lock_guard lock(p.getController()->hostLock());
        return p.readFromRingBuffer(out.data(), 20000, 12, channels);
    }
};

// Passing the running sample count as offset keeps the 1 kHz phase continuous between blocks. At
// 48 kHz a period is 48 samples, so 512-sample blocks would otherwise jump in phase at each
// boundary.
juce::AudioBuffer<float> sineBlock(int channels, int n, double rate, double peak, int offset = 0)
{
    juce::AudioBuffer<float> b(channels, n);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            b.setSample(c, i, static_cast<float>(peak * std::sin(2 * std::numbers::pi * 1000.0 * (offset + i) / rate)));
    return b;
}

TEST_F(ProcessorStream, RingIsSizedByPrepareAndFedOnlyWhileStreaming)
{
    // The block is deliberately longer than the ring: 15360 frames is 0.32 s at 48 kHz.
    prepare(48000, 20000);
    EXPECT_EQ(p.hostRing.capacity(), 15360);
    EXPECT_EQ(p.hostRing.channels(), 2);

    auto block = sineBlock(2, 20000, 48000, 0.5);
    p.processBlock(block, midi);
    std::vector<float> out;
    int channels = 0;
    EXPECT_EQ(drain(out, channels), 0) << "idle: nothing is written";

    streaming(true);
    p.processBlock(block, midi);
    // One slot of the ring stays empty, so 15359 of the 20000 frames fit and 20000 - 15359 = 4641
    // are dropped.
    EXPECT_EQ(p.takeRingDroppedSamples(), 4641);
    EXPECT_EQ(drain(out, channels), 15359);
    EXPECT_EQ(channels, 2);
    // Samples are interleaved, so this is the left channel of frame 100. A match shows that the
    // start of the block was kept and its tail dropped.
    EXPECT_FLOAT_EQ(out[2 * 100], block.getSample(0, 100));

    // A bypassed block carries silence into the stream.
    juce::AudioBuffer<float> bypassed(2, 480);
    // JUCE leaves a newly sized buffer uninitialised, so the silence has to be written.
    bypassed.clear();
    p.processBlockBypassed(bypassed, midi);
    EXPECT_EQ(drain(out, channels), 480);

    p.releaseResources();
    // The state is still streaming here, so the empty ring comes from the release and not from the
    // connection.
    p.processBlock(block, midi);
    EXPECT_EQ(drain(out, channels), 0) << "released: nothing is kept";
    EXPECT_EQ(p.takeRingDroppedSamples(), 0);
}

TEST_F(ProcessorStream, OfflineRenderingPausesTheStreamUnlessPreviewed)
{
    prepare(48000, 512);
    streaming(true);
    p.setNonRealtime(true);
    auto block = sineBlock(2, 512, 48000, 0.5);
    for (int i = 0; i < 20; ++i)
        p.processBlock(block, midi);
    EXPECT_TRUE(p.isBounceDetected());
    std::vector<float> out;
    int channels = 0;
    EXPECT_EQ(drain(out, channels), 0);
    // Blocks held back by the pause don't count as drops.
    EXPECT_EQ(p.takeRingDroppedSamples(), 0);

    // With the preview on, a burst gets through (bucket of 0.16 s = 15 blocks).
    p.setBouncePreview(true);
    for (int i = 0; i < 20; ++i)
        p.processBlock(block, midi);
    const int passed = drain(out, channels);
    // 0.16 s at 48 kHz is 7680 frames, or 15 * 512. The upper bound is strict: at least one of the
    // 20 blocks must be held back.
    EXPECT_GE(passed, 15 * 512);
    EXPECT_LT(passed, 20 * 512);
}

TEST_F(ProcessorStream, MeterReadsTheInputLoudness)
{
    EXPECT_EQ(p.getMomentaryLUFS(), -std::numeric_limits<float>::infinity());
    prepare(48000, 512);
    // A 1 kHz sine in both channels reads the same in LUFS as its peak in dBFS: each channel's
    // mean square is 3 dB below the peak, and summing two channels adds 3 dB back. One level
    // therefore serves all three meters.
    const double peak = std::pow(10.0, -20.0 / 20.0);
    // Runs 94 blocks, about one second, which more than fills the 400 ms momentary window.
    for (int done = 0; done < 48000; done += 512) {
        auto block = sineBlock(2, 512, 48000, peak, done);
        p.processBlock(block, midi);
    }
    EXPECT_NEAR(p.getMomentaryLUFS(), -20.0, 0.1);
    EXPECT_NEAR(p.getIntegratedLUFS(), -20.0, 0.1);
    EXPECT_NEAR(p.getTruePeakDBTP(), -20.0, 0.2);

    // A block larger than the scratch buffer is metered in chunks.
    auto big = sineBlock(2, 4096, 48000, peak);
    p.processBlock(big, midi);
    EXPECT_NEAR(p.getMomentaryLUFS(), -20.0, 0.2);

    // A new prepare starts a new measurement.
    prepare(44100, 512);
    EXPECT_EQ(p.getMomentaryLUFS(), -std::numeric_limits<float>::infinity());
}

TEST_F(ProcessorStream, CodecChoiceGoesThroughTheHostParameter)
{
    auto* codec = dynamic_cast<juce::AudioParameterChoice*>(p.parameters.getParameter("codec"));
    ASSERT_NE(codec, nullptr);
    *codec = 0; // Lossless PCM in Wi-Fi mode
    // The remote mode moves the host parameter to 5 while codecWifi keeps the user's 0, which is
    // what switching back restores.
    p.switchMode(true);
    EXPECT_EQ(codec->getIndex(), 5);
    EXPECT_EQ(p.codecWifi.load(), 0);
    EXPECT_TRUE(p.remoteCodecForced.load());
    EXPECT_EQ(p.streamHostCodecIndex(), 5);
    p.switchMode(false);
    EXPECT_EQ(codec->getIndex(), 0);
    EXPECT_FALSE(p.remoteCodecForced.load());

    // 0 makes AAC count as unavailable, so choice 9 streams as 3. The override is static and
    // outlives this processor, hence the -1 at the end.
    SonvaleProcessor::setAacAvailableOverrideForTesting(0);
    *codec = 9;
    EXPECT_EQ(p.streamingCodecIndex(), 3);
    EXPECT_TRUE(p.isAacFallbackActive());
    // Availability is an argument here, so the override still in force doesn't change the result.
    EXPECT_EQ(SonvaleProcessor::effectiveCodecIndex(9, true), 9);
    SonvaleProcessor::setAacAvailableOverrideForTesting(-1);
    EXPECT_EQ(SonvaleProcessor::opusPresetKbps(0), 0);
    EXPECT_EQ(SonvaleProcessor::aacPresetKbps(6), 0);
    EXPECT_EQ(SonvaleProcessor::aacFallbackNote(), "AAC isn't available on this computer. Streaming Opus instead.");
}

// A 10-channel track: the AAC encoder takes 8, so an AAC choice streams as
// Opus of the same rate, and the view shows the fallback note.
TEST_F(ProcessorStream, AacChoiceOnATenChannelTrackStreamsOpus)
{
    // With AAC forced available, the channel count alone can cause the fallback.
    SonvaleProcessor::setAacAvailableOverrideForTesting(1);
    juce::AudioProcessor::BusesLayout wide;
    wide.inputBuses.add(juce::AudioChannelSet::discreteChannels(10));
    wide.outputBuses.add(juce::AudioChannelSet::discreteChannels(10));
    // JUCE accepts a layout only if it has an entry for each bus, so the unused second output is
    // listed as disabled.
    wide.outputBuses.add(juce::AudioChannelSet::disabled());
    ASSERT_TRUE(p.setBusesLayout(wide));
    prepare(48000, 512);
    auto* codec = dynamic_cast<juce::AudioParameterChoice*>(p.parameters.getParameter("codec"));
    *codec = 9; // AAC 128k
    EXPECT_EQ(p.streamingCodecIndex(), 3);
    EXPECT_TRUE(p.isAacFallbackActive());
    {
        std::lock_guard lock(p.getController()->hostLock());
        // -1 takes the codec from the processor, including the fallback; an index such as 3 in the
        // next test selects that codec instead.
        const auto config = StreamController::buildPipelineConfig(p, -1);
        EXPECT_EQ(config.channels, 10);
        EXPECT_EQ(config.codecKind(), sonvale::CodecKind::opus);
        EXPECT_EQ(config.bitrate, 128000);
    }

    // The same choice on a stereo track is AAC.
    ASSERT_TRUE(p.setBusesLayout(juce::AudioProcessor::BusesLayout { { juce::AudioChannelSet::stereo() },
        { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled() } }));
    prepare(48000, 512);
    EXPECT_EQ(p.streamingCodecIndex(), 9);
    EXPECT_FALSE(p.isAacFallbackActive());
    SonvaleProcessor::setAacAvailableOverrideForTesting(-1);
}

TEST_F(ProcessorStream, PipelineConfigReadsThePreparedProcessor)
{
    prepare(44100, 512);
    auto* codec = dynamic_cast<juce::AudioParameterChoice*>(p.parameters.getParameter("codec"));
    *codec = 0;
    std::lock_guard lock(p.getController()->hostLock());
    const auto pcm = StreamController::buildPipelineConfig(p, -1);
    EXPECT_EQ(pcm.sampleRate, 44100);
    // 20 ms at 44.1 kHz: 44100 * 0.02 = 882 frames.
    EXPECT_EQ(pcm.frameSize, 882);
    EXPECT_EQ(pcm.codec, 0);
    const auto opus = StreamController::buildPipelineConfig(p, 3);
    // Opus has no 44.1 kHz mode, so its config asks for 48 kHz although the host runs at 44.1.
    EXPECT_EQ(opus.sampleRate, 48000);
    EXPECT_EQ(opus.bitrate, 128000);
}

} // namespace
