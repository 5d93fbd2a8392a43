/*
 * Forwards the public socket handle to a shared connection object, which holds the state that
 * these methods read and act on.
 */
#include "core/websocket/WebSocket.h"

#include "core/websocket/Connection.h"
#include "core/websocket/IoRuntime.h"

namespace rtc {

WebSocket::WebSocket()
    : WebSocket(Configuration{})
{
}

WebSocket::WebSocket(Configuration config)
    : Channel(std::make_shared<impl::Connection>(std::move(config)))
{
}

WebSocket::WebSocket(std::shared_ptr<impl::Connection> acceptedConnection)
    : Channel(std::move(acceptedConnection))
{
}

WebSocket::~WebSocket()
{
    // The session may outlive this handle while it closes; nothing reaches the
    // owner any more.
    connection->resetCallbacks();
    connection->close();
}

void WebSocket::open(const std::string& url) { connection->open(url); }

bool WebSocket::send(message_variant data)
{
    // The variant is visited as an rvalue, so the alternative it holds is moved into the
    // OutgoingMessage and not copied.
    return connection->send(std::visit([](auto&& v) -> impl::OutgoingMessage { return std::move(v); }, std::move(data)));
}

bool WebSocket::send(const byte* data, std::size_t size)
{
    // Copies the range, so the caller may reuse its buffer once this returns; a size of 0 gives an
    // empty message.
    return connection->send(binary(data, data + size));
}

bool WebSocket::send(shared_binary message)
{
    // Null is turned into an empty message here, so the connection is not handed a null pointer.
    if (!message)
        return connection->send(binary{});
    return connection->send(std::move(message));
}

void WebSocket::close() { connection->close(); }

bool WebSocket::isOpen() const { return connection->state.load() == State::Open; }

bool WebSocket::isClosed() const { return connection->state.load() == State::Closed; }

WebSocket::State WebSocket::readyState() const { return connection->state.load(); }

void Cleanup() { impl::IoRuntime::instance().shutdown(); }

} // namespace rtc
