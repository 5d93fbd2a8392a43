// sonvale-vst3host: a small VST3 host for tests and for trying the plug-in.
//
//   sonvale-vst3host classes <bundle.vst3>
//       prints the factory and class information as JSON (read through the
//       SDK interfaces, as a host's scanner does).
//   sonvale-vst3host run <bundle.vst3> [options]
//       loads the plug-in through JUCE's VST3 hosting, prepares it, feeds a
//       test tone or a WAV file through it and prints the output levels once
//       per second of audio. Options:
//         --rate HZ (48000)  --block N (512)  --seconds S (2)
//         --tone HZ (1000)   --level-db DB (-6)   --wav FILE
//         --signal tone|noise|music  the generated signal: the tone above,
//                            white noise or a music-like crescendo over the
//                            run's seconds (bench/DawSignals.h); the level is
//                            the peak (about the music's at its end)
//         --offline | --realtime (default realtime)
//         --channels N       main input and output of N channels (the host asks;
//                            the plug-in may refuse, which the report shows)
//         --talkback         enable the Talkback output bus
//         --codec N          set the "codec" parameter to choice N first
//         --state-roundtrip  save the state, load it into a second instance, compare
//         --state FILE       before preparing, give FILE's bytes to the
//                            component's IComponent::setState as they are, as a
//                            host opening a project or preset does
//         --save-state FILE  at the end, write the bytes the component's
//                            IComponent::getState gives, as a host saving the
//                            project does
//         --save-state-at-load FILE  with --state: the same, straight after
//                            setState returns, as a host that saves (or keeps
//                            an undo snapshot) right after opening a project
//         --fork-exit CODE   after the audio, fork; the child calls exit(CODE)
//                            at once, as the child of a host whose exec failed
//                            does, and the host says how it ended
//         --fork-idle-when FILE S  once FILE exists (looked for while the
//                            audio plays), fork; the child idles S seconds and
//                            ends with _exit(0), as a script host's child that
//                            runs on does; the host says "fork: idle child PID"
//                            and never waits for it
//         --reload-at S      after S seconds of audio, close the instance the way
//                            a host reloading a project does: save its state,
//                            close its editor, destroy it, create a new one,
//                            restore, prepare, and open the editor again if
//                            one was open
//         --reload-gap S     seconds between destroying and creating (0)
//         --keep-instance    never release nor destroy the instance: the
//                            process exits with it alive, as under a host
//                            that leaks it
//       SIGINT or SIGTERM ends the audio early; the teardown still runs.
//         --screenshot FILE  open the editor (needs a display) and write a PNG
//         --editor           open the editor window when a display is available
//         --ui "STEP; STEP"  open the editor and drive it (SONVALE_TEST_UI=1 in
//                            the plug-in): press TARGET (component id, title or
//                            button text; "@N TARGET" picks the N-th editor),
//                            wait S, shot FILE, state, waitfor KEY=VALUE [S],
//                            close, open, second (a second instance with its
//                            own editor), language TAG, lanunreachable (raise
//                            the engine's LAN-unreachable flag), name TEXT (the
//                            stream name, as a restored project gives it), click X Y
//                            (a real click at the editor's pixel X Y), rightclick
//                            X Y, contentscale S (the host's content scale for
//                            the editor, as a HiDPI host sets it), key
//                            NAME... (real keys by keysym name), type WORD, end.
//                            A failed step
//                            ends the run with status 3.
//         --out FILE         write the main output to a WAV file
//         --report FILE      write a JSON summary
//         --block-times FILE write each block's first sample index and the
//                            steady clock (CLOCK_MONOTONIC, ns) as it enters
//                            processBlock, one "index ns" line per block
//         --block-cost FILE  per block: "entered_ns plugin_cpu_ns plain_cpu_ns
//                            clock_cpu_ns", the thread CPU time of processBlock
//                            and of a plain pass-through of the same block
//                            (copy and peak per channel), the two timed in
//                            alternating order, and of an empty interval: what
//                            the two clock reads add to each
#include "FactoryReport.h"
#include "X11Screenshot.h"
#include "X11Input.h"
#include "bench/DawSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dlfcn.h>

namespace {

struct Options {
    juce::File bundle;
    double rate = 48000;
    int block = 512;
    double seconds = 2;
    double toneHz = 1000;
    double levelDb = -6;
    sonvale::bench::DawSignal signal = sonvale::bench::DawSignal::tone;
    juce::File wav;
    bool offline = false;
    bool talkback = false;
    int channels = 0;
    int codec = -1;
    bool stateRoundTrip = false;
    juce::File state;
    juce::File saveState;
    juce::File saveStateAtLoad;
    int forkExit = -1;
    juce::File forkIdleWhen;
    int forkIdleSeconds = 0;
    juce::File screenshot;
    juce::File out;
    juce::File report;
    juce::File blockTimes;
    juce::File blockCost;
    double reloadAt = -1;
    bool keepInstance = false;
    double reloadGap = 0;
    bool editor = false;
    juce::StringArray ui;
};

// Set by SIGINT/SIGTERM: the audio stops and the normal teardown follows.
std::atomic<bool> gInterrupted { false };

extern "C" void onInterrupt(int)
{
    gInterrupted.store(true);
}

// The hand-over between the audio thread, which asks for the reload at the
// right sample, and the main (message) thread, which performs it.
struct ReloadRequest {
    std::atomic<bool> requested { false };
    juce::WaitableEvent done { true }; // manual reset: stays signalled once done
};

void say(const juce::String& line)
{
    std::printf("%s\n", line.toRawUTF8());
    std::fflush(stdout);
}

int usage()
{
    std::fprintf(stderr, "usage: sonvale-vst3host classes <bundle.vst3>\n"
                         "       sonvale-vst3host run <bundle.vst3> [--rate HZ] [--block N] [--seconds S]\n"
                         "              [--tone HZ] [--level-db DB] [--signal tone|noise|music] [--wav FILE]\n"
                         "              [--offline|--realtime]\n"
                         "              [--channels N] [--talkback] [--codec N] [--state-roundtrip] [--state FILE]\n"
                         "              [--save-state FILE] [--save-state-at-load FILE] [--fork-exit CODE]\n"
                         "              [--fork-idle-when FILE S]\n"
                         "              [--screenshot FILE]\n"
                         "              [--editor] [--ui \"STEP; ...\"]\n"
                         "              [--out FILE] [--report FILE] [--reload-at S] [--reload-gap S] [--keep-instance]\n"
                         "              [--block-times FILE] [--block-cost FILE]\n");
    return 2;
}

bool parseRun(const juce::StringArray& args, Options& o)
{
    if (args.size() < 3)
        return false;
    o.bundle = juce::File::getCurrentWorkingDirectory().getChildFile(args[2]);
    for (int i = 3; i < args.size(); ++i) {
        const auto& a = args[i];
        auto next = [&]() -> juce::String { return i + 1 < args.size() ? args[++i] : juce::String(); };
        auto file = [&]() { return juce::File::getCurrentWorkingDirectory().getChildFile(next()); };
        if (a == "--rate") o.rate = next().getDoubleValue();
        else if (a == "--block") o.block = next().getIntValue();
        else if (a == "--seconds") o.seconds = next().getDoubleValue();
        else if (a == "--tone") o.toneHz = next().getDoubleValue();
        else if (a == "--level-db") o.levelDb = next().getDoubleValue();
        else if (a == "--signal") {
            const auto name = next();
            if (!sonvale::bench::signalFromName(name.toStdString(), o.signal)) {
                std::fprintf(stderr, "unknown signal %s\n", name.toRawUTF8());
                return false;
            }
        }
        else if (a == "--wav") o.wav = file();
        else if (a == "--offline") o.offline = true;
        else if (a == "--realtime") o.offline = false;
        else if (a == "--talkback") o.talkback = true;
        else if (a == "--channels") o.channels = next().getIntValue();
        else if (a == "--codec") o.codec = next().getIntValue();
        else if (a == "--state-roundtrip") o.stateRoundTrip = true;
        else if (a == "--state") o.state = file();
        else if (a == "--save-state") o.saveState = file();
        else if (a == "--save-state-at-load") o.saveStateAtLoad = file();
        else if (a == "--fork-exit") o.forkExit = next().getIntValue();
        else if (a == "--fork-idle-when") {
            o.forkIdleWhen = file();
            o.forkIdleSeconds = next().getIntValue();
        }
        else if (a == "--screenshot") o.screenshot = file();
        else if (a == "--out") o.out = file();
        else if (a == "--report") o.report = file();
        else if (a == "--block-times") o.blockTimes = file();
        else if (a == "--block-cost") o.blockCost = file();
        else if (a == "--reload-at") o.reloadAt = next().getDoubleValue();
        else if (a == "--reload-gap") o.reloadGap = next().getDoubleValue();
        else if (a == "--editor") o.editor = true;
        else if (a == "--keep-instance") o.keepInstance = true;
        else if (a == "--ui") {
            o.ui.addTokens(next(), ";", "\"");
            o.ui.trim();
            o.ui.removeEmptyStrings();
            o.editor = true;
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", a.toRawUTF8());
            return false;
        }
    }
    return o.rate > 0 && o.block > 0 && o.seconds >= 0;
}

juce::String dbText(float gain)
{
    return gain <= 0.0f ? juce::String("-inf") : juce::String(juce::Decibels::gainToDecibels(gain, -200.0f), 1);
}

juce::AudioProcessorParameter* findParameter(juce::AudioPluginInstance& p, const juce::String& name)
{
    for (auto* param : p.getParameters())
        if (param->getName(64) == name)
            return param;
    return nullptr;
}

// A project's bytes as the stream a host hands to IComponent::setState.
class BytesStream final : public Steinberg::IBStream {
public:
    explicit BytesStream(const juce::MemoryBlock& bytes) : data(bytes) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override
    {
        if (Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::IBStream::iid)
            || Steinberg::FUnknownPrivate::iidEqual(iid, Steinberg::FUnknown::iid)) {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++refs; }
    Steinberg::uint32 PLUGIN_API release() override { return --refs; } // owned by the caller's scope

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 bytes, Steinberg::int32* numBytesRead) override
    {
        const auto n = static_cast<std::size_t>(std::clamp<Steinberg::int64>(bytes, 0, size() - position));
        std::memcpy(buffer, static_cast<const char*>(data.getData()) + position, n);
        position += static_cast<Steinberg::int64>(n);
        if (numBytesRead != nullptr)
            *numBytesRead = static_cast<Steinberg::int32>(n);
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override
    {
        return Steinberg::kNotImplemented;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 pos, Steinberg::int32 mode, Steinberg::int64* result) override
    {
        const Steinberg::int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : size();
        if (base + pos < 0 || base + pos > size())
            return Steinberg::kResultFalse;
        position = base + pos;
        if (result != nullptr)
            *result = position;
        return Steinberg::kResultTrue;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* pos) override
    {
        if (pos == nullptr)
            return Steinberg::kInvalidArgument;
        *pos = position;
        return Steinberg::kResultTrue;
    }

private:
    Steinberg::int64 size() const { return static_cast<Steinberg::int64>(data.getSize()); }
    const juce::MemoryBlock& data;
    Steinberg::int64 position = 0;
    std::atomic<Steinberg::uint32> refs { 1 };
};

// The plug-in's own IComponent, or null when it has none.
Steinberg::Vst::IComponent* componentOf(juce::AudioPluginInstance& plugin)
{
    struct Visitor : juce::ExtensionsVisitor {
        Steinberg::Vst::IComponent* component = nullptr;
        void visitVST3Client(const VST3Client& client) override { component = client.getIComponentPtr(); }
    } visitor;
    plugin.getExtensions(visitor);
    return visitor.component;
}

// `bytes` through the component's own setState, not the framework's host
// wrapper (which expects its own container around them).
Steinberg::tresult loadState(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& bytes)
{
    auto* component = componentOf(plugin);
    if (component == nullptr)
        return Steinberg::kNotImplemented;
    BytesStream stream(bytes);
    return component->setState(&stream);
}

// The component's own getState, as a host saving a project calls it.
Steinberg::tresult saveState(juce::AudioPluginInstance& plugin, juce::MemoryBlock& bytes)
{
    auto* component = componentOf(plugin);
    if (component == nullptr)
        return Steinberg::kNotImplemented;
    Steinberg::MemoryStream stream;
    const auto result = component->getState(&stream);
    bytes.replaceAll(stream.getData(), static_cast<std::size_t>(stream.getSize()));
    return result;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance(const Options& o, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, o.bundle.getFullPathName());
    if (types.isEmpty()) {
        error = "no VST3 plug-in found in " + o.bundle.getFullPathName();
        return nullptr;
    }
    return format.createInstanceFromDescription(*types[0], o.rate, o.block, error);
}

// The source of the test signal: a WAV file (looped), a sine tone or a
// generated noise or music.
class Source {
public:
    explicit Source(const Options& o) : options(o)
    {
        if (o.wav != juce::File()) {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            if (std::unique_ptr<juce::AudioFormatReader> reader { formats.createReaderFor(o.wav) }) {
                wav.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
                reader->read(&wav, 0, static_cast<int>(reader->lengthInSamples), 0, true, true);
                if (std::abs(reader->sampleRate - o.rate) > 0.5)
                    say("note: " + o.wav.getFileName() + " is at " + juce::String(reader->sampleRate)
                        + " Hz; played unchanged at " + juce::String(o.rate) + " Hz");
            } else {
                valid = false;
            }
        }
    }

    bool valid = true;

    void fill(juce::AudioBuffer<float>& buffer, int channels, int n)
    {
        if (wav.getNumSamples() > 0) {
            for (int i = 0; i < n; ++i, position = (position + 1) % wav.getNumSamples())
                for (int c = 0; c < channels; ++c)
                    buffer.setSample(c, i, wav.getSample(c % wav.getNumChannels(), static_cast<int>(position)));
            return;
        }
        if (options.signal != sonvale::bench::DawSignal::tone) {
            if (generated == nullptr)
                generated = std::make_unique<sonvale::bench::DawSignalSource>(options.signal, options.rate, channels,
                                                                              options.seconds, options.levelDb);
            generated->fill(buffer.getArrayOfWritePointers(), n);
            return;
        }
        const float gain = juce::Decibels::decibelsToGain(static_cast<float>(options.levelDb));
        const double step = juce::MathConstants<double>::twoPi * options.toneHz / options.rate;
        for (int i = 0; i < n; ++i) {
            const float v = gain * static_cast<float>(std::sin(phase));
            phase = std::fmod(phase + step, juce::MathConstants<double>::twoPi);
            for (int c = 0; c < channels; ++c)
                buffer.setSample(c, i, v);
        }
    }

private:
    const Options& options;
    juce::AudioBuffer<float> wav;
    std::unique_ptr<sonvale::bench::DawSignalSource> generated;
    juce::int64 position = 0;
    double phase = 0;
};

std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The least any metering pass-through does with a block: each channel copied
// out and its peak taken. --block-cost times it beside processBlock.
struct PlainPassThrough {
    PlainPassThrough(int channels, int block) : out(channels, block), peaks(static_cast<size_t>(channels), 0.0f) {}

    void process(const juce::AudioBuffer<float>& in, int channels, int n)
    {
        for (int c = 0; c < channels; ++c) {
            const float* src = in.getReadPointer(c);
            float* dst = out.getWritePointer(c);
            float p = 0.0f;
            for (int i = 0; i < n; ++i) {
                dst[i] = src[i];
                p = std::max(p, std::fabs(src[i]));
            }
            peaks[static_cast<size_t>(c)] = std::max(peaks[static_cast<size_t>(c)], p);
        }
    }

    juce::AudioBuffer<float> out;
    std::vector<float> peaks;
};

struct BlockCost {
    std::int64_t entered, plugin, plain, clock;
};

struct RunResult {
    juce::Array<juce::var> levelLines; // per second: array of per-channel peaks in dBFS
    float talkbackPeak = 0;
    juce::int64 blocks = 0;
    double wallSeconds = 0;
    juce::String error;
};

RunResult processAudio(juce::AudioPluginInstance*& current, const Options& o, ReloadRequest& reload)
{
    auto* plugin = current;
    RunResult r;
    Source source(o);
    if (!source.valid) {
        r.error = "cannot read " + o.wav.getFullPathName();
        return r;
    }
    const int inputs = plugin->getTotalNumInputChannels();
    const int mainOutputs = plugin->getChannelCountOfBus(false, 0);
    const int channels = std::max(inputs, plugin->getTotalNumOutputChannels());
    juce::AudioBuffer<float> buffer(channels, o.block);
    juce::MidiBuffer midi;
    juce::Random noise(1);

    std::unique_ptr<juce::AudioFormatWriter> writer;
    if (o.out != juce::File()) {
        o.out.deleteFile();
        juce::WavAudioFormat wavFormat;
        writer.reset(wavFormat.createWriterFor(new juce::FileOutputStream(o.out), o.rate,
            static_cast<unsigned>(mainOutputs), 24, {}, 0));
    }

    const auto total = static_cast<juce::int64>(o.seconds * o.rate);
    const auto perLine = static_cast<juce::int64>(o.rate);
    std::vector<float> peaks(static_cast<size_t>(mainOutputs), 0.0f);
    juce::int64 done = 0, lineSamples = 0;
    const auto reloadSample = o.reloadAt >= 0 ? static_cast<juce::int64>(o.reloadAt * o.rate) : -1;
    // Kept in memory (reserved up front) and written after the audio.
    std::vector<std::pair<juce::int64, std::int64_t>> entered;
    if (o.blockTimes != juce::File())
        entered.reserve(static_cast<size_t>(total / std::max(1, o.block) + 2));
    std::vector<BlockCost> costs;
    PlainPassThrough plain(inputs, o.block);
    if (o.blockCost != juce::File())
        costs.reserve(static_cast<size_t>(total / std::max(1, o.block) + 2));
    auto start = std::chrono::steady_clock::now();
    while (done < total && !gInterrupted.load()) {
        if (reloadSample >= 0 && done >= reloadSample && !reload.done.wait(0)) {
            const auto paused = std::chrono::steady_clock::now();
            reload.requested.store(true);
            reload.done.wait(-1);
            plugin = current;
            if (plugin == nullptr) {
                r.error = "reload: the new instance could not be created";
                return r;
            }
            start += std::chrono::steady_clock::now() - paused; // the pause is not audio time
        }
        const int n = static_cast<int>(std::min<juce::int64>(o.block, total - done));
        buffer.setSize(channels, n, false, false, true);
        // Channels beyond the inputs get noise: whatever the plug-in leaves
        // there is what a host would play.
        for (int c = inputs; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample(c, i, noise.nextFloat() - 0.5f);
        source.fill(buffer, inputs, n);
        if (o.blockTimes != juce::File() && entered.size() < entered.capacity())
            entered.emplace_back(done, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch()).count());
        if (o.blockCost != juce::File() && costs.size() < costs.capacity()) {
            // Which of the two goes first alternates, so neither always
            // meets the caches the other warmed.
            BlockCost cost{steadyNs(), 0, 0, 0};
            for (int turn = 0; turn < 2; ++turn) {
                const bool pluginTurn = (turn == 0) == (r.blocks % 2 == 0);
                const auto t0 = threadCpuNs();
                if (pluginTurn)
                    plugin->processBlock(buffer, midi);
                else
                    plain.process(buffer, inputs, n);
                (pluginTurn ? cost.plugin : cost.plain) = threadCpuNs() - t0;
            }
            const auto t0 = threadCpuNs();
            cost.clock = threadCpuNs() - t0;
            costs.push_back(cost);
        } else {
            plugin->processBlock(buffer, midi);
        }
        ++r.blocks;

        for (int c = 0; c < mainOutputs; ++c)
            peaks[static_cast<size_t>(c)] = std::max(peaks[static_cast<size_t>(c)], buffer.getMagnitude(c, 0, n));
        for (int c = mainOutputs; c < plugin->getTotalNumOutputChannels(); ++c)
            r.talkbackPeak = std::max(r.talkbackPeak, buffer.getMagnitude(c, 0, n));
        if (writer != nullptr)
            writer->writeFromAudioSampleBuffer(buffer, 0, n);

        done += n;
        lineSamples += n;
        if (lineSamples >= perLine || done == total) {
            juce::Array<juce::var> line;
            juce::String text = "levels t=" + juce::String(static_cast<double>(done) / o.rate, 1) + "s:";
            for (size_t c = 0; c < peaks.size(); ++c) {
                line.add(juce::Decibels::gainToDecibels(peaks[c], -200.0f));
                text << " ch" << static_cast<int>(c) + 1 << " " << dbText(peaks[c]) << " dBFS";
                peaks[c] = 0;
            }
            say(text);
            r.levelLines.add(line);
            lineSamples = 0;
        }
        if (!o.offline)
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<juce::int64>(done * 1.0e6 / o.rate)));
    }
    r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (o.blockTimes != juce::File()) {
        juce::String lines;
        for (const auto& [index, ns] : entered)
            lines << juce::String(index) << " " << juce::String(ns) << "\n";
        o.blockTimes.replaceWithText(lines);
    }
    if (o.blockCost != juce::File()) {
        juce::String lines;
        for (const auto& c : costs)
            lines << juce::String(c.entered) << " " << juce::String(c.plugin) << " " << juce::String(c.plain) << " "
                  << juce::String(c.clock) << "\n";
        o.blockCost.replaceWithText(lines);
    }
    return r;
}

// The length of the plug-in's own XML in a VST3 host's state: the component's
// part ("IComponent") starts with the framework's container (magic "VC2!",
// the length) that the plug-in wrote. -1 when it is not there.
int pluginXmlBytes(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    if (const auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize())))
        if (auto* part = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(part->getAllSubText());
    if (component.getSize() < 8 || std::memcmp(component.getData(), "VC2!", 4) != 0)
        return -1;
    return static_cast<int>(juce::ByteOrder::littleEndianInt(static_cast<const char*>(component.getData()) + 4));
}

juce::var stateRoundTrip(juce::AudioPluginInstance& first, const Options& o)
{
    auto* result = new juce::DynamicObject();
    juce::var resultVar(result);
    juce::MemoryBlock state;
    first.getStateInformation(state);
    juce::String error;
    auto second = createInstance(o, error);
    if (second == nullptr) {
        result->setProperty("error", error);
        return resultVar;
    }
    second->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    juce::MemoryBlock again;
    second->getStateInformation(again);

    auto* a = findParameter(first, "Codec");
    auto* b = findParameter(*second, "Codec");
    const float va = a != nullptr ? a->getValue() : -1.0f;
    const float vb = b != nullptr ? b->getValue() : -1.0f;
    result->setProperty("bytes", static_cast<int>(state.getSize()));
    result->setProperty("xmlBytes", pluginXmlBytes(state));
    result->setProperty("xmlBytesAgain", pluginXmlBytes(again));
    result->setProperty("codecFirst", va);
    result->setProperty("codecSecond", vb);
    result->setProperty("codecSecondText", b != nullptr ? b->getCurrentValueAsText() : juce::String());
    const bool match = a != nullptr && b != nullptr && std::abs(va - vb) < 1.0e-6f;
    result->setProperty("match", match);
    say("state: " + juce::String(state.getSize()) + " bytes; codec " + (a ? a->getCurrentValueAsText() : "?")
        + " -> " + (b ? b->getCurrentValueAsText() : "?") + (match ? " (restored)" : " (DIFFERS)"));
    return resultVar;
}

class EditorWindow : public juce::DocumentWindow {
public:
    explicit EditorWindow(juce::AudioProcessorEditor* editor)
        : juce::DocumentWindow("Sonvale", juce::Colours::black, 0, true)
    {
        setUsingNativeTitleBar(true);
        setContentOwned(editor, true);
        setTopLeftPosition(40, 40);
        setVisible(true);
    }
    void closeButtonPressed() override {}
};

bool writePng(const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream stream(file);
    juce::PNGImageFormat png;
    return image.isValid() && stream.openedOk() && png.writeImageToStream(image, stream);
}

// Runs the --ui steps one at a time from the message loop, while the audio
// plays. The plug-in answers through its exported sonvale_test_ui, called on
// this (message) thread.
class UiScript {
public:
    UiScript(const Options& opts, juce::AudioPluginInstance& plugin) : o(opts), steps(opts.ui)
    {
        if (steps.isEmpty())
            return;
        const auto so = o.bundle.getChildFile("Contents/x86_64-linux").getChildFile(o.bundle.getFileNameWithoutExtension() + ".so");
        if (void* handle = dlopen(so.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_NOLOAD))
            call = reinterpret_cast<Hook>(dlsym(handle, "sonvale_test_ui"));
        if (call == nullptr) {
            say("ui: the plug-in has no sonvale_test_ui");
            failed = true;
            steps.clear();
        }
        juce::ignoreUnused(plugin);
        nextAt = juce::Time::getMillisecondCounterHiRes() + 500.0;
    }

    ~UiScript() { finish(); }

    bool failed = false;

    void step(std::unique_ptr<EditorWindow>& window, juce::AudioPluginInstance& plugin)
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (index >= steps.size() || now < nextAt)
            return;
        const auto line = steps[index];
        const auto verb = line.upToFirstOccurrenceOf(" ", false, false);
        const auto arg = line.fromFirstOccurrenceOf(" ", false, false).trim();
        nextAt = now + 50.0;
        if (verb == "waitfor") {
            // KEY=VALUE [SECONDS]: polls the view's state.
            const auto key = arg.upToFirstOccurrenceOf("=", false, false);
            const auto want = arg.fromFirstOccurrenceOf("=", false, false).upToFirstOccurrenceOf(" ", false, false);
            const double limit = arg.containsChar(' ') ? arg.fromLastOccurrenceOf(" ", false, false).getDoubleValue() : 10.0;
            if (waitStart < 0)
                waitStart = now;
            const auto got = juce::JSON::parse(ask("state")).getProperty(juce::Identifier(key), juce::var()).toString();
            if (got == want) {
                say("ui: " + line + " -> ok");
                waitStart = -1;
                ++index;
            } else if (now - waitStart > limit * 1000.0) {
                fail(line + " -> timed out with " + key + "=" + got);
            }
            return;
        }
        ++index;
        if (verb == "wait") {
            nextAt = now + arg.getDoubleValue() * 1000.0;
        } else if (verb == "clipboard") {
            say("ui-clipboard: " + ask("clipboard"));
        } else if (verb == "press" || verb == "menu" || verb == "language" || verb == "lanunreachable" || verb == "name") {
            const auto answer = ask(line);
            say("ui: " + line + " -> " + answer);
            if (answer != "ok")
                fail(line);
        } else if (verb == "state") {
            say("ui-state: " + ask("state" + (arg.isNotEmpty() ? " " + arg : juce::String())));
        } else if (verb == "click" || verb == "rightclick") {
            // X Y in the editor's own pixels: a real button press through the X server.
            auto* content = window != nullptr ? window->getContentComponent() : nullptr;
            const auto xy = juce::StringArray::fromTokens(arg, " ", "");
            const bool ok = content != nullptr && xy.size() == 2
                && sonvale::vst3host::clickAt(content->getScreenX() + xy[0].getIntValue(),
                                              content->getScreenY() + xy[1].getIntValue(), verb == "click" ? 1u : 3u);
            say("ui: " + line + (ok ? " -> ok" : " -> failed"));
            if (!ok)
                fail(line);
        } else if (verb == "key" || verb == "type") {
            // key: keysym names ("Return", "space"); type: the letters of a word.
            juce::StringArray keys;
            if (verb == "key")
                keys.addTokens(arg, " ", "");
            else
                for (const auto c : arg)
                    keys.add(c == ' ' ? juce::String("space") : juce::String::charToString(c));
            const bool ok = sonvale::vst3host::pressKeys(keys);
            say("ui: " + line + (ok ? " -> ok" : " -> failed"));
            if (!ok)
                fail(line);
        } else if (verb == "contentscale") {
            auto* editor = window != nullptr ? dynamic_cast<juce::AudioProcessorEditor*>(window->getContentComponent()) : nullptr;
            if (editor != nullptr)
                editor->setScaleFactor(static_cast<float>(arg.getDoubleValue()));
            say(juce::String("ui: ") + line + (editor != nullptr ? " -> ok" : " -> failed"));
            if (editor == nullptr)
                fail(line);
        } else if (verb == "shot") {
            const juce::File file = juce::File::getCurrentWorkingDirectory().getChildFile(arg);
            const bool ok = window != nullptr && writePng(sonvale::vst3host::grabWindow(*window), file);
            say("ui: shot " + file.getFullPathName() + (ok ? " -> ok" : " -> failed"));
            if (!ok)
                fail(line);
        } else if (verb == "close") {
            window = nullptr;
            say("ui: close -> ok");
        } else if (verb == "open") {
            if (window == nullptr)
                if (auto* editor = plugin.createEditorIfNeeded())
                    window = std::make_unique<EditorWindow>(editor);
            say(juce::String("ui: open -> ") + (window != nullptr ? "ok" : "failed"));
        } else if (verb == "second") {
            juce::String error;
            second = createInstance(o, error);
            if (second != nullptr) {
                second->prepareToPlay(o.rate, o.block);
                if (auto* editor = second->createEditorIfNeeded())
                {
                    secondWindow = std::make_unique<EditorWindow>(editor);
                    secondWindow->setTopLeftPosition(720, 40);
                }
            }
            say(juce::String("ui: second -> ") + (secondWindow != nullptr ? "ok" : "failed " + error));
        } else if (verb == "end") {
            gInterrupted.store(true);
        } else {
            fail(line + " (unknown step)");
        }
    }

    // The second instance goes before the main one.
    void finish()
    {
        secondWindow = nullptr;
        if (second != nullptr) {
            second->releaseResources();
            second = nullptr;
        }
    }

private:
    using Hook = int (*)(const char*, char*, int);

    juce::String ask(const juce::String& command)
    {
        std::vector<char> reply(16384, 0);
        const int rc = call(command.toRawUTF8(), reply.data(), static_cast<int>(reply.size()));
        return rc == 0 ? juce::String::fromUTF8(reply.data()) : "error " + juce::String(rc);
    }

    void fail(const juce::String& what)
    {
        say("ui: FAILED " + what);
        failed = true;
        index = steps.size();
        gInterrupted.store(true);
    }

    const Options& o;
    juce::StringArray steps;
    int index = 0;
    double nextAt = 0;
    double waitStart = -1;
    Hook call = nullptr;
    std::unique_ptr<juce::AudioPluginInstance> second;
    std::unique_ptr<EditorWindow> secondWindow;
};

// A child of the host that ends with exit() at once, as one whose exec
// failed does: it inherits the plug-in's exit hooks and its threads' state,
// but none of its threads.
void forkChildThatExits(int code)
{
    const pid_t child = ::fork();
    if (child == 0)
        std::exit(code);
    if (child < 0) {
        say("fork: failed");
        return;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    say(WIFEXITED(status) ? "fork: child exited with " + juce::String(WEXITSTATUS(status))
                          : "fork: child ended by signal " + juce::String(WTERMSIG(status)));
}

// A child of the host that runs on without a word (its output closed), as a
// script host's does: it inherits the plug-in's descriptors and its threads'
// state, but none of its threads.
void forkIdleChild(int seconds)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::sleep(static_cast<unsigned>(seconds));
        ::_exit(0);
    }
    say(child < 0 ? juce::String("fork: failed") : "fork: idle child " + juce::String(child));
}

// The host closes the instance and opens its project again: state saved,
// the editor's window closed (the view removed and released, as a DAW does
// before it destroys the component), instance destroyed, a new one created,
// restored and prepared, and its editor opened where the old one stood.
// Main thread.
std::unique_ptr<juce::AudioPluginInstance> reloadInstance(std::unique_ptr<juce::AudioPluginInstance> plugin,
                                                          const Options& o, std::unique_ptr<EditorWindow>& window)
{
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    const auto layout = plugin->getBusesLayout();
    const bool hadEditor = window != nullptr;
    const auto where = hadEditor ? window->getPosition() : juce::Point<int>();
    if (hadEditor) {
        window = nullptr;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        say("reload: editor closed");
    }
    plugin->releaseResources();
    plugin = nullptr;
    say("reload: instance closed (state " + juce::String(state.getSize()) + " bytes)");
    const auto resumeAt = juce::Time::getMillisecondCounterHiRes() + o.reloadGap * 1000.0;
    while (juce::Time::getMillisecondCounterHiRes() < resumeAt)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);

    juce::String error;
    auto next = createInstance(o, error);
    if (next == nullptr) {
        std::fprintf(stderr, "reload: %s\n", error.toRawUTF8());
        return nullptr;
    }
    next->setBusesLayout(layout);
    next->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    next->setNonRealtime(o.offline);
    next->prepareToPlay(o.rate, o.block);
    say("reload: new instance restored and prepared");
    if (hadEditor) {
        if (auto* editor = next->createEditorIfNeeded()) {
            window = std::make_unique<EditorWindow>(editor);
            window->setTopLeftPosition(where);
        }
        say(juce::String("reload: editor ") + (window != nullptr ? "reopened" : "not reopened"));
    }
    return next;
}

int runCommand(const Options& o)
{
    juce::String error;
    auto plugin = createInstance(o, error);
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", o.bundle.getFullPathName().toRawUTF8(), error.toRawUTF8());
        return 1;
    }
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const auto& d = plugin->getPluginDescription();
    say("plugin: " + d.name + " " + d.version + " by " + d.manufacturerName + " (" + d.category + ")");

    bool layoutAccepted = true;
    if (o.channels > 0) {
        auto layout = plugin->getBusesLayout();
        // A named layout where one exists: VST3 speaker arrangements cannot
        // carry JUCE's discrete channel sets, and JUCE's canonical set for 10
        // and 12 channels is discrete, so those two are asked for as the
        // immersive layouts a DAW offers.
        const auto set = o.channels == 10   ? juce::AudioChannelSet::create7point1point2()
                         : o.channels == 12 ? juce::AudioChannelSet::create7point1point4()
                                            : juce::AudioChannelSet::canonicalChannelSet(o.channels);
        layout.inputBuses.getReference(0) = set;
        layout.outputBuses.getReference(0) = set;
        layoutAccepted = plugin->setBusesLayout(layout);
        say("layout: " + juce::String(o.channels) + " channels " + (layoutAccepted ? "accepted" : "refused"));
    }
    if (o.talkback && plugin->getBusCount(false) > 1 && !plugin->enableAllBuses())
        say("note: the host could not enable every bus");
    if (o.codec >= 0) {
        if (auto* codec = findParameter(*plugin, "Codec")) {
            const int steps = std::max(2, codec->getNumSteps());
            codec->setValueNotifyingHost(static_cast<float>(o.codec) / static_cast<float>(steps - 1));
        }
    }

    if (o.state != juce::File()) {
        juce::MemoryBlock bytes;
        if (!o.state.loadFileAsData(bytes)) {
            std::fprintf(stderr, "cannot read %s\n", o.state.getFullPathName().toRawUTF8());
            return 1;
        }
        const auto result = loadState(*plugin, bytes);
        if (o.saveStateAtLoad != juce::File()) {
            juce::MemoryBlock saved;
            if (saveState(*plugin, saved) != Steinberg::kResultOk
                || !o.saveStateAtLoad.replaceWithData(saved.getData(), saved.getSize())) {
                std::fprintf(stderr, "cannot save the state to %s\n", o.saveStateAtLoad.getFullPathName().toRawUTF8());
                return 1;
            }
        }
        say("state: " + juce::String(static_cast<juce::int64>(bytes.getSize())) + " bytes given to setState, "
            + (result == Steinberg::kResultTrue ? "accepted" : "result " + juce::String(static_cast<int>(result))));
    }

    plugin->setNonRealtime(o.offline);
    plugin->prepareToPlay(o.rate, o.block);
    say("prepared: " + juce::String(o.rate, 0) + " Hz, block " + juce::String(o.block) + ", "
        + juce::String(plugin->getTotalNumInputChannels()) + " in / " + juce::String(plugin->getTotalNumOutputChannels())
        + " out, latency " + juce::String(plugin->getLatencySamples()) + " samples, " + (o.offline ? "offline" : "real time"));

    std::unique_ptr<EditorWindow> window;
    if (o.screenshot != juce::File() || o.editor) {
        if (auto* editor = plugin->createEditorIfNeeded())
            window = std::make_unique<EditorWindow>(editor);
        else
            say("note: the plug-in has no editor");
    }
    UiScript script(o, *plugin);

    // Audio runs on its own thread while this (message) thread keeps the
    // editor and the plug-in's timers going.
    RunResult result;
    std::atomic<bool> finished { false };
    ReloadRequest reload;
    juce::AudioPluginInstance* current = plugin.get();
    std::thread audio([&] {
        result = processAudio(current, o, reload);
        finished = true;
    });
    // The screenshot is taken while the audio still plays (after at most
    // 1.5 s), so the editor's meters show it.
    juce::Image shot;
    const auto grabAt = juce::Time::getMillisecondCounterHiRes() + std::min(1500.0, o.seconds * 750.0);
    bool forkedIdle = false;
    while (!finished.load()) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        if (!forkedIdle && o.forkIdleWhen != juce::File() && o.forkIdleWhen.exists()) {
            forkIdleChild(o.forkIdleSeconds);
            forkedIdle = true;
        }
        if (reload.requested.exchange(false)) {
            plugin = reloadInstance(std::move(plugin), o, window);
            current = plugin.get();
            reload.done.signal();
        }
        if (window != nullptr && o.screenshot != juce::File() && !shot.isValid()
            && juce::Time::getMillisecondCounterHiRes() >= grabAt)
            shot = sonvale::vst3host::grabWindow(*window);
        script.step(window, *current);
    }
    script.finish();
    audio.join();
    if (window != nullptr && o.screenshot != juce::File() && !shot.isValid()) {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(500);
        shot = sonvale::vst3host::grabWindow(*window);
    }
    if (plugin == nullptr) {
        std::fprintf(stderr, "%s\n", result.error.toRawUTF8());
        return 1;
    }
    if (result.error.isNotEmpty()) {
        std::fprintf(stderr, "%s\n", result.error.toRawUTF8());
        return 1;
    }
    say("processed: " + juce::String(result.blocks) + " blocks in " + juce::String(result.wallSeconds, 2) + " s");
    if (o.forkExit >= 0)
        forkChildThatExits(o.forkExit);
    if (o.talkback)
        say("talkback bus peak: " + dbText(result.talkbackPeak) + " dBFS");

    auto* report = new juce::DynamicObject();
    juce::var reportVar(report);
    report->setProperty("name", d.name);
    report->setProperty("version", d.version);
    report->setProperty("vendor", d.manufacturerName);
    report->setProperty("layoutAccepted", layoutAccepted);
    report->setProperty("inputs", plugin->getTotalNumInputChannels());
    report->setProperty("outputs", plugin->getTotalNumOutputChannels());
    report->setProperty("latency", plugin->getLatencySamples());
    report->setProperty("tail", plugin->getTailLengthSeconds());
    report->setProperty("programs", plugin->getNumPrograms());
    report->setProperty("programName", plugin->getProgramName(0));
    report->setProperty("acceptsMidi", plugin->acceptsMidi());
    report->setProperty("producesMidi", plugin->producesMidi());
    report->setProperty("levels", result.levelLines);
    report->setProperty("talkbackPeak", juce::Decibels::gainToDecibels(result.talkbackPeak, -200.0f));
    report->setProperty("blocks", result.blocks);
    report->setProperty("wallSeconds", result.wallSeconds);
    juce::Array<juce::var> params;
    for (auto* p : plugin->getParameters()) {
        auto* po = new juce::DynamicObject();
        po->setProperty("name", p->getName(64));
        po->setProperty("steps", p->getNumSteps());
        po->setProperty("text", p->getCurrentValueAsText());
        params.add(juce::var(po));
    }
    report->setProperty("parameters", params);

    int status = script.failed ? 3 : 0;
    if (window != nullptr && o.screenshot == juce::File()) {
        window = nullptr;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    }
    if (window != nullptr) {
        const auto& image = shot;
        if (image.isValid()) {
            o.screenshot.deleteFile();
            juce::FileOutputStream stream(o.screenshot);
            juce::PNGImageFormat png;
            if (stream.openedOk() && png.writeImageToStream(image, stream)) {
                say("screenshot: " + o.screenshot.getFullPathName() + " " + juce::String(image.getWidth()) + "x"
                    + juce::String(image.getHeight()));
                report->setProperty("screenshot", o.screenshot.getFullPathName());
            } else {
                status = 1;
            }
        } else {
            say("screenshot: no display to grab from");
            status = 1;
        }
        window = nullptr;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    }

    if (o.stateRoundTrip)
        report->setProperty("state", stateRoundTrip(*plugin, o));
    if (o.saveState != juce::File()) {
        juce::MemoryBlock bytes;
        if (saveState(*plugin, bytes) != Steinberg::kResultOk || !o.saveState.replaceWithData(bytes.getData(), bytes.getSize()))
            status = 1;
    }

    if (o.keepInstance) {
        (void)plugin.release(); // as a host that never releases it: alive at exit
    } else {
        plugin->releaseResources();
        plugin = nullptr;
    }

    if (o.report != juce::File())
        o.report.replaceWithText(juce::JSON::toString(reportVar));
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    juce::StringArray args;
    for (int i = 0; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));
    if (args.size() < 3)
        return usage();

    if (args[1] == "classes") {
        const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile(args[2]);
        const auto result = sonvale::vst3host::readFactory(bundle);
        say(juce::JSON::toString(result));
        return result.hasProperty("error") ? 1 : 0;
    }
    if (args[1] == "run") {
        Options o;
        if (!parseRun(args, o))
            return usage();
        const bool windowOnly = o.editor && o.ui.isEmpty() && o.screenshot == juce::File();
        if (windowOnly && !sonvale::vst3host::defineWindowManagerAtoms()) {
            say("note: no display, so no editor window");
            o.editor = false;
        } else if ((o.screenshot != juce::File() || o.editor) && !sonvale::vst3host::defineWindowManagerAtoms()) {
            std::fprintf(stderr, "--screenshot or --ui needs a display (e.g. run under xvfb-run)\n");
            return 1;
        }
        juce::ScopedJuceInitialiser_GUI gui;
        return runCommand(o);
    }
    return usage();
}
