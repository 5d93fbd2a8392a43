/*
 * Checks the ring that takes host audio as one float pointer per channel and gives it back
 * interleaved, and the feed that decides which host blocks reach it. The ring tests write known
 * samples and compare what comes out, also after a wrap, an overflow or a fade. The feed tests
 * move a fake clock by hand, because the feed weighs audio time against real time to notice a
 * bounce and to pace its preview.
 */
#include "plugin/engine/HostRing.h"
#include "plugin/engine/HostStreamFeed.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sonvale {
namespace {

// A non-interleaved host block whose samples count up from `first`.
struct Block {
    // Each channel is offset by 0.5, so swapped channels and shifted samples both show up. The
    // pointers refer to this object's own vectors, so a copied Block would still point into the
    // original.
    Block(int channels, int n, float first = 1.0f) : data(channels, std::vector<float>(n))
    {
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                data[c][i] = first + static_cast<float>(i) + 0.5f * static_cast<float>(c);
        for (auto& ch : data)
            pointers.push_back(ch.data());
    }
    const float* const* ptrs() const { return pointers.data(); }
    int channels() const { return static_cast<int>(data.size()); }
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
};

std::vector<float> readAll(HostRing& ring, int maxChannels, int& channels)
{
    // Room for 12 channels, the most that read may return here; the result is then cut to the
    // samples and channels reported.
    std::vector<float> out(static_cast<size_t>(ring.capacity()) * 12);
    const int n = ring.read(out.data(), ring.capacity(), maxChannels, 12, channels);
    out.resize(static_cast<size_t>(n) * std::max(channels, 0));
    return out;
}

TEST(HostRing, CapacityIsAThirdOfASecondAndOneSlotStaysFree)
{
    // The capacity is 0.32 s of audio: 48000 * 0.32 = 15360 and 44100 * 0.32 = 14112.
    EXPECT_EQ(HostRing::capacityForRate(48000), 15360);
    EXPECT_EQ(HostRing::capacityForRate(44100), 14112);
    EXPECT_EQ(HostRing::capacityForRate(0), 0);

    HostRing ring;
    ring.prepare(2, HostRing::capacityForRate(48000));
    Block block(2, 20000);
    EXPECT_EQ(ring.write(block.ptrs(), 2, 2, 20000, false, false), 15359);
    // 20000 - 15359 = 4641 samples did not fit. Taking the count also resets it.
    EXPECT_EQ(ring.takeDropped(), 4641);
    EXPECT_EQ(ring.takeDropped(), 0);

    // The oldest samples are kept; the newest of the block were dropped.
    int channels = 0;
    const auto out = readAll(ring, 12, channels);
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(out.size(), 15359u * 2);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 1.5f);
    EXPECT_EQ(out[2 * 15358], 15359.0f);
}

TEST(HostRing, WrapsAndInterleavesAcrossTheEnd)
{
    HostRing ring;
    ring.prepare(2, 8);
    // Writing and reading 6 samples moves both positions to 6 of 8, so that the next write has to
    // wrap.
    Block first(2, 6, 100.0f);
    ASSERT_EQ(ring.write(first.ptrs(), 2, 2, 6, false, false), 6);
    int channels = 0;
    readAll(ring, 2, channels);
    Block second(2, 5, 1.0f); // positions 6, 7, 0, 1, 2
    ASSERT_EQ(ring.write(second.ptrs(), 2, 2, 5, false, false), 5);
    const auto out = readAll(ring, 2, channels);
    ASSERT_EQ(out.size(), 10u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(out[i * 2], 1.0f + i);
        EXPECT_EQ(out[i * 2 + 1], 1.5f + i);
    }
}

TEST(HostRing, MissingChannelsAndSilentBlocksWriteZeros)
{
    HostRing ring;
    ring.prepare(3, 64);
    Block mono(1, 4);
    ASSERT_EQ(ring.write(mono.ptrs(), 1, 3, 4, false, false), 4);
    // A null block still takes up its 2 samples as silence, so the stream keeps its length in
    // time.
    ASSERT_EQ(ring.write(nullptr, 0, 3, 2, false, false), 2);
    int channels = 0;
    const auto out = readAll(ring, 12, channels);
    ASSERT_EQ(channels, 3);
    const std::vector<float> expected = {1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(out, expected);
}

TEST(HostRing, ReaderReportsTheSmallestChannelCount)
{
    HostRing ring;
    ring.prepare(2, 64);
    Block block(2, 4);
    ring.write(block.ptrs(), 2, 2, 4, false, false);
    std::vector<float> out(64 * 12);
    int channels = -1;
    EXPECT_EQ(ring.read(out.data(), 64, 12, 12, channels), 4);
    EXPECT_EQ(channels, 2);
    // The ring is empty by now, but the channel count is still reported: the limit of 1 wins over
    // the 2 prepared.
    EXPECT_EQ(ring.read(out.data(), 64, 12, 1, channels), 0);
    EXPECT_EQ(channels, 1);
}

TEST(HostRing, UnpreparedOrReleasedRingTakesNothing)
{
    HostRing ring;
    Block block(2, 16);
    EXPECT_EQ(ring.write(block.ptrs(), 2, 2, 16, false, false), 0);
    ring.prepare(2, 64);
    ring.release();
    EXPECT_EQ(ring.write(block.ptrs(), 2, 2, 16, false, false), 0);
    // Samples refused by a released ring are not counted as drops.
    EXPECT_EQ(ring.takeDropped(), 0);
    int channels = 0;
    float out[8];
    EXPECT_EQ(ring.read(out, 4, 2, 2, channels), 0);
}

TEST(HostRing, FadesCoverAtMost64SamplesAtEachEdge)
{
    HostRing ring;
    ring.prepare(1, 1024);
    std::vector<float> ones(200, 1.0f);
    const float* ptr = ones.data();
    ASSERT_EQ(ring.write(&ptr, 1, 1, 200, true, true), 200);
    int channels = 0;
    const auto out = readAll(ring, 1, channels);
    // The gain climbs by 1/65 a sample, from 1/65 to 64/65, and falls the same way at the end:
    // sample 136 gets (200 - 136) / 65.
    EXPECT_FLOAT_EQ(out[0], 1.0f / 65.0f);
    EXPECT_FLOAT_EQ(out[63], 64.0f / 65.0f);
    EXPECT_FLOAT_EQ(out[64], 1.0f);
    EXPECT_FLOAT_EQ(out[135], 1.0f);
    EXPECT_FLOAT_EQ(out[136], 64.0f / 65.0f);
    EXPECT_FLOAT_EQ(out[199], 1.0f / 65.0f);

    // A short burst: both fades span the whole write.
    ASSERT_EQ(ring.write(&ptr, 1, 1, 3, true, true), 3);
    const auto shortOut = readAll(ring, 1, channels);
    // The fades shrink to the 3 samples written, in steps of 1/4, and their gains multiply: 1/4 *
    // 3/4, then 2/4 * 2/4.
    EXPECT_FLOAT_EQ(shortOut[0], 0.25f * 0.75f);
    EXPECT_FLOAT_EQ(shortOut[1], 0.5f * 0.5f);
}

// A clock the test moves by hand.
struct FakeClock {
    int64_t nowUs = 1000000;
    // The returned function holds `this`, so the clock must outlive the feed; the tests declare it
    // first.
    MicrosClock fn() { return [this] { return nowUs; }; }
};

TEST(HostStreamFeed, WritesOnlyWhileStreaming)
{
    FakeClock clock;
    HostStreamFeed feed(clock.fn());
    feed.ring.prepare(2, 15360);
    Block block(2, 480);
    HostStreamFeed::Context context{48000, false, false};
    feed.feed(block.ptrs(), 2, 2, 480, context);
    EXPECT_EQ(feed.ring.readyToRead(), 0);
    context.streaming = true;
    // 480 samples last 10 ms at 48 kHz, so the clock keeps pace with the audio as in live
    // playback.
    clock.nowUs += 10000;
    feed.feed(block.ptrs(), 2, 2, 480, context);
    EXPECT_EQ(feed.ring.readyToRead(), 480);
    feed.feed(nullptr, 2, 2, 480, context); // bypassed: silence
    EXPECT_EQ(feed.ring.readyToRead(), 960);
}

TEST(HostStreamFeed, BounceWithoutPreviewPausesWithoutCountingDrops)
{
    FakeClock clock;
    HostStreamFeed feed(clock.fn());
    feed.ring.prepare(2, 15360);
    Block block(2, 512);
    const HostStreamFeed::Context offline{48000, true, true};
    for (int i = 0; i < 100; ++i)
        feed.feed(block.ptrs(), 2, 2, 512, offline);
    EXPECT_TRUE(feed.detector.detected());
    EXPECT_EQ(feed.ring.readyToRead(), 0);
    // The 100 blocks hold 51200 samples and the ring fewer than 15360, so zero drops shows that
    // they were held back before the ring.
    EXPECT_EQ(feed.ring.takeDropped(), 0);
}

TEST(HostStreamFeed, PreviewPassesPacedBurstsWithFrozenClock)
{
    FakeClock clock;
    HostStreamFeed feed(clock.fn());
    feed.bouncePreview = true;
    // Large enough for all 40 blocks (20480 samples), so the pacing and not the ring size sets the
    // limit.
    feed.ring.prepare(1, 15360 * 4);
    std::vector<float> ones(512, 1.0f);
    const float* ptr = ones.data();
    const HostStreamFeed::Context offline{48000, true, true};

    auto runBlocks = [&](int count) {
        for (int i = 0; i < count; ++i)
            feed.feed(&ptr, 1, 1, 512, offline);
    };
    // No time passes: one burst of 15 blocks (7680 samples = 0.16 s), then nothing.
    runBlocks(40);
    ASSERT_EQ(feed.ring.readyToRead(), 15 * 512);
    int channels = 0;
    std::vector<float> out(15 * 512);
    ASSERT_EQ(feed.ring.read(out.data(), 15 * 512, 1, 1, channels), 15 * 512);
    EXPECT_FLOAT_EQ(out[0], 1.0f / 65.0f);        // the burst fades in
    EXPECT_FLOAT_EQ(out[512], 1.0f);              // second block untouched
    EXPECT_FLOAT_EQ(out[15 * 512 - 1], 1.0f / 65.0f); // and fades out

    // Less than 0.16 s of real time: the bucket is not full, nothing passes.
    clock.nowUs += 150000;
    // 150 ms refills 7200 of the 7680 samples, and a burst starts only from a full bucket.
    runBlocks(10);
    EXPECT_EQ(feed.ring.readyToRead(), 0);
    // The rest of the 0.16 s refills it: the next burst starts.
    clock.nowUs += 10000;
    runBlocks(40);
    EXPECT_EQ(feed.ring.readyToRead(), 15 * 512);
    // Blocks held back by the pacing do not count as drops.
    EXPECT_EQ(feed.ring.takeDropped(), 0);
}

} // namespace
} // namespace sonvale
