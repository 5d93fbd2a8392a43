// The connection check's parsers and texts on hostile strings: a relay URL,
// a firewall port list, security-product names, a host path, and the facts
// the copied report prints (a relay's error, a phone's reason), which reach
// it escaped.
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/RelayFirewall.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace sonvale::checkconn;

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < 8)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(8);
    return out;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto p = pieces(data, size);

    const auto hp = relayHostPort(p[0]);
    check(hp.host.empty() ? hp.port == 0 : (hp.port >= 1 && hp.port <= 65535));

    (void)portListCovers(p[1], size > 0 ? data[0] * 257 : 0);

    const auto product = pickSecurityProduct({ p[2], p[3] });
    check(product.empty() || (product.front() != ' ' && product.back() != ' '));

    const auto args = winAllowHostArgs(p[4]);
    check(args.empty() || std::count(args.begin(), args.end(), '"') == 4);

    Inputs in;
    in.mode = size % 2 == 1 ? CheckMode::Remote : CheckMode::WiFi;
    in.state = StreamState::Streaming;
    in.streaming = true;
    in.os = static_cast<Os>(size % 3);
    in.dawName = p[5];
    in.relay.lastError = p[6];
    in.relay.relayUrl = p[0];
    in.relay.shareCode = p[7];
    in.phoneReports = 1;
    in.phoneReportReason = p[6];
    in.securityProduct = product;
    in.wifiAddress = p[7];
    in.lanAddresses = { p[5], p[7] };
    const auto report = build(in);
    (void)blocker(in);
    HostFacts facts;
    facts.host = p[1];
    const auto text = reportText(in, report, facts);
    // Facts never open a section of their own.
    size_t sections = 0;
    for (size_t at = text.find("\n\n-- "); at != std::string::npos; at = text.find("\n\n-- ", at + 1))
        ++sections;
    check(sections == 2);
    // It is pasted into terminals: no control byte but the line breaks.
    check(std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\n' || (b >= 0x20 && b != 0x7f);
    }));
    return 0;
}
