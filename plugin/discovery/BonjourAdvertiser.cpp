/*
 * Keeps one service advertised through the daemon or, failing that, through a registration in this
 * process. A start takes a number from requests and queues a step that runs stopStep, stores the
 * new values and calls attempt, which tries startDaemon and then startInProcess. Two guards tell
 * late work that it no longer counts: the alive token, which stopStep replaces, and the request
 * number, which changes as soon as a start or stop is asked for. Daemon calls block the queue, so
 * other threads give them up through daemonCalls, under daemonCallsMutex.
 */
#include "plugin/discovery/BonjourAdvertiser.h"

#include "helper/ServiceName.h"
#include "platform/DnsSd.h"
#include "platform/DnsSdTxt.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "plugin/discovery/DaemonSocket.h"

using sonvale::log::Dest;
using sonvale::log::Level;
namespace dnssd = sonvale::dnssd;
namespace discoveryd = sonvale::discoveryd;

namespace {

constexpr int kLastDaemonRetry = 3;

long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string sanitized(const std::string& name)
{
    // The string is built from the returned length, so the buffer needs no terminating zero.
    char buffer[sonvale::helper::kMaxServiceNameBytes];
    const std::size_t n = sonvale::helper::sanitizeServiceName(name.data(), name.size(), buffer);
    return std::string(buffer, n);
}

} // namespace

BonjourAdvertiser::BonjourAdvertiser() : queue(std::make_unique<sonvale::SerialQueue>("com.sonvale.bonjour"))
{
    discoveryd::prewarmDiscoveryDaemon(true);
}

BonjourAdvertiser::~BonjourAdvertiser()
{
    // A released instance waits for no daemon: its calls end at once, and
    // closing its connection withdraws what the daemon holds for it.
    requests.fetch_add(1);
    {
        // daemonStartCalls takes the same lock, so a daemon start either has its calls given up
        // here or sees going afterwards and gives them up itself.
        std::lock_guard lock(daemonCallsMutex);
        going = true;
        daemonCalls.abandonCalls();
    }
    onQueue([this] { stopStep(); });
    // A second pass through the serial queue lets blocks queued before it finish while the members
    // they use still exist.
    onQueue([] {});
    queue.reset();
    discoveryd::prewarmDiscoveryDaemon(false);
}

void BonjourAdvertiser::onQueue(const std::function<void()>& block)
{
    // A synchronous call from the queue's own thread would wait for itself, so the block runs
    // directly there.
    if (queue->isCurrent()) {
        block(); // a result handler calling back in
        return;
    }
    (void)queue->sync(block);
}

bool BonjourAdvertiser::startAdvertising(const std::string& n, std::uint16_t p, const Txt& entries)
{
    // fetch_add returns the old value, so the first start on a new advertiser gets number 1. The
    // number is taken before overtakeWaitingStart: a daemon start that has not yet taken its calls
    // then finds itself overtaken in daemonStartCalls.
    const std::uint64_t request = requests.fetch_add(1) + 1;
    overtakeWaitingStart();
    // The name, port and entries are captured by value because the caller returns before this
    // block runs.
    queue->async([this, request, n, p, entries] {
        // Overtaken already: the start or stop queued behind ends what there is.
        if (requests.load() != request)
            return;
        // Runs before the members are overwritten and puts a fresh token in alive, the one handed
        // to attempt below.
        stopStep();
        currentRequest = request;
        lastError.store(0);
        name = n;
        port = p;
        txt = entries;
        // Looked up once per start; attempt and onDaemonConnectionEvent later use this stored
        // answer to decide about retries.
        installed.store(daemonInstalled());
        attemptPending.store(true);
        attempt(alive, request);
    });
    return true;
}

// Waits for the stop step, or runs it directly when called on the queue, as from a result handler.
void BonjourAdvertiser::stopAdvertising()
{
    requests.fetch_add(1);
    overtakeWaitingStart();
    onQueue([this] { stopStep(); });
}

void BonjourAdvertiser::stopAdvertising(std::function<void()> stopped)
{
    requests.fetch_add(1);
    overtakeWaitingStart();
    // stopped runs on the queue after the withdrawal, and may be empty.
    queue->async([this, stopped = std::move(stopped)] {
        stopStep();
        if (stopped)
            stopped();
    });
}

void BonjourAdvertiser::setResultHandler(ResultHandler handler)
{
    // Capturing the parameter by reference works because onQueue returns only after the block has
    // run.
    onQueue([&] { resultHandler = std::move(handler); });
}

void BonjourAdvertiser::updateTxtRecord(const Txt& entries)
{
    onQueue([&] {
        // Stored even when nothing is registered, so a later daemon retry or in-process
        // registration sends the new entries.
        txt = entries;
        if (daemonClient) {
            if (!daemonClient->update(txt))
                sonvale::log::writef(Level::error, Dest::standardError,
                                     "[Sonvale] Bonjour: discoveryd TXT update failed (%s)",
                                     sonvale::log::escaped(daemonClient->lastError()).c_str());
        } else if (inProcessRef) {
            (void)inProcessRef->updateTxt(buildTxtRecordBytes(txt)); // an update error changes nothing
        }
    });
}

void BonjourAdvertiser::overtakeWaitingStart()
{
    std::lock_guard lock(daemonCallsMutex);
    // A start that has finished waiting keeps its calls, because its client still needs them to
    // send the unregister in stopStep.
    if (daemonStartWaiting)
        daemonCalls.abandonCalls();
}

bool BonjourAdvertiser::daemonInstalled() const
{
    // -1 means no override and asks the real check; 0 and 1 force the answer.
    const int forced = installedOverride.load();
    return forced >= 0 ? forced == 1 : discoveryd::daemonInstalled();
}

void BonjourAdvertiser::handleRegisterResult(std::int32_t error)
{
    // An error of 0 is stored but does not turn advertising on; any other value turns it off.
    lastError.store(error);
    if (error != 0)
        advertising.store(false);
}

std::vector<std::uint8_t> BonjourAdvertiser::buildTxtRecordBytes(const Txt& entries)
{
    dnssd::TxtRecord record;
    for (const auto& [key, value] : entries)
        (void)record.setValue(key, value); // an entry DNS-SD cannot hold is left out
    return record.bytes();
}

// ---- on the queue ----

void BonjourAdvertiser::stopStep()
{
    *alive = false;
    // Callbacks holding the old token see false from now on. A new token is made because setting
    // the old one back to true would revive them.
    alive = std::make_shared<bool>(true);
    attemptPending.store(false);
    if (daemonClient) {
        const discoveryd::Withdrawal outcome = daemonClient->stop();
        logWithdrawal(outcome, daemonClient->lastError());
        *daemonEventsAlive = false;
        daemonClient.reset(); // closing its connection withdraws whatever the daemon still holds
        usingDaemon.store(false);
    }
    if (inProcessRef) {
        // The registration is released before the connection it was made on.
        inProcessRef.reset();
        sonvale::log::write(Level::notice, Dest::standardError, "[Sonvale] Bonjour: deregistered");
    }
    inProcessConnection.reset();
    advertising.store(false);
}

// Makes one full try, daemon first, and settles what follows: a report, a retry or nothing. A
// token voided before it begins ends it at once.
void BonjourAdvertiser::attempt(const Token& token, std::uint64_t request)
{
    if (!*token)
        return;
    const long long began = nowMs();
    const bool viaDaemon = startDaemon();
    if (!viaDaemon && discoveryd::callsAbandoned()) {
        // The process is exiting: nothing new is published, nothing retried.
        attemptPending.store(false);
        return;
    }
    // attemptPending is left alone here, since the stop step of the later request clears it.
    if (!viaDaemon && requests.load() != request) {
        // Stopped or started again while the daemon was asked: the stop step
        // queued behind this ends it; nothing is published in process.
        return;
    }
    const bool ok = viaDaemon || startInProcess();
    sonvale::log::writef(Level::info, Dest::systemLog, "advertise attempt %s in %lld ms", ok ? "ok" : "failed",
                         nowMs() - began);
    // With the daemon not installed, a failure is final: no retry is scheduled and the attempt is
    // over.
    if (ok || !installed.load()) {
        attemptPending.store(false);
    } else {
        sonvale::log::writef(Level::info, Dest::systemLog, "in-process register failed (%d), retrying daemon",
                             static_cast<int>(lastError.load()));
        // Scheduled before the report below, because the handler may call stopAdvertising from
        // inside it. The retry then holds the token that the stop voids; scheduled afterwards, it
        // would hold the new one and still run.
        scheduleDaemonRetry(1);
    }
    // A real in-process registration reports through its reply instead.
    if (!ok)
        report(lastError.load());
    else if (viaDaemon || inProcessRegister)
        report(0);
}

// The calls of a daemon start about to be made: given up at once when the
// advertiser is going or a later start or stop came meanwhile (its caller
// took its number before it looked for a waiting start).
discoveryd::CallOwner BonjourAdvertiser::daemonStartCalls()
{
    std::lock_guard lock(daemonCallsMutex);
    // Each start gets fresh calls, so an earlier start that was given up does not count against
    // this one.
    daemonCalls = discoveryd::CallOwner();
    daemonStartWaiting = true;
    if (going || overtaken())
        daemonCalls.abandonCalls();
    return daemonCalls;
}

void BonjourAdvertiser::daemonStartDone()
{
    std::lock_guard lock(daemonCallsMutex);
    daemonStartWaiting = false;
}

// Asks the daemon once, blocking the queue while it answers, and keeps the client only if the
// registration was accepted. On false, no client of this try remains and the caller decides what
// comes next.
bool BonjourAdvertiser::startDaemon()
{
    const discoveryd::CallOwner calls = daemonStartCalls();
    // Each try has its own event flag, apart from alive, so an event from a dropped connection
    // cannot act on a later client.
    auto eventsAlive = std::make_shared<bool>(true);
    std::unique_ptr<discoveryd::Transport> transport;
    std::string why = "daemon unreachable";
    // A transport factory takes precedence over the disabled check. When the daemon is disabled,
    // transport stays null and the code takes the same failure path as an unreachable daemon.
    if (transportFactory) {
        transport = transportFactory();
    } else if (discoveryd::daemonDisabled()) {
        why = "SONVALE_DISCOVERYD=off";
    } else {
        transport = discoveryd::makeSocketTransport(
            *queue,
            [this, eventsAlive](bool interrupted) {
                if (*eventsAlive)
                    onDaemonConnectionEvent(interrupted);
            },
            discoveryd::daemonSocketPath(), discoveryd::kReplyTimeout, calls);
    }

    std::unique_ptr<discoveryd::Client> client;
    if (transport) {
        client = std::make_unique<discoveryd::Client>(std::move(transport));
        // daemonCallsMutex is not held during this call, so another thread can lock it and give
        // the call up.
        const bool started = client->start(name, port, txt);
        // Marked done before the result is used: a stop arriving from here on leaves the calls
        // alone, and its stop step can unregister what was just registered.
        daemonStartDone();
        if (started) {
            if (daemonClient)
                *daemonEventsAlive = false;
            daemonClient = std::move(client);
            daemonEventsAlive = eventsAlive;
            usingDaemon.store(true);
            advertising.store(true);
            // Clears an error left by an earlier failed registration, which would keep
            // isAdvertising false.
            lastError.store(0);
            sonvale::log::writef(Level::notice, Dest::standardError,
                                 "[Sonvale] Bonjour: discoveryd registered '%s' on port %d",
                                 sonvale::log::escaped(name).c_str(),
                                 static_cast<int>(port));
            sonvale::log::writef(Level::info, Dest::systemLog, "daemon registered %s port %d", "<private>",
                                 static_cast<int>(port));
            return true;
        }
        why = client->lastError();
    } else {
        daemonStartDone();
    }
    if (discoveryd::callsAbandoned() || calls.callsAbandoned()) {
        // Exiting, going or overtaken: the transport said why, and nothing
        // follows in process.
        *eventsAlive = false;
        return false;
    }
    // Overtaken by a stop or a new start, nothing follows in process either.
    if (!overtaken())
        sonvale::log::writef(Level::notice, Dest::standardError,
                             "[Sonvale] Bonjour: discoveryd not used (%s), advertising in-process",
                             sonvale::log::escaped(why).c_str());
    sonvale::log::writef(Level::info, Dest::systemLog, "daemon not used (%s)", sonvale::log::escaped(why).c_str());
    *eventsAlive = false;
    // The event flag is already false, so an event raised by closing this connection does nothing.
    client.reset();
    return false;
}

// Registers through DNS-SD in this process. True means the request was accepted; the real outcome
// arrives later in the reply callback.
bool BonjourAdvertiser::startInProcess()
{
    if (inProcessRegister) {
        const std::int32_t error = inProcessRegister();
        lastError.store(error);
        advertising.store(error == 0);
        return error == 0;
    }

    // Shared exit for failures after the connection is stored: it records the error and drops that
    // connection too.
    const auto failed = [this](std::int32_t error) {
        sonvale::log::writef(Level::error, Dest::both, "[Sonvale] Bonjour: register failed (%d)",
                             static_cast<int>(error));
        lastError.store(error);
        advertising.store(false);
        inProcessConnection.reset();
        return false;
    };

    // The connection is this registration's own and goes with it.
    auto connection = dnssd::Connection::create(*queue);
    if (!connection.ok()) {
        sonvale::log::write(Level::error, Dest::both, "[Sonvale] Bonjour: DNSServiceSetDispatchQueue failed");
        lastError.store(dnssd::kUnknown);
        advertising.store(false);
        return false;
    }
    inProcessConnection = std::move(*connection);
    // avahi answers (or not) while the connection is made; a registration
    // kept for an avahi that may never come would claim to advertise.
    if (!inProcessConnection->isRunning())
        return failed(dnssd::kServiceNotRunning);

    dnssd::ServiceSpec spec;
    spec.name = sanitized(name);
    spec.port = port;
    spec.txt = buildTxtRecordBytes(txt);
    // The callback keeps its own copy of the token, so a reply that arrives after a stop is
    // ignored.
    const Token token = alive;
    auto registration = inProcessConnection->registerService(spec, [this, token](std::int32_t error, const std::string&) {
        if (!*token)
            return;
        if (error != 0) {
            sonvale::log::writef(Level::error, Dest::both, "[Sonvale] Bonjour: register reply error %d",
                                 static_cast<int>(error));
            // inProcessRef is kept after an error reply, so a later success reply can turn
            // advertising on again.
            handleRegisterResult(error);
        } else {
            // avahi came back and published it again.
            lastError.store(0);
            advertising.store(inProcessRef != nullptr);
        }
        report(error);
    });
    if (!registration.ok())
        return failed(registration.error().code);
    inProcessRef = std::move(*registration);
    // Counts as advertising from acceptance on; an error reply takes it back.
    advertising.store(true);
    sonvale::log::writef(Level::notice, Dest::standardError, "[Sonvale] Bonjour: registered '%s' on port %d",
                         sonvale::log::escaped(spec.name).c_str(), static_cast<int>(port));
    return true;
}

std::chrono::milliseconds BonjourAdvertiser::retryDelay(int attempt) const
{
    if (retryDelayOverrideMs >= 0)
        return std::chrono::milliseconds(retryDelayOverrideMs);
    // attempt counts from 1: 2000 << 0 is 2000 ms, 2000 << 1 is 4000 and 2000 << 2 is 8000. A
    // value of 0 would shift by -1, which is undefined.
    return std::chrono::milliseconds(2000 << (attempt - 1));
}

void BonjourAdvertiser::scheduleDaemonRetry(int attempt)
{
    const Token token = alive;
    queue->after(retryDelay(attempt), [this, token, attempt] {
        // Skips the retry if the advertisement was stopped, something is already registered, or
        // the process is exiting.
        if (!*token || daemonClient || inProcessRef || discoveryd::callsAbandoned())
            return;
        if (startDaemon()) {
            attemptPending.store(false);
            sonvale::log::writef(Level::info, Dest::systemLog, "daemon retry %d registered", attempt);
            report(0);
            return;
        }
        if (overtaken())
            return; // the stop or start queued behind ends it
        // With a limit of 3, failures 1 and 2 schedule the next try and the third ends the series.
        // Each delay starts only after the previous try has failed. No report is made at the end,
        // as the code that schedules retry 1 reports the failure itself.
        if (attempt < kLastDaemonRetry) {
            scheduleDaemonRetry(attempt + 1);
            return;
        }
        attemptPending.store(false);
        sonvale::log::write(Level::error, Dest::systemLog, "daemon retries exhausted (installed but not answering)");
    });
}

// After an interruption the same client tries to register again. If that fails, or the connection
// is gone for good, the client is dropped and the service moves in process.
void BonjourAdvertiser::onDaemonConnectionEvent(bool interrupted)
{
    if (!daemonClient)
        return;
    if (interrupted) {
        if (daemonClient->reRegister()) {
            sonvale::log::write(Level::notice, Dest::standardError,
                                "[Sonvale] Bonjour: discoveryd restarted, re-registered");
            return;
        }
        sonvale::log::writef(Level::notice, Dest::standardError, "[Sonvale] Bonjour: discoveryd re-register failed (%s)",
                             sonvale::log::escaped(daemonClient->lastError()).c_str());
    }
    sonvale::log::write(Level::error, Dest::both, "[Sonvale] Bonjour: discoveryd connection lost, advertising in-process");
    *daemonEventsAlive = false;
    daemonClient.reset();
    usingDaemon.store(false);
    advertising.store(false);
    sonvale::log::writef(Level::error, Dest::systemLog, "daemon connection lost (%s)",
                         interrupted ? "interrupted" : "invalid");
    // Only the test replacement is reported here; a real registration reports from its reply
    // callback.
    if (startInProcess()) {
        if (inProcessRegister)
            report(0);
        return;
    }
    report(lastError.load());
    // Uses the answer stored by the last start and does not look for the daemon again.
    if (installed.load()) {
        attemptPending.store(true);
        scheduleDaemonRetry(1);
    }
}

void BonjourAdvertiser::report(std::int32_t error)
{
    // An advertisement a later start or stop was asked to end reports
    // nothing more: its report would land on the next one.
    if (resultHandler && !overtaken())
        resultHandler(error);
}

// What became of the daemon's registration, as it happened: only an
// answered unregister is a deregistration.
void BonjourAdvertiser::logWithdrawal(discoveryd::Withdrawal outcome, const std::string& why)
{
    using discoveryd::Withdrawal;
    const auto line = [](const char* text) { sonvale::log::write(Level::notice, Dest::standardError, text); };
    switch (outcome) {
    // Nothing was registered, so there is nothing to log.
    case Withdrawal::none: return;
    case Withdrawal::withdrawn: line("[Sonvale] Bonjour: discoveryd deregistered"); return;
    case Withdrawal::refused:
        sonvale::log::writef(Level::notice, Dest::standardError,
                             "[Sonvale] Bonjour: discoveryd refused the unregister (%s), its connection closed",
                             sonvale::log::escaped(why).c_str());
        return;
    case Withdrawal::noAnswer:
        line("[Sonvale] Bonjour: discoveryd did not answer the unregister in time, its connection closed");
        return;
    case Withdrawal::abandoned:
        // The client gives the same outcome for both causes, so the process-wide flag tells an
        // exit from an advertiser that gave up its own calls.
        line(discoveryd::callsAbandoned() ? "[Sonvale] Bonjour: discoveryd unregister abandoned at exit"
                                          : "[Sonvale] Bonjour: discoveryd unregister abandoned, its connection closed");
        return;
    case Withdrawal::unreachable:
        line("[Sonvale] Bonjour: discoveryd unreachable for the unregister, its connection closed");
        return;
    }
}

// ---- test seams ----

void BonjourAdvertiser::setDaemonTransportFactoryForTesting(TransportFactory factory)
{
    onQueue([&] { transportFactory = std::move(factory); });
}

void BonjourAdvertiser::setInProcessRegisterForTesting(std::function<std::int32_t()> fn)
{
    onQueue([&] { inProcessRegister = std::move(fn); });
}

void BonjourAdvertiser::setDaemonInstalledForTesting(bool isInstalled, int retryDelayMs)
{
    onQueue([&] {
        // Atomic, unlike the delay below, because daemonInstalled is public and can read it off
        // the queue.
        installedOverride.store(isInstalled ? 1 : 0);
        // A negative delay brings back the doubling delays; 0 asks for no wait between retries.
        retryDelayOverrideMs = retryDelayMs;
    });
}

void BonjourAdvertiser::simulateDaemonEventForTesting(bool interrupted)
{
    // Takes the same path as a real connection event, so it does nothing without a daemon client.
    onQueue([&] { onDaemonConnectionEvent(interrupted); });
}

void BonjourAdvertiser::flushForTesting()
{
    // Returns once the work queued before it has run.
    onQueue([] {});
}
