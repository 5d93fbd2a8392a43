/*
 * Gives tests both ends of a WebSocket conversation, through the rtc library or as plain blocking
 * sockets that a test drives byte by byte. Library callbacks add to lists under a mutex and wake a
 * condition variable, so a test thread can wait for an event or an accepted socket. The raw side
 * uses deadline-bound poll loops, and its connections are plain descriptors that the caller must
 * close. The proxy builds on those raw helpers and runs them on its own thread until its
 * destructor stops it.
 */
#include "tests/core/websocket/WsTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace wstest {

// The predicate runs before the deadline is checked, so even a zero timeout tests it once. It runs
// on the calling thread and must do its own locking.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void Events::attach(rtc::WebSocket& ws)
{
    ws.onOpen([this] { add("open"); });
    ws.onMessage(
        [this](rtc::binary data) {
            {
                // The payload is stored before the event is added, so a test that has waited for
                // "binary:" finds the data in binaries(). The inner scope must end first, because
                // add() takes the same non-recursive mutex and would deadlock.
                std::lock_guard lock(mutex);
                received.push_back(data);
            }
            add("binary:" + std::to_string(data.size()));
        },
        [this](std::string text) { add("text:" + text); });
    ws.onError([this](std::string text) { add("error:" + text); });
    ws.onClosed([this] { add("closed"); });
}

void Events::add(std::string event)
{
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
}

std::vector<std::string> Events::snapshot() const
{
    std::lock_guard lock(mutex);
    return events;
}

bool Events::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex);
    // Scans the whole history, so an event recorded before the call satisfies the wait at once. To
    // wait for a second event of one kind, compare count() instead.
    return changed.wait_for(lock, timeout, [&] {
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

int Events::count(const std::string& prefix) const
{
    std::lock_guard lock(mutex);
    int n = 0;
    // rfind with position 0 can match only at the start, so "open" inside an error text is not
    // counted.
    for (const auto& e : events)
        n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

std::string Events::error() const
{
    std::lock_guard lock(mutex);
    for (const auto& e : events)
        if (e.rfind("error:", 0) == 0)
            return e.substr(6);
    return {};
}

std::vector<rtc::binary> Events::binaries() const
{
    std::lock_guard lock(mutex);
    return received;
}

EchoServer::EchoServer(rtc::WebSocketServerConfiguration config, bool echo)
{
    // Port 0 lets the kernel pick a free port, which keeps parallel test runs from colliding;
    // port() reports the choice.
    config.port = 0;
    if (!config.bindAddress)
        config.bindAddress = "127.0.0.1";
    server = std::make_unique<rtc::WebSocketServer>(config);
    server->onClient([this, echo](std::shared_ptr<rtc::WebSocket> ws) {
        // The handler is stored in the socket itself, so capturing the shared pointer would form a
        // cycle and keep the socket alive.
        std::weak_ptr<rtc::WebSocket> weak = ws;
        if (echo) {
            ws->onMessage([weak](rtc::message_variant m) {
                if (auto s = weak.lock()) {
                    try {
                        s->send(std::move(m));
                    } catch (const std::exception&) {
                    }
                }
            });
        }
        // Publishing comes after the echo handler is set, so a socket returned by client() already
        // has it.
        std::lock_guard lock(mutex);
        clients.push_back(std::move(ws));
        changed.notify_all();
    });
}

EchoServer::~EchoServer()
{
    server->stop();
    // Declared outside the locked scope so that the last references are dropped after the mutex is
    // released, not while it is held.
    std::vector<std::shared_ptr<rtc::WebSocket>> gone;
    {
        std::lock_guard lock(mutex);
        gone.swap(clients);
    }
}

std::shared_ptr<rtc::WebSocket> EchoServer::client(std::size_t index, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return clients.size() > index; }))
        return nullptr;
    return clients[index];
}

// `index` must be the place this connection will take among the accepted sockets: 0 for the first
// one on a fresh server. On success the caller owns the descriptor.
RawUpgraded connectRawUpgraded(EchoServer& server, std::size_t index, int receiveBufferBytes)
{
    RawUpgraded out;
    const int fd = connectLoopback(server.port(), receiveBufferBytes);
    sendAll(fd, upgradeRequest(server.port()));
    auto ws = server.client(index);
    // The null test must stay ahead of the isOpen() poll, which dereferences the socket.
    if (readUntil(fd, "\r\n\r\n").find(" 101 ") == std::string::npos || !ws ||
        !eventually([&] { return ws->isOpen(); })) {
        ::close(fd);
        return out;
    }
    out.fd = fd;
    out.serverSide = std::move(ws);
    return out;
}

std::shared_ptr<rtc::WebSocket> openClient(const std::string& url, Events& events, rtc::WebSocketConfiguration config)
{
    auto ws = std::make_shared<rtc::WebSocket>(config);
    // Attached before open() so that no early event is missed.
    events.attach(*ws);
    ws->open(url);
    if (!events.waitFor("open"))
        throw std::runtime_error("client did not open: " + events.error());
    return ws;
}

RawListener::RawListener(int receiveBufferBytes)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen() because accepted sockets inherit the size and TCP settles its window
    // scaling during the handshake.
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("raw listener failed");
    // The bind used port 0, so the port the kernel chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

RawListener::~RawListener() { ::close(fd); }

int RawListener::accept(std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectLoopback(uint16_t port, int receiveBufferBytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBufferBytes > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    return fd;
}

void sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test process. A short send is resumed from `done`.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<std::size_t>(n);
    }
}

std::string readUntil(int fd, const std::string& terminator, std::chrono::milliseconds timeout)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.find(terminator) == std::string::npos) {
        // Recomputed on each pass so that a peer trickling bytes cannot stretch the deadline. The
        // check for zero or less also matters because poll() treats a negative timeout as endless.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char c;
        // One byte at a time, so nothing past the terminator is consumed and frames sent right
        // after the headers stay in the socket.
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        out.push_back(c);
    }
    return out;
}

bool closedByPeer(int fd, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (n <= 0)
            return true;
    }
}

std::string readSome(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string{};
}

FakeProxy::FakeProxy(std::string answer, bool tunnel, uint16_t targetPort)
{
    thread = std::thread([this, answer, tunnel, targetPort] {
        const int client = listener.accept();
        if (client < 0)
            return;
        {
            std::lock_guard lock(mutex);
            // The lock is held through the read, so a request() call made meanwhile blocks until
            // the read ends.
            recorded = readUntil(client, "\r\n\r\n");
        }
        sendAll(client, answer);
        if (tunnel)
            pipe(client, connectLoopback(targetPort));
        else
            while (!stop.load() && !closedByPeer(client, 50ms)) {
            }
        ::close(client);
    });
}

FakeProxy::~FakeProxy()
{
    // Must precede join(), since both relay loops end on this flag or a close and look at it about
    // every 50 ms. If no client ever connected, join() lasts until accept() times out.
    stop = true;
    thread.join();
}

std::string FakeProxy::request()
{
    std::lock_guard lock(mutex);
    return recorded;
}

// Takes ownership of `b` and closes it on return; `a` stays with the caller.
void FakeProxy::pipe(int a, int b)
{
    char buffer[16384];
    while (!stop.load()) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 50) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(b);
                return;
            }
            // Index 1 - i is the opposite end: bytes read from a (0) go to b (1), and the reverse.
            sendAll(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
        }
    }
    ::close(b);
}

std::string upgradeRequest(uint16_t port)
{
    return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// The request must contain the key header spelled exactly as in `field`, since the search is
// case-sensitive.
std::string upgradeAnswerFor(const std::string& request)
{
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    const auto end = request.find("\r\n", at);
    const std::string key = request.substr(at + field.size(), end - at - field.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 20-byte digest encodes to 28 characters plus a terminating NUL, which the returned
    // length leaves out.
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n)) + "\r\n\r\n";
}

} // namespace wstest
