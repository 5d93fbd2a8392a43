// The companion-service class from its facts, as a table.
#include "plugin/netsvc/NetSvcStatus.h"

#include <gtest/gtest.h>

namespace sonvale::netsvcstatus {
namespace {

struct Case {
    const char* name;
    Facts facts;
    Why expected;
};

TEST(NetSvcStatus, Classify)
{
    const Case cases[] = {
        { "active path wins over everything", { false, true, true, 0, "service_unreachable" }, Why::on },
        { "nothing known", {}, Why::none },
        { "path, not installed by reason", { true, false, false, 0, "service not installed" }, Why::not_installed },
        { "no path, not installed by reason", { false, false, false, 0, "service not installed" }, Why::none },
        { "known state 0 with path", { true, false, true, 0, "" }, Why::not_installed },
        { "known state 0 without path", { false, false, true, 0, "" }, Why::none },
        { "no path, state known and running", { false, false, true, 4, "" }, Why::off },
        { "no path, state unknown", { false, false, false, 0, "service_hung" }, Why::none },
        { "known disabled", { true, false, true, 1, "" }, Why::off },
        { "disabled by reason", { true, false, false, 0, "service disabled" }, Why::off },
        { "firewall skip", { true, false, false, 0, "fw_skip_rule_missing" }, Why::off },
        { "firewall blocked", { true, false, false, 0, "service_firewall_blocked" }, Why::blocked_by_firewall },
        { "unreachable", { true, false, false, 0, "service_unreachable" }, Why::blocked_by_firewall },
        { "start not allowed", { true, false, false, 0, "service start not allowed" }, Why::not_allowed },
        { "version mismatch", { true, false, false, 0, "service protocol version mismatch" }, Why::needs_update },
        { "query failed", { true, false, false, 0, "service query failed" }, Why::not_responding },
        { "pipe not ready", { true, false, false, 0, "service pipe not ready" }, Why::not_responding },
        { "refused the request", { true, false, false, 0, "service refused the request" }, Why::not_responding },
        { "hung", { true, false, false, 0, "service_hung" }, Why::not_responding },
        { "lost", { true, false, false, 0, "service_lost" }, Why::not_responding },
        { "proof failed", { true, false, false, 0, "service_proof_failed" }, Why::not_responding },
        { "known not responding", { true, false, true, 6, "" }, Why::not_responding },
        { "ready: path, no reason, state unknown", { true, false, false, 0, "" }, Why::ready },
        { "ready: ok", { true, false, true, 4, "ok" }, Why::ready },
        { "unknown reason text", { true, false, false, 0, "something else" }, Why::ready },
        { "outcome text in another case", { true, false, false, 0, "Service pipe not ready" }, Why::ready },
        { "known installed beats the not-installed reason", { true, false, true, 4, "service not installed" },
          Why::ready },
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(classify(c.facts)), static_cast<int>(c.expected)) << c.name;
}

TEST(NetSvcStatus, LostReasonsAreExact)
{
    EXPECT_TRUE(isLostReason("service_lost"));
    EXPECT_TRUE(isLostReason("service_hung"));
    EXPECT_TRUE(isLostReason("service_proof_failed"));
    for (const char* no : { "Service_lost", "service lost", "service_lost ", "", "service_unreachable" })
        EXPECT_FALSE(isLostReason(no)) << no;
}

} // namespace
} // namespace sonvale::netsvcstatus
