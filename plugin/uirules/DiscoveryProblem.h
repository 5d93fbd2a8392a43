#pragma once
// What the stream's advertising error means, read the same way by the status
// line's discovery notice and by the Check connection popup. The codes are
// DNS-SD's (on Linux, avahi's errors mapped to them).
// Thread: any.
#include "plugin/checkconn/DiscoveryState.h"

#include <cstdint>

namespace sonvale::uirules {

// The system's local network privacy refused the service.
inline constexpr std::int32_t kDnsSdPolicyDenied = -65570;

enum class DiscoveryProblem {
    None,               // no error; whether it published is the caller's flag
    Pending,            // still being published
    DaemonNotRunning,   // Linux: avahi-daemon is not running
    ServiceBlocked,     // elsewhere the service is not running; anywhere the firewall refused (NoAuth)
    LocalNetworkDenied, // kDnsSdPolicyDenied
    Failed,             // any other error
};

[[nodiscard]] DiscoveryProblem discoveryProblem(bool pending, std::int32_t error, bool onLinux);

// What the status line says about a live Wi-Fi stream's discovery.
enum class DiscoveryNotice {
    None,               // published: nothing to say
    Pending,            // still being made visible
    DaemonNotRunning,   // Linux: avahi-daemon is not running
    QrInstead,          // the app can't find the stream: show the QR code
    DawBlocks,          // elsewhere: the service refused and the discovery daemon is not installed
    LocalNetworkDenied, // elsewhere: the system's local network privacy
};

// advertised: the advertiser reports no failure. daemonInstalled is asked
// only when the answer depends on it (it looks at the disk).
[[nodiscard]] DiscoveryNotice discoveryNotice(bool pending, std::int32_t error, bool advertised, bool onLinux,
                                              bool (*daemonInstalled)());

// The copied report's discovery fact for a live Wi-Fi stream (never
// busUnreachable: only the check knows that). On Linux a refusal is avahi's
// own, never the DAW's.
[[nodiscard]] discovery::State discoveryReportState(bool pending, std::int32_t error, bool discoveryFailed, bool onLinux,
                                       bool (*daemonInstalled)());

} // namespace sonvale::uirules
