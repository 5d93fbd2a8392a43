#pragma once
// The binary form of one daemon message: a small header (magic, format
// version, flags, message id) and one typed value, normally a dictionary.
//
//   "SVIP"  format 1  flags(u8)  id(u64 LE)  value
//   value:  type(u8) then
//     string, data   u32 LE length, bytes
//     int64, uint64  8 bytes LE; double: IEEE-754 binary64, 8 bytes LE
//     bool           one byte, 0 or 1
//     dictionary     u32 LE count, then per entry: u32 LE key length, key
//                    bytes (no NUL), value
//
// A whole message is at most kMaxMessageBytes; nesting is at most
// kMaxDepth dictionaries deep. decode() refuses anything else: short or
// trailing bytes, unknown types or flags, a bool other than 0/1, a key with
// NUL, a key twice in one dictionary. Thread: any (pure functions).
#include <cstdint>
#include <span>
#include <vector>

#include "platform/IpcValue.h"
#include "platform/Result.h"

namespace sonvale::ipc {

inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
inline constexpr int kMaxDepth = 8;

struct Message {
    // Chosen by the sender of a request; a reply carries the id of its
    // request, so a late reply is never taken for the answer to a later one.
    std::uint64_t id = 0;
    bool wantsReply = false; // the sender waits for exactly one reply
    bool isReply = false;    // this message answers request `id`
    Value body;
};

// Fails (code EMSGSIZE) when the encoding would pass kMaxMessageBytes, or
// (code EINVAL) for a key with NUL or nesting deeper than kMaxDepth.
Result<std::vector<std::uint8_t>> encode(const Message& message);

// Fails with code EBADMSG and a short text naming what was wrong
// (EMSGSIZE when the input is longer than kMaxMessageBytes).
Result<Message> decode(std::span<const std::uint8_t> bytes);

} // namespace sonvale::ipc
