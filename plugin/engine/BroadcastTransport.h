#pragma once
// Sends each framed packet, on the encode thread, to every LAN listener and,
// while a relay socket is held and open, to the relay behind the uplink gate.
//
// Uplink gate: a frame passes when the socket's queued bytes are at most the
// cap: 16384 until an estimate exists, then half the estimated uplink rate
// (bytes/s measured over the last one-second window without a skipped frame)
// when that is larger. A skipped frame is not queued anywhere; it counts in
// the transport, in the controller's shared loss cell and in the health
// record, and the 1st, 251st, 501st ... skip is logged. The gate never blocks.
//
// Owner: shared by the stream controller and the pipeline.
// Threads: `send` on the encode thread; `relayOpen`/`setRelaySocket` from the
// drain and controller threads. The transport lock guards the relay socket
// and the gate state; the LAN call and the health counters run outside it.
#include "plugin/engine/DataChannelTransport.h"
#include "plugin/engine/LanServerLink.h"
#include "plugin/engine/MonotonicClock.h"
#include "plugin/engine/RelayUplink.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class BroadcastTransport final : public sonvale::IDataChannelTransport {
public:
    static constexpr std::uint64_t kInitialCapBytes = 16384;
    static constexpr std::int64_t kWindowMs = 1000;
    static constexpr std::uint64_t kLogEvery = 250;

    struct GateState {
        std::uint64_t estimateBytesPerSec = 0; // 0 = none yet
        std::uint64_t windowBytes = 0;
        std::int64_t windowStartMs = -1;       // -1 = not started
        bool congested = false;
        std::uint64_t skipped = 0;
        std::uint64_t maxQueuedBytes = 0;
    };

    // `lan` may be null (no LAN fan-out); `relay` is null for a Wi-Fi stream.
    // `relayLoss` and `health` are shared with the controller; either may be null.
    BroadcastTransport(sonvale::LanServerLink* lan, std::shared_ptr<sonvale::RelayUplinkSocket> relay,
                       std::shared_ptr<std::atomic<std::uint64_t>> relayLoss,
                       std::shared_ptr<sonvale::RelayUplinkStats> health, sonvale::MillisClock clock = sonvale::steadyNowMs);

    // Encode thread. Always true.
    bool send(const std::uint8_t* data, std::size_t length) override;

    // Whether a relay socket is held and open (under the transport lock).
    bool relayOpen() const;
    // Swaps the relay socket (null removes it) and restarts the gate from the
    // initial cap, as after a reconnect.
    void setRelaySocket(std::shared_ptr<sonvale::RelayUplinkSocket> relay);

    GateState gateState() const;
    // The gate's cap for an estimate: half of it when that exceeds 16384.
    static std::uint64_t capFor(std::uint64_t estimateBytesPerSec);

private:
    // The one call into the LAN server; kept narrow so the server can change
    // behind it.
    void sendToLan(const std::uint8_t* data, std::size_t length);

    sonvale::LanServerLink* lanServer;
    const bool lanEnabled;
    sonvale::MillisClock nowMs;
    std::shared_ptr<std::atomic<std::uint64_t>> relayLoss;
    std::shared_ptr<sonvale::RelayUplinkStats> health;

    mutable std::mutex mutex;
    std::shared_ptr<sonvale::RelayUplinkSocket> relaySocket; // guarded by mutex
    GateState gate;                                  // guarded by mutex
};
