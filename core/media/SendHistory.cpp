#include "core/media/SendHistory.h"

#include "core/media/AudioFrame.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace sonvale {

namespace {

constexpr std::uint64_t kWordBytes = sizeof(std::uint64_t);

} // namespace

// B × 300 × 1.1 is computed as B × 330 (and the seconds with 10 / 11): in
// binary floating point 1.1 is a little more than 1.1, which would make
// 128 kbit/s hold 299 seconds instead of 300.
std::uint64_t SendHistory::capacityForRecording(double bytesPerSecond) noexcept
{
    constexpr double kMaxBytes = 67108864.0;
    if (!(bytesPerSecond > 0))
        return 0;
    return static_cast<std::uint64_t>(std::floor(std::min(bytesPerSecond * 330.0, kMaxBytes)));
}

std::uint64_t SendHistory::secondsHeld(std::uint64_t capacityBytes, double bytesPerSecond) noexcept
{
    if (!(bytesPerSecond > 0))
        return 0;
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(capacityBytes) * 10.0 / (bytesPerSecond * 11.0)));
}

std::uint64_t SendHistory::slotCountFor(std::uint64_t capacityBytes) noexcept
{
    if (capacityBytes == 0)
        return 0;
    const std::uint64_t target =
        capacityBytes < 262144 ? 1024 : std::min<std::uint64_t>(capacityBytes / 256, 1048576);
    return std::bit_ceil(target);
}

SendHistory::SendHistory(std::uint64_t capacityBytes, std::uint32_t epoch)
    : capacityBytes(capacityBytes), epochValue(epoch), slots(slotCountFor(capacityBytes))
{
    if (capacityBytes == 0)
        return;
    // Contents of the ring need no initial value; the atomics start at 0.
    ring.reset(new std::atomic<std::uint64_t>[(capacityBytes + kWordBytes - 1) / kWordBytes]);
    slotTable.reset(new Slot[slots]);
}

// Calls visit(word, byte within it, bytes done so far, bytes in this word)
// for each ring word that [position, position + length) touches.
template <typename Visit>
void forEachWord(std::uint64_t position, std::size_t length, Visit&& visit)
{
    std::size_t done = 0;
    while (done < length) {
        const std::uint64_t at = position + done;
        const std::size_t within = static_cast<std::size_t>(at % kWordBytes);
        const std::size_t n = std::min<std::size_t>(kWordBytes - within, length - done);
        visit(at / kWordBytes, within, done, n);
        done += n;
    }
}

void SendHistory::writeRing(std::uint64_t position, const std::uint8_t* source, std::size_t length) noexcept
{
    // Only this thread writes, so merging a partial word by load + store
    // loses nothing.
    forEachWord(position, length, [&](std::uint64_t word, std::size_t within, std::size_t done, std::size_t n) {
        std::uint64_t value = 0;
        if (n != kWordBytes)
            value = ring[word].load(std::memory_order_relaxed);
        std::memcpy(reinterpret_cast<std::uint8_t*>(&value) + within, source + done, n);
        ring[word].store(value, std::memory_order_relaxed);
    });
}

void SendHistory::readRing(std::uint64_t position, std::uint8_t* target, std::size_t length) const noexcept
{
    forEachWord(position, length, [&](std::uint64_t word, std::size_t within, std::size_t done, std::size_t n) {
        const std::uint64_t value = ring[word].load(std::memory_order_relaxed);
        std::memcpy(target + done, reinterpret_cast<const std::uint8_t*>(&value) + within, n);
    });
}

void SendHistory::store(const std::uint8_t* packet, std::size_t length, std::uint32_t sequence) noexcept
{
    if (capacityBytes == 0)
        return;
    if (packet == nullptr || length == 0 || length > capacityBytes / 2) {
        refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    const std::uint64_t w = writePosition.load(std::memory_order_relaxed);
    const std::uint64_t r = w % capacityBytes;
    // A packet never wraps: the bytes up to the ring end are skipped instead.
    const std::uint64_t pad = r + length > capacityBytes ? capacityBytes - r : 0;
    const std::uint64_t start = w + pad;

    Slot& slot = slotTable[sequence & (slots - 1)];
    const std::uint32_t g = slot.generation.load(std::memory_order_relaxed);
    slot.generation.store(g + 1, std::memory_order_relaxed);
    // writePos moves before the copy: a reader of an older packet whose bytes
    // are about to be overwritten then sees it as gone when it re-checks.
    writePosition.store(start + length, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);

    writeRing(start % capacityBytes, packet, length);

    slot.sequence.store(sequence, std::memory_order_relaxed);
    slot.offset.store(start, std::memory_order_relaxed);
    slot.length.store(static_cast<std::uint32_t>(length), std::memory_order_relaxed);
    slot.generation.store(g + 2, std::memory_order_release);

    newest.store(sequence, std::memory_order_relaxed);
    stored.fetch_add(1, std::memory_order_relaxed);
}

bool SendHistory::probe(std::uint32_t sequence) const noexcept
{
    if (capacityBytes == 0)
        return false;
    const Slot& slot = slotFor(sequence);
    const std::uint32_t g = slot.generation.load(std::memory_order_acquire);
    if (g & 1u)
        return false;
    if (slot.sequence.load(std::memory_order_relaxed) != sequence)
        return false;
    if (slot.length.load(std::memory_order_relaxed) == 0)
        return false;
    const std::uint64_t offset = slot.offset.load(std::memory_order_relaxed);
    if (writePosition.load(std::memory_order_relaxed) - offset > capacityBytes)
        return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.generation.load(std::memory_order_relaxed) == g;
}

std::optional<std::size_t> SendHistory::copyOut(std::uint32_t sequence, std::uint8_t* buffer,
                                                std::size_t bufferSize) const noexcept
{
    if (capacityBytes == 0 || buffer == nullptr)
        return std::nullopt;
    const Slot& slot = slotFor(sequence);
    const std::uint32_t g = slot.generation.load(std::memory_order_acquire);
    if (g & 1u)
        return std::nullopt;
    if (slot.sequence.load(std::memory_order_relaxed) != sequence)
        return std::nullopt;
    const std::uint32_t length = slot.length.load(std::memory_order_relaxed);
    if (length == 0 || length > bufferSize)
        return std::nullopt;
    const std::uint64_t offset = slot.offset.load(std::memory_order_relaxed);
    if (writePosition.load(std::memory_order_relaxed) - offset > capacityBytes)
        return std::nullopt;
    // Fields read while the writer reuses the slot may not belong together;
    // never let such a mix read outside the ring (the copy is rejected below).
    const std::uint64_t at = offset % capacityBytes;
    if (at + length > capacityBytes)
        return std::nullopt;

    readRing(at, buffer, length);

    std::atomic_thread_fence(std::memory_order_acquire);
    if (writePosition.load(std::memory_order_relaxed) - offset > capacityBytes)
        return std::nullopt;
    if (length < kFrameHeaderBytes)
        return std::nullopt;
    if (slot.generation.load(std::memory_order_relaxed) != g)
        return std::nullopt;
    return length;
}

std::uint32_t drawHistoryEpoch()
{
    std::uint32_t value = 0;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(&value);
        std::size_t got = 0;
        while (got < sizeof value) {
            const ssize_t n = ::read(fd, bytes + got, sizeof value - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (got == sizeof value)
            return value;
    }
    std::random_device device;
    return static_cast<std::uint32_t>(device());
}

} // namespace sonvale
