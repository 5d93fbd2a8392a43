// A headless processor streaming over Wi-Fi: a test thread plays a tone
// through processBlock in real time, the stream engine starts, and phones on
// loopback join, decode what they receive, and see the stream end.
#include "platform/Log.h"
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/TempHome.h"
#include "tests/plugin/stream/StreamListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sonvale::Phone;

// Polls every 5 ms for up to 10 s and returns false on timeout, so callers have to check the
// result.
bool eventually(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Plays the host: a thread feeds processBlock in real time while the test body controls the
// engine. The processor sits behind a pointer so that a test can destroy it early.
class ProcessorWifi : public ::testing::Test {
protected:
    static constexpr double kRate = 48000;
    static constexpr int kBlock = 480;

    ProcessorWifi()
    {
        // There is no host wrapper here to set these, and prepareToPlay alone does not update what
        // JUCE reports as the sample rate.
        p->setRateAndBufferSizeDetails(kRate, kBlock);
        p->prepareToPlay(kRate, kBlock);
        // Started last, because the thread uses the prepared processor from its first block.
        audio = std::thread([this] { play(); });
    }
    ~ProcessorWifi() override
    {
        // The order matters: the thread uses the processor, so it is joined first; destroying the
        // processor may park its stream, which the registry reset then ends.
        stopAudio();
        p.reset();
        SessionRegistry::instance().resetForTesting();
    }

    // The host's audio thread: 10 ms blocks of a 1 kHz tone, in real time.
    void play()
    {
        juce::AudioBuffer<float> block(2, kBlock);
        juce::MidiBuffer midi;
        // Counts samples across blocks so that the sine runs on without a jump in phase; jumps
        // would disturb the frequency measured from what the phones receive.
        long long done = 0;
        auto next = std::chrono::steady_clock::now();
        while (playing.load()) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    block.setSample(c, i, static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 *
                                                                            static_cast<double>(done + i) / kRate)));
            p->processBlock(block, midi);
            done += kBlock;
            next += 10ms;
            // Waiting for a fixed time point, 480 samples or 10 ms after the last, keeps
            // processing time from adding up as drift.
            std::this_thread::sleep_until(next);
        }
    }
    void stopAudio()
    {
        // A test may call this before the destructor does; the joinable check makes the second
        // call harmless.
        playing.store(false);
        if (audio.joinable())
            audio.join();
    }
    StreamController& engine() { return *p->getController(); }
    void startWifi()
    {
        // startAsync returns before the stream runs, so the port and the phones are used only
        // after the state turns to streaming.
        engine().startAsync("Mix", "", false, "", nullptr);
        ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::streaming; }));
    }
    std::unique_ptr<Phone> joinedPhone(bool keepFrames)
    {
        auto phone = std::make_unique<Phone>(engine().lanServerPort(), keepFrames);
        EXPECT_TRUE(phone->waitOpen());
        EXPECT_TRUE(phone->join());
        return phone;
    }

    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<SonvaleProcessor> p = std::make_unique<SonvaleProcessor>();
    std::atomic<bool> playing{true};
    std::thread audio;
};

TEST_F(ProcessorWifi, PhonesHearTheToneAndTheStreamEnds)
{
    sonvale::log::Capture log;
    startWifi();
    // The product's advertiser takes the stream; whether a daemon or avahi
    // answers on this machine is not this test's business.
    EXPECT_TRUE(eventually([&] { return log.contains("advertise attempt "); }));
    EXPECT_EQ(p->getErrorMessage(), "");

    auto first = joinedPhone(true);
    auto second = joinedPhone(true);
    EXPECT_TRUE(eventually([&] { return p->listenerCount.load() == 2; }));

    for (auto* phone : {first.get(), second.get()}) {
        // 60 frames of 20 ms need about 1.2 s of live audio. At 960 samples a frame, the first and
        // last timestamps of 60 frames lie 59 x 960 = 56640 apart.
        ASSERT_TRUE(phone->waitBinaries(60));
        const auto got = sonvale::testing::decodeFrames(phone->takeBinaries());
        ASSERT_GE(got.headers.size(), 60u);
        for (std::size_t i = 1; i < got.headers.size(); ++i)
            EXPECT_EQ(got.headers[i].sequence, got.headers[0].sequence + i) << "no gaps";
        EXPECT_EQ(got.headers[0].codec, 1);
        EXPECT_EQ(got.headers[0].channels, 2);
        EXPECT_EQ(got.headers[0].sampleRate, 48000);
        // About 50 frames per second of audio: each carries 20 ms.
        EXPECT_EQ(got.headers.back().timestamp - got.headers.front().timestamp, (got.headers.size() - 1) * 960);
        EXPECT_NEAR(sonvale::testing::measureHz(got.samples, got.channels, got.sampleRate, 4800), 1000.0, 3.0);
    }

    // Read while the stream runs, for comparison with the port of the second start below.
    const auto port = engine().lanServerPort();
    engine().stop();
    EXPECT_TRUE(first->waitFor("session_ended"));
    EXPECT_TRUE(second->waitFor("session_ended"));
    EXPECT_EQ(p->connectionState.load(), SonvaleProcessor::idle);
    EXPECT_EQ(p->listenerCount.load(), 0);
    EXPECT_FALSE(p->discoveryFailed.load());

    startWifi();
    EXPECT_EQ(engine().lanServerPort(), port) << "the LAN server keeps its port across streams";
}

TEST_F(ProcessorWifi, DestroyingTheProcessorParksItsStreamUntilTheGraceEnds)
{
    startWifi();
    auto phone = joinedPhone(false);
    ASSERT_TRUE(phone->waitBinaries(5));
    // The audio thread calls into the processor, so it has to end before the processor is
    // destroyed.
    stopAudio();
    const auto id = p->getInstanceId().toStdString();
    p.reset();
    auto& registry = SessionRegistry::instance();
    EXPECT_TRUE(registry.isParked(id));
    // Destroying the processor parks the stream instead of ending it, so the phone has been told
    // nothing yet.
    EXPECT_FALSE(phone->received("session_ended"));
    registry.expireDue(std::numeric_limits<std::int64_t>::max()); // what the worker does at the deadline
    EXPECT_TRUE(phone->waitFor("session_ended"));
}

TEST_F(ProcessorWifi, StartFailureIsMirroredForTheView)
{
    // Nothing listens on the relay's port.
    engine().startAsync("Mix", "", true, "ws://127.0.0.1:9/ws", nullptr);
    ASSERT_TRUE(eventually([&] { return p->connectionState.load() == SonvaleProcessor::error; }));
    EXPECT_EQ(p->streamError.load(), SonvaleProcessor::relayUnreachable);
    // The general text for an unreachable relay, with the socket's reason in brackets; stop() then
    // clears both and returns the state to idle.
    EXPECT_EQ(p->getErrorMessage(), "Can't reach Sonvale Remote (TCP connection to 127.0.0.1:9 failed: Connection refused)");
    engine().stop();
    EXPECT_EQ(p->connectionState.load(), SonvaleProcessor::idle);
    EXPECT_EQ(p->getErrorMessage(), "");
}

} // namespace
