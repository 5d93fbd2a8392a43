/*
 * Joins the host's audio and lifecycle callbacks to a stream engine, a loudness meter and a
 * talkback receiver held by each plug-in instance. A block is measured and handed to the stream
 * first, and talkback is mixed into it last; meter figures leave through atomics. A watchdog timer
 * drives the slower work: deferred starts, network path checks and the test hooks. The shared
 * lifeline guards the engine pointer between threads and tells late callbacks that the processor
 * is gone; its mutex is taken before the engine's host lock or stateLock. On destruction a running
 * engine is parked in the session registry, and any other ends.
 */
#include "plugin/PluginProcessor.h"

#include "platform/ExitSequence.h"
#include "platform/Log.h"
#include "platform/ParseInt.h"
#include "plugin/ExitSequence.h"
#include "plugin/TestHooks.h"
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "plugin/discovery/BonjourAdvertiser.h"
#include "plugin/net/SharedTunnel.h"
#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/online/VersionCheck.h"
#include "plugin/relay/RelayEndpoint.h"
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/LocalConnect.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamSetup.h"
#include "plugin/stream/UsageEvents.h"
#include "plugin/prefs/BoolPreferences.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/prefs/UiLanguage.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

// Raised near the end of the constructor and lowered in the destructor. fetch_sub gives the count
// before the subtraction, so the destructor that reads 1 is the last instance.
std::atomic<int> gLiveInstances { 0 };
// Shared by the whole process, so one instance at most holds its teardown, however many were
// autostarted.
std::atomic<bool> gHeldBeforeTeardown { false };

// The trimmed value of an environment variable, empty when unset.
juce::String envTrimmed(const char* name)
{
    // getenv gives null for a name that is not set, so the pointer is tested before the
    // conversion. Unset and blank then look the same to the callers.
    const char* v = std::getenv(name);
    return v == nullptr ? juce::String() : juce::String::fromUTF8(v).trim();
}

// The callers here act on 1 to 600 alone, so a number outside that range leaves their test hook
// off.
int envInt(const char* name)
{
    return sonvale::parseLeadingInt(envTrimmed(name).toStdString());
}

// The stream engine's events go to usage analytics.
class AnalyticsSink final : public sonvale::analytics::EventSink {
public:
    void capture(const std::string& event, const nlohmann::json& properties) override
    {
        sonvale::analytics::captureJson(event, properties);
    }
};

// What the process's exit runs, once (plugin/ExitSequence.cpp).
[[maybe_unused]] const bool gExitSequenceSet = (sonvale::exitsequence::set(&sonvaleExitSequence), true);

} // namespace

// Order matters here. The receiver and the engine are made before the watchdog starts, because a
// tick uses the receiver without a null test, and the instance is registered last, when both can
// be used. The talkback bus is declared inactive, so it carries nothing until the host enables it.
SonvaleProcessor::SonvaleProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Talkback", juce::AudioChannelSet::mono(), false)),
      parameters(*this, nullptr, "SonvaleState", createParameterLayout()),
      relayUrl(sonvale::relayendpoint::kDefaultUrl)
{
    // The lifeline is shared with callbacks that can outlive the processor. This raw pointer may
    // be followed only with the lifeline's mutex held and `alive` still true.
    lifeline->processor = this;
    watchdog = std::make_unique<WatchdogTimer>(*this);
    // The connection check's one-time "wifi_advert_no_ipv4" goes out as a usage event.
    static std::once_flag noIpv4SinkSet;
    // The sink belongs to the process, not to an instance. It captures nothing, so it stays valid
    // after the instance that set it is destroyed.
    std::call_once(noIpv4SinkSet, [] {
        sonvale::mdnsselfcheck::setNoIpv4Sink([](int ipv4LinkLocal, int ipv6Global, int ipv6LinkLocal) {
            sonvale::analytics::captureJson("wifi_advert_no_ipv4", { { "platform", "plugin" },
                                                                    { "ipv4_link_local", ipv4LinkLocal },
                                                                    { "ipv6_global", ipv6Global },
                                                                    { "ipv6_link_local", ipv6LinkLocal } });
        });
    });
    // The engine is tested at each call, since the destructor moves it out and leaves null behind.
    timecodeHook = [this](const juce::String& text) {
        if (controller != nullptr)
            controller->sendTimecodeState(text.toStdString());
    };

    sonvale::uilanguage::applySavedChoice();

    for (auto& p : peakLevels)
        p.store(0.0f);

    // The receiver first: the stream engine's talkback hooks reach it.
    talkbackReceiver = std::make_unique<TalkbackReceiver>();
    // The stream engine, with this processor as its host, streaming Remote to
    // the maker's relay or the one a test host names.
    const auto relay = sonvale::relayendpoint::fromEnvironment();
    relayUrl = juce::String::fromUTF8(relay.url.c_str());
    // The services are moved into the engine below, so the relay's extra certificate has to be
    // added before that.
    auto services = streamServices();
    services.relayExtraCaPem = relay.extraCaPem;
    controller = std::make_unique<StreamController>(this, std::move(services));

    sonvale::analytics::setPluginFormat(getWrapperTypeDescription(wrapperType));
    // The stored setting says whether to record and the flag says the opposite, hence the
    // negation: a stored true gives recordingDisabled = false.
    recordingDisabled.store(!sonvale::recdefault::load());
    watchdog->startTimer(kWatchdogIntervalMs);
    gLiveInstances.fetch_add(1);

    instanceId = juce::Uuid().toString();
    SessionRegistry::instance().registerLive(instanceId.toStdString(), this);
}

// Teardown goes from the outside in: ticks stop, the lifeline is marked dead, the engine is parked
// or ended, the id stops being live, and the timer object goes last. The lifeline's mutex is held
// from the marking until the engine is dealt with, so no callback that takes it sees a
// half-finished state.
SonvaleProcessor::~SonvaleProcessor()
{
    if (testAutostarted.load()) {
        const int n = envInt("SONVALE_TEST_HOLD_SECONDS");
        // The exchange stands last in the condition, so a number out of range does not use up the
        // process's one hold.
        if (n >= 1 && n <= 600 && !gHeldBeforeTeardown.exchange(true)) {
            // The wait comes before any lock is taken, so the stream keeps running and nothing
            // that needs the lifeline is blocked by it. With n = 30 the loop sleeps 300 times for
            // 100 ms.
            sonvale::log::writef(Level::error, Dest::systemLog,
                "[Sonvale] SONVALE_TEST_HOLD_SECONDS=%d: holding the autostarted stream before teardown", n);
            for (int i = 0; i < n * 10; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // No new ticks; one already running finishes before the lifeline is ours.
    watchdog->stopTimer();
    {
        // Taking the mutex waits for a tick or callback in progress. One that gets it later finds
        // `alive` false and returns without touching the processor.
        std::lock_guard life(lifeline->mutex);
        lifeline->alive.store(false);

        auto& registry = SessionRegistry::instance();
        const auto id = getInstanceId().toStdString();
        registry.cancelWaits(this);

        std::unique_ptr<StreamController> engine;
        {
            // The pointer is moved to a local under stateLock, so the lock is not held while the
            // engine is parked or destroyed, and other code sees null from here on.
            std::lock_guard lock(stateLock);
            engine = std::move(controller);
        }
        // A running stream outlives its processor for the grace period, so a
        // re-created instance can adopt it; anything else ends here. Parked
        // before the id stops being live: a claim in between would find the
        // id neither live nor parked and start its own stream.
        if (engine != nullptr && engine->isRunning()) {
            // The engine was given this processor as its host, so it must let go of it before the
            // registry keeps it beyond the processor's life.
            engine->detachHost();
            registry.park(id, std::move(engine));
        }
        registry.unregisterLive(id, this);
        // Ends an engine that was not parked, after the id has stopped being live and with the
        // lifeline still held.
        engine.reset();
    }
    // The last instance stops the online services' threads; a parked
    // stream's later events start the sender again, and the process's exit
    // stops it for good. Settings changes kept for another process's lock
    // stay kept: their worker writes them once it is free, or the exit
    // gives them their last try; an instance's close never waits for it.
    if (gLiveInstances.fetch_sub(1) == 1)
        sonvale::online::shutdownAll();

    // A tick may be in flight on the message thread when the host destroys
    // us from its own: the timer object goes on the message thread, after it.
    std::shared_ptr<WatchdogTimer> timer(watchdog.release());
    // The lambda is empty because its capture does the work: it keeps the timer alive until the
    // message queue reaches it, which is after any tick in flight. On the message thread itself no
    // tick can be running, so the timer may go at the end of this scope.
    if (!juce::MessageManager::existsAndIsCurrentThread())
        juce::MessageManager::callAsync([timer] {});
}

int SonvaleProcessor::liveInstances()
{
    return gLiveInstances.load();
}

juce::StringArray SonvaleProcessor::codecChoices()
{
    // Built at the first call and kept, so the reference returned stays valid. The order of the
    // labels gives the codec parameter its index values.
    static const juce::StringArray choices = [] {
        juce::StringArray list;
        for (const auto& label : sonvale::codecchoice::labels())
            list.add(juce::String::fromUTF8(label.c_str()));
        return list;
    }();
    return choices;
}

// Runs from the constructor's initialiser list, before the body, so it must not rely on anything
// the body sets up. The id "codec" is also the key that the codec getter and setter below look up
// and that saved states use; change it and those lookups find nothing.
juce::AudioProcessorValueTreeState::ParameterLayout SonvaleProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterChoice>(
        juce::ParameterID { "codec", 1 }, "Codec", codecChoices(), kDefaultCodecIndex));
    return layout;
}

int SonvaleProcessor::ringBufferCapacitySamples(double sampleRate)
{
    // At least 1 whatever the rate, so the ring is not asked for an empty buffer.
    return std::max(1, sonvale::HostRing::capacityForRate(sampleRate));
}

// A host may call this again with another rate, so the ring and the meter are set up anew each
// time. The block size is ignored. The test starts come last, when the ring and the meter are
// ready for a stream.
void SonvaleProcessor::prepareToPlay(double sampleRate, int)
{
    const int ch = std::max(1, getTotalNumInputChannels());
    const int cap = std::max(1, ringBufferCapacitySamples(sampleRate));

    {
        // The drain thread reads the ring under the same lock; the lifeline
        // keeps the engine from being swapped meanwhile.
        std::lock_guard life(lifeline->mutex);
        // Declared outside the `if` so that the lock, once taken, lasts to the end of the block;
        // with no engine it stays empty and locks nothing.
        std::unique_lock<std::mutex> lock;
        if (controller)
            lock = std::unique_lock(controller->hostLock());
        hostSampleRate = sampleRate;
        // meterBlock compares each block with this count and skips one that differs.
        preparedChannels.store(ch);
        prepared.store(true);
        hostRing.prepare(ch, cap);
    }

    // A new meter starts its integrated loudness and true peak afresh. Publishing at once replaces
    // the old meter's figures without waiting for the first block.
    loudnessMeter = std::make_unique<sonvale::LoudnessMeter>(static_cast<int>(sampleRate), ch);
    publishLoudness();
    talkbackReceiver->setPluginSampleRate(sampleRate);

    setLatencySamples(0);

    // The flag is set only when the test variable asks for something, so with it unset the
    // environment is looked at in each prepareToPlay.
    if (!testAutostarted.load())
        runTestAutostart();
    runTestTalkback();
}

// Takes the same two locks in the same order as prepareToPlay, so the drain thread is not reading
// the ring while it is released. The stream itself is not stopped here.
void SonvaleProcessor::releaseResources()
{
    std::lock_guard life(lifeline->mutex);
    std::unique_lock<std::mutex> lock;
    if (controller)
        lock = std::unique_lock(controller->hostLock());
    hostRing.release();
}

// Needs a meter: prepareToPlay has just made one, and meterBlock returns early without one. The
// four figures are stored one by one, so a reader may see a mix of two successive blocks.
void SonvaleProcessor::publishLoudness()
{
    momentaryLufs.store(loudnessMeter->momentaryLUFS());
    shortTermLufs.store(loudnessMeter->shortTermLUFS());
    integratedLufs.store(loudnessMeter->integratedLUFS());
    truePeakDbtp.store(loudnessMeter->truePeakDBTP());
}

// The meter reads the host's channel buffers in place. Thread: audio;
// allocates nothing.
void SonvaleProcessor::meterBlock(const juce::AudioBuffer<float>& buffer, int ch, int n)
{
    // The call below passes no channel count, so the meter must get as many channels as it was
    // built for. A block of 1 channel after a prepare for 2 is left out, and the last figures
    // stand.
    if (loudnessMeter == nullptr || ch != preparedChannels.load() || ch <= 0)
        return;
    if (n > 0)
        loudnessMeter->processChannels(buffer.getArrayOfReadPointers(), n);
    publishLoudness();
}

// Peaks, loudness and the stream read the buffer before mixTalkback writes to it. Were talkback
// mixed earlier, it and the ducking would be measured and sent back to the listeners.
void SonvaleProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;
    const int numChannels = buffer.getNumChannels();
    const int n = buffer.getNumSamples();
    // Counts input channels only, at least 1 but no more than the buffer has. With stereo in and a
    // mono talkback bus the buffer has 3 channels and ch is 2, so the talkback channel is neither
    // measured nor streamed.
    const int ch = std::min(std::max(getTotalNumInputChannels(), 1), numChannels);

    // 1. Peaks: lock-free running maxima that getLevels exchanges with 0.
    if (numChannels > 0) {
        const int metered = std::min(ch, kMaxMeteredChannels);
        for (int c = 0; c < metered; ++c) {
            const float p = n > 0 ? buffer.getMagnitude(c, 0, n) : 0.0f;
            auto& slot = peakLevels[static_cast<size_t>(c)];
            float current = slot.load(std::memory_order_relaxed);
            // A failed exchange reloads `current`, and the loop ends once the slot holds p or
            // more. Example: the slot holds 0.5 and p is 0.8; if getLevels swaps in 0 meanwhile,
            // the exchange fails, `current` becomes 0 and the next try stores 0.8.
            while (p > current && !slot.compare_exchange_weak(current, p, std::memory_order_relaxed)) {
            }
        }
    }

    // 2. Loudness.
    meterBlock(buffer, ch, n);

    // 3. The stream's host ring.
    feedStream(&buffer, ch, n);

    // 4. Talkback.
    mixTalkback(buffer, n);
}

// Input channels pass through untouched, and channels beyond them, the talkback bus included, are
// silenced. Peaks and loudness are not updated, and the stream is given the block's length without
// a buffer.
void SonvaleProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int inputs = getTotalNumInputChannels();
    const int n = buffer.getNumSamples();
    // A buffer already marked as cleared is silent in all its channels, so the loop can be
    // skipped.
    if (!buffer.hasBeenCleared())
        for (int c = inputs; c < buffer.getNumChannels(); ++c)
            buffer.clear(c, 0, n);
    feedStream(nullptr, inputs, n);
    // Talkback keeps flowing while bypassed, so it does not pile up.
    for (int done = 0; done < n;) {
        // The scratch buffer takes one chunk at a time, so a block of two and a half chunks needs
        // three pulls. What is pulled is thrown away.
        const int k = std::min(n - done, kTalkbackChunkSamples);
        talkbackReceiver->pullSamples(talkbackScratch.data(), k);
        done += k;
    }
}

// Gives the first buffer channel of the talkback bus and how many follow. A missing or disabled
// bus gives a count of 0, so the callers' loops do nothing.
std::pair<int, int> SonvaleProcessor::talkbackBusChannels(const juce::AudioBuffer<float>& buffer) const
{
    if (getBusCount(false) < 2)
        return { 0, 0 };
    const auto* bus = getBus(false, 1);
    if (bus == nullptr || !bus->isEnabled())
        return { 0, 0 };
    const int first = bus->getChannelIndexInProcessBlockBuffer(0);
    // Cut to what the buffer really holds. With first = 2 and a bus of 2 channels, a buffer of 3
    // gives 1; a buffer of 1 gives -1, raised to 0.
    const int count = std::max(0, std::min(bus->getNumberOfChannels(), buffer.getNumChannels() - first));
    return { first, count };
}

void SonvaleProcessor::clearTalkbackBus(juce::AudioBuffer<float>& buffer, int numSamples)
{
    const auto [first, count] = talkbackBusChannels(buffer);
    for (int c = first; c < first + count; ++c)
        buffer.clear(c, 0, numSamples);
}

void SonvaleProcessor::mixTalkback(juce::AudioBuffer<float>& buffer, int n)
{
    auto& rx = *talkbackReceiver;
    // Both values must be exactly 0 to stop here: a target above 0 means talkback is coming in,
    // and a gain above 0 that it is still fading out. When idle, nothing is pulled and the main
    // output is left alone, but the bus is cleared so that it carries no leftover samples.
    if (n <= 0 || (rx.fadeGainNow() == 0.0f && rx.fadeTargetNow() == 0.0f)) {
        clearTalkbackBus(buffer, n);
        return;
    }
    // At most one chunk per block carries talkback; the rest is only ducked.
    const int m = std::min(n, kTalkbackChunkSamples);
    // r is how many talkback samples may be mixed into the main output; past it the main output is
    // only ducked. The gain is read after the pull.
    const int r = rx.pullSamples(talkbackScratch.data(), m);
    const float g = rx.fadeGainNow();

    // The separate bus is filled before the recording test below, so it carries talkback during a
    // take as well; only the mix into the main output is held back.
    const auto [first, count] = talkbackBusChannels(buffer);
    for (int c = first; c < first + count; ++c) {
        buffer.copyFrom(c, 0, talkbackScratch.data(), m);
        if (n > m)
            buffer.clear(c, m, n - m);
    }

    // Never into a recording: the take stays clean.
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition(); position.hasValue() && position->getIsRecording())
            return;

    if (g > 0.0001f) {
        // Full gain leaves a tenth of the programme (1 - 0.9 = 0.1, or -20 dB), and a gain of 0.5
        // leaves 0.55. The gain is constant over the block.
        const float duck = 1.0f - 0.9f * g;
        const int mainChannels = std::min(getMainBusNumOutputChannels(), buffer.getNumChannels());
        for (int c = 0; c < mainChannels; ++c) {
            float* s = buffer.getWritePointer(c);
            // tanh keeps the talkback sample between -1 and 1, however hot it arrives.
            for (int i = 0; i < r; ++i)
                s[i] = s[i] * duck + std::tanh(talkbackScratch[static_cast<size_t>(i)]);
            // The rest of the block is ducked too, so the programme does not jump back to full
            // level in the middle of it.
            for (int i = r; i < n; ++i)
                s[i] *= duck;
        }
    }
}

// The main output must match the input or be disabled: stereo in with mono out is refused. A
// disabled input has size 0 and is refused as well. The talkback bus may have a width of its own,
// within the same limits.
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

// Reading resets: each slot is swapped with 0, so a call gives the maximum since the last one, and
// two readers would take peaks from each other. Entries of `out` past kMaxMeteredChannels are left
// as they were.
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
    // Loaded once, so both comparisons see the same state even if it changes in between.
    const int s = connectionState.load();
    return s == reconnecting || s == streaming;
}

void SonvaleProcessor::mirrorStreamError(int code, const std::string& detail)
{
    // The code is cast without a range check; one that getErrorMessage does not know ends in its
    // default case, "Error".
    setStreamError(static_cast<StreamError>(code), juce::String::fromUTF8(detail.c_str()));
}

sonvale::StreamServices SonvaleProcessor::streamServices()
{
    sonvale::StreamServices services;
    services.events = std::make_shared<AnalyticsSink>();
    services.clientDescriptor = [] { return sonvale::clientinfo::current(); };
    // The start callback reaches the view on the message thread; the view
    // binds it to a weak reference of itself.
    services.postToMessageThread = [](std::function<void()> call) {
        juce::MessageManager::callAsync(std::move(call));
    };
    services.translate = [](const std::string& text) {
        return juce::translate(juce::String::fromUTF8(text.c_str())).toStdString();
    };
    // The maker's switches for the companion path (used only where a
    // platform layer for it exists): stored by the version check, refreshed
    // by a start that may use the service.
    sonvale::update::shareServiceSwitches();
    services.refreshServiceSwitches = [] { sonvale::update::refreshAndWait(2500); };
    // An exception let through here would leave the constructor and cost the host the whole
    // instance. Caught, it leaves the advertiser null.
    try {
        services.advertiser = std::make_unique<BonjourAdvertiser>();
    } catch (const std::exception& e) {
        // No thread for its queue: the stream runs, reported undiscoverable.
        sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] Bonjour: advertiser not made: %s", e.what());
    }
    return services;
}

void SonvaleProcessor::setStreamError(StreamError e, const juce::String& detail)
{
    // The same lock covers the code and its detail here and in getErrorMessage, so a message does
    // not pair one error with the detail of another.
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
        // Matches wording that comes with the error detail. If that wording changes, the raw
        // detail is shown in place of the advice.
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
    // Sets are compared exactly, not by size, so a six-channel layout other than 5.1 is shown as
    // "6 ch".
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
    // A host may send properties without a name, for instance a colour alone; the name known so
    // far is then kept.
    if (properties.name.isEmpty())
        return;
    std::lock_guard lock(stateLock);
    trackName = properties.name;
}

juce::AudioProcessorEditor* SonvaleProcessor::createEditor()
{
    return new SonvaleEditor(*this);
}

void SonvaleProcessor::runTestAutostart()
{
    const auto mode = envTrimmed("SONVALE_TEST_AUTOSTART");
    const auto code = envTrimmed("SONVALE_TEST_CODE");
    // Six digits that start with 9999: "999912" passes, while "123456" and "99991" do not.
    const bool goodCode = code.length() == 6 && code.startsWith("9999") && code.containsOnly("0123456789");

    if (mode == "wifi" || (mode == "remote" && goodCode)) {
        // Set before the start, so a later prepareToPlay does not start a second stream.
        testAutostarted.store(true);
        sonvale::log::writef(Level::error, Dest::systemLog,
            "[Sonvale] SONVALE_TEST_AUTOSTART=%s: starting a stream at the first prepareToPlay", mode.toRawUTF8());
        if (mode == "remote") {
            std::lock_guard life(lifeline->mutex);
            if (controller)
                controller->setTestShareCode(code.toStdString());
        }
        // The mode and the request are stored before the call that acts on them. The watchdog's
        // tick calls the same function.
        remoteMode.store(mode == "remote");
        resumeRequested.store(true);
        serviceDeferredResume();
    } else if (mode == "remote") {
        // Set although nothing starts, so the message is logged once per instance. The teardown
        // hold and the timed connection check go by the same flag.
        testAutostarted.store(true);
        sonvale::log::write(Level::error, Dest::systemLog,
            "[Sonvale] SONVALE_TEST_AUTOSTART=remote needs SONVALE_TEST_CODE=9999xx: nothing started");
    }
}

// SONVALE_TEST_TALKBACK=wifi: nothing in the product lets listeners talk back
// yet, so tests ask for a Wi-Fi stream that allows it. Read at every
// prepareToPlay until it starts one.
void SonvaleProcessor::runTestTalkback()
{
    std::lock_guard lifelineHeld(lifeline->mutex);
    if (testTalkbackStarted || controller == nullptr || envTrimmed("SONVALE_TEST_TALKBACK") != "wifi")
        return;
    // Set before the outcome is known, so a start that fails is not tried again.
    testTalkbackStarted = true;
    sonvale::log::write(Level::error, Dest::both,
        "[Sonvale] SONVALE_TEST_TALKBACK=wifi: starting a Wi-Fi stream that allows talkback");
    controller->broadcastTalkbackAllowed(true);
    {
        std::lock_guard lock(controller->hostLock());
        mirrorTalkbackAllowed(true);
    }
    // The start may finish after the processor is gone. The callback therefore gets the lifeline
    // first, locks it, and checks `alive` before it reads any member through `this`.
    std::weak_ptr<Lifeline> weakLife = lifeline;
    controller->startAsync("Talkback test", "", false, "", [this, weakLife](const std::string&) {
        const auto life = weakLife.lock();
        if (life == nullptr)
            return;
        std::lock_guard held(life->mutex);
        if (!life->alive.load() || controller == nullptr)
            return;
        if (controller->connectionState() == streaming)
            sonvale::log::writef(Level::error, Dest::both, "[Sonvale] SONVALE_TEST_TALKBACK=wifi: streaming on port %u",
                static_cast<unsigned>(controller->lanServerPort()));
        else
            sonvale::log::writef(Level::error, Dest::both, "[Sonvale] SONVALE_TEST_TALKBACK=wifi: no stream (%s)",
                sonvale::log::escaped(controller->errorDetail(), sonvale::log::kEscapedErrorBytes).c_str());
    });
}

// Called from each tick with the lifeline held. It returns early until a Wi-Fi autostart is
// streaming on a known port, then writes its lines once; a remote autostart is not announced.
void SonvaleProcessor::announceTestStream()
{
    if (testStreamAnnounced || !testAutostarted.load() || remoteMode.load() || controller == nullptr
        || !controller->isRunning() || controller->connectionState() != streaming)
        return;
    const int port = controller->lanServerPort();
    if (port == 0)
        return;
    testStreamAnnounced = true;

    juce::String name;
    {
        // stateLock is held just long enough to copy the name, not while the lines are logged.
        std::lock_guard lock(stateLock);
        name = startedName.isNotEmpty() ? startedName : juce::String("Final Mix");
    }
    // Both destinations: whoever runs the autostart watches the terminal.
    auto say = [](const std::string& line) { sonvale::log::write(Level::error, Dest::both, line); };
    const std::string prefix = "[Sonvale] SONVALE_TEST_AUTOSTART: ";
    const auto portText = std::to_string(port);
    const auto addresses = sonvale::localconnect::lanAddresses();
    for (const auto& a : addresses)
        say(prefix + "listen at ws://" + a.address + ":" + portText + " ("
            + (a.label.empty() ? "LAN" : sonvale::log::escaped(a.label)) + " " + sonvale::log::escaped(a.interfaceName)
            + ")");
    say(prefix + "listen at ws://127.0.0.1:" + portText + " (this machine)");
    // The link is built from the first LAN address, so there must be one; front() on an empty list
    // is undefined.
    if (!addresses.empty())
        say(prefix + "connect link " + sonvale::localconnect::buildConnectUrl(addresses.front().address, port,
                                                                             sonvale::localconnect::alternateAddresses()));
    say(prefix + "DNS-SD instance name \""
        + sonvale::log::escaped(sonvale::streamsetup::instanceName(name.toStdString(), static_cast<std::uint16_t>(port)))
        + "\" (_sonvale._tcp)" + (controller->discoveryFailed() ? ", not advertised: Wi-Fi discovery unavailable" : ""));
}

// The timer can outlive the processor, so it goes through its lifeline before it follows the
// processor pointer. The mutex is held for the whole tick, which makes the destructor wait for it.
void SonvaleProcessor::WatchdogTimer::timerCallback()
{
    std::lock_guard life(lifeline->mutex);
    if (!lifeline->alive.load())
        return;
    processor->talkbackReceiver->tickWatchdog(TalkbackReceiver::kWatchdogMs);
    processor->serviceDeferredResume();
    // Skips its tick while a start or stop holds the controller.
    if (auto* controller = processor->getController())
        controller->serviceNetworkPath();
    // The tunnel is shared by the process, so each live instance's timer ticks it.
    sonvale::tunnel::shared().tick();
    processor->announceTestStream();

    ++tickCount;
    // checkDeadline is 0 while undecided, a tick number while waiting, and -1 when off or done. A
    // value of 10 first read at tick 3 gives 3 + 5 * 10 = 53.
    if (checkDeadline == 0 && processor->testAutostarted.load()) {
        const int n = envInt("SONVALE_TEST_CHECK");
        checkDeadline = (n >= 1 && n <= 600) ? tickCount + 5 * n : -1;
    }
    if (checkDeadline > 0 && tickCount >= checkDeadline) {
        // Cleared before the check runs, so later ticks do not start it again.
        checkDeadline = -1;
        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] SONVALE_TEST_CHECK: running Check connection");
        sonvale::testhooks::runHeadlessCheck(*processor);
    }
}

// --- codec choice: the rules live in the engine's codecchoice module; the
// processor supplies the parameter and its mode memory.

int SonvaleProcessor::opusPresetKbps(int index) { return sonvale::codecchoice::opusPresetKbps(index); }
int SonvaleProcessor::aacPresetKbps(int index) { return sonvale::codecchoice::aacPresetKbps(index); }
bool SonvaleProcessor::aacAvailable() { return sonvale::codecchoice::aacAvailable(); }
void SonvaleProcessor::setAacAvailableOverrideForTesting(int value) { sonvale::codecchoice::setAacAvailableOverride(value); }

int SonvaleProcessor::effectiveCodecIndex(int index, bool aacIsAvailable)
{
    return sonvale::codecchoice::effectiveCodecIndex(index, aacIsAvailable);
}

juce::String SonvaleProcessor::aacFallbackNote()
{
    if (sonvale::checkconn::currentOs() == sonvale::checkconn::Os::MacOs)
        return juce::translate("AAC is Mac only. Streaming Opus instead.");
    return juce::translate("AAC isn't available on this computer. Streaming Opus instead.");
}

int SonvaleProcessor::currentCodecChoice() const
{
    const auto* param = parameters.getParameter("codec");
    if (param == nullptr)
        return -1;
    // The parameter keeps its value as 0 to 1. With five choices index 2 is kept as 0.5 and
    // converts back to 2; rounding absorbs a small float error that a plain cast would turn into
    // the index below.
    return juce::roundToInt(param->convertFrom0to1(param->getValue()));
}

void SonvaleProcessor::setCodecChoiceThroughHost(int index)
{
    auto* param = parameters.getParameter("codec");
    if (param == nullptr)
        return;
    // The gesture calls must come in pairs around the change, so the host takes it as one edit by
    // the user and can record it as automation.
    param->beginChangeGesture();
    param->setValueNotifyingHost(param->convertTo0to1(static_cast<float>(index)));
    param->endChangeGesture();
}

// The model holds writable references; the const readers only read through it.
sonvale::codecchoice::CodecChoiceModel SonvaleProcessor::codecModel() const
{
    auto* self = const_cast<SonvaleProcessor*>(this);
    // The model refers to this processor's members and its lambdas hold `self`, so it must not
    // outlive the processor. The wrappers below make one for a single call and drop it.
    return { self->remoteMode, self->codecWifi, self->codecRemote, self->remoteCodecForced, self->migratedCodecIndex,
        self->preparedChannels, [self] { return self->currentCodecChoice(); },
        [self](int index) { self->setCodecChoiceThroughHost(index); } };
}

int SonvaleProcessor::streamingCodecIndex() const { return codecModel().streamingCodecIndex(); }
bool SonvaleProcessor::isAacFallbackActive() const { return codecModel().isAacFallbackActive(); }
void SonvaleProcessor::switchMode(bool remote) { codecModel().switchMode(remote); }
void SonvaleProcessor::normalizeRemoteCodec() { codecModel().normalizeRemoteCodec(); }

int SonvaleProcessor::streamHostCodecIndex() const
{
    const int index = currentCodecChoice();
    // currentCodecChoice gives -1 when the parameter is missing; the engine gets the default index
    // instead.
    return index < 0 ? kDefaultCodecIndex : index;
}

// The entry point that JUCE's plug-in wrappers call for each new instance; the wrapper owns the
// object returned.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SonvaleProcessor();
}
