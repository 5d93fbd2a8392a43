/*
 * Checks the way audio goes from the host ring to framed packets, first in pieces and then as a
 * whole. The configuration tests fix which rate, codec, bitrate and channel count a host leads to,
 * and that an encoder can be built from the result. The feed tests push blocks into a pipeline
 * that is not started, so its input ring still holds what the feed wrote. The loop tests run the
 * controller's drain against a fake host and a recording LAN link, and poll that link because the
 * work goes on while the test waits. There the pipeline and drain format are set before the drain
 * starts, and the drain stops before the pipeline it feeds.
 */
#include "plugin/engine/BroadcastTransport.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/engine/DrainFeed.h"
#include "plugin/engine/HostRing.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"
#include "plugin/engine/TransmitterPipeline.h"

#include "core/media/FrameValidation.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

using namespace std::chrono_literals;

// The processor as the controller sees it, with a real host ring.
class FakeHost : public StreamHost {
public:
    FakeHost(double rate, int channels, int codecIndex) : rate(rate), channels(channels), codec(codecIndex)
    {
        // The ring is sized once, from the constructor's arguments. A test that overwrites `rate`
        // or `channels` afterwards changes what the host reports, not the size of the ring. The
        // floor of 1 keeps a zero capacity out of prepare.
        ring.prepare(channels, std::max(1, HostRing::capacityForRate(rate)));
    }
    double streamHostSampleRate() const override { return rate; }
    int streamHostChannels() const override { return channels; }
    int streamHostCodecIndex() const override { return codec; }
    int readFromRingBuffer(float* dest, int maxFrames, int maxChannels, int& channelsOut) override
    {
        return ring.read(dest, maxFrames, maxChannels, channels, channelsOut);
    }
    int takeRingDroppedSamples() override { return ring.takeDropped(); }

    double rate;
    int channels;
    int codec;
    HostRing ring;
};

// The LAN server's side: keeps the framed packets and the last report.
class RecordingLan : public LanServerLink {
public:
    void broadcastAudio(const std::uint8_t* data, std::size_t length) override
    {
        // The mutex guards `packets` against a test that polls packetCount while audio is still
        // being sent.
        std::lock_guard lock(mutex);
        packets.emplace_back(data, data + length);
    }
    void reportSenderDrops(std::uint64_t host, std::uint64_t pipeline, std::uint32_t next) override
    {
        // The count goes up before the values are stored, so a test that needs a value has to wait
        // for the value and not for the count. Each report replaces the one before, and the tests
        // compare it with the controller's total.
        reports.fetch_add(1);
        lastHostDrops = host;
        lastNextSequence = next;
    }
    int listenerCount() const override { return 0; }
    size_t packetCount()
    {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> packets;
    std::atomic<int> reports{0};
    std::atomic<std::uint64_t> lastHostDrops{0};
    std::atomic<std::uint32_t> lastNextSequence{0};
};

// A controller whose pipeline and drain talk to `lan` instead of its own server.
StreamServices reportingTo(LanServerLink* lan)
{
    StreamServices services;
    services.lanLink = lan;
    return services;
}

TEST(PipelineConfig, FollowsHostRateCodecAndAvailability)
{
    struct Row {
        double hostRate;
        int channels;
        int index;
        int aacOverride;
        int rate, frame, codec, bitrate, expectChannels;
    };
    // Codec 0 is PCM, 1 Opus and 2 AAC. A frame lasts 20 ms, so its size is the rate divided by
    // 50: 44100 gives 882 and 48000 gives 960. The override is 1 for AAC available, 0 for not
    // available and -1 for no override.
    const Row rows[] = {
        {44100, 2, 3, -1, 48000, 960, 1, 128000, 2},   // Opus needs an Opus rate
        {44100, 2, 0, -1, 44100, 882, 0, 0, 2},        // PCM keeps the host rate
        {24000, 1, 1, -1, 24000, 480, 1, 64000, 1},    // 24 kHz is an Opus rate
        {96000, 2, 9, 1, 48000, 960, 2, 128000, 2},    // AAC at most 48 kHz
        {96000, 2, 9, 0, 48000, 960, 1, 128000, 2},    // no AAC: Opus at the AAC rate
        {44100, 6, 12, 1, 44100, 882, 2, 320000, 6},
        {48000, 8, 9, 1, 48000, 960, 2, 128000, 8},    // the AAC encoder takes 8 channels
        {44100, 9, 9, 1, 48000, 960, 1, 128000, 9},    // more: Opus at the AAC rate
        {48000, 12, 12, 1, 48000, 960, 1, 320000, 12},
        {0, 16, 5, -1, 48000, 960, 1, 256000, 12},     // unprepared host, channels clamped
        {48000, 0, 6, -1, 48000, 960, 1, 320000, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.hostRate << " Hz, index " << r.index);
        codecchoice::setAacAvailableOverride(r.aacOverride);
        // The ring is prepared with usable numbers, then the row's raw ones go in, so that a rate
        // or channel count of 0 reaches buildPipelineConfig without passing through prepare. The
        // host's own index, 2, is in no row: the index passed as argument is the one that counts.
        FakeHost host(r.hostRate > 0 ? r.hostRate : 48000, std::max(1, r.channels), 2);
        host.rate = r.hostRate;
        host.channels = r.channels;
        const PipelineConfig c = StreamController::buildPipelineConfig(host, r.index);
        EXPECT_EQ(c.sampleRate, r.rate);
        EXPECT_EQ(c.frameSize, r.frame);
        EXPECT_EQ(c.codec, r.codec);
        EXPECT_EQ(c.bitrate, r.bitrate);
        EXPECT_EQ(c.channels, r.expectChannels);
        EXPECT_EQ(c.configByte, 2);
        EXPECT_EQ(c.historyBytes, 0u);
    }
    // The override is not tied to this test's lifetime, so it is put back by hand; otherwise later
    // tests would see the last row's setting.
    codecchoice::setAacAvailableOverride(-1);

    FakeHost host(48000, 2, 0);
    EXPECT_EQ(StreamController::buildPipelineConfig(host, -1).codec, 0) << "negative index reads the host";
}

TEST(PipelineConfig, BuildsTheMatchingEncoder)
{
    FakeHost host(48000, 2, 0);
    auto pcm = StreamController::buildEncoder(StreamController::buildPipelineConfig(host, 0));
    ASSERT_TRUE(pcm);
    // The target bitrate tells the two encoders apart here: PCM reports 0, Opus a positive number.
    EXPECT_EQ(pcm->targetBitrateBps(), 0);
    auto opus = StreamController::buildEncoder(StreamController::buildPipelineConfig(host, 3));
    ASSERT_TRUE(opus);
    EXPECT_GT(opus->targetBitrateBps(), 0);

    // An AAC choice on a track wider than the AAC encoder takes still starts.
    codecchoice::setAacAvailableOverride(1);
    // Index -1 below makes the configuration read 9 from this host. That index gives AAC for 8
    // channels, but with 10 it falls back to Opus, as in the 9-channel row of the table above.
    FakeHost wide(48000, 10, 9);
    EXPECT_NO_THROW({
        auto encoder = StreamController::buildEncoder(StreamController::buildPipelineConfig(wide, -1));
        EXPECT_GT(encoder->targetBitrateBps(), 0);
    });
    EXPECT_ANY_THROW((void)sonvale::makeAacEncoder(48000, 10, 128000)) << "what the fallback avoids";
    codecchoice::setAacAvailableOverride(-1);

    // The codec stays at its default, which leads to the Opus encoder. 44100 is not a rate libopus
    // accepts, so the build has to fail.
    PipelineConfig bad;
    bad.sampleRate = 44100;
    bad.frameSize = 882;
    try {
        (void)StreamController::buildEncoder(bad);
        ADD_FAILURE() << "Opus at 44.1 kHz must not be created";
    } catch (const std::exception& e) {
        // The error must name the library call that failed, so that a log shows which step refused
        // the configuration.
        EXPECT_NE(std::string(e.what()).find("opus_encoder_create"), std::string::npos);
    }
}

PipelineConfig streamConfig(int rate, int channels)
{
    PipelineConfig c;
    c.sampleRate = rate;
    c.channels = channels;
    c.frameSize = rate / 50;
    c.codec = 0;
    return c;
}

struct NullTransport : IDataChannelTransport {
    bool send(const std::uint8_t*, std::size_t) override { return true; }
};

TEST(DrainFeed, ResamplesOnlyBeyondHalfAHertz)
{
    struct Row { double hostRate; bool resampled; };
    // The nominal rate is 48000. The first two rates are 0.4 Hz away and pass straight through;
    // 48000.6 is 0.6 Hz away and is resampled.
    for (const Row r : {Row{48000.4, false}, Row{47999.6, false}, Row{48000.6, true}, Row{44100, true}}) {
        SCOPED_TRACE(r.hostRate);
        log::Capture capture;
        TransmitterPipeline pipeline(std::make_shared<NullTransport>(), makePcmEncoder(), streamConfig(48000, 2));
        DrainFeed feed(2, 48000);
        std::vector<float> block(4096 * 2, 0.5f);
        feed.push(pipeline, block.data(), 4096, 2, r.hostRate);
        EXPECT_EQ(feed.resampling(), r.resampled);
        const auto frames = pipeline.inputRing().available();
        if (r.resampled) {
            const double ratio = r.hostRate / 48000;
            // The ratio is input frames per output frame, and the last four input frames of the
            // block give no output yet. At 44100 the ratio is 0.91875, and 4092 / 0.91875 =
            // 4453.9, so 4453 frames arrive.
            EXPECT_EQ(frames, static_cast<std::uint64_t>((4096 - 4) / ratio));
            EXPECT_TRUE(capture.contains("[Sonvale] SRC: "));
        } else {
            EXPECT_EQ(frames, 4096u);
            EXPECT_FALSE(capture.contains("[Sonvale] SRC: "));
        }
    }
}

TEST(DrainFeed, LogsTheResamplerSetUpOnce)
{
    log::Capture capture;
    TransmitterPipeline pipeline(std::make_shared<NullTransport>(), makePcmEncoder(), streamConfig(48000, 2));
    DrainFeed feed(2, 48000);
    std::vector<float> block(441 * 2, 0.0f);
    for (int i = 0; i < 5; ++i)
        feed.push(pipeline, block.data(), 441, 2, 44100);
    // The ratio is 0.91875. Matching only up to 0.918 accepts both 0.9187 and 0.9188, however the
    // last digit is rounded. A count of 1 after five pushes shows that the feed keeps its
    // resampler between blocks.
    EXPECT_EQ(capture.count("[Sonvale] SRC: 44100 Hz -> 48000 Hz (ratio 0.918"), 1);
    // Roughly 441 / 0.91875 = 480 frames per block once the carry settles.
    EXPECT_NEAR(static_cast<double>(pipeline.inputRing().available()), 5 * 480.0, 8.0);
}

TEST(DrainFeed, MapsChannelsAndCountsWhatDoesNotFit)
{
    // Eight host channels into stereo: channels 0 and 1 go through.
    {
        TransmitterPipeline pipeline(std::make_shared<NullTransport>(), makePcmEncoder(), streamConfig(48000, 2));
        DrainFeed feed(2, 48000);
        // Two frames of eight channels, each sample holding its own index. The second frame starts
        // at 8, so its channels 0 and 1 are 8 and 9.
        std::vector<float> block(8 * 2);
        for (int i = 0; i < 16; ++i)
            block[i] = static_cast<float>(i);
        feed.push(pipeline, block.data(), 2, 8, 48000);
        float out[4];
        ASSERT_TRUE(pipeline.inputRing().read(out, 2));
        EXPECT_EQ(out[0], 0.0f);
        EXPECT_EQ(out[1], 1.0f);
        EXPECT_EQ(out[2], 8.0f);
        EXPECT_EQ(out[3], 9.0f);
    }
    // One host channel into stereo: channel 1 is silent.
    {
        TransmitterPipeline pipeline(std::make_shared<NullTransport>(), makePcmEncoder(), streamConfig(48000, 2));
        DrainFeed feed(2, 48000);
        // Two frames of one sample each. The sample goes to channel 0 only and is not copied to
        // channel 1.
        const float mono[] = {0.5f, 0.25f};
        feed.push(pipeline, mono, 2, 1, 48000);
        float out[4];
        ASSERT_TRUE(pipeline.inputRing().read(out, 2));
        EXPECT_EQ(out[0], 0.5f);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_EQ(out[2], 0.25f);
        EXPECT_EQ(out[3], 0.0f);
    }
    // A full input ring drops and counts; nothing waits.
    {
        TransmitterPipeline pipeline(std::make_shared<NullTransport>(), makePcmEncoder(), streamConfig(48000, 2));
        DrainFeed feed(2, 48000);
        std::vector<float> block(4096 * 2, 0.1f);
        // Three pushes make 12288 frames. The ring holds 8192 and nothing empties it, so 4096 are
        // dropped. Taking the count also clears it, hence the 0 on the second call.
        for (int i = 0; i < 3; ++i)
            feed.push(pipeline, block.data(), 4096, 2, 48000);
        EXPECT_EQ(pipeline.inputRing().available(), 8192u);
        EXPECT_EQ(feed.takeDropped(), 4096u);
        EXPECT_EQ(feed.takeDropped(), 0u);
    }
}

// Frequency of a decoded tone from its rising zero crossings.
double measureHz(const std::vector<float>& samples, int channels, int rate, int skipFrames)
{
    int crossings = 0;
    int first = -1, last = -1;
    const int frames = static_cast<int>(samples.size() / channels);
    // Starts one past the skipped part because each step also reads the frame before it. Only
    // channel 0 is looked at.
    for (int i = skipFrames + 1; i < frames; ++i) {
        if (samples[(i - 1) * channels] < 0 && samples[i * channels] >= 0) {
            if (first < 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    // One crossing spans no full period, and `last - first` would be 0 in the division below.
    if (crossings < 2)
        return 0;
    // N crossings enclose N - 1 periods. At 48 kHz a 1 kHz tone crosses every 48 frames, so 901
    // crossings lie 43200 frames apart and give 900 * 48000 / 43200 = 1000.
    return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

TEST(DrainLoop, ToneAt44kHzLeavesTheOpusPipelineAt48kHz)
{
    FakeHost host(44100, 2, 3);
    RecordingLan lan;
    StreamController controller(&host, reportingTo(&lan));

    PipelineConfig config;
    {
        std::lock_guard lock(controller.hostLock());
        config = StreamController::buildPipelineConfig(host, -1);
    }
    ASSERT_EQ(config.sampleRate, 48000);
    auto transport = std::make_shared<BroadcastTransport>(&lan, nullptr, controller.relayLossCell(), nullptr);
    auto pipeline = std::make_shared<TransmitterPipeline>(transport, StreamController::buildEncoder(config), config);
    pipeline->start();
    controller.setPipeline(pipeline, transport);
    // The two rates differ, so the drain has to resample. Without that the tone would come out at
    // 1000 * 48000 / 44100, about 1088 Hz, far outside the tolerance at the end.
    controller.setDrainFormat(config.channels, 44100, config.sampleRate);
    controller.startDrain();

    // One second of a 1 kHz tone at 44.1 kHz, fed faster than real time but
    // never faster than the encoder takes it, so nothing is dropped.
    const int total = 44100;
    const int block = 441;
    std::vector<float> left(block), right(block);
    const float* channels[] = {left.data(), right.data()};
    for (int done = 0; done < total; done += block) {
        for (int i = 0; i < block; ++i)
            left[i] = right[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * (done + i) / 44100));
        // Both rings are counted because a block moves from one to the other. Writing only at 2048
        // frames or fewer keeps at most 2489 waiting, well under the 8192 the input ring takes.
        while (host.ring.readyToRead() + pipeline->inputRing().available() > 2048)
            std::this_thread::sleep_for(1ms);
        ASSERT_EQ(host.ring.write(channels, 2, 2, block, false, false), block);
    }
    size_t seen = 0;
    // Waits up to 2 seconds, until at least 49 packets are there and 20 ms have brought no more.
    // With four input frames held back, 44096 / 0.91875 gives 47995 frames: 49 full packets and a
    // rest just short of the 50th.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(20ms);
        const size_t now = lan.packetCount();
        if (now >= 49 && now == seen)
            break;
        seen = now;
    }
    controller.stopDrain();
    pipeline->stop();

    // Copied without the mutex, so this has to come after the drain and the pipeline have been
    // stopped.
    const auto packets = lan.packets;
    EXPECT_NEAR(static_cast<double>(packets.size()), 50.0, 1.0);
    EXPECT_EQ(controller.hostDropTotal(), 0u);
    EXPECT_EQ(controller.pipelineDropTotal(), 0u);
    EXPECT_GT(lan.reports.load(), 0);
    // Holds only if the drain reported once more after the last packet got its number.
    EXPECT_EQ(lan.lastNextSequence.load(), pipeline->nextSequence());

    auto decoder = makeOpusDecoder(48000, 2, 960);
    std::vector<float> decoded;
    std::vector<float> frame(960 * 2);
    for (size_t i = 0; i < packets.size(); ++i) {
        FrameHeader h;
        ASSERT_EQ(validateFrame(packets[i].data(), packets[i].size(), h), FrameCheck::valid);
        EXPECT_EQ(h.sampleRate, 48000);
        EXPECT_EQ(h.codec, 1);
        EXPECT_EQ(h.sequence, i);
        // Timestamps count frames at the pipeline's 48 kHz, not at the host's rate: packet 2
        // carries 1920.
        EXPECT_EQ(h.timestamp, i * 960);
        const int n = decoder->decode(packets[i].data() + 22, h.payloadLength, frame.data(), 960, 2);
        ASSERT_EQ(n, 960);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
    }
    // Skipping 4800 frames leaves the first five packets, where the codec settles, out of the
    // measurement.
    EXPECT_NEAR(measureHz(decoded, 2, 48000, 4800), 1000.0, 3.0);
}

TEST(DrainLoop, HostRingDropsAreCountedAndLogged)
{
    log::Capture capture;
    FakeHost host(48000, 2, 0);
    RecordingLan lan;
    StreamController controller(&host, reportingTo(&lan));
    const PipelineConfig config = StreamController::buildPipelineConfig(host, 0);
    auto transport = std::make_shared<BroadcastTransport>(&lan, nullptr, nullptr, nullptr);
    auto pipeline = std::make_shared<TransmitterPipeline>(transport, StreamController::buildEncoder(config), config);
    pipeline->start();
    controller.setPipeline(pipeline, transport);
    controller.setDrainFormat(2, 48000, 48000);

    std::vector<float> silence(20000, 0.0f);
    const float* channels[] = {silence.data(), silence.data()};
    // The whole block is written before the drain starts, so nothing makes room meanwhile. The
    // ring takes 15359 frames, and the other 4641 are the drops expected below.
    ASSERT_EQ(host.ring.write(channels, 2, 2, 20000, false, false), 15359);
    controller.startDrain();
    // Waits up to a second for the value itself, since the first report may come before the drops
    // are counted.
    for (int i = 0; i < 200 && lan.lastHostDrops.load() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    controller.stopDrain();

    EXPECT_EQ(controller.hostDropTotal(), 4641u);
    EXPECT_EQ(lan.lastHostDrops.load(), 4641u);
    EXPECT_EQ(controller.dropPeriodCount(), 1);
    // The pipeline's own figure is left open; this test fixes only the host ring's.
    EXPECT_TRUE(capture.contains("[Sonvale] drain: DROPPED frames host-ring=4641 pipeline="));
}

TEST(DrainLoop, DetachedHostIsNotReadButReportsGoOn)
{
    FakeHost host(48000, 2, 0);
    RecordingLan lan;
    StreamController controller(&host, reportingTo(&lan));
    const PipelineConfig config = StreamController::buildPipelineConfig(host, 0);
    auto pipeline = std::make_shared<TransmitterPipeline>(std::make_shared<NullTransport>(),
                                                          StreamController::buildEncoder(config), config);
    controller.setPipeline(pipeline, nullptr);
    // Detached before the drain starts, so no pass of the loop has a host to read from.
    controller.detachHost();
    EXPECT_FALSE(controller.isAttached());
    std::vector<float> tone(960, 0.25f);
    const float* channels[] = {tone.data(), tone.data()};
    host.ring.write(channels, 2, 2, 960, false, false);
    controller.startDrain();
    // Three reports prove that the loop kept running; only then does the untouched ring below mean
    // that the host was skipped, and not that the drain had yet to start.
    for (int i = 0; i < 200 && lan.reports.load() < 3; ++i)
        std::this_thread::sleep_for(5ms);
    controller.stopDrain();
    EXPECT_GE(lan.reports.load(), 3);
    EXPECT_EQ(host.ring.readyToRead(), 960);
}

} // namespace
} // namespace sonvale
