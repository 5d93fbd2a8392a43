// iptables-save's text as a ruleset the walk reads: iptables-nft keeps its
// tables in nftables, but writes some matches (conntrack, addrtype, rt ...)
// as compat expressions that `nft -j` lists without their arguments.
#include "platform/Firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <tuple>

namespace sonvale::firewall {
namespace {

// Turns the text of iptables-save into the chains and rules of an NftRuleset, and merges such
// rulesets into one that nft listed. parseIptablesSave goes through the text line by line, holds a
// table's rule lines back until COMMIT and then hands them to readRule, which makes matches of the
// options and a verdict of the target. An option or target the code cannot read becomes a match or
// verdict the walk counts as uncertain, while a broken table structure fails the whole parse. The
// functions at the end add legacy tables under names of their own, or swap nft's rules for the
// saved ones.
std::string lower(std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The words of a rule line; a double-quoted word (a comment, a log prefix)
// is one word, its backslash escapes undone. nullopt: an open quote.
std::optional<std::vector<std::string>> words(std::string_view line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        // A quote opens a quoted word only at the word's start; inside an unquoted word it is an
        // ordinary character. An empty pair of quotes still yields an empty word, so the option
        // before it keeps its argument.
        if (line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // Stepping over the backslash keeps an escaped quote from ending the word.
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                word += line[i];
            }
            if (i >= line.size())
                return std::nullopt;
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                word += line[i++];
        }
        out.push_back(std::move(word));
    }
    return out;
}

std::optional<std::uint16_t> portNumber(std::string_view s)
{
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first non-digit without an error, so the end pointer must be checked
    // too: "80x" parses as 80 but leaves p before the x. Prefix lengths and hop limits are read
    // here as well, and their tighter ranges are checked afterwards.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// "80", "8000:8100", ":1023", "1024:", and for multiport "80,443,9000:9010".
bool readPorts(std::string_view text, NftMatch& m)
{
    std::size_t pos = 0;
    // The <= gives empty text, or the place after a trailing comma, one more turn with an empty
    // item, which is no port: "80," is refused. Without a further comma, pos becomes size + 1 and
    // the loop ends.
    while (pos <= text.size()) {
        auto end = text.find(',', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const auto item = text.substr(pos, end - pos);
        pos = end + 1;
        const auto colon = item.find(':');
        // An open end takes the limit of the port range: ":1023" is 0-1023 and "1024:" is
        // 1024-65535. "80" has no colon, so hi copies lo and the range is 80-80.
        const auto lo = colon == 0 ? std::optional<std::uint16_t>(0) : portNumber(item.substr(0, colon));
        const auto hi = colon == std::string_view::npos ? lo
                        : colon + 1 == item.size()     ? std::optional<std::uint16_t>(65535)
                                                       : portNumber(item.substr(colon + 1));
        if (!lo || !hi)
            return false;
        // When a later item fails, the ranges before it are already in m, so a caller must discard
        // m on false.
        m.ranges.emplace_back(*lo, *hi);
    }
    m.kind = NftMatch::Kind::Dport;
    return true;
}

// -s / -d: loopback never holds for a phone; the mDNS group holds for its
// queries alone; any other address is not followed.
NftMatch address(const std::string& text, bool v6, bool destination)
{
    NftMatch m;
    const auto slash = text.find('/');
    const auto host = text.substr(0, slash);
    unsigned len = v6 ? 128 : 32;
    if (slash != std::string::npos) {
        const auto n = portNumber(std::string_view(text).substr(slash + 1));
        if (!n)
            return m;
        len = *n;
    }
    unsigned char raw[16] = {};
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), raw) != 1)
        return m;
    static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (v6 ? len == 128 && std::equal(raw, raw + 16, one) : raw[0] == 127 && len >= 8 && len <= 32) {
        m.kind = NftMatch::Kind::Fails;
        return m;
    }
    static const unsigned char group4[4] = {224, 0, 0, 251};
    static const unsigned char group6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
    if (destination && len == (v6 ? 128u : 32u) && std::equal(raw, raw + (v6 ? 16 : 4), v6 ? group6 : group4)) {
        m.kind = NftMatch::Kind::MdnsGroup;
        return m;
    }
    // Judged against this computer's own addresses and the link's networks.
    if (const auto p = readPrefix(host + "/" + std::to_string(len)); p && p->v6 == v6) {
        m.kind = NftMatch::Kind::Address;
        m.source = !destination;
        m.prefixes = {*p};
    }
    return m;
}

std::vector<std::string> listOf(const std::string& text, bool lowerCase)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    // "NEW,ESTABLISHED" gives two names, lower-cased here because the walk spells its states and
    // address types that way. Empty text gives one empty name, not an empty list.
    while (pos <= text.size()) {
        auto end = text.find(',', pos);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(lowerCase ? lower(text.substr(pos, end - pos)) : text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// One "-A chain ..." line (its words after "-A").
NftRule readRule(const std::vector<std::string>& w, const std::string& family, const std::string& table,
                 const std::set<std::string>& chains)
{
    NftRule rule;
    rule.family = family;
    rule.table = table;
    rule.chain = w[0];
    const bool v6 = family == "ip6";
    std::string proto;  // -p
    std::string module; // the last -m
    bool negate = false;
    // Collects an option's arguments and leaves i on the last one taken, so the loop's ++i lands
    // on the next option. A "!" stops it, as it belongs to the option that follows; a lone "-" is
    // still an argument.
    auto args = [&](std::size_t& i) {
        std::vector<std::string> out;
        while (i + 1 < w.size() && w[i + 1] != "!" && !(w[i + 1].size() > 1 && w[i + 1][0] == '-'))
            out.push_back(w[++i]);
        return out;
    };
    // Each match goes through here, so that a pending "!" applies to one match and is then spent.
    auto push = [&](NftMatch m) {
        m.negate = negate != m.negate;
        if (m.kind == NftMatch::Kind::Holds || m.kind == NftMatch::Kind::Fails) {
            if (m.negate)
                m.kind = m.kind == NftMatch::Kind::Holds ? NftMatch::Kind::Fails : NftMatch::Kind::Holds;
            m.negate = false;
        }
        // The opposite of "may or may not hold" is the same, so the flag would carry nothing.
        if (m.kind == NftMatch::Kind::Unknown)
            m.negate = false;
        rule.matches.push_back(std::move(m));
        negate = false;
    };
    for (std::size_t i = 1; i < w.size(); ++i) {
        const auto& o = w[i];
        if (o == "!") {
            negate = true;
            continue;
        }
        // Arguments are taken for unread options too, or their values would be read as options in
        // the next turn. Options with no argument or several leave one empty, which the branches
        // below treat as unreadable.
        const auto a = args(i);
        const auto one = a.size() == 1 ? a[0] : std::string();
        NftMatch m;
        if (o == "-p" || o == "--protocol") {
            // Kept beyond this match, because a later port option may need it to know its header.
            // Numbers are turned into the names the walk compares, so "-p 6" and "-p tcp" are the
            // same rule.
            proto = lower(one);
            if (proto == "6")
                proto = "tcp";
            else if (proto == "17")
                proto = "udp";
            else if (proto == "58" || proto == "icmpv6" || proto == "ipv6-icmp")
                proto = "ipv6-icmp";
            if (proto == "all" || proto == "0")
                m.kind = NftMatch::Kind::Holds;
            else if (!proto.empty()) {
                m.kind = NftMatch::Kind::L4proto;
                m.names = {proto};
            }
            push(m);
        } else if (o == "-i" || o == "--in-interface" || o == "-o" || o == "--out-interface") {
            if (!one.empty()) {
                m.kind = o[1] == 'i' || o == "--in-interface" ? NftMatch::Kind::Iface : NftMatch::Kind::OutIface;
                // iptables' trailing "+" becomes the "*" the walk's interface comparison knows:
                // "wlan+" is stored as "wlan*" and covers wlan0.
                m.names = {one.back() == '+' ? one.substr(0, one.size() - 1) + "*" : one};
            }
            push(m);
        } else if (o == "-s" || o == "--source" || o == "-d" || o == "--destination") {
            push(one.empty() || one.find(',') != std::string::npos ? m : address(one, v6, o[1] == 'd' || o == "--destination"));
        } else if (o == "-m" || o == "--match") {
            // Loading a module is no condition in itself; the name is kept to tell whose options
            // follow.
            module = one;
            negate = false;
            // A routing header's match never holds on a packet without one, as a phone's.
            if (module == "rt") {
                // The walk checks the header before anything else, and no packet it builds carries
                // "rt", so the rule is passed over.
                m.header = "rt";
                push(m);
            } else if (module == "limit" || module == "hashlimit" || module == "recent" || module == "connlimit") {
                push(m); // a rate: may or may not hold
            }
        } else if (o == "--dport" || o == "--destination-port" || o == "--dports" || o == "--destination-ports"
                   || o == "--sport" || o == "--source-port" || o == "--sports" || o == "--source-ports") {
            // "-p tcp -m multiport --dports 80,443" names no protocol in its last module, so the
            // header comes from -p. The header makes the match fail on other protocols even when
            // negated.
            m.header = module == "tcp" || module == "udp" ? module : proto == "tcp" || proto == "udp" ? proto : "";
            // Resetting m also drops the header and any ranges read before the bad item.
            if (m.header.empty() || !readPorts(one, m))
                m = {};
            else if (o == "--sport" || o == "--source-port" || o == "--sports" || o == "--source-ports")
                m.kind = NftMatch::Kind::Sport;
            push(m);
        } else if ((o == "--icmp-type" && !v6) || (o == "--icmpv6-type" && v6)) {
            // "135", "neighbour-solicitation", "8/0" (a code too: not read).
            m.header = v6 ? "icmpv6" : "icmp";
            if (!one.empty() && one.find('/') == std::string::npos) {
                m.kind = NftMatch::Kind::IcmpType;
                m.names = {lower(one)};
            }
            push(m);
        } else if ((o == "--hl-eq" && module == "hl") || (o == "--ttl-eq" && module == "ttl")) {
            // The port reader allows up to 65535, while a hop limit is one byte.
            if (const auto n = portNumber(one); n && *n <= 255) {
                m.kind = NftMatch::Kind::HopLimit;
                m.ranges = {{*n, *n}};
            }
            push(m);
        } else if ((o == "--ctstate" && module == "conntrack") || (o == "--state" && module == "state")) {
            m.kind = NftMatch::Kind::CtState;
            m.names = listOf(one, true);
            push(m);
        } else if (o == "--dst-type" && module == "addrtype") {
            m.kind = NftMatch::Kind::DestType;
            m.names = listOf(one, true);
            push(m);
        } else if (o == "--comment" || o == "--limit" || o == "--limit-burst" || o == "--rt-type" || o == "-c") {
            negate = false; // read with the module's own match above, or decides nothing
        } else if (o == "-j" || o == "--jump" || o == "-g" || o == "--goto") {
            using V = NftRule::Verdict;
            // A chain of the table wins over a built-in target of the same name, so the set of
            // chains must be complete before a rule is read.
            if (o == "-g" || o == "--goto")
                rule.verdict = chains.count(one) ? V::Goto : V::Other;
            else if (chains.count(one))
                rule.verdict = V::Jump;
            else
                rule.verdict = iptablesTarget(one);
            rule.target = one;
            break; // the target's own options follow (iptables-save prints them last): none is a match
        } else {
            push(m); // a match we do not read: it may or may not hold
        }
    }
    // The walk looks a target up as a chain name, so it is kept just for jumps and gotos.
    if (rule.verdict != NftRule::Verdict::Jump && rule.verdict != NftRule::Verdict::Goto)
        rule.target.clear();
    return rule;
}

} // namespace

NftRule::Verdict iptablesTarget(const std::string& target)
{
    using V = NftRule::Verdict;
    // Targets that change or note a packet and let it go on to the next rule.
    static const std::set<std::string> goOn = {"LOG",  "NFLOG", "ULOG",     "MARK",   "CONNMARK", "TRACE",
                                               "TOS",  "TTL",   "HL",       "DSCP",   "CLASSIFY", "SECMARK",
                                               "CONNSECMARK", "AUDIT", "TCPMSS", "CHECKSUM"};
    if (goOn.count(target))
        return V::None;
    if (target == "ACCEPT")
        return V::Accept;
    if (target == "DROP")
        return V::Drop;
    if (target == "REJECT")
        return V::Reject;
    if (target == "RETURN")
        return V::Return;
    if (target == "MASQUERADE" || target == "SNAT")
        return V::Snat;
    if (target == "DNAT" || target == "REDIRECT" || target == "TPROXY")
        return V::Dnat;
    // The walk takes such a target, NFQUEUE for one, as able to accept or block, which makes the
    // answer uncertain instead of open.
    return V::Other;
}

std::optional<NftRuleset> parseIptablesSave(std::string_view text, const std::string& family)
{
    NftRuleset out;
    std::string table;
    std::set<std::string> chains;
    std::vector<std::vector<std::string>> pending; // the table's rules, read once its chains are known
    // Runs at COMMIT. The cleared table name marks that no table is open, which the checks below
    // rely on.
    auto close = [&] {
        for (const auto& w : pending)
            out.rules.push_back(readRule(w, family, table, chains));
        pending.clear();
        chains.clear();
        table.clear();
    };
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '*') {
            if (!table.empty())
                return std::nullopt; // a table without its COMMIT
            table = std::string(line.substr(1));
            continue;
        }
        if (table.empty())
            return std::nullopt;
        if (line == "COMMIT") {
            close();
            continue;
        }
        auto w = words(line);
        if (!w || w->empty())
            return std::nullopt;
        if ((*w)[0][0] == ':') {
            if (w->size() < 2)
                return std::nullopt;
            const auto name = (*w)[0].substr(1);
            chains.insert(name);
            static const std::set<std::string> builtIn = {"INPUT", "FORWARD", "OUTPUT", "PREROUTING", "POSTROUTING"};
            // ":INPUT DROP [0:0]" gives hook "input" and policy "drop". A user chain has "-" for
            // its policy and gets neither, so the walk enters it through a jump or goto alone.
            const bool base = builtIn.count(name) && (*w)[1] != "-";
            NftChain chain{family, table, name, base ? lower(name) : "", base ? lower((*w)[1]) : ""};
            // The priorities x_tables registers its tables at.
            chain.type = table == "nat" ? "nat" : "filter";
            // The walk puts connection tracking at -200: raw's prerouting and output chains, at
            // -300, see no state yet, while mangle's at -150 do.
            chain.priority = table == "raw" ? -300 : table == "mangle" ? -150 : table == "nat" ? -100
                             : table == "security" ? 50 : 0;
            out.chains.push_back(std::move(chain));
            continue;
        }
        // "[packets:bytes] -A ..." with iptables-save -c.
        if ((*w)[0].front() == '[')
            w->erase(w->begin());
        // Two words are required because readRule takes the one after "-A" as the chain without
        // checking.
        if (w->size() < 2 || (*w)[0] != "-A")
            return std::nullopt;
        w->erase(w->begin());
        pending.push_back(std::move(*w));
    }
    // Output cut off before COMMIT is refused, since its missing rules could change the answer.
    // Empty text, by contrast, is a valid empty ruleset.
    if (!table.empty())
        return std::nullopt;
    return out;
}

// The prefix keeps a legacy "filter" apart from nft's table of that name; chains are found by
// family, table and name, so their rules would otherwise run together. Jumps still resolve, as
// chains and rules are renamed alike.
void addLegacyTables(NftRuleset& into, const NftRuleset& legacy)
{
    for (auto c : legacy.chains) {
        c.table = "legacy " + c.table;
        into.chains.push_back(std::move(c));
    }
    for (auto r : legacy.rules) {
        r.table = "legacy " + r.table;
        into.rules.push_back(std::move(r));
    }
}

// Stands in for legacy tables whose rules could not be had: a rule without matches and with
// verdict Other makes the walk answer Unknown where it would have said Allowed, and makes
// walkMayFilter report a filter.
void addUnreadLegacyTables(NftRuleset& into, const std::string& family)
{
    for (const char* hook : {"input", "output"}) {
        NftChain chain{family, "legacy (unread)", hook, hook, "accept"};
        NftRule rule;
        rule.family = family;
        // The names are copied from chain before it is moved from below.
        rule.table = chain.table;
        rule.chain = chain.name;
        rule.verdict = NftRule::Verdict::Other;
        into.chains.push_back(std::move(chain));
        into.rules.push_back(std::move(rule));
    }
}

// Lists each table holding a compat rule once, in order of first appearance.
std::vector<std::pair<std::string, std::string>> compatTables(const NftRuleset& rules)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rules.rules)
        if (r.compat && std::find(out.begin(), out.end(), std::make_pair(r.family, r.table)) == out.end())
            out.emplace_back(r.family, r.table);
    return out;
}

void takeSavedRules(NftRuleset& listed, const NftRuleset& saved)
{
    // The pairs are copies, so family and table stay valid while the listed rules they came from
    // are erased.
    for (const auto& compat : compatTables(listed)) {
        const auto& family = compat.first;
        const auto& table = compat.second;
        const auto same = [&](const auto& item) { return item.family == family && item.table == table; };
        // With no saved version of the table, nft's incomplete rules are kept rather than lost.
        if (std::none_of(saved.chains.begin(), saved.chains.end(), same))
            continue;
        // The whole table is replaced, not just its compat rules, because the order of rules
        // within a chain decides the verdict. Chains nft listed stay, with their own hook,
        // priority and policy.
        std::erase_if(listed.rules, same);
        for (const auto& r : saved.rules)
            if (same(r))
                listed.rules.push_back(r);
        // A chain nft did not list is one the walk may jump to, never a base chain.
        for (const auto& c : saved.chains)
            if (same(c) && std::none_of(listed.chains.begin(), listed.chains.end(),
                                        [&](const NftChain& l) { return same(l) && l.name == c.name; }))
                listed.chains.push_back({c.family, c.table, c.name, {}, {}});
    }
}

} // namespace sonvale::firewall
