#pragma once
// The firewall layer: what the connection check asks of the system firewall,
// read from ufw's configuration files and, when this process may, from
// `nft -j list ruleset` (and from iptables-save / ip6tables-save for the
// tables iptables-nft writes: nft lists iptables' own matches, such as
// ufw's conntrack and addrtype, without their arguments; iptables-save
// prints those rules whole, as the kernel holds them). "Could not read" is
// always kept apart from "off": a file we may not read, or one we cannot
// make sense of, says nothing.
//
// Only what phones need is judged: would a new TCP connection from the LAN,
// arriving on the interface of the stream's address, to one port be let in
// and answered, asked for each family phones dial (the stream listens on and
// advertises IPv4 and IPv6 addresses); and would a phone's mDNS query (UDP
// 5353) be let in and answered; each with the family's neighbour discovery
// that comes first. Legacy iptables (x_tables), which the kernel applies
// beside nftables and nft does not list, is read with iptables-legacy-save.
// The rules are followed as the kernel follows them (FirewallWalk.h);
// rules that depend on things we do not follow (marks, addresses other than
// loopback and the mDNS group, interfaces when the interface is not known)
// make the answer Unknown rather than a guess.
//
// The parsers are pure (canned input in tests and fuzzers); query() reads the
// system. Thread: any.
#include "platform/FirewallWalk.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonvale::firewall {

enum class State { Unread, Off, On };

// mDNS: where phones' discovery queries arrive.
inline constexpr std::uint16_t kMdnsPort = 5353;

// ---- ufw ----

// /etc/ufw/ufw.conf: ENABLED=yes|no (quotes allowed); anything else Unread.
State parseUfwConf(std::string_view text);

// /etc/default/ufw: DEFAULT_INPUT_POLICY ACCEPT -> Allowed, DROP or REJECT
// -> Blocked, missing or other -> Unknown.
Port parseUfwDefaultInput(std::string_view text);

// /etc/default/ufw: IPV6=yes -> On, no -> Off (ufw then lets in IPv6 on
// loopback only), missing or other -> Unread.
State parseUfwIpv6(std::string_view text);

struct UfwRule {
    enum class Action { Allow, Deny, Reject, Limit };
    Action action = Action::Allow;
    std::string proto;        // "tcp", "udp", "any"
    std::string ports;        // "8080", "8000:8100", "80,443", "any"
    bool anySource = true;    // 0.0.0.0/0 or ::/0 (with any source port)
    bool anyDestination = true;
    bool incoming = true;
    std::string iface;        // "in_eth0": only what arrives on eth0; empty: any
};

// /etc/ufw/user.rules: the "### tuple ###" lines, in order. nullopt when
// the text is not a rules file (no "*filter" table or no "### RULES ###"
// section); tuple lines that cannot be read are skipped.
std::optional<std::vector<UfwRule>> parseUfwUserRules(std::string_view text);

// Does a ufw port list ("80", "8000:8100", "80,443,9000:9010", "any") hold `port`?
bool ufwPortsHold(std::string_view ports, std::uint16_t port);

struct UfwFacts {
    State enabled = State::Unread;   // Off also when ufw is not installed
    Port defaultInput = Port::Unknown;
    std::optional<std::vector<UfwRule>> rules; // user.rules (IPv4); nullopt: not read
    std::optional<std::vector<UfwRule>> rules6; // user6.rules (IPv6); nullopt: not read
    State ipv6 = State::Unread;      // IPV6=yes (On) or no (Off)
};

// ufw's verdict on a new TCP connection over `family` to `port` from the LAN,
// arriving on `iface` (empty: not known, so a rule bound to an interface
// leaves it open).
Port ufwVerdict(const UfwFacts& facts, std::uint16_t port, const std::string& iface = {},
                Family family = Family::Ipv4);

// ---- nftables ----

// The JSON of `nft -j list ruleset`; nullopt when it is not that (nft always
// lists its "metainfo" item first: a listing without one is not nft's).
std::optional<NftRuleset> parseNftJson(std::string_view json);

// The devices of the ingress and egress chains, from the text of
// `nft list chains` (nft's JSON does not list them).
void addChainDevices(NftRuleset& rules, std::string_view nftListChains);

// Does any hook a phone's packets or their answers pass filter anything (a
// drop policy, or a drop, a reject or a verdict not followed where its
// chains lead)?
bool nftFilters(const NftRuleset& rules);

// The ruleset's verdict on what a phone sends over `family` and `transport`
// to `port` from the LAN arriving on `iface` (empty: not known), with the
// answer and the family's neighbour discovery (walkPath): Blocked when any
// base chain on their way drops or rejects one of them, Allowed when all let
// them through, else Unknown.
// `lan`: the interface's own addresses (Packet::lan), for address matches.
Port nftVerdict(const NftRuleset& rules, std::uint16_t port, const std::string& iface = {},
                Family family = Family::Ipv4, Transport transport = Transport::Tcp,
                const std::vector<Prefix>& lan = {});

// ---- iptables-nft ----

// The text of iptables-save (family "ip") or ip6tables-save ("ip6"): its
// tables' chains (built-in ones with their hook and policy) and rules, in
// order; nullopt when it is not that text. A match or a target not read
// leaves the rule Unknown or its verdict Other, as in a listing.
std::optional<NftRuleset> parseIptablesSave(std::string_view text, const std::string& family);

// What an iptables target that is not a chain does to the walk.
NftRule::Verdict iptablesTarget(const std::string& target);

// The tables iptables-legacy loaded (x_tables, which nft does not list),
// read from iptables-legacy-save's text, added to `into` beside its own
// tables under names of their own ("legacy filter" ...).
void addLegacyTables(NftRuleset& into, const NftRuleset& legacy);

// Legacy tables of `family` that are loaded but could not be read: every
// packet of the family meets a chain the walk cannot judge.
void addUnreadLegacyTables(NftRuleset& into, const std::string& family);

// The tables of an nft listing that hold a rule nft could not list whole.
std::vector<std::pair<std::string, std::string>> compatTables(const NftRuleset& rules); // family, table

// The rules of each table of `saved` that `listed` holds in place of those
// nft listed (the chains, with their hooks and policies, stay nft's).
void takeSavedRules(NftRuleset& listed, const NftRuleset& saved);

// ---- the system ----

struct Sources {
    std::string ufwConf = "/etc/ufw/ufw.conf";
    std::string ufwDefaults = "/etc/default/ufw";
    std::string ufwRules = "/etc/ufw/user.rules";   // IPv4
    std::string ufwRules6 = "/etc/ufw/user6.rules"; // IPv6
    std::vector<std::string> nftPaths = {"/usr/sbin/nft", "/sbin/nft"};
    // Run only where the listing holds rules iptables-nft wrote and nft could
    // not list whole; the nft variant, never the alternatives link that may
    // lead to the legacy tool (its text is taken only when it says nf_tables).
    std::vector<std::string> iptablesSavePaths = {"/usr/sbin/iptables-nft-save", "/sbin/iptables-nft-save",
                                                  "/usr/sbin/iptables-save", "/sbin/iptables-save"};
    std::vector<std::string> ip6tablesSavePaths = {"/usr/sbin/ip6tables-nft-save", "/sbin/ip6tables-nft-save",
                                                   "/usr/sbin/ip6tables-save", "/sbin/ip6tables-save"};
    // Legacy x_tables, applied by the kernel beside nftables: run only where
    // the kernel lists a table of the family. Without that list (no x_tables
    // module for the family) no legacy rule can be loaded.
    std::vector<std::string> iptablesLegacySavePaths = {"/usr/sbin/iptables-legacy-save", "/sbin/iptables-legacy-save"};
    std::vector<std::string> ip6tablesLegacySavePaths = {"/usr/sbin/ip6tables-legacy-save",
                                                         "/sbin/ip6tables-legacy-save"};
    std::string legacyTableNames = "/proc/net/ip_tables_names";
    std::string legacyTableNames6 = "/proc/net/ip6_tables_names";
    // Legacy arptables can drop the ARP an IPv4 phone needs first; they are
    // not read, so tables listed there leave IPv4 untold.
    std::string legacyArpTableNames = "/proc/net/arp_tables_names";
    // Where a LAN interface that is a bridge shows it (`<iface>/bridge`).
    std::string sysClassNet = "/sys/class/net";
    int nftTimeoutMs = 2000; // each listing's; one that runs out is not read
    // nft needs CAP_NET_ADMIN; without it, it is not run at all.
    bool (*mayReadNft)() = nullptr; // null: this process's effective capabilities
    // Where phones arrive (the stream's address); empty: not known. Phones
    // dial IPv6 only where it has an IPv6 address (avahi advertises it).
    std::string lanInterface;
    const std::atomic<bool>* cancel = nullptr; // raised: a running nft is killed, the answer unread
};

struct Facts {
    State ufw = State::Unread;
    State nft = State::Unread;   // Off: read, and nothing filters
    // Every rule that decides was read (ufw's, where the kernel's listing does
    // not hold them, and the kernel's): an Unknown verdict then comes from a
    // rule the check cannot judge, not from one it could not read.
    bool rulesRead = false;
    State firewall = State::Unread; // On when either is On, Off when both are Off
    Port port = Port::Unknown;    // for the port asked (0: not asked), over both families
    Port ipv4 = Port::Unknown;    // the same for phones dialling the IPv4 address
    Port ipv6 = Port::Unknown;    // ... and an IPv6 one (Unknown too where none is: see ipv6Reached)
    bool ipv6Reached = true;      // the LAN interface has an IPv6 address (or is not known)
    Port ufwPort = Port::Unknown; // ufw's own rules' part of `port` (Allowed when ufw is off)
    // Phones' mDNS queries (UDP 5353): Blocked only when they get in over no
    // family phones use, Allowed when they get in over every one, else
    // Unknown (then see the two below: one family may be dropped).
    Port mdns = Port::Unknown;
    Port mdnsIpv4 = Port::Unknown;
    Port mdnsIpv6 = Port::Unknown; // Unknown too where no phone uses IPv6 (see ipv6Reached)
};

// Two verdicts a phone must pass both of (two families, two tables): Blocked
// when either blocks, Allowed when both allow, else Unknown.
Port throughBoth(Port a, Port b);

// The verdict for the phones the report leads with: those dialling the IPv4
// address of the connect link and QR code, unless the drop hits them too.
// Where only IPv6 is dropped it is IPv4's; otherwise both families' (port).
Port leadVerdict(const Facts& facts);

// The one family whose mDNS queries are dropped while the other's are not
// (that one Allowed or Unknown), else nullopt.
std::optional<Family> mdnsDroppedFor(const Facts& facts);

// Whether ufw's command is the fix for phones on that port: ufw is on and
// its rules drop the port, or may (they could not be read).
bool ufwIsTheFix(const Facts& facts);

// Reads ufw's files and the nft ruleset; port 0 asks about no port.
Facts query(std::uint16_t port, const Sources& sources = Sources());

// Whether this process holds CAP_NET_ADMIN (from /proc/self/status).
bool hasNetAdmin();

// ---- content filters ----

struct ContentFilter {
    std::string name;
    std::string bundleId;
    bool enabled = false;
};

// Linux has no system content-filter registry: always empty.
std::vector<ContentFilter> activeContentFilters();

// ---- settings tools ----

// What a blocker's button may open.
enum class SettingsPage { Firewall, LocalNetwork, SecurityProducts };

// The fixed table of Linux tools for a page, in order of preference.
const std::vector<std::string>& settingsToolsFor(SettingsPage page);

// The first tool of the table that is installed (an executable file), else empty.
std::string installedSettingsTool(SettingsPage page);

// The command a user runs to let phones in on `port` when no settings tool is
// installed: "sudo ufw allow <port>/tcp" when ufw is installed, else empty.
std::string ufwAllowCommand(std::uint16_t port);

// Tests: look for the tools and ufw under this folder; empty: the real system.
void setToolRootForTest(std::string root);

} // namespace sonvale::firewall
