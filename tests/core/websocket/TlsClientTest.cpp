// wss:// against a loopback TLS server whose CA is made at test time.
#include "tests/core/websocket/TestCertificates.h"
#include "tests/core/websocket/WsTestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <thread>

#include <sys/socket.h>

using namespace wstest;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Serves one connection: TLS, upgrade, then echoes until the close. The
// destructor wakes it wherever it waits, so a test that fails before its
// client dials (or half-way through) ends at once instead of hanging.
class TlsEchoServer {
public:
    explicit TlsEchoServer(const IssuedCertificate& identity)
    {
        context.use_certificate_chain(net::buffer(identity.certificatePem));
        context.use_private_key(net::buffer(identity.privateKeyPem), ssl::context::pem);
        acceptor.open(tcp::v4());
        acceptor.bind({net::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        thread = std::thread([this] { serveOne(); });
    }

    ~TlsEchoServer()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            ::shutdown(acceptor.native_handle(), SHUT_RDWR);
            if (peerFd >= 0)
                ::shutdown(peerFd, SHUT_RDWR);
        }
        thread.join();
    }

    uint16_t port() const { return acceptor.local_endpoint().port(); }

private:
    void serveOne()
    {
        try {
            tcp::socket socket = acceptor.accept();
            {
                std::lock_guard lock(mutex);
                if (stopping)
                    return;
                peerFd = socket.native_handle();
            }
            websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), context);
            // Forgets the descriptor before `ws` closes it.
            struct Forget {
                TlsEchoServer& server;
                ~Forget()
                {
                    std::lock_guard lock(server.mutex);
                    server.peerFd = -1;
                }
            } forget{*this};
            ws.next_layer().handshake(ssl::stream_base::server);
            ws.accept();
            for (;;) {
                boost::beast::flat_buffer buffer;
                ws.read(buffer);
                ws.text(ws.got_text());
                ws.write(buffer.data());
            }
        } catch (const std::exception&) {
            // the client refused us, or closed: either ends this server
        }
    }

    net::io_context io;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::mutex mutex;
    bool stopping = false; // guarded by mutex
    int peerFd = -1;       // guarded by mutex: the accepted socket while it is served
    std::thread thread;
};

} // namespace

TEST(TlsClient, VerifiesTheChainAndTheHostName)
{
    TestCa ca("Sonvale Test CA");
    TestCa stranger("Unknown CA");
    const auto forLocalhost = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    const auto forOtherName = ca.issue({"DNS:other.example"});
    const auto fromStranger = stranger.issue({"DNS:localhost"});

    struct Case {
        const char* name;
        const IssuedCertificate& identity;
        std::string host;
        bool opens;
        std::string errorPart;
        bool disableVerification = false;
    };
    const std::vector<Case> cases = {
        {"right host name", forLocalhost, "localhost", true, ""},
        {"right address", forLocalhost, "127.0.0.1", true, ""},
        {"wrong host name", forOtherName, "localhost", false, "TLS"},
        {"unknown CA", fromStranger, "localhost", false, "TLS"},
        {"verification cannot be switched off", forOtherName, "localhost", false, "TLS", true},
    };
    for (const auto& c : cases) {
        auto server = std::make_unique<TlsEchoServer>(c.identity);
        rtc::WebSocketConfiguration config;
        config.caCertificatePemFile = ca.certificatePem();
        config.disableTlsVerification = c.disableVerification;
        config.connectionTimeout = std::chrono::milliseconds(5000);
        Events events;
        auto ws = std::make_shared<rtc::WebSocket>(config);
        events.attach(*ws);
        ws->open("wss://" + c.host + ":" + std::to_string(server->port()) + "/ws");
        if (c.opens) {
            ASSERT_TRUE(events.waitFor("open")) << c.name << ": " << events.error();
            ws->send(std::string("over tls"));
            EXPECT_TRUE(events.waitFor("text:over tls")) << c.name;
            ws->close();
            EXPECT_TRUE(events.waitFor("closed")) << c.name;
        } else {
            EXPECT_TRUE(events.waitFor("closed")) << c.name;
            EXPECT_EQ(events.count("open"), 0) << c.name;
            EXPECT_NE(events.error().find(c.errorPart), std::string::npos) << c.name << ": " << events.error();
        }
        server.reset();
    }
}

TEST(TlsClient, ThroughAnHttpProxyTunnel)
{
    TestCa ca("Sonvale Test CA");
    TlsEchoServer server(ca.issue({"DNS:localhost"}));
    FakeProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", true, server.port());
    rtc::WebSocketConfiguration config;
    config.caCertificatePemFile = ca.certificatePem();
    config.proxyServer = rtc::ProxyServer(rtc::ProxyServer::Type::Http, "127.0.0.1", proxy.port(), "sonvale",
                                          std::string(64, 'f'));
    Events events;
    auto ws = openClient("wss://localhost:" + std::to_string(server.port()) + "/", events, config);
    EXPECT_EQ(proxy.request().rfind("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1\r\n", 0), 0u);
    ws->send(rtc::binary(3000, rtc::byte{5}));
    EXPECT_TRUE(events.waitFor("binary:3000"));
    ws->close();
    EXPECT_TRUE(events.waitFor("closed"));
}
