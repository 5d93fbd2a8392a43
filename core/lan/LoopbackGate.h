#pragma once
// What the LAN server needs of the loopback gate, the proof a server on a
// loopback address gives to the companion network service.
//
// There is no platform layer for that service, so no gate is ever
// installed: a server told to require the proof refuses to serve instead of
// serving unproven (see EmbeddedServer::requireLoopbackProof).
#include <cstdint>

namespace sonvale {

struct LoopbackGateStats {
    std::uint32_t answered = 0;
    std::uint32_t upgraded = 0;
    std::uint32_t droppedBeforeUpgrade = 0;
    std::uint32_t consecutiveDrops = 0;
    std::uint32_t expiredWaiters = 0;
    std::uint32_t refused = 0;
    bool hasSecret = false;
};

// True for "::1" exactly and for any text that begins with "127."; false for null.
bool isLoopbackBindAddress(const char* address);

} // namespace sonvale
