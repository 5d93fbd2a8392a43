/*
 * Keeps one stream registered with the service. A caller's thread connects and registers, then a
 * worker thread refreshes, watches and reconnects until a stop, a loss or a hang ends it. Both use
 * one client and the registration data under the client lock; the stop flag, reason and counters
 * have the state lock, and the remaining values read from outside are atomics. The service version
 * learnt on a connect decides whether a tunnel is asked for. Secrets pass straight from a
 * registration to the callbacks and are then wiped. An active registration is ended with stop()
 * before a new one starts.
 */
#include "plugin/net/ServicePath.h"

#include <algorithm>

namespace sonvale::netsvc::client {

// The client borrows the platform by raw pointer. This works because platform is declared before
// client: it is built first and destroyed last.
ServicePath::ServicePath(std::unique_ptr<Platform> servicePlatform, Timeouts timeouts, PathTiming pathTiming)
    : platform(std::move(servicePlatform)), client(platform.get(), timeouts), timing(pathTiming)
{
}

// Both threads capture this, so they have to be joined before the members they use are destroyed.
ServicePath::~ServicePath()
{
    stop();
    std::lock_guard lock(clientMutex);
    client.close();
}

// The callback is a plain member that the worker reads without a lock, so it must be in place
// before a worker starts.
void ServicePath::setTunnel(bool wanted, std::uint32_t minVersion, TunnelCallback callback)
{
    tunnelWanted.store(wanted);
    tunnelMinVersion.store(minVersion);
    onTunnel = std::move(callback);
}

std::string ServicePath::lastReason() const
{
    std::lock_guard lock(stateMutex);
    return reason;
}

// A null text clears the reason just as an empty one does. The state lock is taken here, so a
// caller must not already hold it; holding the client lock is fine.
void ServicePath::setReason(const char* text)
{
    std::lock_guard lock(stateMutex);
    reason = text != nullptr ? text : "";
}

bool ServicePath::tunnelStats(std::uint64_t (&out)[11]) const
{
    std::lock_guard lock(stateMutex);
    if (!statsPresent)
        return false;
    std::copy(std::begin(stats), std::end(stats), std::begin(out));
    return true;
}

// The version is 0 until a connect succeeds. With a minimum of 3 the answer is therefore no before
// the first connection, no against version 2 and yes against version 3.
bool ServicePath::tunnelForNow() const
{
    return tunnelWanted.load() && serviceVersionValue.load() >= tunnelMinVersion.load();
}

bool ServicePath::wantRemoteNow() { return tunnelForNow(); }

bool ServicePath::stopRequestedNow() const
{
    std::lock_guard lock(stateMutex);
    return stopRequested;
}

// A wait of 120 ms sleeps 50, 50 and 20 ms. The stop flag is read before the deadline, so even a
// wait of 0 reports a stop. The worker calls this without the client lock, which leaves the client
// free for other threads meanwhile.
bool ServicePath::waitStop(std::uint32_t ms)
{
    const std::uint64_t deadline = platform->nowMs() + ms;
    for (;;) {
        if (stopRequestedNow())
            return true;
        const std::uint64_t now = platform->nowMs();
        if (now >= deadline)
            return false;
        platform->sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(kSliceMs, deadline - now)));
    }
}

// The result is the reverse of waitStop(): true means the whole time passed, false that the caller
// cancelled. The stop flag is not looked at, and the retry loops call this with the client lock
// held, so cancel is what ends a long pause early.
bool ServicePath::pause(std::uint32_t ms, const Cancel& cancel)
{
    const std::uint64_t deadline = platform->nowMs() + ms;
    for (;;) {
        if (cancel && cancel())
            return false;
        const std::uint64_t now = platform->nowMs();
        if (now >= deadline)
            return true;
        platform->sleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(kSliceMs, deadline - now)));
    }
}

// Reads the client's last error codes, so the client lock must be held.
PathResult ServicePath::failure(Outcome outcome) const
{
    return {false, outcome, client.lastServiceError(), client.lastPlatformCode()};
}

namespace {

// Takes `thread` under `mutex` and joins it, unless it is the calling thread
// (which leaves it for its owner to join).
void joinUnlessSelf(std::mutex& mutex, std::thread& thread)
{
    // The handle is moved out under the mutex and joined after its release, so a long join does
    // not block others who need the mutex. A second caller finds an empty handle and returns
    // without waiting.
    std::thread taken;
    {
        std::lock_guard lock(mutex);
        if (thread.joinable() && thread.get_id() == std::this_thread::get_id())
            return;
        taken = std::move(thread);
    }
    if (taken.joinable())
        taken.join();
}

} // namespace

// This only waits. Whoever wants a running worker to end sets the stop flag first, and must not
// hold the client lock, which the worker needs to finish.
void ServicePath::joinWorker()
{
    joinUnlessSelf(threadMutex, workerThread);
}

void ServicePath::joinPrewarm()
{
    joinUnlessSelf(threadMutex, prewarmThread);
}

// A registration without a tunnel still calls onTunnel, with 0 and null, so values from an earlier
// registration do not stay in use. The Wi-Fi port and mdns fields are left alone because both
// callers read them afterwards.
void ServicePath::handOver(RegisterResult& result)
{
    if (onSecret)
        onSecret(result.secret);
    wipe(result.secret, sizeof result.secret);
    if (onTunnel) {
        if (result.tunnelPort != 0)
            onTunnel(result.tunnelPort, result.tunnelValue);
        else
            onTunnel(0, nullptr);
    }
    wipe(result.tunnelValue, sizeof result.tunnelValue);
    result.tunnelPort = 0;
}

void ServicePath::clearSecret()
{
    if (onSecret)
        onSecret(nullptr);
    if (onTunnel)
        onTunnel(0, nullptr);
}

// Makes a single connection attempt in the background; a failure leaves just its reason, and a
// later probe() or registerWifi() connects again. An unjoined handle blocks a new prewarm even
// when its thread has finished.
void ServicePath::prewarm()
{
    {
        std::lock_guard lock(threadMutex);
        if (prewarmThread.joinable() || state() != idle)
            return;
    }
    // joinWorker() locks threadMutex itself and the mutex is not recursive, so the scope above has
    // to end first.
    joinWorker();
    {
        std::lock_guard lock(stateMutex);
        stopRequested = false;
    }
    // Cleared before the thread starts; afterwards it could overwrite the true of a thread that
    // finished quickly.
    prewarmFinished.store(false);
    std::lock_guard lock(threadMutex);
    prewarmThread = std::thread([this] {
        {
            std::lock_guard clientLock(clientMutex);
            const Outcome outcome = client.connect([this] { return stopRequestedNow(); });
            if (outcome == Outcome::ok)
                serviceVersionValue.store(client.serviceVersion());
            else
                setReason(outcomeText(outcome));
        }
        prewarmFinished.store(true);
    });
}

// Waiting for the prewarm first lets its connection be reused instead of opening a second one.
PathResult ServicePath::probe(const Cancel& cancel)
{
    joinPrewarm();
    std::lock_guard lock(clientMutex);
    if (client.pipeAlive()) {
        serviceVersionValue.store(client.serviceVersion());
        return {true};
    }
    return connectWithRetryLocked(cancel);
}

PathResult ServicePath::connectWithRetry(const Cancel& cancel)
{
    std::lock_guard lock(clientMutex);
    return connectWithRetryLocked(cancel);
}

// With the default timing the four attempts are separated by 2, 4 and 8 seconds, 14 seconds of
// pauses in all. An outcome that is not transient ends the loop at once.
PathResult ServicePath::connectWithRetryLocked(const Cancel& cancel)
{
    Outcome outcome = Outcome::pipeNotReady;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (cancel && cancel())
            return failure(outcome);
        outcome = client.connect(cancel);
        if (outcome == Outcome::ok) {
            serviceVersionValue.store(client.serviceVersion());
            setReason("");
            return {true};
        }
        setReason(outcomeText(outcome));
        // There are three delays for four attempts, so the last attempt must leave here before it
        // indexes the array.
        if (attempt == 3 || !outcomeIsTransient(outcome))
            break;
        if (!pause(timing.retryDelayMs[attempt], cancel))
            return failure(outcome);
    }
    return failure(outcome);
}

// Port 0 marks a registration without a Wi-Fi side; registerWifi() refuses it unless a tunnel is
// wanted and the service version allows one.
PathResult ServicePath::registerRemoteOnly(const std::string& streamName, const Cancel& cancel)
{
    return registerWifi(streamName, 0, {}, cancel);
}

// Joins both threads before taking the client lock, since they take it too. The name, port and TXT
// entries are stored because the worker registers with them again after a reconnect. Connecting
// and registering share one budget of four attempts.
PathResult ServicePath::registerWifi(const std::string& streamName, std::uint16_t port, const TxtEntries& entries,
                                     const Cancel& cancel)
{
    joinPrewarm();
    joinWorker();
    {
        std::lock_guard lock(stateMutex);
        stopRequested = false;
    }
    std::unique_lock lock(clientMutex);
    name = streamName;
    loopbackPort = port;
    txt = entries;
    const bool tunnelOnly = port == 0;
    if (tunnelOnly && !tunnelWanted.load()) {
        // Nothing to ask the service for: it is not contacted.
        setReason("tunnel_unavailable");
        return {false, Outcome::requestRefused};
    }
    Outcome outcome = Outcome::pipeIo;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (cancel && cancel())
            return {false, outcome};
        const bool last = attempt == 3;
        if (!client.pipeAlive()) {
            outcome = client.connect(cancel);
            if (outcome != Outcome::ok) {
                setReason(outcomeText(outcome));
                if (last || !outcomeIsTransient(outcome))
                    return failure(outcome);
                if (!pause(timing.retryDelayMs[attempt], cancel))
                    return {false, outcome};
                continue;
            }
            serviceVersionValue.store(client.serviceVersion());
        }
        // Asked after the connect, because the version it depends on may only just have been
        // learnt.
        const bool tunnel = tunnelForNow();
        if (tunnelOnly && !tunnel) {
            setReason("tunnel_unavailable");
            return failure(Outcome::requestRefused);
        }
        RegisterResult result;
        outcome = client.registerStream(kRegistrationId, &name, loopbackPort, txt, 0, result, tunnel);
        if (outcome != Outcome::ok) {
            setReason(outcomeText(outcome));
            if (last || !outcomeIsTransient(outcome))
                return failure(outcome);
            if (!pause(timing.retryDelayMs[attempt], cancel))
                return {false, outcome};
            continue;
        }
        // The secrets reach their users before the state turns to registered, so whoever sees that
        // state can rely on the callbacks having run.
        handOver(result);
        setReason("");
        wifiPortValue.store(result.wifiPort);
        noMdnsValue.store(result.mdns == static_cast<std::uint8_t>(Mdns::none));
        stateValue.store(registered);
        lock.unlock();
        std::lock_guard threads(threadMutex);
        // Assigning to a joinable std::thread would terminate the process; the joinWorker() above
        // has emptied the handle.
        workerThread = std::thread([this] { workerLoop(); });
        return {true};
    }
    return failure(outcome);
}

// True means the entries were kept for this registration, not that the service has them. With the
// pipe down they go out with the next re-registration.
bool ServicePath::updateTxt(const TxtEntries& entries)
{
    if (state() == idle)
        return false;
    std::lock_guard lock(clientMutex);
    txt = entries;
    if (client.pipeAlive()) {
        std::uint8_t mdns = 0;
        if (client.updateStream(kRegistrationId, txt, mdns) == Outcome::ok)
            noMdnsValue.store(mdns == static_cast<std::uint8_t>(Mdns::none));
    }
    return true;
}

// Each pass runs one step and chooses the next. With the default timing a Wi-Fi registration has
// its TXT refreshed after 2 seconds, then the pipe is checked every second and a status call
// follows about 10 seconds after the start.
void ServicePath::workerLoop()
{
    enum class Step { refresh, watch, reconnect, hung, lost };
    std::uint64_t lastStatus = platform->nowMs();
    std::uint32_t reconnectPause = timing.reconnectInitialMs;
    bool wifi = false;
    {
        std::lock_guard lock(clientMutex);
        wifi = loopbackPort != 0;
    }
    Step step = wifi ? Step::refresh : Step::watch;
    // After a failed call, with the client lock held: a pipe still alive
    // means the service hangs, else it is reached again.
    const auto failed = [this](bool pipeStillAlive) {
        client.close();
        return pipeStillAlive ? Step::hung : Step::reconnect;
    };
    for (;;) {
        switch (step) {
        case Step::refresh: {
            if (waitStop(timing.firstRefreshMs))
                return;
            std::lock_guard lock(clientMutex);
            std::uint8_t mdns = 0;
            const Outcome outcome = client.updateStream(kRegistrationId, txt, mdns);
            if (outcome == Outcome::ok) {
                noMdnsValue.store(mdns == static_cast<std::uint8_t>(Mdns::none));
                step = Step::watch;
            } else {
                // Just a pipe failure on a pipe that is still alive counts as a hang; a refusal,
                // for one, leads to a reconnect.
                step = failed(outcome == Outcome::pipeIo && client.pipeAliveAtFailure());
            }
            break;
        }
        case Step::watch: {
            if (waitStop(timing.pollMs))
                return;
            std::lock_guard lock(clientMutex);
            if (!client.pipeAlive()) {
                client.close();
                step = Step::reconnect;
                break;
            }
            const std::uint64_t now = platform->nowMs();
            if (now - lastStatus < timing.statusIntervalMs)
                break;
            lastStatus = now;
            Reply reply;
            const Outcome outcome = client.status(reply, tunnelForNow());
            if (outcome == Outcome::ok) {
                if (reply.tunnelStatsPresent) {
                    std::lock_guard stateLock(stateMutex);
                    std::copy(std::begin(reply.tunnelStats), std::end(reply.tunnelStats), std::begin(stats));
                    statsPresent = true;
                }
            } else {
                step = failed(client.pipeAliveAtFailure());
            }
            break;
        }
        case Step::reconnect: {
            stateValue.store(reconnecting);
            clearSecret();
            const std::uint64_t started = platform->nowMs();
            for (;;) {
                // The lock is taken anew for each attempt and released before the pause, so
                // updateTxt() can store new entries between attempts.
                std::unique_lock lock(clientMutex);
                Outcome outcome = client.connect([this] { return stopRequestedNow(); });
                // Checked before the outcome: a pipe opened while a stop came in is left for
                // stop() to close.
                if (stopRequestedNow())
                    return;
                if (outcome == Outcome::ok) {
                    serviceVersionValue.store(client.serviceVersion());
                    RegisterResult result;
                    // Asks for the Wi-Fi port of the previous registration, where the first
                    // registration passed 0.
                    outcome = client.registerStream(kRegistrationId, &name, loopbackPort, txt, wifiPortValue.load(),
                                                    result, tunnelForNow());
                    if (outcome == Outcome::ok) {
                        handOver(result);
                        wifiPortValue.store(result.wifiPort);
                        noMdnsValue.store(result.mdns == static_cast<std::uint8_t>(Mdns::none));
                        stateValue.store(registered);
                        reregistrationCount.fetch_add(1);
                        setReason("");
                        lastStatus = platform->nowMs();
                        reconnectPause = timing.reconnectInitialMs;
                        step = wifi ? Step::refresh : Step::watch;
                        break;
                    }
                    client.close();
                }
                setReason(outcomeText(outcome));
                const ServiceQuery query = platform->queryService();
                if (query.state == ServiceQuery::notInstalled || query.state == ServiceQuery::disabled ||
                    platform->nowMs() - started >= timing.giveUpMs) {
                    client.close();
                    setReason("service_lost");
                    stateValue.store(lost);
                    return;
                }
                lock.unlock();
                if (waitStop(reconnectPause))
                    return;
                // With the defaults and instant failures, attempts fall at 0, 1, 3, 7 and 15
                // seconds. The one at 7 is still inside the 10-second limit, the one at 15 gives
                // up.
                reconnectPause = std::min(reconnectPause * 2, timing.reconnectMaxMs);
            }
            break;
        }
        // The pipe is already closed here. The state stays lost until stop() sets it back to idle.
        case Step::hung: {
            std::lock_guard lock(clientMutex);
            clearSecret();
            setReason("service_hung");
            stateValue.store(lost);
            return;
        }
        case Step::lost: return;
        }
    }
}

// The order matters: the flag ends the threads' waits, the joins come before the client lock those
// threads need, and the flag is cleared only after both joins so that neither thread can miss it.
void ServicePath::stop()
{
    {
        std::lock_guard lock(stateMutex);
        stopRequested = true;
    }
    joinPrewarm();
    joinWorker();
    {
        std::lock_guard lock(clientMutex);
        const bool active = state() != idle;
        if (active && client.pipeAlive())
            (void)client.unregisterStream(kRegistrationId);
        client.close();
        if (active)
            clearSecret();
        stateValue.store(idle);
        wifiPortValue.store(0);
        noMdnsValue.store(false);
    }
    std::lock_guard lock(stateMutex);
    stopRequested = false;
}

} // namespace sonvale::netsvc::client
