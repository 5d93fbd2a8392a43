#pragma once
// The copied report's discovery fact for a live Wi-Fi stream, as the line
// "Wi-Fi discovery: ..." says it: the status rules choose the state, the
// check's summary words it. Pure; any thread.

namespace sonvale::discovery {

enum class State : int {
    ok = 0,
    unavailable = 1,
    localNetworkDenied = 2,
    blockedByHost = 3,
    starting = 4,
    daemonNotRunning = 5, // avahi-daemon is not running
    busUnreachable = 6,   // avahi out of reach: no system bus
};

} // namespace sonvale::discovery
