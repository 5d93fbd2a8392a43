// Cost of the engine's share of the processor's block work (peaks, loudness
// meter, host ring feed, without JUCE) against a metering pass-through of the
// same block (copy and peak), as a ratio measured in the same run: medians
// over interleaved repeats of the thread's CPU time. The processor itself is
// measured in ProcessBlockBench.
//
// On three signals a DAW plays (bench/DawSignals.h): a tone whose phase runs
// on, noise and a music-like crescendo. A batch's audio is generated before
// it is timed and played block after block, so no block repeats another;
// both sides play the same audio.
#include "bench/BenchReport.h"
#include "bench/DawSignals.h"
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
    Block(int blockFrames, int blockCount, sonvale::bench::DawSignal signal)
        : frames(blockFrames), input(kChannels, std::vector<float>(static_cast<std::size_t>(blockFrames) * blockCount)),
          output(kChannels, std::vector<float>(static_cast<std::size_t>(blockFrames)))
    {
        sonvale::bench::DawSignalSource source(signal, kRate, kChannels,
                                               static_cast<double>(blockFrames) * blockCount / kRate);
        std::vector<float*> all;
        for (auto& ch : input)
            all.push_back(ch.data());
        source.fill(all.data(), blockFrames * blockCount);
        pointers.resize(kChannels);
    }
    // Block b's channel pointers.
    const float* const* at(int b)
    {
        for (int c = 0; c < kChannels; ++c)
            pointers[c] = input[c].data() + static_cast<std::size_t>(b) * frames;
        return pointers.data();
    }
    // Copy and peak: what any metering pass-through does.
    void passThrough(const float* const* in, float* peaks)
    {
        for (int c = 0; c < kChannels; ++c) {
            float p = 0;
            for (int i = 0; i < frames; ++i) {
                output[c][i] = in[c][i];
                p = std::max(p, std::fabs(in[c][i]));
            }
            peaks[c] = std::max(peaks[c], p);
        }
    }
    int frames;
    std::vector<std::vector<float>> input, output;
    std::vector<const float*> pointers;
};

void processBlockWithRingAndMeter(int frames, sonvale::bench::DawSignal signal)
{
    const int blocks = std::max(200, 1000000 / frames);
    Block block(frames, blocks, signal);
    sonvale::LoudnessMeter meter(kRate, kChannels);
    std::vector<float> scratch(static_cast<size_t>(frames) * kChannels);
    float peaks[kChannels] = {}, basePeaks[kChannels] = {};
    sonvale::HostStreamFeed feed;
    feed.ring.prepare(kChannels, sonvale::HostRing::capacityForRate(kRate));
    const sonvale::HostStreamFeed::Context context{kRate, false, true};
    std::vector<float> drained(static_cast<size_t>(feed.ring.capacity()) * kChannels);

    auto baseline = [&] {
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            block.passThrough(block.at(b), basePeaks);
            asm volatile("" ::: "memory");
        }
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / blocks;
    };
    auto ours = [&] {
        double drainCpu = 0;
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            const float* const* in = block.at(b);
            block.passThrough(in, peaks);
            for (int i = 0; i < frames; ++i)
                for (int c = 0; c < kChannels; ++c)
                    scratch[static_cast<size_t>(i) * kChannels + c] = in[c][i];
            meter.process(scratch.data(), frames);
            feed.feed(in, kChannels, kChannels, frames, context);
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
    const std::string name =
        "engine_block_stereo_48k_" + std::to_string(frames) + "_" + sonvale::bench::signalName(signal);
    sonvale::bench::pairedFigure(name.c_str(), mine, theirs, "us");
    if (peaks[0] < 0 || basePeaks[0] < 0)
        std::fprintf(stderr, " ");
}

} // namespace

int main()
{
    using sonvale::bench::DawSignal;
    sonvale::bench::printLoad("at the start");
    for (DawSignal signal : {DawSignal::tone, DawSignal::noise, DawSignal::music})
        for (int frames : {64, 512, 4096})
            processBlockWithRingAndMeter(frames, signal);
    sonvale::bench::printLoad("at the end");
    return 0;
}
