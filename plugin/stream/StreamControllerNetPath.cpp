// The network path of a Wi-Fi stream: the start-time choice between the
// direct LAN path and the companion service, the watchdog that watches the
// service path, the fallback to a verified direct re-bind, the return to the
// service, and the DNS-SD advertising of the service's public port.
//
// Everything here runs under the control lock (the start thread, or the
// watchdog when it could take the lock without waiting). The probe threads
// write only their state atomics. The service path's callbacks reach the LAN
// server's gate only, so the path's client lock never meets a lock of ours
// from the other side.
#include "helper/ServiceName.h"
#include "platform/Log.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/stream/LocalConnect.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamSetup.h"

#include <chrono>

using sonvale::log::Dest;
using sonvale::log::Level;
using sonvale::netsvc::client::Outcome;
using sonvale::netsvc::client::ServicePath;
using sonvale::netsvcstatus::RuleState;
namespace flag = sonvale::netsvcflag;
namespace setup = sonvale::streamsetup;

namespace {

// Counts the whole reason: "fw_skip_" takes 8 characters, which leaves 16 for the product.
constexpr std::size_t kMaxFwReason = 24;

// Replaces whatever follows the last colon, or adds a port if there is no colon: with 6000, both
// "Studio:5000" and "Studio" give "Studio:6000".
std::string withPort(const std::string& name, std::uint16_t port)
{
    const auto colon = name.rfind(':');
    const std::string base = colon == std::string::npos ? name + ":" : name.substr(0, colon + 1);
    return base + std::to_string(port);
}

sonvale::netsvc::client::TxtEntries entriesOf(const sonvale::StreamAdvertiser::TxtRecord& txt)
{
    return {txt.begin(), txt.end()}; // a map: keys in increasing order, as the wire wants
}

} // namespace

// Keeps the values sent with events to a small, bounded set. "fw_skip_abc" passes; a firewall
// reason with a space or capital letter, one over the length limit, or any unknown text becomes
// "service_lost".
std::string StreamController::normalisedFallbackReason(const std::string& reason)
{
    for (const char* known : {"service_lost", "service_hung", "service_proof_failed", "service_unreachable",
                              "phone_unreachable", "remote_off"})
        if (reason == known)
            return reason;
    if (reason.rfind("fw_skip_", 0) == 0 && reason.size() <= kMaxFwReason &&
        reason.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") == std::string::npos)
        return reason;
    return "service_lost";
}

// Judges the loopback proof from the gate's counters. Three consecutive drops are a suspicion only
// while nothing has ever been upgraded; a single upgraded connection makes the same drops sound.
// Broken is acted on at once, suspect needs a probe first.
StreamController::ProofHealth StreamController::proofHealth(const sonvale::LoopbackGateStats& stats)
{
    // Without a secret (the service reconnecting) a waiter expires by design.
    if (stats.expiredWaiters != 0 && stats.hasSecret)
        return ProofHealth::broken;
    if (stats.consecutiveDrops >= 3 && stats.upgraded == 0)
        return ProofHealth::suspect;
    return ProofHealth::sound;
}

void StreamController::captureServiceFallback(const std::string& reason, bool directRebind)
{
    events->capture("wifi_service_fallback", {{"platform", "plugin"},
                                              {"reason", normalisedFallbackReason(reason)},
                                              {"direct_rebind", directRebind}});
}

// On false, out is left as the caller passed it.
bool StreamController::savedProofStats(sonvale::LoopbackGateStats& out) const
{
    std::lock_guard lock(serviceStateMutex);
    if (gateStatsSaved)
        out = savedGateStats;
    return gateStatsSaved;
}

// The comparison relies on the order of the Outcome values: queryFailed and those after it count
// as failures, so reordering that enum changes the answer here.
std::string StreamController::wifiPath() const
{
    if (onServicePath.load())
        return "service";
    // A service that failed (not one that is missing or disabled) leaves the path unavailable.
    if (servicePath && sonvale::netsvc::client::outcomeOfText(servicePath->lastReason()) >= Outcome::queryFailed)
        return "unavailable";
    return "direct";
}

// The first match wins: the live path's own reason, then the fallback stored at start, then the
// firewall block, then the last reason the path gave.
std::string StreamController::networkServiceFactsReason() const
{
    if (!servicePath)
        return "";
    if (onServicePath.load())
        return servicePath->lastReason();
    {
        std::lock_guard lock(serviceStateMutex);
        if (!fallbackReason.empty())
            return fallbackReason;
    }
    if (serviceFirewallBlocked.load())
        return "service_firewall_blocked";
    return servicePath->lastReason();
}

// Start, step 6.1: true when the stream goes through the service.
bool StreamController::decideServicePath()
{
    if (!servicePath)
        return false;
    // Nothing of an earlier start's decision may outlive it.
    serviceFirewallBlocked.store(false);
    {
        // These strings are also read by the report and status methods, so they are cleared under
        // the same lock.
        std::lock_guard lock(serviceStateMutex);
        fallbackReason.clear();
        startFirewallProduct.clear();
        startFirewallDetail.clear();
        startWindowsFwOff = 0;
    }
    // Comes before the remote switch tests below, so that they decide on refreshed values.
    if (refreshSwitches)
        refreshSwitches();
    if (flag::remoteOff()) {
        sonvale::log::write(Level::error, Dest::systemLog,
                            "[Sonvale] netsvc: direct path, remote switch off (/version win_network_service)");
        captureServiceFallback("remote_off", true);
        return false;
    }
    // The predicate lets a stop request end the probe early instead of holding up the start.
    const auto probed = servicePath->probe([this] { return abortStart.load(); });
    if (!probed.ok) {
        sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: direct path, %s",
                             sonvale::netsvc::client::outcomeText(probed.outcome));
        return false;
    }
    const auto facts = flag::readStartFirewall(sonvale::localconnect::wifiAddress());
    sonvale::log::writef(Level::error, Dest::systemLog,
                         "[Sonvale] netsvc: start firewall read: service rules %d, DAW rule %d, block all %d, "
                         "windows fw off %d, default inbound block %d, product %s",
                         static_cast<int>(facts.serviceRules), static_cast<int>(facts.dawRule), facts.blockAll,
                         facts.windowsFwOff, facts.defaultInboundBlock, sonvale::log::escaped(facts.product).c_str());
    {
        // Kept beyond this decision: onLanUnreachable sends the product with its event.
        std::lock_guard lock(serviceStateMutex);
        startFirewallProduct = facts.product;
        startFirewallDetail = facts.detail;
        startWindowsFwOff = facts.windowsFwOff;
    }
    if (flag::remoteSkipsFirewall(facts.product)) {
        // The stored reason keeps the product as read; the event gets the normalised form. A
        // product longer than 16 characters is therefore visible here but reported as
        // "service_lost".
        const std::string reason = "fw_skip_" + facts.product;
        {
            std::lock_guard lock(serviceStateMutex);
            fallbackReason = reason;
        }
        sonvale::log::writef(Level::error, Dest::systemLog,
                             "[Sonvale] netsvc: direct path, %s (/version win_network_service_skip_fw)",
                             sonvale::log::escaped(reason).c_str());
        captureServiceFallback(reason, true);
        return false;
    }
    // The service's own rules block it while the host's rule lets phones in: go direct.
    const bool dawLetsIn = facts.dawRule == RuleState::allows || facts.dawRule == RuleState::allowsToo;
    // All three conditions are needed. With block all on, the host's allow rule would not let
    // phones in either, so going direct gains nothing and the stream stays with the service.
    if (facts.serviceRules == RuleState::blocks && facts.blockAll == 0 && dawLetsIn) {
        serviceFirewallBlocked.store(true);
        sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: direct path, %s",
                             "service_firewall_blocked");
        return false;
    }
    return true;
}

// Prepares the two ways to move a running server between addresses. recoverLostService and
// tryReturnToService do nothing while these are empty, so they have to be in place before the
// watchdog can act.
void StreamController::installRebinds()
{
    rebindDirect = [this](std::uint16_t port) -> std::uint16_t {
        server.stop();
        configureServer();
        // The wanted port may be taken. A second try then asks for any free port, unless the first
        // try already did, which is what port 0 means.
        std::uint16_t bound = startLanServer(port, false);
        if (bound == 0 && port != 0)
            bound = startLanServer(0, false);
        serverRunning = bound != 0;
        serverOnLoopback = false;
        reapplyStream();
        return bound;
    };
    rebindLoopback = [this]() -> std::uint16_t {
        server.stop();
        configureServer();
        // Any free port will do: phones use the service's public port, and the new loopback port
        // is given to the service when registering.
        const std::uint16_t bound = startLanServer(0, true);
        serverRunning = bound != 0;
        serverOnLoopback = bound != 0;
        reapplyStream();
        return bound;
    };
}

// Hands the current repair history to a server that has just been restarted. The history is copied
// under the pipeline lock and passed on after its release.
void StreamController::reapplyStream()
{
    std::shared_ptr<const sonvale::SendHistory> history;
    int seconds = 0;
    {
        std::lock_guard lock(pipelineMutex);
        history = repairHistory;
        seconds = repairSeconds;
    }
    if (serverRunning)
        server.setRepairSource(std::move(history), seconds);
}

// Start, step 12: true when the stream now goes through the service; false
// when it fell back (the server then runs direct again, or the start failed
// with serverRunning false).
bool StreamController::registerWithService(const std::string& name, const sonvale::StreamAdvertiser::TxtRecord& txt)
{
    // Expects the server to be listening on loopback already, with its port in lanPort, because
    // the service is told to forward there.
    const std::uint16_t loopbackPort = lanPort.load();
    const auto registered =
        servicePath->registerWifi(name, loopbackPort, entriesOf(txt), [this] { return abortStart.load(); });
    bool answering = registered.ok;
    // A successful registration does not prove that the public port can be reached, so it is tried
    // from this computer too. An aborted start skips this rather than wait for it.
    if (registered.ok && !abortStart.load() &&
        !flag::probeServiceLan(sonvale::localconnect::wifiAddress(), servicePath->wifiPort())) {
        sonvale::log::writef(Level::error, Dest::systemLog,
                             "[Sonvale] netsvc: the service port %d does not answer from this computer, direct path",
                             static_cast<int>(servicePath->wifiPort()));
        answering = false;
    }
    if (answering) {
        noteRegisteredName(name); // the service cleans and cuts it as the advertiser does
        serviceInstanceName = name;
        serviceTxt = txt;
        // The starting point for noteServiceReregistered, which logs when the count moves away
        // from it.
        seenReregistrations = servicePath->reregistrations();
        onServicePath.store(true);
        // Starts with no advertising by the plugin; syncServiceBonjour below begins it if the
        // service has no mDNS of its own.
        pluginBonjourPort = 0;
        setBonjour(false);
        installRebinds();
        syncServiceBonjour();
        sonvale::log::writef(Level::error, Dest::systemLog,
                             "[Sonvale] netsvc: Wi-Fi through the service, public port %d, loopback port %d",
                             static_cast<int>(servicePath->wifiPort()), static_cast<int>(loopbackPort));
        return true;
    }
    servicePath->stop();
    if (registered.ok) {
        servicePath->setReason("service_unreachable");
        captureServiceFallback("service_unreachable", true);
    } else {
        sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: register failed (%s), direct path",
                             sonvale::netsvc::client::outcomeText(registered.outcome));
    }
    // The server still listens on loopback, where phones cannot reach it, so it is started again
    // on a free direct port. The rebind hooks are not used because they are installed on success
    // only.
    server.stop();
    configureServer();
    const std::uint16_t port = startLanServer(0, false);
    serverOnLoopback = false;
    serverRunning = port != 0;
    lanPort.store(port);
    return false;
}

// One watchdog tick. On the service path it checks, in this order, a phone's report, a lost
// service, the loopback proof and the public port, and stops at the first that calls for action.
// Off that path it only works on the return.
void StreamController::serviceNetworkPath()
{
    if (!servicePath || (!onServicePath.load() && !returnWanted.load()))
        return;
    // Never waits: a start or stop may hold this lock for long, and a later tick can do the same
    // work.
    std::unique_lock control(controlMutex, std::try_to_lock);
    if (!control.owns_lock())
        return; // a start or stop runs
    if (!onServicePath.load()) {
        tryReturnToService();
        return;
    }
    // The exchange uses up the report even if someone is listening by now. In that case the path
    // works for somebody and the report is dropped.
    if (phoneUnreachable.exchange(false) && server.listenerCount() == 0) {
        recoverLostService("phone_unreachable");
        return;
    }
    if (servicePath->state() == ServicePath::lost) {
        // A null reason means that the service went away by itself, the one case in which the
        // stream may later return to it.
        recoverLostService(nullptr);
        return;
    }
    const auto stats = server.loopbackProofStats();
    const ProofHealth proof = proofHealth(stats);
    if (proof == ProofHealth::broken || (proof == ProofHealth::suspect && confirmProofBroken())) {
        {
            // Saved before recovery, which stops and restarts the server these counters came from.
            std::lock_guard lock(serviceStateMutex);
            savedGateStats = stats;
            gateStatsSaved = true;
        }
        recoverLostService("service_proof_failed");
        return;
    }
    // Waits for the probe's verdict, so the port check and the Bonjour sync are left out of this
    // tick.
    if (proof == ProofHealth::suspect)
        return; // not confirmed yet
    if (lanPortRefused()) {
        recoverLostService("service_unreachable");
        return;
    }
    // The proof is sound here, so a finished probe's result is discarded; otherwise an old failure
    // would confirm a later suspicion at once. A running probe is left alone, since joining it
    // would block the tick.
    if (upgradeProbeState.load() != ProbeState::running) {
        joinProbe(upgradeProbeThread);
        upgradeProbeState.store(ProbeState::idle);
    }
    syncServiceBonjour();
    noteServiceReregistered();
}

// Needed before a thread member is assigned again: assigning to a joinable std::thread ends the
// process.
void StreamController::joinProbe(std::thread& probe)
{
    if (probe.joinable())
        probe.join();
}

// Spread over several ticks so that the control lock is never held for a network wait. The first
// call starts the probe and returns false, and a later one returns true if it failed. An answered
// result stays until the proof is sound again, so no second probe starts during the same
// suspicion.
bool StreamController::confirmProofBroken()
{
    const ProbeState state = upgradeProbeState.load();
    if (state == ProbeState::running || state == ProbeState::answered)
        return false;
    if (state == ProbeState::failed) {
        joinProbe(upgradeProbeThread);
        upgradeProbeState.store(ProbeState::idle);
        return true;
    }
    joinProbe(upgradeProbeThread);
    upgradeProbeState.store(ProbeState::running);
    // Read here, under the control lock, so that the thread gets a plain number and does not touch
    // servicePath.
    const std::uint16_t port = servicePath->wifiPort();
    upgradeProbeThread = std::thread([this, port] {
        const bool ok = flag::probeServiceUpgrade(sonvale::localconnect::wifiAddress(), port);
        upgradeProbeState.store(ok ? ProbeState::answered : ProbeState::failed);
    });
    return false;
}

// Returns true after two failed probes in a row. The first failure sets nextLanProbe to 0, so the
// same call starts the second probe; when that fails too, the count reaches 2. An answer in
// between sets it back to 0.
bool StreamController::lanPortRefused()
{
    const ProbeState state = lanProbeState.load();
    if (state == ProbeState::running)
        return false;
    // With 5 listeners in total and 3 on the relay, 2 came over the LAN. That shows the port
    // works, so earlier failures are forgotten and the next probe waits a full interval.
    if (listenerTotal() > relayListenerCount()) { // LAN listeners are connected
        joinProbe(lanProbeThread);
        lanProbeState.store(ProbeState::idle);
        lanProbeFailures = 0;
        nextLanProbe = nowMs() + lanProbeIntervalMs;
        return false;
    }
    if (state == ProbeState::failed || state == ProbeState::answered) {
        joinProbe(lanProbeThread);
        lanProbeState.store(ProbeState::idle);
        if (state == ProbeState::answered) {
            lanProbeFailures = 0;
        } else if (++lanProbeFailures >= 2) {
            lanProbeFailures = 0;
            sonvale::log::writef(Level::error, Dest::systemLog,
                                 "[Sonvale] netsvc: the service port %d stopped answering from this computer, going "
                                 "direct",
                                 static_cast<int>(servicePath->wifiPort()));
            return true;
        } else {
            nextLanProbe = 0; // the next probe may run at once
        }
    }
    if (servicePath && nowMs() >= nextLanProbe) {
        // The interval runs from the start of a probe, not from its result.
        nextLanProbe = nowMs() + lanProbeIntervalMs;
        joinProbe(lanProbeThread);
        lanProbeState.store(ProbeState::running);
        const std::uint16_t port = servicePath->wifiPort();
        lanProbeThread = std::thread([this, port] {
            const bool ok = flag::probeServiceLan(sonvale::localconnect::wifiAddress(), port);
            lanProbeState.store(ok ? ProbeState::answered : ProbeState::failed);
        });
    }
    return false;
}

// Moves the stream from the service to a direct port. A named reason is the caller's verdict on a
// path that still looks alive; null requires the path itself to report lost.
void StreamController::recoverLostService(const char* reason)
{
    if (!servicePath || !onServicePath.load())
        return;
    if (reason != nullptr) {
        if (!rebindDirect)
            return;
        sonvale::log::writef(Level::error, Dest::systemLog,
                             "[Sonvale] netsvc: %s, the service path is unusable, going direct", reason);
        servicePath->setReason(reason);
    } else if (servicePath->state() != ServicePath::lost || !rebindDirect) {
        return;
    }
    // Taken before the stop because they describe the path being left; the text is read after
    // setReason, so a named reason can reach the event.
    const std::uint16_t known = servicePath->wifiPort();
    const std::string lastReason = servicePath->lastReason();
    servicePath->stop(); // withdraws the loopback secret and the tunnel first
    onServicePath.store(false);
    stopPluginBonjour();
    // Asks for the public port the phones already know, which is free for us only once the service
    // has let go of it.
    const std::uint16_t port = verifiedDirectRebind(known);
    captureServiceFallback(lastReason, port != 0);
    if (port != 0) {
        // A return is planned only when the service was lost by itself. After a named reason the
        // flag stays false, and further ticks end at the first test in serviceNetworkPath.
        returnWanted.store(reason == nullptr && static_cast<bool>(rebindLoopback));
        prewarmStarted = false;
        nextReturnCheck = nowMs() + returnDelayMs;
        publishDirectPath(port, known);
    } else {
        sonvale::log::write(Level::error, Dest::systemLog, "[Sonvale] netsvc: service lost, direct rebind failed");
        captureWifiConnectFailed("server_port");
        setBonjour(true);
    }
}

// Returns a port only if a listener there answered a probe. If 5000 binds but stays silent, one
// more attempt is made on a free port; 0 means that nothing usable is running.
std::uint16_t StreamController::verifiedDirectRebind(std::uint16_t port)
{
    std::uint16_t bound = rebindDirect(port);
    if (bound == 0)
        return 0;
    if (flag::probeDirectListener(bound))
        return bound;
    sonvale::log::writef(Level::error, Dest::systemLog,
                         "[Sonvale] netsvc: the direct listener on port %d does not answer, rebinding on a free port",
                         static_cast<int>(bound));
    bound = rebindDirect(0);
    if (bound == 0)
        return 0;
    if (flag::probeDirectListener(bound))
        return bound;
    sonvale::log::writef(Level::error, Dest::systemLog,
                         "[Sonvale] netsvc: the direct listener on port %d does not answer either",
                         static_cast<int>(bound));
    // A listener that does not answer is taken down, so that serverRunning agrees with the 0
    // returned.
    server.stop();
    serverRunning = false;
    return 0;
}

void StreamController::publishDirectPath(std::uint16_t newPort, std::uint16_t oldPort)
{
    lanPort.store(newPort);
    serverOnLoopback = false;
    sonvale::log::writef(Level::error, Dest::systemLog,
                         "[Sonvale] netsvc: service lost, direct path on port %d (phones knew %d)",
                         static_cast<int>(newPort), static_cast<int>(oldPort));
    // Written into the stored record, not a copy, so that a later return registers with the same
    // session id.
    serviceTxt["sessionId"] = server.sessionId();
    const bool ok = advertiseAs(withPort(serviceInstanceName, newPort), newPort, serviceTxt);
    advertised.store(true);
    // True signals a problem with advertising, hence the negation.
    setBonjour(!ok);
}

void StreamController::stopPluginBonjour()
{
    // A zero port means that the plugin is not advertising the service's port. Direct advertising
    // is not tracked here, so tryReturnToService stops that itself.
    if (pluginBonjourPort == 0)
        return;
    advertiser->stopAdvertising([] {});
    pluginBonjourPort = 0;
}

// Goes back to the service in steps over several ticks: wait out the delay with nobody listening,
// prewarm, poll until that is done, probe, then move the server and register.
void StreamController::tryReturnToService()
{
    if (!returnWanted.load() || !rebindDirect || !rebindLoopback || !servicePath || flag::remoteOff())
        return;
    const std::int64_t now = nowMs();
    // The move restarts the server and would cut listeners off, so anyone connected starts the
    // delay again and discards the prewarm.
    if (server.listenerCount() > 0) {
        prewarmStarted = false;
        nextReturnCheck = now + returnDelayMs;
        return;
    }
    if (now < nextReturnCheck)
        return;
    if (!prewarmStarted) {
        servicePath->prewarm();
        prewarmStarted = true;
        // Looks again in 200 ms, a short poll compared with starting the whole delay over.
        nextReturnCheck = now + 200;
        return;
    }
    if (!servicePath->prewarmDone()) {
        nextReturnCheck = now + 200;
        return;
    }
    prewarmStarted = false;
    // Set before the attempt, so that whichever way it fails, the next one waits the full delay.
    nextReturnCheck = now + returnDelayMs;
    // The stop predicate is true from the outset, so the probe has no leave to wait; the prewarm
    // before it did the slow part.
    if (!servicePath->probe([] { return true; }).ok)
        return;
    const std::string lastReason = servicePath->lastReason();
    const std::uint16_t previousPort = lanPort.load();
    // The server has to be on loopback before it can be registered. From here on phones cannot
    // reach it directly, so every failure must end in a direct rebind.
    const std::uint16_t loopback = rebindLoopback();
    bool back = false;
    if (loopback != 0) {
        lanPort.store(loopback);
        const std::string name = withPort(serviceInstanceName, loopback);
        // Limits registration to one second, since the control lock is held and the stream is
        // unreachable on the LAN meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        const auto registered = servicePath->registerWifi(name, loopback, entriesOf(serviceTxt),
                                                          [deadline] { return std::chrono::steady_clock::now() >= deadline; });
        if (registered.ok) {
            serviceInstanceName = name;
            onServicePath.store(true);
            returnWanted.store(false);
            // The direct advertisement is withdrawn only once the service has accepted the stream;
            // a failed attempt replaces it in publishDirectPath instead.
            advertiser->stopAdvertising([] {});
            advertised.store(false);
            pluginBonjourPort = 0;
            setBonjour(false);
            syncServiceBonjour();
            sonvale::log::writef(Level::error, Dest::systemLog,
                                 "[Sonvale] netsvc: the service is back, Wi-Fi through it again, public port %d, "
                                 "loopback port %d",
                                 static_cast<int>(servicePath->wifiPort()), static_cast<int>(loopback));
            events->capture("wifi_service_returned", {{"platform", "plugin"}});
            back = true;
        } else {
            sonvale::log::writef(Level::error, Dest::systemLog,
                                 "[Sonvale] netsvc: return to the service: register failed (%s)",
                                 sonvale::netsvc::client::outcomeText(registered.outcome));
        }
    }
    if (back)
        return;
    servicePath->stop();
    // Puts back the reason from before the attempt, so that status keeps showing why the stream
    // went direct.
    servicePath->setReason(lastReason.c_str());
    // Tries the port that phones were last given, so that a failed attempt need not change their
    // address.
    const std::uint16_t port = verifiedDirectRebind(previousPort);
    if (port != 0) {
        publishDirectPath(port, previousPort);
    } else {
        sonvale::log::write(Level::error, Dest::systemLog,
                            "[Sonvale] netsvc: return to the service failed and the direct rebind failed");
        captureWifiConnectFailed("server_port");
        setBonjour(true);
    }
}

// Brings the plugin's own advertising in line with the service: on while the service is
// registered, has a public port and lacks mDNS, off otherwise. It runs on each healthy tick, so it
// returns early when nothing changed.
void StreamController::syncServiceBonjour()
{
    if (!servicePath || !onServicePath.load())
        return;
    const std::uint16_t publicPort = servicePath->wifiPort();
    const bool registered = servicePath->state() == ServicePath::registered;
    if (registered && servicePath->noMdns() && publicPort != 0) {
        if (pluginBonjourPort == publicPort)
            return;
        stopPluginBonjour();
        const bool ok = advertiseAs(serviceInstanceName, publicPort, serviceTxt);
        advertised.store(true);
        // A failed start leaves 0 here, so the next tick tries again.
        pluginBonjourPort = ok ? publicPort : 0;
        sonvale::log::writef(Level::error, Dest::systemLog,
                             "[Sonvale] netsvc: the service has no mDNS, plugin Bonjour advertises port %d: %d",
                             static_cast<int>(publicPort), ok ? 1 : 0);
        setBonjour(!ok);
        return;
    }
    // Reached when the service does its own mDNS, is not registered or has no port; an
    // advertisement left standing would then be a duplicate or lead nowhere.
    if (pluginBonjourPort != 0) {
        const std::uint16_t withdrawn = pluginBonjourPort;
        stopPluginBonjour();
        setBonjour(false);
        if (!registered)
            sonvale::log::writef(Level::error, Dest::systemLog,
                                 "[Sonvale] netsvc: the service is gone, plugin Bonjour for its port %d withdrawn "
                                 "until it is back",
                                 static_cast<int>(withdrawn));
    }
}

// Compares with the last count seen, so several re-registrations between two ticks give one log
// line.
void StreamController::noteServiceReregistered()
{
    const std::uint32_t count = servicePath->reregistrations();
    if (count == seenReregistrations)
        return;
    seenReregistrations = count;
    sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: service re-registered, port %d (re-register %u)",
                         static_cast<int>(servicePath->wifiPort()), count);
}

bool StreamController::advertiseAs(const std::string& instanceName, std::uint16_t port,
                                   const sonvale::StreamAdvertiser::TxtRecord& txt)
{
    // Recorded before advertising starts and whether or not it succeeds, so registeredName follows
    // the latest name attempted.
    noteRegisteredName(instanceName);
    return advertiser->startAdvertising(instanceName, port, txt);
}

void StreamController::noteRegisteredName(const std::string& instanceName)
{
    // Phones see the name DNS-SD holds, not the one typed: the same rules clean and cut it everywhere.
    char cleaned[sonvale::helper::kMaxServiceNameBytes];
    // The length returned is what bounds the text when it is stored. Cleaning uses a local buffer,
    // so the lock covers the assignment alone.
    const auto n = sonvale::helper::sanitizeServiceName(instanceName.data(), instanceName.size(), cleaned);
    std::lock_guard<std::mutex> g(registeredNameLock);
    registeredNameValue.assign(cleaned, n);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later rename.
std::string StreamController::registeredName() const
{
    std::lock_guard<std::mutex> g(registeredNameLock);
    return registeredNameValue;
}
