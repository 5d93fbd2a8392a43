#pragma once
// Loopback test peers for the HTTPS client: a TLS server that serves each
// connection with a script (write, close with or without close_notify, reset,
// stall), and an HTTP CONNECT proxy that records requests, answers as told and
// then relays bytes to a fixed target. Each serves one connection at a time
// on a thread of its own; the destructor unblocks and joins it on every path.
// Their sends use MSG_NOSIGNAL: a test process keeps the default SIGPIPE
// handler, so a stray signal would kill it.
#include "tests/core/websocket/TestCertificates.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nettest {

// A loopback listening socket and its port.
int listenLoopback(std::uint16_t& port);

class TlsServer;

// One accepted connection, as a script sees it. The request head has been
// read before the script runs.
class Exchange {
public:
    const std::string& request() const { return requestText; }
    // Reads the body that the head's Content-Length announces; false when it
    // does not arrive whole.
    bool readBody();
    void send(std::string_view bytes);
    // Ends the TCP connection without a TLS close_notify.
    void closeWithoutNotify();
    // Ends it with a TCP reset.
    void reset();
    // Holds the connection open and silent until the server stops.
    void stall();

private:
    friend class TlsServer;
    Exchange(TlsServer& owner, SSL* connection, int socket) : server(owner), ssl(connection), fd(socket) {}
    // Adds the request as read so far to the server's list, once.
    void record();
    TlsServer& server;
    SSL* ssl;
    int fd;
    std::string requestText;
    bool closed = false;
    bool recorded = false;
};

class TlsServer {
public:
    using Script = std::function<void(Exchange&)>;
    struct Behaviour {
        bool handshake = true; // false: accept the TCP connection and say nothing
    };

    TlsServer(const wstest::IssuedCertificate& identity, Script script);
    TlsServer(const wstest::IssuedCertificate& identity, Script script, Behaviour behaviour);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    std::uint16_t port() const { return listenPort; }
    // Request heads (with bodies read by readBody), in arrival order; each is
    // listed before any answer to it is sent.
    std::vector<std::string> requests() const;
    int connections() const { return accepted.load(); }

private:
    friend class Exchange;
    void run();
    void serve(int fd);
    void waitForStop();

    SSL_CTX* context = nullptr;
    Script script;
    Behaviour behaviour;
    int listenFd = -1;
    std::uint16_t listenPort = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> currentFd{-1};
    mutable std::mutex mutex;
    std::condition_variable stopChanged;
    bool stopping = false;              // guarded by mutex
    std::vector<std::string> recorded;  // guarded by mutex
    std::thread thread;
};

// An HTTP CONNECT proxy. `answer` is sent after the request head; when it
// starts with "HTTP/1.1 2" the connection is then relayed to 127.0.0.1:
// `targetPort`, whatever host the request named. An empty answer: silent.
class ScriptedProxy {
public:
    ScriptedProxy(std::string answer, std::uint16_t targetPort);
    ~ScriptedProxy();
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    std::uint16_t port() const { return listenPort; }
    std::vector<std::string> requests() const;

private:
    void run();
    void serve(int fd);
    void relay(int client, int target);

    std::string answer;
    std::uint16_t targetPort;
    int listenFd = -1;
    std::uint16_t listenPort = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> currentFd{-1};
    mutable std::mutex mutex;
    std::vector<std::string> recorded; // guarded by mutex
    std::thread thread;
};

// The head of an HTTP message ending in "\r\n\r\n", or "" when absent.
std::string headOf(std::string_view message);

} // namespace nettest
