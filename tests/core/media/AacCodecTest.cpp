/*
 * Synthetic tones, one pitch per channel, go through the AAC encoder, and the packets are decoded
 * both by libavcodec directly and by the project's own decoder; the strongest frequency of each
 * channel must survive. Input comes in blocks of 960 samples per channel while an AAC-LC frame
 * holds 1024, so many expected counts follow from that mismatch. The two factories fail
 * differently: the encoder's throws and logs, the decoder's logs and returns an object that yields
 * zero samples.
 */
#include "core/media/AacCodec.h"

#include "platform/Log.h"
#include "tests/core/media/ToneTestUtil.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <stdexcept>
#include <vector>

namespace sonvale {
namespace {

// 960 samples at 48000 Hz are 20 ms, the length of one encode call.
constexpr int kRate = 48000;
constexpr int kFrame = 960;

class AacCodec : public testing::Test {
protected:
    // The level is global to libavutil, so it also holds for suites that run later in the same
    // process.
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); } // random input makes FFmpeg chatty
};

// Feeds 20 ms frames of one tone per channel; returns every packet.
std::vector<Packet> encodeTones(IEncoder& encoder, const std::vector<double>& tones, int calls,
                                std::vector<std::size_t>* packetsPerCall = nullptr)
{
    std::vector<Packet> out;
    for (int i = 0; i < calls; ++i) {
        // The offset i × 960 continues each tone where the last block ended; restarting at zero
        // would put a phase jump at every block edge and blur the measured frequency.
        const auto in = test::interleavedTones(tones, kRate, kFrame, static_cast<std::size_t>(i) * kFrame);
        const auto packets = encoder.encode(in.data(), kFrame, static_cast<int>(tones.size()));
        if (packetsPerCall)
            packetsPerCall->push_back(packets.size());
        out.insert(out.end(), packets.begin(), packets.end());
    }
    return out;
}

// Decodes raw AAC-LC with libavcodec itself, configured from a hand-built
// AudioSpecificConfig (object type 2, 48000 Hz index 3, channel config).
std::vector<float> decodeWithLibavcodec(const std::vector<Packet>& packets, int channels)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // avcodec_free_context releases this block, so it must come from FFmpeg's allocator; the
    // zeroed padding is required because parsers may read past the two real bytes.
    ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
    // The fields are 5 bits of object type, 4 of rate index and 4 of channels, so the rate index
    // straddles both bytes. Stereo gives 0x11 0x90. The channel count can serve as the
    // configuration number for the 1, 2 and 4 used here.
    ctx->extradata[0] = static_cast<std::uint8_t>((2 << 3) | (3 >> 1));
    ctx->extradata[1] = static_cast<std::uint8_t>(((3 & 1) << 7) | (channels << 3));
    ctx->extradata_size = 2;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    for (const auto& p : packets) {
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::copy(p.begin(), p.end(), pkt->data);
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        av_packet_unref(pkt);
        // One packet may release zero or more frames, so the decoder is emptied before the next
        // packet is sent.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->nb_samples, 1024);
            EXPECT_EQ(frame->ch_layout.nb_channels, channels);
            // FFmpeg's AAC decoder gives planar floats, one plane per channel; they are
            // interleaved here because the frequency check steps through interleaved samples.
            for (int i = 0; i < frame->nb_samples; ++i)
                for (int c = 0; c < channels; ++c)
                    out.push_back(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

TEST_F(AacCodec, IsAvailableHere)
{
    EXPECT_TRUE(isAacAvailable());
}

TEST_F(AacCodec, TwentyMillisecondFramesGiveAtMostOnePacketEach)
{
    log::Capture capture;
    auto encoder = makeAacEncoder(kRate, 2, 256000);
    EXPECT_TRUE(capture.contains("[Sonvale] AAC encoder created: sr=48000 ch=2 br=256000"));
    std::vector<std::size_t> perCall;
    const auto packets = encodeTones(*encoder, {440.0, 1000.0}, 64, &perCall);
    // The first 960 samples do not fill a 1024-sample frame. Later calls also add less than one
    // frame each, so none can complete two.
    EXPECT_EQ(perCall[0], 0u);
    for (auto n : perCall)
        EXPECT_LE(n, 1u);
    // 64 × 960 frames fill 60 encoder frames; the encoder holds one back.
    EXPECT_GE(packets.size(), 58u);
    EXPECT_LE(packets.size(), 60u);
    for (const auto& p : packets) {
        ASSERT_FALSE(p.empty());
        // An ADTS header starts with twelve set bits: 0xFF, then a high nibble of F.
        EXPECT_FALSE(p.size() >= 2 && p[0] == 0xFF && (p[1] & 0xF0) == 0xF0) << "ADTS header in a raw frame";
    }
}

TEST_F(AacCodec, LibavcodecDecodesOurStreamToTheSameTones)
{
    // Channels get 440, 770, 1100 and 1430 Hz. The 330 Hz spacing is far wider than the 15 Hz
    // tolerance, so swapped channels would fail.
    for (int channels : {1, 2, 4}) {
        std::vector<double> tones;
        for (int c = 0; c < channels; ++c)
            tones.push_back(440.0 + 330.0 * c);
        auto encoder = makeAacEncoder(kRate, channels, 64000 * channels);
        const auto packets = encodeTones(*encoder, tones, 100);
        std::vector<float> decoded = decodeWithLibavcodec(packets, channels);
        // 100 calls hold 96000 samples per channel; at least half must come back, which also
        // leaves enough after 8192 are cut off.
        ASSERT_GT(decoded.size(), static_cast<std::size_t>(48000 * channels));
        decoded.erase(decoded.begin(), decoded.begin() + 8192 * channels); // start-up
        for (int c = 0; c < channels; ++c)
            EXPECT_NEAR(test::dominantFrequency(decoded, static_cast<std::size_t>(channels), static_cast<std::size_t>(c), kRate),
                        tones[static_cast<std::size_t>(c)], 15.0)
                << channels << " channels, channel " << c;
    }
}

TEST_F(AacCodec, OurDecoderRoundTrip)
{
    auto encoder = makeAacEncoder(kRate, 2, 192000);
    auto decoder = makeAacDecoder(kRate, 2);
    const auto packets = encodeTones(*encoder, {500.0, 1500.0}, 80);
    std::vector<float> all, out(1024 * 2);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(decoder->decode(packets[i].data(), packets[i].size(), out.data(), 1024, 2), 1024);
        // The first eight packets are decoded but left out of the measurement, as the codec's
        // start-up would disturb it.
        if (i >= 8)
            all.insert(all.end(), out.begin(), out.end());
    }
    EXPECT_NEAR(test::dominantFrequency(all, 2, 0, kRate), 500.0, 15.0);
    EXPECT_NEAR(test::dominantFrequency(all, 2, 1, kRate), 1500.0, 15.0);
    EXPECT_EQ(decoder->decode(packets[0].data(), packets[0].size(), out.data(), 100, 2), 100); // capped
    EXPECT_EQ(decoder->decodePLC(out.data(), 4096, 2), 1024);
    // A channel count other than the decoder's own yields no samples.
    EXPECT_EQ(decoder->decode(packets[0].data(), packets[0].size(), out.data(), 1024, 1), 0);
}

TEST_F(AacCodec, UnsupportedSettingsGiveTheUnavailableError)
{
    struct Row {
        int rate, channels;
    };
    // Too many channels, none at all, and a sample rate that AAC does not list.
    const Row rows[] = {{48000, 9}, {48000, 0}, {12345, 2}};
    for (const auto& r : rows) {
        log::Capture capture;
        // Stays in place if nothing is thrown, so the pattern below then fails.
        std::string what = "no error";
        try {
            (void)makeAacEncoder(r.rate, r.channels, 128000);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        const std::string suffix = ", sr=" + std::to_string(r.rate) + " ch=" + std::to_string(r.channels) + ")";
        // The pattern fixes the start and the negative error number, the suffix fixes the end; the
        // wording between them is left open.
        EXPECT_TRUE(std::regex_match(what, std::regex(R"(AAC encoder unavailable \(error -\d+.*)")) &&
                    what.ends_with(suffix))
            << what;
        const auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].line.starts_with("[Sonvale] AAC encoder create failed: -")) << entries[0].line;
        EXPECT_TRUE(entries[0].line.ends_with(" (sr=" + std::to_string(r.rate) + " ch=" + std::to_string(r.channels) + ")"));
        EXPECT_EQ(entries[0].dest, log::Dest::standardError);
    }
}

TEST_F(AacCodec, DecoderThatCannotBeMadeOnlyLogs)
{
    log::Capture capture;
    auto decoder = makeAacDecoder(12345, 2);
    // Unlike the encoder's factory, this one must not throw: the caller gets a usable pointer
    // whose calls return 0.
    EXPECT_EQ(capture.count("[Sonvale] AAC decoder create failed: "), 1);
    const std::uint8_t data[16] = {};
    float out[2048];
    EXPECT_EQ(decoder->decode(data, sizeof data, out, 1024, 2), 0);
    EXPECT_EQ(decoder->decodePLC(out, 1024, 2), 0);
}

TEST_F(AacCodec, BitrateAndReset)
{
    auto encoder = makeAacEncoder(kRate, 2, 128000);
    EXPECT_EQ(encoder->targetBitrateBps(), 128000);
    encoder->setBitrate(96000);
    EXPECT_EQ(encoder->targetBitrateBps(), 96000);
    // Ten calls give 9600 samples, nine full frames and 384 left over, so reset has something to
    // discard.
    encodeTones(*encoder, {440.0, 880.0}, 10);
    encoder->reset();
    std::vector<std::size_t> perCall;
    encodeTones(*encoder, {440.0, 880.0}, 3, &perCall);
    // From empty, the calls reach 960, 1920 and 2880 samples, completing 0, 1 and 2 frames in
    // total; one is held back, hence 0, 0, 1. Had the 384 samples survived, the first call would
    // already have completed a frame.
    EXPECT_EQ(perCall, (std::vector<std::size_t>{0, 0, 1})); // accumulator and look-ahead start over
    EXPECT_EQ(encoder->targetBitrateBps(), 96000);
}

TEST_F(AacCodec, RandomBytesNeverOverrunTheOutput)
{
    // The fixed seed repeats the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(5);
    auto decoder = makeAacDecoder(kRate, 2);
    constexpr float kCanary = 4321.0f;
    // 2048 floats are the room the decoder is told about; the 64 behind them must still hold the
    // marker after all rounds.
    std::vector<float> out(1024 * 2 + 64, kCanary);
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 2000; ++i) {
        data.resize(1 + rng() % 1500);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(rng());
        const int got = decoder->decode(data.data(), data.size(), out.data(), 1024, 2);
        EXPECT_GE(got, 0);
        EXPECT_LE(got, 1024);
    }
    for (std::size_t i = 2048; i < out.size(); ++i)
        ASSERT_EQ(out[i], kCanary);
}

} // namespace
} // namespace sonvale
