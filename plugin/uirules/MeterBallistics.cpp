/*
 * Levels arrive through setLevel as targets, and step moves the drawn bar and peak towards them
 * once per tick, reporting whether to repaint. A new channel count or a fresh clip light does not
 * show in those positions, so it goes through dirty. meterGeometry is separate and keeps no state.
 */
#include "plugin/uirules/MeterBallistics.h"

#include <algorithm>
#include <cmath>

namespace sonvale::uirules {

float levelToPos(float x)
{
    if (!(x > 0.0f))
        return 0.0f; // NaN too
    // A level of 0.1 is -20 dB, so (-20 + 60) / 60 gives about 0.67.
    return std::clamp((20.0f * std::log10(x) + 60.0f) / 60.0f, 0.0f, 1.0f);
}

void MeterState::setChannelCount(int n)
{
    n = std::clamp(n, 1, kMaxMeterChannels);
    if (n != channelCount) {
        channelCount = n;
        dirty = true;
    }
}

void MeterState::setLevel(int channel, float x)
{
    if (channel < 0 || channel >= kMaxMeterChannels)
        return;
    channels[static_cast<std::size_t>(channel)].target = levelToPos(x);
    if (x >= 1.0f && !clip[static_cast<std::size_t>(channel)]) {
        clip[static_cast<std::size_t>(channel)] = true;
        dirty = true;
    }
}

bool MeterState::step()
{
    bool changed = false;
    for (int i = 0; i < channelCount; ++i) {
        auto& c = channels[static_cast<std::size_t>(i)];
        const float oldDisplay = c.display, oldPeak = c.peak;
        c.display = c.display > c.target ? std::max(c.display - kMeterFallPerTick, c.target) : c.target;
        // A falling peak that meets the bar also lands here on the next tick, and its hold starts
        // again at 60.
        if (c.peak <= c.display) {
            c.peak = c.display;
            c.peakHold = kPeakHoldTicks;
        } else if (c.peakHold <= 0) {
            c.peak = std::max(c.peak - kPeakFallPerTick, c.display);
        } else {
            --c.peakHold;
        }
        changed = changed || c.display != oldDisplay || c.peak != oldPeak;
    }
    const bool repaint = changed || dirty;
    dirty = false;
    return repaint;
}

bool MeterState::clearClips()
{
    // dirty is left alone here, so the returned value is the caller's cue to repaint.
    const bool any = std::any_of(clip.begin(), clip.end(), [](bool b) { return b; });
    clip.fill(false);
    return any;
}

MeterGeometry meterGeometry(int n, int width, int height)
{
    MeterGeometry g;
    n = std::clamp(n, 1, kMaxMeterChannels);
    if (n <= 2)
        g.bar = 30, g.gap = 8;
    else if (n <= 4)
        g.bar = 15, g.gap = 6;
    else if (n <= 8)
        g.bar = 18, g.gap = 6;
    else
        g.bar = 14, g.gap = 4;
    g.total = n * g.bar + (n - 1) * g.gap;
    // With 2 channels and width 200, total is 68 and left is 26 + (200 - 42 - 68) / 2 = 71; a
    // narrow panel keeps 26.
    g.left = 26 + std::max(0, (width - 26 - 16 - g.total) / 2);
    g.top = std::min(height, 34);
    const int r1 = height - g.top;
    const int r2 = r1 - std::min(r1, 8);
    // The std::min steps keep small panels from going negative: height 300 gives 240, height 20
    // gives 0.
    g.height = r2 - std::min(r2, 18);
    g.bottom = g.top + g.height;
    return g;
}

} // namespace sonvale::uirules
