/*
 * Plays the service inside the test process, so client code can be run against kills, hangs,
 * refusals and a tunnel proxy. FakePlatform hands the client a pipe over a Unix socket; loop()
 * accepts the other end on its own thread and serve() answers the framed requests. Tests steer it
 * through setters that share state with that thread under mu, and methods ending in Locked expect
 * the caller to hold mu. With the virtual clock, time moves only in sleep(), which also runs the
 * actions queued with at().
 */
#include "tests/plugin/net/FakeService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sonvale::netsvc::testing {

namespace {

std::uint64_t steadyMs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. A send may take only part of the data, hence the loop. On a
        // non-blocking socket a full buffer counts as failure.
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The client's end of the pipe: a Unix stream socket.
class UnixPipe : public client::Pipe {
public:
    explicit UnixPipe(int fd) : fd(fd) {}
    ~UnixPipe() override { ::close(fd); }

    bool transact(const std::uint8_t* request, std::size_t requestLength, std::uint8_t* reply,
                  std::size_t replyCapacity, std::size_t& replyLength, std::uint32_t timeoutMs) override
    {
        if (broken || !sendAll(fd, request, requestLength))
            return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::uint8_t* data = nullptr;
            std::size_t length = 0;
            // The reader gives 1 for a whole frame, 2 for a stream it can't follow any more and 0
            // when it needs more bytes.
            const int got = reader.next(data, length);
            if (got == 2) {
                // Out of step for good: this pipe is never read again.
                broken = true;
                ::shutdown(fd, SHUT_RDWR);
                return false;
            }
            if (got == 1) {
                // A reply too big for the caller's buffer is still consumed, so the next request
                // doesn't find it at the front. The caller gets false and a length of 0.
                const bool fits = length <= replyCapacity;
                if (fits)
                    std::memcpy(reply, data, length);
                replyLength = fits ? length : 0;
                reader.consume();
                return fits;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const ssize_t n = ::recv(fd, reader.space(), reader.spaceLeft(), 0);
            if (n <= 0)
                return false;
            reader.commit(static_cast<std::size_t>(n));
        }
    }

    std::uint32_t serverProcessId() override
    {
        // The kernel reports the process that listens on the socket. Here that is the test process
        // itself, the same id that FakeService::query() gives for a running service.
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
            return 0;
        return static_cast<std::uint32_t>(cred.pid);
    }

    bool alive() override
    {
        if (broken)
            return false;
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) < 0)
            return false;
        if (p.revents & (POLLHUP | POLLRDHUP | POLLERR))
            return false;
        if (p.revents & POLLIN) {
            std::uint8_t byte;
            // Peeking leaves the byte in the socket for transact(); a result of 0 means the stream
            // has ended.
            return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        }
        return true;
    }

private:
    int fd;
    bool broken = false;
    FrameReader reader;
};

class FakePlatform : public client::Platform {
public:
    explicit FakePlatform(FakeService& service) : service(service) {}
    client::ServiceQuery queryService() override { return service.query(); }
    std::uint32_t startService() override { return service.start(); }
    std::unique_ptr<client::Pipe> openPipe(std::uint32_t, std::uint32_t& errorCode, const client::Cancel&) override
    {
        const int fd = service.connectPipe(errorCode);
        if (fd < 0)
            return nullptr;
        return std::make_unique<UnixPipe>(fd);
    }
    void sleepMs(std::uint32_t ms) override { service.sleep(ms); }
    std::uint64_t nowMs() override { return service.now(); }

private:
    FakeService& service;
};

} // namespace

FakeService::FakeService(bool virtualClock) : virtualClock(virtualClock)
{
    char pattern[] = "/tmp/sonvale-fakesvc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    socketPath = dir + "/pipe";
    // Non-blocking, because loop() reads until the pipe is empty and would otherwise hang there.
    if (::pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    {
        std::lock_guard lock(mu);
        listenLocked();
    }
    thread = std::thread([this] { loop(); });
}

FakeService::~FakeService()
{
    // The flag goes first and the byte after it, so the poll wakes to find quit set. The same flag
    // ends the relays in pump().
    quit.store(true);
    const char byte = 0;
    (void)::write(wakeFds[1], &byte, 1);
    thread.join();
    // Shutting down the listening socket makes accept4 fail, which ends proxyLoop(). Only after
    // that join has proxyConns stopped growing, so its threads can then be joined in turn.
    if (proxyThread.joinable()) {
        ::shutdown(proxyFd, SHUT_RDWR);
        proxyThread.join();
        ::close(proxyFd);
    }
    {
        std::lock_guard lock(proxyConnMu);
        for (auto& t : proxyConns)
            t.join();
    }
    std::lock_guard lock(mu);
    closeAllLocked();
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    ::unlink(socketPath.c_str());
    ::rmdir(dir.c_str());
}

void FakeService::listenLocked()
{
    if (listenFd >= 0)
        return;
    ::unlink(socketPath.c_str());
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 16) != 0)
        throw std::runtime_error("fake service: cannot listen");
    running = true;
}

void FakeService::closeAllLocked()
{
    if (listenFd >= 0) {
        ::shutdown(listenFd, SHUT_RDWR);
        ::close(listenFd);
        listenFd = -1;
        ::unlink(socketPath.c_str());
    }
    // Shut down first: the service's thread may be polling these very sockets,
    // and a close alone would leave them open until its poll returns.
    for (auto& c : conns) {
        ::shutdown(c.fd, SHUT_RDWR);
        ::close(c.fd);
    }
    conns.clear();
    running = false;
}

// Acts like a crashed process: clients see their sockets end and the registrations are gone. The
// settings, the request log and the port counter stay, so a restart() carries on with them.
void FakeService::kill()
{
    std::lock_guard lock(mu);
    closeAllLocked();
    registrations.clear();
}

void FakeService::restart()
{
    {
        std::lock_guard lock(mu);
        listenLocked();
    }
    // The thread may be in a poll that doesn't include the new listening socket; the byte makes it
    // build its list again.
    const char byte = 0;
    (void)::write(wakeFds[1], &byte, 1);
}

// A hung service still accepts connections but reads nothing, so the client's calls time out while
// its pipe looks alive. Requests sent meanwhile stay in the sockets and are answered after
// hang(false).
void FakeService::hang(bool value)
{
    std::lock_guard lock(mu);
    hung = value;
}

// Passing false also closes the service as kill() does, but keeps the registrations. Passing true
// doesn't listen again; that takes restart().
void FakeService::setInstalled(bool value)
{
    std::lock_guard lock(mu);
    installed = value;
    if (!value)
        closeAllLocked();
}

void FakeService::setDisabled(bool value)
{
    std::lock_guard lock(mu);
    disabled = value;
}

void FakeService::setServiceVersion(std::uint32_t version)
{
    std::lock_guard lock(mu);
    serviceVersion = version;
}

void FakeService::setMdns(Mdns value)
{
    std::lock_guard lock(mu);
    mdns = value;
}

void FakeService::refuseRegistrations(Error error)
{
    std::lock_guard lock(mu);
    registerRefusal = error;
}

// A null value keeps the earlier 32 bytes, and port 0 leaves the tunnel out of later replies.
void FakeService::setTunnel(std::uint16_t port, const std::uint8_t value[32])
{
    std::lock_guard lock(mu);
    tunnelPort = port;
    if (value != nullptr)
        std::memcpy(tunnelValue, value, 32);
}

void FakeService::setTunnelStats(const std::uint64_t values[11])
{
    std::lock_guard lock(mu);
    std::memcpy(stats, values, sizeof stats);
    statsSet = true;
}

// Actions run from sleep() on the virtual clock, on the thread that sleeps. With the real clock
// nothing calls runDue(), so they never run.
void FakeService::at(std::uint64_t atMs, std::function<void()> action)
{
    std::lock_guard lock(scheduleMu);
    scheduled.emplace(atMs, std::move(action));
}

std::vector<SeenRequest> FakeService::requests() const
{
    std::lock_guard lock(mu);
    return seen;
}

std::vector<std::uint64_t> FakeService::pipeOpens() const
{
    std::lock_guard lock(mu);
    return opens;
}

int FakeService::connections() const
{
    std::lock_guard lock(mu);
    return static_cast<int>(conns.size());
}

std::vector<std::uint8_t> FakeService::lastSecret() const
{
    std::lock_guard lock(mu);
    return secret;
}

std::uint64_t FakeService::now() const { return virtualClock ? virtualNow.load() : steadyMs(); }

void FakeService::sleep(std::uint32_t ms)
{
    if (!virtualClock) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    virtualNow.fetch_add(ms);
    runDue();
    // Lets the service's thread and the test's watcher run between slices.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void FakeService::runDue()
{
    // Due actions are taken out under the lock and run after it is released, so an action may call
    // at() itself. It sees the clock after the jump: with a sleep from 900 to 1,100, an action set
    // for 1,000 runs when now() is 1,100.
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(scheduleMu);
        const std::uint64_t now = virtualNow.load();
        while (!scheduled.empty() && scheduled.begin()->first <= now) {
            due.push_back(std::move(scheduled.begin()->second));
            scheduled.erase(scheduled.begin());
        }
    }
    for (auto& action : due)
        action();
}

std::unique_ptr<client::Platform> FakeService::makePlatform() { return std::make_unique<FakePlatform>(*this); }

client::ServiceQuery FakeService::query()
{
    std::lock_guard lock(mu);
    if (!installed)
        return {client::ServiceQuery::notInstalled, 0, 0};
    if (disabled)
        return {client::ServiceQuery::disabled, 0, 0};
    if (running)
        return {client::ServiceQuery::running, static_cast<std::uint32_t>(::getpid()), 0};
    // Killed: the service manager reports it as neither running nor stopped
    // until it is back, so a client waits instead of starting it.
    return {client::ServiceQuery::other, 0, 0};
}

// Never called: the fake reports no stopped state.
std::uint32_t FakeService::start() { return 1056; }

int FakeService::connectPipe(std::uint32_t& errorCode)
{
    {
        std::lock_guard lock(mu);
        opens.push_back(now());
        if (!running) {
            errorCode = 2; // no such pipe
            return -1;
        }
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    // The lock is off by now, so a kill() may come in between; the client then gets the same error
    // code as for a service that is down.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        errorCode = 2;
        return -1;
    }
    const char byte = 0;
    (void)::write(wakeFds[1], &byte, 1);
    return fd;
}

void FakeService::loop()
{
    while (!quit.load()) {
        // The list is built anew each round, as connections come and go. The lock is not held
        // during the poll, so setters get in while the thread waits.
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mu);
            fds.push_back({wakeFds[0], POLLIN, 0});
            if (listenFd >= 0)
                fds.push_back({listenFd, POLLIN, 0});
            // While hung, the connections are left out; unread requests would otherwise make every
            // poll return at once.
            if (!hung)
                for (const auto& c : conns)
                    fds.push_back({c.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR)
            return;
        char drain[64];
        while (::read(wakeFds[0], drain, sizeof drain) > 0) {
        }
        // Since the poll, kill() or restart() may have changed the sockets, so the poll results
        // are not used. Everything is tried again without blocking: accept until none is waiting,
        // then read each connection.
        std::lock_guard lock(mu);
        if (listenFd >= 0) {
            for (;;) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0)
                    break;
                Conn c;
                c.fd = fd;
                c.reader = std::make_unique<FrameReader>();
                conns.push_back(std::move(c));
            }
        }
        if (hung)
            continue;
        for (std::size_t i = 0; i < conns.size();) {
            if (!serve(conns[i])) {
                ::close(conns[i].fd);
                conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
}

// Runs on the service's thread with mu held. False makes loop() close the connection; true keeps
// it, also when there was nothing to read.
bool FakeService::serve(Conn& conn)
{
    const ssize_t n = ::recv(conn.fd, conn.reader->space(), conn.reader->spaceLeft(), MSG_DONTWAIT);
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    conn.reader->commit(static_cast<std::size_t>(n));
    // One read may bring several requests or part of one. Whole frames are answered in order and
    // the rest waits in the reader.
    for (;;) {
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        const int got = conn.reader->next(data, length);
        if (got == 2)
            return false;
        if (got == 0)
            return true;
        Request request;
        const Error decoded = decodeRequest(data, length, request);
        conn.reader->consume();
        Reply reply;
        reply.op = request.op;
        if (decoded != Error::ok) {
            if (length < 1 || data == nullptr)
                return false;
            reply.ok = false;
            reply.error = decoded;
        } else {
            // Logged before the checks below, so requests() also holds those that get refused.
            seen.push_back({request, now()});
            reply.ok = true;
            if (request.op == Op::hello) {
                if (request.version != kProtocolVersion) {
                    reply.ok = false;
                    reply.error = Error::unsupportedProtocolVersion;
                } else {
                    // Kept per connection, so a client has to say hello again after it reconnects.
                    conn.greeted = true;
                    reply.protocolVersion = kProtocolVersion;
                    reply.serviceVersion = serviceVersion;
                }
            } else if (!conn.greeted) {
                reply.ok = false;
                reply.error = Error::helloRequiredFirst;
            } else if (request.op == Op::registerStream && registerRefusal != Error::ok) {
                reply.ok = false;
                reply.error = registerRefusal;
            } else if (request.op == Op::registerStream) {
                // A stream without a loopback port gets no wifi port and no registration.
                // Otherwise the port asked for is kept or, if that is 0, the next one from the
                // counter is used; registering an id again replaces its entry.
                if (request.loopbackPort != 0) {
                    reply.wifiPort = request.wifiPort != 0 ? request.wifiPort : nextWifiPort++;
                    registrations[request.id] = reply.wifiPort;
                }
                reply.mdns = mdns;
                secret.assign(32, 0);
                // 1 + rand() % 255 gives 1 to 255, so no byte of the secret is 0. The copy in the
                // member lets a test compare it with what the client received.
                for (auto& b : secret)
                    b = static_cast<std::uint8_t>(1 + std::rand() % 255);
                std::memcpy(reply.secret, secret.data(), 32);
                if (request.tunnel && tunnelPort != 0) {
                    reply.tunnelPort = tunnelPort;
                    std::memcpy(reply.tunnelValue, tunnelValue, 32);
                }
            } else if (request.op == Op::updateStream) {
                reply.mdns = mdns;
            } else if (request.op == Op::status) {
                reply.serviceVersion = serviceVersion;
                reply.tunnelStatsPresent = request.tunnel && statsSet;
                std::memcpy(reply.tunnelStats, stats, sizeof stats);
            }
        }
        std::uint8_t frame[kMaxFrameBytes];
        const std::size_t size = encodeReply(reply, frame, sizeof frame);
        client::wipe(reply.secret, sizeof reply.secret);
        if (size == 0 || !sendAll(conn.fd, frame, size))
            return false;
        client::wipe(frame, size);
    }
}

std::vector<std::string> FakeService::proxyCredentials() const
{
    std::lock_guard lock(mu);
    return credentials;
}

std::uint16_t FakeService::openTunnelProxy(const std::uint8_t value[32])
{
    static constexpr char kHex[] = "0123456789abcdef";
    // The password is the value in hex, two digits a byte: 0xAF becomes "af", so 32 bytes give 64
    // digits after "sonvale:". It is set before the proxy thread starts, because proxyServe()
    // reads it without a lock.
    expectedCredential = "sonvale:";
    for (int i = 0; i < 32; ++i) {
        expectedCredential.push_back(kHex[value[i] >> 4]);
        expectedCredential.push_back(kHex[value[i] & 15]);
    }
    proxyFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(proxyFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(proxyFd, 16) != 0 ||
        ::getsockname(proxyFd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        throw std::runtime_error("fake tunnel: cannot listen");
    const std::uint16_t port = ntohs(addr.sin_port);
    setTunnel(port, value);
    proxyThread = std::thread([this] { proxyLoop(); });
    return port;
}

void FakeService::proxyLoop()
{
    for (;;) {
        const int fd = ::accept4(proxyFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return; // shut down
        // Each connection gets its own thread, since a relay lasts as long as its tunnel. Finished
        // threads stay in the list until the destructor joins them.
        std::lock_guard lock(proxyConnMu);
        proxyConns.emplace_back([this, fd] {
            proxyServe(fd);
            ::close(fd);
        });
    }
}

namespace {

std::string lower(std::string s)
{
    // Only ASCII letters change and the length stays the same, so a position found in the lowered
    // head is valid in the original too.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Bytes both ways until either side ends or the service is torn down.
void pump(int a, int b, const std::atomic<bool>& quit)
{
    char buffer[16384];
    while (!quit.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The timeout lets the loop look at quit about every 100 ms, even on a silent tunnel.
        if (::poll(p, 2, 100) < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // p[1 - i] is the other side. The end of one direction ends both; the callers close
            // the sockets.
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !sendAll(p[1 - i].fd, reinterpret_cast<std::uint8_t*>(buffer), static_cast<std::size_t>(n)))
                return;
        }
    }
}

} // namespace

void FakeService::proxyServe(int fd)
{
    std::string head;
    char c;
    // Read byte by byte, so nothing after the blank line is taken: what the client sends next must
    // stay in the socket for pump().
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || ::recv(fd, &c, 1, 0) != 1)
            return;
        head.push_back(c);
    }
    const auto reply = [fd](const char* text) {
        sendAll(fd, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
    };
    // The credential: "Proxy-Authorization: Basic <base64>".
    std::string credential;
    const std::string lowered = lower(head);
    const auto at = lowered.find("\r\nproxy-authorization:");
    if (at != std::string::npos) {
        const auto lineEnd = head.find("\r\n", at + 2);
        std::string value = head.substr(at + 23, lineEnd - at - 23);
        while (!value.empty() && value.front() == ' ')
            value.erase(value.begin());
        if (lower(value.substr(0, 6)) == "basic ") {
            const std::string encoded = value.substr(6);
            std::string decoded(encoded.size(), '\0');
            const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                          reinterpret_cast<const unsigned char*>(encoded.data()),
                                          static_cast<int>(encoded.size()));
            if (n >= 0) {
                // EVP_DecodeBlock counts padding as data: "YWI=" gives 3 bytes, and taking one off
                // for the "=" leaves "ab".
                std::size_t length = static_cast<std::size_t>(n);
                for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '='; --i)
                    --length;
                credential = decoded.substr(0, length);
            }
        }
    }
    {
        // Logged before the comparison, so refused tries show up too, and a request without a
        // usable header as an empty string.
        std::lock_guard lock(mu);
        credentials.push_back(credential);
    }
    if (credential != expectedCredential) {
        refused.fetch_add(1);
        reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"sonvale\"\r\n"
              "Content-Length: 0\r\n\r\n");
        return;
    }
    // "CONNECT 127.0.0.1:<port> HTTP/1.1": loopback targets only.
    const auto firstSpace = head.find(' ');
    // For "CONNECT localhost:8080 HTTP/1.1" the target between the spaces is "localhost:8080",
    // which splits at its last colon into the host and port 8080.
    const auto secondSpace = head.find(' ', firstSpace + 1);
    const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const auto colon = target.rfind(':');
    const std::string host = target.substr(0, colon);
    const int port = std::atoi(target.c_str() + colon + 1);
    if (head.compare(0, 8, "CONNECT ") != 0 || (host != "127.0.0.1" && host != "localhost") || port <= 0 ||
        port > 65535) {
        reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(upstream);
        reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Counted before the reply, so a client that has read the 200 already finds it in the total.
    relayed.fetch_add(1);
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    pump(fd, upstream, quit);
    ::close(upstream);
}

} // namespace sonvale::netsvc::testing
