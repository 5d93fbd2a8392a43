/*
 * Exercises the processor without a host: buses and the codec parameter, saved state, metering,
 * pass-through, the texts shown to the user, and the environment variables that start a stream by
 * themselves. Where preferences or variables matter, they are set before the processor is built,
 * and the test then calls it directly. The hook tests call the watchdog's timer by hand and read
 * the outcome from captured log lines. A started stream can outlive its processor in the
 * process-wide session registry, so the fixture resets that when a test ends.
 */
#include "tests/plugin/TempHome.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/PluginProcessor.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamController.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/prefs/UiLanguage.h"
#include "platform/Log.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace {

// The destructor body runs before the members go, so the registry is cleared while the temporary
// home and the JUCE set-up still exist; processors local to a test are gone by then.
class Processor : public ::testing::Test {
protected:
    // An autostarted stream parks when its processor goes; end it here.
    ~Processor() override { SessionRegistry::instance().resetForTesting(); }
    TempHome home;
    juce::ScopedJuceInitialiser_GUI gui;
};

using Set = juce::AudioChannelSet;

// The two ways to leave out talkback differ: nullopt gives a layout with one output bus, while a
// disabled set gives a second bus that is present but off.
juce::AudioProcessor::BusesLayout layout(Set in, Set out, std::optional<Set> talkback)
{
    juce::AudioProcessor::BusesLayout l;
    l.inputBuses.add(in);
    l.outputBuses.add(out);
    if (talkback)
        l.outputBuses.add(*talkback);
    return l;
}

TEST_F(Processor, BusesAndParameterAsDeclared)
{
    SonvaleProcessor p;
    ASSERT_EQ(p.getBusCount(true), 1);
    ASSERT_EQ(p.getBusCount(false), 2);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(true, 0)->getCurrentLayout(), Set::stereo());
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getBus(false, 0)->getCurrentLayout(), Set::stereo());
    EXPECT_EQ(p.getBus(false, 1)->getName(), "Talkback");
    EXPECT_FALSE(p.getBus(false, 1)->isEnabled());
    EXPECT_EQ(p.getBus(false, 1)->getDefaultLayout(), Set::mono());

    EXPECT_EQ(p.parameters.state.getType().toString(), "SonvaleState");
    ASSERT_EQ(p.getParameters().size(), 1);
    auto* codec = dynamic_cast<juce::AudioParameterChoice*>(p.parameters.getParameter("codec"));
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->getName(16), "Codec");
    EXPECT_EQ(codec->getVersionHint(), 1);
    // Hosts automate a normalised value, so count and order both matter: index 5 of 13 is 5/12,
    // about 0.417, and an inserted choice would make that value mean something else.
    EXPECT_EQ(codec->choices.size(), 13);
    EXPECT_EQ(codec->getIndex(), 5);
    EXPECT_EQ(codec->choices[5], "Opus 256k");
    EXPECT_EQ(codec->choices[12], "AAC 320k (Apple)");
}

TEST_F(Processor, FixedAnswers)
{
    SonvaleProcessor p;
    EXPECT_EQ(p.getName(), "Sonvale");
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getNumPrograms(), 1);
    p.setCurrentProgram(5);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(3), "Default");
    p.prepareToPlay(44100, 256);
    EXPECT_EQ(p.getLatencySamples(), 0);
    EXPECT_EQ(p.instanceId.length(), 32);
    EXPECT_TRUE(p.instanceId.containsOnly("0123456789abcdef"));
    // The count is process-wide, so this also fails if a processor of an earlier test is still
    // alive.
    EXPECT_EQ(SonvaleProcessor::liveInstances(), 1);
}

TEST_F(Processor, ConstructionAppliesSavedPreferences)
{
    EXPECT_FALSE(SonvaleProcessor().recordingDisabled.load()) << "listeners may record by default";

    // The preference says that recording is allowed, the flag in the processor that it is
    // disabled, so false here becomes true there.
    sonvale::recdefault::save(false);
    sonvale::uilanguage::saveChoice("ja");
    SonvaleProcessor p;
    EXPECT_TRUE(p.recordingDisabled.load());
    EXPECT_EQ(p.getChannelLayoutString(), juce::String::fromUTF8("ステレオ"));
    EXPECT_EQ(sonvale::analytics::pluginFormat(), "Undefined") << "the wrapper type; \"VST3\" inside the bundle";
}

TEST_F(Processor, InstanceIdsDiffer)
{
    SonvaleProcessor a, b;
    EXPECT_NE(a.instanceId, b.instanceId);
    EXPECT_EQ(SonvaleProcessor::liveInstances(), 2);
}

TEST_F(Processor, LayoutRules)
{
    struct Row {
        const char* what;
        juce::AudioProcessor::BusesLayout layout;
        bool supported;
    };
    // Equal input and output counts pass up to 12. The output may be off, the input may not.
    // Talkback is judged apart from the main pair: mono beside stereo passes, 13 channels do not.
    const Row rows[] = {
        { "stereo in and out", layout(Set::stereo(), Set::stereo(), Set::disabled()), true },
        { "mono in and out", layout(Set::mono(), Set::mono(), std::nullopt), true },
        { "3 in, 3 out", layout(Set::discreteChannels(3), Set::discreteChannels(3), Set::disabled()), true },
        { "12 in, 12 out", layout(Set::discreteChannels(12), Set::discreteChannels(12), std::nullopt), true },
        { "13 in, 13 out", layout(Set::discreteChannels(13), Set::discreteChannels(13), std::nullopt), false },
        { "1 in, 2 out", layout(Set::mono(), Set::stereo(), std::nullopt), false },
        { "stereo in, output disabled", layout(Set::stereo(), Set::disabled(), std::nullopt), true },
        { "input disabled", layout(Set::disabled(), Set::disabled(), std::nullopt), false },
        { "talkback mono", layout(Set::stereo(), Set::stereo(), Set::mono()), true },
        { "talkback stereo", layout(Set::stereo(), Set::stereo(), Set::stereo()), true },
        { "talkback 13 ch", layout(Set::stereo(), Set::stereo(), Set::discreteChannels(13)), false },
    };
    SonvaleProcessor p;
    for (const auto& r : rows)
        EXPECT_EQ(p.isBusesLayoutSupported(r.layout), r.supported) << r.what;
}

TEST_F(Processor, ErrorMessages)
{
    struct Row {
        int error;
        const char* detail;
        const char* text;
    };
    // Code 0 hides the detail, 1 adds it in brackets, 2 turns known encoder failures into advice
    // and shows another detail as it is, and 7, which has no text of its own, falls back to
    // "Error" and drops the detail.
    const Row rows[] = {
        { 0, "", "" },
        { 0, "stale detail", "" },
        { 1, "", "Can't reach Sonvale Remote" },
        { 1, "timed out", "Can't reach Sonvale Remote (timed out)" },
        { 2, "", "Couldn't start streaming" },
        { 2, "OPUS_ENCODER_CREATE: invalid argument",
            "This codec doesn't work at this sample rate. Try Lossless PCM or another rate." },
        { 2, "aac encoder unavailable here", "AAC isn't available. Try Opus or Lossless PCM." },
        { 2, "Could not open server port", "Could not open server port" },
        { 7, "whatever", "Error" },
    };
    SonvaleProcessor p;
    // With one processor for all rows, a call must replace code and detail together: the row after
    // "timed out" passes no detail and expects its plain text with nothing left over.
    for (const auto& r : rows) {
        p.setStreamError(static_cast<SonvaleProcessor::StreamError>(r.error), r.detail);
        EXPECT_EQ(p.getErrorMessage(), r.text) << r.error << " / " << r.detail;
    }
}

TEST_F(Processor, ChannelLayoutLabels)
{
    struct Row {
        Set set;
        const char* label;
    };
    // Sets with a name of their own show it, even LCRS with its four channels; discrete ones show
    // the count.
    const Row rows[] = {
        { Set::mono(), "Mono" },
        { Set::stereo(), "Stereo" },
        { Set::create5point1(), "5.1" },
        { Set::create7point1(), "7.1" },
        { Set::createLCRS(), "LCRS" },
        { Set::discreteChannels(3), "3 ch" },
        { Set::discreteChannels(12), "12 ch" },
    };
    for (const auto& r : rows) {
        SonvaleProcessor p;
        // JUCE expects an entry for each declared bus when a layout is set, so talkback is passed
        // as disabled rather than left out.
        auto l = layout(r.set, r.set, Set::disabled());
        ASSERT_TRUE(p.setBusesLayout(l)) << r.label;
        EXPECT_EQ(p.getChannelLayoutString(), r.label);
    }
}

TEST_F(Processor, LevelsArePeaksSinceLastReadForAtMost16Channels)
{
    SonvaleProcessor p;
    p.prepareToPlay(48000, 64);
    juce::AudioBuffer<float> buffer(2, 64);
    buffer.clear();
    buffer.setSample(0, 10, -0.5f);
    buffer.setSample(1, 3, 0.25f);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    buffer.clear();
    buffer.setSample(0, 1, 0.125f); // smaller: the running maximum stays 0.5
    p.processBlock(buffer, midi);

    float out[20];
    // 9 marks slots that getLevels does not write. Asked for 20, it fills 16, the two channels in
    // use and 14 zeros, and leaves the last four alone.
    std::fill(std::begin(out), std::end(out), 9.0f);
    p.getLevels(out, 20);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 0.25f);
    for (int i = 2; i < 16; ++i)
        EXPECT_EQ(out[i], 0.0f) << i;
    for (int i = 16; i < 20; ++i)
        EXPECT_EQ(out[i], 9.0f) << "untouched " << i;

    p.getLevels(out, 2);
    EXPECT_EQ(out[0], 0.0f) << "reset by the previous read";
    // A count of 0 and a null pointer must both return without writing; reaching the end of the
    // test is the check.
    p.getLevels(out, 0);
    p.getLevels(nullptr, 4);
}

TEST_F(Processor, EmptyBlockAndNoChannelsAreHarmless)
{
    SonvaleProcessor p;
    p.prepareToPlay(48000, 64);
    juce::MidiBuffer midi;
    juce::AudioBuffer<float> empty(2, 0);
    p.processBlock(empty, midi);
    juce::AudioBuffer<float> none(0, 64);
    p.processBlock(none, midi);
    float out[2] = { 1, 1 };
    p.getLevels(out, 2);
    EXPECT_EQ(out[0], 0.0f);
}

TEST_F(Processor, TalkbackBusCarriesSilenceAndMainPassesThrough)
{
    SonvaleProcessor p;
    ASSERT_TRUE(p.setBusesLayout(layout(Set::stereo(), Set::stereo(), Set::mono())));
    p.prepareToPlay(48000, 32);
    // Channel 2 starts at the same 0.3 as the main pair: with no talkback queued the processor has
    // to write silence over whatever the host left there.
    juce::AudioBuffer<float> buffer(3, 32);
    for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 32; ++i)
            buffer.setSample(c, i, 0.3f);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(2, 0, 32), 0.0f);
    EXPECT_FLOAT_EQ(buffer.getSample(0, 31), 0.3f);
    EXPECT_FLOAT_EQ(buffer.getSample(1, 0), 0.3f);

    // processBlock has just zeroed this channel, so without refilling it the bypass check would
    // pass even if bypass did nothing.
    for (int i = 0; i < 32; ++i)
        buffer.setSample(2, i, 0.3f);
    p.processBlockBypassed(buffer, midi);
    EXPECT_EQ(buffer.getMagnitude(2, 0, 32), 0.0f) << "bypass zeroes channels past the inputs";
    EXPECT_FLOAT_EQ(buffer.getSample(0, 5), 0.3f);
    float out[2];
    p.getLevels(out, 2);
    EXPECT_FLOAT_EQ(out[0], 0.3f) << "only processBlock meters";
}

TEST(DawFriendlyName, HostTable)
{
    using H = juce::PluginHostType;
    struct Row {
        H::HostType type;
        const char* name;
    };
    const Row rows[] = {
        { H::AbletonLive6, "Ableton Live" },
        { H::AbletonLive7, "Ableton Live" },
        { H::AbletonLive8, "Ableton Live" },
        { H::AbletonLive9, "Ableton Live" },
        { H::AbletonLive10, "Ableton Live" },
        { H::AbletonLive11, "Ableton Live" },
        { H::AbletonLiveGeneric, "Ableton Live" },
        { H::AppleGarageBand, "GarageBand" },
        { H::AppleLogic, "Logic Pro" },
        { H::AppleMainStage, "MainStage" },
        { H::AvidProTools, "Pro Tools" },
        { H::BitwigStudio, "Bitwig Studio" },
        { H::DaVinciResolve, "DaVinci Resolve" },
        { H::DigitalPerformer, "Digital Performer" },
        { H::FruityLoops, "FL Studio" },
        { H::Reaper, "REAPER" },
        { H::SteinbergCubase4, "Cubase" },
        { H::SteinbergCubase5Bridged, "Cubase" },
        { H::SteinbergCubase8_5, "Cubase" },
        { H::SteinbergCubase10, "Cubase" },
        { H::SteinbergCubase10_5, "Cubase" },
        { H::SteinbergCubaseGeneric, "Cubase" },
        { H::SteinbergNuendo3, "Nuendo" },
        { H::SteinbergNuendo5, "Nuendo" },
        { H::SteinbergNuendoGeneric, "Nuendo" },
        { H::StudioOne, "Studio One" },
        // Anything else: the framework's description of the host.
        { H::Ardour, "Ardour" },
        { H::SteinbergWavelab8, "Steinberg Wavelab 8" },
        { H::TracktionWaveform, "Tracktion Waveform" },
        { H::UnknownHost, "your DAW" },
    };
    for (const auto& r : rows) {
        // The constructor detects the running program; overwriting the type lets one process stand
        // in for every host in the table.
        H host;
        host.type = r.type;
        EXPECT_EQ(NetworkDiagnostics::dawFriendlyNameFor(host), r.name) << r.name;
    }
}

// The running host is this test program, which no host type matches.
TEST(DawFriendlyName, RunningHostUnknownIsYourDaw)
{
    ASSERT_EQ(juce::PluginHostType().type, juce::PluginHostType::UnknownHost);
    EXPECT_EQ(NetworkDiagnostics::getDawFriendlyName(), "your DAW");
}

// A start began: it is under way, running, or already failed.
bool startedAStream(SonvaleProcessor& p)
{
    auto* c = p.getController();
    return c->isStarting() || c->isRunning() || c->connectionState() != SonvaleProcessor::idle;
}

// The watchdog's test-check hook, driven tick by tick.
class TestCheckHook : public Processor {
protected:
    // Autostarts a Wi-Fi stream, then ticks the watchdog by hand until the check starts. Returns
    // that tick, counted from 1, or -1 if maxTicks pass without it. Time is simulated, so a long
    // delay costs no waiting.
    int ticksUntilCheck(const char* checkValue, int maxTicks)
    {
        setenv("SONVALE_TEST_AUTOSTART", "wifi", 1);
        setenv("SONVALE_TEST_CHECK", checkValue, 1);
        // Outside a namespace of its own the check must not dial this machine's LAN address.
        sonvale::checkconn::gather::setLoopbackOnlyForTest(true);
        SonvaleProcessor p;
        p.watchdog->stopTimer(); // ticks come from the test only
        sonvale::log::Capture log;
        p.prepareToPlay(48000, 512);
        EXPECT_TRUE(p.testAutostarted.load());
        EXPECT_TRUE(log.contains("[Sonvale] SONVALE_TEST_AUTOSTART=wifi: starting a stream at the first prepareToPlay"));
        EXPECT_FALSE(p.resumeRequested.load()) << "the autostart started the stream at once";
        EXPECT_TRUE(startedAStream(p));
        EXPECT_FALSE(p.remoteMode.load());
        for (int tick = 1; tick <= maxTicks; ++tick) {
            p.watchdog->timerCallback();
            if (log.contains("[Sonvale] SONVALE_TEST_CHECK: running Check connection")) {
                for (int more = 0; more < 20; ++more)
                    p.watchdog->timerCallback();
                EXPECT_EQ(log.count("SONVALE_TEST_CHECK"), 1) << "runs once";
                // The check gathers on a thread of its own and logs its report.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!log.contains("[Sonvale] headless check: status") && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_TRUE(log.contains("[Sonvale] headless check: status"));
                sonvale::checkconn::threads::shutdown();
                return tick;
            }
        }
        return -1;
    }
};

TEST_F(TestCheckHook, OneSecondRunsFiveTicksAfterFirstRead)
{
    // Read at tick 1, so the deadline is tick 6: five ticks (1 s) later.
    EXPECT_EQ(ticksUntilCheck(" 1 ", 100), 6);
    // An event the stream's stop queued after the last processor went would
    // otherwise still be posting while the process exits (OpenSSL is then torn
    // down under it).
    sonvale::analytics::shutdown();
}

// A tick stands for 200 ms, so 601 s would be 3005 ticks and, counted from the read at tick 1,
// fall due at tick 3006. Running 3100 ticks therefore shows that the value is refused and not
// merely late.
TEST_F(TestCheckHook, OutOfRangeNeverRuns)
{
    EXPECT_EQ(ticksUntilCheck("601", 3100), -1);
}

TEST_F(TestCheckHook, WithoutAutostartTheVariableIsNotRead)
{
    unsetenv("SONVALE_TEST_AUTOSTART");
    setenv("SONVALE_TEST_CHECK", "1", 1);
    SonvaleProcessor p;
    p.watchdog->stopTimer();
    sonvale::log::Capture log;
    p.prepareToPlay(48000, 512);
    // With the value 1 an accepted check would run at tick 6, so 30 ticks leave ample room.
    for (int i = 0; i < 30; ++i)
        p.watchdog->timerCallback();
    EXPECT_FALSE(p.testAutostarted.load());
    EXPECT_EQ(log.count("SONVALE_TEST"), 0);
}

TEST_F(Processor, RemoteAutostartNeedsAGoodCode)
{
    struct Row {
        const char* code;
        bool starts;
    };
    // A usable code is six digits starting with 9999. The others fail by being one digit short, by
    // their prefix and by a letter.
    const Row rows[] = { { "999912", true }, { "99991", false }, { "123456", false }, { "9999a1", false } };
    for (const auto& r : rows) {
        setenv("SONVALE_TEST_AUTOSTART", "remote", 1);
        setenv("SONVALE_TEST_CODE", r.code, 1);
        sonvale::log::Capture log;
        SonvaleProcessor p;
        p.prepareToPlay(48000, 512);
        // Set even when the code is refused, so the flag says that the hook was handled, not that
        // a stream exists.
        EXPECT_TRUE(p.testAutostarted.load()) << r.code;
        EXPECT_EQ(p.remoteMode.load(), r.starts) << r.code;
        EXPECT_FALSE(p.resumeRequested.load()) << r.code;
        EXPECT_EQ(startedAStream(p), r.starts) << r.code;
        EXPECT_EQ(log.contains("needs SONVALE_TEST_CODE=9999xx: nothing started"), !r.starts) << r.code;
    }
}

TEST_F(Processor, HoldBeforeTeardownOnlyOncePerProcess)
{
    setenv("SONVALE_TEST_AUTOSTART", "wifi", 1);
    setenv("SONVALE_TEST_HOLD_SECONDS", "1", 1);
    sonvale::log::Capture log;
    const auto start = std::chrono::steady_clock::now();
    // Two autostarted processors go down in turn, but the second must not hold again. The memory
    // of this belongs to the process, so a hold in an earlier test would leave none for this one.
    for (int i = 0; i < 2; ++i) {
        SonvaleProcessor p;
        p.prepareToPlay(48000, 512);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log.count("[Sonvale] SONVALE_TEST_HOLD_SECONDS=1: holding the autostarted stream before teardown"), 1);
    // A little under the full second, to allow for timer slack. It shows that a hold took place;
    // the count above shows that there was just one.
    EXPECT_GE(elapsed, std::chrono::milliseconds(950));
}

TEST_F(Processor, StateRoundTripsTheParameterTree)
{
    juce::MemoryBlock saved;
    {
        SonvaleProcessor a;
        // Parameters are set on a 0 to 1 scale, so index 2 of 13 goes in as 2/12, about 0.167.
        a.parameters.getParameter("codec")->setValueNotifyingHost(
            a.parameters.getParameterRange("codec").convertTo0to1(2.0f));
        a.getStateInformation(saved);
    }
    // JUCE's binary XML form starts with four marker bytes and a four-byte length, so 9 is the
    // least that holds any text.
    ASSERT_GE(saved.getSize(), 9u);
    EXPECT_EQ(memcmp(saved.getData(), "VC2!", 4), 0);

    SonvaleProcessor b;
    b.setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    auto* codec = dynamic_cast<juce::AudioParameterChoice*>(b.parameters.getParameter("codec"));
    EXPECT_EQ(codec->getIndex(), 2);

    // Foreign or short blocks change nothing.
    const char junk[8] = { 'V', 'C', '2', '!', 0, 0, 0, 0 };
    // The right marker but nothing after the eight-byte header; the next call has enough bytes but
    // the wrong marker.
    b.setStateInformation(junk, sizeof junk);
    b.setStateInformation("XXXXXXXXXXXXXXXX", 16);
    EXPECT_EQ(codec->getIndex(), 2);
}

} // namespace
