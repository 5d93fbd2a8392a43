#include "platform/SerialQueue.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using sonvale::Group;
using sonvale::Semaphore;
using sonvale::SerialQueue;

namespace {

constexpr auto kWait = 30s; // generous: a failure, not a slow machine, hits it

struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        r = fds[0];
        w = fds[1];
    }
    ~Pipe()
    {
        if (r >= 0)
            ::close(r);
        if (w >= 0)
            ::close(w);
    }
    void put(char c = 'x') { ASSERT_EQ(::write(w, &c, 1), 1); }
};

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

// Records lines from several threads.
struct Trace {
    std::mutex m;
    std::vector<std::string> lines;
    void add(std::string s)
    {
        std::lock_guard l(m);
        lines.push_back(std::move(s));
    }
    std::vector<std::string> get()
    {
        std::lock_guard l(m);
        return lines;
    }
};

} // namespace

TEST(SerialQueue, RunsBlocksInOrderOnItsOwnThread)
{
    SerialQueue q("test.order");
    EXPECT_FALSE(q.isCurrent());
    std::vector<int> seen;
    std::atomic<bool> allOnQueue{true};
    for (int i = 0; i < 100; ++i)
        q.async([&, i] {
            if (!q.isCurrent())
                allOnQueue = false;
            seen.push_back(i);
        });
    ASSERT_TRUE(q.sync([] {}));
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(allOnQueue);
}

TEST(SerialQueue, SyncWaitsAndIsRefusedOnItsOwnThread)
{
    SerialQueue q("test.sync");
    int value = 0;
    ASSERT_TRUE(q.sync([&] { value = 1; }));
    EXPECT_EQ(value, 1);

    bool innerRan = false;
    bool innerAccepted = true;
    ASSERT_TRUE(q.sync([&] { innerAccepted = q.sync([&] { innerRan = true; }); }));
    EXPECT_FALSE(innerAccepted);
    EXPECT_FALSE(innerRan);
}

TEST(SerialQueue, DelayedBlocksRunByDeadlineAndNotEarly)
{
    SerialQueue q("test.after");
    Trace trace;
    Semaphore done;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    q.after(60ms, [&] {
        trace.add("60");
        done.signal();
    });
    q.after(20ms, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        trace.add("20");
    });
    q.after(-5ms, [&] { trace.add("now"); });
    ASSERT_TRUE(done.waitFor(kWait));
    EXPECT_EQ(trace.get(), (std::vector<std::string>{"now", "20", "60"}));
    EXPECT_GE(firstAt, 20ms); // never early on the monotonic clock
}

TEST(SerialQueue, CancelledTimerNeverRuns)
{
    SerialQueue q("test.cancel");
    std::atomic<bool> cancelledRan{false};
    Semaphore sentinel;
    const auto id = q.after(20ms, [&] { cancelledRan = true; });
    q.after(80ms, [&] { sentinel.signal(); });
    EXPECT_TRUE(q.cancelTimer(id));
    EXPECT_FALSE(q.cancelTimer(id));
    ASSERT_TRUE(sentinel.waitFor(kWait));
    EXPECT_FALSE(cancelledRan);

    const auto ran = q.after(0ms, [] {});
    ASSERT_TRUE(q.sync([] {}));
    q.after(0ms, [&] { sentinel.signal(); });
    ASSERT_TRUE(sentinel.waitFor(kWait));
    EXPECT_FALSE(q.cancelTimer(ran)); // already ran
}

TEST(SerialQueue, DestructionRunsQueuedBlocksAndDropsDelayedOnes)
{
    auto delayedReleased = std::make_shared<int>(0);
    std::weak_ptr<int> watch = delayedReleased;
    bool delayedRan = false;
    int queuedRan = 0;
    Semaphore gate; // outlives the queue whose block waits on it
    {
        SerialQueue q("test.dtor");
        q.async([&] { (void)gate.waitFor(kWait); });
        q.after(1h, [&, keep = std::move(delayedReleased)] { delayedRan = true; });
        for (int i = 0; i < 5; ++i)
            q.async([&] { ++queuedRan; });
        gate.signal();
    }
    EXPECT_FALSE(delayedRan);
    EXPECT_TRUE(watch.expired()); // the dropped block's captures were released
    EXPECT_EQ(queuedRan, 5);
}

TEST(SerialQueue, ReadSourceCancelRunsAfterTheRunningHandlerAndClosesTheFd)
{
    SerialQueue q("test.read");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    const int readFd = fds[0];
    Trace trace;
    Semaphore inHandler, release, cancelled;
    std::atomic<int> handlerCalls{0};
    std::atomic<bool> openInCancelHandler{false};

    auto source = q.readSource(
        readFd,
        [&] {
            char buf[16];
            while (::read(readFd, buf, sizeof buf) > 0) {
            }
            if (handlerCalls++ == 0) {
                inHandler.signal();
                (void)release.waitFor(kWait);
            }
            trace.add("handler");
        },
        [&] {
            openInCancelHandler = isOpen(readFd);
            trace.add("cancel");
            cancelled.signal();
        });
    ASSERT_EQ(::write(fds[1], "a", 1), 1);
    ASSERT_TRUE(inHandler.waitFor(kWait));
    source->cancel(); // from this thread, while the handler runs
    source->cancel(); // idempotent
    EXPECT_TRUE(source->isCancelled());
    ASSERT_EQ(::write(fds[1], "b", 1), 1); // must not reach the handler again
    release.signal();
    ASSERT_TRUE(cancelled.waitFor(kWait));
    ASSERT_TRUE(q.sync([] {}));

    EXPECT_EQ(trace.get(), (std::vector<std::string>{"handler", "cancel"}));
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_TRUE(openInCancelHandler);
    EXPECT_FALSE(isOpen(readFd));
    ::close(fds[1]);
}

TEST(SerialQueue, SourceCancelledFromItsOwnHandlerIsNotCalledAgain)
{
    Pipe p; // outlives the queue: its fds are watched until the end
    SerialQueue q("test.selfcancel");
    std::atomic<int> calls{0}, cancels{0};
    Semaphore done;
    std::shared_ptr<sonvale::FdSource> source;
    ASSERT_TRUE(q.sync([&] {
        source = q.watchFd(
            p.r, sonvale::kFdReadable,
            [&](std::uint32_t) {
                ++calls;
                source->cancel(); // data stays unread: level-triggered would fire again
                EXPECT_EQ(cancels, 0); // cancel handler never runs inside the handler
            },
            [&] {
                ++cancels;
                done.signal();
            });
    }));
    p.put();
    ASSERT_TRUE(done.waitFor(kWait));
    ASSERT_TRUE(q.sync([] {}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cancels, 1);
    EXPECT_TRUE(isOpen(p.r)); // a plain watch never closes the caller's fd
}

TEST(SerialQueue, SeveralWatchesShareOneFdAndCanPause)
{
    Pipe p; // outlives the queue: its fds are watched until the end
    SerialQueue q("test.sharedfd");
    std::atomic<int> a{0}, b{0};
    Semaphore aSeen, bSeen;
    auto first = q.watchFd(p.r, sonvale::kFdReadable, [&](std::uint32_t ev) {
        if (a++ == 0)
            aSeen.signal();
    });
    auto second = q.watchFd(p.r, sonvale::kFdReadable, [&](std::uint32_t ev) {
        if (b++ == 0)
            bSeen.signal();
    });
    p.put();
    ASSERT_TRUE(aSeen.waitFor(kWait));
    ASSERT_TRUE(bSeen.waitFor(kWait));

    // Both paused: the still-readable fd must not call either handler.
    first->setEvents(0);
    second->setEvents(0);
    ASSERT_TRUE(q.sync([] {}));
    const int aBefore = a, bBefore = b;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.sync([] {}));
    EXPECT_EQ(a, aBefore);
    EXPECT_EQ(b, bBefore);

    // One resumed, the other cancelled: only the first is called.
    Semaphore again;
    std::atomic<bool> signalled{false};
    second->cancel();
    ASSERT_TRUE(q.sync([&] {
        a = 0;
        first->cancel();
        first = q.watchFd(p.r, sonvale::kFdReadable, [&](std::uint32_t) {
            if (!signalled.exchange(true))
                again.signal();
        });
    }));
    ASSERT_TRUE(again.waitFor(kWait));
    EXPECT_EQ(b, bBefore);
    first->cancel();
}

TEST(SerialQueue, WritableWatchSeesWritableAndHangup)
{
    Pipe p; // outlives the queue: its fds are watched until the end
    SerialQueue q("test.writable");
    Semaphore writable, hangup, wsGone;
    std::atomic<bool> w{false}, h{false};
    auto ws = q.watchFd(
        p.w, sonvale::kFdWritable,
        [&](std::uint32_t ev) {
            if ((ev & sonvale::kFdWritable) && !w.exchange(true))
                writable.signal();
        },
        [&] { wsGone.signal(); });
    ASSERT_TRUE(writable.waitFor(kWait));
    ws->cancel();
    ASSERT_TRUE(wsGone.waitFor(kWait)); // only then may the fd be closed
    auto rs = q.watchFd(p.r, sonvale::kFdReadable, [&](std::uint32_t ev) {
        if ((ev & sonvale::kFdHangup) && !h.exchange(true))
            hangup.signal();
    });
    ::close(p.w);
    p.w = -1;
    ASSERT_TRUE(hangup.waitFor(kWait));
    ASSERT_TRUE(q.sync([&] { rs->cancel(); }));
}

// A source that waits for the hang-up alone: data waiting in the fd does not
// wake it (a paused reader), the writer's close does.
TEST(SerialQueue, HangupOnlyWatchIgnoresDataAndSeesTheClose)
{
    Pipe p; // outlives the queue: its fds are watched until the end
    SerialQueue q("test.hangup");
    Semaphore hangup;
    std::atomic<int> calls{0};
    std::atomic<std::uint32_t> seen{0};
    auto s = q.watchFd(p.r, sonvale::kFdHangup, [&](std::uint32_t ev) {
        if (calls++ == 0) {
            seen = ev;
            hangup.signal();
        }
    });
    EXPECT_EQ(s->events(), sonvale::kFdHangup);
    p.put();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.sync([] {}));
    EXPECT_EQ(calls, 0);
    ::close(p.w);
    p.w = -1;
    ASSERT_TRUE(hangup.waitFor(kWait));
    EXPECT_EQ(seen & sonvale::kFdReadable, 0u);
    EXPECT_NE(seen & sonvale::kFdHangup, 0u);
    ASSERT_TRUE(q.sync([&] { s->cancel(); }));
}

TEST(SerialQueue, DestructionCancelsLiveSources)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    int cancels = 0;
    {
        SerialQueue q("test.dtorsrc");
        q.readSource(fds[0], [] {}, [&] { ++cancels; });
        q.watchFd(fds[1], sonvale::kFdWritable, [](std::uint32_t) {}, [&] { ++cancels; });
    }
    EXPECT_EQ(cancels, 2);
    EXPECT_FALSE(isOpen(fds[0])); // owned by the read source
    EXPECT_TRUE(isOpen(fds[1]));  // only watched
    ::close(fds[1]);
}

TEST(SerialQueue, DestroyedOnItsOwnThreadFinishesByItself)
{
    auto q = std::make_shared<SerialQueue>("test.selfdtor");
    Pipe p;
    Semaphore cancelled, laterRan;
    q->watchFd(p.r, sonvale::kFdReadable, [](std::uint32_t) {}, [&] { cancelled.signal(); });
    auto* raw = q.get();
    raw->async([&, owner = std::move(q)]() mutable {
        raw->async([&] { laterRan.signal(); });
        owner.reset(); // the last owner goes on the queue's own thread
    });
    ASSERT_TRUE(cancelled.waitFor(kWait));
    ASSERT_TRUE(laterRan.waitFor(kWait));
}

TEST(Group, WaitsForEveryBlockAndNotifiesOnAQueue)
{
    SerialQueue worker("test.group");
    SerialQueue target("test.notify");
    Group group;
    std::atomic<int> done{0};
    Semaphore gate;
    worker.async(group, [&] { (void)gate.waitFor(kWait); });
    for (int i = 0; i < 10; ++i)
        worker.async(group, [&] { ++done; });
    std::atomic<int> seenAtNotify{-1};
    Semaphore notified;
    group.notify(target, [&] {
        seenAtNotify = done.load();
        notified.signal();
    });
    EXPECT_FALSE(group.waitFor(10ms)); // the first block cannot finish yet
    gate.signal();
    EXPECT_TRUE(group.waitFor(kWait));
    ASSERT_TRUE(notified.waitFor(kWait));
    EXPECT_EQ(seenAtNotify, 10);

    // Notify on an idle group runs at once (still on the queue).
    std::atomic<bool> onTarget{false};
    Semaphore idle;
    group.notify(target, [&] {
        onTarget = target.isCurrent();
        idle.signal();
    });
    ASSERT_TRUE(idle.waitFor(kWait));
    EXPECT_TRUE(onTarget);
}

// A block still queued when the queue is destroyed runs; its group is left
// once it has.
TEST(Group, LeftWhenItsBlockRunsDuringTheQueuesDestruction)
{
    Group group;
    Semaphore gate;
    std::atomic<bool> ran{false};
    {
        SerialQueue q("test.grouprun");
        q.async([&] { (void)gate.waitFor(kWait); });
        q.async(group, [&] { ran = true; });
        gate.signal();
    }
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(group.waitFor(kWait));
}

// A notify block for a queue that is gone by the time the group empties is
// dropped unrun, and what it holds is released.
TEST(Group, NotifyForAQueueThatIsGoneIsDroppedUnrun)
{
    Group group;
    group.enter();
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> ran{false};
    {
        SerialQueue q("test.groupdrop");
        group.notify(q, [&ran, keep = std::move(held)] { ran = true; });
    }
    EXPECT_FALSE(watch.expired()) << "kept while the group waits";
    group.leave();
    EXPECT_TRUE(group.waitFor(kWait));
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(watch.expired());
}

TEST(Semaphore, BoundedWait)
{
    Semaphore s;
    EXPECT_FALSE(s.waitFor(5ms));
    s.signal();
    s.signal();
    EXPECT_TRUE(s.waitFor(0ms));
    EXPECT_TRUE(s.waitFor(kWait));
    EXPECT_FALSE(s.waitFor(0ms));
    Semaphore fromOther;
    std::thread t([&] { fromOther.signal(); });
    EXPECT_TRUE(fromOther.waitFor(kWait));
    t.join();
}
