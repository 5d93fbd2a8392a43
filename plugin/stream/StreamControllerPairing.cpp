// Share codes: registration of a six-digit code for the relay session, its
// re-use after a recent stop, and the heartbeat that renews it.
//
// Registrations run on the start thread, the heartbeat or the supervisor and
// are serialised by registrationMutex: each owns pendingCodeWait for its whole
// run, so the relay's answer always reaches the registration that asked.
// The code is the listener's key to the stream: it goes to the relay only,
// never into usage events.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/stream/StreamController.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

using sonvale::StreamMirror;
using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

void logLine(const char* line)
{
    sonvale::log::write(Level::debug, Dest::systemLog, line);
}

} // namespace

// The first caller wins: exchange flips done once, and a later answer returns before set_value,
// which would throw on a promise that already holds a value.
void StreamController::CodeWait::finish(bool ok)
{
    if (done.exchange(true))
        return;
    result.set_value(ok);
}

// Masks the random number to 20 bits (0 to 1048575) and redraws anything above 999999, so the
// six-digit codes stay equally likely, which a modulo would not give. Leading zeros are kept: 42
// becomes "000042".
std::string StreamController::drawShareCode()
{
    std::random_device device;
    std::uint32_t n = 0;
    do {
        n = static_cast<std::uint32_t>(device()) & 0xFFFFFu;
    } while (n > 999999u);
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n));
    return text;
}

// Picks the code a start should try first, or an empty string for a fresh draw. The remembered
// code counts only for the same relay URL and within codeReuseMs of the stop: if that were 60000
// and the stop at 5000, a start at 65000 still gets it and one at 65001 does not.
std::string StreamController::preferredCodeFor(const std::string& endpoint)
{
    std::lock_guard lock(pipelineMutex);
    std::string preferred;
    if (!testShareCode.empty())
        preferred = testShareCode;
    else if (rememberedStopMs >= 0 && !rememberedCode.empty() && rememberedRelayUrl == endpoint &&
             nowMs() - rememberedStopMs <= timing.codeReuseMs)
        preferred = rememberedCode;
    // The memory is used up by this call whatever was chosen, so a second start without another
    // stop in between draws a new code.
    rememberedCode.clear();
    rememberedRelayUrl.clear();
    rememberedStopMs = -1;
    return preferred;
}

// Makes up to three attempts and returns the code in force, or an empty string when there is no
// session, on cancellation or after three refusals. Only an explicit refusal moves on to the next
// attempt; silence from the relay ends the loop with the code kept. The caller must not hold
// pipelineMutex or heartbeatMutex, since both are taken here.
std::string StreamController::registerPairingCode(const std::string& endpoint, const std::string& preferred)
{
    std::lock_guard registration(registrationMutex);
    const auto cancelled = [this] { return abortStart.load() || stopping.load(); };

    for (int attempt = 0; attempt < 3; ++attempt) {
        const bool reused = attempt == 0 && !preferred.empty();
        const std::string code = reused ? preferred : drawShareCode();
        // Each attempt needs its own wait because a promise can be answered once. It is shared so
        // that onPairingReply can still finish a copy it took just before this attempt gave up.
        auto wait = std::make_shared<CodeWait>();
        wait->code = code;
        auto future = wait->result.get_future();

        std::shared_ptr<rtc::WebSocket> socket;
        std::string sessionId;
        {
            // Checking the session, copying socket and id, and publishing the code happen under
            // one lock, so the three belong together. The wait is in place before anything is
            // sent; otherwise a quick answer would find nobody waiting.
            std::lock_guard lock(pipelineMutex);
            if (!relaySessionOpen || !relaySocket || currentSessionId.empty()) {
                logLine("[Sonvale] pairing: not connected to the relay, no code");
                shareCode.clear();
                codeConfirmation.store(0);
                return {};
            }
            socket = relaySocket;
            sessionId = currentSessionId;
            shareCode = code;
            pendingCodeWait = wait;
        }

        const auto sendRegister = [&] {
            logLine("[Sonvale] relay: register_code sent");
            // A failed send is logged and then looks like a missing answer, so it leads to the one
            // re-send below instead of ending the registration.
            try {
                const auto text = sonvale::relaysession::registerCodeMsg(code, sessionId, endpoint);
                if (!text)
                    throw std::runtime_error("register_code could not be serialised");
                socket->send(*text);
            } catch (const std::exception& e) {
                sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] relay register_code error: %s",
                                     sonvale::relaymsg::forLog(e.what(), sonvale::relaymsg::kLogErrorBytes).c_str());
            }
        };
        // The answer, or nothing when the wait ran out or was cancelled.
        const auto awaitAnswer = [&]() -> std::optional<bool> {
            const std::int64_t deadline = StreamMirror::steadyNowMs() + timing.codeWaitMs;
            while (!cancelled()) {
                const std::int64_t left = deadline - StreamMirror::steadyNowMs();
                if (left <= 0)
                    break;
                // Sleeps in slices of at most kRelayPollMs so that a cancelled start or a stop is
                // noticed without sitting out the whole codeWaitMs.
                if (future.wait_for(std::chrono::milliseconds(std::min<std::int64_t>(left, kRelayPollMs))) ==
                    std::future_status::ready)
                    return future.get();
            }
            // Picks up an answer that arrived between the last slice and the deadline or
            // cancellation. get() empties the future, which is fine because awaitAnswer runs again
            // only if it returned nothing.
            if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                return future.get();
            return std::nullopt;
        };

        sendRegister();
        std::optional<bool> answer = awaitAnswer();
        if (!answer && !cancelled()) {
            logLine("[Sonvale] pairing: no code_registered yet, re-sending once");
            {
                std::unique_lock lock(heartbeatMutex);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.codeResendMs);
                // The pause borrows the heartbeat's condition variable, so a notify from
                // stopPairingHeartbeat can end it early once cancelled() holds. Wake-ups for other
                // reasons go back to sleep until the deadline.
                heartbeatWake.wait_until(lock, until, cancelled);
            }
            if (!cancelled()) {
                sendRegister();
                answer = awaitAnswer();
            }
        }
        const bool answered = answer.has_value();
        // No answer counts as accepted here; codeConfirmation then records 2 instead of 1, so the
        // difference stays visible.
        const bool accepted = answered ? *answer : true;

        {
            std::lock_guard lock(pipelineMutex);
            // Both checks compare before clearing, so a wait or a code that was replaced in the
            // meantime is left alone.
            if (pendingCodeWait == wait)
                pendingCodeWait.reset();
            if (!accepted && shareCode == code)
                shareCode.clear();
        }
        if (cancelled())
            return {};
        if (accepted) {
            codeConfirmation.store(answered ? 1 : 2);
            if (!answered)
                logLine("[Sonvale] pairing: relay never confirmed the code; kept, shown as not confirmed");
            startPairingHeartbeat();
            // A re-used code, including one the heartbeat renews, is not a newly generated link
            // and is not counted as one.
            if (!reused)
                events->capture("share_link_generated", {{"mode", "remote"}});
            return code;
        }
        logLine("[Sonvale] pairing: relay rejected the code, trying another");
    }
    codeConfirmation.store(0);
    return {};
}

// Hands the relay's answer from the socket callback to the registration waiting on the future. A
// refusal carries no code and fails whatever is waiting. A confirmation naming another code is
// dropped: with "204881" waiting, a late one for "113340" changes nothing.
void StreamController::onPairingReply(bool ok, const std::string& code)
{
    std::shared_ptr<CodeWait> wait;
    {
        std::lock_guard lock(pipelineMutex);
        wait = pendingCodeWait;
    }
    if (!wait)
        return;
    if (!ok)
        wait->finish(false);
    else if (code.empty() || code == wait->code)
        wait->finish(true);
}

// Does nothing if the loop is already running, which is the usual case when the heartbeat itself
// calls in through registerPairingCode.
void StreamController::startPairingHeartbeat()
{
    std::thread finished;
    {
        std::lock_guard lock(heartbeatMutex);
        if (heartbeatRunning.exchange(true))
            return;
        if (heartbeatThread.joinable()) {
            if (heartbeatThread.get_id() == std::this_thread::get_id())
                heartbeatThread.detach();
            else
                finished = std::move(heartbeatThread); // it saw the flag clear and ends
        }
        heartbeatThread = std::thread([this] { pairingHeartbeatLoop(); });
    }
    // Joined after heartbeatMutex is released, because the ending loop may still need that mutex
    // to leave its wait.
    if (finished.joinable())
        finished.join();
}

// Also joins a thread left behind by a start that raced a stop.
void StreamController::stopPairingHeartbeat()
{
    std::thread finished;
    {
        std::lock_guard lock(heartbeatMutex);
        // The flag changes under the mutex the loop waits with, so the loop cannot test it, miss
        // the notify and then sleep a full interval.
        heartbeatRunning.store(false);
        heartbeatWake.notify_all();
        if (heartbeatThread.joinable() && heartbeatThread.get_id() != std::this_thread::get_id())
            finished = std::move(heartbeatThread);
    }
    if (finished.joinable())
        finished.join();
}

// Wakes every heartbeatIntervalMs, or earlier on a stop or a re-register request. With a code in
// place it registers that same code again; without one it draws a new code only if a request asked
// for it.
void StreamController::pairingHeartbeatLoop()
{
    while (heartbeatRunning.load()) {
        {
            std::unique_lock lock(heartbeatMutex);
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timing.heartbeatIntervalMs);
            heartbeatWake.wait_until(lock, until,
                                     [this] { return !heartbeatRunning.load() || reregisterRequested.load(); });
        }
        if (!heartbeatRunning.load())
            return;
        const bool requested = reregisterRequested.exchange(false);
        std::string code, sessionId, endpoint;
        std::shared_ptr<rtc::WebSocket> socket;
        {
            // Takes a consistent copy and lets go of the lock, since registerPairingCode locks
            // pipelineMutex itself.
            std::lock_guard lock(pipelineMutex);
            code = shareCode;
            sessionId = currentSessionId;
            endpoint = relayUrl;
            socket = relaySocket;
        }
        if (!socket || sessionId.empty())
            continue;
        if (!code.empty()) {
            const std::string result = registerPairingCode(endpoint, code);
            logLine(result == code ? "[Sonvale] pairing heartbeat: re-registered code"
                    : result.empty() ? "[Sonvale] pairing heartbeat: no code registered (relay gone or refusing)"
                                     : "[Sonvale] pairing heartbeat: code refused, swapped to a new one");
        } else if (requested) {
            const std::string result = registerPairingCode(endpoint, "");
            sonvale::log::writef(Level::debug, Dest::systemLog, "[Sonvale] pairing: re-register on request: %s",
                                 result.empty() ? "no code" : "new code");
        }
    }
}

void StreamController::requestCodeReregister()
{
    {
        std::lock_guard lock(pipelineMutex);
        if (!relaySessionOpen || !relaySocket || currentSessionId.empty() || !running.load())
            return;
    }
    logLine("[Sonvale] pairing: Check connection asked for a re-register");
    // The flag is set before the thread is started, so a new loop finds it on its first test and
    // does not wait an interval. Taking heartbeatMutex for the notify covers a running loop: it
    // either sees the flag or is already waiting and gets woken.
    reregisterRequested.store(true);
    startPairingHeartbeat();
    std::lock_guard lock(heartbeatMutex);
    heartbeatWake.notify_all();
}

void StreamController::unregisterPairingCode()
{
    // Comes before the lock because stopping may join the heartbeat, which takes pipelineMutex
    // itself; joining with it held would deadlock.
    stopPairingHeartbeat();
    std::lock_guard lock(pipelineMutex);
    shareCode.clear();
    pendingCodeWait.reset();
    codeConfirmation.store(0);
    relaySessionStartMs.store(-1);
}

std::string StreamController::activePairingCode() const
{
    std::lock_guard lock(pipelineMutex);
    return shareCode;
}

// Returns 0 without a code, 1 when the relay confirmed it and 2 when it is unconfirmed. A code is
// published before its answer arrives, so a stored 0 beside a code is reported as 2.
int StreamController::pairingCodeConfirmed() const
{
    std::lock_guard lock(pipelineMutex);
    if (shareCode.empty())
        return 0;
    const int c = codeConfirmation.load();
    return c == 0 ? 2 : c;
}

std::string StreamController::relaySessionId() const
{
    std::lock_guard lock(pipelineMutex);
    return currentSessionId;
}

// A negative start time means no session and gives -1, which callers must tell apart from an age
// of 0.
std::int64_t StreamController::msSinceRelaySession() const
{
    const std::int64_t start = relaySessionStartMs.load();
    return start < 0 ? -1 : StreamMirror::steadyNowMs() - start;
}

// An injected clock, where set, replaces the steady clock for code re-use and report ages; the
// registration deadlines do not go through it.
std::int64_t StreamController::nowMs() const
{
    return clock ? clock() : StreamMirror::steadyNowMs();
}

std::int64_t StreamController::lanReportAgeMs() const
{
    const std::int64_t last = lastLanReportMs.load();
    // The clamp keeps -1 reserved for "no report": with a last report at 5000 and a clock reading
    // 4000 the age is 0, not -1000.
    return last < 0 ? -1 : std::max<std::int64_t>(0, nowMs() - last);
}
