#pragma once
// The rule walk: a phone's packets taken through a ruleset's chains as
// netfilter takes them. What reaches this computer from the LAN passes the
// interface's ingress hook, prerouting and input; the answers pass output,
// postrouting and the interface's egress hook. Every base chain on those
// hooks that sees the packet runs (filter, and nat and route chains, which
// may drop as well; nat chains see a connection's first packet only); in
// each, rules run in order, a jump returns when its chain ends without a
// verdict, a goto does not, a verdict map picks the verdict of the element
// the packet's key is in, and a chain that ends (or returns) in a base chain
// leaves the packet to the chain's policy. A drop in any of them is final.
// The kernel's jump stack bounds the walk. A match or a verdict the walk
// cannot judge for a phone's packet leaves both ways open, so the answer is
// Unknown rather than a guess.
//
// A phone needs more than its dial or query let in: the answer let out, and
// before either, its family's neighbour discovery (ARP for IPv4, ICMPv6
// neighbour solicitations and advertisements for IPv6) both ways.
//
// Pure: the ruleset comes from a listing (Firewall.h reads nft's JSON and
// iptables-save's text into it). Thread: any.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonvale::firewall {

enum class Port { Unknown, Allowed, Blocked };
// The family a phone dials over, and what it sends.
enum class Family { Ipv4, Ipv6 };
enum class Transport { Tcp, Udp };

// An address prefix; an address is a prefix of full length (32 or 128).
struct Prefix {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    unsigned len = 0;
};

// "192.168.1.0/24", "fe80::1" (`len` when no "/len" is written; above the
// family's length: the full one); nullopt for anything else.
std::optional<Prefix> readPrefix(const std::string& text, unsigned len = 999);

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
        Sport,     // the source port in `ranges`
        OutIface,  // the interface it leaves by is one of `names`
        CtState,   // its connection-tracking state is one of `names` ("new", "established" ...)
        IcmpType,  // its ICMP(v6) type is one of `names` (nft's names, iptables' names or numbers)
        HopLimit,  // its IPv6 hop limit (IPv4 TTL) lies in `ranges`
        ReversePath, // no route back to its source through the interface it came in by
        Address,   // its source (`source`) or destination address lies in one of `prefixes`
    };
    Kind kind = Kind::Unknown;
    bool negate = false;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges; // inclusive
    std::vector<std::string> names; // Iface: names, "eth*" as iifname's wildcard
    // The header the match reads when a phone's packet may lack it ("ip",
    // "ip6", "tcp", "udp", "icmp" ...): a packet without it never matches,
    // "!=" included. Empty: every such packet carries what it reads.
    std::string header;
    bool source = false;           // Address: the source address, else the destination
    std::vector<Prefix> prefixes;  // Address
};

struct NftRule {
    // Other: a verdict the walk cannot follow (queue, an unknown target ...).
    // Snat: an address translated on the way out (snat, masquerade): the
    // chain ends, the packet goes on. Dnat: sent elsewhere (dnat, redirect,
    // tproxy): a phone's packet that meets it may never reach the stream.
    enum class Verdict { None, Accept, Drop, Reject, Jump, Goto, Return, Map, Other, Snat, Dnat };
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
    std::string type = "filter";      // a base chain's: "filter", "nat", "route"
    int priority = 0;
    std::vector<std::string> devices; // ingress and egress hooks: the interfaces they sit on (empty: not known)
};

struct NftRuleset {
    std::vector<NftChain> chains;
    std::vector<NftRule> rules; // listing order
};

// What is asked: one packet between a phone and this computer.
struct Packet {
    enum class Direction { In, Out }; // In: the phone's, to this computer; Out: this computer's answer
    // None: the dial or query itself (or its answer); Solicit, Advert: the
    // family's neighbour discovery (ARP request and reply for IPv4, ICMPv6
    // neighbour solicitation and advertisement for IPv6) that comes first.
    enum class Neighbour { None, Solicit, Advert };
    Family family = Family::Ipv4;
    Transport transport = Transport::Tcp; // TCP: a dial to this computer; UDP: an mDNS query
    std::uint16_t port = 0;                // the stream's port (5353 for mDNS)
    std::string iface; // where it arrives and its answer leaves; empty: not known
    Direction direction = Direction::In;
    Neighbour neighbour = Neighbour::None;
    // The interface's own addresses with their prefix lengths: this
    // computer's addresses, and the networks phones on the link are in.
    // Empty: not known, so address matches are not judged.
    std::vector<Prefix> lan;
};

// The kernel's jump stack: it refuses a ruleset with a chain this many jumps
// (or gotos) below a base chain.
inline constexpr int kMaxJumpDepth = 16;

// The ruleset's verdict on one packet: Blocked when any base chain that sees
// it drops or rejects it, Allowed when all let it through, else Unknown.
Port walkPacket(const NftRuleset& rules, const Packet& packet);

// What a phone meets over `family` for a dial (Tcp) or an mDNS query (Udp)
// to `port`, arriving on `iface`: its packet in, the answer out and the
// family's neighbour discovery both ways, all of which must pass.
Port walkPath(const NftRuleset& rules, Family family, Transport transport, std::uint16_t port,
              const std::string& iface, const std::vector<Prefix>& lan = {});

// Whether any base chain on a hook a phone's packets pass may filter
// anything: a drop policy, or a drop, a reject or a verdict the walk cannot
// follow where its jumps, gotos and maps lead.
bool walkMayFilter(const NftRuleset& rules);

// A base chain on a hook that phones' packets or their answers pass.
bool pathChain(const NftChain& chain);

} // namespace sonvale::firewall
