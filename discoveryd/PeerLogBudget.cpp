/*
 * Limits log lines with token buckets: each line costs one token from its user's bucket and one
 * from the common bucket. Buckets are refilled from the elapsed time when they are used, so no
 * timer is needed.
 */
#include "discoveryd/PeerLogBudget.h"

#include <algorithm>
#include <iterator>

namespace sonvale::discoveryd {

void PeerLogBudget::Bucket::refill(double capacity, double perSecond, std::uint64_t nowNs)
{
    // The first call only records the time. Later, a user bucket at 0 gains 2 tokens in half a
    // second at 4 per second. A clock that steps back adds nothing.
    if (lastNs != 0 && nowNs > lastNs)
        tokens = std::min(capacity, tokens + static_cast<double>(nowNs - lastNs) * 1e-9 * perSecond);
    if (nowNs > lastNs)
        lastNs = nowNs;
}

PeerLogBudget::Bucket& PeerLogBudget::userBucket(std::uint32_t uid, std::uint64_t nowNs)
{
    const auto found = users.find(uid);
    if (found != users.end())
        return found->second;
    if (users.size() >= kMaxUsers) {
        // A full bucket holds nothing worth keeping.
        for (auto it = users.begin(); it != users.end();) {
            it->second.refill(kBurst * kUserShare, kPerSecond * kUserShare, nowNs);
            it = it->second.tokens >= kBurst * kUserShare ? users.erase(it) : std::next(it);
        }
        if (users.size() >= kMaxUsers)
            return others;
    }
    return users.emplace(uid, Bucket{kBurst * kUserShare}).first->second;
}

bool PeerLogBudget::allow(std::uint32_t uid, std::uint64_t nowNs)
{
    Bucket& user = userBucket(uid, nowNs);
    user.refill(kBurst * kUserShare, kPerSecond * kUserShare, nowNs);
    all.refill(kBurst, kPerSecond, nowNs);
    // Both buckets are checked before either is charged, so a refused line costs no tokens.
    if (user.tokens < 1.0 || all.tokens < 1.0) {
        ++suppressed;
        return false;
    }
    user.tokens -= 1.0;
    all.tokens -= 1.0;
    return true;
}

std::uint64_t PeerLogBudget::takeSuppressed()
{
    const std::uint64_t n = suppressed;
    suppressed = 0;
    return n;
}

} // namespace sonvale::discoveryd
