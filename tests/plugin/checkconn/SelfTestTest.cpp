// The self-tests against the real LAN server on loopback, and against
// scripted WebSocket servers that answer the probe wrongly or not at all.
#include "plugin/checkconn/SelfTest.h"

#include "plugin/checkconn/CheckThreads.h"

#include "core/lan/EmbeddedServer.h"
#include "core/websocket/WebSocketServer.h"
#include "tests/plugin/checkconn/ClosedPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace sonvale::checkconn::selftest;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds, rounded down, on the steady clock, so a change of the system time can't
// disturb the bounds the tests put on it.
long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A WebSocket server on loopback that answers every text message with `reply`
// (nothing when empty), keeping its sockets so they stay open.
struct ScriptedServer {
    // Guards clients: the server's callback adds to it on a library thread while a test may be
    // polling its size.
    std::mutex lock;
    // The handlers hold only weak pointers, so these are the references that keep a socket alive
    // once onClient has returned.
    std::vector<std::shared_ptr<rtc::WebSocket>> clients;
    // Declared after lock and clients so that both exist before a callback can use them and
    // outlive the server on destruction.
    rtc::WebSocketServer server;
    // The callbacks copy reply and closeAtOnce, because they run long after the constructor's
    // parameters are gone.
    explicit ScriptedServer(std::string reply, bool closeAtOnce = false)
        : server([] {
              rtc::WebSocketServer::Configuration c;
              // Port 0 lets the system pick a free port, so several of these servers can run side
              // by side; url() reads the chosen one back.
              c.port = 0;
              c.bindAddress = "127.0.0.1";
              return c;
          }())
    {
        server.onClient([this, reply, closeAtOnce](std::shared_ptr<rtc::WebSocket> ws) {
            // A handler stored in the socket that held a shared pointer to that same socket would
            // form a cycle, and the socket would never be freed.
            std::weak_ptr<rtc::WebSocket> weak = ws;
            // Closing waits for the open event, so the dialling side meets a server that completes
            // the upgrade and then leaves, not one that refuses it.
            ws->onOpen([weak, closeAtOnce] {
                if (auto s = weak.lock(); s && closeAtOnce)
                    s->close();
            });
            // The first handler swallows binary messages; the second gets text, which is the form
            // the scripted replies are sent in too.
            ws->onMessage([](rtc::binary) {},
                          [weak, reply](std::string) {
                              if (auto s = weak.lock(); s && !reply.empty())
                                  s->send(reply);
                          });
            // Storing comes last: the move empties ws, and a client counted in the list already
            // has its handlers set.
            std::lock_guard<std::mutex> g(lock);
            clients.push_back(std::move(ws));
        });
    }
    // Stops accepting before the loop, so that new sockets don't join the list behind it, and
    // drops each socket's handlers before closing it, so that the teardown sets off no more
    // replies.
    ~ScriptedServer()
    {
        server.stop();
        std::lock_guard<std::mutex> g(lock);
        for (auto& c : clients) {
            c->resetCallbacks();
            c->close();
        }
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws"; }
};

} // namespace

TEST(SelfTest, ProbeAnswers)
{
    // Three outcomes are told apart. A probe_ok with exactly the expected id passes, and extra
    // fields don't matter. A probe_ok whose id differs ("abd" for "abc"), is missing or isn't a
    // string is a refusal, as is an error message. Anything else, including broken JSON and an
    // empty message, counts as no answer yet, so a dial goes on waiting.
    struct Case {
        const char* text;
        ProbeAnswer want;
    } cases[] = {
        {R"({"type":"probe_ok","sessionId":"abc","port":1})", ProbeAnswer::expectedSession},
        {R"({"type":"probe_ok","sessionId":"abd"})", ProbeAnswer::refused},
        {R"({"type":"probe_ok"})", ProbeAnswer::refused},
        {R"({"type":"probe_ok","sessionId":7})", ProbeAnswer::refused},
        {R"({"type":"error","code":"x"})", ProbeAnswer::refused},
        {R"({"type":"session_info"})", ProbeAnswer::silent},
        {R"({"sessionId":"abc"})", ProbeAnswer::silent},
        {R"([1,2])", ProbeAnswer::silent},
        {"not json", ProbeAnswer::silent},
        {"", ProbeAnswer::silent},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readProbeAnswer(c.text, "abc"), c.want) << c.text;
}

TEST(SelfTest, TheRealLanServerPassesOnlyForItsOwnSession)
{
    sonvale::EmbeddedServer server;
    // A returned port of 0 stands for a failed start; the test stops there, since each later dial
    // needs a live port.
    const auto port = server.start(0, "127.0.0.1");
    ASSERT_NE(port, 0);
    const auto url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    EXPECT_TRUE(testWebSocketConnection(url, 2000, server.sessionId()));
    EXPECT_TRUE(testWebSocketConnection(url, 2000, "")); // no probe expected: the upgrade suffices
    // The bound of 1500 ms lies below the dial's own limit of 2000 ms, so a dial that waited out
    // its time would be caught even though it also returns false.
    const auto t0 = Clock::now();
    EXPECT_FALSE(testWebSocketConnection(url, 2000, "another-session"));
    EXPECT_LT(msSince(t0), 1500); // a wrong session fails at once, not at the limit

    // The firewall is only asserted to have been looked at, not what was found, because that
    // depends on the machine running the test.
    const auto r = runAllChecks(port, "", true, server.sessionId(), "Ardour");
    EXPECT_TRUE(r.serverRunning);
    EXPECT_TRUE(r.localhostOk);
    EXPECT_FALSE(r.wifiOk); // no Wi-Fi address: not dialled
    EXPECT_TRUE(r.firewallChecked);
    server.stop();
}

TEST(SelfTest, WrongSilentAndClosingServersFailWithinTheirLimit)
{
    // One server for each way to go wrong: another session's id, an outright error, no reply at
    // all, a reply that has nothing to do with the probe, and a connection closed right after it
    // opens.
    ScriptedServer other(R"({"type":"probe_ok","sessionId":"other"})");
    ScriptedServer refusing(R"({"type":"error","code":"invalid_json"})");
    ScriptedServer silent("");
    ScriptedServer chatty(R"({"type":"hello"})");
    ScriptedServer closing("", true);

    // One clock covers all four dials. Their sum must stay under 2500 ms, less than a single limit
    // of 3000 ms, so not even one of them can have run to its limit.
    auto t0 = Clock::now();
    EXPECT_FALSE(testWebSocketConnection(other.url(), 3000, "mine"));
    EXPECT_FALSE(testWebSocketConnection(refusing.url(), 3000, "mine"));
    EXPECT_FALSE(testWebSocketConnection(closing.url(), 3000, "mine"));
    EXPECT_FALSE(testWebSocketConnection("ws://127.0.0.1:" + std::to_string(sonvale::checkconn::testing::closedLoopbackPort()) + "/ws", 3000, "mine"));
    EXPECT_LT(msSince(t0), 2500); // each decided at once

    // The chatty server's message has a type that is no answer to the probe, so it must neither
    // pass the test nor end it early: both servers have to use up the whole limit.
    for (auto* s : {&silent, &chatty}) {
        t0 = Clock::now();
        EXPECT_FALSE(testWebSocketConnection(s->url(), 400, "mine"));
        const auto ms = msSince(t0);
        // The limit is 400 ms; the 10 ms of slack below it absorb rounding and timer granularity,
        // and the upper bound shows that the limit is really kept.
        EXPECT_GE(ms, 390);
        EXPECT_LT(ms, 1500);
    }
    // Without an expected session, any server that upgrades passes.
    EXPECT_TRUE(testWebSocketConnection(silent.url(), 2000, ""));
    EXPECT_FALSE(testWebSocketConnection("http://127.0.0.1:1/ws", 500, "")); // not a WebSocket URL
}

// Quitting during a check waited for every self-test to run out its time:
// they never looked at the cancel flag. With limits of ten minutes, a
// shutdown that joins them ends only if they give up when the flag rises.
TEST(SelfTest, ARaisedCancelFlagEndsTheSelfTestsAtOnce)
{
    ScriptedServer silent("");
    // The value -1 means not finished. Expecting 0 after the shutdown therefore proves two things:
    // the thread ran to its end, and none of its tests passed.
    std::atomic<int> single{-1};
    std::atomic<int> dialled{-1};
    // Both jobs capture locals of this test by reference, so they have to be joined, which the
    // shutdown below does, before the locals go away.
    ASSERT_TRUE(sonvale::checkconn::threads::launch(
        [&] { single = testWebSocketConnection(silent.url(), 600000, "mine") ? 1 : 0; }));
    ASSERT_TRUE(sonvale::checkconn::threads::launch([&] {
        // Three addresses stay within the four that dialEach tries at once, so all of them are
        // waiting at the same time when the flag rises.
        const auto got = dialEach({"127.0.0.1", "127.0.0.1", "127.0.0.1"}, silent.server.port(), "mine", 600000);
        dialled = static_cast<int>(std::count(got.begin(), got.end(), true));
    }));
    // Every test has connected and waits for a probe answer that never comes.
    for (;;) {
        {
            // The lock is held for the size check alone and released before the sleep; otherwise
            // the server's callback could hardly get in to add the clients being waited for.
            std::lock_guard<std::mutex> g(silent.lock);
            // One socket from the single test plus three from dialEach. Shutting down earlier
            // could cancel dials that had not connected yet, and the wait for an answer would go
            // untested.
            if (silent.clients.size() >= 4)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once this returns the threads have ended, so the two values read next are final.
    sonvale::checkconn::threads::shutdown();
    EXPECT_EQ(single.load(), 0);
    EXPECT_EQ(dialled.load(), 0);
    // A later check runs its tests again.
    sonvale::EmbeddedServer server;
    // This dial needs the cancel flag to be down again: a flag left raised by the shutdown would
    // make it give up and fail against a healthy server.
    const auto port = server.start(0, "127.0.0.1");
    ASSERT_NE(port, 0);
    EXPECT_TRUE(testWebSocketConnection("ws://127.0.0.1:" + std::to_string(port) + "/ws", 2000, server.sessionId()));
    server.stop();
}

TEST(SelfTest, DialEachDialsAtMostFourAtOnce)
{
    sonvale::EmbeddedServer server;
    const auto port = server.start(0, "127.0.0.1");
    ASSERT_NE(port, 0);
    // An empty list gives an empty result, with no entry made up for it.
    EXPECT_TRUE(dialEach({}, port, server.sessionId(), 500).empty());
    // 127.0.0.x all reach the server bound to 127.0.0.1 only for .1.
    const std::vector<std::string> six = {"127.0.0.1", "127.0.0.2", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"};
    const auto t0 = Clock::now();
    const auto got = dialEach(six, port, server.sessionId(), 800);
    EXPECT_LT(msSince(t0), 1800); // parallel: about one limit, not four
    // Results stand in the order of the addresses. The second is false because nothing listens on
    // 127.0.0.2. The fifth and sixth name the address that does answer, yet are false: entries
    // past the fourth are reported as failed, not queued for a second round.
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, true, false, false}));
    server.stop();
}

TEST(SelfTest, ChecksWithoutAServerAndTheLegacySection)
{
    // Port 0 stands for no running server. The Wi-Fi address comes from a range reserved for
    // documentation, so no real host should answer there. The firewall is checked all the same.
    const auto r = runAllChecks(0, "192.0.2.1", false, "x");
    EXPECT_FALSE(r.serverRunning);
    EXPECT_FALSE(r.localhostOk);
    EXPECT_FALSE(r.wifiOk);
    EXPECT_TRUE(r.firewallChecked);
    EXPECT_TRUE(formatResults(r).find("The server is not running. Click Start Streaming first.") != std::string::npos);
    // Phones never arrive on loopback: its address names no interface for the firewall rules.
    for (const char* address : {"127.0.0.1", "", "not an address", "192.0.2.1"})
        EXPECT_EQ(interfaceOf(address), "") << address;

    DiagnosticResult ok;
    // The firewall flags not named here keep their defaults, which is what makes the report below
    // say that the firewall is disabled.
    ok.serverRunning = ok.localhostOk = ok.wifiOk = ok.advertised = ok.firewallChecked = true;
    ok.port = 5000;
    ok.localIp = "192.168.1.5";
    ok.interfaces = {"eth0: 192.168.1.5"};
    const auto text = formatResults(ok);
    // The first line takes 42 characters with its newline, and the next 4 show that the second
    // line opens with OK as well.
    EXPECT_EQ(text.substr(0, 46), "  OK  Local server listening on port 5000\n  OK");
    // Searching for both lines as one string also pins their order and that nothing stands between
    // them.
    EXPECT_NE(text.find("  OK  mDNS / DNS-SD advertising stream\n  OK  Firewall disabled\n"), std::string::npos);
    EXPECT_NE(text.find("\nNetwork:\n  eth0: 192.168.1.5\n\n"), std::string::npos);
    const std::string end = "Make sure your phone is on the same Wi-Fi network as this computer.";
    // Comparing the tail shows that the advice is the very last thing in the text, without even a
    // newline after it.
    EXPECT_EQ(text.substr(text.size() - end.size()), end);

    // A firewall that could not be read is never reported as off.
    ok.firewallUnread = true;
    // Here firewallEnabled is still false, which alone would read as a disabled firewall; the
    // unread flag has to take precedence.
    EXPECT_NE(formatResults(ok).find("  UNKNOWN  Firewall state could not be read\n"), std::string::npos);
    EXPECT_EQ(formatResults(ok).find("disabled"), std::string::npos);

    DiagnosticResult blocked = ok;
    // The copy took over the unread flag set just above, so it must be cleared to describe a
    // firewall whose rules were read.
    blocked.firewallUnread = false;
    blocked.wifiOk = false;
    blocked.firewallEnabled = blocked.hostBlocked = true;
    blocked.dawName = "Ardour";
    blocked.ufwIsTheFix = true;
    const auto b = formatResults(blocked);
    EXPECT_NE(b.find("  FAIL  Ardour BLOCKED by firewall\n"), std::string::npos);
    // The Linux words: the port to allow and ufw's command, no macOS pane.
    EXPECT_NE(b.find("This computer's firewall is blocking TCP port 5000, which Ardour\nstreams on.\n\n"
                     "To fix this, allow incoming TCP connections on port 5000,\nfor example: sudo ufw allow 5000/tcp\n"),
              std::string::npos) << b;
    // Another firewall drops it: ufw's command would let nobody in.
    blocked.ufwIsTheFix = false;
    EXPECT_NE(formatResults(blocked).find("To fix this, allow incoming TCP connections on port 5000.\nThen run the "
                                          "check again."),
              std::string::npos)
        << formatResults(blocked);
    EXPECT_EQ(formatResults(blocked).find("ufw"), std::string::npos) << formatResults(blocked);
    // The firewall stays on and the Wi-Fi dial stays failed, but no rule is known to block the
    // port, so the text may only suspect the firewall.
    blocked.hostBlocked = false;
    EXPECT_NE(formatResults(blocked).find("may be blocking it by default.\n\nTo fix this, allow incoming TCP connections "
                                          "on port 5000"),
              std::string::npos);
    // Covers a passing report, a blocked one with ufw's command, and the last state of blocked,
    // where the firewall is merely suspected.
    for (const auto& t : { text, b, formatResults(blocked) })
        for (const char* mac : { "macOS", "Mac", "Bonjour", "Open Settings", "Applications" })
            EXPECT_EQ(t.find(mac), std::string::npos) << mac << "\n" << t;
}

// Here the Wi-Fi self-test runs over loopback: its pass used to end the
// section with "Nothing wrong found" right after a firewall FAIL line, after
// "allowed" for a firewall whose verdict was unknown, and after a failed
// advertisement. The section now says what the report's head says.
TEST(SelfTest, TheLegacySectionTellsTheSameTruthAsTheHead)
{
    // The baseline each row below starts from. wifiOk stays true in all of them, so a doubt in the
    // report can't come from a failed Wi-Fi dial.
    DiagnosticResult passing;
    passing.serverRunning = passing.localhostOk = passing.wifiOk = passing.advertised = passing.firewallChecked = true;
    passing.port = 5000;
    passing.localIp = "192.168.1.5";
    passing.dawName = "Ardour";
    // Ends without punctuation on purpose: one row continues it with a full stop, another with a
    // comma and ufw's command.
    const std::string unreadVerdict =
        "This check couldn't read the firewall settings, so it can't tell whether phones are let in.\n"
        "Make sure the firewall lets in incoming TCP connections on port 5000";
    struct Case {
        const char* what;
        // The rows fill these by position, so a new flag placed in between would shift the meaning
        // of the existing rows.
        bool unread, enabled, hostBlocked, portUnknown, advertised, ufwIsTheFix;
        std::string firewallLine;
        std::string verdict;
        // Defaults let most rows stop after the verdict. A row that needs a later field must spell
        // out those before it: "false, true" after the verdict sets mdnsBlocked.
        bool ipv6Dropped = false, mdnsBlocked = false, mdnsUnknown = false;
        const char* mdnsFamily = "";
        bool rulesRead = false;
    } cases[] = {
        {"unread", true, false, false, false, true, false, "  UNKNOWN  Firewall state could not be read\n",
         unreadVerdict + ".\nMake sure your phone is on the same Wi-Fi network as this computer."},
        {"on, rules unreadable (ufw)", false, true, false, true, true, true,
         "  UNKNOWN  Firewall on: whether it lets in TCP port 5000 could not be told\n",
         unreadVerdict + ",\nfor example: sudo ufw allow 5000/tcp.\n"},
        // Read whole, one rule not judged: never "couldn't read".
        {"on, a rule not judged", false, true, false, true, true, false,
         "  UNKNOWN  Firewall on: whether it lets in TCP port 5000 could not be told\n",
         "This check read the firewall rules but couldn't tell from them whether phones are let in.\n"
         "Make sure the firewall lets in incoming TCP connections on port 5000.\n",
         false, false, false, "", true},
        {"blocking", false, true, true, false, true, false, "  FAIL  Ardour BLOCKED by firewall\n",
         "This computer's firewall is blocking TCP port 5000, which Ardour\nstreams on.\n\nTo fix this, allow "},
        {"read, letting phones in", false, true, false, false, true, false, "  OK  Firewall: Ardour allowed\n",
         "Nothing wrong found on this computer."},
        {"off", false, false, false, false, true, false, "  OK  Firewall disabled\n",
         "Nothing wrong found on this computer."},
        {"off, not advertised", false, false, false, false, false, false, "  OK  Firewall disabled\n",
         "The stream is not advertised on the network, so phones can't find it automatically.\n"
         "Scan the QR code instead."},
        // Phones that resolve the IPv6 address are dropped, those dialling the
        // connect link's IPv4 one are not: a warning, never "Nothing wrong found".
        {"dropping IPv6 phones only", false, true, false, false, true, false,
         "  OK  Firewall: Ardour allowed for IPv4 phones\n"
         "  WARN  Firewall drops TCP port 5000 for IPv6: phones using IPv6 can't connect\n",
         "The firewall drops IPv6 connections to TCP port 5000, so phones using IPv6 can't connect.\n"
         "Allow incoming IPv6 connections on that port.",
         true},
        {"dropping mDNS over IPv6 only", false, true, false, false, true, false,
         "  WARN  Firewall drops mDNS queries (5353/udp) over IPv6: phones using IPv6 can't find the stream\n"
         "  OK  Firewall: Ardour allowed\n",
         "The firewall drops mDNS queries (UDP port 5353) over IPv6, so phones using IPv6 can't find the stream "
         "automatically.\nAllow incoming UDP on port 5353 for IPv6, or scan the QR code instead.",
         false, false, false, "IPv6"},
        {"dropping mDNS", false, true, false, false, true, false,
         "  FAIL  Firewall drops mDNS queries (5353/udp): phones can't find the stream\n  OK  Firewall: Ardour allowed\n",
         "The firewall drops mDNS queries (UDP port 5353), so phones can't find the stream automatically.\n"
         "Allow incoming UDP on port 5353, or scan the QR code instead.",
         false, true},
        {"letting phones in, mDNS not told", false, true, false, false, true, false,
         "  OK  Firewall: Ardour allowed\n  UNKNOWN  Firewall on: whether it lets in mDNS queries (5353/udp) could not be "
         "told\n",
         "This check couldn't tell whether the firewall lets in mDNS queries (UDP port 5353)", false, false, true},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so no flag leaks from one case into the next.
        auto r = passing;
        r.firewallUnread = c.unread;
        r.firewallEnabled = c.enabled;
        r.hostBlocked = c.hostBlocked;
        r.portUnknown = c.portUnknown;
        r.advertised = c.advertised;
        r.ufwIsTheFix = c.ufwIsTheFix;
        r.ipv6Dropped = c.ipv6Dropped;
        // Names the one IP family whose mDNS queries are dropped, which gives a WARN line;
        // mdnsBlocked gives a FAIL line instead.
        r.mdnsDroppedFamily = c.mdnsFamily;
        r.mdnsBlocked = c.mdnsBlocked;
        r.mdnsUnknown = c.mdnsUnknown;
        r.rulesRead = c.rulesRead;
        const auto text = formatResults(r);
        EXPECT_NE(text.find(c.firewallLine), std::string::npos) << c.what << "\n" << text;
        EXPECT_NE(text.find(c.verdict), std::string::npos) << c.what << "\n" << text;
        // Doubt is read from the printed lines, not from the flags, so the closing words are held
        // against what the user sees. With IPv6 phones dropped there is an OK line and a WARN
        // line, and the WARN alone must rule out "Nothing wrong found".
        const bool doubt = text.find("  FAIL  ") != std::string::npos || text.find("  UNKNOWN  ") != std::string::npos
                           || text.find("  WARN  ") != std::string::npos;
        EXPECT_EQ(text.find("Nothing wrong found") != std::string::npos, !doubt) << c.what << "\n" << text;
        // The word may appear only where the expected firewall line has it. Advice to "allow" a
        // port doesn't match, so the blocked report can still give it.
        EXPECT_EQ(text.find("allowed") != std::string::npos, std::string(c.firewallLine).find("allowed") != std::string::npos)
            << c.what << "\n" << text;
        // The test of the own address is never called a reach from the network.
        EXPECT_EQ(text.find("Reachable from network"), std::string::npos) << text;
        EXPECT_NE(text.find("  OK  Answers at this computer's address (192.168.1.5), tested from this computer only\n"),
                  std::string::npos)
            << text;
    }
}

TEST(SelfTest, ListeningIsReadFromTheKernelsSocketTables)
{
    // The column header is what marks a text as a socket table; the rows follow the layout of
    // Linux's /proc/net/tcp, with addresses and ports in hex.
    const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // Port 0xB8D6 = 47318.
    const std::string listen4 = "   0: 00000000:B8D6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
    // State 01 is an established connection, 0A a listening socket. This row has the same local
    // port as the listener, so the port alone must not decide.
    const std::string open4 = "   1: 0100007F:B8D6 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n";
    // An IPv6 address takes 32 hex digits instead of 8, so the port sits further right than in an
    // IPv4 row.
    const std::string listen6 = "   0: 00000000000000000000000000000000:B8D6 00000000000000000000000000000000:0000 0A "
                                "00000000:00000000 00:00000000 00000000     0        0 3 1\n";
    struct Case {
        const char* what;
        std::string table;
        // A header without rows means that nothing listens, while a missing header means that the
        // table can't be relied on, even when a valid listener row follows. Damaged rows under a
        // good header are passed over, and the listener after them still counts.
        Listening want;
    } cases[] = {
        {"IPv4 listener", head + open4 + listen4, Listening::yes},
        {"IPv6 listener", head + listen6, Listening::yes},
        {"only a connection on the port", head + open4, Listening::no},
        {"empty table", head, Listening::no},
        {"not a socket table", "garbage\n" + listen4, Listening::notRead},
        {"nothing", "", Listening::notRead},
        {"broken lines skipped", head + "   0: 00000000:ZZZZ 00000000:0000 0A\n   1: short\n" + listen4, Listening::yes},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listensIn(c.table, 47318), c.want) << c.what;
    // The neighbouring port must not match the row for 47318.
    EXPECT_EQ(listensIn(head + listen4, 47319), Listening::no);
}

// The plain firewall drop of the high ports drops the loopback self-connect
// too: the section used to close with "Try restarting the plugin or your
// DAW" while the server listened. Restarting is said only where nothing
// listens on the port.
TEST(SelfTest, AFailedLoopbackDialIsTheServersFaultOnlyWhereNothingListens)
{
    // localhostOk and wifiOk keep their default of false: the dial has failed in each row, and
    // only the listener and the firewall tell the rows apart.
    DiagnosticResult base;
    base.serverRunning = base.firewallChecked = base.advertised = true;
    base.port = 5000;
    base.localIp = "192.168.1.5";
    base.dawName = "Ardour";
    // Matched with its capital T, so the softer "if not, try restarting" of the row where the
    // listener is unknown doesn't count as this advice.
    const std::string restart = "Try restarting the plugin or your DAW.";
    struct Case {
        const char* what;
        // This outweighs serverRunning, which is true throughout: with no listener found, the
        // first line of the report turns to FAIL.
        Listening listening;
        bool firewallOn, hostBlocked, unread;
        // Each piece must occur somewhere in the text; their order is not checked.
        std::vector<std::string> said;
        bool restarts;
    } cases[] = {
        {"nothing listens", Listening::no, false, false, false,
         {"  FAIL  Local server listening on port 5000\n", "  FAIL  Local server accepting connections (loopback)\n",
          "The server started but isn't accepting connections.\n" + restart},
         true},
        {"listening, the firewall read to drop the port", Listening::yes, true, true, false,
         {"  OK  Local server listening on port 5000\n",
          "  FAIL  Loopback connection to the listening server refused on this computer\n",
          "  FAIL  Ardour BLOCKED by firewall\n",
          "This computer's firewall is blocking TCP port 5000, which Ardour\nstreams on.\n\n"
          "To fix this, allow incoming TCP connections on port 5000.\nThen run the check again."},
         false},
        {"listening, the firewall not readable", Listening::yes, false, false, true,
         {"  FAIL  Loopback connection to the listening server refused on this computer\n",
          "  UNKNOWN  Firewall state could not be read\n",
          "The server is listening on port 5000, but connections to it are refused on this computer,\n"
          "most likely by a firewall.\nMake sure the firewall lets in incoming TCP connections on port 5000.\n"
          "Then run the check again."},
         false},
        {"listening, the firewall read as letting phones in", Listening::yes, true, false, false,
         {"  OK  Firewall: Ardour allowed\n", "connections to it are refused on this computer,\nmost likely by a firewall."},
         false},
        {"not known whether it listens", Listening::notRead, false, false, false,
         {"  OK  Local server listening on port 5000\n", "  FAIL  Local server accepting connections (loopback)\n",
          "The server doesn't answer connections on this computer. A firewall may be refusing them;\n"
          "if not, try restarting the plugin or your DAW."},
         false},
    };
    for (const auto& c : cases) {
        auto r = base;
        r.listening = c.listening;
        r.firewallEnabled = c.firewallOn;
        r.hostBlocked = c.hostBlocked;
        r.firewallUnread = c.unread;
        const auto text = formatResults(r);
        for (const auto& s : c.said)
            EXPECT_NE(text.find(s), std::string::npos) << c.what << ": no\n" << s << "\nin\n" << text;
        EXPECT_EQ(text.find(restart) != std::string::npos, c.restarts) << c.what << "\n" << text;
        EXPECT_EQ(text.find("Nothing wrong found"), std::string::npos) << c.what;
    }
}

TEST(SelfTest, AFailedLoopbackDialLooksAtThePortsListener)
{
    // Nobody listens: the server's own fault.
    const auto closed = sonvale::checkconn::testing::closedLoopbackPort();
    // The port is not 0, so the run takes the server as started and really dials; the refused dial
    // is then explained by the missing listener.
    const auto none = runAllChecks(closed, "", true, "x");
    EXPECT_FALSE(none.localhostOk);
    EXPECT_EQ(none.listening, Listening::no);
    EXPECT_EQ(portListening(closed), Listening::no);

    // A socket listens but never speaks WebSocket: the dial fails while the
    // port listens, as behind a firewall that drops it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Zeroed, so the port is 0 and bind picks a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes TCP connections for a listening socket without any accept call, so the
    // dial connects but gets no answer to its upgrade request.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const auto port = ntohs(a.sin_port);
    EXPECT_EQ(portListening(port), Listening::yes);
    // The socket is closed only after this run, which needs it open both for the dial and for
    // finding the listener.
    const auto mute = runAllChecks(port, "", true, "x");
    ::close(fd);
    EXPECT_FALSE(mute.localhostOk);
    EXPECT_EQ(mute.listening, Listening::yes);
    EXPECT_EQ(formatResults(mute).find("Try restarting"), std::string::npos) << formatResults(mute);
}
