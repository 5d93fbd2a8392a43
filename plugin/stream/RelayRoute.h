#pragma once
// How the relay socket reaches the relay: through the companion service's
// local tunnel (an HTTP CONNECT proxy on 127.0.0.1 that wants the tunnel's
// 64-character value as its password), through the system HTTPS proxy, or
// direct. This platform has no companion service, so the stream passes no
// tunnel; the tunnel branch stays for the route rules and their tests.
// Thread: any; reads the environment through sysproxy.
#include "core/websocket/WebSocket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sonvale::relayroute {

// The tunnel's local endpoint.
struct TunnelEndpoint {
    std::uint16_t port = 0;
    std::string value; // 64 lower-case hexadecimal characters
};

// Sets the proxy of `config` for `endpoint`; true when it is the tunnel.
// The tunnel's CONNECT carries one Proxy-Authorization line (user "sonvale");
// a system proxy gets none.
bool applySystemProxy(rtc::WebSocketConfiguration& config, const std::string& endpoint,
                      const std::optional<TunnelEndpoint>& tunnel);

} // namespace sonvale::relayroute
