#pragma once
// What the stream pipeline needs of the LAN server: the audio fan-out, the
// sender-side loss report for stream health, and the listener count.
//
// The LAN server (sonvale::EmbeddedServer) provides these; the controller
// hands it to the transport and the drain through this view so the pipeline
// builds and tests without the server.
// Thread: `broadcastAudio` from the encode thread, the others from the drain
// thread; implementations must not block on listeners.
#include <cstddef>
#include <cstdint>

namespace sonvale {

class LanServerLink {
public:
    virtual ~LanServerLink() = default;
    // Sends one framed packet to every joined listener.
    virtual void broadcastAudio(const std::uint8_t* data, std::size_t length) = 0;
    // Totals of frames lost before the network: at the host ring, at the
    // pipeline input, and the pipeline's next sequence number.
    virtual void reportSenderDrops(std::uint64_t hostRingDrops, std::uint64_t pipelineDrops,
                                   std::uint32_t nextSequence) = 0;
    virtual int listenerCount() const = 0;
};

} // namespace sonvale
