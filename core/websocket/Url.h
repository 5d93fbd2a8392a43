#pragma once
// A parsed ws:// or wss:// URL.
#include <cstdint>
#include <optional>
#include <string>

namespace rtc::impl {

struct WsUrl {
    bool secure = false;
    std::string host;     // without brackets
    uint16_t port = 0;    // the default port filled in
    std::string target;   // path and query, at least "/"
    std::string hostHeader; // host as it goes into "Host:" (brackets, port when not default)
};

// Nothing for a URL that is not ws:// or wss://, has no host or a bad port.
[[nodiscard]] std::optional<WsUrl> parseWsUrl(const std::string& url);

} // namespace rtc::impl
