// One HTTPS request on a fresh connection. Every socket wait goes through
// waitFd (poll in slices of at most 100 ms, checking the deadline and the
// cancel flag); every send carries MSG_NOSIGNAL. Nothing outlives the call:
// context, store, session and socket are released on every path.
#include "plugin/net/PinnedHttps.h"

#include "core/lan/LoopbackProof.h"
#include "core/net/BoundedResolver.h"
#include "plugin/net/HttpRequest.h"
#include "plugin/net/HttpResponse.h"
#include "plugin/net/NoSignalBio.h"
#include "plugin/net/RelayRoots.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

namespace sonvale::pinnedhttps {

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

constexpr int kPollSliceMs = 100;
constexpr std::size_t kReadBytes = 4096;
constexpr std::size_t kProxyReadBytes = 512;

// Closes the socket and frees the heap int that holds its number; unique_ptr manages a pointer, so
// connectTcp boxes each descriptor.
struct FdCloser {
    void operator()(int* fd) const
    {
        ::close(*fd);
        delete fd;
    }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

// A null cancel means the call cannot be cancelled; otherwise either the call's own flag or the
// shared outer one is enough.
bool isCancelled(const Cancel* cancel)
{
    return cancel != nullptr && (cancel->flag.load() || (cancel->outer != nullptr && cancel->outer->load()));
}

// True when the socket is ready for `events` (or has an error to report)
// before the deadline; false on deadline, cancel or a poll failure.
bool waitFd(int fd, short events, Deadline deadline, const Cancel* cancel)
{
    // Checked before the first poll too, so a cancelled call stops even when its socket is always
    // ready.
    if (isCancelled(cancel))
        return false;
    for (;;) {
        // Truncated to whole milliseconds, and anything below 1 counts as expired: poll would take
        // a negative timeout as "wait for ever". With 250 ms left and a silent socket, the polls
        // last 100, 100 and about 50 ms.
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (remaining < 1)
            return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(remaining, kPollSliceMs)));
        if (r > 0)
            return true;
        // An interrupted poll counts as an empty slice: the cancel flag and the deadline are
        // looked at again before the next one.
        if (r < 0 && errno != EINTR)
            return false;
        if (isCancelled(cancel))
            return false;
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, or null when
// none does or the list is empty. All attempts share one deadline, so an address that never
// answers can use up the time of those after it.
UniqueFd connectTcp(const std::string& host, const std::string& port, Deadline deadline, const Cancel* cancel)
{
    const net::AddrList addresses =
        net::resolveBounded(host, port, deadline, cancel != nullptr ? &cancel->flag : nullptr,
                            cancel != nullptr ? cancel->outer : nullptr);
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        // Non-blocking, so that connect returns at once and waitFd can bound the wait;
        // close-on-exec keeps the socket out of programs the host process starts.
        const int raw = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (raw < 0)
            continue;
        UniqueFd fd(new int(raw));
        // One request and one response: no reason to hold small segments back.
        const int one = 1;
        ::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(raw, a->ai_addr, a->ai_addrlen) == 0)
            return fd;
        // Moving on closes this socket through fd. Once the deadline has passed or the cancel flag
        // is set, waitFd fails at once for each later address as well, so the loop ends quickly.
        if (errno != EINPROGRESS || !waitFd(raw, POLLOUT, deadline, cancel))
            continue;
        // A socket also turns writable when its connect failed; only SO_ERROR tells the two apart.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return fd;
    }
    return nullptr;
}

// Sends plain bytes outside TLS, as openTunnel needs for the proxy. An empty text succeeds without
// touching the socket.
bool sendAll(int fd, std::string_view bytes, Deadline deadline, const Cancel* cancel)
{
    while (!bytes.empty()) {
        if (!waitFd(fd, POLLOUT, deadline, cancel))
            return false;
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        // send may take only part of the bytes: if 300 of 500 go out, the next round offers the
        // remaining 200.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Asks the proxy for a tunnel to the target and reads until its answer can be judged. It must
// finish before startTls, because the same socket carries the TLS session from then on.
bool openTunnel(int fd, const Url& target, const std::string& credentials, Deadline deadline, const Cancel* cancel)
{
    std::optional<std::string> request = connectRequest(target.host, target.port, credentials);
    if (!request)
        return false;
    const bool sent = sendAll(fd, *request, deadline, cancel);
    // The text can hold the proxy credentials, so it is wiped before the send result is looked at,
    // which covers success and failure alike.
    net::loopproof::secureZero(*request);
    if (!sent)
        return false;
    std::string answer;
    char piece[kProxyReadBytes];
    for (;;) {
        // The whole answer so far is judged again after each piece, so a head split over several
        // reads needs no extra state. Bytes read past an accepted head are dropped; a TLS server
        // sends nothing before the client's first message.
        switch (readProxyAnswer(answer)) {
        case ProxyAnswer::accepted:
            return true;
        case ProxyAnswer::refused:
            return false;
        case ProxyAnswer::incomplete:
            break;
        }
        if (!waitFd(fd, POLLIN, deadline, cancel))
            return false;
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // A close before the answer is complete counts as a refusal.
        if (n <= 0)
            return false;
        answer.append(piece, static_cast<std::size_t>(n));
    }
}

// Never prompts for a pass phrase: a PEM text that asks for one adds nothing.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Adds every certificate of the PEM text to the store; returns how many.
int loadPem(X509_STORE* store, std::string_view pem)
{
    int added = 0;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) {
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr)) {
            if (X509_STORE_add_cert(store, cert) == 1)
                ++added;
            // The store took its own reference, so ours is released whether or not the certificate
            // was added.
            X509_free(cert);
        }
    }
    // Reading past the last certificate leaves a "no start line" error in the thread's queue,
    // where it would mislead a later SSL_get_error.
    ERR_clear_error();
    return added;
}

// The built-in roots, parsed once: the text is a constant, and parsing it
// cost more than a whole loopback handshake. Each call's store takes its own
// references; the certificates are never changed after parsing.
class BuiltInRoots {
public:
    BuiltInRoots()
    {
        // The length -1 makes OpenSSL measure the text up to its terminating NUL. If no BIO can be
        // made, the loop below is skipped and the list stays empty.
        std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(net::kRelayRootsPem, -1));
        while (bio) {
            X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr);
            if (cert == nullptr)
                break;
            certificates.push_back(cert);
        }
        ERR_clear_error();
    }
    ~BuiltInRoots()
    {
        for (X509* cert : certificates)
            X509_free(cert);
    }
    void addTo(X509_STORE* store) const
    {
        for (X509* cert : certificates)
            X509_STORE_add_cert(store, cert);
    }

private:
    std::vector<X509*> certificates;
};

const BuiltInRoots& builtInRoots()
{
    // Never destroyed: a background request may still run while statics go.
    static const auto* roots = new BuiltInRoots();
    return *roots;
}

// Every call gets a context and store of its own, so extra roots given for one call are not
// trusted by another.
std::unique_ptr<SSL_CTX, CtxFree> makeContext(const Options& options)
{
    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
        return nullptr;
    // With peer verification on, an untrusted chain or a wrong name makes SSL_connect itself fail,
    // before any request is written.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Makes a TCP close without close_notify arrive as SSL_ERROR_ZERO_RETURN, the case
    // readResponse handles as end of data. It works together with the BIO's end-of-data report.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    builtInRoots().addTo(store);
    if (!options.extraRootsPem.empty())
        loadPem(store, options.extraRootsPem);
    if (options.useSystemRoots)
        SSL_CTX_set_default_verify_paths(ctx.get());
    ERR_clear_error();
    return ctx;
}

bool isIpAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Waits for what the TLS session asked for after a call that did not finish.
// False when it asked for anything else, or the wait gave up.
bool waitForSession(SSL* ssl, int result, int fd, Deadline deadline, const Cancel* cancel)
{
    switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return waitFd(fd, POLLIN, deadline, cancel);
    case SSL_ERROR_WANT_WRITE:
        return waitFd(fd, POLLOUT, deadline, cancel);
    default:
        return false;
    }
}

// The handshake loop, then the certificate check.
bool drive(SSL* ssl, int fd, Deadline deadline, const Cancel* cancel)
{
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so a stale entry would turn a
        // plain "want read" into a fatal error. The write and read loops clear it for the same
        // reason.
        ERR_clear_error();
        const int r = SSL_connect(ssl);
        if (r == 1)
            break;
        if (!waitForSession(ssl, r, fd, deadline, cancel))
            return false;
    }
    // The verify result is also X509_V_OK when the peer sent no certificate at all, so its
    // presence has to be checked separately.
    return SSL_get0_peer_certificate(ssl) != nullptr && SSL_get_verify_result(ssl) == X509_V_OK;
}

// Prepares the session without sending anything; the first bytes go out in drive. The name or
// address to check must be set here, before the handshake verifies the certificate.
std::unique_ptr<SSL, SslFree> startTls(SSL_CTX* ctx, int fd, const std::string& host)
{
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl)
        return nullptr;
    if (isIpAddress(host)) {
        // An address is matched against the certificate's IP entries. No server name is sent for
        // it, since that TLS extension carries DNS names only.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
            return nullptr;
    } else {
        // Refuses wildcards inside a label, such as "f*.example.com"; "*.example.com" still
        // matches one label.
        SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Two separate jobs: the first tells the server which certificate to present, the second
        // makes verification compare the name with it.
        if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1)
            return nullptr;
    }
    BIO* bio = net::newNoSignalSocketBio(fd);
    if (bio == nullptr)
        return nullptr;
    // The session now owns the BIO. Passing it for both directions hands over a single reference,
    // so SSL_free releases it and nothing here may free it again.
    SSL_set_bio(ssl.get(), bio, bio);
    SSL_set_connect_state(ssl.get());
    return ssl;
}

bool writeAll(SSL* ssl, int fd, std::string_view text, Deadline deadline, const Cancel* cancel)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t written = 0;
        ERR_clear_error();
        // After an unfinished write OpenSSL expects the same buffer and length again. That holds
        // because offset moves only on success and the text does not change meanwhile.
        const int r = SSL_write_ex(ssl, text.data() + offset, text.size() - offset, &written);
        if (r == 1) {
            offset += written;
            continue;
        }
        // A write can also ask for readable data, so the direction of the wait comes from the
        // session and not from the fact that we are writing.
        if (!waitForSession(ssl, r, fd, deadline, cancel))
            return false;
    }
    return true;
}

std::optional<Reply> readResponse(SSL* ssl, int fd, std::size_t maxBodyBytes, Deadline deadline, const Cancel* cancel)
{
    ResponseReader reader(maxBodyBytes);
    char piece[kReadBytes];
    for (;;) {
        std::size_t got = 0;
        ERR_clear_error();
        const int r = SSL_read_ex(ssl, piece, sizeof piece, &got);
        // Stays at "more" when the read only had to wait, which sends the loop round for another
        // read.
        ResponseReader::Progress progress = ResponseReader::Progress::more;
        if (r == 1) {
            progress = reader.received(std::string_view(piece, got));
        } else if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) {
            // close_notify, or a TCP close without it: both end the data.
            progress = reader.peerClosed();
            // The peer has closed but the reader still expects bytes, so the response was cut
            // short. Failing here keeps a truncated body from passing as a whole one.
            if (progress == ResponseReader::Progress::more)
                progress = ResponseReader::Progress::failed;
        } else if (!waitForSession(ssl, r, fd, deadline, cancel)) {
            return std::nullopt;
        }
        if (progress == ResponseReader::Progress::failed)
            return std::nullopt;
        if (progress == ResponseReader::Progress::complete)
            return reader.take();
    }
}

std::optional<Reply> exchange(bool isPost, const std::string& urlText, const std::string& body, const Options& options,
                              const Cancel* cancel)
{
    const std::optional<Url> url = parseUrl(urlText);
    if (!url)
        return std::nullopt;
    const auto ctx = makeContext(options);
    if (!ctx)
        return std::nullopt;
    // Taken after makeContext, so parsing the built-in roots on first use does not eat into the
    // connect budget.
    const Deadline connectDeadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);

    std::optional<sysproxy::HostPort> proxy = options.proxy;
    if (!proxy && options.useSystemProxy)
        proxy = sysproxy::forHttps(url->host);

    const UniqueFd fd = proxy ? connectTcp(proxy->host, std::to_string(proxy->port), connectDeadline, cancel)
                              : connectTcp(url->host, url->port, connectDeadline, cancel);
    if (!fd)
        return std::nullopt;
    // On failure the target gets no direct attempt: a configured proxy is never bypassed.
    if (proxy && !openTunnel(*fd, *url, options.proxyCredentials, connectDeadline, cancel))
        return std::nullopt;

    // Checks the target's name even behind a proxy, which only relays the encrypted bytes.
    // Declared after ctx and fd, so the session is freed before its socket is closed.
    const auto ssl = startTls(ctx.get(), *fd, url->host);
    if (!ssl || !drive(ssl.get(), *fd, connectDeadline, cancel))
        return std::nullopt;

    std::string request = requestText(isPost, *url, options.headers, body);
    // A fresh budget: with timeoutMs at 10000, a handshake that took 9 seconds still leaves 10
    // seconds for sending and reading.
    const Deadline exchangeDeadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    const bool written = writeAll(ssl.get(), *fd, request, exchangeDeadline, cancel);
    // Headers may carry credentials of the caller's.
    net::loopproof::secureZero(request);
    if (!written)
        return std::nullopt;
    std::optional<Reply> reply = readResponse(ssl.get(), *fd, options.maxBodyBytes, exchangeDeadline, cancel);
    if (reply) {
        ERR_clear_error();
        SSL_shutdown(ssl.get()); // one close_notify; the peer's is not awaited
    }
    return reply;
}

// The one place where failures become the empty Reply. When an exception arrives here, unwinding
// has already released the socket, session and context through their owners.
Reply request(bool isPost, const std::string& url, const std::string& body, const Options& options, Cancel* cancel)
{
    std::optional<Reply> reply;
    try {
        reply = exchange(isPost, url, body, options, cancel);
    } catch (const std::exception&) {
        reply.reset(); // out of memory or threads: a failed call like any other
    }
    ERR_clear_error(); // leave the caller's thread as we found it
    return reply ? std::move(*reply) : Reply{};
}

} // namespace

Reply get(const std::string& url, const Options& options, Cancel* cancel)
{
    return request(false, url, {}, options, cancel);
}

Reply postJson(const std::string& url, const std::string& body, const Options& options, Cancel* cancel)
{
    return request(true, url, body, options, cancel);
}

bool available() { return true; }

} // namespace sonvale::pinnedhttps
