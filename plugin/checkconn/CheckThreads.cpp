#include "plugin/checkconn/CheckThreads.h"

#include "core/websocket/IoRuntime.h"
#include "platform/ExitSequence.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

namespace sonvale::checkconn::threads {
namespace {

struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
};

class Registry {
public:
    bool launch(std::function<void()> job)
    {
        std::lock_guard<std::mutex> g(mutex);
        if (closing)
            return false;
        reapFinished();
        auto& e = entries.emplace_back();
        try {
            if (failNextLaunch.exchange(false))
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            e.thread = std::thread([job = std::move(job), &e] {
                try {
                    job();
                } catch (...) {
                }
                e.done.store(true);
            });
        } catch (const std::system_error&) {
            entries.pop_back(); // no thread: nothing runs, nothing to count
            return false;
        }
        return true;
    }

    std::size_t running()
    {
        std::lock_guard<std::mutex> g(mutex);
        std::size_t n = 0;
        for (const auto& e : entries)
            n += e.done.load() ? 0 : 1;
        return n;
    }

    // forGood: the module is going; no thread starts again.
    void stopAll(bool forGood)
    {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> g(mutex);
            closing = true;
            cancel.store(true);
            all.splice(all.end(), entries);
        }
        for (auto it = all.begin(); it != all.end();) {
            if (it->thread.get_id() != std::this_thread::get_id()) {
                if (it->thread.joinable())
                    it->thread.join();
                ++it;
                continue;
            }
            // The process exits from a check thread: it cannot join itself,
            // and its entry must outlive it.
            it->thread.detach();
            auto* kept = new std::list<Entry>();
            kept->splice(kept->end(), all, it++);
        }
        if (forGood)
            return;
        std::lock_guard<std::mutex> g(mutex);
        closing = false;
        cancel.store(false);
    }

    std::atomic<bool> cancel{false};
    std::atomic<bool> failNextLaunch{false};

private:
    void reapFinished()
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->done.load()) {
                it->thread.join();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex;
    bool closing = false;       // guarded by mutex
    std::list<Entry> entries;   // guarded by mutex; list: entries never move
};

std::atomic<Registry*> gRegistry{nullptr};

void stopAtExit()
{
    // A forked child has none of these threads to stop.
    if (!exitsequence::inOwnProcess())
        return;
    if (auto* r = gRegistry.load())
        r->stopAll(true);
}

Registry& registry()
{
    // Never destroyed: the exit hooks below may run after static destruction
    // has begun. Made before the first check thread starts, and with it the
    // exit hook, registered after the function-local statics those threads
    // use and after OpenSSL's own exit handler: at exit it runs before any of
    // them is destroyed or cleaned up.
    static Registry* r = [] {
        auto* made = new Registry();
        (void)rtc::impl::IoRuntime::instance(); // the self-tests' WebSocket threads
        OPENSSL_init_ssl(0, nullptr);           // frees its tables from an exit handler of its own
        std::atexit(stopAtExit);
        gRegistry.store(made);
        return made;
    }();
    return *r;
}

} // namespace

bool launch(std::function<void()> job)
{
    return registry().launch(std::move(job));
}

std::size_t running()
{
    return registry().running();
}

const std::atomic<bool>& cancelled()
{
    return registry().cancel;
}

void shutdown()
{
    registry().stopAll(false);
}

void failNextLaunchForTest()
{
    registry().failNextLaunch.store(true);
}

} // namespace sonvale::checkconn::threads

// The hook registered above runs first at process exit. The module is linked
// NODELETE (-z nodelete), so a host's dlclose never unmaps it and this runs
// at exit too.
__attribute__((destructor)) static void sonvaleCheckThreadsModuleUnload()
{
    sonvale::checkconn::threads::stopAtExit();
}
