/*
 * Adapts an rtc::WebSocket to the uplink interface by forwarding each call to it.
 */
#include "plugin/engine/RelayUplink.h"

#include "core/websocket/WebSocket.h"

namespace sonvale {
namespace {

class WebSocketUplink final : public RelayUplinkSocket {
public:
    explicit WebSocketUplink(std::shared_ptr<rtc::WebSocket> s) : socket(std::move(s)) {}
    bool isOpen() const override { return socket->isOpen(); }
    std::size_t bufferedAmount() const override { return socket->bufferedAmount(); }
    void sendBinary(const std::uint8_t* data, std::size_t length) override
    {
        socket->send(reinterpret_cast<const rtc::byte*>(data), length);
    }

private:
    // Never null when built through wrapRelayWebSocket, which the unchecked calls above rely on.
    // Sharing ownership keeps the socket alive as long as this adapter.
    std::shared_ptr<rtc::WebSocket> socket;
};

} // namespace

std::shared_ptr<RelayUplinkSocket> wrapRelayWebSocket(std::shared_ptr<rtc::WebSocket> socket)
{
    if (!socket)
        return nullptr;
    return std::make_shared<WebSocketUplink>(std::move(socket));
}

} // namespace sonvale
