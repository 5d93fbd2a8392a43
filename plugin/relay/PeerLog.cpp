/*
 * Writes relay-caused log lines through a limiter with one slot per PeerLine value. write asks for
 * a verdict first, then reports how many lines of that kind were held back, then logs the line
 * itself.
 */
#include "plugin/relay/PeerLog.h"

#include <chrono>

namespace sonvale::relaymsg {

namespace {

// A steady clock, so setting the system time cannot disturb the limiter's timing.
std::uint64_t nowNs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

const char* peerLineName(PeerLine kind)
{
    switch (kind) {
    case PeerLine::unknownType: return "unknown message";
    case PeerLine::lateError: return "relay error";
    case PeerLine::serverRestarting: return "server_restarting";
    case PeerLine::listenerRefused: return "listener_refused";
    case PeerLine::talkbackRequest: return "talkback_request_in";
    case PeerLine::talkbackEnded: return "talkback_ended";
    case PeerLine::lanUnreachable: return "lan_unreachable";
    case PeerLine::lanRetry: return "lan_retry";
    case PeerLine::unreadable: return "unreadable message";
    case PeerLine::count: break;
    }
    return "other";
}

// `count` sizes the limiter and the other values index it, so a new kind must be added before
// `count`.
PeerLog::PeerLog() : limit(static_cast<std::size_t>(PeerLine::count)) {}

void PeerLog::write(PeerLine kind, log::Level level, std::string_view line)
{
    const auto verdict = limit.allow(static_cast<std::size_t>(kind), nowNs());
    if (!verdict.write)
        return;
    // Written without asking the limiter again, so the notice uses up no allowance.
    if (verdict.suppressedBefore > 0)
        log::writef(level, log::Dest::systemLog, "[Sonvale] relay: %llu %s lines suppressed",
            static_cast<unsigned long long>(verdict.suppressedBefore), peerLineName(kind));
    log::write(level, log::Dest::systemLog, line);
}

} // namespace sonvale::relaymsg
