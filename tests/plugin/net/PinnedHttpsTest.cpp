// The HTTPS client against real peers on loopback: a TLS server with a CA
// made at test time and a scripted CONNECT proxy.
#include "core/net/BoundedResolver.h"
#include "plugin/net/PinnedHttps.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace sonvale::pinnedhttps;
using nettest::Exchange;
using nettest::ScriptedProxy;
using nettest::TlsServer;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TlsServer::Script answer(std::string response)
{
    return [response](Exchange& e) {
        e.readBody();
        e.send(response);
    };
}

class PinnedHttps : public ::testing::Test {
protected:
    wstest::TestCa ca{"Sonvale Test CA"};
    wstest::IssuedCertificate identity =
        ca.issue({"DNS:localhost", "IP:127.0.0.1", "DNS:sonvale.test", "IP:::ffff:127.0.0.1"});
    nettest::ProxyEnvironment environment;

    Options options() const
    {
        Options o;
        o.extraRootsPem = ca.certificatePem();
        o.timeoutMs = 10000;
        return o;
    }
    static std::string url(const TlsServer& server, const std::string& host = "localhost",
                           const std::string& path = "/")
    {
        return "https://" + host + ":" + std::to_string(server.port()) + path;
    }
};

} // namespace

TEST_F(PinnedHttps, SendsOneRequestPerConnectionExactlyAsWritten)
{
    TlsServer server(identity, answer(kOk));
    Options o = options();
    o.headers = {{"X-Install", "abc"}, {"Bad Name", "x"}, {"X-Bad", "a\nb"}, {"Authorization", "Bearer t"}};

    const Reply got = get(url(server, "localhost", "/v1/check?code=123456"), o, nullptr);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "ok");
    const Reply posted = postJson(url(server, "127.0.0.1", "/v1/e"), "{\"event\":\"x\"}", o, nullptr);
    EXPECT_EQ(posted.status, 200);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(server.connections(), 2);
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(requests[0], "GET /v1/check?code=123456 HTTP/1.1\r\nHost: localhost:" + port +
                               "\r\nAccept: application/json\r\nX-Install: abc\r\nAuthorization: Bearer t\r\n"
                               "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[1], "POST /v1/e HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                               "\r\nAccept: application/json\r\nX-Install: abc\r\nAuthorization: Bearer t\r\n"
                               "Content-Type: application/json\r\nContent-Length: 13\r\nConnection: close\r\n\r\n"
                               "{\"event\":\"x\"}");
}

TEST_F(PinnedHttps, RefusedUrlsNeverReachTheNetwork)
{
    TlsServer server(identity, answer(kOk));
    const std::string port = std::to_string(server.port());
    for (const std::string& bad : {"http://localhost:" + port + "/", "HTTPS://localhost:" + port + "/",
                                   "https://localhost:" + port + "/a b", "https://:" + port + "/"}) {
        const Reply r = get(bad, options(), nullptr);
        EXPECT_EQ(r.status, 0) << bad;
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(PinnedHttps, ResponsesAreReturnedAsTheyCome)
{
    struct Case {
        const char* name;
        TlsServer::Script script;
        std::size_t maxBody;
        int status;
        std::string body;
        std::string date = {};
    };
    const std::vector<Case> cases = {
        {"404 with a body", answer("HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\nno such code"), 1000, 404,
         "no such code"},
        {"redirect returned, not followed",
         answer("HTTP/1.1 302 Found\r\nLocation: https://elsewhere.example/\r\nContent-Length: 0\r\n\r\n"), 1000, 302,
         ""},
        {"chunk complete at its last-chunk line",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n");
             e.stall();
         },
         1000, 200, "hello"},
        {"chunks in separate records",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc");
             e.send("\r\n4;x=y\r\ndefg\r\n");
             e.send("0\r\n\r\n");
         },
         1000, 200, "abcdefg"},
        {"chunk above the cap", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n"), 1000, 0, ""},
        {"length 10 with 12 bytes",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789AB");
             e.stall();
         },
         1000, 200, "0123456789"},
        {"close after 4 of 10 bytes",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
             e.closeWithoutNotify();
         },
         1000, 0, ""},
        {"length above the cap", answer("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n"), 1000, 0, ""},
        {"read to a close without close_notify",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\n\r\nuntil the end");
             e.closeWithoutNotify();
         },
         1000, 200, "until the end"},
        {"read to a close with close_notify", answer("HTTP/1.1 200 OK\r\n\r\nuntil the end"), 1000, 200,
         "until the end"},
        {"unframed body above the cap", answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x')), 1000, 0, ""},
        {"received total above cap and allowance", answer("HTTP/1.1 200 OK\r\n\r\n" + std::string(20000, 'x')), 1000,
         0, ""},
        {"close before the head",
         [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nContent-");
             e.closeWithoutNotify();
         },
         1000, 0, ""},
        {"unreadable status", answer("HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nhi"), 1000, 0, ""},
        {"not HTTP", answer("SSH-2.0-OpenSSH_9.2p1 Debian\r\n\r\n"), 1000, 0, ""},
        {"date in lower case with blanks",
         answer("HTTP/1.1 200 OK\r\ndate:  Tue, 15 Dec 2026 10:00:00 GMT \t\r\nContent-Length: 0\r\n\r\n"), 1000, 200,
         "", "Tue, 15 Dec 2026 10:00:00 GMT"},
    };
    for (const auto& c : cases) {
        TlsServer server(identity, c.script);
        Options o = options();
        o.maxBodyBytes = c.maxBody;
        const auto start = Clock::now();
        const Reply r = get(url(server), o, nullptr);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
        EXPECT_EQ(r.date, c.date) << c.name;
        EXPECT_EQ(r.retryAfter, "") << c.name;
        // None of these waits for a deadline: a complete reply is returned at once.
        EXPECT_LT(msSince(start), 5000) << c.name;
    }
}

TEST_F(PinnedHttps, TheCertificateMustChainToATrustedRootAndNameTheHost)
{
    wstest::TestCa stranger("Unknown CA");
    const auto fromStranger = stranger.issue({"DNS:localhost"});
    const auto otherName = ca.issue({"DNS:other.example"});
    const auto nameOnly = ca.issue({"DNS:localhost"});
    const auto addressAsName = ca.issue({"DNS:127.0.0.1"});
    const auto wildcard = ca.issue({"DNS:*.test"});

    const std::string caFile = ::testing::TempDir() + "sonvale-test-ca.pem";
    std::ofstream(caFile) << ca.certificatePem();

    struct Case {
        const char* name;
        const wstest::IssuedCertificate& identity;
        std::string host;
        std::string extraRoots;
        bool systemRoots;
        int status;
    };
    const std::string ours = ca.certificatePem();
    const std::vector<Case> cases = {
        {"trusted, right name", identity, "localhost", ours, false, 200},
        {"trusted, right address", identity, "127.0.0.1", ours, false, 200},
        {"certificate for another name", otherName, "localhost", ours, false, 0},
        {"name certificate for an address", nameOnly, "127.0.0.1", ours, false, 0},
        {"address written as a name", addressAsName, "127.0.0.1", ours, false, 0},
        {"unknown CA", fromStranger, "localhost", ours, false, 0},
        {"unknown CA supplied as extra root", fromStranger, "localhost", stranger.certificatePem(), false, 200},
        {"no extra roots", identity, "localhost", "", false, 0},
        {"garbage extra roots", identity, "localhost", "-----BEGIN CERTIFICATE-----\nnope\n", false, 0},
        {"system roots that trust the CA", identity, "localhost", "", true, 200},
    };
    const char* savedCertFile = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    for (const auto& c : cases) {
        TlsServer server(c.identity, answer(kOk));
        Options o = options();
        o.extraRootsPem = c.extraRoots;
        o.useSystemRoots = c.systemRoots;
        EXPECT_EQ(get(url(server, c.host), o, nullptr).status, c.status) << c.name;
    }
    // Wildcards cover one label of a name, never an address.
    {
        TlsServer server(wildcard, answer(kOk));
        EXPECT_EQ(get(url(server, "127.0.0.1"), options(), nullptr).status, 0);
    }
    if (savedCertFile != nullptr)
        ::setenv("SSL_CERT_FILE", savedCertFile, 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    std::remove(caFile.c_str());
}

TEST_F(PinnedHttps, CancelEndsEveryWait)
{
    struct Case {
        const char* name;
        bool handshake;
        bool throughSilentProxy;
    };
    const Case cases[] = {
        {"server never starts TLS", false, false},
        {"server silent after the request", true, false},
        {"proxy never answers", true, true},
    };
    for (const auto& c : cases) {
        TlsServer server(identity, [](Exchange& e) { e.stall(); }, {c.handshake});
        ScriptedProxy silentProxy("", server.port());
        Options o = options();
        o.timeoutMs = 60000;
        if (c.throughSilentProxy)
            o.proxy = sonvale::sysproxy::HostPort{"127.0.0.1", silentProxy.port()};
        Cancel cancel;
        Clock::time_point cancelledAt;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancelledAt = Clock::now();
            cancel.flag = true;
        });
        const Reply r = get(url(server), o, &cancel);
        canceller.join();
        EXPECT_EQ(r.status, 0) << c.name;
        // Waits poll in slices of 100 ms; the bound is loose so a busy machine passes.
        EXPECT_LT(msSince(cancelledAt), 1000) << c.name;
    }
    // A flag set before the call ends it before any wait.
    TlsServer server(identity, answer(kOk));
    Cancel already;
    already.flag = true;
    EXPECT_EQ(get(url(server), options(), &already).status, 0);
}

namespace {

int slowLookup(const char* host, const char* port, const addrinfo* hints, addrinfo** result)
{
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return getaddrinfo(host, port, hints, result);
}

} // namespace

TEST_F(PinnedHttps, EachPhaseEndsAtItsDeadline)
{
    struct Case {
        const char* name;
        bool handshake;
        bool slowResolution;
    };
    const Case cases[] = {
        {"TLS never starts", false, false},
        {"no answer to the request", true, false},
        {"name resolution hangs", true, true},
    };
    for (const auto& c : cases) {
        TlsServer server(identity, [](Exchange& e) { e.stall(); }, {c.handshake});
        if (c.slowResolution)
            sonvale::net::setLookupForTest(slowLookup);
        Options o = options();
        o.timeoutMs = 300;
        const auto start = Clock::now();
        const Reply r = get(url(server), o, nullptr);
        sonvale::net::setLookupForTest(nullptr);
        EXPECT_EQ(r.status, 0) << c.name;
        // Two budgets at most; a late resolver answer is dropped, not awaited.
        EXPECT_LT(msSince(start), 2500) << c.name;
    }
}

TEST_F(PinnedHttps, AResetDuringALargePostLeavesTheProcessAlive)
{
    struct sigaction current {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action to prove anything";

    const std::string body = "\"" + std::string(32 << 20, 'a') + "\"";
    for (int attempt = 0; attempt < 3; ++attempt) {
        TlsServer server(identity, [](Exchange& e) { e.reset(); });
        Options o = options();
        const Reply r = postJson(url(server), body, o, nullptr);
        EXPECT_EQ(r.status, 0);
    }
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "the client must never change the disposition";
}

TEST_F(PinnedHttps, ExplicitProxyTunnelWithCredentials)
{
    struct Case {
        std::string credentials;
        std::string authorization;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"sonvale:secret", "Proxy-Authorization: Basic c29udmFsZTpzZWNyZXQ=\r\n"},
    };
    for (const auto& c : cases) {
        TlsServer server(identity, answer(kOk));
        ScriptedProxy proxy(kTunnelOpen, server.port());
        Options o = options();
        o.proxy = sonvale::sysproxy::HostPort{"127.0.0.1", proxy.port()};
        o.proxyCredentials = c.credentials;
        // The name exists only behind the proxy: it is never resolved here.
        const Reply r = get(url(server, "sonvale.test", "/via"), o, nullptr);
        EXPECT_EQ(r.status, 200) << c.credentials;
        const std::string target = "sonvale.test:" + std::to_string(server.port());
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                                           c.authorization +
                                           "Proxy-Connection: keep-alive\r\nUser-Agent: Sonvale\r\n\r\n");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].rfind("GET /via HTTP/1.1\r\nHost: " + target + "\r\n", 0), 0u);
    }
}

TEST_F(PinnedHttps, ProxyRefusalsFailTheCall)
{
    const std::vector<std::string> answers = {
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
        "HTTP/1.1 302 Found\r\nLocation: http://login.example/\r\n\r\n",
        "HTTP/1.1 200 OK" + std::string(9000, ' '),
        "NOT-HTTP 200 OK\r\n\r\n",
    };
    for (const auto& a : answers) {
        TlsServer server(identity, answer(kOk));
        ScriptedProxy proxy(a, server.port());
        Options o = options();
        o.proxy = sonvale::sysproxy::HostPort{"127.0.0.1", proxy.port()};
        EXPECT_EQ(get(url(server), o, nullptr).status, 0) << a.substr(0, 30);
        EXPECT_EQ(server.connections(), 0) << a.substr(0, 30);
    }
    // Credentials that would break the request line are never sent.
    TlsServer server(identity, answer(kOk));
    ScriptedProxy proxy(kTunnelOpen, server.port());
    Options o = options();
    o.proxy = sonvale::sysproxy::HostPort{"127.0.0.1", proxy.port()};
    o.proxyCredentials = "user:pw\r\nX-Injected: 1";
    EXPECT_EQ(get(url(server), o, nullptr).status, 0);
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(PinnedHttps, SystemProxyFromTheEnvironment)
{
    // An IPv4-mapped loopback address: on loopback, yet not one of the
    // names that always go direct.
    const std::string mapped = "::ffff:127.0.0.1";
    struct Case {
        const char* name;
        bool useSystemProxy;
        std::string noProxy;
        bool explicitProxy;
        bool throughEnvironmentProxy;
    };
    const Case cases[] = {
        {"HTTPS_PROXY is used", true, "", false, true},
        {"NO_PROXY goes direct", true, mapped, false, false},
        {"system proxy not asked for", false, "", false, false},
        {"explicit proxy wins", true, "", true, false},
    };
    for (const auto& c : cases) {
        TlsServer server(identity, answer(kOk));
        ScriptedProxy environmentProxy(kTunnelOpen, server.port());
        ScriptedProxy explicitProxy(kTunnelOpen, server.port());
        nettest::ProxyEnvironment env;
        env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(environmentProxy.port()));
        if (!c.noProxy.empty())
            env.set("NO_PROXY", "other.example," + c.noProxy);
        Options o = options();
        o.useSystemProxy = c.useSystemProxy;
        if (c.explicitProxy)
            o.proxy = sonvale::sysproxy::HostPort{"127.0.0.1", explicitProxy.port()};
        EXPECT_EQ(get(url(server, "[" + mapped + "]"), o, nullptr).status, 200) << c.name;
        const std::string connect = "CONNECT [" + mapped + "]:" + std::to_string(server.port()) + " HTTP/1.1\r\n";
        EXPECT_EQ(environmentProxy.requests().size(), c.throughEnvironmentProxy ? 1u : 0u) << c.name;
        if (c.throughEnvironmentProxy && !environmentProxy.requests().empty()) {
            EXPECT_EQ(environmentProxy.requests()[0].rfind(connect, 0), 0u) << c.name;
        }
        EXPECT_EQ(explicitProxy.requests().size(), c.explicitProxy ? 1u : 0u) << c.name;
    }
}

TEST_F(PinnedHttps, ConcurrentCallsShareNothing)
{
    TlsServer server(identity, answer(kOk)); // serves one connection at a time
    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int j = 0; j < 3; ++j)
                if (get(url(server), options(), nullptr).status == 200)
                    ++ok;
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(ok.load(), 12);
    EXPECT_TRUE(available());
}
