#pragma once
// The message types of the WebSocket layer: a binary message is a byte
// vector, a text message a std::string; a message is one of the two.
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

using byte = std::byte;
using binary = std::vector<byte>;
using message_variant = std::variant<binary, std::string>;

} // namespace rtc
