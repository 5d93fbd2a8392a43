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
    Processor p;
    p.prepareToPlay(kRate, kBlock);
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    fillTone(buffer);
    for (auto _ : state) {
        p.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
        benchmark::ClobberMemory();
    }
    // Real-time factor: processing time over the block's audio duration.
    state.counters["blocks"] = benchmark::Counter(static_cast<double>(state.iterations()));
}

void BM_PassThrough(benchmark::State& s) { runBlocks<PassThrough>(s); }
void BM_Sonvale(benchmark::State& s) { runBlocks<SonvaleProcessor>(s); }
BENCHMARK(BM_PassThrough)->MinTime(0.5);
BENCHMARK(BM_Sonvale)->MinTime(0.5);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& r : runs)
            perBlockNs[r.benchmark_name()] = r.GetAdjustedCPUTime();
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
    const double ours = reporter.perBlockNs["BM_Sonvale"];
    if (base > 0 && ours > 0) {
        const double blockNs = kBlock / kRate * 1e9;
        std::printf("processBlock, 512-sample stereo block: %.2fx the empty pass-through processor; "
                    "real-time factor %.6f\n", ours / base, ours / blockNs);
    }
    juce::File(home).deleteRecursively();
    return 0;
}
