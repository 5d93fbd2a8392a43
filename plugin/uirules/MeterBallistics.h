#pragma once
// The level meters' state and its 30 Hz animation step: per channel a bar
// that jumps up and falls 1/90 of the scale per tick, a peak mark held 60
// ticks and then falling 0.008 per tick, and a clip light latched by a level
// of 1.0 until cleared. Positions run 0..1 over -60..0 dBFS. Also the bars'
// geometry for a channel count and panel size. Pure; the owner's thread.
#include <array>

namespace sonvale::uirules {

inline constexpr int kMaxMeterChannels = 12;
inline constexpr float kMeterFallPerTick = 1.0f / 90.0f;
inline constexpr int kPeakHoldTicks = 60;
inline constexpr float kPeakFallPerTick = 0.008f;

// 0 for x <= 0, else clamp((20 log10 x + 60) / 60, 0, 1).
[[nodiscard]] float levelToPos(float x);

struct MeterChannel {
    float display = 0.0f;
    float target = 0.0f;
    float peak = 0.0f;
    int peakHold = 0;
};

struct MeterState {
    int channelCount = 2;
    std::array<MeterChannel, kMaxMeterChannels> channels {};
    std::array<bool, kMaxMeterChannels> clip {};
    bool dirty = true;

    // Clamped to 1..12; a different count marks dirty. Levels stay.
    void setChannelCount(int n);
    // Ignored outside 0..11; x >= 1.0 latches the channel's clip light.
    void setLevel(int channel, float x);
    // One tick; true when something visible changed (or dirty was set).
    bool step();
    // True when any light was lit.
    bool clearClips();
};

struct MeterGeometry {
    int bar = 30, gap = 8, total = 0, left = 26;
    int top = 0, height = 0, bottom = 0; // the wells: top..bottom, height Hm
};

[[nodiscard]] MeterGeometry meterGeometry(int channelCount, int width, int height);

} // namespace sonvale::uirules
