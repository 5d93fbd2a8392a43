#include "core/net/BoundedResolver.h"

#include "platform/Log.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sonvale::net {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(20);

std::atomic<LookupFunction> gLookup{nullptr}; // null: the asynchronous resolver

// ThreadSanitizer cannot follow the asynchronous resolver's threads (glibc
// starts them behind its back, and their first allocation crashes it): that
// build resolves on a detached thread of its own, as the test replacement does.
// GCC names the build with a macro, clang with a feature.
#if defined(__SANITIZE_THREAD__)
#define SONVALE_RESOLVER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SONVALE_RESOLVER_TSAN 1
#endif
#endif
#if defined(SONVALE_RESOLVER_TSAN)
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
    int state() { return gai_error(&block); }
    // Whether the resolver is done with the block: cancelled before it ran,
    // or taken off its list after the answer (the answer comes first).
    bool released() { return gai_cancel(&block) != EAI_NOTCANCELED; }
    ~Request()
    {
        if (block.ar_result != nullptr)
            freeaddrinfo(block.ar_result);
    }
};

// The requests this module holds with the resolver. Never destroyed: an exit
// may come while one runs; an abandoned one that has finished is freed by
// the next lookup.
struct Held {
    std::mutex mutex;
    std::size_t count = 0;          // guarded by mutex: under way or abandoned
    std::vector<Request*> abandoned; // guarded by mutex
    bool refusing = false;          // guarded by mutex: the last lookup was refused
};

Held& held()
{
    static auto* h = new Held();
    return *h;
}

// With the mutex held.
void reapLocked(Held& h)
{
    auto done = std::stable_partition(h.abandoned.begin(), h.abandoned.end(), [](Request* r) { return !r->released(); });
    for (auto it = done; it != h.abandoned.end(); ++it)
        delete *it;
    h.count -= static_cast<std::size_t>(h.abandoned.end() - done);
    h.abandoned.erase(done, h.abandoned.end());
}

// Counts a new request in, unless the module already holds its share of the
// resolver's threads. One line per run of refusals.
bool admit()
{
    auto& h = held();
    std::lock_guard lock(h.mutex);
    reapLocked(h);
    if (h.count >= kMaxHeldLookups) {
        if (!h.refusing)
            log::writef(log::Level::warning, log::Dest::systemLog,
                        "[Sonvale] Name lookup refused: %zu earlier lookups still wait for the name server",
                        h.count);
        h.refusing = true;
        return false;
    }
    h.refusing = false;
    ++h.count;
    return true;
}

// Frees the request, or keeps it until the resolver lets go of it.
void release(std::unique_ptr<Request> request)
{
    auto& h = held();
    if (request->released()) {
        request.reset();
        std::lock_guard lock(h.mutex);
        --h.count;
        return;
    }
    std::lock_guard lock(h.mutex);
    h.abandoned.push_back(request.release());
}

// The test replacement (and the ThreadSanitizer build's resolver): the
// function on a detached thread, writing into a shared record.
struct ThreadLookup {
    std::mutex mutex;
    bool finished = false;      // guarded by mutex
    int error = 0;              // guarded by mutex
    addrinfo* result = nullptr; // guarded by mutex; owned until taken

    ~ThreadLookup()
    {
        if (result != nullptr)
            freeaddrinfo(result);
    }
};

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

struct Lookup::Pending {
    std::unique_ptr<Request> request;      // the asynchronous resolver's
    std::shared_ptr<ThreadLookup> thread;  // or a lookup thread's

    ~Pending()
    {
        if (request != nullptr)
            release(std::move(request));
    }
};

Lookup::Lookup(const std::string& host, const std::string& port)
{
    if (isNumericAddress(host)) {
        const addrinfo hints = streamHints(AI_NUMERICHOST);
        addrinfo* list = nullptr;
        errorCode = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        result.reset(errorCode == 0 ? list : nullptr);
        return;
    }
    if (const LookupFunction lookupFn = gLookup.load(); lookupFn != nullptr || !kAsyncResolver) {
        auto record = std::make_shared<ThreadLookup>();
        try {
            std::thread([record, fn = lookupFn != nullptr ? lookupFn : ::getaddrinfo, host, port] {
                const addrinfo hints = streamHints(0);
                addrinfo* list = nullptr;
                const int error = fn(host.c_str(), port.c_str(), &hints, &list);
                std::lock_guard done(record->mutex);
                record->result = error == 0 ? list : nullptr;
                record->error = error;
                record->finished = true;
            }).detach();
        } catch (const std::system_error&) {
            errorCode = EAI_AGAIN;
            return;
        }
        pending = std::make_unique<Pending>();
        pending->thread = std::move(record);
        return;
    }
    if (!admit()) {
        errorCode = EAI_AGAIN;
        return;
    }
    auto request = std::make_unique<Request>(host, port);
    gaicb* list[] = {&request->block};
    // No notification: nothing of this module runs on the resolver's threads.
    if (const int error = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); error != 0) {
        errorCode = error;
        std::lock_guard lock(held().mutex);
        --held().count;
        return;
    }
    pending = std::make_unique<Pending>();
    pending->request = std::move(request);
}

Lookup::~Lookup() = default;

bool Lookup::finished()
{
    if (pending == nullptr)
        return true;
    if (pending->request != nullptr) {
        const int state = pending->request->state();
        if (state == EAI_INPROGRESS)
            return false;
        errorCode = state;
        if (state == 0)
            result.reset(std::exchange(pending->request->block.ar_result, nullptr));
    } else {
        std::lock_guard lock(pending->thread->mutex);
        if (!pending->thread->finished)
            return false;
        errorCode = pending->thread->error;
        result.reset(std::exchange(pending->thread->result, nullptr));
    }
    pending.reset();
    return true;
}

AddrList Lookup::take()
{
    return finished() ? std::move(result) : nullptr;
}

AddrList resolveBounded(const std::string& host, const std::string& port, Clock::time_point deadline,
                        const std::atomic<bool>* cancel, const std::atomic<bool>* alsoCancel)
{
    auto cancelled = [cancel, alsoCancel] {
        return (cancel != nullptr && cancel->load()) || (alsoCancel != nullptr && alsoCancel->load());
    };
    if (cancelled() || Clock::now() >= deadline)
        return nullptr;
    Lookup lookup(host, port);
    // Short sleeps at first (most answers come within a few milliseconds),
    // never longer than kLongestPause so a cancel is seen promptly.
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    while (!lookup.finished()) {
        const auto now = Clock::now();
        if (cancelled() || now >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<Clock::duration>(pause * 2, kLongestPause);
    }
    return lookup.take();
}

void setLookupForTest(LookupFunction lookup) { gLookup.store(lookup); }

bool asyncResolverInUse() { return kAsyncResolver; }

std::size_t heldLookupsForTest()
{
    auto& h = held();
    std::lock_guard lock(h.mutex);
    reapLocked(h);
    return h.count;
}

} // namespace sonvale::net
