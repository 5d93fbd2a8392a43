// One WebSocket connection on Boost.Beast: client connect (resolve, TCP,
// optional HTTP CONNECT proxy, TLS, upgrade) or server upgrade, then the read
// loop, the write queue (one write in flight), pings and the bounded close.
// The name is looked up by the bounded resolver, polled from a timer on the
// strand: Asio's resolver would park a thread in getaddrinfo that its
// shutdown then joins, and its lookup could not be cut short by the connect
// deadline.
// Everything after construction runs on the session's own strand; completion
// handlers hold a shared pointer to the session, which is how it stays alive.
//
// Server connections write their messages without Beast: the thread that
// sends frames them and writes them to the socket itself (several per system
// call) while the kernel takes them, as a plain blocking-socket writer would,
// and only a full kernel buffer hands the rest to the strand, which waits for
// the socket to drain. Waking an I/O thread for every message cost more than
// the write itself. Beast's own frames (upgrade answer, pongs, close) take
// turns with these writes through GatedSocket.
#include "core/websocket/Session.h"

#include "core/lan/LoopbackProof.h"
#include "core/libdatachannel-hooks/Hooks.h"
#include "core/libdatachannel-hooks/ProxyAuthorization.h"
#include "core/net/BoundedResolver.h"
#include "core/websocket/Connection.h"
#include "core/websocket/GatedSocket.h"
#include "core/websocket/HttpProxyConnect.h"
#include "core/websocket/IoRuntime.h"
#include "core/websocket/TlsClientContext.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace rtc::impl {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

using PlainWs = websocket::stream<tcp::socket>;
using ServerWs = websocket::stream<GatedSocket>;
using TlsWs = websocket::stream<net::ssl::stream<tcp::socket>>;

constexpr std::chrono::milliseconds kDefaultTimeout = 10s;
constexpr std::chrono::milliseconds kDefaultPingInterval = 10s;
constexpr std::size_t kDefaultMaxMessageBytes = 262144;
// A name lookup is polled at growing intervals: most answers come within a
// few milliseconds.
constexpr std::chrono::milliseconds kFirstLookupPause = 1ms;
constexpr std::chrono::milliseconds kLongestLookupPause = 20ms;

const std::string* textOf(const OutgoingMessage& m) { return std::get_if<std::string>(&m); }

net::const_buffer bytesOf(const OutgoingMessage& m)
{
    struct Bytes {
        net::const_buffer operator()(const binary& b) const { return net::buffer(b); }
        net::const_buffer operator()(const std::string& s) const { return net::buffer(s); }
        net::const_buffer operator()(const SharedBinary& b) const { return net::buffer(*b); }
    };
    return std::visit(Bytes{}, m);
}

// The WebSocket header of one unfragmented, unmasked (server) message.
struct FrameHeader {
    std::array<std::uint8_t, 10> bytes{};
    std::uint8_t size = 0;

    FrameHeader() = default;
    FrameHeader(bool text, std::size_t n)
    {
        bytes[0] = text ? 0x81 : 0x82;
        if (n < 126) {
            bytes[1] = static_cast<std::uint8_t>(n);
            size = 2;
        } else if (n < 65536) {
            bytes[1] = 126;
            bytes[2] = static_cast<std::uint8_t>(n >> 8);
            bytes[3] = static_cast<std::uint8_t>(n);
            size = 4;
        } else {
            bytes[1] = 127;
            for (int i = 0; i < 8; ++i)
                bytes[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(n) >> (56 - 8 * i));
            size = 10;
        }
    }
};

template <class Ws>
class WsSession final : public Session, public WriteTurns, public std::enable_shared_from_this<WsSession<Ws>> {
    static constexpr bool kTls = std::is_same_v<Ws, TlsWs>;
    static constexpr bool kDirect = std::is_same_v<Ws, ServerWs>; // writes its messages itself
    static constexpr std::size_t kBatch = 16;                      // messages per system call at most

public:
    // Client side.
    WsSession(std::shared_ptr<Connection> c, net::strand<net::io_context::executor_type> s,
              std::unique_ptr<net::ssl::context> tlsContext, WsUrl target)
        : conn(std::move(c)), strand(s), tls(std::move(tlsContext)), ws(makeStream(s, tls.get())),
          lookupPoll(s), deadline(s), pingTimer(s), url(std::move(target)), client(true)
    {
        const auto& cfg = conn->config();
        timeout = cfg.connectionTimeout.value_or(kDefaultTimeout);
        if (cfg.proxyServer) {
            std::string auth = sonvale::ldchooks::basicProxyAuthorization(cfg.proxyServer->username,
                                                                          cfg.proxyServer->password);
            if (!auth.empty())
                sonvale_ldc_set_proxy_authorization(proxyKey(), auth.c_str());
            sonvale::net::loopproof::secureZero(auth);
        }
        configureStream(cfg.maxMessageSize.value_or(kDefaultMaxMessageBytes));
    }

    // Server side: takes over an accepted socket.
    WsSession(std::shared_ptr<Connection> c, net::strand<net::io_context::executor_type> s, int fd,
              const WebSocketServerConfiguration& config)
        : conn(std::move(c)), strand(s), ws(makeStream(s, nullptr)), lookupPoll(s), deadline(s), pingTimer(s),
          client(false)
    {
        timeout = config.connectionTimeout.value_or(kDefaultTimeout);
        sockaddr_storage local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        lowest().assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
        error_code ignored;
        lowest().set_option(tcp::no_delay(true), ignored);
        configureStream(config.maxMessageSize.value_or(kDefaultMaxMessageBytes));
        if constexpr (kDirect) {
            rawFd = fd;
            ws.next_layer().setTurns(this);
            batch.reserve(kBatch);
        }
    }

    ~WsSession() override { sonvale::ldchooks::forgetProxyAuthorization(proxyKey()); }

    void start(std::string earlyError = {})
    {
        net::post(strand, [self = this->shared_from_this(), earlyError] {
            if (self->finished) // closed before it started
                return;
            if (!earlyError.empty())
                return self->finish(earlyError);
            self->armDeadline(self->timeout);
            if (self->client)
                self->resolve();
            else
                self->acceptUpgrade();
        });
    }

    void enqueue(OutgoingMessage data) override
    {
        const std::size_t size = bytesOf(data).size();
        {
            std::lock_guard lock(queueMutex);
            if (closedForWrites)
                return;
            queue.push_back(std::move(data));
            conn->buffered.fetch_add(size);
            if (writing)
                return;
            writing = true;
        }
        if constexpr (kDirect)
            pump();
        else
            net::post(strand, [self = this->shared_from_this()] { self->writeNext(); });
    }

    // --- WriteTurns (server connections) ------------------------------------

    bool beastWants(std::function<void()> start) override
    {
        std::lock_guard lock(queueMutex);
        if (!writing) {
            writing = true;
            return true;
        }
        pendingBeast = std::move(start);
        return false;
    }

    void beastDone() override
    {
        bool more = false, close = false;
        {
            std::lock_guard lock(queueMutex);
            more = !queue.empty() && !closedForWrites;
            if (!more) {
                writing = false;
                close = closeWaiting;
            }
        }
        if (more)
            net::post(strand, [self = this->shared_from_this()] { self->pump(); });
        else if (close)
            net::post(strand, [self = this->shared_from_this()] { self->sendCloseFrame(); });
    }

    void requestClose() override
    {
        net::post(strand, [self = this->shared_from_this()] { self->beginClose(); });
    }

private:
    static Ws makeStream(net::strand<net::io_context::executor_type> s, net::ssl::context* ctx)
    {
        if constexpr (kTls)
            return Ws(s, *ctx);
        else
            return Ws(s);
    }

    const void* proxyKey() const { return this; }
    tcp::socket& lowest() { return beast::get_lowest_layer(ws); }

    void configureStream(std::size_t maxMessageBytes)
    {
        // Our own timers bound the handshakes; no idle timeout, no automatic pings.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = websocket::stream_base::none();
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws.set_option(t);
        ws.read_message_max(maxMessageBytes);
        ws.auto_fragment(false);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                outstandingPings = 0;
            if (kind != websocket::frame_type::close)
                return;
            if constexpr (kDirect) { // no message after the close frame Beast answers with
                std::lock_guard lock(queueMutex);
                closedForWrites = true;
            }
            if (!closeRequested)
                armDeadline(timeout); // the peer's closing handshake waits for its TCP close: bound it
        });
    }

    // --- deadline ---------------------------------------------------------

    void armDeadline(std::chrono::milliseconds d)
    {
        const unsigned gen = ++deadlineGeneration;
        deadline.expires_after(d);
        deadline.async_wait([self = this->shared_from_this(), gen](error_code ec) {
            if (!ec && gen == self->deadlineGeneration)
                self->onDeadline();
        });
    }

    void cancelDeadline()
    {
        ++deadlineGeneration;
        deadline.cancel();
    }

    void onDeadline()
    {
        if (finished)
            return;
        timedOut = true;
        if (opened) // the closing handshake ran out of time
            return finish({});
        if (lookup) // the answer is dropped, the resolver's request left to it
            return finish(via() + "Resolution failed for " + dialHost() + ": timed out");
        // The pending connect step fails and reports the time-out.
        error_code ignored;
        lowest().close(ignored);
    }

    // --- client connect ---------------------------------------------------

    const std::string& dialHost() const
    {
        const auto& proxy = conn->config().proxyServer;
        return proxy ? proxy->hostname : url.host;
    }

    uint16_t dialPort() const
    {
        const auto& proxy = conn->config().proxyServer;
        return proxy ? proxy->port : url.port;
    }

    std::string via() const { return conn->config().proxyServer ? "Proxy " : ""; }

    void resolve()
    {
        lookup = std::make_unique<sonvale::net::Lookup>(dialHost(), std::to_string(dialPort()));
        lookupPause = kFirstLookupPause;
        pollLookup();
    }

    // Until the answer is in; the deadline ends the wait.
    void pollLookup()
    {
        if (!lookup->finished()) {
            lookupPoll.expires_after(lookupPause);
            lookupPause = std::min(lookupPause * 2, kLongestLookupPause);
            lookupPoll.async_wait([self = this->shared_from_this()](error_code ec) {
                if (!ec && !self->finished && self->lookup)
                    self->pollLookup();
            });
            return;
        }
        const sonvale::net::AddrList list = lookup->take();
        const int error = lookup->error();
        lookup.reset();
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
            if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_in6))
                continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        if (endpoints.empty())
            return finish(via() + "Resolution failed for " + dialHost() + ": " +
                          (error != 0 ? gai_strerror(error) : "no address"));
        net::async_connect(lowest(), endpoints, [self = this->shared_from_this()](error_code e, const tcp::endpoint&) {
            self->onConnected(e);
        });
    }

    void onConnected(error_code ec)
    {
        if (finished)
            return;
        const std::string where = dialHost() + ":" + std::to_string(dialPort());
        if (ec)
            return finish(via() + "TCP connection to " + where +
                          (timedOut ? std::string(" timed out") : " failed: " + ec.message()));
        error_code ignored;
        lowest().set_option(tcp::no_delay(true), ignored);
        if (const auto bytes = conn->config().sendBufferBytes)
            lowest().set_option(net::socket_base::send_buffer_size(*bytes), ignored);
        if (conn->config().proxyServer)
            return sendConnect();
        afterTunnel();
    }

    void sendConnect()
    {
        proxyBytes = buildConnectRequest(url.host, url.port, proxyKey());
        net::async_write(lowest(), net::buffer(proxyBytes), [self = this->shared_from_this()](error_code ec, std::size_t) {
            // Held credentials: wiped however the write ended.
            sonvale::net::loopproof::secureZero(self->proxyBytes);
            if (self->finished)
                return;
            if (ec)
                return self->finish(self->proxyFailure("sending CONNECT failed: " + ec.message()));
            self->readProxyByte();
        });
    }

    std::string proxyFailure(const std::string& what) const
    {
        return "Proxy " + dialHost() + ":" + std::to_string(dialPort()) + ": " + (timedOut ? "timed out" : what);
    }

    // Byte by byte, so nothing after the proxy's header is taken from the
    // socket: those bytes belong to the tunnelled connection.
    void readProxyByte()
    {
        net::async_read(lowest(), net::buffer(&proxyByte, 1), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->onProxyByte(ec);
        });
    }

    void onProxyByte(error_code ec)
    {
        if (finished)
            return;
        if (ec)
            return finish(proxyFailure(ec == net::error::eof ? "closed the connection during CONNECT"
                                                            : "reading the CONNECT answer failed: " + ec.message()));
        proxyBytes.push_back(proxyByte);
        if (proxyBytes.size() > kMaxProxyHeaderBytes)
            return finish(proxyFailure("CONNECT answer too long"));
        if (proxyBytes.size() < 4 || proxyBytes.compare(proxyBytes.size() - 4, 4, "\r\n\r\n") != 0)
            return readProxyByte();
        const auto status = connectResponseStatus(proxyBytes);
        if (!status)
            return finish(proxyFailure("malformed CONNECT answer"));
        if (*status != 200)
            return finish(proxyFailure("tunnel refused: " + firstLine(proxyBytes)));
        proxyBytes.clear();
        afterTunnel();
    }

    void afterTunnel()
    {
        if constexpr (kTls) {
            SSL* ssl = ws.next_layer().native_handle();
            if (!expectPeerHost(ssl, url.host))
                return finish("TLS: cannot set the expected host name " + url.host);
            ws.next_layer().async_handshake(net::ssl::stream_base::client,
                                            [self = this->shared_from_this()](error_code ec) {
                                                if (self->finished)
                                                    return;
                                                if (ec)
                                                    return self->finish(self->tlsFailure(ec));
                                                self->upgrade();
                                            });
        } else {
            upgrade();
        }
    }

    std::string tlsFailure(error_code ec)
    {
        if constexpr (kTls) {
            if (timedOut)
                return "TLS handshake with " + url.host + " timed out";
            return "TLS handshake with " + url.host + " failed: " +
                   describeTlsFailure(ws.next_layer().native_handle(), ec.message());
        } else {
            return ec.message();
        }
    }

    void upgrade()
    {
        ws.async_handshake(upgradeResponse, url.hostHeader, url.target,
                           [self = this->shared_from_this()](error_code ec) { self->onUpgraded(ec); });
    }

    void onUpgraded(error_code ec)
    {
        if (finished)
            return;
        if (ec) {
            if (timedOut)
                return finish("WebSocket handshake with " + url.host + " timed out");
            if (upgradeResponse.result_int() != 0 && upgradeResponse.result_int() != 101)
                return finish("WebSocket upgrade refused: HTTP " + std::to_string(upgradeResponse.result_int()) + " " +
                              std::string(upgradeResponse.reason()));
            return finish("WebSocket handshake with " + url.host + " failed: " + ec.message());
        }
        onOpened();
    }

    // --- server upgrade ---------------------------------------------------

    void acceptUpgrade()
    {
        ws.async_accept([self = this->shared_from_this()](error_code ec) {
            if (self->finished)
                return;
            if (ec)
                return self->finish(self->timedOut ? "WebSocket upgrade timed out"
                                                   : "WebSocket upgrade failed: " + ec.message());
            self->onOpened();
        });
    }

    // --- open connection --------------------------------------------------

    void onOpened()
    {
        cancelDeadline();
        opened = true;
        auto expected = WebSocket::State::Connecting;
        const bool becameOpen = conn->state.compare_exchange_strong(expected, WebSocket::State::Open);
        if (becameOpen)
            conn->fireOpen();
        if (finished)
            return;
        readNext();
        if (client)
            schedulePing();
        if (!becameOpen) // close() came during the handshake
            beginClose();
    }

    void readNext()
    {
        ws.async_read(readBuffer, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(error_code ec)
    {
        if (finished)
            return;
        if (ec) {
            if (ec == websocket::error::closed || closeRequested)
                return finish({});
            if (ec == websocket::error::message_too_big)
                return finish("WebSocket message larger than the limit, closed (1009)");
            return finish("WebSocket connection lost: " + ec.message());
        }
        const auto data = static_cast<const char*>(readBuffer.data().data());
        const std::size_t size = readBuffer.size();
        message_variant message;
        if (ws.got_text())
            message = std::string(data, size);
        else
            message = binary(reinterpret_cast<const byte*>(data), reinterpret_cast<const byte*>(data) + size);
        readBuffer.consume(size);
        conn->fireMessage(std::move(message));
        if (!finished)
            readNext();
    }

    void writeNext()
    {
        if (finished)
            return;
        bool haveMessage = false;
        {
            std::lock_guard lock(queueMutex);
            if (queue.empty()) {
                writing = false;
            } else {
                current = std::move(queue.front());
                queue.pop_front();
                haveMessage = true;
            }
        }
        if (!haveMessage)
            return sendCloseFrame();
        const auto buffer = bytesOf(current);
        currentSize = buffer.size();
        ws.text(textOf(current) != nullptr);
        ws.async_write(buffer, [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (self->finished)
                return;
            self->conn->buffered.fetch_sub(self->currentSize);
            self->current = {}; // a shared buffer goes back to its other owners now
            if (ec) {
                const bool quiet = self->closeRequested || ec == websocket::error::closed;
                return self->finish(quiet ? std::string{} : "WebSocket send failed: " + ec.message());
            }
            self->writeNext();
        });
    }

    // Server connections: holding the write side (`writing`), writes the
    // queue to the socket, up to kBatch messages per call, on whichever thread
    // got here (a sender, or the strand after a wait). Whole messages only are
    // counted out of bufferedAmount(). Gives the write side up when the queue
    // is empty, to a waiting Beast frame between two messages, or to the
    // strand when the kernel's buffer is full.
    void pump()
    {
        for (;;) {
            {
                std::lock_guard lock(queueMutex);
                if (stopped)
                    return;
                for (std::size_t i = 0; i < written; ++i)
                    conn->buffered.fetch_sub(bytesOf(batch[i].message).size());
                batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(written));
                written = 0;
                const bool betweenMessages = offset == 0;
                if (betweenMessages && (pendingBeast || closedForWrites)) {
                    // Unstarted messages go back in front, in order.
                    for (auto it = batch.rbegin(); it != batch.rend(); ++it)
                        queue.push_front(std::move(it->message));
                    batch.clear();
                    if (closedForWrites) { // the peer closed: nothing more after its close frame
                        for (const auto& message : queue)
                            conn->buffered.fetch_sub(bytesOf(message).size());
                        queue.clear();
                    }
                    return releaseLocked();
                }
                while (batch.size() < kBatch && !queue.empty() && !closedForWrites) {
                    const bool text = std::holds_alternative<std::string>(queue.front());
                    const std::size_t size = bytesOf(queue.front()).size();
                    batch.push_back({std::move(queue.front()), FrameHeader(text, size)});
                    queue.pop_front();
                }
                if (batch.empty())
                    return releaseLocked();
            }

            std::array<iovec, 2 * kBatch> iov;
            std::size_t count = 0, skip = offset;
            for (const auto& pending : batch) {
                const auto payload = bytesOf(pending.message);
                const std::pair<const void*, std::size_t> parts[] = {{pending.header.bytes.data(), pending.header.size},
                                                                     {payload.data(), payload.size()}};
                for (const auto& [data, size] : parts) {
                    if (skip >= size) {
                        skip -= size;
                        continue;
                    }
                    iov[count++] = {const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(data)) + skip,
                                    size - skip};
                    skip = 0;
                }
            }
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = count;
            ssize_t sent = -1;
            int error = 0;
            {
                std::lock_guard lock(socketMutex);
                if (rawFd < 0)
                    return;
                sent = ::sendmsg(rawFd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
                error = sent < 0 ? errno : 0;
            }
            if (sent < 0) {
                if (error == EINTR)
                    continue;
                if (error == EAGAIN || error == EWOULDBLOCK)
                    return waitWritable();
                return failWrite(error);
            }
            // Whole messages written, and how far into the next one.
            std::size_t left = offset + static_cast<std::size_t>(sent);
            offset = 0;
            for (const auto& pending : batch) {
                const std::size_t whole = pending.header.size + bytesOf(pending.message).size();
                if (left < whole) {
                    offset = left;
                    break;
                }
                left -= whole;
                ++written;
            }
        }
    }

    // With queueMutex held, the queue written out: the write side goes to a
    // waiting Beast frame, or is free again (and a waiting close goes on).
    void releaseLocked()
    {
        if (pendingBeast) {
            net::post(strand, std::exchange(pendingBeast, nullptr));
            return;
        }
        writing = false;
        if (closeWaiting)
            net::post(strand, [self = this->shared_from_this()] { self->sendCloseFrame(); });
    }

    void waitWritable()
    {
        net::post(strand, [self = this->shared_from_this()] {
            if (self->finished)
                return;
            self->lowest().async_wait(tcp::socket::wait_write, [self](error_code ec) {
                if (self->finished)
                    return;
                if (ec)
                    return self->finish(self->closeRequested ? std::string{} : "WebSocket send failed: " + ec.message());
                self->pump();
            });
        });
    }

    void failWrite(int error)
    {
        net::post(strand, [self = this->shared_from_this(), error] {
            if (!self->finished)
                self->finish(self->closeRequested
                                 ? std::string{}
                                 : "WebSocket send failed: " + error_code(error, boost::system::system_category()).message());
        });
    }

    void schedulePing()
    {
        const auto interval = conn->config().pingInterval.value_or(kDefaultPingInterval);
        if (interval.count() <= 0)
            return;
        pingTimer.expires_after(interval);
        pingTimer.async_wait([self = this->shared_from_this()](error_code ec) {
            if (ec || self->finished || self->closeRequested)
                return;
            const auto limit = self->conn->config().maxOutstandingPings;
            if (limit && self->outstandingPings >= *limit)
                return self->finish("WebSocket ping timed out (" + std::to_string(self->outstandingPings) +
                                    " pings unanswered)");
            // A ping still waiting behind a write the peer does not take counts
            // as unanswered too: a stalled peer must not keep the connection.
            ++self->outstandingPings;
            if (!self->pingInFlight) {
                self->pingInFlight = true;
                self->ws.async_ping({}, [self](error_code) {
                    self->pingInFlight = false;
                    self->sendCloseFrame();
                });
            }
            self->schedulePing();
        });
    }

    // --- closing ----------------------------------------------------------

    void beginClose()
    {
        if (finished || closeRequested)
            return;
        closeRequested = true;
        auto expected = WebSocket::State::Open;
        conn->state.compare_exchange_strong(expected, WebSocket::State::Closing);
        if (!opened)
            return finish({});
        pingTimer.cancel();
        armDeadline(timeout);
        sendCloseFrame();
    }

    // The close frame goes out once the queue is empty, no write is in flight
    // and no ping is (Beast allows one control frame at a time); the write and
    // ping completions call this again.
    void sendCloseFrame()
    {
        if (!closeRequested || closeFrameSent || finished || pingInFlight)
            return;
        {
            std::lock_guard lock(queueMutex);
            if (writing) {
                closeWaiting = true;
                return;
            }
            closedForWrites = true;
        }
        closeFrameSent = true;
        ws.async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code ec) {
            // Without an error the read loop sees the peer's close frame and finishes.
            if (ec && !self->finished)
                self->finish({});
        });
    }

    // The one way a session ends: reports onError (when `error` is set) and
    // onClosed, exactly once.
    void finish(const std::string& error)
    {
        if (finished)
            return;
        finished = true;
        conn->state.store(WebSocket::State::Closed);
        std::function<void()> beastWrite;
        {
            std::lock_guard lock(queueMutex);
            closedForWrites = true;
            stopped = true;
            queue.clear();
            conn->buffered.store(0);
            beastWrite = std::exchange(pendingBeast, nullptr);
        }
        {
            std::lock_guard lock(socketMutex); // a sender's write in progress ends first
            rawFd = -1;
        }
        cancelDeadline();
        pingTimer.cancel();
        lookup.reset();
        lookupPoll.cancel();
        error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().close(ignored);
        if (beastWrite) // fails on the closed socket, which ends Beast's operation
            beastWrite();
        if (!error.empty())
            conn->fireError(error);
        conn->fireClosed();
    }

    std::shared_ptr<Connection> conn;
    net::strand<net::io_context::executor_type> strand;
    std::unique_ptr<net::ssl::context> tls; // outlives `ws`
    Ws ws;
    std::unique_ptr<sonvale::net::Lookup> lookup; // strand only; set while the name is looked up
    net::steady_timer lookupPoll;
    std::chrono::milliseconds lookupPause{0};
    net::steady_timer deadline;
    net::steady_timer pingTimer;
    WsUrl url;
    const bool client;
    std::chrono::milliseconds timeout{kDefaultTimeout};

    // Strand only.
    beast::flat_buffer readBuffer;
    beast::http::response<beast::http::string_body> upgradeResponse;
    std::string proxyBytes;
    char proxyByte = 0;
    OutgoingMessage current; // the message being written; its bytes live until the write completes
    std::size_t currentSize = 0;
    unsigned deadlineGeneration = 0;
    bool opened = false;
    bool timedOut = false;
    bool closeRequested = false;
    bool closeFrameSent = false;
    bool finished = false;
    bool pingInFlight = false;
    int outstandingPings = 0;

    std::mutex queueMutex;
    std::deque<OutgoingMessage> queue; // guarded by queueMutex
    bool writing = false;              // guarded by queueMutex: someone holds the write side (a write is
                                       // in flight, posted, or being made by a sender)
    bool closedForWrites = false;      // guarded by queueMutex
    bool closeWaiting = false;         // guarded by queueMutex: a close frame waits for the write side
    bool stopped = false;              // guarded by queueMutex: finished, nothing more is written
    std::function<void()> pendingBeast; // guarded by queueMutex: a Beast write waiting for the write side

    // Server connections: the holder of the write side only.
    struct Framed {
        OutgoingMessage message;
        FrameHeader header;
    };
    std::vector<Framed> batch;  // taken from the queue, being written
    std::size_t written = 0;    // messages of `batch` written completely
    std::size_t offset = 0;     // bytes of the next one (header included) already written

    std::mutex socketMutex;
    int rawFd = -1; // guarded by socketMutex; -1 once the socket is closed
};

} // namespace

std::shared_ptr<Session> startClientSession(const std::shared_ptr<Connection>& connection, const WsUrl& url)
{
    auto strand = net::make_strand(IoRuntime::instance().context());
    if (!url.secure) {
        auto s = std::make_shared<WsSession<PlainWs>>(connection, strand, nullptr, url);
        s->start();
        return s;
    }
    std::string error;
    std::unique_ptr<net::ssl::context> ctx;
    if (connection->config().disableTlsVerification)
        error = "TLS verification cannot be turned off";
    else
        ctx = makeTlsClientContext(connection->config().caCertificatePemFile, error);
    if (!ctx) // a session still reports the failure through the callbacks
        ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    auto s = std::make_shared<WsSession<TlsWs>>(connection, strand, std::move(ctx), url);
    s->start(error);
    return s;
}

std::shared_ptr<Session> startServerSession(const std::shared_ptr<Connection>& connection, int fd,
                                            const WebSocketServerConfiguration& config)
{
    auto strand = net::make_strand(IoRuntime::instance().context());
    auto s = std::make_shared<WsSession<ServerWs>>(connection, strand, fd, config);
    connection->attach(s);
    return s;
}

void beginServerSession(const std::shared_ptr<Session>& session)
{
    std::static_pointer_cast<WsSession<ServerWs>>(session)->start();
}

} // namespace rtc::impl
