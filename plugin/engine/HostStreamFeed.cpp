/*
 * Routes each host block by the detector's verdict: straight into the ring in real time, and
 * during a bounce either dropped or thinned by the pacer.
 */
#include "plugin/engine/HostStreamFeed.h"

namespace sonvale {

void HostStreamFeed::feed(const float* const* data, int dataChannels, int channels, int n, const Context& context)
{
    // Runs ahead of the streaming check, so pace is measured even while nothing streams.
    const bool bouncing = detector.update(n, context.sampleRateHz, context.hostNonRealtime);
    if (!bouncing) {
        pacer.reset();
        if (context.streaming)
            ring.write(data, dataChannels, channels, n, false, false);
        return;
    }
    if (!bouncePreview.load(std::memory_order_relaxed))
        return;
    if (!context.streaming || n <= 0 || context.sampleRateHz <= 0)
        return;
    const auto decision = pacer.admit(n, context.sampleRateHz);
    if (decision.pass)
        ring.write(data, dataChannels, channels, n, decision.fadeIn, decision.fadeOut);
}

} // namespace sonvale
