// CPU per second of stereo Opus audio for the drain (44.1 kHz host resampled
// to 48 kHz) plus encoding and framing, against the bare encoder on the same
// amount of 48 kHz audio, as a ratio measured in the same run.
#include "core/media/AudioCodec.h"
#include "core/media/AudioFrame.h"
#include "core/media/SendHistory.h"
#include "plugin/engine/DataChannelTransport.h"
#include "plugin/engine/DrainFeed.h"
#include "plugin/engine/TransmitterPipeline.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kChannels = 2;
constexpr int kFrame = 960;

struct NullTransport : sonvale::IDataChannelTransport {
    bool send(const std::uint8_t*, std::size_t) override { return true; }
};

std::vector<float> tone(int rate, int frames)
{
    std::vector<float> out(static_cast<size_t>(frames) * kChannels);
    for (int i = 0; i < frames; ++i)
        out[i * 2] = out[i * 2 + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    return out;
}

void drainAndEncodeOneSecond(benchmark::State& state)
{
    const auto host = tone(44100, 44100);
    const auto native = tone(48000, 48000);

    sonvale::PipelineConfig config;
    config.sampleRate = 48000;
    config.channels = kChannels;
    config.frameSize = kFrame;
    config.codec = 1;
    config.bitrate = 128000;
    config.historyBytes = 1 << 20;
    // The pipeline is never started: this thread plays drain and encoder in turn.
    sonvale::TransmitterPipeline pipeline(std::make_shared<NullTransport>(),
                                          sonvale::makeOpusEncoder(48000, kChannels, 128000, kFrame), config);
    auto encoder = sonvale::makeOpusEncoder(48000, kChannels, 128000, kFrame);
    auto bare = sonvale::makeOpusEncoder(48000, kChannels, 128000, kFrame);
    sonvale::SendHistory history(1 << 20, 1);
    sonvale::FrameWriter writer({sonvale::CodecKind::opus, kChannels, 48000, kFrame});
    DrainFeed feed(kChannels, 48000);
    sonvale::PacketList packets;
    std::vector<float> frame(kFrame * kChannels);
    std::size_t bytes = 0;

    double baselineNs = 0, measuredNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int f = 0; f < 50; ++f)
            bare->encodeInto(native.data() + static_cast<size_t>(f) * kFrame * kChannels, kFrame, kChannels, packets);
        auto t1 = Clock::now();

        for (int done = 0; done < 44100; done += 4096) {
            const int n = std::min(4096, 44100 - done);
            feed.push(pipeline, host.data() + static_cast<size_t>(done) * kChannels, n, kChannels, 44100);
            while (pipeline.inputRing().read(frame.data(), kFrame)) {
                encoder->encodeInto(frame.data(), kFrame, kChannels, packets);
                writer.writeFrame(packets, &history, [&](const std::uint8_t*, std::size_t size) { bytes += size; });
            }
        }
        auto t2 = Clock::now();
        baselineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        measuredNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["ratio_vs_bare_encoder"] = measuredNs / std::max(1.0, baselineNs);
    state.counters["cpu_share_of_realtime"] = measuredNs / (static_cast<double>(state.iterations()) * 1e9);
}
BENCHMARK(drainAndEncodeOneSecond)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
