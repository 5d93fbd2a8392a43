// The socket joins the link and IPv4/IPv6 address groups. Only messages
// from the kernel (sender port 0) count: another local process can unicast
// to our port. The handler drains what is queued, a bounded number of reads
// per turn so a flood cannot hold the queue; level-triggered epoll calls it
// again for the rest.
#include "platform/InterfaceWatch.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/SerialQueue.h"

namespace sonvale::netif {

namespace {
constexpr int kMaxReadsPerTurn = 64;
}

// Walks the netlink messages packed in one datagram and stops at the first link or address change.
// A malformed length ends the walk with false.
bool batchSignalsChange(std::span<const std::uint8_t> bytes)
{
    std::size_t pos = 0;
    // pos never passes bytes.size(), so the unsigned subtraction cannot wrap.
    while (bytes.size() - pos >= sizeof(nlmsghdr)) {
        nlmsghdr h;
        // Copied out because a byte span promises no alignment for nlmsghdr.
        std::memcpy(&h, bytes.data() + pos, sizeof h);
        // A length below the header size, zero above all, could keep pos from advancing and loop
        // forever.
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - pos)
            return false;
        switch (h.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR: return true;
        default: break;
        }
        // Messages start on 4-byte boundaries: a length of 30 moves pos by 32. The last one may
        // lack its padding, so the step is checked before it is taken.
        const std::size_t next = NLMSG_ALIGN(h.nlmsg_len);
        if (next >= bytes.size() - pos)
            return false;
        pos += next;
    }
    return false;
}

// Shared by the watch and its queue handler. After start, the destructor writes stopped and
// overflows() reads the counter from outside the handler, hence the atomics.
struct InterfaceWatch::State {
    std::function<void()> onChanged;
    std::atomic<std::uint64_t> overflows{0};
    std::atomic<bool> stopped{false};
    int fd = -1;

    void drain()
    {
        bool changed = false;
        std::uint8_t buffer[kReceiveBufferBytes];
        // Every pass uses up a read, including interrupted, foreign and truncated ones.
        for (int i = 0; i < kMaxReadsPerTurn && !stopped; ++i) {
            sockaddr_nl from{};
            iovec iov{buffer, sizeof buffer};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                // What was lost may have been a change, so it is reported as one.
                if (errno == ENOBUFS) { // the kernel dropped messages
                    ++overflows;
                    changed = true;
                    continue;
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale] interface watch: recv errno %d",
                                errno);
                break;
            }
            // Tested before truncation, so a foreign message cannot raise the overflow count.
            if (from.nl_pid != 0)
                continue; // not the kernel
            if (msg.msg_flags & MSG_TRUNC) {
                ++overflows;
                changed = true;
                continue;
            }
            if (batchSignalsChange(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n))))
                changed = true;
        }
        // However many messages were read, the callback runs at most once per turn; stopped is
        // tested again because it may have been set during the reads.
        if (changed && !stopped && onChanged)
            onChanged();
    }
};

InterfaceWatch::InterfaceWatch(std::shared_ptr<FdSource> s, std::shared_ptr<State> st)
    : source(std::move(s)), state(std::move(st))
{
}

Result<std::unique_ptr<InterfaceWatch>> InterfaceWatch::start(SerialQueue& queue, std::function<void()> onChanged,
                                                              int kernelBufferBytes)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0)
        return Error{errno, std::string("NETLINK_ROUTE socket: ") + std::strerror(errno)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kernelBufferBytes, sizeof kernelBufferBytes);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved first, since close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        return Error{e, std::string("NETLINK_ROUTE bind: ") + std::strerror(e)};
    }
    auto state = std::make_shared<State>();
    state->onChanged = std::move(onChanged);
    state->fd = fd;
    // The callback and descriptor are set before this, as the handler may run once registered. Its
    // copy of the pointer keeps State alive even if the watch goes first.
    auto source = queue.readSource(fd, [state] { state->drain(); });
    return std::unique_ptr<InterfaceWatch>(new InterfaceWatch(std::move(source), std::move(state)));
}

InterfaceWatch::~InterfaceWatch()
{
    // Set before cancelling, so a drain already under way ends at its next check.
    state->stopped = true;
    source->cancel();
}

std::uint64_t InterfaceWatch::overflows() const
{
    return state->overflows;
}

} // namespace sonvale::netif
