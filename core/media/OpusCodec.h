#pragma once
// Opus codec classes (libopus). Made through the factories of AudioCodec.h.
//
// 1 or 2 channels travel as one raw Opus packet. 3 to 12 channels use our
// multistream layout, which the phone app parses:
//   byte 0: n, the stream count (⌊(channels + 1) / 2⌋)
//   then per stream k: length L as two bytes big-endian, then L packet bytes.
// Stream k carries channels 2k and 2k + 1; with an odd channel count the
// last stream is mono (channel 2k only). Each stream gets bitrate / n.
// Thread: one owner thread per object; libopus handles are not shared.
#include "core/media/AudioCodec.h"

#include <cstdint>
#include <string>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

namespace sonvale {

// Throws std::runtime_error("<operation>: <libopus error text>").
[[noreturn]] void throwOpusError(const char* operation, int code);

class OpusEncoder_ final : public IEncoder {
public:
    // Throws "opus_encoder_create: ..." when libopus refuses the settings.
    OpusEncoder_(int sampleRateHz, int channels, int bitrateBps, int frameSize);
    ~OpusEncoder_() override;
    OpusEncoder_(const OpusEncoder_&) = delete;
    OpusEncoder_& operator=(const OpusEncoder_&) = delete;

    [[nodiscard]] PacketList encode(const float* samples, int frames, int channels) override;
    // Always leaves exactly one packet. Encodes frameSize frames; `frames`
    // must be at least that and `channels` equal to the encoder's (else
    // std::invalid_argument, so a wrong call can never read past the input).
    // Throws "opus_encode_float: ..." when libopus fails.
    void encodeInto(const float* samples, int frames, int channels, PacketList& packets) override;
    void setBitrate(int bitsPerSecond) override;
    int targetBitrateBps() const override; // sum over the streams
    void reset() override;

    struct Stream {
        ::OpusEncoder* handle = nullptr;
        int channels = 0; // 1 or 2
    };
    int streamCount() const { return static_cast<int>(streams.size()); }

private:
    static constexpr int kMaxPacketBytes = 4000;

    int channelCount;
    int frameSize;
    std::vector<Stream> streams;
    std::vector<std::uint8_t> packetScratch; // kMaxPacketBytes
    std::vector<float> floatScratch;         // frameSize × 2, for 3+ channels
};

class OpusDecoder_ final : public IDecoder {
public:
    // Throws "opus_decoder_create: ..." when libopus refuses the settings.
    OpusDecoder_(int sampleRateHz, int channels, int maxFrames);
    ~OpusDecoder_() override;
    OpusDecoder_(const OpusDecoder_&) = delete;
    OpusDecoder_& operator=(const OpusDecoder_&) = delete;

    [[nodiscard]] int decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames,
                             int channels) override;
    int decodePLC(float* output, int frames, int channels) override;
    void reset() override;

    struct Stream {
        ::OpusDecoder* handle = nullptr;
        int channels = 0;
    };

private:
    // data == nullptr: concealment for each stream.
    int decodeStreams(const std::uint8_t* data, std::size_t length, float* output, int frames);
    void destroyStreams();

    int channelCount;
    int maxFrames;
    std::vector<Stream> streams;
    std::vector<float> scratch; // maxFrames × 2
};

// One mono speech encoder: OPUS_APPLICATION_VOIP, voice signal, DTX on.
// Returns one packet only for 1-channel input, else none.
class OpusVoipMonoEncoder final : public IEncoder {
public:
    // Throws "opus_encoder_create (voip): ...".
    OpusVoipMonoEncoder(int sampleRateHz, int bitrateBps, int frameSize);
    ~OpusVoipMonoEncoder() override;
    OpusVoipMonoEncoder(const OpusVoipMonoEncoder&) = delete;
    OpusVoipMonoEncoder& operator=(const OpusVoipMonoEncoder&) = delete;

    // Reads frameSize samples; `frames` must be at least that.
    // Throws "opus_encode_float (voip): ...".
    [[nodiscard]] PacketList encode(const float* samples, int frames, int channels) override;
    void setBitrate(int bitsPerSecond) override;
    int targetBitrateBps() const override { return 0; }
    void reset() override;

private:
    ::OpusEncoder* handle = nullptr;
    int frameSize;
};

} // namespace sonvale
