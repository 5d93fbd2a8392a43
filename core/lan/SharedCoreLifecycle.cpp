// Start and stop of the LAN server, admission of connections, intake of
// messages, the join deadline and disconnects.
#include "core/lan/SharedCore.h"

#include "core/media/FrameValidation.h"
#include "platform/Log.h"

#include <cstdarg>
#include <string>

namespace sonvale {

// Pastes the prefix in front of the caller's text and uses the result as one printf-style format.
// The arguments must therefore match the specifiers in format, and a literal percent sign has to
// be doubled.
void serverLog(const char* format, ...)
{
    std::string full = "[Sonvale] EmbeddedServer: ";
    full += format;
    va_list args;
    va_start(args, format);
    log::vwritef(log::Level::notice, log::Dest::standardError, full.c_str(), args);
    va_end(args);
}

// Accepts null and swallows exceptions, so a loop over many sockets goes on to the next one when a
// close throws. The callers here release coreLock first, because closing can lead to the close
// handler, which takes that lock.
void closeQuietly(const std::shared_ptr<rtc::WebSocket>& ws)
{
    if (!ws)
        return;
    try {
        ws->close();
    } catch (...) {
    }
}

// A null socket and an exception both read as false, just like a false from send itself, so the
// caller cannot tell the three apart.
bool trySend(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& text)
{
    if (!ws)
        return false;
    try {
        return ws->send(text);
    } catch (...) {
        return false;
    }
}

// The cast reinterprets the bytes in place without copying them, so data must stay valid for the
// length of the call.
bool trySend(const std::shared_ptr<rtc::WebSocket>& ws, const std::uint8_t* data, std::size_t n)
{
    if (!ws)
        return false;
    try {
        return ws->send(reinterpret_cast<const std::byte*>(data), n);
    } catch (...) {
        return false;
    }
}

void sendQuietly(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& text)
{
    (void)trySend(ws, text);
}

// The id is drawn once per core. startServer and stopServer leave it alone, so a restart on the
// same core keeps the id that onJoinSession compares against.
EmbeddedServer::SharedCore::SharedCore() : sessionId(generateUUID())
{
}

// By now the weak pointers in the socket callbacks can no longer be locked, so closes caused by
// stopServer run no handler on this half-destroyed core.
EmbeddedServer::SharedCore::~SharedCore()
{
    // The facade stops the server before it lets go; this covers a core whose
    // last reference was a library callback.
    TalkbackHooks removed;
    // Declared after removed, so the lock is released before the hooks are destroyed: what they
    // captured is not torn down under lifecycleLock.
    std::lock_guard lifecycle(lifecycleLock);
    if (running.load())
        removed = stopServer();
}

// Returns the port actually bound, or 0 on failure with server, port and running reset. The order
// matters: the gate is in place before running is set, and onClient is registered last, because
// onNewClient closes sockets while running is false.
std::uint16_t EmbeddedServer::SharedCore::startServer(std::uint16_t requestedPort, const std::string& bindAddress)
{
    serverLog("creating rtc::WebSocketServer on %s port %d",
              bindAddress.empty() ? "all addresses" : bindAddress.c_str(), int{requestedPort});

    rtc::WebSocketServer::Configuration config;
    config.port = requestedPort;
    config.enableTls = false;
    // With no address given the field stays unset and the library listens on all interfaces.
    if (!bindAddress.empty())
        config.bindAddress = bindAddress;
    config.connectionTimeout = kConnectionTimeout;
    config.maxMessageSize = kLibraryMaxMessageBytes;

    try {
        // The constructor binds the port and throws when it cannot, for instance when another
        // process has it.
        server = std::make_unique<rtc::WebSocketServer>(config);
    } catch (const std::exception& e) {
        serverLog("start on port %d failed: %s", int{requestedPort}, e.what());
        server.reset();
        port.store(0);
        running.store(false);
        return 0;
    }
    // Read back rather than copied from requestedPort, because a request for port 0 lets the
    // system choose.
    const std::uint16_t bound = server->port();

    // The proof is tied to the bound port, so this has to follow server->port(). It applies to
    // loopback binds alone.
    if (requireLoopbackProof && isLoopbackBindAddress(bindAddress.c_str())) {
        if (!gate.install(bound)) {
            // Unproven, the companion service would relay phones to a port
            // it cannot tell is ours: better not to serve at all.
            serverLog("loopback proof gate refused, not serving");
            // The socket is already listening at this point, so a refusal has to take it down
            // again before reporting 0.
            server->stop();
            server.reset();
            port.store(0);
            running.store(false);
            return 0;
        }
        serverLog("loopback proof required on port %d", int{bound});
    }

    resetFanout();
    port.store(bound);
    running.store(true);
    serverLog("listening on port %d (sessionId=%s)", int{bound}, sessionId.c_str());

    // Zeroed on start and left alone by stopServer, so repairStats still gives the last run's
    // figures after a stop.
    repairCounters.requests.store(0);
    repairCounters.framesResent.store(0);
    repairCounters.bytesResent.store(0);
    repairCounters.framesUnavailable.store(0);
    repairCounters.requestsRejected.store(0);

    // Started before onClient is registered, because it empties the repair queues, and that must
    // not hit a request from a client of this run.
    startRepairThread();

    // A strong pointer here would form a cycle: the core owns the server, the server owns this
    // callback, and the core would not be destroyed.
    std::weak_ptr<SharedCore> weak = weak_from_this();
    server->onClient([weak](std::shared_ptr<rtc::WebSocket> ws) {
        if (auto core = weak.lock())
            core->onNewClient(std::move(ws));
    });
    return bound;
}

// Works in stages: refuse newcomers, empty the tables under coreLock, close sockets, join the
// repair thread, stop the library server, then wait for running hooks. The hooks are handed back
// so that the caller decides where they are destroyed.
EmbeddedServer::SharedCore::TalkbackHooks EmbeddedServer::SharedCore::stopServer()
{
    serverLog("stopping server (%llu frames / %llu bytes dropped to backpressure)",
              static_cast<unsigned long long>(dropTotals.frames.load()),
              static_cast<unsigned long long>(dropTotals.bytes.load()));
    // Cleared before the tables are emptied. onNewClient tests it under coreLock, so a socket is
    // either in the tables in time to be collected below or is turned away.
    running.store(false);
    gate.remove();

    // The tables are emptied and the talkback hooks taken out before any
    // socket is closed: the close handling that follows finds no listener,
    // so it fires no listener-count callback and no hook into an owner that
    // may be on its way out.
    std::vector<std::shared_ptr<rtc::WebSocket>> sockets;
    TalkbackHooks removed;
    // Receives the replaced snapshot and outlives the lock scope, so if this is the last
    // reference, its contents are destroyed without coreLock held.
    std::shared_ptr<const Snapshot> oldSnapshot;
    {
        std::lock_guard lock(coreLock);
        for (auto& [id, info] : clients)
            sockets.push_back(info.ws);
        for (auto& [id, ws] : heldSockets)
            sockets.push_back(std::move(ws));
        heldSockets.clear();
        clients.clear();
        joinedIds.clear();
        oldSnapshot = publishListenerSnapshotLocked();
        removed.request = std::move(talkbackRequestHook);
        removed.ended = std::move(talkbackEndedHook);
        removed.push = std::move(talkbackPushHook);
        // Moving from a callable does not promise to leave it empty, and the other methods test
        // these fields to see whether a hook is set, so they are nulled explicitly.
        talkbackRequestHook = nullptr;
        talkbackEndedHook = nullptr;
        talkbackPushHook = nullptr;
        talkbackOwner.clear();
    }
    oldSnapshot.reset();
    for (const auto& ws : sockets)
        closeQuietly(ws);
    sockets.clear();

    // Must run without coreLock: the repair thread takes that lock during its passes, and joining
    // it while holding the lock would deadlock.
    stopRepairThread();
    {
        std::lock_guard lock(coreLock);
        // Dropped after the join, so no repair pass is still reading it. A resend request in
        // progress keeps its own shared_ptr.
        repairHistory.reset();
        repairSeconds = 0;
    }

    if (server) {
        server->stop();
        server.reset();
    }
    port.store(0);
    publishListenerSnapshot();

    {
        // Waits at most kHookWait for hook calls to finish, then goes on regardless. A stop made
        // from inside a hook waits the full time, since that very call is still counted.
        std::unique_lock lock(hookLock);
        hookIdle.wait_for(lock, kHookWait, [this] { return hookCallsInFlight.load() == 0; });
    }
    serverLog("stopped");
    // A call still running holds its own copy of its hook.
    return removed;
}

// Enters the client in the table first and sets the callbacks afterwards, since the handlers look
// the client up by id. Beyond kMaxClients a socket is held long enough to be told why, and beyond
// kMaxHeld it is closed without a message.
void EmbeddedServer::SharedCore::onNewClient(std::shared_ptr<rtc::WebSocket> ws)
{
    const std::string clientId = generateUUID();
    std::weak_ptr<SharedCore> weak = weak_from_this();
    // Shared between the table entry and the text callback, so the callback can check the limits
    // without coreLock and even after the entry is gone.
    auto limits = std::make_shared<server::PeerLimits>();
    auto notes = std::make_shared<GateNotes>();
    // Fixed at admission, so the open and the close of one socket are treated alike even if
    // stopServer removes the gate in between.
    notes->gated = gate.isActive();
    {
        std::unique_lock lock(coreLock);
        if (!running.load()) {
            lock.unlock();
            closeQuietly(ws);
            return;
        }
        if (clients.size() >= kMaxClients) {
            if (heldSockets.size() < kMaxHeld) {
                holdSocketLocked(lock, clientId, std::move(ws), std::move(notes));
                return;
            }
            lock.unlock();
            serverLog("connection cap (%zu) reached, rejecting", kMaxClients);
            closeQuietly(ws);
            return;
        }
        ClientInfo info;
        info.ws = ws;
        info.drops = std::make_shared<SendDrops>();
        // The join deadline in serviceUnjoined counts from here, so time spent on the WebSocket
        // handshake is included.
        info.connectedAt = Clock::now();
        info.limits = limits;
        clients.emplace(clientId, std::move(info));
    }

    // Each callback holds its own socket while it runs, so the last handle
    // is never dropped elsewhere while a handler (perhaps waiting on a
    // talkback hook) still runs: dropping it there would wait for the handler.
    std::weak_ptr<rtc::WebSocket> weakWs = ws;
    ws->onMessage(
        [weak, weakWs, clientId](rtc::binary data) {
            auto self = weakWs.lock();
            if (auto core = weak.lock())
                core->onBinaryMessage(clientId, data);
        },
        [weak, weakWs, clientId, limits](std::string text) {
            auto self = weakWs.lock();
            if (auto core = weak.lock())
                core->onTextIntake(clientId, *limits, text);
        });
    if (notes->gated) {
        ws->onOpen([weak, notes] {
            if (auto core = weak.lock())
                core->noteGateOpen(*notes);
        });
    }
    ws->onClosed([weak, weakWs, clientId, notes] {
        auto self = weakWs.lock();
        if (auto core = weak.lock()) {
            core->noteGateClosed(*notes);
            core->onClientDisconnected(clientId);
        }
    });
    // Cleanup hangs on onClosed, so an error by itself changes nothing here.
    ws->onError([](std::string) {});
    // The socket may have closed before onClosed was set, in which case the entry would stay in
    // the table. If the handler ran as well, the second round does no harm: the gate note is
    // guarded by a flag and the entry is already erased.
    if (ws->isClosed()) {
        noteGateClosed(*notes);
        onClientDisconnected(clientId);
    }
}

// The exchange lets the first call through and turns later ones into no-ops, so one socket counts
// as one upgrade.
void EmbeddedServer::SharedCore::noteGateOpen(GateNotes& notes)
{
    if (notes.gated && !notes.upgraded.exchange(true))
        gate.noteUpgrade();
}

// Can be reached from onClosed and from the isClosed check after registration; the flag lets one
// of them through. The gate is also told whether the upgrade ever completed, which is false for a
// socket that closed during the handshake.
void EmbeddedServer::SharedCore::noteGateClosed(GateNotes& notes)
{
    if (notes.gated && !notes.closeNoted.exchange(true))
        gate.noteClosed(notes.upgraded.load());
}

// Entered with coreLock held and returns with it released. The table keeps the socket alive until
// the handshake is done, because an error message cannot be sent before that; the callbacks hold
// weak pointers, as a strong one would make the socket own itself.
void EmbeddedServer::SharedCore::holdSocketLocked(std::unique_lock<std::mutex>& lock, const std::string& clientId,
                                                  std::shared_ptr<rtc::WebSocket> ws,
                                                  std::shared_ptr<GateNotes> notes)
{
    // Inserted under the same lock as the caller's size check, so two connections arriving
    // together cannot push the table past kMaxHeld.
    heldSockets.emplace(clientId, ws);
    lock.unlock();
    serverLog("connection cap (%zu) reached, rejecting", kMaxClients);

    std::weak_ptr<SharedCore> weakCore = weak_from_this();
    std::weak_ptr<rtc::WebSocket> weakWs = ws;
    ws->onOpen([weakCore, weakWs, notes] {
        if (auto core = weakCore.lock())
            core->noteGateOpen(*notes);
        if (auto socket = weakWs.lock()) {
            sendQuietly(socket, lanmsg::error(lanmsg::kTooManyConnections));
            closeQuietly(socket);
        }
    });
    ws->onClosed([weakCore, clientId, notes] {
        if (auto core = weakCore.lock()) {
            core->noteGateClosed(*notes);
            std::lock_guard guard(core->coreLock);
            core->heldSockets.erase(clientId);
        }
    });
    ws->onError([](std::string) {});
    // Same race as in onNewClient: a close before onClosed was set would leave the entry behind
    // and use up one of the kMaxHeld places.
    if (ws->isClosed()) {
        noteGateClosed(*notes);
        std::lock_guard guard(coreLock);
        heldSockets.erase(clientId);
    }
}

// Passes a frame to the talkback hook if it is small enough, validates as talkback and comes from
// the client holding the slot. An oversized message closes the connection; the other mismatches
// are dropped without a reply.
void EmbeddedServer::SharedCore::onBinaryMessage(const std::string& clientId, const rtc::binary& data)
{
    if (data.size() > lanmsg::kMaxInboundBytes) {
        dropOversized(clientId);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (!isTalkbackFrame(bytes, data.size()))
        return;
    FrameHeader header{};
    WireByteOrder order{};
    if (validateTalkbackFrame(bytes, data.size(), header, order) != FrameCheck::valid)
        return;
    TalkbackPushHook push;
    {
        // Copying the hook and raising the count happen in one locked step. stopServer takes the
        // hooks under the same lock, so it either finds this call counted or this call finds no
        // hook.
        std::lock_guard lock(coreLock);
        if (talkbackOwner != clientId || !talkbackPushHook)
            return;
        push = talkbackPushHook;
        hookCallsInFlight.fetch_add(1);
    }
    // The hook runs without coreLock, so it may call back into the core. An exception must not
    // skip endTalkbackCall, or the count would stay raised and stopServer would wait out its
    // timeout.
    try {
        push(bytes, data.size());
    } catch (...) {
    }
    endTalkbackCall();
}

// First stop for text, ahead of parsing, so an oversized message is not parsed. A text of exactly
// kMaxInboundBytes still passes.
void EmbeddedServer::SharedCore::onTextIntake(const std::string& clientId, server::PeerLimits& limits,
                                              const std::string& text)
{
    if (limits.closing.load())
        return; // closed for a limit: what it still sends is not handled
    if (text.size() > lanmsg::kMaxInboundBytes) {
        dropOversized(clientId);
        return;
    }
    onTextMessage(clientId, text, &limits);
}

// Asks the client's rate limiter with the current time in nanoseconds. A refusal costs the client
// its connection, not just the one message.
bool EmbeddedServer::SharedCore::admitMessage(const std::string& clientId, server::PeerLimits& limits)
{
    const auto nowNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    if (limits.rate.allow(nowNs))
        return true;
    closeForFlood(clientId, limits);
    return false;
}

void EmbeddedServer::SharedCore::closeForFlood(const std::string& clientId, server::PeerLimits& limits)
{
    // The exchange makes the log line and the counter happen once per client, however many
    // messages arrive before the close takes effect.
    if (!limits.closing.exchange(true)) {
        floodCloses.fetch_add(1);
        serverLog("client %s: more than %.0f messages a second, closing", clientId.c_str(),
                  server::kMessagesPerSecond);
    }
    // The handle is copied under coreLock and closed after it. It stays null if the client has
    // already left, which closeQuietly accepts.
    std::shared_ptr<rtc::WebSocket> ws;
    {
        std::lock_guard lock(coreLock);
        if (auto it = clients.find(clientId); it != clients.end())
            ws = it->second.ws;
    }
    closeQuietly(ws);
}

// Sends the reason before closing, so the phone can tell this from a lost connection.
void EmbeddedServer::SharedCore::dropOversized(const std::string& clientId)
{
    serverLog("oversized message from a client, closing");
    sendError(clientId, lanmsg::kTooLarge);
    std::shared_ptr<rtc::WebSocket> ws;
    {
        std::lock_guard lock(coreLock);
        if (auto it = clients.find(clientId); it != clients.end())
            ws = it->second.ws;
    }
    closeQuietly(ws);
}

// Called on each pass of the repair thread, which can be 10 ms apart, hence the interval check.
// Closing is enough here: the entry goes when onClosed leads to onClientDisconnected. A client
// that left its session counts as unjoined again, with its time still running from the connection.
void EmbeddedServer::SharedCore::serviceUnjoined()
{
    const auto now = Clock::now();
    if (now - lastUnjoinedSweep < kUnjoinedSweepInterval)
        return;
    lastUnjoinedSweep = now;
    const auto deadline = std::chrono::milliseconds(joinDeadlineMs.load());

    std::vector<std::shared_ptr<rtc::WebSocket>> expired;
    {
        std::lock_guard lock(coreLock);
        for (const auto& [id, info] : clients)
            if (!info.joined && now - info.connectedAt > deadline)
                expired.push_back(info.ws);
    }
    for (const auto& ws : expired) {
        serverLog("client never joined, closing");
        closeQuietly(ws);
    }
}

// May run twice for one client: the second time the erase finds nothing, so no count is published
// and no hook is fired.
void EmbeddedServer::SharedCore::onClientDisconnected(const std::string& clientId)
{
    bool wasJoined = false;
    TalkbackEndedHook ended;
    // Takes over the table's handle so that, if it is the last one, the socket is destroyed after
    // coreLock is released.
    std::shared_ptr<rtc::WebSocket> ws;
    std::shared_ptr<const Snapshot> oldSnapshot;
    {
        std::lock_guard lock(coreLock);
        wasJoined = joinedIds.erase(clientId) > 0;
        {
            // repairLock is taken inside coreLock, as in setRepairSource and onResendRequest.
            // Taking them the other way round elsewhere could deadlock.
            std::lock_guard repair(repairLock);
            repairQueues.erase(clientId);
        }
        if (auto it = clients.find(clientId); it != clients.end()) {
            logDropsLocked(clientId, *it->second.drops, true);
            ws = std::move(it->second.ws);
            clients.erase(it);
        }
        if (wasJoined)
            oldSnapshot = publishListenerSnapshotLocked();
        ended = releaseTalkbackSlotLocked(clientId);
    }
    oldSnapshot.reset();
    if (wasJoined)
        publishListenerCount(true);
    callEndedHook(ended);
}

// Needs coreLock. A hook returned from here is already counted as in flight, so it has to go
// through callEndedHook exactly once for the count to come down again.
EmbeddedServer::TalkbackEndedHook EmbeddedServer::SharedCore::takeEndedHookLocked()
{
    if (!talkbackEndedHook)
        return {};
    hookCallsInFlight.fetch_add(1);
    return talkbackEndedHook;
}

// Clears the slot if clientId holds it, even when no hook is set. Otherwise the result is empty,
// which callEndedHook ignores, so callers need not check ownership themselves.
EmbeddedServer::TalkbackEndedHook EmbeddedServer::SharedCore::releaseTalkbackSlotLocked(const std::string& clientId)
{
    if (talkbackOwner.empty() || talkbackOwner != clientId)
        return {};
    talkbackOwner.clear();
    return takeEndedHookLocked();
}

// Call without coreLock. An empty hook was not counted by takeEndedHookLocked, so it must return
// before the count is lowered.
void EmbeddedServer::SharedCore::callEndedHook(const TalkbackEndedHook& hook)
{
    if (!hook)
        return;
    try {
        hook();
    } catch (...) {
    }
    endTalkbackCall();
}

void EmbeddedServer::SharedCore::endTalkbackCall()
{
    // fetch_sub gives the value before the subtraction: with two calls in flight the first to end
    // sees 2 and stays silent, the second sees 1 and wakes the waiter. Taking hookLock keeps the
    // notify from falling between the waiter's check and its sleep.
    if (hookCallsInFlight.fetch_sub(1) == 1) {
        std::lock_guard lock(hookLock);
        hookIdle.notify_all();
    }
}

} // namespace sonvale
