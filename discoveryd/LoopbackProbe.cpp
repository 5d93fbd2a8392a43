/*
 * Tries a non-blocking TCP connect to the loopback address and reports the outcome at most once,
 * from the queue. The returned handle owns the attempt; the watch, the timer and queued deliveries
 * hold only weak pointers, so dropping the handle cancels the probe silently. Every ending goes
 * through finish, where the first one wins. The attempt has no lock, so the handle must be dropped
 * on the queue too.
 */
#include "discoveryd/SystemPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sonvale::discoveryd {

// A TCP connect to loopback that never blocks the queue.

namespace {

// One connect attempt; finished at most once.
struct Attempt {
    int fd = -1;
    std::function<void(ProbeResult)> done;
    std::shared_ptr<FdSource> source;
    SerialQueue::TimerId timer = 0;
    bool finished = false;
};

void finish(SerialQueue& queue, const std::shared_ptr<Attempt>& a, ProbeResult result)
{
    if (a->finished)
        return;
    a->finished = true;
    // Without a source the descriptor was never watched and can be closed directly; it is -1 when
    // no socket could be made.
    if (a->source)
        a->source->cancel(); // its cancel handler closes the socket
    else if (a->fd >= 0)
        ::close(a->fd);
    a->fd = -1;
    if (a->timer != 0)
        queue.cancelTimer(a->timer);
    // Moved out before the call, so the attempt no longer holds the callback or its captures while
    // it runs.
    auto done = std::move(a->done);
    if (done)
        done(result);
}

struct ProbeHandle : Cancellable {
    SerialQueue* queue = nullptr;
    std::shared_ptr<Attempt> attempt;
    ~ProbeHandle() override
    {
        if (attempt->finished)
            return;
        attempt->done = nullptr;
        finish(*queue, attempt, {}); // closes without calling anyone
    }
};

} // namespace

std::unique_ptr<Cancellable> QueueLoopbackProbe::connect(int family, std::uint16_t port, std::function<void(ProbeResult)> done)
{
    auto attempt = std::make_shared<Attempt>();
    attempt->done = [done = std::move(done)](ProbeResult r) {
        if (done)
            done(r);
    };
    auto handle = std::make_unique<ProbeHandle>();
    // The handle's destructor uses this pointer, so the queue must outlive the handle.
    handle->queue = &queue;
    handle->attempt = attempt;
    std::weak_ptr<Attempt> weak = attempt;
    // Results are delivered later, never inside this call.
    auto deliver = [this, weak](ProbeResult r) {
        queue.async([this, weak, r] {
            if (auto a = weak.lock())
                finish(queue, a, r);
        });
    };

    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // The flag is true here, where no socket could be made; results after that point pass
        // false.
        deliver({errno, true});
        return handle;
    }
    attempt->fd = fd;

    sockaddr_storage addr {};
    socklen_t len = 0;
    // Any family other than AF_INET6 is addressed as IPv4.
    if (family == AF_INET6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        a6->sin6_addr = in6addr_loopback;
        len = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a4;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        deliver({0, false});
        return handle;
    }
    if (errno != EINPROGRESS) {
        deliver({errno, false});
        return handle;
    }

    // Writable once the handshake ends either way; SO_ERROR says which.
    attempt->source = queue.watchFd(
        fd, kFdWritable,
        [this, weak](std::uint32_t) {
            // The timeout may have finished the attempt already; its fd is then -1 and must not be
            // queried.
            auto a = weak.lock();
            if (!a || a->finished)
                return;
            int error = 0;
            socklen_t n = sizeof error;
            // Gives 0 for a completed connect, or for example ECONNREFUSED when nothing listens on
            // the port.
            if (::getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &error, &n) != 0)
                error = errno;
            finish(queue, a, {error, false});
        },
        [fd] { ::close(fd); });
    attempt->timer = queue.after(timeout, [this, weak] {
        if (auto a = weak.lock())
            finish(queue, a, {ETIMEDOUT, false});
    });
    return handle;
}

} // namespace sonvale::discoveryd
