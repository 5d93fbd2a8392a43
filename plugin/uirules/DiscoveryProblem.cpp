#include "plugin/uirules/DiscoveryProblem.h"

#include "platform/DnsSd.h"

namespace sonvale::uirules {

DiscoveryProblem discoveryProblem(bool pending, std::int32_t error, bool onLinux)
{
    if (pending)
        return DiscoveryProblem::Pending;
    if (error == dnssd::kServiceNotRunning && onLinux)
        return DiscoveryProblem::DaemonNotRunning;
    if (error == dnssd::kServiceNotRunning || error == dnssd::kNoAuth)
        return DiscoveryProblem::ServiceBlocked;
    if (error == kDnsSdPolicyDenied)
        return DiscoveryProblem::LocalNetworkDenied;
    return error != dnssd::kNoError ? DiscoveryProblem::Failed : DiscoveryProblem::None;
}

} // namespace sonvale::uirules
