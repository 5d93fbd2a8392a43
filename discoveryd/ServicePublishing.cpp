/*
 * Publishes registrations on the current interfaces and decides when the daemon may exit.
 * registrationCountChanged limits the watch and the shared connection to the time registrations
 * exist; finishRegister, interfacesChanged and reset publish through registerOn, which opens the
 * connection on demand. A registration's refs, keyed by interface index, say where it is
 * published, and erasing an entry withdraws it there. With no registration left, the idle timer is
 * armed.
 */
#include "discoveryd/Service.h"

#include "discoveryd/ServiceState.h"

namespace sonvale::discoveryd {

namespace {

constexpr std::int32_t kServiceNotRunning = -65563;

} // namespace

// Leaves the watch, the connection and the idle timer alone; the caller follows with
// registrationCountChanged, once for however many it removed. An unknown id must not touch the
// total.
void Service::removeRegistration(Client& client, std::int64_t id)
{
    const auto it = client.registrations.find(id);
    if (it == client.registrations.end())
        return;
    it->second->refs.clear(); // withdraws on every interface
    client.registrations.erase(it);
    --totalRegs;
}

void Service::registrationCountChanged()
{
    if (totalRegs == 0) {
        routeWatch.reset();
        // avahiAway stays: a client registering in a loop makes a new
        // connection each time, and each would tell the same outage again.
        shared.reset();
        advertised.clear();
        armIdleExit();
        return;
    }
    if (routeWatch)
        return;
    ++idleGeneration; // voids a pending idle exit
    std::weak_ptr<bool> weak = alive;
    auto watch = ports.interfaces.watch([this, weak] {
        if (weak.lock())
            interfacesChanged();
    });
    // A failure leaves routeWatch null, so the next call with registrations left tries again.
    if (!watch.ok()) {
        logError("PF_ROUTE socket errno %d: interface changes not followed", watch.error().code);
        return;
    }
    routeWatch = std::move(*watch);
}

std::set<std::uint32_t> Service::advertisableInterfaces()
{
    auto list = ports.interfaces.list();
    if (!list.ok()) {
        logError("getifaddrs errno %d", list.error().code);
        return {};
    }
    return discoveryd::advertisableInterfaces(*list);
}

// Does nothing where the registration already has the interface, so callers may pass every current
// index. A failure leaves no entry in refs, which lets a later call try again.
void Service::registerOn(Registration& registration, std::uint32_t index)
{
    if (!shared) {
        auto connection = ports.dnssd.createConnection();
        if (!connection.ok()) {
            logError("DNSServiceCreateConnection error %d", connection.error().code);
            return;
        }
        shared = std::move(*connection);
        std::weak_ptr<bool> weak = alive;
        shared->onAvailability([this, weak](bool available, const std::string& reason) {
            if (weak.lock())
                availabilityChanged(available, reason);
        });
    }
    if (registration.refs.count(index) != 0)
        return;

    // Copied, as the callback can come after the registration is gone; registerCallback then finds
    // nothing and returns.
    const ClientId owner = registration.owner;
    const std::int64_t id = registration.id;
    std::weak_ptr<bool> weak = alive;
    auto handle = shared->registerService(index, registration.name, registration.port, registration.txt,
        [this, weak, owner, id](std::int32_t error, const std::string& name) {
            if (weak.lock())
                registerCallback(owner, id, error, name);
        });
    if (!handle.ok()) {
        logError("DNSServiceRegister error %d if %u", handle.error().code, index);
        return;
    }
    registration.refs.emplace(index, std::move(*handle));
}

void Service::registerCallback(ClientId owner, std::int64_t id, std::int32_t error, const std::string& name)
{
    const auto c = clients.find(owner);
    if (c == clients.end())
        return;
    const auto r = c->second->registrations.find(id);
    if (r == c->second->registrations.end())
        return;
    // Lines of the owner's budget: a client that registers and unregisters
    // in a loop causes them.
    const bool write = peerLogAllows(c->second->uid());
    if (error == 0) {
        if (write)
            logInfo("registered %s port %u", "<private>", static_cast<unsigned>(r->second->port));
        return;
    }
    if (write)
        logError("register callback error %d for %s", static_cast<int>(error), "<private>");
    // Three registrations on two interfaces can bring this error six times; the flag makes that
    // one reset. It is posted, because reset destroys the connection whose callback is running
    // here.
    if (error == kServiceNotRunning && !resetPending) {
        resetPending = true;
        std::weak_ptr<bool> weak = alive;
        ports.scheduler.post([this, weak] {
            if (weak.lock())
                reset();
        });
    }
}

// Keeps the log to one line per outage and one per return; it publishes nothing itself.
void Service::availabilityChanged(bool available, const std::string& reason)
{
    if (!available) {
        if (!avahiAway)
            logError("avahi unavailable: %s", reason.c_str());
        avahiAway = true;
        return;
    }
    if (!avahiAway)
        return;
    avahiAway = false;
    // What the returning avahi was handed again: every registration held on
    // at least one interface.
    std::size_t republished = 0;
    for (const auto& [cid, client] : clients)
        for (const auto& [rid, reg] : client->registrations)
            republished += reg->refs.empty() ? 0 : 1;
    logInfo(republished == 1 ? "avahi is back: %zu registration republished"
                             : "avahi is back: %zu registrations republished",
        republished);
}

void Service::reset()
{
    resetPending = false;
    // The connection ends every registration made through it; the handles
    // left behind are only forgotten.
    shared.reset();
    // Required before publishing again: registerOn skips an index that still has an entry. The
    // first registerOn below then opens the new connection.
    for (auto& [cid, client] : clients)
        for (auto& [rid, reg] : client->registrations)
            reg->refs.clear();
    for (auto& [cid, client] : clients)
        for (auto& [rid, reg] : client->registrations)
            for (const std::uint32_t index : advertised)
                registerOn(*reg, index);
}

// Going from {2, 3} to {3, 5} withdraws 2, leaves 3 untouched and adds 5. An unchanged set returns
// early, since the watch also reports changes that do not matter here.
void Service::interfacesChanged()
{
    std::set<std::uint32_t> now = advertisableInterfaces();
    if (now == advertised)
        return;
    for (auto& [cid, client] : clients) {
        for (auto& [rid, reg] : client->registrations) {
            for (auto it = reg->refs.begin(); it != reg->refs.end();) {
                if (now.count(it->first) == 0)
                    it = reg->refs.erase(it);
                else
                    ++it;
            }
            for (const std::uint32_t index : now)
                registerOn(*reg, index);
        }
    }
    logInfo("interfaces %zu -> %zu", advertised.size(), now.size());
    advertised = std::move(now);
}

// Re-arming moves the deadline; however often requests re-arm it, at most
// one timer is pending, and it sleeps again when the deadline moved on.
void Service::armIdleExit()
{
    idleArmedGeneration = ++idleGeneration;
    idleDeadlineNs = ports.clock.nowNs() + static_cast<std::uint64_t>(limits.idleExit.count()) * 1000000u;
    scheduleIdleTimer(limits.idleExit);
}

void Service::scheduleIdleTimer(std::chrono::milliseconds delay)
{
    if (idleTimerPending)
        return;
    idleTimerPending = true;
    std::weak_ptr<bool> weak = alive;
    ports.scheduler.after(delay, [this, weak] {
        if (weak.lock())
            idleTimerFired();
    });
}

void Service::idleTimerFired()
{
    idleTimerPending = false;
    if (idleArmedGeneration != idleGeneration)
        return; // a registration voided it
    const std::uint64_t now = ports.clock.nowNs();
    if (now < idleDeadlineNs) {
        // Armed at 0 s and again at 10 s, the timer wakes at 60 s and sleeps the last 10000 ms.
        // Rounding up turns a rest of 1 ns into 1 ms rather than a zero delay.
        scheduleIdleTimer(std::chrono::milliseconds((idleDeadlineNs - now + 999999) / 1000000));
        return;
    }
    // A connected client without registrations stops the exit, and nothing is armed here; its
    // onClosed does that.
    if (exiting || totalRegs != 0 || !clients.empty())
        return;
    // Set before the exit is asked for, so acceptPeer drops links that still arrive and the exit
    // is not asked for twice.
    exiting = true;
    // Written now, as the exit does not wait for the 10 s timer.
    writeSuppressedCount();
    logInfo("idle, exiting");
    if (ports.exitProcess)
        ports.exitProcess();
}

} // namespace sonvale::discoveryd
