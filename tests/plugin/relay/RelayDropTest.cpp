// The relay connection dropping under a running Remote stream: every way it
// can drop, the supervisor's schedule and its endings, and the uplink gate
// when the relay stops reading.
#include "platform/Log.h"
#include "tests/plugin/relay/RelayTestKit.h"

namespace sonvale::testing {
namespace {

using relaytest::FakeRelay;
using nlohmann::json;
using namespace std::chrono_literals;

// Adds a per-connection frame count to the relay fixture. The checks below read the controller's
// state as 3 while the relay is connected, 2 while it retries, 4 after a refusal that ends the
// stream and 0 after stop().
class RelayDrop : public RelayFixture {
public:
    int framesOn(FakeRelay& relay, int conn)
    {
        // The relay keys its counts by the connection number written as text. A connection that
        // has sent no frame yet has no entry and reads as 0, so a test can poll this before the
        // first frame arrives.
        const auto s = relay.state();
        return s["framesByConn"].value(std::to_string(conn), 0);
    }
};

// Every row runs the same course against its own relay and controller: stream on the first socket,
// drop it, wait for the next one, then compare code, session and token with those from before the
// drop.
TEST_F(RelayDrop, EveryDropResumesTheSessionAndKeepsTheCode)
{
    struct Row {
        const char* what;
        std::function<void(FakeRelay&)> drop;
        // The session id expected after recovery: sess-1 when the relay still knows the session,
        // sess-2 when it had to create a new one.
        const char* sessionAfter;
    };
    const Row rows[] = {
        {"close", [](FakeRelay& r) { r.command({{"cmd", "close"}, {"code", 1001}}); }, "sess-1"},
        {"reset", [](FakeRelay& r) { r.command({{"cmd", "reset"}}); }, "sess-1"},
        {"ping silence", [](FakeRelay& r) { r.command({{"cmd", "pause"}}); }, "sess-1"},
        {"down, then back on the same port",
         [](FakeRelay& r) {
             r.command({{"cmd", "down"}});
             // Keeps the port closed for a while, so the supervisor has to live through failed
             // attempts and not just one lost socket.
             std::this_thread::sleep_for(300ms);
             r.command({{"cmd", "up"}});
         },
         "sess-1"},
        {"sessions lost",
         [](FakeRelay& r) {
             // The sessions must be gone before the socket closes. In the other order a quick
             // reconnect could still resume sess-1.
             r.command({{"cmd", "forget"}});
             r.command({{"cmd", "close"}, {"code", 1011}});
         },
         "sess-2"},
    };
    // In the "ping silence" row the relay neither closes nor resets the socket, so missing ping
    // answers are the sign of the drop. A short interval brings that sign well inside the 30 s
    // wait.
    timing.pingIntervalMs = 100;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeRelay relay;
        relay.command({{"cmd", "listeners"}, {"count", 3}});
        make();
        // The audio thread keeps running from row to row while the controller is replaced, so only
        // the first row starts it.
        if (!player.joinable())
            playAudio();
        log::Capture log;
        const std::string code = startRemote(relay.url());
        ASSERT_EQ(controller->connectionState(), 3);
        // Audio must have reached the relay on socket 1 first; otherwise the drop would hit a
        // stream that was not flowing yet.
        ASSERT_TRUE(eventually([&] { return framesOn(relay, 1) > 0; }));

        r.drop(relay);
        // The three conditions are needed together. Just after the drop the controller may still
        // report 3 from the old socket, and a new socket counts as opened before its session is
        // ready. The count is "at least 2" because a row may take more than one new socket.
        ASSERT_TRUE(eventually([&] { return relay.state()["opened"].get<int>() >= 2 &&
                                            controller->connectionState() == 3 &&
                                            controller->relaySessionId() == r.sessionAfter; },
                               30s));
        // Reads the newest connection number again, as it need not be 2.
        const int conn = relay.state()["opened"].get<int>();
        ASSERT_TRUE(eventually([&] { return framesOn(relay, conn) > 0; })) << "audio flows on the new socket";
        EXPECT_EQ(controller->activePairingCode(), code);
        const auto registers = relay.received("register_code");
        // The code is registered once for the first socket and again after the drop. The last
        // registration has to tie the unchanged code to the session that is now valid, which is
        // sess-2 in the last row.
        ASSERT_GE(registers.size(), 2u);
        EXPECT_EQ(registers.back()["code"], code);
        EXPECT_EQ(registers.back()["sessionId"], r.sessionAfter);
        const auto resumes = relay.received("resume_session");
        // A resume is tried in the "sessions lost" row too. The token it offered is still the
        // controller's token afterwards, so the token outlives the change of session.
        ASSERT_FALSE(resumes.empty());
        EXPECT_EQ(resumes.back()["sessionToken"], controller->relaySessionTokenForTest());
        EXPECT_EQ(relay.count("leave_session"), 0) << "a replaced socket is closed without leave_session";
        EXPECT_TRUE(log.contains("[Sonvale] relay supervisor: connection lost, reconnecting"));
        EXPECT_TRUE(log.contains("[Sonvale] relay supervisor: reconnected"));
        EXPECT_EQ(controller->relayReconnectAttempts(), 0);
        const auto health = controller->relayHealth();
        EXPECT_GE(health.connectionsLost, 1);
        EXPECT_EQ(relay.state()["problems"], json::array());
        // Only a resumed session is held to the three listeners that were set before the start.
        if (std::string(r.sessionAfter) == "sess-1") {
            EXPECT_TRUE(eventually([&] { return controller->listenerTotal() == 3; }));
        }
        controller->stop();
        // The message reaches the relay some time after stop() returns, so it is polled for. The
        // count was 0 before, which makes this the stream's one deliberate goodbye.
        EXPECT_TRUE(eventually([&] { return relay.count("leave_session") == 1; }));
        // The controller goes before this row's relay, which is destroyed at the end of the loop
        // body.
        controller.reset();
    }
}

TEST_F(RelayDrop, ConflictOnResumeEndsTheStream)
{
    FakeRelay relay;
    make();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    // Scripted before the close, so that the first resume already meets the conflict; -1 keeps the
    // answer in place should another resume follow.
    relay.on("resume_session", json::array({{{"send", {{"type", "error"}, {"code", "TRANSMITTER_CONFLICT"}}}}}), -1);
    relay.command({{"cmd", "close"}, {"code", 1001}});
    ASSERT_TRUE(waitState(4));
    EXPECT_EQ(controller->streamError(), 2);
    EXPECT_EQ(controller->errorDetail(), "Another transmitter took over this session");
    EXPECT_FALSE(controller->isRunning());
    // The stream had been connected, so its end is not counted as a failed connect.
    EXPECT_EQ(events->count("relay_connect_failed"), 0);
    EXPECT_EQ(host.state.load(), 4);
    // An ended stream still accepts stop(), which takes the state from 4 back to 0.
    controller->stop();
    EXPECT_EQ(controller->connectionState(), 0);
}

TEST_F(RelayDrop, RetriesWithoutLimitUntilTheRelayIsBack)
{
    FakeRelay relay;
    make();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    relay.command({{"cmd", "down"}});
    // With seven scheduled attempts, a count of 10 means that at least three slow ones were made
    // as well, so the end of the schedule does not end the retries.
    ASSERT_TRUE(eventually([&] { return controller->relayReconnectAttempts() >= 10; }, 30s))
        << "seven scheduled attempts, then slow ones";
    EXPECT_EQ(controller->connectionState(), 2);
    EXPECT_EQ(host.state.load(), 2);
    bool slow = false;
    for (const auto& e : controller->relayHealth().events)
        slow = slow || e.text == "relay: slow retry";
    EXPECT_TRUE(slow);
    relay.command({{"cmd", "up"}});
    ASSERT_TRUE(waitState(3));
    // A successful reconnect clears the counter, so a later drop starts counting from zero.
    EXPECT_EQ(controller->relayReconnectAttempts(), 0);
}

TEST_F(RelayDrop, StopAndDestructionDuringReconnectEndQuietly)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "stop");
        FakeRelay relay;
        make();
        ASSERT_EQ(startRemote(relay.url()).size(), 6u);
        relay.command({{"cmd", "down"}});
        // State 2 shows that the supervisor is retrying, so the stop or the destruction below
        // lands in the middle of a reconnect.
        ASSERT_TRUE(waitState(2));
        if (destroy) {
            // Nothing can be asked of a destroyed controller; this round passes if the destructor
            // returns without a crash while the relay is down.
            controller.reset();
            continue;
        }
        controller->stop();
        EXPECT_EQ(controller->connectionState(), 0);
        EXPECT_EQ(controller->streamError(), 0);
        EXPECT_EQ(controller->listenerTotal(), 0);
    }
}

// Destroying the controller while the relay floods it: a relay callback that
// is running finishes before the controller goes (sanitizer runs check it).
TEST_F(RelayDrop, DestructionWaitsForARunningRelayCallback)
{
    FakeRelay relay;
    make();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    // command() blocks until the relay answers, so the flood needs its own thread. Until join()
    // the main thread must leave the relay alone, because both would share one command pipe and
    // its answers.
    std::thread flood([&] {
        relay.command({{"cmd", "push"}, {"repeat", 20000}, {"data", {{"type", "listener_count"}, {"count", 1}}}});
    });
    // The first handled message proves that callbacks have started before the controller is
    // destroyed.
    EXPECT_TRUE(eventually([&] { return controller->relayListenerCount() == 1; }));
    controller.reset();
    flood.join();
}

// The relay asks for a longer wait before it restarts; the supervisor's first
// attempt honours it (its lower bound is safe to check on a busy machine).
TEST_F(RelayDrop, ServerRestartingDelaysTheFirstAttempt)
{
    FakeRelay relay;
    make();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    relay.push({{"type", "server_restarting"}, {"retryAfterMs", 2000}});
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : controller->relayHealth().events)
            if (e.text == "relay: session created")
                return true;
        return false;
    }));
    std::this_thread::sleep_for(100ms); // the notice is read before the close
    const auto dropped = std::chrono::steady_clock::now();
    relay.command({{"cmd", "close"}, {"code", 1012}});
    ASSERT_TRUE(eventually([&] { return relay.state()["opened"] == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - dropped, 1600ms) << "2000 ms with jitter 0.8 at least";
    ASSERT_TRUE(waitState(3));

    // Consumed: the next drop starts from the schedule again (20 ms), well
    // before the relay's wait could have ended.
    const auto again = std::chrono::steady_clock::now();
    relay.command({{"cmd", "close"}, {"code", 1012}});
    ASSERT_TRUE(eventually([&] { return relay.state()["opened"] == 3; }));
    EXPECT_LT(std::chrono::steady_clock::now() - again, 1600ms) << "the relay's wait was used once";
    ASSERT_TRUE(waitState(3));
}

// The production first delay, once, in real time: the attempt starts no
// sooner than 800 ms after the drop.
TEST_F(RelayDrop, RealTimeReconnectHonoursTheJitterWindow)
{
    // Replaces the fixture's schedule with the one a default RelayTiming carries.
    timing.reconnectScheduleMs = RelayTiming{}.reconnectScheduleMs;
    FakeRelay relay;
    make();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    const auto dropped = std::chrono::steady_clock::now();
    relay.command({{"cmd", "close"}, {"code", 1001}});
    ASSERT_TRUE(eventually([&] { return relay.state()["opened"] == 2; }));
    const auto waited = std::chrono::steady_clock::now() - dropped;
    EXPECT_GE(waited, 800ms);
    // The upper bound is loose because the measured time also includes connecting, which can be
    // slow on a busy machine.
    EXPECT_LT(waited, 10s);
    ASSERT_TRUE(waitState(3));
}

// Twenty drops during one stream: every one resumes, the listener count the
// relay reports stays right, and the stream ends cleanly.
TEST_F(RelayDrop, TwentyDropsDuringOneStream)
{
    FakeRelay relay;
    relay.command({{"cmd", "listeners"}, {"count", 2}});
    make();
    playAudio();
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        relay.command({{"cmd", i % 2 == 0 ? "close" : "reset"}, {"code", 1001}});
        // The first socket is number 1, so after drop i the count must be exactly i + 2: 2 after
        // the first drop and 21 after the last. A drop that cost two sockets would fail here.
        ASSERT_TRUE(eventually([&] { return relay.state()["opened"] == i + 2 && controller->connectionState() == 3; },
                               30s));
        // The pushed counts run 2, 3, 4 and start over, so neighbouring rounds differ and the
        // previous round's value cannot pass for the new one.
        relay.push({{"type", "listener_count"}, {"count", 2 + i % 3}});
        ASSERT_TRUE(eventually([&] { return controller->listenerTotal() == 2 + i % 3; }));
    }
    EXPECT_EQ(controller->relaySessionId(), "sess-1");
    EXPECT_EQ(relay.state()["frameProblems"], json::array());
    controller->stop();
    EXPECT_EQ(controller->listenerTotal(), 0);
    EXPECT_EQ(host.listeners.load(), 0);
    EXPECT_TRUE(eventually([&] { return relay.count("leave_session") == 1 && relay.state()["open"] == 0; }));
}

// A relay that stops reading: the socket's queue grows past the gate's cap,
// and the transmitter skips frames with its rate-limited log line.
TEST_F(RelayDrop, UplinkGateSkipsFramesWhenTheRelayStopsReading)
{
    FakeRelay::Options small;
    // Both socket buffers are made small, this one and the sender's below. With large ones the
    // kernel would take in much of the audio before the transmitter's own queue grew.
    small.receiveBufferBytes = 4096;
    FakeRelay relay(small);
    host.codec = 6; // Opus 320k: the queue fills fastest
    timing.pingIntervalMs = 0; // a relay that stops reading also stops answering pings
    sendBufferBytes = 4096;
    make();
    playAudio();
    log::Capture log;
    ASSERT_EQ(startRemote(relay.url()).size(), 6u);
    // Waits for a flowing stream, so the backlog comes from the pause and not from the start.
    ASSERT_TRUE(eventually([&] { return relay.state()["frames"].get<int>() > 10; }));
    relay.command({{"cmd", "pause"}});
    ASSERT_TRUE(eventually([&] { return log.contains("[Sonvale] relay uplink backed up: skipping frames"); }, 30s));
    const auto health = controller->relayHealth();
    EXPECT_GT(health.framesSkipped, 0u);
    EXPECT_GT(health.lastQueuedBytes, 16384u);
    EXPECT_GT(controller->relayLossCell()->load(), 0u);
    // Skipping frames is no drop: the connection stays up, and the loss shows only in the counters
    // and the loss cell.
    EXPECT_EQ(controller->connectionState(), 3);
    relay.command({{"cmd", "resume"}});
}

} // namespace
} // namespace sonvale::testing
