// The loopback gate: its answers, waiters and counters on a clock of the
// test's own, and the real LAN server bound to 127.0.0.1 behind it, against
// raw TCP clients that answer right, wrong, partly or not at all.
#include "core/lan/EmbeddedServer.h"
#include "core/lan/LoopbackGate.h"
#include "core/lan/LoopbackProof.h"
#include "core/libdatachannel-hooks/AcceptGateRegistry.h"
#include "core/libdatachannel-hooks/Hooks.h"
#include "platform/Log.h"
#include "tests/core/websocket/WsTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace sonvale {
namespace {

using namespace std::chrono_literals;
namespace proof = net::loopproof;
using Challenge = std::array<std::uint8_t, proof::kChallengeBytes>;
using Secret = std::array<std::uint8_t, proof::kSecretBytes>;

// Nanoseconds in a millisecond. The gate's clock counts nanoseconds, so the tests write `500 *
// kMs` for half a second.
constexpr std::int64_t kMs = 1000000;

// The nonce is one byte repeated, so equal arguments give equal challenges and different arguments
// give different ones. The waiter tests depend on both to repeat a request or to fill another
// slot.
Challenge challengeFor(std::uint8_t nonceByte)
{
    std::uint8_t nonce[proof::kNonceBytes];
    std::memset(nonce, nonceByte, sizeof nonce);
    Challenge c{};
    proof::makeChallenge(nonce, c.data());
    return c;
}

// Byte i is seed + 7 * i modulo 256, so `secretOf(1)` begins 1, 8, 15. Two different seeds differ
// in every byte.
Secret secretOf(std::uint8_t seed)
{
    Secret s{};
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return s;
}

// The companion service's check, with OpenSSL as the oracle.
std::string expectedProof(const Secret& secret, const Challenge& challenge, std::uint16_t port)
{
    // The signed message is the 24-byte challenge followed by the port in two bytes.
    std::uint8_t message[26];
    std::memcpy(message, challenge.data(), 24);
    // The port goes high byte first, whatever the machine's byte order: 40126 is 0x9CBE and
    // becomes 9C, BE. Because the port is signed, a proof made for one port does not fit another.
    message[24] = static_cast<std::uint8_t>(port >> 8);
    message[25] = static_cast<std::uint8_t>(port);
    std::uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, mac, &length);
    // The MAC may contain zero bytes, so the string is built with an explicit length: 8 tag bytes
    // and 32 MAC bytes make 40.
    return "SONNET1P" + std::string(reinterpret_cast<const char*>(mac), length);
}

// A gate on a clock the test moves.
struct GateOnClock {
    // Time stands still until a test adds to this, so ages can be checked to the exact
    // millisecond.
    std::atomic<std::int64_t> now{1000 * kMs};
    // The gate reads `now` through `this`. `now` is declared first so that it exists before the
    // gate is built and is destroyed after it.
    LoopbackGate gate{[this] { return now.load(); }};

    // Calls the static function with the gate as its context pointer, the form in which a hook is
    // registered. It returns 1 when the proof was written, 0 for a refusal and -1 when the
    // challenge has to wait for a secret. Tests that need only the verdict leave out the buffers.
    int answer(const Challenge& c, std::uint8_t* out = nullptr, std::size_t* outLength = nullptr)
    {
        std::uint8_t scratch[64];
        std::size_t length = 99;
        return LoopbackGate::answer(&gate, c.data(), c.size(), out ? out : scratch, 64, outLength ? outLength : &length);
    }
};

TEST(LoopbackGate, IsLoopbackBindAddress)
{
    const struct {
        const char* address;
        bool loopback;
    } cases[] = {{"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},  {"0.0.0.0", false}, {"::", false},
                 {"", false},         {"::1 ", false},     {"1.27.0.0", false}, {nullptr, false}};
    for (const auto& c : cases)
        EXPECT_EQ(isLoopbackBindAddress(c.address), c.loopback) << (c.address ? c.address : "(null)");
}

// Follows a gate through its life and looks in the hook registry after each step, so the gate's
// own `isActive` and what the registry holds are seen to agree.
TEST(LoopbackGate, InstallRegistersTheHookAndRemoveTakesItAway)
{
    LoopbackGate gate;
    // Port 0 names no listening socket. The install is refused and leaves nothing behind, and the
    // same gate can still be installed on a real port below.
    EXPECT_FALSE(gate.install(0));
    EXPECT_FALSE(ldchooks::gateFor(0));
    EXPECT_FALSE(gate.isActive());
    const auto never = gate.stats();
    // The counters are unsigned, so one sum of zero stands for all six being zero.
    EXPECT_EQ(never.answered + never.upgraded + never.droppedBeforeUpgrade + never.consecutiveDrops +
                  never.expiredWaiters + never.refused,
              0u);
    EXPECT_FALSE(never.hasSecret);

    ASSERT_TRUE(gate.install(40123));
    EXPECT_TRUE(gate.isActive());
    const auto terms = ldchooks::gateFor(40123);
    ASSERT_TRUE(terms);
    // The terms registered with the hook: how many bytes to collect before asking the gate, and
    // how long a connection may take over it.
    EXPECT_EQ(terms->challengeLength, 24u);
    EXPECT_EQ(terms->timeoutMs, 500);
    const Secret secret = secretOf(1);
    gate.setSecret(secret.data());
    EXPECT_TRUE(gate.stats().hasSecret);

    gate.remove();
    EXPECT_FALSE(gate.isActive());
    EXPECT_FALSE(ldchooks::gateFor(40123));
    EXPECT_FALSE(gate.stats().hasSecret) << "remove wipes the secret";
    gate.remove(); // twice is harmless

    // The destructor removes the hook as well.
    {
        // The inner block ends the gate's life before the lookup that follows it.
        LoopbackGate scoped;
        ASSERT_TRUE(scoped.install(40124));
    }
    EXPECT_FALSE(ldchooks::gateFor(40124));
}

TEST(LoopbackGate, AFullRegistryRefusesTheInstall)
{
    // Captures nothing, so it converts to the plain function pointer that the registration call
    // takes.
    auto noop = [](void*, const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, std::size_t*) { return 0; };
    // One entry for each port from 1 up fills the registry completely, so the install below fails
    // for lack of room and not because its port is taken.
    for (std::uint16_t p = 1; p <= ldchooks::kMaxGates; ++p)
        ASSERT_EQ(sonvale_ldc_set_accept_gate(p, noop, nullptr, 24, 500), 1);
    LoopbackGate gate;
    EXPECT_FALSE(gate.install(40125));
    EXPECT_FALSE(gate.isActive());
    gate.noteClosed(false);
    EXPECT_EQ(gate.stats().droppedBeforeUpgrade, 0u) << "an inactive gate counts nothing";
    // A null callback takes the entry out. The registry outlives this test, and entries left in it
    // would make installs in later tests fail.
    for (std::uint16_t p = 1; p <= ldchooks::kMaxGates; ++p)
        sonvale_ldc_set_accept_gate(p, nullptr, nullptr, 0, 0);
    // A refused install does not spoil the gate: with room in the registry the same object
    // installs.
    EXPECT_TRUE(gate.install(40125));
}

TEST(LoopbackGate, AnswersAndRefusals)
{
    GateOnClock g;
    ASSERT_TRUE(g.gate.install(40126));
    const Challenge good = challengeFor(0x11);
    std::uint8_t out[64];
    std::size_t outLength = 0;

    // Null pointers: refused without counting.
    EXPECT_EQ(LoopbackGate::answer(nullptr, good.data(), 24, out, 64, &outLength), 0);
    EXPECT_EQ(LoopbackGate::answer(&g.gate, nullptr, 24, out, 64, &outLength), 0);
    EXPECT_EQ(LoopbackGate::answer(&g.gate, good.data(), 24, nullptr, 64, &outLength), 0);
    EXPECT_EQ(LoopbackGate::answer(&g.gate, good.data(), 24, out, 64, nullptr), 0);
    EXPECT_EQ(g.gate.stats().refused, 0u);

    Challenge badTag = good;
    // The eighth and last byte of the tag, so a comparison that stops one byte short would accept
    // this challenge.
    badTag[7] = 'X';
    // Each row departs from a good request in one respect only. A capacity of 39 is one byte short
    // of the 40-byte proof.
    const struct {
        const char* name;
        std::size_t length;
        std::size_t capacity;
        const Challenge* challenge;
    } refusals[] = {{"23 bytes", 23, 64, &good}, {"25 bytes", 25, 64, &good}, {"capacity 39", 24, 39, &good},
                    {"last tag byte", 24, 64, &badTag}};
    std::uint32_t refused = 0;
    for (const auto& r : refusals) {
        // The challenge is copied into a wider array so that the 25-byte row reads a zero byte
        // inside it instead of running past the end of a 24-byte one.
        std::uint8_t wide[64] = {};
        std::memcpy(wide, r.challenge->data(), 24);
        // Set to a value no refusal should leave behind, so the zero checked below must have been
        // written by the call.
        outLength = 99;
        EXPECT_EQ(LoopbackGate::answer(&g.gate, wide, r.length, out, r.capacity, &outLength), 0) << r.name;
        EXPECT_EQ(outLength, 0u) << r.name;
        // The expected count rises by exactly one for each row, so a refusal counted twice shows
        // up at the row that caused it.
        EXPECT_EQ(g.gate.stats().refused, ++refused) << r.name;
    }

    // Before the secret the challenge waits; once it is set, the same
    // challenge is answered with the proof for the gate's port.
    EXPECT_EQ(g.answer(good, out, &outLength), -1);
    EXPECT_EQ(outLength, 0u);
    const Secret secret = secretOf(3);
    g.gate.setSecret(secret.data());
    EXPECT_EQ(g.answer(good, out, &outLength), 1);
    // Stops the test here on a wrong length, because the next check reads 40 bytes of `out`.
    ASSERT_EQ(outLength, 40u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 40), expectedProof(secret, good, 40126));
    auto s = g.gate.stats();
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.refused, 0u) << "a new secret starts a fresh count";
    // The answered waiter is gone: it never expires.
    g.now += 600 * kMs;
    // Had the waiter been kept, it would be 600 ms old by now and counted as expired.
    EXPECT_EQ(g.gate.stats().expiredWaiters, 0u);
}

TEST(LoopbackGate, WaitersExpireAfterHalfASecondAndTheOldestGivesWay)
{
    GateOnClock g;
    ASSERT_TRUE(g.gate.install(40127));

    // The same nonce twice takes one slot.
    EXPECT_EQ(g.answer(challengeFor(1)), -1);
    // The repeat comes 100 ms after the first request and does not restart its time: the age runs
    // 100 + 399 = 499 ms, still waiting, then 500 ms, expired. With a restart it would be only 400
    // ms old at that point.
    g.now += 100 * kMs;
    EXPECT_EQ(g.answer(challengeFor(1)), -1);
    g.now += 399 * kMs;
    EXPECT_EQ(g.gate.stats().expiredWaiters, 0u) << "499 ms old";
    g.now += 1 * kMs;
    EXPECT_EQ(g.gate.stats().expiredWaiters, 1u) << "500 ms old, counted once";
    // Reading the statistics clears out expired waiters, so a second read must not count the same
    // one again.
    EXPECT_EQ(g.gate.stats().expiredWaiters, 1u);

    // 17 nonces in 16 slots: the oldest is overwritten, not expired.
    for (std::uint8_t n = 10; n < 27; ++n) {
        EXPECT_EQ(g.answer(challengeFor(n)), -1);
        // One millisecond between requests gives every waiter its own age, which makes nonce 10
        // clearly the oldest when the seventeenth arrives.
        g.now += 1 * kMs;
    }
    // Even the youngest waiter is now 501 ms old, so all 16 slots expire together.
    g.now += 500 * kMs;
    // Expiry shows up at the next answer too (which then waits itself).
    EXPECT_EQ(g.answer(challengeFor(99)), -1);
    // One from the first part and 16 from the full table. An overwritten waiter counted as expired
    // would make it 18.
    EXPECT_EQ(g.gate.stats().expiredWaiters, 1u + 16u);
    // Nonce 10 was overwritten: asking again takes a fresh slot.
    EXPECT_EQ(g.answer(challengeFor(10)), -1);
}

// Two drop counters run side by side: one is a total, the other a streak that an upgrade ends. The
// test moves them apart, then checks what a new secret, a withdrawn secret and a removal each do
// to them.
TEST(LoopbackGate, CountersAndSecrets)
{
    GateOnClock g;
    ASSERT_TRUE(g.gate.install(40128));
    for (int i = 0; i < 3; ++i)
        g.gate.noteClosed(false);
    g.gate.noteClosed(true); // an upgraded client's close is no drop
    auto s = g.gate.stats();
    EXPECT_EQ(s.droppedBeforeUpgrade, 3u);
    EXPECT_EQ(s.consecutiveDrops, 3u);
    // The upgrade resets the streak to 0 while the total stays at 3.
    g.gate.noteUpgrade();
    s = g.gate.stats();
    EXPECT_EQ(s.upgraded, 1u);
    EXPECT_EQ(s.consecutiveDrops, 0u);
    EXPECT_EQ(s.droppedBeforeUpgrade, 3u);
    // Takes the gate as an untyped context, like `answer`, and counts the same as a close before
    // the upgrade: the total goes from 3 to 4 and the streak from 0 to 1.
    LoopbackGate::dropped(&g.gate); // an answer that could not be delivered
    s = g.gate.stats();
    EXPECT_EQ(s.droppedBeforeUpgrade, 4u);
    EXPECT_EQ(s.consecutiveDrops, 1u);

    // Withdrawing the secret keeps the counters; a new one resets them all.
    const Secret secret = secretOf(5);
    g.gate.setSecret(secret.data());
    s = g.gate.stats();
    EXPECT_TRUE(s.hasSecret);
    EXPECT_EQ(s.upgraded + s.droppedBeforeUpgrade + s.consecutiveDrops, 0u);
    // One drop after the reset, so that the withdrawal and the removal below have a count to
    // preserve.
    g.gate.noteClosed(false);
    // A null secret withdraws the old one. Challenges then wait again instead of being refused.
    g.gate.setSecret(nullptr);
    s = g.gate.stats();
    EXPECT_FALSE(s.hasSecret);
    EXPECT_EQ(s.droppedBeforeUpgrade, 1u);
    EXPECT_EQ(g.answer(challengeFor(7)), -1) << "without a secret it waits again";

    // Removed, the gate counts nothing more.
    g.gate.remove();
    g.gate.noteClosed(false);
    g.gate.noteUpgrade();
    LoopbackGate::dropped(&g.gate);
    s = g.gate.stats();
    // Still the one drop from before: the three calls after `remove` added nothing, and `remove`
    // itself kept the counter although it wipes the secret.
    EXPECT_EQ(s.droppedBeforeUpgrade, 1u);
    EXPECT_EQ(s.upgraded, 0u);
}

// The other waiter tests move a clock by hand and so would not notice a default clock in the wrong
// unit. This one sleeps in real time to tie the half second to the clock a gate gets by default.
TEST(LoopbackGate, ProductionWaitIsHalfASecond)
{
    LoopbackGate gate; // the monotonic clock
    ASSERT_TRUE(gate.install(40129));
    std::uint8_t out[64];
    std::size_t outLength = 0;
    const Challenge c = challengeFor(9);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(LoopbackGate::answer(&gate, c.data(), 24, out, 64, &outLength), -1);
    const auto after = std::chrono::steady_clock::now();
    // The waiter started between `before` and `after`: a look that ends less
    // than half a second after `before` finds it waiting (a loaded machine
    // may look too late, then there is nothing to check), and any look from
    // half a second after `after` finds it expired.
    std::this_thread::sleep_for(300ms);
    const auto early = gate.stats();
    // The time is read after the statistics were taken. If less than 500 ms have passed even now,
    // the look itself was certainly early enough.
    if (std::chrono::steady_clock::now() - before < 500ms) {
        EXPECT_EQ(early.expiredWaiters, 0u);
    }
    // Waits for a fixed point after the request, so a late wake-up from the first sleep does not
    // add to the total.
    std::this_thread::sleep_until(after + 500ms);
    EXPECT_EQ(gate.stats().expiredWaiters, 1u);
}

// --- the real LAN server behind the gate ----------------------------------

// What a raw client saw: bytes before the server closed, whether it closed,
// and when.
struct Outcome {
    std::string bytes;
    // True when the connection ended, in order or with an error. False means the timeout ran out
    // first.
    bool closed = false;
    std::chrono::milliseconds after{0};
};

// `after` counts from `start` (by default, from the call).
Outcome readToClose(int fd, std::chrono::milliseconds timeout,
                    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now())
{
    Outcome o;
    // The timeout runs from this call, while `start` affects only the reported time. That lets a
    // test read several sockets in turn and measure them all from one moment.
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buffer[512];
    for (;;) {
        // Recomputed on every round, so bytes that trickle in cannot stretch the wait beyond the
        // timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close and a negative result an error such as a reset. A server may
        // end a refused connection either way, so both count as closed.
        if (n <= 0) {
            o.closed = true;
            break;
        }
        o.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    o.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return o;
}

// Returns fewer than `n` bytes when the time runs out or the peer closes, so callers have to check
// the length or compare the whole string.
std::string readExactly(int fd, std::size_t n, std::chrono::milliseconds timeout = 3s)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
            break;
        char buffer[64];
        // Asks only for what is still missing, so bytes that follow stay in the socket for the
        // next reader. The 40 bytes the callers want fit the buffer.
        const ssize_t got = ::recv(fd, buffer, n - out.size(), 0);
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

// One masked text frame, as a phone sends it.
std::string textFrame(const std::string& text)
{
    std::string f;
    // A final fragment with the text opcode.
    f.push_back('\x81');
    // The top bit says that the payload is masked, which the WebSocket protocol demands of
    // clients. The other seven bits hold the length directly up to 125: the 45-byte join message
    // gives 0xAD.
    f.push_back(static_cast<char>(0x80 | text.size())); // short texts only
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    // Payload byte i is XORed with mask byte i % 4, so the opening brace 0x7B goes out as 0x7B ^
    // 0x12 = 0x69.
    for (std::size_t i = 0; i < text.size(); ++i)
        f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return f;
}

class GatedLanServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        server.setStreamConfig("Mix", "", "opus_128", 2, 48000, 128);
        // Set before `start`, because `start` installs the gate and gives up if it cannot.
        server.requireLoopbackProof(true);
        // Port 0 lets the system pick a free one, and the return value is the port actually bound.
        // Here 0 means that the server did not start.
        port = server.start(0, "127.0.0.1");
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // The clients go first, so the server is not stopped with connections still held open from
        // this side.
        for (int fd : sockets)
            ::close(fd);
        server.stop();
    }

    // The descriptor is remembered for `TearDown` to close. A test must not close it as well,
    // since the number may belong to another socket by then. It can use `shutdown` instead.
    int connect()
    {
        const int fd = wstest::connectLoopback(port);
        if (fd >= 0)
            sockets.push_back(fd);
        return fd;
    }

    // Challenge, proof checked by the service's own reader, upgrade, join.
    bool proveAndJoin(int fd, std::uint8_t nonceByte)
    {
        const Challenge c = challengeFor(nonceByte);
        wstest::sendAll(fd, std::string(c.begin(), c.end()));
        const std::string answer = readExactly(fd, 40);
        // Computed from the client's own secret, whichever one the server was given. If they
        // differ, the reader below reports a mismatch.
        const std::string expected = expectedProof(secret, c, port);
        proof::ProofReader reader;
        reader.arm(reinterpret_cast<const std::uint8_t*>(expected.data()));
        std::memcpy(reader.receiveArea(), answer.data(), answer.size());
        // A short answer fails on its size before `commit` is told that 40 bytes came in.
        if (answer.size() != 40 || reader.commit(40) != proof::ProofReader::matched)
            return false;
        // Sent only after the proof matched, so a client with the wrong secret leaves the
        // connection in the state before the upgrade.
        wstest::sendAll(fd, wstest::upgradeRequest(port));
        if (wstest::readUntil(fd, "\r\n\r\n").find(" 101 ") == std::string::npos)
            return false;
        wstest::sendAll(fd, textFrame(R"({"type":"join_session","sessionId":"default"})"));
        // The server's `listener_count` message is taken as the sign that the join went through.
        // An upgrade alone is not enough.
        return wstest::readUntil(fd, "listener_count").find("listener_count") != std::string::npos;
    }

    // Declared before the server so that it already records when `SetUp` starts the server, and is
    // destroyed after it.
    log::Capture capture;
    EmbeddedServer server;
    std::uint16_t port = 0;
    const Secret secret = secretOf(42);
    std::vector<int> sockets;
};

TEST_F(GatedLanServer, TheRightProofUpgradesAndJoins)
{
    // This line was logged during `SetUp`, before the test body ran.
    EXPECT_TRUE(capture.contains("[Sonvale] EmbeddedServer: loopback proof required on port " + std::to_string(port)));
    server.setLoopbackProofSecret(secret.data());
    ASSERT_TRUE(proveAndJoin(connect(), 1));
    // Polled until true instead of read once, since the server runs alongside the test and its
    // count may lag behind the message.
    EXPECT_TRUE(wstest::eventually([&] { return server.listenerCount() == 1; }));
    const auto s = server.loopbackProofStats();
    // A single client passes through the gate, so each stage counts it exactly once.
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.upgraded, 1u);
    EXPECT_EQ(s.droppedBeforeUpgrade, 0u);
    EXPECT_TRUE(s.hasSecret);
}

TEST_F(GatedLanServer, AChallengeBeforeTheSecretIsAnsweredOnceItComes)
{
    const int fd = connect();
    const Challenge c = challengeFor(2);
    wstest::sendAll(fd, std::string(c.begin(), c.end()));
    // Nothing arrives while the secret is missing. The 150 ms leave enough of the 500 ms deadline
    // for the answer that must still come.
    EXPECT_EQ(wstest::readSome(fd, 150ms), "");
    server.setLoopbackProofSecret(secret.data());
    // The client sent nothing more, so it was the arrival of the secret that released the waiting
    // connection.
    EXPECT_EQ(readExactly(fd, 40), expectedProof(secret, c, port));
}

TEST_F(GatedLanServer, WrongSilentAndPartialClientsAreClosedWithoutAnAnswer)
{
    server.setLoopbackProofSecret(secret.data());
    // Taken before the first connection. Measured times therefore include a little more than the
    // hold itself, which cannot make a connection closed on its deadline look too short.
    const auto start = std::chrono::steady_clock::now();
    Challenge badTag = challengeFor(3);
    // Differs from the real first byte only in letter case, so the tag has to match exactly.
    badTag[0] = 's';
    const int wrong = connect();
    wstest::sendAll(wrong, std::string(badTag.begin(), badTag.end()));
    const int silent = connect();
    const int partial = connect();
    // The eight tag bytes and two of the nonce are correct as far as they go. Only the missing 14
    // bytes keep the challenge from being judged.
    wstest::sendAll(partial, std::string(reinterpret_cast<const char*>(challengeFor(4).data()), 10));

    const Outcome w = readToClose(wrong, 5s, start), s = readToClose(silent, 5s, start),
                  p = readToClose(partial, 5s, start);
    EXPECT_TRUE(w.closed && w.bytes.empty()) << "refused at once";
    // Well below the 500 ms deadline, so this close came from the refusal and not from the
    // timeout.
    EXPECT_LT(w.after, 400ms);
    for (const Outcome* o : {&s, &p}) {
        EXPECT_TRUE(o->closed);
        EXPECT_TRUE(o->bytes.empty());
        EXPECT_GE(o->after, 450ms) << "held until the 500 ms deadline";
        EXPECT_LT(o->after, 3s);
    }
    const auto stats = server.loopbackProofStats();
    // Only the wrong tag counts. The silent and the partial client never delivered 24 bytes, so
    // the gate was not asked about them.
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.answered, 0u);
    EXPECT_EQ(stats.expiredWaiters, 0u) << "nobody waited for the secret";

    // A good client still gets in.
    EXPECT_TRUE(proveAndJoin(connect(), 5));
}

TEST_F(GatedLanServer, AProofUnderAnotherSecretFailsAndTheDropIsCounted)
{
    server.setLoopbackProofSecret(secretOf(7).data()); // not the one the client knows
    const int fd = connect();
    // The 40 bytes arrive, but the reader finds a mismatch and the helper returns before sending
    // an upgrade.
    EXPECT_FALSE(proveAndJoin(fd, 6));
    ::shutdown(fd, SHUT_RDWR); // the service hangs up on a wrong proof
    EXPECT_TRUE(wstest::eventually([&] { return server.loopbackProofStats().droppedBeforeUpgrade == 1; }));
    const auto s = server.loopbackProofStats();
    // The gate cannot tell that its proof was useless to the client, so the answer still counts.
    // The failure shows up only in the drop counters.
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.consecutiveDrops, 1u);
    EXPECT_EQ(s.upgraded, 0u);
}

TEST_F(GatedLanServer, NineAtOnceCostSlotsOnlyUntilTheirDeadline)
{
    server.setLoopbackProofSecret(secret.data());
    std::vector<int> held;
    // These clients send nothing, so each one keeps its slot until the deadline.
    for (int i = 0; i < 8; ++i)
        held.push_back(connect());
    // Accepted in the order they connected: the eight take the slots first,
    // and the ninth finds none (the log says so; a slot would hold it).
    const int ninth = connect();
    const Outcome refused = readToClose(ninth, 3s);
    EXPECT_TRUE(refused.closed && refused.bytes.empty());
    EXPECT_TRUE(capture.contains("TCP server: gated connection refused (no slot)"));
    for (int fd : held) {
        // Waiting for each close here also makes sure that all eight slots have been given back
        // before the last client connects.
        const Outcome o = readToClose(fd, 3s);
        EXPECT_TRUE(o.closed && o.bytes.empty());
    }
    // The slots are free again.
    EXPECT_TRUE(proveAndJoin(connect(), 8));
}

TEST_F(GatedLanServer, StopRemovesTheGateAndWipesTheSecret)
{
    server.setLoopbackProofSecret(secret.data());
    // Makes the later check mean something: the gate was there before `stop`.
    ASSERT_TRUE(ldchooks::gateFor(port));
    server.stop();
    EXPECT_FALSE(ldchooks::gateFor(port));
    EXPECT_FALSE(server.loopbackProofStats().hasSecret);
    // A start on every address needs no proof: a phone upgrades at once.
    const auto open = server.start(0, "");
    ASSERT_NE(open, 0);
    EXPECT_FALSE(ldchooks::gateFor(open));
    const int fd = wstest::connectLoopback(open);
    // Connected by hand because `connect` uses the port of the first start. It is still added to
    // the list so that `TearDown` closes it.
    sockets.push_back(fd);
    // The upgrade request is the first thing sent, with no challenge before it. A gate on this
    // port would take these bytes for a challenge and refuse them.
    wstest::sendAll(fd, wstest::upgradeRequest(open));
    EXPECT_NE(wstest::readUntil(fd, "\r\n\r\n").find(" 101 "), std::string::npos);
}

// When the gate cannot be put in place, `start` returns 0 instead of serving without the proof
// that was asked for.
TEST(GatedLanServerStart, AGateThatCannotBeInstalledMeansNoServer)
{
    auto noop = [](void*, const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, std::size_t*) { return 0; };
    for (std::uint16_t p = 1; p <= ldchooks::kMaxGates; ++p)
        ASSERT_EQ(sonvale_ldc_set_accept_gate(p, noop, nullptr, 24, 500), 1);
    log::Capture capture;
    EmbeddedServer server;
    server.requireLoopbackProof(true);
    // The registry is full, so the bind address is fine and the gate is the only thing that fails.
    EXPECT_EQ(server.start(0, "127.0.0.1"), 0);
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(capture.contains("[Sonvale] EmbeddedServer: loopback proof gate refused, not serving"));
    // Empties the registry again, for the start below and for the tests that follow.
    for (std::uint16_t p = 1; p <= ldchooks::kMaxGates; ++p)
        sonvale_ldc_set_accept_gate(p, nullptr, nullptr, 0, 0);
    // The failed start left the server usable: the same object starts once there is room for its
    // gate.
    EXPECT_NE(server.start(0, "127.0.0.1"), 0);
}

} // namespace
} // namespace sonvale
