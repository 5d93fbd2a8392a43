#pragma once
// The connection check's gathering: the slow steps that complete a snapshot
// of the stream's facts (taken on the message thread by the popup or the
// view), in their order and with their time limits, and the run that does
// them on one worker thread of its own. No JUCE and no stream engine: the
// caller copies what it needs from the controller into the Inputs, the plan
// and the service hint; nothing here holds an engine lock.
//
// Time limits (worst case): Wi-Fi streaming: loopback and Wi-Fi self-tests
// 2000 ms each, the firewall query (nft 2000 ms, and where iptables-nft's
// tables hold rules nft lists without arguments iptables-save and
// ip6tables-save 2000 ms each), up to 4 address dials at
// once 2000 ms, the mDNS self-check 2000 ms, and with lookups the DNS-SD
// browse 1200 ms + resolves within 12 x 1500 ms + one address lookup 1500 ms.
// Remote: the share-code lookup 3000 ms (the HTTPS client may use it twice:
// connect and exchange). Remote failure: three TCP connects of 3000 ms.
// Every step gives up early when the check threads' cancel flag is raised
// (a running nft is killed and reaped).
// Thread: any (the run's worker); the run's API from any thread.
#include "plugin/checkconn/CheckRecords.h"
#include "plugin/checkconn/SelfTest.h"
#include "plugin/stream/LocalConnect.h"
#include "platform/Firewall.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sonvale::checkconn::gather {

// The companion-service facts of the stream controller, copied by the caller.
struct ServiceHint {
    bool pathExists = false;
    bool pathActive = false;
    std::uint16_t port = 0;
    int serviceVersion = 0;
    std::string reason;
    std::string sessionId; // the LAN server's session id
};

// The stream's port and the state of its DNS-SD advertisement, copied by the
// caller from the controller. Every gathering of a Wi-Fi stream (the popup's,
// the view's automatic probe, the headless check) takes them as one record.
struct Advertising {
    std::uint16_t port = 0;
    bool advertised = true;          // advertised now (nothing pending or failed)
    bool localNetworkDenied = false; // a Local Network permission refused it
    bool daemonDown = false;         // Linux: DNS-SD said -65563, avahi-daemon is not running
};

// What a check gathers besides the snapshot. none: nothing.
enum class GatherKind { none, remote, wifiStreaming, wifiNotStreaming };

struct GatherPlan {
    GatherKind kind = GatherKind::none;
    Advertising advertising; // its port also for wifiNotStreaming
    ServiceHint hint;
    std::string shareCode;
    std::string relayUrl;
    std::string relaySessionId;
    bool withLookups = false; // DNS-SD browse and share-code lookup
};

struct Gathered {
    Inputs inputs;
    selftest::DiagnosticResult legacy;
    bool hasLegacy = false;
};

// The steps (each also usable alone).
Gathered finishInputs(Inputs inputs, const GatherPlan& plan);
void fillLanAddrs(Inputs& in);
// The QR code's address as the check sees it (empty in loopback-only tests).
std::string wifiAddr();
// fillLanAddrs on a given list (QR address first) and Wi-Fi address.
void fillLanAddrsFrom(Inputs& in, const std::vector<localconnect::LanAddress>& list, const std::string& wifiAddress);
void fillService(Inputs& in, const ServiceHint& hint);
// The self-tests, the firewall and the advertisement's facts of a live Wi-Fi
// stream; the advertisement counts only with checkAdvertised.
selftest::DiagnosticResult fillWifiStreaming(Inputs& in, const Advertising& advertising, bool checkAdvertised);
void fillBonjourLookup(Inputs& in, const GatherPlan& plan);
void fillOtherAddrs(Inputs& in, std::uint16_t port);
void fillSecurityProducts(Inputs& in);

// The firewall's verdicts per family phones dial and on their mDNS queries.
struct FirewallFamilies {
    Incoming ipv4 = Incoming::Undetermined;
    Incoming ipv6 = Incoming::Undetermined;
    Incoming mdns = Incoming::Undetermined; // blocked only over no family
    Incoming mdnsIpv4 = Incoming::Undetermined;
    Incoming mdnsIpv6 = Incoming::Undetermined;
    bool rulesRead = false; // every rule that decides was read (see Inputs::firewallRulesRead)
    bool ipv6InUse = true;  // phones may dial IPv6 (see Inputs::ipv6InUse)
};

// The firewall's facts for the stream's port, read once per check: rules
// bound to an interface are read against the one phones arrive on.
firewall::Facts readFirewall(std::uint16_t port);

// The firewall's verdict on phones reaching `port` (over either family; the
// IPv4 phones' alone where only IPv6 is dropped, which `families` then tells):
// undetermined also when the firewall could not be read, which `unread` then
// tells. Linux has no "block all" switch and never asks the user, so those
// outputs stay false.
Incoming preflightIncoming(std::uint16_t port, bool& firewallOn, bool& blockAll, bool* wouldAsk = nullptr,
                           bool* unread = nullptr, bool* ufwIsTheFix = nullptr,
                           FirewallFamilies* families = nullptr);
// The same verdict from facts already read.
Incoming preflightFrom(const firewall::Facts& facts, bool& firewallOn, bool& blockAll, bool* wouldAsk = nullptr,
                       bool* unread = nullptr, bool* ufwIsTheFix = nullptr, FirewallFamilies* families = nullptr);

// The auto-detection's and the headless check's complete gatherings.
Inputs gatherWifiStreamingInputs(const Advertising& advertising, const ServiceHint& hint,
                                 const std::string& dawName = {});
Inputs gatherRemoteFailureInputs(Inputs inputs);

// The headless check of the processor's watchdog: what the message thread
// read of the processor and its controller.
struct HeadlessFacts {
    bool remote = false;
    Advertising advertising;
    ServiceHint hint;
    std::string dawName;
    Inputs snapshot; // Remote: the inputs as the popup would take them; Wi-Fi: the phone facts
    int listeners = 0;
    int turnedAway = 0;
};

// Gathers on a check thread and builds the report, which it writes to the
// system log ("[Sonvale] headless check: status N: title", or "... cut
// short by the exit" when the process exited meanwhile) and hands to
// `done` (on that thread; may be empty). Nothing is kept. False when no
// thread could start.
bool runHeadless(HeadlessFacts facts, std::function<void(const Inputs&, const Report&)> done = {});

// Tests outside a network namespace of their own: the gathering then sees
// no LAN address (so it dials loopback only) and runs no mDNS self-check.
void setLoopbackOnlyForTest(bool on);
// Tests: where the firewall is read from (its ufw files and nft); null: the system's.
void setFirewallSourcesForTest(const firewall::Sources* sources);

// One check run: one worker thread (registered with the check threads, so
// joined before the process exits) that finishes the snapshot by its plan.
// The result and the callback travel in a shared record: the owner may drop
// the run at any time (the popup closed); a late result then goes nowhere.
class CheckRun {
public:
    using Done = std::function<void(std::shared_ptr<const Gathered>)>;

    // Starts the worker; `done` runs on the worker thread when it finishes
    // (post it to the message thread there) unless the run was cancelled or
    // destroyed first. False when no worker could start (process exiting, no
    // thread to be had).
    bool start(Inputs snapshot, GatherPlan plan, Done done = {});
    // The result once finished, else null.
    std::shared_ptr<const Gathered> result() const;
    bool finished() const;
    // Forgets the callback; the worker ends on its own within its limits.
    void cancel();
    ~CheckRun() { cancel(); }

private:
    struct Shared {
        std::mutex lock;
        Done done;                                // guarded by lock
        std::shared_ptr<const Gathered> result;   // guarded by lock
        bool finished = false;                    // guarded by lock
    };
    std::shared_ptr<Shared> shared;
};

} // namespace sonvale::checkconn::gather
