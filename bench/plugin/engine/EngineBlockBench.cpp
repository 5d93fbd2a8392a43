// Cost of the engine's share of the processor's block work (peaks, loudness
// meter, host ring feed, without JUCE) against a plain pass-through of the
// same block, as a ratio measured in the same run. The processor itself is
// measured in ProcessBlockBench.
#include "core/media/LoudnessMeter.h"
#include "plugin/engine/HostStreamFeed.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;

using Clock = std::chrono::steady_clock;

struct Block {
    explicit Block(int frames) : input(kChannels, std::vector<float>(frames)), output(input)
    {
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < frames; ++i)
                input[c][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 997.0 * i / kRate + c));
        for (auto& ch : input)
            pointers.push_back(ch.data());
    }
    void passThrough()
    {
        for (int c = 0; c < kChannels; ++c)
            std::memcpy(output[c].data(), input[c].data(), sizeof(float) * input[c].size());
    }
    std::vector<std::vector<float>> input, output;
    std::vector<const float*> pointers;
};

void processBlockWithRingAndMeter(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    Block block(frames);
    sonvale::LoudnessMeter meter(kRate, kChannels);
    std::vector<float> scratch(static_cast<size_t>(frames) * kChannels);
    float peaks[kChannels] = {};
    sonvale::HostStreamFeed feed;
    feed.ring.prepare(kChannels, sonvale::HostRing::capacityForRate(kRate));
    const sonvale::HostStreamFeed::Context context{kRate, false, true};
    std::vector<float> drained(static_cast<size_t>(feed.ring.capacity()) * kChannels);

    double baselineNs = 0, measuredNs = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        block.passThrough();
        benchmark::DoNotOptimize(block.output[0].data());
        auto t1 = Clock::now();

        block.passThrough();
        for (int c = 0; c < kChannels; ++c) {
            float p = 0;
            for (float v : block.input[c])
                p = std::max(p, std::fabs(v));
            peaks[c] = std::max(peaks[c], p);
        }
        for (int i = 0; i < frames; ++i)
            for (int c = 0; c < kChannels; ++c)
                scratch[static_cast<size_t>(i) * kChannels + c] = block.input[c][i];
        meter.process(scratch.data(), frames);
        feed.feed(block.pointers.data(), kChannels, kChannels, frames, context);
        benchmark::DoNotOptimize(peaks);
        auto t2 = Clock::now();

        baselineNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        measuredNs += std::chrono::duration<double, std::nano>(t2 - t1).count();

        // The drain's side, outside the timing: keep the ring from filling.
        if (feed.ring.readyToRead() > feed.ring.capacity() / 2) {
            int ch = 0;
            (void)feed.ring.read(drained.data(), feed.ring.capacity(), kChannels, kChannels, ch);
        }
    }
    state.counters["ratio_vs_passthrough"] = measuredNs / std::max(1.0, baselineNs);
    // Share of one real-time second the block work costs.
    const double audioNs = static_cast<double>(state.iterations()) * frames * 1e9 / kRate;
    state.counters["realtime_factor"] = measuredNs / audioNs;
}
BENCHMARK(processBlockWithRingAndMeter)->Arg(64)->Arg(512)->Arg(4096);

} // namespace

BENCHMARK_MAIN();
