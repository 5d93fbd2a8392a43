#pragma once
// The transmitter pipeline's input ring: interleaved float frames between the
// drain thread (single producer) and the encode thread (single consumer).
//
// Capacity is a power of two in frames; the indices are frame counts that
// only grow (frame i lives at i & mask), each on its own cache line. The write
// index is advanced only after the samples are written, the read index only
// after they are copied (release store, acquire load of the other side).
// Owner: TransmitterPipeline. No allocation after construction. Never blocks:
// a full ring takes what fits and the caller counts the rest.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sonvale {

class alignas(64) RingBuffer {
public:
    // Smallest power of two >= 8 x frameSize (8192 at 960); 1 for frameSize 0.
    static std::uint64_t capacityFor(int frameSize);

    RingBuffer(int channels, std::uint64_t capacityFrames);
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    int channels() const { return channelCount; }
    std::uint64_t capacity() const { return capacityFrames; }

    // Either side: frames written and not yet read.
    std::uint64_t available() const;

    // Producer only. Writes min(frames, free) interleaved frames; returns that.
    [[nodiscard]] std::uint64_t write(const float* interleaved, std::uint64_t frames);
    // Consumer only. Copies exactly `frames` frames when that many are
    // available, else nothing; returns whether it did.
    [[nodiscard]] bool read(float* interleaved, std::uint64_t frames);

private:
    int channelCount;
    std::uint64_t capacityFrames;
    std::uint64_t mask;
    std::unique_ptr<float[]> samples;
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
};

} // namespace sonvale
