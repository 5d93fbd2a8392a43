/*
 * Compares the audio time that arrives with the clock time that passes and turns the ratio into a
 * bounce flag. Each update adds its block to the current window; a finished window feeds the fast
 * or slow count, and publish copies the result for other threads.
 */
#include "plugin/engine/OfflineBounceDetector.h"

namespace sonvale {

void OfflineBounceDetector::publish()
{
    if (bounceDetected.load(std::memory_order_relaxed) != bounceActive)
        bounceDetected.store(bounceActive, std::memory_order_relaxed);
}

bool OfflineBounceDetector::update(int n, double sampleRateHz, bool hostNonRealtime)
{
    if (n > 0 && sampleRateHz > 0) {
        const int64_t t = now();
        if (hostNonRealtime) {
            bounceActive = true;
            bounceWindowStartUs = t;
            bounceWindowSamples = 0;
            bounceSlowWindows = 0;
            publish();
            return true;
        }
        // Restarting the window keeps the idle gap out of the next speed.
        if (bounceLastCallUs >= 0 && t - bounceLastCallUs >= kPauseUs) {
            bounceActive = false;
            bounceWindowStartUs = t;
            bounceWindowSamples = 0;
            bounceFastWindows = 0;
            bounceSlowWindows = 0;
        }
        bounceLastCallUs = t;
        if (bounceWindowStartUs < 0) {
            bounceWindowStartUs = t;
            bounceWindowSamples = 0;
        }

        bounceWindowSamples += n;
        const int64_t elapsedUs = t - bounceWindowStartUs;
        if (elapsedUs >= kWindowUs) {
            // 24000 samples at 48000 Hz within 250000 us give 0.5 s / 0.25 s = 2.0.
            const double speed = static_cast<double>(bounceWindowSamples) * 1000000.0 / sampleRateHz
                                 / static_cast<double>(elapsedUs);
            bounceWindowStartUs = t;
            bounceWindowSamples = 0;
            if (speed > kFastSpeed) {
                bounceSlowWindows = 0;
                if (bounceFastWindows++ > 0)
                    bounceActive = true;
            } else if (speed <= kSlowSpeed) {
                bounceFastWindows = 0;
                // The count is tested before it grows, so values 0, 1 and 2 pass and the fourth
                // window ends the bounce.
                if (bounceActive && bounceSlowWindows++ >= 3) {
                    bounceActive = false;
                    bounceSlowWindows = 0;
                }
            }
        }
    }
    publish();
    return bounceActive;
}

} // namespace sonvale
