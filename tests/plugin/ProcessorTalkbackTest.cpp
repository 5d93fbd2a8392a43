// Talkback in the processor: what reaches the "Talkback" bus and the main
// output per block, while recording, while the fade runs out and while
// bypassed; and the SONVALE_TEST_TALKBACK hook with a phone on loopback.
#include "plugin/PluginProcessor.h"
#include "platform/Log.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/talkback/TalkbackFrames.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonvale::testing::Bytes;
using sonvale::testing::pcmPayload;
using sonvale::testing::talkbackFrame;
using Set = juce::AudioChannelSet;

constexpr float kInput = 0.3f;
// Below the leveller's floor its gain stays 1, so outputs are exact.
constexpr float kQuiet = 0.001f;

struct RecordingHead final : juce::AudioPlayHead {
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsRecording(true);
        return info;
    }
};

// Runs the processor with the talkback bus switched on, so in the shared buffer channels 0 and 1
// are the main output and channel 2 is talkback. Tests queue audio with talk() and pull it through
// with block().
class ProcessorTalkback : public ::testing::Test {
protected:
    ProcessorTalkback()
    {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add(Set::stereo());
        l.outputBuses.add(Set::stereo());
        l.outputBuses.add(Set::mono());
        EXPECT_TRUE(p.setBusesLayout(l));
        p.watchdog.stopTimer();
        p.prepareToPlay(48000, 8192);
    }
    // Queues talkback as a listener would: allow it, get the request granted, then push PCM frames
    // of 1000 samples. Counts round up to whole frames, so 2500 would push 3000. A failed
    // assertion leaves only this helper, not the calling test.
    void talk(int samples)
    {
        p.mirrorTalkbackAllowed(true);
        ASSERT_TRUE(p.handleTalkbackRequest("lan-listener"));
        for (int done = 0; done < samples; done += 1000) {
            const auto frame = talkbackFrame({.codec = 0}, pcmPayload(std::vector<float>(1000, kQuiet)));
            p.pushUpstreamFrame("lan-listener", frame.data(), frame.size());
        }
    }
    // Fills all three channels with kInput, the talkback one too, so silence there must have been
    // written by the processor. The result is the shared buffer, which the next call overwrites,
    // so check one block before asking for another.
    juce::AudioBuffer<float>& block(int n)
    {
        buffer.setSize(3, n);
        for (int c = 0; c < 3; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, kInput);
        p.processBlock(buffer, midi);
        return buffer;
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    SonvaleProcessor p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

TEST_F(ProcessorTalkback, LargeBlockCarriesTalkbackInItsFirst4096Samples)
{
    // After the 512 samples of the next block about 9488 remain, more than the 8192 then asked
    // for, so silence from sample 4096 on comes from the per-block limit and not from an empty
    // queue.
    talk(10000);
    block(512); // the fade reaches 1
    auto& b = block(8192);
    // At full fade the main output keeps a tenth: 0.3 becomes 0.03, and the mixed-in talkback
    // brings it to about 0.031.
    const float duck = 1.0f - 0.9f;
    EXPECT_NEAR(b.getSample(2, 0), kQuiet, 1e-7);
    EXPECT_NEAR(b.getSample(2, 4095), kQuiet, 1e-7);
    EXPECT_EQ(b.getSample(2, 4096), 0.0f);
    EXPECT_EQ(b.getMagnitude(2, 4096, 4096), 0.0f);
    for (int c = 0; c < 2; ++c) {
        EXPECT_NEAR(b.getSample(c, 0), kInput * duck + std::tanh(kQuiet), 1e-6);
        EXPECT_NEAR(b.getSample(c, 4095), kInput * duck + std::tanh(kQuiet), 1e-6);
        EXPECT_NEAR(b.getSample(c, 4096), kInput * duck, 1e-6) << "later samples are only ducked";
        EXPECT_NEAR(b.getSample(c, 8191), kInput * duck, 1e-6);
    }
}

TEST_F(ProcessorTalkback, RecordingKeepsTheMainOutputClean)
{
    RecordingHead head;
    p.setPlayHead(&head);
    talk(2000);
    auto& b = block(1024);
    EXPECT_NEAR(b.getSample(2, 1000), kQuiet, 1e-7) << "the talkback bus still gets it";
    EXPECT_EQ(b.getSample(0, 1000), kInput);
    EXPECT_EQ(b.getSample(1, 0), kInput);
    // Cleared before head goes out of scope, as the fixture's processor outlives it.
    p.setPlayHead(nullptr);
}

TEST_F(ProcessorTalkback, BlockWhereTheFadeEndsIsNotDucked)
{
    talk(5000);
    block(1024);
    // Starts the fade-out, 480 samples long and so over within the next 512. Sample 0 has gain
    // 479/480, sample 470 has 9/480 and sample 500 none.
    p.handleTalkbackEnded("");
    auto& b = block(512);
    EXPECT_NEAR(b.getSample(2, 0), kQuiet * 479 / 480, 1e-7) << "faded talkback on its bus";
    EXPECT_GT(b.getSample(2, 470), 0.0f);
    EXPECT_EQ(b.getSample(2, 500), 0.0f);
    EXPECT_EQ(b.getSample(0, 0), kInput) << "g is 0 after the pull: no ducking, no mix";
    EXPECT_EQ(b.getSample(1, 511), kInput);

    // The reference returned here is the same buffer as b, so the checks on b had to come first.
    auto& after = block(64);
    EXPECT_EQ(after.getMagnitude(2, 0, 64), 0.0f);
    EXPECT_EQ(after.getSample(0, 10), kInput);
}

TEST_F(ProcessorTalkback, BypassDrainsTalkbackWithoutPlayingIt)
{
    talk(3000);
    // Filled by hand because block() would run processBlock. The 4096 samples exceed the 3000
    // queued, so one call is enough to empty the queue.
    buffer.setSize(3, 4096);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 4096; ++i)
            buffer.setSample(c, i, kInput);
    p.processBlockBypassed(buffer, midi);
    EXPECT_EQ(p.talkbackReceiver->queuedSamples(), 0u);
    EXPECT_EQ(buffer.getSample(0, 100), kInput);
    EXPECT_EQ(buffer.getMagnitude(2, 0, 4096), 0.0f);
}

// The test hook: a Wi-Fi stream that allows talkback, so a phone's request
// is granted and its frames reach the processor's output.
TEST(ProcessorTestTalkback, HookStartsAStreamThatAllowsTalkback)
{
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    for (const char* other : {"", "remote", "1"}) {
        setenv("SONVALE_TEST_TALKBACK", other, 1);
        SonvaleProcessor idle;
        idle.prepareToPlay(48000, 480);
        EXPECT_FALSE(idle.talkbackReceiver->isTalkbackAllowed()) << other;
        EXPECT_EQ(idle.getController()->lanServerPort(), 0) << other;
    }

    setenv("SONVALE_TEST_TALKBACK", " wifi ", 1);
    sonvale::log::Capture log;
    SonvaleProcessor p;
    p.prepareToPlay(48000, 480);
    unsetenv("SONVALE_TEST_TALKBACK");
    EXPECT_EQ(log.count("[Sonvale] SONVALE_TEST_TALKBACK=wifi: starting a Wi-Fi stream that allows talkback"), 1);
    EXPECT_TRUE(p.talkbackReceiver->isTalkbackAllowed());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (p.connectionState.load() != SonvaleProcessor::streaming && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(p.connectionState.load(), SonvaleProcessor::streaming);
    p.prepareToPlay(48000, 480);
    EXPECT_EQ(log.count("SONVALE_TEST_TALKBACK=wifi: starting"), 1) << "once per processor";

    sonvale::Phone phone(p.getController()->lanServerPort());
    ASSERT_TRUE(phone.waitOpen());
    ASSERT_TRUE(phone.join());
    EXPECT_TRUE(phone.waitFor(R"({"allowed":true,"type":"talkback_allowed"})"));
    phone.send(R"({"type":"talkback_request"})");
    ASSERT_TRUE(phone.waitFor(R"("accept":true)"));

    sonvale::testing::OpusTone opus(48000, 440, 0.2);
    for (int i = 0; i < 5; ++i) {
        const auto frame = opus.nextFrame();
        phone.ws->send(reinterpret_cast<const rtc::byte*>(frame.data()), frame.size());
    }
    const auto arrived = std::chrono::steady_clock::now() + 10s;
    while (p.talkbackReceiver->queuedSamples() < 4800 && std::chrono::steady_clock::now() < arrived)
        std::this_thread::sleep_for(5ms);
    // Five frames of 20 ms at 48 kHz are 5 x 960 samples. No block has been processed since, so
    // all of them must still be queued.
    ASSERT_EQ(p.talkbackReceiver->queuedSamples(), 4800u);

    // Two channels, as the talkback bus is off by default; the tone can only show up in the main
    // output.
    juce::AudioBuffer<float> b(2, 480);
    b.clear();
    juce::MidiBuffer midi;
    float peak = 0;
    // Ten blocks of 480 take the 4800 queued samples. The peak covers them all because the fade-in
    // makes the first block quieter.
    for (int i = 0; i < 10; ++i) {
        p.processBlock(b, midi);
        peak = std::max(peak, b.getMagnitude(0, 0, 480));
        // The block is processed in place, so without this the output would be fed back as input.
        b.clear();
    }
    EXPECT_GT(peak, 0.1f) << "the phone's tone plays on the silent track";
}

} // namespace
