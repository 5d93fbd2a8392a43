// Usage analytics without JUCE: the event body byte for byte, and the sender
// against a loopback TLS server (CA made at test time) that answers, hangs,
// resets, floods, redirects or dribbles.
#include "plugin/online/Analytics.h"
#include "plugin/online/ClientInfo.h"
#include "plugin/online/EventSender.h"
#include "plugin/online/OnlineSettings.h"
#include "tests/plugin/net/TlsTestServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

using namespace sonvale::analytics;
using nettest::Exchange;
using nettest::TlsServer;
using Clock = std::chrono::steady_clock;

namespace {

// The value is in milliseconds. Its odd 250 ms would expose a formatter that dropped or rounded
// the fraction.
constexpr std::int64_t kMoment = 1748786587250; // 2025-06-01T14:03:07.250Z

// POSIX zone strings count westwards, so their sign is the reverse of the printed offset:
// "IST-5:30" gives +05:30 and "NST+3:30" gives -03:30. The setting is process-wide and outlives
// the test, so each test that compares a timestamp sets its own zone first.
void useZone(const char* tz)
{
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ value; without it, local time conversion may go on
    // using the zone it read earlier.
    tzset();
}

// Cuts by length, so it relies on headOf including the blank line that ends the headers.
std::string bodyOf(const std::string& request)
{
    const auto head = nettest::headOf(request);
    return request.substr(head.size());
}

// Checks the condition before the deadline, so a condition that already holds passes without
// sleeping. A false result means the deadline passed, which callers turn into a failure with
// ASSERT_TRUE.
template <typename Pred>
bool waitFor(Pred pred, int ms = 5000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A gate the server's script waits at until the test opens it (or the
// server stops after the test: the wait is bounded).
class Gate {
public:
    // Opening is permanent: nothing sets the flag back, so a script that reaches wait() later
    // passes straight through.
    void open()
    {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        // The predicate covers both a spurious wake-up and an open() that came before the wait.
        // The result is ignored, so after 10 seconds the script simply goes on.
        changed.wait_for(lock, std::chrono::seconds(10), [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class Sender : public ::testing::Test {
protected:
    // The CA has to be declared before the identity, because members are initialised in this order
    // and the certificate is issued from it.
    wstest::TestCa ca{"Sonvale Analytics Test CA"};
    wstest::IssuedCertificate identity = ca.issue({"DNS:localhost", "IP:127.0.0.1"});

    // Starts from the production settings so that whatever is not replaced here, such as the body
    // limit, is tested as shipped. Trust is narrowed to the test CA, and the system proxy is
    // turned off to keep loopback traffic direct.
    SenderConfig config(const TlsServer& server, int timeoutMs = 3000) const
    {
        SenderConfig c = productionSenderConfig();
        // The host name has to be one the certificate was issued for, and the port is known only
        // once the server exists.
        c.endpoint = "https://localhost:" + std::to_string(server.port()) + "/i/v0/e/";
        c.options.extraRootsPem = ca.certificatePem();
        c.options.useSystemRoots = false;
        c.options.useSystemProxy = false;
        c.options.timeoutMs = timeoutMs;
        return c;
    }
};

} // namespace

TEST(EventBody, GoldenBodiesInUtcAndHalfHourZones)
{
    BodyFields f;
    f.apiKey = sonvale::online::kPublicKey;
    f.distinctId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    f.event = "stream_started";
    // "os" and "source" are given wrong values on purpose: the expected text has "macOS" and
    // "plugin", so the fixed properties win over the caller's. The keys also come out sorted,
    // whatever order they were given in.
    f.properties = {{"codec", "opus_128"}, {"os", "Linux"}, {"source", "me"}, {"channels", 2}, {"ratio", 0.5}};
    f.pluginFormat = "VST3";
    f.epochMs = kMoment;

    const std::string props =
        R"("properties":{"channels":2,"codec":"opus_128","os":"macOS","plugin_format":"VST3","plugin_version":"1.0.22","ratio":0.5,"source":"plugin"})";
    const std::string head = std::string(R"({"api_key":")") + sonvale::online::kPublicKey +
                             R"(","distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"stream_started",)";

    // One instant in three zones: 14:03:07 in UTC is 19:33:07 at +05:30 and 10:33:07 at -03:30.
    // UTC is written as Z, not as +00:00.
    useZone("UTC");
    EXPECT_EQ(eventBody(f), head + props + R"(,"timestamp":"2025-06-01T14:03:07.250Z"})");
    useZone("IST-5:30");
    EXPECT_EQ(eventBody(f), head + props + R"(,"timestamp":"2025-06-01T19:33:07.250+05:30"})");
    useZone("NST+3:30");
    EXPECT_EQ(eventBody(f), head + props + R"(,"timestamp":"2025-06-01T10:33:07.250-03:30"})");
}

TEST(EventBody, NoPropertiesAndBadText)
{
    useZone("UTC");
    BodyFields f;
    f.apiKey = "k";
    f.distinctId = "d";
    f.event = "plugin_opened";
    f.pluginFormat = "Unknown";
    f.epochMs = 0;
    // With no properties set, the four fixed ones are still written, and a zero millisecond part
    // keeps its three digits.
    EXPECT_EQ(eventBody(f), R"({"api_key":"k","distinct_id":"d","event":"plugin_opened","properties":)"
                            R"({"os":"macOS","plugin_format":"Unknown","plugin_version":"1.0.22","source":"plugin"},)"
                            R"("timestamp":"1970-01-01T00:00:00.000Z"})");

    // Invalid UTF-8 is replaced, never thrown; non-ASCII stays UTF-8.
    f.properties = {{"name", std::string("Stra\xc3\x9f" "e \xff\xfe")}};
    // Each bad byte becomes its own U+FFFD (ef bf bd), so ff fe gives two. The literals are split
    // before "e" because a hex escape would otherwise take that letter as another digit.
    const std::string body = eventBody(f);
    EXPECT_NE(body.find("\"name\":\"Stra\xc3\x9f" "e \xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos) << body;
}

TEST(ClientDescriptor, HashOnlyWithAnInstallId)
{
    // An empty install id leaves out the "inst" key altogether instead of sending a hash of
    // nothing.
    EXPECT_EQ(sonvale::clientinfo::build("1.0.22", "mac", "").dump(), R"({"kind":"plugin","os":"mac","ver":"1.0.22"})");
    const auto d = sonvale::clientinfo::build("1.0.22", "mac", "abc");
    // SHA-256("abc"), FIPS 180-2.
    EXPECT_EQ(d.dump(), R"({"inst":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","kind":"plugin","os":"mac","ver":"1.0.22"})");
    EXPECT_EQ(sonvale::clientinfo::hashInstallId(""), "");
    EXPECT_EQ(sonvale::clientinfo::osName(), "mac");
}

TEST_F(Sender, PostsTheGoldenBodyWithItsHeaders)
{
    useZone("IST-5:30");
    TlsServer server(identity, [](Exchange& e) {
        e.readBody();
        e.send(kOk);
    });
    int minted = 0;
    // The first hook answers whether the user has opted out, the second supplies the install id.
    // The service is declared after the server, so it is destroyed first and its worker is gone
    // before the server stops.
    Service service({[] { return false; }, [&] { ++minted; return std::string("0f8fad5b-d9cb-469f-a165-70867728950e"); }},
                    config(server), sonvale::online::kPublicKey);
    service.setClockForTesting([] { return kMoment; });
    service.setPluginFormat("VST3");
    service.capture("wifi_fw_fixed", {{"fw_product", "ufw"}});
    // Null properties are accepted as well as an object.
    service.capture("plugin_opened", nlohmann::json());
    // An empty queue alone would not prove delivery, since a failed body leaves the queue too; the
    // server's own count is checked with it.
    ASSERT_TRUE(waitFor([&] { return service.eventSender().pending() == 0 && server.requests().size() == 2; }));
    EXPECT_EQ(minted, 1) << "the install id is read once per process";

    const auto requests = server.requests();
    EXPECT_EQ(requests[0].rfind("POST /i/v0/e/ HTTP/1.1\r\n", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(requests[0]),
              std::string(R"({"api_key":")") + sonvale::online::kPublicKey +
                  R"(","distinct_id":"0f8fad5b-d9cb-469f-a165-70867728950e","event":"wifi_fw_fixed","properties":)"
                  R"({"fw_product":"ufw","os":"macOS","plugin_format":"VST3","plugin_version":"1.0.22","source":"plugin"},)"
                  R"("timestamp":"2025-06-01T19:33:07.250+05:30"})");
    EXPECT_NE(bodyOf(requests[1]).find(R"("event":"plugin_opened")"), std::string::npos);
}

TEST_F(Sender, QueueBoundDropsTheFirstOverItAndKeepsOrder)
{
    Gate gate;
    std::atomic<int> arrived{0};
    TlsServer server(identity, [&](Exchange& e) {
        e.readBody();
        arrived.fetch_add(1);
        // Only the first body blocks, which holds the sender on one request while the test fills
        // the queue behind it.
        if (bodyOf(e.request()) == "first")
            gate.wait();
        e.send(kOk);
    });
    EventSender sender(config(server));
    ASSERT_TRUE(sender.enqueue("first"));
    // Filling may start only once the first body is in flight. Before that it could still take one
    // of the 32 waiting places, and the count below would be off by one.
    ASSERT_TRUE(waitFor([&] { return arrived.load() == 1; })) << "the first post hangs at the server";
    for (int i = 0; i < 32; ++i)
        EXPECT_TRUE(sender.enqueue("body-" + std::to_string(i))) << i;
    EXPECT_FALSE(sender.enqueue("over")) << "33rd waiting body";
    // pending() counts the request in flight as well: 1 + 32 = 33. The refused body adds nothing.
    EXPECT_EQ(sender.pending(), 33);
    gate.open();
    ASSERT_TRUE(waitFor([&] { return sender.pending() == 0; }, 20000));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 33u);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(bodyOf(requests[static_cast<std::size_t>(i) + 1]), "body-" + std::to_string(i));
}

TEST_F(Sender, ShutdownWithAHangingRequestEmptiesCancelsAndJoins)
{
    std::atomic<int> arrived{0};
    TlsServer server(identity, [&](Exchange& e) {
        e.readBody();
        arrived.fetch_add(1);
        e.stall();
    });
    // The 60 second timeout is far above the 1500 ms allowed below, so a quick return can come
    // only from the cancel.
    EventSender sender(config(server, 60000));
    sender.enqueue("hangs");
    ASSERT_TRUE(waitFor([&] { return arrived.load() == 1; }));
    for (int i = 0; i < 5; ++i)
        sender.enqueue("queued");
    // One hanging at the server plus five waiting.
    EXPECT_EQ(sender.pending(), 6);

    const auto start = Clock::now();
    sender.shutdown();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(took, 1500) << "the HTTPS client polls its cancel every 100 ms";
    EXPECT_EQ(sender.pending(), 0);
    EXPECT_FALSE(sender.hasWorker());
    // Still one arrival: the five waiting bodies were discarded, not flushed on the way out.
    EXPECT_EQ(arrived.load(), 1);
}

TEST_F(Sender, CaptureAfterShutdownStartsAFreshWorker)
{
    TlsServer server(identity, [](Exchange& e) {
        e.readBody();
        e.send(kOk);
    });
    EventSender sender(config(server));
    // Shutting down before anything was queued has to work too, as no worker has been started yet.
    sender.shutdown();
    EXPECT_FALSE(sender.hasWorker());
    ASSERT_TRUE(sender.enqueue("after"));
    EXPECT_TRUE(sender.hasWorker());
    ASSERT_TRUE(waitFor([&] { return sender.pending() == 0 && server.requests().size() == 1; }));
    EXPECT_EQ(bodyOf(server.requests()[0]), "after");
}

// Whatever the server does with one post, the next one is still delivered.
TEST_F(Sender, MisbehavingServersCostOnlyTheirOwnBody)
{
    struct Case {
        const char* name;
        std::function<void(Exchange&)> misbehave;
    };
    const std::vector<Case> cases = {
        {"reset", [](Exchange& e) { e.reset(); }},
        {"ten megabytes", [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n");
             const std::string chunk(65536, 'x');
             // 160 chunks of 65536 bytes make exactly the announced 10485760, far over the
             // client's limit of 16384 for a body.
             for (int i = 0; i < 160; ++i)
                 e.send(chunk);
         }},
        {"redirect", [](Exchange& e) { e.send("HTTP/1.1 302 Found\r\nLocation: https://example.invalid/\r\nContent-Length: 0\r\n\r\n"); }},
        {"slow", [](Exchange& e) {
             e.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
             // Ten bytes at 100 ms each take about one second, which stays inside the 3000 ms
             // timeout.
             for (int i = 0; i < 10; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 e.send("x");
             }
         }},
        {"error status", [](Exchange& e) { e.send("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TlsServer server(identity, [&](Exchange& e) {
            e.readBody();
            if (bodyOf(e.request()) == "bad")
                c.misbehave(e);
            else
                e.send(kOk);
        });
        EventSender sender(config(server, 3000));
        sender.enqueue("bad");
        sender.enqueue("good");
        ASSERT_TRUE(waitFor([&] { return sender.pending() == 0; }, 10000));
        const auto requests = server.requests();
        // Exactly two requests: the bad body is neither retried nor allowed to hold up the good
        // one.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(bodyOf(requests[1]), "good");
    }
}

TEST_F(Sender, OptedOutMintsAndSendsNothing)
{
    TlsServer server(identity, [](Exchange& e) {
        e.readBody();
        e.send(kOk);
    });
    bool optedOut = true;
    int minted = 0;
    Service service({[&] { return optedOut; }, [&] { ++minted; return std::string("id"); }}, config(server), "k");
    service.capture("stream_started", {{"codec", "pcm"}});
    // Asking for the id while opted out must not create one either, hence the minted check after
    // it.
    EXPECT_EQ(service.installIdIfEnabled(), "");
    EXPECT_EQ(minted, 0);
    EXPECT_EQ(service.eventSender().pending(), 0);
    EXPECT_FALSE(service.eventSender().hasWorker());

    optedOut = false; // read afresh at each capture
    service.capture("stream_started", {{"codec", "pcm"}});
    ASSERT_TRUE(waitFor([&] { return service.eventSender().pending() == 0 && server.requests().size() == 1; }));
    EXPECT_EQ(minted, 1);
}

TEST(SenderEndpoint, OnlyHttpsIsPosted)
{
    SenderConfig c = productionSenderConfig();
    // The fixture replaces all of these values except maxBodyBytes, so the production ones are
    // pinned here.
    EXPECT_EQ(c.endpoint, "https://events.sonvale.net/i/v0/e/");
    EXPECT_EQ(c.options.timeoutMs, 3000);
    EXPECT_EQ(c.options.maxBodyBytes, 16384u);
    EXPECT_TRUE(c.options.useSystemRoots);
    EXPECT_TRUE(c.options.useSystemProxy);
    EXPECT_TRUE(c.options.extraRootsPem.empty());

    c.endpoint = "http://127.0.0.1:9/e";
    EventSender sender(c);
    // A body for a plain HTTP endpoint must still leave the queue, or it would block those behind
    // it.
    sender.enqueue("x");
    ASSERT_TRUE(waitFor([&] { return sender.pending() == 0; }));
}
