/*
 * Admits or drops each block against a bucket counted in samples: a burst starts only from a full
 * bucket and ends when a further block of the same size would not fit.
 */
#include "plugin/engine/BouncePacer.h"

#include <algorithm>

namespace sonvale {

void BouncePacer::reset()
{
    paceLastRefillUs = -1;
    paceTokens = 0;
    paceGateOpen = false;
}

BouncePacer::Decision BouncePacer::admit(int n, double sampleRateHz)
{
    const double cap = std::max(sampleRateHz * static_cast<double>(kBucketUs) / 1000000.0, static_cast<double>(n));
    const int64_t t = now();
    if (paceLastRefillUs < 0)
        paceTokens = cap;
    else if (t > paceLastRefillUs)
        paceTokens = std::min(paceTokens + sampleRateHz * static_cast<double>(t - paceLastRefillUs) / 1000000.0, cap);
    paceLastRefillUs = t;

    Decision d;
    if (!paceGateOpen) {
        if (paceTokens < cap)
            return d;
        paceGateOpen = true;
        d.fadeIn = true;
    }
    if (n > paceTokens) {
        paceGateOpen = false;
        return Decision{};
    }
    paceTokens -= n;
    d.pass = true;
    // Looks one equal block ahead. At 48000 Hz the cap is 7680, so with no refill the fifteenth
    // block of 512 empties the bucket and fades out.
    d.fadeOut = n > paceTokens;
    if (d.fadeOut)
        paceGateOpen = false;
    return d;
}

} // namespace sonvale
