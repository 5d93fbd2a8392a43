#pragma once
// The ports a stream may be advertised on: 1024 to 65535 inclusive.
#include <cstdint>

namespace sonvale::helper {

inline constexpr std::int64_t kMinPort = 1024;
inline constexpr std::int64_t kMaxPort = 65535;

constexpr bool isValidPort(std::int64_t port)
{
    return port >= kMinPort && port <= kMaxPort;
}

} // namespace sonvale::helper
