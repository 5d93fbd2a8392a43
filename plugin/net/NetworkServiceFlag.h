#pragma once
// Whether the companion-service path exists in a plug-in instance, how remote
// traffic may use the service's tunnel, and the pieces only a platform with
// the service can give: the Platform factory, the start-time firewall
// reader, two reachability probes and the path timing.
//
// This build installs none of them: enabled() and platformAvailable() are
// false, remoteMode() is off and makePlatform() gives nothing, so the
// service path stays inert; tests install a scripted platform. The plug-in
// installs only the source of the maker's stored switches.
//
// Every value lives behind one module lock (the overrides are atomics);
// installed callables are copied under it and called outside it. The
// preference keys are read and written in NetworkServiceSettings (JUCE),
// through the shared settings file and its one process-wide lock.
// Thread: any.
#include "plugin/netsvc/NetSvcStatus.h"
#include "plugin/net/ServicePath.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sonvale::netsvcstatus {

// A firewall rule's state as the platform's reader reports it, for the
// companion service's rules and for the host's rule. The reader knows two
// states in which a rule lets phones in.
enum class RuleState : std::uint8_t {
    unknown = 0,
    allows = 1,
    blocks = 2,
    allowsToo = 3,
};

// Firewall facts read at a Wi-Fi start through the platform's reader.
struct StartFirewallFacts {
    RuleState serviceRules = RuleState::unknown;
    RuleState dawRule = RuleState::unknown;
    std::uint8_t blockAll = 0;
    std::string detail;
    std::string product; // a firewall product in charge, empty when none
    std::uint8_t windowsFwOff = 0;
    std::int32_t defaultInboundBlock = -1; // -1: not known
};

// Whether `product` is an element of the comma-separated `list` (exact,
// case-sensitive); false for an empty product.
bool skipFirewallVendor(const std::string& list, const std::string& product);

} // namespace sonvale::netsvcstatus

namespace sonvale::netsvcflag {

enum class RemoteMode : int { off = 0, fallback = 1, always = 2 };
const char* remoteModeName(RemoteMode mode);

using PlatformFactory = std::function<std::unique_ptr<netsvc::client::Platform>()>;
using FirewallReader = std::function<netsvcstatus::StartFirewallFacts(const std::string&)>;
using Probe = std::function<bool(const std::string&, std::uint16_t)>;

// The maker's switches for the companion path, as the version check keeps
// them ("netsvc.remoteoff", "netsvc.skipfw").
struct VersionSwitches {
    bool remoteOff = false;
    std::string skipFirewall; // comma-separated firewall product ids
};
using SwitchSource = std::function<VersionSwitches()>;

// --- switches ---------------------------------------------------------------
bool enabled();
RemoteMode remoteMode();
// The maker's version endpoint said the service must not be used. Both read
// the installed switch source afresh; without one: not off, no skip list.
bool remoteOff();
bool remoteSkipsFirewall(const std::string& product);
bool platformAvailable();
// Where the stored switches are read: the plug-in installs the version
// check's store (the online services live outside this library); tests a
// store of their own. Empty removes it.
void setVersionSwitchSource(SwitchSource source);

// --- parsing ------------------------------------------------------------------
std::string trimLower(const std::string& text);
bool parseSwitch(const std::string& text, bool& value);
bool parseRemoteMode(const std::string& text, RemoteMode& mode);
bool resolve(bool fallback, const char* overrideText, const std::string& value);
RemoteMode resolveRemote(RemoteMode fallback, const char* overrideText, const std::string& valueA,
                         const std::string& valueB);

// --- platform pieces ------------------------------------------------------------
std::unique_ptr<netsvc::client::Platform> makePlatform();
netsvcstatus::StartFirewallFacts readStartFirewall(const std::string& address);
bool probeServiceLan(const std::string& host, std::uint16_t port);
bool probeServiceUpgrade(const std::string& host, std::uint16_t port);
bool probeDirectListener(std::uint16_t port);
netsvc::client::PathTiming timing();
// The client's timeouts every path is made with.
netsvc::client::Timeouts timeouts();
netsvcstatus::Facts readFacts(bool pathPresent, bool onServicePath, const std::string& reason);

// --- installers (tests only) ------------------------------------------------------
void setTestOverride(int value);
void setTestRemoteOverride(int value);
void setTestSettingsFile(const std::string& path);
std::string testSettingsFile();
// An empty factory also waits for the shared tunnel's reaper to finish.
void setTestPlatformFactory(PlatformFactory factory);
void setTestFirewallReader(FirewallReader reader);
void setTestLanProbe(Probe probe);
void setTestUpgradeProbe(Probe probe);
void setTestTiming(const netsvc::client::PathTiming& timing);
void resetTestTiming();

} // namespace sonvale::netsvcflag
