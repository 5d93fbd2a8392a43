// What reading and judging a large ruleset costs the connection check: the
// JSON of `nft -j list ruleset` for some 2,000 chains and 14,000 rules (trees
// of jumps 15 deep below the input hook, as rule managers build them) read,
// asked whether it filters, and walked for each family's dial and mDNS query,
// as the check does once a listing is in, against the same for an empty
// ruleset. Interleaved repeats; the figures are medians.
#include "bench/BenchReport.h"
#include "platform/Firewall.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace sonvale::firewall;

constexpr int kRuns = 15;
constexpr int kTrees = 133;
constexpr int kDepth = 15;
constexpr int kRulesPerChain = 6; // and a jump to the next level

std::string listing(bool large)
{
    std::string s = R"({"nftables": [{"metainfo": {"version": "1.0.6", "release_name": "Lester Gooch #5", "json_schema_version": 1}},)"
                    R"({"table": {"family": "inet", "name": "big", "handle": 1}},)"
                    R"({"chain": {"family": "inet", "table": "big", "name": "input", "handle": 1, "type": "filter", "hook": "input", "prio": 0, "policy": "accept"}})";
    if (!large)
        return s + "]}";
    int handle = 2;
    auto name = [](int tree, int level) { return "t" + std::to_string(tree) + "_" + std::to_string(level); };
    auto rule = [&](const std::string& chain, const std::string& exprs) {
        s += R"(,{"rule": {"family": "inet", "table": "big", "chain": ")" + chain + R"(", "handle": )"
             + std::to_string(handle++) + R"(, "expr": [)" + exprs + "]}}";
    };
    for (int t = 0; t < kTrees; ++t)
        for (int l = 0; l < kDepth; ++l)
            s += R"(,{"chain": {"family": "inet", "table": "big", "name": ")" + name(t, l) + R"(", "handle": )"
                 + std::to_string(handle++) + "}}";
    for (int t = 0; t < kTrees; ++t)
        rule("input", R"({"jump": {"target": ")" + name(t, 0) + "\"}}");
    for (int t = 0; t < kTrees; ++t)
        for (int l = 0; l < kDepth; ++l) {
            const auto chain = name(t, l);
            for (int r = 0; r < kRulesPerChain; ++r) {
                const int port = 20000 + (t * kDepth + l) * kRulesPerChain % 9000 + r;
                const char* verdict = r % 2 ? R"({"drop": null})" : R"({"accept": null})";
                std::string match = R"({"match": {"op": "==", "left": {"payload": {"protocol": ")" + std::string(r % 3 ? "tcp" : "udp")
                                    + R"(", "field": "dport"}}, "right": )" + std::to_string(port) + "}}";
                if (r == 4)
                    match = R"({"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "wlan)" + std::to_string(t) + "\"}}," + match;
                rule(chain, match + R"(,{"counter": {"packets": 0, "bytes": 0}},)" + verdict);
            }
            if (l + 1 < kDepth)
                rule(chain, R"({"jump": {"target": ")" + name(t, l + 1) + "\"}}");
        }
    return s + "]}";
}

// Read and judged as the check does; false when the listing was not read or the verdicts are not the expected.
bool readAndWalk(const std::string& text)
{
    const auto rs = parseNftJson(text);
    if (!rs)
        return false;
    bool ok = true;
    (void)nftFilters(*rs);
    for (const auto family : {Family::Ipv4, Family::Ipv6}) {
        ok = ok && nftVerdict(*rs, 47310, "eth0", family) == Port::Allowed;
        ok = ok && nftVerdict(*rs, kMdnsPort, "eth0", family, Transport::Udp) == Port::Allowed;
    }
    return ok;
}

double timeMs(const std::string& text)
{
    const auto t0 = Clock::now();
    if (!readAndWalk(text)) {
        std::fprintf(stderr, "the ruleset was not read or judged as built\n");
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

} // namespace

int main()
{
    const auto large = listing(true);
    const auto empty = listing(false);
    std::fprintf(stderr, "large listing: %zu bytes, %d chains, %d rules\n", large.size(), kTrees * kDepth + 1,
                 kTrees * (kDepth * (kRulesPerChain + 1) - 1 + 1));
    sonvale::bench::printLoad("before");
    std::vector<double> big, base;
    timeMs(large);
    timeMs(empty);
    for (int run = 0; run < kRuns; ++run) {
        if (run % 2 == 0) {
            base.push_back(timeMs(empty));
            big.push_back(timeMs(large));
        } else {
            big.push_back(timeMs(large));
            base.push_back(timeMs(empty));
        }
    }
    sonvale::bench::pairedFigure("read and walk 1,996 chains / 13,965 rules (jumps 15 deep), vs an empty ruleset", big,
                                 base, "ms");
    sonvale::bench::printLoad("after");
    return 0;
}
