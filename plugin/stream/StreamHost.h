#pragma once
// The processor as the stream controller sees it: the format it was prepared
// for, the codec choice, and the reader side of the host ring.
//
// SonvaleProcessor implements this; the controller holds it as `host` and
// calls it only under its host lock, so the processor can reallocate the ring
// under the same lock. No JUCE here, so the engine builds without it.
namespace sonvale {

class StreamHost {
public:
    virtual ~StreamHost() = default;
    // The rate of the last prepareToPlay, 0 before the first.
    virtual double streamHostSampleRate() const = 0;
    // Ring channel count of the last prepareToPlay (at least 1).
    virtual int streamHostChannels() const = 0;
    // Current index of the "codec" choice parameter (0-12; 5 when missing).
    virtual int streamHostCodecIndex() const = 0;
    // Interleaves up to maxFrames frames of at most maxChannels channels;
    // `channelsOut` says how many. Returns frames read.
    virtual int readFromRingBuffer(float* destination, int maxFrames, int maxChannels, int& channelsOut) = 0;
    // Host-ring overflow since the last call, reset in one atomic exchange.
    virtual int takeRingDroppedSamples() = 0;
};

} // namespace sonvale
