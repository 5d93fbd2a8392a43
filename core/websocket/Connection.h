#pragma once
// The shared state behind one public WebSocket handle: callback slots, the
// ready state and the buffered-byte count. The network side (a Session) is
// made by open() or by the server and keeps itself alive through its pending
// I/O; the Connection only holds a weak reference to it.
//
// Thread: any. Callback slots are guarded by `callbackMutex` (recursive, so a
// callback may change slots of its own connection); `state` and `buffered`
// are atomics.
#include "core/websocket/Message.h"
#include "core/websocket/WebSocket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace rtc::impl {

class Session;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    explicit Connection(WebSocketConfiguration config);
    ~Connection();

    const WebSocketConfiguration& config() const { return configuration; }

    // Client: starts the session (once).
    void open(const std::string& url);
    // Server: the accepted session.
    void attach(std::weak_ptr<Session> session);

    bool send(OutgoingMessage data);
    void close();

    std::atomic<WebSocket::State> state{WebSocket::State::Connecting};
    std::atomic<std::size_t> buffered{0};

    // Slots.
    void setOnOpen(std::function<void()> cb);
    void setOnClosed(std::function<void()> cb);
    void setOnError(std::function<void(std::string)> cb);
    void setOnMessage(std::function<void(message_variant)> cb);
    void setOnMessage(std::function<void(binary)> binaryCb, std::function<void(std::string)> textCb);
    void resetCallbacks();

    // Called by the session on its strand.
    void fireOpen();
    void fireMessage(message_variant data);
    void fireError(const std::string& text);
    void fireClosed(); // also clears every slot, breaking handle cycles

private:
    template <class F>
    void guarded(const char* what, F&& call);

    const WebSocketConfiguration configuration;
    std::recursive_mutex callbackMutex;
    std::function<void()> openCb;                  // guarded by callbackMutex
    std::function<void()> closedCb;                // guarded by callbackMutex
    std::function<void(std::string)> errorCb;      // guarded by callbackMutex
    std::function<void(message_variant)> messageCb; // guarded by callbackMutex
    std::function<void(binary)> binaryCb;          // guarded by callbackMutex
    std::function<void(std::string)> textCb;       // guarded by callbackMutex

    std::mutex sessionMutex;
    std::weak_ptr<Session> session; // guarded by sessionMutex
    bool opened = false;            // guarded by sessionMutex
};

} // namespace rtc::impl
