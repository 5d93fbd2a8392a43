#include "plugin/stream/StreamController.h"

#include "plugin/engine/BroadcastTransport.h"
#include "plugin/engine/TransmitterPipeline.h"

using sonvale::TransmitterPipeline;
using sonvale::StreamHost;
using sonvale::LanServerLink;
using sonvale::wrapRelayWebSocket;

StreamController::StreamController(StreamHost* host_, LanServerLink* lan) : lanServer(lan), host(host_) {}

StreamController::~StreamController()
{
    stopDrain();
    std::shared_ptr<TransmitterPipeline> first, second;
    {
        std::lock_guard lock(pipelineMutex);
        first = std::move(pipeline);
        second = std::move(secondPipeline);
        transport.reset();
    }
    if (first)
        first->stop();
    if (second)
        second->stop();
}

void StreamController::attachHost(StreamHost* newHost)
{
    std::lock_guard lock(hostMutex);
    host = newHost;
}

bool StreamController::isAttached() const
{
    std::lock_guard lock(hostMutex);
    return host != nullptr;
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
