#pragma once
// The stop shared by the version check and the announcement fetch: each keeps
// one worker, a stop flag and the cancel flag of the request in flight, under
// its own mutex.
#include <thread>

namespace sonvale::online {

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
    std::lock_guard lock(s.mutex);
    s.running = false;
}

} // namespace sonvale::online
