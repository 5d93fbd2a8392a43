#pragma once
// The relay side of the broadcast transport: the socket seam and the uplink
// counters shared with the relay health record.
//
// RelayUplinkSocket is the narrow view of the relay WebSocket that the uplink
// gate needs (open state, queued bytes, one binary send). The stream uses
// `wrapRelayWebSocket` over an rtc::WebSocket; tests script their own.
// Thread: all calls come from the encode thread or the controller's threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/relay/RelayHealth.h"

namespace rtc {
class WebSocket;
}

namespace sonvale {

class RelayUplinkSocket {
public:
    virtual ~RelayUplinkSocket() = default;
    virtual bool isOpen() const = 0;
    // Bytes accepted and not yet written to the network. Lock-free.
    virtual std::size_t bufferedAmount() const = 0;
    // One binary message; throws when the socket cannot take it.
    virtual void sendBinary(const std::uint8_t* data, std::size_t length) = 0;
};

// The relay WebSocket behind the seam; null in, null out.
std::shared_ptr<RelayUplinkSocket> wrapRelayWebSocket(std::shared_ptr<rtc::WebSocket> socket);

// The transport writes its uplink counters (frames and bytes sent, frames
// skipped, queued bytes, last send time) straight into the stream's relay
// health record, under the record's own lock, taken after the transport lock
// is released.
using RelayUplinkStats = relayhealth::Health;

} // namespace sonvale
