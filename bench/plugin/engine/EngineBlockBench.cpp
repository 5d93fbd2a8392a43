// Cost of the engine's share of the processor's block work (peaks, loudness
// meter, host ring feed, without JUCE) against a metering pass-through of the
// same block (copy and peak), as a ratio measured in the same run: medians
// over interleaved repeats of the thread's CPU time. The processor itself is
// measured in ProcessBlockBench.
#include "bench/BenchReport.h"
#include "core/media/LoudnessMeter.h"
#include "plugin/engine/HostStreamFeed.h"


#include <algorithm>
#include <cstdio>
#include <string>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;


struct Block {
    explicit Block(int frames) : input(kChannels, std::vector<float>(frames)), output(input)
    {
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < frames; ++i)
                input[c][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 997.0 * i / kRate + c));
        for (auto& ch : input)
            pointers.push_back(ch.data());
    }
    // Copy and peak: what any metering pass-through does.
    void passThrough(float* peaks)
    {
        for (int c = 0; c < kChannels; ++c) {
            float p = 0;
            for (std::size_t i = 0; i < input[c].size(); ++i) {
                output[c][i] = input[c][i];
                p = std::max(p, std::fabs(input[c][i]));
            }
            peaks[c] = std::max(peaks[c], p);
        }
    }
    std::vector<std::vector<float>> input, output;
    std::vector<const float*> pointers;
};

void processBlockWithRingAndMeter(int frames)
{
    Block block(frames);
    sonvale::LoudnessMeter meter(kRate, kChannels);
    std::vector<float> scratch(static_cast<size_t>(frames) * kChannels);
    float peaks[kChannels] = {}, basePeaks[kChannels] = {};
    sonvale::HostStreamFeed feed;
    feed.ring.prepare(kChannels, sonvale::HostRing::capacityForRate(kRate));
    const sonvale::HostStreamFeed::Context context{kRate, false, true};
    std::vector<float> drained(static_cast<size_t>(feed.ring.capacity()) * kChannels);
    const int blocks = std::max(200, 1000000 / frames);

    auto baseline = [&] {
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            block.passThrough(basePeaks);
            asm volatile("" ::: "memory");
        }
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / blocks;
    };
    auto ours = [&] {
        double drainCpu = 0;
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            block.passThrough(peaks);
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < kChannels; ++c)
                    scratch[static_cast<size_t>(i) * kChannels + c] = block.input[c][i];
            meter.process(scratch.data(), frames);
            feed.feed(block.pointers.data(), kChannels, kChannels, frames, context);
            asm volatile("" ::: "memory");
            // The drain's side, timed and left out: keep the ring from filling.
            if (feed.ring.readyToRead() > feed.ring.capacity() / 2) {
                const double d0 = sonvale::bench::threadCpuSeconds();
                int ch = 0;
                (void)feed.ring.read(drained.data(), feed.ring.capacity(), kChannels, kChannels, ch);
                drainCpu += sonvale::bench::threadCpuSeconds() - d0;
            }
        }
        return (sonvale::bench::threadCpuSeconds() - t0 - drainCpu) * 1e6 / blocks;
    };
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(7, ours, baseline, mine, theirs);
    const std::string name = "engine_block_stereo_48k_" + std::to_string(frames);
    sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "us");
    if (peaks[0] < 0 || basePeaks[0] < 0)
        std::fprintf(stderr, " ");
}

} // namespace

int main()
{
    for (int frames : {64, 512, 4096})
        processBlockWithRingAndMeter(frames);
    return 0;
}
