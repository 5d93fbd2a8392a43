// The mDNS rules with a scripted DNS-SD backend, the gather steps that need
// no stream, and check runs: Remote scenes against a fake HTTPS pair
// endpoint timed against their limits, and a run abandoned at once.
#include "core/lan/EmbeddedServer.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "plugin/checkconn/RelayProbe.h"
#include "plugin/checkconn/ReportRules.h"
#include "platform/Firewall.h"
#include "tests/plugin/checkconn/ClosedPort.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/un.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sonvale;
using namespace sonvale::checkconn;
using Clock = std::chrono::steady_clock;

namespace {

// Taken from the steady clock, so a change of the system time can't distort a limit. The cast
// drops fractions: 4999.9 ms reads as 4999.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Sets the name alone, because Scripted looks up its answers by name.
mdnslookup::Instance inst(const char* name)
{
    mdnslookup::Instance i;
    i.name = name;
    return i;
}

// A backend that answers from a table and counts resolves.
struct Scripted {
    // The order counts: the tests below tell from the number of resolves how far along this list a
    // lookup went.
    std::vector<mdnslookup::Instance> instances;
    std::map<std::string, mdnslookup::Resolved> resolved;
    std::vector<std::string> addrs;
    int resolves = 0;
    bool browseFails = false;
    // The three functions hold a pointer to this object, so it must outlive the backend and its
    // copies. They read the tables when called: a test may change addrs or resolved afterwards,
    // and a backend made earlier gives the new answers. The timeouts are ignored, as the answers
    // are immediate.
    mdnslookup::Backend backend()
    {
        mdnslookup::Backend b;
        b.browse = [this](std::vector<mdnslookup::Instance>& out, int) {
            // The list is handed out even when browseFails is set, so a caller has to go by the
            // return value and not by whether instances arrived.
            out = instances;
            return !browseFails;
        };
        b.resolve = [this](const mdnslookup::Instance& i, int) {
            ++resolves;
            const auto it = resolved.find(i.name);
            // A name without an entry gives a default Resolved, the same value the silent backend
            // further down returns for an instance that doesn't answer.
            return it == resolved.end() ? mdnslookup::Resolved{} : it->second;
        };
        b.addresses = [this](const std::string&, int) { return addrs; };
        return b;
    }
};

class Gather : public ::testing::Test {
protected:
    // Undoes process-wide settings, also after a failed ASSERT has ended a test early, so the next
    // test starts without them. The transport override, the loopback switch, the firewall sources
    // and the no-IPv4 sink are not reset here: a test that sets one has to put it back itself.
    void TearDown() override
    {
        mdnslookup::setBackendForTest({});
        setPublicHostsForTest({});
        pairlookup::setExtraRootsPem({});
        // Ends what check threads are left, and the count after it shows that the test leaked
        // none. Later tests launch threads again, so a shutdown must not rule out further
        // launches.
        threads::shutdown();
        EXPECT_EQ(threads::running(), 0u);
    }
};

} // namespace

TEST_F(Gather, MdnsAddressesNamesAndLogLines)
{
    // Of the nine entries five are counted: one ordinary IPv4, one 169.254 address, one global
    // IPv6, and two link-local IPv6, for which neither the %en0 scope nor upper case matters. Both
    // loopback addresses, the blank and the incomplete 1.2.3 fall into no class.
    const auto a = statusfile::classifyMdnsAddrs({"192.168.1.20", "169.254.3.4", "fe80::1%en0", "2001:db8::5", "::1",
                                                  " ", "127.0.0.1", "1.2.3", "FE80::2"});
    EXPECT_TRUE(a.ran);
    EXPECT_EQ(a.ipv4, 1);
    EXPECT_EQ(a.ipv4LinkLocal, 1);
    EXPECT_EQ(a.ipv6LinkLocal, 2);
    EXPECT_EQ(a.ipv6Global, 1);
    EXPECT_EQ(statusfile::mdnsAddrsLogLine(a), "mdns self-check: ipv4=1 ipv4_link_local=1 ipv6_global=1 ipv6_link_local=2");
    // With ipv4=0 the line gains no_ipv4=1 at its end, although a link-local IPv4 address is
    // there: that one doesn't count as having IPv4.
    EXPECT_EQ(statusfile::mdnsAddrsLogLine(statusfile::classifyMdnsAddrs({"169.254.1.1", "fe80::1"})),
              "mdns self-check: ipv4=0 ipv4_link_local=1 ipv6_global=0 ipv6_link_local=1 no_ipv4=1");
    // A default value has ran unset, which must read differently from a check that ran and found
    // nothing.
    EXPECT_EQ(statusfile::mdnsAddrsLogLine({}), "mdns self-check: not run");
    // Trailing dots and blanks go, and the suffix is added just where it is missing, so all four
    // spellings compare equal later. An empty name stays empty and doesn't become a bare ".local".
    for (const char* h : {"studio", "studio.local", "studio.local.", "studio.local. "})
        EXPECT_EQ(mdnsselfcheck::localHostFor(h), "studio.local") << h;
    EXPECT_EQ(mdnsselfcheck::localHostFor(""), "");
    EXPECT_EQ(discovery::diagnosticsLine(discovery::State::unavailable, -65563, false),
              "Wi-Fi discovery: unavailable (-65563)");
    EXPECT_EQ(discovery::diagnosticsLine(discovery::State::ok, 0, true), "Wi-Fi discovery: ok (Sonvale helper)");
}

TEST_F(Gather, NoIpv4EventOncePerProcessAndAFailedRunKeepsTheLastAnswer)
{
    int events = 0;
    // The sink gets the counts of link-local IPv4, global IPv6 and link-local IPv6. For the two
    // addresses below these are 1, 0 and 1, hence the sum of 2.
    mdnsselfcheck::setNoIpv4Sink([&](int ll4, int g6, int ll6) {
        ++events;
        EXPECT_EQ(ll4 + g6 + ll6, 2);
    });
    const auto onlyLinkLocal = statusfile::classifyMdnsAddrs({"169.254.1.1", "fe80::1"});
    // True means that there is no usable IPv4 address. The second call gives the same answer but
    // must not raise a second event.
    EXPECT_TRUE(mdnsselfcheck::recordSelfCheck(onlyLinkLocal));
    EXPECT_TRUE(mdnsselfcheck::recordSelfCheck(onlyLinkLocal));
    EXPECT_TRUE(mdnsselfcheck::recordSelfCheck({})); // not run: the last answer stands
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(mdnsselfcheck::recordSelfCheck(statusfile::classifyMdnsAddrs({"10.0.0.2"})));
    // The sink refers to the local counter, so it has to be gone before the test returns.
    mdnsselfcheck::setNoIpv4Sink({});
}

TEST_F(Gather, LookupFindsTheStreamsInstance)
{
    Scripted s;
    s.instances = {inst("A"), inst("B"), inst("C")};
    // A and B carry the same session on different ports, while C shares B's port but has no
    // session id. Each lookup below differs in which of these it may accept.
    s.resolved["A"] = {true, "a.local", 5000, "sess"};
    s.resolved["B"] = {true, "b.local", 6000, "sess"};
    s.resolved["C"] = {true, "c.local", 6000, ""};
    s.addrs = {"10.0.0.5"};
    // Same session first on another port, then on ours: the second wins.
    auto r = mdnslookup::lookup(s.backend(), {"sess", 6000, ""}, 1200, 1500);
    EXPECT_TRUE(r.ran && r.found && r.portMatches);
    // A matches the session but not the port, so the search goes on to B, which matches both, and
    // C is not asked: two resolves.
    EXPECT_EQ(s.resolves, 2);
    EXPECT_EQ(mdnslookup::outcome(r), SelfLookup::Ok);
    // No session id expected: matched by this machine's host name and the port.
    r = mdnslookup::lookup(s.backend(), {"", 5000, "A.local."}, 1200, 1500);
    // A is accepted by a.local and port 5000 although it carries a session id, since none is
    // expected here. Upper case and the final dot in the expected name make no difference.
    EXPECT_TRUE(r.found && r.portMatches);
    EXPECT_FALSE(mdnslookup::lookup(s.backend(), {"", 5000, "studio.local"}, 1200, 1500).found);
    // Only on another port: wrong_port.
    r = mdnslookup::lookup(s.backend(), {"sess", 7000, ""}, 1200, 1500);
    // A and B have the session, on 5000 and 6000, but neither is on 7000. The result is found
    // without portMatches, which is a different outcome from not being listed.
    EXPECT_EQ(mdnslookup::outcome(r), SelfLookup::WrongPort);
    // Another session everywhere: not listed.
    s.resolved["C"].sessionId = "x";
    r = mdnslookup::lookup(s.backend(), {"other", 6000, ""}, 1200, 1500);
    EXPECT_EQ(mdnslookup::outcome(r), SelfLookup::NotListed);
    // Address kinds of the found host.
    s.addrs = {"169.254.2.2"};
    // B is found as before, so the outcome now depends on its addresses alone. Limits of 1 ms are
    // enough because the scripted answers come without waiting.
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, ""}, 1, 1)), SelfLookup::LinkLocalOnly);
    s.addrs = {};
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, ""}, 1, 1)), SelfLookup::NoAddress);
    // Browse error, or no port: not run.
    s.browseFails = true;
    // The browse still hands out its three instances here. Its failure outweighs them, so a broken
    // browse isn't reported as a missing advertisement.
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, ""}, 1, 1)), SelfLookup::NotRun);
    EXPECT_FALSE(mdnslookup::lookup(s.backend(), {"sess", 0, ""}, 1, 1).ran);
}

// Another computer's stream on the same port, without a session id in its
// TXT, used to count as this one; and only the first 12 instances were looked at.
TEST_F(Gather, LookupMatchesOnlyThisStreamAndResolvesUntilFound)
{
    Scripted s;
    // All twenty share our port and name other hosts, and their session ids are empty. The port is
    // thus the one thing that could make them look like ours.
    for (int i = 0; i < 20; ++i) {
        const auto name = "other" + std::to_string(i);
        s.instances.push_back(inst(name.c_str()));
        s.resolved[name] = {true, "desk" + std::to_string(i) + ".local", 6000, ""};
    }
    s.addrs = {"10.0.0.5"};
    // The cases take away, one after the other, what could identify our stream. With neither
    // session id nor host name known, the port alone must not be enough.
    struct Case {
        const char* what;
        mdnslookup::Expect expect;
        SelfLookup outcome;
    } cases[] = {
        {"others only, on our port", {"sess", 6000, "studio.local"}, SelfLookup::NotListed},
        {"others only, no id expected", {"", 6000, "studio.local"}, SelfLookup::NotListed},
        {"no own host name known", {"", 6000, ""}, SelfLookup::NotListed},
    };
    for (const auto& c : cases) {
        // The counter runs on across lookups, so it is cleared to make the 20 below belong to this
        // case.
        s.resolves = 0;
        EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), c.expect, 1200, 1500)), c.outcome) << c.what;
        EXPECT_EQ(s.resolves, 20) << c.what; // all of them: each answered at once
    }

    // Ours comes 16th: with a session id, or on this machine's name without one.
    s.instances.insert(s.instances.begin() + 15, inst("ours"));
    s.resolved["ours"] = {true, "studio.local", 6000, "sess"};
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, "studio.local"}, 1200, 1500)), SelfLookup::Ok);
    // With no id in the TXT although one is expected, the match falls back to host name and port.
    // "Studio.local." has to equal studio.local for that.
    s.resolved["ours"].sessionId.clear();
    s.resolves = 0;
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, "Studio.local."}, 1200, 1500)), SelfLookup::Ok);
    EXPECT_EQ(s.resolves, 16); // stops once found
    // A session id of another stream on this machine is not ours.
    s.resolved["ours"].sessionId = "other";
    // Host name and port both fit here, so it is the differing id alone that rules the instance
    // out. The fallback to the host name applies to an empty id, not to a wrong one.
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(s.backend(), {"sess", 6000, "studio.local"}, 1200, 1500)), SelfLookup::NotListed);

    // Instances that never answer use up the step's budget: twelve resolve limits in all.
    std::vector<int> limits;
    // A copy in which resolve alone is replaced: browse still lists the 21 instances. At 5 ms each
    // they would need 105 ms, while twelve limits make 60 ms, so the search has to end before the
    // list does.
    mdnslookup::Backend silent = s.backend();
    silent.resolve = [&](const mdnslookup::Instance&, int timeoutMs) {
        limits.push_back(timeoutMs);
        // Sleeping for the whole limit makes the budget run out in real time, as with a host that
        // stays silent.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return mdnslookup::Resolved{};
    };
    EXPECT_EQ(mdnslookup::outcome(mdnslookup::lookup(silent, {"sess", 6000, "studio.local"}, 1, 5)), SelfLookup::NotListed);
    EXPECT_GE(limits.size(), 1u);
    EXPECT_LE(limits.size(), mdnslookup::kMaxResolves);
    // A last resolve may get what is left of the budget, less than 5 ms, but not zero or a
    // negative limit.
    for (const int l : limits)
        EXPECT_TRUE(l >= 1 && l <= 5) << l;
}

TEST_F(Gather, BrowseOutcomeLandsInTheInputs)
{
    Scripted s;
    s.instances = {inst("A")};
    s.resolved["A"] = {true, "a.local", 7000, "sess"};
    mdnslookup::setBackendForTest(s.backend());
    gather::GatherPlan plan;
    // The stream is expected on 6000 while the table has its session on 7000, which gives
    // WrongPort first. Once the id differs as well, the instance is no longer ours and the outcome
    // is NotListed.
    plan.advertising.port = 6000;
    plan.hint.sessionId = "sess";
    Inputs in;
    in.streaming = true;
    in.advertised = Tri::Yes;
    gather::fillBonjourLookup(in, plan);
    EXPECT_EQ(in.bonjourSelfLookup, SelfLookup::WrongPort);
    EXPECT_EQ(in.advertised, Tri::Yes); // wrong port leaves it
    s.resolved["A"].sessionId = "other";
    mdnslookup::setBackendForTest(s.backend());
    gather::fillBonjourLookup(in, plan);
    EXPECT_EQ(in.bonjourSelfLookup, SelfLookup::NotListed);
    // The lookup overrules what the snapshot claimed: nothing of this stream was seen, so Yes
    // becomes No. With the wrong port an advertisement did exist, and the Yes stayed.
    EXPECT_EQ(in.advertised, Tri::No);
    Inputs denied;
    denied.streaming = true;
    // The backend still in place would lead to NotListed. NotRun shows that a denied local network
    // is respected first, so a missing permission isn't taken for a missing advertisement.
    denied.localNetworkDenied = true;
    gather::fillBonjourLookup(denied, plan);
    EXPECT_EQ(denied.bonjourSelfLookup, SelfLookup::NotRun);
}

TEST_F(Gather, RemoteWithoutLookupsAsksNothingOfTheRelay)
{
    int asked = 0;
    // Replaces the HTTP exchange for the whole process and refers to the local counter, so it is
    // taken out again at the end of the test.
    pairlookup::transportOverride() = [&](const std::string&, int) {
        ++asked;
        return pairlookup::HttpReply{200, R"({"sessionId":"s"})"};
    };
    gather::GatherPlan plan;
    plan.kind = gather::GatherKind::remote;
    plan.shareCode = "123456";
    plan.relayUrl = "wss://relay.example/ws";
    plan.relaySessionId = "s";
    // The plan has all a lookup needs, code, relay and session; withLookups is the one thing
    // missing. The result must be NotChecked without a request having been made.
    EXPECT_EQ(gather::finishInputs({}, plan).inputs.relay.lookup, ShareCodeLookup::NotChecked);
    EXPECT_EQ(asked, 0);
    plan.withLookups = true;
    // The answer's sessionId "s" equals the plan's relaySessionId, which makes the code this
    // session's own. One request has to be enough for that.
    EXPECT_EQ(gather::finishInputs({}, plan).inputs.relay.lookup, ShareCodeLookup::ThisSession);
    EXPECT_EQ(asked, 1);
    pairlookup::transportOverride() = nullptr;
}

TEST_F(Gather, RemoteCheckScenesStayWithinTheirLimits)
{
    wstest::TestCa ca{"Sonvale Test CA"};
    const auto identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    // Issued by the same CA as the good certificate, so the host name is the one thing that can
    // make the handshake fail.
    const auto wrongHost = ca.issue({"DNS:relay.other"});
    // Lets the lookup's HTTPS client accept certificates of the test's CA. Without it the scenes
    // with a good certificate would fail in the handshake too.
    pairlookup::setExtraRootsPem(ca.certificatePem());
    // Content-Length must equal the body's size: {"sessionId":"sess"} is 20 bytes. When changing
    // the id, change the number too.
    const std::string found = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"sessionId\":\"sess\"}";
    const std::string unknown = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    // The length of 5 is right for "{sess", so the HTTP exchange is complete and the JSON is what
    // fails.
    const std::string malformed = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{sess";
    // A 404 is an answer about the code. A broken body, a failed handshake and silence say nothing
    // about it, so they must end as NotChecked and not as an unknown code.
    struct Case {
        const char* name;
        const wstest::IssuedCertificate* id;
        std::string answer;
        bool stall;
        ShareCodeLookup lookup;
    } cases[] = {
        {"share code found", &identity, found, false, ShareCodeLookup::ThisSession},
        {"share code unknown", &identity, unknown, false, ShareCodeLookup::NotFoundOrAnother},
        {"malformed answer", &identity, malformed, false, ShareCodeLookup::NotChecked},
        {"TLS wrong host", &wrongHost, found, false, ShareCodeLookup::NotChecked},
        {"silent endpoint", &identity, "", true, ShareCodeLookup::NotChecked},
    };
    // The lookup's limit applies to the HTTPS client twice (connect, exchange).
    const int limitMs = 2 * 3000;
    for (const auto& c : cases) {
        // Each case gets a server of its own with a new port. The handler refers to c, which lasts
        // as long as the server does.
        nettest::TlsServer server(*c.id, [&c](nettest::Exchange& e) {
            if (c.stall)
                e.stall();
            else
                e.send(c.answer);
        });
        gather::GatherPlan plan;
        plan.kind = gather::GatherKind::remote;
        plan.withLookups = true;
        plan.shareCode = "123456";
        plan.relayUrl = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        plan.relaySessionId = "sess";
        Inputs in;
        in.mode = CheckMode::Remote;
        const auto t0 = Clock::now();
        gather::CheckRun run;
        ASSERT_TRUE(run.start(in, plan));
        // The cap of 20 s is well above the 6 s limit: a run that is merely slow still finishes
        // and fails with its measured time, and one that hangs doesn't block the test.
        while (!run.finished() && msSince(t0) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto ms = msSince(t0);
        ASSERT_TRUE(run.result()) << c.name;
        EXPECT_EQ(run.result()->inputs.relay.lookup, c.lookup) << c.name;
        EXPECT_LT(ms, limitMs) << c.name;
        std::printf("remote check %-20s %lld ms (limit %d ms)\n", c.name, ms, limitMs);
    }

    // Remote failure gathering: relay refused, public hosts reachable / not.
    nettest::TlsServer reachable(identity, [](nettest::Exchange&) {});
    const auto refused = sonvale::checkconn::testing::closedLoopbackPort();
    Inputs in;
    in.mode = CheckMode::Remote;
    in.relay.relayUrl = "ws://127.0.0.1:" + std::to_string(refused) + "/ws";
    // The refused host comes first, so a Yes for publicTcp shows that one failure doesn't end the
    // search and the second host was tried.
    setPublicHostsForTest({{"127.0.0.1", refused}, {"127.0.0.1", reachable.port()}});
    auto t0 = Clock::now();
    auto got = gather::gatherRemoteFailureInputs(in);
    EXPECT_EQ(got.relay.relayTcp, Tri::No);
    EXPECT_EQ(got.relay.publicTcp, Tri::Yes);
    // Up to three dials are made, to the relay and to the two public hosts, hence three times 3000
    // ms.
    EXPECT_LT(msSince(t0), 3 * 3000);
    in.relay.relayUrl = "ws://127.0.0.1:" + std::to_string(reachable.port()) + "/ws";
    got = gather::gatherRemoteFailureInputs(in);
    EXPECT_EQ(got.relay.relayTcp, Tri::Yes);
    // The public hosts serve to tell a relay that is down from a machine without internet. Once
    // the relay answers there is nothing to tell apart, and they aren't dialled.
    EXPECT_EQ(got.relay.publicTcp, Tri::NoResult);
}

TEST_F(Gather, ACheckStartedAndAbandonedAtOnceLeavesNoThreadAtUnload)
{
    // A stalling pair endpoint keeps the worker busy well past the abandon.
    wstest::TestCa ca{"Sonvale Test CA"};
    nettest::TlsServer server(ca.issue({"IP:127.0.0.1"}), [](nettest::Exchange& e) { e.stall(); });
    pairlookup::setExtraRootsPem(ca.certificatePem());
    bool called = false;
    {
        // The inner scope destroys the run while its worker is still held by the stalled server.
        gather::CheckRun run;
        gather::GatherPlan plan;
        plan.kind = gather::GatherKind::remote;
        plan.withLookups = true;
        plan.shareCode = "123456";
        plan.relayUrl = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        ASSERT_TRUE(run.start({}, plan, [&](std::shared_ptr<const gather::Gathered>) { called = true; }));
    } // the popup closed at once
    // Destroying the run neither waits for the worker nor ends it: the thread is still counted and
    // is left to shutdown.
    EXPECT_EQ(threads::running(), 1u);
    threads::shutdown(); // the module's unload
    EXPECT_EQ(threads::running(), 0u);
    // A plain bool will do, because it is read after shutdown, when no check thread is left that
    // could write it.
    EXPECT_FALSE(called); // a dropped run's result goes nowhere
}

// The firewall step read nft through a keeper that never reported: the
// check never ended and the host's quit hung in the threads' join. Here the
// stand-in for nft stops its keeper (SIGSTOP) and sleeps; nft's own limit is
// far off, so only the quit's cancel can end it.
TEST_F(Gather, AQuitWhileTheFirewallReadersKeeperHangsIsPrompt)
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/sonvale-gather-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string folder = dir;
    const std::string nft = folder + "/nft";
    // The script stores its pid beside itself, stops its parent and becomes sleep. exec keeps the
    // pid, so the file names the sleeping process. The stream is a temporary and closes at the end
    // of the statement; a file still open for writing could not be executed.
    std::ofstream(nft) << "#!/bin/sh\necho $$ > \"${0%/*}/nft.pid\"\nkill -STOP $PPID\nexec sleep 30\n";
    std::filesystem::permissions(nft, std::filesystem::perms::owner_all);
    std::atomic<bool> read{false};
    ASSERT_TRUE(threads::launch([&] {
        firewall::Sources sources;
        // Points to a file that doesn't exist, so the firewall settings of the machine running the
        // test have no influence.
        sources.ufwConf = folder + "/no-ufw.conf";
        sources.nftPaths = {nft};
        sources.nftTimeoutMs = 60000;
        sources.mayReadNft = [] { return true; };
        sources.cancel = &threads::cancelled();
        (void)firewall::query(0, sources);
        read = true;
    }));
    long pid = 0;
    // Reopens the file on each round, since it may not exist yet or may still be empty. In both
    // cases the read fails and pid stays 0.
    for (const auto t0 = Clock::now(); pid == 0 && msSince(t0) < 10000;) {
        std::ifstream in(folder + "/nft.pid");
        if (!(in >> pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This also guards the kill further down: a pid of 0 or -1 there would signal the test's own
    // process group or all processes it may signal.
    ASSERT_GT(pid, 1) << "nft never ran";
    // The script writes its pid before it sends the stop, so having read the pid doesn't yet mean
    // that the keeper has stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its keeper stops
    const auto t0 = Clock::now();
    threads::shutdown(); // the host's quit
    EXPECT_LT(msSince(t0), 5000) << "the quit waited on the stopped keeper";
    // Shows that the query returned and its thread ran to the end, and that shutdown didn't simply
    // leave it behind.
    EXPECT_TRUE(read.load());
    EXPECT_EQ(threads::running(), 0u);
    // The stand-in ended with its keeper (a zombie, at most, of whoever adopted it).
    bool gone = false;
    for (const auto t1 = Clock::now(); !gone && msSince(t1) < 3000;) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        // The process is gone when its stat can't be read. Otherwise the state letter follows the
        // last ')': the name in parentheses may itself hold blanks or brackets. In "123 (sleep) Z
        // 1" that bracket is at 10, so the letter is at 12.
        gone = !std::getline(in, stat) || stat.substr(stat.rfind(')') + 2, 1) == "Z";
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ends a leftover before the failure is reported, so it doesn't sleep on after the test.
    if (!gone)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(gone) << "nft outlived its keeper";
    std::filesystem::remove_all(folder);
}

TEST_F(Gather, HeadlessRemoteCheckBuildsAReportOnAThreadOfItsOwn)
{
    // One refused port serves as both relay and public host, so both TCP answers must be No, at
    // once and without leaving the machine.
    const auto refused = sonvale::checkconn::testing::closedLoopbackPort();
    setPublicHostsForTest({{"127.0.0.1", refused}});
    gather::HeadlessFacts facts;
    facts.remote = true;
    facts.snapshot.mode = CheckMode::Remote;
    facts.snapshot.state = StreamState::Error;
    facts.snapshot.relay.relayUrl = "ws://127.0.0.1:" + std::to_string(refused) + "/ws";
    facts.listeners = 3;
    facts.turnedAway = 1;
    // The callback comes on another thread; this lock guards finished, got and report.
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    Inputs got;
    Report report;
    ASSERT_TRUE(gather::runHeadless(facts, [&](const Inputs& in, const Report& r) {
        std::lock_guard<std::mutex> g(lock);
        got = in;
        report = r;
        finished = true;
        // Notified with the lock held: the waiting test can't go on, and destroy the condition
        // variable, before this call is done.
        changed.notify_all();
    }));
    std::unique_lock<std::mutex> g(lock);
    // The predicate covers a callback that came before the wait began. The lock is held again
    // afterwards, so the results are read under it.
    ASSERT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return finished; }));
    EXPECT_EQ(got.relay.relayTcp, Tri::No);
    EXPECT_EQ(got.relay.publicTcp, Tri::No);
    EXPECT_EQ(got.listeners, 3);
    EXPECT_EQ(got.turnedAway, 1);
    EXPECT_FALSE(report.title.empty());
}

// The popup, the view's automatic probe and the headless check all gather a
// Wi-Fi stream from the same advertising facts: with avahi-daemon down, each
// one's report names it (the probe and the headless check used to drop it).
TEST_F(Gather, EveryWifiGatheringKeepsTheAdvertisementsFacts)
{
    gather::setLoopbackOnlyForTest(true); // dial loopback only, no mDNS self-check
    // Asks once more after the loop, so a condition met just as the time ran out still counts.
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto t0 = Clock::now();
        while (!done() && msSince(t0) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    // This and the two functions below bring the three ways of gathering to one signature, from
    // advertising facts to Inputs, so that the same cases run through each.
    const auto popup = [&](const gather::Advertising& a) {
        gather::GatherPlan plan;
        plan.kind = gather::GatherKind::wifiStreaming;
        plan.advertising = a;
        Inputs snapshot;
        snapshot.streaming = true;
        snapshot.state = StreamState::Streaming;
        gather::CheckRun run;
        EXPECT_TRUE(run.start(snapshot, plan));
        EXPECT_TRUE(waitFor([&] { return run.finished(); }));
        // Without a result it returns default Inputs, so a failed run shows up in the comparisons
        // and not as a null access.
        return run.result() ? run.result()->inputs : Inputs();
    };
    const auto autoProbe = [](const gather::Advertising& a) {
        return gather::gatherWifiStreamingInputs(a, {}, "Ardour");
    };
    const auto headless = [&](const gather::Advertising& a) {
        gather::HeadlessFacts facts;
        facts.advertising = a;
        facts.dawName = "Ardour";
        std::mutex lock;
        bool finished = false;
        Inputs got;
        EXPECT_TRUE(gather::runHeadless(facts, [&](const Inputs& in, const Report&) {
            std::lock_guard<std::mutex> g(lock);
            got = in;
            finished = true;
        }));
        // The lock is taken anew for each look and released between them, which lets the callback
        // in to store its result.
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> g(lock);
            return finished;
        }));
        std::lock_guard<std::mutex> g(lock);
        return got;
    };
    const std::pair<const char*, std::function<Inputs(const gather::Advertising&)>> paths[] = {
        {"popup", popup}, {"automatic probe", autoProbe}, {"headless", headless}};
    // A system bus that answers (a listening socket of the test's own), and one
    // out of reach, as a sandboxed DAW meets it: then avahi may well run.
    char dir[] = "/tmp/sonvale-bus-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string socketPath = std::string(dir) + "/system_bus_socket";
    // Nobody accepts on this socket. A connect succeeds as soon as the kernel queues it, which is
    // all that reachable means here, and the backlog of 64 leaves room for the connections that
    // pile up over the cases.
    const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(bus, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte less than the field: sa was zeroed, so the path stays terminated even if it is cut.
    std::strncpy(sa.sun_path, socketPath.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(bus, reinterpret_cast<const sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(bus, 64), 0);
    const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because the setenv calls below may invalidate the pointer getenv returned. The
    // pointer itself is used later just to tell an unset variable from an empty one.
    const std::string saved = before ? before : "";
    struct Case {
        bool advertised, daemonDown, busReachable;
        Tri inputsAdvertised;
        const char* rowValue;
    } cases[] = {
        {false, true, true, Tri::No, "avahi-daemon not running"},
        {false, true, false, Tri::No, "avahi-daemon out of reach"},
        {false, false, false, Tri::No, "Not advertised"},
        {true, false, true, Tri::Yes, "OK"},
    };
    for (const auto& [name, gatherWith] : paths)
        for (const auto& c : cases) {
            // Set for each gathering anew. The path ending in /none isn't created, so a connect to
            // it fails.
            const auto address = "unix:path=" + (c.busReachable ? socketPath : std::string(dir) + "/none");
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
            gather::Advertising a;
            a.port = 0; // nothing to dial: only the advertisement matters here
            a.advertised = c.advertised;
            a.daemonDown = c.daemonDown;
            const auto in = gatherWith(a);
            EXPECT_EQ(in.mdnsDaemonDown, c.daemonDown) << name;
            // The bus matters only when the daemon was reported down. In the third case the bus is
            // out of reach too, but daemonDown is false, so this stays false and the row says "Not
            // advertised".
            EXPECT_EQ(in.mdnsBusUnreachable, c.daemonDown && !c.busReachable) << name;
            EXPECT_EQ(in.advertised, c.inputsAdvertised) << name;
            // The report is built from a copy with a fixed system and streaming set, so the
            // expected row texts don't depend on the platform or on which path gathered the facts.
            auto onLinux = in;
            onLinux.os = Os::Other;
            onLinux.streaming = true;
            const auto report = build(onLinux);
            const Row* discovery = nullptr;
            for (const auto& r : report.rows)
                if (r.label == "Found automatically (mDNS / DNS-SD)")
                    discovery = &r;
            ASSERT_NE(discovery, nullptr) << name;
            EXPECT_EQ(discovery->value, c.rowValue) << name;
        }
    if (before)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ::close(bus);
    std::filesystem::remove_all(dir);
    gather::setLoopbackOnlyForTest(false);
}

// A Wi-Fi check listed the ruleset twice (once for the self-tests' section,
// once for the report): on a large ruleset that doubled its slowest step,
// and the two could judge different readings. Here a stand-in for nft
// counts its runs and lists a drop policy on the input hook.
TEST_F(Gather, TheFirewallIsReadOncePerCheck)
{
    char dir[] = "/tmp/sonvale-once-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string folder = dir;
    std::ofstream(folder + "/ruleset.json")
        << R"({"nftables":[{"metainfo":{"version":"1.0.6","release_name":"x","json_schema_version":1}},)"
           R"({"table":{"family":"inet","name":"filter","handle":1}},)"
           R"({"chain":{"family":"inet","table":"filter","name":"input","handle":1,"type":"filter","hook":"input",)"
           R"("prio":0,"policy":"drop"}}]})";
    const std::string nft = folder + "/nft";
    // Each run adds a line to the file "runs" and then prints the prepared ruleset in nft's place.
    std::ofstream(nft) << "#!/bin/sh\necho run >> \"${0%/*}/runs\"\nexec cat \"${0%/*}/ruleset.json\"\n";
    std::filesystem::permissions(nft, std::filesystem::perms::owner_all);
    // Counts the runs since the previous call: the file is deleted after reading. That is why 1 is
    // expected three times below and not 1, 2, 3. No file counts as 0.
    const auto runs = [&] {
        std::ifstream in(folder + "/runs");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        std::filesystem::remove(folder + "/runs");
        return n;
    };
    firewall::Sources sources;
    sources.ufwConf = folder + "/no-ufw.conf";
    sources.nftPaths = {nft};
    sources.mayReadNft = [] { return true; };
    // Passed by address, so sources must stay alive until the setting is cleared at the end of the
    // test.
    gather::setFirewallSourcesForTest(&sources);
    gather::setLoopbackOnlyForTest(true);

    EmbeddedServer server;
    // Port 0 lets the system pick a free one. The return value is the port in use, and 0 means
    // that the start failed.
    const auto port = server.start(0, "127.0.0.1");
    ASSERT_NE(port, 0);
    gather::GatherPlan plan;
    plan.kind = gather::GatherKind::wifiStreaming;
    plan.advertising.port = port;
    plan.hint.sessionId = server.sessionId();
    Inputs snapshot;
    snapshot.streaming = true;
    snapshot.state = StreamState::Streaming;
    snapshot.lanSessionId = server.sessionId();
    const auto g = gather::finishInputs(snapshot, plan);
    EXPECT_EQ(runs(), 1) << "a streaming check";
    // The section and the report judge the one reading alike.
    EXPECT_EQ(g.legacy.firewallEnabled, g.inputs.firewallOn);
    EXPECT_EQ(g.legacy.hostBlocked, g.inputs.incoming == Incoming::Blocked);
    EXPECT_EQ(g.inputs.portAnswersLocally, Tri::Yes);

    (void)gather::gatherWifiStreamingInputs(plan.advertising, plan.hint, "Ardour");
    EXPECT_EQ(runs(), 1) << "the automatic probe";
    plan.kind = gather::GatherKind::wifiNotStreaming;
    (void)gather::finishInputs({}, plan);
    EXPECT_EQ(runs(), 1) << "a check before streaming";

    server.stop();
    gather::setLoopbackOnlyForTest(false);
    gather::setFirewallSourcesForTest(nullptr);
    std::filesystem::remove_all(folder);
}

TEST_F(Gather, LanAddressFacts)
{
    using localconnect::LanAddress;
    Inputs none;
    // Neither call may change anything: the first has no addresses, the second no QR address.
    // qrAdapterIsWifi keeps its default of true, so an unknown adapter isn't treated as wired.
    gather::fillLanAddrsFrom(none, {}, "10.0.0.2");
    gather::fillLanAddrsFrom(none, {{"10.0.0.2", "wlan0", "Wi-Fi"}}, "");
    EXPECT_TRUE(none.lanAddresses.empty());
    EXPECT_TRUE(none.otherAddrs.empty());
    EXPECT_TRUE(none.qrAdapterIsWifi);

    Inputs in;
    gather::fillLanAddrsFrom(in,
                             {{"10.0.0.2", "eth0", "Ethernet"}, {"10.0.1.2", "wlan0", "Wi-Fi"}, {"10.0.2.2", "usb0", ""},
                              {"10.0.3.2", "eth1", "Ethernet"}, {"10.0.4.2", "eth2", "Ethernet"}},
                             "10.0.0.2");
    // All five are listed, the QR address included. The label follows in brackets, and an empty
    // one leaves the bare address without "()".
    EXPECT_EQ(in.lanAddresses, (std::vector<std::string>{"10.0.0.2 (Ethernet)", "10.0.1.2 (Wi-Fi)", "10.0.2.2",
                                                         "10.0.3.2 (Ethernet)", "10.0.4.2 (Ethernet)"}));
    EXPECT_EQ(in.qrAdapter, "Ethernet");
    EXPECT_FALSE(in.qrAdapterIsWifi);
    ASSERT_EQ(in.otherAddrs.size(), 3u); // four others, three taken
    EXPECT_EQ(in.otherAddrs[0].address, "10.0.1.2");
    EXPECT_EQ(in.otherAddrs[1].adapter, "usb0"); // no label: the interface name
    // Filling the list doesn't dial anything, so whether an address answers is still open.
    EXPECT_EQ(in.otherAddrs[2].answers, Tri::NoResult);
    EXPECT_TRUE(in.twoNetworks);
}
