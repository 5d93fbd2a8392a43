#include "core/media/AudioFrame.h"

#include "core/media/SendHistory.h"

#include <cstring>

namespace sonvale {

namespace {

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
    out[0] = h.version;
    out[1] = h.flags;
    out[2] = h.codec;
    out[3] = h.channels;
    put16(out + 4, h.bitsPerSample);
    put32(out + 6, static_cast<std::uint32_t>(h.sampleRate));
    put32(out + 10, h.sequence);
    put32(out + 14, h.timestamp);
    put32(out + 18, h.payloadLength);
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
    buffer.reserve(8214);
}

std::size_t FrameWriter::frame(const Packet& payload, std::size_t index, std::size_t count, std::uint32_t timestamp)
{
    const std::size_t size = kFrameHeaderBytes + payload.size();
    if (buffer.size() < size)
        buffer.resize(size);

    FrameHeader h;
    h.version = kFrameVersion;
    h.flags = packetFlags(index, count);
    h.codec = static_cast<std::uint8_t>(format.codec);
    h.channels = static_cast<std::uint8_t>(format.channels);
    h.bitsPerSample = kFrameBitsPerSample;
    h.sampleRate = format.sampleRateHz;
    h.sequence = sequence++;
    h.timestamp = timestamp;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    writeFrameHeader(h, buffer.data());
    std::memcpy(buffer.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return size;
}

void FrameWriter::storeInHistory(SendHistory& history, std::size_t size) const
{
    history.store(buffer.data(), size, sequence - 1);
}

} // namespace sonvale
