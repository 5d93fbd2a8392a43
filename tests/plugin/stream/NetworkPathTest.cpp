// The network path of a Wi-Fi stream through the fake companion service:
// the start's choice, the watchdog's LAN probes (one failure is not enough,
// two are), the fallback to a direct re-bind with its normalised reason,
// and the return once a lost service is back.
#include "platform/Log.h"
#include "plugin/net/NetworkServiceFlag.h"
#include "plugin/stream/StreamController.h"
#include "tests/plugin/net/FakeService.h"
#include "tests/plugin/stream/StreamTestKit.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvale::testing {
namespace {

using netsvc::Op;

TEST(NetworkPathReasons, FallbackReasonsAreNormalised)
{
    const std::pair<const char*, const char*> cases[] = {
        {"service_lost", "service_lost"},
        {"service_hung", "service_hung"},
        {"service_proof_failed", "service_proof_failed"},
        {"service_unreachable", "service_unreachable"},
        {"phone_unreachable", "phone_unreachable"},
        {"remote_off", "remote_off"},
        {"fw_skip_norton", "fw_skip_norton"},
        {"fw_skip_abcdefghijklmnop", "fw_skip_abcdefghijklmnop"},  // 24 characters
        {"fw_skip_abcdefghijklmnopq", "service_lost"},             // 25
        {"fw_skip_Norton", "service_lost"},
        {"fw_skip_a b", "service_lost"},
        {"service pipe I/O failed", "service_lost"},
        {"", "service_lost"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(StreamController::normalisedFallbackReason(in), out) << in;
}

TEST(NetworkPathReasons, ProofRule)
{
    LoopbackGateStats s;
    s.consecutiveDrops = 3;
    EXPECT_TRUE(StreamController::serviceProofBroken(s));
    s.upgraded = 1;
    EXPECT_FALSE(StreamController::serviceProofBroken(s));
    s.expiredWaiters = 1;
    EXPECT_FALSE(StreamController::serviceProofBroken(s));
    s.hasSecret = true;
    EXPECT_TRUE(StreamController::serviceProofBroken(s));
}

class NetworkPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        netsvcflag::setTestOverride(1);
        netsvcflag::setTestPlatformFactory([this] { return service.makePlatform(); });
        netsvcflag::setTestLanProbe([this](const std::string&, std::uint16_t port) {
            probedPort.store(port);
            lanProbes.fetch_add(1);
            return lanAnswers.load();
        });
    }
    void TearDown() override
    {
        controller.reset();
        netsvcflag::setTestLanProbe(nullptr);
        netsvcflag::setTestOverride(-1);
        netsvcflag::setTestPlatformFactory(nullptr);
        netsvcflag::setVersionSwitches(false, "");
    }
    void make()
    {
        StreamServices services;
        services.advertiser = std::make_unique<RecordingAdvertiser>(advert);
        services.events = events;
        services.postToMessageThread = messages.poster();
        services.lanBindAddress = "127.0.0.1";
        services.clockMs = [this] { return nowMs.load(); };
        controller = std::make_unique<StreamController>(&host, std::move(services));
    }
    void start()
    {
        bool done = false;
        controller->startAsync("Mix", "", false, "", [&](const std::string&) { done = true; });
        ASSERT_TRUE(messages.runOne());
        ASSERT_TRUE(done);
        ASSERT_EQ(controller->connectionState(), 3);
    }
    std::size_t count(Op op)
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
    // One watchdog tick once the probe in flight has answered; a probe that
    // tick starts at once gives `nextAnswer`.
    void tickAfterProbe(int probes, bool nextAnswer = false)
    {
        // Its answer is stored after the probe function returns.
        ASSERT_TRUE(eventually([&] { return lanProbes.load() >= probes && controller->lanProbeAnsweredForTesting(); }));
        lanAnswers.store(nextAnswer);
        controller->serviceNetworkPath();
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
    std::unique_ptr<StreamController> controller;
};

TEST_F(NetworkPath, WithoutAPlatformEverythingStaysDirect)
{
    netsvcflag::setTestPlatformFactory(nullptr);
    make();
    start();
    controller->serviceNetworkPath();
    EXPECT_EQ(controller->wifiPath(), "direct");
    EXPECT_EQ(controller->networkServiceFactsReason(), "");
    EXPECT_EQ(advertisingStarts(), 1u);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(NetworkPath, OneFailedLanProbeIsNotEnoughTwoAre)
{
    make();
    log::Capture log;
    start();
    EXPECT_TRUE(controller->onServicePathNow());
    EXPECT_EQ(controller->wifiPath(), "service");
    EXPECT_EQ(advertisingStarts(), 0u); // the service advertises
    const auto loopbackPort = controller->lanServerPort();
    ASSERT_EQ(count(Op::registerStream), 1u);
    EXPECT_EQ(service.requests().back().request.loopbackPort, loopbackPort);
    EXPECT_EQ(lanProbes.load(), 1); // the start's own check
    EXPECT_EQ(probedPort.load(), 29650);

    lanAnswers.store(false);
    controller->serviceNetworkPath(); // starts a probe
    tickAfterProbe(2);                // first failure: stays, probes again at once
    EXPECT_TRUE(controller->onServicePathNow());
    EXPECT_EQ(events->count("wifi_service_fallback"), 0);
    tickAfterProbe(3); // second failure in a row: direct
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: the service port 29650 stopped answering from this computer, going direct"));
    EXPECT_EQ(events->last("wifi_service_fallback"),
              (nlohmann::json{{"platform", "plugin"}, {"reason", "service_unreachable"}, {"direct_rebind", true}}));
    EXPECT_FALSE(controller->returnToServiceWanted());
    EXPECT_EQ(controller->wifiPath(), "direct");
    EXPECT_EQ(controller->networkServiceFactsReason(), "service_unreachable");
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    // Re-bound directly on the port the phones knew, and advertised there.
    EXPECT_EQ(controller->lanServerPort(), 29650);
    {
        std::lock_guard lock(advert->mutex);
        ASSERT_EQ(advert->starts.size(), 1u);
        EXPECT_EQ(advert->starts[0].port, 29650);
        EXPECT_EQ(advert->starts[0].instanceName, "Mix:29650");
        EXPECT_EQ(advert->starts[0].txt.at("sessionId"), controller->lanServer().sessionId());
    }
    controller->stop();
}

TEST_F(NetworkPath, AProbeThatAnswersResetsTheCount)
{
    make();
    start();
    lanAnswers.store(false);
    controller->serviceNetworkPath();
    tickAfterProbe(2, true); // one failure; the probe it starts at once answers
    tickAfterProbe(3);       // success: the count starts again
    nowMs += 10000;
    controller->serviceNetworkPath();
    tickAfterProbe(4);
    EXPECT_TRUE(controller->onServicePathNow());
    controller->stop();
}

TEST_F(NetworkPath, ALostServiceFallsBackAndTheStreamReturnsWhenItIsBack)
{
    make();
    log::Capture log;
    start();
    service.setInstalled(false);
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        return !controller->onServicePathNow();
    }));
    EXPECT_EQ(events->last("wifi_service_fallback")["reason"], "service_lost");
    EXPECT_TRUE(controller->returnToServiceWanted());
    EXPECT_EQ(controller->wifiPath(), "direct");

    service.setInstalled(true);
    service.restart();
    controller->serviceNetworkPath(); // before the return delay: nothing
    nowMs += 30000;
    controller->serviceNetworkPath(); // the prewarm starts
    nowMs += 200;
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        nowMs += 200;
        return controller->onServicePathNow();
    }));
    EXPECT_FALSE(controller->returnToServiceWanted());
    EXPECT_EQ(events->count("wifi_service_returned"), 1);
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: the service is back, Wi-Fi through it again"));
    EXPECT_EQ(controller->wifiPath(), "service");
    controller->stop();
}

TEST_F(NetworkPath, AServiceWithoutMdnsHasThePluginAdvertiseItsPortWhileItIsThere)
{
    service.setMdns(netsvc::Mdns::none);
    make();
    log::Capture log;
    start();
    ASSERT_TRUE(controller->onServicePathNow());
    const auto loopbackPort = controller->lanServerPort();
    {
        std::lock_guard lock(advert->mutex);
        ASSERT_EQ(advert->starts.size(), 1u);
        EXPECT_EQ(advert->starts[0].port, 29650);
        EXPECT_EQ(advert->starts[0].instanceName, "Mix:" + std::to_string(loopbackPort));
    }
    controller->serviceNetworkPath();
    EXPECT_EQ(advertisingStarts(), 1u); // once

    // Gone: the worker reconnects, the plug-in withdraws the port.
    service.kill();
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        return log.contains("[Sonvale] netsvc: the service is gone, plugin Bonjour for its port 29650 withdrawn");
    }));
    {
        std::lock_guard lock(advert->mutex);
        EXPECT_EQ(advert->stops, 1);
    }
    // Back within the give-up time: re-registered on the same port, advertised again.
    service.restart();
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        return advertisingStarts() == 2;
    }));
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: service re-registered, port 29650 (re-register 1)"));
    EXPECT_TRUE(controller->onServicePathNow());
    controller->stop();
}

TEST_F(NetworkPath, OnlyTheFirstOfTheProcessesControllersPrewarms)
{
    make();
    ASSERT_TRUE(eventually([&] { return service.pipeOpens().size() == 1; }));
    StreamServices services;
    auto second = std::make_unique<StreamController>(&host, std::move(services));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.pipeOpens().size(), 1u);
    second.reset();
    controller.reset();
    make();
    ASSERT_TRUE(eventually([&] { return service.pipeOpens().size() == 2; }));
}

TEST_F(NetworkPath, TheRemoteSwitchOffKeepsTheStreamDirect)
{
    netsvcflag::setVersionSwitches(true, "");
    make();
    start();
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_EQ(events->last("wifi_service_fallback"),
              (nlohmann::json{{"platform", "plugin"}, {"reason", "remote_off"}, {"direct_rebind", true}}));
    EXPECT_EQ(advertisingStarts(), 1u);
    EXPECT_EQ(count(Op::registerStream), 0u);
}

TEST_F(NetworkPath, AnUnreachablePublicPortAtStartGoesDirect)
{
    lanAnswers.store(false);
    make();
    start();
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_EQ(events->last("wifi_service_fallback")["reason"], "service_unreachable");
    EXPECT_EQ(controller->networkServiceFactsReason(), "service_unreachable");
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    EXPECT_EQ(advertisingStarts(), 1u);
}

} // namespace
} // namespace sonvale::testing
