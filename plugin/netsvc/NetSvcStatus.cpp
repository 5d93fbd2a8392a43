/*
 * Reduces the facts about the service to one class through a chain of tests in which the first
 * match wins, so the order of the tests is part of the rule.
 */
#include "plugin/netsvc/NetSvcStatus.h"

#include "plugin/netsvc/ServiceOutcome.h"

namespace sonvale::netsvcstatus {

using netsvc::client::Outcome;

bool isLostReason(const std::string& reason)
{
    return reason == "service_lost" || reason == "service_hung" || reason == "service_proof_failed";
}

Why classify(const Facts& f)
{
    if (f.pathActive)
        return Why::on;
    const Outcome c = netsvc::client::outcomeOfText(f.reason);
    const auto stateIs = [&f](ServiceState s) { return f.stateKnown && f.serviceState == s; };
    // A known state outranks the reason text, which may be older; the text decides only when no
    // state is available.
    if (f.stateKnown ? f.serviceState == ServiceState::notInstalled : c == Outcome::notInstalled)
        return f.pathExists ? Why::not_installed : Why::none;
    if (!f.pathExists)
        return f.stateKnown ? Why::off : Why::none;
    if (stateIs(ServiceState::disabled) || c == Outcome::disabled)
        return Why::off;
    if (f.reason.rfind("fw_skip_", 0) == 0)
        return Why::off;
    if (f.reason == "service_firewall_blocked" || f.reason == "service_unreachable")
        return Why::blocked_by_firewall;
    if (c == Outcome::startNotAllowed)
        return Why::not_allowed;
    if (c == Outcome::versionMismatch)
        return Why::needs_update;
    // Relies on the numeric order of Outcome: from queryFailed (3) up, whatever was not returned
    // above lands here. Unrecognised text maps to ok and can still end as ready.
    if (c > Outcome::disabled || isLostReason(f.reason) || stateIs(ServiceState::notResponding))
        return Why::not_responding;
    return Why::ready;
}

} // namespace sonvale::netsvcstatus
