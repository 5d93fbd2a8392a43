#pragma once
// Loudness and true-peak meter after BS.1770-4 / EBU R 128: momentary (400 ms),
// short-term (3 s), gated integrated loudness, loudness range and 4x true peak.
//
// Owner: the processor, which builds one per prepareToPlay for the host rate
// and channel count. At most 12 channels are metered; the interleave stride is
// the full channel count, so channels past the twelfth are skipped.
// Thread: `process` and the resets it carries out run on the audio thread only
// and allocate nothing; getters and reset requests may come from any thread
// (each published value is one relaxed 32-bit store).
#include <array>
#include <atomic>
#include <memory>

namespace sonvale {

class LoudnessMeter {
public:
    static constexpr int kMaxChannels = 12;
    // Internal "no value" marks; the getters turn them into minus infinity.
    static constexpr float kNoLoudness = -200.0f;
    static constexpr float kNoRange = -1.0f;

    LoudnessMeter(int sampleRateHz, int channels);
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Thread: audio. `interleaved` holds frames x channels samples.
    void process(const float* interleaved, int frames);
    // Thread: audio. The same readings from separate channel buffers (the
    // host's own): `channelData` holds at least the metered channels'
    // pointers, each to `frames` samples; nothing is measured when one is null.
    void processChannels(const float* const* channelData, int frames);

    // LUFS, or minus infinity while there is no value.
    float momentaryLUFS() const;
    float shortTermLUFS() const;
    float integratedLUFS() const;
    // The momentary loudness before it is rounded to float for the getters
    // (kNoLoudness while there is none), so a test can hold the filters to
    // exact sums. Thread: audio (or the only thread).
    double momentaryLUFSUnrounded() const;
    // LU, or minus infinity while fewer than two gated short-term values exist.
    float loudnessRange() const;
    // dBTP of the loudest channel; minus infinity for no channels or silence.
    float truePeakDBTP() const;
    // dBTP of one channel; minus infinity out of range or for silence.
    float truePeakDBTP(int channel) const;

    // Any thread: carried out at the start of the next `process`.
    void reset() { resetAllRequested.store(true, std::memory_order_relaxed); }
    void resetIntegrated() { resetIntegratedRequested.store(true, std::memory_order_relaxed); }
    void resetPeak() { resetPeakRequested.store(true, std::memory_order_relaxed); }

    // Tests: whether twelve channels may take the eight-lane path where the
    // CPU has one; returns whether they now do. Same sums either way.
    static bool allowEightLanes(bool allowed);

    int sampleRate() const { return rate; }
    int meteredChannels() const { return metered; }

    struct Impl;

private:
    // The body of both process forms; framesAt(done) views the input from
    // frame `done` on.
    template <class FramesAt>
    void run(int frames, const FramesAt& framesAt);
    void performResetAll();
    void performResetIntegrated();
    void performResetPeak();
    void publish();

    std::unique_ptr<Impl> impl;
    int rate;
    int metered;
    int stride;

    std::atomic<bool> resetAllRequested{false};
    std::atomic<bool> resetIntegratedRequested{false};
    std::atomic<bool> resetPeakRequested{false};

    std::atomic<float> momentary{kNoLoudness};
    std::atomic<float> shortTerm{kNoLoudness};
    std::atomic<float> integrated{kNoLoudness};
    std::atomic<float> range{kNoRange};
    std::array<std::atomic<float>, kMaxChannels> peaks{};
};

} // namespace sonvale
