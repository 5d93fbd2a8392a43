// The watchdog's rules for a Wi-Fi stream through the fake companion
// service: the loopback proof on the service's listener and the fallback
// when it breaks, phones that cannot reach the service, LAN probes only
// without LAN listeners, and the return to the service (held back by LAN
// listeners and by the maker's switch, retried after a failed attempt).
#include "platform/Log.h"
#include "tests/core/lan/TestPhone.h"
#include "tests/plugin/stream/NetworkPathFixture.h"

#include <gtest/gtest.h>


namespace sonvale::testing {
namespace {

using netsvc::Op;

TEST_F(NetworkPath, TheServiceListenerAdmitsOnlyAProvenClient)
{
    make();
    log::Capture log;
    start();
    ASSERT_TRUE(controller->onServicePathNow());
    const std::uint16_t port = controller->lanServerPort();
    EXPECT_TRUE(log.contains("[Sonvale] EmbeddedServer: loopback proof required on port " + std::to_string(port)));

    // A raw upgrade without a challenge never reaches the WebSocket layer.
    RelayedPhone unproven(port);
    wstest::sendAll(unproven.socket(), wstest::upgradeRequest(port));
    EXPECT_EQ(wstest::readUntil(unproven.socket(), "\r\n\r\n").find(" 101 "), std::string::npos);
    // A proof under another secret is not the one the service checks for.
    RelayedPhone wrongSecret(port);
    EXPECT_FALSE(wrongSecret.prove(std::vector<std::uint8_t>(32, 9), 2));
    // The secret the service handed out at the registration gets a phone in.
    auto phone = relayedPhone();
    EXPECT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 1; }));
    const auto stats = controller->lanServer().loopbackProofStats();
    EXPECT_TRUE(stats.hasSecret);
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.answered, 2u);
    EXPECT_EQ(stats.upgraded, 1u);
    controller->stop();
}

// Three closings after the proof and before any upgrade start one upgrade
// probe through the service's public port; only its failure makes the
// stream go direct, keeping the counters of the tick that confirmed it.
TEST_F(NetworkPath, ThreeDropsStartOneUpgradeProbeWhoseFailureGoesDirect)
{
    for (const bool upgradeWorks : {false, true}) {
        SCOPED_TRACE(upgradeWorks ? "the upgrade probe succeeds" : "the upgrade probe fails");
        upgradeAnswers.store(upgradeWorks);
        upgradeProbes.store(0);
        events->clear();
        make();
        start();
        const std::uint16_t port = controller->lanServerPort();
        const int publicPort = probedPort.load(); // the start's own check probed it
        for (std::uint8_t i = 0; i < 3; ++i) {
            RelayedPhone dropped(port);
            ASSERT_TRUE(dropped.prove(service.lastSecret(), static_cast<std::uint8_t>(10 + i)));
        }
        ASSERT_TRUE(eventually([&] { return controller->lanServer().loopbackProofStats().consecutiveDrops == 3; }));
        controller->serviceNetworkPath(); // looks broken: the probe starts
        EXPECT_TRUE(controller->onServicePathNow());
        ASSERT_TRUE(eventually([&] { return upgradeProbes.load() == 1; }));
        if (upgradeWorks) {
            for (int tick = 0; tick < 5; ++tick)
                controller->serviceNetworkPath();
            EXPECT_TRUE(controller->onServicePathNow());
            EXPECT_EQ(events->count("wifi_service_fallback"), 0);
            LoopbackGateStats saved;
            EXPECT_FALSE(controller->savedProofStats(saved));
        } else {
            ASSERT_TRUE(tickUntilDirect());
            EXPECT_EQ(events->last("wifi_service_fallback"),
                      (nlohmann::json{{"platform", "plugin"}, {"reason", "service_proof_failed"}, {"direct_rebind", true}}));
            LoopbackGateStats saved;
            ASSERT_TRUE(controller->savedProofStats(saved));
            EXPECT_EQ(saved.consecutiveDrops, 3u);
            EXPECT_EQ(saved.droppedBeforeUpgrade, 3u);
            EXPECT_EQ(saved.answered, 3u);
            EXPECT_EQ(saved.upgraded, 0u);
            EXPECT_TRUE(saved.hasSecret);
            EXPECT_FALSE(controller->returnToServiceWanted()) << "a broken proof is no loss to come back from";
            EXPECT_EQ(controller->networkServiceFactsReason(), "service_proof_failed");
            EXPECT_FALSE(controller->lanServer().loopbackProofStats().hasSecret) << "the secret is withdrawn";
        }
        EXPECT_EQ(upgradeProbes.load(), 1);
        EXPECT_EQ(probedUpgradePort.load(), publicPort);
        controller.reset();
    }
}

// A phone that reports it cannot reach the service path sends the stream
// direct, unless a phone is connected over the LAN.
TEST_F(NetworkPath, APhoneThatCannotReachTheServiceSendsTheStreamDirectUnlessALanPhoneListens)
{
    for (const bool lanPhone : {false, true}) {
        SCOPED_TRACE(lanPhone ? "a LAN phone listens" : "nobody listens");
        events->clear();
        make();
        start();
        std::unique_ptr<RelayedPhone> phone;
        if (lanPhone) {
            phone = relayedPhone();
            ASSERT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 1; }));
        }
        controller->notePhoneUnreachableForTesting();
        controller->serviceNetworkPath();
        EXPECT_FALSE(controller->phoneCannotReachService()) << "the report is taken either way";
        EXPECT_EQ(controller->onServicePathNow(), lanPhone);
        if (lanPhone) {
            EXPECT_EQ(events->count("wifi_service_fallback"), 0);
        } else {
            EXPECT_EQ(events->last("wifi_service_fallback"),
                      (nlohmann::json{{"platform", "plugin"}, {"reason", "phone_unreachable"}, {"direct_rebind", true}}));
            EXPECT_FALSE(controller->returnToServiceWanted());
            EXPECT_EQ(controller->lanServerPort(), probedPort.load()) << "re-bound on the port phones knew";
        }
        phone.reset();
        controller.reset();
    }
}

// LAN probes of the service's public port run only while no phone listens
// over the LAN: more listeners in total than the relay reports.
TEST_F(NetworkPath, LanProbesRunOnlyWithoutLanListeners)
{
    struct Row {
        const char* what;
        bool lanPhone;
        int relayListeners;
        bool fallsBack;
    };
    const Row rows[] = {
        {"a phone on the relay only", false, 1, true},
        {"a phone on the LAN only", true, 0, false},
        {"one phone on each", true, 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        lanAnswers.store(true); // the start's own check passes
        make();
        start();
        lanAnswers.store(false);
        std::unique_ptr<RelayedPhone> phone;
        if (r.lanPhone) {
            phone = relayedPhone();
            ASSERT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 1; }));
        }
        controller->noteRelayListenersForTesting(r.relayListeners);
        ASSERT_TRUE(eventually([&] { return controller->listenerTotal() == (r.lanPhone ? 1 : 0) + r.relayListeners; }));
        const int before = lanProbes.load();
        // A probe is awaited where one must run, and looked for a while where none may.
        const auto probeWait = r.fallsBack ? 10s : 300ms;
        int seen = before;
        for (int tick = 0; tick < 6 && controller->onServicePathNow(); ++tick) {
            nowMs += 10000;
            controller->serviceNetworkPath(); // starts a probe when one may run
            if (eventually([&] { return lanProbes.load() > seen; }, probeWait)) {
                seen = lanProbes.load();
                // The tick above may already have acted on an answer that came
                // quickly, and left the service path on it.
                if (controller->onServicePathNow())
                    tickAfterProbe(seen); // acts on its answer
            }
        }
        EXPECT_EQ(!controller->onServicePathNow(), r.fallsBack);
        if (r.fallsBack)
            EXPECT_EQ(events->last("wifi_service_fallback")["reason"], "service_unreachable");
        else
            EXPECT_EQ(lanProbes.load(), before) << "no probe while a LAN phone listens";
        phone.reset();
        controller.reset();
    }
}

// Every re-bind (the fallback, the return, the fallback after failed LAN
// probes) leaves a server that counts its own listeners, so the window and
// the LAN-probe rule see none, and that offers repair as the start's did.
TEST_F(NetworkPath, AReboundServerCountsItsListenersAfreshAndOffersRepair)
{
    const std::string offer = "\"repair\":{";
    make();
    start();
    auto relayed = relayedPhone();
    EXPECT_NE(relayed->joinReply.find(offer), std::string::npos) << "the start's server offers repair";
    ASSERT_TRUE(eventually([&] { return controller->listenerTotal() == 1 && host.listeners.load() == 1; }));

    service.setInstalled(false);
    ASSERT_TRUE(tickUntilDirect());
    EXPECT_EQ(controller->lanServer().listenerCount(), 0);
    EXPECT_EQ(controller->listenerTotal(), 0) << "the relayed phone went with the server";
    EXPECT_EQ(host.listeners.load(), 0);
    {
        Phone direct(controller->lanServerPort());
        ASSERT_TRUE(direct.waitOpen());
        ASSERT_TRUE(direct.join());
        EXPECT_TRUE(direct.received(offer)) << "a phone joining after the fallback";
    }
    ASSERT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 0; }));

    service.setInstalled(true);
    service.restart();
    nowMs += 30000;
    ASSERT_TRUE(tickEvery200msUntil([&] { return controller->onServicePathNow(); }));
    relayed = relayedPhone();
    EXPECT_NE(relayed->joinReply.find(offer), std::string::npos) << "a phone joining after the return";
    relayed.reset();
    ASSERT_TRUE(eventually([&] { return controller->listenerTotal() == 0; }));

    // The public port stops answering: with no LAN listener the probes run,
    // and two failures send the stream direct once more.
    lanAnswers.store(false);
    int seen = lanProbes.load();
    for (int tick = 0; tick < 6 && controller->onServicePathNow(); ++tick) {
        nowMs += 10000;
        controller->serviceNetworkPath();
        ASSERT_TRUE(eventually([&] { return lanProbes.load() > seen; })) << "tick " << tick;
        seen = lanProbes.load();
        if (controller->onServicePathNow())
            tickAfterProbe(seen);
    }
    ASSERT_FALSE(controller->onServicePathNow());
    EXPECT_EQ(events->last("wifi_service_fallback")["reason"], "service_unreachable");
    Phone direct(controller->lanServerPort());
    ASSERT_TRUE(direct.waitOpen());
    ASSERT_TRUE(direct.join());
    EXPECT_TRUE(direct.received(offer)) << "a phone joining after the second fallback";
    EXPECT_TRUE(eventually([&] { return controller->listenerTotal() == 1; }));
    controller->stop();
}

// A challenge that waits in vain while the service reconnects (no secret is
// set then) is no broken proof: the stream stays on the service, which
// comes back with a fresh secret.
TEST_F(NetworkPath, AChallengeExpiringWhileTheServiceReconnectsIsNoBrokenProof)
{
    make();
    start();
    const std::uint16_t port = controller->lanServerPort();
    service.kill();
    ASSERT_TRUE(eventually([&] { return !controller->lanServer().loopbackProofStats().hasSecret; }));
    {
        RelayedPhone waiting(port);
        EXPECT_FALSE(waiting.prove(std::vector<std::uint8_t>(32, 5), 3)) << "nothing can answer without a secret";
        ASSERT_TRUE(eventually([&] { return controller->lanServer().loopbackProofStats().expiredWaiters == 1; }));
    }
    for (int tick = 0; tick < 3; ++tick)
        controller->serviceNetworkPath();
    EXPECT_TRUE(controller->onServicePathNow());
    EXPECT_EQ(events->count("wifi_service_fallback"), 0);
    LoopbackGateStats saved;
    EXPECT_FALSE(controller->savedProofStats(saved));

    service.restart();
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        return controller->lanServer().loopbackProofStats().hasSecret;
    }));
    auto phone = relayedPhone();
    EXPECT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 1; }));
    controller->serviceNetworkPath();
    EXPECT_TRUE(controller->onServicePathNow());
    EXPECT_EQ(events->count("wifi_service_fallback"), 0);
    controller->stop();
}

// A lost service, then LAN listeners on the direct path: no return while
// any is connected; the prewarm starts 30 s after the last one left.
TEST_F(NetworkPath, NoReturnWhileLanListenersAreConnected)
{
    make();
    start();
    service.setInstalled(false);
    ASSERT_TRUE(tickUntilDirect());
    ASSERT_TRUE(controller->returnToServiceWanted());
    service.setInstalled(true);
    service.restart();
    const auto opens = service.pipeOpens().size();

    auto phone = std::make_unique<Phone>(controller->lanServerPort());
    ASSERT_TRUE(phone->waitOpen()) << "the direct listener needs no proof";
    ASSERT_TRUE(phone->join());
    for (int tick = 0; tick < 3; ++tick) {
        nowMs += 30000;
        controller->serviceNetworkPath();
    }
    phone.reset();
    ASSERT_TRUE(eventually([&] { return controller->lanServer().listenerCount() == 0; }));
    nowMs += 29999;
    controller->serviceNetworkPath();
    expectNoPrewarmSince(opens);
    nowMs += 1;
    controller->serviceNetworkPath(); // 30 s after the last listener: the prewarm
    EXPECT_TRUE(eventually([&] { return service.pipeOpens().size() == opens + 1; }));
    EXPECT_TRUE(tickEvery200msUntil([&] { return controller->onServicePathNow(); }));
    EXPECT_EQ(events->count("wifi_service_returned"), 1);
    controller->stop();
}

// The maker's switch, stored while the stream is direct, holds the return back.
TEST_F(NetworkPath, AStoredRemoteOffHoldsTheReturnBack)
{
    make();
    start();
    service.setInstalled(false);
    ASSERT_TRUE(tickUntilDirect());
    service.setInstalled(true);
    service.restart();
    const auto opens = service.pipeOpens().size();
    storeSwitches(true, "");
    for (int tick = 0; tick < 3; ++tick) {
        nowMs += 30000;
        controller->serviceNetworkPath();
        expectNoPrewarmSince(opens);
    }
    EXPECT_TRUE(controller->returnToServiceWanted());
    storeSwitches(false, "");
    EXPECT_TRUE(tickEvery200msUntil([&] { return controller->onServicePathNow(); }));
    controller->stop();
}

// A return whose registration fails re-binds the LAN server directly on its
// previous port, advertises it again with the server's session id, and
// tries again 30 s later.
TEST_F(NetworkPath, AFailedReturnRebindsOnTheOldPortAndRetriesAfter30s)
{
    make();
    log::Capture log;
    start();
    service.setInstalled(false);
    ASSERT_TRUE(tickUntilDirect());
    const std::uint16_t directPort = controller->lanServerPort();
    ASSERT_EQ(directPort, 29650);
    const auto advertised = advertisingStarts();
    const int directPathLines = log.count("[Sonvale] netsvc: service lost, direct path on port 29650 (phones knew 29650)");
    service.setInstalled(true);
    service.restart();
    service.refuseRegistrations(netsvc::Error::noWifiPortAvailable);

    nowMs += 30000;
    ASSERT_TRUE(tickEvery200msUntil(
        [&] { return log.contains("[Sonvale] netsvc: return to the service: register failed (service refused the request)"); }));
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_TRUE(controller->returnToServiceWanted());
    EXPECT_EQ(controller->lanServerPort(), directPort);
    EXPECT_EQ(log.count("[Sonvale] netsvc: service lost, direct path on port 29650 (phones knew 29650)"),
              directPathLines + 1);
    EXPECT_EQ(advertisingStarts(), advertised + 1);
    const auto again = lastAdvertisement();
    EXPECT_EQ(again.port, directPort);
    EXPECT_EQ(again.instanceName, "Mix:29650");
    EXPECT_EQ(again.txt.at("sessionId"), controller->lanServer().sessionId());
    EXPECT_EQ(controller->networkServiceFactsReason(), "service_lost") << "the reason of the loss stays";
    EXPECT_EQ(events->count("wifi_connect_failed"), 0);

    // The next attempt follows 30 s after the failed one.
    const auto opens = service.pipeOpens().size();
    nowMs += 29999;
    controller->serviceNetworkPath();
    expectNoPrewarmSince(opens);
    nowMs += 1;
    controller->serviceNetworkPath();
    EXPECT_TRUE(eventually([&] { return service.pipeOpens().size() == opens + 1; }));
    service.refuseRegistrations(netsvc::Error::ok);
    EXPECT_TRUE(tickEvery200msUntil([&] { return controller->onServicePathNow(); }));
    EXPECT_EQ(events->count("wifi_service_returned"), 1);
    controller->stop();
}

} // namespace
} // namespace sonvale::testing
