// The companion service client against a scripted platform: one table of
// connect outcomes, then registration checks, refusals, time-outs and the
// wiping of the secrets it hands back.
#include "plugin/net/ServiceClient.h"
#include "tests/plugin/net/ScriptedPlatform.h"

#include <gtest/gtest.h>

#include <string>

namespace sonvale::netsvc::testing {
namespace {

using client::Client;
using client::Outcome;

constexpr std::uint8_t kRunning = ServiceQuery::running;

// The table below shows the states by their effect: 0 not installed, 1 disabled, 2 stopped, 3
// start pending, 6 query failed, with 4 standing for some other state.
ServiceQuery q(std::uint8_t state, std::uint32_t pid = 0, std::uint32_t code = 0) { return {state, pid, code}; }

// Rows are filled in by position, so the field order matters: the name, then the settings copied
// into the platform, then the results expected from it.
struct ConnectCase {
    const char* name;
    std::deque<ServiceQuery> queries;
    std::uint32_t startCode;
    bool pipeAvailable;
    std::uint32_t openCode;
    // Compared with the process id from the service query: 999 against 4242 is refused, and so is
    // 0 against 0, since two unknown ids prove nothing.
    std::uint32_t pipePid;
    Answer answer;
    Outcome outcome;
    std::uint32_t platformCode;
    int starts;
    int opens;
};

// Ignores the request, so the bound reply answers whatever operation is sent.
std::optional<Bytes> helloWith(const Reply& reply, const Request&) { return replyPayload(reply); }

// Each row drives one connect through querying, starting, opening and greeting, and the start and
// open counts show how far it got.
TEST(ServiceClient, ConnectOutcomes)
{
    using namespace std::placeholders;
    // The bind keeps its own copy of the reply, so the temporary passed in a row may go away
    // before the answer is called.
    const auto hello = [](Reply r) { return Answer(std::bind(helloWith, r, _1)); };
    // The same code can lead to different outcomes depending on the step. A start code of 5 gives
    // startNotAllowed with no open, and 1053 gives startFailed. A failed first query gives
    // queryFailed, but one that fails while a start is pending gives startFailed. In the row that
    // is never running, the pipe is opened first and the state is checked afterwards, hence one
    // open and notTheService.
    const ConnectCase cases[] = {
        {"not installed", {q(0)}, 0, true, 0, 4242, defaultAnswer, Outcome::notInstalled, 0, 0, 0},
        {"disabled", {q(1)}, 0, true, 0, 4242, defaultAnswer, Outcome::disabled, 0, 0, 0},
        {"query failed keeps the code", {q(6, 0, 1060)}, 0, true, 0, 4242, defaultAnswer, Outcome::queryFailed, 1060,
         0, 0},
        {"stopped, started, running", {q(2), q(kRunning, 4242)}, 0, true, 0, 4242, defaultAnswer, Outcome::ok, 0, 1,
         1},
        {"start refused with 5", {q(2)}, 5, true, 0, 4242, defaultAnswer, Outcome::startNotAllowed, 5, 1, 0},
        {"start failed otherwise", {q(2)}, 1053, true, 0, 4242, defaultAnswer, Outcome::startFailed, 1053, 1, 0},
        {"start pending past 2000 ms", {q(3, 0, 7)}, 0, true, 0, 4242, defaultAnswer, Outcome::startFailed, 7, 0, 0},
        {"start pending, then running", {q(3), q(3), q(kRunning, 4242)}, 0, true, 0, 4242, defaultAnswer,
         Outcome::ok, 0, 0, 1},
        {"start pending, then uninstalled", {q(3), q(0)}, 0, true, 0, 4242, defaultAnswer, Outcome::notInstalled, 0,
         0, 0},
        {"start pending, then disabled", {q(3), q(1)}, 0, true, 0, 4242, defaultAnswer, Outcome::disabled, 0, 0, 0},
        {"start pending, then query failed", {q(3), q(6, 0, 9)}, 0, true, 0, 4242, defaultAnswer,
         Outcome::startFailed, 9, 0, 0},
        {"start pending, then stopped: started", {q(3), q(2), q(kRunning, 4242)}, 0, true, 0, 4242, defaultAnswer,
         Outcome::ok, 0, 1, 1},
        {"other state opens without a start", {q(4), q(kRunning, 4242)}, 0, true, 0, 4242, defaultAnswer,
         Outcome::ok, 0, 0, 1},
        {"pipe access denied", {q(kRunning, 4242)}, 0, false, 5, 4242, defaultAnswer, Outcome::startNotAllowed, 5, 0,
         1},
        {"pipe not ready", {q(kRunning, 4242)}, 0, false, 231, 4242, defaultAnswer, Outcome::pipeNotReady, 231, 0,
         1},
        {"never running within 1000 ms", {q(4, 4242)}, 0, true, 0, 4242, defaultAnswer, Outcome::notTheService, 0, 0,
         1},
        {"pipe served by another process", {q(kRunning, 4242)}, 0, true, 0, 999, defaultAnswer,
         Outcome::notTheService, 0, 0, 1},
        {"pipe server unknown", {q(kRunning, 4242)}, 0, true, 0, 0, defaultAnswer, Outcome::notTheService, 0, 0, 1},
        {"service without a process id", {q(kRunning, 0)}, 0, true, 0, 0, defaultAnswer, Outcome::notTheService, 0,
         0, 1},
        {"hello: protocol 2", {q(kRunning, 4242)}, 0, true, 0, 4242, hello(helloReply(2)), Outcome::versionMismatch,
         0, 0, 1},
        {"hello refused: error 20", {q(kRunning, 4242)}, 0, true, 0, 4242,
         hello(refusal(Op::hello, Error::unsupportedProtocolVersion)), Outcome::versionMismatch, 0, 0, 1},
        {"hello refused: error 21", {q(kRunning, 4242)}, 0, true, 0, 4242,
         hello(refusal(Op::hello, Error::helloRequiredFirst)), Outcome::requestRefused, 0, 0, 1},
        {"hello unanswered", {q(kRunning, 4242)}, 0, true, 0, 4242, [](const Request&) { return std::nullopt; },
         Outcome::pipeIo, 0, 0, 1},
        {"hello answered with garbage", {q(kRunning, 4242)}, 0, true, 0, 4242,
         [](const Request&) { return std::optional<Bytes>(Bytes{0x81, 0x40, 0x01}); }, Outcome::replyRefused, 0, 0,
         1},
        {"hello answered for another op", {q(kRunning, 4242)}, 0, true, 0, 4242,
         [](const Request&) { return std::optional<Bytes>(replyPayload(okReply(Op::status))); },
         Outcome::replyRefused, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh platform for each row keeps the counts, the clock and the remaining queries of
        // one row out of the next.
        ScriptedPlatform platform;
        platform.queries = c.queries;
        platform.startCode = c.startCode;
        platform.pipeAvailable = c.pipeAvailable;
        platform.openCode = c.openCode;
        platform.pipePid = c.pipePid;
        platform.answer = c.answer;
        Client client(&platform, {});
        EXPECT_EQ(client.connect({}), c.outcome);
        // Stays 0 when the failure comes from the process check or the hello rather than from a
        // platform call.
        EXPECT_EQ(client.lastPlatformCode(), c.platformCode);
        EXPECT_EQ(platform.startCount, c.starts);
        EXPECT_EQ(platform.openCount, c.opens);
        // Only a verified, greeted pipe stays open.
        EXPECT_EQ(client.pipeOpen(), c.outcome == Outcome::ok);
        if (c.outcome == Outcome::ok) {
            EXPECT_EQ(client.serviceVersion(), 70000u);
        }
    }
}

// The virtual clock makes the wait exact, so both its length and its step can be checked without
// real time passing.
TEST(ServiceClient, StartPendingIsWaitedForTwoSecondsInTwentyMillisecondSteps)
{
    ScriptedPlatform platform;
    // The single entry repeats, so the service never leaves the pending state.
    platform.queries = {q(3)};
    Client client(&platform, {});
    const auto before = platform.clock;
    EXPECT_EQ(client.connect({}), Outcome::startFailed);
    EXPECT_EQ(platform.clock - before, 2000u);
    // 2000 ms in steps of 20 ms is 100 sleeps, each followed by a query, plus the query made
    // before the first sleep.
    EXPECT_EQ(platform.queryCount, 101);
}

// Cancels at three points: before the first query, during the pending wait and just after the pipe
// opens. The outcome is the same each time, so the counts, the clock and the transcript tell the
// points apart.
TEST(ServiceClient, CancelEndsEveryWaitWithPipeNotReady)
{
    {
        ScriptedPlatform platform;
        Client client(&platform, {});
        EXPECT_EQ(client.connect([] { return true; }), Outcome::pipeNotReady);
        // The cancel is asked before the service is touched at all.
        EXPECT_EQ(platform.queryCount, 0);
    }
    {
        ScriptedPlatform platform;
        platform.queries = {q(3)};
        int calls = 0;
        Client client(&platform, {});
        // The first two asks let the client go on and the third cancels, which puts the cancel
        // inside the wait.
        EXPECT_EQ(client.connect([&] { return ++calls > 2; }), Outcome::pipeNotReady);
        // The clock starts at 1000, so less than 100 ms was slept instead of the full 2000.
        EXPECT_LT(platform.clock, 1100u);
    }
    {
        ScriptedPlatform platform;
        platform.queries = {q(kRunning, 4242)};
        // The first ask passes and the second cancels; an extra ask before the open would move the
        // cancel to an earlier step.
        int calls = 0;
        Client client(&platform, {});
        // Cancelled right after the pipe opened: closed, nothing sent.
        EXPECT_EQ(client.connect([&] { return ++calls > 1; }), Outcome::pipeNotReady);
        EXPECT_FALSE(client.pipeOpen());
        // Not even the hello went out.
        EXPECT_TRUE(platform.transcript->requests.empty());
    }
}

struct RegisterCase {
    const char* name;
    // Zero asks for a tunnel without Wi-Fi; such a row then expects a Wi-Fi port of 0 and sends no
    // TXT entries.
    std::uint16_t loopbackPort;
    bool wantTunnel;
    Reply reply;
    Outcome outcome;
};

// Connects normally in each row, then answers the registration with the row's reply. Whether a
// reply is acceptable depends on what was asked: the same ports 50000 and 40000 pass with Wi-Fi
// and a tunnel, but are refused when no tunnel was wanted or when only a tunnel was.
TEST(ServiceClient, RegistrationRepliesAreChecked)
{
    // Port 40000 comes with a value of all zero bytes, which the client must treat as no value.
    Reply portWithoutValue = registered(50000, 7, 40000, 0);
    const RegisterCase cases[] = {
        {"Wi-Fi, no tunnel", 30000, false, registered(50000, 7), Outcome::ok},
        {"Wi-Fi with tunnel", 30000, true, registered(50000, 7, 40000, 9), Outcome::ok},
        {"tunnel wanted, none given", 30000, true, registered(50000, 7), Outcome::ok},
        {"all-zero secret", 30000, false, registered(50000, 0), Outcome::replyRefused},
        {"tunnel port though none was asked", 30000, false, registered(50000, 7, 40000, 9), Outcome::replyRefused},
        {"tunnel port without its value", 30000, true, portWithoutValue, Outcome::replyRefused},
        {"public port 80", 30000, false, registered(80, 7), Outcome::replyRefused},
        {"tunnel only", 0, true, registered(0, 7, 40000, 9), Outcome::ok},
        {"tunnel only answered with a Wi-Fi port", 0, true, registered(50000, 7, 40000, 9), Outcome::replyRefused},
        {"tunnel only without a tunnel port", 0, true, registered(0, 7), Outcome::replyRefused},
        {"refused by the service", 30000, false, refusal(Op::registerStream, Error::noWifiPortAvailable),
         Outcome::requestRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        // The hello has to succeed before the row's reply can be tested, so only the later
        // requests get it. The row is held by reference and outlives the client and the platform
        // of its iteration.
        platform.answer = [&c](const Request& r) {
            return r.op == Op::hello ? replyPayload(helloReply()) : replyPayload(c.reply);
        };
        Client client(&platform, {});
        // Stops the test here, since a registration on an unconnected client would fail for the
        // wrong reason.
        ASSERT_EQ(client.connect({}), Outcome::ok);
        client::RegisterResult result;
        const std::string name = "Mix";
        const client::TxtEntries txt{{"codec", "opus"}};
        EXPECT_EQ(client.registerStream(1, &name, c.loopbackPort, c.loopbackPort ? txt : client::TxtEntries{}, 0,
                                        result, c.wantTunnel),
                  c.outcome);
        // A refused reply closes the pipe; a service refusal leaves it open.
        EXPECT_EQ(client.pipeOpen(), c.outcome == Outcome::ok || c.outcome == Outcome::requestRefused);
        if (c.outcome == Outcome::ok) {
            EXPECT_EQ(result.wifiPort, c.loopbackPort ? 50000 : 0);
            // Checking byte 31 rather than the first shows that the copy reached that far.
            EXPECT_EQ(result.secret[31], 7);
            EXPECT_EQ(result.tunnelPort, c.reply.tunnelPort);
        } else {
            // Nothing from a refused reply may reach the caller: the reply with port 80 carries a
            // secret of sevens, yet the result still holds zeros.
            EXPECT_EQ(result.secret[0], 0);
            EXPECT_EQ(result.tunnelPort, 0);
        }
        if (c.outcome == Outcome::requestRefused) {
            EXPECT_EQ(client.lastServiceError(), Error::noWifiPortAvailable);
        }
        // The request was sent in every row, including the refused ones, because the checks apply
        // to the reply.
        const auto& sent = platform.transcript->requests.back();
        EXPECT_EQ(sent.op, Op::registerStream);
        EXPECT_EQ(sent.tunnel, c.wantTunnel);
        EXPECT_EQ(sent.hasTxt, c.loopbackPort != 0);
    }
}

TEST(ServiceClient, TunnelValueWithoutItsPortIsRefused)
{
    // The service's encoder never writes that: a hand-made reply.
    Bytes payload = replyPayload(registered(50000, 7));
    payload.push_back(78);
    payload.push_back(32);
    payload.push_back(0);
    payload.insert(payload.end(), 32, 0x55);
    ScriptedPlatform platform;
    platform.answer = [&](const Request& r) {
        return r.op == Op::hello ? replyPayload(helloReply()) : std::optional<Bytes>(payload);
    };
    Client client(&platform, {});
    ASSERT_EQ(client.connect({}), Outcome::ok);
    client::RegisterResult result;
    const std::string name = "Mix";
    // The tunnel is asked for, which rules out a refusal merely because none was wanted.
    EXPECT_EQ(client.registerStream(1, &name, 30000, {}, 0, result, true), Outcome::replyRefused);
    EXPECT_FALSE(client.pipeOpen());
    // The hello and the registration: the request did go out, and it was the reply that failed.
    EXPECT_EQ(platform.transcript->requests.size(), 2u);
}

// The pipe is closed after a failed exchange either way; the alive flag taken at the failure lets
// a caller tell a silent service from a broken pipe.
TEST(ServiceClient, TimeOutClosesThePipeAndTellsWhetherItWasStillOpen)
{
    for (const bool stillOpen : {true, false}) {
        ScriptedPlatform platform;
        // Lets the hello through and then silences the pipe, so the failure falls on the request
        // under test.
        bool answering = true;
        // The return type is spelled out because the two returns have different types, nullopt and
        // an optional payload, which a lambda can't deduce into one.
        platform.answer = [&](const Request& r) -> std::optional<Bytes> {
            if (!answering)
                return std::nullopt;
            return defaultAnswer(r);
        };
        Client client(&platform, {});
        ASSERT_EQ(client.connect({}), Outcome::ok);
        answering = false;
        *platform.pipeAlive = stillOpen;
        EXPECT_EQ(client.unregisterStream(1), Outcome::pipeIo);
        EXPECT_EQ(client.pipeAliveAtFailure(), stillOpen);
        EXPECT_FALSE(client.pipeOpen());
        // A closed pipe is never used again.
        EXPECT_EQ(client.unregisterStream(1), Outcome::pipeIo);
        // The hello and the first unregister, which is logged although it got no answer. A second
        // use of the pipe would make it 3.
        EXPECT_EQ(platform.transcript->requests.size(), 2u);
    }
}

// An update without entries is still a request to replace the record, so it must differ on the
// wire from one that carries no record.
TEST(ServiceClient, UpdateWithNoEntriesSendsAnEmptyRecordAndReturnsMdns)
{
    ScriptedPlatform platform;
    platform.answer = [](const Request& r) {
        Reply reply = r.op == Op::hello ? helloReply() : okReply(r.op);
        reply.mdns = Mdns::none;
        return replyPayload(reply);
    };
    Client client(&platform, {});
    ASSERT_EQ(client.connect({}), Outcome::ok);
    // Starts at a value the reply does not carry, so the 1 checked below must have been written by
    // the call.
    std::uint8_t mdns = 9;
    EXPECT_EQ(client.updateStream(1, {}, mdns), Outcome::ok);
    EXPECT_EQ(mdns, 1);
    const auto& sent = platform.transcript->requests.back();
    EXPECT_EQ(sent.op, Op::updateStream);
    // Present with length 0; an absent record would leave this flag false, as in the tunnel-only
    // registrations.
    EXPECT_TRUE(sent.hasTxt);
    EXPECT_EQ(sent.txtLength, 0);
}

// These requests fail while being encoded, before the pipe is used, yet give the same outcome as a
// bad reply.
TEST(ServiceClient, RequestsTheCodecRefusesAreNotSent)
{
    ScriptedPlatform platform;
    Client client(&platform, {});
    ASSERT_EQ(client.connect({}), Outcome::ok);
    std::uint8_t mdns = 0;
    // Keys must come in increasing order.
    EXPECT_EQ(client.updateStream(1, {{"b", "1"}, {"a", "2"}}, mdns), Outcome::replyRefused);
    // A name that is given but empty is refused.
    const std::string empty;
    client::RegisterResult result;
    EXPECT_EQ(client.registerStream(1, &empty, 30000, {}, 0, result, false), Outcome::replyRefused);
    // Since nothing was sent, the exchange is still in step and the pipe stays usable, unlike
    // after a refused reply.
    EXPECT_TRUE(client.pipeOpen());
    EXPECT_EQ(platform.transcript->requests.size(), 1u); // the hello only
}

TEST(ServiceClient, StatusCarriesTheCountersWhenAsked)
{
    ScriptedPlatform platform;
    platform.answer = [](const Request& r) {
        if (r.op == Op::hello)
            return replyPayload(helloReply());
        Reply reply = okReply(Op::status);
        // Echoes the request's flag, so the counters come back only if the client passed on the
        // wish for them.
        reply.tunnelStatsPresent = r.tunnel;
        // The 11 counters run from 100 to 110, each different, so a shifted or cut-off list would
        // show in the last one.
        for (int i = 0; i < 11; ++i)
            reply.tunnelStats[i] = 100 + i;
        return replyPayload(reply);
    };
    Client client(&platform, {});
    ASSERT_EQ(client.connect({}), Outcome::ok);
    // Used for both calls on purpose: the second must clear the flag that the first one set.
    Reply reply;
    EXPECT_EQ(client.status(reply, true), Outcome::ok);
    EXPECT_TRUE(reply.tunnelStatsPresent);
    EXPECT_EQ(reply.tunnelStats[10], 110u);
    EXPECT_EQ(client.status(reply, false), Outcome::ok);
    EXPECT_FALSE(reply.tunnelStatsPresent);
}

TEST(ServiceClient, OutcomeTextsAndTransience)
{
    EXPECT_STREQ(client::outcomeText(Outcome::ok), "ok");
    EXPECT_STREQ(client::outcomeText(Outcome::pipeIo), "service pipe I/O failed");
    EXPECT_STREQ(client::outcomeText(Outcome::requestRefused), "service refused the request");
    // A value without a text of its own gets a fallback instead of a null pointer.
    EXPECT_STREQ(client::outcomeText(static_cast<Outcome>(12)), "unknown");
    // Collects the numbers of the transient outcomes in one string, so the comparison fails for a
    // missing one as well as for an extra one. It also ties the test to the numeric values, so
    // renumbering the outcomes changes the result.
    std::string transient;
    // Runs up to 12, the value just shown to be unknown, which must not count as transient.
    for (int i = 0; i <= 12; ++i)
        if (client::outcomeIsTransient(static_cast<Outcome>(i)))
            transient += std::to_string(i) + " ";
    EXPECT_EQ(transient, "3 5 6 8 ");
}

// Shortening a string leaves its old characters in the buffer, so wiping only the current length
// would leave part of a secret in memory.
TEST(ServiceClient, WipeClearsTheWholeText)
{
    // 64 characters are more than the common string implementations keep inside the object, so the
    // text sits in a separate buffer.
    std::string secret(64, 'a');
    // Taken before the wipe to look at the same memory afterwards, which relies on wipe keeping
    // the buffer instead of releasing it.
    const char* data = secret.data();
    const auto capacity = secret.capacity();
    // The length drops to 10, but the letters from index 11 to 63 are still there for wipe to
    // clear.
    secret.resize(10);
    client::wipe(secret);
    EXPECT_TRUE(secret.empty());
    // Goes to the capacity noted before the resize, not to the size, which is 0 by now.
    for (std::size_t i = 0; i < capacity; ++i)
        EXPECT_EQ(data[i], 0) << i;
}

} // namespace
} // namespace sonvale::netsvc::testing
