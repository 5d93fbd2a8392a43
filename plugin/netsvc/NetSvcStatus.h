#pragma once
// What is known about the companion network service, turned into one class
// (the status line, the connection check and the stream engine read it).
// Pure; any thread.
#include <cstdint>
#include <string>

namespace sonvale::netsvcstatus {

// The service's state as the client's query reports it (the values of
// netsvc::client::ServiceQuery, which the facts reader converts once).
enum class ServiceState : std::uint8_t {
    notInstalled = 0,
    disabled = 1,
    stopped = 2,
    startPending = 3,
    other = 4,
    running = 5,
    notResponding = 6, // the query failed
};

struct Facts {
    bool pathExists = false; // the controller has a service path
    bool pathActive = false; // the current stream goes through it
    bool stateKnown = false; // serviceState is valid (a platform layer exists)
    ServiceState serviceState = ServiceState::notInstalled;
    std::string reason; // last failure reason of the path, or empty
};

enum class Why : std::uint8_t {
    none = 0,
    ready = 1,
    on = 2,
    off = 3,
    not_installed = 4,
    not_responding = 5,
    not_allowed = 6,
    needs_update = 7,
    blocked_by_firewall = 8,
};

[[nodiscard]] Why classify(const Facts& facts);
// "service_lost", "service_hung", "service_proof_failed", compared exactly.
[[nodiscard]] bool isLostReason(const std::string& reason);

} // namespace sonvale::netsvcstatus
