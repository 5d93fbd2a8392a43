#pragma once
// Detects faster-than-real-time rendering (offline bounce or export) from the
// pace of host blocks, or at once when the host says it renders offline.
//
// On: two consecutive 250 ms windows faster than 1.5x real time. Off: four
// consecutive windows at or below 1.15x, or a pause of more than 0.5 s.
// Owner: the processor. Thread: audio for `update`; `detected` may be read by
// the view's timer.
#include "plugin/engine/MonotonicClock.h"

#include <atomic>
#include <cstdint>

namespace sonvale {

class OfflineBounceDetector {
public:
    static constexpr int64_t kWindowUs = 250000;
    static constexpr int64_t kPauseUs = 500001;
    static constexpr double kFastSpeed = 1.5;
    static constexpr double kSlowSpeed = 1.15;

    explicit OfflineBounceDetector(MicrosClock clock = steadyNowUs) : now(std::move(clock)) {}

    // Thread: audio. One call per host block of n samples at `sampleRateHz`.
    // Returns true while a bounce is detected.
    bool update(int n, double sampleRateHz, bool hostNonRealtime);

    // Thread: any. The published copy of the detector state.
    bool detected() const { return bounceDetected.load(std::memory_order_relaxed); }

private:
    void publish();

    MicrosClock now;
    bool bounceActive = false;
    std::atomic<bool> bounceDetected{false};
    int64_t bounceWindowStartUs = -1;
    int64_t bounceLastCallUs = -1;
    int64_t bounceWindowSamples = 0;
    int bounceFastWindows = 0;
    int bounceSlowWindows = 0;
};

} // namespace sonvale
