#pragma once
// What the daemon's service logic needs from the world, as small interfaces:
// its queue's timers, the monotonic clock, the interface list and its change
// watch, the shared DNS-SD connection, the loopback connect probe and the
// client connections. The daemon wires the real layers in (SystemPorts.h);
// unit tests wire fakes, so every rule runs without sockets or avahi.
//
// Thread: every call and every callback happens on the daemon's one queue.
// No callback ever runs inside the call that arranged it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discoveryd/AdvertisableInterfaces.h"
#include "platform/IpcCodec.h"
#include "platform/IpcSocket.h"
#include "platform/Result.h"

namespace sonvale::discoveryd {

class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void post(std::function<void()> block) = 0;
    virtual void after(std::chrono::milliseconds delay, std::function<void()> block) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic, in nanoseconds, never 0.
    virtual std::uint64_t nowNs() = 0;
};

// Something running that stops when destroyed (a watch, a probe).
class Cancellable {
public:
    virtual ~Cancellable() = default;
};

class InterfaceSource {
public:
    virtual ~InterfaceSource() = default;
    // One entry per interface address, as getifaddrs() lists them.
    virtual Result<std::vector<InterfaceAddress>> list() = 0;
    // Calls `onChanged` whenever links or addresses may have changed, until
    // the returned watch is destroyed. Fails with an errno.
    virtual Result<std::unique_ptr<Cancellable>> watch(std::function<void()> onChanged) = 0;
};

// One service registration on one interface; destroying it withdraws it.
class DnsSdRegistration {
public:
    virtual ~DnsSdRegistration() = default;
    // Replaces the primary TXT record; a DNS-SD error code (0: done).
    virtual std::int32_t updateTxt(const std::string& txt) = 0;
};

// The shared DNS-SD connection. Destroying it ends every registration made
// through it; their handles stay safe to destroy afterwards.
class DnsSdConnection {
public:
    // error 0 with the registered name, or a DNS-SD error code. Called again
    // after renames and after the DNS-SD service comes back.
    using Callback = std::function<void(std::int32_t error, const std::string& name)>;

    // false with avahi's own words when it goes away (or is not there to
    // begin with), true when it runs again. Each change once.
    using AvailabilityCallback = std::function<void(bool available, const std::string& reason)>;

    virtual ~DnsSdConnection() = default;
    // "_sonvale._tcp" in "local." on one interface; fails with a DNS-SD code.
    virtual Result<std::unique_ptr<DnsSdRegistration>> registerService(std::uint32_t interfaceIndex,
        const std::string& name, std::uint16_t port, const std::string& txt, Callback callback) = 0;
    virtual void onAvailability(AvailabilityCallback callback) = 0;
};

class DnsSd {
public:
    virtual ~DnsSd() = default;
    // Fails with a DNS-SD code.
    virtual Result<std::unique_ptr<DnsSdConnection>> createConnection() = 0;
};

struct ProbeResult {
    int error = 0;             // 0: connected; else an errno (ETIMEDOUT past the bound)
    bool socketFailed = false; // no socket could be made: nothing was tried
};

// A TCP connect to 127.0.0.1 (AF_INET) or ::1 (AF_INET6) that never blocks
// the queue: `done` runs once, on the queue, when the connect succeeds,
// fails or passes its time bound, unless the handle is destroyed first.
class LoopbackProbe {
public:
    virtual ~LoopbackProbe() = default;
    virtual std::unique_ptr<Cancellable> connect(int family, std::uint16_t port, std::function<void(ProbeResult)> done) = 0;
};

// One accepted client connection.
class ClientLink {
public:
    struct Handlers {
        // A request arrived (malformed packets come as an Error).
        std::function<void(Result<ipc::Message>)> message;
        // The connection is over: the peer closed it or cancel() ran. Once.
        std::function<void()> closed;
    };

    // Destroying a link closes it without calling any handler.
    virtual ~ClientLink() = default;
    virtual const ipc::PeerCredentials& peer() const = 0;
    // Starts delivering events.
    virtual void start(Handlers handlers) = 0;
    // Pauses or resumes delivering messages; the socket holds them meanwhile.
    // A peer that hangs up while paused is still reported (`closed`), and
    // what it left unread is dropped.
    virtual void setReading(bool reading) = 0;
    // Whether the peer has hung up, reported yet or not (its `closed` may
    // still be on its way): nothing is published for a peer that is gone.
    virtual bool hungUp() = 0;
    // Sends a reply; a peer that is gone or does not read is not waited for.
    // 0, or the errno of a reply dropped for another reason than a peer
    // that is gone (for the caller's rate-limited log).
    virtual int send(const ipc::Message& message) = 0;
    // Ends the connection; `closed` follows, on the queue.
    virtual void cancel() = 0;
};

} // namespace sonvale::discoveryd
