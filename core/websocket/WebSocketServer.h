#pragma once
// A plain-TCP WebSocket server. The constructor binds and listens (or throws
// std::runtime_error with a readable text); a thread of its own accepts
// connections and hands each to onClient before its upgrade. Ports with an
// accept gate registered (core/libdatachannel-hooks/Hooks.h) hold each new
// connection until its challenge is answered.
//
// No idle timeout and no pings from the server side; the connection timeout
// bounds the upgrade and the closing handshake.
//
// Owner: the caller. stop() (and the destructor) closes the listening socket,
// so the port is free when it returns, and joins the accept thread; sockets
// already handed out stay valid.
//
// Thread: every method may be called from any thread, except stop() and the
// destructor from inside the onClient callback.
#include "core/websocket/WebSocket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rtc {

struct WebSocketServerConfiguration {
    uint16_t port = 8080; // 0 = any free port
    bool enableTls = false; // only false is supported
    // Numeric address or host name to bind; unset or empty = every address,
    // IPv4 included.
    std::optional<std::string> bindAddress;
    // Limit for the upgrade and the closing handshake; 10 s when unset.
    std::optional<std::chrono::milliseconds> connectionTimeout;
    // Largest inbound message in bytes; 262144 when unset.
    std::optional<std::size_t> maxMessageSize;
};

class WebSocketServer final {
public:
    using Configuration = WebSocketServerConfiguration;

    WebSocketServer();
    explicit WebSocketServer(Configuration config);
    ~WebSocketServer();
    WebSocketServer(const WebSocketServer&) = delete;
    WebSocketServer& operator=(const WebSocketServer&) = delete;

    void stop();
    uint16_t port() const;

    // Runs on the accept thread, once per accepted TCP connection.
    void onClient(std::function<void(std::shared_ptr<WebSocket>)> callback);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace rtc
