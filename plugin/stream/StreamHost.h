#pragma once
// The processor as the stream controller sees it: the format it was prepared
// for, the codec choice and recording setting, the reader side of the host
// ring, the mirror the editor polls and the talkback receiver.
//
// SonvaleProcessor implements this; the controller holds it as `host` and
// calls it only under its host lock, so the processor can reallocate the ring
// under the same lock. No JUCE here, so the engine builds without it.
// The mirror and talkback calls have neutral defaults for hosts that show
// nothing (tests, benches).
#include <cstddef>
#include <cstdint>
#include <string>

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
    // Whether listeners must not record the stream.
    virtual bool streamHostRecordingDisabled() const { return false; }

    // The mirror: connection state (0 idle, 1 starting, 2 reconnecting,
    // 3 streaming, 4 error), stream error (0 none, 1 relay unreachable,
    // 2 start failed) with its detail, listener total, discovery failure.
    virtual void mirrorConnectionState(int) {}
    virtual void mirrorStreamError(int, const std::string&) {}
    virtual void mirrorListenerCount(int) {}
    virtual void mirrorDiscoveryFailed(bool) {}

    // The talkback receiver: its permission, and a listener's request, end
    // and audio frame (22-byte header included). A frame plays only while
    // `holderId` holds the talkback slot.
    virtual void mirrorTalkbackAllowed(bool) {}
    virtual bool handleTalkbackRequest(const std::string&) { return false; }
    virtual void handleTalkbackEnded(const std::string&) {}
    virtual void pushUpstreamFrame(const std::string& /*holderId*/, const std::uint8_t*, std::size_t) {}
};

} // namespace sonvale
