#pragma once
// 4th-order (5-point) Lagrange interpolation for one channel, computed the
// way JUCE's LagrangeInterpolator does it, so its output matches what hosts
// built on JUCE produce: five past samples in a small ring, a fractional
// position that starts at 1, and the value read about two samples back.
//
// Owner: DrainFeed, one per stream channel. Thread: the drain thread.
// No allocation.
#include <array>

namespace sonvale {

class LagrangeInterpolator {
public:
    void reset();

    // Produces `count` outputs stepping `ratio` input samples each (input
    // rate / output rate). Reads from `input` (available samples), using 0
    // once it is used up. Returns the input samples consumed.
    int process(double ratio, const float* input, int available, float* output, int count);

private:
    float valueAtOffset(float offset) const;

    std::array<float, 5> history{};
    int index = 0;
    double position = 1.0;
};

} // namespace sonvale
