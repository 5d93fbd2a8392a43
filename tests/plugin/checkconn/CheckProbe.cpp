// Runs one whole Wi-Fi connection check the way the popup does, from inside
// a network namespace of the test's own: a LAN server on every address (and,
// with --advertise, its DNS-SD registration through the avahi facade), then
// the gathering with lookups, the report and the blocker. Prints one JSON
// line: the facts, the report's head and rows, the blocker, and how long the
// gathering took (and the ready guidance's headline, the uid it ran as and
// the copied report's text).
//   check_probe [--advertise] [--port N]
#include "core/lan/EmbeddedServer.h"
#include "plugin/checkconn/BlockerRules.h"
#include "plugin/checkconn/CheckThreads.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/MdnsCheck.h"
#include "plugin/checkconn/ReadyGuidance.h"
#include "plugin/checkconn/ReportRules.h"
#include "plugin/checkconn/ReportText.h"
#include "plugin/stream/LocalConnect.h"
#include "platform/DnsSd.h"
#include "platform/DnsSdTxt.h"
#include "platform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

using namespace sonvale;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv)
{
    bool advertise = false;
    std::uint16_t wantPort = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--advertise") == 0)
            advertise = true;
        else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            wantPort = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    }
    EmbeddedServer server;
    const auto port = server.start(wantPort, "");
    if (port == 0) {
        std::printf("{\"error\":\"server did not start\"}\n");
        return 1;
    }

    // The advertisement, as the stream's advertiser makes it.
    bool advertised = false;
    bool daemonDown = false; // as the advertiser tells it: avahi does not answer the connection
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false;
    SerialQueue queue("check-probe");
    std::unique_ptr<dnssd::Connection> connection;
    std::unique_ptr<dnssd::Registration> registration;
    if (advertise) {
        (void)queue.sync([&] {
            auto c = dnssd::Connection::create(queue);
            if (!c)
                return;
            connection = std::move(c.value());
            daemonDown = !connection->isRunning();
            dnssd::TxtRecord txt;
            txt.setValue("sessionId", server.sessionId());
            dnssd::ServiceSpec spec;
            spec.name = "Check probe";
            spec.port = port;
            spec.txt = txt.bytes();
            auto r = connection->registerService(spec, [&](std::int32_t error, const std::string&) {
                std::lock_guard<std::mutex> g(lock);
                answered = true;
                advertised = error == dnssd::kNoError;
                changed.notify_all();
            });
            if (r)
                registration = std::move(r.value());
        });
        std::unique_lock<std::mutex> g(lock);
        changed.wait_for(g, std::chrono::seconds(5), [&] { return answered; });
    }

    // The popup's snapshot on the message thread, then the slow steps.
    checkconn::Inputs in;
    in.mode = checkconn::CheckMode::WiFi;
    in.state = checkconn::StreamState::Streaming;
    in.streaming = true;
    in.dawName = "Ardour";
    in.os = checkconn::currentOs();
    in.wifiAddress = localconnect::wifiAddress();
    in.port = port;
    checkconn::gather::fillLanAddrs(in);
    checkconn::gather::GatherPlan plan;
    plan.kind = checkconn::gather::GatherKind::wifiStreaming;
    plan.advertising.port = port;
    plan.advertising.advertised = advertised;
    plan.advertising.daemonDown = daemonDown;
    plan.hint.sessionId = server.sessionId();
    plan.withLookups = true;

    const auto t0 = Clock::now();
    checkconn::gather::CheckRun run;
    run.start(in, plan);
    while (!run.finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    const auto gathered = run.result();
    const auto& got = gathered->inputs;
    const auto report = checkconn::build(got);
    const auto blocker = checkconn::blocker(got);

    nlohmann::json out;
    out["ms"] = ms;
    out["port"] = port;
    out["advertisedAtStart"] = advertised;
    out["wifiAddress"] = got.wifiAddress;
    out["incoming"] = static_cast<int>(got.incoming);
    out["firewallOn"] = got.firewallOn;
    out["firewallUnread"] = got.firewallUnread;
    out["appBlocked"] = got.appBlocked;
    out["portAnswersLocally"] = static_cast<int>(got.portAnswersLocally);
    out["selfConnectWifi"] = static_cast<int>(got.selfConnectWifi);
    out["advertised"] = static_cast<int>(got.advertised);
    out["bonjourSelfLookup"] = static_cast<int>(got.bonjourSelfLookup);
    out["advertNoIpv4"] = got.advertNoIpv4;
    out["notes"] = report.notes;
    out["status"] = static_cast<int>(report.status);
    out["title"] = report.title;
    out["detail"] = report.detail;
    const auto guidance = checkconn::readyGuidance(got);
    out["guidance"] = guidance.title;
    out["guidanceCause"] = guidance.cause;
    out["guidanceSteps"] = guidance.steps;
    out["ufwIsTheFix"] = got.ufwIsTheFix;
    out["mdnsBusUnreachable"] = got.mdnsBusUnreachable;
    out["uid"] = ::getuid();
    for (const auto& r : report.rows)
        out["rows"].push_back({{"label", r.label}, {"value", r.value}, {"state", static_cast<int>(r.state)}});
    out["blocker"] = static_cast<int>(blocker.kind);
    out["ownName"] = mdnsselfcheck::ownLocalHost();
    out["selfCheck"] = statusfile::mdnsAddrsLogLine(mdnsselfcheck::lastSelfCheck());
    out["legacy"] = checkconn::selftest::formatResults(gathered->legacy);
    // The whole copied report, with the section the popup adds for a Wi-Fi stream.
    checkconn::HostFacts facts;
    facts.extra = "\n-- Diagnostic checks --\n" + checkconn::selftest::formatResults(gathered->legacy);
    out["copied"] = checkconn::reportText(got, report, facts);
    std::printf("%s\n", out.dump().c_str());
    std::fflush(stdout);

    (void)queue.sync([&] {
        registration.reset();
        connection.reset();
    });
    checkconn::threads::shutdown();
    server.stop();
    return 0;
}
