// The relay client: one WebSocket per connection attempt, its callbacks, the
// relay's text messages and the retirement of sockets.
//
// Every callback holds the controller by plain pointer, the socket weakly and
// the attempt's handshake strongly. That is safe because every socket is
// retired (callbacks reset, which waits for one still running) before the
// controller can go: attempts that fail are retired by their owner, the
// stream's socket by stopPipeline.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/net/RelayRoots.h"
#include "plugin/relay/LanReport.h"
#include "plugin/relay/PeerLog.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/relay/SessionToken.h"
#include "plugin/stream/RelayRoute.h"
#include "plugin/stream/StreamController.h"

#include "plugin/net/SystemProxy.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <variant>

#ifndef SONVALE_VERSION
// Fallback for builds that do not define the version; it ends up in the plain client descriptor.
#define SONVALE_VERSION "0.0.0"
#endif

using sonvale::StreamMirror;
using sonvale::log::Dest;
using sonvale::log::Level;
namespace relaymsg = sonvale::relaymsg;
namespace relaysession = sonvale::relaysession;
using sonvale::relaymsg::PeerLine;

namespace {

void logDebug(const std::string& line)
{
    sonvale::log::write(Level::debug, Dest::systemLog, line);
}

void logError(const std::string& line)
{
    sonvale::log::write(Level::error, Dest::systemLog, line);
}

// A reply to the relay; one that cannot be sent is dropped.
void sendQuietly(rtc::WebSocket& socket, const std::optional<std::string>& text)
{
    if (!text)
        return;
    try {
        socket.send(*text);
    } catch (...) {
    }
}

// Any value other than 1 or 2 is worded as a timeout.
const char* lanReasonWord(int reason)
{
    return reason == 1 ? "refused" : reason == 2 ? "closed" : "timeout";
}

} // namespace

// Settles the attempt with a session id. resolve and fail share done, so the first of them decides
// and later calls are ignored; setting the promise twice would throw.
void StreamController::RelayHandshake::resolve(std::string sessionId)
{
    if (done.exchange(true))
        return;
    sessionIdPromise.set_value(std::move(sessionId));
}

// Settles the attempt with an exception that the waiting thread gets from the future:
// fail("closed") arrives as "Relay: closed". Once a session is established, the fail calls in the
// error and close callbacks have no effect.
void StreamController::RelayHandshake::fail(const std::string& reason)
{
    if (done.exchange(true))
        return;
    sessionIdPromise.set_exception(std::make_exception_ptr(std::runtime_error("Relay: " + reason)));
}

// Configures a socket and wires its callbacks without connecting it. The caller owns the result
// and must hand it to retireRelaySocket when done, as the callbacks hold a plain pointer to the
// controller.
std::shared_ptr<rtc::WebSocket> StreamController::makeRelaySocket(const std::shared_ptr<RelayHandshake>& handshake,
                                                                  const std::string& endpoint)
{
    rtc::WebSocketConfiguration config;
    config.disableTlsVerification = false;
    config.caCertificatePemFile = relayCaPem;
    config.pingInterval = std::chrono::milliseconds(timing.pingIntervalMs);
    config.maxOutstandingPings = timing.maxOutstandingPings;
    // Zero or a negative value leaves the library's own send buffer size in place.
    if (relaySendBuffer > 0)
        config.sendBufferBytes = relaySendBuffer;
    std::optional<sonvale::tunnel::Endpoint> tunnel;
    // The tunnel is offered only when it is allowed for this stream and for the relay's host, and
    // then only if the route is set to always or was armed by noteRelayRoute. The lock must be
    // held for armedEndpointLocked.
    if (tunnelAllowed.load() && sonvale::tunnel::allowedFor(sonvale::sysproxy::hostOfUrl(endpoint))) {
        std::lock_guard lock(relayRoute.mu);
        if (relayRoute.always || relayRoute.armed)
            tunnel = relayRoute.armedEndpointLocked();
    }
    // Kept on the handshake because the route belongs to this attempt, not to the controller.
    handshake->viaTunnel.store(sonvale::relayroute::applySystemProxy(config, endpoint, tunnel));

    auto socket = std::make_shared<rtc::WebSocket>(config);
    // The callbacks are stored in the socket, so capturing it strongly would make it own itself
    // and it would not be destroyed until they are reset.
    std::weak_ptr<rtc::WebSocket> weak = socket;

    socket->onOpen([this, weak, handshake] {
        handshake->opened.store(true);
        auto s = weak.lock();
        if (!s)
            return;
        const bool resume = handshake->resume.load();
        logDebug(resume ? "[Sonvale] relay: sending resume_session" : "[Sonvale] relay: sending create_session");
        {
            std::lock_guard lock(health->mutex);
            // Stamped before the hello goes out, so that a fast answer already finds the start
            // time it is measured against.
            health->helloSentMs = StreamMirror::steadyNowMs();
        }
        try {
            s->send(resume ? handshake->resumeMessage : handshake->createMessage);
        } catch (...) {
            handshake->fail("send failed");
        }
    });
    socket->onMessage(
        [this, weak](rtc::binary data) {
            // Binary frames are talkback audio and go straight to the receiver; a socket that is
            // already going away has its frames dropped.
            if (weak.lock())
                tbPush(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        },
        [this, weak, handshake](std::string text) {
            if (auto s = weak.lock())
                handleRelayText(s, *handshake, text);
        });
    socket->onError([this, handshake](std::string error) {
        logDebug("[Sonvale] relay WS error: " + relaymsg::forLog(error, relaymsg::kLogErrorBytes));
        // The error is noted before fail wakes the waiting thread, so relayUnreachableDetail can
        // already name it.
        health->noteError("socket: " + error);
        handshake->fail(error);
    });
    socket->onClosed([this, weak, handshake] {
        logDebug("[Sonvale] relay WS closed");
        // Ends an attempt that closes before it has a session. For an established stream this does
        // nothing, and onRelaySocketClosed handles the loss.
        handshake->fail("closed");
        if (auto s = weak.lock())
            onRelaySocketClosed(s);
    });
    return socket;
}

// Runs on the socket's callback for each text message: it parses, updates the health record, then
// acts on the message type. Ignored messages leave lastMessageMs alone, while one that could not
// be handled still counts as a sign of life.
void StreamController::handleRelayText(const std::shared_ptr<rtc::WebSocket>& socket, RelayHandshake& handshake,
                                       const std::string& text)
{
    const relaymsg::Read read = relaymsg::read(text);
    if (read.outcome == relaymsg::Read::Outcome::ignored)
        return;
    {
        std::lock_guard lock(health->mutex);
        health->lastMessageMs = StreamMirror::steadyNowMs();
    }
    if (read.outcome == relaymsg::Read::Outcome::aborted) {
        peerLog.write(PeerLine::unreadable, Level::debug,
                      "[Sonvale] relay: message not handled: " + relaymsg::forLog(read.problem));
        return;
    }

    // Read once, so the whole message is judged by one state. Session answers count only while the
    // attempt is undecided; later ones are logged like an unknown type, so they cannot replace the
    // running session.
    const bool open = !handshake.done.load();
    const auto unknownType = [this](std::string_view type) {
        peerLog.write(PeerLine::unknownType, Level::debug, "[Sonvale] relay msg: type=" + relaymsg::forLog(type));
    };
    const auto recordHandshake = [this](const char* event) {
        std::lock_guard lock(health->mutex);
        // Measures from hello to answer: sent at 1000 and answered at 1250 gives 250. Resetting to
        // -1 keeps a later call from measuring against an old hello.
        if (health->helloSentMs >= 0)
            health->lastHandshakeMs = StreamMirror::steadyNowMs() - health->helloSentMs;
        health->helloSentMs = -1;
        health->push(event);
    };
    const auto sendTalkbackAllowed = [&] {
        sendQuietly(*socket, relaysession::talkbackAllowedMsg(mirror->talkbackIsAllowed()));
    };
    const auto publishRelayListeners = [this](std::int64_t count) {
        // A hostile count must not turn the published total negative or wrap it.
        const int relay = static_cast<int>(std::clamp<std::int64_t>(count, 0, kMaxRelayListeners));
        mirror->relayListeners.store(relay);
        // The published total adds the server's own listeners to the relay's. A negative local
        // count is taken as 0, so -1 local and 3 on the relay give 3.
        setListeners(std::max(0, server.listenerCount()) + relay);
    };

    // The branch is chosen at compile time for each message type. A new type without its own
    // branch lands in the last else and must therefore have a type field.
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, relaymsg::SessionCreated>) {
                if (!open)
                    return unknownType("session_created");
                logDebug("[Sonvale] relay: session_created id=" + relaymsg::forLog(m.sessionId));
                recordHandshake("relay: session created");
                {
                    // Token and minimum version are stored before resolve, because the thread
                    // waiting for the session id may read them as soon as it wakes.
                    std::lock_guard lock(pipelineMutex);
                    if (m.sessionToken && relaysession::adoptsToken(*m.sessionToken, handshake.token))
                        sessionToken = *m.sessionToken;
                    minVersion = m.minVersion;
                }
                handshake.resolve(m.sessionId);
                sendTalkbackAllowed();
            } else if constexpr (std::is_same_v<T, relaymsg::SessionResumed>) {
                if (!open)
                    return unknownType("session_resumed");
                sonvale::log::writef(Level::debug, Dest::systemLog,
                                     "[Sonvale] relay: session_resumed id=%s listeners=%lld",
                                     relaymsg::forLog(m.sessionId).c_str(), static_cast<long long>(m.listenerCount));
                recordHandshake("relay: session resumed");
                // The resumed session brings its listener count along, so the total is right
                // before the waiting thread continues.
                publishRelayListeners(m.listenerCount);
                handshake.resolve(m.sessionId);
                sendTalkbackAllowed();
            } else if constexpr (std::is_same_v<T, relaymsg::Error>) {
                const std::string code = m.code.value_or("");
                // Before the handshake is decided, an error settles the attempt or sends it back
                // to create_session; afterwards it is about the running stream and is handled
                // below.
                if (open) {
                    if (sonvale::relaycodec::isPcmRefused(code)) {
                        logError("[Sonvale] relay: PCM refused at handshake");
                        // Set ahead of fail, so the thread that wakes with the exception can
                        // already see that PCM was the cause.
                        pcmRefused.store(true);
                        health->noteError("relay: " + code);
                        handshake.fail(code);
                    } else if (code == "TRANSMITTER_CONFLICT") {
                        logError("[Sonvale] relay: another transmitter holds the session");
                        health->noteError("relay: " + code);
                        // A conflict arrives as a value and not as an exception, so whoever reads
                        // the session id must compare it with kConflictMarker before using it.
                        handshake.resolve(kConflictMarker);
                    } else if (handshake.resume.exchange(false)) {
                        // The exchange allows this fallback once. The handshake stays undecided
                        // while create_session is tried, and a second error finds resume false and
                        // fails the attempt.
                        logDebug("[Sonvale] relay: resume refused, falling back to create_session");
                        try {
                            socket->send(handshake.createMessage);
                        } catch (...) {
                            handshake.fail("send failed");
                        }
                    } else {
                        // Noted so the stream error names the relay's refusal,
                        // not a silent relay.
                        health->noteError("relay: " + (code.empty() ? std::string("error") : code));
                        handshake.fail(code.empty() ? "error" : code);
                    }
                    return;
                }
                peerLog.write(PeerLine::lateError, Level::error, "[Sonvale] relay error: " + relaymsg::forLog(text));
                health->noteError("relay: " + (m.code ? code : std::string("error")));
                // A refused code goes to the waiting registration, which then draws another;
                // without a waiting registration it has no effect.
                if (sonvale::relaycodec::isPcmRefused(code))
                    pcmRefused.store(true);
                else if (sonvale::relaycodec::isCodeRejected(code))
                    onPairingReply(false, "");
            } else if constexpr (std::is_same_v<T, relaymsg::ServerRestarting>) {
                peerLog.write(PeerLine::serverRestarting, Level::debug,
                              "[Sonvale] relay: server_restarting, retryAfterMs=" + std::to_string(m.retryAfterMs));
                retryAfterMs.store(static_cast<int>(m.retryAfterMs));
            } else if constexpr (std::is_same_v<T, relaymsg::CodeRegistered>) {
                onPairingReply(true, m.code);
            } else if constexpr (std::is_same_v<T, relaymsg::ListenerCount>) {
                publishRelayListeners(m.count);
            } else if constexpr (std::is_same_v<T, relaymsg::LanUnreachable>) {
                if (!m.report) {
                    peerLog.write(PeerLine::lanUnreachable, Level::debug,
                                  "[Sonvale] relay: lan_unreachable ignored (bad shape)");
                    return;
                }
                const bool viaService = onServicePath.load() || (servicePathActive && servicePathActive());
                onLanUnreachable(m.report->code, lanReasonWord(m.report->reason), m.report->pathHint,
                                 m.report->client, viaService, server.listenerCount());
            } else if constexpr (std::is_same_v<T, relaymsg::LanRetry>) {
                // The raw text is parsed again because isRetryFor checks the message object
                // against the share code now in force. A match is logged and nothing else happens.
                const auto message = relaymsg::parseObject(text);
                if (message && sonvale::lanreport::isRetryFor(*message, activePairingCode()))
                    peerLog.write(PeerLine::lanRetry, Level::debug, "[Sonvale] relay: lan_retry (no-op)");
            } else if constexpr (std::is_same_v<T, sonvale::listenerrefused::Refusal>) {
                noteListenerRefused(m);
                peerLog.write(PeerLine::listenerRefused, Level::error,
                              std::string("[Sonvale] relay: listener_refused reason=") +
                                  sonvale::listenerrefused::reasonName(m.reasonId) + " count=" +
                                  std::to_string(m.count) + " total=" + std::to_string(m.total) +
                                  " client=" + relaymsg::forLog(m.client));
            } else if constexpr (std::is_same_v<T, relaymsg::TalkbackRequestIn>) {
                // Talkback frames from the relay reach the receiver through tbPush.
                const bool accept = tbRequest(m.listenerId);
                // The listener gets an answer either way; accept carries the yes or no from
                // tbRequest.
                sendQuietly(*socket, relaysession::talkbackGrantMsg(accept, m.listenerId));
                peerLog.write(PeerLine::talkbackRequest, Level::debug,
                              "[Sonvale] relay: talkback_request_in lid=" + relaymsg::forLog(m.listenerId) +
                                  " -> grant=" + (accept ? "1" : "0"));
            } else if constexpr (std::is_same_v<T, relaymsg::TalkbackEnded>) {
                tbEnded(m.listenerId);
                peerLog.write(PeerLine::talkbackEnded, Level::debug,
                              "[Sonvale] relay: talkback_ended lid=" + relaymsg::forLog(m.listenerId));
            } else {
                unknownType(m.type);
            }
        },
        read.message);
}

// Reports the loss of the stream's own socket to signalRelayDropped.
void StreamController::onRelaySocketClosed(const std::shared_ptr<rtc::WebSocket>& socket)
{
    {
        std::lock_guard lock(pipelineMutex);
        // Sockets of failed or replaced attempts also report their closing; only the one the
        // stream uses now may count as a lost connection.
        if (socket != relaySocket)
            return;
    }
    // During a stop, or before the stream is running, a close is expected and must not be counted
    // or trigger a reconnect.
    if (stopping.load() || !running.load())
        return;
    logDebug("[Sonvale] relay: unexpected close");
    {
        std::lock_guard lock(health->mutex);
        health->connectionsLost += 1;
        health->push("relay: connection lost");
    }
    signalRelayDropped();
}

// Says goodbye if there is a session, then silences and closes the socket. The caller must not
// hold pipelineMutex: resetCallbacks waits for a running callback, and callbacks take that mutex.
// A null socket is ignored, and an empty sessionId skips the goodbye.
void StreamController::retireRelaySocket(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& sessionId)
{
    if (!socket)
        return;
    try {
        if (socket->isOpen() && !sessionId.empty()) {
            if (const auto leave = relaysession::leaveSessionMsg(sessionId)) {
                socket->send(*leave);
                logDebug("[Sonvale] relay: sent leave_session for " + relaymsg::forLog(sessionId));
            }
        }
    } catch (...) {
    }
    // A separate try, so that a failed leave_session cannot skip the reset. Callbacks go before
    // close, otherwise our own closing would come back through onClosed as a lost connection.
    try {
        socket->resetCallbacks();
        socket->close();
    } catch (...) {
    }
}

// Merges a refusal message into the running tally per reason and notes the time.
void StreamController::noteListenerRefused(const sonvale::listenerrefused::Refusal& frame)
{
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    {
        std::lock_guard lock(refusedMutex);
        // Reasons outside 0 to 7 share the nearest end slot, so 12 is counted in slot 7 and the
        // index stays in range; the summary's reason keeps the number as received.
        const auto slot = static_cast<std::size_t>(std::clamp(frame.reasonId, 0, 7));
        const std::int64_t grown = std::min<std::int64_t>(refusedSummary.perReason[slot] + frame.count, kMax);
        // Takes the larger of our own count and the relay's total, which makes up for messages we
        // did not get. With 4 noted, a count of 2 and a total of 10, 10 is stored; a following
        // count of 1 with total 3 gives 11.
        refusedSummary.perReason[slot] = static_cast<int>(std::max(grown, std::min(frame.total, kMax)));
        refusedSummary.present = true;
        refusedSummary.reason = frame.reasonId;
        refusedSummary.limit = static_cast<int>(std::min(frame.limit, kMax));
        std::int64_t total = 0;
        // Summed in 64 bits and capped afterwards, since several full slots together would
        // overflow an int.
        for (const int n : refusedSummary.perReason)
            total += n;
        refusedSummary.total = static_cast<int>(std::min(total, kMax));
    }
    lastRefusedMs.store(StreamMirror::steadyNowMs());
}

void StreamController::resetRelayFacts()
{
    {
        std::lock_guard lock(refusedMutex);
        refusedSummary = sonvale::listenerrefused::Summary{};
    }
    // -1 stands for no refusal so far, matching the emptied summary.
    lastRefusedMs.store(-1);
}

sonvale::listenerrefused::Summary StreamController::refusedListeners() const
{
    std::lock_guard lock(refusedMutex);
    return refusedSummary;
}

sonvale::minversion::Requirement StreamController::relayMinVersion() const
{
    std::lock_guard lock(pipelineMutex);
    return minVersion;
}

std::string StreamController::relaySessionTokenForTest() const
{
    std::lock_guard lock(pipelineMutex);
    return sessionToken;
}

// Builds create_session from the stored fields plus the newest token, so a reconnect presents the
// token the relay last gave us. The result is empty if the message cannot be built.
std::string StreamController::currentCreateMessage() const
{
    std::lock_guard lock(pipelineMutex);
    auto fields = createFields;
    fields.sessionToken = sessionToken;
    return relaysession::createSessionMsg(fields).value_or("");
}

void StreamController::resetRelayHealth(bool remote)
{
    health->reset();
    if (remote) {
        std::lock_guard lock(health->mutex);
        health->push("start: remote");
    }
}

std::string StreamController::relayUnreachableDetail() const
{
    return sonvale::relayhealth::unreachableDetail(health->snapshot().lastError);
}

nlohmann::json StreamController::clientDescriptor() const
{
    if (describeClient) {
        try {
            return describeClient();
        } catch (...) {
            // The plain descriptor below rather than no session.
        }
    }
    return {{"kind", "plugin"}, {"ver", SONVALE_VERSION}, {"os", "mac"}};
}

void StreamController::releaseServiceRegistration()
{
    // A path that is already idle is left alone, so this can be called again after an earlier
    // release.
    if (servicePath && servicePath->state() != sonvale::netsvc::client::ServicePath::idle)
        servicePath->stop();
    onServicePath.store(false);
    releaseRelayTunnel();
    // Atomics only: a supervisor's teardown runs without the control lock.
    // The plain members (re-bind callbacks, plug-in DNS-SD port, prewarm
    // mark) are reset by the next start, under the control lock, and nothing
    // reads them once onServicePath and returnWanted are clear.
    returnWanted.store(false);
    phoneUnreachable.store(false);
    lanUnreachableNotice.store(false);
    // From here lanReportAgeMs answers -1, so an old report does not carry over into the next
    // start.
    lastLanReportMs.store(-1);
}

void StreamController::releaseRelayTunnel()
{
    // Cleared first, so a socket made from now on no longer picks the tunnel.
    tunnelAllowed.store(false);
    // The exchange pairs one release with one acquire, even when two teardowns overlap or nothing
    // was acquired.
    if (tunnelAcquired.exchange(false))
        sonvale::tunnel::shared().release();
}

bool StreamController::relaySocketOpen() const
{
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(pipelineMutex);
        // The copy keeps the socket alive while isOpen runs outside the lock.
        socket = relaySocket;
    }
    return socket && socket->isOpen();
}

bool StreamController::relayViaTunnel() const
{
    std::lock_guard lock(relayRoute.mu);
    return relayRoute.tunnelOk;
}

// Remembers which way a connection went. A tunnelled one arms the tunnel for the next
// makeRelaySocket and clears an earlier failure; a direct one disarms it but leaves failed as it
// was.
void StreamController::noteRelayRoute(bool viaTunnel)
{
    std::lock_guard lock(relayRoute.mu);
    relayRoute.armed = viaTunnel;
    relayRoute.tunnelOk = viaTunnel;
    if (viaTunnel)
        relayRoute.failed = false;
}
