/*
 * Turns interleaved float samples into big-endian PCM packets and back, with no state carried from
 * one call to the next. Encoding splits the input into packets of whole frames, sizes each packet
 * first and then fills it through raw pointers, so the byte width reported for a format must match
 * what the sample writers emit. Decoding uses the same width to find how many whole frames the
 * input holds. Concealment only writes zeros, since there is no past signal to extend.
 */
#include "core/media/PcmCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonvale {

namespace {

float finiteOrZero(float x) { return std::isfinite(x) ? x : 0.0f; }

// Integer scaling is done in double: in float, 1.0 × 2147483647 rounds up
// to 2^31, which does not fit a 32-bit integer.
std::int32_t scaled(float x, double scale)
{
    // The finite check has to come before the clamp: NaN passes through std::clamp unchanged, and
    // converting it to an integer is undefined. Infinity therefore becomes 0, not full scale.
    const double v = std::clamp(static_cast<double>(finiteOrZero(x)), -1.0, 1.0);
    // The cast truncates toward zero: 0.5 in int16 is 16383.5 and becomes 16383.
    return static_cast<std::int32_t>(v * scale);
}

std::uint8_t* putSample(std::uint8_t* out, float x, PcmFormat format)
{
    std::uint32_t bits = 0;
    switch (format) {
    case PcmFormat::int16:
        // Conversion to unsigned keeps the two's complement bits, so the shifts also work for
        // negative values: -1.0 gives -32767, sent as 80 01.
        bits = static_cast<std::uint32_t>(scaled(x, 32767.0));
        *out++ = static_cast<std::uint8_t>(bits >> 8);
        *out++ = static_cast<std::uint8_t>(bits);
        return out;
    case PcmFormat::int24:
        bits = static_cast<std::uint32_t>(scaled(x, 8388607.0));
        *out++ = static_cast<std::uint8_t>(bits >> 16);
        *out++ = static_cast<std::uint8_t>(bits >> 8);
        *out++ = static_cast<std::uint8_t>(bits);
        return out;
    case PcmFormat::int32:
        bits = static_cast<std::uint32_t>(scaled(x, 2147483647.0));
        break;
    case PcmFormat::float32: {
        const float f = finiteOrZero(x);
        std::memcpy(&bits, &f, sizeof bits);
        break;
    }
    }
    *out++ = static_cast<std::uint8_t>(bits >> 24);
    *out++ = static_cast<std::uint8_t>(bits >> 16);
    *out++ = static_cast<std::uint8_t>(bits >> 8);
    *out++ = static_cast<std::uint8_t>(bits);
    return out;
}

float getSample(const std::uint8_t* in, PcmFormat format)
{
    switch (format) {
    case PcmFormat::int16: {
        const auto v = static_cast<std::int16_t>((in[0] << 8) | in[1]);
        return static_cast<float>(v / 32767.0);
    }
    case PcmFormat::int24: {
        std::int32_t v = (in[0] << 16) | (in[1] << 8) | in[2];
        // Bit 23 is the sign of a 24-bit value; subtracting 2^24 extends it, so FF FF FF
        // (16777215) becomes -1.
        if (v & 0x800000)
            v -= 0x1000000;
        return static_cast<float>(v / 8388607.0);
    }
    case PcmFormat::int32: {
        const auto v = static_cast<std::int32_t>((std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
                                                 (std::uint32_t{in[2]} << 8) | in[3]);
        return static_cast<float>(v / 2147483648.0);
    }
    case PcmFormat::float32: {
        const std::uint32_t bits =
            (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Received bits can spell NaN or infinity whatever the sender did, so they are filtered
        // here too.
        return finiteOrZero(f);
    }
    }
    return 0.0f;
}

// The stream's format, without a per-sample switch: non-finite values have
// an all-ones exponent and become +0.0.
void putFloats(std::uint8_t* out, const float* in, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &in[i], sizeof bits);
        if ((bits & 0x7F800000u) == 0x7F800000u)
            bits = 0;
        // On a little-endian host the swap puts the high byte first: 1.0 (0x3F800000) is stored as
        // 3F 80 00 00.
        bits = __builtin_bswap32(bits);
        std::memcpy(out + 4 * i, &bits, sizeof bits);
    }
}

} // namespace

std::size_t pcmBytesPerSample(PcmFormat format) noexcept
{
    switch (format) {
    case PcmFormat::int16: return 2;
    case PcmFormat::int24: return 3;
    case PcmFormat::int32:
    case PcmFormat::float32: return 4;
    }
    return 4;
}

PacketList PcmEncoder::encode(const float* samples, int frames, int channels)
{
    PacketList packets;
    encodeInto(samples, frames, channels, packets);
    return packets;
}

void PcmEncoder::encodeInto(const float* samples, int frames, int channels, PacketList& packets)
{
    if (samples == nullptr || channels <= 0 || frames <= 0) {
        packets.resize(1);
        packets[0].clear();
        return;
    }
    const std::size_t bytesPerSample = pcmBytesPerSample(format);
    const std::size_t frameBytes = bytesPerSample * static_cast<std::size_t>(channels);
    const std::size_t totalFrames = static_cast<std::size_t>(frames);
    // The minimum of 1 covers a single frame larger than the limit: the quotient would be 0 and
    // the next line would divide by it. Stereo float has 8-byte frames, so 10000 frames split into
    // packets of 7680 and 2320.
    const std::size_t framesPerPacket =
        totalFrames * frameBytes <= kPcmMaxPacketBytes ? totalFrames : std::max<std::size_t>(1, kPcmMaxPacketBytes / frameBytes);
    const std::size_t packetCount = (totalFrames + framesPerPacket - 1) / framesPerPacket;

    packets.resize(packetCount);
    const float* in = samples;
    for (std::size_t p = 0; p < packetCount; ++p) {
        const std::size_t n = std::min(framesPerPacket, totalFrames - p * framesPerPacket);
        Packet& packet = packets[p];
        // The writers below check no bounds; this exact size is what keeps them inside the packet.
        packet.resize(n * frameBytes);
        const std::size_t count = n * static_cast<std::size_t>(channels);
        if (format == PcmFormat::float32) {
            putFloats(packet.data(), in, count);
            in += count;
            continue;
        }
        std::uint8_t* out = packet.data();
        for (std::size_t i = 0; i < count; ++i)
            out = putSample(out, *in++, format);
    }
}

int PcmDecoder::decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames, int channels)
{
    if (data == nullptr || output == nullptr || maxFrames <= 0 || channels <= 0)
        return 0;
    const std::size_t bytesPerSample = pcmBytesPerSample(format);
    // Ten bytes of stereo int16 hold 5 samples, hence 2 frames: 4 samples are written and the odd
    // one is dropped.
    const std::size_t samples =
        std::min(static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(channels), length / bytesPerSample);
    const std::size_t frames = samples / static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < frames * static_cast<std::size_t>(channels); ++i)
        output[i] = getSample(data + i * bytesPerSample, format);
    return static_cast<int>(frames);
}

int PcmDecoder::decodePLC(float* output, int frames, int channels)
{
    if (output == nullptr || frames <= 0 || channels <= 0)
        return 0;
    std::fill_n(output, static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels), 0.0f);
    return frames;
}

std::unique_ptr<IEncoder> makePcmEncoder()
{
    return std::make_unique<PcmEncoder>(PcmFormat::float32);
}

} // namespace sonvale
