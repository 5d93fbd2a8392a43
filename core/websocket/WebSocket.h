#pragma once
// One WebSocket connection: a client opened with open(url), or a connection
// that a WebSocketServer accepted (handed out before its upgrade).
//
// Owner: whoever holds the shared pointer; the connection's I/O keeps its own
// state alive, so dropping the last handle closes the connection gracefully in
// the background (callbacks are cleared first, so none runs afterwards).
//
// Client: "ws://" and "wss://" URLs. TLS always verifies the peer's chain
// against the configured CA text and its host name (SNI is sent). Optional
// HTTP CONNECT proxy. Pings every pingInterval; when maxOutstandingPings are
// unanswered at the next ping, the connection fails. Connection failures are
// reported through onError with texts that name the stage: "Resolution
// failed", "TCP", "Proxy", "TLS", "WebSocket", and "timed out" for a time limit.
//
// Limits: an inbound message above maxMessageSize closes the connection with
// code 1009. close() sends what is queued, then the close frame, and gives up
// after the connection timeout (10 s by default).
//
// Thread: every method may be called from any thread.
#include "core/websocket/Channel.h"
#include "core/websocket/ProxyServer.h"

#include <chrono>
#include <optional>
#include <string>

namespace rtc {

struct WebSocketConfiguration {
    // Only false is accepted: open() fails with a "TLS" error otherwise.
    bool disableTlsVerification = false;
    std::optional<ProxyServer> proxyServer;
    // Time limit for resolve, connect, proxy, TLS and upgrade together, and for
    // the closing handshake; 10 s when unset.
    std::optional<std::chrono::milliseconds> connectionTimeout;
    // Client pings; 10 s when unset, none when zero.
    std::optional<std::chrono::milliseconds> pingInterval;
    // Unanswered pings allowed; no limit when unset.
    std::optional<int> maxOutstandingPings;
    // PEM text of the trusted certificate authorities for wss://; the system's
    // default store when unset.
    std::optional<std::string> caCertificatePemFile;
    // Largest inbound message in bytes; 262144 when unset.
    std::optional<std::size_t> maxMessageSize;
    // Client: the kernel's send buffer (SO_SNDBUF) in bytes; the kernel's
    // own sizing when unset. Tests shrink it so a peer that stops reading
    // shows in bufferedAmount at once.
    std::optional<int> sendBufferBytes;
};

class WebSocket final : public Channel {
public:
    using Configuration = WebSocketConfiguration;
    enum class State : int { Connecting = 0, Open = 1, Closing = 2, Closed = 3 };

    WebSocket();
    explicit WebSocket(Configuration config);
    ~WebSocket() override;

    // Starts connecting; the outcome arrives as onOpen or onError + onClosed.
    // Throws std::invalid_argument for a URL that is not ws:// or wss://, and
    // std::logic_error when the socket was already opened.
    void open(const std::string& url);

    // On a connection a server accepted, send() itself writes what the kernel
    // takes at once (never waiting for it) and leaves the rest to the I/O
    // threads; a client's sends are all written by the I/O threads.
    bool send(message_variant data) override;
    bool send(const byte* data, std::size_t size) override;
    // One binary message whose bytes are shared, not copied: the layer holds a
    // reference until they are written, so one buffer can be queued on every
    // socket of a broadcast. The bytes must not change once handed over. Null
    // counts as an empty message. Throws as the other sends do.
    bool send(shared_binary message);
    void close() override;
    bool isOpen() const override;
    bool isClosed() const override;
    State readyState() const;

    // Used by the server for accepted connections.
    explicit WebSocket(std::shared_ptr<impl::Connection> acceptedConnection);
};

// Stops the layer's I/O threads and joins them (also done when the module
// unloads). Meant for shutdown, after every socket and server is gone: a
// connection still running is dropped without further callbacks. Must not be
// called from a callback. The threads start again on the next use.
void Cleanup();

} // namespace rtc
