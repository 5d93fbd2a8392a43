#include "plugin/checkconn/CheckThreads.h"

#include <list>
#include <mutex>
#include <thread>

namespace sonvale::checkconn::threads {
namespace {

struct Entry {
    std::thread thread;
    std::atomic<bool> done{false};
};

class Registry {
public:
    ~Registry() { stopAll(); }

    bool launch(std::function<void()> job)
    {
        std::lock_guard<std::mutex> g(mutex);
        if (closing)
            return false;
        reapFinished();
        auto& e = entries.emplace_back();
        e.thread = std::thread([job = std::move(job), &e] {
            try {
                job();
            } catch (...) {
            }
            e.done.store(true);
        });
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

    void stopAll()
    {
        std::list<Entry> all;
        {
            std::lock_guard<std::mutex> g(mutex);
            closing = true;
            cancel.store(true);
            all.splice(all.end(), entries);
        }
        for (auto& e : all)
            if (e.thread.joinable())
                e.thread.join();
        std::lock_guard<std::mutex> g(mutex);
        closing = false;
        cancel.store(false);
    }

    std::atomic<bool> cancel{false};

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

Registry& registry()
{
    static Registry r; // destroyed when the module unloads: joins what still runs
    return r;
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
    registry().stopAll();
}

} // namespace sonvale::checkconn::threads
