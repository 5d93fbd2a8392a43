/*
 * Keeps the process-wide settings for the network service and hands out what depends on them: the
 * platform object, firewall facts, probes and status facts. Two integer overrides are atomics; the
 * other shared values sit behind one mutex. Functions that use a stored callback copy it under the
 * lock and call it after the lock is released, so a callback may itself use this module. The
 * parsers and the two resolve functions touch none of this state and work only on the texts given
 * to them.
 */
#include "plugin/net/NetworkServiceFlag.h"

#include "plugin/net/SharedTunnel.h"

#include <atomic>
#include <mutex>

namespace sonvale::netsvcstatus {

bool skipFirewallVendor(const std::string& list, const std::string& product)
{
    // One element: a product holding a comma would match a run of them.
    if (product.empty() || product.find(',') != std::string::npos)
        return false;
    // Commas on both ends make only whole elements match: in "ab,cd" the product "b" is not found,
    // because ",ab,cd," holds no ",b,". Letter case and blanks count, so "ab, cd" does not contain
    // "cd".
    return ("," + list + ",").find("," + product + ",") != std::string::npos;
}

} // namespace sonvale::netsvcstatus

namespace sonvale::netsvcflag {

namespace {

// -1 means that nothing was set, which the readers below treat like 0, as off.
std::atomic<int> g_override{-1};
std::atomic<int> g_remoteOverride{-1};

std::mutex g_mu;
std::string g_testSettings;      // guarded by g_mu
PlatformFactory g_factory;       // guarded by g_mu
FirewallReader g_fwReader;       // guarded by g_mu
Probe g_lanProbe;                // guarded by g_mu
Probe g_upgradeProbe;            // guarded by g_mu
netsvc::client::PathTiming g_timing; // guarded by g_mu
SwitchSource g_switches;         // guarded by g_mu

// The result is copied before the lock is released, so a setter running at the same time cannot
// change it midway. The mutex is not recursive: calling this with g_mu already held would
// deadlock.
template <typename T>
T copyUnderLock(const T& value)
{
    std::lock_guard lock(g_mu);
    return value;
}

} // namespace

const char* remoteModeName(RemoteMode mode)
{
    switch (mode) {
    case RemoteMode::fallback: return "fallback";
    case RemoteMode::always: return "always";
    default: return "off";
    }
}

bool enabled() { return g_override.load() > 0; }

RemoteMode remoteMode()
{
    // Values other than 1 and 2, the initial -1 included, read as off.
    const int value = g_remoteOverride.load();
    if (value == 2)
        return RemoteMode::always;
    if (value == 1)
        return RemoteMode::fallback;
    return RemoteMode::off;
}

namespace {

VersionSwitches storedSwitches()
{
    // The source is asked on each call and nothing is cached, so a change in its answer shows at
    // the next query. Without a source the default-constructed switches apply.
    const SwitchSource source = copyUnderLock(g_switches);
    return source ? source() : VersionSwitches{};
}

} // namespace

bool remoteOff() { return storedSwitches().remoteOff; }

bool remoteSkipsFirewall(const std::string& product)
{
    return netsvcstatus::skipFirewallVendor(storedSwitches().skipFirewall, product);
}

bool platformAvailable()
{
    std::lock_guard lock(g_mu);
    // Tells only that a factory is set. It may be removed before makePlatform runs, or return null
    // itself, so callers must still check the pointer they get.
    return static_cast<bool>(g_factory);
}

void setVersionSwitchSource(SwitchSource source)
{
    std::lock_guard lock(g_mu);
    g_switches = std::move(source);
}

// Blanks inside the text stay, text of blanks alone becomes empty, and only ASCII letters are
// lowered, whatever the locale.
std::string trimLower(const std::string& text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    std::string out = text.substr(begin, end - begin);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// `value` is written only when the text is recognised: " ON\n" sets true, while "" or "2" returns
// false and leaves it alone.
bool parseSwitch(const std::string& text, bool& value)
{
    const std::string t = trimLower(text);
    if (t == "1" || t == "on" || t == "true" || t == "yes") {
        value = true;
        return true;
    }
    if (t == "0" || t == "off" || t == "false" || t == "no") {
        value = false;
        return true;
    }
    return false;
}

bool parseRemoteMode(const std::string& text, RemoteMode& mode)
{
    const std::string t = trimLower(text);
    if (t == "off" || t == "0" || t == "false" || t == "no") {
        mode = RemoteMode::off;
        return true;
    }
    // The plain yes words mean fallback; always has to be spelled out.
    if (t == "fallback" || t == "on" || t == "1" || t == "true" || t == "yes") {
        mode = RemoteMode::fallback;
        return true;
    }
    if (t == "always") {
        mode = RemoteMode::always;
        return true;
    }
    return false;
}

// The first readable text wins, and an unreadable one is passed over, not taken as off: override
// "maybe", value "off" and fallback true give false.
bool resolve(bool fallback, const char* overrideText, const std::string& value)
{
    bool parsed = false;
    if (overrideText != nullptr && parseSwitch(overrideText, parsed))
        return parsed;
    if (parseSwitch(value, parsed))
        return parsed;
    return fallback;
}

RemoteMode resolveRemote(RemoteMode fallback, const char* overrideText, const std::string& valueA,
                         const std::string& valueB)
{
    RemoteMode mode = RemoteMode::off;
    if (overrideText != nullptr && parseRemoteMode(overrideText, mode))
        return mode;
    // An off in `valueB` overrules `valueA`; otherwise `valueA` goes first. A "always" with B
    // "off" gives off, A "always" with B "fallback" gives always, and an unreadable A leaves the
    // choice to B. This must stay ahead of the `valueA` test, and only the override text comes
    // before it.
    if (parseRemoteMode(valueB, mode) && mode == RemoteMode::off)
        return RemoteMode::off;
    if (parseRemoteMode(valueA, mode))
        return mode;
    if (parseRemoteMode(valueB, mode))
        return mode;
    return fallback;
}

std::unique_ptr<netsvc::client::Platform> makePlatform()
{
    const PlatformFactory factory = copyUnderLock(g_factory);
    // Each call runs the factory anew and the caller owns the result, which is null when no
    // factory is set.
    return factory ? factory() : nullptr;
}

netsvcstatus::StartFirewallFacts readStartFirewall(const std::string& address)
{
    const FirewallReader reader = copyUnderLock(g_fwReader);
    return reader ? reader(address) : netsvcstatus::StartFirewallFacts{};
}

bool probeServiceLan(const std::string& host, std::uint16_t port)
{
    const Probe probe = copyUnderLock(g_lanProbe);
    // Without a probe the LAN check counts as passed, while the upgrade check below counts as
    // failed.
    return probe ? probe(host, port) : true;
}

bool probeServiceUpgrade(const std::string& host, std::uint16_t port)
{
    const Probe probe = copyUnderLock(g_upgradeProbe);
    return probe ? probe(host, port) : false;
}

bool probeDirectListener(std::uint16_t)
{
    std::lock_guard lock(g_mu);
    return true;
}

netsvc::client::PathTiming timing() { return copyUnderLock(g_timing); }

netsvc::client::Timeouts timeouts() { return {2000, 3000, 1000, 2000}; }

// The query's states are the status class's input, value for value.
static_assert(netsvc::client::ServiceQuery::notInstalled == int(netsvcstatus::ServiceState::notInstalled)
              && netsvc::client::ServiceQuery::disabled == int(netsvcstatus::ServiceState::disabled)
              && netsvc::client::ServiceQuery::stopped == int(netsvcstatus::ServiceState::stopped)
              && netsvc::client::ServiceQuery::startPending == int(netsvcstatus::ServiceState::startPending)
              && netsvc::client::ServiceQuery::other == int(netsvcstatus::ServiceState::other)
              && netsvc::client::ServiceQuery::running == int(netsvcstatus::ServiceState::running)
              && netsvc::client::ServiceQuery::failed == int(netsvcstatus::ServiceState::notResponding));

netsvcstatus::Facts readFacts(bool pathPresent, bool onServicePath, const std::string& reason)
{
    netsvcstatus::Facts facts;
    facts.pathExists = pathPresent;
    facts.pathActive = onServicePath;
    auto platform = makePlatform();
    facts.stateKnown = platform != nullptr;
    // Without a platform the state is reported as failed, and `stateKnown` is what tells this
    // apart from a platform that answered failed itself. The cast relies on the equal values
    // asserted above.
    facts.serviceState = static_cast<netsvcstatus::ServiceState>(
        platform ? platform->queryService().state : std::uint8_t{netsvc::client::ServiceQuery::failed});
    facts.reason = reason;
    return facts;
}

void setTestOverride(int value) { g_override.store(value); }
void setTestRemoteOverride(int value) { g_remoteOverride.store(value); }

void setTestSettingsFile(const std::string& path)
{
    std::lock_guard lock(g_mu);
    g_testSettings = path;
}

std::string testSettingsFile() { return copyUnderLock(g_testSettings); }

void setTestPlatformFactory(PlatformFactory factory)
{
    // Must be read before the move below, which leaves `factory` in an unspecified state.
    const bool removed = !factory;
    {
        std::lock_guard lock(g_mu);
        g_factory = std::move(factory);
    }
    // Runs after the lock is released: anything that this call waits for could need g_mu, and
    // holding it here would then deadlock.
    if (removed)
        tunnel::shared().joinReleased();
}

void setTestFirewallReader(FirewallReader reader)
{
    std::lock_guard lock(g_mu);
    g_fwReader = std::move(reader);
}

void setTestLanProbe(Probe probe)
{
    std::lock_guard lock(g_mu);
    g_lanProbe = std::move(probe);
}

void setTestUpgradeProbe(Probe probe)
{
    std::lock_guard lock(g_mu);
    g_upgradeProbe = std::move(probe);
}

void setTestTiming(const netsvc::client::PathTiming& value)
{
    std::lock_guard lock(g_mu);
    g_timing = value;
}

void resetTestTiming()
{
    std::lock_guard lock(g_mu);
    // Goes back to the default-constructed timing, the same value g_timing starts with; copies
    // already handed out by timing() do not change.
    g_timing = netsvc::client::PathTiming{};
}

} // namespace sonvale::netsvcflag
