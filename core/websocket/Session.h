#pragma once
// The network side of one WebSocket connection: Beast stream, strand, write
// queue, timers. Sessions keep themselves alive through their pending
// operations and report to their Connection.
//
// Thread: enqueue() and requestClose() may be called from any thread; all
// other work runs on the session's strand, except a server connection's
// writes, made by whichever thread holds its write side.
#include "core/websocket/Message.h"
#include "core/websocket/Url.h"
#include "core/websocket/WebSocketServer.h"

#include <memory>

namespace rtc::impl {

class Connection;

class Session {
public:
    virtual ~Session() = default;
    // Queues one message (the caller checked that the connection is open).
    // A server connection with nothing ahead of it writes it at once, on the
    // calling thread, as far as the kernel takes it without waiting.
    virtual void enqueue(OutgoingMessage data) = 0;
    // Graceful close: queued messages first, then the close frame, bounded.
    virtual void requestClose() = 0;
};

// Starts a client session for `url` and returns it (already running).
std::shared_ptr<Session> startClientSession(const std::shared_ptr<Connection>& connection, const WsUrl& url);

// Takes over an accepted TCP socket `fd` (throws when it cannot; the caller
// still owns the descriptor then) and attaches the session to `connection`.
std::shared_ptr<Session> startServerSession(const std::shared_ptr<Connection>& connection, int fd,
                                            const WebSocketServerConfiguration& config);
// Starts the upgrade of a session made by startServerSession.
void beginServerSession(const std::shared_ptr<Session>& session);

} // namespace rtc::impl
