#pragma once
// The LAN WebSocket server of one stream controller: phones on the local
// network connect, join the session, receive the audio frames with per-listener
// backpressure, ask for lost frames again, request talkback and relay WebRTC
// signalling between themselves.
//
// EmbeddedServer is a thin, movable facade over a SharedCore that the
// WebSocket layer's callbacks reach through weak references. Start and stop
// may alternate any number of times; the session id, the stream
// configuration, the talkback permission and the listener-count callbacks
// survive a stop. An operation on a facade whose core is gone (moved from)
// returns the neutral value and does nothing.
//
// Limits: 32 admitted connections (32 more are held only to be refused),
// inbound messages of at most 65536 bytes, 30000 ms to join. What one phone
// may cost is bounded too (PeerLimits.h): 16 text messages a second after a
// burst of 32, and a send queue of the audio cap plus 1 MiB; a connection
// over either is closed, counted and logged once.
//
// Hooks and callbacks are called on the server's threads (the WebSocket
// layer's, the repair thread, or the thread calling the operation), never with
// the server's lock held. Their targets must be held by shared or weak
// ownership: a talkback hook still running 2 s into a stop, or a callback
// racing the facade's destruction, must not reach a destroyed owner.
//
// Log lines go to standard error, prefixed "[Sonvale] EmbeddedServer: ".
// Thread: every operation may be called from any thread.
#include "core/lan/LoopbackGate.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sonvale {

class SendHistory;

class EmbeddedServer {
public:
    class SharedCore;

    // Connections admitted at once (as many more are held only to be refused).
    static constexpr int kMaxListeners = 32;

    // Five repair counters, zeroed at every start.
    struct RepairStats {
        std::uint64_t requests = 0;
        std::uint64_t framesResent = 0;
        std::uint64_t bytesResent = 0;
        std::uint64_t framesUnavailable = 0;
        std::uint64_t requestsRejected = 0;
    };

    // Tests only: the fan-out's drop totals and each joined listener's
    // counters, and how many connections were closed for a send queue over
    // its limit (backlog) or for sending messages too fast (flood).
    struct SendDropStats {
        struct Client {
            std::string clientId;
            std::uint64_t frames = 0;
            std::uint64_t bytes = 0;
            std::uint64_t runs = 0;
        };
        std::uint64_t frames = 0;
        std::uint64_t bytes = 0;
        std::vector<Client> clients;
        std::uint64_t backlogCloses = 0;
        std::uint64_t floodCloses = 0;
    };

    using TalkbackRequestHook = std::function<bool()>;
    // One talkback frame, 22-byte header included.
    using TalkbackPushHook = std::function<void(const std::uint8_t* data, std::size_t length)>;
    using TalkbackEndedHook = std::function<void()>;
    using ListenerCountCallback = std::function<void(int count)>;
    using RepairClock = std::function<std::chrono::steady_clock::time_point()>;

    EmbeddedServer();
    ~EmbeddedServer();
    EmbeddedServer(EmbeddedServer&& other) noexcept;
    EmbeddedServer& operator=(EmbeddedServer&& other) noexcept;
    EmbeddedServer(const EmbeddedServer&) = delete;
    EmbeddedServer& operator=(const EmbeddedServer&) = delete;

    // Lifecycle. start returns the bound port, 0 on failure; when already
    // running it returns the current port and ignores its arguments.
    // port 0 = any free port; empty bind address = every address.
    [[nodiscard]] std::uint16_t start(std::uint16_t port, const std::string& bindAddress);
    // Closes every client; a running server then reports its count (0) to
    // the listener-count callbacks.
    void stop();
    // Read by the next start: serve on a loopback address only behind the
    // loopback gate; a start that cannot install it does not serve at all.
    void requireLoopbackProof(bool required);
    std::uint16_t port() const;
    bool isRunning() const;

    // The loopback gate's secret (32 bytes; null withdraws and wipes it) and
    // its counters.
    void setLoopbackProofSecret(const std::uint8_t* secret32);
    LoopbackGateStats loopbackProofStats() const;

    // Stream configuration that joins are answered with; an empty PIN means none.
    void setStreamConfig(const std::string& streamName, const std::string& pin, const std::string& codec,
                         int channels, int sampleRate, int bitrateKbps);
    // The repair history (may be null) and the seconds it holds. Resets the
    // sender drop report and forgets every queued repair of the old source.
    // A stop forgets the source.
    void setRepairSource(std::shared_ptr<const SendHistory> history, int seconds);
    // Thread: drain. Relaxed stores, no lock.
    void reportSenderDrops(std::uint64_t hostDroppedFrames, std::uint64_t encoderDroppedFrames, std::uint32_t atSeq);
    RepairStats repairStats() const;
    void setDisableRecording(bool disabled);
    std::string sessionId() const;
    std::string pin() const;

    // Thread: encode. Sends one framed packet to every joined listener; no lock.
    void broadcastAudio(const std::uint8_t* data, std::size_t length);
    // Forwards a timecode_state object (at most 1024 bytes) unchanged to the
    // joined listeners; false when the text is refused.
    bool sendTimecodeState(const std::string& text);
    void setTalkbackAllowed(bool allowed);
    // Replaces the three talkback hooks; an empty function removes one.
    void setTalkbackHost(TalkbackRequestHook request, TalkbackEndedHook ended, TalkbackPushHook push);
    int listenerCount() const;
    // Stores this facade's callback (replacing an earlier one); empty removes it.
    void onListenerCountChanged(ListenerCountCallback callback);
    // Sends session_ended to every joined listener and closes them; the
    // server keeps running and unjoined connections stay open.
    void disconnectAllListeners();

    // A process-wide facade made on first use; the system itself never uses it.
    static EmbeddedServer& instance();

    // Tests only.
    void setRepairClockForTest(RepairClock clock);
    void setJoinDeadlineForTesting(std::chrono::milliseconds deadline);
    SendDropStats sendDropStats();

private:
    struct Handle {
        std::shared_ptr<SharedCore> core;
    };
    std::uintptr_t key() const { return reinterpret_cast<std::uintptr_t>(handle.get()); }
    void release() noexcept;

    std::unique_ptr<Handle> handle;
};

// A random version-4 UUID, 36 lower-case characters with hyphens.
std::string generateUUID();
// SHA-256 of the bytes of `text` as 64 lower-case hexadecimal digits.
std::string sha256hex(const std::string& text);

} // namespace sonvale
