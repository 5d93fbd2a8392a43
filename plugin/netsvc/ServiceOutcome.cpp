/*
 * Turns outcomes into fixed texts and back, with outcomeText as the single table for both
 * directions, so a changed text changes what outcomeOfText recognises.
 */
#include "plugin/netsvc/ServiceOutcome.h"

namespace sonvale::netsvc::client {

const char* outcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::notInstalled: return "service not installed";
    case Outcome::disabled: return "service disabled";
    case Outcome::queryFailed: return "service query failed";
    case Outcome::startNotAllowed: return "service start not allowed";
    case Outcome::startFailed: return "service start failed";
    case Outcome::pipeNotReady: return "service pipe not ready";
    case Outcome::notTheService: return "pipe server not the service";
    case Outcome::pipeIo: return "service pipe I/O failed";
    case Outcome::replyRefused: return "service reply refused";
    case Outcome::versionMismatch: return "service protocol version mismatch";
    case Outcome::requestRefused: return "service refused the request";
    }
    return "unknown";
}

// Outcomes not listed here, including values outside the enumeration, count as lasting.
bool outcomeIsTransient(Outcome outcome)
{
    return outcome == Outcome::queryFailed || outcome == Outcome::startFailed || outcome == Outcome::pipeNotReady ||
           outcome == Outcome::pipeIo;
}

Outcome outcomeOfText(std::string_view text)
{
    // Needs the values to be contiguous with requestRefused last; an outcome added after it would
    // not be found until this bound moves. The search skips ok because that is already the
    // fallback result.
    for (auto o = Outcome::notInstalled; o <= Outcome::requestRefused;
         o = static_cast<Outcome>(static_cast<std::uint8_t>(o) + 1))
        if (text == outcomeText(o))
            return o;
    return Outcome::ok;
}

} // namespace sonvale::netsvc::client
