#pragma once
// The host ring: lock-free single-producer single-consumer float ring between
// the host's audio thread and the stream's drain thread.
//
// Owner: the processor (member `hostRing`). Positions follow the classic
// FIFO counter: a read start and a write end, one slot always free, so a ring
// of capacity C holds at most C - 1 samples per channel. Storage is
// non-interleaved, channels x capacity. Samples that do not fit are the newest
// of a block; nothing already in the ring is overwritten. Drops are counted.
// Threads: `write` on the audio thread (no lock, no allocation); `read` on the
// drain thread under the controller's host lock; `prepare`/`release` under the
// same host lock, never while the audio thread writes.
#include <atomic>
#include <cstdint>
#include <vector>

namespace sonvale {

class HostRing {
public:
    static constexpr int kInitialCapacity = 4096;
    static constexpr int kMaxFadeSamples = 64;

    // 0.32 s of audio at `sampleRateHz`, truncated (15360 at 48000 Hz); may be 0.
    static int capacityForRate(double sampleRateHz);

    // Host lock held. Reallocates zeroed storage when the shape changes and
    // resets the positions to `capacity` in every case. Throws std::bad_alloc.
    void prepare(int channels, int capacity);
    // Host lock held. Resets the positions and frees the storage.
    void release();

    // Thread: audio. Copies n samples of min(channels, dataChannels) channels
    // (zeros for the rest, all zeros when `data` is null) with optional 64-sample
    // edge fades. Returns samples written; the rest are counted as dropped.
    int write(const float* const* data, int dataChannels, int channels, int n, bool fadeIn, bool fadeOut);

    // Drain thread, host lock held. Interleaves up to maxFrames frames of
    // min(ring channels, preparedChannels, maxChannels) channels into `dest`.
    [[nodiscard]] int read(float* dest, int maxFrames, int maxChannels, int preparedChannels, int& channelsOut);

    // Any thread: the overflow count since the last call, reset in one exchange.
    int takeDropped() { return droppedSamples.exchange(0, std::memory_order_acq_rel); }

    int channels() const { return ringChannels; }
    int capacity() const { return ringCapacity.load(std::memory_order_relaxed); }
    int readyToRead() const;

    // Counted by the producer, exchanged with 0 by the consumer.
    std::atomic<int> droppedSamples{0};

private:
    void resetPositions(int capacity);
    bool storageMatches() const;

    std::atomic<int> ringCapacity{kInitialCapacity};
    std::atomic<int> validStart{0};
    std::atomic<int> validEnd{0};
    int ringChannels = 0;
    int storageSamples = 0; // per channel
    std::vector<float> storage;
};

} // namespace sonvale
