/*
 * Encodes a different tone on each channel, decodes the packets again and checks that each tone
 * returns on its own channel. One or two channels travel as a raw Opus packet. With more, the
 * packet starts with a stream count, followed for each stream by a two-byte length and an Opus
 * packet; the streams are stereo pairs, with a final mono stream for an odd count. Other tests
 * feed damaged or random packets and wrong buffer shapes, which the decoder has to answer with
 * zero frames and without writing past the output.
 */
#include "core/media/OpusCodec.h"

#include "tests/core/media/ToneTestUtil.h"

#include <gtest/gtest.h>
#include <opus/opus.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace sonvale {
namespace {

constexpr int kRate = 48000;
// 960 samples per channel are 20 ms at 48 kHz.
constexpr int kFrame = 960;

// Neighbouring tones are 250 Hz apart while the checks allow 15 Hz, so one channel's tone cannot
// pass for another's.
std::vector<double> toneSet(int channels)
{
    std::vector<double> f;
    for (int c = 0; c < channels; ++c)
        f.push_back(300.0 + 250.0 * c); // 300 Hz to 3050 Hz, far apart
    return f;
}

// Splits a multistream packet into its stream packets (empty on a bad layout).
std::vector<std::vector<std::uint8_t>> splitStreams(const Packet& p)
{
    // The packet must not be empty, because its first byte is read as the stream count without a
    // check.
    std::vector<std::vector<std::uint8_t>> out;
    std::size_t pos = 1;
    for (int k = 0; k < p[0]; ++k) {
        if (pos + 2 > p.size())
            return {};
        // The length has its high byte first: 01 2C means 300 bytes.
        const std::size_t len = (std::size_t{p[pos]} << 8) | p[pos + 1];
        pos += 2;
        if (pos + len > p.size())
            return {};
        out.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(pos), p.begin() + static_cast<std::ptrdiff_t>(pos + len));
        pos += len;
    }
    // Bytes left over after the last stream also count as a bad layout.
    if (pos != p.size())
        return {};
    return out;
}

std::vector<Packet> encodeTones(IEncoder& encoder, const std::vector<double>& tones, int frames)
{
    std::vector<Packet> packets;
    PacketList list;
    const int channels = static_cast<int>(tones.size());
    for (int f = 0; f < frames; ++f) {
        // The start position advances by one frame each time, so the tones run on without a jump
        // in phase between packets.
        const auto in = test::interleavedTones(tones, kRate, kFrame, static_cast<std::size_t>(f) * kFrame);
        encoder.encodeInto(in.data(), kFrame, channels, list);
        // The same list is passed in each round and must hold exactly one packet afterwards, so
        // encodeInto has to replace the old content and not append to it.
        EXPECT_EQ(list.size(), 1u);
        packets.push_back(list[0]);
    }
    return packets;
}

class OpusRoundTrip : public testing::TestWithParam<int> {};

// Each channel carries its own tone: a codec that mixed, dropped or swapped
// channels, or a layout off by a byte, would not give every tone back.
TEST_P(OpusRoundTrip, EachChannelKeepsItsOwnTone)
{
    const int channels = GetParam();
    const auto tones = toneSet(channels);
    // Rounds up so that an odd last channel gets its own stream: 3 channels need 2 streams, 12
    // need 6.
    const int streams = (channels + 1) / 2;
    auto encoder = makeOpusEncoder(kRate, channels, 96000 * streams, kFrame);
    auto decoder = makeOpusDecoder(kRate, channels, kFrame);
    const auto packets = encodeTones(*encoder, tones, 50);

    std::vector<float> decoded;
    std::vector<float> out(static_cast<std::size_t>(kFrame * channels));
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (channels <= 2) {
            EXPECT_EQ(opus_packet_get_nb_channels(p.data()), channels); // a raw Opus packet
        } else {
            ASSERT_EQ(p[0], streams);
            const auto parts = splitStreams(p);
            ASSERT_EQ(parts.size(), static_cast<std::size_t>(streams)) << "layout does not parse";
            for (int k = 0; k < streams; ++k)
                EXPECT_EQ(opus_packet_get_nb_channels(parts[static_cast<std::size_t>(k)].data()),
                          (k == streams - 1 && channels % 2) ? 1 : 2);
        }
        ASSERT_EQ(decoder->decode(p.data(), p.size(), out.data(), kFrame, channels), kFrame);
        // The remaining 25 frames give 24000 samples per channel, half a second of tone to
        // measure.
        if (i >= 25) // past the codec's start-up
            decoded.insert(decoded.end(), out.begin(), out.end());
    }
    for (int c = 0; c < channels; ++c)
        EXPECT_NEAR(test::dominantFrequency(decoded, static_cast<std::size_t>(channels), static_cast<std::size_t>(c), kRate),
                    tones[static_cast<std::size_t>(c)], 15.0)
            << "channel " << c;
}

// 1 and 2 use raw packets, 3 has a mono stream at the end, and 12 is stereo pairs only.
INSTANTIATE_TEST_SUITE_P(Channels, OpusRoundTrip, testing::Values(1, 2, 3, 12));

// The last stream of an odd layout is mono and carries the last channel:
// checked with plain libopus so that an encoder and decoder sharing the same
// mistake cannot pass.
TEST(OpusCodec, ThreeChannelsAreAStereoAndAMonoStream)
{
    const auto tones = toneSet(3);
    auto encoder = makeOpusEncoder(kRate, 3, 192000, kFrame);
    const auto packets = encodeTones(*encoder, tones, 40);
    int error = 0;
    ::OpusDecoder* mono = opus_decoder_create(kRate, 1, &error);
    ::OpusDecoder* stereo = opus_decoder_create(kRate, 2, &error);
    // The buffer is sized for a stereo frame; the mono decoder fills only its first half.
    std::vector<float> monoOut, stereoOut, buffer(kFrame * 2);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // The stereo pair comes first and the mono stream last. Each goes to its own decoder
        // because Opus decoders keep state from packet to packet.
        const auto parts = splitStreams(packets[i]);
        ASSERT_EQ(parts.size(), 2u);
        ASSERT_EQ(opus_decode_float(stereo, parts[0].data(), static_cast<opus_int32>(parts[0].size()), buffer.data(), kFrame, 0), kFrame);
        if (i >= 20)
            stereoOut.insert(stereoOut.end(), buffer.begin(), buffer.begin() + kFrame * 2);
        ASSERT_EQ(opus_decode_float(mono, parts[1].data(), static_cast<opus_int32>(parts[1].size()), buffer.data(), kFrame, 0), kFrame);
        if (i >= 20)
            monoOut.insert(monoOut.end(), buffer.begin(), buffer.begin() + kFrame);
    }
    opus_decoder_destroy(mono);
    opus_decoder_destroy(stereo);
    EXPECT_NEAR(test::dominantFrequency(stereoOut, 2, 0, kRate), tones[0], 15.0);
    EXPECT_NEAR(test::dominantFrequency(stereoOut, 2, 1, kRate), tones[1], 15.0);
    EXPECT_NEAR(test::dominantFrequency(monoOut, 1, 0, kRate), tones[2], 15.0);
}

TEST(OpusCodec, BitrateIsSplitOverTheStreams)
{
    OpusEncoder_ encoder(kRate, 6, 256000, kFrame);
    EXPECT_EQ(encoder.streamCount(), 3);
    // Each stream gets the whole-number share, so the reported total can be slightly below the
    // request: 256000 / 3 is 85333, and three times that is 255999.
    EXPECT_EQ(encoder.targetBitrateBps(), 3 * (256000 / 3));
    encoder.setBitrate(96000);
    EXPECT_EQ(encoder.targetBitrateBps(), 96000);

    OpusEncoder_ stereo(kRate, 2, 128000, kFrame);
    EXPECT_EQ(stereo.streamCount(), 1);
    EXPECT_EQ(stereo.targetBitrateBps(), 128000);
}

TEST(OpusCodec, ErrorsNameTheCallAndTheLibraryText)
{
    const std::string badArg = std::string(": ") + opus_strerror(OPUS_BAD_ARG);
    // Returns the text of a runtime_error. Any other exception type passes through and fails the
    // test.
    auto message = [](auto&& make) -> std::string {
        try {
            make();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "no error";
    };
    // Opus does not support 44100 Hz, so creation itself fails with a bad-argument error.
    EXPECT_EQ(message([] { (void)makeOpusEncoder(44100, 2, 128000, 960); }), "opus_encoder_create" + badArg);
    EXPECT_EQ(message([] { (void)makeOpusDecoder(44100, 2, 960); }), "opus_decoder_create" + badArg);
    EXPECT_EQ(message([] { (void)makeOpusEncoderVoip(44100, 24000, 960); }), "opus_encoder_create (voip)" + badArg);
    // Creating this encoder succeeds and the error comes from the encode call. The shortest Opus
    // frame at 48 kHz is 120 samples, so 100 is refused.
    EXPECT_EQ(message([] {
                  auto e = makeOpusEncoder(kRate, 2, 128000, 100); // not a valid Opus frame size
                  std::vector<float> in(200, 0.0f);
                  (void)e->encode(in.data(), 100, 2);
              }),
              "opus_encode_float" + badArg);
}

TEST(OpusCodec, WrongInputShapeIsRefusedNotRead)
{
    auto encoder = makeOpusEncoder(kRate, 3, 128000, kFrame);
    std::vector<float> in(kFrame * 3, 0.0f);
    EXPECT_THROW(encoder->encode(in.data(), kFrame - 1, 3), std::invalid_argument);
    EXPECT_THROW(encoder->encode(in.data(), kFrame, 2), std::invalid_argument);
    // The two refused calls leave the encoder usable.
    EXPECT_EQ(encoder->encode(in.data(), kFrame, 3).size(), 1u);
}

TEST(OpusCodec, MalformedMultistreamPacketsDecodeToNothing)
{
    const auto tones = toneSet(3);
    auto encoder = makeOpusEncoder(kRate, 3, 128000, kFrame);
    const Packet good = encodeTones(*encoder, tones, 1)[0];
    auto decoder = makeOpusDecoder(kRate, 3, kFrame);
    std::vector<float> out(kFrame * 3);

    // Every truncation, down to the stream-count byte alone.
    for (std::size_t len = 1; len < good.size(); ++len)
        EXPECT_EQ(decoder->decode(good.data(), len, out.data(), kFrame, 3), 0) << len;

    Packet wrongCount = good;
    // Three channels need two streams, so a count of 3 contradicts the decoder's layout.
    wrongCount[0] = 3;
    EXPECT_EQ(decoder->decode(wrongCount.data(), wrongCount.size(), out.data(), kFrame, 3), 0);

    Packet longLength = good; // first stream claims more bytes than exist
    // Both length bytes at 0xFF claim 65535 bytes for the first stream.
    longLength[1] = 0xFF;
    longLength[2] = 0xFF;
    EXPECT_EQ(decoder->decode(longLength.data(), longLength.size(), out.data(), kFrame, 3), 0);

    // The intact packet still decodes after the failures above, so a refused packet does not spoil
    // the decoder. The calls that follow each change one argument of this working call.
    EXPECT_EQ(decoder->decode(good.data(), good.size(), out.data(), kFrame, 3), kFrame);
    EXPECT_EQ(decoder->decode(good.data(), good.size(), out.data(), kFrame, 2), 0); // wrong channel count
    EXPECT_EQ(decoder->decode(good.data(), good.size(), nullptr, kFrame, 3), 0);
    EXPECT_EQ(decoder->decode(good.data(), 0, out.data(), kFrame, 3), 0);
    EXPECT_EQ(decoder->decode(nullptr, good.size(), out.data(), kFrame, 3), 0);
    EXPECT_EQ(decoder->decode(good.data(), good.size(), out.data(), 0, 3), 0);
    // A packet longer than the output can take fails instead of overflowing it.
    EXPECT_EQ(decoder->decode(good.data(), good.size(), out.data(), kFrame / 2, 3), 0);
}

TEST(OpusCodec, RandomBytesNeverOverrunTheOutput)
{
    std::mt19937 rng(99);
    for (int channels : {1, 2, 3, 12}) {
        auto decoder = makeOpusDecoder(kRate, channels, kFrame);
        constexpr float kCanary = 12345.0f;
        // The 64 extra values after the frame act as a guard zone: if one of them changes, the
        // decoder wrote too far.
        std::vector<float> out(static_cast<std::size_t>(kFrame * channels) + 64, kCanary);
        std::vector<std::uint8_t> data;
        for (int i = 0; i < 400; ++i) {
            data.resize(1 + rng() % 3000);
            for (auto& b : data)
                b = static_cast<std::uint8_t>(rng());
            // Half of the multistream packets get the right stream count. Otherwise nearly all of
            // them would be refused at the first byte and the length handling would hardly be
            // reached.
            if (channels > 2 && i % 2 == 0)
                data[0] = static_cast<std::uint8_t>((channels + 1) / 2);
            const int got = decoder->decode(data.data(), data.size(), out.data(), kFrame, channels);
            EXPECT_GE(got, 0);
            EXPECT_LE(got, kFrame);
        }
        for (std::size_t i = static_cast<std::size_t>(kFrame * channels); i < out.size(); ++i)
            ASSERT_EQ(out[i], kCanary);
    }
}

TEST(OpusCodec, ConcealmentAndReset)
{
    // Two channels cover the single raw stream and three the multistream form.
    for (int channels : {2, 3}) {
        auto encoder = makeOpusEncoder(kRate, channels, 128000, kFrame);
        auto decoder = makeOpusDecoder(kRate, channels, kFrame);
        const auto packets = encodeTones(*encoder, toneSet(channels), 3);
        std::vector<float> out(static_cast<std::size_t>(kFrame * channels));
        ASSERT_EQ(decoder->decode(packets[0].data(), packets[0].size(), out.data(), kFrame, channels), kFrame);
        EXPECT_EQ(decoder->decodePLC(out.data(), kFrame, channels), kFrame);
        EXPECT_EQ(decoder->decodePLC(out.data(), kFrame * 4, channels), kFrame); // capped at max frames
        // As with decode, a wrong channel count produces no frames.
        EXPECT_EQ(decoder->decodePLC(out.data(), kFrame, channels + 1), 0);
        decoder->reset();
        encoder->reset();
        // Packet 1 was encoded before the resets. A freshly reset decoder must still accept it, as
        // happens when joining a running stream.
        EXPECT_EQ(decoder->decode(packets[1].data(), packets[1].size(), out.data(), kFrame, channels), kFrame);
    }
}

TEST(OpusCodec, VoipEncoderTakesOnlyMono)
{
    auto encoder = makeOpusEncoderVoip(16000, 24000, 320);
    // 640 samples are enough for both calls below, as 320 mono frames or 160 stereo frames take
    // 320 values each.
    std::vector<float> in = test::interleavedTones({400.0}, 16000, 640);
    const auto mono = encoder->encode(in.data(), 320, 1);
    ASSERT_EQ(mono.size(), 1u);
    EXPECT_GT(mono[0].size(), 0u);
    EXPECT_LE(mono[0].size(), 4000u);
    // This encoder answers a wrong channel count with an empty result, whereas the one from
    // makeOpusEncoder throws.
    EXPECT_TRUE(encoder->encode(in.data(), 160, 2).empty());
    // The voip encoder reports 0 here even though it was created with 24000.
    EXPECT_EQ(encoder->targetBitrateBps(), 0);
}

} // namespace
} // namespace sonvale
