#include "core/media/FrameValidation.h"

namespace sonvale {

namespace {

constexpr std::int32_t kMinSampleRate = 8000;
constexpr std::int32_t kMaxSampleRate = 192000;
constexpr std::uint8_t kMaxCodec = 2;
constexpr std::uint8_t kMaxChannels = 12;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[1] << 8) | p[0]); }

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

template <std::uint16_t (*read16)(const std::uint8_t*), std::uint32_t (*read32)(const std::uint8_t*)>
FrameHeader decode(const std::uint8_t* p)
{
    FrameHeader h;
    h.version = p[0];
    h.flags = p[1];
    h.codec = p[2];
    h.channels = p[3];
    h.bitsPerSample = read16(p + 4);
    h.sampleRate = static_cast<std::int32_t>(read32(p + 6));
    h.sequence = read32(p + 10);
    h.timestamp = read32(p + 14);
    h.payloadLength = read32(p + 18);
    return h;
}

FrameCheck check(const FrameHeader& h, std::size_t length)
{
    if (h.version != kFrameVersion)
        return FrameCheck::badVersion;
    if (h.codec > kMaxCodec)
        return FrameCheck::badCodec;
    if (h.channels < 1 || h.channels > kMaxChannels)
        return FrameCheck::badChannels;
    if (h.sampleRate < kMinSampleRate || h.sampleRate > kMaxSampleRate)
        return FrameCheck::badSampleRate;
    if (h.payloadLength > kMaxFramePayloadBytes)
        return FrameCheck::payloadTooLong;
    if (h.payloadLength != length - kFrameHeaderBytes)
        return FrameCheck::lengthMismatch;
    return FrameCheck::valid;
}

} // namespace

FrameCheck validateFrame(const std::uint8_t* data, std::size_t length, FrameHeader& header) noexcept
{
    if (data == nullptr || length < kFrameHeaderBytes + 1)
        return FrameCheck::tooShort;
    header = decode<be16, be32>(data);
    return check(header, length);
}

FrameCheck validateTalkbackFrame(const std::uint8_t* data, std::size_t length, FrameHeader& header,
                                 WireByteOrder& order) noexcept
{
    const FrameCheck bigEndian = validateFrame(data, length, header);
    if (bigEndian == FrameCheck::valid) {
        order = WireByteOrder::bigEndian;
        return FrameCheck::valid;
    }
    if (bigEndian == FrameCheck::tooShort)
        return bigEndian;

    const FrameHeader little = decode<le16, le32>(data);
    if (check(little, length) != FrameCheck::valid)
        return bigEndian;
    header = little;
    order = WireByteOrder::littleEndian;
    return FrameCheck::valid;
}

} // namespace sonvale
