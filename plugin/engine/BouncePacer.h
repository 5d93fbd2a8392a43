#pragma once
// Real-time pacing of a bounce preview: a token bucket of 0.16 s (or one block
// when that is longer) lets audio through in bursts whose average rate is real
// time; blocks between bursts are dropped. Each burst fades in and out.
//
// Owner: the processor. Thread: audio only.
#include "plugin/engine/MonotonicClock.h"

#include <cstdint>

namespace sonvale {

class BouncePacer {
public:
    static constexpr int64_t kBucketUs = 160000;

    struct Decision {
        bool pass = false;
        bool fadeIn = false;
        bool fadeOut = false;
    };

    explicit BouncePacer(MicrosClock clock = steadyNowUs) : now(std::move(clock)) {}

    // One block of n > 0 samples at sampleRateHz > 0.
    Decision admit(int n, double sampleRateHz);
    // Back to the idle state (no refill yet, empty bucket, gate closed).
    void reset();

private:
    MicrosClock now;
    int64_t paceLastRefillUs = -1;
    double paceTokens = 0;
    bool paceGateOpen = false;
};

} // namespace sonvale
