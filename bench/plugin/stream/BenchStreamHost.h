#pragma once
// The processor as the stream benchmarks see it: stereo at 48 kHz, Opus
// 128k, a host ring the benchmark writes into.
#include "plugin/engine/HostRing.h"
#include "plugin/stream/StreamHost.h"

namespace sonvale::bench {

class StreamBenchHost : public sonvale::StreamHost {
public:
    StreamBenchHost() { ring.prepare(2, sonvale::HostRing::capacityForRate(48000)); }
    double streamHostSampleRate() const override { return 48000; }
    int streamHostChannels() const override { return 2; }
    int streamHostCodecIndex() const override { return 3; }
    int readFromRingBuffer(float* dest, int maxFrames, int maxChannels, int& channelsOut) override
    {
        return ring.read(dest, maxFrames, maxChannels, 2, channelsOut);
    }
    int takeRingDroppedSamples() override { return ring.takeDropped(); }
    sonvale::HostRing ring;
};

} // namespace sonvale::bench
