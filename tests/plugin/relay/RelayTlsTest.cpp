// The relay socket's trust and route: wss against a CA made at test time,
// refusals of a wrong or untrusted certificate, the system proxy and the
// tunnel's CONNECT, and the documented relay override.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/relay/RelayEndpoint.h"
#include "plugin/stream/RelayRoute.h"
#include "tests/core/websocket/TestCertificates.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"
#include "tests/plugin/relay/RelayTestKit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace sonvale::testing {
namespace {

using relaytest::FakeRelay;
using nlohmann::json;

// Adds nothing to the fixture but a suite name. The controller is null until make() runs, so a
// test sets its certificates, proxy variables and other inputs first.
class RelayTls : public RelayFixture {};

// Counts the header lines of a raw HTTP request that begin with the prefix, case-sensitively.
// Searching for the line break together with the prefix keeps text in mid-line from counting; the
// request line has no break before it and is not counted either.
int linesStartingWith(const std::string& text, const std::string& prefix)
{
    int n = 0;
    std::size_t at = 0;
    while ((at = text.find("\r\n" + prefix, at)) != std::string::npos) {
        ++n;
        // Steps over the line break just matched, so the same line is not found twice while the
        // break that ends it stays ahead. In "CONNECT h\r\nA: 1\r\nA: 2\r\n" the prefix "A:"
        // matches at 9 and, resumed from 11, again at 15, giving 2.
        at += 2;
    }
    return n;
}

TEST_F(RelayTls, SecureRelayTrustedThroughTheExtraCa)
{
    wstest::TestCa ca("Relay Test CA");
    // The certificate names an IP address, not a DNS name, because the relay is reached by address
    // here; the host check has to match that entry.
    const auto id = ca.issue({"IP:127.0.0.1"});
    FakeRelay relay({id.certificatePem, id.privateKeyPem, 0});
    // make() moves the CA into the services the controller is built from, so it has to come before
    // startRemote().
    make(ca.certificatePem());
    const std::string code = startRemote(relay.url());
    EXPECT_EQ(controller->connectionState(), 3) << controller->errorDetail();
    EXPECT_EQ(code.size(), 6u);
    EXPECT_EQ(relay.state()["problems"], json::array());
}

// Verification stays on whatever the relay's address: a certificate for
// another host, or from a CA nobody trusts, ends the start with "TLS".
TEST_F(RelayTls, WrongOrUntrustedCertificatesAreRefused)
{
    wstest::TestCa ca("Relay Test CA");
    wstest::TestCa stranger("Stranger CA");
    struct Row {
        const char* what;
        wstest::IssuedCertificate id;
        std::string trusted;
    };
    // Each row breaks one condition and keeps the others: the name is wrong under a trusted CA,
    // the issuer is wrong for the right address, or the right issuer is not handed in at all.
    const Row rows[] = {
        {"another host's certificate", ca.issue({"DNS:relay.example"}), ca.certificatePem()},
        {"an untrusted CA", stranger.issue({"IP:127.0.0.1"}), ca.certificatePem()},
        {"built-in roots only", ca.issue({"IP:127.0.0.1"}), ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        FakeRelay relay({r.id.certificatePem, r.id.privateKeyPem, 0});
        // The event record belongs to the fixture and outlives a row. Without the clear, last()
        // could return the failure of the row before and hide a missing event.
        events->clear();
        make(r.trusted);
        EXPECT_EQ(startRemote(relay.url()), "");
        EXPECT_EQ(controller->connectionState(), 4);
        EXPECT_EQ(controller->streamError(), 1);
        EXPECT_NE(controller->errorDetail().find("TLS"), std::string::npos) << controller->errorDetail();
        EXPECT_EQ(events->last("relay_connect_failed")["reason"], "tls");
        // The refusal comes during the TLS handshake, so the relay must not have seen a session
        // request.
        EXPECT_EQ(relay.count("create_session"), 0);
        // Ends this row's controller while its relay still exists. Left to the next make(), the
        // old controller would outlive the relay and overlap with the new one, which is built
        // before the assignment drops the old.
        controller.reset();
    }
}

// Through the system proxy: one CONNECT to the relay's host, without any
// Proxy-Authorization line; TLS is still checked against the relay's name.
TEST_F(RelayTls, SystemProxyCarriesTheConnectWithoutCredentials)
{
    wstest::TestCa ca("Relay Test CA");
    // The certificate carries just the DNS name, not 127.0.0.1. The handshake can therefore
    // succeed only if the name checked is the one in the relay's URL and not the proxy's address.
    const auto id = ca.issue({"DNS:relay.test"});
    FakeRelay relay({id.certificatePem, id.privateKeyPem, 0});
    nettest::ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", relay.port());
    nettest::ProxyEnvironment env;
    env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    make(ca.certificatePem());
    // Capturing starts before the connection is made, since the route is logged while the stream
    // starts.
    log::Capture log;
    EXPECT_EQ(startRemote(relay.url("relay.test")).size(), 6u) << controller->errorDetail();
    EXPECT_EQ(controller->connectionState(), 3);
    const auto requests = proxy.requests();
    // An ASSERT, because the next checks index the first request and would read past an empty
    // list.
    ASSERT_EQ(requests.size(), 1u);
    // rfind with position 0 looks at the very start alone, so this is a "starts with" test: the
    // request line must name the relay's host and port, not the proxy's.
    EXPECT_EQ(requests[0].rfind("CONNECT relay.test:" + std::to_string(relay.port()) + " HTTP/1.1\r\n", 0), 0u)
        << requests[0];
    EXPECT_EQ(linesStartingWith(requests[0], "Proxy-Authorization:"), 0);
    EXPECT_TRUE(log.contains("[Sonvale] relay: via system proxy"));
}

// The companion tunnel's CONNECT carries exactly one authorisation line with
// the tunnel's value.
TEST(RelayRoute, TunnelConnectCarriesOneAuthorisationLine)
{
    FakeRelay relay;
    nettest::ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n", relay.port());
    tunnel::Endpoint endpoint;
    endpoint.port = proxy.port();
    // Of this value just the first "a" matters to the header check below: "sonvale:a" is nine
    // bytes, which base64 turns into exactly twelve characters, c29udmFsZTph, whatever follows.
    endpoint.value = std::string(64, 'a');
    rtc::WebSocketConfiguration config;
    EXPECT_TRUE(relayroute::applySystemProxy(config, relay.url("relay.test"), endpoint));
    ASSERT_TRUE(config.proxyServer.has_value());
    EXPECT_EQ(config.proxyServer->hostname, "127.0.0.1");

    auto socket = std::make_shared<rtc::WebSocket>(config);
    // Atomic because the socket's callback runs on another thread than the polling test.
    std::atomic<bool> opened{false};
    socket->onOpen([&] { opened.store(true); });
    socket->open(relay.url("relay.test"));
    EXPECT_TRUE(eventually([&] { return opened.load(); }));
    // The callback refers to a local flag that is destroyed before the socket pointer, so it is
    // dropped here. The wait above is an EXPECT so that a timeout still reaches this line.
    socket->resetCallbacks();
    socket->close();
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(linesStartingWith(requests[0], "Proxy-Authorization:"), 1);
    // "sonvale:" + 64 x "a", base64.
    EXPECT_NE(requests[0].find("Proxy-Authorization: Basic c29udmFsZTph"), std::string::npos) << requests[0];

    nettest::ProxyEnvironment env; // no system proxy: direct
    rtc::WebSocketConfiguration direct;
    EXPECT_FALSE(relayroute::applySystemProxy(direct, relay.url("relay.test"), std::nullopt));
    EXPECT_FALSE(direct.proxyServer.has_value());
}

TEST(RelayEndpoint, OverrideChangesOnlyAddressAndTrust)
{
    EXPECT_EQ(relayendpoint::resolve(nullptr, nullptr).url, "wss://relay.sonvale.net/ws");
    // An empty variable counts as unset, not as a bad URL.
    EXPECT_FALSE(relayendpoint::resolve("", nullptr).overridden);

    // Both WebSocket schemes are taken, with or without TLS. Another scheme, a space in the host
    // or a missing scheme falls back to the default URL.
    const std::pair<const char*, bool> urls[] = {
        {"ws://127.0.0.1:4000/ws", true}, {"wss://relay.test:443/ws", true}, {"http://127.0.0.1/ws", false},
        {"wss://a b/ws", false}, {"relay.test", false},
    };
    for (const auto& [url, taken] : urls) {
        const auto e = relayendpoint::resolve(url, nullptr);
        EXPECT_EQ(e.overridden, taken) << url;
        EXPECT_EQ(e.url, taken ? url : relayendpoint::kDefaultUrl) << url;
    }

    wstest::TestCa ca("Relay Test CA");
    // A writable array, since mkstemp replaces the X characters in place.
    char path[] = "/tmp/relay-ca-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The unnamed stream closes at the end of the statement, so the text is on disk before
    // resolve() reads it. The later write reopens the path and truncates it, leaving no
    // certificate behind.
    std::ofstream(path) << ca.certificatePem();
    EXPECT_NE(relayendpoint::resolve(nullptr, path).extraCaPem.find(ca.certificatePem()), std::string::npos);
    std::ofstream(path) << "not a certificate";
    EXPECT_EQ(relayendpoint::resolve(nullptr, path).extraCaPem, "");
    std::remove(path);
    EXPECT_EQ(relayendpoint::resolve(nullptr, "/nonexistent/ca.pem").extraCaPem, "");
}

// Looks for bytes that could steer a terminal or split a log line: those below 0x20, newline
// included, and 0x7f. The unsigned type matters: as a signed char a UTF-8 byte such as 0xc3 would
// be negative and count as a control.
bool hasRawControl(const std::string& line)
{
    for (const unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// What a hostile environment can put in the override's place: each must be
// refused at once (a FIFO nobody writes to and /dev/zero would hang the
// processor's constructor), and the path and URL reach the log escaped.
TEST(RelayEndpoint, CaFileIsReadOnlyWhenASmallRegularFile)
{
    char pattern[] = "/tmp/relay-ca-dir-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    // Removes the directory on every way out, a failed ASSERT included. The error_code overload
    // keeps a failed removal from throwing out of the destructor.
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    } cleanup{dir};

    wstest::TestCa ca("Relay Test CA");
    const auto good = dir / "ca.pem";
    std::ofstream(good) << ca.certificatePem();
    const auto linked = dir / "linked.pem";
    std::filesystem::create_symlink(good, linked);
    // The contents are a good certificate and the name alone is odd: escape sequences plus a
    // newline followed by a forged log prefix. The file must be trusted, yet its name must not
    // produce a second log line.
    const auto odd = dir / "ca\x1b]0;title\x07\n[Sonvale] forged.pem";
    std::ofstream(odd) << ca.certificatePem();
    const auto fifo = dir / "fifo.pem";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = dir / "huge.pem";
    // A valid certificate followed by 1048577 filler bytes, so the file is over 1 MiB. A reader
    // that cut the file short and used its beginning would still find the certificate and fail the
    // row.
    std::ofstream(huge) << ca.certificatePem() << std::string((1 << 20) + 1, 'x');

    struct Row {
        std::string path;
        bool trusted;
    };
    for (const auto& row : {Row{good.string(), true}, Row{linked.string(), true}, Row{odd.string(), true},
                            Row{fifo.string(), false}, Row{"/dev/zero", false}, Row{dir.string(), false},
                            Row{huge.string(), false}}) {
        SCOPED_TRACE(row.path);
        log::Capture log;
        const auto e = relayendpoint::resolve(nullptr, row.path.c_str());
        EXPECT_EQ(e.extraCaPem.find(ca.certificatePem()) != std::string::npos, row.trusted);
        const auto entries = log.entries();
        // Exactly one entry per call, whether the file is trusted or ignored.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].line.rfind("[Sonvale] SONVALE_RELAY_CA_FILE=", 0), 0u) << entries[0].line;
        EXPECT_NE(entries[0].line.find(row.trusted ? "trusted for the relay" : "ignored"), std::string::npos)
            << entries[0].line;
        EXPECT_FALSE(hasRawControl(entries[0].line)) << entries[0].line;
    }

    log::Capture log;
    // Control bytes after the host do not make the URL refused; it is taken as the override, and
    // the log shows each such byte as visible text, ESC as the four characters \x1B.
    const char* url = "wss://127.0.0.1:4000/ws\x1b[2J\x1b]0;x\x07";
    EXPECT_TRUE(relayendpoint::resolve(url, nullptr).overridden);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_FALSE(hasRawControl(log.entries()[0].line)) << log.entries()[0].line;
    EXPECT_TRUE(log.contains("SONVALE_RELAY_URL=wss://127.0.0.1:4000/ws\\x1B[2J")) << log.entries()[0].line;
}

} // namespace
} // namespace sonvale::testing
