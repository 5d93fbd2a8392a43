#pragma once
// Where the transmitter pipeline hands each framed packet.
//
// The stream's one implementation is BroadcastTransport (LAN listeners plus
// the relay uplink). The negotiation side of a data channel (offers, answers,
// candidates, state callbacks) has no user here and is left out.
// Thread: `send` is called only on the pipeline's encode thread.
#include <cstddef>
#include <cstdint>

namespace sonvale {

class IDataChannelTransport {
public:
    virtual ~IDataChannelTransport() = default;
    // One framed packet (22-byte header + payload). The result is advisory:
    // the pipeline does not act on it.
    virtual bool send(const std::uint8_t* data, std::size_t length) = 0;
};

} // namespace sonvale
