#pragma once
// Name resolution that a caller can leave at its deadline or on cancel.
//
// getaddrinfo cannot be interrupted, so a name runs on a lookup thread of its
// own while the caller waits in slices of at most 100 ms; a caller who stops
// waiting leaves the late answer to be freed by that thread. Lookup threads
// are joined as soon as a later lookup finds them finished, and all of them
// when the module unloads. Numeric addresses are converted on the caller's
// thread.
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
// `cancel` (may be null) is set.
AddrList resolveBounded(const std::string& host, const std::string& port,
                        std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel);

// Replaces getaddrinfo for names (not numeric addresses); null restores it.
using LookupFunction = int (*)(const char* host, const char* port, const addrinfo* hints, addrinfo** result);
void setLookupForTest(LookupFunction lookup);

} // namespace sonvale::net
