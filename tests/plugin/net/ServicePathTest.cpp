// The service path against the fake companion service on a Unix socket:
// attempts and pauses, refresh, poll and status cadence, hung versus lost,
// reconnect back-off and re-registration, all on a virtual clock; then the
// same path on the real clock while the service is killed, restarted and
// hung under it (this suite runs under ThreadSanitizer).
#include "plugin/net/ServicePath.h"
#include "tests/plugin/net/FakeService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvale::netsvc::testing {
namespace {

using client::Outcome;
using client::PathTiming;
using client::ServicePath;

// Polls on the real clock, even when the path runs on a virtual one, because the path works on its
// own thread. The predicate is tried once more after the deadline, so a condition that came true
// during the last sleep still counts.
template <typename Pred>
bool eventually(Pred pred, int seconds = 20)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// What the path handed to the secret's and the tunnel's users.
struct Handed {
    // Guards both lists, which the callbacks fill while the test reads. It is not recursive: code
    // that already holds it must read the vectors directly, not through the accessors below.
    std::mutex mu;
    std::vector<std::vector<std::uint8_t>> secrets; // empty entry: withdrawn
    std::vector<std::uint16_t> tunnelPorts;         // 0: withdrawn
    // An empty result means either "withdrawn" or "nothing handed over yet"; a test that must tell
    // these apart checks the number of entries as well.
    std::vector<std::uint8_t> lastSecret() { std::lock_guard l(mu); return secrets.empty() ? std::vector<std::uint8_t>{} : secrets.back(); }
    std::size_t count() { std::lock_guard l(mu); return secrets.size(); }
    // Gives 1 when no tunnel callback has come, so that an expected 0 proves a real withdrawal and
    // not mere silence.
    std::uint16_t lastTunnel() { std::lock_guard l(mu); return tunnelPorts.empty() ? 1 : tunnelPorts.back(); }
};

// A small test timeout for calls into a hung service: the wait is real time.
constexpr client::Timeouts kTimeouts{2000, 3000, 1000, 300};

// Member order matters: `path` is declared last and so destroyed first, while the service it talks
// to and the `handed` lists its callbacks write to still exist.
class ServicePathTest : public ::testing::Test {
protected:
    explicit ServicePathTest(bool virtualClock = true, PathTiming timing = {})
        : service(virtualClock), path(service.makePlatform(), kTimeouts, timing)
    {
        // Copies the 32 bytes, so later comparisons do not depend on how long the path keeps its
        // buffer. A null pointer is recorded as an empty entry, the mark of a withdrawal.
        path.setSecretCallback([this](const std::uint8_t* s) {
            std::lock_guard l(handed.mu);
            handed.secrets.push_back(s ? std::vector<std::uint8_t>(s, s + 32) : std::vector<std::uint8_t>{});
        });
    }
    // Called before registering, since the wish for a tunnel is part of what the registration asks
    // for. A null value is recorded as port 0 whatever port comes with it.
    void wantTunnel(std::uint32_t minVersion = 65557)
    {
        path.setTunnel(true, minVersion, [this](std::uint16_t port, const std::uint8_t* value) {
            std::lock_guard l(handed.mu);
            handed.tunnelPorts.push_back(value ? port : 0);
        });
    }
    // Filters a new copy of the service's log on each call, keeping its order, so index 0 is the
    // earliest request of that kind and a polling loop sees new entries.
    std::vector<SeenRequest> of(Op op)
    {
        std::vector<SeenRequest> out;
        for (const auto& r : service.requests())
            if (r.request.op == op)
                out.push_back(r);
        return out;
    }
    // The usual Wi-Fi registration: loopback port 30000 and two TXT entries, with codec before
    // sessionId as the ordering of record keys requires.
    client::PathResult registerMix()
    {
        return path.registerWifi("Mix:30000", 30000, {{"codec", "opus"}, {"sessionId", "abc"}}, {});
    }

    FakeService service;
    Handed handed;
    ServicePath path;
};

// With the service dead from the start, the opens fall at t, t+2000, t+6000 and t+14000.
// Differences are checked rather than times, so the clock's starting value does not matter.
TEST_F(ServicePathTest, TransientConnectFailuresGetFourAttemptsTwoFourAndEightSecondsApart)
{
    service.kill();
    const auto result = path.connectWithRetry({});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.outcome, Outcome::pipeNotReady);
    EXPECT_EQ(result.platformCode, 2u);
    EXPECT_EQ(path.lastReason(), "service pipe not ready");
    const auto opens = service.pipeOpens();
    ASSERT_EQ(opens.size(), 4u);
    EXPECT_EQ(opens[1] - opens[0], 2000u);
    EXPECT_EQ(opens[2] - opens[1], 4000u);
    EXPECT_EQ(opens[3] - opens[2], 8000u);
}

// A missing installation is settled by asking the platform, before a pipe is opened. Waiting would
// not change that answer, so it is not retried and the list of opens stays empty.
TEST_F(ServicePathTest, AFinalOutcomeGetsOneAttempt)
{
    service.setInstalled(false);
    const auto result = path.probe({});
    EXPECT_EQ(result.outcome, Outcome::notInstalled);
    EXPECT_EQ(path.lastReason(), "service not installed");
    EXPECT_TRUE(service.pipeOpens().empty());
}

// The predicate turns true 1000 ms into the first pause of 2000 ms. Ending by 1050 means the pause
// looks at it at least about every 50 ms instead of sleeping through in one piece.
TEST_F(ServicePathTest, ACancelledPauseEndsTheAttempts)
{
    service.kill();
    const std::uint64_t start = service.now();
    const auto result = path.connectWithRetry([&] { return service.now() >= start + 1000; });
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(service.pipeOpens().size(), 1u);
    EXPECT_LE(service.now(), start + 1050);
}

// Nothing but a tunnel could carry this stream, so the refusal is made locally: no pipe is opened
// and the state stays idle.
TEST_F(ServicePathTest, TunnelOnlyWithoutATunnelWantedNeverContactsTheService)
{
    const auto result = path.registerRemoteOnly("remote", {});
    EXPECT_EQ(result.outcome, Outcome::requestRefused);
    EXPECT_EQ(path.lastReason(), "tunnel_unavailable");
    EXPECT_TRUE(service.pipeOpens().empty());
    EXPECT_EQ(path.state(), ServicePath::idle);
}

// The version is one below the minimum that wantTunnel sets. It is learnt from the hello reply, so
// one hello must go out, but no registration may follow it.
TEST_F(ServicePathTest, TunnelOnlyAgainstAServiceTooOldIsRefusedAfterTheHello)
{
    wantTunnel();
    service.setServiceVersion(65556);
    const auto result = path.registerRemoteOnly("remote", {});
    EXPECT_EQ(result.outcome, Outcome::requestRefused);
    EXPECT_EQ(path.lastReason(), "tunnel_unavailable");
    EXPECT_TRUE(of(Op::registerStream).empty());
    EXPECT_EQ(of(Op::hello).size(), 1u);
}

TEST_F(ServicePathTest, WifiRegistrationHandsTheSecretOnAndRefreshesTwoSecondsLater)
{
    // The service could offer a tunnel here, yet the path did not ask for one; the request's
    // tunnel flag must therefore stay false.
    const std::uint8_t value[32] = {9};
    service.setTunnel(40000, value);
    ASSERT_TRUE(registerMix().ok);
    EXPECT_EQ(path.state(), ServicePath::registered);
    EXPECT_EQ(path.wifiPort(), 29650);
    EXPECT_EQ(path.serviceVersion(), 70000u);
    EXPECT_EQ(handed.lastSecret(), service.lastSecret());
    const auto reg = of(Op::registerStream);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_FALSE(reg[0].request.tunnel); // no tunnel wanted
    EXPECT_EQ(reg[0].request.loopbackPort, 30000);
    ASSERT_TRUE(eventually([&] { return !of(Op::updateStream).empty(); }));
    // Both stamps come from the fake's virtual clock, so the refresh delay can be compared
    // exactly, without a tolerance.
    EXPECT_EQ(of(Op::updateStream)[0].atMs - reg[0].atMs, 2000u);
    path.stop();
}

TEST_F(ServicePathTest, TunnelOnlyRegistrationIsNeverRefreshedAndReportsCountersWithItsStatus)
{
    const std::uint8_t value[32] = {9, 9, 9};
    service.setTunnel(40000, value);
    // Eleven distinct counters, 1000 to 1010, so that checking the last one also shows that the
    // whole table arrived in order.
    std::uint64_t stats[11] = {};
    for (int i = 0; i < 11; ++i)
        stats[i] = 1000 + i;
    service.setTunnelStats(stats);
    wantTunnel();
    ASSERT_TRUE(path.registerRemoteOnly("remote", {}).ok);
    EXPECT_EQ(handed.lastTunnel(), 40000);
    EXPECT_EQ(path.wifiPort(), 0);
    std::uint64_t out[11] = {};
    // There are no counters until a status reply has been taken in, and the call says so by
    // returning false.
    EXPECT_FALSE(path.tunnelStats(out));
    const auto reg = of(Op::registerStream);
    ASSERT_TRUE(eventually([&] { return !of(Op::status).empty(); }));
    const auto status = of(Op::status);
    EXPECT_EQ(status[0].atMs - reg[0].atMs, 10000u);
    EXPECT_TRUE(status[0].request.tunnel);
    // Ten seconds have passed by now; a Wi-Fi registration would have sent its refresh at two, so
    // an empty list here really means that none is sent.
    EXPECT_TRUE(of(Op::updateStream).empty());
    // The service logs the status request before the path has handled the reply, so the counters
    // need a wait of their own.
    ASSERT_TRUE(eventually([&] { return path.tunnelStats(out); }));
    EXPECT_EQ(out[10], 1010u);
    path.stop();
}

TEST_F(ServicePathTest, AServiceThatStopsAnsweringIsHungAndTheSecretIsWithdrawn)
{
    wantTunnel(1);
    const std::uint8_t value[32] = {7};
    service.setTunnel(40000, value);
    ASSERT_TRUE(registerMix().ok);
    EXPECT_EQ(handed.lastTunnel(), 40000);
    const auto start = of(Op::registerStream)[0].atMs;
    // The hang begins after the refresh at 2000 has been answered. The polls in between notice a
    // closed pipe but not a silent one, so the next request that waits for a reply, the status at
    // 10000, reveals it.
    service.at(start + 2500, [&] { service.hang(true); });
    ASSERT_TRUE(eventually([&] { return path.state() == ServicePath::lost; }));
    EXPECT_EQ(path.lastReason(), "service_hung");
    EXPECT_TRUE(handed.lastSecret().empty());
    EXPECT_EQ(handed.lastTunnel(), 0);
    // The hang showed at the first status, ten seconds after the registration.
    EXPECT_EQ(service.now() - start, 10000u);
    service.hang(false);
    path.stop();
    // Stopping a lost path must not wipe the reason, which is still needed to explain the loss
    // afterwards.
    EXPECT_EQ(path.lastReason(), "service_hung");
}

TEST_F(ServicePathTest, AServiceBackWithinTenSecondsIsReRegisteredOnTheSamePublicPort)
{
    ASSERT_TRUE(registerMix().ok);
    const auto firstSecret = handed.lastSecret();
    const auto start = of(Op::registerStream)[0].atMs;
    // Killed at 2500 and back at 8000. The attempts at 3000, 4000 and 6000 fail and the one at
    // 10000 succeeds, seven seconds after the first.
    service.at(start + 2500, [&] { service.kill(); });
    service.at(start + 8000, [&] { service.restart(); });
    ASSERT_TRUE(eventually([&] { return path.reregistrations() == 1; }));
    EXPECT_EQ(path.state(), ServicePath::registered);
    EXPECT_EQ(path.lastReason(), "");
    const auto reg = of(Op::registerStream);
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg[1].request.wifiPort, 29650); // the port the phones know
    EXPECT_EQ(path.wifiPort(), 29650);
    // Attempts at +3000 (the poll that found the pipe closed), then 1, 2 and 4 s apart.
    auto opens = service.pipeOpens();
    // One open for the original registration and four for the reconnect.
    ASSERT_EQ(opens.size(), 5u);
    EXPECT_EQ(opens[1] - start, 3000u);
    EXPECT_EQ(opens[2] - opens[1], 1000u);
    EXPECT_EQ(opens[3] - opens[2], 2000u);
    EXPECT_EQ(opens[4] - opens[3], 4000u);
    // Withdrawn while away, then the new secret.
    std::lock_guard l(handed.mu);
    // Exactly three entries: the first secret, the withdrawal and the replacement. The vector is
    // read directly because `handed.mu` is already held.
    ASSERT_EQ(handed.secrets.size(), 3u);
    EXPECT_TRUE(handed.secrets[1].empty());
    EXPECT_NE(handed.secrets[2], firstSecret);
    EXPECT_EQ(handed.secrets[2], service.lastSecret());
}

// The pauses double from 1 to 8 seconds. After the failure at 10 s the path has been trying for 7
// s and goes on; after the one at 18 s it has been trying for 15 s and gives up.
TEST_F(ServicePathTest, AServiceAwayLongerThanTheGiveUpTimeIsLost)
{
    ASSERT_TRUE(registerMix().ok);
    const auto start = of(Op::registerStream)[0].atMs;
    service.at(start + 2500, [&] { service.kill(); });
    ASSERT_TRUE(eventually([&] { return path.state() == ServicePath::lost; }));
    EXPECT_EQ(path.lastReason(), "service_lost");
    EXPECT_TRUE(handed.lastSecret().empty());
    // Attempts at 3, 4, 6, 10 and 18 s; the last is 15 s after the first.
    EXPECT_EQ(service.pipeOpens().back() - start, 18000u);
    path.stop();
}

TEST_F(ServicePathTest, AnUninstalledServiceIsLostAtTheNextAttemptWithoutWaiting)
{
    ASSERT_TRUE(registerMix().ok);
    const auto start = of(Op::registerStream)[0].atMs;
    service.at(start + 2500, [&] { service.setInstalled(false); });
    ASSERT_TRUE(eventually([&] { return path.state() == ServicePath::lost; }));
    EXPECT_EQ(path.lastReason(), "service_lost");
    // 3000 is the first poll after the removal at 2500. The state is lost at that same moment, so
    // no back-off pause was spent.
    EXPECT_EQ(service.now() - start, 3000u);
    path.stop();
}

TEST_F(ServicePathTest, StopUnregistersWithdrawsAndKeepsTheReason)
{
    wantTunnel(1);
    const std::uint8_t value[32] = {7};
    service.setTunnel(40000, value);
    ASSERT_TRUE(registerMix().ok);
    path.setReason("kept");
    // Counted after the registration, so the check below catches a missing withdrawal as well as a
    // doubled one.
    const auto before = handed.count();
    path.stop();
    const auto unreg = of(Op::unregisterStream);
    ASSERT_EQ(unreg.size(), 1u);
    EXPECT_EQ(unreg[0].request.id, 1u);
    EXPECT_EQ(handed.count(), before + 1);
    EXPECT_TRUE(handed.lastSecret().empty());
    EXPECT_EQ(handed.lastTunnel(), 0);
    EXPECT_EQ(path.lastReason(), "kept");
    EXPECT_EQ(path.state(), ServicePath::idle);
    EXPECT_EQ(path.wifiPort(), 0);
    // The service notices the closed connection on its own side a little later, hence the wait.
    ASSERT_TRUE(eventually([&] { return service.connections() == 0; }));
}

TEST_F(ServicePathTest, APrewarmedPipeServesTheProbeWithoutAnotherConnect)
{
    path.prewarm();
    ASSERT_TRUE(eventually([&] { return path.prewarmDone(); }));
    // The predicate is true from the start and the probe still succeeds, on the single pipe that
    // prewarming opened.
    EXPECT_TRUE(path.probe([] { return true; }).ok);
    EXPECT_EQ(service.pipeOpens().size(), 1u);
    EXPECT_EQ(path.serviceVersion(), 70000u);
}

TEST_F(ServicePathTest, NoMdnsFromTheServiceIsReported)
{
    service.setMdns(Mdns::none);
    ASSERT_TRUE(registerMix().ok);
    EXPECT_TRUE(path.noMdns());
    path.stop();
    // The flag belongs to the registration, so stopping clears it.
    EXPECT_FALSE(path.noMdns());
}

// The real clock, short waits, and a service that dies, comes back and hangs
// under a registered path while other threads read it.
PathTiming quickTiming()
{
    PathTiming t;
    t.retryDelayMs[0] = 10;
    t.retryDelayMs[1] = 20;
    t.retryDelayMs[2] = 40;
    t.firstRefreshMs = 10;
    t.pollMs = 5;
    // The reconnect pauses run 5, 10, 20, 40 and then stay at 40 ms until the give-up time.
    t.reconnectInitialMs = 5;
    t.reconnectMaxMs = 40;
    // Must stay well above the 20 ms the churn test keeps the service down, or a slow machine
    // would turn a restart into a loss.
    t.giveUpMs = 400;
    t.statusIntervalMs = 15;
    return t;
}

class ServicePathChurn : public ServicePathTest {
protected:
    ServicePathChurn() : ServicePathTest(false, quickTiming()) {}
};

TEST_F(ServicePathChurn, KilledRestartedAndHungWhileRegistered)
{
    wantTunnel(1);
    const std::uint8_t value[32] = {5};
    service.setTunnel(40000, value);
    std::uint64_t stats[11] = {1};
    service.setTunnelStats(stats);
    // Atomic because the test thread sets it while the reader thread polls it.
    std::atomic<bool> done{false};
    // The values are dropped on purpose: what counts is that these reads overlap with the path's
    // own writes, which lets ThreadSanitizer report a getter that lacks its lock.
    std::thread reader([&] {
        std::uint64_t out[11];
        while (!done.load()) {
            (void)path.state();
            (void)path.lastReason();
            (void)path.tunnelStats(out);
            (void)path.wifiPort();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(registerMix().ok);
    for (int round = 0; round < 4; ++round) {
        service.kill();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        service.restart();
        // The counter adds up over the rounds, so round 0 waits for 1 and round 3 for 4.
        ASSERT_TRUE(eventually([&] { return path.reregistrations() == static_cast<std::uint32_t>(round + 1); }, 10))
            << "round " << round;
    }
    service.hang(true);
    // A hung service leads straight to lost, unlike a closed pipe, which leads to reconnecting.
    ASSERT_TRUE(eventually([&] { return path.state() == ServicePath::lost; }, 10));
    EXPECT_EQ(path.lastReason(), "service_hung");
    service.hang(false);
    service.kill(); // the hung connections go with it
    service.restart();
    // A new registration after the loss, then a stop in the middle of a reconnect.
    ASSERT_TRUE(registerMix().ok);
    service.kill();
    // The service stays dead, so this state lasts up to the give-up time of 400 ms and polling
    // every millisecond can catch it. The stop then has to break off a pending reconnect.
    ASSERT_TRUE(eventually([&] { return path.state() == ServicePath::reconnecting; }, 10));
    path.stop();
    EXPECT_EQ(path.state(), ServicePath::idle);
    EXPECT_TRUE(handed.lastSecret().empty());
    // The reader uses `path`, so it must be finished before the fixture is destroyed.
    done.store(true);
    reader.join();
}

} // namespace
} // namespace sonvale::netsvc::testing
