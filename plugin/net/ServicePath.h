#pragma once
// One plug-in instance's session with the companion network service: it
// connects ahead of need, registers the stream (Wi-Fi with the LAN server's
// loopback port, or tunnel-only), hands the registration's secrets to their
// users, keeps the registration alive on a worker thread (TXT refresh, pipe
// watch, periodic status with tunnel counters), re-registers after the
// service restarts, and gives up with a reason when it is gone or hangs.
//
// Locks: the client lock (every use of the client and the registration
// data) before the state lock (stop flag, reason, tunnel counters); the
// state lock is never held while waiting for the client lock.
// onSecret and onTunnel run on the caller's or the worker's thread, some of
// them under the client lock: they must take only locks of their own (the
// loopback gate's, the tunnel registration's) and never call back into the
// path or take a lock of whoever drives it (the stream controller's control,
// pipeline or host lock).
// Waits are slices of at most 50 ms on the platform's clock, so a stop ends
// them within one slice and a test clock drives them.
#include "plugin/net/ServiceClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace sonvale::netsvc::client {

struct PathTiming {
    std::uint32_t retryDelayMs[3] = {2000, 4000, 8000};
    std::uint32_t firstRefreshMs = 2000;
    std::uint32_t pollMs = 1000;
    std::uint32_t reconnectInitialMs = 1000;
    std::uint32_t reconnectMaxMs = 30000;
    std::uint32_t giveUpMs = 10000;
    std::uint32_t statusIntervalMs = 10000;
};

struct PathResult {
    bool ok = false;
    Outcome outcome = Outcome::ok;
    Error serviceError = Error::ok;
    std::uint32_t platformCode = 0;
};

// A pointer to 32 secret bytes, or null when the secret is withdrawn. The
// bytes are wiped right after the call: copy them.
using SecretCallback = std::function<void(const std::uint8_t*)>;
// The tunnel's port and 32 bytes of key material, or (0, null) when withdrawn.
using TunnelCallback = std::function<void(std::uint16_t, const std::uint8_t*)>;

class ServicePath {
public:
    enum State : std::uint8_t { idle = 0, registered = 1, reconnecting = 2, lost = 3 };
    static constexpr std::uint32_t kSliceMs = 50;
    static constexpr std::uint32_t kRegistrationId = 1;

    ServicePath(std::unique_ptr<Platform> platform, Timeouts timeouts, PathTiming timing);
    ~ServicePath();
    ServicePath(const ServicePath&) = delete;
    ServicePath& operator=(const ServicePath&) = delete;

    // Set before the first registration (the owner's job).
    void setSecretCallback(SecretCallback callback) { onSecret = std::move(callback); }
    void setTunnel(bool wanted, std::uint32_t minVersion, TunnelCallback callback);

    void prewarm();
    PathResult probe(const Cancel& cancel);
    PathResult connectWithRetry(const Cancel& cancel);
    PathResult registerWifi(const std::string& name, std::uint16_t loopbackPort, const TxtEntries& txt,
                            const Cancel& cancel);
    PathResult registerRemoteOnly(const std::string& name, const Cancel& cancel);
    bool updateTxt(const TxtEntries& txt);
    void stop();

    std::string lastReason() const;
    void setReason(const char* text);
    bool tunnelStats(std::uint64_t (&out)[11]) const;
    bool wantRemoteNow();

    State state() const { return static_cast<State>(stateValue.load()); }
    std::uint16_t wifiPort() const { return wifiPortValue.load(); }
    bool noMdns() const { return noMdnsValue.load(); }
    std::uint32_t serviceVersion() const { return serviceVersionValue.load(); }
    std::uint32_t reregistrations() const { return reregistrationCount.load(); }
    bool prewarmDone() const { return prewarmFinished.load(); }

private:
    void workerLoop();
    // True when a stop was asked for (then the wait ended early).
    bool waitStop(std::uint32_t ms);
    bool stopRequestedNow() const;
    void joinWorker();
    void joinPrewarm();
    // Under the client lock: the secret and tunnel of a registration go to
    // their users, then every copy is wiped.
    void handOver(RegisterResult& result);
    void clearSecret();
    bool tunnelForNow() const;
    bool pause(std::uint32_t ms, const Cancel& cancel);
    PathResult failure(Outcome outcome) const;
    PathResult connectWithRetryLocked(const Cancel& cancel);

    std::unique_ptr<Platform> platform;
    Client client;
    const PathTiming timing;
    SecretCallback onSecret;
    TunnelCallback onTunnel;
    std::atomic<bool> tunnelWanted{false};
    std::atomic<std::uint32_t> tunnelMinVersion{0xFFFFFFFFu};

    std::mutex clientMutex;
    // Registration data, guarded by clientMutex.
    std::string name;
    std::uint16_t loopbackPort = 0;
    TxtEntries txt;

    mutable std::mutex stateMutex;
    bool stopRequested = false; // guarded by stateMutex
    std::string reason;         // guarded by stateMutex
    std::uint64_t stats[11] = {}; // guarded by stateMutex
    bool statsPresent = false;    // guarded by stateMutex

    std::mutex threadMutex; // the two thread handles
    std::thread prewarmThread;
    std::thread workerThread;
    std::atomic<bool> prewarmFinished{true};

    std::atomic<std::uint8_t> stateValue{idle};
    std::atomic<std::uint16_t> wifiPortValue{0};
    std::atomic<bool> noMdnsValue{false};
    std::atomic<std::uint32_t> serviceVersionValue{0};
    std::atomic<std::uint32_t> reregistrationCount{0};
};

} // namespace sonvale::netsvc::client
