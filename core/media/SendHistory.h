#pragma once
// The repair history of one stream: a fixed-size byte ring holding the most
// recently sent framed packets (header included), found by sequence number.
//
// Owner: shared (std::shared_ptr) by the transmitter pipeline and the LAN
// server; lives as long as either holds it.
// Thread: exactly one writer (the encode thread calls store); any number of
// readers on other threads call probe/copyOut without a lock. Each slot's
// generation is a sequence lock (odd while written) and writePos is the
// overwrite guard, so a reader never accepts a torn or overwritten copy.
// Limits: a packet longer than capacity/2 bytes is refused (and counted);
// no allocation after construction.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace sonvale {

class SendHistory {
public:
    // capacity 0 means no history: nothing is stored, every lookup fails.
    SendHistory(std::uint64_t capacityBytes, std::uint32_t epoch);
    SendHistory(const SendHistory&) = delete;
    SendHistory& operator=(const SendHistory&) = delete;

    // Ring size for a stream of `bytesPerSecond` (bit rate / 8 for Opus and
    // AAC, rate × channels × 4 for PCM) when listeners may record: five
    // minutes plus 10 %, at most 64 MiB: ⌊min(B × 300 × 1.1, 67108864)⌋.
    static std::uint64_t capacityForRecording(double bytesPerSecond) noexcept;
    // Whole seconds of such a stream that `capacityBytes` holds: ⌊capacity / (B × 1.1)⌋.
    static std::uint64_t secondsHeld(std::uint64_t capacityBytes, double bytesPerSecond) noexcept;

    // Slot table size for a ring of `capacityBytes` (0 for 0): the smallest
    // power of two >= 1024 below 256 KiB, else >= min(capacity/256, 2^20).
    static std::uint64_t slotCountFor(std::uint64_t capacityBytes) noexcept;

    // Thread: writer only. Keeps a copy of one framed packet. Empty packets
    // and packets over capacity/2 bytes are refused; a refusal only counts.
    void store(const std::uint8_t* packet, std::size_t length, std::uint32_t sequence) noexcept;

    // Thread: any. Whether the packet is still held.
    [[nodiscard]] bool probe(std::uint32_t sequence) const noexcept;

    // Thread: any. Copies the packet into `buffer` and returns its length, or
    // nothing when it is gone, was overwritten during the copy, or does not
    // fit in `bufferSize` bytes.
    [[nodiscard]] std::optional<std::size_t> copyOut(std::uint32_t sequence, std::uint8_t* buffer,
                                                     std::size_t bufferSize) const noexcept;

    // Names this history; phones quote it in resend requests.
    std::uint32_t epoch() const noexcept { return epochValue; }
    std::uint64_t capacity() const noexcept { return capacityBytes; }
    std::uint64_t slotCount() const noexcept { return slots; }

    // Writer-side counters (any thread may read them).
    std::uint64_t writePos() const noexcept { return writePosition.load(std::memory_order_acquire); }
    std::uint64_t storedCount() const noexcept { return stored.load(std::memory_order_relaxed); }
    std::uint64_t refusedCount() const noexcept { return refused.load(std::memory_order_relaxed); }
    std::uint32_t newestSeq() const noexcept { return newest.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<std::uint32_t> generation{0}; // even while stable, odd while written
        std::atomic<std::uint32_t> sequence{0};
        std::atomic<std::uint64_t> offset{0}; // a writePos value, not reduced modulo capacity
        std::atomic<std::uint32_t> length{0}; // framed bytes, header included
    };

    const Slot& slotFor(std::uint32_t sequence) const noexcept { return slotTable[sequence & (slots - 1)]; }
    // The ring is kept in atomic words so that a reader racing the writer
    // reads stale or new bytes (and then rejects them), never undefined ones.
    void writeRing(std::uint64_t position, const std::uint8_t* source, std::size_t length) noexcept;
    void readRing(std::uint64_t position, std::uint8_t* target, std::size_t length) const noexcept;

    const std::uint64_t capacityBytes;
    const std::uint32_t epochValue;
    const std::uint64_t slots;
    std::unique_ptr<std::atomic<std::uint64_t>[]> ring; // capacity bytes, rounded up to words
    std::unique_ptr<Slot[]> slotTable;
    std::atomic<std::uint64_t> writePosition{0}; // total bytes placed, padding included
    std::atomic<std::uint64_t> stored{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint32_t> newest{0};
};

// One 32-bit draw from /dev/urandom (std::random_device if that cannot be
// read): a fresh history epoch for each stream start.
std::uint32_t drawHistoryEpoch();

} // namespace sonvale
