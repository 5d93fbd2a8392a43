#pragma once
// How many log lines clients may cause: one budget for the whole daemon (a
// burst of 64 lines, then 8 a second), of which one user takes at most half
// (32, then 4 a second), however many connections it opens. A line over
// budget is only counted; the owner writes the count now and then as one
// "N lines suppressed" line. Lines an admin needs (start, stop, avahi,
// interfaces) never ask, so a flood cannot crowd them out, in our log or in
// the journal's own rate limit.
//
// Time comes from the caller's monotonic clock in nanoseconds.
// Thread: not synchronised; the daemon's queue.
#include <cstdint>
#include <map>

namespace sonvale::discoveryd {

class PeerLogBudget {
public:
    static constexpr double kBurst = 64.0;
    static constexpr double kPerSecond = 8.0;
    static constexpr double kUserShare = 0.5;
    // Users tracked one by one; beyond that, the rest share one bucket.
    static constexpr std::size_t kMaxUsers = 64;

    // Whether a line caused by a client of `uid` may be written now; takes
    // from the user's share and from the whole budget, or counts the line.
    bool allow(std::uint32_t uid, std::uint64_t nowNs);
    // Lines refused since the last call.
    std::uint64_t takeSuppressed();

private:
    struct Bucket {
        double tokens;
        std::uint64_t lastNs = 0;
        void refill(double capacity, double perSecond, std::uint64_t nowNs);
    };
    Bucket& userBucket(std::uint32_t uid, std::uint64_t nowNs);

    Bucket all{kBurst};
    std::map<std::uint32_t, Bucket> users;
    Bucket others{kBurst * kUserShare};
    std::uint64_t suppressed = 0;
};

} // namespace sonvale::discoveryd
