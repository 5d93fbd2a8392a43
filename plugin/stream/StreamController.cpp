// The controller as an object: construction, the hooks it gives the LAN
// server, settings, talkback and timecode forwarding, and the pipeline slots.
// Start is StreamControllerStart.cpp, stop and teardown StreamControllerStop.cpp.
#include "plugin/stream/StreamController.h"

#include "core/websocket/WebSocket.h"
#include "plugin/engine/BroadcastTransport.h"
#include "plugin/engine/RelayUplink.h"
#include "plugin/engine/TransmitterPipeline.h"
#include "plugin/net/RelayRoots.h"
#include "plugin/relay/SessionToken.h"

#include <algorithm>
#include <nlohmann/json.hpp>

using sonvale::StreamHost;
using sonvale::StreamMirror;
using sonvale::TransmitterPipeline;
using sonvale::wrapRelayWebSocket;

namespace {

// Every LAN listener is one listener to the talkback receiver; which LAN
// client holds talkback is the LAN server's business.
constexpr const char* kLanListenerId = "lan-listener";

} // namespace

std::atomic<int> StreamController::g_netPathInstances{0};

std::unique_ptr<sonvale::netsvc::client::ServicePath> StreamController::makeServicePath()
{
    auto platform = sonvale::netsvcflag::makePlatform();
    if (!platform)
        return nullptr;
    return std::make_unique<sonvale::netsvc::client::ServicePath>(
        std::move(platform), sonvale::netsvcflag::timeouts(), sonvale::netsvcflag::timing());
}

StreamController::StreamController(StreamHost* host) : StreamController(host, sonvale::StreamServices{}) {}

StreamController::StreamController(StreamHost* host, sonvale::StreamServices services)
    : mirror(std::make_shared<StreamMirror>(host, services.events)),
      lanLink(services.lanLink != nullptr ? services.lanLink : &serverLink),
      advertiser(services.advertiser ? std::move(services.advertiser) : sonvale::makeUnavailableAdvertiser()),
      health(std::make_shared<sonvale::relayhealth::Health>()),
      events(mirror->eventSink()),
      describeClient(std::move(services.clientDescriptor)),
      poster(std::move(services.postToMessageThread)),
      translator(std::move(services.translate)),
      lanBindAddress(std::move(services.lanBindAddress)),
      timing(std::move(services.relayTiming)),
      relayCaPem(std::string(sonvale::net::kRelayRootsPem) + services.relayExtraCaPem),
      relaySendBuffer(services.relaySendBufferBytes),
      clock(std::move(services.clockMs)),
      servicePathActive(std::move(services.onServicePath)),
      refreshSwitches(std::move(services.refreshServiceSwitches)),
      sessionTokenSource(services.makeSessionToken ? std::move(services.makeSessionToken)
                                                   : std::function(sonvale::relaysession::makeSessionToken))
{
    std::weak_ptr<StreamMirror> weak = mirror;
    advertiser->setResultHandler([weak](int error) {
        if (auto m = weak.lock())
            m->advertisingReport(error);
    });
    configureServer();

    // The companion service, where a platform layer for it exists (none in
    // this build: both branches stay inert in the product).
    if (sonvale::netsvcflag::enabled()) {
        servicePath = makeServicePath();
        if (servicePath) {
            // Runs under the path's client lock: it may take the gate's lock
            // only, never one of this controller's.
            servicePath->setSecretCallback([this](const std::uint8_t* secret) { server.setLoopbackProofSecret(secret); });
            if (g_netPathInstances.fetch_add(1) == 0)
                servicePath->prewarm();
        }
    }
    if (sonvale::netsvcflag::platformAvailable()) {
        sonvale::tunnel::shared().attach(makeServicePath);
        tunnelAttached.store(true);
    }
}

void StreamController::configureServer()
{
    // The hooks may outlive a stop by the server's bounded wait, so they reach
    // the host only through the shared mirror.
    std::weak_ptr<StreamMirror> weak = mirror;
    server.setTalkbackHost(
        [weak] {
            auto m = weak.lock();
            return m != nullptr && m->talkbackRequest(kLanListenerId);
        },
        [weak] {
            if (auto m = weak.lock())
                m->talkbackEnded(kLanListenerId);
        },
        // The server passes only its slot holder's frames; the receiver
        // plays them only while the LAN holds its slot.
        [weak](const std::uint8_t* data, std::size_t length) {
            if (auto m = weak.lock())
                m->talkbackPush(kLanListenerId, data, length);
        });
}

void StreamController::setListenersMayRecord(bool allowed)
{
    disableRecording.store(!allowed);
    if (running.load())
        server.setDisableRecording(!allowed);
}

bool StreamController::isRemoteSession() const
{
    std::lock_guard lock(pipelineMutex);
    return relaySessionOpen;
}

std::string StreamController::activePin() const
{
    std::lock_guard lock(pipelineMutex);
    return pin;
}

void StreamController::noteRelayListenersForTesting(int count)
{
    mirror->relayListeners.store(count);
    setListeners(std::max(0, server.listenerCount()) + count);
}

void StreamController::setTestShareCode(const std::string& code)
{
    std::lock_guard lock(pipelineMutex);
    testShareCode = code;
}

void StreamController::broadcastTalkbackAllowed(bool allowed)
{
    mirror->setTalkbackAllowed(allowed);
    server.setTalkbackAllowed(allowed);
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(pipelineMutex);
        socket = relaySocket;
    }
    if (!socket)
        return;
    try {
        socket->send(nlohmann::json{{"type", "talkback_allowed"}, {"allowed", allowed}}.dump());
    } catch (...) {
        // The LAN side is told; a relay that cannot take it learns at the next start.
    }
}

bool StreamController::sendTimecodeState(const std::string& text)
{
    if (!server.sendTimecodeState(text))
        return false;
    std::shared_ptr<rtc::WebSocket> socket;
    {
        std::lock_guard lock(pipelineMutex);
        socket = relaySocket;
    }
    if (socket && socket->isOpen()) {
        try {
            socket->send(text);
        } catch (...) {
        }
    }
    return true;
}

std::string StreamController::translated(const std::string& text) const
{
    return translator ? translator(text) : text;
}

void StreamController::post(std::function<void()> call) const
{
    if (poster)
        poster(std::move(call));
    else
        call();
}

void StreamController::setPipeline(std::shared_ptr<TransmitterPipeline> p, std::shared_ptr<void> t)
{
    std::lock_guard lock(pipelineMutex);
    pipeline = std::move(p);
    transport = std::move(t);
}

void StreamController::setDrainFormat(int channels, double hostRateHz, double codecRateHz)
{
    drainChannels = channels;
    drainHostRate = hostRateHz;
    drainCodecRate = codecRateHz;
}

void StreamController::resetLossCounters()
{
    relaySkipped->store(0);
    hostDrops.store(0);
    pipelineDrops.store(0);
    dropPeriods.store(0);
}

std::int64_t StreamController::secondsSinceStart() const
{
    const std::int64_t started = mirror->streamStartedMs();
    if (!running.load() || started <= 0)
        return 0;
    return std::max<std::int64_t>(0, steadyNowMs() - started) / 1000;
}

void StreamController::startDrain()
{
    if (drainThread.joinable())
        return;
    drainRunning.store(true);
    drainThread = std::thread([this] { drainLoop(); });
}

void StreamController::stopDrain()
{
    drainRunning.store(false);
    if (drainThread.joinable())
        drainThread.join();
}

bool StreamController::relayTransportOpen(const std::shared_ptr<void>& t)
{
    return t && static_cast<BroadcastTransport*>(t.get())->relayOpen();
}

void StreamController::relayTransportSetWs(const std::shared_ptr<void>& t, const std::shared_ptr<rtc::WebSocket>& socket)
{
    if (t)
        static_cast<BroadcastTransport*>(t.get())->setRelaySocket(wrapRelayWebSocket(socket));
}
