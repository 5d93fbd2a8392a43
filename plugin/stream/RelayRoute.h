#pragma once
// How the relay socket reaches the relay: through the companion service's
// local tunnel (an HTTP CONNECT proxy on 127.0.0.1 that wants the tunnel's
// 64-character value as its password), through the system HTTPS proxy, or
// direct. The tunnel exists only where a platform layer for the companion
// service is installed (none in this build).
// Thread: any; reads the environment through sysproxy.
#include "core/websocket/WebSocket.h"
#include "plugin/net/SharedTunnel.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sonvale::relayroute {

// Sets the proxy of `config` for `endpoint`; true when it is the tunnel.
// The tunnel's CONNECT carries one Proxy-Authorization line (user "sonvale");
// a system proxy gets none.
bool applySystemProxy(rtc::WebSocketConfiguration& config, const std::string& endpoint,
                      const std::optional<tunnel::Endpoint>& tunnel);

} // namespace sonvale::relayroute
