// Cost of SonvaleProcessor::processBlock per 512-sample stereo block against
// an empty pass-through processor in the same run. Prints the ratio
// (Sonvale time / pass-through time) after the benchmark table.
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kBlock = 512;
constexpr double kRate = 48000;

class PassThrough : public juce::AudioProcessor {
public:
    PassThrough()
        : juce::AudioProcessor(BusesProperties()
                                   .withInput("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput("Output", juce::AudioChannelSet::stereo(), true))
    {
    }
    const juce::String getName() const override { return "PassThrough"; }
    void prepareToPlay(double, int) override {}
    void releaseResources() override {}
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock&) override {}
    void setStateInformation(const void*, int) override {}
};

void fillTone(juce::AudioBuffer<float>& b)
{
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample(c, i, 0.5f * std::sin(0.0654f * static_cast<float>(i) + static_cast<float>(c)));
}

template <class Processor>
void runBlocks(benchmark::State& state)
{
    Processor processor;
    // Called through the base class, as a host does; hidden from the optimiser
    // so the empty processor's call is not folded away.
    juce::AudioProcessor* base = &processor;
    benchmark::DoNotOptimize(base);
    juce::AudioProcessor& p = *base;
    p.prepareToPlay(kRate, kBlock);
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    fillTone(buffer);
    for (auto _ : state) {
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
}

// A live stream: every block also goes into the host ring, which this thread
// empties between blocks (outside the timing) as the drain thread would.
void BM_SonvaleStreaming(benchmark::State& state)
{
    SonvaleProcessor p;
    p.setRateAndBufferSizeDetails(kRate, kBlock);
    p.prepareToPlay(kRate, kBlock);
    p.connectionState.store(SonvaleProcessor::streaming);
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    fillTone(buffer);
    std::vector<float> drained(static_cast<size_t>(p.hostRing.capacity()) * 2);
    for (auto _ : state) {
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
        if (p.hostRing.readyToRead() > p.hostRing.capacity() / 2) {
            state.PauseTiming();
            int channels = 0;
            p.readFromRingBuffer(drained.data(), p.hostRing.capacity(), 2, channels);
            state.ResumeTiming();
        }
    }
}

void BM_PassThrough(benchmark::State& s) { runBlocks<PassThrough>(s); }
void BM_Sonvale(benchmark::State& s) { runBlocks<SonvaleProcessor>(s); }
BENCHMARK(BM_PassThrough)->MinTime(0.5);
BENCHMARK(BM_Sonvale)->MinTime(0.5);
BENCHMARK(BM_SonvaleStreaming)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            perBlockNs[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perBlockNs;
};

} // namespace

int main(int argc, char** argv)
{
    // Private, empty preferences: the processor reads them at construction.
    const std::string home = "/tmp/sonvale-bench-home-" + std::to_string(getpid());
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    juce::ScopedJuceInitialiser_GUI gui;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.perBlockNs["BM_PassThrough"];
    for (const char* name : { "BM_Sonvale", "BM_SonvaleStreaming" }) {
        const double ours = reporter.perBlockNs[name];
        if (base > 0 && ours > 0) {
            const double blockNs = kBlock / kRate * 1e9;
            std::printf("%s, 512-sample stereo block (meter%s): %.2fx the empty pass-through processor; "
                        "real-time factor %.6f\n", name, std::string(name) == "BM_Sonvale" ? "" : " and host ring",
                        ours / base, ours / blockNs);
        }
    }
    juce::File(home).deleteRecursively();
    return 0;
}
