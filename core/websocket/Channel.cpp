/*
 * Passes the callback slots and the buffered byte count through to the shared Connection, which
 * owns the state and its locking. The channel itself keeps only the pointer, so it must be
 * constructed with a non-null connection.
 */
#include "core/websocket/Channel.h"

#include "core/websocket/Connection.h"

namespace rtc {

Channel::Channel(std::shared_ptr<impl::Connection> c)
    : connection(std::move(c))
{
}

Channel::~Channel() = default;

std::size_t Channel::bufferedAmount() const
{
    // Relaxed order is enough for a lone figure; it says nothing about other data.
    return connection->buffered.load(std::memory_order_relaxed);
}

void Channel::onOpen(std::function<void()> callback) { connection->setOnOpen(std::move(callback)); }
void Channel::onClosed(std::function<void()> callback) { connection->setOnClosed(std::move(callback)); }
void Channel::onError(std::function<void(std::string)> callback) { connection->setOnError(std::move(callback)); }
void Channel::onMessage(std::function<void(message_variant)> callback)
{
    connection->setOnMessage(std::move(callback));
}
void Channel::onMessage(std::function<void(binary)> binaryCallback, std::function<void(std::string)> stringCallback)
{
    connection->setOnMessage(std::move(binaryCallback), std::move(stringCallback));
}
void Channel::resetCallbacks() { connection->resetCallbacks(); }

} // namespace rtc
