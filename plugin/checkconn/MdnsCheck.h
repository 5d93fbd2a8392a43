#pragma once
// The mDNS self-check (does this machine's own ".local" name resolve to a
// routable IPv4 address?) and the DNS-SD browse that finds this stream's own
// instance, both through the DNS-SD facade on avahi, each bounded by its
// time limit. Also the copied report's one-line summaries.
// Thread: the check's worker (or any); the last self-check record and the
// event flag are the only shared state.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/DiscoveryState.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sonvale::statusfile {

struct MdnsAddrs {
    bool ran = false;
    int ipv4 = 0;
    int ipv4LinkLocal = 0;
    int ipv6Global = 0;
    int ipv6LinkLocal = 0;
};

MdnsAddrs classifyMdnsAddrs(const std::vector<std::string>& addresses);
std::string mdnsAddrsLogLine(const MdnsAddrs& a);

} // namespace sonvale::statusfile

namespace sonvale::mdnsselfcheck {

// "studio.local" for "studio", "studio.local", "studio.local." and "studio.lan.example".
std::string localHostFor(std::string host);
// This machine's ".local" name: avahi's (which follows avahi's renames), else
// the host name made into one; empty when neither can be read.
std::string ownLocalHost();
// Addresses of `host` (IPv4 and IPv6, as text) for the whole time limit.
std::vector<std::string> resolveWithDnsSd(const std::string& host, int timeoutMs);
// The self-check: not run when the own name is empty.
statusfile::MdnsAddrs runOnThisMac(int timeoutMs);

// After a self-check of the Wi-Fi checks: logs it, keeps it as the last one
// (when it ran), records the no-IPv4 event once per process, and returns
// whether the last self-check that ran found only link-local or IPv6 addresses.
bool recordSelfCheck(const statusfile::MdnsAddrs& a);
statusfile::MdnsAddrs lastSelfCheck();
// Receives the "wifi_advert_no_ipv4" event's properties (ipv4_link_local,
// ipv6_global, ipv6_link_local); the plug-in sends it as a usage event.
using NoIpv4Sink = std::function<void(int ipv4LinkLocal, int ipv6Global, int ipv6LinkLocal)>;
void setNoIpv4Sink(NoIpv4Sink sink);

// Whether this process can reach the system message bus, through which avahi
// answers: a sandboxed DAW may not, while avahi-daemon runs. Never blocks.
bool systemBusReachable();
// The same for a given bus address ("unix:path=/x" or "unix:abstract=x"; empty: the default socket).
bool systemBusReachableAt(const std::string& address);

} // namespace sonvale::mdnsselfcheck

namespace sonvale::mdnslookup {

struct Instance {
    std::string name;
    std::string type;
    std::string domain;
    std::int32_t interfaceIndex = -1;
    std::int32_t protocol = -1;
};

struct Resolved {
    bool ok = false;
    std::string hostTarget;
    std::uint16_t port = 0;
    std::string sessionId;
};

struct Expect {
    std::string sessionId;
    std::uint16_t port = 0;
    std::string hostName; // this machine's ".local" name: matches an instance without a session id
};

struct Backend {
    std::function<bool(std::vector<Instance>&, int timeoutMs)> browse;
    std::function<Resolved(const Instance&, int timeoutMs)> resolve;
    std::function<std::vector<std::string>(const std::string& host, int timeoutMs)> addresses;
};

struct Result {
    bool ran = false;
    bool found = false;
    bool portMatches = false;
    statusfile::MdnsAddrs addrs;
};

// The resolves of one lookup share a budget of this many resolve limits.
inline constexpr std::size_t kMaxResolves = 12;

// Browses, then resolves the instances in turn until this stream's own is
// found or the budget ends. An instance is this stream's when its session id
// is the expected one; one without a session id (or when none is expected)
// only when it lies on this machine's host name and the stream's port, so
// another computer's stream on the same port never counts.
Result lookup(const Backend& backend, const Expect& expect, int browseMs, int resolveMs);

// The avahi backend ("_sonvale._tcp" in "local").
Backend avahiBackend();
// The installed replacement when there is one, else avahiBackend().
Backend platformBackend();
void setBackendForTest(Backend backend); // empty functions: back to avahi

checkconn::SelfLookup outcome(const Result& r);
// The log line's word: "ok", "not_listed", "wrong_port", "no_address", "link_local_only" or "not_run".
const char* outcomeName(checkconn::SelfLookup outcome);

} // namespace sonvale::mdnslookup

namespace sonvale::discovery {

// The copied report's "bonjour" fact.
std::string diagnosticsLine(State state, int code, bool viaHelper);

} // namespace sonvale::discovery
