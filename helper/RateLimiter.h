#pragma once
// Token bucket that limits one daemon client's messages: 32 in a burst,
// 16 per second sustained, one token per allowed message.
//
// Time comes from the caller's monotonic clock in nanoseconds. The first call
// never refills; a call not later than the previous one refills nothing but
// becomes the new reference; a refused call keeps the refill it earned.
//
// Thread: not synchronised; one owner calls it from one serial context.
#include <cstdint>

namespace sonvale::helper {

struct RateLimiter {
    static constexpr double kCapacity = 32.0;
    static constexpr double kRefillPerSecond = 16.0;

    double tokens = kCapacity;
    std::uint64_t lastNs = 0; // 0 before the first call

    bool allow(std::uint64_t nowNs);
};

} // namespace sonvale::helper
