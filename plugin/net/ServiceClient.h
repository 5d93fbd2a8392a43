#pragma once
// The synchronous client of the companion network service: makes sure the
// service runs (starting a stopped one), opens its local pipe, checks that
// the pipe's server is the service's own process, agrees on the protocol and
// then performs one request and reply at a time. Every call returns an
// Outcome; nothing throws.
//
// The operating system is reached only through Platform and Pipe. No build of
// this system has an implementation of them (the factory of netsvcflag stays
// empty); tests drive the client with scripted ones.
//
// Not thread-safe: the owning ServicePath calls it under its client lock.
#include "plugin/net/ServiceWire.h"
#include "plugin/netsvc/ServiceOutcome.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::netsvc::client {

// Zeroes a secret in a way the optimiser keeps; the one wipe every holder of
// a service secret uses (bytes, texts, buffers).
void wipe(void* pointer, std::size_t length) noexcept;
void wipe(std::string& text) noexcept;

struct ServiceQuery {
    enum : std::uint8_t {
        notInstalled = 0,
        disabled = 1,
        stopped = 2,
        startPending = 3,
        other = 4,
        running = 5,
        failed = 6,
    };
    std::uint8_t state = failed;
    std::uint32_t processId = 0;
    std::uint32_t errorCode = 0;
};

using Cancel = std::function<bool()>;

// One open connection to the service. The destructor closes it.
class Pipe {
public:
    virtual ~Pipe() = default;
    // Writes the whole frame (prefix included), waits at most timeoutMs for one
    // reply frame and copies its payload (no prefix) into `reply`.
    virtual bool transact(const std::uint8_t* request, std::size_t requestLength, std::uint8_t* reply,
                          std::size_t replyCapacity, std::size_t& replyLength, std::uint32_t timeoutMs) = 0;
    virtual std::uint32_t serverProcessId() = 0;
    virtual bool alive() = 0;
};

class Platform {
public:
    virtual ~Platform() = default;
    virtual ServiceQuery queryService() = 0;
    // 0 accepted, 5 access denied, anything else another failure.
    virtual std::uint32_t startService() = 0;
    virtual std::unique_ptr<Pipe> openPipe(std::uint32_t timeoutMs, std::uint32_t& errorCode, const Cancel& cancel) = 0;
    virtual void sleepMs(std::uint32_t ms) = 0;
    virtual std::uint64_t nowMs() = 0;
};

struct Timeouts {
    std::uint32_t startWaitMs = 2000;
    std::uint32_t pipeOpenMs = 3000;
    std::uint32_t runningWaitMs = 1000;
    std::uint32_t callMs = 2000;
};

struct RegisterResult {
    std::uint16_t wifiPort = 0;
    std::uint8_t mdns = 0;
    std::uint8_t secret[32] = {};
    std::uint16_t tunnelPort = 0;
    std::uint8_t tunnelValue[32] = {};
    ~RegisterResult() { wipeSecrets(); }
    void wipeSecrets() noexcept
    {
        wipe(secret, sizeof secret);
        wipe(tunnelValue, sizeof tunnelValue);
    }
};

using TxtEntries = std::vector<std::pair<std::string, std::string>>;

class Client {
public:
    static constexpr std::size_t kBufferBytes = 4096;
    static constexpr std::uint32_t kPollMs = 20;

    Client(Platform* servicePlatform, Timeouts clientTimeouts) : platform(servicePlatform), timeouts(clientTimeouts) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Outcome connect(const Cancel& cancel);
    bool pipeAlive();
    bool pipeOpen() const { return pipe != nullptr; }
    void close() { pipe.reset(); }

    Outcome exchange(const Request& request, Reply& reply);
    Outcome sendRegistration(Op op, std::uint32_t id, const std::string* name, std::uint16_t loopbackPort,
                             const TxtEntries& txt, bool withTxt, std::uint16_t wifiPort, Reply& reply,
                             bool tunnel);
    Outcome registerStream(std::uint32_t id, const std::string* name, std::uint16_t loopbackPort,
                           const TxtEntries& txt, std::uint16_t wifiPort, RegisterResult& result, bool wantTunnel);
    Outcome updateStream(std::uint32_t id, const TxtEntries& txt, std::uint8_t& mdns);
    Outcome unregisterStream(std::uint32_t id);
    Outcome status(Reply& reply, bool wantCounters);

    Error lastServiceError() const { return serviceError; }
    std::uint32_t lastPlatformCode() const { return platformCode; }
    bool pipeAliveAtFailure() const { return aliveAtFailure; }
    std::uint32_t serviceVersion() const { return version; }

private:
    bool cancelled(const Cancel& cancel) const { return cancel && cancel(); }
    Outcome hello();

    Platform* const platform;
    const Timeouts timeouts;
    std::unique_ptr<Pipe> pipe;
    Error serviceError = Error::ok;
    std::uint32_t platformCode = 0;
    bool aliveAtFailure = false;
    std::uint32_t version = 0;
};

} // namespace sonvale::netsvc::client
