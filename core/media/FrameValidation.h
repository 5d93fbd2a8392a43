#pragma once
// Checks of a binary message against the 22-byte audio frame header.
// Pure functions; thread: any. The LAN server runs validateTalkbackFrame on
// every talkback message a phone sends before anything else reads it.
#include "core/media/AudioFrame.h"

#include <cstddef>
#include <cstdint>

namespace sonvale {

// Result of both checks; the first failing check wins, in this order.
enum class FrameCheck : int {
    valid = 0,
    tooShort = 1,       // no data, or fewer than 23 bytes (header plus one payload byte)
    badVersion = 2,     // version is not 1
    badCodec = 3,       // codec above 2
    badChannels = 4,    // channels not 1 to 12
    badSampleRate = 5,  // below 8000 or above 192000 Hz
    payloadTooLong = 6, // payloadLength above 65536
    lengthMismatch = 7, // payloadLength differs from the message length minus 22
};

// Byte order in which a talkback header was found valid.
enum class WireByteOrder : int { bigEndian = 0, littleEndian = 1 };

// Big-endian only. From 23 bytes on, `header` is filled with the decoded
// fields even when a later check fails; below that it is not touched.
[[nodiscard]] FrameCheck validateFrame(const std::uint8_t* data, std::size_t length, FrameHeader& header) noexcept;

// Phones may write the header in either byte order: when the big-endian
// reading fails on anything but the length, the little-endian reading is
// tried. Valid in either order: `valid`, with the order and that decoding.
// Otherwise the big-endian result, `header` holding the big-endian decoding
// and `order` untouched.
[[nodiscard]] FrameCheck validateTalkbackFrame(const std::uint8_t* data, std::size_t length, FrameHeader& header,
                                               WireByteOrder& order) noexcept;

} // namespace sonvale
