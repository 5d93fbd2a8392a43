#pragma once
// The encoder and decoder interfaces of the stream's three codecs (Opus,
// AAC-LC, big-endian PCM) and the factories that make them.
//
// An encoder is made once per stream start and then called once per 20 ms
// frame on the pipeline's encode thread; it is not thread-safe. Creation
// failures throw std::runtime_error with a readable message; Opus encoding
// failures throw too (the pipeline counts them per frame). Decoders never
// throw after construction: every failure decodes 0 frames, and no input
// makes them read or write outside the buffers they are given.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sonvale {

using Packet = std::vector<std::uint8_t>;
using PacketList = std::vector<Packet>;

class IEncoder {
public:
    virtual ~IEncoder() = default;

    // Encodes `frames` interleaved float samples of `channels` channels
    // (`channels` must equal the encoder's channel count). Returns the
    // packets that came out: none, one, or several (PCM cuts large frames).
    [[nodiscard]] virtual PacketList encode(const float* samples, int frames, int channels) = 0;

    // Same, into the caller's reusable list, replacing what was there.
    // Implementations override it to reuse the list's buffers.
    virtual void encodeInto(const float* samples, int frames, int channels, PacketList& packets)
    {
        packets = encode(samples, frames, channels);
    }

    virtual void setBitrate(int bitsPerSecond) = 0;
    // The bit rate the codec reports, 0 where it has none.
    virtual int targetBitrateBps() const = 0;
    // Forgets all codec state (the next frame starts a fresh stream).
    virtual void reset() = 0;
};

class IDecoder {
public:
    virtual ~IDecoder() = default;

    // Decodes one packet into `output` (room for maxFrames × channels
    // interleaved floats). Returns the frames written, 0 on any failure.
    [[nodiscard]] virtual int decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames,
                                     int channels) = 0;
    // Writes up to `frames` frames of concealment for a lost packet.
    virtual int decodePLC(float* output, int frames, int channels) = 0;
    virtual void reset() = 0;
};

// Sample formats of the PCM codec; every one is written big-endian.
enum class PcmFormat : int { int16 = 0, int24 = 1, int32 = 2, float32 = 3 };

// Packets of the PCM encoder hold at most this many bytes, cut between
// whole sample frames.
inline constexpr std::size_t kPcmMaxPacketBytes = 61440;

// The rates an Opus stream can have.
[[nodiscard]] constexpr bool isOpusSampleRate(int hz) noexcept
{
    return hz == 8000 || hz == 12000 || hz == 16000 || hz == 24000 || hz == 48000;
}

// The AAC-LC encoder takes at most this many channels.
inline constexpr int kAacMaxChannels = 8;

// Stream encoders. Opus: an Opus rate (above), 1 to 12
// channels (3 and more as the multistream layout), frameSize samples per
// channel per packet. AAC-LC: raw 1024-sample frames, 1 to kAacMaxChannels
// channels.
[[nodiscard]] std::unique_ptr<IEncoder> makeOpusEncoder(int sampleRateHz, int channels, int bitrateBps, int frameSize);
[[nodiscard]] std::unique_ptr<IEncoder> makeAacEncoder(int sampleRateHz, int channels, int bitrateBps);
[[nodiscard]] std::unique_ptr<IEncoder> makePcmEncoder(); // 32-bit float

// A mono speech encoder (Opus VOIP, DTX on). Nothing in the stream uses it.
[[nodiscard]] std::unique_ptr<IEncoder> makeOpusEncoderVoip(int sampleRateHz, int bitrateBps, int frameSize);

[[nodiscard]] std::unique_ptr<IDecoder> makeOpusDecoder(int sampleRateHz, int channels, int maxFrames);
[[nodiscard]] std::unique_ptr<IDecoder> makeAacDecoder(int sampleRateHz, int channels);

// Whether AAC-LC encoding exists here (FFmpeg's native encoder is present).
[[nodiscard]] bool isAacAvailable();

} // namespace sonvale
