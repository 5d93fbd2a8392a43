#pragma once
// The companion service's tunnel, one per process: a local HTTP CONNECT proxy
// on 127.0.0.1 that the service opens for a tunnel-only registration, shared
// by every plug-in instance. Shared owns that registration's ServicePath,
// Registration publishes the current endpoint, a Route lets one kind of
// traffic decide whether to use it, and proroute::tunnelCall runs an HTTPS
// call through it.
//
// Locks: Shared's path lock before its state lock; the registration's mutex
// alone (under the path lock in ensure, from the path's tunnel callback); a
// route's mutex before the registration's. ensure and tick only try the path
// lock; stopping a released path happens on the reaper thread, at most one
// at a time, each new reaper joining the one before.
// The tunnel value is a run-time secret: it is never logged, and every copy
// (endpoint, credentials, Basic header) is wiped with client::wipe.
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/net/PinnedHttps.h"
#include "plugin/net/ServicePath.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sonvale::tunnel {

inline constexpr const char* kUserName = "sonvale";
// Services from this version on carry the tunnel.
inline constexpr std::uint32_t kTunnelMinVersion = 65557;

using Clock = std::function<std::int64_t()>; // monotonic milliseconds
std::int64_t steadyMs();

struct Endpoint {
    std::uint16_t port = 0;
    std::string value; // 64 lower-case hexadecimal characters
    std::uint64_t generation = 0;

    Endpoint() = default;
    Endpoint(const Endpoint&) = default;
    Endpoint(Endpoint&&) = default;
    Endpoint& operator=(const Endpoint&) = default;
    Endpoint& operator=(Endpoint&&) = default;
    ~Endpoint() { netsvc::client::wipe(value); }
    // "sonvale:" + value; the caller wipes it after use.
    std::string credentials() const;
};

class Registration {
public:
    // Replaces the endpoint: cleared, then set when port >= 1024 and value given.
    void set(std::uint16_t port, const std::uint8_t* value);
    void clear() { set(0, nullptr); }
    std::optional<Endpoint> endpoint() const;
    bool present() const;

private:
    mutable std::mutex mu;
    std::uint16_t port = 0;
    std::string value;
    std::uint64_t generation = 0;
    bool isPresent = false;
    std::uint64_t counter = 0;
};

Registration& registration();

struct Route {
    explicit Route(Registration& endpoints, std::int32_t cooldown = 10000, Clock now = steadyMs)
        : registration(endpoints), cooldownMs(cooldown), clock(std::move(now))
    {
    }
    Registration& registration;
    const std::int32_t cooldownMs;
    const Clock clock;
    std::mutex mu;
    bool always = false;   // guarded by mu
    bool armed = false;    // guarded by mu
    bool tunnelOk = false; // guarded by mu
    bool failed = false;   // guarded by mu
    std::uint64_t failedGeneration = 0; // guarded by mu
    std::int64_t failedAt = 0;          // guarded by mu

    // The caller holds mu. None without an endpoint, or while the current
    // generation failed less than cooldownMs ago.
    std::optional<Endpoint> armedEndpointLocked();
    // The caller holds mu: the endpoint of `generation` failed now.
    void markFailedLocked(std::uint64_t generation);
};

using PathFactory = std::function<std::unique_ptr<netsvc::client::ServicePath>()>;

class Shared {
public:
    explicit Shared(Registration& endpoints, Clock now = steadyMs) : registration(endpoints), clock(std::move(now)) {}
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    static constexpr std::int32_t kFailCooldownMs = 5000;
    static constexpr std::int32_t kIdleReleaseMs = 300000;

    void attach(PathFactory factory);
    void detach();
    void acquire();
    void release();
    bool ensure(const std::function<bool()>& cancel);
    void tick();
    bool tunnelStats(std::uint64_t (&out)[11]);
    void joinReaper();
    void joinReleased();

    int attached() const;
    std::uint32_t tunnelsOpened() const { return opened.load(); }
    // The shared path's state, idle when none (reads without waiting; tests).
    bool hasPath();

private:
    bool fail(std::unique_ptr<netsvc::client::ServicePath>& path, const char* reason,
              const std::function<bool()>& cancel);
    void joinReaperLocked();

    Registration& registration;
    const Clock clock;

    mutable std::mutex stateMu;
    PathFactory factory;         // guarded by stateMu
    int attachCount = 0;         // guarded by stateMu
    int activeUses = 0;          // guarded by stateMu
    std::int64_t lastUse = 0;    // guarded by stateMu
    std::int64_t cooldownUntil = 0; // guarded by stateMu

    std::mutex pathMu;
    std::unique_ptr<netsvc::client::ServicePath> path; // guarded by pathMu
    std::thread reaper;                                // guarded by pathMu
    std::atomic<bool> reaperDone{true};
    std::atomic<bool> closing{false};
    std::atomic<std::uint32_t> opened{0};
};

Shared& shared();

bool allowedFor(const std::string& host);
bool alwaysMode();
Route& proCallRoute();
bool ensureForCall(const std::string& url, const std::function<bool()>& cancel);

} // namespace sonvale::tunnel

namespace sonvale::proroute {

// The HTTPS call through the tunnel: the options as given, with the proxy
// 127.0.0.1:<endpoint port> and the endpoint's credentials.
pinnedhttps::Reply tunnelCall(bool post, const std::string& url, const std::string& body,
                              const pinnedhttps::Options& options, const tunnel::Endpoint& endpoint,
                              pinnedhttps::Cancel* cancel);

} // namespace sonvale::proroute
