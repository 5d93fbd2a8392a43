#include "plugin/netsvc/NetSvcStatus.h"

#include <array>
#include <string_view>

namespace sonvale::netsvcstatus {
namespace {

// The service client's outcome texts, 1 to 11 (0 is "ok").
constexpr std::array<std::string_view, 11> kOutcomes {
    "service not installed",     "service disabled",         "service query failed",
    "service start not allowed", "service start failed",     "service pipe not ready",
    "pipe server not the service", "service pipe I/O failed", "service reply refused",
    "service protocol version mismatch", "service refused the request",
};

int outcomeIndex(const std::string& reason)
{
    for (std::size_t i = 0; i < kOutcomes.size(); ++i)
        if (reason == kOutcomes[i])
            return static_cast<int>(i) + 1;
    return 0;
}

} // namespace

bool isLostReason(const std::string& reason)
{
    return reason == "service_lost" || reason == "service_hung" || reason == "service_proof_failed";
}

Why classify(const Facts& f)
{
    if (f.pathActive)
        return Why::on;
    const int c = outcomeIndex(f.reason);
    if (f.stateKnown ? f.serviceState == 0 : c == 1)
        return f.pathExists ? Why::not_installed : Why::none;
    if (!f.pathExists)
        return f.stateKnown ? Why::off : Why::none;
    if ((f.stateKnown && f.serviceState == 1) || c == 2)
        return Why::off;
    if (f.reason.rfind("fw_skip_", 0) == 0)
        return Why::off;
    if (f.reason == "service_firewall_blocked" || f.reason == "service_unreachable")
        return Why::blocked_by_firewall;
    if (c == 4)
        return Why::not_allowed;
    if (c == 10)
        return Why::needs_update;
    if (c > 2 || isLostReason(f.reason) || (f.stateKnown && f.serviceState == 6))
        return Why::not_responding;
    return Why::ready;
}

} // namespace sonvale::netsvcstatus
