// Cost of SonvaleProcessor::processBlock per 512-frame block, against the
// minimum real work of a metering pass-through: copy the input into the
// output and take each channel's peak. Stereo at 48 kHz, and the heaviest
// layout, 7.1.4 (12 channels) at 96 kHz. Also with a live stream, where each
// block also goes into the host ring (emptied when half full, outside the
// timing, as the drain thread would).
//
// The streaming cases are paced in real time, one block per block duration
// (both sides): blocks back to back would trip the offline-bounce detector
// after 500 ms and stop the ring writes. Each streaming batch checks that the
// ring received every frame, and fails the bench otherwise. Paced batches
// report the median block's own wall time (the sleeps left out).
//
// Figures: microseconds per block and the share of the block's real-time
// budget (512 frames / rate), each as a ratio to the pass-through; medians
// over interleaved repeats of the thread's CPU time.
#include "bench/BenchReport.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <time.h>
#include <vector>

namespace {

constexpr int kBlock = 512;
constexpr int kRepeats = 7;

// What any metering pass-through must do per block: the host's input copied
// into the processing buffer and a peak per channel.
struct PeakPassThrough {
    explicit PeakPassThrough(int channels) : peaks(static_cast<std::size_t>(channels), 0.0f) {}

    void process(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
    {
        for (int c = 0; c < input.getNumChannels(); ++c) {
            const float* in = input.getReadPointer(c);
            float* out = output.getWritePointer(c);
            float p = 0.0f;
            for (int i = 0; i < input.getNumSamples(); ++i) {
                out[i] = in[i];
                p = std::max(p, std::fabs(in[i]));
            }
            peaks[static_cast<std::size_t>(c)] = std::max(peaks[static_cast<std::size_t>(c)], p);
        }
    }
    std::vector<float> peaks;
};

void fillTone(juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample(c, i, 0.5f * std::sin(0.0654f * static_cast<float>(i) + static_cast<float>(c)));
}

juce::AudioChannelSet layoutFor(int channels)
{
    return channels == 12 ? juce::AudioChannelSet::create7point1point4() : juce::AudioChannelSet::stereo();
}

void benchLayout(const char* label, int channels, double rate, bool streaming)
{
    SonvaleProcessor processor;
    juce::AudioProcessor::BusesLayout layout = processor.getBusesLayout();
    layout.inputBuses.getReference(0) = layoutFor(channels);
    layout.outputBuses.getReference(0) = layoutFor(channels);
    if (!processor.setBusesLayout(layout)) {
        std::fprintf(stderr, "%s: layout refused\n", label);
        std::exit(1);
    }
    processor.setRateAndBufferSizeDetails(rate, kBlock);
    processor.prepareToPlay(rate, kBlock);
    if (streaming)
        processor.connectionState.store(SonvaleProcessor::streaming);
    const int bufferChannels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());

    juce::AudioBuffer<float> input(channels, kBlock), buffer(bufferChannels, kBlock), output(channels, kBlock);
    fillTone(input);
    juce::MidiBuffer midi;
    PeakPassThrough passThrough(channels);
    std::vector<float> drained(static_cast<size_t>(processor.hostRing.capacity()) * static_cast<size_t>(channels));

    // One timed batch of `blocks` blocks; the host's buffer is processed in
    // place and keeps its content, the drain's reads are timed and left out.
    // Paced batches sleep until each block's due time (sleep is no CPU time).
    for (int c = 0; c < channels; ++c)
        buffer.copyFrom(c, 0, input, c, 0, kBlock);
    const double blockSeconds = kBlock / rate;
    const int blocks = streaming ? static_cast<int>(0.75 / blockSeconds) : 2000;
    timespec due{};
    auto startPace = [&] { clock_gettime(CLOCK_MONOTONIC, &due); };
    auto pace = [&] {
        if (!streaming)
            return;
        due.tv_nsec += static_cast<long>(blockSeconds * 1e9);
        while (due.tv_nsec >= 1000000000L) {
            due.tv_nsec -= 1000000000L;
            ++due.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr);
    };
    // Time of the work alone: paced batches take the median of each block's
    // own wall time (a thread CPU clock read costs a system call, the sleeps
    // inflate it, and a block now and then meets the host's interrupts);
    // back-to-back batches read the thread's CPU time once.
    const auto wallNow = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return sonvale::bench::seconds(t);
    };
    std::vector<double> blockTimes(static_cast<std::size_t>(blocks));
    auto timedBatch = [&](const std::function<void()>& block, const std::function<void()>& afterBlock) {
        startPace();
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            const double w0 = streaming ? wallNow() : 0;
            block();
            if (streaming)
                blockTimes[static_cast<std::size_t>(b)] = wallNow() - w0;
            afterBlock();
            pace();
        }
        if (streaming)
            return sonvale::bench::median(blockTimes) * 1e6;
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / blocks;
    };
    auto oursBatch = [&] {
        double drainCpu = 0;
        long framesDrained = 0;
        auto drain = [&] {
            const double d0 = sonvale::bench::threadCpuSeconds();
            int got = 0;
            framesDrained += processor.readFromRingBuffer(drained.data(), processor.hostRing.capacity(), channels, got);
            drainCpu += sonvale::bench::threadCpuSeconds() - d0;
        };
        const double us = timedBatch([&] { processor.processBlock(buffer, midi); },
                                     [&] {
                                         if (processor.hostRing.readyToRead() > processor.hostRing.capacity() / 2)
                                             drain();
                                     });
        drain();
        if (streaming && framesDrained != static_cast<long>(blocks) * kBlock) {
            std::fprintf(stderr, "%s: the ring received %ld of %ld frames (bounce detected: %d)\n", label,
                         framesDrained, static_cast<long>(blocks) * kBlock, processor.isBounceDetected() ? 1 : 0);
            std::exit(1);
        }
        return streaming ? us : us - drainCpu * 1e6 / blocks;
    };
    auto baseBatch = [&] {
        return timedBatch(
            [&] {
                passThrough.process(input, output);
                asm volatile("" ::: "memory");
            },
            [] {});
    };
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(kRepeats, oursBatch, baseBatch, mine, theirs);
    const double budgetUs = kBlock / rate * 1e6;
    std::vector<double> mineShare, theirShare;
    for (double v : mine)
        mineShare.push_back(100.0 * v / budgetUs);
    for (double v : theirs)
        theirShare.push_back(100.0 * v / budgetUs);
    const std::string name = std::string("processblock_") + label + (streaming ? "_streaming" : "");
    sonvale::bench::pairedFigure((name + "_per_512_block").c_str(), mine, theirs, "us");
    sonvale::bench::pairedFigure((name + "_share_of_budget").c_str(), mineShare, theirShare, "%");
    if (passThrough.peaks[0] < 0)
        std::fprintf(stderr, " ");
}

} // namespace

int main()
{
    // Private, empty preferences: the processor reads them at construction.
    const std::string home = "/tmp/sonvale-bench-home-" + std::to_string(getpid());
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    {
        juce::ScopedJuceInitialiser_GUI gui;
        benchLayout("stereo_48k", 2, 48000, false);
        benchLayout("stereo_48k", 2, 48000, true);
        benchLayout("7.1.4_96k", 12, 96000, false);
        benchLayout("7.1.4_96k", 12, 96000, true);
    }
    juce::File(home).deleteRecursively();
    return 0;
}
