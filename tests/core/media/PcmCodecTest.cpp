/*
 * Checks the PCM codec's byte layout and limits: samples go out big-endian, as raw float bits or
 * as scaled integers, and a payload above 61440 bytes is cut into several packets. The encoder
 * tests compare packets with bytes written out by hand or rebuilt by shifts, and two of them
 * decode the result again. The decoder test prefills its output with a marker value, so a sample
 * written past the returned count shows up.
 */
#include "core/media/PcmCodec.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace sonvale {
namespace {

// Shifts the copied bit pattern instead of reading bytes from memory, so the expectation is the
// same on a host of either byte order: 1.0f has the bits 0x3F800000 and gives 3F 80 00 00.
std::vector<std::uint8_t> bigEndianBits(float x)
{
    std::uint32_t b;
    std::memcpy(&b, &x, 4);
    return {static_cast<std::uint8_t>(b >> 24), static_cast<std::uint8_t>(b >> 16), static_cast<std::uint8_t>(b >> 8),
            static_cast<std::uint8_t>(b)};
}

TEST(PcmCodec, FloatRoundTripIsByteExact)
{
    std::mt19937 rng(7);
    // The range goes past full scale, so the byte comparison also shows that the float format does
    // not clamp.
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> in(960 * 2);
    for (auto& x : in)
        x = dist(rng);
    in[0] = std::numeric_limits<float>::denorm_min();
    // Equal to 0.0f by value; only the byte comparisons below notice a lost sign bit.
    in[1] = -0.0f;
    in[2] = 1.0f;

    auto encoder = makePcmEncoder();
    const PacketList packets = encoder->encode(in.data(), 960, 2);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 7680u);
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(std::vector<std::uint8_t>(packets[0].begin() + 4 * i, packets[0].begin() + 4 * i + 4),
                  bigEndianBits(in[i]))
            << i;

    PcmDecoder decoder;
    std::vector<float> out(in.size());
    ASSERT_EQ(decoder.decode(packets[0].data(), packets[0].size(), out.data(), 960, 2), 960);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), in.size() * sizeof(float)), 0);
}

TEST(PcmCodec, NonFiniteSamplesTravelAsZero)
{
    const float in[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(), 0.25f};
    PcmEncoder encoder;
    const auto packets = encoder.encode(in, 2, 2);
    ASSERT_EQ(packets.size(), 1u);
    // 0.25f is 0x3E800000; the NaN and both infinities become four zero bytes each and leave their
    // neighbour alone.
    const std::vector<std::uint8_t> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x80, 0, 0};
    EXPECT_EQ(packets[0], expected);
}

TEST(PcmCodec, LargeFramesAreCutBetweenWholeFrames)
{
    struct Row {
        int frames, channels;
        std::vector<std::size_t> sizes;
    };
    // Sizes follow from frames * channels * 4 bytes: 1281 frames of 12 channels make 61488 bytes,
    // so one frame of 48 is left over. No frames or no channels still give one packet, an empty
    // one.
    const Row rows[] = {
        {960, 2, {7680}},
        {1280, 12, {61440}},                 // exactly the limit: one packet
        {1281, 12, {61440, 48}},
        {3840, 12, {61440, 61440, 61440}},   // 184320 bytes
        {20000, 1, {61440, 18560}},
        {4000, 5, {61440, 18560}},           // 3072 frames of 20 bytes, then 928
        {0, 2, {0}},
        {960, 0, {0}},
    };
    PcmEncoder encoder;
    PacketList packets{Packet(3, 1), Packet(2, 2), Packet(9, 9), Packet(1, 1)}; // reused and replaced
    for (const auto& r : rows) {
        // Counting at least one channel gives the row with 0 channels a real buffer, so its empty
        // packet is due to the channel count alone.
        std::vector<float> in(static_cast<std::size_t>(r.frames) * static_cast<std::size_t>(std::max(r.channels, 1)));
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<float>(i % 1000) / 1000.0f;
        encoder.encodeInto(in.data(), r.frames, r.channels, packets);
        std::vector<std::size_t> sizes;
        for (const auto& p : packets)
            sizes.push_back(p.size());
        EXPECT_EQ(sizes, r.sizes) << r.frames << "x" << r.channels;
        // The cut loses and reorders nothing.
        std::vector<std::uint8_t> joined;
        for (const auto& p : packets)
            joined.insert(joined.end(), p.begin(), p.end());
        ASSERT_EQ(joined.size(), r.channels > 0 ? in.size() * 4 : 0u);
        for (std::size_t i = 0; i < joined.size() / 4; i += 997)
            EXPECT_EQ(std::vector<std::uint8_t>(joined.begin() + 4 * i, joined.begin() + 4 * i + 4), bigEndianBits(in[i]));
    }
}

TEST(PcmCodec, IntegerFormats)
{
    struct Row {
        PcmFormat format;
        float sample;
        std::vector<std::uint8_t> bytes;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Scaling is by the largest positive integer and drops the fraction toward zero: 0.5 *
    // 2147483647 = 1073741823.5 gives 0x3FFFFFFF, and -0.5 in int24 is -4194303.5 and gives
    // 0xC00001. Beyond ±1 a finite sample is clamped, but an infinity becomes 0.
    const Row rows[] = {
        // +1.0 must not overflow: computed in double it is exactly 2^31 − 1.
        {PcmFormat::int32, 1.0f, {0x7F, 0xFF, 0xFF, 0xFF}},
        {PcmFormat::int32, 2.0f, {0x7F, 0xFF, 0xFF, 0xFF}},
        {PcmFormat::int32, -1.0f, {0x80, 0x00, 0x00, 0x01}},
        {PcmFormat::int32, 0.5f, {0x3F, 0xFF, 0xFF, 0xFF}},
        {PcmFormat::int32, nan, {0, 0, 0, 0}},
        {PcmFormat::int24, 1.0f, {0x7F, 0xFF, 0xFF}},
        {PcmFormat::int24, -1.5f, {0x80, 0x00, 0x01}},
        {PcmFormat::int24, -0.5f, {0xC0, 0x00, 0x01}},
        {PcmFormat::int16, 1.0f, {0x7F, 0xFF}},
        {PcmFormat::int16, -1.0f, {0x80, 0x01}},
        {PcmFormat::int16, std::numeric_limits<float>::infinity(), {0, 0}},
    };
    for (const auto& r : rows) {
        PcmEncoder encoder(r.format);
        const auto packets = encoder.encode(&r.sample, 1, 1);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], r.bytes) << static_cast<int>(r.format) << " " << r.sample;

        PcmDecoder decoder(r.format);
        float back = 99;
        ASSERT_EQ(decoder.decode(packets[0].data(), packets[0].size(), &back, 1, 1), 1);
        const float expected = std::isfinite(r.sample) ? std::clamp(r.sample, -1.0f, 1.0f) : 0.0f;
        EXPECT_NEAR(back, expected, 1e-4) << static_cast<int>(r.format) << " " << r.sample;
    }
}

TEST(PcmCodec, DecoderStopsAtWholeFramesAndAtTheOutputSize)
{
    PcmDecoder decoder;
    const std::vector<std::uint8_t> data(4 * 7 + 3, 0); // 7 samples and 3 stray bytes
    std::vector<float> out(100, 5.0f);
    EXPECT_EQ(decoder.decode(data.data(), data.size(), out.data(), 10, 2), 3); // 6 of the 7 samples
    EXPECT_EQ(out[5], 0.0f);
    EXPECT_EQ(out[6], 5.0f); // the odd sample is not written
    // Now the room for 2 frames is the limit, not the 3 whole frames in the data.
    EXPECT_EQ(decoder.decode(data.data(), data.size(), out.data(), 2, 2), 2);
    EXPECT_EQ(decoder.decode(data.data(), 3, out.data(), 10, 1), 0);
    EXPECT_EQ(decoder.decode(nullptr, 8, out.data(), 10, 1), 0);
    EXPECT_EQ(decoder.decode(data.data(), data.size(), nullptr, 10, 1), 0);
    EXPECT_EQ(decoder.decode(data.data(), data.size(), out.data(), 10, 0), 0);

    std::fill(out.begin(), out.end(), 5.0f);
    // 4 frames of 2 channels are 8 samples of silence, so index 7 is the last one written.
    EXPECT_EQ(decoder.decodePLC(out.data(), 4, 2), 4);
    EXPECT_EQ(out[7], 0.0f);
    EXPECT_EQ(out[8], 5.0f);
}

TEST(PcmCodec, EncoderHasNoBitrate)
{
    auto encoder = makePcmEncoder();
    encoder->setBitrate(128000);
    encoder->reset();
    EXPECT_EQ(encoder->targetBitrateBps(), 0);
}

} // namespace
} // namespace sonvale
