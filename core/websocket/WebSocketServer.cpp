#include "core/websocket/WebSocketServer.h"

#include <stdexcept>

namespace rtc {

struct WebSocketServer::Impl {
};

WebSocketServer::WebSocketServer()
    : WebSocketServer(Configuration{})
{
}

WebSocketServer::WebSocketServer(Configuration)
{
    throw std::runtime_error("WebSocket server: not implemented yet");
}

WebSocketServer::~WebSocketServer() = default;
void WebSocketServer::stop() {}
uint16_t WebSocketServer::port() const { return 0; }
void WebSocketServer::onClient(std::function<void(std::shared_ptr<WebSocket>)>) {}

} // namespace rtc
