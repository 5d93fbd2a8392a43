#pragma once
// Limits log lines a peer causes, per kind of line, with the daemon's token
// bucket (RateLimiter: a burst of 32, then 16 a second per kind). The caller
// asks before each line; when lines of a kind were held back, the next one
// allowed reports how many, so the caller writes one "N lines suppressed"
// line before it.
//
// Time comes from the caller's monotonic clock in nanoseconds.
// Thread: any; one mutex.
#include "helper/RateLimiter.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sonvale::helper {

class LineLimit {
public:
    explicit LineLimit(std::size_t kinds);

    struct Verdict {
        bool write = false;
        std::uint64_t suppressedBefore = 0; // lines of this kind held back since the last one written
    };
    Verdict allow(std::size_t kind, std::uint64_t nowNs);

private:
    struct Kind {
        RateLimiter bucket;
        std::uint64_t held = 0;
    };
    std::mutex mutex;
    std::vector<Kind> kinds;
};

} // namespace sonvale::helper
