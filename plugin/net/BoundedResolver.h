#pragma once
// Name resolution that a caller can leave at its deadline or on cancel.
//
// A name is looked up by glibc's asynchronous resolver (getaddrinfo_a): its
// own threads run the lookup, none of this module's code runs on them and
// nothing calls back into it, so the module never waits for a DNS server to
// unload or exit. The caller polls the request in slices of at most 100 ms;
// a caller who stops waiting cancels the request, or, when it is already
// under way, leaves it on a list whose finished entries later calls free
// (an entry still running at exit is left to the process's end). Numeric
// addresses are converted on the caller's thread.
// Thread: any.
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace sonvale::net {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Stream-socket addresses of any family for host and port text, in the
// resolver's order; null when resolution fails, the deadline passes or
// `cancel` or `alsoCancel` (either may be null) is set.
AddrList resolveBounded(const std::string& host, const std::string& port,
                        std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel,
                        const std::atomic<bool>* alsoCancel = nullptr);

// Tests: replaces the resolver for names (not numeric addresses) by a
// blocking function, run on a detached thread of its own; null restores it.
using LookupFunction = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** result);
void setLookupForTest(LookupFunction lookup);

} // namespace sonvale::net
