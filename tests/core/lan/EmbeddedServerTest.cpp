// The LAN server facade with real WebSocket clients over loopback: start and
// stop rules, listener-count callbacks per facade, teardown while hooks and
// callbacks run, and races of start/stop/broadcast/close (run under
// ThreadSanitizer too).
#include "core/lan/EmbeddedServer.h"
#include "core/media/AudioFrame.h"
#include "core/media/SendHistory.h"
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "tests/core/lan/TestPhone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sonvale {
namespace {

using namespace std::chrono_literals;

// Whether `value` reaches `expected` within a few seconds.
bool settlesAt(const std::atomic<int>& value, int expected)
{
    // Polls at most 500 times at 10 ms, about five seconds. A value that only passes through
    // `expected` between two polls can be missed, so use this for counts that stay put.
    for (int i = 0; i < 500 && value.load() != expected; ++i)
        std::this_thread::sleep_for(10ms);
    // Read once more, so a value that arrived during the last sleep still counts.
    return value.load() == expected;
}

void configure(EmbeddedServer& server)
{
    server.setStreamConfig("Mix", "", "opus_128", 2, 48000, 128);
}

TEST(EmbeddedServer, StartIsIdempotentAndATakenPortFails)
{
    // In place before the first start, because the line checked below is logged while the server
    // is being created.
    log::Capture capture;
    EmbeddedServer a;
    // Port 0 lets the system pick a free port; the return value is the one really bound, and 0 as
    // a result means failure.
    const auto port = a.start(0, "");
    ASSERT_NE(port, 0);
    EXPECT_TRUE(capture.contains("[Sonvale] EmbeddedServer: creating rtc::WebSocketServer on all addresses port 0"));
    // The request names a port that is sure to differ from the running one (2 if that is 1,
    // otherwise 1), so getting `port` back shows that a second start changes nothing.
    EXPECT_EQ(a.start(port == 1 ? 2 : 1, "127.0.0.1"), port);
    EXPECT_TRUE(a.isRunning());

    EmbeddedServer b;
    // `a` still listens on this port on all addresses, loopback included, so `b` cannot bind it.
    EXPECT_EQ(b.start(port, "127.0.0.1"), 0);
    EXPECT_FALSE(b.isRunning());
    EXPECT_EQ(b.port(), 0);
    EXPECT_TRUE(capture.contains("[Sonvale] EmbeddedServer: start on port " + std::to_string(port) + " failed: "));

    const auto session = a.sessionId();
    EXPECT_EQ(session.size(), 36u);
    a.stop();
    // The second stop finds nothing running and must leave the same state as the first.
    a.stop();
    EXPECT_FALSE(a.isRunning());
    EXPECT_EQ(a.port(), 0);
    EXPECT_NE(a.start(0, "127.0.0.1"), 0);
    // The id belongs to the object and not to one run: it survives a stop and a new start.
    EXPECT_EQ(a.sessionId(), session);

    // A server that must prove itself on a loopback address serves behind
    // the loopback gate (LoopbackGateTest.cpp).
    EmbeddedServer c;
    c.requireLoopbackProof(true);
    const auto gated = c.start(0, "127.0.0.1");
    EXPECT_NE(gated, 0);
    EXPECT_TRUE(capture.contains("loopback proof required on port " + std::to_string(gated)));
}

TEST(EmbeddedServer, ListenerCountCallbacksBelongToTheirFacade)
{
    EmbeddedServer server;
    configure(server);
    const auto port = server.start(0, "127.0.0.1");
    // -1 can never be a listener count, so it marks a callback that was not called.
    std::atomic<int> first{-1}, second{-1};
    server.onListenerCountChanged([&](int n) { first = n; });
    // A facade keeps one callback, so this replaces the first one; `first` must stay at -1 below.
    server.onListenerCountChanged([&](int n) { second = n; });
    Phone phone(port);
    ASSERT_TRUE(phone.waitOpen());
    ASSERT_TRUE(phone.join());
    // The count reaches the phone as the callbacks are called: wait for them.
    EXPECT_TRUE(settlesAt(second, 1));
    EXPECT_EQ(first.load(), -1);
    EXPECT_EQ(server.listenerCount(), 1);

    // Removed before the disconnect, so `second` keeps its 1 although the real count falls to 0.
    server.onListenerCountChanged(nullptr);
    server.disconnectAllListeners();
    EXPECT_TRUE(phone.waitFor(R"({"type":"session_ended","reason":"stream_stopped"})"));
    EXPECT_TRUE(phone.waitClosed());
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(server.listenerCount(), 0);

    // A moved facade keeps its callback key and its core.
    EmbeddedServer moved(std::move(server));
    moved.onListenerCountChanged([&](int n) { second = n; });
    // Cleared so that the 1 left by the earlier phone cannot satisfy the wait below. The second
    // phone uses the old port, which works only if the running core moved along.
    second = -1;
    Phone again(port);
    ASSERT_TRUE(again.waitOpen());
    ASSERT_TRUE(again.join());
    EXPECT_TRUE(settlesAt(second, 1));
    EXPECT_EQ(server.listenerCount(), 0); // moved-from: neutral
    EXPECT_FALSE(server.isRunning());
}

// The owner of a server whose hooks hold it weakly, as a stream controller does.
struct Owner : std::enable_shared_from_this<Owner> {
    EmbeddedServer server;
    std::atomic<int> hookCalls{0};
};

TEST(EmbeddedServer, StopWaitsAtMostTwoSecondsForAHookThatOutlivesItsOwner)
{
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    // Shared and captured by value, because the hook goes on using both after the owner has been
    // destroyed.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::atomic<int>>(0);
    // The three hooks are, in order, the request, the ended and the push hook. The request hook
    // holds only a weak pointer; a strong one would keep the owner alive and the reset below would
    // destroy nothing.
    owner->server.setTalkbackHost(
        [weak, release, reached] {
            while (!release->load())
                std::this_thread::sleep_for(5ms);
            if (auto o = weak.lock())
                o->hookCalls++;
            else
                reached->fetch_add(1); // the owner is gone: do nothing
            return true;
        },
        [] {}, nullptr);
    configure(owner->server);
    const auto port = owner->server.start(0, "127.0.0.1");
    owner->server.setTalkbackAllowed(true);
    Phone phone(port);
    ASSERT_TRUE(phone.waitOpen());
    ASSERT_TRUE(phone.join());
    phone.send(R"({"type":"talkback_request"})");
    // Gives the request time to arrive in the hook. If the hook were not running yet, the reset
    // would have nothing to wait for and the lower bound below would fail.
    std::this_thread::sleep_for(200ms);

    const auto began = std::chrono::steady_clock::now();
    owner.reset(); // destroys the server while the hook runs
    const auto took = std::chrono::steady_clock::now() - began;
    // The hook is still held here, so only the server's own limit can end the wait. The lower
    // bound sits just under two seconds to allow for timing error, the upper one leaves room for a
    // slow machine.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
    release->store(true);
    // Up to two more seconds for the released hook to wake up, fail to lock the weak pointer and
    // count itself.
    for (int i = 0; i < 200 && reached->load() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(reached->load(), 1);
}

TEST(EmbeddedServer, DestructionWaitsForAListenerCountCallbackInProgress)
{
    auto server = std::make_unique<EmbeddedServer>();
    configure(*server);
    const auto port = server->start(0, "127.0.0.1");
    std::atomic<bool> entered{false}, finished{false};
    server->onListenerCountChanged([&](int) {
        entered = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    Phone phone(port);
    ASSERT_TRUE(phone.waitOpen());
    phone.send(R"({"type":"join_session","sessionId":"default"})");
    // Waits up to a second for the callback to begin, as destroying the server earlier would not
    // test the overlap.
    for (int i = 0; i < 500 && !entered; ++i)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(entered.load());
    server.reset(); // the callback's owner goes away while it runs
    // Checked without any wait: it holds only if the destructor sat out the 300 ms sleep. It also
    // matters for memory, since the callback writes to locals of this test.
    EXPECT_TRUE(finished.load());
}

// Runs `body` on a thread of its own and gives it `limit` to finish. A
// deadlock ends the process at once (the stuck thread cannot be joined), so
// the test fails instead of hanging until the suite's time-out.
void finishesWithin(std::chrono::seconds limit, const char* what, const std::function<void()>& body)
{
    // The task carries an exception from `body` into the future. That future, unlike one from
    // std::async, does not block when destroyed, so a stuck body cannot hold up this function.
    std::packaged_task<void()> task(body);
    auto done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not finish within %lld s: deadlock\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    // Throws again here whatever `body` threw on its own thread.
    done.get();
}

// Runs `onDestroy` when the last copy of the hook or callback holding it goes.
struct DestructorCall {
    std::function<void()> onDestroy;
    ~DestructorCall()
    {
        if (onDestroy)
            onDestroy();
    }
};

TEST(EmbeddedServer, ReplacedHooksAndCallbacksDieOutsideTheServerLocks)
{
    // Each case installs a hook or callback whose destruction comes back into
    // the server, then removes or replaces it.
    struct Case {
        const char* name;
        std::function<void(EmbeddedServer&, std::shared_ptr<DestructorCall>)> install;
        std::function<void(EmbeddedServer&)> remove;
    };
    // Once `install` returns, only the server's copies hold the probe. In the first case two hooks
    // share it, so it dies only when both are gone.
    const Case cases[] = {
        {"talkback hooks replaced",
         [](EmbeddedServer& s, auto probe) { s.setTalkbackHost([probe] { return true; }, [probe] {}, nullptr); },
         [](EmbeddedServer& s) { s.setTalkbackHost(nullptr, nullptr, nullptr); }},
        {"talkback hooks removed by a stop",
         [](EmbeddedServer& s, auto probe) { s.setTalkbackHost(nullptr, nullptr, [probe](auto, auto) {}); },
         [](EmbeddedServer& s) { s.stop(); }},
        {"listener-count callback replaced",
         [](EmbeddedServer& s, auto probe) { s.onListenerCountChanged([probe](int) {}); },
         [](EmbeddedServer& s) { s.onListenerCountChanged([](int) {}); }},
        {"listener-count callback removed",
         [](EmbeddedServer& s, auto probe) { s.onListenerCountChanged([probe](int) {}); },
         [](EmbeddedServer& s) { s.onListenerCountChanged(nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmbeddedServer server;
        ASSERT_NE(server.start(0, "127.0.0.1"), 0);
        // Moves from -1 to 0 only if the probe died and its call to listenerCount() came back.
        std::atomic<int> seen{-1};
        auto probe = std::make_shared<DestructorCall>();
        probe->onDestroy = [&] { seen = server.listenerCount(); };
        // Moved and not copied: a reference kept here would put the destruction off until the end
        // of the loop body, outside the step under test.
        c.install(server, std::move(probe));
        // If the server dropped the old hook while holding a lock that listenerCount() needs, this
        // call would block on itself and the limit would end the process.
        finishesWithin(10s, c.name, [&] { c.remove(server); });
        EXPECT_EQ(seen.load(), 0);
        server.stop();
    }
}

TEST(EmbeddedServer, AStopWhoseHooksHoldTheLastReferenceToTheOwner)
{
    // As a stream controller whose hooks keep it alive: the stop lets the
    // owner go, and with it this very facade.
    auto owner = std::make_shared<Owner>();
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto marker = std::make_shared<DestructorCall>();
    marker->onDestroy = [destroyed] { destroyed->store(true); };
    // This closes a ring: the owner holds the server, the server holds the hook, and the hook
    // holds the owner. Only the server letting go of its hooks can break it.
    owner->server.setTalkbackHost([owner, marker] { return true; }, nullptr, nullptr);
    ASSERT_NE(owner->server.start(0, "127.0.0.1"), 0);
    // Taken while `owner` is still set. After the reset below the object lives on through the
    // hook, so the pointer stays valid until the stop.
    EmbeddedServer* server = &owner->server;
    // With the test's own copy gone, the marker dies exactly when the hook does.
    marker.reset();
    owner.reset(); // only the hook holds the owner now
    // The server is destroyed in the course of this call, so `server` dangles afterwards and only
    // the separate `destroyed` flag may be read.
    finishesWithin(10s, "stop", [&] { server->stop(); });
    EXPECT_TRUE(destroyed->load());
}

TEST(EmbeddedServer, StopWaitsForAPushOrEndedHookInFlight)
{
    sonvale::FrameHeader header;
    header.version = 1;
    header.flags = kFlagTalkback;
    header.codec = 1;
    header.channels = 1;
    header.bitsPerSample = 32;
    header.sampleRate = 48000;
    header.payloadLength = 10;
    // One talkback frame: the header followed by ten zero bytes of payload.
    std::vector<std::uint8_t> talkback(kFrameHeaderBytes + header.payloadLength, 0);
    writeFrameHeader(header, talkback.data());

    struct Case {
        const char* name;
        bool push; // else the ended hook, through talkback_end
    } cases[] = {{"push hook", true}, {"ended hook", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entered = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto slowCall = [entered, finished] {
            entered->store(true);
            std::this_thread::sleep_for(300ms);
            finished->store(true);
        };
        EmbeddedServer server;
        configure(server);
        if (c.push)
            server.setTalkbackHost([] { return true; }, nullptr, [slowCall](auto, auto) { slowCall(); });
        else
            server.setTalkbackHost([] { return true; }, slowCall, nullptr);
        const auto port = server.start(0, "127.0.0.1");
        ASSERT_NE(port, 0);
        server.setTalkbackAllowed(true);
        Phone phone(port);
        ASSERT_TRUE(phone.waitOpen());
        ASSERT_TRUE(phone.join());
        phone.send(R"({"type":"talkback_request"})");
        // Wait for the grant first, so that the frame or the end message that follows belongs to
        // an accepted talkback.
        ASSERT_TRUE(phone.waitFor(R"("accept":true)"));
        if (c.push)
            phone.ws->send(reinterpret_cast<const std::byte*>(talkback.data()), talkback.size());
        else
            phone.send(R"({"type":"talkback_end"})");
        for (int i = 0; i < 500 && !entered->load(); ++i)
            std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(entered->load());
        server.stop();
        // No wait before this check: the flag is set only if stop() stayed until the 300 ms call
        // had returned.
        EXPECT_TRUE(finished->load());
    }
}

// Builds a frame by hand: 22 header bytes and 200 payload bytes, with numbers stored high byte
// first. The rate is 0x00BB80 = 48000, and sequence 300 becomes the bytes 0, 0, 1, 44.
std::vector<std::uint8_t> opusFrame(std::uint32_t seq)
{
    std::vector<std::uint8_t> f(22 + 200, 0);
    f[0] = 1;
    f[2] = 1;
    f[3] = 2;
    f[5] = 32;
    f[7] = 0x00, f[8] = 0xBB, f[9] = 0x80; // 48000
    f[10] = static_cast<std::uint8_t>(seq >> 24), f[11] = static_cast<std::uint8_t>(seq >> 16);
    f[12] = static_cast<std::uint8_t>(seq >> 8), f[13] = static_cast<std::uint8_t>(seq);
    f[20] = 0, f[21] = 200;
    return f;
}

TEST(EmbeddedServer, StartStopBroadcastAndCloseRaceSafely)
{
    EmbeddedServer server;
    configure(server);
    server.setTalkbackHost([] { return true; }, [] {}, [](const std::uint8_t*, std::size_t) {});
    std::atomic<int> callbacks{0};
    server.onListenerCountChanged([&](int) { callbacks++; });
    std::atomic<bool> done{false};
    // Shared between this thread, which restarts the server, and the phones thread; 0 means there
    // is nothing to connect to.
    std::atomic<std::uint16_t> port{server.start(0, "127.0.0.1")};
    ASSERT_NE(port.load(), 0);
    std::thread encoder, phones, control;
    // Every way out of the test stops and joins its threads first.
    struct StopAndJoin {
        std::atomic<bool>& done;
        std::thread* threads[3];
        ~StopAndJoin()
        {
            done = true;
            for (auto* t : threads)
                if (t->joinable())
                    t->join();
        }
    } stopAndJoin{done, {&encoder, &phones, &control}};

    encoder = std::thread([&] {
        auto history = std::make_shared<SendHistory>(1 << 20, 7);
        std::uint32_t seq = 0;
        while (!done) {
            const auto f = opusFrame(seq);
            history->store(f.data(), f.size(), seq);
            server.broadcastAudio(f.data(), f.size());
            // The host figure is a running total that grows by one every 100 frames: sequence 250
            // reports 2.
            server.reportSenderDrops(seq / 100, 0, seq);
            ++seq;
            std::this_thread::sleep_for(1ms);
        }
    });
    phones = std::thread([&] {
        while (!done) {
            // Read once, so both phones aim at the same run. The server may stop in between; a
            // phone that fails to open just leads to the next round.
            const auto p = port.load();
            if (p == 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            Phone a(p), b(p);
            if (a.waitOpen() && b.waitOpen()) {
                a.join();
                b.join();
                a.send(R"({"type":"talkback_request"})");
                // The epoch is the text form of the 7 given to the histories in this test.
                b.send(R"({"type":"resend_request","epoch":"00000007","ranges":[[0,5]]})");
                std::this_thread::sleep_for(10ms);
            }
        }
    });
    control = std::thread([&] {
        while (!done) {
            server.setTalkbackAllowed(true);
            server.disconnectAllListeners();
            // Swaps in a new history every round, while resend requests from the phones may be
            // arriving.
            server.setRepairSource(std::make_shared<SendHistory>(65536, 7), 5);
            (void)server.listenerCount();
            (void)server.repairStats();
            (void)server.sendDropStats();
            server.setTalkbackAllowed(false);
            std::this_thread::sleep_for(7ms);
        }
    });
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(150ms);
        server.stop();
        // Set only after the stop, so phones may still try the old port while the server goes
        // down, which is one of the races wanted here.
        port = 0;
        std::this_thread::sleep_for(20ms);
        // A stop drops the talkback hooks, so each run needs them installed again before it
        // starts.
        server.setTalkbackHost([] { return true; }, [] {}, nullptr);
        port = server.start(0, "127.0.0.1");
        ASSERT_NE(port.load(), 0);
    }
    done = true;
    encoder.join();
    phones.join();
    control.join();
    server.stop();
    // Shows that phones really joined; without this the test could pass with no connection ever
    // made.
    EXPECT_GT(callbacks.load(), 0);
}

} // namespace
} // namespace sonvale
