/*
 * Keeps a closing instance's stream engine alive under its id until another instance claims it or
 * its grace period ends. park either hands the controller straight to a waiter left by waitFor, or
 * stores it with a deadline that a worker thread watches; take removes it again. One mutex guards
 * the maps and flags, while controllers are moved into local containers and destroyed after it is
 * released. At exit, flushAll refuses further parking and empties the parked and waiting maps,
 * then shutdownForUnload joins the worker.
 */
#include "plugin/session/SessionRegistry.h"

#include "platform/ExitSequence.h"
#include "platform/Log.h"
#include "plugin/stream/StreamController.h"

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <vector>

using sonvale::log::Dest;
using sonvale::log::Level;

SessionRegistry& SessionRegistry::instance()
{
    // Leaked on purpose: exit hooks and a late worker may still use it while
    // the module's static objects are being destroyed.
    static auto* registry = new SessionRegistry();
    return *registry;
}

std::int64_t SessionRegistry::nowNs() const
{
    if (testClock)
        return testClock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `live` is a multimap, so several processors may share an id, and a pair registered twice needs
// two calls of unregisterLive.
void SessionRegistry::registerLive(const std::string& id, const void* processor)
{
    if (id.empty())
        return;
    std::lock_guard lock(mutex);
    live.emplace(id, processor);
}

void SessionRegistry::unregisterLive(const std::string& id, const void* processor)
{
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard lock(mutex);
        // Copied under the lock and called after it is released, so the hook can call back into
        // the registry without deadlocking. It runs even when no pair matched.
        hook = unregisterHook;
        auto [first, last] = live.equal_range(id);
        for (auto it = first; it != last; ++it) {
            if (it->second == processor) {
                // The loop must stop here, because an erased iterator cannot be advanced.
                live.erase(it);
                break;
            }
        }
    }
    if (hook)
        hook(id);
}

void SessionRegistry::setUnregisterHookForTesting(std::function<void(const std::string& id)> hook)
{
    std::lock_guard lock(mutex);
    unregisterHook = std::move(hook);
}

bool SessionRegistry::isLiveElsewhere(const std::string& id, const void* processor) const
{
    std::lock_guard lock(mutex);
    auto [first, last] = live.equal_range(id);
    for (auto it = first; it != last; ++it)
        if (it->second != processor)
            return true;
    return false;
}

void SessionRegistry::park(const std::string& id, Controller controller)
{
    if (!controller)
        return;
    // Locks the mutex itself, so it has to come before the lock below.
    installProcessHooksOnce();

    // These three outlive the locked block: destroying, calling and joining all happen after the
    // mutex is released.
    std::vector<Controller> doomed;
    Callback handOver;
    std::thread finishedWorker;
    {
        std::lock_guard lock(mutex);
        const auto now = nowNs();
        bool park = true;
        if (shuttingDown || id.empty()) {
            doomed.push_back(std::move(controller));
            park = false;
        } else if (auto w = waiters.find(id); w != waiters.end()) {
            // A waiter is still served at exactly its deadline. Served or expired, it is removed,
            // and an expired one lets the controller be parked as usual.
            if (w->second.deadlineNs >= now) {
                handOver = std::move(w->second.callback);
                park = false;
            }
            waiters.erase(w);
        }
        if (park) {
            auto& slot = parked[id];
            if (slot.controller)
                doomed.push_back(std::move(slot.controller));
            slot = Parked{std::move(controller), now + graceNs()};
            if (!workerRunning) {
                try {
                    if (failNextWorkerStart) {
                        failNextWorkerStart = false;
                        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                    }
                    // Created before `worker` is touched, so a throw leaves the old handle intact.
                    // The old handle is moved out before the assignment because assigning to a
                    // joinable std::thread terminates the process.
                    std::thread next([this] { workerLoop(); });
                    finishedWorker = std::move(worker);
                    worker = std::move(next);
                    workerRunning = true;
                } catch (const std::system_error& e) {
                    // Nothing would ever expire it: end the stream now rather
                    // than let an exception leave the host's destructor.
                    sonvale::log::writef(Level::error, Dest::systemLog,
                                         "[Sonvale] session registry: no worker thread (%s); ending the stream now",
                                         e.what());
                    // The controller was already stored in the slot, so it is taken back out and
                    // the entry removed.
                    doomed.push_back(std::move(parked[id].controller));
                    parked.erase(id);
                }
            }
            workerWake.notify_all();
        }
    }

    if (finishedWorker.joinable())
        finishedWorker.join(); // it cleared workerRunning and is leaving
    if (handOver) {
        // Runs on the parking thread. The callback claims the controller by moving it out;
        // clearing handOver then frees its captures before a controller left behind is destroyed.
        handOver(controller);
        handOver = nullptr;
        if (controller)
            doomed.push_back(std::move(controller));
    }
    while (!doomed.empty())
        doomed.pop_back();
}

SessionRegistry::Controller SessionRegistry::take(const std::string& id)
{
    std::lock_guard lock(mutex);
    auto it = parked.find(id);
    // An entry past its deadline stays in the map for the worker to destroy, so no destruction
    // happens here.
    if (it == parked.end() || it->second.deadlineNs < nowNs())
        return nullptr;
    auto controller = std::move(it->second.controller);
    parked.erase(it);
    workerWake.notify_all();
    return controller;
}

void SessionRegistry::waitFor(const std::string& id, const void* processor, Callback callback)
{
    std::vector<Callback> dropped;
    {
        std::lock_guard lock(mutex);
        // Removing the processor's earlier waits first keeps it to one wait at a time. Only a
        // later park looks at the new entry; a controller already parked under id is not handed
        // over here.
        takeWaitsOf(processor, dropped);
        auto& w = waiters[id];
        if (w.callback)
            dropped.push_back(std::move(w.callback));
        w = Waiter{processor, std::move(callback), nowNs() + graceNs()};
    }
}

void SessionRegistry::cancelWaits(const void* processor)
{
    std::vector<Callback> dropped; // destroyed after the lock is released
    std::lock_guard lock(mutex);
    takeWaitsOf(processor, dropped);
}

void SessionRegistry::takeWaitsOf(const void* processor, std::vector<Callback>& dropped)
{
    for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->second.processor == processor) {
            dropped.push_back(std::move(it->second.callback));
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionRegistry::destroyOutside(std::unique_lock<std::mutex>& lock, std::vector<Controller>& doomed)
{
    if (doomed.empty())
        return;
    const auto n = doomed.size();
    // Raised before unlocking and lowered after relocking, so whoever waits on `drained` sees the
    // work in progress: two doomed controllers add 2 until both are gone. The maps can change
    // meanwhile, so callers must not keep iterators across the call.
    destroying += n;
    lock.unlock();
    while (!doomed.empty())
        doomed.pop_back(); // the last collected first
    lock.lock();
    destroying -= n;
    drained.notify_all();
}

void SessionRegistry::workerLoop()
{
    std::unique_lock lock(mutex);
    while (!parked.empty()) {
        if (testClock) {
            // Test time does not pass by itself: expiry is the test's, through expireDue.
            workerWake.wait(lock);
            continue;
        }
        auto earliest = parked.begin()->second.deadlineNs;
        for (const auto& [id, p] : parked)
            earliest = std::min(earliest, p.deadlineNs);
        const auto waitNs = earliest - nowNs();
        // A notification, a spurious wake-up and the timeout all lead to the same fresh look at
        // the clock; if nothing is due, the loop computes a new wait.
        if (waitNs > 0)
            workerWake.wait_for(lock, std::chrono::nanoseconds(waitNs));

        std::vector<Controller> doomed;
        const auto now = nowNs();
        for (auto it = parked.begin(); it != parked.end();) {
            if (it->second.deadlineNs <= now) {
                doomed.push_back(std::move(it->second.controller));
                it = parked.erase(it);
            } else {
                ++it;
            }
        }
        destroyOutside(lock, doomed);
    }
    // Still under the lock that saw the map empty, so a park either finds a worker that will see
    // its entry or starts a new one.
    workerRunning = false;
}

void SessionRegistry::flushAll()
{
    std::map<std::string, Waiter> droppedWaiters; // destroyed after the lock is released
    std::unique_lock lock(mutex);
    shuttingDown = true;
    std::vector<Controller> doomed;
    for (auto& [id, p] : parked)
        doomed.push_back(std::move(p.controller));
    parked.clear();
    droppedWaiters.swap(waiters);
    workerWake.notify_all();
    destroyOutside(lock, doomed);
    // Waiting releases the mutex, which the worker needs to lower the count.
    drained.wait_for(lock, kDrainWait, [this] { return destroying == 0; });
}

void SessionRegistry::shutdownForUnload()
{
    flushAll();
    std::thread last;
    {
        std::lock_guard lock(mutex);
        // Only the handle is moved under the lock. The worker needs the mutex to leave its loop,
        // so joining while holding it would deadlock.
        last = std::move(worker);
    }
    if (last.joinable() && last.get_id() != std::this_thread::get_id())
        last.join();
}

// Unlike the worker, it also drops overdue waiters. An entry parked at 0 with 4000 ms of grace
// stays at 3,999,999,999 and goes at 4,000,000,000.
void SessionRegistry::expireDue(std::int64_t nowNsValue)
{
    std::vector<Callback> dropped; // destroyed after the lock is released
    std::unique_lock lock(mutex);
    std::vector<Controller> doomed;
    for (auto it = parked.begin(); it != parked.end();) {
        if (it->second.deadlineNs <= nowNsValue) {
            doomed.push_back(std::move(it->second.controller));
            it = parked.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = waiters.begin(); it != waiters.end();) {
        if (it->second.deadlineNs <= nowNsValue) {
            dropped.push_back(std::move(it->second.callback));
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
    // With a test clock the worker sleeps without a timeout, so it needs this to notice an empty
    // map and end.
    workerWake.notify_all();
    destroyOutside(lock, doomed);
}

void SessionRegistry::waitUntilDrained()
{
    std::unique_lock lock(mutex);
    drained.wait_for(lock, kDrainWait, [this] { return destroying == 0; });
}

std::size_t SessionRegistry::parkedCount() const
{
    std::lock_guard lock(mutex);
    return parked.size();
}

// Can be true while take returns null, when the deadline has passed but the entry is not collected
// yet.
bool SessionRegistry::isParked(const std::string& id) const
{
    std::lock_guard lock(mutex);
    return parked.count(id) != 0;
}

std::size_t SessionRegistry::waiterCount() const
{
    std::lock_guard lock(mutex);
    return waiters.size();
}

void SessionRegistry::setGracePeriod(std::int64_t ms)
{
    std::lock_guard lock(mutex);
    // Deadlines already stored keep the grace they were given.
    gracePeriodMs = ms;
}

std::int64_t SessionRegistry::gracePeriod() const
{
    std::lock_guard lock(mutex);
    return gracePeriodMs;
}

void SessionRegistry::resetForTesting()
{
    // Must run before the lock below, since it takes the mutex itself. Live registrations and the
    // installed exit hook are kept.
    shutdownForUnload();
    std::lock_guard lock(mutex);
    shuttingDown = false;
    gracePeriodMs = kGracePeriodMs;
    testClock = nullptr;
    failNextWorkerStart = false;
    unregisterHook = nullptr;
}

void SessionRegistry::setClockForTesting(Clock clock)
{
    std::lock_guard lock(mutex);
    testClock = std::move(clock);
    workerWake.notify_all();
}

void SessionRegistry::failWorkerStartForTesting(bool fail)
{
    std::lock_guard lock(mutex);
    // Used up by the next park that has to start a worker, not by one that finds it running.
    failNextWorkerStart = fail;
}

void SessionRegistry::installProcessHooksOnce()
{
    {
        std::lock_guard lock(mutex);
        if (hooksInstalled)
            return;
        hooksInstalled = true;
    }
    // The exit sequence ends the parked streams when the process exits
    // (the module is linked NODELETE, so a host's dlclose never unmaps it);
    // armed now, after the module's static objects were made, it runs
    // before they are destroyed.
    sonvale::exitsequence::armAtExit();
}
