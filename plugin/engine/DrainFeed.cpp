/*
 * Brings each block to the pipeline's channel count and codec rate, then writes it to the input
 * ring and wakes the pipeline. Blocks at the codec rate go straight through or via a channel map;
 * others are appended to the input left over from the previous block and interpolated. A resampler
 * rate of zero means that the next block needing conversion starts with cleared state.
 */
#include "plugin/engine/DrainFeed.h"

#include "platform/Log.h"
#include "plugin/engine/TransmitterPipeline.h"

#include <algorithm>
#include <cmath>

using sonvale::TransmitterPipeline;
using sonvale::RingBuffer;

DrainFeed::DrainFeed(int streamChannels, double codecRateHz)
    : channels(std::max(1, streamChannels)),
      codecRate(codecRateHz),
      mapped(static_cast<size_t>(kMaxReadFrames) * static_cast<size_t>(std::max(1, streamChannels))),
      interpolators(static_cast<size_t>(channels)),
      inputs(static_cast<size_t>(channels))
{
}

std::uint64_t DrainFeed::takeDropped()
{
    const std::uint64_t n = dropped;
    dropped = 0;
    return n;
}

void DrainFeed::setUpResampler(double hostRateHz)
{
    resamplerRateHz = hostRateHz;
    ratio = hostRateHz / codecRate;
    for (auto& lagrange : interpolators)
        lagrange.reset();
    for (auto& in : inputs)
        in.assign(kInputFrames, 0.0f);
    carried = 0;
    // Sized for the fullest input: 96000 to 48000 Hz has ratio 2, so 4160 / 2 + 8 = 2088 frames.
    maxOutput = static_cast<int>(std::ceil(kInputFrames / ratio)) + 8;
    scratch.assign(static_cast<size_t>(maxOutput), 0.0f);
    output.assign(static_cast<size_t>(maxOutput) * static_cast<size_t>(channels), 0.0f);
    sonvale::log::writef(sonvale::log::Level::debug, sonvale::log::Dest::systemLog, "[Sonvale] SRC: %d Hz -> %d Hz (ratio %.4f)",
                static_cast<int>(hostRateHz), static_cast<int>(codecRate), ratio);
}

void DrainFeed::push(TransmitterPipeline& pipeline, const float* in, int n, int h, double hostRateHz)
{
    if (n <= 0 || h <= 0 || in == nullptr)
        return;
    n = std::min(n, kMaxReadFrames);

    if (std::fabs(hostRateHz - codecRate) <= kRateToleranceHz) {
        // Marks the resampler as unset, so that a later return to a differing rate does not
        // continue from stale history.
        resamplerRateHz = 0;
        if (h == channels) {
            writeToPipeline(pipeline, in, n);
            return;
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < channels; ++j)
                mapped[static_cast<size_t>(i) * channels + j] = j < h ? in[static_cast<size_t>(i) * h + j] : 0.0f;
        writeToPipeline(pipeline, mapped.data(), n);
        return;
    }

    if (resamplerRateHz == 0 || std::fabs(hostRateHz - resamplerRateHz) > kRateToleranceHz)
        setUpResampler(hostRateHz);

    const int total = carried + n;
    // Holds four input frames back from the request: with ratio 2, nothing carried and n = 512, m
    // is 254 instead of 256.
    const int m = std::clamp(static_cast<int>(static_cast<double>(total - 4) / ratio), 0, maxOutput);
    int nextCarry = 0;
    for (int c = 0; c < channels; ++c) {
        float* buffer = inputs[c].data();
        for (int i = 0; i < n; ++i)
            buffer[carried + i] = c < h ? in[static_cast<size_t>(i) * h + c] : 0.0f;
        const int used = interpolators[c].process(ratio, buffer, total, scratch.data(), m);
        for (int i = 0; i < m; ++i)
            output[static_cast<size_t>(i) * channels + c] = scratch[i];
        const int unconsumed = std::max(0, total - used);
        // The limit of 64 guarantees that the carry plus a full block of 4096 fits in
        // kInputFrames. The newest frames are the ones kept.
        const int keep = std::min(unconsumed, kMaxCarry);
        std::copy(buffer + total - keep, buffer + total, buffer);
        if (c == 0)
            nextCarry = keep;
    }
    // Updated only after the loop, because every channel appends at the same old offset. Channel 0
    // speaks for all, as each gets the same ratio and counts.
    carried = nextCarry;
    if (m >= 1)
        writeToPipeline(pipeline, output.data(), m);
}

void DrainFeed::writeToPipeline(TransmitterPipeline& pipeline, const float* interleaved, int frames)
{
    RingBuffer& ring = pipeline.inputRing();
    // A ring with another channel count would misread the interleaving, so the whole block counts
    // as dropped.
    if (ring.channels() != channels) {
        dropped += static_cast<std::uint64_t>(frames);
        return;
    }
    const std::uint64_t written = ring.write(interleaved, static_cast<std::uint64_t>(frames));
    // If the ring takes 600 of 1000 frames, 400 are added.
    dropped += static_cast<std::uint64_t>(frames) - written;
    pipeline.notifyInput();
}
