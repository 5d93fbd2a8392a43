#pragma once
// Publishes one Wi-Fi stream as a DNS-SD service "_sonvale._tcp" so phones
// find it by browsing. It asks the discovery daemon first; when the daemon is
// unavailable or refuses, it registers the service in this process through
// avahi. When both fail but the daemon counts as installed, it tries the
// daemon again after 2, 4 and 8 s.
//
// Every piece of work runs on the advertiser's own serial queue. A start and
// the controller's withdrawal are queued and return at once, so no daemon
// holds their caller; they run in order, so a later start's registration
// follows the withdrawal before it. The other public calls enter the queue
// synchronously (at most one daemon reply each, 10 s). Work queued for an
// earlier advertisement is voided by a token that every stop replaces. A
// start overtaken by a later start or stop asks the daemon nothing, one
// still waiting for the daemon gives its call up, and neither falls back
// nor reports. Destroying the advertiser gives up its daemon calls, as the exit
// does: it never waits for the daemon either.
//
// The instance name goes to the daemon as given (the daemon cleans it); in
// this process it is cleaned with the same service-name rules first, so a
// name that is too long or holds control bytes publishes the same way with
// or without the daemon.
//
// Failures never reach the caller: startAdvertising returns true, and the
// outcome shows in isAdvertising(), lastError, installed, attemptPending and
// the result handler of the controller's seam.
//
// Owner: the stream controller. Thread: any, except the advertiser's own
// queue (never destroy it there).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "plugin/discovery/DaemonClient.h"
#include "plugin/discovery/DaemonSocket.h"
#include "plugin/stream/StreamAdvertiser.h"

namespace sonvale {
class SerialQueue;
namespace dnssd {
class Connection;
class Registration;
} // namespace dnssd
} // namespace sonvale

class BonjourAdvertiser final : public sonvale::StreamAdvertiser {
public:
    using Txt = std::map<std::string, std::string>;
    using TransportFactory = std::function<std::unique_ptr<sonvale::discoveryd::Transport>()>;

    BonjourAdvertiser();
    ~BonjourAdvertiser() override;
    BonjourAdvertiser(const BonjourAdvertiser&) = delete;
    BonjourAdvertiser& operator=(const BonjourAdvertiser&) = delete;

    // Queues: the stop step, the new advertisement, one attempt.
    bool startAdvertising(const std::string& name, std::uint16_t port, const Txt& txt) override;
    // Withdraws the advertisement before returning.
    void stopAdvertising();
    void updateTxtRecord(const Txt& txt) override;

    // The controller's seam: reports on the queue; a queued withdrawal.
    void setResultHandler(ResultHandler handler) override;
    void stopAdvertising(std::function<void()> stopped) override;

    bool isAdvertising() const { return advertising.load() && lastError.load() == 0; }
    bool daemonInstalled() const;
    // Stores an asynchronous result of the in-process registration.
    void handleRegisterResult(std::int32_t error);
    // The TXT record in DNS wire form, one "key=value" per entry in key order.
    static std::vector<std::uint8_t> buildTxtRecordBytes(const Txt& txt);

    // Test seams, each applied on the queue.
    void setDaemonTransportFactoryForTesting(TransportFactory factory);
    void setInProcessRegisterForTesting(std::function<std::int32_t()> fn);
    void setDaemonInstalledForTesting(bool installed, int retryDelayMs);
    void simulateDaemonEventForTesting(bool interrupted);
    void flushForTesting();

    // Readable from any thread.
    std::atomic<std::int32_t> lastError{0};
    std::atomic<bool> installed{false};
    std::atomic<bool> attemptPending{false};
    std::atomic<bool> usingDaemon{false};

private:
    using Token = std::shared_ptr<bool>;

    void onQueue(const std::function<void()>& block);
    void stopStep();
    void attempt(const Token& token, std::uint64_t request);
    bool overtaken() const { return requests.load() != currentRequest; }
    // Any thread, once a start or stop has taken its number.
    void overtakeWaitingStart();
    sonvale::discoveryd::CallOwner daemonStartCalls();
    void daemonStartDone();
    bool startDaemon();
    bool startInProcess();
    void scheduleDaemonRetry(int attempt);
    void onDaemonConnectionEvent(bool interrupted);
    void report(std::int32_t error);
    static void logWithdrawal(sonvale::discoveryd::Withdrawal outcome, const std::string& why);
    std::chrono::milliseconds retryDelay(int attempt) const;

    // Queue only, from here on.
    std::unique_ptr<sonvale::dnssd::Connection> inProcessConnection;
    std::unique_ptr<sonvale::dnssd::Registration> inProcessRef;
    std::atomic<bool> advertising{false};
    Token alive = std::make_shared<bool>(true);
    std::atomic<int> installedOverride{-1};
    int retryDelayOverrideMs = -1;
    std::unique_ptr<sonvale::discoveryd::Client> daemonClient;
    Token daemonEventsAlive = std::make_shared<bool>(false);
    std::string name;
    std::uint16_t port = 0;
    Txt txt;
    TransportFactory transportFactory;
    std::function<std::int32_t()> inProcessRegister;
    ResultHandler resultHandler;
    // Every start and stop takes the next number when it is asked for; the
    // advertisement holds the number of the start that made it.
    std::atomic<std::uint64_t> requests{0};
    std::uint64_t currentRequest = 0;
    // The daemon calls of its newest daemon start (those of the client it
    // made included), given up when the advertiser goes, or, while that
    // start still waits for the daemon, when a later start or stop overtakes
    // it.
    std::mutex daemonCallsMutex;
    sonvale::discoveryd::CallOwner daemonCalls; // guarded by daemonCallsMutex
    bool daemonStartWaiting = false;            // guarded by daemonCallsMutex
    bool going = false;                         // guarded by daemonCallsMutex
    // Last, so it goes first: nothing runs on the members above once it is gone.
    std::unique_ptr<sonvale::SerialQueue> queue;
};
