// Ending a stream: stop (the user's Stop), the ordered teardown every path
// shares, the withdrawal of the advertisement, and destruction.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/engine/TransmitterPipeline.h"
#include "plugin/stream/StreamController.h"


using sonvale::TransmitterPipeline;
using sonvale::log::Dest;
using sonvale::log::Level;

namespace {

// The steps of a stop, for whoever debugs one (off unless debug lines are on).
void logStop(const char* line)
{
    sonvale::log::write(Level::debug, Dest::systemLog, line);
}

} // namespace

void StreamController::abortAndJoinStart()
{
    abortStart.store(true);
    if (startThread.joinable()) {
        if (startThread.get_id() == std::this_thread::get_id())
            startThread.detach(); // only reachable when the callback runs inline on the start thread
        else
            startThread.join();
    }
    abortStart.store(false);
}

void StreamController::stop()
{
    abortAndJoinStart();
    std::lock_guard control(controlMutex);
    logStop("[Sonvale] stop()");

    if (running.load()) {
        bool remoteMode = false;
        {
            std::lock_guard lock(pipelineMutex);
            remoteMode = relaySessionOpen;
        }
        events->capture("stream_ended", sonvale::analytics::funnel::streamEndedProps(remoteMode));
    }
    {
        std::lock_guard lock(pipelineMutex);
        if (relaySessionOpen && mirror->error() == 0 && shareCode.size() == 6 && !relayUrl.empty()) {
            rememberedCode = shareCode;
            rememberedRelayUrl = relayUrl;
            rememberedStopMs = nowMs();
        } else {
            rememberedCode.clear();
            rememberedRelayUrl.clear();
            rememberedStopMs = -1;
        }
    }
    stopping.store(true);
    stopRelaySupervisor();
    unregisterPairingCode();
    stopPipeline(false);
    {
        std::lock_guard lock(pipelineMutex);
        sessionToken.clear();
    }
    setState(0);
    setError(0, "");
    setListeners(0);
    setBonjour(false);
}

void StreamController::stopPipeline(bool fromSupervisor)
{
    releaseServiceRegistration();
    if (!running.exchange(false))
        return;
    logStop("[Sonvale] stopPipeline: begin");

    if (fromSupervisor)
        markRelaySupervisorStopped();
    else
        stopRelaySupervisor();

    withdrawAdvertisement();

    drainRunning.store(false);
    logStop("[Sonvale] stopPipeline: joining drain thread...");
    stopDrain();
    logStop("[Sonvale] stopPipeline: drain thread joined");

    std::shared_ptr<rtc::WebSocket> socket;
    std::string sessionId;
    {
        std::lock_guard lock(pipelineMutex);
        logStop("[Sonvale] stopPipeline: stopping pipeline...");
        server.setRepairSource(nullptr, 0);
        repairHistory.reset();
        repairSeconds = 0;
        for (auto* slot : {&pipeline, &secondPipeline}) {
            if (*slot)
                (*slot)->stop(); // the encode thread never takes this lock
            slot->reset();
        }
        transport.reset();
        pin.clear();
        if (relaySessionOpen) {
            socket = std::move(relaySocket);
            sessionId = currentSessionId;
        }
        currentSessionId.clear();
        mirror->relayListeners.store(0);
        relaySessionOpen = false;
    }
    retireRelaySocket(socket, sessionId);
    server.disconnectAllListeners();
    logStop("[Sonvale] stopPipeline: done");
}

// Queues the withdrawal and returns: a daemon that does not answer must
// never hold the caller (the message thread, on a Stop). It completes in
// order on the advertiser's own thread, so a later start's registration
// follows it.
void StreamController::withdrawAdvertisement()
{
    mirror->advertisingEnded();
    advertised.store(false);
    advertiser->stopAdvertising([] { logStop("[Sonvale] stopPipeline: bonjour stopped"); });
}

StreamController::~StreamController()
{
    abortAndJoinStart();
    {
        std::lock_guard control(controlMutex);
        stopping.store(true);
        stopPairingHeartbeat();
        stopRelaySupervisor();
        stopPairingHeartbeat(); // one the supervisor may have started meanwhile
        stopPipeline(false);
        if (advertised.load())
            withdrawAdvertisement();
        if (serverRunning) {
            server.stop();
            serverRunning = false;
        }
    }

    // A drain or pipeline driven directly (not by a start) ends here too.
    stopDrain();
    std::shared_ptr<TransmitterPipeline> first, second;
    {
        std::lock_guard lock(pipelineMutex);
        first = std::move(pipeline);
        second = std::move(secondPipeline);
        transport.reset();
    }
    for (const auto& p : {first, second})
        if (p)
            p->stop();

    if (lanProbeThread.joinable())
        lanProbeThread.join();
    if (upgradeProbeThread.joinable())
        upgradeProbeThread.join();
    if (servicePath) {
        onServicePath.store(false);
        servicePath->stop();
        servicePath.reset();
        g_netPathInstances.fetch_sub(1);
    }
    releaseRelayTunnel();
    if (tunnelAttached.exchange(false))
        sonvale::tunnel::shared().detach();

    advertiser.reset();
    // Late server callbacks hold the mirror; they must not reach a host that
    // is going away with this controller.
    mirror->attachHost(nullptr);
}
