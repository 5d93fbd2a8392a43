// HTTP CONNECT through a loopback proxy: the exact request bytes with the
// authorisation hook, refusals, and bytes that follow the proxy's answer.
#include "core/libdatachannel-hooks/Hooks.h"
#include "core/libdatachannel-hooks/ProxyAuthorization.h"
#include "core/websocket/HttpProxyConnect.h"
#include "tests/core/websocket/WsTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace wstest;

namespace {

struct Outcome {
    bool opened;
    std::string error;
};

Outcome connectThrough(FakeProxy& proxy, uint16_t targetPort, rtc::ProxyServer settings, Events& events,
                       std::shared_ptr<rtc::WebSocket>& ws)
{
    rtc::WebSocketConfiguration config;
    config.proxyServer = std::move(settings);
    config.connectionTimeout = std::chrono::milliseconds(3000);
    ws = std::make_shared<rtc::WebSocket>(config);
    events.attach(*ws);
    ws->open("ws://127.0.0.1:" + std::to_string(targetPort) + "/ws");
    eventually([&] { return events.count("open") > 0 || events.count("closed") > 0; });
    return {events.count("open") > 0, events.error()};
}

} // namespace

TEST(Proxy, ConnectRequestCarriesTheAuthorisationExactlyAsConfigured)
{
    EchoServer target;
    struct Case {
        std::optional<std::string> user, password;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"sonvale", "secret", "Proxy-Authorization: Basic c29udmFsZTpzZWNyZXQ=\r\n"},
        {"user", std::nullopt, "Proxy-Authorization: Basic dXNlcjo=\r\n"},
        {std::nullopt, "pw", "Proxy-Authorization: Basic OnB3\r\n"},
        {std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", true, target.port());
        rtc::ProxyServer settings(rtc::ProxyServer::Type::Http, "127.0.0.1", proxy.port());
        settings.username = c.user;
        settings.password = c.password;
        Events events;
        std::shared_ptr<rtc::WebSocket> ws;
        const auto outcome = connectThrough(proxy, target.port(), settings, events, ws);
        ASSERT_TRUE(outcome.opened) << outcome.error;
        const std::string port = std::to_string(target.port());
        EXPECT_EQ(proxy.request(), "CONNECT 127.0.0.1:" + port + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.line + "\r\n");
        ws->send(std::string("through the tunnel"));
        EXPECT_TRUE(events.waitFor("text:through the tunnel"));
        ws->close();
        EXPECT_TRUE(events.waitFor("closed"));
    }
}

TEST(Proxy, OnlyStatus200OpensTheTunnel)
{
    for (const std::string answer : {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
                                     "HTTP/1.1 204 No Content\r\n\r\n", "SSH-2.0-OpenSSH\r\n\r\n"}) {
        FakeProxy proxy(answer, false, 0);
        Events events;
        std::shared_ptr<rtc::WebSocket> ws;
        const auto outcome =
            connectThrough(proxy, 9, rtc::ProxyServer(rtc::ProxyServer::Type::Http, "127.0.0.1", proxy.port()), events, ws);
        EXPECT_FALSE(outcome.opened) << answer;
        EXPECT_NE(outcome.error.find("Proxy"), std::string::npos) << outcome.error;
        EXPECT_EQ(outcome.error.find("timed out"), std::string::npos) << outcome.error;
    }
}

TEST(Proxy, BytesRightAfterTheProxysAnswerAreKept)
{
    // The proxy's answer and the (refusing) upgrade answer arrive in one piece;
    // the client must read the second as the server's, not lose it and time out.
    FakeProxy proxy("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\n", false, 0);
    Events events;
    std::shared_ptr<rtc::WebSocket> ws;
    const auto outcome =
        connectThrough(proxy, 9, rtc::ProxyServer(rtc::ProxyServer::Type::Http, "127.0.0.1", proxy.port()), events, ws);
    EXPECT_FALSE(outcome.opened);
    EXPECT_NE(outcome.error.find("HTTP 418"), std::string::npos) << outcome.error;
}

TEST(ProxyAuthorization, RegistryGivesEachValueOnceAndForgetsOnRequest)
{
    int transport = 0;
    const void* key = &transport;
    sonvale_ldc_set_proxy_authorization(key, "Basic AAAA");
    sonvale_ldc_set_proxy_authorization(key, "Basic QUJD"); // replaces
    const std::string first = rtc::impl::buildConnectRequest("relay.example", 443, key);
    EXPECT_EQ(first, "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Authorization: Basic QUJD\r\n\r\n");
    // A second request of the same transport carries no line.
    EXPECT_EQ(rtc::impl::buildConnectRequest("relay.example", 443, key),
              "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\n\r\n");

    sonvale_ldc_set_proxy_authorization(key, "Basic QUJD");
    sonvale_ldc_set_proxy_authorization(key, "");
    EXPECT_EQ(sonvale::ldchooks::takeProxyAuthorization(key), "");
    sonvale_ldc_set_proxy_authorization(key, "Basic QUJD");
    sonvale_ldc_set_proxy_authorization(key, nullptr);
    EXPECT_EQ(sonvale::ldchooks::takeProxyAuthorization(key), "");
    sonvale_ldc_set_proxy_authorization(key, "Basic QUJD");
    sonvale::ldchooks::forgetProxyAuthorization(key);
    EXPECT_EQ(sonvale::ldchooks::takeProxyAuthorization(key), "");

    EXPECT_EQ(rtc::impl::buildConnectRequest("::1", 8443, nullptr), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: ::1\r\n\r\n");
}

TEST(ProxyAuthorization, BasicValueFromUserAndPassword)
{
    using sonvale::ldchooks::basicProxyAuthorization;
    EXPECT_EQ(basicProxyAuthorization(std::nullopt, std::nullopt), "");
    EXPECT_EQ(basicProxyAuthorization(std::string(""), std::nullopt), "Basic Og==");
    EXPECT_EQ(basicProxyAuthorization(std::string("sonvale"), std::string(64, 'a')),
              "Basic c29udmFsZTphYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh");
}

TEST(ProxyAuthorization, ConnectAnswerStatusLine)
{
    using rtc::impl::connectResponseStatus;
    EXPECT_EQ(connectResponseStatus("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
    EXPECT_EQ(connectResponseStatus("HTTP/1.0 200\r\n\r\n"), 200);
    EXPECT_EQ(connectResponseStatus("HTTP/1.1 2000 x\r\n\r\n"), std::nullopt);
    EXPECT_EQ(connectResponseStatus("HTTP/2 200\r\n\r\n"), std::nullopt);
    EXPECT_EQ(connectResponseStatus("HTTP/1.1 20x\r\n\r\n"), std::nullopt);
}

TEST(Proxy, UnreachableProxyIsReportedAsAProxyFailure)
{
    auto listener = std::make_unique<RawListener>();
    const uint16_t deadPort = listener->port;
    listener.reset(); // nothing listens there any more
    rtc::WebSocketConfiguration config;
    config.proxyServer = rtc::ProxyServer(rtc::ProxyServer::Type::Http, "127.0.0.1", deadPort, "u", "p");
    Events events;
    auto ws = std::make_shared<rtc::WebSocket>(config);
    events.attach(*ws);
    ws->open("ws://127.0.0.1:9/");
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_NE(events.error().find("Proxy"), std::string::npos) << events.error();
    EXPECT_NE(events.error().find("TCP"), std::string::npos) << events.error();
}
