// The relay supervisor: while a Remote stream runs it waits for the relay
// socket to drop, then resumes the session on a new socket (the relay client
// falls back to a new session on the same socket when the relay refuses the
// resume), swaps it into the transport and keeps the share code. Fixed
// schedule with jitter, then slow retries without limit; only a conflict, or
// a stop during the slow retries, ends the stream.
// Thread: its own; never takes the control lock.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/net/SystemProxy.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/stream/StreamController.h"

#include <algorithm>
#include <chrono>
#include <random>

using sonvale::StreamMirror;
using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

// Jitter factor in [0.8, 1.2), seeded per reconnect cycle from the clock.
class Jitter {
public:
    // Maps the low 32 bits of the clock onto 0 to 2147483646. A multiplicative generator with
    // modulus 2^31 - 1 would stay at 0 forever, so a remainder of 0 becomes 1.
    Jitter()
    {
        const auto ns = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        auto seed = static_cast<std::uint32_t>(ns & 0xffffffffu) % 2147483647u;
        engine.seed(seed == 0 ? 1 : seed);
    }
    // Truncates to whole milliseconds: a base of 1000 gives 800 to 1199.
    int scale(int baseMs)
    {
        const double factor = 0.8 + 0.4 * std::generate_canonical<double, 53>(engine);
        return static_cast<int>(factor * baseMs);
    }

private:
    std::minstd_rand engine; // 48271, 2^31 - 1
};

} // namespace

// Ends and joins a previous loop before starting a new one, so two loops can't reconnect the same
// stream. Must not run on the supervisor thread, which would then join itself.
void StreamController::startRelaySupervisor()
{
    {
        std::lock_guard lock(supervisorMutex);
        supervisorRunning.store(false);
    }
    supervisorWake.notify_all();
    if (supervisorThread.joinable())
        supervisorThread.join();
    {
        // A drop signalled to the previous loop must not make the new one reconnect a healthy
        // socket.
        std::lock_guard lock(supervisorMutex);
        supervisorKick = false;
    }
    // Set before the thread exists, because the loop returns as soon as it finds this false.
    supervisorRunning.store(true);
    supervisorThread = std::thread([this] { relaySupervisorLoop(); });
}

// Wakes the loop from either of its waits and joins it. The caller must not hold pipelineMutex:
// the loop takes it during a reconnect, so the join would deadlock. On the supervisor thread
// itself the join is skipped, and the thread stays joinable for a later start or stop.
void StreamController::stopRelaySupervisor()
{
    {
        // The flag changes under the mutex so that the change can't fall between a waiter's
        // predicate check and its sleep, where the notify would be lost.
        std::lock_guard lock(supervisorMutex);
        supervisorRunning.store(false);
    }
    supervisorWake.notify_all();
    if (supervisorThread.joinable() && supervisorThread.get_id() != std::this_thread::get_id())
        supervisorThread.join();
}

// For stopPipeline(true), which runs on the supervisor thread: clears the flag without a notify or
// a join, since the only waiter is the caller.
void StreamController::markRelaySupervisorStopped()
{
    std::lock_guard lock(supervisorMutex);
    supervisorRunning.store(false);
}

// Leaves a sticky flag rather than just a notify, so a drop that arrives while the loop is busy
// reconnecting is handled on its next pass. Several drops before that pass count as one.
void StreamController::signalRelayDropped()
{
    {
        std::lock_guard lock(supervisorMutex);
        supervisorKick = true;
    }
    supervisorWake.notify_all();
}

// Waits out the delay and returns true, or returns false as soon as the supervisor is stopped. A
// drop signal also wakes the wait, but the predicate ignores it, so it doesn't shorten a retry
// delay.
bool StreamController::supervisorSleep(int ms)
{
    std::unique_lock lock(supervisorMutex);
    supervisorWake.wait_for(lock, std::chrono::milliseconds(std::max(ms, 0)),
                            [this] { return !supervisorRunning.load(); });
    return supervisorRunning.load();
}

// Each pass handles one drop: timed attempts from the schedule, then slow retries while the
// outcome stays 1. Outcomes are those of tryRelayReconnect: 0 reconnected, 1 try again, 2
// conflict, 3 stopped. A return after a cancelled sleep or outcome 3 sets no state or error,
// leaving both to whoever stopped the supervisor.
void StreamController::relaySupervisorLoop()
{
    for (;;) {
        {
            std::unique_lock lock(supervisorMutex);
            supervisorWake.wait(lock, [this] { return supervisorKick || !supervisorRunning.load(); });
            if (supervisorRunning.load())
                supervisorKick = false;
        }
        if (!supervisorRunning.load() || stopping.load() || !running.load())
            return;

        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] relay supervisor: connection lost, reconnecting");
        reconnectAttempts.store(0);
        setState(2);
        // Taken and cleared in one step, so a delay the relay asked for applies to this cycle
        // only.
        const int retryAfter = retryAfterMs.exchange(0);
        Jitter jitter;

        const auto& schedule = timing.reconnectScheduleMs;
        const int scheduled = static_cast<int>(schedule.size());
        // Starts at 1 so that an empty schedule goes straight to the slow retries.
        int outcome = 1;
        for (int i = 0; i < scheduled && outcome == 1; ++i) {
            int base = schedule[static_cast<std::size_t>(i)];
            // Only the first attempt honours the relay's delay, and only if it is at least the
            // scheduled one. With a base of 1000, a request for 5000 waits 4000 to 5999 ms after
            // jitter; one for 60000 is cut to 30000 and waits 24000 to 35999.
            if (i == 0 && retryAfter >= 1 && retryAfter >= base)
                base = std::min(retryAfter, 30000);
            if (!supervisorSleep(jitter.scale(base)))
                return;
            sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] relay supervisor: attempt %d/%d", i + 1,
                                 scheduled);
            {
                std::lock_guard lock(health->mutex);
                health->push("relay: reconnect attempt " + std::to_string(i + 1));
            }
            outcome = tryRelayReconnect();
            if (outcome == 1)
                reconnectAttempts.fetch_add(1);
        }
        bool gaveUp = false;
        while (outcome == 1) {
            if (stopping.load() || !running.load()) {
                gaveUp = true;
                break;
            }
            if (!supervisorSleep(jitter.scale(timing.slowRetryMs)))
                return;
            sonvale::log::write(Level::debug, Dest::systemLog, "[Sonvale] relay supervisor: slow retry");
            {
                std::lock_guard lock(health->mutex);
                health->push("relay: slow retry");
            }
            outcome = tryRelayReconnect();
            if (outcome == 1)
                reconnectAttempts.fetch_add(1);
        }
        if (outcome == 0) {
            reconnectAttempts.store(0);
            setState(3);
            sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] relay supervisor: reconnected");
            std::lock_guard lock(health->mutex);
            health->push("relay: reconnected");
            continue;
        }
        if (outcome == 3)
            return;
        (void)gaveUp; // outcome 2, or the stream stopped during the slow retries
        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] relay supervisor: giving up");
        health->noteError("gave up reconnecting");
        // Passing true makes the teardown mark this supervisor as stopped instead of trying to
        // stop it from outside. It leaves state and error alone, so both are set afterwards, the
        // error first so that it is in place when state 4 arrives.
        stopPipeline(true);
        if (outcome == 2) {
            setError(2, "Another transmitter took over this session");
        } else {
            captureRelayConnectFailed(true);
            setError(1, relayUnreachableDetail());
        }
        setState(4);
        return;
    }
}

// Makes one reconnect attempt, which may try up to three sockets when the route is switched, each
// with its own sessionWaitMs. Returns 0 when a new socket is in place, 1 to try again later, 2 on
// a conflict and 3 when the stream or supervisor stopped. A socket that isn't installed is retired
// before returning or trying the next.
int StreamController::tryRelayReconnect()
{
    std::shared_ptr<rtc::WebSocket> old;
    std::shared_ptr<void> transportCopy;
    std::string token;
    std::string endpoint;
    {
        // Copies what the attempt needs and releases the lock, so that a stop isn't blocked by the
        // network wait. The copied pointer keeps the transport alive even if stopPipeline resets
        // its own.
        std::lock_guard lock(pipelineMutex);
        old = std::move(relaySocket);
        relaySocket.reset();
        transportCopy = transport;
        token = sessionToken;
        endpoint = relayUrl;
    }
    // Detached first, so the transport no longer holds the socket that is about to be retired.
    if (transportCopy)
        relayTransportSetWs(transportCopy, nullptr);
    retireRelaySocket(old, ""); // the relay keeps the session for the resume

    int switches = 0;
    for (;;) {
        auto handshake = std::make_shared<RelayHandshake>();
        handshake->resume.store(true);
        handshake->token = token;
        handshake->resumeMessage = sonvale::relaysession::resumeSessionMsg(token, clientDescriptor()).value_or("");
        handshake->createMessage = currentCreateMessage();
        auto future = handshake->sessionIdPromise.get_future();

        std::shared_ptr<rtc::WebSocket> socket;
        // If makeRelaySocket throws, socket stays null, and the paths below hand that null to
        // retireRelaySocket.
        try {
            socket = makeRelaySocket(handshake, endpoint);
            socket->open(endpoint);
        } catch (const std::exception& e) {
            handshake->fail(e.what());
        }

        const std::int64_t deadline = StreamMirror::steadyNowMs() + timing.sessionWaitMs;
        bool ready = false;
        // Waits in slices of kRelayPollMs, so a stop is noticed within about one slice rather than
        // after the whole session wait.
        while (StreamMirror::steadyNowMs() < deadline && supervisorRunning.load()) {
            if (future.wait_for(std::chrono::milliseconds(kRelayPollMs)) == std::future_status::ready) {
                ready = true;
                break;
            }
        }
        // Picks up an answer that arrived between the last slice and the end of the loop.
        if (!ready)
            ready = future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;

        const auto cancelled = [this] { return !supervisorRunning.load(); };
        if (!ready) {
            retireRelaySocket(socket, "");
            if (!supervisorRunning.load())
                return 3;
            // Another route is worth trying only if this socket didn't open; once it has opened,
            // the route works and the retry is left to the loop's delays.
            if (switches < 2 && !handshake->opened.load() && switchRelayRoute(handshake->viaTunnel.load(), cancelled)) {
                ++switches;
                sonvale::log::write(Level::error, Dest::systemLog,
                                    "[Sonvale] netsvc: relay reconnect timed out before the relay answered, other route");
                continue;
            }
            return 1;
        }

        std::string id;
        try {
            id = future.get();
        } catch (const std::exception& e) {
            sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] relay reconnect error: %s",
                                 sonvale::relaymsg::forLog(e.what(), sonvale::relaymsg::kLogErrorBytes).c_str());
            retireRelaySocket(socket, "");
            if (switches < 2 && !handshake->opened.load() && supervisorRunning.load() &&
                switchRelayRoute(handshake->viaTunnel.load(), cancelled)) {
                ++switches;
                sonvale::log::write(Level::error, Dest::systemLog,
                                    "[Sonvale] netsvc: relay reconnect failed before the relay answered, other route");
                continue;
            }
            return 1;
        }

        // The marker arrives in place of a session id. It is checked before the id is used,
        // because a conflict ends the stream while an empty id only leads to a retry.
        if (id == kConflictMarker) {
            retireRelaySocket(socket, "");
            return 2;
        }
        if (id.empty()) {
            retireRelaySocket(socket, "");
            return 1;
        }
        noteRelayRoute(handshake->viaTunnel.load());
        std::string code;
        bool stillRunning = false;
        {
            // stopPipeline clears running before it takes this lock. If running is still true
            // here, the socket is installed in time for the teardown to collect it; if not, the
            // teardown may already be past that point, so the new session is retired here.
            std::lock_guard lock(pipelineMutex);
            stillRunning = running.load();
            if (stillRunning) {
                relaySocket = socket;
                currentSessionId = id;
                code = shareCode;
            }
        }
        if (!stillRunning) {
            retireRelaySocket(socket, id);
            return 3;
        }
        relaySessionStartMs.store(StreamMirror::steadyNowMs());
        if (transportCopy)
            relayTransportSetWs(transportCopy, socket);
        // Registers the same code again for the new connection. Failing to keep it is only logged;
        // the reconnect still counts as successful.
        if (!code.empty()) {
            const std::string kept = registerPairingCode(endpoint, code);
            sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] relay reconnect: pairing code %s",
                                 kept.empty() ? "not kept" : "kept");
        }
        // The socket may have closed before it was installed. The signal stays set, so the loop
        // starts another cycle right after reporting this one.
        if (!socket->isOpen())
            signalRelayDropped();
        return 0;
    }
}

// Chooses the opposite of the route just tried and returns whether it can be used. Leaving the
// tunnel succeeds without further checks; entering it needs permission, an allowed host, a running
// tunnel and an armed endpoint.
bool StreamController::switchRelayRoute(bool viaTunnel, const std::function<bool()>& cancelled)
{
    if (viaTunnel) {
        // The tunnel's endpoint of this generation rests; the next attempt goes direct.
        const auto current = relayRoute.registration.endpoint();
        std::lock_guard lock(relayRoute.mu);
        relayRoute.markFailedLocked(current ? current->generation : 0);
        relayRoute.armed = false;
        relayRoute.tunnelOk = false;
        return true;
    }
    // Copied out so that pipelineMutex isn't held while ensure runs, which is given cancelled
    // because it may take time.
    std::string endpoint;
    {
        std::lock_guard lock(pipelineMutex);
        endpoint = relayUrl;
    }
    if (!tunnelAllowed.load() || !sonvale::tunnel::allowedFor(sonvale::sysproxy::hostOfUrl(endpoint)) ||
        !sonvale::tunnel::shared().ensure(cancelled))
        return false;
    std::lock_guard lock(relayRoute.mu);
    if (!relayRoute.armedEndpointLocked())
        return false;
    relayRoute.armed = true;
    return true;
}

// Derives the reason from the last error in the health record at the time of the call, so that
// error must be recorded beforehand.
void StreamController::captureRelayConnectFailed(bool reconnect)
{
    const std::string reason = sonvale::relayhealth::connectFailReason(health->snapshot().lastError);
    events->capture("relay_connect_failed", sonvale::analytics::funnel::relayConnectFailedProps(reason, reconnect));
}
