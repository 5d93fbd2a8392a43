/*
 * Answers one-off avahi lookups synchronously: browsing for service instances, resolving one to
 * host, port and TXT pairs, finding a host's addresses and reading the local host name. Each query
 * opens its own Session and closes it on return, so nothing is shared with the registration
 * connection or between calls. The three timed queries start a browser or resolver, then run the
 * poll on the calling thread; the callbacks fire inside that pump and fill a context on the
 * query's stack. They block their caller until an answer, failure, deadline or cancel ends the
 * pump.
 */
#include "platform/DnsSdQuery.h"

#include "platform/DnsSd.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <algorithm>
#include <chrono>
#include <net/if.h>

namespace sonvale::dnssd {
namespace {

using Clock = std::chrono::steady_clock;

// One simple poll and one client, freed in the right order.
struct Session {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    int error = AVAHI_OK;

    Session()
    {
        poll = avahi_simple_poll_new();
        if (!poll) {
            error = AVAHI_ERR_NO_MEMORY;
            return;
        }
        // Without AVAHI_CLIENT_NO_FAIL a missing daemon makes this return null with the reason in
        // `error`, instead of a client that waits for it. The state callback does nothing, so a
        // daemon lost later has to be looked for through the client's state, as browse() does.
        client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), [](AvahiClient*, AvahiClientState, void*) {},
                                  nullptr, &error);
    }
    ~Session()
    {
        // The client keeps its watches and timers in the poll, so it has to go first. Either
        // pointer is null after a failed constructor.
        if (client)
            avahi_client_free(client); // frees its browsers and resolvers too
        if (poll)
            avahi_simple_poll_free(poll);
    }
    bool ok() const { return client != nullptr; }

    // Runs the poll until the deadline, `done` or cancel. False when the poll failed.
    template <class Done>
    bool pump(Clock::time_point deadline, const std::atomic<bool>* cancel, Done done)
    {
        while (!done()) {
            if (cancel && cancel->load())
                return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Also keeps a negative wait from reaching avahi, which would take it as "block
            // without limit".
            if (left < 1)
                return true;
            // Waits at most 100 ms at a time so that a raised cancel flag is noticed soon: with
            // 250 ms left and no events the waits are about 100, 100 and 50.
            if (avahi_simple_poll_iterate(poll, static_cast<int>(std::min<long long>(left, 100))) != 0)
                return false;
        }
        return true;
    }
};

Clock::time_point deadlineIn(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

constexpr std::size_t kMaxBrowsed = 256;

struct BrowseContext {
    BrowseResult result;
    bool failed = false;
};

void onBrowse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event, const char* name,
              const char* type, const char* domain, AvahiLookupResultFlags, void* userdata)
{
    auto& ctx = *static_cast<BrowseContext*>(userdata);
    if (event == AVAHI_BROWSER_FAILURE) {
        ctx.failed = true;
        return;
    }
    // Other computers decide how many instances there are: keep a bounded list.
    if (event != AVAHI_BROWSER_NEW || !name || ctx.result.instances.size() >= kMaxBrowsed)
        return;
    // Interface and protocol are kept because resolve() asks on the same ones. An instance seen on
    // two interfaces, or over both IPv4 and IPv6, is therefore listed once for each. Removal
    // events are ignored, so one that vanishes while browsing stays in the list.
    ctx.result.instances.push_back({name, type ? type : "_sonvale._tcp", domain ? domain : "local", iface, proto});
}

struct ResolveContext {
    ResolvedInstance result;
    bool done = false;
};

void onResolve(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*, const char*,
               const char*, const char* host, const AvahiAddress*, uint16_t port, AvahiStringList* txt,
               AvahiLookupResultFlags, void* userdata)
{
    auto& ctx = *static_cast<ResolveContext*>(userdata);
    if (ctx.done)
        return;
    // The first event settles the query, failure included; later ones must not overwrite or append
    // to the result.
    ctx.done = true;
    if (event != AVAHI_RESOLVER_FOUND || !host || !*host) {
        ctx.result.error = kUnknown;
        return;
    }
    ctx.result.hostTarget = host;
    ctx.result.port = port; // avahi hands it over in host order
    for (auto* t = txt; t; t = avahi_string_list_get_next(t)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(t, &key, &value, &size) != 0)
            continue;
        // A key without "=" has a null value and ends up like an empty one: "flag" and "flag="
        // both give ("flag", ""). The explicit size keeps zero bytes inside a value.
        ctx.result.txt.emplace_back(key ? key : "", value ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
}

struct AddressContext {
    std::vector<std::string> found;
    int finished = 0;
};

void onAddress(AvahiHostNameResolver*, AvahiIfIndex iface, AvahiProtocol, AvahiResolverEvent event, const char*,
               const AvahiAddress* a, AvahiLookupResultFlags, void* userdata)
{
    auto& ctx = *static_cast<AddressContext*>(userdata);
    if (event != AVAHI_RESOLVER_FOUND || !a)
        return;
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    if (!avahi_address_snprint(text, sizeof text, a))
        return;
    std::string s = text;
    // A link-local IPv6 address means nothing without its interface.
    if (a->proto == AVAHI_PROTO_INET6 && a->data.ipv6.address[0] == 0xfe && (a->data.ipv6.address[1] & 0xc0) == 0x80) {
        // The test above matches fe80::/10, so fe80::1 seen on eth0 becomes "fe80::1%eth0". When
        // the index has no name the address is kept without a suffix.
        char name[IF_NAMESIZE] = {};
        if (iface >= 0 && if_indextoname(static_cast<unsigned>(iface), name))
            s += std::string("%") + name;
    }
    if (std::find(ctx.found.begin(), ctx.found.end(), s) == ctx.found.end())
        ctx.found.push_back(s);
}

} // namespace

BrowseResult browse(const std::string& type, const std::string& domain, int timeoutMs, const std::atomic<bool>* cancel)
{
    // Taken before the Session is made, so the time spent connecting counts against the timeout.
    const auto deadline = deadlineIn(timeoutMs);
    Session s;
    BrowseContext ctx;
    if (!s.ok()) {
        ctx.result.error = fromAvahiError(s.error);
        return ctx.result;
    }
    auto* b = avahi_service_browser_new(s.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                        domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), onBrowse, &ctx);
    if (!b) {
        ctx.result.error = fromAvahiError(avahi_client_errno(s.client));
        return ctx.result;
    }
    // Only a browser failure ends the wait early; otherwise it listens for the full time, and a
    // timeout or cancel is a normal end with whatever was found.
    if (!s.pump(deadline, cancel, [&] { return ctx.failed; }) || ctx.failed)
        ctx.result.error = ctx.failed ? fromAvahiError(avahi_client_errno(s.client)) : kUnknown;
    // Catches a daemon that went away without the browser reporting it. Instances found before
    // then are still returned beside the error.
    if (ctx.result.error == kNoError && avahi_client_get_state(s.client) == AVAHI_CLIENT_FAILURE)
        ctx.result.error = kServiceNotRunning;
    return ctx.result;
}

ResolvedInstance resolve(const BrowsedInstance& instance, int timeoutMs, const std::atomic<bool>* cancel)
{
    const auto deadline = deadlineIn(timeoutMs);
    Session s;
    ResolveContext ctx;
    if (!s.ok()) {
        ctx.result.error = fromAvahiError(s.error);
        return ctx.result;
    }
    auto* r = avahi_service_resolver_new(s.client, instance.interfaceIndex, instance.protocol, instance.name.c_str(),
                                         instance.type.c_str(), instance.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                         AvahiLookupFlags(0), onResolve, &ctx);
    if (!r) {
        ctx.result.error = fromAvahiError(avahi_client_errno(s.client));
        return ctx.result;
    }
    s.pump(deadline, cancel, [&] { return ctx.done; });
    // A cancel or a failed poll lands here too and looks the same as a timeout.
    if (!ctx.done)
        ctx.result.error = kUnknown; // no answer in time
    return ctx.result;
}

std::vector<std::string> addresses(const std::string& host, int timeoutMs, const std::atomic<bool>* cancel)
{
    const auto deadline = deadlineIn(timeoutMs);
    AddressContext ctx;
    if (host.empty())
        return ctx.found;
    Session s;
    if (!s.ok())
        return ctx.found;
    // One resolver per address family, both feeding the same list. One that cannot be made just
    // adds nothing, and both are freed with the client.
    for (const auto proto : {AVAHI_PROTO_INET, AVAHI_PROTO_INET6})
        avahi_host_name_resolver_new(s.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, host.c_str(), proto,
                                     AvahiLookupFlags(0), onAddress, &ctx);
    // Answers may keep coming from other interfaces: listen for the whole time.
    s.pump(deadline, cancel, [] { return false; });
    return ctx.found;
}

std::string localHostName()
{
    Session s;
    if (!s.ok())
        return {};
    const char* fqdn = avahi_client_get_host_name_fqdn(s.client);
    // The name belongs to the client; it is copied into the returned string before the Session is
    // destroyed.
    return fqdn ? fqdn : "";
}

} // namespace sonvale::dnssd
