/*
 * Runs the pipeline with its real encode thread: audio written to the input ring comes out as
 * framed packets at a recording transport. The tests write from their own thread, wait on the
 * transport or a counter, stop the pipeline, and then compare headers, payload bytes and error
 * counts. start() comes before the audio is pushed, since the ring holds 8,192 frames and drains
 * only while the encode thread runs.
 */
#include "plugin/engine/TransmitterPipeline.h"

#include "core/media/FrameValidation.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

using namespace std::chrono_literals;

// Records every framed packet the pipeline hands over.
class RecordingTransport : public IDataChannelTransport {
public:
    // Copies the bytes, so a packet outlives the buffer it came in. The lock is needed because
    // packets arrive from the encode thread while the test thread waits or takes a snapshot.
    bool send(const std::uint8_t* data, std::size_t length) override
    {
        std::lock_guard lock(mutex);
        packets.emplace_back(data, data + length);
        changed.notify_all();
        return true;
    }
    // Counts packets that came before the call as well, since the condition is tested before the
    // first wait. False means the limit passed with fewer than count.
    bool waitFor(size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return packets.size() >= count; });
    }
    std::vector<std::vector<std::uint8_t>> snapshot()
    {
        std::lock_guard lock(mutex);
        return packets;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::uint8_t>> packets;
};

// One small packet per frame; every `failEvery`-th call throws instead.
class ScriptedEncoder : public IEncoder {
public:
    explicit ScriptedEncoder(int failEvery_ = 0, std::atomic<int>* calls_ = nullptr)
        : failEvery(failEvery_), calls(calls_) {}
    PacketList encode(const float* samples, int frames, int channels) override
    {
        const int call = ++count;
        // Stored before the throw, so a test can also see calls that fail and leave no packet.
        if (calls)
            calls->store(call);
        if (failEvery > 0 && call % failEvery == 0)
            throw std::runtime_error("opus_encode_float: scripted failure");
        // The call number leads the payload, which lets a test tell which calls got through.
        return {Packet{static_cast<std::uint8_t>(call), 1, 2, 3}};
    }
    void setBitrate(int) override {}
    int targetBitrateBps() const override { return 0; }
    void reset() override {}

private:
    int failEvery;
    std::atomic<int>* calls;
    int count = 0;
};

PipelineConfig pcmStereo48k()
{
    PipelineConfig c;
    c.sampleRate = 48000;
    c.channels = 2;
    c.frameSize = 960;
    c.codec = 0;
    c.bitrate = 0;
    // Room for the 50-frame test: 50 payloads of 7,680 bytes are 384,000 bytes, well under
    // 1,048,576, so early frames should still be in the history at the end.
    c.historyBytes = 1 << 20;
    return c;
}

// Writes interleaved audio into the input ring the way the drain does.
void pushAudio(TransmitterPipeline& p, int frames)
{
    const int channels = p.config().channels;
    std::vector<float> chunk(480 * static_cast<size_t>(channels), 0.25f);
    int left = frames;
    while (left > 0) {
        const int n = std::min(left, 480);
        const auto written = p.inputRing().write(chunk.data(), static_cast<std::uint64_t>(n));
        p.notifyInput();
        left -= static_cast<int>(written);
        // A full ring takes nothing, so give the encode thread time to drain it. A partial write
        // needs no offset into chunk, because its samples are all 0.25.
        if (written == 0)
            std::this_thread::sleep_for(1ms);
    }
}

FrameHeader headerOf(const std::vector<std::uint8_t>& packet)
{
    FrameHeader h;
    EXPECT_EQ(validateFrame(packet.data(), packet.size(), h), FrameCheck::valid);
    return h;
}

TEST(TransmitterPipeline, OneSecondOfAudioIsFiftyNumberedFrames)
{
    auto transport = std::make_shared<RecordingTransport>();
    TransmitterPipeline pipeline(transport, makePcmEncoder(), pcmStereo48k());
    EXPECT_EQ(pipeline.inputRing().capacity(), 8192u);
    pipeline.start();
    // 48,500 frames make 50 blocks of 960, with 500 left over.
    pushAudio(pipeline, 48000 + 500); // a partial frame stays behind
    ASSERT_TRUE(transport->waitFor(50));
    // Gives a wrong 51st packet time to show up before the count is checked.
    std::this_thread::sleep_for(100ms);
    pipeline.stop();

    const auto packets = transport->snapshot();
    ASSERT_EQ(packets.size(), 50u);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        const FrameHeader h = headerOf(packets[i]);
        EXPECT_EQ(h.sequence, i);
        EXPECT_EQ(h.timestamp, i * 960);
        EXPECT_EQ(h.codec, 0);
        EXPECT_EQ(h.channels, 2);
        EXPECT_EQ(h.sampleRate, 48000);
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.payloadLength, 960u * 2 * 4);
        EXPECT_TRUE(pipeline.history()->probe(i));
    }
    EXPECT_EQ(pipeline.nextSequence(), 50u);
    EXPECT_EQ(pipeline.encodeErrors(), 0u);
}

TEST(TransmitterPipeline, ThrowingEncoderCostsNoSequenceNumberOrTimestamp)
{
    auto transport = std::make_shared<RecordingTransport>();
    // Declared before the pipeline, so it is destroyed after it; the encoder keeps a raw pointer
    // to it.
    std::atomic<int> calls{0};
    TransmitterPipeline pipeline(transport, std::make_unique<ScriptedEncoder>(2, &calls), pcmStereo48k());
    pipeline.start();
    pushAudio(pipeline, 960 * 10);
    ASSERT_TRUE(transport->waitFor(5));
    // Five packets are there after call 9, but the fifth error comes with call 10, which sends
    // nothing. Wait up to about a second for that call.
    for (int i = 0; i < 500 && calls.load() < 10; ++i)
        std::this_thread::sleep_for(2ms);
    pipeline.stop();

    const auto packets = transport->snapshot();
    ASSERT_EQ(packets.size(), 5u);
    for (std::uint32_t i = 0; i < packets.size(); ++i) {
        const FrameHeader h = headerOf(packets[i]);
        EXPECT_EQ(h.sequence, i);
        EXPECT_EQ(h.timestamp, i * 960);
        EXPECT_EQ(packets[i][22], 2 * i + 1); // calls 1, 3, 5 ... got through
    }
    EXPECT_EQ(pipeline.encodeErrors(), 5u);
}

TEST(TransmitterPipeline, StopsPromptlyAndOnlyOnce)
{
    auto transport = std::make_shared<RecordingTransport>();
    auto pipeline = std::make_unique<TransmitterPipeline>(transport, makePcmEncoder(), pcmStereo48k());
    pipeline->start();
    EXPECT_TRUE(pipeline->isRunning());
    std::this_thread::sleep_for(20ms);
    const auto before = std::chrono::steady_clock::now();
    pipeline->stop();
    // The thread waits at most 50 ms; allow a loaded machine plenty more.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1000ms);
    EXPECT_FALSE(pipeline->isRunning());
    // A second stop() must do no harm, and neither must destroying a stopped pipeline.
    pipeline->stop();
    pipeline.reset();

    // The destructor stops a running pipeline by itself.
    auto running = std::make_unique<TransmitterPipeline>(transport, makePcmEncoder(), pcmStereo48k());
    running->start();
    running.reset();
}

TEST(TransmitterPipeline, EncodeThreadWakesByItselfWithoutANotification)
{
    auto transport = std::make_shared<RecordingTransport>();
    TransmitterPipeline pipeline(transport, makePcmEncoder(), pcmStereo48k());
    pipeline.start();
    std::this_thread::sleep_for(10ms); // the thread is waiting now
    std::vector<float> frame(960 * 2, 0.1f);
    ASSERT_EQ(pipeline.inputRing().write(frame.data(), 960), 960u); // no notifyInput
    EXPECT_TRUE(transport->waitFor(1, 2000ms)) << "the 50 ms wait ends by itself";
    pipeline.stop();
}

TEST(TransmitterPipeline, EpochsDifferBetweenPipelines)
{
    auto transport = std::make_shared<RecordingTransport>();
    // Neither pipeline is started: the epoch has to be there from construction.
    TransmitterPipeline a(transport, makePcmEncoder(), pcmStereo48k());
    TransmitterPipeline b(transport, makePcmEncoder(), pcmStereo48k());
    // Two 32-bit draws colliding is a one-in-four-billion event.
    EXPECT_NE(a.history()->epoch(), b.history()->epoch());
}

TEST(TransmitterPipeline, UnusableFrameShapeEndsTheEncodeLoopInsteadOfSpinning)
{
    struct Shape { int channels, frameSize; };
    // A ring whose channel count differs from the stream's, and an empty frame.
    for (const Shape shape : {Shape{-1, 960}, Shape{2, 0}}) {
        SCOPED_TRACE(testing::Message() << shape.channels << " ch, frame " << shape.frameSize);
        log::Capture capture;
        auto transport = std::make_shared<RecordingTransport>();
        PipelineConfig config = pcmStereo48k();
        config.channels = shape.channels;
        config.frameSize = shape.frameSize;
        TransmitterPipeline pipeline(transport, std::make_unique<ScriptedEncoder>(), config);
        pipeline.start();
        // Waits up to about a second for the encode thread to log. ScriptedEncoder gives a packet
        // for every call whatever the shape, so an empty transport shows no frame was encoded and
        // sent.
        for (int i = 0; i < 500 && !capture.contains("[Sonvale] encode: "); ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(capture.contains("not encoding"));
        pipeline.stop();
        EXPECT_TRUE(transport->snapshot().empty());
    }
}

} // namespace
} // namespace sonvale
