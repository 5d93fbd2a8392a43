/*
 * Keeps the published values of a stream and forwards each change to the attached host, storing
 * first and calling the host under its lock, so a host attached later can be brought up to date
 * from the stored values. Talkback calls take the same lock but are stored nowhere: without a host
 * they are refused or dropped. Advertising reports pass through a small state machine that ties
 * them to the current advertisement before they reach the discovery flag. beginStream arms a
 * one-time event that the first positive listener count then records.
 */
#include "plugin/stream/StreamMirror.h"
#include "plugin/stream/StreamAdvertiser.h"

#include <chrono>

namespace sonvale {
namespace {

// The path a Wi-Fi stream takes; without a companion service it is always direct.
constexpr const char* kWifiPath = "direct";

// Relay listener ids as the talkback receiver knows them.
constexpr const char* kRelayListenerPrefix = "relay:";

} // namespace

// A null sink is replaced by one that drops events, so capture needs no null check. The host isn't
// called here; it gets its first values from a setter or attachHost.
StreamMirror::StreamMirror(StreamHost* host_, std::shared_ptr<analytics::EventSink> events_)
    : events(events_ ? std::move(events_) : analytics::makeDroppingEventSink()), host(host_)
{
}

std::int64_t StreamMirror::steadyNowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Because host calls run under this lock, none is still in progress once a detach returns, and the
// old host may then be destroyed. The mutex isn't recursive, so a host must not call back into a
// method here that takes it.
void StreamMirror::attachHost(StreamHost* newHost)
{
    std::lock_guard lock(hostMutex);
    host = newHost;
    if (host == nullptr)
        return;
    host->mirrorStreamError(errorValue.load(), detailText);
    host->mirrorListenerCount(listenerTotal.load());
    host->mirrorDiscoveryFailed(bonjourFailedFlag.load());
    host->mirrorTalkbackAllowed(talkbackAllowed.load());
    host->mirrorConnectionState(stateValue.load());
}

bool StreamMirror::isAttached() const
{
    std::lock_guard lock(hostMutex);
    return host != nullptr;
}

// Storing before locking means no change is missed around an attach: a host attached in between
// copies the new value, and one attached earlier gets it from the call below.
void StreamMirror::setState(int s)
{
    stateValue.store(s);
    std::lock_guard lock(hostMutex);
    if (host != nullptr)
        host->mirrorConnectionState(s);
}

void StreamMirror::setError(int e, const std::string& detail)
{
    errorValue.store(e);
    std::lock_guard lock(hostMutex);
    // Text and code reach the host in one locked call, so it isn't handed the detail of another
    // error.
    detailText = detail;
    if (host != nullptr)
        host->mirrorStreamError(e, detail);
}

std::string StreamMirror::errorDetail() const
{
    std::lock_guard lock(hostMutex);
    return detailText;
}

void StreamMirror::setListeners(int n)
{
    listenerTotal.store(n);
    // A count of 0 leaves the flag untouched, and the exchange lets just one of several concurrent
    // callers through. Counts of 0, 1, 2, 0, 1 record one event, at the first 1.
    if (n > 0 && !firstListenerSeen.exchange(true)) {
        std::string codec;
        {
            // Copied so that infoMutex isn't held while the event is captured.
            std::lock_guard lock(infoMutex);
            codec = connectedCodec;
        }
        const bool remote = remoteStream.load();
        events->capture("stream_connected", analytics::funnel::streamConnectedProps(
                                                remote, codec, steadyNowMs() - streamStartMs.load(), kWifiPath));
    }
    std::lock_guard lock(hostMutex);
    if (host != nullptr)
        host->mirrorListenerCount(n);
}

void StreamMirror::setBonjour(bool failed)
{
    bonjourFailedFlag.store(failed);
    std::lock_guard lock(hostMutex);
    if (host != nullptr)
        host->mirrorDiscoveryFailed(failed);
}

void StreamMirror::beginStream(const std::string& codecWord, bool remote, std::int64_t startMs)
{
    {
        std::lock_guard lock(infoMutex);
        connectedCodec = codecWord;
    }
    remoteStream.store(remote);
    streamStartMs.store(startMs);
    // Cleared last: a listener that finds the flag open then also finds this stream's codec, mode
    // and start time, not those of the previous one.
    firstListenerSeen.store(false);
}

bool StreamMirror::talkbackRequest(const std::string& receiverId)
{
    std::lock_guard lock(hostMutex);
    return host != nullptr && host->handleTalkbackRequest(receiverId);
}

void StreamMirror::talkbackEnded(const std::string& receiverId)
{
    std::lock_guard lock(hostMutex);
    if (host != nullptr)
        host->handleTalkbackEnded(receiverId);
}

void StreamMirror::talkbackPush(const std::string& receiverId, const std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(hostMutex);
    if (host != nullptr)
        host->pushUpstreamFrame(receiverId, data, length);
}

// Listener "abc" asks the host as "relay:abc". The talker changes only on a grant, so a refused
// request leaves the current one in place, and the shared lock keeps a frame from slipping in
// between grant and change.
bool StreamMirror::relayTalkbackRequest(const std::string& listenerId)
{
    const std::string id = kRelayListenerPrefix + listenerId;
    std::lock_guard lock(hostMutex);
    if (host == nullptr || !host->handleTalkbackRequest(id))
        return false;
    relayTalker = id;
    return true;
}

void StreamMirror::relayTalkbackEnded(const std::string& listenerId)
{
    std::lock_guard lock(hostMutex);
    // Built as a copy, because relayTalker may be cleared before the host is told. If "relay:a" is
    // talking and "b" ends, the talker stays, but the host still hears of the end of "relay:b".
    const std::string id = listenerId.empty() ? relayTalker : kRelayListenerPrefix + listenerId;
    if (id.empty())
        return;
    if (id == relayTalker)
        relayTalker.clear();
    if (host != nullptr)
        host->handleTalkbackEnded(id);
}

void StreamMirror::relayTalkbackPush(const std::uint8_t* data, std::size_t length)
{
    std::lock_guard lock(hostMutex);
    // Without a granted relay listener the empty id holds nothing: dropped.
    if (host != nullptr)
        host->pushUpstreamFrame(relayTalker, data, length);
}

void StreamMirror::advertisingStarting()
{
    std::lock_guard lock(advertMutex);
    advertExpecting = true;
    advertLive = false;
    advertEarlyError = 0;
    advertReported = false;
    advertLastError = 0;
}

// Settles the answer together with what was reported while it was pending: accepted with no early
// error clears the discovery flag, an early error or a refusal sets it. A refusal counts as a
// report; a plain acceptance doesn't, so advertisingPending stays true until one arrives.
void StreamMirror::advertisingStarted(bool accepted)
{
    std::lock_guard lock(advertMutex);
    advertExpecting = false;
    advertLive = true;
    setBonjour(!accepted || advertEarlyError != 0);
    if (!accepted) {
        advertReported = true;
        advertLastError = kDnsSdServiceNotRunning;
    }
}

// While live, a report goes straight to the flag, and a later 0 clears an earlier failure. Before
// the answer it is only held, the latest replacing the one before. Outside both phases it changes
// nothing.
void StreamMirror::advertisingReport(int error)
{
    std::lock_guard lock(advertMutex);
    if (advertLive)
        setBonjour(error != 0);
    else if (advertExpecting)
        advertEarlyError = error;
    if (advertLive || advertExpecting) {
        advertReported = true;
        advertLastError = error;
    }
}

bool StreamMirror::advertisingPending() const
{
    std::lock_guard lock(advertMutex);
    return (advertExpecting || advertLive) && !advertReported;
}

int StreamMirror::advertisingError() const
{
    std::lock_guard lock(advertMutex);
    return advertLastError;
}

// Leaves the discovery flag as it is; the controller's stop resets that separately. Coming first
// matters there, since a late report can then no longer set the flag again.
void StreamMirror::advertisingEnded()
{
    std::lock_guard lock(advertMutex);
    advertExpecting = false;
    advertLive = false;
    // Nothing is advertised any more: no error of it may outlive it and
    // show under the next stream (a Remote one above all).
    advertEarlyError = 0;
    advertReported = false;
    advertLastError = 0;
}

} // namespace sonvale
