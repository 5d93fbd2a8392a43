#include "discoveryd/SystemPorts.h"

#include "platform/DnsSd.h"
#include "platform/InterfaceList.h"
#include "platform/InterfaceWatch.h"
#include "platform/IpcSocket.h"
#include "platform/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sonvale::discoveryd {

std::uint64_t RawMonotonicClock::nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    return ns == 0 ? 1 : ns;
}

// ---- interfaces

namespace {

struct WatchHandle : Cancellable {
    std::unique_ptr<netif::InterfaceWatch> watch;
};

} // namespace

Result<std::vector<InterfaceAddress>> SystemInterfaces::list()
{
    auto interfaces = netif::listInterfaces();
    if (!interfaces.ok())
        return interfaces.error();
    std::vector<InterfaceAddress> out;
    for (const auto& i : *interfaces)
        for (const auto& a : i.addresses)
            out.push_back({i.name, i.index, a.family, i.flags});
    return out;
}

Result<std::unique_ptr<Cancellable>> SystemInterfaces::watch(std::function<void()> onChanged)
{
    auto w = netif::InterfaceWatch::start(queue, std::move(onChanged));
    if (!w.ok())
        return w.error();
    auto handle = std::make_unique<WatchHandle>();
    handle->watch = std::move(*w);
    return std::unique_ptr<Cancellable>(std::move(handle));
}

// ---- DNS-SD

namespace {

class AvahiRegistration : public DnsSdRegistration {
public:
    explicit AvahiRegistration(std::unique_ptr<dnssd::Registration> r) : registration(std::move(r)) {}
    std::int32_t updateTxt(const std::string& txt) override
    {
        return registration->updateTxt(std::vector<std::uint8_t>(txt.begin(), txt.end()));
    }

private:
    std::unique_ptr<dnssd::Registration> registration;
};

class AvahiConnection : public DnsSdConnection {
public:
    explicit AvahiConnection(std::unique_ptr<dnssd::Connection> c) : connection(std::move(c)) {}

    Result<std::unique_ptr<DnsSdRegistration>> registerService(std::uint32_t interfaceIndex, const std::string& name,
        std::uint16_t port, const std::string& txt, Callback callback) override
    {
        dnssd::ServiceSpec spec;
        spec.interfaceIndex = interfaceIndex;
        spec.name = name;
        spec.type = "_sonvale._tcp";
        spec.port = port;
        spec.txt.assign(txt.begin(), txt.end());
        auto r = connection->registerService(spec, std::move(callback));
        if (!r.ok())
            return r.error();
        return std::unique_ptr<DnsSdRegistration>(std::make_unique<AvahiRegistration>(std::move(*r)));
    }

private:
    std::unique_ptr<dnssd::Connection> connection;
};

} // namespace

Result<std::unique_ptr<DnsSdConnection>> AvahiDnsSd::createConnection()
{
    auto c = dnssd::Connection::create(queue);
    if (!c.ok())
        return c.error();
    return std::unique_ptr<DnsSdConnection>(std::make_unique<AvahiConnection>(std::move(*c)));
}

// ---- loopback probe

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
    if (a->source)
        a->source->cancel(); // its cancel handler closes the socket
    else if (a->fd >= 0)
        ::close(a->fd);
    a->fd = -1;
    if (a->timer != 0)
        queue.cancelTimer(a->timer);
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
        deliver({errno, true});
        return handle;
    }
    attempt->fd = fd;

    sockaddr_storage addr {};
    socklen_t len = 0;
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
            auto a = weak.lock();
            if (!a || a->finished)
                return;
            int error = 0;
            socklen_t n = sizeof error;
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

// ---- client connections

namespace {

class SocketClientLink : public ClientLink {
public:
    SocketClientLink(SerialQueue& queue, int fd, ipc::PeerCredentials peer)
        : queue(queue), fd(fd), credentials(std::move(peer)), state(std::make_shared<State>())
    {
    }

    ~SocketClientLink() override
    {
        state->silent = true;
        if (source)
            source->cancel();
        else
            ::close(fd);
    }

    const ipc::PeerCredentials& peer() const override { return credentials; }

    void start(Handlers handlers) override
    {
        state->handlers = std::move(handlers);
        std::weak_ptr<State> weak = state;
        const int socket = fd;
        source = queue.readSource(
            fd,
            [weak, socket] {
                auto s = weak.lock();
                if (!s || s->ended)
                    return;
                // One packet per call: the source is level-triggered, and a
                // paused link must not take the next one.
                ipc::Received r = ipc::receiveMessage(socket);
                switch (r.kind) {
                case ipc::Received::Kind::message:
                    s->handlers.message(std::move(r.message));
                    return;
                case ipc::Received::Kind::oversize:
                case ipc::Received::Kind::malformed:
                    s->handlers.message(std::move(r.error));
                    return;
                case ipc::Received::Kind::wouldBlock:
                    return;
                case ipc::Received::Kind::closed:
                case ipc::Received::Kind::failed:
                    s->ended = true;
                    if (auto src = s->source.lock())
                        src->cancel();
                    return;
                }
            },
            [weak] {
                auto s = weak.lock();
                if (s && !s->silent && s->handlers.closed)
                    s->handlers.closed();
            });
        state->source = source;
    }

    void setReading(bool reading) override
    {
        if (source && !source->isCancelled())
            source->setEvents(reading ? static_cast<std::uint32_t>(kFdReadable) : 0u);
    }

    void send(const ipc::Message& message) override
    {
        if (state->ended)
            return;
        const Status sent = ipc::sendMessage(fd, message);
        if (!sent.ok() && sent.error().code != EPIPE && sent.error().code != ECONNRESET)
            log::writef(log::Level::error, log::Dest::systemLog, "pid %d reply dropped: errno %d",
                static_cast<int>(credentials.pid), sent.error().code);
    }

    void cancel() override
    {
        state->ended = true;
        if (source)
            source->cancel();
        else if (!state->cancelledUnstarted) {
            // Never started: nothing will report the close, so do it here,
            // later, as the contract says.
            state->cancelledUnstarted = true;
            std::weak_ptr<State> weak = state;
            queue.async([weak] {
                auto s = weak.lock();
                if (s && !s->silent && s->handlers.closed)
                    s->handlers.closed();
            });
        }
    }

private:
    struct State {
        Handlers handlers;
        std::weak_ptr<FdSource> source;
        bool ended = false;
        bool silent = false; // the link was destroyed: report nothing
        bool cancelledUnstarted = false;
    };

    SerialQueue& queue;
    int fd;
    ipc::PeerCredentials credentials;
    std::shared_ptr<State> state;
    std::shared_ptr<FdSource> source;
};

} // namespace

std::unique_ptr<ClientLink> makeSocketClientLink(SerialQueue& queue, int fd, ipc::PeerCredentials peer)
{
    return std::make_unique<SocketClientLink>(queue, fd, std::move(peer));
}

} // namespace sonvale::discoveryd
