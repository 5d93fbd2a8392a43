// The socket transport keeps one connection to the daemon and a reader
// thread of its own (a SerialQueue with a read source on the connection), so
// replies arrive while the caller's thread waits, and a daemon that goes away
// between calls is noticed at once. A call and the reader meet in `Link`
// under its mutex: the call names the message id it waits for, and the
// reader hands over only the reply with that id.
#include "plugin/discovery/DaemonSocket.h"

#include "platform/IpcSocket.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace sonvale::discoveryd {

namespace {

using log::Dest;
using log::Level;

struct Link;
class Prewarm;

// The process-wide state. Never destroyed: the exit path, a transport the
// host never released and a parked stream's teardown may all use it after
// the module's static objects are gone.
struct Shared {
    std::mutex pathsMutex;
    std::string socketPathOverride;             // guarded by pathsMutex
    std::vector<std::string> unitPathsOverride; // guarded by pathsMutex

    // The links of live transports, for abandoning their calls. A link
    // leaves before its descriptor can be closed, so a descriptor shut down
    // from here is always still its own.
    std::mutex liveLinksMutex;
    std::set<std::shared_ptr<Link>> liveLinks; // guarded by liveLinksMutex

    std::mutex prewarmMutex;
    int prewarmCount = 0;                 // guarded by prewarmMutex
    std::unique_ptr<Prewarm> prewarmLink; // guarded by prewarmMutex
};

Shared& shared()
{
    static auto* state = new Shared();
    return *state;
}

std::atomic<int> openTransports{0};
std::atomic<int> madeTransports{0};

// Set once, at exit.
std::atomic<bool> abandoned{false};

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> unitPaths()
{
    auto& s = shared();
    std::lock_guard lock(s.pathsMutex);
    if (s.unitPathsOverride.empty())
        return {kDaemonUnitPath, kPackagedDaemonUnitPath};
    return s.unitPathsOverride;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The prewarm only wakes the daemon.
constexpr std::chrono::milliseconds kPrewarmConnectLimit{1000};

// Connects to the daemon within `limit` and makes sure it is root's. The
// descriptor is non-blocking and close-on-exec. ETIMEDOUT: a listener that
// does not accept (a full backlog); ECANCELED: `cancel` became true meanwhile.
Result<int> connectToDaemon(const std::string& path, std::chrono::milliseconds limit,
                            const std::atomic<bool>* cancel)
{
    struct stat folder{};
    if (::lstat(folderOf(path).c_str(), &folder) != 0)
        return Error{errno, "no socket folder"};
    if (!S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Error{EPERM, "socket folder is not root's"};
    auto fd = ipc::connectToPath(path, limit, cancel);
    if (!fd.ok())
        return fd.error();
    auto peer = ipc::peerCredentials(*fd);
    if (!peer.ok() || peer->uid != 0) {
        ::close(*fd);
        return Error{EPERM, "daemon is not root's"};
    }
    return *fd;
}

ipc::Value requestBody(const Request& request)
{
    ipc::Dictionary dict;
    dict.set("op", ipc::Value::string(request.op));
    if (request.op != "hello")
        dict.set("id", ipc::Value::int64(request.id));
    if (request.op == "register") {
        dict.set("name", ipc::Value::string(request.name));
        dict.set("port", ipc::Value::int64(request.port));
    }
    if (request.hasTxt) {
        ipc::Dictionary txt;
        for (const auto& [key, value] : request.txt)
            txt.set(key, ipc::Value::string(value));
        dict.set("txt", ipc::Value::dictionary(std::move(txt)));
    }
    return ipc::Value::dictionary(std::move(dict));
}

// What a waiting call and the reader share.
struct Link {
    std::mutex mutex;
    std::condition_variable cv;
    int fd = -1;                     // owned by `source` once connected
    std::uint64_t generation = 0;    // of the current connection
    std::shared_ptr<FdSource> source;
    std::uint64_t waitingId = 0;     // 0: no call waits
    std::optional<ipc::Message> reply;
    bool lost = false;               // the waiting call's connection ended
    bool closing = false;            // the transport is being destroyed
    // Calls given up (exit, or the owner went); set under `mutex`, and read
    // without it by a connect in progress.
    std::atomic<bool> givenUp{false};
    CallOwner owner;
};

// Ends the call waiting on `link`, if any, and every later one. Takes the
// link's lock: the caller holds liveLinksMutex at most.
void giveUp(Link& link)
{
    std::lock_guard lock(link.mutex);
    link.givenUp.store(true);
    // The reader sees the end of the connection and lets it go; a call
    // waiting on it wakes now.
    if (link.fd >= 0)
        ::shutdown(link.fd, SHUT_RDWR);
    link.cv.notify_all();
}

class SocketTransport final : public Transport {
public:
    SocketTransport(SerialQueue& owner, ConnectionEvent onEvent, std::string path, std::chrono::milliseconds timeout,
                    CallOwner callOwner)
        : owner(owner), onEvent(std::make_shared<ConnectionEvent>(std::move(onEvent))), path(std::move(path)),
          timeout(timeout), link(std::make_shared<Link>()), reader(std::make_unique<SerialQueue>("sonvale.dd.client"))
    {
        openTransports.fetch_add(1);
        madeTransports.fetch_add(1);
        link->owner = std::move(callOwner);
        auto& s = shared();
        std::lock_guard lock(s.liveLinksMutex);
        s.liveLinks.insert(link);
        // Under the same lock as the walks that give calls up: one that ran
        // before this link was listed is seen here.
        if (abandoned.load() || link->owner.callsAbandoned())
            link->givenUp.store(true);
    }

    ~SocketTransport() override
    {
        {
            auto& s = shared();
            std::lock_guard lock(s.liveLinksMutex);
            s.liveLinks.erase(link);
        }
        std::shared_ptr<FdSource> source;
        {
            std::lock_guard lock(link->mutex);
            link->closing = true;
            source = std::move(link->source);
        }
        if (source)
            source->cancel();
        reader.reset(); // joins: no event is posted after this
        if (!invalid)
            openTransports.fetch_sub(1);
    }

    Reply call(const Request& request) override
    {
        std::lock_guard serial(callMutex);
        const char* op = request.op.c_str();
        // One bound for the whole call: a daemon whose backlog is full
        // spends it in the connect, a silent one in the wait for the reply.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        if (link->givenUp.load())
            return givenUp(op);
        if (invalid) {
            logConnectionError(op);
            return {};
        }
        if (!connected()) {
            const Connect made = connect(timeout);
            if (made == Connect::timedOut)
                return timedOut(op);
            if (made == Connect::abandoned)
                return givenUp(op);
            if (made == Connect::failed) {
                logConnectionError(op);
                return {};
            }
        }

        ipc::Message message;
        message.id = ++nextId;
        message.wantsReply = true;
        message.body = requestBody(request);

        // Sent under the lock: the reader closes a connection only after
        // taking it out here, so the descriptor is still ours. The socket is
        // non-blocking; a send never waits.
        std::unique_lock lock(link->mutex);
        if (link->givenUp.load()) {
            lock.unlock();
            return givenUp(op);
        }
        link->waitingId = message.id;
        link->reply.reset();
        link->lost = false;
        const std::uint64_t generation = link->generation;
        const Status sent = link->fd >= 0 ? ipc::sendMessage(link->fd, message) : Status(Error{EPIPE, "closed"});
        if (!sent.ok()) {
            link->waitingId = 0;
            lock.unlock();
            connectionEnded(generation);
            logConnectionError(op);
            return {};
        }
        const bool answered = link->cv.wait_until(
            lock, deadline, [&] { return link->reply.has_value() || link->lost || link->givenUp.load(); });
        link->waitingId = 0;
        if (!link->reply && link->givenUp.load()) {
            lock.unlock();
            return givenUp(op);
        }
        if (!answered) {
            lock.unlock();
            return timedOut(op);
        }
        if (!link->reply) {
            lock.unlock();
            logConnectionError(op);
            return {};
        }
        const ipc::Message received = std::move(*link->reply);
        link->reply.reset();
        lock.unlock();

        Reply r;
        const ipc::Dictionary* dict = received.body.asDictionary();
        if (dict == nullptr)
            return r;
        r.received = true;
        r.ok = dict->getBool("ok").value_or(false);
        r.version = dict->getInt64("version").value_or(0);
        if (const std::string* e = dict->getString("error"))
            r.error = *e;
        return r;
    }

private:
    bool connected()
    {
        std::lock_guard lock(link->mutex);
        return link->fd >= 0;
    }

    Reply timedOut(const char* op) const
    {
        log::writef(Level::error, Dest::systemLog, "%s: no reply in %lld s", op,
                    static_cast<long long>(timeout.count() / 1000));
        Reply r;
        r.error = "timeout";
        return r;
    }

    static Reply givenUp(const char* op)
    {
        if (abandoned.load())
            log::writef(Level::info, Dest::systemLog, "%s: abandoned at exit", op);
        else
            log::writef(Level::info, Dest::systemLog, "%s: abandoned, its owner is gone", op);
        Reply r;
        r.error = "abandoned";
        return r;
    }

    static void logConnectionError(const char* op)
    {
        log::writef(Level::info, Dest::systemLog, "%s: connection error (daemon not installed or lookup denied)", op);
    }

    enum class Connect { made, timedOut, abandoned, failed };

    Connect connect(std::chrono::milliseconds limit)
    {
        auto fd = connectToDaemon(path, limit, &link->givenUp);
        if (!fd.ok() && fd.error().code == ECANCELED)
            return Connect::abandoned;
        if (!fd.ok() && fd.error().code == ETIMEDOUT) {
            // A daemon that does not accept is one that may come back, as
            // after a lost connection: the next call tries again.
            auto events = onEvent;
            owner.async([events] { (*events)(true); });
            return Connect::timedOut;
        }
        if (!fd.ok()) {
            // A missing daemon is common and the call logs it; one that is
            // not root's is worth an error line.
            if (fd.error().code == EPERM)
                log::writef(Level::error, Dest::systemLog, "daemon socket refused: %s", fd.error().text.c_str());
            becomeInvalid();
            return Connect::failed;
        }
        std::lock_guard lock(link->mutex);
        const std::uint64_t generation = ++link->generation;
        link->fd = *fd;
        std::weak_ptr<Link> weak = link;
        auto events = onEvent;
        SerialQueue* ownerQueue = &owner;
        const int socket = *fd;
        link->source = reader->readSource(socket, [weak, events, ownerQueue, socket, generation] {
            auto l = weak.lock();
            if (!l)
                return;
            ipc::Received r = ipc::receiveMessage(socket);
            switch (r.kind) {
            case ipc::Received::Kind::message: {
                std::lock_guard lock(l->mutex);
                if (r.message.isReply && l->waitingId != 0 && r.message.id == l->waitingId && !l->reply) {
                    l->reply = std::move(r.message);
                    l->cv.notify_all();
                }
                // Anything else (a reply to a call that gave up) is dropped.
                return;
            }
            case ipc::Received::Kind::wouldBlock:
            case ipc::Received::Kind::oversize:
            case ipc::Received::Kind::malformed: return;
            case ipc::Received::Kind::closed:
            case ipc::Received::Kind::failed: break;
            }
            if (endConnection(*l, generation))
                ownerQueue->async([events] { (*events)(true); });
        });
        return Connect::made;
    }

    // Marks connection `generation` as ended; true for the one caller that
    // did so first, which then reports "interrupted".
    static bool endConnection(Link& l, std::uint64_t generation)
    {
        std::shared_ptr<FdSource> source;
        {
            std::lock_guard lock(l.mutex);
            if (l.generation != generation || l.fd < 0)
                return false;
            l.fd = -1;
            source = std::move(l.source);
            if (l.waitingId != 0) {
                l.lost = true;
                l.cv.notify_all();
            }
            if (l.closing)
                return false;
        }
        if (source)
            source->cancel();
        // Given up, nothing is reported: no one registers again.
        return !abandoned.load() && !l.givenUp.load();
    }

    void connectionEnded(std::uint64_t generation)
    {
        if (endConnection(*link, generation)) {
            auto events = onEvent;
            owner.async([events] { (*events)(true); });
        }
    }

    void becomeInvalid()
    {
        invalid = true;
        openTransports.fetch_sub(1);
        auto events = onEvent;
        owner.async([events] { (*events)(false); });
    }

    SerialQueue& owner;
    std::shared_ptr<ConnectionEvent> onEvent; // shared with queued deliveries
    const std::string path;
    const std::chrono::milliseconds timeout;
    std::shared_ptr<Link> link;
    std::unique_ptr<SerialQueue> reader;
    std::mutex callMutex;                     // one call at a time
    std::uint64_t nextId = 0;                 // guarded by callMutex
    bool invalid = false;                     // guarded by callMutex (and the destructor)
};

// The prewarm connection: one hello, then held open (and watched) until the
// last reference goes.
class Prewarm {
public:
    explicit Prewarm(std::string path) : queue("sonvale.dd.warm")
    {
        queue.async([this, path = std::move(path)] { begin(path); });
    }

    ~Prewarm()
    {
        // A connect to a daemon that never accepts is given up, not waited for.
        cancelled.store(true);
        (void)queue.sync([this] {
            if (source)
                source->cancel();
        });
    }

private:
    void begin(const std::string& path)
    {
        const long long sentAt = nowMs();
        auto fd = connectToDaemon(path, kPrewarmConnectLimit, &cancelled);
        ipc::Message hello;
        hello.id = 1;
        hello.wantsReply = true;
        ipc::Dictionary body;
        body.set("op", ipc::Value::string("hello"));
        hello.body = ipc::Value::dictionary(std::move(body));
        if (!fd.ok() || !ipc::sendMessage(*fd, hello).ok()) {
            if (fd.ok())
                ::close(*fd);
            log::writef(Level::info, Dest::systemLog, "prewarm hello failed after %lld ms", nowMs() - sentAt);
            return;
        }
        const int socket = *fd;
        source = queue.readSource(socket, [this, socket, sentAt] {
            ipc::Received r = ipc::receiveMessage(socket);
            if (r.kind == ipc::Received::Kind::message) {
                if (!answered && r.message.isReply) {
                    answered = true;
                    log::writef(Level::info, Dest::systemLog, "prewarm hello %lld ms", nowMs() - sentAt);
                }
                return;
            }
            if (r.kind != ipc::Received::Kind::closed && r.kind != ipc::Received::Kind::failed)
                return;
            if (!answered)
                log::writef(Level::info, Dest::systemLog, "prewarm hello failed after %lld ms", nowMs() - sentAt);
            answered = true;
            source->cancel();
        });
    }

    std::atomic<bool> cancelled{false};
    SerialQueue queue;
    std::shared_ptr<FdSource> source; // queue only
    bool answered = false;            // queue only
};

} // namespace

CallOwner::CallOwner() : abandoned(std::make_shared<std::atomic<bool>>(false)) {}

void CallOwner::abandonCalls() const
{
    if (abandoned->exchange(true))
        return;
    auto& s = shared();
    std::lock_guard live(s.liveLinksMutex);
    for (const auto& link : s.liveLinks)
        if (link->owner.abandoned == abandoned)
            giveUp(*link);
}

bool CallOwner::callsAbandoned() const
{
    return abandoned->load();
}

void abandonCallsAtExit()
{
    if (abandoned.exchange(true))
        return;
    auto& s = shared();
    {
        std::lock_guard live(s.liveLinksMutex);
        for (const auto& link : s.liveLinks)
            giveUp(*link);
    }
    // The prewarm of an advertiser that is never released ends now, while
    // what its thread uses still exists; it is given up, not waited for.
    std::unique_ptr<Prewarm> ending;
    {
        std::lock_guard lock(s.prewarmMutex);
        ending = std::move(s.prewarmLink);
    }
}

bool callsAbandoned()
{
    return abandoned.load();
}

bool daemonDisabled()
{
    const char* value = std::getenv("SONVALE_DISCOVERYD");
    return value != nullptr && std::string(value) == "off";
}

bool daemonInstalled()
{
    if (daemonDisabled())
        return false;
    for (const auto& path : unitPaths()) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0 || errno != ENOENT)
            return true;
    }
    return false;
}

std::string daemonSocketPath()
{
    auto& s = shared();
    std::lock_guard lock(s.pathsMutex);
    return s.socketPathOverride.empty() ? kDaemonSocketPath : s.socketPathOverride;
}

void setDaemonPathsForTesting(std::string socketPath, std::string unit, std::string packagedUnit)
{
    auto& s = shared();
    std::lock_guard lock(s.pathsMutex);
    s.socketPathOverride = std::move(socketPath);
    s.unitPathsOverride.clear();
    if (!unit.empty())
        s.unitPathsOverride.push_back(std::move(unit));
    if (!s.unitPathsOverride.empty() && !packagedUnit.empty())
        s.unitPathsOverride.push_back(std::move(packagedUnit));
}

std::unique_ptr<Transport> makeSocketTransport(SerialQueue& queue, ConnectionEvent onEvent, std::string socketPath,
                                               std::chrono::milliseconds replyTimeout, CallOwner owner)
{
    try {
        return std::make_unique<SocketTransport>(queue, std::move(onEvent), std::move(socketPath), replyTimeout,
                                                 std::move(owner));
    } catch (const std::exception& e) {
        log::writef(Level::error, Dest::systemLog, "daemon transport not made: %s", e.what());
        return nullptr;
    }
}

std::unique_ptr<Transport> makeSocketTransportForTesting(SerialQueue& queue, std::string socketPath,
                                                         std::chrono::milliseconds replyTimeout)
{
    return makeSocketTransport(queue, [](bool) {}, std::move(socketPath), replyTimeout);
}

int openConnectionsForTesting()
{
    return openTransports.load();
}

int transportsMadeForTesting()
{
    return madeTransports.load();
}

void prewarmDiscoveryDaemon(bool add)
{
    auto& s = shared();
    std::unique_ptr<Prewarm> ending;
    {
        std::lock_guard lock(s.prewarmMutex);
        if (add) {
            if (s.prewarmCount++ == 0 && !abandoned.load() && !daemonDisabled() && daemonInstalled()) {
                try {
                    s.prewarmLink = std::make_unique<Prewarm>(daemonSocketPath());
                } catch (const std::exception& e) {
                    log::writef(Level::error, Dest::systemLog, "prewarm not started: %s", e.what());
                }
            }
        } else if (s.prewarmCount > 0 && --s.prewarmCount == 0) {
            ending = std::move(s.prewarmLink);
        }
    }
    // Closed outside the lock: ending joins the prewarm's thread.
}

} // namespace sonvale::discoveryd
