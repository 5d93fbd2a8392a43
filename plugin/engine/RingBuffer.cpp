/*
 * Moves interleaved frames between one writer and one reader without locks. Each side loads its
 * own index relaxed and the other's with acquire, copies in up to two pieces around the end of
 * storage, then publishes its new index with release.
 */
#include "plugin/engine/RingBuffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sonvale {

std::uint64_t RingBuffer::capacityFor(int frameSize)
{
    if (frameSize <= 0)
        return 1;
    return std::bit_ceil(8ull * static_cast<std::uint64_t>(frameSize));
}

// The capacity must be a power of two, as capacityFor returns, because the mask stands in for a
// modulo. Zero becomes 1.
RingBuffer::RingBuffer(int channels, std::uint64_t capacity)
    : channelCount(std::max(0, channels)),
      capacityFrames(std::max<std::uint64_t>(1, capacity)),
      mask(capacityFrames - 1),
      samples(new float[capacityFrames * static_cast<std::uint64_t>(channelCount)]())
{
}

std::uint64_t RingBuffer::available() const
{
    return writeIndex.load(std::memory_order_acquire) - readIndex.load(std::memory_order_acquire);
}

std::uint64_t RingBuffer::write(const float* interleaved, std::uint64_t frames)
{
    const std::uint64_t w = writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t r = readIndex.load(std::memory_order_acquire);
    // w - r is the fill level. A stale r can only understate the free space, so unread frames are
    // not overwritten.
    const std::uint64_t n = std::min(frames, capacityFrames - (w - r));
    const std::uint64_t start = w & mask;
    // With capacity 8192, start 8000 and n 960, 192 frames go to the end and 768 to the front.
    const std::uint64_t first = std::min(n, capacityFrames - start);
    const std::size_t ch = static_cast<std::size_t>(channelCount);
    std::memcpy(samples.get() + start * ch, interleaved, sizeof(float) * first * ch);
    std::memcpy(samples.get(), interleaved + first * ch, sizeof(float) * (n - first) * ch);
    writeIndex.store(w + n, std::memory_order_release);
    return n;
}

bool RingBuffer::read(float* interleaved, std::uint64_t frames)
{
    const std::uint64_t r = readIndex.load(std::memory_order_relaxed);
    const std::uint64_t w = writeIndex.load(std::memory_order_acquire);
    // A short ring is left untouched, so a partial frame waits for more input.
    if (w - r < frames)
        return false;
    const std::uint64_t start = r & mask;
    const std::uint64_t first = std::min(frames, capacityFrames - start);
    const std::size_t ch = static_cast<std::size_t>(channelCount);
    std::memcpy(interleaved, samples.get() + start * ch, sizeof(float) * first * ch);
    std::memcpy(interleaved + first * ch, samples.get(), sizeof(float) * (frames - first) * ch);
    readIndex.store(r + frames, std::memory_order_release);
    return true;
}

} // namespace sonvale
