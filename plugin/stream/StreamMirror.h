#pragma once
// What a stream publishes (state, error and its detail, listener count, the
// discovery-failure flag, the talkback permission) and the processor it is
// mirrored into, under the host lock.
//
// Owner: the stream controller, by shared pointer; the callbacks it gives the
// LAN server and the advertiser hold weak references, because the server may
// still run a callback after its owner stopped waiting for it. Once the
// controller is gone the mirror has no host and only keeps its values.
//
// Locks: the host lock guards `host` and `errorDetail` and is held around
// every call into the host; `infoMutex` guards the codec copy for
// "stream_connected"; `advertMutex` the advertising report state, and it is
// taken before the host lock. Everything else is atomic.
// Thread: any.
#include "plugin/stream/StreamHost.h"
#include "plugin/stream/UsageEvents.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace sonvale {

class StreamMirror {
public:
    StreamMirror(StreamHost* host, std::shared_ptr<analytics::EventSink> events);

    std::mutex& hostLock() const { return hostMutex; }
    // Caller holds hostLock(). Null while detached.
    StreamHost* hostLocked() const { return host; }

    // Binds a host (null detaches) and copies the whole mirror into it, the
    // connection state last.
    void attachHost(StreamHost* newHost);
    bool isAttached() const;

    // Each value goes to its atomic first, then to the host.
    void setState(int state);
    void setError(int error, const std::string& detail);
    // The first positive count of a stream records "stream_connected".
    void setListeners(int count);
    void setBonjour(bool failed);
    void setTalkbackAllowed(bool allowed) { talkbackAllowed.store(allowed); }

    int state() const { return stateValue.load(); }
    int error() const { return errorValue.load(); }
    std::string errorDetail() const;
    int listeners() const { return listenerTotal.load(); }
    bool bonjourFailed() const { return bonjourFailedFlag.load(); }
    bool talkbackIsAllowed() const { return talkbackAllowed.load(); }

    // Listeners the relay reports, added to the LAN count.
    std::atomic<int> relayListeners{0};

    // A stream began: its codec word, mode and start time for
    // "stream_connected", which its first listener then records.
    void beginStream(const std::string& codecWord, bool remote, std::int64_t startMs);

    // The talkback receiver of the host, for a listener id the receiver
    // knows (the LAN's one id): refused or dropped while detached.
    bool talkbackRequest(const std::string& receiverId);
    void talkbackEnded(const std::string& receiverId);
    void talkbackPush(const std::string& receiverId, const std::uint8_t* data, std::size_t length);

    // The relay's listeners. Their ids reach the receiver with a prefix, so a
    // relay listener can never speak for the LAN's. Relay frames name no
    // sender: they go to the relay listener that was granted the slot, and
    // the receiver drops them unless that listener still holds it. An end
    // with an empty id ends that listener's talkback.
    bool relayTalkbackRequest(const std::string& listenerId);
    void relayTalkbackEnded(const std::string& listenerId);
    void relayTalkbackPush(const std::uint8_t* data, std::size_t length);

    // Advertising outcome. The start calls advertisingStarting before it asks
    // the advertiser and advertisingStarted with its answer; reports that come
    // in between count for that advertisement. advertisingEnded comes before
    // a withdrawal, after which reports are ignored.
    void advertisingStarting();
    void advertisingStarted(bool accepted);
    void advertisingReport(int error);
    void advertisingEnded();
    // The current advertisement: no outcome reported yet, and the last
    // DNS-SD error reported for it (0 when none, and once it has ended).
    bool advertisingPending() const;
    int advertisingError() const;

    const std::shared_ptr<analytics::EventSink>& eventSink() const { return events; }
    // Monotonic ms of the last beginStream (0 before the first).
    std::int64_t streamStartedMs() const { return streamStartMs.load(); }

    // Monotonic clock in whole milliseconds.
    static std::int64_t steadyNowMs();

private:
    const std::shared_ptr<analytics::EventSink> events;

    std::atomic<int> stateValue{0};
    std::atomic<int> errorValue{0};
    std::atomic<int> listenerTotal{0};
    std::atomic<bool> bonjourFailedFlag{false};
    std::atomic<bool> talkbackAllowed{false};

    std::mutex infoMutex;
    std::string connectedCodec; // guarded by infoMutex
    std::atomic<bool> remoteStream{false};
    std::atomic<std::int64_t> streamStartMs{0};
    // True until the first start, so nothing is recorded before one.
    std::atomic<bool> firstListenerSeen{true};

    mutable std::mutex advertMutex;
    bool advertExpecting = false; // guarded by advertMutex
    bool advertLive = false;      // guarded by advertMutex
    int advertEarlyError = 0;     // guarded by advertMutex
    bool advertReported = false;  // guarded by advertMutex
    int advertLastError = 0;      // guarded by advertMutex

    mutable std::mutex hostMutex;
    StreamHost* host;        // guarded by hostMutex
    std::string detailText;  // guarded by hostMutex
    std::string relayTalker; // guarded by hostMutex; receiver id of the granted relay listener
};

} // namespace sonvale
