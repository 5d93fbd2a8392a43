#include "plugin/net/BoundedResolver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sonvale::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

std::atomic<LookupFunction> gLookup{nullptr}; // null: the asynchronous resolver

// ThreadSanitizer cannot follow the asynchronous resolver's threads (glibc
// starts them behind its back, and their first allocation crashes it): that
// build resolves on a detached thread of its own, as the test replacement does.
#if defined(__SANITIZE_THREAD__)
constexpr bool kAsyncResolver = false;
#else
constexpr bool kAsyncResolver = true;
#endif

addrinfo streamHints(int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    return hints;
}

// One asynchronous request. The resolver's threads write into it (and read
// the name, service and hints) until it has finished or been cancelled, so
// it is freed only then.
struct Request {
    std::string host;
    std::string port;
    addrinfo hints = streamHints(0);
    gaicb block{};

    Request(std::string h, std::string p) : host(std::move(h)), port(std::move(p))
    {
        block.ar_name = host.c_str();
        block.ar_service = port.c_str();
        block.ar_request = &hints;
    }
    Request(const Request&) = delete; // the block points into it
    Request& operator=(const Request&) = delete;
    bool answered() { return gai_error(&block) != EAI_INPROGRESS; }
    // Whether the resolver is done with the block: cancelled before it ran,
    // or taken off its list after the answer (the answer comes first).
    bool released() { return gai_cancel(&block) != EAI_NOTCANCELED; }
    ~Request()
    {
        if (block.ar_result != nullptr)
            freeaddrinfo(block.ar_result);
    }
};

// Requests whose callers left while the resolver was still working on them.
// Never destroyed: an exit may come while one runs; a finished one is freed
// by the next caller. Bounded by the lookups a resolver time-out spans.
struct Abandoned {
    std::mutex mutex;
    std::vector<Request*> requests; // guarded by mutex
};

Abandoned& abandoned()
{
    static auto* list = new Abandoned();
    return *list;
}

void reapAbandoned()
{
    auto& a = abandoned();
    std::lock_guard lock(a.mutex);
    auto done = std::stable_partition(a.requests.begin(), a.requests.end(), [](Request* r) { return !r->released(); });
    for (auto it = done; it != a.requests.end(); ++it)
        delete *it;
    a.requests.erase(done, a.requests.end());
}

// Cancels the request, or keeps it until the resolver lets go of it.
void release(std::unique_ptr<Request> request)
{
    if (request->released())
        return;
    auto& a = abandoned();
    std::lock_guard lock(a.mutex);
    a.requests.push_back(request.release());
}

timespec sliceUntil(Clock::time_point deadline)
{
    const auto left = std::max(Clock::duration::zero(), std::min<Clock::duration>(deadline - Clock::now(), kWaitSlice));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// The test replacement (and the ThreadSanitizer build's resolver): the
// function on a detached thread, the caller waiting on a shared record in
// slices.
struct TestLookup {
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;      // guarded by mutex
    addrinfo* result = nullptr; // guarded by mutex; owned until taken

    ~TestLookup()
    {
        if (result != nullptr)
            freeaddrinfo(result);
    }
};

template <class Cancelled>
AddrList resolveWithTestLookup(LookupFunction lookupFn, const std::string& host, const std::string& port,
                               Clock::time_point deadline, Cancelled cancelled)
{
    auto lookup = std::make_shared<TestLookup>();
    try {
        std::thread([lookup, lookupFn, host, port] {
            const addrinfo hints = streamHints(0);
            addrinfo* list = nullptr;
            if (lookupFn(host.c_str(), port.c_str(), &hints, &list) != 0)
                list = nullptr;
            std::lock_guard done(lookup->mutex);
            lookup->result = list;
            lookup->finished = true;
            lookup->finishedChanged.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(lookup->mutex);
    while (!lookup->finished) {
        const auto now = Clock::now();
        if (now >= deadline || cancelled())
            return nullptr;
        lookup->finishedChanged.wait_until(lock, std::min(deadline, now + kWaitSlice));
    }
    addrinfo* list = lookup->result;
    lookup->result = nullptr;
    return AddrList(list);
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

void setLookupForTest(LookupFunction lookup) { gLookup.store(lookup); }

AddrList resolveBounded(const std::string& host, const std::string& port, Clock::time_point deadline,
                        const std::atomic<bool>* cancel, const std::atomic<bool>* alsoCancel)
{
    auto cancelled = [cancel, alsoCancel] {
        return (cancel != nullptr && cancel->load()) || (alsoCancel != nullptr && alsoCancel->load());
    };
    if (cancelled() || Clock::now() >= deadline)
        return nullptr;
    if (isNumericAddress(host)) {
        const addrinfo hints = streamHints(AI_NUMERICHOST);
        addrinfo* list = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0)
            return nullptr;
        return AddrList(list);
    }
    if (const LookupFunction lookupFn = gLookup.load(); lookupFn != nullptr || !kAsyncResolver)
        return resolveWithTestLookup(lookupFn != nullptr ? lookupFn : ::getaddrinfo, host, port, deadline, cancelled);

    reapAbandoned();
    auto request = std::make_unique<Request>(host, port);
    gaicb* list[] = {&request->block};
    // No notification: nothing of this module runs on the resolver's threads.
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0)
        return nullptr;
    for (;;) {
        if (request->answered()) {
            AddrList result;
            if (gai_error(&request->block) == 0)
                result.reset(std::exchange(request->block.ar_result, nullptr));
            release(std::move(request));
            return result;
        }
        if (cancelled() || Clock::now() >= deadline) {
            release(std::move(request));
            return nullptr;
        }
        const timespec slice = sliceUntil(deadline);
        (void)gai_suspend(list, 1, &slice); // woken by the answer, the slice's end or a signal
    }
}

} // namespace sonvale::net
