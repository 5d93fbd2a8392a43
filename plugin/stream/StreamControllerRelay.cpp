// The controller's relay side as far as this build has it. The relay client,
// its reconnect supervisor, the relay health record and share codes are not
// part of the build yet, so every Remote start with a relay endpoint fails
// with a relay error ("Can't reach Sonvale Remote") instead of claiming a
// session; the steps around these calls are the real ones.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/engine/RelayUplink.h"
#include "plugin/stream/StreamController.h"

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>

#ifndef SONVALE_VERSION
#define SONVALE_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kRelayUnavailable = "Remote streaming is not available in this build";

} // namespace

void StreamController::RelayHandshake::resolve(std::string sessionId)
{
    if (done.exchange(true))
        return;
    sessionIdPromise.set_value(std::move(sessionId));
}

void StreamController::RelayHandshake::fail(const std::string& reason)
{
    if (done.exchange(true))
        return;
    sessionIdPromise.set_exception(std::make_exception_ptr(std::runtime_error("Relay: " + reason)));
}

std::shared_ptr<rtc::WebSocket> StreamController::makeRelaySocket(const std::shared_ptr<RelayHandshake>& handshake,
                                                                  const std::string&)
{
    handshake->fail(kRelayUnavailable);
    return nullptr;
}

void StreamController::retireRelaySocket(const std::shared_ptr<rtc::WebSocket>& socket, const std::string&)
{
    if (!socket)
        return;
    try {
        socket->resetCallbacks();
        socket->close();
    } catch (...) {
    }
}

bool StreamController::switchRelayRoute(bool, const std::function<bool()>&)
{
    return false; // one route only: there is no companion tunnel on this platform
}

void StreamController::startRelaySupervisor() {}
void StreamController::stopRelaySupervisor() {}
void StreamController::markRelaySupervisorStopped() {}
void StreamController::signalRelayDropped() {}

void StreamController::resetRelayHealth(bool)
{
    std::lock_guard lock(health->mutex);
    health->framesSent = 0;
    health->bytesSent = 0;
    health->framesSkipped = 0;
    health->lastQueuedBytes = 0;
    health->lastSendMs = 0;
}

void StreamController::captureRelayConnectFailed(bool reconnect)
{
    events->capture("relay_connect_failed", sonvale::analytics::funnel::relayConnectFailedProps("other", reconnect));
}

std::string StreamController::relayUnreachableDetail() const
{
    return kRelayUnavailable;
}

std::string StreamController::registerPairingCode(const std::string&, const std::string&)
{
    return {};
}

void StreamController::unregisterPairingCode()
{
    std::lock_guard lock(pipelineMutex);
    shareCode.clear();
}

void StreamController::stopPairingHeartbeat() {}

std::string StreamController::makeSessionToken()
{
    std::random_device device;
    std::array<char, 33> text{};
    for (int i = 0; i < 4; ++i)
        std::snprintf(text.data() + i * 8, 9, "%08x", static_cast<unsigned>(device()));
    return std::string(text.data(), 32);
}

nlohmann::json StreamController::clientDescriptor()
{
    return {{"kind", "plugin"}, {"ver", SONVALE_VERSION}, {"os", "mac"}};
}

void StreamController::releaseServiceRegistration()
{
    tunnelAllowed.store(false);
}
