#pragma once
// The HTTP CONNECT exchange with a proxy: the request bytes (with the one
// Proxy-Authorization line registered for the transport, consumed on use) and
// the reading of the proxy's answer. Pure functions apart from the registry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtc::impl {

inline constexpr std::size_t kMaxProxyHeaderBytes = 8192;

// "CONNECT host:port HTTP/1.1\r\nHost: host\r\n[Proxy-Authorization: v\r\n]\r\n".
// IPv6 literals get brackets in the request line.
std::string buildConnectRequest(const std::string& host, uint16_t port, const void* transportKey);

// The status code of a complete response header ("HTTP/1.x SSS ..."), or
// nothing when the status line is malformed.
[[nodiscard]] std::optional<int> connectResponseStatus(std::string_view header);

// The status line without its line end, for error texts.
std::string firstLine(std::string_view header);

} // namespace rtc::impl
