/*
 * Admits clients and carries out their requests. A link's event reaches onMessage, which checks
 * the rate and either queues the message or passes it to handle. A register waits there for a
 * loopback probe and ends in finishRegister or a refusal, while later messages sit in the client's
 * held queue until drainHeld takes them in order. Deferred callbacks carry a client id and look it
 * up again, because the client may be gone when they run.
 */
#include "discoveryd/Service.h"

#include "discoveryd/ServiceState.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace sonvale::discoveryd {

namespace {

// Messages a client may have waiting while its register's probe runs. The
// link stops reading meanwhile, so this only guards against a link that
// delivers anyway.
constexpr std::size_t kMaxHeldMessages = 32;

// How often, at most, a flood's suppressed lines are told.
constexpr std::chrono::milliseconds kSuppressedCountEvery{10000};

} // namespace

Service::Service(ServicePorts p, PeerPolicy peerPolicy, ServiceLimits l)
    : ports(std::move(p)), policy(std::move(peerPolicy)), limits(l)
{
}

Service::~Service()
{
    *alive = false;
    // Handles before the connection they were made through.
    clients.clear();
    routeWatch.reset();
    shared.reset();
}

void Service::start(std::uint32_t uid)
{
    std::weak_ptr<bool> weak = alive;
    ports.scheduler.post([this, weak] {
        if (weak.lock())
            armIdleExit();
    });
    logInfo("started uid %d", static_cast<int>(uid));
}

void Service::acceptPeer(std::unique_ptr<ClientLink> link)
{
    const ipc::PeerCredentials& peer = link->peer();
    if (exiting)
        return; // dropping the link closes it
    // A peer that reconnects in a loop must not flood the log.
    if (clients.size() >= limits.maxClients) {
        if (peerLogAllows(peer.uid))
            logError("refusing peer pid %d: %d clients connected", static_cast<int>(peer.pid),
                static_cast<int>(limits.maxClients));
        return;
    }
    if (!policy.allows(peer)) {
        if (peerLogAllows(peer.uid))
            logError("refusing peer pid %d uid %d: not root and not in group %s", static_cast<int>(peer.pid),
                static_cast<int>(peer.uid), policy.groupName().c_str());
        return;
    }
    // With 32 slots, the 32nd connection (31 + 1 >= 32) is open to uid 0 only.
    if (peer.uid != 0 && clients.size() + 1 >= limits.maxClients) {
        if (peerLogAllows(peer.uid))
            logError("refusing peer pid %d uid %d: the last slot is kept for root", static_cast<int>(peer.pid),
                static_cast<int>(peer.uid));
        return;
    }
    // With 32 slots a user may hold 16 connections; the 17th is refused.
    if (peer.uid != 0 && clientsOf(peer.uid) >= limits.maxClients / 2) {
        if (peerLogAllows(peer.uid))
            logError("refusing peer pid %d uid %d: %d clients of this user connected", static_cast<int>(peer.pid),
                static_cast<int>(peer.uid), static_cast<int>(limits.maxClients / 2));
        return;
    }

    auto client = std::make_unique<Client>();
    client->id = nextClientId++;
    client->link = std::move(link);
    ClientLink& l = *client->link;
    const ClientId id = client->id;
    const int pid = static_cast<int>(peer.pid);
    const int uid = static_cast<int>(peer.uid);
    // Has to be in the map before start(), because onMessage and onClosed drop events for ids they
    // cannot find. The reference l stays valid: the move hands over the pointer, not the link.
    clients.emplace(id, std::move(client));
    if (peerLogAllows(peer.uid))
        logInfo("peer pid %d uid %d (%zu clients)", pid, uid, clients.size());

    std::weak_ptr<bool> weak = alive;
    l.start({
        [this, weak, id](Result<ipc::Message> message) {
            if (weak.lock())
                onMessage(id, std::move(message));
        },
        [this, weak, id] {
            if (weak.lock())
                onClosed(id);
        },
    });
}

void Service::onMessage(ClientId id, Result<ipc::Message> message)
{
    const auto it = clients.find(id);
    if (it == clients.end() || it->second->cancelled)
        return;
    Client& client = *it->second;

    // Asked before the decode result is looked at, so malformed packets use up the rate too.
    if (!client.limiter.allow(ports.clock.nowNs())) {
        disconnect(client, "over the message rate");
        return;
    }
    if (!message.ok()) {
        // Without a decodable header there is no id to answer to.
        if (peerLogAllows(client.uid()))
            logError("pid %d %s refused: %s", static_cast<int>(client.pid()), "message", message.error().text.c_str());
        return;
    }
    // A non-empty queue holds messages back even without a probe: once the probe ends, drainHeld
    // is only posted, and a message arriving before it runs must go behind the older ones.
    if (client.pending || !client.held.empty()) {
        if (client.held.size() >= kMaxHeldMessages) {
            disconnect(client, "over the message rate");
            return;
        }
        client.held.push_back(std::move(*message));
        return;
    }
    handle(client, *message);
}

// Answers the message here, except for a register that passes the first checks: its answer comes
// from probeDone or finishRegister. Must not be called while the client has a pending register,
// since startRegister would overwrite it.
void Service::handle(Client& client, const ipc::Message& message)
{
    ParsedRequest request;
    std::string error;
    if (message.isReply) {
        answer(client, message, "message", "not a request");
        return;
    }
    if (!parseRequest(&message.body, request, error)) {
        answer(client, message, "message", error);
        return;
    }

    switch (request.op) {
    case kOpHello:
        if (peerLogAllows(client.uid()))
            logInfo("hello from pid %d", static_cast<int>(client.pid()));
        answer(client, message, "hello", {});
        return;
    case kOpRegister:
        // Checked only here: while the probe runs this client's later messages are held, so no
        // second register can take the id meanwhile.
        if (client.registrations.count(request.id) != 0) {
            answer(client, message, "register", "id already registered");
            return;
        }
        if (const char* limit = registerLimitReached(client)) {
            answer(client, message, "register", limit);
            return;
        }
        startRegister(client, std::move(request), message);
        return;
    case kOpUpdate: {
        const auto reg = client.registrations.find(request.id);
        if (reg == client.registrations.end()) {
            answer(client, message, "update", "unknown id");
            return;
        }
        Registration& r = *reg->second;
        // Stored first, because registerOn reads it when an interface appears or the connection is
        // rebuilt. An error on one interface is logged and the others still get the record.
        r.txt = request.txt;
        for (const auto& [index, handle] : r.refs) {
            const std::int32_t e = handle->updateTxt(r.txt);
            if (e != 0 && peerLogAllows(client.uid()))
                logError("DNSServiceUpdateRecord error %d if %u", static_cast<int>(e), index);
        }
        answer(client, message, "update", {});
        return;
    }
    case kOpUnregister:
        // An id that is not registered changes nothing and is still answered as accepted, so an
        // unregister can be repeated.
        removeRegistration(client, request.id);
        registrationCountChanged();
        answer(client, message, "unregister", {});
        return;
    }
}

void Service::startRegister(Client& client, ParsedRequest request, const ipc::Message& message)
{
    PendingRegister pending;
    pending.request = std::move(request);
    pending.message.id = message.id;
    pending.message.wantsReply = message.wantsReply;
    const auto port = static_cast<std::uint16_t>(pending.request.port);
    client.pending = std::move(pending);
    client.link->setReading(false);

    const ClientId id = client.id;
    std::weak_ptr<bool> weak = alive;
    // The handle lives in client.pending, which therefore has to be set by now. Resetting pending
    // stops the probe; disconnect and onClosed rely on that.
    client.pending->probe = ports.probe.connect(AF_INET, port, [this, weak, id](ProbeResult result) {
        if (weak.lock())
            probeDone(id, AF_INET, result);
    });
}

// Tries IPv4, then IPv6; the first address that connects is enough. A socket that could not be
// made counts as a failed try but is not logged as a connect error.
void Service::probeDone(ClientId id, int family, ProbeResult result)
{
    const auto it = clients.find(id);
    if (it == clients.end() || !it->second->pending)
        return;
    Client& client = *it->second;
    PendingRegister& pending = *client.pending;
    const unsigned port = static_cast<unsigned>(pending.request.port);

    if (result.error == 0 && !result.socketFailed) {
        finishRegister(client);
        return;
    }
    if (family == AF_INET) {
        if (!result.socketFailed && peerLogAllows(client.uid()))
            logInfo("port %u IPv4 loopback connect errno %d", port, result.error);
        std::weak_ptr<bool> weak = alive;
        pending.probe = ports.probe.connect(AF_INET6, static_cast<std::uint16_t>(port), [this, weak, id](ProbeResult r) {
            if (weak.lock())
                probeDone(id, AF_INET6, r);
        });
        return;
    }
    if (!result.socketFailed && peerLogAllows(client.uid()))
        logInfo("port %u IPv6 loopback connect errno %d", port, result.error);
    const ipc::Message message = pending.message;
    answer(client, message, "register", "port not listening");
    endPending(client);
}

void Service::finishRegister(Client& client)
{
    PendingRegister& pending = *client.pending;
    const ipc::Message message = pending.message;
    // A client that left while its port was checked gets nothing published;
    // its close is on its way.
    if (client.link->hungUp()) {
        // The map entry is left for onClosed, which cancel() brings about; until then the flag
        // keeps messages and replies out.
        client.cancelled = true;
        client.pending.reset();
        client.held.clear();
        client.link->cancel();
        return;
    }
    // Other clients went on while the probe ran.
    if (const char* limit = registerLimitReached(client)) {
        // Two clients of one user holding 31 of 32 registrations can both pass the first check;
        // the one whose probe ends second is refused here.
        answer(client, message, "register", limit);
        endPending(client);
        return;
    }

    auto reg = std::make_unique<Registration>();
    reg->owner = client.id;
    reg->id = pending.request.id;
    reg->name = pending.request.name;
    reg->port = static_cast<std::uint16_t>(pending.request.port);
    reg->txt = pending.request.txt;
    Registration& r = *reg;
    client.registrations.emplace(r.id, std::move(reg));
    // Counted before registrationCountChanged, which at a total of 0 would drop the watch and the
    // connection instead of starting the watch.
    ++totalRegs;

    // Without a watch nothing kept the interface set current, so it is read anew. The watch starts
    // before the listing, so a change between the two is still reported.
    const bool hadWatch = routeWatch != nullptr;
    registrationCountChanged();
    if (!hadWatch)
        advertised = advertisableInterfaces();
    // A failure in registerOn is logged and the register is accepted all the same, even on zero
    // interfaces: interfacesChanged adds interfaces as they appear.
    for (const std::uint32_t index : advertised)
        registerOn(r, index);
    if (peerLogAllows(client.uid()))
        logInfo("register id %lld %s port %u on %zu interfaces", static_cast<long long>(r.id), "<private>",
            static_cast<unsigned>(r.port), r.refs.size());
    answer(client, message, "register", {});
    endPending(client);
}

void Service::endPending(Client& client)
{
    // References into client.pending are dead from here on, so callers answer first.
    client.pending.reset();
    if (client.cancelled)
        return;
    if (client.held.empty()) {
        client.link->setReading(true);
        return;
    }
    // Later, so a long backlog never runs inside a probe's callback; the
    // socket stays paused until the held messages are done, to keep order.
    const ClientId id = client.id;
    std::weak_ptr<bool> weak = alive;
    ports.scheduler.post([this, weak, id] {
        if (weak.lock())
            drainHeld(id);
    });
}

// Works the queue until it is empty or a message starts another probe. With hello, register and
// unregister held, hello is answered, register starts its probe and the loop stops; endPending
// posts the next round, which takes the unregister.
void Service::drainHeld(ClientId id)
{
    for (;;) {
        const auto it = clients.find(id);
        if (it == clients.end())
            return;
        Client& client = *it->second;
        if (client.cancelled || client.pending)
            return;
        if (client.held.empty()) {
            client.link->setReading(true);
            return;
        }
        // Taken off the queue before handling, so a register that stops the loop is not met again
        // in the next round.
        const ipc::Message message = std::move(client.held.front());
        client.held.pop_front();
        handle(client, message);
    }
}

// An empty error means accepted, so a refusal has to bring a text. It is logged even when the
// sender wants no reply.
void Service::answer(Client& client, const ipc::Message& message, const char* what, const std::string& error)
{
    const bool ok = error.empty();
    if (!ok && peerLogAllows(client.uid()))
        logError("pid %d %s refused: %s", static_cast<int>(client.pid()), what, error.c_str());
    if (!message.wantsReply || client.cancelled)
        return;
    ipc::Message reply;
    reply.id = message.id;
    reply.isReply = true;
    reply.body = makeReply(ok, error);
    const int dropped = client.link->send(reply);
    if (dropped != 0 && peerLogAllows(client.uid()))
        logError("pid %d reply dropped: errno %d", static_cast<int>(client.pid()), dropped);
}

// Asks for one line and, when that is refused, arranges for the count to be told later. Callers
// test it last in their conditions, so the budget is asked only when there is a line to write.
bool Service::peerLogAllows(std::uint32_t uid)
{
    if (peerLog.allow(uid, ports.clock.nowNs()))
        return true;
    if (!suppressedLinePending) {
        suppressedLinePending = true;
        std::weak_ptr<bool> weak = alive;
        ports.scheduler.after(kSuppressedCountEvery, [this, weak] {
            if (!weak.lock())
                return;
            suppressedLinePending = false;
            writeSuppressedCount();
        });
    }
    return false;
}

void Service::writeSuppressedCount()
{
    if (const std::uint64_t n = peerLog.takeSuppressed(); n != 0)
        logInfo("%llu lines suppressed", static_cast<unsigned long long>(n));
}

// Includes cancelled clients whose close has not arrived yet, as they still hold a slot.
std::size_t Service::clientsOf(std::uint32_t uid) const
{
    std::size_t n = 0;
    for (const auto& [id, c] : clients)
        n += c->link->peer().uid == uid ? 1 : 0;
    return n;
}

std::size_t Service::registrationsOf(std::uint32_t uid) const
{
    std::size_t n = 0;
    for (const auto& [id, c] : clients)
        if (c->link->peer().uid == uid)
            n += c->registrations.size();
    return n;
}

// The refusal text of a register over a limit, or null.
const char* Service::registerLimitReached(const Client& client) const
{
    // With the default limits a client's 9th register, a non-root user's 33rd and the 65th overall
    // are refused, the last for root too. Running probes are not counted, which is why
    // finishRegister asks again.
    if (client.registrations.size() >= limits.maxRegistrationsPerClient)
        return "too many registrations for this client";
    const std::uint32_t uid = client.link->peer().uid;
    if (uid != 0 && registrationsOf(uid) >= limits.maxRegistrations / 2)
        return "too many registrations for this user";
    if (totalRegs >= limits.maxRegistrations)
        return "too many registrations";
    return nullptr;
}

// Only begins the end: the client and its registrations stay until cancel() leads to onClosed.
// Dropping pending stops a running probe.
void Service::disconnect(Client& client, const char* why)
{
    if (peerLogAllows(client.uid()))
        logError("peer pid %d %s, disconnecting", static_cast<int>(client.pid()), why);
    client.cancelled = true;
    client.pending.reset();
    client.held.clear();
    client.link->cancel();
}

void Service::onClosed(ClientId id)
{
    const auto it = clients.find(id);
    if (it == clients.end())
        return;
    if (peerLogAllows(it->second->uid()))
        logInfo("peer closed");
    // Out of the map first, so callbacks for this id find nothing, while the local pointer keeps
    // the client alive until its registrations are withdrawn.
    std::unique_ptr<Client> client = std::move(it->second);
    clients.erase(it);
    client->pending.reset();
    // Collected first, because removeRegistration erases from the map being walked.
    std::vector<std::int64_t> ids;
    for (const auto& [regId, reg] : client->registrations)
        ids.push_back(regId); // ascending
    for (const std::int64_t regId : ids)
        removeRegistration(*client, regId);
    // Once for the whole batch, and for a client without registrations too: at a total of 0 it
    // moves the idle deadline, so the wait counts from the last departure.
    registrationCountChanged();
}

} // namespace sonvale::discoveryd
