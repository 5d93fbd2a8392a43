// The accept gate: registry setters, held connections, challenges in pieces,
// deadlines, the limit of held connections.
#include "core/libdatachannel-hooks/AcceptGateRegistry.h"
#include "core/libdatachannel-hooks/Hooks.h"
#include "platform/Log.h"
#include "tests/core/websocket/WsTestSupport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

using namespace wstest;

namespace {

constexpr unsigned kChallenge = 24;
constexpr std::size_t kAnswer = 40;

// Answers with the challenge reversed, padded with 0x5a, while `ready`;
// -1 (wait) otherwise; 0 for challenges that start with 'X'.
struct TestGate {
    std::atomic<bool> ready{true};
    std::atomic<int> calls{0};

    static int answer(void* context, const uint8_t* challenge, size_t length, uint8_t* out, size_t capacity,
                      size_t* outLength)
    {
        auto* self = static_cast<TestGate*>(context);
        ++self->calls;
        if (capacity < kAnswer)
            return 0;
        if (challenge[0] == 'X')
            return 0;
        if (!self->ready.load())
            return -1;
        for (std::size_t i = 0; i < kAnswer; ++i)
            out[i] = i < length ? challenge[length - 1 - i] : 0x5a;
        *outLength = kAnswer;
        return 1;
    }

    static std::string expectedFor(const std::string& challenge)
    {
        std::string out(challenge.rbegin(), challenge.rend());
        out.resize(kAnswer, '\x5a');
        return out;
    }
};

int noopGate(void*, const uint8_t*, size_t, uint8_t*, size_t, size_t*) { return 0; }
void noopDropped(void*) {}

class GatedServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(sonvale_ldc_set_accept_gate(server.port(), &TestGate::answer, &gate, kChallenge, timeoutMs), 1);
    }
    void TearDown() override { sonvale_ldc_set_accept_gate(server.port(), nullptr, nullptr, 0, 0); }

    void registerWithTimeout(int32_t ms)
    {
        timeoutMs = ms;
        ASSERT_EQ(sonvale_ldc_set_accept_gate(server.port(), &TestGate::answer, &gate, kChallenge, ms), 1);
    }

    const std::string challenge = "SONNET1C0123456789abcdef";
    int32_t timeoutMs = 500;
    TestGate gate;
    EchoServer server;
};

} // namespace

TEST(AcceptGateRegistry, SetterArguments)
{
    struct Case {
        const char* name;
        uint16_t port;
        bool withGate;
        unsigned length;
        int32_t timeoutMs;
        int result;
        bool registered;
    };
    const std::vector<Case> cases = {
        {"valid", 40001, true, 24, 500, 1, true},
        {"length 1", 40001, true, 1, 500, 1, true},
        {"length 64", 40001, true, 64, 500, 1, true},
        {"length 0", 40001, true, 0, 500, 0, false},
        {"length 65", 40001, true, 65, 500, 0, false},
        {"no time limit", 40001, true, 24, 0, 0, false},
        {"negative time limit", 40001, true, 24, -5, 0, false},
        {"port 0", 0, true, 24, 500, 0, false},
        {"no callback removes", 40001, false, 24, 500, 1, false},
    };
    for (const auto& c : cases) {
        // Every case starts with a gate on the port: invalid arguments remove it.
        ASSERT_EQ(sonvale_ldc_set_accept_gate(40001, &noopGate, nullptr, 8, 100), 1);
        EXPECT_EQ(sonvale_ldc_set_accept_gate(c.port, c.withGate ? &noopGate : nullptr, nullptr, c.length, c.timeoutMs),
                  c.result)
            << c.name;
        if (c.port != 0) {
            const auto terms = sonvale::ldchooks::gateFor(c.port);
            EXPECT_EQ(terms.has_value(), c.registered) << c.name;
            if (terms && c.registered) {
                EXPECT_EQ(terms->challengeLength, c.length) << c.name;
                EXPECT_EQ(terms->timeoutMs, c.timeoutMs) << c.name;
            }
        }
        sonvale_ldc_set_accept_gate(40001, nullptr, nullptr, 0, 0);
    }
}

TEST(AcceptGateRegistry, DroppedCallbackNeedsAGateAndGoesWithIt)
{
    EXPECT_EQ(sonvale_ldc_set_accept_dropped(40002, &noopDropped, nullptr), 0);
    ASSERT_EQ(sonvale_ldc_set_accept_gate(40002, &noopGate, nullptr, 8, 100), 1);
    EXPECT_EQ(sonvale_ldc_set_accept_dropped(40002, &noopDropped, nullptr), 1);
    EXPECT_EQ(sonvale_ldc_set_accept_gate(40002, nullptr, nullptr, 0, 0), 1);
    EXPECT_EQ(sonvale_ldc_set_accept_dropped(40002, &noopDropped, nullptr), 0);
}

TEST(AcceptGateRegistry, HoldsSixtyFourPortsAndReplacesInPlace)
{
    for (uint16_t p = 41000; p < 41064; ++p)
        ASSERT_EQ(sonvale_ldc_set_accept_gate(p, &noopGate, nullptr, 8, 100), 1) << p;
    EXPECT_EQ(sonvale_ldc_set_accept_gate(41064, &noopGate, nullptr, 8, 100), 0);
    // Registering a port again replaces its entry rather than taking another.
    EXPECT_EQ(sonvale_ldc_set_accept_gate(41010, &noopGate, nullptr, 16, 200), 1);
    EXPECT_EQ(sonvale::ldchooks::gateFor(41010)->challengeLength, 16u);
    for (uint16_t p = 41000; p < 41064; ++p)
        sonvale_ldc_set_accept_gate(p, nullptr, nullptr, 0, 0);
    EXPECT_EQ(sonvale_ldc_set_accept_gate(41064, &noopGate, nullptr, 8, 100), 1);
    sonvale_ldc_set_accept_gate(41064, nullptr, nullptr, 0, 0);
}

TEST_F(GatedServer, ChallengeInTwoPiecesIsAnsweredAfterTheSecondThenUpgrades)
{
    const int fd = connectLoopback(server.port());
    sendAll(fd, challenge.substr(0, 10));
    EXPECT_EQ(readSome(fd, 150ms), "");
    sendAll(fd, challenge.substr(10));
    EXPECT_EQ(readUntil(fd, std::string(1, '\x5a') + std::string(1, '\x5a')).size(), 26u); // up to the padding
    readSome(fd, 50ms);
    sendAll(fd, upgradeRequest(server.port()));
    EXPECT_NE(readUntil(fd, "\r\n\r\n").find(" 101 "), std::string::npos);
    ::close(fd);
}

TEST_F(GatedServer, AnswerIsExactAndBytesAfterTheChallengeReachTheUpgrade)
{
    const int fd = connectLoopback(server.port());
    sendAll(fd, challenge + upgradeRequest(server.port())); // one piece
    std::string got;
    while (got.size() < kAnswer) {
        const std::string more = readSome(fd, 2000ms);
        ASSERT_FALSE(more.empty());
        got += more;
    }
    EXPECT_EQ(got.substr(0, kAnswer), TestGate::expectedFor(challenge));
    const std::string rest = got.substr(kAnswer) + readUntil(fd, "\r\n\r\n");
    EXPECT_NE(rest.find(" 101 "), std::string::npos);
    ::close(fd);
}

TEST_F(GatedServer, SilentConnectionIsClosedAtItsDeadline)
{
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectLoopback(server.port());
    EXPECT_TRUE(closedByPeer(fd, kWait));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(gate.calls.load(), 0);
    ::close(fd);
}

TEST_F(GatedServer, RefusedChallengeIsClosedWithoutAnswer)
{
    const int fd = connectLoopback(server.port());
    sendAll(fd, "X" + challenge.substr(1));
    EXPECT_TRUE(closedByPeer(fd, 2000ms));
    ::close(fd);
}

TEST_F(GatedServer, PendingAnswerIsAskedAgainUntilTheGateIsReady)
{
    gate.ready = false;
    const int fd = connectLoopback(server.port());
    sendAll(fd, challenge);
    EXPECT_TRUE(eventually([&] { return gate.calls.load() >= 3; }, 2000ms));
    EXPECT_EQ(readSome(fd, 50ms), "");
    gate.ready = true;
    const std::string answer = readUntil(fd, std::string(2, '\x5a'), 2000ms);
    EXPECT_EQ(answer.size(), 26u);
    ::close(fd);
}

TEST_F(GatedServer, NinthHeldConnectionIsRefusedAtOnce)
{
    registerWithTimeout(5000);
    sonvale::log::Capture capture;
    std::vector<int> held;
    for (int i = 0; i < 8; ++i)
        held.push_back(connectLoopback(server.port()));
    // Let the accept thread take all eight before the ninth comes.
    std::this_thread::sleep_for(200ms);
    const int ninth = connectLoopback(server.port());
    EXPECT_TRUE(closedByPeer(ninth, 2000ms));
    EXPECT_TRUE(capture.contains("TCP server: gated connection refused (no slot)"));
    for (int fd : held)
        EXPECT_FALSE(closedByPeer(fd, 10ms));
    // Stopping the server closes the held ones.
    server.server->stop();
    for (int fd : held) {
        EXPECT_TRUE(closedByPeer(fd, 2000ms));
        ::close(fd);
    }
    ::close(ninth);
}

TEST_F(GatedServer, AnswerThatCannotBeDeliveredIsReportedDropped)
{
    std::atomic<int> drops{0};
    ASSERT_EQ(sonvale_ldc_set_accept_dropped(
                  server.port(), [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &drops),
              1);
    gate.ready = false;
    const int fd = connectLoopback(server.port());
    sendAll(fd, challenge);
    ASSERT_TRUE(eventually([&] { return gate.calls.load() >= 1; }, 2000ms));
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd); // reset while the answer is pending
    std::this_thread::sleep_for(50ms);
    gate.ready = true; // the answer now goes to a reset connection
    EXPECT_TRUE(eventually([&] { return drops.load() == 1; }, 2000ms));
}

TEST(AcceptGate, UngatedPortUpgradesAtOnceWithoutTheGateReadingAnything)
{
    EchoServer server;
    TestGate other;
    // A gate on some other port changes nothing here.
    ASSERT_EQ(sonvale_ldc_set_accept_gate(static_cast<uint16_t>(server.port() + 1), &TestGate::answer, &other, 24, 500), 1);
    const int fd = connectLoopback(server.port());
    sendAll(fd, upgradeRequest(server.port()));
    EXPECT_NE(readUntil(fd, "\r\n\r\n").find(" 101 "), std::string::npos);
    EXPECT_EQ(other.calls.load(), 0);
    ::close(fd);
    sonvale_ldc_set_accept_gate(static_cast<uint16_t>(server.port() + 1), nullptr, nullptr, 0, 0);
}
