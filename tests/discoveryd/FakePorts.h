#pragma once
// Fakes for the daemon's ports: a virtual-time queue and clock, an interface
// list the test edits, a DNS-SD service that records registrations, a
// loopback probe answered per port, and client links the test drives.
// Everything runs on the test's thread; time moves only when the test says.
#include "discoveryd/ServicePorts.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::discoveryd::fake {

class Queue : public Scheduler, public Clock {
public:
    void post(std::function<void()> block) override { posted.push_back(std::move(block)); }
    void after(std::chrono::milliseconds delay, std::function<void()> block) override
    {
        timers.emplace(std::make_pair(nowMs + delay.count(), seq++), std::move(block));
    }
    std::uint64_t nowNs() override { return static_cast<std::uint64_t>(nowMs) * 1000000u; }

    // Runs queued blocks and due timers until nothing is left to run now.
    void run()
    {
        for (;;) {
            if (!posted.empty()) {
                auto block = std::move(posted.front());
                posted.pop_front();
                block();
                continue;
            }
            if (!timers.empty() && timers.begin()->first.first <= nowMs) {
                auto block = std::move(timers.begin()->second);
                timers.erase(timers.begin());
                block();
                continue;
            }
            return;
        }
    }
    // Moves time on in steps of the next due timer, running what falls due.
    void advance(std::chrono::milliseconds by)
    {
        const std::int64_t end = nowMs + by.count();
        run();
        while (!timers.empty() && timers.begin()->first.first <= end) {
            nowMs = std::max(nowMs, timers.begin()->first.first);
            run();
        }
        nowMs = end;
        run();
    }
    std::size_t pendingTimers() const { return timers.size(); }
    std::int64_t nowMs = 1000; // a monotonic clock is never at 0

private:
    std::deque<std::function<void()>> posted;
    std::map<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> timers;
    std::uint64_t seq = 0;
};

class Interfaces : public InterfaceSource {
public:
    struct Watch : Cancellable {
        Interfaces* owner;
        explicit Watch(Interfaces* o) : owner(o) { ++owner->activeWatches; }
        ~Watch() override { --owner->activeWatches; owner->onChanged = nullptr; }
    };

    Result<std::vector<InterfaceAddress>> list() override
    {
        ++listCalls;
        if (listError)
            return Error{listError, "getifaddrs"};
        return addresses;
    }
    Result<std::unique_ptr<Cancellable>> watch(std::function<void()> changed) override
    {
        ++watchCalls;
        if (watchError)
            return Error{watchError, "netlink"};
        onChanged = std::move(changed);
        return std::unique_ptr<Cancellable>(std::make_unique<Watch>(this));
    }

    // An up, running, multicast interface with one IPv4 address.
    void add(const std::string& name, std::uint32_t index);
    void remove(std::uint32_t index)
    {
        std::erase_if(addresses, [&](const InterfaceAddress& a) { return a.index == index; });
    }
    // What the netlink watch reports after a change.
    void notify(Scheduler& queue)
    {
        if (onChanged)
            queue.post(onChanged);
    }

    std::vector<InterfaceAddress> addresses;
    int listError = 0;
    int watchError = 0;
    int activeWatches = 0;
    int watchCalls = 0;
    int listCalls = 0;
    std::function<void()> onChanged;
};

// One registration as the fake DNS-SD service holds it.
struct Published {
    std::uint32_t interfaceIndex;
    std::string name;
    std::uint16_t port;
    std::string txt;
    DnsSdConnection::Callback callback;
    int connection;     // which shared connection made it
    bool live = true;   // false once withdrawn or its connection ended
    int txtUpdates = 0;
};

class DnsSdService : public DnsSd {
public:
    class Handle : public DnsSdRegistration {
    public:
        Handle(DnsSdService* s, std::size_t i) : service(s), index(i) {}
        ~Handle() override { service->published[index].live = false; }
        std::int32_t updateTxt(const std::string& txt) override
        {
            auto& p = service->published[index];
            p.txt = txt;
            ++p.txtUpdates;
            return service->updateError;
        }

    private:
        DnsSdService* service;
        std::size_t index;
    };

    class Conn : public DnsSdConnection {
    public:
        Conn(DnsSdService* s, int n) : service(s), number(n)
        {
            ++service->liveConnections;
            // As avahi's client, which reports its first state either way.
            service->tell(number, service->available, service->available ? "" : "Daemon not running");
        }
        ~Conn() override
        {
            --service->liveConnections;
            service->availability.erase(number);
            for (auto& p : service->published)
                if (p.connection == number)
                    p.live = false;
        }
        Result<std::unique_ptr<DnsSdRegistration>> registerService(std::uint32_t interfaceIndex, const std::string& name,
            std::uint16_t port, const std::string& txt, Callback callback) override
        {
            if (service->registerError)
                return Error{service->registerError, "register"};
            service->published.push_back({interfaceIndex, name, port, txt, callback, number});
            const std::size_t i = service->published.size() - 1;
            // While avahi is away a registration is kept and reports nothing.
            if (service->queue && service->available)
                service->queue->post([callback, name] { callback(0, name); });
            return std::unique_ptr<DnsSdRegistration>(std::make_unique<Handle>(service, i));
        }
        void onAvailability(AvailabilityCallback callback) override
        {
            service->availability[number] = std::move(callback);
        }

    private:
        DnsSdService* service;
        int number;
    };

    Result<std::unique_ptr<DnsSdConnection>> createConnection() override
    {
        ++connectionsMade;
        if (createError)
            return Error{createError, "create"};
        return std::unique_ptr<DnsSdConnection>(std::make_unique<Conn>(this, connectionsMade));
    }

    // Live registrations on `index`.
    int liveOn(std::uint32_t index) const
    {
        int n = 0;
        for (const auto& p : published)
            n += (p.live && p.interfaceIndex == index) ? 1 : 0;
        return n;
    }
    int live() const
    {
        int n = 0;
        for (const auto& p : published)
            n += p.live ? 1 : 0;
        return n;
    }
    // Every live registration reports `error` (as when avahi goes away).
    void reportToAll(std::int32_t error)
    {
        for (const auto& p : published)
            if (p.live)
                queue->post([cb = p.callback, name = p.name, error] { cb(error, name); });
    }
    // avahi goes away as its client sees it: every live registration reports
    // -65563, then each connection hears why.
    void goAway(const std::string& reason)
    {
        available = false;
        reportToAll(-65563);
        for (const auto& [number, callback] : availability)
            tell(number, false, reason);
    }
    // avahi runs again: every live registration is published again.
    void comeBack()
    {
        available = true;
        for (const auto& p : published)
            if (p.live)
                queue->post([cb = p.callback, name = p.name] { cb(0, name); });
        for (const auto& [number, callback] : availability)
            tell(number, true, "");
    }
    // Queued, and dropped when the connection is gone by then.
    void tell(int number, bool up, std::string reason)
    {
        queue->post([this, number, up, reason = std::move(reason)] {
            const auto it = availability.find(number);
            if (it != availability.end() && it->second)
                it->second(up, reason);
        });
    }

    Scheduler* queue = nullptr;
    std::vector<Published> published;
    std::map<int, DnsSdConnection::AvailabilityCallback> availability; // per live connection
    bool available = true;
    int connectionsMade = 0;
    int liveConnections = 0;
    std::int32_t createError = 0;
    std::int32_t registerError = 0;
    std::int32_t updateError = 0;
};

// Answers each connect from a table: per (family, port) an errno, 0 for
// "connected", or nullopt to leave it running until the test finishes it.
class Probe : public LoopbackProbe {
public:
    struct Attempt {
        int family;
        std::uint16_t port;
        std::function<void(ProbeResult)> done;
        bool cancelled = false;
    };
    struct Handle : Cancellable {
        std::shared_ptr<Attempt> attempt;
        ~Handle() override { attempt->cancelled = true; }
    };

    std::unique_ptr<Cancellable> connect(int family, std::uint16_t port, std::function<void(ProbeResult)> done) override
    {
        auto attempt = std::make_shared<Attempt>(Attempt{family, port, std::move(done)});
        attempts.push_back(attempt);
        std::optional<int> outcome = defaultError;
        if (const auto it = table.find({family, port}); it != table.end())
            outcome = it->second;
        if (outcome)
            queue->post([attempt, e = *outcome] {
                if (!attempt->cancelled)
                    attempt->done({e, false});
            });
        auto handle = std::make_unique<Handle>();
        handle->attempt = attempt;
        return handle;
    }
    // Finishes the latest attempt on `port` that was left running.
    void finish(std::uint16_t port, int error)
    {
        for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
            auto a = *it;
            if (a->port != port)
                continue;
            queue->post([a, error] {
                if (!a->cancelled)
                    a->done({error, false});
            });
            return;
        }
    }

    Scheduler* queue = nullptr;
    std::optional<int> defaultError = 0;
    std::map<std::pair<int, std::uint16_t>, std::optional<int>> table;
    std::vector<std::shared_ptr<Attempt>> attempts;
};

// The test's side of one client connection.
struct Peer {
    ipc::PeerCredentials credentials;
    ClientLink::Handlers handlers;
    bool started = false;
    bool reading = true;
    bool cancelled = false;
    bool destroyed = false;
    bool closedDelivered = false;
    std::deque<ipc::Message> inbox; // sent while the daemon was not reading
    std::vector<ipc::Message> replies;
    Scheduler* queue = nullptr;
    std::uint64_t nextId = 1;
    int sendError = 0; // a reply the socket will not take (EAGAIN: a peer that does not read)

    // Sends one request; delivered now, or held in the socket while paused.
    void send(ipc::Value body, bool wantsReply = true, bool isReply = false)
    {
        ipc::Message m;
        m.id = nextId++;
        m.wantsReply = wantsReply;
        m.isReply = isReply;
        m.body = std::move(body);
        deliver(std::move(m));
    }
    void deliver(ipc::Message m)
    {
        if (destroyed || cancelled || !started)
            return;
        if (!reading) {
            inbox.push_back(std::move(m));
            return;
        }
        handlers.message(std::move(m));
    }
    // What the socket held while the daemon was not reading.
    void flush()
    {
        while (reading && !inbox.empty() && !destroyed && !cancelled) {
            auto m = std::move(inbox.front());
            inbox.pop_front();
            handlers.message(std::move(m));
        }
    }
    void sendMalformed()
    {
        if (started && !destroyed && !cancelled)
            handlers.message(Error{EBADMSG, "bad magic"});
    }
    // The peer hangs up.
    void close()
    {
        if (destroyed || closedDelivered)
            return;
        closedDelivered = true;
        queue->post([h = handlers.closed] { h(); });
    }
};

class Link : public ClientLink {
public:
    explicit Link(std::shared_ptr<Peer> p) : peerState(std::move(p)) {}
    ~Link() override { peerState->destroyed = true; }
    const ipc::PeerCredentials& peer() const override { return peerState->credentials; }
    void start(Handlers handlers) override
    {
        peerState->handlers = std::move(handlers);
        peerState->started = true;
    }
    void setReading(bool reading) override
    {
        peerState->reading = reading;
        if (reading && !peerState->inbox.empty())
            peerState->queue->post([p = peerState] { p->flush(); });
    }
    bool hungUp() override { return peerState->closedDelivered; }
    int send(const ipc::Message& message) override
    {
        if (peerState->sendError != 0)
            return peerState->sendError;
        peerState->replies.push_back(message);
        return 0;
    }
    void cancel() override
    {
        if (peerState->cancelled)
            return;
        peerState->cancelled = true;
        if (!peerState->closedDelivered) {
            peerState->closedDelivered = true;
            peerState->queue->post([h = peerState->handlers.closed] { h(); });
        }
    }

private:
    std::shared_ptr<Peer> peerState;
};

inline void Interfaces::add(const std::string& name, std::uint32_t index)
{
    InterfaceAddress a;
    a.name = name;
    a.index = index;
    a.family = 2; // AF_INET
    a.flags = 0x1 | 0x40 | 0x1000; // IFF_UP | IFF_RUNNING | IFF_MULTICAST
    addresses.push_back(a);
}

} // namespace sonvale::discoveryd::fake
