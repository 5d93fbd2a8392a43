/*
 * Completes a snapshot of stream facts by running the slow network, firewall and discovery steps
 * that the plan's kind calls for. Control enters through CheckRun::start, whose worker runs
 * finishInputs, or through runHeadless, which gathers the Inputs and turns them into a report.
 * Steps hand facts on through the Inputs, so order matters: the address list and the service facts
 * must be in before the self-tests, and those before the Bonjour lookup. The check threads' cancel
 * flag is tested between steps, and a cancelled run still delivers what it has gathered.
 */
#include "plugin/checkconn/Gather.h"

#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/checkconn/RelayProbe.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/netsvc/NetSvcStatus.h"
#include "plugin/stream/LocalConnect.h"
#include "platform/Firewall.h"
#include "platform/Log.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace sonvale::checkconn::gather {
namespace {

// Atomic because a test may set it while check threads read it. When on, lanList() and wifiAddr()
// come back empty, so fillLanAddrsFrom adds nothing and the self-tests are given 127.0.0.1.
std::atomic<bool> gLoopbackOnly{false};
std::mutex gSourcesLock;
std::optional<firewall::Sources> gTestSources; // guarded by gSourcesLock

std::vector<localconnect::LanAddress> lanList()
{
    return gLoopbackOnly.load() ? std::vector<localconnect::LanAddress>() : localconnect::lanAddresses();
}

} // namespace

std::string wifiAddr()
{
    return gLoopbackOnly.load() ? std::string() : localconnect::wifiAddress();
}

void setLoopbackOnlyForTest(bool on)
{
    gLoopbackOnly.store(on);
}

void setFirewallSourcesForTest(const firewall::Sources* sources)
{
    std::lock_guard<std::mutex> g(gSourcesLock);
    gTestSources = sources ? std::optional<firewall::Sources>(*sources) : std::nullopt;
}

firewall::Facts readFirewall(std::uint16_t port)
{
    firewall::Sources sources;
    {
        // Copied under the lock and queried after its release: a query can take seconds, and a
        // test that swaps the sources must not wait for it.
        std::lock_guard<std::mutex> g(gSourcesLock);
        if (gTestSources)
            sources = *gTestSources;
    }
    // Rules bound to an interface are read against the one phones arrive on.
    sources.lanInterface = selftest::interfaceOf(wifiAddr());
    sources.cancel = &threads::cancelled();
    return firewall::query(port, sources);
}

namespace {

Incoming incomingOf(firewall::Port port)
{
    return port == firewall::Port::Allowed   ? Incoming::Allowed
           : port == firewall::Port::Blocked ? Incoming::Blocked
                                             : Incoming::Undetermined;
}

} // namespace

Incoming preflightIncoming(std::uint16_t port, bool& firewallOn, bool& blockAll, bool* wouldAsk, bool* unread,
                           bool* ufwIsTheFix, FirewallFamilies* families)
{
    return preflightFrom(readFirewall(port), firewallOn, blockAll, wouldAsk, unread, ufwIsTheFix, families);
}

Incoming preflightFrom(const firewall::Facts& facts, bool& firewallOn, bool& blockAll, bool* wouldAsk, bool* unread,
                       bool* ufwIsTheFix, FirewallFamilies* families)
{
    if (wouldAsk)
        *wouldAsk = false;
    blockAll = false;
    firewallOn = facts.firewall == firewall::State::On;
    if (unread)
        *unread = facts.firewall == firewall::State::Unread;
    if (ufwIsTheFix)
        *ufwIsTheFix = firewall::ufwIsTheFix(facts);
    // Filled before the early returns below, so a caller gets the per-family verdicts even when
    // the firewall is off. The values go in by position and the first five share one type:
    // reordering the fields of FirewallFamilies would swap verdicts without a compile error.
    if (families)
        *families = {incomingOf(facts.ipv4), incomingOf(facts.ipv6), incomingOf(facts.mdns),
                     incomingOf(facts.mdnsIpv4), incomingOf(facts.mdnsIpv6), facts.rulesRead, facts.ipv6Reached};
    if (facts.firewall == firewall::State::Off)
        return Incoming::Allowed;
    if (!firewallOn)
        return Incoming::Undetermined; // could not be read: undetermined, never "off"
    // Phones dialling the connect link's IPv4 address are not blocked by a
    // drop for IPv6 alone: the report says that one in its own row.
    const auto lead = firewall::leadVerdict(facts);
    if (lead == firewall::Port::Blocked)
        return Incoming::Blocked;
    return lead == firewall::Port::Allowed ? Incoming::Allowed : Incoming::Undetermined;
}

void fillSecurityProducts(Inputs& in)
{
    for (const auto& f : firewall::activeContentFilters()) {
        if (!f.enabled)
            continue;
        in.securityProductFound = true;
        in.securityProduct = f.name;
        break;
    }
}

void fillLanAddrs(Inputs& in)
{
    fillLanAddrsFrom(in, lanList(), wifiAddr());
}

void fillLanAddrsFrom(Inputs& in, const std::vector<localconnect::LanAddress>& list, const std::string& wifi)
{
    if (list.empty() || wifi.empty())
        return;
    for (const auto& a : list)
        in.lanAddresses.push_back(a.label.empty() ? a.address : a.address + " (" + a.label + ")");
    in.twoNetworks = localconnect::spansNetworks(list);
    in.qrAdapter = list.front().label.empty() ? list.front().interfaceName : list.front().label;
    in.qrAdapterIsWifi = list.front().label.empty() || list.front().label == "Wi-Fi";
    for (const auto& a : list) {
        if (a.address == wifi)
            continue;
        // Keeps the first three others in list order, which bounds the dials fillOtherAddrs makes:
        // of five addresses, one of them the Wi-Fi one, the fourth other is dropped.
        if (in.otherAddrs.size() >= 3)
            break;
        Inputs::OtherAddr o;
        o.address = a.address;
        o.adapter = a.label.empty() ? a.interfaceName : a.label;
        in.otherAddrs.push_back(o);
    }
}

void fillService(Inputs& in, const ServiceHint& hint)
{
    // No platform layer for the companion service here: its own state stays unknown.
    netsvcstatus::Facts f;
    f.pathExists = hint.pathExists;
    f.pathActive = hint.pathActive;
    f.reason = hint.reason;
    const auto why = netsvcstatus::classify(f);
    in.serviceState = static_cast<std::uint8_t>(why);
    in.serviceInUse = why == netsvcstatus::Why::on || (hint.pathExists && why == netsvcstatus::Why::ready);
    in.serviceLoopbackPort = hint.pathActive ? hint.port : 0;
    in.serviceVersion = hint.serviceVersion;
    in.serviceLastFailure = hint.reason;
    // The self-tests and the dials to the other addresses read this id from the Inputs, so
    // fillService has to run before fillWifiStreaming.
    in.lanSessionId = hint.sessionId;
}

void fillOtherAddrs(Inputs& in, std::uint16_t port)
{
    // Other adapters are dialled only once the port has answered locally: with nothing listening,
    // the dials would fail and say nothing about the adapters.
    if (port == 0 || in.otherAddrs.empty() || in.portAnswersLocally != Tri::Yes)
        return;
    std::vector<std::string> addresses;
    for (const auto& o : in.otherAddrs)
        addresses.push_back(o.address);
    const auto answers = selftest::dialEach(addresses, port, in.lanSessionId, 2000);
    // Reads the answers by index, so dialEach must return one result per address in the order
    // given.
    for (std::size_t i = 0; i < in.otherAddrs.size(); ++i)
        in.otherAddrs[i].answers = answers[i] ? Tri::Yes : Tri::No;
}

selftest::DiagnosticResult fillWifiStreaming(Inputs& in, const Advertising& advertising, bool checkAdvertised)
{
    const auto port = advertising.port;
    const auto wifi = wifiAddr();
    const auto address = wifi.empty() ? std::string("127.0.0.1") : wifi;
    // The rules are read once: the self-tests' section and the report judge the same reading.
    const auto fw = threads::cancelled().load() ? firewall::Facts() : readFirewall(port);
    auto r = selftest::runAllChecks(port, address, advertising.advertised, in.lanSessionId, in.dawName,
                                    in.hostAppPath, fw);
    in.firewallOn = r.firewallEnabled;
    in.blockAllIncoming = r.blockAll;
    in.portAnswersLocally = r.localhostOk ? Tri::Yes : Tri::No;
    in.portListening = r.listening == selftest::Listening::yes ? Tri::Yes
                       : r.listening == selftest::Listening::no ? Tri::No
                                                                : Tri::NoResult;
    in.selfConnectWifi = r.wifiOk ? Tri::Yes : Tri::No;
    // NoResult keeps a missing advertisement from counting as a failure where the caller says it
    // does not matter. finishInputs passes false when the stream is not advertised but the service
    // path is active, which gives NoResult instead of No.
    in.advertised = checkAdvertised ? (advertising.advertised ? Tri::Yes : Tri::No) : Tri::NoResult;
    in.localNetworkDenied = advertising.localNetworkDenied;
    in.mdnsDaemonDown = advertising.daemonDown;
    // avahi answers through the system bus: one the plug-in cannot reach (a
    // sandboxed DAW) looks like a daemon that does not run.
    in.mdnsBusUnreachable = advertising.daemonDown && !mdnsselfcheck::systemBusReachable();

    bool preOn = false;
    bool preBlockAll = false;
    bool wouldAsk = false;
    bool preUnread = false;
    bool ufwFix = false;
    FirewallFamilies families;
    const auto preflight = preflightFrom(fw, preOn, preBlockAll, &wouldAsk, &preUnread, &ufwFix, &families);
    in.ufwIsTheFix = ufwFix;
    in.ipv6InUse = families.ipv6InUse;
    in.incomingIpv4 = families.ipv4;
    in.incomingIpv6 = families.ipv6;
    in.mdnsIncoming = families.mdns;
    in.mdnsIpv4 = families.mdnsIpv4;
    in.mdnsIpv6 = families.mdnsIpv6;
    in.firewallRulesRead = families.rulesRead;
    // Either reading can show the firewall on, and that outranks an unreadable state:
    // firewallUnread stays false as soon as the self-tests saw it enabled.
    in.firewallOn = in.firewallOn || preOn;
    in.firewallUnread = !in.firewallOn && preUnread;
    in.blockAllIncoming = preBlockAll;
    // A block already noted in the Inputs is kept. A new one comes from the port's verdict or from
    // hostBlocked; failing those, auHostBlocked counts only with auHostFound set and the firewall
    // enabled.
    if (in.appBlocked || (preflight == Incoming::Blocked && !preBlockAll) || r.hostBlocked)
        in.appBlocked = true;
    else
        in.appBlocked = r.auHostFound && r.auHostBlocked ? r.firewallEnabled : false;
    in.firewallWouldAsk = wouldAsk;
    // Here a self-test of the machine's own address travels over loopback and
    // never meets the input filter phones meet: only the firewall's verdict
    // tells whether phones get in.
    in.incoming = streamingIncoming(in.os, r.wifiOk, r.localhostOk, !wifi.empty(), preflight);

    if (!threads::cancelled().load())
        fillOtherAddrs(in, port);
    // The flag may have gone up during the dials. Returning here leaves advertNoIpv4 and the
    // security product as they came in, while the self-tests' result still reaches the caller.
    if (threads::cancelled().load())
        return r;
    const auto self = threads::cancelled().load() || gLoopbackOnly.load() ? statusfile::MdnsAddrs()
                                                                          : mdnsselfcheck::runOnThisMac(2000);
    in.advertNoIpv4 = mdnsselfcheck::recordSelfCheck(self);
    fillSecurityProducts(in);
    return r;
}

void fillBonjourLookup(Inputs& in, const GatherPlan& plan)
{
    const auto port = plan.advertising.port;
    if (!in.streaming || port == 0 || in.localNetworkDenied || threads::cancelled().load())
        return;
    mdnslookup::Expect expect{plan.hint.sessionId, port, mdnsselfcheck::ownLocalHost()};
    const auto result = mdnslookup::lookup(mdnslookup::platformBackend(), expect, 1200, 1500);
    const auto outcome = mdnslookup::outcome(result);
    in.bonjourSelfLookup = outcome;
    log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale] check connection: bonjour self-lookup %s",
                mdnslookup::outcomeName(outcome));
    // NotListed overrules what the controller said of the advertisement, because a browse did not
    // show the stream. Other outcomes leave the value fillWifiStreaming set.
    if (outcome == SelfLookup::NotListed)
        in.advertised = Tri::No;
}

Gathered finishInputs(Inputs inputs, const GatherPlan& plan)
{
    Gathered g;
    if (plan.kind == GatherKind::wifiNotStreaming) {
        fillService(inputs, plan.hint);
        bool on = false;
        bool blockAll = false;
        bool wouldAsk = false;
        bool unread = false;
        FirewallFamilies families;
        // When cancelled, families keeps its defaults: the verdicts copied below read undetermined
        // with ipv6InUse true, and the firewall is reported neither on nor unread.
        inputs.incoming = threads::cancelled().load()
                              ? Incoming::Undetermined
                              : preflightIncoming(plan.advertising.port, on, blockAll, &wouldAsk, &unread,
                                                  &inputs.ufwIsTheFix, &families);
        inputs.incomingIpv4 = families.ipv4;
        inputs.incomingIpv6 = families.ipv6;
        inputs.mdnsIncoming = families.mdns;
        inputs.mdnsIpv4 = families.mdnsIpv4;
        inputs.mdnsIpv6 = families.mdnsIpv6;
        inputs.firewallRulesRead = families.rulesRead;
        inputs.ipv6InUse = families.ipv6InUse;
        inputs.firewallOn = on;
        inputs.firewallUnread = unread;
        inputs.blockAllIncoming = blockAll;
        inputs.firewallWouldAsk = wouldAsk;
        fillSecurityProducts(inputs);
        inputs.appBlocked = inputs.incoming == Incoming::Blocked && !blockAll;
    } else if (plan.kind == GatherKind::wifiStreaming) {
        fillService(inputs, plan.hint);
        g.legacy = fillWifiStreaming(inputs, plan.advertising,
                                     plan.advertising.advertised || !plan.hint.pathActive);
        g.hasLegacy = true;
        if (plan.withLookups)
            fillBonjourLookup(inputs, plan);
        inputs.appBlocked = inputs.appBlocked || g.legacy.hostBlocked
                            || (g.legacy.auHostFound && g.legacy.auHostBlocked && g.legacy.firewallEnabled);
    } else if (plan.kind == GatherKind::remote) {
        if (plan.withLookups && !plan.shareCode.empty() && !threads::cancelled().load())
            inputs.relay.lookup = pairlookup::resolve(plan.relayUrl, plan.shareCode, plan.relaySessionId, 3000);
    }
    g.inputs = std::move(inputs);
    return g;
}

Inputs gatherWifiStreamingInputs(const Advertising& advertising, const ServiceHint& hint, const std::string& dawName)
{
    Inputs in;
    in.streaming = true;
    in.mode = CheckMode::WiFi;
    in.state = StreamState::Streaming;
    in.dawName = dawName;
    in.os = currentOs();
    in.wifiAddress = wifiAddr();
    fillLanAddrs(in);
    in.port = advertising.port;
    fillService(in, hint);
    fillWifiStreaming(in, advertising, advertising.advertised || !in.serviceInUse);
    return in;
}

Inputs gatherRemoteFailureInputs(Inputs inputs)
{
    const auto hp = relayHostPort(inputs.relay.relayUrl);
    if (!hp.host.empty()) {
        // A URL without a usable port counts as an unreachable relay, with no dial made. An empty
        // host skips the whole block and leaves both TCP facts as the snapshot had them.
        if (hp.port > 0 && tcpConnects(hp.host, hp.port, 3000)) {
            inputs.relay.relayTcp = Tri::Yes;
        } else {
            inputs.relay.relayTcp = Tri::No;
            // Public hosts are tried only after the relay failed, to tell a relay problem from a
            // machine without internet access; the first that answers settles it.
            const auto hosts = publicHosts();
            inputs.relay.publicTcp = Tri::No;
            for (const auto& h : hosts)
                if (!threads::cancelled().load() && tcpConnects(h.host, h.port, 3000)) {
                    inputs.relay.publicTcp = Tri::Yes;
                    break;
                }
        }
    }
    GatherPlan plan;
    plan.kind = GatherKind::remote;
    return finishInputs(std::move(inputs), plan).inputs;
}

bool runHeadless(HeadlessFacts facts, std::function<void(const Inputs&, const Report&)> done)
{
    return threads::launch([facts = std::move(facts), done = std::move(done)] {
        Inputs in = facts.remote ? gatherRemoteFailureInputs(facts.snapshot)
                                 : gatherWifiStreamingInputs(facts.advertising, facts.hint, facts.dawName);
        in.listeners = facts.listeners;
        in.turnedAway = facts.turnedAway;
        // The Wi-Fi gathering starts from a blank Inputs, so the phone facts are carried over
        // here, before build reads them; the remote one already began from the snapshot.
        if (!facts.remote) {
            in.phonesOverWifi = facts.snapshot.phonesOverWifi;
            in.phoneReports = facts.snapshot.phoneReports;
            in.phoneReportReason = facts.snapshot.phoneReportReason;
            in.phoneReportAgeMs = facts.snapshot.phoneReportAgeMs;
        }
        const auto report = build(in);
        // A cancelled gathering can have gaps, so its status and title are kept out of the log;
        // done still receives the report.
        if (threads::cancelled().load())
            log::write(log::Level::error, log::Dest::systemLog, "[Sonvale] headless check: cut short by the exit");
        else
            log::writef(log::Level::error, log::Dest::systemLog, "[Sonvale] headless check: status %d: %s",
                        static_cast<int>(report.status), log::escaped(report.title, log::kEscapedErrorBytes).c_str());
        if (done)
            done(in, report);
    });
}

bool CheckRun::start(Inputs snapshot, GatherPlan plan, Done done)
{
    // Each start makes its own Shared: an earlier worker, whose callback is dropped here, goes on
    // writing into its old record and cannot touch the new run's result.
    cancel();
    auto s = std::make_shared<Shared>();
    s->done = std::move(done);
    shared = s;
    // The worker captures the record and not this, so the CheckRun may be destroyed while it runs.
    // If launch fails, result() stays null and finished() false until another start, so callers
    // must heed the return value.
    return threads::launch([s, snapshot = std::move(snapshot), plan = std::move(plan)]() mutable {
        auto result = std::make_shared<const Gathered>(finishInputs(std::move(snapshot), plan));
        Done callback;
        {
            std::lock_guard<std::mutex> g(s->lock);
            s->result = result;
            s->finished = true;
            // Moved out under the lock and called after its release, so the callback may call
            // result() or cancel() without deadlocking on the non-recursive mutex. A cancel that
            // comes after this move no longer stops it.
            callback = std::move(s->done);
        }
        if (callback)
            callback(result);
    });
}

std::shared_ptr<const Gathered> CheckRun::result() const
{
    if (!shared)
        return nullptr;
    std::lock_guard<std::mutex> g(shared->lock);
    return shared->result;
}

bool CheckRun::finished() const
{
    if (!shared)
        return false;
    std::lock_guard<std::mutex> g(shared->lock);
    return shared->finished;
}

void CheckRun::cancel()
{
    if (!shared)
        return;
    std::lock_guard<std::mutex> g(shared->lock);
    // Only the callback goes; the record stays, so result() can still return what a cancelled
    // worker finishes.
    shared->done = nullptr;
}

} // namespace sonvale::checkconn::gather
