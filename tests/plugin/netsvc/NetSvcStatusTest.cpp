// The companion-service class from its facts, as a table.
#include "plugin/netsvc/NetSvcStatus.h"
#include "plugin/netsvc/ServiceOutcome.h"

#include <gtest/gtest.h>

namespace sonvale::netsvcstatus {
namespace {

// One row of the table. The row names tell the order of the facts: a path is there, the path is
// active, the service state is known, then the state itself and the reason text.
struct Case {
    const char* name;
    Facts facts;
    Why expected;
};

// Also fills the state field in rows where the state is not known. The row with a path, no reason
// and an unknown state expects ready, so this value must count only when the third flag is true.
constexpr auto kNot = ServiceState::notInstalled;
constexpr auto kDisabled = ServiceState::disabled;
constexpr auto kRunning = ServiceState::running;
constexpr auto kNoAnswer = ServiceState::notResponding;

TEST(NetSvcStatus, Classify)
{
    // The rows pin down precedence as well as single cases. An active path beats a reason of
    // "service_unreachable", and a known running state beats "service not installed". Without a
    // path, that same reason gives none instead of not_installed. Text that matches no known
    // reason, even by one capital letter, falls through to ready.
    const Case cases[] = {
        { "active path wins over everything", { false, true, true, kNot, "service_unreachable" }, Why::on },
        { "nothing known", {}, Why::none },
        { "path, not installed by reason", { true, false, false, kNot, "service not installed" }, Why::not_installed },
        { "no path, not installed by reason", { false, false, false, kNot, "service not installed" }, Why::none },
        { "known state 0 with path", { true, false, true, kNot, "" }, Why::not_installed },
        { "known state 0 without path", { false, false, true, kNot, "" }, Why::none },
        { "no path, state known and running", { false, false, true, kRunning, "" }, Why::off },
        { "no path, state unknown", { false, false, false, kNot, "service_hung" }, Why::none },
        { "known disabled", { true, false, true, kDisabled, "" }, Why::off },
        { "disabled by reason", { true, false, false, kNot, "service disabled" }, Why::off },
        { "firewall skip", { true, false, false, kNot, "fw_skip_rule_missing" }, Why::off },
        { "firewall blocked", { true, false, false, kNot, "service_firewall_blocked" }, Why::blocked_by_firewall },
        { "unreachable", { true, false, false, kNot, "service_unreachable" }, Why::blocked_by_firewall },
        { "start not allowed", { true, false, false, kNot, "service start not allowed" }, Why::not_allowed },
        { "version mismatch", { true, false, false, kNot, "service protocol version mismatch" }, Why::needs_update },
        { "query failed", { true, false, false, kNot, "service query failed" }, Why::not_responding },
        { "pipe not ready", { true, false, false, kNot, "service pipe not ready" }, Why::not_responding },
        { "refused the request", { true, false, false, kNot, "service refused the request" }, Why::not_responding },
        { "hung", { true, false, false, kNot, "service_hung" }, Why::not_responding },
        { "lost", { true, false, false, kNot, "service_lost" }, Why::not_responding },
        { "proof failed", { true, false, false, kNot, "service_proof_failed" }, Why::not_responding },
        { "known not responding", { true, false, true, kNoAnswer, "" }, Why::not_responding },
        { "ready: path, no reason, state unknown", { true, false, false, kNot, "" }, Why::ready },
        { "ready: ok", { true, false, true, kRunning, "ok" }, Why::ready },
        { "unknown reason text", { true, false, false, kNot, "something else" }, Why::ready },
        { "outcome text in another case", { true, false, false, kNot, "Service pipe not ready" }, Why::ready },
        { "known installed beats the not-installed reason", { true, false, true, kRunning, "service not installed" },
          Why::ready },
    };
    // Compared as integers so that a failure prints numbers, with the row's name to find it by.
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<int>(classify(c.facts)), static_cast<int>(c.expected)) << c.name;
}

// Failure reasons hold the outcome's text: each text reads back as its
// outcome, anything else (also "ok" and "unknown") as none.
TEST(NetSvcStatus, OutcomeOfItsText)
{
    using netsvc::client::Outcome;
    // Goes through the outcomes by number, so one added after 11 is tested only once this bound is
    // raised.
    for (int o = 0; o <= 11; ++o) {
        const auto outcome = static_cast<Outcome>(o);
        EXPECT_EQ(netsvc::client::outcomeOfText(netsvc::client::outcomeText(outcome)), outcome) << o;
    }
    // Outcome::ok doubles as the answer for no match. The capital letter and the trailing space
    // show that the text must match exactly, and "service_lost" is a reason without being an
    // outcome's text.
    for (const char* none : { "", "unknown", "Service pipe not ready", "service pipe not ready ", "service_lost" })
        EXPECT_EQ(netsvc::client::outcomeOfText(none), Outcome::ok) << none;
}

TEST(NetSvcStatus, LostReasonsAreExact)
{
    EXPECT_TRUE(isLostReason("service_lost"));
    EXPECT_TRUE(isLostReason("service_hung"));
    EXPECT_TRUE(isLostReason("service_proof_failed"));
    // Near misses by case, by a space for the underscore and by a trailing space, then an empty
    // reason and a real one that does not mean lost.
    for (const char* no : { "Service_lost", "service lost", "service_lost ", "", "service_unreachable" })
        EXPECT_FALSE(isLostReason(no)) << no;
}

} // namespace
} // namespace sonvale::netsvcstatus
