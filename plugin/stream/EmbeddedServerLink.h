#pragma once
// The stream pipeline's view of the LAN server: BroadcastTransport hands
// every framed packet to EmbeddedServer::broadcastAudio through it, and the
// drain reports its losses and reads the listener count.
//
// Owner: the stream controller, next to the EmbeddedServer it refers to; the
// server must outlive the link and every transport that holds it.
// Thread: as LanServerLink (encode thread for broadcastAudio, drain thread
// for the others); the server takes no lock on the audio path.
#include "core/lan/EmbeddedServer.h"
#include "plugin/engine/LanServerLink.h"

namespace sonvale {

class EmbeddedServerLink final : public LanServerLink {
public:
    explicit EmbeddedServerLink(EmbeddedServer& target) : server(target) {}

    void broadcastAudio(const std::uint8_t* data, std::size_t length) override
    {
        server.broadcastAudio(data, length);
    }
    void reportSenderDrops(std::uint64_t hostRingDrops, std::uint64_t pipelineDrops,
                           std::uint32_t nextSequence) override
    {
        server.reportSenderDrops(hostRingDrops, pipelineDrops, nextSequence);
    }
    int listenerCount() const override { return server.listenerCount(); }

private:
    EmbeddedServer& server;
};

} // namespace sonvale
