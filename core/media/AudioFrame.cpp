/*
 * Converts audio frame headers between FrameHeader records and wire bytes, and builds framed
 * packets for a stream. Both readers share one decode template and differ only in the byte-order
 * helpers passed to it. FrameWriter::writeFrame calls frame() for a non-empty packet, then
 * storeInHistory() if there is a history, then the sender. All three steps use the same buffer, so
 * its contents last only until the next frame() call.
 */
#include "core/media/AudioFrame.h"

#include "core/media/SendHistory.h"

#include <cstring>

namespace sonvale {

namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[1] << 8) | p[0]); }

std::uint32_t be32(const std::uint8_t* p)
{
    // Widening comes before the shift: a byte promotes to signed int, where a value of 0x80 or
    // more shifted by 24 would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t le32(const std::uint8_t* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The byte readers are template arguments, so both byte orders use a single list of fields and
// offsets.
template <std::uint16_t (*read16)(const std::uint8_t*), std::uint32_t (*read32)(const std::uint8_t*)>
FrameHeader decode(const std::uint8_t* p)
{
    FrameHeader h;
    h.version = p[kFrameVersionOffset];
    h.flags = p[kFrameFlagsOffset];
    h.codec = p[kFrameCodecOffset];
    h.channels = p[kFrameChannelsOffset];
    h.bitsPerSample = read16(p + kFrameBitsPerSampleOffset);
    // The cast keeps the bit pattern, so a rate with its top bit set becomes negative and fails
    // the minimum-rate check in FrameValidation.cpp.
    h.sampleRate = static_cast<std::int32_t>(read32(p + kFrameSampleRateOffset));
    h.sequence = read32(p + kFrameSequenceOffset);
    h.timestamp = read32(p + kFrameTimestampOffset);
    h.payloadLength = read32(p + kFramePayloadLengthOffset);
    return h;
}

void put16(std::uint8_t* out, std::uint16_t v)
{
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v)
{
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

} // namespace

void writeFrameHeader(const FrameHeader& h, std::uint8_t* out) noexcept
{
    out[kFrameVersionOffset] = h.version;
    out[kFrameFlagsOffset] = h.flags;
    out[kFrameCodecOffset] = h.codec;
    out[kFrameChannelsOffset] = h.channels;
    put16(out + kFrameBitsPerSampleOffset, h.bitsPerSample);
    put32(out + kFrameSampleRateOffset, static_cast<std::uint32_t>(h.sampleRate));
    put32(out + kFrameSequenceOffset, h.sequence);
    put32(out + kFrameTimestampOffset, h.timestamp);
    put32(out + kFramePayloadLengthOffset, h.payloadLength);
}

FrameHeader readFrameHeader(const std::uint8_t* data) noexcept
{
    return decode<be16, be32>(data);
}

FrameHeader readFrameHeaderLittleEndian(const std::uint8_t* data) noexcept
{
    return decode<le16, le32>(data);
}

std::uint8_t packetFlags(std::size_t index, std::size_t count) noexcept
{
    if (count < 2 || index + 1 >= count)
        return 0x00;
    return index == 0 ? static_cast<std::uint8_t>(kFlagFirstOfSplit | kFlagMoreFollow) : kFlagMoreFollow;
}

FrameWriter::FrameWriter(Format format, std::uint32_t firstSequence, std::uint32_t firstFrameIndex)
    : format(format), sequence(firstSequence), frames(firstFrameIndex)
{
    buffer.reserve(8192 + kFrameHeaderBytes);
}

std::size_t FrameWriter::frame(const Packet& payload, std::size_t index, std::size_t count, std::uint32_t timestamp)
{
    const std::size_t size = kFrameHeaderBytes + payload.size();
    // The buffer grows but does not shrink, so bytes of a longer earlier packet may remain past
    // the end. Callers must use the returned size, not buffer.size().
    if (buffer.size() < size)
        buffer.resize(size);

    FrameHeader h;
    h.version = kFrameVersion;
    h.flags = packetFlags(index, count);
    h.codec = codecByte(format.codec);
    h.channels = static_cast<std::uint8_t>(format.channels);
    h.bitsPerSample = kFrameBitsPerSample;
    h.sampleRate = format.sampleRateHz;
    // Post-increment: the packet carries the old value, and storeInHistory() recovers it as
    // sequence - 1.
    h.sequence = sequence++;
    h.timestamp = timestamp;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    writeFrameHeader(h, buffer.data());
    std::memcpy(buffer.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return size;
}

void FrameWriter::storeInHistory(SendHistory& history, std::size_t size) const
{
    // Valid only after frame() and before the next one. The unsigned subtraction also holds across
    // the wrap: when sequence has just become 0, the stored number is 0xFFFFFFFF, as in the
    // header.
    history.store(buffer.data(), size, sequence - 1);
}

} // namespace sonvale
