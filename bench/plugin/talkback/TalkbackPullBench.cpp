// Cost of TalkbackReceiver::pullSamples per 512-sample block (ring read,
// fade, leveller) against a plain copy of the same samples, as a ratio
// measured in the same run. Frames are pushed outside the timing.
#include "core/media/AudioFrame.h"
#include "plugin/talkback/TalkbackReceiver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kBlocksPerRound = 64; // 32768 samples: fits the one-second ring
constexpr int kFrameSamples = 960;

using Clock = std::chrono::steady_clock;

// One 20 ms native-float PCM talkback frame of a 440 Hz tone.
std::vector<std::uint8_t> pcmFrame()
{
    std::vector<float> pcm(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    sonvale::FrameHeader h;
    h.version = 1;
    h.flags = sonvale::kFlagTalkback;
    h.codec = 0;
    h.channels = 1;
    h.bitsPerSample = 32;
    h.sampleRate = kRate;
    h.payloadLength = static_cast<std::uint32_t>(pcm.size() * 4);
    std::vector<std::uint8_t> frame(sonvale::kFrameHeaderBytes + h.payloadLength);
    sonvale::writeFrameHeader(h, frame.data());
    std::memcpy(frame.data() + sonvale::kFrameHeaderBytes, pcm.data(), h.payloadLength);
    return frame;
}

void pullSamplesPerBlock(benchmark::State& state)
{
    TalkbackReceiver rx;
    rx.setPluginSampleRate(kRate);
    rx.setTalkbackAllowed(true);
    rx.handleTalkbackRequest("bench");
    const auto frame = pcmFrame();
    std::vector<float> source(static_cast<size_t>(kBlock) * kBlocksPerRound);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    std::vector<float> out(kBlock);

    // The fade reaches 1 first, so the measured pulls are steady talkback.
    while (rx.queuedSamples() < 4096)
        rx.pushUpstreamFrame(frame.data(), frame.size());
    for (int i = 0; i < 2; ++i)
        rx.pullSamples(out.data(), kBlock);

    double baselineNs = 0, measuredNs = 0;
    long long pulled = 0;
    for (auto _ : state) {
        while (rx.queuedSamples() < static_cast<std::uint64_t>(kBlock) * kBlocksPerRound)
            rx.pushUpstreamFrame(frame.data(), frame.size());

        const auto t0 = Clock::now();
        for (int b = 0; b < kBlocksPerRound; ++b) {
            std::memcpy(out.data(), source.data() + static_cast<size_t>(b) * kBlock, sizeof(float) * kBlock);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto t1 = Clock::now();
        for (int b = 0; b < kBlocksPerRound; ++b) {
            pulled += rx.pullSamples(out.data(), kBlock);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
        const auto t2 = Clock::now();
        baselineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        measuredNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    if (pulled != static_cast<long long>(state.iterations()) * kBlock * kBlocksPerRound)
        state.SkipWithError("a pull came up short");
    state.counters["ratio_vs_copy"] = measuredNs / std::max(1.0, baselineNs);
    // Share of real time the pulls cost.
    const double audioNs = static_cast<double>(pulled) * 1e9 / kRate;
    state.counters["realtime_factor"] = measuredNs / std::max(1.0, audioNs);
}
BENCHMARK(pullSamplesPerBlock);

} // namespace

BENCHMARK_MAIN();
