#include "plugin/net/BoundedResolver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace sonvale::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::atomic<LookupFunction> gLookup{nullptr}; // null: getaddrinfo

addrinfo streamHints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// One lookup, shared by its thread and (while it waits) the caller.
struct Lookup {
    std::string host;
    std::string port;
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;       // guarded by mutex
    addrinfo* result = nullptr;  // guarded by mutex; owned until taken

    ~Lookup()
    {
        if (result != nullptr)
            freeaddrinfo(result);
    }
};

// The lookup threads still to be joined. The instance lives until the module
// unloads; its destructor waits for lookups still running.
class LookupThreads {
public:
    ~LookupThreads()
    {
        std::lock_guard lock(mutex);
        for (auto& entry : running)
            entry.thread.join();
    }

    void start(const std::shared_ptr<Lookup>& lookup)
    {
        std::lock_guard lock(mutex);
        reapFinished();
        running.push_back({lookup, std::thread([lookup] {
                               const addrinfo hints = streamHints(0);
                               addrinfo* list = nullptr;
                               const LookupFunction lookupFn = gLookup.load();
                               if ((lookupFn != nullptr ? lookupFn : ::getaddrinfo)(lookup->host.c_str(), lookup->port.c_str(), &hints, &list) != 0)
                                   list = nullptr;
                               std::lock_guard done(lookup->mutex);
                               lookup->result = list;
                               lookup->finished = true;
                               lookup->finishedChanged.notify_all();
                           })});
    }

private:
    struct Entry {
        std::shared_ptr<Lookup> lookup;
        std::thread thread;
    };

    // Caller holds mutex.
    void reapFinished()
    {
        auto finished = [](Entry& e) {
            std::lock_guard lock(e.lookup->mutex);
            return e.lookup->finished;
        };
        for (auto& e : running)
            if (finished(e))
                e.thread.join();
        running.erase(std::remove_if(running.begin(), running.end(), [](Entry& e) { return !e.thread.joinable(); }),
                      running.end());
    }

    std::mutex mutex;
    std::vector<Entry> running; // guarded by mutex
};

LookupThreads& lookupThreads()
{
    static LookupThreads threads;
    return threads;
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

void setLookupForTest(LookupFunction lookup) { gLookup.store(lookup); }

AddrList resolveBounded(const std::string& host, const std::string& port, Clock::time_point deadline,
                        const std::atomic<bool>* cancel)
{
    auto cancelled = [cancel] { return cancel != nullptr && cancel->load(); };
    if (cancelled() || Clock::now() >= deadline)
        return nullptr;
    if (isNumericAddress(host)) {
        const addrinfo hints = streamHints(AI_NUMERICHOST);
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
            return nullptr;
        return AddrList(list);
    }

    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    lookup->port = port;
    try {
        lookupThreads().start(lookup);
    } catch (const std::system_error&) {
        return nullptr; // no thread to be had
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        const auto now = Clock::now();
        if (now >= deadline || cancelled())
            return nullptr; // the lookup thread frees the late answer
        lookup->finishedChanged.wait_until(lock, std::min(deadline, now + kWaitSlice));
    }
    addrinfo* list = lookup->result;
    lookup->result = nullptr;
    return AddrList(list);
}

} // namespace sonvale::net
