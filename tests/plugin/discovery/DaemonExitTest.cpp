// The exit path beside daemons that do not answer: every daemon call in
// flight ends at once when calls are abandoned (a reply awaited from a silent
// daemon, a connect to a listener that never accepts, an advertiser's
// attempt), nothing falls back or reports afterwards, and later calls fail
// without waiting. Abandonment lasts for the process, so this program holds
// one test only. Needs root (the client accepts only root's daemon).
#include "plugin/discovery/DaemonSocket.h"

#include "platform/IpcSocket.h"
#include "platform/Log.h"
#include "plugin/discovery/BonjourAdvertiser.h"
#include "tests/plugin/discovery/FakeDaemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace sonvale;
using namespace sonvale::discoveryd;
using namespace sonvale::testing;
using namespace std::chrono_literals;

namespace {

Request hello()
{
    Request r;
    r.op = "hello";
    return r;
}

// One piece of work on a thread of its own, and when it returned.
struct InFlight {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point endedAt{};
    std::thread thread;
    explicit InFlight(std::function<void()> work)
        : thread([this, work = std::move(work)] {
              work();
              endedAt = std::chrono::steady_clock::now();
              done = true;
          })
    {
    }
    ~InFlight()
    {
        if (thread.joinable())
            thread.join();
    }
};

} // namespace

TEST(DaemonExit, CallsInFlightAreAbandonedAtOnceAndLaterOnesNeverWait)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    TempDir dir;
    log::Capture log;
    SerialQueue owner{"test-owner"};
    std::atomic<int> events{0};

    // A daemon that reads and never answers.
    const std::string silentPath = dir.file("silent.sock");
    FakeDaemon silent(silentPath, [](const std::string&, const ipc::Dictionary&) { return answerOf(Answer::silent); });
    // A listener that never accepts, its one backlog slot taken.
    const std::string stuckPath = dir.file("stuck.sock");
    ipc::ListenOptions options;
    options.backlog = 0;
    auto stuck = ipc::listenOnPath(stuckPath, options);
    ASSERT_TRUE(stuck) << stuck.error().text;
    auto pending = ipc::connectToPath(stuckPath, 1s);
    ASSERT_TRUE(pending) << pending.error().text;
    // An advertiser whose daemon is the silent one; its fallback is recorded.
    const std::string unit = dir.file("sonvale-discoveryd.socket");
    std::ofstream(unit) << "[Socket]\n";
    setDaemonPathsForTesting(silentPath, unit);
    std::atomic<int> fallbacks{0};
    std::atomic<int> results{0};
    auto advertiser = std::make_unique<BonjourAdvertiser>();
    advertiser->setInProcessRegisterForTesting([&] {
        fallbacks.fetch_add(1);
        return 0;
    });
    advertiser->setResultHandler([&](std::int32_t) { results.fetch_add(1); });

    auto onEvent = [&](bool) { events.fetch_add(1); };
    auto waiting = makeSocketTransport(owner, onEvent, silentPath);
    auto connecting = makeSocketTransport(owner, onEvent, stuckPath);
    ASSERT_TRUE(waiting && connecting);
    Reply waited, connected;
    InFlight reply([&] { waited = waiting->call(hello()); });
    InFlight connect([&] { connected = connecting->call(hello()); });
    advertiser->startAdvertising("Mix", 50000, {});
    // The transport's hello, the advertiser's and the prewarm's.
    ASSERT_TRUE(eventually([&] { return silent.ops().size() == 3; }, 5s)) << "three hellos reach the daemon";
    std::this_thread::sleep_for(100ms); // the connect is waiting too
    ASSERT_FALSE(reply.done || connect.done);

    const auto abandonedAt = std::chrono::steady_clock::now();
    abandonCallsAtExit();
    std::chrono::steady_clock::duration stopped{};
    InFlight stop([&] {
        advertiser->stopAdvertising(); // behind the attempt on its queue
        stopped = std::chrono::steady_clock::now() - abandonedAt;
    });
    const bool inTime = eventually([&] { return reply.done && connect.done && stop.done.load(); }, 20s);
    ::close(*stuck); // frees the connect if it was not given up
    reply.thread.join();
    connect.thread.join();
    stop.thread.join();
    ASSERT_TRUE(inTime) << "a call waited out its daemon";
    // Well under the 10 s reply limit; the bound only tells waiting apart.
    EXPECT_LT(reply.endedAt - abandonedAt, 3s);
    EXPECT_LT(connect.endedAt - abandonedAt, 3s);
    EXPECT_LT(stopped, 3s);
    for (const Reply& r : {waited, connected}) {
        EXPECT_FALSE(r.received);
        EXPECT_EQ(r.error, "abandoned");
    }
    EXPECT_TRUE(log.contains("hello: abandoned at exit"));
    EXPECT_EQ(silent.ops().size(), 3u) << "no register follows the abandoned hello";

    // A later call fails at once without connecting.
    auto later = makeSocketTransport(owner, onEvent, silentPath);
    const int acceptedBefore = silent.accepted();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(later->call(hello()).error, "abandoned");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(silent.accepted(), acceptedBefore);

    advertiser.reset();
    (void)owner.sync([] {});
    // Exiting, nothing is published in process, retried or reported.
    EXPECT_EQ(fallbacks.load(), 0);
    EXPECT_EQ(results.load(), 0);
    EXPECT_EQ(events.load(), 0) << "no connection event is delivered after the abandonment";
    waiting.reset();
    connecting.reset();
    later.reset();
    ::close(*pending);
    setDaemonPathsForTesting({}, {});
}
