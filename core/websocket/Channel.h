#pragma once
// Base of a message channel (here: a WebSocket connection): callback slots
// and the count of bytes waiting to be written.
//
// Callbacks run on the layer's I/O threads, one at a time per channel, in the
// order the events happened; never inline from send() or close(). After
// resetCallbacks() returns, no callback of this channel runs any more (when it
// is called from inside a callback, the running one finishes). Setting a slot
// while a callback runs on another thread waits for that callback.
//
// Thread: every method may be called from any thread.
#include "core/websocket/Message.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rtc {

namespace impl {
class Connection;
}

class Channel {
public:
    virtual ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Queues one whole message; returns true. Never blocks on the network.
    // Throws std::runtime_error when the channel is not open.
    virtual bool send(message_variant data) = 0;
    virtual bool send(const byte* data, std::size_t size) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    virtual bool isClosed() const = 0;

    // Bytes accepted by send() and not yet written to the kernel. Lock-free.
    std::size_t bufferedAmount() const;

    void onOpen(std::function<void()> callback);
    // Runs once, after the last message, also for a connection that never opened.
    void onClosed(std::function<void()> callback);
    // A failure, with a readable text; onClosed follows.
    void onError(std::function<void(std::string error)> callback);
    // Every message, text or binary.
    void onMessage(std::function<void(message_variant data)> callback);
    // Binary and text messages kept apart.
    void onMessage(std::function<void(binary data)> binaryCallback,
                   std::function<void(std::string data)> stringCallback);
    void resetCallbacks();

protected:
    explicit Channel(std::shared_ptr<impl::Connection> connection);
    std::shared_ptr<impl::Connection> connection;
};

} // namespace rtc
