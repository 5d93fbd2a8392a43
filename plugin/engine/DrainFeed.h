#pragma once
// Converts one block read from the host ring into the stream's format and
// writes it into a pipeline's input ring: channel mapping (surplus host
// channels dropped, missing ones silent) and, when host and codec rates differ
// by more than 0.5 Hz, 5-point Lagrange resampling with state carried across
// blocks.
//
// Owner: the drain thread (on its stack), one per pipeline slot.
// Thread: drain only. All buffers are allocated at construction or when the
// host rate changes, never per block. Frames that do not fit in the input
// ring are dropped and counted, never waited for.
#include "plugin/engine/LagrangeInterpolator.h"

#include <cstdint>
#include <vector>

namespace sonvale {
class TransmitterPipeline;
} // namespace sonvale

class DrainFeed {
public:
    static constexpr int kMaxReadFrames = 4096;
    static constexpr int kMaxCarry = 64;
    static constexpr int kInputFrames = kMaxReadFrames + kMaxCarry; // 4160
    static constexpr double kRateToleranceHz = 0.5;

    DrainFeed(int streamChannels, double codecRateHz);

    // n interleaved frames of h host channels at hostRateHz.
    void push(sonvale::TransmitterPipeline& pipeline, const float* interleaved, int n, int h, double hostRateHz);

    // Frames dropped since the last call (input ring full or wrong shape).
    std::uint64_t takeDropped();
    // Forgets the resampler; the next resampled block sets it up afresh.
    void resetResampler() { resamplerRateHz = 0; }
    bool resampling() const { return resamplerRateHz != 0; }

private:
    void setUpResampler(double hostRateHz);
    void writeToPipeline(sonvale::TransmitterPipeline& pipeline, const float* interleaved, int frames);

    int channels;
    double codecRate;
    std::vector<float> mapped; // kMaxReadFrames x channels

    double resamplerRateHz = 0; // 0 = not set up
    double ratio = 1.0;
    std::vector<sonvale::LagrangeInterpolator> interpolators;
    std::vector<std::vector<float>> inputs; // per channel, kInputFrames
    int carried = 0;
    int maxOutput = 0;
    std::vector<float> scratch;
    std::vector<float> output;

    std::uint64_t dropped = 0;
};
