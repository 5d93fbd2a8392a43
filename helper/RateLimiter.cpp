/*
 * Refills the bucket from the time since the previous call, then spends one whole token if there
 * is one.
 */
#include "helper/RateLimiter.h"

namespace sonvale::helper {

bool RateLimiter::allow(std::uint64_t nowNs)
{
    if (lastNs != 0 && nowNs > lastNs) {
        // 125 ms earns 0.125 * 16 = 2 tokens.
        tokens += static_cast<double>(nowNs - lastNs) * 1e-9 * kRefillPerSecond;
        if (tokens > kCapacity) {
            lastNs = nowNs;
            tokens = kCapacity - 1.0; // full bucket less this call
            return true;
        }
    }
    lastNs = nowNs;
    if (tokens < 1.0)
        return false;
    tokens -= 1.0;
    return true;
}

} // namespace sonvale::helper
