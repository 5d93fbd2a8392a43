// The relay probe against the fake relay, a refusing port and a silent one,
// and the share-code lookup against a fake HTTPS pair endpoint (a CA made at
// test time) and a plain HTTP one. Loopback only: the "public" resolvers of
// the probe are loopback ports here.
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/RelayProbe.h"
#include "tests/plugin/net/TlsTestServer.h"
#include "tests/plugin/relay/FakeRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sonvale;
using nettest::Exchange;
using nettest::TlsServer;
using Clock = std::chrono::steady_clock;

namespace {

long long msSince(Clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A loopback port nobody listens on (connects are refused).
std::uint16_t refusingPort()
{
    Fd s{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A loopback port whose accept queue is full: further handshakes go unanswered.
struct SilentPort {
    Fd listener;
    Fd filler;
    std::uint16_t port = 0;
    SilentPort()
    {
        listener.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener.fd, 0);
        socklen_t len = sizeof a;
        ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        filler.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
};

// A plain HTTP endpoint that answers one request per connection with `reply`.
struct PlainHttp {
    Fd listener;
    std::uint16_t port = 0;
    std::string reply;
    std::string lastRequest;
    std::thread thread;
    explicit PlainHttp(std::string r) : reply(std::move(r))
    {
        listener.fd = nettest::listenLoopback(port);
        thread = std::thread([this] {
            Fd c{::accept(listener.fd, nullptr, nullptr)};
            if (c.fd < 0)
                return;
            char buf[2048];
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(c.fd, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                got.append(buf, static_cast<std::size_t>(n));
            }
            lastRequest = got;
            ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        });
    }
    ~PlainHttp()
    {
        ::shutdown(listener.fd, SHUT_RDWR);
        thread.join();
    }
};

std::string http(int status, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
           + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void waitFor(const RelayProbe& probe)
{
    const auto t0 = Clock::now();
    while (probe.results().running.load() && msSince(t0) < 15000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

class RelayProbeTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        checkconn::setPublicHostsForTest({});
        pairlookup::setExtraRootsPem({});
        checkconn::threads::shutdown();
        EXPECT_EQ(checkconn::threads::running(), 0u);
    }
};

} // namespace

TEST_F(RelayProbeTest, ReachableRefusedAndSilentRelays)
{
    relaytest::FakeRelay relay;
    SilentPort silent;
    const auto refused = refusingPort();
    using enum checkconn::Tri;
    struct Case {
        std::string name;
        std::string relayUrl;
        std::vector<checkconn::HostPort> publicHosts;
        checkconn::Tri relayResult;
        checkconn::Tri publicResult;
        int maxMs;
    } cases[] = {
        {"reachable", relay.url(), {{"127.0.0.1", refused}}, Yes, NoResult, 900},
        {"refused, internet works", "ws://127.0.0.1:" + std::to_string(refused) + "/ws", {{"127.0.0.1", relay.port()}}, No, Yes, 900},
        {"refused, no internet", "ws://127.0.0.1:" + std::to_string(refused) + "/ws",
         {{"127.0.0.1", refused}, {"127.0.0.1", silent.port}}, No, No, 1900},
        // Silent relay: the connect runs into its limit before the public hosts are tried.
        {"silent relay", "ws://127.0.0.1:" + std::to_string(silent.port) + "/ws",
         {{"127.0.0.1", silent.port}, {"127.0.0.1", relay.port()}}, No, Yes, 2900},
        {"unreadable URL", "wss://relay:99999/ws", {{"127.0.0.1", relay.port()}}, NoResult, NoResult, 300},
    };
    for (const auto& c : cases) {
        checkconn::setPublicHostsForTest(c.publicHosts);
        RelayProbe probe;
        const auto t0 = Clock::now();
        ASSERT_TRUE(probe.kick(c.relayUrl, 800)) << c.name;
        if (c.maxMs > 1000) { // a probe that waits out a connect is surely still running
            EXPECT_FALSE(probe.kick(c.relayUrl, 800)) << c.name; // one probe at a time
        }
        waitFor(probe);
        const auto ms = msSince(t0);
        EXPECT_EQ(probe.results().relay.load(), c.relayResult) << c.name;
        EXPECT_EQ(probe.results().publicHost.load(), c.publicResult) << c.name;
        EXPECT_LT(ms, c.maxMs) << c.name;                 // within the sum of its connect limits
        std::printf("relay probe %-26s %lld ms\n", c.name.c_str(), ms);
    }
}

TEST_F(RelayProbeTest, LookupUrls)
{
    struct Case {
        const char* relay;
        const char* code;
        const char* want;
    } cases[] = {
        {"ws://[2001:db8::7]:9000/ws", "123456", "http://[2001:db8::7]:9000/pair/123456"},
        {"ws://192.0.2.10:8080/ws", "123456", "http://192.0.2.10:8080/pair/123456"},
        {"wss://relay.example:443/ws", "654321", "https://relay.example/pair/654321"},
        {"wss://relay.example/ws", "654321", "https://relay.example/pair/654321"},
        {"  WS://relay.example:80/x", "000000", "http://relay.example/pair/000000"},
        {"wss://relay.example/ws", "12345", ""},
        {"wss://relay.example/ws", "1234567", ""},
        {"wss://relay.example/ws", "12a456", ""},
        {"wss://relay:99999/ws", "123456", ""},
        {"", "123456", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairlookup::lookupUrl(c.relay, c.code), c.want) << c.relay << " " << c.code;
    EXPECT_EQ(pairlookup::resolve("wss://relay.example/ws", "12345", "s", 100), checkconn::ShareCodeLookup::NotChecked);
}

TEST_F(RelayProbeTest, Classification)
{
    using enum checkconn::ShareCodeLookup;
    struct Case {
        int status;
        const char* body;
        const char* expected;
        checkconn::ShareCodeLookup want;
    } cases[] = {
        {200, R"({"sessionId":"s1"})", "s1", ThisSession},
        {200, R"({"sessionId":"s2"})", "s1", NotFoundOrAnother},
        {200, R"({"sessionId":"s2"})", "", NotChecked},
        {200, R"({"wsUrl":"wss://elsewhere/ws"})", "s1", NotFoundOrAnother},
        {200, R"({"sessionId":"","wsUrl":"x"})", "s1", NotFoundOrAnother},
        {200, R"({"other":1})", "s1", NotChecked},
        {200, "not json", "s1", NotChecked},
        {200, R"(["s1"])", "s1", NotChecked},
        {404, "", "s1", NotFoundOrAnother},
        {500, R"({"sessionId":"s1"})", "s1", NotChecked},
        {0, "", "s1", NotChecked},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pairlookup::classify(c.status, c.body, c.expected), c.want) << c.status << " " << c.body;
}

TEST_F(RelayProbeTest, ShareCodeLookupOverTlsAndPlainHttp)
{
    wstest::TestCa ca{"Sonvale Test CA"};
    const auto identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    const auto otherHost = ca.issue({"DNS:relay.other"});
    pairlookup::setExtraRootsPem(ca.certificatePem());
    auto answer = [](std::string response) {
        return [response](Exchange& e) { e.send(response); };
    };
    using enum checkconn::ShareCodeLookup;
    struct Case {
        std::string name;
        const wstest::IssuedCertificate* id;
        std::string response;
        checkconn::ShareCodeLookup want;
    } cases[] = {
        {"found", &identity, http(200, R"({"sessionId":"sess-1"})"), ThisSession},
        {"another session", &identity, http(200, R"({"sessionId":"sess-2"})"), NotFoundOrAnother},
        {"unknown", &identity, http(404, R"({"error":"not_found"})"), NotFoundOrAnother},
        {"malformed answer", &identity, http(200, "{sessionId: sess-1"), NotChecked},
        {"oversized answer", &identity, http(200, R"({"sessionId":"sess-1","pad":")" + std::string(5000, 'x') + "\"}"), NotChecked},
        {"TLS wrong host", &otherHost, http(200, R"({"sessionId":"sess-1"})"), NotChecked},
    };
    for (const auto& c : cases) {
        TlsServer server(*c.id, answer(c.response));
        const auto relayUrl = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        const auto t0 = Clock::now();
        EXPECT_EQ(pairlookup::resolve(relayUrl, "123456", "sess-1", 3000), c.want) << c.name;
        const auto ms = msSince(t0);
        EXPECT_LT(ms, 3000) << c.name;
        std::printf("share-code lookup %-18s %lld ms\n", c.name.c_str(), ms);
        if (c.id == &identity) {
            ASSERT_EQ(server.requests().size(), 1u) << c.name;
            EXPECT_EQ(server.requests()[0].rfind("GET /pair/123456 HTTP/1.1\r\n", 0), 0u) << server.requests()[0];
        }
    }
    // A silent endpoint: the lookup gives up (the HTTPS client's budget covers connect and exchange).
    {
        TlsServer server(identity, [](Exchange& e) { e.stall(); });
        const auto t0 = Clock::now();
        EXPECT_EQ(pairlookup::resolve("wss://127.0.0.1:" + std::to_string(server.port()) + "/ws", "123456", "sess-1", 500), NotChecked);
        EXPECT_LT(msSince(t0), 2000);
    }
    // A "ws://" relay is asked in plain HTTP.
    {
        PlainHttp plain(http(200, R"({"sessionId":"sess-1"})"));
        EXPECT_EQ(pairlookup::resolve("ws://127.0.0.1:" + std::to_string(plain.port) + "/ws", "654321", "sess-1", 2000), ThisSession);
        EXPECT_EQ(plain.lastRequest.rfind("GET /pair/654321 HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << plain.lastRequest;
    }
    {
        PlainHttp plain(http(404, ""));
        EXPECT_EQ(pairlookup::resolve("ws://127.0.0.1:" + std::to_string(plain.port) + "/ws", "654321", "sess-1", 2000), NotFoundOrAnother);
    }
    // The replaceable transport answers instead of the network.
    pairlookup::transportOverride() = [](const std::string& url, int) {
        return pairlookup::HttpReply{url == "https://relay.example/pair/111111" ? 200 : 0, R"({"sessionId":"s"})"};
    };
    EXPECT_EQ(pairlookup::resolve("wss://relay.example/ws", "111111", "s", 100), ThisSession);
    pairlookup::transportOverride() = nullptr;
}

TEST_F(RelayProbeTest, AProbeAbandonedAtOnceLeavesNoThreadAtUnload)
{
    SilentPort silent;
    checkconn::setPublicHostsForTest({{"127.0.0.1", silent.port}});
    {
        RelayProbe probe;
        ASSERT_TRUE(probe.kick("ws://127.0.0.1:" + std::to_string(silent.port) + "/ws", 3000));
    } // the popup let go; the thread runs on
    EXPECT_EQ(checkconn::threads::running(), 1u);
    const auto t0 = Clock::now();
    checkconn::threads::shutdown(); // what the module's unload does
    EXPECT_EQ(checkconn::threads::running(), 0u);
    EXPECT_LT(msSince(t0), 1000); // the cancel flag cuts the connect short
}

TEST_F(RelayProbeTest, NoThreadToBeHadCountsNothingAndFailsTheStart)
{
    checkconn::threads::failNextLaunchForTest();
    RelayProbe probe;
    EXPECT_FALSE(probe.kick("ws://127.0.0.1:1/ws", 3000));
    EXPECT_FALSE(probe.results().running.load()) << "a later check must be able to probe again";
    EXPECT_EQ(checkconn::threads::running(), 0u);

    checkconn::threads::failNextLaunchForTest();
    checkconn::gather::CheckRun run;
    EXPECT_FALSE(run.start({}, {}));
    EXPECT_EQ(checkconn::threads::running(), 0u);

    // The next launch has its thread again.
    SilentPort silent;
    checkconn::setPublicHostsForTest({{"127.0.0.1", silent.port}});
    EXPECT_TRUE(probe.kick("ws://127.0.0.1:" + std::to_string(silent.port) + "/ws", 100));
    waitFor(probe);
    EXPECT_EQ(probe.results().relay.load(), checkconn::Tri::No);
}
