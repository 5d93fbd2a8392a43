#pragma once
// SonvaleProcessor: the plug-in's audio processor, one per plug-in instance.
//
// Owner: the host (created by createPluginFilter, deleted by the host).
// It declares the buses and the one "codec" parameter, meters the incoming
// audio, hands each block to the stream's host ring, keeps the per-project
// settings and owns the stream engine. A listener's talkback plays into the
// "Talkback" bus and the main output through the TalkbackReceiver. A closing
// instance whose stream runs parks its engine in the SessionRegistry; a new
// instance restoring the same instance id adopts it, so listeners stay
// connected.
//
// Threads: on Linux the VST3 wrapper runs JUCE's message loop on a thread of
// its own until an editor attaches to the host's run loop, while the host
// calls the constructor, setStateInformation, prepareToPlay and the
// destructor from its own thread. Everything that owns or swaps the stream
// engine (destruction, adoption, instance-id claims, the deferred resume,
// the watchdog tick, ring preparation) is therefore serialised by the
// lifeline's mutex, which outlives the processor so that posted claims and
// registry callbacks can find out that it is gone. processBlock runs on the
// host's audio thread and uses only atomics (no locks, no allocation).
// Lock order: lifeline mutex, then stateLock or the controller's locks
// (stateLock is never held while a controller lock is taken).
#include "core/media/LoudnessMeter.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/engine/HostStreamFeed.h"
#include "plugin/stream/StreamHost.h"
#include "plugin/talkback/TalkbackReceiver.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

class StreamController;
namespace sonvale {
struct StreamServices;
namespace savedstate {
struct Kept;
}
}

class SonvaleProcessor : public juce::AudioProcessor, public sonvale::StreamHost {
public:
    enum ConnectionState : int { idle = 0, starting = 1, reconnecting = 2, streaming = 3, error = 4 };
    enum StreamError : int { none = 0, relayUnreachable = 1, startFailed = 2 };

    static constexpr int kMaxMeteredChannels = 16;
    static constexpr int kMaxChannels = sonvale::kMaxStreamChannels;
    static constexpr int kDefaultCodecIndex = sonvale::codecchoice::kDefaultCodecIndex;
    static constexpr int kWatchdogIntervalMs = 200;
    static constexpr int kTalkbackChunkSamples = 4096;
    // The most characters the name field takes; a saved name is cut to it.
    static constexpr int kMaxStreamNameLength = 50;

    // What outlives the processor for whoever may still call it from another
    // thread: posted instance-id claims, registry waiters, a watchdog tick in
    // flight. Holding `mutex` and seeing `alive` means the processor exists
    // until the mutex is released.
    struct Lifeline {
        std::recursive_mutex mutex;
        std::atomic<bool> alive { true }; // cleared first by the destructor, under mutex
        // Claims posted to the message thread and not yet run. The deferred
        // resume waits for them: a restored project may be about to adopt a
        // parked stream, and starting a new one first would refuse it.
        std::atomic<int> pendingClaims { 0 };
        SonvaleProcessor* processor = nullptr;
    };

    // The 200 ms message-thread timer: talkback watchdog, deferred resume,
    // network path, shared tunnel, and the SONVALE_TEST_CHECK hook. It holds
    // the lifeline, so a tick that began as the host destroyed the processor
    // on another thread does nothing. Destroyed on the message thread.
    class WatchdogTimer : public juce::Timer {
    public:
        explicit WatchdogTimer(SonvaleProcessor& p) : processor(&p), lifeline(p.lifeline) {}
        ~WatchdogTimer() override = default;
        void timerCallback() override;

    private:
        SonvaleProcessor* processor;
        const std::shared_ptr<Lifeline> lifeline;
        int tickCount = 0;
        int checkDeadline = 0; // 0 not read yet, -1 never, else the tick that runs the check
    };

    SonvaleProcessor();
    ~SonvaleProcessor() override;

    // --- framework overrides, in the framework's slot order
    const juce::String getName() const override { return "Sonvale"; }
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    void updateTrackProperties(const TrackProperties& properties) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- for the view and the stream engine
    // Peaks since the previous call for min(count, 16) channels; each is reset to 0.
    // Thread: any (the view polls it at 30 Hz).
    void getLevels(float* out, int count);
    float getMomentaryLUFS() const { return momentaryLufs.load(); }
    float getShortTermLUFS() const { return shortTermLufs.load(); }
    float getIntegratedLUFS() const { return integratedLufs.load(); }
    float getTruePeakDBTP() const { return truePeakDbtp.load(); }
    // Copies the meter's four readings into the published values (needs a meter).
    void publishLoudness();
    juce::String getErrorMessage() const;
    juce::String getChannelLayoutString() const;
    bool isStreamingAudio() const;
    static int liveInstances();
    // Host ring capacity per channel: 0.32 s at the given rate, at least 1.
    static int ringBufferCapacitySamples(double sampleRate);
    static juce::StringArray codecChoices();
    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    // --- codec choice. Static ones: any thread; members: the message thread,
    // except the readers (streamingCodecIndex, isAacFallbackActive).
    static int opusPresetKbps(int index);
    static int aacPresetKbps(int index);
    static bool aacAvailable();
    static void setAacAvailableOverrideForTesting(int value);
    static int effectiveCodecIndex(int index, bool aacIsAvailable);
    static juce::String aacFallbackNote();
    int streamingCodecIndex() const;
    bool isAacFallbackActive() const;
    void switchMode(bool remote);
    void normalizeRemoteCodec();

    // --- host ring and offline bounce (Thread: audio, except where noted)
    bool updateOfflineBounce(int numSamples);
    int writeToRing(const juce::AudioBuffer<float>* block, int channels, int numSamples, bool fadeIn, bool fadeOut);
    // Thread: any. Published by the audio thread for the view.
    bool isBounceDetected() const { return streamFeed.detector.detected(); }
    // Thread: message. Whether a bounce plays a paced preview instead of pausing.
    void setBouncePreview(bool on) { streamFeed.bouncePreview.store(on); }
    bool isBouncePreviewOn() const { return streamFeed.bouncePreview.load(); }

    // --- the stream engine's view (sonvale::StreamHost), called under the
    // controller's host lock
    double streamHostSampleRate() const override { return hostSampleRate; }
    int streamHostChannels() const override { return preparedChannels.load(); }
    int streamHostCodecIndex() const override;
    int readFromRingBuffer(float* destination, int maxFrames, int maxChannels, int& channelsOut) override;
    int takeRingDroppedSamples() override { return ringDroppedSamples.exchange(0); }
    bool streamHostRecordingDisabled() const override { return recordingDisabled.load(); }
    // The mirror the stream engine writes (under its host lock) for the editor.
    void mirrorConnectionState(int state) override { connectionState.store(state); }
    void mirrorStreamError(int code, const std::string& detail) override;
    void mirrorListenerCount(int count) override { listenerCount.store(count); }
    void mirrorDiscoveryFailed(bool failed) override { discoveryFailed.store(failed); }
    // Talkback reaches the receiver under the stream engine's host lock.
    void mirrorTalkbackAllowed(bool allowed) override { talkbackReceiver->setTalkbackAllowed(allowed); }
    bool handleTalkbackRequest(const std::string& id) override { return talkbackReceiver->handleTalkbackRequest(id); }
    void handleTalkbackEnded(const std::string& id) override { talkbackReceiver->handleTalkbackEnded(id); }
    void pushUpstreamFrame(const std::string& holderId, const std::uint8_t* data, std::size_t length) override
    {
        talkbackReceiver->pushUpstreamFrameFrom(holderId, data, length);
    }
    StreamController* getController() const { return controller.get(); }

    // Sets the mirrored error and its detail together. Thread: any.
    void setStreamError(StreamError e, const juce::String& detail);

    // --- instance ids and adoption of a parked stream engine
    // The saved id and whether the project was saved while streaming. Any
    // thread: off the message thread the claim posts itself there.
    void claimInstanceId(const juce::String& id, bool resumeWanted);
    // Installs a parked controller when the own one is idle; otherwise leaves
    // it in `incoming` for the caller to destroy. Thread: message (or a
    // registry callback, under the lifeline).
    void adoptController(std::unique_ptr<StreamController>& incoming);
    // Re-registers the processor as live under `id`. Nothing else.
    void setInstanceId(const juce::String& id);
    juce::String getInstanceId() const;
    // What a save writes as "instanceId" and "wasStreaming": the loaded id
    // and flag from the moment setStateInformation returns until the claim
    // it posted has run, then the processor's own. Thread: any.
    struct SavedIdentity {
        juce::String id;
        bool wasStreaming = false;
    };
    SavedIdentity savedIdentity() const;
    void requestResume();
    // Starts the stream a restored project or the test autostart asked for,
    // once prepareToPlay has run. Also every watchdog tick.
    void serviceDeferredResume();

    // --- saved state
    // A state from before the Opus default moved from 192k to 256k: 4 becomes 5.
    static bool migrateOldDefaultCodecs(juce::XmlElement& root);
    // Without AAC, an AAC choice becomes the Opus choice of its rate; returns
    // that index, or -1 when nothing was migrated.
    static int migrateCodecState(juce::XmlElement& root, bool aacIsAvailable);

    juce::AudioProcessorValueTreeState parameters;

    // The host ring with its offline-bounce detector, preview pacing and the
    // user's bouncePreview choice. The ring is resized under the stream
    // engine's host lock; the audio thread writes it without locks.
    sonvale::HostStreamFeed streamFeed;
    sonvale::HostRing& hostRing = streamFeed.ring;

    std::array<std::atomic<float>, kMaxMeteredChannels> peakLevels {};
    std::atomic<int> connectionState { idle };
    std::atomic<int> streamError { none };
    mutable juce::SpinLock errorLock;
    juce::String errorDetail; // guarded by errorLock
    std::atomic<int> listenerCount { 0 };
    std::atomic<bool> discoveryFailed { false };
    std::atomic<int> migratedCodecIndex { -1 };
    double hostSampleRate = 0; // written by prepareToPlay; read by the stream engine under its host lock
    std::atomic<int> preparedChannels { 2 };
    std::atomic<int>& ringDroppedSamples = streamFeed.ring.droppedSamples;
    std::atomic<float> momentaryLufs { -std::numeric_limits<float>::infinity() };
    std::atomic<float> shortTermLufs { -std::numeric_limits<float>::infinity() };
    std::atomic<float> integratedLufs { -std::numeric_limits<float>::infinity() };
    std::atomic<float> truePeakDbtp { -std::numeric_limits<float>::infinity() };
    // One pull of talkback per block; audio thread only.
    std::array<float, kTalkbackChunkSamples> talkbackScratch {};
    // Replaced by each prepareToPlay; fed by the audio thread.
    std::unique_ptr<sonvale::LoudnessMeter> loudnessMeter;

    mutable std::mutex stateLock;
    juce::String streamName; // guarded by stateLock
    juce::String streamPin;  // guarded by stateLock; no stream applies a PIN, so it stays empty
    juce::String trackName;  // guarded by stateLock
    juce::String relayUrl;   // guarded by stateLock; the maker's relay endpoint

    std::atomic<bool> recordingDisabled { false };
    juce::String instanceId; // guarded by stateLock; changed by claims on the message thread
    // The last load whose claim was posted and has not run; `serial` tells
    // an older claim from it. Guarded by stateLock.
    struct LoadedIdentity {
        juce::String id;
        bool wasStreaming = false;
        bool pending = false;
        std::uint64_t serial = 0;
    };
    LoadedIdentity loaded;
    // What the last load kept that this version does not know (names it
    // never uses, elements of a later version), as read: each save writes it
    // back where it stood. Replaced with the parameter tree, under keptLock
    // (recursive: replacing the tree may reach the host, which may save).
    mutable std::recursive_mutex keptLock;
    std::shared_ptr<const sonvale::savedstate::Kept> kept;
    // The load whose claim asked for the pending resume, 0 for none: a later
    // load replaces that request. Guarded by stateLock.
    std::uint64_t resumeLoad = 0;
    std::atomic<bool> remoteMode { false };
    std::atomic<int> codecWifi { -1 };
    std::atomic<int> codecRemote { -1 };
    std::atomic<bool> remoteCodecForced { false };
    std::atomic<bool> resumeRequested { false };
    std::atomic<bool> testAutostarted { false };
    bool testTalkbackStarted = false; // under the lifeline mutex
    bool testStreamAnnounced = false; // under the lifeline mutex
    juce::String startedName;         // guarded by stateLock; the name of the last deferred start
    std::atomic<bool> prepared { false };
    const std::shared_ptr<Lifeline> lifeline = std::make_shared<Lifeline>();
    // Forwards a timecode text to the stream engine when one is attached.
    std::function<void(const juce::String&)> timecodeHook;

    std::unique_ptr<WatchdogTimer> watchdog;

    // Created before the stream engine and destroyed after it: the engine's
    // talkback hooks call into it.
    std::unique_ptr<TalkbackReceiver> talkbackReceiver;
    // The stream engine; swapped under the lifeline mutex and stateLock.
    std::unique_ptr<StreamController> controller;

private:
    // What the stream engine gets besides this processor: the message thread
    // and the translations.
    static sonvale::StreamServices streamServices();
    // Copies the block (or silence when block is null) into the host ring
    // while a stream runs. Thread: audio.
    void feedStream(const juce::AudioBuffer<float>* block, int channels, int numSamples);
    void runTestAutostart();
    // SONVALE_TEST_TALKBACK=wifi: once per processor, at prepareToPlay, a
    // Wi-Fi stream whose listeners may talk back; logs its port.
    void runTestTalkback();
    // Thread: audio. Talkback into the talkback bus and the main output.
    void mixTalkback(juce::AudioBuffer<float>& buffer, int numSamples);
    // Once an autostarted Wi-Fi stream runs: how listeners reach it.
    void announceTestStream();
    // The claim of load `serial` itself, on the message thread with the
    // lifeline held.
    void claimOnMessageThread(const juce::String& id, bool resumeWanted, std::uint64_t serial);
    // Whether `serial` is the last load, whose claim alone may run.
    bool isLatestLoad(std::uint64_t serial) const;
    // requestResume for load `serial`, unless a later load came.
    void resumeForLoad(std::uint64_t serial);
    // The posted claim `serial` has run (or never will): saves write the
    // processor's own id and flag again, unless a later load is pending.
    void settleLoaded(std::uint64_t serial);
    void takeInstanceId(const juce::String& id);
    // In Remote mode a non-Opus saved choice becomes an Opus one, in the
    // state itself, so loading applies the parameter once and without host
    // gestures.
    void normalizeRemoteCodecInState(juce::XmlElement& root);
    // After a load: when the parameter tree, written back, would not fit in
    // a state this version reads, keep only its codec choice.
    void keepTreeWithinReadBound();
    // The state as a save writes it, into `out` (the XML text alone) or only
    // measured; the tree and the kept parts are taken together.
    template <class Out>
    void writeState(Out& out);
    void clearTalkbackBus(juce::AudioBuffer<float>& buffer, int numSamples);
    // The talkback bus's channels in the block buffer, or count 0 when the
    // bus is missing or disabled.
    std::pair<int, int> talkbackBusChannels(const juce::AudioBuffer<float>& buffer) const;
    void meterBlock(const juce::AudioBuffer<float>& buffer, int channels, int numSamples);
    sonvale::codecchoice::CodecChoiceModel codecModel() const;
    int currentCodecChoice() const; // -1 when the parameter cannot be found
    void setCodecChoiceThroughHost(int index);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SonvaleProcessor)
};
