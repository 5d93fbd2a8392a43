/*
 * Tests by TCP whether the relay answers and, when it does not, whether public hosts do; it also
 * asks the relay over HTTP what a share code stands for. A kick claims the single running slot,
 * parses the URL and hands the work to a check thread, which writes to a shared atomic state. The
 * code lookup instead blocks its caller while it builds a URL, sends the request and classifies
 * the answer. Plain connections of both go through one connect helper that heeds the check
 * threads' cancel flag, and one mutex guards the settings.
 */
#include "plugin/checkconn/RelayProbe.h"

#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/RelayFirewall.h"
#include "core/net/BoundedResolver.h"
#include "plugin/net/HttpResponse.h"
#include "plugin/net/PinnedHttps.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sonvale {
namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped because poll takes a negative timeout as "wait without limit"; callers treat 0 as
    // expired.
    return ms < 0 ? 0 : static_cast<int>(ms);
}

// A connected TCP socket to host:port within the deadline, or -1. Waits in
// slices so the check's cancel flag is heeded.
int connectTcp(const std::string& host, std::int32_t port, Clock::time_point deadline)
{
    if (host.empty() || port < 1 || port > 65535)
        return -1;
    // The brackets of an IPv6 host belong to URL syntax, so the resolver gets "::1" for "[::1]".
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    const auto list = net::resolveBounded(bare, std::to_string(port), deadline, &checkconn::threads::cancelled());
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        // Non-blocking, so the wait happens in poll, where the deadline and the cancel flag are
        // seen. A socket that is returned stays non-blocking and belongs to the caller, who must
        // close it.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            return fd;
        if (errno == EINPROGRESS) {
            for (;;) {
                const int left = msUntil(deadline);
                if (left == 0 || checkconn::threads::cancelled().load())
                    break;
                pollfd p{fd, POLLOUT, 0};
                // Slices of at most 100 ms bound how long a raised cancel flag goes unnoticed
                // during the wait.
                const int r = ::poll(&p, 1, left < 100 ? left : 100);
                if (r < 0 && errno != EINTR)
                    break;
                if (r <= 0)
                    continue;
                // A socket also polls as ready when its connect failed; SO_ERROR tells the two
                // apart.
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    return fd;
                break;
            }
        }
        ::close(fd);
        // Resolving and all addresses share one deadline, so the next address is tried only while
        // time is left.
        if (msUntil(deadline) == 0)
            break;
    }
    return -1;
}

std::mutex gSettingsLock;
std::vector<checkconn::HostPort> gPublicHosts; // guarded; empty: the defaults
std::string gExtraRoots;                       // guarded

} // namespace

namespace checkconn {

bool tcpConnects(const std::string& host, std::int32_t port, int timeoutMs)
{
    // The time limit starts anew with this call, so several calls in a row can take several times
    // `timeoutMs`.
    const int fd = connectTcp(host, port, Clock::now() + std::chrono::milliseconds(timeoutMs));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::vector<HostPort> publicHosts()
{
    // Returns a copy, so the lock is not held while the caller connects to the hosts.
    std::lock_guard<std::mutex> g(gSettingsLock);
    if (!gPublicHosts.empty())
        return gPublicHosts;
    return {{"1.1.1.1", 443}, {"8.8.8.8", 443}};
}

void setPublicHostsForTest(std::vector<HostPort> hosts)
{
    std::lock_guard<std::mutex> g(gSettingsLock);
    gPublicHosts = std::move(hosts);
}

} // namespace checkconn

bool RelayProbe::kick(const std::string& relayUrl, int timeoutMs)
{
    // The exchange tests and claims the slot in one step, so of two simultaneous kicks only one
    // goes on.
    if (state->running.exchange(true))
        return false;
    const auto target = checkconn::relayHostPort(relayUrl);
    // The thread holds its own reference to the state, which therefore stays valid if the probe
    // object is destroyed during a run.
    auto shared = state;
    if (!checkconn::threads::launch([shared, target, timeoutMs] { run(*shared, target, timeoutMs); })) {
        // No thread will run to clear the flag, so it is released here; otherwise later kicks
        // would be refused.
        state->running.store(false);
        return false;
    }
    return true;
}

// Each path stores both results before it clears `running`. While it is set, a reader may still
// see values of the previous probe. With the two default public hosts, a run can take three time
// limits: 3000 ms each makes up to about 9 seconds.
void RelayProbe::run(State& state, const checkconn::HostPort& relay, int timeoutMs)
{
    if (relay.host.empty()) {
        // No usable host means nothing was tested, so results of an earlier relay must not remain.
        state.relay.store(checkconn::Tri::NoResult);
        state.publicHost.store(checkconn::Tri::NoResult);
        state.running.store(false);
        return;
    }
    if (relay.port >= 1 && checkconn::tcpConnects(relay.host, relay.port, timeoutMs)) {
        state.relay.store(checkconn::Tri::Yes);
        // The relay's answer settles the question; this clears a public result left from an
        // earlier probe.
        state.publicHost.store(checkconn::Tri::NoResult);
        state.running.store(false);
        return;
    }
    bool reached = false;
    for (const auto& h : checkconn::publicHosts()) {
        if (checkconn::tcpConnects(h.host, h.port, timeoutMs)) {
            reached = true;
            // One public host that answers is enough to show that the network works.
            break;
        }
    }
    state.publicHost.store(reached ? checkconn::Tri::Yes : checkconn::Tri::No);
    state.relay.store(checkconn::Tri::No);
    state.running.store(false); // last: a reader that sees it false sees both results
}

namespace pairlookup {

namespace {
// At namespace scope: made when the module loads, so it outlives the check
// threads' registry, which joins the threads that read it at unload.
Transport gTransport;
} // namespace

// Returns the object itself, so a caller sets the transport by assigning to it. It is not under
// gSettingsLock, so assign only while no lookup runs.
Transport& transportOverride()
{
    return gTransport;
}

void setExtraRootsPem(std::string pem)
{
    std::lock_guard<std::mutex> g(gSettingsLock);
    gExtraRoots = std::move(pem);
}

namespace {

// Only `s` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(const std::string& s, const char* prefix)
{
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (i >= s.size())
            return false;
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Plain HTTP/1.1 GET for a "ws://" relay: one connection, no redirects.
HttpReply plainGet(const std::string& url, int timeoutMs)
{
    HttpReply out;
    // Relies on the scheme having been checked by httpGet; the 7 characters are dropped without
    // another look.
    const auto rest = url.substr(7); // after "http://"
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    const auto path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    std::string host = authority;
    std::int32_t port = 80;
    const auto colon = authority.rfind(':');
    const auto bracket = authority.rfind(']');
    // A colon separates a port only after the closing bracket: "[::1]" keeps port 80, "[::1]:8080"
    // gives 8080.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        try {
            port = std::stoi(authority.substr(colon + 1));
        } catch (...) {
            // Status 0, which classify turns into NotChecked. A number outside the port range ends
            // the same way, since connectTcp refuses it.
            return out;
        }
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const int fd = connectTcp(host, port, deadline);
    if (fd < 0)
        return out;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + authority
                                + "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    std::size_t sent = 0;
    pinnedhttps::ResponseReader reader(kMaxBody);
    auto progress = pinnedhttps::ResponseReader::Progress::more;
    while (progress == pinnedhttps::ResponseReader::Progress::more) {
        const int left = msUntil(deadline);
        if (left == 0 || checkconn::threads::cancelled().load())
            break;
        // Waits for room to write until the whole request is sent, then for data to read; each
        // round does one send or one receive.
        pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, left < 100 ? left : 100);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (sent < request.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE raised
            // otherwise would by default end the whole process.
            const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
            sent += n > 0 ? static_cast<std::size_t>(n) : 0;
            continue;
        }
        char buf[2048];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        progress = n <= 0 ? reader.peerClosed() : reader.received(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    // A timeout, a cancel or a broken answer leaves `out` at status 0, so a partial body is never
    // handed on.
    if (progress == pinnedhttps::ResponseReader::Progress::complete) {
        const auto reply = reader.take();
        out.status = reply.status;
        out.body = reply.body.substr(0, kMaxBody);
    }
    return out;
}

} // namespace

std::string lookupUrl(const std::string& relayUrl, const std::string& code)
{
    // Exactly six digits also means the code needs no escaping in the URL path.
    if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)
        return {};
    const auto hp = checkconn::relayHostPort(relayUrl);
    if (hp.host.empty())
        return {};
    // Trimmed as relayHostPort does, so leading spaces do not turn a plain relay into a TLS one.
    const bool plain = startsWithNoCase(trimmed(relayUrl), "ws://");
    std::string host = hp.host;
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    std::string url = (plain ? "http://" : "https://") + host;
    if (hp.port > 0 && hp.port != (plain ? 80 : 443))
        url += ":" + std::to_string(hp.port);
    return url + "/pair/" + code;
}

HttpReply httpGet(const std::string& url, int timeoutMs)
{
    try {
        // Comes first, so a set transport replaces both the TLS and the plain path.
        if (const auto& t = transportOverride())
            return t(url, timeoutMs);
        if (startsWithNoCase(url, "https://")) {
            pinnedhttps::Options o;
            o.timeoutMs = timeoutMs;
            o.maxBodyBytes = kMaxBody;
            o.useSystemRoots = true;
            o.useSystemProxy = true;
            {
                // Copied in a scope of its own, so the lock is released before the request, which
                // may last the full time limit.
                std::lock_guard<std::mutex> g(gSettingsLock);
                o.extraRootsPem = gExtraRoots;
            }
            pinnedhttps::Cancel cancel;
            cancel.outer = &checkconn::threads::cancelled();
            const auto reply = pinnedhttps::get(url, o, &cancel);
            return {reply.status, reply.body.substr(0, kMaxBody)};
        }
        if (startsWithNoCase(url, "http://"))
            return plainGet(url, timeoutMs);
    } catch (...) {
    }
    // Reached for any other scheme and after any exception; status 0 then counts as no answer.
    return {};
}

checkconn::ShareCodeLookup classify(int status, const std::string& body, const std::string& expectedSessionId)
{
    using enum checkconn::ShareCodeLookup;
    if (status == 404)
        return NotFoundOrAnother;
    // Covers status 0 too: a failed request says nothing about the code.
    if (status != 200)
        return NotChecked;
    // With exceptions turned off, malformed or cut-off JSON gives a discarded value, tested next.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return NotChecked;
    const auto id = j.find("sessionId");
    const std::string session = id != j.end() && id->is_string() ? id->get<std::string>() : std::string();
    if (!session.empty()) {
        // The code belongs to some session, but without an expected id it cannot be told whether
        // to this one.
        if (expectedSessionId.empty())
            return NotChecked;
        return session == expectedSessionId ? ThisSession : NotFoundOrAnother;
    }
    // A relay address without a usable session id shows that the code exists but not that it is
    // ours, so it counts as another's.
    return j.contains("wsUrl") ? NotFoundOrAnother : NotChecked;
}

// Blocks its caller for the request. An unusable relay URL or code returns before any network use.
checkconn::ShareCodeLookup resolve(const std::string& relayUrl, const std::string& code,
                                   const std::string& expectedSessionId, int timeoutMs)
{
    const auto url = lookupUrl(relayUrl, code);
    if (url.empty())
        return checkconn::ShareCodeLookup::NotChecked;
    const auto reply = httpGet(url, timeoutMs);
    return classify(reply.status, reply.body, expectedSessionId);
}

} // namespace pairlookup

} // namespace sonvale
