#pragma once
// DNS-SD questions on avahi-client, asked and answered within a time limit
// on the caller's thread: browse for a service type, resolve one instance,
// look up a host name's addresses, and this machine's own ".local" name.
//
// Each call makes a private avahi client on a simple poll of its own (so
// callbacks run inside the call, on the caller's thread, and need no lock)
// and frees everything before it returns. A missing avahi daemon or system
// bus fails at once with kServiceNotRunning (no waiting for it to come back:
// the connection check reports it instead). Waits run in slices of at most
// 100 ms and end early when `cancel` (may be null) is set.
// Thread: any; calls share nothing.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace sonvale::dnssd {

struct BrowsedInstance {
    std::string name;
    std::string type;
    std::string domain;
    std::int32_t interfaceIndex = -1; // avahi's interface index
    std::int32_t protocol = -1;       // avahi's protocol (AVAHI_PROTO_*)
};

struct BrowseResult {
    std::int32_t error = 0;                // DNS-SD code; 0 when the browse ran
    std::vector<BrowsedInstance> instances; // additions in arrival order (the first 256); removals ignored
};

// Browses `type` in `domain` ("local" when empty) for the whole time limit.
BrowseResult browse(const std::string& type, const std::string& domain, int timeoutMs,
                    const std::atomic<bool>* cancel = nullptr);

struct ResolvedInstance {
    std::int32_t error = 0; // DNS-SD code; 0 when resolved
    std::string hostTarget;  // e.g. "studio.local"
    std::uint16_t port = 0;  // host order
    std::vector<std::pair<std::string, std::string>> txt; // key, value (value may be empty)
};

// Resolves one browsed instance; stops at the first answer.
ResolvedInstance resolve(const BrowsedInstance& instance, int timeoutMs, const std::atomic<bool>* cancel = nullptr);

// Every IPv4 and IPv6 address avahi reports for `host` until the time limit,
// as text (link-local IPv6 with "%" and the interface name), without repeats.
std::vector<std::string> addresses(const std::string& host, int timeoutMs, const std::atomic<bool>* cancel = nullptr);

// This machine's host name as avahi publishes it ("studio.local"; avahi may
// have renamed it after a conflict); empty when avahi does not answer.
std::string localHostName();

} // namespace sonvale::dnssd
