#pragma once
// The plain records of one connection check: the facts the gatherers fill
// (Inputs), the two results the rules make from them (Report, Blocker), the
// host facts only the copied report prints, and a relay's host and port.
// Value types with no behaviour; every member has its default here. Texts in
// results are already translated with their placeholders filled (the copied
// report is the one English-only text). Strings are UTF-8.
// Thread: any (no shared state).
#include <cstdint>
#include <string>
#include <vector>

namespace sonvale::checkconn {

// A fact a test answers yes or no, or not at all.
enum class Tri : std::int32_t {
    NoResult = 0, // not tested, or no answer
    Yes = 1,
    No = 2,
};

// The platform.
enum class Os : std::int32_t { MacOs = 0, Windows = 1, Other = 2 /* this Linux build */ };

// Will phones' incoming connections get through.
enum class Incoming : std::int32_t { Undetermined = 0, Allowed = 1, Blocked = 2 };

// What the Windows Firewall does to the host.
enum class FirewallCause : std::int32_t {
    NoneFound = 0,
    BlockRule = 1,
    ProfileNotCovered = 2, // an Allow rule that misses this network's profile
    DefaultBlocks = 3,     // no rule, and the default is Block
    OtherPortsOnly = 4,    // an Allow rule for other ports only
    GroupPolicy = 5,       // group policy overrides the local rules (not judged)
};

// A blocker's kind: what keeps phones or the relay from working (see
// BlockerRules.h for when each applies).
enum class BlockerKind : std::int32_t {
    None = 0,                      // nothing blocks
    OutboundRuleBlocksRemote = 1,  // a Windows outbound rule
    InboundRuleBlocksPhones = 2,   // a Windows inbound rule
    PublicNetwork = 3,             // Windows sees the network as Public
    MacBlocksAllIncoming = 4,
    MacFirewallBlocksHost = 5,
    LocalNetworkOff = 6,           // macOS Local Network permission
    FirewallApp = 7,               // an antivirus or firewall app
    RelayNotAnswering = 8,         // the internet works, the relay does not answer
    NoInternet = 9,
    NoRuleOnPrivateNetwork = 10,   // Windows Firewall, a Private network
    WindowsBlocksAllIncoming = 11,
    NoServiceRule = 12,            // Windows Firewall has no rule for the companion service
    PhoneFailedToConnect = 13,
    ReadyGuidance = 14,            // never from blocker()
};

// What a blocker's button does.
enum class BlockerAction : std::int32_t {
    None = 0,
    OpenWindowsFirewall = 1,      // the Windows Firewall console
    OpenNetworkSettings = 2,
    OpenFirewallSettings = 3,
    OpenLocalNetworkSettings = 4, // the Local Network privacy settings
    AllowOnPrivateNetworks = 5,   // add the Windows rule that allows the host on private networks
    OpenWindowsSecurity = 6,
    OpenHelpLink = 7,             // the blocker's helpLink
};

// The stream's state when the check ran.
enum class StreamState : std::int32_t { Stopped = 0, Connecting = 1, Streaming = 2, Reconnecting = 3, Error = 4 };

// What the DNS-SD self-lookup found of this stream.
enum class SelfLookup : std::int32_t {
    NotRun = 0,
    Ok = 1,
    NotListed = 2,
    WrongPort = 3,
    NoAddress = 4,     // listed, but its host has no address
    LinkLocalOnly = 5, // listed, with a link-local address only
};

// Which stream the check looks at.
enum class CheckMode : std::int32_t { WiFi = 0, Remote = 1 };

// The build's platform: Os::Other on Linux.
Os currentOs();

// What the relay says the share code resolves to.
enum class ShareCodeLookup : std::int32_t {
    NotChecked = 0,
    ThisSession = 1,
    NotFoundOrAnother = 2, // not found, or another session's
};

// The Remote-mode facts.
struct RelayFacts {
    bool socketOpen = false;          // the relay WebSocket exists and is open
    std::string relayUrl;             // the relay endpoint in use
    std::string shareCode;            // the active six-digit code, empty when none
    std::string lastError;            // text of the last relay error
    std::int64_t lastErrorAtMs = 0;   // wall clock of that error, ms since 1970; <= 0: no time
    bool outboundBlocked = false;     // Windows: an outbound Block rule for the host
    std::string outboundRuleName;     // Windows: that rule's name
    Tri relayTcp = Tri::NoResult;     // plain TCP connect to the relay host and port
    Tri publicTcp = Tri::NoResult;    // TCP connect to public hosts on 443 (tested when relayTcp is No)
    std::int64_t framesSent = 0;
    std::int64_t framesSkipped = 0;   // skipped because the uplink was backed up
    std::int64_t bytesSent = 0;
    std::int64_t uplinkQueueBytes = 0;
    std::int64_t lastFrameAgoMs = -1; // negative: never
    std::int64_t handshakeMs = -1;    // negative: not measured
    std::int32_t relayDrops = 0;      // drops since Start
    bool viaTunnel = false;           // through the companion service's tunnel
    Tri codeConfirmed = Tri::NoResult; // the relay confirmed the code's registration
    ShareCodeLookup lookup = ShareCodeLookup::NotChecked;
    std::int64_t msSinceRelaySession = -1; // negative: no relay session
};

struct Inputs {
    // One further LAN address of this computer.
    struct OtherAddr {
        std::string address;
        std::string adapter;          // label or interface name
        std::string profile;          // Windows: the adapter's network profile
        bool firewallBlocks = false;  // Windows: the firewall blocks that profile
        Tri answers = Tri::NoResult;  // the stream's port answered on that address
    };

    CheckMode mode = CheckMode::WiFi;
    StreamState state = StreamState::Stopped;
    RelayFacts relay;
    Tri portAnswersLocally = Tri::NoResult; // the LAN server answered on loopback
    Tri portListening = Tri::NoResult; // Linux: a socket listens on the stream's port here (read when that failed)
    Tri advertised = Tri::NoResult;   // the DNS-SD advertisement is up
    bool advertNoIpv4 = false;        // the host name answers DNS-SD without IPv4
    bool mdnsDaemonDown = false;      // Linux: DNS-SD said -65563, avahi-daemon is not running
    bool mdnsBusUnreachable = false;  // Linux: with it, the system bus is out of reach (avahi may run)
    Tri selfConnectWifi = Tri::NoResult; // the LAN server answered on the Wi-Fi address
    std::int32_t listeners = 0;
    std::int32_t turnedAway = 0;      // listeners turned away since Start
    bool streaming = false;
    std::string wifiAddress;          // the QR code's address; empty: no usable LAN address
    std::int32_t port = 0;            // <= 0: none
    // Also when the firewall could not be read (not "off"). Linux: for the
    // phones the connect link and QR code send (IPv4) when only IPv6 is dropped.
    Incoming incoming = Incoming::Undetermined;
    Incoming incomingIpv4 = Incoming::Undetermined; // Linux: the firewall's verdict for phones dialling IPv4
    Incoming incomingIpv6 = Incoming::Undetermined; // ... and IPv6 (the stream listens on and advertises both)
    bool ipv6InUse = true;            // Linux: the LAN interface has an IPv6 address (or is not known), so phones may dial it
    // Linux: the firewall's verdict on phones' mDNS queries (UDP 5353): Blocked
    // only when they get in over no family; then each family's.
    Incoming mdnsIncoming = Incoming::Undetermined;
    Incoming mdnsIpv4 = Incoming::Undetermined;
    Incoming mdnsIpv6 = Incoming::Undetermined;
    bool blockAllIncoming = false;
    bool firewallOn = false;
    bool firewallUnread = false;      // Linux: the firewall could not be read, so firewallOn says nothing
    // Linux: every rule that decides was read, so an undetermined verdict
    // comes from a rule the check cannot judge, not from one it could not read.
    bool firewallRulesRead = false;
    bool ufwIsTheFix = false;         // Linux: ufw is on and drops the port, or may: its command is the fix
    FirewallCause windowsCause = FirewallCause::NoneFound; // Windows
    std::string networkProfile;       // Windows: profile of the QR address's network
    std::string blockRuleName;        // Windows: the Block rule for the host
    std::string serviceRuleName;      // Windows: a rule that blocks the companion service
    bool appBlocked = false;          // macOS Firewall blocks the host specifically
    bool localNetworkDenied = false;  // macOS Local Network permission off for the host
    std::string securityProduct;      // a security product that may filter connections
    std::int32_t macosMajor = 0;      // 13: 13 or later, 12: 12 or earlier, 0 not set
    std::string dawName;              // the host's display name
    Os os = Os::Other;
    std::uint8_t serviceState = 0;    // companion-service class 0 to 8
    bool serviceInUse = false;        // the companion service carries incoming connections
    std::int32_t serviceLoopbackPort = 0; // <= 0: none
    std::int32_t serviceVersion = 0;  // 0 not reported
    std::string serviceLastFailure;
    std::string serviceExe;           // Windows: the service's executable path
    Tri serviceFirewallRules = Tri::NoResult; // Windows: the service's own rules are in place
    std::int32_t phonesOverWifi = 0;  // listeners over Wi-Fi, not through the relay
    std::int32_t phoneReports = 0;    // phones that failed to reach this computer, since Start
    std::string phoneReportReason;    // reason of the newest report
    std::int64_t phoneReportAgeMs = -1; // negative: none
    bool securityProductFound = false; // a non-system antivirus or firewall is active
    std::string runningProduct;       // Windows: an antivirus known to be running
    std::string hostAppPath;          // full path of the host application
    std::string productHelpKey;       // product key of securityProduct's help page
    bool firewallWouldAsk = false;    // macOS Firewall has no entry for the host yet
    std::string lanSessionId;         // the session id the self-tests expect
    SelfLookup bonjourSelfLookup = SelfLookup::NotRun;
    std::vector<std::string> lanAddresses; // QR address first, "address (adapter)"
    bool twoNetworks = false;
    std::string qrAdapter;            // the QR address's adapter label or interface name
    bool qrAdapterIsWifi = true;      // that label is empty or "Wi-Fi"
    std::vector<OtherAddr> otherAddrs; // at most 3
};

// How one checked item reads.
// Warning: some phones fail where others get through (one family dropped).
enum class RowState : std::int32_t { Ok = 0, Bad = 1, Neutral = 2, Warning = 3 };

// One checked item.
struct Row {
    std::string label;
    std::string value;
    RowState state = RowState::Neutral;
};

// The report's verdict.
enum class ReportStatus : std::int32_t {
    NotStreamingYet = 0,
    Working = 1,
    FirewallBlocksHost = 2,
    AllIncomingBlocked = 3,
    ConnectionProblem = 4,
    ReadyOnThisComputer = 5,
    PhoneFailedToConnect = 6,
};

struct Report {
    ReportStatus status = ReportStatus::NotStreamingYet;
    std::string title;
    std::string detail;
    std::vector<std::string> notes;
    std::vector<Row> rows;              // in the order the rules add them
    bool offerFirewallSettings = false; // "Open firewall settings" when no blocker shows
    bool offerDawConnection = false;    // "Connect through {DAW}"
    std::string dawName;                // empty in Remote mode
};

// Which path a blocker is about.
enum class BlockerScope : std::int32_t {
    WifiPath = 0,
    Remote = 1,
    Guidance = 2, // general guidance
};

// The one most important problem, or the ready guidance.
struct Blocker {
    BlockerKind kind = BlockerKind::None;
    BlockerScope scope = BlockerScope::WifiPath;
    std::string title;
    std::string cause;
    std::string detail;
    std::vector<std::string> steps;
    std::string note;
    std::string ruleName;     // a rule name the user may copy
    std::string programPath;  // a program path the user may copy
    std::string helpLink;     // the page of BlockerAction::OpenHelpLink
    std::string buttonLabel;
    BlockerAction action = BlockerAction::None;
};

// What only the copied report prints; filled by the popup.
struct HostFacts {
    std::string version;   // the plug-in version
    std::string plugin;    // product name and plug-in format
    std::string host;
    std::string os;
    std::string codec;
    std::string streamName;
    std::string localIps;  // joined with ", "
    std::string portText;
    std::string bonjour;   // the advertiser's diagnostic line
    std::string time;      // ISO 8601
    std::string events;    // recent relay events, one per line
    std::string extra;     // further lines of the popup
};

// A relay address's host and port; an empty host always has port 0.
struct HostPort {
    std::string host;
    std::int32_t port = 0;
};

} // namespace sonvale::checkconn
