#include "core/websocket/ListenSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rtc::impl {

namespace {

[[noreturn]] void fail(const std::string& where, uint16_t port, const std::string& why)
{
    throw std::runtime_error("WebSocket server: cannot listen on " + where + " port " + std::to_string(port) +
                             ": " + why);
}

uint16_t boundPort(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Returns the listening descriptor, or -1 with errno set.
int bindAndListen(const sockaddr* addr, socklen_t len, bool dualStack)
{
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, addr, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

ListenSocket openListenSocket(const std::optional<std::string>& bindAddress, uint16_t port)
{
    ListenSocket out;
    if (!bindAddress || bindAddress->empty()) {
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = htons(port);
        out.fd = bindAndListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true);
        if (out.fd < 0 && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
            sockaddr_in any4{};
            any4.sin_family = AF_INET;
            any4.sin_addr.s_addr = htonl(INADDR_ANY);
            any4.sin_port = htons(port);
            out.fd = bindAndListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false);
        }
        if (out.fd < 0)
            fail("all addresses", port, std::strerror(errno));
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        if (const int rc = ::getaddrinfo(bindAddress->c_str(), service.c_str(), &hints, &found); rc != 0)
            fail(*bindAddress, port, ::gai_strerror(rc));
        int lastErrno = 0;
        for (addrinfo* ai = found; ai != nullptr && out.fd < 0; ai = ai->ai_next) {
            out.fd = bindAndListen(ai->ai_addr, ai->ai_addrlen, false);
            lastErrno = errno;
        }
        ::freeaddrinfo(found);
        if (out.fd < 0)
            fail(*bindAddress, port, std::strerror(lastErrno));
    }
    out.port = boundPort(out.fd);
    return out;
}

} // namespace rtc::impl
