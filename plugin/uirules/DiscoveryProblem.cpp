/*
 * Classifies the advertising state and error code once, in discoveryProblem, then maps the result
 * to a status line notice or a report state. Pending wins over an error code. daemonInstalled runs
 * only for a blocked service off Linux, so no other path pays for the call.
 */
#include "plugin/uirules/DiscoveryProblem.h"

#include "platform/DnsSd.h"

namespace sonvale::uirules {

DiscoveryProblem discoveryProblem(bool pending, std::int32_t error, bool onLinux)
{
    if (pending)
        return DiscoveryProblem::Pending;
    // Has to come before the next test, which takes the same code without looking at the platform
    // and would report ServiceBlocked on Linux.
    if (error == dnssd::kServiceNotRunning && onLinux)
        return DiscoveryProblem::DaemonNotRunning;
    if (error == dnssd::kServiceNotRunning || error == dnssd::kNoAuth)
        return DiscoveryProblem::ServiceBlocked;
    if (error == kDnsSdPolicyDenied)
        return DiscoveryProblem::LocalNetworkDenied;
    return error != dnssd::kNoError ? DiscoveryProblem::Failed : DiscoveryProblem::None;
}

DiscoveryNotice discoveryNotice(bool pending, std::int32_t error, bool advertised, bool onLinux, bool (*daemonInstalled)())
{
    // Linux has its own words for avahi-daemon only; its other codes get the
    // general one.
    switch (discoveryProblem(pending, error, onLinux)) {
    case DiscoveryProblem::Pending:
        return DiscoveryNotice::Pending;
    case DiscoveryProblem::DaemonNotRunning:
        return DiscoveryNotice::DaemonNotRunning;
    case DiscoveryProblem::ServiceBlocked:
        if (!onLinux)
            return daemonInstalled() ? DiscoveryNotice::QrInstead : DiscoveryNotice::DawBlocks;
        // On Linux a NoAuth refusal leaves the switch and ends as QrInstead below, since its error
        // code is not kNoError.
        break;
    case DiscoveryProblem::LocalNetworkDenied:
        if (!onLinux)
            return DiscoveryNotice::LocalNetworkDenied;
        break;
    case DiscoveryProblem::None:
    case DiscoveryProblem::Failed:
        break;
    }
    // Having no error code is not enough: with kNoError but advertised false, the QR code is still
    // offered.
    return error == dnssd::kNoError && advertised ? DiscoveryNotice::None : DiscoveryNotice::QrInstead;
}

discovery::State discoveryReportState(bool pending, std::int32_t error, bool discoveryFailed, bool onLinux,
                                      bool (*daemonInstalled)())
{
    using discovery::State;
    switch (discoveryProblem(pending, error, onLinux)) {
    case DiscoveryProblem::Pending: return State::starting;
    case DiscoveryProblem::DaemonNotRunning: return State::daemonNotRunning;
    // The || stops at onLinux, so daemonInstalled is not called there.
    case DiscoveryProblem::ServiceBlocked: return onLinux || daemonInstalled() ? State::unavailable : State::blockedByHost;
    case DiscoveryProblem::LocalNetworkDenied: return State::localNetworkDenied;
    case DiscoveryProblem::Failed: return State::unavailable;
    case DiscoveryProblem::None: break;
    }
    return discoveryFailed ? State::unavailable : State::ok;
}

} // namespace sonvale::uirules
