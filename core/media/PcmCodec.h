#pragma once
// Uncompressed PCM, every format big-endian. The stream uses 32-bit float:
// the payload is the interleaved samples as big-endian IEEE 754 singles,
// non-finite samples sent as 0.0, at most kPcmMaxPacketBytes per packet.
// Thread: one owner thread per object (they hold no state besides the format).
#include "core/media/AudioCodec.h"

namespace sonvale {

class PcmEncoder final : public IEncoder {
public:
    explicit PcmEncoder(PcmFormat format = PcmFormat::float32) : format(format) {}

    [[nodiscard]] PacketList encode(const float* samples, int frames, int channels) override;
    // No channels or no frames: one empty packet. Otherwise one packet, or
    // several of ⌊61440 / (bytes per sample × channels)⌋ frames each (the
    // last shorter) when the frame is larger than 61440 bytes. Integer
    // formats clamp to [-1, 1]; non-finite samples become 0.
    void encodeInto(const float* samples, int frames, int channels, PacketList& packets) override;
    void setBitrate(int) override {}
    int targetBitrateBps() const override { return 0; }
    void reset() override {}

private:
    PcmFormat format;
};

class PcmDecoder final : public IDecoder {
public:
    explicit PcmDecoder(PcmFormat format = PcmFormat::float32) : format(format) {}

    // Decodes min(maxFrames × channels, length / bytes per sample) samples
    // and returns the whole frames among them.
    [[nodiscard]] int decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames,
                             int channels) override;
    int decodePLC(float* output, int frames, int channels) override; // silence
    void reset() override {}

private:
    PcmFormat format;
};

std::size_t pcmBytesPerSample(PcmFormat format) noexcept;

} // namespace sonvale
