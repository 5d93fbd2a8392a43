#pragma once
// The rule walk: a phone's new packet taken through a ruleset's input chains
// as netfilter takes it. Every input base chain of the packet's family sees
// it; in each, rules run in order, a jump returns when its chain ends without
// a verdict, a goto does not, a verdict map picks the verdict of the element
// the packet's key is in, and a chain that ends (or returns) in a base chain
// leaves the packet to the chain's policy. The kernel's jump stack bounds the
// walk. A match or a verdict the walk cannot judge for a phone's packet
// leaves both ways open, so the answer is Unknown rather than a guess.
//
// Pure: the ruleset comes from a listing (Firewall.h reads nft's JSON and
// iptables-save's text into it). Thread: any.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::firewall {

enum class Port { Unknown, Allowed, Blocked };
// The family a phone dials over, and what it sends.
enum class Family { Ipv4, Ipv6 };
enum class Transport { Tcp, Udp };

// One match of a rule, as it meets a phone's new packet from the LAN (a TCP
// connection to this computer's address or an mDNS query to the mDNS group,
// over either family).
struct NftMatch {
    enum class Kind {
        Holds,     // always true for such a packet (ct state new, ip6 saddr != ::1 ...)
        Fails,     // never true for it (established only, iif lo, saddr ::1 ...)
        Unknown,   // depends on what we do not follow (addresses, marks ...)
        Dport,     // true when the port lies in `ranges` (or outside, when negated)
        Iface,     // true when the arrival interface is one of `names` (or none, when negated)
        L4proto,   // true when the packet's protocol is one of `names` ("tcp", "udp" ...)
        Family,    // true when the packet's family is one of `names` ("ipv4", "ipv6")
        DestType,  // true when the destination's type is one of `names` ("local", "multicast" ...)
        MdnsGroup, // true when the packet goes to the mDNS group (224.0.0.251, ff02::fb)
    };
    Kind kind = Kind::Unknown;
    bool negate = false;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges; // inclusive
    std::vector<std::string> names; // Iface: names, "eth*" as iifname's wildcard
    // The header the match reads when a phone's packet may lack it ("ip",
    // "ip6", "tcp", "udp", "icmp" ...): a packet without it never matches,
    // "!=" included. Empty: every such packet carries what it reads.
    std::string header;
};

struct NftRule {
    // Other: a verdict the walk cannot follow (queue, an unknown target ...).
    enum class Verdict { None, Accept, Drop, Reject, Jump, Goto, Return, Map, Other };
    // One element of a verdict map: its key as a match on the map's key.
    struct MapEntry {
        NftMatch key;
        Verdict verdict = Verdict::None;
        std::string target; // Jump, Goto
    };
    std::string family;
    std::string table;
    std::string chain;
    std::vector<NftMatch> matches;
    Verdict verdict = Verdict::None;
    std::string target;          // Jump, Goto: a chain of the rule's table
    std::vector<MapEntry> map;   // Map: its elements
    bool compat = false;         // holds iptables' own match or target, listed without its arguments
};

struct NftChain {
    std::string family;
    std::string table;
    std::string name;
    std::string hook;   // empty for a regular chain
    std::string policy; // "accept" or "drop" for a base chain
};

struct NftRuleset {
    std::vector<NftChain> chains;
    std::vector<NftRule> rules; // listing order
};

// What is asked: a phone's new packet.
struct Packet {
    Family family = Family::Ipv4;
    Transport transport = Transport::Tcp; // TCP: a dial to this computer; UDP: an mDNS query
    std::uint16_t port = 0;
    std::string iface; // where it arrives; empty: not known
};

// The kernel's jump stack: it refuses a ruleset with a chain this many jumps
// (or gotos) below a base chain.
inline constexpr int kMaxJumpDepth = 16;

// The ruleset's verdict on the packet: Blocked when any input base chain that
// sees its family drops or rejects it, Allowed when all let it through, else
// Unknown.
Port walkInput(const NftRuleset& rules, const Packet& packet);

// Whether any input base chain may filter anything: a drop policy, or a
// drop, a reject or a verdict the walk cannot follow where its jumps, gotos
// and maps lead.
bool walkMayFilter(const NftRuleset& rules);

// An input base chain that sees packets of `family`.
bool inputChain(const NftChain& chain, Family family);

} // namespace sonvale::firewall
