#pragma once
// The 22-byte audio frame header that goes in front of every encoded packet,
// and the numbering of the packets of one stream.
//
// Wire layout (every multi-byte field big-endian, written byte by byte with
// shifts so the host's byte order and struct padding never matter):
//   0 version (1)   1 flags   2 codec   3 channels   4-5 bitsPerSample
//   6-9 sampleRate (signed)   10-13 sequence   14-17 timestamp
//   18-21 payloadLength, then payloadLength bytes of payload.
#include "core/media/AudioCodec.h"
#include "core/media/CodecKind.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonvale {

class SendHistory;

inline constexpr std::size_t kFrameHeaderBytes = 22;
inline constexpr std::uint8_t kFrameVersion = 1;
inline constexpr std::uint32_t kMaxFramePayloadBytes = 65536;
// The plug-in writes 32 here whatever the codec; phones ignore it.
inline constexpr std::uint16_t kFrameBitsPerSample = 32;

// Byte offsets of the header's fields.
inline constexpr std::size_t kFrameVersionOffset = 0;
inline constexpr std::size_t kFrameFlagsOffset = 1;
inline constexpr std::size_t kFrameCodecOffset = 2;
inline constexpr std::size_t kFrameChannelsOffset = 3;
inline constexpr std::size_t kFrameBitsPerSampleOffset = 4;
inline constexpr std::size_t kFrameSampleRateOffset = 6;
inline constexpr std::size_t kFrameSequenceOffset = 10;
inline constexpr std::size_t kFrameTimestampOffset = 14;
inline constexpr std::size_t kFramePayloadLengthOffset = 18;

// Bits of the header's flags byte; all others are 0.
inline constexpr std::uint8_t kFlagTalkback = 0x80;   // phone to plug-in
inline constexpr std::uint8_t kFlagResent = 0x10;     // sent again by the repair service
inline constexpr std::uint8_t kFlagFirstOfSplit = 0x08; // first packet of a frame cut in several
inline constexpr std::uint8_t kFlagMoreFollow = 0x04;   // more packets of the same frame follow

// The decoded header, a plain record.
struct FrameHeader {
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    std::uint8_t codec = 0;
    std::uint8_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    std::int32_t sampleRate = 0;
    std::uint32_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t payloadLength = 0;

    bool operator==(const FrameHeader&) const = default;
};

// Writes `header` as 22 big-endian bytes at `out`.
void writeFrameHeader(const FrameHeader& header, std::uint8_t* out) noexcept;

// Decodes the 22 header bytes at `data` as they stand, without checking them
// (FrameValidation.h checks). Phones may write a talkback header
// little-endian; everything the plug-in writes is big-endian.
[[nodiscard]] FrameHeader readFrameHeader(const std::uint8_t* data) noexcept;
[[nodiscard]] FrameHeader readFrameHeaderLittleEndian(const std::uint8_t* data) noexcept;

// A message that carries a talkback frame: more than a header, talkback flag set.
[[nodiscard]] inline bool isTalkbackFrame(const std::uint8_t* data, std::size_t length) noexcept
{
    return data != nullptr && length > kFrameHeaderBytes && (data[kFrameFlagsOffset] & kFlagTalkback) != 0;
}

// Sets the resend flag of the framed packet at `frame` (at least 22 bytes).
inline void markResent(std::uint8_t* frame) noexcept
{
    frame[kFrameFlagsOffset] |= kFlagResent;
}

// Flags of packet `index` among the `count` packets one encoder call returned
// (empty packets count): 1 packet 0x00; several 0x0C first, 0x04 middle, 0x00 last.
std::uint8_t packetFlags(std::size_t index, std::size_t count) noexcept;

// Frames the packets of each encoder call and numbers them: one per stream
// start. `sequence` counts framed packets, the frame index counts encoder
// calls that returned at least one packet; both wrap modulo 2^32.
// Thread: the encode thread only. Allocates only when a packet outgrows the
// framing buffer (8214 bytes reserved).
class FrameWriter {
public:
    struct Format {
        CodecKind codec = CodecKind::opus;
        int channels = 2;
        int sampleRateHz = 48000;
        std::uint32_t frameSize = 960; // samples per channel of one 20 ms frame
    };

    explicit FrameWriter(Format format, std::uint32_t firstSequence = 0, std::uint32_t firstFrameIndex = 0);

    // Frames every non-empty packet of one encoder call: header into the
    // reusable buffer, then history->store (when a history is given), then
    // send(const std::uint8_t* data, std::size_t size). Returns the packets sent.
    template <typename Send>
    std::size_t writeFrame(const PacketList& packets, SendHistory* history, Send&& send);

    std::uint32_t nextSequence() const noexcept { return sequence; }

private:
    // Builds header + payload of packet `index` in `buffer`; returns its size.
    std::size_t frame(const Packet& packet, std::size_t index, std::size_t count, std::uint32_t timestamp);
    void storeInHistory(SendHistory& history, std::size_t size) const;

    Format format;
    std::uint32_t sequence;
    std::uint32_t frames;
    std::vector<std::uint8_t> buffer;
};

template <typename Send>
std::size_t FrameWriter::writeFrame(const PacketList& packets, SendHistory* history, Send&& send)
{
    if (packets.empty())
        return 0;
    const std::uint32_t timestamp = frames * format.frameSize; // wraps modulo 2^32
    ++frames;
    std::size_t sent = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].empty())
            continue;
        const std::size_t size = frame(packets[i], i, packets.size(), timestamp);
        if (history != nullptr)
            storeInHistory(*history, size);
        send(static_cast<const std::uint8_t*>(buffer.data()), size);
        ++sent;
    }
    return sent;
}

} // namespace sonvale
