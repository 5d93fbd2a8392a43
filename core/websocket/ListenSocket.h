#pragma once
// The listening TCP socket of a WebSocket server. Without a bind address it
// listens on every address, IPv4 included (a dual-stack IPv6 socket, or IPv4
// alone where IPv6 is missing). SO_REUSEADDR, never SO_REUSEPORT.
#include <cstdint>
#include <optional>
#include <string>

namespace rtc::impl {

struct ListenSocket {
    int fd = -1;
    uint16_t port = 0; // the bound port
};

// Throws std::runtime_error with a readable text when binding or listening fails.
ListenSocket openListenSocket(const std::optional<std::string>& bindAddress, uint16_t port);

} // namespace rtc::impl
