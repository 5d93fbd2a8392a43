#pragma once
// The module skeleton shared by the version check and the announcement fetch:
// each keeps one worker, a running and a stop flag, the cancel flag of the
// request in flight and its test overrides, under its own mutex.
#include "plugin/net/PinnedHttps.h"
#include "plugin/online/OnlineServices.h"
#include "plugin/online/OnlineSettings.h"

#include <strings.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sonvale::online {

// What both services keep besides their own facts. `Overrides` is the
// service's TestOverrides (with a `clockMs` and an `address`).
template <class Overrides>
struct WorkerState {
    std::mutex mutex; // the module lock
    std::thread worker;
    bool running = false;
    bool stopping = false;
    pinnedhttps::Cancel* inFlight = nullptr;
    bool testMode = false;
    Overrides test;
};

// The service's one state, never freed: a late worker may still use it.
template <class State>
State& lastingState()
{
    static State* s = new State();
    return *s;
}

// The test's clock in test mode when it has one, else the system clock.
template <class State>
std::int64_t nowMs(const State& s)
{
    if (s.testMode && s.test.clockMs)
        return s.test.clockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The answer body, empty on any failure or once stopping. The request's
// cancel flag is registered for stopWorker; no lock held during the request.
template <class State>
std::string fetchBody(State& s, const std::string& address, const pinnedhttps::Options& options)
{
    // Only HTTPS: the product has no plain-HTTP path.
    if (address.size() < 8 || strncasecmp(address.c_str(), "https://", 8) != 0)
        return {};
    pinnedhttps::Cancel cancel;
    {
        std::lock_guard lock(s.mutex);
        if (s.stopping)
            return {};
        s.inFlight = &cancel;
    }
    const pinnedhttps::Reply reply = pinnedhttps::get(address, options, &cancel);
    {
        std::lock_guard lock(s.mutex);
        s.inFlight = nullptr;
    }
    return reply.status == 200 ? reply.body : std::string();
}

// Starts the worker on `run(address, options)`, with the mutex held by the
// caller; a thread that cannot be made leaves the service idle.
template <class State, class Run, class Options>
void startWorker(State& s, Run run, std::string address, Options options)
{
    armExitHook();
    s.running = true;
    s.stopping = false;
    try {
        s.worker = std::thread(run, std::move(address), std::move(options));
    } catch (const std::system_error&) {
        s.running = false;
    }
}

// Cancels the request in flight and joins the worker (detached when called
// from the worker itself, which cannot join itself).
template <class State>
void stopWorker(State& s)
{
    std::thread ending;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
        if (s.inFlight != nullptr)
            s.inFlight->flag.store(true);
        ending = std::move(s.worker);
    }
    if (ending.joinable()) {
        if (ending.get_id() == std::this_thread::get_id())
            ending.detach();
        else
            ending.join();
    }
    // A start() during the join may have launched a new worker: its flag
    // stays, or the next start() would join it under the module lock it needs.
    std::lock_guard lock(s.mutex);
    if (!s.worker.joinable())
        s.running = false;
}

// With the mutex held by the caller: joins the last worker (finished, as the
// running flag was clear) and starts `run` on the service's address (`envName`
// or the site's `sitePath`; the test's in test mode) with the usual options.
template <class State, class Run>
void startRequest(State& s, Run run, const char* envName, const char* sitePath, std::size_t maxBodyBytes)
{
    if (s.worker.joinable())
        s.worker.join();
    pinnedhttps::Options options;
    options.timeoutMs = 5000;
    options.maxBodyBytes = maxBodyBytes;
    options.useSystemRoots = true;
    options.useSystemProxy = true;
    std::string address = serviceAddress(envName, std::string(kSiteRoot) + sitePath);
    options.extraRootsPem = servicesExtraRoots(); // a test host's CA, as the events take it
    if (s.testMode) {
        address = s.test.address;
        options.extraRootsPem = s.test.extraRootsPem;
    }
    startWorker(s, run, std::move(address), std::move(options));
}

// Stops the worker, then switches to test mode with `overrides`; returns
// holding the module lock for the service's own reset.
template <class State, class Overrides>
[[nodiscard]] std::unique_lock<std::mutex> useTestOverrides(State& s, Overrides overrides)
{
    stopWorker(s);
    std::unique_lock lock(s.mutex);
    s.testMode = true;
    s.test = std::move(overrides);
    return lock;
}

// Joins the worker of the last request (not from the worker itself).
template <class State>
void waitForIdle(State& s)
{
    std::thread worker;
    {
        std::lock_guard lock(s.mutex);
        worker = std::move(s.worker);
    }
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
}

} // namespace sonvale::online
