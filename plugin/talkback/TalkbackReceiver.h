#pragma once
// TalkbackReceiver: plays one listener's microphone into the plug-in.
//
// Owner: the processor (one per plug-in instance). It holds the talkback slot
// (which listener talks), validates and decodes the upstream frames (Opus
// mono at 8, 12, 16, 24 or 48 kHz, or native-order float PCM), resamples
// them linearly to the plug-in's rate into a one-second ring, and hands the
// audio thread a levelled, faded mono signal (pullSamples). A watchdog frees
// the slot when frames stop coming.
//
// Threads:
//  - handleTalkbackRequest, handleTalkbackEnded, pushUpstreamFrame and
//    pushUpstreamFrameFrom: network threads, called by the stream controller
//    under its host lock. Each takes slotLock or resamplerLock, never both.
//  - tickWatchdog, clearActiveSlot: message thread.
//  - setPluginSampleRate: wherever the host prepares the plug-in.
//  - pullSamples: the audio thread — no locks, no allocation. The ring is
//    single-producer (under resamplerLock) single-consumer (the audio thread):
//    writeCount is published after the samples, readCount after reading.
// No JUCE here, so it builds and runs under ThreadSanitizer.
#include "core/media/AudioCodec.h"
#include "helper/LineLimit.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TalkbackReceiver {
public:
    // Automatic level control: a 5 ms / 300 ms envelope follower drives a
    // gain towards 0.3 / envelope (at most 16; 1 below an envelope of 0.005).
    // Thread: one owner (the audio thread inside the receiver).
    struct Leveler {
        float envelope = 0.0f;
        float gain = 1.0f;
        std::array<float, 2> envelopeCoef{0.0f, 0.0f}; // attack, release
        std::array<float, 2> gainCoef{0.0f, 0.0f};     // attack, release

        // Coefficients for the rate (ignored when rate <= 0); then reset().
        void prepare(double rateHz);
        void reset();
        float process(float sample);
    };

    static constexpr std::size_t kRingCapacity = 48000;
    static constexpr int kDecodeBufferSamples = 4096;
    static constexpr int kFadeSamples = 480;
    static constexpr std::int64_t kWatchdogMs = 5000;

    // Monotonic milliseconds; the watchdog and lastFrameMs read it.
    using Clock = std::function<std::int64_t()>;

    // clock: empty for the steady clock. Tests pass their own.
    explicit TalkbackReceiver(Clock clock = {});
    ~TalkbackReceiver();
    TalkbackReceiver(const TalkbackReceiver&) = delete;
    TalkbackReceiver& operator=(const TalkbackReceiver&) = delete;

    // Set by the stream controller under its host lock.
    void setTalkbackAllowed(bool allowed) { talkbackAllowed.store(allowed); }
    bool isTalkbackAllowed() const { return talkbackAllowed.load(); }

    // Claims the slot for `clientId`; false while not allowed or while another
    // listener holds it. A repeated request by the holder succeeds and skips
    // the ring to the newest audio.
    bool handleTalkbackRequest(const std::string& clientId);
    // Frees the slot when `clientId` holds it, or whoever holds it when empty.
    void handleTalkbackEnded(const std::string& clientId);
    // One upstream frame, 22-byte header included. Played while any listener
    // holds the slot: for a source that checked the sender itself.
    void pushUpstreamFrame(const std::uint8_t* data, std::size_t length);
    // The same for a source whose frames carry no sender (the relay): played
    // only while `holderId` holds the slot, otherwise dropped as inactive.
    void pushUpstreamFrameFrom(const std::string& holderId, const std::uint8_t* data, std::size_t length);

    // Thread: audio. Always writes `count` values (levelled, faded talkback,
    // then zeros); returns the samples taken from the ring.
    int pullSamples(float* out, int count) noexcept;

    // Thread: message, every 200 ms with kWatchdogMs. Frees a slot that has
    // had no valid frame for more than `timeoutMs`.
    void tickWatchdog(std::int64_t timeoutMs);
    // Frees the slot like the watchdog, without its log line.
    void clearActiveSlot();
    // The audio thread skips to the newest sample; the resampler restarts.
    void requestRingReset();
    // Output rate and leveller timing; ignored when rateHz <= 0. Call it while
    // the audio thread is not pulling (prepareToPlay): the leveller is
    // re-prepared at the next pull.
    void setPluginSampleRate(double rateHz);

    // Read by the processor around each pull.
    float fadeGainNow() const { return fadeGain.load(); }
    float fadeTargetNow() const { return fadeTarget.load(); }

    bool isSlotActive() const { return slotActive.load(); }
    std::string activeClient() const;
    std::uint64_t malformedFrameCount() const { return malformedFrames.load(); }
    // Samples queued in the ring for the audio thread.
    std::uint64_t queuedSamples() const { return writeCount.load() - readCount.load(); }

    // Process-wide counters (logging only).
    static std::uint64_t framesReceivedTotal();
    static std::uint64_t framesDroppedInactiveTotal();
    static std::uint64_t zeroDecodesTotal();

private:
    std::int64_t now() const;
    void freeSlot();
    void dropInactive();
    // Caller holds resamplerLock.
    void playFrame(const std::uint8_t* data, std::size_t length);
    void decodeOpus(const std::uint8_t* payload, std::uint32_t payloadLength, int rateHz);
    void resampleAndPush(const float* samples, int count, double inputRateHz);
    void restartRingLocked();

    const Clock clock;

    std::atomic<bool> talkbackAllowed{false};
    std::atomic<bool> slotActive{false};
    mutable std::mutex slotLock;
    std::string activeClientId; // guarded by slotLock

    // Producer side (guarded by resamplerLock): decoder, resampler state and
    // the ring's writes. The audio thread only reads ring slots below
    // writeCount and only writes readCount.
    std::mutex resamplerLock;
    std::vector<float> ring;                   // kRingCapacity, allocated once
    std::atomic<std::uint64_t> writeCount{0};  // producer
    std::atomic<std::uint64_t> readCount{0};   // audio thread
    std::atomic<std::uint64_t> resetTarget{0}; // writeCount at the last claim
    std::atomic<bool> resetRequested{false};
    double lastInputRate = 24000; // guarded by resamplerLock
    double phase = 0;             // guarded by resamplerLock
    float lastSample = 0;         // guarded by resamplerLock
    std::unique_ptr<sonvale::IDecoder> decoder; // guarded by resamplerLock
    int decoderRate = 0;                        // guarded by resamplerLock
    std::array<float, kDecodeBufferSamples> decodeBuffer{}; // guarded by resamplerLock

    std::atomic<float> fadeTarget{0.0f};
    std::atomic<float> fadeGain{0.0f};
    std::atomic<double> pluginRate{48000.0};
    std::atomic<bool> levelerPrepareRequested{true};

    std::atomic<std::int64_t> lastFrameMs{0};
    std::atomic<std::uint64_t> malformedFrames{0};
    // Lines peers' frames cause, one bucket per kind (see logThis).
    sonvale::helper::LineLimit peerLines{4};

    Leveler leveler; // audio thread only
};
