/*
 * Adapts the platform layer's clock, interface list and DNS-SD calls to the port interfaces the
 * service is written against. A platform error is returned as it came; a success is repackaged as
 * plain entries or wrapped in an object that owns the platform one. For DNS-SD the order is fixed:
 * createConnection gives a connection, and its registerService gives the registrations.
 */
#include "discoveryd/SystemPorts.h"

#include "platform/DnsSd.h"
#include "platform/InterfaceList.h"
#include "platform/InterfaceWatch.h"
#include "platform/IpcSocket.h"
#include "platform/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sonvale::discoveryd {

std::uint64_t RawMonotonicClock::nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    const auto ns = static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
    // Zero is kept out because RateLimiter takes a stored time of 0 to mean that no call has been
    // made yet.
    return ns == 0 ? 1 : ns;
}

// ---- interfaces

namespace {

// Owns the watch behind the plain Cancellable type, so the caller can hold it without knowing the
// netif types.
struct WatchHandle : Cancellable {
    std::unique_ptr<netif::InterfaceWatch> watch;
};

} // namespace

Result<std::vector<InterfaceAddress>> SystemInterfaces::list()
{
    auto interfaces = netif::listInterfaces();
    if (!interfaces.ok())
        return interfaces.error();
    std::vector<InterfaceAddress> out;
    // One entry per address, not per interface: an interface with two addresses appears twice with
    // the same index, and one without addresses does not appear.
    for (const auto& i : *interfaces)
        for (const auto& a : i.addresses)
            out.push_back({i.name, i.index, a.family, i.flags});
    return out;
}

Result<std::unique_ptr<Cancellable>> SystemInterfaces::watch(std::function<void()> onChanged)
{
    auto w = netif::InterfaceWatch::start(queue, std::move(onChanged));
    if (!w.ok())
        return w.error();
    auto handle = std::make_unique<WatchHandle>();
    handle->watch = std::move(*w);
    return std::unique_ptr<Cancellable>(std::move(handle));
}

// ---- DNS-SD

namespace {

class AvahiRegistration : public DnsSdRegistration {
public:
    explicit AvahiRegistration(std::unique_ptr<dnssd::Registration> r) : registration(std::move(r)) {}
    std::int32_t updateTxt(const std::string& txt) override
    {
        // Copied by length, not as a C string, so a length byte or a zero byte inside the record
        // survives.
        return registration->updateTxt(std::vector<std::uint8_t>(txt.begin(), txt.end()));
    }

private:
    std::unique_ptr<dnssd::Registration> registration;
};

class AvahiConnection : public DnsSdConnection {
public:
    explicit AvahiConnection(std::unique_ptr<dnssd::Connection> c) : connection(std::move(c)) {}

    Result<std::unique_ptr<DnsSdRegistration>> registerService(std::uint32_t interfaceIndex, const std::string& name,
        std::uint16_t port, const std::string& txt, Callback callback) override
    {
        dnssd::ServiceSpec spec;
        spec.interfaceIndex = interfaceIndex;
        spec.name = name;
        spec.type = "_sonvale._tcp";
        // Named: an empty domain is whatever avahi is configured with.
        spec.domain = "local.";
        spec.port = port;
        // The text is already in wire form, so its bytes go over unchanged.
        spec.txt.assign(txt.begin(), txt.end());
        auto r = connection->registerService(spec, std::move(callback));
        if (!r.ok())
            return r.error();
        return std::unique_ptr<DnsSdRegistration>(std::make_unique<AvahiRegistration>(std::move(*r)));
    }

    void onAvailability(AvailabilityCallback callback) override { connection->onAvailability(std::move(callback)); }

private:
    std::unique_ptr<dnssd::Connection> connection;
};

} // namespace

Result<std::unique_ptr<DnsSdConnection>> AvahiDnsSd::createConnection()
{
    auto c = dnssd::Connection::create(queue);
    if (!c.ok())
        return c.error();
    return std::unique_ptr<DnsSdConnection>(std::make_unique<AvahiConnection>(std::move(*c)));
}

} // namespace sonvale::discoveryd
