// The server: binding, ephemeral ports, stop, hand-over before the upgrade,
// connections that never open.
#include "tests/core/websocket/WsTestSupport.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

using namespace wstest;

namespace {

bool ipv6LoopbackWorks()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Uses up every file descriptor of the process but `spare` (under a lowered
// limit); gives them back when it goes.
class DescriptorsUsedUp {
public:
    explicit DescriptorsUsedUp(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &before);
        rlimit lowered = before;
        lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;)
            filler.push_back(fd);
        for (; spare > 0 && !filler.empty(); --spare) {
            ::close(filler.back());
            filler.pop_back();
        }
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : filler)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

private:
    rlimit before{};
    std::vector<int> filler;
};

} // namespace

TEST(WebSocketServer, PortZeroBindsAnEphemeralPortOnTheGivenAddress)
{
    EchoServer server;
    EXPECT_NE(server.port(), 0);
    Events events;
    auto ws = openClient(server.url(), events);
    ws->send(std::string("ping"));
    EXPECT_TRUE(events.waitFor("text:ping"));
}

TEST(WebSocketServer, WithoutBindAddressServesIPv4AndIPv6)
{
    rtc::WebSocketServerConfiguration config;
    config.bindAddress = "";
    EchoServer server(config);
    Events v4;
    auto a = openClient("ws://127.0.0.1:" + std::to_string(server.port()) + "/", v4);
    if (ipv6LoopbackWorks()) {
        Events v6;
        auto b = openClient("ws://[::1]:" + std::to_string(server.port()) + "/", v6);
        EXPECT_TRUE(b->isOpen());
    }
    EXPECT_TRUE(a->isOpen());
}

TEST(WebSocketServer, BindFailureThrowsAReadableError)
{
    EchoServer first;
    rtc::WebSocketServerConfiguration config;
    config.port = first.port();
    config.bindAddress = "127.0.0.1";
    try {
        rtc::WebSocketServer second(config);
        FAIL() << "a taken port must not bind";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(std::to_string(first.port())), std::string::npos) << text;
        EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
    }
    config.bindAddress = "not an address";
    EXPECT_THROW(rtc::WebSocketServer bad(config), std::runtime_error);
    config.bindAddress = "127.0.0.1";
    config.enableTls = true;
    EXPECT_THROW(rtc::WebSocketServer tls(config), std::runtime_error);

    // Out of descriptors once the port is bound: the server does not start
    // half-made (a stop() that cannot wake its accept thread would hang).
    config.enableTls = false;
    config.port = 0;
    DescriptorsUsedUp used(1);
    EXPECT_THROW(rtc::WebSocketServer starved(config), std::runtime_error);
}

TEST(WebSocketServer, StopFreesThePortAndLeavesAcceptedSocketsWorking)
{
    EchoServer server;
    const uint16_t port = server.port();
    Events events;
    auto ws = openClient(server.url(), events);
    server.server->stop();
    server.server->stop(); // idempotent

    rtc::WebSocketServerConfiguration again;
    again.port = port;
    again.bindAddress = "127.0.0.1";
    EXPECT_NO_THROW(rtc::WebSocketServer reuse(again));

    ws->send(std::string("still here"));
    EXPECT_TRUE(events.waitFor("text:still here"));
}

TEST(WebSocketServer, HandsOutEachConnectionBeforeItsUpgrade)
{
    rtc::WebSocketServerConfiguration config;
    config.port = 0;
    config.bindAddress = "127.0.0.1";
    rtc::WebSocketServer server(config);
    std::mutex mutex;
    std::vector<rtc::WebSocket::State> statesAtHandOver;
    std::vector<std::shared_ptr<rtc::WebSocket>> kept;
    Events serverSide;
    server.onClient([&](std::shared_ptr<rtc::WebSocket> ws) {
        std::lock_guard lock(mutex);
        statesAtHandOver.push_back(ws->readyState());
        serverSide.attach(*ws);
        kept.push_back(ws);
    });
    Events events;
    auto ws = openClient("ws://127.0.0.1:" + std::to_string(server.port()) + "/", events);
    ASSERT_TRUE(serverSide.waitFor("open"));
    std::lock_guard lock(mutex);
    ASSERT_EQ(statesAtHandOver.size(), 1u);
    EXPECT_EQ(statesAtHandOver[0], rtc::WebSocket::State::Connecting);
}

TEST(WebSocketServer, ConnectionThatNeverOpensStillReportsClosed)
{
    rtc::WebSocketServerConfiguration config;
    config.connectionTimeout = std::chrono::milliseconds(300);
    EchoServer server(config);

    // Gone before the upgrade.
    ::close(connectLoopback(server.port()));
    auto first = server.client(0);
    ASSERT_TRUE(first);
    EXPECT_TRUE(eventually([&] { return first->isClosed(); }));

    // Silent past the upgrade time limit: closed by the server.
    const int silent = connectLoopback(server.port());
    auto second = server.client(1);
    ASSERT_TRUE(second);
    Events events;
    events.attach(*second);
    EXPECT_TRUE(closedByPeer(silent, kWait));
    EXPECT_TRUE(events.waitFor("closed"));
    EXPECT_EQ(events.count("open"), 0);
    ::close(silent);
}

TEST(WebSocketServer, NoIdleTimeoutAndNoServerPings)
{
    rtc::WebSocketServerConfiguration config;
    config.connectionTimeout = std::chrono::milliseconds(200);
    EchoServer server(config);
    const auto [fd, socket] = connectRawUpgraded(server, 0);
    ASSERT_GE(fd, 0);
    // Several connection time-outs later nothing has arrived (no ping, no close).
    EXPECT_EQ(readSome(fd, 1000ms), "");
    EXPECT_TRUE(socket->isOpen());

    // A closing handshake the peer starts is bounded by the same limit: a peer
    // that sends its close frame and then keeps the TCP connection open does
    // not hold the socket forever.
    Events events;
    events.attach(*socket);
    sendAll(fd, std::string("\x88\x82\0\0\0\0\x03\xe8", 8)); // masked close, 1000
    EXPECT_TRUE(events.waitFor("closed", 5s));
    EXPECT_TRUE(socket->isClosed());
    ::close(fd);
}

TEST(WebSocketServer, AcceptFailureEndsTheAcceptLoopInsteadOfSpinning)
{
    EchoServer server;
    sonvale::log::Capture capture;

    // Use up every descriptor but one, which the client takes: the server's
    // accept then fails with EMFILE for as long as the descriptors stay used.
    int client = -1;
    {
        DescriptorsUsedUp used(1);
        try {
            client = connectLoopback(server.port());
        } catch (...) {
        }
        std::this_thread::sleep_for(300ms);
    }
    ASSERT_GE(client, 0);

    EXPECT_TRUE(eventually([&] { return capture.contains("TCP server closed"); }));
    EXPECT_EQ(capture.count("TCP server failed, errno=24"), 1);
    EXPECT_EQ(capture.count("TCP server failed"), 2);
    ::close(client);
}
