#pragma once
// What the processor does with each host block while a stream may be live:
// offline-bounce detection, then either a plain ring write, nothing (bounce
// paused), or a paced bounce preview with fades.
//
// Owner: the processor, which keeps the host-facing names (`feedStream`,
// `writeToRing`, `readFromRingBuffer`) and forwards here.
// Thread: `feed` on the audio thread only (no lock, no allocation); see
// HostRing for the reader side.
#include "plugin/engine/BouncePacer.h"
#include "plugin/engine/HostRing.h"
#include "plugin/engine/OfflineBounceDetector.h"

#include <atomic>

namespace sonvale {

class HostStreamFeed {
public:
    // Facts of the moment that the processor reads from its host.
    struct Context {
        double sampleRateHz = 0;     // the processor's current rate
        bool hostNonRealtime = false; // the host renders offline
        bool streaming = false;       // mirrored state is reconnecting or streaming
    };

    explicit HostStreamFeed(MicrosClock clock = steadyNowUs) : detector(clock), pacer(clock) {}

    // Thread: audio. `data` holds dataChannels channel pointers, or is null for
    // silence (a bypassed block).
    void feed(const float* const* data, int dataChannels, int channels, int n, const Context& context);

    HostRing ring;
    OfflineBounceDetector detector;
    BouncePacer pacer;
    // The user's choice, saved with the project: true lets a paced preview
    // through during a bounce. Written by the message thread.
    std::atomic<bool> bouncePreview{false};
};

} // namespace sonvale
