// What a relay, or anyone on the path to it, can put in the host's log: text
// that tries to forge lines (CR, LF, ESC, C1 escapes, 100 KB), and floods of
// small messages. Every outside text is escaped and capped; lines a peer
// causes are limited per kind.
#include "platform/Log.h"
#include "tests/plugin/net/ProxyEnvironment.h"
#include "tests/plugin/net/TlsTestServer.h"
#include "tests/plugin/relay/RelayTestKit.h"

#include <chrono>

namespace sonvale::testing {
namespace {

using relaytest::FakeRelay;
using nlohmann::json;

class RelayLog : public RelayFixture {};

// A line that looks like one of ours once a raw LF ends the line before it.
const std::string kForged = "s1\n[Sonvale] FORGED stream stopped\r\x1b[2K\x1b]0;x\x07";

std::string padded(const std::string& text, std::size_t size)
{
    return text + std::string(size > text.size() ? size - text.size() : 0, 'A');
}

// Every line printable ASCII and short; the forged text reached the log (so
// the source was exercised) but never as a line of its own.
void expectNoForgedLine(const log::Capture& log)
{
    int mentions = 0;
    for (const auto& e : log.entries()) {
        SCOPED_TRACE(e.line.substr(0, 200));
        EXPECT_LE(e.line.size(), 400u);
        for (const unsigned char c : e.line)
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << int(c);
        EXPECT_NE(e.line.rfind("[Sonvale] FORGED", 0), 0u);
        mentions += e.line.find("FORGED") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(mentions, 1) << "the scripted text never reached the log";
}

TEST_F(RelayLog, RelayFieldsAndErrorCodesCannotForgeLines)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{100000}}) {
        const std::string text = padded(kForged, size);
        struct Row {
            const char* what;
            json answer;
        };
        const Row rows[] = {
            {"session id", {{"type", "session_created"}, {"sessionId", text}}},
            {"error code", {{"type", "error"}, {"code", text}}},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(std::string(r.what) + " of " + std::to_string(text.size()) + " bytes");
            FakeRelay relay;
            relay.on("create_session", json::array({{{"send", r.answer}}}));
            make();
            log::Capture log;
            startRemote(relay.url());
            controller->stop();
            expectNoForgedLine(log);
            controller.reset();
        }
    }
}

// The proxy's CONNECT status line and the relay's upgrade reason come back
// as the socket's error text, which reaches the log twice.
TEST_F(RelayLog, ProxyStatusLinesAndUpgradeReasonsCannotForgeLines)
{
    // A status line must end in CRLF, so its text carries bare LF and CR;
    // the upgrade parser takes only text bytes, so its forgery is C1 CSI.
    const std::string status = padded(kForged, 6000);
    const std::string reason = padded("[Sonvale] FORGED \x9b" "2K\xff", 6000);
    struct Row {
        const char* what;
        std::string answer;
        bool viaProxy;
    };
    const Row rows[] = {
        {"proxy status line", "HTTP/1.1 407 " + status + "\r\n\r\n", true},
        {"proxy status line, 100 KB", "HTTP/1.1 407 " + padded(kForged, 100000) + "\r\n\r\n", true},
        {"upgrade reason", "HTTP/1.1 403 " + reason + "\r\nContent-Length: 0\r\n\r\n", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        nettest::ScriptedProxy server(r.answer, 1);
        nettest::ProxyEnvironment env;
        std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
        if (r.viaProxy) {
            env.set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(server.port()));
            url = "ws://relay.test:9/ws";
        }
        make();
        log::Capture log;
        startRemote(url);
        EXPECT_EQ(controller->connectionState(), 4);
        if (std::string(r.what) == "proxy status line, 100 KB") {
            // Longer than a CONNECT answer may be: refused before any of it is kept.
            for (const auto& e : log.entries())
                EXPECT_LE(e.line.size(), 400u);
        } else {
            expectNoForgedLine(log);
        }
        controller.reset();
    }
}

// A relay that sends small messages in a loop: each kind of line it causes
// is cut to a burst and a steady rate, with one count of what was held back.
TEST_F(RelayLog, FloodOfPeerCausedLinesStaysSmall)
{
    FakeRelay relay;
    make();
    startRemote(relay.url());
    ASSERT_EQ(controller->connectionState(), 3);
    log::Capture log;
    const auto began = std::chrono::steady_clock::now();
    const json kinds[] = {
        {{"type", "no_such_type"}},
        {{"type", "error"}, {"code", "LATE"}},
        {{"type", "server_restarting"}, {"retryAfterMs", 10}},
        {{"type", "talkback_ended"}, {"listenerId", "l1"}},
        {{"type", "lan_unreachable"}},
        {{"type", "session_created"}, {"sessionId", "late"}},
    };
    for (const auto& k : kinds)
        relay.command({{"cmd", "push"}, {"data", k}, {"repeat", 3000}});
    relay.command({{"cmd", "push"}, {"data", "{not json"}, {"repeat", 3000}});
    // Read in order: once this count shows, every message above was handled.
    relay.push({{"type", "listener_count"}, {"count", 7}});
    ASSERT_TRUE(eventually([&] { return controller->relayListenerCount() == 7; }, std::chrono::seconds(30)));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    // Seven kinds (a late session_created counts as unknown): each at most a
    // burst of 32 and 16 a second, and a suppressed count now and then.
    const auto lines = log.entries().size();
    EXPECT_LE(static_cast<double>(lines), 6 * (32 + 16 * seconds + 2) + 20) << seconds << " s";
    EXPECT_LT(lines, 1000u);
    EXPECT_GE(log.count("relay msg: type=no_such_type"), 16);

    // Once the bucket refills, the next line first says how many were held back.
    // More than a full bucket, so lines are held back whatever the flood left.
    relay.command({{"cmd", "push"}, {"data", kinds[0]}, {"repeat", 100}});
    relay.push({{"type", "listener_count"}, {"count", 8}});
    ASSERT_TRUE(eventually([&] { return controller->relayListenerCount() == 8; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int counts = log.count("unknown message lines suppressed");
    relay.push({{"type", "no_such_type"}});
    EXPECT_TRUE(eventually([&] { return log.count("unknown message lines suppressed") == counts + 1; }));
    controller->stop();
}

} // namespace
} // namespace sonvale::testing
