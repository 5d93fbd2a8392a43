// Cost of SonvaleProcessor::processBlock per 512-frame block, against the
// minimum real work of a metering pass-through: copy the input into the
// output and take each channel's peak. Stereo at 48 kHz, and the heaviest
// layout, 7.1.4 (12 channels) at 96 kHz. Also with a live stream, where each
// block also goes into the host ring (emptied between blocks, outside the
// timing, as the drain thread would).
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
#include <string>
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
    for (int c = 0; c < channels; ++c)
        buffer.copyFrom(c, 0, input, c, 0, kBlock);
    const int blocks = 2000;
    auto oursBatch = [&] {
        double drainCpu = 0;
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            processor.processBlock(buffer, midi);
            if (processor.hostRing.readyToRead() > processor.hostRing.capacity() / 2) {
                const double d0 = sonvale::bench::threadCpuSeconds();
                int got = 0;
                processor.readFromRingBuffer(drained.data(), processor.hostRing.capacity(), channels, got);
                drainCpu += sonvale::bench::threadCpuSeconds() - d0;
            }
        }
        return (sonvale::bench::threadCpuSeconds() - t0 - drainCpu) * 1e6 / blocks;
    };
    auto baseBatch = [&] {
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int b = 0; b < blocks; ++b) {
            passThrough.process(input, output);
            asm volatile("" ::: "memory");
        }
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / blocks;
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
