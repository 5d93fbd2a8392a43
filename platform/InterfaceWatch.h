#pragma once
// Follows network interface changes through a NETLINK_ROUTE socket (link,
// IPv4 and IPv6 address groups), in place of a routing socket. Each time
// the socket is drained, one "changed" callback follows when a message read
// was a link or address message, or when messages were lost to an overflow
// (MSG_TRUNC, ENOBUFS: the kernel dropped some, so anything may have
// changed). Messages not sent by the kernel are ignored. The callback only
// says that something changed; callers list the interfaces again
// (InterfaceList.h).
//
// Thread: the callback runs on the queue. Destroy the watch on the queue's
// thread: no callback runs after that. (From another thread, a callback
// already running may still be finishing.) Destruction cancels the read
// source, which closes the socket.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/Result.h"

namespace sonvale {
class SerialQueue;
class FdSource;
}

namespace sonvale::netif {

// True when a buffer of netlink messages (as one recv() returned it) holds a
// link or address message (RTM_NEWLINK, RTM_DELLINK, RTM_NEWADDR,
// RTM_DELADDR). Stops at the first malformed header. Thread: any.
bool batchSignalsChange(std::span<const std::uint8_t> bytes);

class InterfaceWatch {
public:
    inline static constexpr std::size_t kReceiveBufferBytes = 16 * 1024;

    inline static constexpr int kKernelBufferBytes = 256 * 1024;

    // Opens and binds the socket (in the calling thread's network namespace)
    // and starts its read source on `queue`. `kernelBufferBytes` sets
    // SO_RCVBUF (tests make it small to force overflows). Fails with errno
    // when the socket cannot be opened or bound. Thread: any.
    static Result<std::unique_ptr<InterfaceWatch>> start(SerialQueue& queue, std::function<void()> onChanged,
                                                         int kernelBufferBytes = kKernelBufferBytes);
    ~InterfaceWatch();
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // Batches lost to overflow so far (each also counted as "changed").
    std::uint64_t overflows() const;

    struct State;

private:
    InterfaceWatch(std::shared_ptr<FdSource> source, std::shared_ptr<State> state);
    std::shared_ptr<FdSource> source;
    std::shared_ptr<State> state;
};

} // namespace sonvale::netif
