#pragma once
// DNS-SD service registration on avahi-client, in place of the system's
// dns_sd interface: one shared connection (an AvahiClient) driven by a
// SerialQueue, and registrations made through it.
//
// Errors are DNS-SD codes (below). Avahi's own errors map onto them: no
// daemon or disconnected -> kServiceNotRunning, access denied -> kNoAuth,
// an invalid name, type, port, TXT or interface -> kBadParam, anything
// else -> kUnknown.
//
// Avahi going away: every registration that was published or being published
// reports kServiceNotRunning once. The connection waits for avahi to come
// back (and recreates its client when the bus itself was lost) and then
// publishes every registration it still holds again, each reporting
// kNoError with its name. A registration made while avahi is away is kept and
// published when it returns; it reports nothing until then.
//
// Name collisions rename the service automatically ("name #2", ...); the
// callback then reports the name that was finally registered.
//
// Thread: the connection's queue only, for every call and every callback.
// Callbacks never run inside a call; they are queued.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Result.h"

namespace sonvale {
class SerialQueue;
}

namespace sonvale::dnssd {

inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kUnknown = -65537;
inline constexpr std::int32_t kBadParam = -65540;
inline constexpr std::int32_t kNoAuth = -65555;
inline constexpr std::int32_t kServiceNotRunning = -65563;

// Avahi error (AVAHI_ERR_*) -> DNS-SD code.
std::int32_t fromAvahiError(int avahiError);

// While no avahi client can be made, one is tried again every second. The
// warning is logged at the first failed attempt and again at the attempt
// this returns after `attempt` (a minute later, the gap doubling up to an
// hour), so a lasting refusal stays visible without flooding the log.
// Attempts are counted in retry periods since the process's run of failures
// began, whatever number of connections made them.
std::uint64_t nextClientWarning(std::uint64_t attempt);

inline constexpr std::uint32_t kInterfaceAny = 0;

struct ServiceSpec {
    std::uint32_t interfaceIndex = kInterfaceAny; // one interface, or all
    std::string name;                             // instance name, 1-63 bytes
    std::string type = "_sonvale._tcp";
    std::string domain;                           // empty: the default ("local")
    std::uint16_t port = 0;                       // host order
    std::vector<std::uint8_t> txt;                // DNS wire form; empty = none
};

// error kNoError with the registered name, or an error code (name as asked).
using RegisterCallback = std::function<void(std::int32_t error, const std::string& name)>;

class Registration;

// The shared connection. Destroying it ends every registration made
// through it; their handles stay safe to use and destroy (they do nothing).
class Connection {
public:
    // Fails only when called off the queue. A missing avahi daemon, or a
    // missing system bus, is waited for instead (the bus is tried again
    // every second); registrations made meanwhile are kept.
    static Result<std::unique_ptr<Connection>> create(SerialQueue& queue);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // True while avahi answers.
    bool isRunning() const;

    // avahi's availability as this connection sees it: false with avahi's
    // own words (avahi_strerror) when it goes away or is not there to begin
    // with, true when it runs (again). Each change once, queued; a change
    // before the handler is set is delivered to it.
    using AvailabilityCallback = std::function<void(bool available, const std::string& reason)>;
    void onAvailability(AvailabilityCallback callback);

    // Registers one service. Immediate failures (kBadParam for an invalid
    // name, type, TXT or port; kUnknown) return an error and no handle.
    // Otherwise the result arrives in `callback`, on the queue, and again
    // after every rename and every return of avahi.
    Result<std::unique_ptr<Registration>> registerService(const ServiceSpec& spec, RegisterCallback callback);

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

// One registration. Destroying it withdraws the service (deallocate).
class Registration {
public:
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Replaces the primary TXT record (DNS wire form; empty = none). While
    // avahi is away the new record is kept for the next publication.
    std::int32_t updateTxt(const std::vector<std::uint8_t>& txt);

    // The name currently registered or asked for (after renames).
    std::string name() const;

    struct Impl;
    explicit Registration(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl;
};

} // namespace sonvale::dnssd
