// The session registry with idle controllers and a test clock: takes inside
// and after the grace, double parks, waiters young and old, termination, a
// worker that cannot start, and the worker's own expiry in real time.
#include "plugin/session/SessionRegistry.h"
#include "plugin/stream/StreamAdvertiser.h"
#include "plugin/stream/StreamController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The registry's clock counts nanoseconds while the tests speak in milliseconds; this is the
// factor between them.
constexpr std::int64_t kMs = 1000000;

// An advertiser whose destruction tells the test its controller is gone.
class GoneFlagAdvertiser : public sonvale::StreamAdvertiser {
public:
    explicit GoneFlagAdvertiser(std::shared_ptr<std::atomic<bool>> gone) : gone(std::move(gone)) {}
    // The controller owns its advertiser through the services, so this runs as part of the
    // controller's destruction. The flag is shared and can still be read afterwards.
    ~GoneFlagAdvertiser() override { gone->store(true); }
    void setResultHandler(ResultHandler) override {}
    bool startAdvertising(const std::string&, std::uint16_t, const TxtRecord&) override { return false; }
    void updateTxtRecord(const TxtRecord&) override {}
    // Reports the stop at once, so a controller being torn down has nothing to wait for.
    void stopAdvertising(std::function<void()> stopped) override { stopped(); }

private:
    std::shared_ptr<std::atomic<bool>> gone;
};

// A controller without a host, plus what a test needs once ownership has moved into the registry.
// The raw pointer serves to compare identity and may dangle after destruction, so ask destroyed()
// before using it for more.
struct Tracked {
    std::unique_ptr<StreamController> controller;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    StreamController* raw = nullptr;

    Tracked()
    {
        sonvale::StreamServices services;
        services.advertiser = std::make_unique<GoneFlagAdvertiser>(gone);
        controller = std::make_unique<StreamController>(nullptr, std::move(services));
        raw = controller.get();
    }
    bool destroyed() const { return gone->load(); }
};

// The registry is one object for the whole process, so entries, waiters and settings would leak
// from test to test; it is reset on both sides. The clock callback captures this fixture and must
// not be used after it is gone.
class Registry : public ::testing::Test {
protected:
    Registry()
    {
        reg.resetForTesting();
        reg.setClockForTesting([this] { return now.load(); });
    }
    ~Registry() override { reg.resetForTesting(); }

    void advanceMs(std::int64_t ms) { now.fetch_add(ms * kMs); }

    SessionRegistry& reg = SessionRegistry::instance();
    // Atomic because the registry's worker thread may read the clock while the test moves it.
    std::atomic<std::int64_t> now{1000 * kMs};
    // The values are irrelevant: a processor is identified by address, and two objects have two
    // addresses.
    const int a = 0, b = 0; // processor identities
};

TEST_F(Registry, TakeWithinTheGraceOnlyAndTheExpiredOneIsDestroyed)
{
    struct Row {
        std::int64_t afterMs;
        bool taken;
    };
    // The grace is 4000 ms and its end is inclusive: at 4000 the controller is still handed out,
    // at 4001 take() returns null.
    for (const auto& row : {Row{0, true}, Row{3999, true}, Row{4000, true}, Row{4001, false}, Row{60000, false}}) {
        SCOPED_TRACE(row.afterMs);
        Tracked c;
        reg.park("id", std::move(c.controller));
        EXPECT_TRUE(reg.isParked("id"));
        advanceMs(row.afterMs);
        auto got = reg.take("id");
        EXPECT_EQ(got.get(), row.taken ? c.raw : nullptr);
        // Holds for both outcomes: a successful take() passes ownership to the local pointer, and
        // a late one leaves the entry alone instead of destroying it.
        EXPECT_FALSE(c.destroyed());
        if (!row.taken) {
            EXPECT_TRUE(reg.isParked("id")) << "an expired entry is left for the worker";
            reg.expireDue(now.load()); // what the worker does at the deadline
            EXPECT_TRUE(c.destroyed());
        }
        EXPECT_EQ(reg.parkedCount(), 0u);
        EXPECT_EQ(reg.take("id"), nullptr) << "taken once";
    }
}

TEST_F(Registry, SecondParkUnderAnIdDestroysTheFirstAndRestartsTheGrace)
{
    Tracked first, second;
    reg.park("id", std::move(first.controller));
    advanceMs(3000);
    reg.park("id", std::move(second.controller));
    EXPECT_TRUE(first.destroyed());
    EXPECT_EQ(reg.parkedCount(), 1u);
    // Now 6000 ms after the first park but 3000 after the second. With the first deadline of 4000
    // still in force, the take would fail.
    advanceMs(3000);
    EXPECT_EQ(reg.take("id").get(), second.raw) << "fresh deadline";
}

TEST_F(Registry, WaitersYoungAndOld)
{
    struct Row {
        std::int64_t waitAgeMs;
        bool handedOver;
    };
    // A waiter has the same inclusive limit of 4000 ms as a parked controller. One aged 5000 is
    // dropped without a call, and the controller is parked as if nobody had waited.
    for (const auto& row : {Row{3000, true}, Row{4000, true}, Row{5000, false}}) {
        SCOPED_TRACE(row.waitAgeMs);
        StreamController* received = nullptr;
        // The callback gets a reference to the owning pointer, and emptying it is how a waiter
        // accepts. After release() the test owns the controller, hence the delete below.
        reg.waitFor("id", &a, [&](SessionRegistry::Controller& c) { received = c.release(); });
        advanceMs(row.waitAgeMs);
        Tracked c;
        reg.park("id", std::move(c.controller));
        EXPECT_EQ(reg.waiterCount(), 0u) << "the park consumed or dropped the waiter";
        if (row.handedOver) {
            EXPECT_EQ(received, c.raw);
            EXPECT_FALSE(reg.isParked("id"));
            delete received;
        } else {
            EXPECT_EQ(received, nullptr);
            EXPECT_EQ(reg.take("id").get(), c.raw) << "parked instead";
        }
    }
}

TEST_F(Registry, AWaiterThatRefusesLeavesTheControllerToBeDestroyed)
{
    bool called = false;
    // This callback leaves the pointer filled, which counts as a refusal: the controller is then
    // destroyed, not parked for someone else.
    reg.waitFor("id", &a, [&](SessionRegistry::Controller&) { called = true; });
    Tracked c;
    reg.park("id", std::move(c.controller));
    EXPECT_TRUE(called);
    EXPECT_TRUE(c.destroyed());
    EXPECT_FALSE(reg.isParked("id"));
}

TEST_F(Registry, WaitsReplaceEachOther)
{
    int calledA = 0, calledB = 0;
    auto countA = [&](SessionRegistry::Controller&) { ++calledA; };
    auto countB = [&](SessionRegistry::Controller&) { ++calledB; };

    // Another processor's wait for the same id takes it over.
    reg.waitFor("x", &a, countA);
    // One id has one waiter, and the latest wins, so the park below reaches the second callback
    // alone.
    reg.waitFor("x", &b, countB);
    EXPECT_EQ(reg.waiterCount(), 1u);
    Tracked c1;
    reg.park("x", std::move(c1.controller));
    EXPECT_EQ(calledA, 0);
    EXPECT_EQ(calledB, 1);

    // The same processor waiting for another id gives up its first wait.
    reg.waitFor("y", &a, countA);
    reg.waitFor("z", &a, countA);
    EXPECT_EQ(reg.waiterCount(), 1u);
    Tracked c2;
    // The wait for "y" ended when the same processor asked for "z", so this controller finds no
    // waiter and is parked.
    reg.park("y", std::move(c2.controller));
    EXPECT_EQ(calledA, 0);
    EXPECT_TRUE(reg.isParked("y"));

    // Cancels by processor, not by id; the wait still standing is the one for "z".
    reg.cancelWaits(&a);
    EXPECT_EQ(reg.waiterCount(), 0u);
    Tracked c3;
    reg.park("z", std::move(c3.controller));
    EXPECT_EQ(calledA, 0) << "a cancelled callback is never called";
}

TEST_F(Registry, EmptyIdAndNullControllers)
{
    Tracked c;
    reg.park("", std::move(c.controller));
    EXPECT_TRUE(c.destroyed());
    EXPECT_EQ(reg.parkedCount(), 0u);
    // A null controller leaves no entry, so isParked() cannot report an id with nothing behind it.
    reg.park("id", nullptr);
    EXPECT_EQ(reg.parkedCount(), 0u);
}

TEST_F(Registry, AfterTerminationParkDestroysAtOnceAndTakeFindsNothing)
{
    Tracked before, after;
    int called = 0;
    reg.park("p", std::move(before.controller));
    reg.waitFor("q", &a, [&](SessionRegistry::Controller&) { ++called; });
    // Destroys what is parked, drops waiters without calling them and leaves the registry closed:
    // the later park for "q" neither reaches its old waiter nor stores anything.
    reg.flushAll();
    EXPECT_TRUE(before.destroyed());
    EXPECT_EQ(reg.waiterCount(), 0u);

    reg.park("q", std::move(after.controller));
    EXPECT_TRUE(after.destroyed());
    EXPECT_EQ(called, 0);
    EXPECT_EQ(reg.take("q"), nullptr);
    EXPECT_EQ(reg.parkedCount(), 0u);
}

TEST_F(Registry, LiveIds)
{
    reg.registerLive("id", &a);
    EXPECT_FALSE(reg.isLiveElsewhere("id", &a)) << "only the asking processor holds it";
    EXPECT_TRUE(reg.isLiveElsewhere("id", &b));
    // An id can have several holders at once. Each unregister removes one holder, and the id
    // counts as live elsewhere while a holder other than the asker remains.
    reg.registerLive("id", &b);
    EXPECT_TRUE(reg.isLiveElsewhere("id", &a));
    reg.unregisterLive("id", &b);
    EXPECT_FALSE(reg.isLiveElsewhere("id", &a));
    reg.unregisterLive("id", &a);
    EXPECT_FALSE(reg.isLiveElsewhere("id", &b));
    reg.registerLive("", &a);
    EXPECT_FALSE(reg.isLiveElsewhere("", &b)) << "an empty id is never registered";
}

TEST_F(Registry, AWorkerThatCannotStartEndsTheStreamInsteadOfThrowing)
{
    // The failure applies to one start: the second park below works without switching it off.
    reg.failWorkerStartForTesting(true);
    Tracked c;
    // park() already owns the controller when the worker fails to start. With no worker to expire
    // it, an entry could stay forever, so it is destroyed instead.
    EXPECT_NO_THROW(reg.park("id", std::move(c.controller)));
    EXPECT_TRUE(c.destroyed());
    EXPECT_FALSE(reg.isParked("id"));

    Tracked next;
    reg.park("id", std::move(next.controller));
    EXPECT_EQ(reg.take("id").get(), next.raw) << "the next park starts a worker";
}

// Uses no fixture, because the fixture's clock stands still unless a test moves it and this test
// needs the real one.
TEST(RegistryRealTime, TheWorkerDestroysAtTheDeadlineAndUnloadWaitsForIt)
{
    auto& reg = SessionRegistry::instance();
    reg.resetForTesting();
    EXPECT_EQ(reg.gracePeriod(), 4000) << "production grace";

    reg.setGracePeriod(20);
    std::vector<Tracked> cs(3);
    for (std::size_t i = 0; i < cs.size(); ++i)
        reg.park("id" + std::to_string(i), std::move(cs[i].controller));
    // A generous limit for a 20 ms grace, so a slow machine passes and a worker that does nothing
    // ends the loop.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (reg.parkedCount() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    // An empty count does not yet prove that the destructors have finished; the wait closes that
    // gap before the flags are read.
    reg.waitUntilDrained();
    for (const auto& c : cs)
        EXPECT_TRUE(c.destroyed());

    // A parked controller at unload is destroyed and the worker joined.
    reg.setGracePeriod(60000);
    Tracked last;
    reg.park("last", std::move(last.controller));
    // With a grace of 60000 ms the deadline is far off, so the destruction seen next comes from
    // the shutdown and not from expiry.
    reg.shutdownForUnload();
    EXPECT_TRUE(last.destroyed());
    reg.resetForTesting();
}

} // namespace
