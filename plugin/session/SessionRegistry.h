#pragma once
// SessionRegistry: the process-wide place where a closing plug-in instance
// leaves its running stream engine for a short grace period, so that a new
// instance restoring the same instance id takes it over without interrupting
// the listeners. It also records which processors are alive under which id,
// so a new instance waits for a stream that a live instance still holds
// instead of stealing it.
//
// Owner: itself. Made on first use (instance()), never destroyed.
// Parked controllers belong to the registry until taken, handed to a waiter,
// or destroyed by the worker at their deadline.
//
// Locks: `mutex` guards everything. No controller is constructed, destroyed
// or handed to a callback while it is held: a controller's destruction joins
// its threads and may take seconds.
//
// Threads: processors (register, unregister, park, take, waitFor, cancelWaits)
// from whichever thread the host runs them on; the worker, which exists only
// while something is parked; the exit sequence (flushAll and the wait
// for the worker), which run before the module's code is unmapped.
//
// No JUCE: processors are opaque identities.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class StreamController;

class SessionRegistry {
public:
    using Controller = std::unique_ptr<StreamController>;
    // Receives the controller parked under the awaited id. Whatever the
    // callback leaves in the pointer is destroyed by the parking call.
    using Callback = std::function<void(Controller&)>;
    using Clock = std::function<std::int64_t()>; // monotonic nanoseconds

    static constexpr std::int64_t kGracePeriodMs = 4000;
    static constexpr std::chrono::seconds kDrainWait{10};

    static SessionRegistry& instance();

    // --- live processors. An empty id is ignored.
    void registerLive(const std::string& id, const void* processor);
    // Removes the first matching (id, processor) pair.
    void unregisterLive(const std::string& id, const void* processor);
    // Whether another processor is live under id.
    [[nodiscard]] bool isLiveElsewhere(const std::string& id, const void* processor) const;

    // Hands the controller to a waiter for id whose deadline has not passed,
    // else parks it for the grace period (replacing and destroying an earlier
    // one under the same id). After flushAll, or with an empty id, it is
    // destroyed at once. Never throws: when no worker thread can be started
    // the controller is destroyed at once instead of being kept unwatched.
    void park(const std::string& id, Controller controller);
    // The controller parked under id whose deadline has not passed, else null.
    // The taken controller keeps streaming; its new owner attaches itself.
    [[nodiscard]] Controller take(const std::string& id);
    // The processor's wish to receive what is parked under id within the
    // grace period. Replaces every earlier wait of the processor and any other
    // processor's wait for id.
    void waitFor(const std::string& id, const void* processor, Callback callback);
    // Drops every wait of the processor; their callbacks are not called.
    void cancelWaits(const void* processor);

    // Termination: stops parking, destroys every parked controller and waits
    // at most 10 s for destructions in progress on the worker.
    void flushAll();
    // Process exit: flushAll, then joins the worker, so no code of the module
    // runs after this returns.
    void shutdownForUnload();

    // --- tests
    // Destroys parked controllers and drops waiters whose deadline is at or
    // before `nowNs`, outside the lock as the worker does.
    void expireDue(std::int64_t nowNs);
    // Waits until no destruction is in progress, at most 10 s.
    void waitUntilDrained();
    [[nodiscard]] std::size_t parkedCount() const;
    [[nodiscard]] bool isParked(const std::string& id) const;
    [[nodiscard]] std::size_t waiterCount() const;
    void setGracePeriod(std::int64_t ms);
    [[nodiscard]] std::int64_t gracePeriod() const;
    // flushAll, then parking works again with the production grace and clock.
    void resetForTesting();
    // Replaces the monotonic clock (null restores it). While it is set the
    // worker expires nothing: tests drive expiry with expireDue.
    void setClockForTesting(Clock clock);
    // Makes the next worker start fail as thread creation can.
    void failWorkerStartForTesting(bool fail);
    // Runs after each unregisterLive, outside the lock (null: none), so a
    // test can claim an id at that very moment.
    void setUnregisterHookForTesting(std::function<void(const std::string& id)> hook);
    // Registers the process hooks once (park does it on first use).
    void installProcessHooksOnce();

private:
    // Moves every wait of `processor` into `dropped`. Caller holds the mutex.
    void takeWaitsOf(const void* processor, std::vector<Callback>& dropped);
    struct Parked {
        Controller controller;
        std::int64_t deadlineNs;
    };
    struct Waiter {
        const void* processor;
        Callback callback;
        std::int64_t deadlineNs;
    };

    SessionRegistry() = default;
    std::int64_t nowNs() const; // caller holds mutex
    std::int64_t graceNs() const { return gracePeriodMs * 1000000; }
    void workerLoop();
    // Destroys outside the lock, counting them in `destroying` meanwhile.
    // Called and returns with `lock` held.
    void destroyOutside(std::unique_lock<std::mutex>& lock, std::vector<Controller>& doomed);

    mutable std::mutex mutex;
    std::condition_variable workerWake;
    std::condition_variable drained;
    std::map<std::string, Parked> parked;       // guarded by mutex
    std::uint64_t destroying = 0;               // guarded by mutex
    std::multimap<std::string, const void*> live; // guarded by mutex
    std::map<std::string, Waiter> waiters;      // guarded by mutex
    std::int64_t gracePeriodMs = kGracePeriodMs; // guarded by mutex
    bool workerRunning = false;                 // guarded by mutex
    bool shuttingDown = false;                  // guarded by mutex
    bool hooksInstalled = false;                // guarded by mutex
    bool failNextWorkerStart = false;           // guarded by mutex
    Clock testClock;                            // guarded by mutex
    std::function<void(const std::string&)> unregisterHook; // guarded by mutex
    // The current (or last) worker. Kept joinable so the module's unload can
    // wait for it; a new worker joins the finished one outside the lock.
    std::thread worker;                         // guarded by mutex
};

