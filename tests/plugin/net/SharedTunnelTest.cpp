// The shared remote tunnel with an injected clock against the fake service:
// the endpoint record, a route's cool-down, attach and detach, ensure's
// cool-downs and answers, the idle release, who may use it, and HTTPS calls
// through the service's CONNECT proxy with the right and a wrong credential.
#include "plugin/net/SharedTunnel.h"

#include "platform/Log.h"
#include "tests/plugin/net/FakeService.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sonvale::tunnel {
namespace {

using netsvc::Op;
using netsvc::client::ServicePath;
using netsvc::testing::FakeService;

// Polls pred about once a millisecond in real time, apart from the injected clock. It returns at
// the first true, and the last call after the deadline still counts a condition that turned true
// during the final sleep.
template <typename Pred>
bool eventually(Pred pred, int seconds = 20)
{
    // The steady clock keeps the deadline right even if the system time is changed during a run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Only four bytes are given, so the language sets the other 28 to zero. In hex the 32 bytes make
// 64 digits beginning ab01ff1000, which the registration test checks.
const std::uint8_t kValue[32] = {0xab, 0x01, 0xff, 0x10};

TEST(TunnelRegistration, EndpointsAndGenerations)
{
    Registration r;
    r.set(2000, kValue);
    const auto first = r.endpoint();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 2000);
    EXPECT_EQ(first->value.size(), 64u);
    EXPECT_EQ(first->value.substr(0, 10), "ab01ff1000");
    // 72 is the eight characters of "sonvale:" plus the 64 hex digits.
    EXPECT_EQ(first->credentials().size(), 72u);
    EXPECT_EQ(first->credentials().substr(0, 10), "sonvale:ab");
    // Setting the same port and value again still raises the generation. Route relies on this,
    // because it rests a generation and not a port.
    r.set(2000, kValue);
    EXPECT_EQ(r.endpoint()->generation, first->generation + 1);
    // A port below 1024 does not leave the earlier endpoint in place: afterwards there is none.
    r.set(1023, kValue);
    EXPECT_FALSE(r.endpoint());
    // A good endpoint is stored first, so that the null value on the next line has something to
    // clear.
    r.set(2000, kValue);
    r.set(2000, nullptr);
    EXPECT_FALSE(r.present());
}

TEST(TunnelRoute, AFailedGenerationRestsTenSecondsAndANewOneIsUsableAtOnce)
{
    Registration r;
    std::int64_t now = 5000;
    // The lambda holds now by reference, so each change to now below moves the route's clock. The
    // second argument is the rest time in milliseconds.
    Route route(r, 10000, [&] { return now; });
    // The methods ending in Locked are called with route.mu already held, so the test keeps the
    // lock to its end.
    std::lock_guard lock(route.mu);
    EXPECT_FALSE(route.armedEndpointLocked());
    r.set(40000, kValue);
    const auto endpoint = route.armedEndpointLocked();
    ASSERT_TRUE(endpoint);
    route.markFailedLocked(endpoint->generation);
    // The failure was marked at 5000. At 14999 the endpoint is still resting, and at 15000,
    // exactly 10000 ms later, it may be used again.
    now += 9999;
    EXPECT_FALSE(route.armedEndpointLocked());
    now += 1;
    EXPECT_TRUE(route.armedEndpointLocked());
    // The old generation is put to rest again and the clock stays still, so the endpoint found
    // next can only be usable because set gave it a new generation.
    route.markFailedLocked(endpoint->generation);
    r.set(40001, kValue);
    const auto next = route.armedEndpointLocked();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->port, 40001);
}

// Fixture that joins a Shared to a fake service, its own Registration and a clock the tests move
// by hand. The member order matters: tunnel is built after the registration and clock it uses, and
// destroyed before them.
class SharedTunnelTest : public ::testing::Test {
protected:
    // Override 1 is the setting under which the registration log line reads "mode fallback". The
    // destructor puts back -1, so that later tests do not inherit it.
    SharedTunnelTest()
    {
        service.setTunnel(40000, kValue);
        netsvcflag::setTestRemoteOverride(1);
    }
    // Tests end with different numbers of attaches, so the loop detaches until none is left.
    // joinReleased then runs while service, which the paths talk to, still exists.
    ~SharedTunnelTest() override
    {
        while (tunnel.attached() > 0)
            tunnel.detach();
        tunnel.joinReleased();
        netsvcflag::setTestRemoteOverride(-1);
    }
    // made counts the calls of the factory, which lets a test tell a new attempt from an answer
    // given without one. The lambda holds this, so it must not be called after the fixture is
    // gone.
    PathFactory factory()
    {
        return [this] {
            ++made;
            netsvc::client::Timeouts timeouts{2000, 3000, 1000, 300};
            return std::make_unique<ServicePath>(service.makePlatform(), timeouts, netsvc::client::PathTiming{});
        };
    }
    // The comparison adds 1 for each recorded request with this op and 0 for the others.
    std::size_t count(Op op)
    {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r.request.op == op;
        return n;
    }

    FakeService service{true};
    Registration registration;
    // Atomic, so that a read of the clock from another thread cannot race with a test that
    // advances it.
    std::atomic<std::int64_t> now{1000000};
    Shared tunnel{registration, [this] { return now.load(); }};
    std::atomic<int> made{0};
};

TEST_F(SharedTunnelTest, EnsureRegistersOnceAndAnswersFromTheRegistrationAfterwards)
{
    EXPECT_FALSE(tunnel.ensure({})); // nobody attached
    tunnel.attach(factory());
    log::Capture logs;
    ASSERT_TRUE(tunnel.ensure({}));
    EXPECT_TRUE(logs.contains("[Sonvale] netsvc: remote tunnel registered (shared, mode fallback)"));
    EXPECT_EQ(registration.endpoint()->port, 40000);
    const auto requests = service.requests().size();
    EXPECT_TRUE(tunnel.ensure({}));
    EXPECT_EQ(service.requests().size(), requests); // not contacted again
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(tunnel.tunnelsOpened(), 1u);
    const auto reg = service.requests();
    bool tunnelOnly = false;
    // One registerStream request with loopbackPort 0 and the tunnel flag is enough; other requests
    // in the list do not matter.
    for (const auto& r : reg)
        tunnelOnly = tunnelOnly || (r.request.op == Op::registerStream && r.request.loopbackPort == 0 && r.request.tunnel);
    EXPECT_TRUE(tunnelOnly);
}

TEST_F(SharedTunnelTest, AFailedAttemptBlocksTheNextForFiveSecondsUnlessCancelled)
{
    service.setTunnel(1000, kValue); // below 1024: the reply is refused
    tunnel.attach(factory());
    log::Capture logs;
    EXPECT_FALSE(tunnel.ensure({}));
    EXPECT_TRUE(logs.contains("[Sonvale] netsvc: remote tunnel not available (service reply refused), direct"));
    EXPECT_EQ(made.load(), 1);
    // The clock stood at 1000000 when the attempt failed, so 1004999 is still blocked and 1005000
    // is not. The service would still send the bad port here, so false alone proves nothing; made
    // staying at 1 shows that no attempt was begun.
    now += 4999;
    EXPECT_FALSE(tunnel.ensure({}));
    EXPECT_EQ(made.load(), 1);
    now += 1;
    service.setTunnel(40000, kValue);
    EXPECT_TRUE(tunnel.ensure({}));
    EXPECT_EQ(made.load(), 2);
}

TEST_F(SharedTunnelTest, ACancelledAttemptSetsNoCoolDown)
{
    tunnel.attach(factory());
    int calls = 0;
    // The callback answers false once and true from then on, so the attempt gets as far as making
    // a path before it is cancelled. The clock does not move, so the second ensure would fail if a
    // cool-down had been set.
    EXPECT_FALSE(tunnel.ensure([&] { return ++calls > 1; }));
    EXPECT_EQ(made.load(), 1);
    EXPECT_TRUE(tunnel.ensure({}));
}

TEST_F(SharedTunnelTest, AnOldServiceOrNoneGiveTheirReasons)
{
    tunnel.attach([] { return std::unique_ptr<ServicePath>(); });
    log::Capture logs;
    EXPECT_FALSE(tunnel.ensure({}));
    EXPECT_TRUE(logs.contains("(no_platform)"));
    // The detach must come before the next attach, since a second factory is ignored while the
    // first is attached. Moving the clock by 5000 keeps the first failure's cool-down from hiding
    // the second reason.
    tunnel.detach();
    now += 5000;
    service.setServiceVersion(65556);
    tunnel.attach(factory());
    EXPECT_FALSE(tunnel.ensure({}));
    EXPECT_TRUE(logs.contains("(service refused the request)"));
}

TEST_F(SharedTunnelTest, AReconnectingPathGivesFalse)
{
    tunnel.attach(factory());
    ASSERT_TRUE(tunnel.ensure({}));
    service.kill();
    // The path's worker notices at its next poll and withdraws the endpoint.
    ASSERT_TRUE(eventually([&] { return !registration.present(); }));
    // made stays at 1: ensure answers false for the path it already has and does not ask the
    // factory for another.
    EXPECT_FALSE(tunnel.ensure({}));
    EXPECT_EQ(made.load(), 1);
}

TEST_F(SharedTunnelTest, TheSecondFactoryIsIgnoredAndTheLastDetachReleases)
{
    tunnel.attach(factory());
    bool secondUsed = false;
    tunnel.attach([&] {
        secondUsed = true;
        return std::unique_ptr<ServicePath>();
    });
    ASSERT_TRUE(tunnel.ensure({}));
    EXPECT_FALSE(secondUsed);
    // One user is still attached, so the endpoint stays and nothing is unregistered.
    tunnel.detach();
    EXPECT_TRUE(registration.present());
    EXPECT_EQ(count(Op::unregisterStream), 0u);
    tunnel.detach();
    // The endpoint is gone as soon as the last detach returns. The unregister request is counted
    // only after joinReleased.
    EXPECT_FALSE(registration.present());
    tunnel.joinReleased();
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    EXPECT_FALSE(tunnel.hasPath());
}

TEST_F(SharedTunnelTest, IdleReleaseWaitsForTheLastUse)
{
    tunnel.attach(factory());
    tunnel.acquire();
    ASSERT_TRUE(tunnel.ensure({}));
    // Ten idle periods pass, yet the tick releases nothing because one use is still held.
    now += 10 * Shared::kIdleReleaseMs;
    tunnel.tick();
    EXPECT_TRUE(tunnel.hasPath());
    tunnel.release();
    tunnel.release(); // never below zero
    // Idle time counts from the last release: one millisecond short of kIdleReleaseMs keeps the
    // path, and the full time drops it.
    now += Shared::kIdleReleaseMs - 1;
    tunnel.tick();
    EXPECT_TRUE(tunnel.hasPath());
    now += 1;
    log::Capture logs;
    tunnel.tick();
    EXPECT_FALSE(tunnel.hasPath());
    EXPECT_TRUE(logs.contains("[Sonvale] netsvc: remote tunnel released (idle)"));
    tunnel.joinReleased();
    EXPECT_FALSE(registration.present());
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    // An acquire counts from zero again.
    tunnel.acquire();
    ASSERT_TRUE(tunnel.ensure({}));
    // Had the extra release above taken the count to -1, the acquire would only have brought it
    // back to 0 and this tick would drop the path.
    now += 2 * Shared::kIdleReleaseMs;
    tunnel.tick();
    EXPECT_TRUE(tunnel.hasPath());
}

TEST_F(SharedTunnelTest, StatsAreReadWithoutWaiting)
{
    // The array can stay unset, because both calls return false and the test never reads it.
    std::uint64_t out[11];
    EXPECT_FALSE(tunnel.tunnelStats(out));
    tunnel.attach(factory());
    ASSERT_TRUE(tunnel.ensure({}));
    EXPECT_FALSE(tunnel.tunnelStats(out)); // no status reply yet
}

TEST(TunnelUse, AllowedOnlyWhenAttachedNotOffAndNoSystemProxy)
{
    nettest::ProxyEnvironment environment;
    EXPECT_FALSE(allowedFor("relay.example"));
    // A factory that gives no path is enough here, since the test asks only for permission and
    // never calls ensure.
    shared().attach([] { return std::unique_ptr<ServicePath>(); });
    netsvcflag::setTestRemoteOverride(-1);
    EXPECT_FALSE(allowedFor("relay.example"));
    netsvcflag::setTestRemoteOverride(2);
    EXPECT_TRUE(allowedFor("relay.example"));
    EXPECT_TRUE(alwaysMode());
    {
        Route& route = proCallRoute();
        std::lock_guard lock(route.mu);
        EXPECT_TRUE(route.always);
    }
    // The override and the attach are unchanged, so the proxy in the environment alone turns the
    // answer to false.
    environment.set("HTTPS_PROXY", "http://127.0.0.1:3128");
    EXPECT_FALSE(allowedFor("relay.example"));
    // shared() is used outside any fixture, so the test itself must undo its attach and override
    // for the tests that follow.
    netsvcflag::setTestRemoteOverride(-1);
    shared().detach();
    shared().joinReleased();
}

// HTTPS through the service's tunnel: the right credential reaches the
// server, a wrong one is refused by the proxy with 407.
TEST(TunnelCall, GoesThroughTheServiceProxyWithItsCredential)
{
    nettest::ProxyEnvironment environment;
    wstest::TestCa ca{"Sonvale Test CA"};
    const auto identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    nettest::TlsServer server(identity, [](nettest::Exchange& e) {
        e.readBody();
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    FakeService service(false);
    const std::uint16_t proxyPort = service.openTunnelProxy(kValue);
    Registration r;
    r.set(proxyPort, kValue);
    const auto endpoint = *r.endpoint();

    pinnedhttps::Options options;
    // The server's certificate comes from the test CA, so the call can verify it only with this
    // extra root.
    options.extraRootsPem = ca.certificatePem();
    options.proxy = sysproxy::HostPort{"127.0.0.1", 9}; // replaced by the tunnel
    options.proxyCredentials = "someone:else";
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v";
    const auto reply = proroute::tunnelCall(false, url, "", options, endpoint, nullptr);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
    EXPECT_EQ(service.tunnelsRelayed(), 1);
    ASSERT_EQ(service.proxyCredentials().size(), 1u);
    EXPECT_EQ(service.proxyCredentials()[0].size(), 72u);
    EXPECT_EQ(options.proxyCredentials, "someone:else"); // the caller's options stay

    Endpoint wrong = endpoint;
    // Changing one hex digit keeps the length at 64, so the value is well formed but wrong. The
    // choice ensures a real change: here the first digit is 'a' and becomes 'b'.
    wrong.value[0] = wrong.value[0] == 'a' ? 'b' : 'a';
    const auto refused = proroute::tunnelCall(true, url, "{}", options, wrong, nullptr);
    // The caller sees status 0 and not the proxy's 407. The server still has the one connection
    // from the first call, so the refused request never reached it.
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(service.tunnelsRefused(), 1);
    EXPECT_EQ(server.connections(), 1);
}

} // namespace
} // namespace sonvale::tunnel
