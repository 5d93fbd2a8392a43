#pragma once
// The daemon's ports on the real layers: the SerialQueue for timers, the raw
// monotonic clock, getifaddrs and the netlink watch, avahi through the
// DNS-SD facade, a non-blocking loopback connect, and SOCK_SEQPACKET client
// connections.
//
// Thread: everything is made, used and destroyed on the daemon's queue.
#include <chrono>
#include <memory>

#include "discoveryd/ServicePorts.h"
#include "platform/SerialQueue.h"

namespace sonvale::discoveryd {

class QueueScheduler : public Scheduler {
public:
    explicit QueueScheduler(SerialQueue& queue) : queue(queue) {}
    void post(std::function<void()> block) override { queue.async(std::move(block)); }
    void after(std::chrono::milliseconds delay, std::function<void()> block) override
    {
        queue.after(delay, std::move(block));
    }

private:
    SerialQueue& queue;
};

// CLOCK_MONOTONIC_RAW: not slewed by time adjustments.
class RawMonotonicClock : public Clock {
public:
    std::uint64_t nowNs() override;
};

class SystemInterfaces : public InterfaceSource {
public:
    explicit SystemInterfaces(SerialQueue& queue) : queue(queue) {}
    Result<std::vector<InterfaceAddress>> list() override;
    Result<std::unique_ptr<Cancellable>> watch(std::function<void()> onChanged) override;

private:
    SerialQueue& queue;
};

class AvahiDnsSd : public DnsSd {
public:
    explicit AvahiDnsSd(SerialQueue& queue) : queue(queue) {}
    Result<std::unique_ptr<DnsSdConnection>> createConnection() override;

private:
    SerialQueue& queue;
};

// Non-blocking connect, bounded by `timeout` per attempt.
class QueueLoopbackProbe : public LoopbackProbe {
public:
    static constexpr std::chrono::milliseconds kTimeout{1000};

    explicit QueueLoopbackProbe(SerialQueue& queue, std::chrono::milliseconds timeout = kTimeout)
        : queue(queue), timeout(timeout)
    {
    }
    std::unique_ptr<Cancellable> connect(int family, std::uint16_t port, std::function<void(ProbeResult)> done) override;

private:
    SerialQueue& queue;
    std::chrono::milliseconds timeout;
};

// One accepted connection; takes ownership of `fd`.
std::unique_ptr<ClientLink> makeSocketClientLink(SerialQueue& queue, int fd, ipc::PeerCredentials peer);

} // namespace sonvale::discoveryd
