#pragma once
// A stream controller whose Wi-Fi stream can go through the fake companion
// service: the switches installed for it (platform, LAN and upgrade probes,
// firewall reader, the stored version switches and their refresh), a clock
// the test moves, and a client that reaches the service's loopback listener
// the way the service does (challenge first, the proof checked with the
// secret it handed out).
#include "core/lan/LoopbackProof.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/stream/StreamController.h"
#include "tests/core/websocket/WsTestSupport.h"
#include "tests/plugin/net/FakeService.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sonvale::testing {

// The companion service's side of one relayed phone on the plug-in's
// loopback port.
class RelayedPhone {
public:
    explicit RelayedPhone(std::uint16_t port) : port(port), fd(wstest::connectLoopback(port)) {}
    ~RelayedPhone() { hangUp(); }
    RelayedPhone(const RelayedPhone&) = delete;
    RelayedPhone& operator=(const RelayedPhone&) = delete;

    // Sends a challenge; true when the answer is the proof for `secret`.
    bool prove(const std::vector<std::uint8_t>& secret, std::uint8_t nonceByte)
    {
        namespace proof = net::loopproof;
        if (secret.size() != proof::kSecretBytes)
            return false;
        std::uint8_t nonce[proof::kNonceBytes];
        std::memset(nonce, nonceByte, sizeof nonce);
        std::uint8_t challenge[proof::kChallengeBytes];
        proof::makeChallenge(nonce, challenge);
        wstest::sendAll(fd, std::string(reinterpret_cast<const char*>(challenge), sizeof challenge));
        std::uint8_t expected[proof::kProofBytes];
        proof::makeProof(secret.data(), challenge, port, expected);
        return readExactly(proof::kProofBytes) == std::string(reinterpret_cast<const char*>(expected), sizeof expected);
    }
    // The phone's upgrade request; true on "101 Switching Protocols".
    bool upgrade()
    {
        wstest::sendAll(fd, wstest::upgradeRequest(port));
        return wstest::readUntil(fd, "\r\n\r\n").find(" 101 ") != std::string::npos;
    }
    bool join()
    {
        wstest::sendAll(fd, maskedText(R"({"type":"join_session","sessionId":"default"})"));
        joinReply = wstest::readUntil(fd, "listener_count");
        return joinReply.find("listener_count") != std::string::npos;
    }
    void hangUp()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    int socket() const { return fd; }

    // What the server sent up to the listener count of the join.
    std::string joinReply;

private:
    std::string readExactly(std::size_t n)
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                break;
            char buffer[64];
            const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    static std::string maskedText(const std::string& text)
    {
        std::string f{'\x81', static_cast<char>(0x80 | text.size())}; // short texts only
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i)
            f.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        return f;
    }

    const std::uint16_t port;
    int fd;
};

class NetworkPath : public ::testing::Test {
public: // the rows of table-driven tests act on the fixture
    void SetUp() override
    {
        netsvcflag::setTestOverride(1);
        netsvcflag::setTestPlatformFactory([this] { return service.makePlatform(); });
        netsvcflag::setTestLanProbe([this](const std::string&, std::uint16_t port) {
            probedPort.store(port);
            lanProbes.fetch_add(1);
            return lanAnswers.load();
        });
        netsvcflag::setTestUpgradeProbe([this](const std::string&, std::uint16_t port) {
            probedUpgradePort.store(port);
            upgradeProbes.fetch_add(1);
            return upgradeAnswers.load();
        });
        netsvcflag::setVersionSwitchSource([this] {
            std::lock_guard lock(switchMutex);
            return stored;
        });
    }
    void TearDown() override
    {
        controller.reset();
        netsvcflag::setTestLanProbe(nullptr);
        netsvcflag::setTestUpgradeProbe(nullptr);
        netsvcflag::setTestFirewallReader(nullptr);
        netsvcflag::setVersionSwitchSource(nullptr);
        netsvcflag::setTestOverride(-1);
        netsvcflag::setTestPlatformFactory(nullptr);
    }
    // The direct path binds `bindAddress`; the service's listener is always 127.0.0.1.
    void make(const std::string& bindAddress = "127.0.0.1")
    {
        StreamServices services;
        services.advertiser = std::make_unique<RecordingAdvertiser>(advert);
        services.events = events;
        services.postToMessageThread = messages.poster();
        services.lanBindAddress = bindAddress;
        services.clockMs = [this] { return nowMs.load(); };
        services.refreshServiceSwitches = [this] {
            refreshes.fetch_add(1);
            std::function<void()> answer;
            {
                std::lock_guard lock(switchMutex);
                answer = onRefresh;
            }
            if (answer)
                answer();
        };
        controller = std::make_unique<StreamController>(&host, std::move(services));
    }
    // startAsync and its callback; the state it ended in.
    int startAndWait()
    {
        bool done = false;
        controller->startAsync("Mix", "", false, "", [&](const std::string&) { done = true; });
        EXPECT_TRUE(messages.runOne());
        EXPECT_TRUE(done);
        return controller->connectionState();
    }
    void start() { ASSERT_EQ(startAndWait(), 3); }
    // What the version check keeps.
    void storeSwitches(bool remoteOff, const std::string& skipFirewall)
    {
        std::lock_guard lock(switchMutex);
        stored = {remoteOff, skipFirewall};
    }
    std::size_t count(netsvc::Op op)
    {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r.request.op == op;
        return n;
    }
    std::size_t advertisingStarts()
    {
        std::lock_guard lock(advert->mutex);
        return advert->starts.size();
    }
    RecordingAdvertiser::Start lastAdvertisement()
    {
        std::lock_guard lock(advert->mutex);
        return advert->starts.empty() ? RecordingAdvertiser::Start{} : advert->starts.back();
    }
    // One watchdog tick once the probe in flight has answered; a probe that
    // tick starts at once gives `nextAnswer`.
    void tickAfterProbe(int probes, bool nextAnswer = false)
    {
        // Its answer is stored after the probe function returns.
        ASSERT_TRUE(eventually([&] { return lanProbes.load() >= probes && controller->lanProbeAnsweredForTesting(); }));
        lanAnswers.store(nextAnswer);
        controller->serviceNetworkPath();
    }
    // No prewarm has run since the service's pipe had `opens` openings: none
    // runs now, and one that ran would have opened the pipe before it ended.
    void expectNoPrewarmSince(std::size_t opens)
    {
        EXPECT_TRUE(controller->servicePrewarmIdle());
        EXPECT_EQ(service.pipeOpens().size(), opens);
    }
    // Watchdog ticks until the stream has left the service path.
    bool tickUntilDirect()
    {
        return eventually([&] {
            controller->serviceNetworkPath();
            return !controller->onServicePathNow();
        });
    }
    // Ticks 200 ms apart on the test's clock until `done` holds.
    bool tickEvery200msUntil(const std::function<bool()>& done)
    {
        return eventually([&] {
            controller->serviceNetworkPath();
            if (done())
                return true;
            nowMs += 200;
            return false;
        });
    }
    // A phone relayed by the service: proven, upgraded and joined.
    std::unique_ptr<RelayedPhone> relayedPhone()
    {
        auto phone = std::make_unique<RelayedPhone>(controller->lanServerPort());
        EXPECT_TRUE(phone->prove(service.lastSecret(), 1));
        EXPECT_TRUE(phone->upgrade());
        EXPECT_TRUE(phone->join());
        return phone;
    }

    netsvc::testing::FakeService service{false};
    FakeHost host;
    std::shared_ptr<RecordingAdvertiser::Record> advert = std::make_shared<RecordingAdvertiser::Record>();
    std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
    MessageQueue messages;
    std::atomic<std::int64_t> nowMs{1000000};
    std::atomic<bool> lanAnswers{true};
    std::atomic<int> lanProbes{0};
    std::atomic<int> probedPort{0};
    std::atomic<bool> upgradeAnswers{false};
    std::atomic<int> upgradeProbes{0};
    std::atomic<int> probedUpgradePort{0};
    std::mutex switchMutex;
    netsvcflag::VersionSwitches stored; // guarded by switchMutex
    std::function<void()> onRefresh;    // guarded by switchMutex: a version answer arriving
    std::atomic<int> refreshes{0};
    std::unique_ptr<StreamController> controller;
};

} // namespace sonvale::testing
