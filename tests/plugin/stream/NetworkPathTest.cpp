// The network path of a Wi-Fi stream through the fake companion service:
// the start's choice (the maker's stored switches, the firewall facts), the
// watchdog's LAN probes (one failure is not enough, two are), the fallback
// to a direct re-bind with its normalised reason (and "server_port" when
// that re-bind fails), and the return once a lost service is back.
#include "platform/Log.h"
#include "tests/plugin/relay/FakeRelay.h"
#include "tests/plugin/stream/NetworkPathFixture.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonvale::testing {
namespace {

using netsvc::Op;

// Five loss words and the service's proof word pass unchanged, and so does "fw_skip_" followed by
// a short lower-case product. Whatever else comes in, such as the free text of a pipe error or an
// empty string, is recorded as "service_lost".
TEST(NetworkPathReasons, FallbackReasonsAreNormalised)
{
    // The length limit covers the whole word: "fw_skip_" has 8 characters, so 16 letters after it
    // make 24 and pass, while a 17th makes 25 and turns the word into "service_lost". A capital
    // letter or a space has the same effect at any length.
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

// Drops alone are no more than a suspicion, which the watchdog settles with an upgrade probe. A
// waiter that expired although a secret was set is proof enough by itself.
TEST(NetworkPathReasons, ProofRule)
{
    using Health = StreamController::ProofHealth;
    struct Row {
        const char* what;
        std::uint32_t consecutiveDrops, upgraded, expiredWaiters;
        bool hasSecret;
        Health health;
    };
    // One upgrade clears any suspicion from drops (3 drops with 1 upgrade is sound), but it does
    // not excuse a waiter that expired with a secret set. Where both signs are present, broken
    // outranks suspect.
    const Row rows[] = {
        {"three drops before any upgrade", 3, 0, 0, true, Health::suspect},
        {"two drops", 2, 0, 0, true, Health::sound},
        {"three drops after an upgrade", 3, 1, 0, true, Health::sound},
        {"a waiter expired without a secret", 0, 1, 1, false, Health::sound},
        {"a waiter expired with a secret", 0, 1, 1, true, Health::broken},
        {"both", 3, 0, 1, true, Health::broken},
    };
    for (const auto& r : rows) {
        LoopbackGateStats s;
        s.consecutiveDrops = r.consecutiveDrops;
        s.upgraded = r.upgraded;
        s.expiredWaiters = r.expiredWaiters;
        s.hasSecret = r.hasSecret;
        EXPECT_EQ(StreamController::proofHealth(s), r.health) << r.what;
    }
}

TEST_F(NetworkPath, WithoutAPlatformEverythingStaysDirect)
{
    // The factory has to be cleared before make(), because a new controller already opens the
    // service's pipe ahead of the first start.
    netsvcflag::setTestPlatformFactory(nullptr);
    make(); // binds the direct listener to loopback, which still needs no proof
    log::Capture log;
    start();
    // A watchdog tick must do nothing on a stream that never had a service path, so the
    // expectations below are checked after one.
    controller->serviceNetworkPath();
    EXPECT_FALSE(controller->hasServicePath());
    EXPECT_FALSE(log.contains("loopback proof required"));
    EXPECT_EQ(refreshes.load(), 0) << "no version check is waited for";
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
    // Two ports are in play: the registration carries the loopback port the LAN server listens on,
    // while the probes go to the public port 29650 that phones use.
    ASSERT_EQ(count(Op::registerStream), 1u);
    EXPECT_EQ(service.requests().back().request.loopbackPort, loopbackPort);
    EXPECT_EQ(lanProbes.load(), 1); // the start's own check
    EXPECT_EQ(probedPort.load(), 29650);

    // The answers are turned off after the start, since the start's own check would otherwise send
    // the stream direct before the watchdog had a turn. That check was probe 1, so the totals
    // awaited below are 2 and 3.
    lanAnswers.store(false);
    controller->serviceNetworkPath(); // starts a probe
    tickAfterProbe(2);                // first failure: stays, probes again at once
    EXPECT_TRUE(controller->onServicePathNow());
    EXPECT_EQ(events->count("wifi_service_fallback"), 0);
    // The fake clock has not moved since the start: after a failure the next probe does not wait
    // for an interval, so a dead port is confirmed quickly.
    tickAfterProbe(3); // second failure in a row: direct
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: the service port 29650 stopped answering from this computer, going direct"));
    EXPECT_EQ(events->last("wifi_service_fallback"),
              (nlohmann::json{{"platform", "plugin"}, {"reason", "service_unreachable"}, {"direct_rebind", true}}));
    // The service itself was still there and merely its public port failed, so the stream stays
    // direct. A return is wanted after "service_lost", as a later test shows.
    EXPECT_FALSE(controller->returnToServiceWanted());
    EXPECT_EQ(controller->wifiPath(), "direct");
    EXPECT_EQ(controller->networkServiceFactsReason(), "service_unreachable");
    // The stream is unregistered once on the way out, and the plug-in then listens on the public
    // port number itself, so phones that knew 29650 can connect again without a new address.
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    // Re-bound directly on the port the phones knew, and advertised there.
    EXPECT_EQ(controller->lanServerPort(), 29650);
    {
        std::lock_guard lock(advert->mutex);
        ASSERT_EQ(advert->starts.size(), 1u);
        EXPECT_EQ(advert->starts[0].port, 29650);
        // The name ends in the LAN server's own port, which is 29650 after the re-bind. When the
        // plug-in advertises on behalf of the service, the name carries the loopback port instead.
        EXPECT_EQ(advert->starts[0].instanceName, "Mix:29650");
        EXPECT_EQ(advert->starts[0].txt.at("sessionId"), controller->lanServer().sessionId());
    }
    controller->stop();
}

// Failures count only when they come in a row. Probe 2 fails and makes the count 1, probe 3
// answers and clears it, and the stream is still on the service path after probe 4.
TEST_F(NetworkPath, AProbeThatAnswersResetsTheCount)
{
    make();
    start();
    lanAnswers.store(false);
    controller->serviceNetworkPath();
    tickAfterProbe(2, true); // one failure; the probe it starts at once answers
    tickAfterProbe(3);       // success: the count starts again
    // A success starts no immediate follow-up as a failure does, so the fake clock is moved on by
    // 10000 ms to make the next probe due.
    nowMs += 10000;
    controller->serviceNetworkPath();
    tickAfterProbe(4);
    EXPECT_TRUE(controller->onServicePathNow());
    controller->stop();
}

// Walks the whole round trip: loss, direct re-bind, the 30 s delay, the prewarm and the return.
// Delays run on the fake clock nowMs, while the service and its connection work in real time,
// which is why the steps are polled.
TEST_F(NetworkPath, ALostServiceFallsBackAndTheStreamReturnsWhenItIsBack)
{
    make();
    log::Capture log;
    start();
    service.setInstalled(false);
    // The loss is noticed asynchronously, so one tick may come too early. The predicate ticks the
    // watchdog again on each poll until it has acted on the loss.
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
    // The clock has stood still since the fallback, so this single step reaches the full 30 s
    // delay, and the next tick may open the connection again.
    nowMs += 30000;
    controller->serviceNetworkPath(); // the prewarm starts
    nowMs += 200;
    // Coming back takes several ticks, because the prewarm must finish before the stream can move
    // over. Each poll also advances the fake clock by 200 ms; without that, steps that wait for
    // time to pass would never become due.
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
    // Set before make(), as the controller starts talking to the service as soon as it exists.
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
        // The advertised port is the service's public one, but the name holds the loopback port of
        // the plug-in's server, so the two numbers differ here.
        EXPECT_EQ(advert->starts[0].instanceName, "Mix:" + std::to_string(loopbackPort));
    }
    controller->serviceNetworkPath();
    EXPECT_EQ(advertisingStarts(), 1u); // once

    // Gone: the worker reconnects, the plug-in withdraws the port.
    service.kill();
    // kill() leaves the service installed, unlike setInstalled(false) in the test before. The
    // stream therefore stays on the service path while the worker reconnects, and just the
    // advertisement is withdrawn, since nothing answers on the port meanwhile.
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
    // The total of 2 is the start's advertisement plus the one after the re-registration. Ticks
    // are repeated because the watchdog advertises again once it sees the new registration.
    ASSERT_TRUE(eventually([&] {
        controller->serviceNetworkPath();
        return advertisingStarts() == 2;
    }));
    EXPECT_TRUE(log.contains("[Sonvale] netsvc: service re-registered, port 29650 (re-register 1)"));
    EXPECT_TRUE(controller->onServicePathNow());
    controller->stop();
}

// Several plug-in instances can share one process, and a pipe opened by each would be wasted. The
// number of pipe opens shows which controllers prewarmed.
TEST_F(NetworkPath, OnlyTheFirstOfTheProcessesControllersPrewarms)
{
    make();
    ASSERT_TRUE(eventually([&] { return service.pipeOpens().size() == 1; }));
    StreamServices services;
    auto second = std::make_unique<StreamController>(&host, std::move(services));
    // A pipe open that must not happen cannot be awaited, so real time is given for a wrong one to
    // show up. The fake clock plays no part here.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.pipeOpens().size(), 1u);
    // Both controllers have to be gone before make(), so that the new one is again the first in
    // the process and prewarms, which brings the total to 2.
    second.reset();
    controller.reset();
    make();
    ASSERT_TRUE(eventually([&] { return service.pipeOpens().size() == 2; }));
}

TEST_F(NetworkPath, AnUnreachablePublicPortAtStartGoesDirect)
{
    // The port fails from the outset, so the start's own check turns the stream direct without a
    // watchdog tick. The stream was already registered by then, hence the one unregistration
    // expected below.
    lanAnswers.store(false);
    make();
    start();
    EXPECT_FALSE(controller->onServicePathNow());
    EXPECT_EQ(events->last("wifi_service_fallback")["reason"], "service_unreachable");
    EXPECT_EQ(controller->networkServiceFactsReason(), "service_unreachable");
    EXPECT_EQ(count(Op::unregisterStream), 1u);
    EXPECT_EQ(advertisingStarts(), 1u);
}

// The maker's switches as the version check keeps them, read at the start
// after the start's own refresh.
TEST_F(NetworkPath, StoredSwitchesDecideAtTheStart)
{
    // Each row gives what is stored, what the refresh changes and which firewall is in charge,
    // followed by the path, event and reason expected from one start.
    struct Row {
        const char* what;
        bool storedOff;
        const char* storedSkip;
        bool offArrivesWithTheRefresh;
        const char* firewallProduct;
        bool throughService;
        nlohmann::json fallback; // null: none recorded
        const char* factsReason;
    };
    // The skip list is compared by whole elements: "esetx" does not match the product "eset". The
    // maker's switch leaves the facts reason empty, because the firewall facts have no part in
    // that decision, while a skipped product appears in both the event and the facts reason.
    const Row rows[] = {
        {"stored off", true, "", false, "", false,
         {{"platform", "plugin"}, {"reason", "remote_off"}, {"direct_rebind", true}}, ""},
        {"off in the answer the start waits for", false, "", true, "", false,
         {{"platform", "plugin"}, {"reason", "remote_off"}, {"direct_rebind", true}}, ""},
        {"the skip list names the firewall in charge", false, "norton,eset", false, "eset", false,
         {{"platform", "plugin"}, {"reason", "fw_skip_eset"}, {"direct_rebind", true}}, "fw_skip_eset"},
        {"the skip list names other products", false, "norton,esetx", false, "eset", true, nullptr, ""},
        {"nothing stored", false, "", false, "eset", true, nullptr, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        storeSwitches(r.storedOff, r.storedSkip);
        {
            std::lock_guard lock(switchMutex);
            // Cleared first, or the hook of the second row would switch the service off in the
            // rows after it too.
            onRefresh = nullptr;
            if (r.offArrivesWithTheRefresh)
                onRefresh = [this] {
                    std::lock_guard answered(switchMutex);
                    stored.remoteOff = true;
                };
        }
        // The reader stays installed after this iteration ends, so it holds its own copy of the
        // product and no reference to the loop's variables.
        const std::string product = r.firewallProduct;
        netsvcflag::setTestFirewallReader([product](const std::string&) {
            netsvcstatus::StartFirewallFacts facts;
            facts.product = product;
            return facts;
        });
        events->clear();
        refreshes.store(0);
        // The fake service and the advertiser keep their records across rows, so their totals are
        // compared as differences. The events and the refresh counter are reset instead.
        const auto registrations = count(Op::registerStream);
        const auto adverts = advertisingStarts();
        make();
        start();
        EXPECT_EQ(refreshes.load(), 1);
        EXPECT_EQ(controller->onServicePathNow(), r.throughService);
        EXPECT_EQ(controller->wifiPath(), r.throughService ? "service" : "direct");
        // When a switch rules the service out, no registration is attempted at all; the decision
        // falls before the service is asked for a port.
        EXPECT_EQ(count(Op::registerStream), registrations + (r.throughService ? 1 : 0));
        EXPECT_EQ(advertisingStarts(), adverts + (r.throughService ? 0 : 1)) << "direct: the plug-in advertises";
        EXPECT_EQ(events->last("wifi_service_fallback"), r.fallback);
        EXPECT_EQ(controller->networkServiceFactsReason(), r.factsReason);
        controller.reset();
    }
}

// Each start of one controller decides afresh: a firewall skip of an earlier
// start is not the reason of a later one.
TEST_F(NetworkPath, ALaterStartForgetsAnEarlierFirewallSkip)
{
    // Every row makes two starts on the same controller: the first is always skipped for "eset",
    // the second runs under the row's conditions.
    struct Row {
        const char* what;
        bool remoteOff;
        bool serviceInstalled;
        const char* product;
        bool throughService;
    };
    const Row rows[] = {
        {"the maker's switch is off", true, true, "eset", false},
        {"the service is not installed", false, false, "eset", false},
        {"another firewall product", false, true, "norton", true},
    };
    std::string product; // guarded by switchMutex
    // The product is captured by reference and read at the time of the call, so one reader serves
    // both starts of a row with different answers.
    netsvcflag::setTestFirewallReader([this, &product](const std::string&) {
        netsvcstatus::StartFirewallFacts facts;
        std::lock_guard lock(switchMutex);
        facts.product = product;
        return facts;
    });
    const auto readProduct = [&](const char* word) {
        std::lock_guard lock(switchMutex);
        product = word;
    };
    make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        storeSwitches(false, "eset");
        readProduct("eset");
        start();
        ASSERT_EQ(controller->networkServiceFactsReason(), "fw_skip_eset");
        controller->stop();

        // The skip list still names "eset" for the second start. In the first two rows the product
        // is still "eset" as well, so a kept reason would look plausible, and the check below is
        // what tells it from a fresh decision.
        storeSwitches(r.remoteOff, "eset");
        readProduct(r.product);
        service.setInstalled(r.serviceInstalled);
        start();
        EXPECT_EQ(controller->onServicePathNow(), r.throughService);
        EXPECT_NE(controller->networkServiceFactsReason(), "fw_skip_eset");
        controller->stop();
        // The second row takes the service away, so it is put back and restarted for the first
        // start of the next row.
        service.setInstalled(true);
        service.restart();
    }
}

// A later start that reads no firewall facts (the maker's switch is off, the
// service is missing) keeps nothing of an earlier start's: neither its
// firewall-blocked mark nor the product a phone's LAN report names.
TEST_F(NetworkPath, ALaterStartForgetsAnEarlierFirewallBlockAndProduct)
{
    struct Row {
        const char* what;
        bool remoteOff;
        bool serviceInstalled;
    };
    const Row rows[] = {
        {"the maker's switch is off", true, true},
        {"the service is not installed", false, false},
    };
    std::atomic<int> reads{0};
    // These facts are the combination that sends a start direct with "service_firewall_blocked":
    // the service's rules block while the host's own rule allows. The product is set too, so both
    // kinds of leftover can be looked for.
    netsvcflag::setTestFirewallReader([&reads](const std::string&) {
        reads.fetch_add(1);
        netsvcstatus::StartFirewallFacts facts;
        facts.product = "norton";
        facts.serviceRules = netsvcstatus::RuleState::blocks;
        facts.dawRule = netsvcstatus::RuleState::allows;
        return facts;
    });
    make();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        storeSwitches(false, "");
        reads.store(0);
        start();
        ASSERT_EQ(reads.load(), 1);
        ASSERT_EQ(controller->networkServiceFactsReason(), "service_firewall_blocked");
        controller->stop();

        storeSwitches(r.remoteOff, "");
        service.setInstalled(r.serviceInstalled);
        start();
        // The count still stands at the first start's 1, so the second start did not call the
        // reader. Any block or product seen from here on could come only from the earlier start.
        EXPECT_EQ(reads.load(), 1) << "the later start reads no facts";
        EXPECT_FALSE(controller->onServicePathNow());
        EXPECT_NE(controller->networkServiceFactsReason(), "service_firewall_blocked");
        controller->stop();

        // A Remote stream after it: the phone's report names no product.
        relaytest::FakeRelay relay;
        // The controller lives through both rows and its report count goes on rising, so the
        // report is awaited relative to this value.
        const int reports = controller->lanReports();
        std::string code;
        controller->startAsync("Mix", "", true, relay.url(), [&](const std::string& c) { code = c; });
        // The callback runs from the message queue, so the code is filled in by this call. The
        // phone's report pushed below has to name that code.
        ASSERT_TRUE(messages.runOne());
        ASSERT_EQ(code.size(), 6u);
        relay.push({{"type", "lan_unreachable"}, {"code", code}, {"reason", "refused"}});
        ASSERT_TRUE(eventually([&] { return controller->lanReports() == reports + 1; }));
        // A missing field would give "" and fail as well; the event must say "none" outright.
        EXPECT_EQ(events->last("wifi_lan_unreachable").value("fw_product", ""), "none");
        controller->stop();
        service.setInstalled(true);
        service.restart();
    }
}

// A phone's LAN report names the firewall product the start read.
TEST_F(NetworkPath, ALanReportNamesTheFirewallProductReadAtTheStart)
{
    netsvcflag::setTestFirewallReader([](const std::string&) {
        netsvcstatus::StartFirewallFacts facts;
        facts.product = "eset";
        return facts;
    });
    make();
    start();
    // No skip list is stored in this test, so "eset" is merely noted and the stream still goes
    // through the service.
    ASSERT_TRUE(controller->onServicePathNow());
    controller->stop();

    relaytest::FakeRelay relay;
    std::string code;
    controller->startAsync("Mix", "", true, relay.url(), [&](const std::string& c) { code = c; });
    ASSERT_TRUE(messages.runOne());
    ASSERT_EQ(code.size(), 6u);
    relay.push({{"type", "lan_unreachable"}, {"code", code}, {"reason", "refused"}});
    ASSERT_TRUE(eventually([&] { return controller->lanReports() == 1; }));
    // The product comes from the Wi-Fi start that was already stopped, while the path word belongs
    // to the Remote stream now running, which is why it says "direct" after a start on the service
    // path.
    EXPECT_EQ(events->last("wifi_lan_unreachable"),
              (nlohmann::json{{"platform", "plugin"}, {"fw_product", "eset"}, {"wifi_path", "direct"}, {"reason", "refused"}}));
    controller->stop();
}

// A Remote start that may use the service's tunnel refreshes the switches
// as well, before it decides on the tunnel.
TEST_F(NetworkPath, ARemoteStartRefreshesTheSwitchesToo)
{
    make();
    bool done = false;
    // The relay address is a dead port on this computer, so the connection fails at once and needs
    // no network. The callback must run all the same, and the refresh must have happened before
    // the failure.
    controller->startAsync("Mix", "", true, "ws://127.0.0.1:9/ws", [&](const std::string&) { done = true; });
    ASSERT_TRUE(messages.runOne());
    EXPECT_TRUE(done);
    EXPECT_EQ(controller->connectionState(), 4) << "nothing listens on the relay's port";
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(count(Op::registerStream), 0u);
}

// The firewall facts read at the start: a product on the skip list first,
// then the service's own rules blocked while the host's rule lets phones in.
TEST_F(NetworkPath, StartFirewallRulesChooseThePath)
{
    constexpr auto kUnknown = netsvcstatus::RuleState::unknown;
    constexpr auto kAllows = netsvcstatus::RuleState::allows;
    constexpr auto kAllowsToo = netsvcstatus::RuleState::allowsToo;
    constexpr auto kBlocks = netsvcstatus::RuleState::blocks;
    struct Row {
        const char* what;
        const char* product;
        netsvcstatus::RuleState serviceRules;
        std::uint8_t blockAll;
        netsvcstatus::RuleState dawRule;
        bool throughService;
        const char* factsReason;
        const char* fallbackReason; // null: no event
    };
    // A block by the service's rules matters only if going direct would help. With every incoming
    // connection blocked, or the host's rule blocking too, the stream stays on the service. The
    // "service_firewall_blocked" rows set the facts reason but record no fallback event, whereas a
    // skipped product does both.
    const Row rows[] = {
        {"skipped product", "eset", kUnknown, 0, kUnknown, false, "fw_skip_eset", "fw_skip_eset"},
        {"skipped product before blocked rules", "eset", kBlocks, 0, kAllows, false, "fw_skip_eset", "fw_skip_eset"},
        {"service blocked, host rule allows", "", kBlocks, 0, kAllows, false, "service_firewall_blocked", nullptr},
        {"service blocked, host rule allows too", "other", kBlocks, 0, kAllowsToo, false, "service_firewall_blocked", nullptr},
        {"everything blocked", "", kBlocks, 1, kAllows, true, "", nullptr},
        {"host rule blocks", "", kBlocks, 0, kBlocks, true, "", nullptr},
        {"service rules allow", "", kAllows, 0, kAllows, true, "", nullptr},
        {"a capitalised product is no list element", "ESET", kUnknown, 0, kUnknown, true, "", nullptr},
    };
    storeSwitches(false, "eset,norton");
    std::atomic<int> reads{0};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        netsvcstatus::StartFirewallFacts facts;
        facts.product = r.product;
        facts.serviceRules = r.serviceRules;
        facts.blockAll = r.blockAll;
        facts.dawRule = r.dawRule;
        reads.store(0);
        netsvcflag::setTestFirewallReader([facts, &reads](const std::string&) {
            reads.fetch_add(1);
            return facts;
        });
        events->clear();
        make();
        start();
        // The facts are read once per start, also in the rows that end up on the service path.
        EXPECT_EQ(reads.load(), 1);
        EXPECT_EQ(controller->onServicePathNow(), r.throughService);
        EXPECT_EQ(controller->networkServiceFactsReason(), r.factsReason);
        if (r.fallbackReason != nullptr)
            EXPECT_EQ(events->last("wifi_service_fallback"),
                      (nlohmann::json{{"platform", "plugin"}, {"reason", r.fallbackReason}, {"direct_rebind", true}}));
        else
            EXPECT_EQ(events->count("wifi_service_fallback"), 0);
        controller.reset();
    }
}

// A LAN server that cannot be bound directly records "wifi_connect_failed"
// with "server_port" and the path word in use, at the start and after a
// fallback from the service.
TEST_F(NetworkPath, AFailedDirectBindRecordsServerPort)
{
    // Two kinds of row share the table: without loseTheService the start itself must fail to bind,
    // and with it the start succeeds and the later fallback fails.
    struct Row {
        const char* what;
        bool serviceInstalled;
        netsvc::Error registrationRefusal;
        std::function<void(NetworkPath&)> loseTheService; // null: the start itself fails
        const char* wifiPath;
        const char* fallbackReason;
    };
    const Row rows[] = {
        // Not installed is no outcome of a service that failed: the path word stays "direct".
        {"the start, service not installed", false, netsvc::Error::ok, nullptr, "direct", nullptr},
        {"the start, registration refused", true, netsvc::Error::noWifiPortAvailable, nullptr, "unavailable", nullptr},
        {"the service lost", true, netsvc::Error::ok, [](NetworkPath& t) { t.service.setInstalled(false); }, "direct",
         "service_lost"},
        {"a phone cannot reach the service", true, netsvc::Error::ok,
         [](NetworkPath& t) { t.controller->notePhoneUnreachableForTesting(); }, "direct", "phone_unreachable"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        service.setInstalled(r.serviceInstalled);
        if (r.serviceInstalled)
            service.restart();
        // Passing ok makes the service accept registrations again, which undoes the refusal left
        // by the second row.
        service.refuseRegistrations(r.registrationRefusal);
        events->clear();
        make("203.0.113.7"); // not an address of this machine: only the loopback listener opens
        log::Capture log;
        if (!r.loseTheService) {
            EXPECT_EQ(startAndWait(), 4);
            EXPECT_EQ(controller->streamError(), 2);
        } else {
            // This start succeeds in spite of the foreign address, because the service path needs
            // just the loopback listener. The address is first needed when the fallback tries to
            // open the LAN port directly.
            start();
            ASSERT_TRUE(controller->onServicePathNow());
            r.loseTheService(*this);
            ASSERT_TRUE(tickUntilDirect());
            EXPECT_EQ(events->last("wifi_service_fallback"),
                      (nlohmann::json{{"platform", "plugin"}, {"reason", r.fallbackReason}, {"direct_rebind", false}}));
            EXPECT_TRUE(log.contains("[Sonvale] netsvc: service lost, direct rebind failed"));
            EXPECT_TRUE(controller->discoveryFailed());
            EXPECT_TRUE(host.discoveryFailed.load());
            // After a failed re-bind no return is wanted, even in the "service_lost" row, where a
            // successful re-bind would have left the stream waiting for the service.
            EXPECT_FALSE(controller->returnToServiceWanted());
            EXPECT_EQ(controller->connectionState(), 3) << "the stream itself keeps its state";
        }
        // One failure gives one event, whether the start or the fallback ran into it. In the
        // refused row the path word is "unavailable", since the service was there and did not
        // deliver.
        EXPECT_EQ(events->count("wifi_connect_failed"), 1);
        EXPECT_EQ(events->last("wifi_connect_failed"),
                  (nlohmann::json{{"platform", "plugin"}, {"reason", "server_port"}, {"wifi_path", r.wifiPath}}));
        controller.reset();
    }
    service.setInstalled(true);
}

} // namespace
} // namespace sonvale::testing
