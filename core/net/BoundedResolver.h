#pragma once
// Name resolution that a caller can leave at its deadline or on cancel.
//
// A name is looked up by glibc's asynchronous resolver (getaddrinfo_a): its
// own threads run the lookup, none of this module's code runs on them and
// nothing calls back into it, and the caller only polls the request's state,
// so nothing of the caller's stack is ever linked into the resolver's lists
// and the module never waits for a DNS server to unload or exit. A caller who
// stops waiting cancels the request, or, when it is already under way, leaves
// it on a list whose finished entries a later lookup frees (an entry still
// running at exit is left to the process's end). The resolver's threads are
// shared by the whole process, so the module holds only a few of them: while
// kMaxHeldLookups requests are under way or abandoned, a new lookup is
// refused (and a line logged). Numeric addresses are converted on the
// caller's thread.
// Thread: any; one Lookup is used by one thread at a time.
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace sonvale::net {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Requests of the asynchronous resolver this module may hold at once (glibc
// runs at most 20 for the whole process).
inline constexpr std::size_t kMaxHeldLookups = 8;

// One lookup of stream-socket addresses of any family, started at once and
// polled by its owner, which never blocks. Destroying it before it has
// finished drops the answer.
class Lookup {
public:
    Lookup(const std::string& host, const std::string& port);
    ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    // Whether the answer is in (or the lookup failed or was refused).
    bool finished();
    // Once finished: the addresses in the resolver's order, or null with
    // error() set to the EAI_ code of the failure (EAI_AGAIN when refused).
    AddrList take();
    int error() const { return errorCode; }

    struct Pending;

private:
    std::unique_ptr<Pending> pending; // null once there is nothing to wait for
    AddrList result;
    int errorCode = 0;
};

// Stream-socket addresses for host and port text, in the resolver's order;
// null when resolution fails or is refused, the deadline passes or `cancel`
// or `alsoCancel` (either may be null) is set. Polls in short sleeps.
AddrList resolveBounded(const std::string& host, const std::string& port,
                        std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel,
                        const std::atomic<bool>* alsoCancel = nullptr);

// Tests: replaces the resolver for names (not numeric addresses) by a
// blocking function, run on a detached thread of its own; null restores it.
using LookupFunction = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** result);
void setLookupForTest(LookupFunction lookup);
// Tests: whether names go to the asynchronous resolver in this build.
bool asyncResolverInUse();
// Tests: the asynchronous requests held now (under way or abandoned), after
// freeing the abandoned ones that have finished.
std::size_t heldLookupsForTest();

} // namespace sonvale::net
