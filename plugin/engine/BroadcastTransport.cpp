/*
 * Hands each packet to the LAN server first and then, if a relay socket is open, decides from the
 * socket's backlog whether to send or skip it there. The decision and its bookkeeping happen under
 * the transport lock, while the socket send, the shared counters and the logging use copies taken
 * under it. Replacing the socket therefore never waits for a send in progress.
 */
#include "plugin/engine/BroadcastTransport.h"

#include "platform/Log.h"

#include <algorithm>

using sonvale::RelayUplinkSocket;
using sonvale::RelayUplinkStats;
using sonvale::LanServerLink;
using sonvale::MillisClock;

BroadcastTransport::BroadcastTransport(LanServerLink* lan, std::shared_ptr<RelayUplinkSocket> relay,
                                       std::shared_ptr<std::atomic<std::uint64_t>> loss,
                                       std::shared_ptr<RelayUplinkStats> healthRecord, MillisClock clock)
    : lanServer(lan),
      lanEnabled(lan != nullptr),
      nowMs(std::move(clock)),
      relayLoss(std::move(loss)),
      health(std::move(healthRecord)),
      relaySocket(std::move(relay))
{
}

std::uint64_t BroadcastTransport::capFor(std::uint64_t estimate)
{
    // An estimate of 100000 gives 50000; 0 and 32768 both give 16384.
    return estimate / 2 > kInitialCapBytes ? estimate / 2 : kInitialCapBytes;
}

void BroadcastTransport::sendToLan(const std::uint8_t* data, std::size_t length)
{
    lanServer->broadcastAudio(data, length);
}

bool BroadcastTransport::send(const std::uint8_t* data, std::size_t n)
{
    if (lanEnabled)
        sendToLan(data, n);

    std::shared_ptr<RelayUplinkSocket> socket;
    bool open = false;
    bool passed = true;
    bool logNow = false;
    std::int64_t now = 0;
    std::uint64_t queued = 0, logCap = 0, logSkipped = 0, logMaxQueued = 0;
    {
        std::lock_guard lock(mutex);
        if (!relaySocket)
            return true;
        // This copy keeps the socket alive through the unlocked send below, even if setRelaySocket
        // replaces it meanwhile.
        socket = relaySocket;
        open = socket->isOpen();
        if (open) {
            now = nowMs();
            queued = socket->bufferedAmount();
            if (gate.windowStartMs == -1)
                gate.windowStartMs = now;
            gate.maxQueuedBytes = std::max(gate.maxQueuedBytes, queued);
            // The frame's own size is not part of the test, so a passing frame can take the queue
            // above the cap.
            passed = queued <= capFor(gate.estimateBytesPerSec);
            if (!passed) {
                gate.skipped += 1;
                gate.congested = true;
            } else {
                gate.windowBytes += n;
            }
            const std::int64_t elapsed = now - gate.windowStartMs;
            if (elapsed >= kWindowMs) {
                // A window with a skip says nothing about the full rate, so the earlier estimate
                // stays. For example, 50000 bytes over 1250 ms give 40000 bytes/s and a cap of
                // 20000. The elapsed time is at least kWindowMs here, so the divisor is never
                // zero.
                if (!gate.congested && gate.windowBytes > 0)
                    gate.estimateBytesPerSec = gate.windowBytes * 1000 / static_cast<std::uint64_t>(elapsed);
                gate.windowStartMs = now;
                gate.windowBytes = 0;
                gate.congested = false;
            }
            // The test on passed matters: without it, frames that pass while the count rests at 1
            // or 251 would log again.
            logNow = !passed && gate.skipped % kLogEvery == 1;
            logCap = capFor(gate.estimateBytesPerSec);
            logSkipped = gate.skipped;
            logMaxQueued = gate.maxQueuedBytes;
        }
    }

    // With a socket that is not open, passed is still true, so the frame takes neither branch and
    // is not counted as skipped.
    if (open && passed) {
        try {
            socket->sendBinary(data, n);
            if (health) {
                std::lock_guard lock(health->mutex);
                health->framesSent += 1;
                health->bytesSent += n;
                health->lastQueuedBytes = queued;
                health->lastSendMs = nowMs();
            }
        } catch (...) {
            sonvale::log::write(sonvale::log::Level::debug, sonvale::log::Dest::systemLog, "[Sonvale] relay send error (frame dropped)");
        }
    } else if (!passed) {
        if (relayLoss)
            relayLoss->fetch_add(1, std::memory_order_relaxed);
        if (health) {
            std::lock_guard lock(health->mutex);
            health->framesSkipped += 1;
            health->lastQueuedBytes = queued;
        }
        if (logNow)
            sonvale::log::writef(sonvale::log::Level::error, sonvale::log::Dest::systemLog,
                        "[Sonvale] relay uplink backed up: skipping frames (max queued %d bytes, cap %d, skipped %d)",
                        static_cast<int>(logMaxQueued), static_cast<int>(logCap), static_cast<int>(logSkipped));
    }
    return true;
}

bool BroadcastTransport::relayOpen() const
{
    std::lock_guard lock(mutex);
    return relaySocket && relaySocket->isOpen();
}

void BroadcastTransport::setRelaySocket(std::shared_ptr<RelayUplinkSocket> relay)
{
    std::lock_guard lock(mutex);
    relaySocket = std::move(relay);
    // Clears the skip count and the queue maximum too, so gateState() covers the current socket
    // only, while the shared loss cell and health record keep counting.
    gate = GateState{};
}

BroadcastTransport::GateState BroadcastTransport::gateState() const
{
    std::lock_guard lock(mutex);
    return gate;
}
