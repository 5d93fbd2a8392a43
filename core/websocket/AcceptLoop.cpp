/*
 * Runs a poll loop over a wake-up descriptor, the listening socket and the connections still
 * sending their challenge. Each round serves the held slots first and then accepts at most one
 * connection, which is handed over directly or placed in a free slot. A held slot gathers its
 * challenge, asks the gate until there is a verdict, sends the answer and passes the descriptor
 * on. Every exit from the loop closes whatever is still held.
 */
#include "core/websocket/AcceptLoop.h"

#include "core/libdatachannel-hooks/AcceptGateRegistry.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string.h>

namespace rtc::impl {

namespace {

using sonvale::log::Dest;
using sonvale::log::Level;

int64_t monotonicNs()
{
    // The steady clock keeps deadlines unaffected by changes to the system time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

AcceptLoop::AcceptLoop(int listen, uint16_t p, std::function<void(int)> give)
    : listenFd(listen), port(p), handOver(std::move(give))
{
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) // without it stop() could not wake the loop
        throw std::runtime_error(std::string("WebSocket server: cannot create its wake-up descriptor: ") +
                                 std::strerror(errno));
}

AcceptLoop::~AcceptLoop()
{
    // The table has no lock, so run() must have returned before destruction. The listening
    // descriptor is not closed here.
    dropAll();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void AcceptLoop::stop()
{
    // The flag is set before the write, so the loop finds it set once the write wakes it. The
    // eventfd keeps its count, so a stop just before poll() is not lost.
    stopping.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void AcceptLoop::run()
{
    while (!stopping.load()) {
        // 1-2. Poll set and timeout.
        pollfd fds[2 + kMaxHeld];
        Held* polled[kMaxHeld];
        int count = 0;
        fds[count++] = {wakeFd, POLLIN, 0};
        fds[count++] = {listenFd, POLLIN, 0};
        // With nothing held, -1 lets poll() wait without a limit.
        int timeoutMs = -1;
        const int64_t before = monotonicNs();
        for (auto& slot : held) {
            if (slot.fd < 0)
                continue;
            const int64_t left = slot.deadlineNs - before;
            // Rounded up so that poll() does not return just short of the deadline: 1.2 ms left
            // gives 2. Under 1 ms gives 0, a poll without waiting.
            int ms = left < 1000000 ? 0 : static_cast<int>((left + 999999) / 1000000);
            // A complete slot waits for the gate, which no descriptor signals, so it is asked
            // again after at most kPendingRecheckMs.
            if (slot.complete && ms > kPendingRecheckMs)
                ms = kPendingRecheckMs;
            if (timeoutMs < 0 || ms < timeoutMs)
                timeoutMs = ms;
            if (!slot.complete) {
                // polled[i] belongs to fds[i + 2], as the first two entries are the wake-up and
                // listening descriptors. Complete slots are left out: unread bytes after the
                // challenge would make poll() return at once.
                polled[count - 2] = &slot;
                fds[count++] = {slot.fd, POLLIN, 0};
            }
        }

        // 3-4.
        const int rc = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
        if (stopping.load())
            break;
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            dropAll();
            sonvale::log::writef(Level::error, Dest::standardError, "Failed to wait for socket connection");
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t drained = 0;
            [[maybe_unused]] auto n = ::read(wakeFd, &drained, sizeof drained);
        }
        if (fds[1].revents & (POLLERR | POLLNVAL | POLLHUP)) {
            dropAll();
            sonvale::log::writef(Level::error, Dest::standardError, "Error while waiting for socket connection");
            break;
        }

        // 5. Held connections, in slot order.
        const int64_t now = monotonicNs();
        // Slots are visited before their deadline is checked, so a challenge that arrived in this
        // round can still be answered. A slot accepted below waits until the next round.
        for (auto& slot : held) {
            if (slot.fd < 0)
                continue;
            bool readable = false;
            for (int i = 2; i < count; ++i)
                if (polled[i - 2] == &slot)
                    readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            visit(slot, readable, now);
            // visit() may already have released the slot, hence the second look at fd.
            if (slot.fd >= 0 && now >= slot.deadlineNs)
                release(slot, true); // silent or too slow: closed without a report
        }

        // 6.
        if ((fds[1].revents & POLLIN) && !acceptOne(now)) {
            // A lasting failure (no descriptors left, say) would otherwise
            // wake this loop at once, over and over.
            sonvale::log::write(Level::error, Dest::standardError, "TCP server failed");
            break;
        }
    }
    dropAll();
    sonvale::log::write(Level::debug, Dest::standardError, "TCP server closed");
}

void AcceptLoop::visit(Held& slot, bool readable, int64_t)
{
    if (!slot.complete && readable) {
        // Asks only for the missing bytes, so anything after the challenge stays in the socket for
        // the next owner. With 32 expected and 20 received, at most 12 are read.
        const ssize_t n = ::recv(slot.fd, slot.challenge + slot.received, slot.expected - slot.received, 0);
        // Zero means the peer closed its side; the excepted errors are passing ones and leave the
        // slot waiting.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return release(slot, true);
        if (n > 0)
            slot.received += static_cast<unsigned>(n);
        if (slot.received == slot.expected)
            slot.complete = true;
    }
    if (!slot.complete)
        return;

    uint8_t answer[sonvale::ldchooks::kAnswerCapacity] = {};
    std::size_t answerLength = 0;
    const auto verdict = sonvale::ldchooks::askGate(port, slot.challenge, slot.expected, answer, &answerLength);
    if (!verdict.gateFound)
        return release(slot, true);
    if (verdict.result == -1)
        return; // asked again on the next round
    if (verdict.result != 1 || answerLength == 0 || answerLength > sonvale::ldchooks::kAnswerCapacity) {
        explicit_bzero(answer, sizeof answer);
        return release(slot, true);
    }
    // The socket is non-blocking, so a short send is possible; it is treated as a lost connection
    // and not resumed. MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE would
    // otherwise be raised.
    const ssize_t sent = ::send(slot.fd, answer, answerLength, MSG_NOSIGNAL);
    explicit_bzero(answer, sizeof answer);
    if (sent != static_cast<ssize_t>(answerLength)) {
        release(slot, true);
        sonvale::ldchooks::noteDropped(port);
        return;
    }
    // release() resets the slot, so the descriptor is copied first and left open for the new
    // owner.
    const int fd = slot.fd;
    release(slot, false);
    if (!giveTo(fd))
        sonvale::ldchooks::noteDropped(port);
}

bool AcceptLoop::acceptOne(int64_t nowNs)
{
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        // These errors concern one connection or one moment, so the loop goes on.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return true;
        sonvale::log::writef(Level::error, Dest::standardError, "TCP server failed, errno=%d", errno);
        return false;
    }
    const auto terms = sonvale::ldchooks::gateFor(port);
    // Without a gate the descriptor is handed over in blocking mode; a gated one goes out with
    // O_NONBLOCK set.
    if (!terms) {
        giveTo(fd);
        return true;
    }
    for (auto& slot : held) {
        if (slot.fd >= 0)
            continue;
        const int flags = ::fcntl(fd, F_GETFL);
        // A failure leaves the search and ends in the refusal below, which closes the descriptor.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            break;
        slot = Held{};
        slot.fd = fd;
        slot.deadlineNs = nowNs + int64_t{terms->timeoutMs} * 1000000;
        slot.expected = terms->challengeLength;
        return true;
    }
    sonvale::log::write(Level::warning, Dest::standardError, "TCP server: gated connection refused (no slot)");
    ::close(fd);
    return true;
}

bool AcceptLoop::giveTo(int fd)
{
    try {
        handOver(fd);
        return true;
    } catch (const std::exception& e) {
        sonvale::log::writef(Level::error, Dest::standardError, "TCP server: cannot take the connection: %s", e.what());
        ::close(fd);
        return false;
    }
}

void AcceptLoop::release(Held& slot, bool close)
{
    if (close && slot.fd >= 0)
        ::close(slot.fd);
    // explicit_bzero is used because the compiler may not drop it as a dead store.
    explicit_bzero(slot.challenge, sizeof slot.challenge);
    slot = Held{};
}

void AcceptLoop::dropAll()
{
    for (auto& slot : held)
        if (slot.fd >= 0)
            release(slot, true);
}

} // namespace rtc::impl
