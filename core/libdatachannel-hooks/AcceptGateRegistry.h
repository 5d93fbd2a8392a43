#pragma once
// The WebSocket layer's side of the accept-gate registry (see Hooks.h).
// Thread: any; every call takes the registry mutex for its whole duration.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sonvale::ldchooks {

inline constexpr std::size_t kMaxGates = 64;
inline constexpr std::size_t kMaxChallengeBytes = 64;
inline constexpr std::size_t kAnswerCapacity = 64;

struct GateTerms {
    unsigned challengeLength = 0;
    int32_t timeoutMs = 0;
};

// The challenge length and time limit of the port's gate, if it has one.
[[nodiscard]] std::optional<GateTerms> gateFor(uint16_t port);

struct GateVerdict {
    bool gateFound = false;
    int result = 0; // the callback's result (only when gateFound)
};

// Calls the port's gate callback under the registry lock.
GateVerdict askGate(uint16_t port, const uint8_t* challenge, std::size_t length, uint8_t* out,
                    std::size_t* outLength);

// Calls the port's dropped callback, if any, under the registry lock.
void noteDropped(uint16_t port);

} // namespace sonvale::ldchooks
