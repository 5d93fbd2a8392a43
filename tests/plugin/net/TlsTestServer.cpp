/*
 * Runs the loopback peers on background threads, each taking one connection at a time. A TLS
 * connection is accepted in run(), its request head is read in serve(), and the script then drives
 * it through an Exchange that shares the server's mutex, request list and current descriptor. The
 * proxy reads a head, records it, sends its fixed answer and may then relay bytes both ways.
 * Stopping relies on short polls, on shutting down the current socket and on a condition variable,
 * so that each destructor can join its thread before releasing what the thread uses.
 */
#include "tests/plugin/net/TlsTestServer.h"

#include "plugin/net/NoSignalBio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <stdexcept>

namespace nettest {

namespace {

// Bounds how long an idle thread takes to notice a stop, since the flag is looked at again after
// each poll.
constexpr int kPollMs = 20;
constexpr std::size_t kMaxRequestBytes = 64 << 20;

// Caps a single blocking receive or send at five seconds, so a silent peer cannot hold the thread
// for good.
void setTimeouts(int fd)
{
    timeval t{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Waits for a connection while `stopped` says no; -1 once it says yes.
template <typename Stopped>
int acceptUntil(int listenFd, Stopped stopped)
{
    while (!stopped()) {
        pollfd p{listenFd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) > 0) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                return fd;
        }
    }
    return -1;
}

// Matches this exact spelling only and skips its 16 characters; "Content-Length: 12\r\n" gives 12
// because strtoul stops at the carriage return. Without the header the length is 0.
std::size_t announcedLength(const std::string& head)
{
    const auto at = head.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
}

} // namespace

int listenLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname reads
    // back below.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
    return fd;
}

// The blank line belongs to the result: "GET / HTTP/1.1\r\n\r\nxy" has its end at 14 and yields 18
// characters, without "xy".
std::string headOf(std::string_view message)
{
    const auto end = message.find("\r\n\r\n");
    return end == std::string_view::npos ? std::string() : std::string(message.substr(0, end + 4));
}

bool Exchange::readBody()
{
    const std::string head = headOf(requestText);
    // Part of the body may have arrived with the head. With a head of 100 bytes, a length of 50
    // and 120 bytes already read, the loop waits for 30 more.
    const std::size_t want = head.size() + announcedLength(head);
    char buffer[16384];
    while (requestText.size() < want) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        requestText.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void Exchange::record()
{
    // The list gets a copy at the first call, so body bytes read after the first send do not show
    // up in it.
    if (recorded)
        return;
    recorded = true;
    std::lock_guard lock(server.mutex);
    server.recorded.push_back(requestText);
}

void Exchange::send(std::string_view bytes)
{
    record(); // before the client can see any answer
    // An empty send still records the request but writes nothing.
    if (!closed && !bytes.empty())
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
}

void Exchange::closeWithoutNotify()
{
    if (closed)
        return;
    closed = true;
    // The descriptor is forgotten and closed under one lock, so the destructor cannot shut down a
    // number the system has already given to another socket.
    std::lock_guard lock(server.mutex);
    server.currentFd = -1;
    ::close(fd);
}

void Exchange::reset()
{
    if (closed)
        return;
    closed = true;
    // Lingering switched on with zero seconds makes close() drop unsent data and send a reset
    // instead of the normal ending.
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    std::lock_guard lock(server.mutex);
    server.currentFd = -1;
    ::close(fd);
}

void Exchange::stall() { server.waitForStop(); }

TlsServer::TlsServer(const wstest::IssuedCertificate& identity, Script script)
    : TlsServer(identity, std::move(script), Behaviour{true})
{
}

TlsServer::TlsServer(const wstest::IssuedCertificate& identity, Script script, Behaviour behaviour)
    : script(std::move(script))
    , behaviour(behaviour)
{
    context = SSL_CTX_new(TLS_server_method());
    // The memory BIOs read the PEM text in place, so the identity has to live only until both
    // parses are done.
    BIO* certBio = BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references to the certificate and key, so these are released
    // whether or not loading worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        // A constructor that throws gets no destructor call, so the context is freed by hand.
        SSL_CTX_free(context);
        throw std::runtime_error("test server identity unusable");
    }
    // Listening starts before the thread does, so the port is known on return and early clients
    // wait in the backlog.
    listenFd = listenLoopback(listenPort);
    thread = std::thread([this] { run(); });
}

TlsServer::~TlsServer()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Shutting the socket down wakes a blocked TLS read or write; closing it stays the server
        // thread's task.
        if (currentFd >= 0)
            ::shutdown(currentFd, SHUT_RDWR);
    }
    stopChanged.notify_all();
    // The thread uses the listening socket and the context until it ends, so both are released
    // after the join.
    thread.join();
    ::close(listenFd);
    SSL_CTX_free(context);
}

std::vector<std::string> TlsServer::requests() const
{
    std::lock_guard lock(mutex);
    return recorded;
}

void TlsServer::waitForStop()
{
    std::unique_lock lock(mutex);
    stopChanged.wait(lock, [this] { return stopping; });
}

void TlsServer::run()
{
    for (;;) {
        const int fd = acceptUntil(listenFd, [this] {
            std::lock_guard lock(mutex);
            return stopping;
        });
        if (fd < 0)
            return;
        // Counted before any TLS, so connections that fail the handshake are included.
        ++accepted;
        {
            std::lock_guard lock(mutex);
            currentFd = fd;
            // A stop that came between the accept and the line above found no descriptor to shut
            // down, so it is made up for here.
            if (stopping)
                ::shutdown(fd, SHUT_RDWR);
        }
        serve(fd);
        // OpenSSL's error queue belongs to the thread; leftovers from this connection would
        // confuse the next one.
        ERR_clear_error();
    }
}

void TlsServer::serve(int fd)
{
    setTimeouts(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(context);
    BIO* bio = sonvale::net::newNoSignalSocketBio(fd);
    // The SSL object takes over the BIO for both directions, and SSL_free releases it.
    SSL_set_bio(ssl, bio, bio);
    Exchange exchange(*this, ssl, fd);
    if (!behaviour.handshake) {
        exchange.stall();
    } else if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        while (headOf(exchange.requestText).empty() && exchange.requestText.size() < kMaxRequestBytes) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            exchange.requestText.append(buffer, static_cast<std::size_t>(n));
        }
        if (!headOf(exchange.requestText).empty()) {
            script(exchange);
            // Covers scripts that never send. A connection that ends before its head is complete
            // is not listed at all.
            exchange.record();
        }
        if (!exchange.closed)
            SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    if (!exchange.closed) {
        std::lock_guard lock(mutex);
        currentFd = -1;
        ::close(fd);
    }
}

ScriptedProxy::ScriptedProxy(std::string answerText, std::uint16_t target)
    : answer(std::move(answerText))
    , targetPort(target)
{
    listenFd = listenLoopback(listenPort);
    thread = std::thread([this] { run(); });
}

ScriptedProxy::~ScriptedProxy()
{
    stopping = true;
    thread.join();
    ::close(listenFd);
}

std::vector<std::string> ScriptedProxy::requests() const
{
    std::lock_guard lock(mutex);
    return recorded;
}

void ScriptedProxy::run()
{
    for (;;) {
        const int fd = acceptUntil(listenFd, [this] { return stopping.load(); });
        if (fd < 0)
            return;
        serve(fd);
        ::close(fd);
    }
}

void ScriptedProxy::serve(int fd)
{
    setTimeouts(fd);
    std::string head;
    char buffer[4096];
    // Polling before each receive lets a stop end the wait early; the size limit ends it for a
    // head that never finishes.
    while (headOf(head).empty() && head.size() < 65536 && !stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex);
        recorded.push_back(head);
    }
    if (answer.empty()) {
        while (!stopping)
            ::poll(nullptr, 0, kPollMs);
        return;
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // rfind with position 0 tests only the start: "HTTP/1.1 200" goes on to the relay, "HTTP/1.1
    // 407" ends here and run() closes the connection.
    if (answer.rfind("HTTP/1.1 2", 0) != 0 || answer.find("\r\n\r\n") == std::string::npos)
        return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(targetPort);
    if (::connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        relay(fd, target);
    ::close(target);
}

void ScriptedProxy::relay(int client, int target)
{
    char buffer[16384];
    while (!stopping) {
        pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(p, 2, kPollMs) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or error also sets revents, and the receive below then reports it and ends
            // the relay.
            if (p[i].revents == 0)
                continue;
            const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
            // Index 1 - i is the opposite side. The end of either side, or a short send, ends both
            // directions.
            if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    }
}

} // namespace nettest
