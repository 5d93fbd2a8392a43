// The per-listener cap of the audio fan-out: the cap table from declared and
// measured rates, and pause/resume at the cap and half the cap against a
// socket whose queue the test sets.
#include "core/media/AudioFrame.h"
#include "core/lan/Backpressure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sonvale::server {
namespace {

std::vector<std::uint8_t> pcmFrame(int channels, int rate, std::uint32_t payload, std::uint16_t bits = 32)
{
    std::vector<std::uint8_t> frame(kFrameHeaderBytes + payload);
    FrameHeader h;
    h.version = 1;
    h.codec = 0;
    h.channels = static_cast<std::uint8_t>(channels);
    h.bitsPerSample = bits;
    h.sampleRate = rate;
    h.payloadLength = payload;
    writeFrameHeader(h, frame.data());
    return frame;
}

TEST(BackpressureCap, DeclaredRateTable)
{
    struct Case {
        int channels, rate;
        std::uint32_t payload;
        std::uint16_t bits;
        std::uint64_t cap;
    } cases[] = {
        {2, 48000, 7680, 32, 385100},     // (7680 + 22) bytes, 50 per second
        {12, 192000, 61440, 32, 8388608}, // above 8 MiB/s: held at the ceiling
        {1, 8000, 320, 16, 262144},       // below the floor
        {2, 96000, 7680, 24, 577650},     // 3-byte samples: (7680 + 22) x 75
    };
    for (const auto& c : cases) {
        BackpressureCap cap;
        const auto frame = pcmFrame(c.channels, c.rate, c.payload, c.bits);
        cap.observeFrame(frame.data(), frame.size(), 1000);
        EXPECT_EQ(cap.cap(), c.cap) << c.channels << "x" << c.rate;
    }
    // A frame that is not PCM declares nothing.
    auto opus = pcmFrame(2, 48000, 320);
    opus[2] = 1;
    EXPECT_EQ(BackpressureCap::declaredRateOf(opus.data(), opus.size()), 0.0);
}

TEST(BackpressureCap, OpusFollowsTheMeasuredRateOnly)
{
    BackpressureCap cap;
    std::vector<std::uint8_t> frame(kFrameHeaderBytes + 320, 0);
    frame[0] = 1;
    frame[2] = 1; // Opus: declares nothing
    std::int64_t now = 1000000000;
    // 50 frames a second of 342 bytes: far below the floor.
    for (int i = 0; i < 20; ++i, now += 20000000)
        cap.observeFrame(frame.data(), frame.size(), now);
    EXPECT_EQ(cap.declaredRate(), 0.0);
    EXPECT_GT(cap.measuredRate(), 0.0);
    EXPECT_EQ(cap.cap(), kMinCapBytes);

    // 1 MB frames every 100 ms: about 10 MB/s, capped at 8 MiB.
    BackpressureCap fast;
    now = 1000000000;
    for (int i = 0; i < 10; ++i, now += 100000000)
        fast.observeFrame(frame.data(), 1000000, now);
    EXPECT_EQ(fast.cap(), kMaxCapBytes);

    // No window closed yet after a reset: the floor.
    fast.reset();
    EXPECT_EQ(fast.cap(), kMinCapBytes);
}

struct FakeSocket {
    bool open = true;
    std::size_t queued = 0;
    bool failSend = false;
    std::vector<std::size_t> sent;

    bool isOpen() const { return open; }
    std::size_t bufferedAmount() const { return queued; }
    bool send(const std::byte*, std::size_t n)
    {
        if (failSend)
            throw std::runtime_error("not open");
        sent.push_back(n);
        return true;
    }
};

TEST(Fanout, PausesAboveTheCapAndResumesAtHalf)
{
    constexpr std::uint64_t cap = 400000;
    auto slow = std::make_shared<FakeSocket>();
    auto fast = std::make_shared<FakeSocket>();
    auto closed = std::make_shared<FakeSocket>();
    closed->open = false;
    std::vector<FanoutEntry<FakeSocket>> entries = {{slow, std::make_shared<SendDrops>()},
                                                   {fast, std::make_shared<SendDrops>()},
                                                   {closed, std::make_shared<SendDrops>()}};
    DropTotals totals;
    const std::uint8_t frame[100] = {};
    auto offer = [&](std::size_t slowQueued) {
        slow->queued = slowQueued;
        fanOut(entries, frame, sizeof frame, cap, totals);
    };

    struct Step {
        std::size_t queued;
        bool sent;
        bool paused;
        std::uint64_t runs;
    } steps[] = {
        {cap, true, false, 0},          // exactly at the cap: still sent
        {cap + 1, false, true, 1},      // one byte more: paused, dropped
        {cap / 2 + 1, false, true, 1},  // still above half
        {cap / 2, true, false, 1},      // at half: resumed and sent
        {cap + 1, false, true, 2},      // a second run
        {0, true, false, 2},
    };
    std::size_t sentBefore = 0;
    std::uint64_t dropped = 0;
    for (const auto& s : steps) {
        offer(s.queued);
        EXPECT_EQ(slow->sent.size() - sentBefore, s.sent ? 1u : 0u) << s.queued;
        sentBefore = slow->sent.size();
        dropped += s.sent ? 0 : 1;
        EXPECT_EQ(entries[0].drops->paused, s.paused) << s.queued;
        EXPECT_EQ(entries[0].drops->runs.load(), s.runs) << s.queued;
        EXPECT_EQ(entries[0].drops->droppedFrames.load(), dropped);
    }
    EXPECT_EQ(entries[0].drops->droppedBytes.load(), dropped * sizeof frame);
    EXPECT_EQ(totals.frames.load(), dropped);
    EXPECT_EQ(fast->sent.size(), std::size(steps)); // the others get every frame
    EXPECT_TRUE(closed->sent.empty());
    EXPECT_EQ(entries[2].drops->droppedFrames.load(), 0u);
}

TEST(Fanout, SendFailureCountsNeitherSentNorDropped)
{
    auto failing = std::make_shared<FakeSocket>();
    failing->failSend = true;
    auto ok = std::make_shared<FakeSocket>();
    std::vector<FanoutEntry<FakeSocket>> entries = {{failing, std::make_shared<SendDrops>()},
                                                   {ok, std::make_shared<SendDrops>()}};
    DropTotals totals;
    const std::uint8_t frame[30] = {};
    fanOut(entries, frame, sizeof frame, kMinCapBytes, totals);
    EXPECT_EQ(entries[0].drops->droppedFrames.load(), 0u);
    EXPECT_EQ(totals.frames.load(), 0u);
    EXPECT_EQ(ok->sent.size(), 1u);
}

// A socket that takes shared buffers, as the WebSocket layer's does.
struct SharedBufferSocket {
    bool open = true;
    std::size_t queued = 0;
    std::vector<SharedFrame::Buffer> sent;

    bool isOpen() const { return open; }
    std::size_t bufferedAmount() const { return queued; }
    bool send(SharedFrame::Buffer buffer)
    {
        sent.push_back(std::move(buffer));
        return true;
    }
};

TEST(Fanout, EveryListenerQueuesTheSameCopyOfTheFrame)
{
    std::vector<FanoutEntry<SharedBufferSocket>> entries;
    for (int i = 0; i < 3; ++i)
        entries.push_back({std::make_shared<SharedBufferSocket>(), std::make_shared<SendDrops>()});
    entries[1].ws->queued = kMinCapBytes + 1; // paused: gets nothing
    DropTotals totals;
    std::uint8_t frame[64];
    for (std::size_t i = 0; i < sizeof frame; ++i)
        frame[i] = static_cast<std::uint8_t>(i * 7);
    fanOut(entries, frame, sizeof frame, kMinCapBytes, totals);
    frame[0] = 0xFF; // the caller's buffer is free again once fanOut returns

    ASSERT_EQ(entries[0].ws->sent.size(), 1u);
    ASSERT_EQ(entries[2].ws->sent.size(), 1u);
    EXPECT_TRUE(entries[1].ws->sent.empty());
    const auto buffer = entries[0].ws->sent[0]; // a copy: the vector grows below
    EXPECT_EQ(buffer.get(), entries[2].ws->sent[0].get());
    ASSERT_EQ(buffer->size(), sizeof frame);
    EXPECT_EQ((*buffer)[0], std::byte{0});
    EXPECT_EQ((*buffer)[63], static_cast<std::byte>(63 * 7 & 0xFF));

    // The next frame is a buffer of its own.
    fanOut(entries, frame, sizeof frame, kMinCapBytes, totals);
    ASSERT_EQ(entries[0].ws->sent.size(), 2u);
    EXPECT_NE(entries[0].ws->sent[1].get(), buffer.get());
    EXPECT_EQ((*entries[0].ws->sent[1])[0], std::byte{0xFF});
}

} // namespace
} // namespace sonvale::server
