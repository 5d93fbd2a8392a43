#pragma once
// The start and stop shared by the version check and the announcement fetch:
// each keeps one worker, a running and a stop flag and the cancel flag of the
// request in flight, under its own mutex.
#include "plugin/online/OnlineServices.h"

#include <string>
#include <system_error>
#include <thread>

namespace sonvale::online {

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

} // namespace sonvale::online
