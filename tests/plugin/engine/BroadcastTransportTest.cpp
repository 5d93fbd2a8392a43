/*
 * Checks a sender that gives each frame to the LAN link and, while a relay socket is open, offers
 * it to the relay through a gate. The gate skips a frame when the socket's queue is above a cap
 * derived from the throughput of clean one-second windows. Rig joins the sender to fake links,
 * shared counters and a hand-moved clock; the tests set the queue length, send bytes and read back
 * the gate state, loss counter and health record.
 */
#include "plugin/engine/BroadcastTransport.h"
#include "plugin/stream/StreamController.h"

#include "core/websocket/WebSocket.h"
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace sonvale {
namespace {

// The relay socket as the gate sees it; the test scripts its queued bytes.
class ScriptedSocket : public RelayUplinkSocket {
public:
    bool isOpen() const override { return open; }
    std::size_t bufferedAmount() const override { return queued; }
    void sendBinary(const std::uint8_t* data, std::size_t length) override
    {
        // Throws before recording, so `sent` holds only the frames the socket accepted.
        if (throwOnSend)
            throw std::runtime_error("WebSocket is not open");
        sent.emplace_back(data, data + length);
    }
    bool open = true;
    bool throwOnSend = false;
    std::size_t queued = 0;
    std::vector<std::vector<std::uint8_t>> sent;
};

// Reports no listeners, yet the tests expect its frames to arrive, so the sender must not hold
// them back on that count.
class CountingLan : public LanServerLink {
public:
    void broadcastAudio(const std::uint8_t*, std::size_t length) override
    {
        frames += 1;
        bytes += length;
    }
    void reportSenderDrops(std::uint64_t, std::uint64_t, std::uint32_t) override {}
    int listenerCount() const override { return 0; }
    int frames = 0;
    std::size_t bytes = 0;
};

// The transport is declared last because members are built in declaration order and its
// constructor uses the others. Its clock callback holds `this`, so a Rig must not be copied or
// moved.
struct Rig {
    Rig()
        : socket(std::make_shared<ScriptedSocket>()),
          loss(std::make_shared<std::atomic<std::uint64_t>>(0)),
          health(std::make_shared<RelayUplinkStats>()),
          transport(&lan, socket, loss, health, [this] { return nowMs; })
    {
    }
    bool sendBytes(std::size_t n)
    {
        std::vector<std::uint8_t> data(n, 0xAB);
        return transport.send(data.data(), data.size());
    }
    // Passes `estimate` bytes in one clean one-second window.
    void establishEstimate(std::uint64_t estimate)
    {
        // The empty queue keeps the window clean. On a fresh gate the first send opens the window,
        // and the last byte both closes it and counts in it: 99999 + 1 bytes over 1000 ms give
        // 100000 bytes per second.
        socket->queued = 0;
        sendBytes(estimate - 1);
        nowMs += 1000;
        sendBytes(1);
    }
    std::int64_t nowMs = 10000;
    CountingLan lan;
    std::shared_ptr<ScriptedSocket> socket;
    std::shared_ptr<std::atomic<std::uint64_t>> loss;
    std::shared_ptr<RelayUplinkStats> health;
    BroadcastTransport transport;
};

TEST(BroadcastTransport, GateCapFollowsTheEstimate)
{
    struct Row { std::uint64_t estimate, cap; };
    // The cap is half the estimate, rounded down, but at least 16384: 32769 / 2 gives 16384, and
    // 32770 is the first estimate to lift it.
    const Row rows[] = {{0, 16384}, {100000, 50000}, {32769, 16384}, {32770, 16385}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.estimate);
        EXPECT_EQ(BroadcastTransport::capFor(r.estimate), r.cap);
        Rig rig;
        if (r.estimate > 0)
            rig.establishEstimate(r.estimate);
        EXPECT_EQ(rig.transport.gateState().estimateBytesPerSec, r.estimate);
        const size_t before = rig.socket->sent.size();
        rig.socket->queued = r.cap;
        rig.sendBytes(100);
        EXPECT_EQ(rig.socket->sent.size(), before + 1) << "a queue at the cap passes";
        rig.socket->queued = r.cap + 1;
        rig.sendBytes(100);
        EXPECT_EQ(rig.socket->sent.size(), before + 1) << "one byte over is skipped";
        EXPECT_EQ(rig.transport.gateState().skipped, 1u);
        EXPECT_EQ(rig.lan.frames, static_cast<int>(before) + 2) << "LAN listeners get every frame";
    }
}

TEST(BroadcastTransport, CongestedWindowLeavesTheEstimate)
{
    Rig rig;
    rig.establishEstimate(100000);
    rig.socket->queued = 60000;
    rig.sendBytes(500); // skipped: the window is congested
    rig.socket->queued = 0;
    rig.nowMs += 1000;
    rig.sendBytes(9000);
    // Measuring the congested window would have cut the estimate to 9000, because skipped frames
    // make the link look slower than it is.
    EXPECT_EQ(rig.transport.gateState().estimateBytesPerSec, 100000u);
    // The next window starts afresh and measures again.
    rig.sendBytes(39999);
    rig.nowMs += 1000;
    rig.sendBytes(1);
    // A clean window replaces the old estimate outright, downwards too: 39999 + 1 bytes in one
    // second.
    EXPECT_EQ(rig.transport.gateState().estimateBytesPerSec, 40000u);
}

TEST(BroadcastTransport, SkipsAreCountedEverywhereAndLoggedEvery250)
{
    log::Capture capture;
    Rig rig;
    rig.socket->queued = 20000;
    for (int i = 0; i < 501; ++i)
        rig.sendBytes(100);
    EXPECT_EQ(rig.transport.gateState().skipped, 501u);
    EXPECT_EQ(rig.loss->load(), 501u);
    {
        std::lock_guard lock(rig.health->mutex);
        EXPECT_EQ(rig.health->framesSkipped, 501u);
        EXPECT_EQ(rig.health->lastQueuedBytes, 20000u);
        EXPECT_EQ(rig.health->framesSent, 0u);
    }
    // One line for the first skip and one for each 250th after it: skips 1, 251 and 501.
    EXPECT_EQ(capture.count("[Sonvale] relay uplink backed up: skipping frames"), 3);
    EXPECT_TRUE(capture.contains("(max queued 20000 bytes, cap 16384, skipped 1)"));
    EXPECT_TRUE(capture.contains("skipped 251)"));
    EXPECT_TRUE(capture.contains("skipped 501)"));
    EXPECT_EQ(rig.lan.frames, 501);
}

TEST(BroadcastTransport, PassedFramesUpdateTheHealthRecord)
{
    Rig rig;
    rig.socket->queued = 123;
    rig.sendBytes(700);
    // Declared after the rig, the lock is released before the rig lets go of the record that holds
    // the mutex.
    std::lock_guard lock(rig.health->mutex);
    EXPECT_EQ(rig.health->framesSent, 1u);
    EXPECT_EQ(rig.health->bytesSent, 700u);
    EXPECT_EQ(rig.health->lastQueuedBytes, 123u);
    EXPECT_EQ(rig.health->lastSendMs, rig.nowMs);
}

TEST(BroadcastTransport, WifiStreamSendsToTheLanOnly)
{
    CountingLan lan;
    // The socket, loss counter and health record may all be null. The window start then stays at
    // -1, because the gate never runs.
    BroadcastTransport transport(&lan, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> frame(100, 1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(transport.send(frame.data(), frame.size()));
    EXPECT_EQ(lan.frames, 3);
    EXPECT_FALSE(transport.relayOpen());
    EXPECT_EQ(transport.gateState().windowStartMs, -1);
}

TEST(BroadcastTransport, ClosedSocketSkipsNothingAndSendErrorsAreSwallowed)
{
    log::Capture capture;
    Rig rig;
    rig.socket->open = false;
    // An open socket with this queue would have its frame skipped; on a closed one the gate is not
    // consulted, so nothing counts as loss.
    rig.socket->queued = 99999;
    rig.sendBytes(100);
    EXPECT_EQ(rig.transport.gateState().skipped, 0u);
    EXPECT_EQ(rig.loss->load(), 0u);
    EXPECT_FALSE(rig.transport.relayOpen());

    rig.socket->open = true;
    rig.socket->queued = 0;
    rig.socket->throwOnSend = true;
    // The exception stays inside send, which still returns true because the LAN got the frame.
    EXPECT_TRUE(rig.sendBytes(100));
    EXPECT_TRUE(capture.contains("[Sonvale] relay send error (frame dropped)"));
    EXPECT_EQ(rig.lan.frames, 2);
}

TEST(BroadcastTransport, ReconnectRestartsTheGate)
{
    Rig rig;
    rig.establishEstimate(100000);
    // This queue is below the old socket's cap of 50000 but above the starting cap of 16384, so
    // using it on both sockets shows that the estimate was dropped.
    rig.socket->queued = 40000;
    rig.sendBytes(10);
    ASSERT_EQ(rig.transport.gateState().skipped, 0u);

    auto fresh = std::make_shared<ScriptedSocket>();
    fresh->queued = 40000;
    rig.transport.setRelaySocket(fresh);
    EXPECT_EQ(rig.transport.gateState().estimateBytesPerSec, 0u);
    rig.sendBytes(10);
    EXPECT_TRUE(fresh->sent.empty()) << "back to the 16384-byte cap";
    EXPECT_EQ(rig.transport.gateState().skipped, 1u);
}

TEST(BroadcastTransport, ControllerSeesTheRelayStateThroughAnUntypedHandle)
{
    CountingLan lan;
    // A shared_ptr<void> keeps the deleter of the type it was made from, but the pointer itself
    // carries no type, so the handle must really hold a BroadcastTransport.
    std::shared_ptr<void> wifi = std::make_shared<BroadcastTransport>(&lan, nullptr, nullptr, nullptr);
    EXPECT_FALSE(StreamController::relayTransportOpen(wifi));
    EXPECT_FALSE(StreamController::relayTransportOpen(nullptr));
    auto socket = std::make_shared<ScriptedSocket>();
    std::shared_ptr<void> remote = std::make_shared<BroadcastTransport>(&lan, socket, nullptr, nullptr);
    EXPECT_TRUE(StreamController::relayTransportOpen(remote));
    StreamController::relayTransportSetWs(remote, nullptr);
    EXPECT_FALSE(StreamController::relayTransportOpen(remote));

    // A real relay socket that has not opened yet: frames go to the LAN only.
    StreamController::relayTransportSetWs(remote, std::make_shared<rtc::WebSocket>());
    EXPECT_FALSE(StreamController::relayTransportOpen(remote));
    std::vector<std::uint8_t> frame(64, 7);
    EXPECT_TRUE(static_cast<BroadcastTransport*>(remote.get())->send(frame.data(), frame.size()));
    EXPECT_EQ(lan.frames, 1);
    EXPECT_EQ(static_cast<BroadcastTransport*>(remote.get())->gateState().skipped, 0u);
}

} // namespace
} // namespace sonvale
