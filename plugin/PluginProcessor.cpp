#include "PluginProcessor.h"

#include "AnalyticsFormat.h"
#include "TestHooks.h"
#include "platform/Log.h"
#include "platform/ParseInt.h"
#include "ui/RecordingDefault.h"
#include "ui/SonvaleEditor.h"
#include "ui/UiLanguage.h"

#include <algorithm>
#include <cmath>
#include <thread>

using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

std::atomic<int> gLiveInstances { 0 };
std::atomic<bool> gHeldBeforeTeardown { false };

constexpr const char* kDefaultRelayUrl = "wss://relay.sonvale.net/ws";

// The trimmed value of an environment variable, empty when unset.
juce::String envTrimmed(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? juce::String() : juce::String::fromUTF8(v).trim();
}

int envInt(const char* name)
{
    return sonvale::parseLeadingInt(envTrimmed(name).toStdString());
}

} // namespace

SonvaleProcessor::SonvaleProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Talkback", juce::AudioChannelSet::mono(), false)),
      parameters(*this, nullptr, "SonvaleState", createParameterLayout()),
      relayUrl(kDefaultRelayUrl)
{
    timecodeHook = [](const juce::String&) {
        // The stream engine's timecode sender attaches here; without an
        // engine a timecode text has nowhere to go.
    };

    sonvale::uilanguage::applySavedChoice();

    for (auto& p : peakLevels)
        p.store(0.0f);

    // The talkback receiver and the stream engine (with this processor as its
    // host) are created here once they exist in the build.

    sonvale::analytics::setPluginFormat(getWrapperTypeDescription(wrapperType));
    recordingDisabled.store(!sonvale::recdefault::load());
    watchdog.startTimer(kWatchdogIntervalMs);
    gLiveInstances.fetch_add(1);

    // Registered as live with the session registry once that exists.
    instanceId = juce::Uuid().toString();
}

SonvaleProcessor::~SonvaleProcessor()
{
    if (testAutostarted.load()) {
        const int n = envInt("SONVALE_TEST_HOLD_SECONDS");
        if (n >= 1 && n <= 600 && !gHeldBeforeTeardown.exchange(true)) {
            sonvale::log::writef(Level::error, Dest::systemLog,
                "[Sonvale] SONVALE_TEST_HOLD_SECONDS=%d: holding the autostarted stream before teardown", n);
            for (int i = 0; i < n * 10; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    watchdog.stopTimer();
    aliveFlag->store(false);

    // Unregistering from the session registry and parking or destroying the
    // stream engine happen here once those exist.

    if (gLiveInstances.fetch_sub(1) == 1) {
        // The last live processor stops the process-wide workers of the online
        // services (analytics, version check, announcement fetch) here; none
        // of them runs a thread in this build.
    }
}

int SonvaleProcessor::liveInstances()
{
    return gLiveInstances.load();
}

juce::StringArray SonvaleProcessor::codecChoices()
{
    static const juce::StringArray choices { "Lossless PCM", "Opus 64k", "Opus 96k", "Opus 128k", "Opus 192k",
        "Opus 256k", "Opus 320k", "AAC 64k (Apple)", "AAC 96k (Apple)", "AAC 128k (Apple)", "AAC 192k (Apple)",
        "AAC 256k (Apple)", "AAC 320k (Apple)" };
    return choices;
}

juce::AudioProcessorValueTreeState::ParameterLayout SonvaleProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterChoice>(
        juce::ParameterID { "codec", 1 }, "Codec", codecChoices(), kDefaultCodecIndex));
    return layout;
}

int SonvaleProcessor::ringBufferCapacitySamples(double sampleRate)
{
    return std::max(1, static_cast<int>(sampleRate * 80.0 * 4.0 / 1000.0));
}

void SonvaleProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int ch = std::max(1, getTotalNumInputChannels());
    const int cap = std::max(1, ringBufferCapacitySamples(sampleRate));

    // The stream engine's host lock is taken around this step once the engine
    // exists: its drain thread reads the ring.
    hostSampleRate = sampleRate;
    preparedChannels.store(ch);
    prepared.store(true);
    if (hostRing.buffer.getNumChannels() != ch || hostRing.buffer.getNumSamples() != cap)
        hostRing.buffer.setSize(ch, cap, false, true, false);
    hostRing.positions.setTotalSize(cap);
    hostRing.positions.reset();

    // A new loudness meter for (rate, ch) replaces the old one here and the
    // talkback receiver learns the rate, once both exist.

    meterScratch.assign(static_cast<size_t>(ch) * static_cast<size_t>(std::max(1, maximumExpectedSamplesPerBlock)), 0.0f);
    setLatencySamples(0);

    if (!testAutostarted.load())
        runTestAutostart();
}

void SonvaleProcessor::releaseResources()
{
    hostRing.positions.reset();
    if (hostRing.buffer.getNumChannels() > 0 || hostRing.buffer.getNumSamples() > 0)
        hostRing.buffer.setSize(0, 0);
}

void SonvaleProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    const int ch = std::min(std::max(getTotalNumInputChannels(), 1), numChannels);

    // 1. Peaks: lock-free running maxima that getLevels exchanges with 0.
    if (numChannels > 0) {
        const int metered = std::min(ch, kMaxMeteredChannels);
        for (int c = 0; c < metered; ++c) {
            const float p = n > 0 ? buffer.getMagnitude(c, 0, n) : 0.0f;
            auto& slot = peakLevels[static_cast<size_t>(c)];
            float current = slot.load(std::memory_order_relaxed);
            while (p > current && !slot.compare_exchange_weak(current, p, std::memory_order_relaxed)) {
            }
        }
    }

    // 2. Loudness: the meter is fed from meterScratch in chunks here once it exists.

    // 3. The stream's host ring.
    feedStream(&buffer, ch, n);

    // 4. Talkback: with no receiver attached no talkback plays, so the
    // talkback bus carries silence and the main output is left as it is.
    clearTalkbackBus(buffer, n);
}

void SonvaleProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int inputs = getTotalNumInputChannels();
    const int n = buffer.getNumSamples();
    if (!buffer.hasBeenCleared())
        for (int c = inputs; c < buffer.getNumChannels(); ++c)
            buffer.clear(c, 0, n);
    feedStream(nullptr, inputs, n);
}

void SonvaleProcessor::clearTalkbackBus(juce::AudioBuffer<float>& buffer, int numSamples)
{
    if (getBusCount(false) < 2)
        return;
    const auto* bus = getBus(false, 1);
    if (bus == nullptr || !bus->isEnabled())
        return;
    const int first = bus->getChannelIndexInProcessBlockBuffer(0);
    const int count = bus->getNumberOfChannels();
    for (int c = first; c < first + count && c < buffer.getNumChannels(); ++c)
        buffer.clear(c, 0, numSamples);
}

bool SonvaleProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    const auto out = layouts.getMainOutputChannelSet();
    if (out != in && !out.isDisabled())
        return false;
    if (in.size() < 1 || in.size() > kMaxChannels)
        return false;
    if (layouts.outputBuses.size() >= 2) {
        const auto& talkback = layouts.outputBuses.getReference(1);
        if (!talkback.isDisabled() && (talkback.size() < 1 || talkback.size() > kMaxChannels))
            return false;
    }
    return true;
}

void SonvaleProcessor::getLevels(float* out, int count)
{
    if (out == nullptr || count <= 0)
        return;
    const int m = std::min(count, kMaxMeteredChannels);
    for (int i = 0; i < m; ++i)
        out[i] = peakLevels[static_cast<size_t>(i)].exchange(0.0f);
}

bool SonvaleProcessor::isStreamingAudio() const
{
    const int s = connectionState.load();
    return s == reconnecting || s == streaming;
}

void SonvaleProcessor::setStreamError(StreamError e, const juce::String& detail)
{
    const juce::SpinLock::ScopedLockType lock(errorLock);
    errorDetail = detail;
    streamError.store(e);
}

juce::String SonvaleProcessor::getErrorMessage() const
{
    const juce::SpinLock::ScopedLockType lock(errorLock);
    switch (streamError.load()) {
    case none:
        return {};
    case relayUnreachable: {
        auto text = juce::translate("Can't reach Sonvale Remote");
        if (errorDetail.isNotEmpty())
            text << " (" << errorDetail << ")";
        return text;
    }
    case startFailed:
        if (errorDetail.isEmpty())
            return juce::translate("Couldn't start streaming");
        if (errorDetail.containsIgnoreCase("opus_encoder_create"))
            return juce::translate("This codec doesn't work at this sample rate. Try Lossless PCM or another rate.");
        if (errorDetail.containsIgnoreCase("AAC encoder unavailable"))
            return juce::translate("AAC isn't available. Try Opus or Lossless PCM.");
        return errorDetail;
    default:
        return juce::translate("Error");
    }
}

juce::String SonvaleProcessor::getChannelLayoutString() const
{
    const auto set = getBusesLayout().getMainInputChannelSet();
    if (set == juce::AudioChannelSet::mono())
        return juce::translate("Mono");
    if (set == juce::AudioChannelSet::stereo())
        return juce::translate("Stereo");
    if (set == juce::AudioChannelSet::create5point1())
        return "5.1";
    if (set == juce::AudioChannelSet::create7point1())
        return "7.1";
    if (set == juce::AudioChannelSet::createLCRS())
        return "LCRS";
    return juce::String(set.size()) + " ch";
}

void SonvaleProcessor::updateTrackProperties(const TrackProperties& properties)
{
    if (properties.name.isEmpty())
        return;
    std::lock_guard lock(stateLock);
    trackName = properties.name;
}

juce::AudioProcessorEditor* SonvaleProcessor::createEditor()
{
    return new SonvaleEditor(*this);
}

void SonvaleProcessor::serviceDeferredResume()
{
    // Starting the requested stream is the stream engine's work; with no
    // engine attached the request stays pending.
}

void SonvaleProcessor::runTestAutostart()
{
    const auto mode = envTrimmed("SONVALE_TEST_AUTOSTART");
    const auto code = envTrimmed("SONVALE_TEST_CODE");
    const bool goodCode = code.length() == 6 && code.startsWith("9999") && code.containsOnly("0123456789");

    if (mode == "wifi" || (mode == "remote" && goodCode)) {
        testAutostarted.store(true);
        sonvale::log::writef(Level::error, Dest::systemLog,
            "[Sonvale] SONVALE_TEST_AUTOSTART=%s: starting a stream at the first prepareToPlay", mode.toRawUTF8());
        // For "remote" the code becomes the stream engine's test share code.
        remoteMode.store(mode == "remote");
        resumeRequested.store(true);
        serviceDeferredResume();
    } else if (mode == "remote") {
        testAutostarted.store(true);
        sonvale::log::write(Level::error, Dest::systemLog,
            "[Sonvale] SONVALE_TEST_AUTOSTART=remote needs SONVALE_TEST_CODE=9999xx: nothing started");
    }
}

void SonvaleProcessor::WatchdogTimer::timerCallback()
{
    // Steps 1 to 4 (talkback watchdog, deferred resume, network path, shared
    // tunnel tick) belong to subsystems attached to the processor; the
    // deferred resume is the one that exists in this build.
    processor->serviceDeferredResume();

    ++tickCount;
    if (checkDeadline == 0 && processor->testAutostarted.load()) {
        const int n = envInt("SONVALE_TEST_CHECK");
        checkDeadline = (n >= 1 && n <= 600) ? tickCount + 5 * n : -1;
    }
    if (checkDeadline > 0 && tickCount >= checkDeadline) {
        checkDeadline = -1;
        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] SONVALE_TEST_CHECK: running Check connection");
        sonvale::testhooks::runHeadlessCheck(*processor);
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SonvaleProcessor();
}
