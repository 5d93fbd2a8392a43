#include "core/websocket/Session.h"

#include <stdexcept>

namespace rtc::impl {

std::shared_ptr<Session> startClientSession(const std::shared_ptr<Connection>&, const WsUrl&)
{
    throw std::runtime_error("WebSocket: not implemented yet");
}

std::shared_ptr<Session> startServerSession(const std::shared_ptr<Connection>&, int,
                                            const WebSocketServerConfiguration&)
{
    throw std::runtime_error("WebSocket: not implemented yet");
}

} // namespace rtc::impl
