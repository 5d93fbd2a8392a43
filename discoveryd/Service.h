#pragma once
// The daemon's service: admits clients, answers their requests, registers
// each accepted service on every advertisable interface through one shared
// DNS-SD connection, follows interface changes, publishes everything again
// after the DNS-SD service restarts, withdraws a client's services when its
// connection closes, and asks to exit after 60 s without clients and
// registrations.
//
// Limits: 32 clients; 8 registrations per client, 64 in all; per client 32
// messages in a burst and 16 per second (over that, the connection closes
// without a reply). So that one local user cannot lock the others out, a uid
// other than root holds at most half the client slots and half the
// registrations, and the last client slot is kept for root. A register is accepted only when its port takes a TCP
// connect on 127.0.0.1 or ::1; that connect never blocks the queue: while
// it runs (at most about a second per address) only the asking client waits,
// its later messages held in its socket. A client gone by the time its
// check ends gets nothing published.
//
// Every log line a client causes, admitted or turned away, comes out of one
// budget (PeerLogBudget.h); the lines an admin needs never ask it.
//
// Thread: the daemon's one queue, for every call; no locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "discoveryd/PeerLogBudget.h"
#include "discoveryd/PeerPolicy.h"
#include "discoveryd/RequestProtocol.h"
#include "discoveryd/ServicePorts.h"
#include "helper/RateLimiter.h"

namespace sonvale::discoveryd {

struct ServiceLimits {
    std::size_t maxClients = 32;
    std::size_t maxRegistrationsPerClient = 8;
    std::size_t maxRegistrations = 64;
    std::chrono::milliseconds idleExit{60000};
};

struct ServicePorts {
    Scheduler& scheduler;
    Clock& clock;
    InterfaceSource& interfaces;
    DnsSd& dnssd;
    LoopbackProbe& probe;
    // Called once, on the queue, when the daemon should exit (status 0).
    std::function<void()> exitProcess;
};

class Service {
public:
    Service(ServicePorts ports, PeerPolicy policy, ServiceLimits limits = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Logs the start and arms the idle exit.
    void start(std::uint32_t uid);

    // A new connection from the listener.
    void acceptPeer(std::unique_ptr<ClientLink> link);

    // For tests and the bench.
    std::size_t clientCount() const { return clients.size(); }
    std::size_t registrationCount() const { return totalRegs; }
    const std::set<std::uint32_t>& interfaces() const { return advertised; }
    bool watchingInterfaces() const { return routeWatch != nullptr; }
    bool hasSharedConnection() const { return shared != nullptr; }

private:
    using ClientId = std::uint64_t;
    struct Client;
    struct Registration;
    struct PendingRegister;

    void onMessage(ClientId id, Result<ipc::Message> message);
    void onClosed(ClientId id);
    void handle(Client& client, const ipc::Message& message);
    void drainHeld(ClientId id);

    void startRegister(Client& client, ParsedRequest request, const ipc::Message& message);
    void probeDone(ClientId id, int family, ProbeResult result);
    void finishRegister(Client& client);
    void endPending(Client& client);

    void answer(Client& client, const ipc::Message& message, const char* what, const std::string& error);
    bool peerLogAllows(std::uint32_t uid);
    void writeSuppressedCount();
    std::size_t clientsOf(std::uint32_t uid) const;
    std::size_t registrationsOf(std::uint32_t uid) const;
    const char* registerLimitReached(const Client& client) const;
    void disconnect(Client& client, const char* why);

    void removeRegistration(Client& client, std::int64_t id);
    void registrationCountChanged();
    std::set<std::uint32_t> advertisableInterfaces();
    void registerOn(Registration& registration, std::uint32_t index);
    void registerCallback(ClientId client, std::int64_t id, std::int32_t error, const std::string& name);
    void availabilityChanged(bool available, const std::string& reason);
    void reset();
    void interfacesChanged();
    void armIdleExit();
    void scheduleIdleTimer(std::chrono::milliseconds delay);
    void idleTimerFired();

    ServicePorts ports;
    PeerPolicy policy;
    ServiceLimits limits;

    ClientId nextClientId = 1;
    std::map<ClientId, std::unique_ptr<Client>> clients;
    std::set<std::uint32_t> advertised;
    std::size_t totalRegs = 0;
    std::unique_ptr<Cancellable> routeWatch;
    std::unique_ptr<DnsSdConnection> shared;
    bool resetPending = false;
    // avahi was reported gone and has not come back yet: its going and its
    // return are logged once each, whatever number of connections and
    // registrations saw them. Kept while no connection is open.
    bool avahiAway = false;
    // Idle exit: armed when idleArmedGeneration equals idleGeneration (a
    // registration bumps the latter, which voids it); due at idleDeadlineNs.
    std::uint64_t idleGeneration = 0;
    std::uint64_t idleArmedGeneration = ~std::uint64_t{0};
    std::uint64_t idleDeadlineNs = 0;
    bool idleTimerPending = false;
    bool exiting = false;
    // Every line a client causes (turned away or admitted) asks this budget;
    // what it held back is told in one line at most every 10 s.
    PeerLogBudget peerLog;
    bool suppressedLinePending = false;
    // Voids callbacks queued for a destroyed service.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace sonvale::discoveryd
