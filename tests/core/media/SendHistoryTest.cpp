/*
 * Checks a byte ring of sent packets that are looked up by 32-bit sequence number, also while
 * another thread is storing. A packet becomes unavailable when its bytes are overwritten or when
 * its slot in the lookup table goes to a later sequence, and separate tests provoke each case.
 * Packet bytes are computed from the sequence number, so a copy can be judged without keeping the
 * original.
 */
#include "core/media/SendHistory.h"

#include "core/media/AudioFrame.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

// A framed packet of `length` bytes whose every byte is derived from the
// sequence number, so a copy mixing two packets is recognisable.
std::vector<std::uint8_t> packetFor(std::uint32_t sequence, std::size_t length)
{
    std::vector<std::uint8_t> p(length);
    // Sequence 2 has 2 * 31 + 3 * 7 = 83 at index 3. As 31 is odd, two sequences less than 256
    // apart differ in every byte; at 256 apart the pattern repeats.
    for (std::size_t i = 0; i < length; ++i)
        p[i] = static_cast<std::uint8_t>(sequence * 31u + i * 7u);
    return p;
}

bool matches(const std::uint8_t* data, std::size_t length, std::uint32_t sequence)
{
    for (std::size_t i = 0; i < length; ++i)
        if (data[i] != static_cast<std::uint8_t>(sequence * 31u + i * 7u))
            return false;
    return true;
}

void store(SendHistory& h, std::uint32_t sequence, std::size_t length)
{
    const auto p = packetFor(sequence, length);
    h.store(p.data(), p.size(), sequence);
}

std::optional<std::size_t> copyOut(const SendHistory& h, std::uint32_t sequence, std::vector<std::uint8_t>& out)
{
    out.assign(70000, 0);
    auto got = h.copyOut(sequence, out.data(), out.size());
    // Shrinks to the packet only on success; after a miss the buffer keeps its 70000 zeros.
    if (got)
        out.resize(*got);
    return got;
}

TEST(SendHistory, SlotTableSize)
{
    struct Row {
        std::uint64_t capacity, slots;
    };
    // One slot per 256 bytes of capacity, rounded up to a power of two and held between 1024 and
    // 1048576: 300000 / 256 = 1171 gives 2048. The division drops its remainder first, so 262145
    // still gives 1024. Capacity 0 has no slots.
    const Row rows[] = {{0, 0},          {1, 1024},           {65536, 1024},         {262143, 1024},
                        {262144, 1024},  {262145, 1024},      {300000, 2048},        {67108864, 262144},
                        {1ull << 28, 1048576}, {1ull << 30, 1048576}};
    for (const auto& r : rows)
        EXPECT_EQ(SendHistory::slotCountFor(r.capacity), r.slots) << r.capacity;
    EXPECT_EQ(SendHistory(65536, 1).slotCount(), 1024u);
}

TEST(SendHistory, CapacityForRecording)
{
    struct Row {
        double bytesPerSecond;
        std::uint64_t capacity, seconds;
    };
    // Capacity is 300 seconds of data plus a tenth: 16000 * 300 * 1.1 = 5280000. The seconds held
    // leave that tenth out again, so the capped row gives 67108864 / 384000 / 1.1 = 158.8, cut to
    // 158. A rate of 0 must give 0 seconds, not a division by zero.
    const Row rows[] = {
        {128000 / 8.0, 5280000, 300},      // Opus 128 kbit/s
        {256000 / 8.0, 10560000, 300},     // AAC 256 kbit/s
        {96000 / 8.0, 3960000, 300},
        {48000 * 2 * 4.0, 67108864, 158},  // PCM stereo: capped at 64 MiB
        {0, 0, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(SendHistory::capacityForRecording(r.bytesPerSecond), r.capacity) << r.bytesPerSecond;
        EXPECT_EQ(SendHistory::secondsHeld(r.capacity, r.bytesPerSecond), r.seconds) << r.bytesPerSecond;
    }
}

TEST(SendHistory, CapacityZeroStoresAndCountsNothing)
{
    SendHistory h(0, 42);
    store(h, 1, 100);
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(h.probe(1));
    EXPECT_FALSE(copyOut(h, 1, out));
    EXPECT_EQ(h.storedCount(), 0u);
    // With no capacity a packet is ignored, which is not the same as refused.
    EXPECT_EQ(h.refusedCount(), 0u);
    EXPECT_EQ(h.capacity(), 0u);
    EXPECT_EQ(h.slotCount(), 0u);
    EXPECT_EQ(h.epoch(), 42u);
}

TEST(SendHistory, RefusesEmptyAndOversizedPackets)
{
    struct Row {
        std::size_t length;
        bool stored;
    };
    // In this ring of 4096 bytes a packet of half its size is still taken, and one byte more is
    // refused.
    const Row rows[] = {{0, false}, {22, true}, {1000, true}, {2048, true}, {2049, false}};
    SendHistory h(4096, 1);
    std::uint32_t seq = 0;
    std::uint64_t refused = 0;
    for (const auto& r : rows) {
        store(h, seq, r.length);
        refused += r.stored ? 0 : 1;
        EXPECT_EQ(h.probe(seq), r.stored) << r.length;
        EXPECT_EQ(h.refusedCount(), refused) << r.length;
        // Moves on after a refusal too, so a probe cannot find a packet stored by an earlier row.
        ++seq;
    }
}

TEST(SendHistory, CopyOutReturnsTheStoredBytes)
{
    SendHistory h(65536, 1);
    store(h, 10, 300);
    std::vector<std::uint8_t> out;
    ASSERT_EQ(copyOut(h, 10, out), 300u);
    EXPECT_EQ(out, packetFor(10, 300));
    EXPECT_EQ(h.newestSeq(), 10u);

    std::uint8_t small[299];
    EXPECT_FALSE(h.copyOut(10, small, sizeof small)); // does not fit
    EXPECT_FALSE(h.copyOut(10, nullptr, 1000));
    EXPECT_FALSE(h.probe(11));
    EXPECT_FALSE(copyOut(h, 11, out));
}

TEST(SendHistory, PacketShorterThanAHeaderIsHeldButNotCopiedOut)
{
    SendHistory h(65536, 1);
    store(h, 3, 10);
    std::vector<std::uint8_t> out;
    // A successful probe does not promise a copy: the two calls differ for this packet.
    EXPECT_TRUE(h.probe(3));
    EXPECT_FALSE(copyOut(h, 3, out));
}

TEST(SendHistory, PadsToTheRingStartInsteadOfWrapping)
{
    struct Row {
        std::size_t lastLength;
        std::uint64_t writePos;
        bool firstStillHeld;
    };
    // After 4000 bytes: 96 more end exactly at the ring end (no padding);
    // 97 are placed at the ring start, the 96 skipped bytes counting.
    const Row rows[] = {{96, 4096, true}, {97, 4096 + 97, false}};
    for (const auto& r : rows) {
        SendHistory h(4096, 1);
        store(h, 0, 2000);
        store(h, 1, 2000);
        store(h, 2, r.lastLength);
        EXPECT_EQ(h.writePos(), r.writePos) << r.lastLength;
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(copyOut(h, 2, out)) << r.lastLength;
        EXPECT_EQ(out, packetFor(2, r.lastLength));
        // Packet 0 starts at position 0 and lives while the write position is at most 4096. With
        // 97 bytes that position is 4193, so what lay below 97 is gone, while packet 1 at 2000
        // remains.
        EXPECT_EQ(h.probe(0), r.firstStillHeld) << r.lastLength;
        EXPECT_TRUE(h.probe(1));
        ASSERT_TRUE(copyOut(h, 1, out));
        EXPECT_EQ(out, packetFor(1, 2000));
    }
}

TEST(SendHistory, SlotReuseMakesTheOlderSequenceUnavailable)
{
    SendHistory h(1 << 20, 1); // capacity / 256 = 4096 slots
    const auto slots = static_cast<std::uint32_t>(h.slotCount());
    ASSERT_EQ(slots, 4096u);
    // 4097 packets of 30 bytes fill only 122910 bytes of the ring, so nothing is overwritten and
    // only the shared slot can make sequence 0 disappear.
    for (std::uint32_t s = 0; s <= slots; ++s)
        store(h, s, 30);
    EXPECT_FALSE(h.probe(0)); // slot 0 now holds sequence `slots`
    EXPECT_TRUE(h.probe(1));
    EXPECT_TRUE(h.probe(slots));
}

TEST(SendHistory, LookupContinuesAcrossTheSequenceWrap)
{
    SendHistory h(65536, 1);
    const std::uint32_t sequences[] = {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u};
    for (auto s : sequences)
        store(h, s, 100);
    std::vector<std::uint8_t> out;
    for (auto s : sequences) {
        ASSERT_TRUE(copyOut(h, s, out)) << s;
        EXPECT_EQ(out, packetFor(s, 100));
    }
    // The newest is the last one stored, not the largest number.
    EXPECT_EQ(h.newestSeq(), 1u);
}

TEST(SendHistory, EpochsAreDrawnAfresh)
{
    // Four equal 32-bit draws in a row would mean the source is broken.
    const auto a = drawHistoryEpoch(), b = drawHistoryEpoch(), c = drawHistoryEpoch(), d = drawHistoryEpoch();
    EXPECT_FALSE(a == b && b == c && c == d);
}

// One writer storing packets as fast as it can into a small ring, two
// readers copying recent ones out: any accepted copy must be exactly the
// packet of that sequence, never a mix of two or one half overwritten.
TEST(SendHistory, ReadersNeverAcceptATornCopy)
{
    SendHistory h(8192, 1); // small ring: packets are overwritten within a few dozen stores
    std::atomic<bool> done{false};
    std::atomic<std::uint32_t> published{0};
    std::atomic<std::uint64_t> accepted[2] = {0, 0};
    std::atomic<std::uint64_t> torn{0};
    constexpr std::uint64_t kWantAccepted = 2000;
    constexpr std::uint32_t kMinStores = 20000;
    constexpr std::uint32_t kMaxStores = 20000000;

    auto reader = [&](int id) {
        std::vector<std::uint8_t> out(4096);
        std::uint32_t n = 0;
        while (!done.load(std::memory_order_acquire)) {
            const std::uint32_t newest = published.load(std::memory_order_acquire);
            // Packets average 646 bytes, so the ring holds about 12 of them; looking back up to 23
            // reaches those being overwritten at that moment. Near the start the subtraction wraps
            // to sequences that were not stored, which simply miss.
            const std::uint32_t s = newest - (n++ % 24);
            if (auto got = h.copyOut(s, out.data(), out.size())) {
                if (!matches(out.data(), *got, s) || *got != 22 + (s % 97) * 13)
                    torn.fetch_add(1);
                accepted[id].fetch_add(1, std::memory_order_relaxed);
            }
            (void)h.probe(s - 5);
        }
    };
    std::thread r0(reader, 0), r1(reader, 1);

    std::uint32_t s = 0;
    for (; s < kMaxStores; ++s) {
        std::vector<std::uint8_t> p = packetFor(s, 22 + (s % 97) * 13); // 22 to 1270 bytes
        h.store(p.data(), p.size(), s);
        // Published after the store, so a reader that sees this number can already find the
        // packet.
        published.store(s, std::memory_order_release);
        // A run without accepted copies would pass the torn check trivially, so the writer goes on
        // until both readers have enough or kMaxStores is reached.
        if (s >= kMinStores && accepted[0].load() >= kWantAccepted && accepted[1].load() >= kWantAccepted)
            break;
        if (s % 64 == 0)
            std::this_thread::yield();
    }
    done.store(true, std::memory_order_release);
    r0.join();
    r1.join();

    EXPECT_EQ(torn.load(), 0u);
    EXPECT_LT(s, kMaxStores) << "readers accepted too few copies to prove anything";
    EXPECT_EQ(h.refusedCount(), 0u);
}

} // namespace
} // namespace sonvale
