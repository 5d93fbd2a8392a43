/*
 * Stores audio as one block of samples per channel in a circular buffer, taking planar input and
 * giving interleaved output. write() advances only validEnd and read() only validStart, so one
 * writer and one reader can run together without a lock. Equal positions mean empty, so one slot
 * always stays free. prepare() and release() change the storage itself without a guard and must
 * not overlap either call.
 */
#include "plugin/engine/HostRing.h"

#include <algorithm>
#include <cstring>

namespace sonvale {

int HostRing::capacityForRate(double sampleRateHz)
{
    // At 48000 Hz this gives 15360 samples, or 320 ms.
    return static_cast<int>(sampleRateHz * 80.0 * 4.0 / 1000.0);
}

void HostRing::resetPositions(int capacity)
{
    ringCapacity.store(capacity, std::memory_order_relaxed);
    validStart.store(0, std::memory_order_relaxed);
    validEnd.store(0, std::memory_order_release);
}

void HostRing::prepare(int channels, int capacity)
{
    // An unchanged shape keeps its memory and old samples; resetting the positions is enough to
    // hide them.
    if (channels != ringChannels || capacity != storageSamples) {
        storage.assign(static_cast<size_t>(channels) * static_cast<size_t>(capacity), 0.0f);
        ringChannels = channels;
        storageSamples = capacity;
    }
    resetPositions(capacity);
}

void HostRing::release()
{
    // The capacity is kept while the storage size drops to zero, so storageMatches() then fails
    // for any positive capacity and read() and write() return early.
    resetPositions(ringCapacity.load(std::memory_order_relaxed));
    if (ringChannels != 0 || storageSamples != 0) {
        std::vector<float>().swap(storage);
        ringChannels = 0;
        storageSamples = 0;
    }
}

bool HostRing::storageMatches() const
{
    return storageSamples >= ringCapacity.load(std::memory_order_relaxed);
}

int HostRing::readyToRead() const
{
    const int size = ringCapacity.load(std::memory_order_relaxed);
    const int start = validStart.load(std::memory_order_acquire);
    const int end = validEnd.load(std::memory_order_acquire);
    // When wrapped, with size 100, start 90 and end 10, the result is 100 - 80 = 20.
    return end >= start ? end - start : size - (start - end);
}

int HostRing::write(const float* const* data, int dataChannels, int channels, int n, bool fadeIn, bool fadeOut)
{
    if (ringChannels <= 0 || n <= 0 || !storageMatches())
        return 0;
    // Null input still advances the ring, with silence in every channel.
    const int copied = data == nullptr ? 0 : std::min({ringChannels, channels, dataChannels});

    const int size = ringCapacity.load(std::memory_order_relaxed);
    const int start = validStart.load(std::memory_order_acquire);
    const int end = validEnd.load(std::memory_order_relaxed);
    const int freeSpace = end >= start ? size - (end - start) : start - end;
    // Keeps the one free slot. With size 100, start 20 and end 90, 30 are free and at most 29 are
    // taken: 10 up to the end of the storage and 19 from its beginning. The new end is 19, just
    // short of start.
    int wanted = std::min(n, freeSpace - 1);
    const int start1 = end;
    const int size1 = std::max(0, std::min(size - end, wanted));
    wanted -= size1;
    const int size2 = wanted > 0 ? std::min(wanted, start) : 0;
    const int written = size1 + size2;

    for (int c = 0; c < ringChannels; ++c) {
        float* ring = storage.data() + static_cast<size_t>(c) * storageSamples;
        if (c < copied && data[c] != nullptr) {
            std::memcpy(ring + start1, data[c], sizeof(float) * size1);
            std::memcpy(ring, data[c] + size1, sizeof(float) * size2);
        } else {
            std::fill_n(ring + start1, size1, 0.0f);
            std::fill_n(ring, size2, 0.0f);
        }
        if (written > 0 && (fadeIn || fadeOut)) {
            // Lets the fades treat the two segments as one run across the wrap.
            auto at = [&](int j) -> float& { return j < size1 ? ring[start1 + j] : ring[j - size1]; };
            const int fade = std::min(written, kMaxFadeSamples);
            for (int j = 0; j < fade; ++j) {
                // A fade of 3 samples uses gains 0.25, 0.5 and 0.75. The fade-out counts back from
                // the last sample written, so a shortened write still ends faded.
                const float gain = static_cast<float>(j + 1) / static_cast<float>(fade + 1);
                if (fadeIn)
                    at(j) *= gain;
                if (fadeOut)
                    at(written - 1 - j) *= gain;
            }
        }
    }

    int newEnd = end + written;
    if (newEnd >= size)
        newEnd -= size;
    // Published after the samples, so a reader that acquires this position also sees the audio
    // before it.
    validEnd.store(newEnd, std::memory_order_release);
    if (written < n)
        droppedSamples.fetch_add(n - written, std::memory_order_acq_rel);
    return written;
}

int HostRing::read(float* dest, int maxFrames, int maxChannels, int preparedChannels, int& channelsOut)
{
    const int ch = std::min({ringChannels, preparedChannels, maxChannels});
    // Set even when nothing is read; it is the interleaving stride of dest and may be smaller than
    // maxChannels.
    channelsOut = ch;
    if (ch <= 0 || !storageMatches())
        return 0;
    const int n = std::min(maxFrames, readyToRead());
    if (n <= 0)
        return 0;

    const int size = ringCapacity.load(std::memory_order_relaxed);
    const int start = validStart.load(std::memory_order_relaxed);
    const int size1 = std::min(size - start, n);
    const int size2 = n - size1;
    for (int c = 0; c < ch; ++c) {
        const float* ring = storage.data() + static_cast<size_t>(c) * storageSamples;
        for (int i = 0; i < size1; ++i)
            dest[static_cast<size_t>(i) * ch + c] = ring[start + i];
        for (int i = 0; i < size2; ++i)
            dest[static_cast<size_t>(size1 + i) * ch + c] = ring[i];
    }
    int newStart = start + n;
    if (newStart >= size)
        newStart -= size;
    // Released only after the copy, since the writer may reuse these slots as soon as it sees the
    // new start.
    validStart.store(newStart, std::memory_order_release);
    return n;
}

} // namespace sonvale
