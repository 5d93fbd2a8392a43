#pragma once
// The message types of the WebSocket layer: a binary message is a byte
// vector, a text message a std::string; a message is one of the two. A binary
// message may also be shared: one immutable buffer queued on many sockets.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;
using shared_binary = std::shared_ptr<const binary>;

namespace impl {
// What a write queue holds: a message of its own, or bytes shared with other
// queues, kept alive until written.
using SharedBinary = shared_binary;
using OutgoingMessage = std::variant<binary, std::string, SharedBinary>;
} // namespace impl

} // namespace rtc
