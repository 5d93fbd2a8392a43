#pragma once
// Helpers for the WebSocket layer's tests: an event recorder for a socket's
// callbacks, a loopback echo server, and raw blocking sockets for peers that
// misbehave on purpose (no reading, no pongs, partial challenges).
#include "core/websocket/rtc.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wstest {

using namespace std::chrono_literals;

// Generous: machines running the tests are shared and noisy.
inline constexpr auto kWait = 10s;

// Polls `predicate` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = kWait);

// Records what a socket reports, in order: "open", "text:<t>", "binary:<n>",
// "error:<text>", "closed".
class Events {
public:
    void attach(rtc::WebSocket& ws);
    void add(std::string event);
    std::vector<std::string> snapshot() const;
    bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = kWait) const;
    int count(const std::string& prefix) const;
    std::string error() const; // the first error text, or empty
    std::vector<rtc::binary> binaries() const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<std::string> events;   // guarded by mutex
    std::vector<rtc::binary> received; // guarded by mutex
};

// A server on 127.0.0.1 that keeps every accepted socket and, unless told
// otherwise, echoes what it receives.
class EchoServer {
public:
    explicit EchoServer(rtc::WebSocketServerConfiguration config = {}, bool echo = true);
    ~EchoServer();
    uint16_t port() const { return server->port(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws"; }
    // The n-th accepted socket, once it exists.
    std::shared_ptr<rtc::WebSocket> client(std::size_t index, std::chrono::milliseconds timeout = kWait);
    std::unique_ptr<rtc::WebSocketServer> server;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<rtc::WebSocket>> clients; // guarded by mutex
};

// A raw client upgraded on `server` (receive buffer set first when given),
// with the server's socket for it once that socket is open. fd is -1 and the
// socket null when the upgrade failed.
struct RawUpgraded {
    int fd = -1;
    std::shared_ptr<rtc::WebSocket> serverSide;
};
RawUpgraded connectRawUpgraded(EchoServer& server, std::size_t index, int receiveBufferBytes = 0);

// Opens a client on `url` and waits for it to open.
std::shared_ptr<rtc::WebSocket> openClient(const std::string& url, Events& events,
                                           rtc::WebSocketConfiguration config = {});

// --- raw sockets ---------------------------------------------------------

struct RawListener {
    int fd = -1;
    uint16_t port = 0;
    RawListener(int receiveBufferBytes = 0);
    ~RawListener();
    int accept(std::chrono::milliseconds timeout = kWait); // -1 on time-out
};

// Blocking TCP connection to 127.0.0.1:port (receive buffer set first when given).
int connectLoopback(uint16_t port, int receiveBufferBytes = 0);
void sendAll(int fd, const std::string& bytes);
// Reads until `terminator` is seen (inclusive) or the peer closes / times out.
std::string readUntil(int fd, const std::string& terminator, std::chrono::milliseconds timeout = kWait);
// Whether the peer closed the connection within `timeout` (data read is discarded).
bool closedByPeer(int fd, std::chrono::milliseconds timeout);
// Bytes available now or within `timeout` (0 when none).
std::string readSome(int fd, std::chrono::milliseconds timeout);

// An HTTP proxy on 127.0.0.1 for one connection: records the CONNECT
// request, answers `answer` and, when `tunnel` is set, pipes bytes to
// 127.0.0.1:targetPort until either side closes.
class FakeProxy {
public:
    FakeProxy(std::string answer, bool tunnel, uint16_t targetPort);
    ~FakeProxy();
    uint16_t port() const { return listener.port; }
    std::string request();

private:
    void pipe(int a, int b);

    RawListener listener;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string recorded; // guarded by mutex
    std::thread thread;
};

// A client upgrade request with a fixed key, and the server's answer to it.
std::string upgradeRequest(uint16_t port);
std::string upgradeAnswerFor(const std::string& request);

} // namespace wstest
