/*
 * Opens one tunnel path through the network service, shares it among all attached users and
 * retires it when idle or unused. Shared::ensure() builds the path, whose callback stores the
 * local port and value in the Registration; Route and the call code read them back as an Endpoint.
 * pathMu guards the path and its reaper thread, stateMu the counts and times, and pathMu is never
 * requested while stateMu is held. ensure() works only between attach() and the last detach().
 */
#include "plugin/net/SharedTunnel.h"

#include "platform/Log.h"
#include "plugin/net/SystemProxy.h"

#include <chrono>

namespace sonvale::tunnel {

using netsvc::client::ServicePath;
using Level = log::Level;
using Dest = log::Dest;

// Monotonic, so a change of the wall clock cannot stretch or shorten a wait; only differences
// between two readings mean anything.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Endpoint::credentials() const { return std::string(kUserName) + ":" + value; }

// Also the way to withdraw: a null value or a port below 1024 clears the old endpoint and stores
// nothing. The value is read as exactly 32 bytes.
void Registration::set(std::uint16_t newPort, const std::uint8_t* newValue)
{
    std::lock_guard lock(mu);
    netsvc::client::wipe(value);
    port = 0;
    generation = 0;
    isPresent = false;
    if (newPort < 1024 || newValue == nullptr)
        return;
    static constexpr char kHex[] = "0123456789abcdef";
    // 32 bytes become 64 digits; reserving them first keeps growth from leaving partial copies in
    // freed memory. Byte 0xA7 gives "a7": 0xA7 >> 4 is 10, 0xA7 & 15 is 7.
    value.reserve(64);
    for (int i = 0; i < 32; ++i) {
        value.push_back(kHex[newValue[i] >> 4]);
        value.push_back(kHex[newValue[i] & 15]);
    }
    port = newPort;
    // The counter is not reset on withdrawal, so a new registration differs from the last even on
    // the same port.
    generation = ++counter;
    isPresent = true;
}

std::optional<Endpoint> Registration::endpoint() const
{
    std::lock_guard lock(mu);
    if (!isPresent)
        return std::nullopt;
    Endpoint e;
    e.port = port;
    e.value = value;
    e.generation = generation;
    return e;
}

bool Registration::present() const
{
    std::lock_guard lock(mu);
    return isPresent;
}

Registration& registration()
{
    static Registration instance;
    return instance;
}

// The caller holds the route's lock. A failure blocks only the generation it happened on: after
// generation 3 fails, generation 4 is usable at once, while 3 must wait out cooldownMs.
std::optional<Endpoint> Route::armedEndpointLocked()
{
    auto endpoint = registration.endpoint();
    if (!endpoint)
        return std::nullopt;
    if (failed && endpoint->generation == failedGeneration && clock() - failedAt < cooldownMs)
        return std::nullopt;
    return endpoint;
}

void Route::markFailedLocked(std::uint64_t generation)
{
    failed = true;
    failedGeneration = generation;
    failedAt = clock();
}

Shared::~Shared()
{
    std::lock_guard lock(pathMu);
    // The reaper thread writes to this object, so it must end before the members go.
    joinReaperLocked();
    if (path) {
        path->stop();
        path.reset();
    }
}

void Shared::joinReaperLocked()
{
    if (reaper.joinable())
        reaper.join();
    reaperDone.store(true);
}

void Shared::attach(PathFactory newFactory)
{
    std::lock_guard lock(stateMu);
    // The first factory stays in use until the last detach clears it; later ones are ignored.
    if (!factory)
        factory = std::move(newFactory);
    if (attachCount++ == 0)
        closing.store(false);
}

void Shared::detach()
{
    {
        std::lock_guard lock(stateMu);
        if (attachCount == 0)
            return;
        if (--attachCount > 0)
            return;
        // Set before waiting for pathMu, so that an ensure() holding it gives up early.
        closing.store(true);
    }
    std::lock_guard pathLock(pathMu);
    {
        std::lock_guard lock(stateMu);
        // An attach() may have come in while this waited for pathMu; the path then stays for the
        // new user.
        if (attachCount > 0)
            return;
        factory = nullptr;
        activeUses = 0;
        cooldownUntil = 0;
    }
    registration.clear();
    if (path) {
        reaperDone.store(false);
        // Stopping happens on its own thread to spare the caller the wait. It takes over the
        // previous reaper, since assigning to a std::thread that is still joinable terminates the
        // process.
        reaper = std::thread([previous = std::move(reaper), released = std::move(path), this]() mutable {
            if (previous.joinable())
                previous.join();
            released->stop();
            released.reset();
            reaperDone.store(true);
        });
    } else {
        joinReaperLocked();
    }
}

void Shared::acquire()
{
    std::lock_guard lock(stateMu);
    ++activeUses;
    lastUse = clock();
}

void Shared::release()
{
    std::lock_guard lock(stateMu);
    // The last detach zeroes the count, so a release() arriving after it must not take it below 0.
    if (activeUses > 0)
        --activeUses;
    lastUse = clock();
}

int Shared::attached() const
{
    std::lock_guard lock(stateMu);
    return attachCount;
}

bool Shared::hasPath()
{
    std::lock_guard lock(pathMu);
    return path != nullptr;
}

bool Shared::fail(std::unique_ptr<ServicePath>& made, const char* reason, const std::function<bool()>& cancel)
{
    if (made) {
        made->stop();
        made.reset();
    }
    // A cancelled or closing attempt says nothing about the service, so it starts no cooldown.
    if (!closing.load() && !(cancel && cancel())) {
        std::lock_guard lock(stateMu);
        cooldownUntil = clock() + kFailCooldownMs;
    }
    log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: remote tunnel not available (%s), direct", reason);
    return false;
}

// Returns true only with a registered path and a present endpoint. May block while it probes and
// registers; the caller's cancel and closing are both polled.
bool Shared::ensure(const std::function<bool()>& cancel)
{
    // Polled every 20 ms rather than locked outright, so a caller can cancel while another thread
    // is opening the path.
    std::unique_lock pathLock(pathMu, std::try_to_lock);
    while (!pathLock.owns_lock()) {
        if (closing.load() || (cancel && cancel()))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pathLock.try_lock();
    }
    PathFactory make;
    {
        std::lock_guard lock(stateMu);
        lastUse = clock();
        if (attachCount == 0 || !factory || closing.load())
            return false;
        make = factory;
    }
    joinReaperLocked();
    if (path) {
        switch (path->state()) {
        // A reconnecting path is left to recover; this call goes without it.
        case ServicePath::reconnecting: return false;
        case ServicePath::registered: return registration.present();
        default:
            path->stop();
            path.reset();
        }
    }
    {
        std::lock_guard lock(stateMu);
        // Checked after the existing path, so a cooldown holds back only new attempts.
        if (clock() < cooldownUntil)
            return false;
    }
    if (closing.load() || (cancel && cancel()))
        return false;

    std::unique_ptr<ServicePath> made = make();
    if (!made)
        return fail(made, "no_platform", cancel);
    made->setTunnel(true, kTunnelMinVersion,
                    [this](std::uint16_t port, const std::uint8_t* value) { registration.set(port, value); });
    const auto stopped = [this, &cancel] { return closing.load() || (cancel && cancel()); };
    if (const auto probed = made->probe(stopped); !probed.ok)
        return fail(made, netsvc::client::outcomeText(probed.outcome), cancel);
    if (const auto registered = made->registerRemoteOnly("remote", stopped); !registered.ok)
        return fail(made, netsvc::client::outcomeText(registered.outcome), cancel);
    if (!registration.present())
        return fail(made, "no_endpoint", cancel);
    // Published only once complete; until here each failure stops and drops the local object.
    path = std::move(made);
    opened.fetch_add(1);
    log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: remote tunnel registered (shared, mode %s)",
                netsvcflag::remoteModeName(netsvcflag::remoteMode()));
    return true;
}

void Shared::tick()
{
    {
        std::lock_guard lock(stateMu);
        if (activeUses > 0 || attachCount == 0 || clock() - lastUse < kIdleReleaseMs)
            return;
    }
    // Gives up rather than wait behind an ensure() in progress; a later tick tries again.
    std::unique_lock pathLock(pathMu, std::try_to_lock);
    if (!pathLock.owns_lock() || !path)
        return;
    // A reaper still at work is left alone, so the join below has next to nothing to wait for.
    if (reaper.joinable() && !reaperDone.load())
        return;
    if (reaper.joinable())
        reaper.join();
    reaperDone.store(false);
    reaper = std::thread([released = std::move(path), this]() mutable {
        released->stop(); // withdraws the endpoint through the tunnel callback
        released.reset();
        reaperDone.store(true);
    });
    log::write(Level::error, Dest::systemLog, "[Sonvale] netsvc: remote tunnel released (idle)");
}

bool Shared::tunnelStats(std::uint64_t (&out)[11])
{
    // Reports false when the lock is busy, so reading statistics never waits for a path being
    // opened.
    std::unique_lock pathLock(pathMu, std::try_to_lock);
    if (!pathLock.owns_lock() || !path)
        return false;
    return path->tunnelStats(out);
}

void Shared::joinReaper()
{
    if (reaper.joinable())
        reaper.join();
    reaperDone.store(true);
}

void Shared::joinReleased()
{
    std::lock_guard lock(pathMu);
    joinReaperLocked();
}

Shared& shared()
{
    // registration() is completed first and therefore destroyed last, so stopping the path at exit
    // can still withdraw its endpoint.
    static Shared instance(registration());
    return instance;
}

bool allowedFor(const std::string& host)
{
    if (shared().attached() <= 0)
        return false;
    if (netsvcflag::remoteMode() == netsvcflag::RemoteMode::off)
        return false;
    // A host that the system reaches through a proxy keeps that proxy and does not use the tunnel.
    return !sysproxy::forHttps(host).has_value();
}

bool alwaysMode() { return netsvcflag::remoteMode() == netsvcflag::RemoteMode::always; }

Route& proCallRoute()
{
    static Route route(registration());
    std::lock_guard lock(route.mu);
    // Refreshed on each call, so a changed mode reaches the long-lived route.
    route.always = alwaysMode();
    return route;
}

bool ensureForCall(const std::string& url, const std::function<bool()>& cancel)
{
    if (!allowedFor(sysproxy::hostOfUrl(url)))
        return false;
    return shared().ensure(cancel);
}

} // namespace sonvale::tunnel

namespace sonvale::proroute {

pinnedhttps::Reply tunnelCall(bool post, const std::string& url, const std::string& body,
                              const pinnedhttps::Options& options, const tunnel::Endpoint& endpoint,
                              pinnedhttps::Cancel* cancel)
{
    // Works on a copy: the caller's options keep their own proxy and credentials.
    pinnedhttps::Options through = options;
    through.proxy = sysproxy::HostPort{"127.0.0.1", endpoint.port};
    netsvc::client::wipe(through.proxyCredentials);
    through.proxyCredentials = endpoint.credentials();
    pinnedhttps::Reply reply =
        post ? pinnedhttps::postJson(url, body, through, cancel) : pinnedhttps::get(url, through, cancel);
    // Clears the copied credentials before the string's memory is freed.
    netsvc::client::wipe(through.proxyCredentials);
    return reply;
}

} // namespace sonvale::proroute
