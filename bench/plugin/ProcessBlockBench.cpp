// Cost of SonvaleProcessor::processBlock per 512-frame block, against the
// minimum real work of a metering pass-through: copy the input into the
// output and take each channel's peak. Stereo at 48 kHz, and the heaviest
// layout, 7.1.4 (12 channels) at 96 kHz. Also with a live stream, where each
// block also goes into the host ring (emptied when half full, outside the
// timing, as the drain thread would).
//
// Each case runs on three signals a DAW plays (bench/DawSignals.h): a tone
// whose phase runs on, noise and a music-like crescendo. Every block is new
// audio, written into the buffer before the block as an upstream plug-in
// would (outside the timing); the pass-through gets the same signal.
//
// The streaming cases are paced in real time, one block per block duration
// (both sides): blocks back to back would trip the offline-bounce detector
// after 500 ms and stop the ring writes. Each streaming batch checks that the
// ring received every frame, and fails the bench otherwise.
//
// Figures: microseconds per block and the share of the block's real-time
// budget (512 frames / rate), each as a ratio to the pass-through; per batch
// the median block's own wall time (a thread CPU clock read costs a system
// call, and a block now and then meets the machine's interrupts), medians
// over interleaved repeats.
#include "bench/BenchReport.h"
#include "bench/DawSignals.h"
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

juce::AudioChannelSet layoutFor(int channels)
{
    return channels == 12 ? juce::AudioChannelSet::create7point1point4() : juce::AudioChannelSet::stereo();
}

void benchLayout(const char* label, int channels, double rate, bool streaming, sonvale::bench::DawSignal signal)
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
    juce::MidiBuffer midi;
    PeakPassThrough passThrough(channels);
    std::vector<float> drained(static_cast<size_t>(processor.hostRing.capacity()) * static_cast<size_t>(channels));

    const double blockSeconds = kBlock / rate;
    const int blocks = streaming ? static_cast<int>(0.75 / blockSeconds) : 2000;
    // Both sides hear the same signal; the music's crescendo spans the run
    // (a warm-up and the repeats).
    const double runSeconds = (kRepeats + 1) * blocks * blockSeconds;
    sonvale::bench::DawSignalSource oursSignal(signal, rate, channels, runSeconds);
    sonvale::bench::DawSignalSource baseSignal(signal, rate, channels, runSeconds);

    // One timed batch of `blocks` blocks, each new audio written before it.
    // Paced batches sleep until each block's due time.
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
    const auto wallNow = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return sonvale::bench::seconds(t);
    };
    std::vector<double> blockTimes(static_cast<std::size_t>(blocks));
    auto timedBatch = [&](const std::function<void()>& write, const std::function<void()>& block,
                          const std::function<void()>& afterBlock) {
        startPace();
        for (int b = 0; b < blocks; ++b) {
            write();
            const double w0 = wallNow();
            block();
            blockTimes[static_cast<std::size_t>(b)] = wallNow() - w0;
            afterBlock();
            pace();
        }
        return sonvale::bench::median(blockTimes) * 1e6;
    };
    auto oursBatch = [&] {
        long framesDrained = 0;
        auto drain = [&] {
            int got = 0;
            framesDrained += processor.readFromRingBuffer(drained.data(), processor.hostRing.capacity(), channels, got);
        };
        const double us = timedBatch([&] { oursSignal.fill(buffer.getArrayOfWritePointers(), kBlock); },
                                     [&] { processor.processBlock(buffer, midi); },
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
        return us;
    };
    auto baseBatch = [&] {
        return timedBatch([&] { baseSignal.fill(input.getArrayOfWritePointers(), kBlock); },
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
    const std::string name = std::string("processblock_") + label + (streaming ? "_streaming" : "") + "_"
                             + sonvale::bench::signalName(signal);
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
        using sonvale::bench::DawSignal;
        sonvale::bench::printLoad("at the start");
        for (DawSignal signal : {DawSignal::tone, DawSignal::noise, DawSignal::music}) {
            benchLayout("stereo_48k", 2, 48000, false, signal);
            benchLayout("stereo_48k", 2, 48000, true, signal);
            benchLayout("7.1.4_96k", 12, 96000, false, signal);
            benchLayout("7.1.4_96k", 12, 96000, true, signal);
            sonvale::bench::printLoad((std::string("after the ") + sonvale::bench::signalName(signal)).c_str());
        }
    }
    juce::File(home).deleteRecursively();
    return 0;
}
