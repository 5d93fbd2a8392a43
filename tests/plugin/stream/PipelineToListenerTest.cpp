// The encode thread's path to a phone: a transmitter pipeline whose
// BroadcastTransport reaches the LAN server through its link, and a real
// WebSocket listener on loopback that receives the frames.
#include "core/media/AudioCodec.h"
#include "core/lan/EmbeddedServer.h"
#include "core/media/FrameValidation.h"
#include "plugin/engine/BroadcastTransport.h"
#include "plugin/stream/EmbeddedServerLink.h"
#include "plugin/engine/TransmitterPipeline.h"
#include "tests/core/lan/TestPhone.h"

#include <gtest/gtest.h>

#include <thread>
#include <chrono>
#include <vector>

namespace sonvale {
namespace {

TEST(PipelineToListener, EncodedFramesReachAJoinedPhone)
{
    EmbeddedServer server;
    server.setStreamConfig("Mix", "", "opus_128", 2, 48000, 128);
    const auto port = server.start(0, "127.0.0.1");
    ASSERT_NE(port, 0);
    EmbeddedServerLink link(server);

    PipelineConfig config; // Opus 128k stereo at 48 kHz
    config.historyBytes = 1 << 20;
    auto transport = std::make_shared<BroadcastTransport>(&link, nullptr, nullptr, nullptr);
    TransmitterPipeline pipeline(transport, makeOpusEncoder(48000, 2, 128000, 960), config);
    server.setRepairSource(pipeline.history(), 60);

    Phone phone(port, true);
    ASSERT_TRUE(phone.waitOpen());
    ASSERT_TRUE(phone.join());
    ASSERT_TRUE(phone.waitFor("\"repair\":{\"epoch\""));
    EXPECT_EQ(link.listenerCount(), 1);

    pipeline.start();
    constexpr int kFrames = 25;
    // One 20 ms frame at a time, as the drain feeds the ring (it holds ~8).
    std::vector<float> audio(960 * 2, 0.25f);
    for (int i = 0; i < kFrames; ++i) {
        // A loaded machine's encoder can lag: wait for room rather than drop.
        std::uint64_t written = 0;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (written < 960 && std::chrono::steady_clock::now() < deadline) {
            written += pipeline.inputRing().write(audio.data() + written * 2, 960 - written);
            pipeline.notifyInput();
            if (written < 960)
                std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(written, 960u);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(phone.waitBinaries(kFrames));
    pipeline.stop();

    const auto frames = phone.takeBinaries();
    ASSERT_GE(frames.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FrameHeader header;
        ASSERT_EQ(validateFrame(reinterpret_cast<const std::uint8_t*>(frames[i].data()), frames[i].size(), header),
                  FrameCheck::valid);
        EXPECT_EQ(header.codec, 1);
        EXPECT_EQ(header.sequence, i);
        EXPECT_EQ(header.flags, 0);
    }
    server.stop();
}

} // namespace
} // namespace sonvale
