/*
 * Decodes a frame header and checks its fields against the stream's limits and the message length.
 * Both entry points share check(), and the talkback one retries in little-endian order.
 */
#include "core/media/FrameValidation.h"

namespace sonvale {

namespace {

constexpr std::int32_t kMinSampleRate = 8000;
constexpr std::int32_t kMaxSampleRate = 192000;
constexpr std::uint8_t kMaxCodec = codecByte(kLastCodecKind);

FrameCheck check(const FrameHeader& h, std::size_t length)
{
    if (h.version != kFrameVersion)
        return FrameCheck::badVersion;
    if (h.codec > kMaxCodec)
        return FrameCheck::badCodec;
    if (h.channels < 1 || h.channels > kMaxStreamChannels)
        return FrameCheck::badChannels;
    if (h.sampleRate < kMinSampleRate || h.sampleRate > kMaxSampleRate)
        return FrameCheck::badSampleRate;
    if (h.payloadLength > kMaxFramePayloadBytes)
        return FrameCheck::payloadTooLong;
    // The subtraction cannot wrap, because validateFrame has already required 23 bytes. A 122-byte
    // message must announce 100.
    if (h.payloadLength != length - kFrameHeaderBytes)
        return FrameCheck::lengthMismatch;
    return FrameCheck::valid;
}

} // namespace

FrameCheck validateFrame(const std::uint8_t* data, std::size_t length, FrameHeader& header) noexcept
{
    if (data == nullptr || length < kFrameHeaderBytes + 1)
        return FrameCheck::tooShort;
    header = readFrameHeader(data);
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
    // Too few bytes for a header, so a second decoding would read past the message.
    if (bigEndian == FrameCheck::tooShort)
        return bigEndian;

    // A little-endian 48000 is 80 BB 00 00; read big-endian it is negative and gives
    // badSampleRate, while this reading gives 48000.
    const FrameHeader little = readFrameHeaderLittleEndian(data);
    if (check(little, length) != FrameCheck::valid)
        return bigEndian;
    header = little;
    order = WireByteOrder::littleEndian;
    return FrameCheck::valid;
}

} // namespace sonvale
