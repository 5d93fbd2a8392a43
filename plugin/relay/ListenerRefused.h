#pragma once
// The relay's "listener_refused": a listener it turned away, and why. The
// reader checks the type of every field and never aborts.
// Thread: any; pure.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sonvale::listenerrefused {

struct Refusal {
    int reasonId = 7;           // see reasonFromId
    std::int64_t count = 1;     // 1 to 1000000
    std::int64_t total = 1;     // 1 to 100000000, never below count
    std::int64_t limit = 0;     // 0 to 100000
    std::int64_t retryAfterS = 0; // 0 to 86400
    std::string client = "unknown"; // "ios", "android", "web", "clip", "tvos" or "unknown"
    std::int64_t ts = 0;
};

// Listeners the relay turned away during one stream. Counters saturate at
// the 32-bit maximum: the relay's numbers are not trusted to stay small.
struct Summary {
    bool present = false;
    int reason = 7; // reason id of the last refusal
    int limit = 0;  // listener limit of the last refusal
    int total = 0;  // sum of perReason
    std::array<int, 8> perReason{};
};

// The reason's name for logs: "session_full", "network_full", "rate_limited",
// "relay_busy", "pin_failed", else "other".
const char* reasonName(int reasonId);

// "session_full" 0, "network_full" 2, "rate_limited" 3, "relay_busy" 4,
// "pin_failed" 6, anything else 7 ("other").
int reasonFromId(const std::string& reason);

// An integer (signed or unsigned; not floating point) limited to `maximum`,
// then raised to `minimum`; a missing or non-integer value gives `fallback`
// unclamped.
std::int64_t intField(const nlohmann::json& message, const char* key, std::int64_t fallback, std::int64_t minimum,
                      std::int64_t maximum);

// Nothing unless "type" is "listener_refused".
std::optional<Refusal> parse(const nlohmann::json& message);

} // namespace sonvale::listenerrefused
