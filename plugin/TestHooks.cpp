#include "plugin/TestHooks.h"

#include "plugin/PluginProcessor.h"
#include "plugin/checkconn/Gather.h"
#include "plugin/checkconn/NetworkDiagnostics.h"
#include "plugin/stream/StreamController.h"

#include <algorithm>
#include <mutex>

namespace sonvale::testhooks {

void runHeadlessCheck(SonvaleProcessor& processor)
{
    auto* controller = processor.getController();
    if (controller == nullptr)
        return;
    checkconn::gather::HeadlessFacts facts;
    facts.remote = controller->isRemoteSession() || processor.remoteMode.load();
    const bool streaming = controller->isRunning();
    // Linux has no Local Network permission; advertising counts as healthy
    // unless the advertiser reported DNS-SD unavailable for this stream.
    facts.advertised = !streaming || !controller->discoveryFailed();
    facts.port = controller->lanServerPort();
    facts.hint.sessionId = controller->lanSessionId();
    facts.dawName = NetworkDiagnostics::getDawFriendlyName().toStdString();
    facts.listeners = controller->listenerTotal();

    auto& in = facts.snapshot;
    in.mode = facts.remote ? 1 : 0;
    // The controller's numbering to the check's: streaming 2, starting 1, reconnecting 3, error 4.
    switch (controller->connectionState()) {
    case SonvaleProcessor::streaming: in.state = 2; break;
    case SonvaleProcessor::starting: in.state = 1; break;
    case SonvaleProcessor::reconnecting: in.state = 3; break;
    case SonvaleProcessor::error: in.state = 4; break;
    default: in.state = 0; break;
    }
    in.streaming = streaming;
    in.dawName = facts.dawName;
    in.os = checkconn::currentOs();
    {
        std::lock_guard<std::mutex> g(processor.stateLock);
        in.relay.relayUrl = processor.relayUrl.toStdString();
    }
    in.relay.shareCode = controller->activePairingCode();
    const auto health = controller->relayHealth();
    in.relay.framesSent = static_cast<std::int64_t>(health.framesSent);
    in.relay.bytesSent = static_cast<std::int64_t>(health.bytesSent);
    in.relay.framesSkipped = static_cast<std::int64_t>(health.framesSkipped);
    in.relay.lastError = health.lastError.empty() && controller->streamError() != 0 ? controller->errorDetail()
                                                                                       : health.lastError;
    in.phonesOverWifi = std::max(0, facts.listeners - controller->relayListenerCount());
    in.phoneReports = controller->lanReports();
    in.phoneReportReason = controller->lastLanReportReason();

    // The gathering runs on a check thread; the report goes to the log only.
    checkconn::gather::runHeadless(std::move(facts));
}

} // namespace sonvale::testhooks
