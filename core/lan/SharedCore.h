#pragma once
// The shared core behind each EmbeddedServer facade: the WebSocket server,
// the connection table, the joined set and its published snapshot, the
// stream configuration, the talkback slot and hooks, the repair thread, the
// loopback gate.
//
// Owner: the facade's handle, through a shared pointer; every callback given
// to the WebSocket layer holds a weak reference and does nothing once the core
// is gone.
//
// Locks, in order: lifecycleLock, then coreLock, then repairLock; hookLock
// alone. No send, close, hook or callback ever runs under coreLock: handlers
// copy what they need under it and act after unlocking.
//
// Sources: SharedCoreLifecycle (start, stop, admission, intake, disconnect),
// SharedCoreSignaling (text messages, join and control, signalling relay),
// SharedCoreFanout (audio fan-out, send helpers, drop log), SharedCoreRepair
// (resend requests, repair thread, stream health).
#include "core/lan/Backpressure.h"
#include "core/lan/EmbeddedServer.h"
#include "core/lan/LanMessages.h"
#include "core/lan/PeerLimits.h"
#include "core/lan/RepairQueue.h"
#include "core/media/SendHistory.h"
#include "core/websocket/WebSocket.h"
#include "core/websocket/WebSocketServer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sonvale {

// One log line to standard error, prefixed "[Sonvale] EmbeddedServer: ".
void serverLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Every send to and close of a phone's socket goes through these: the socket
// may close at any moment, and a failed send or close is the closed
// callback's business, never the sender's. trySend says whether the message
// was queued; the others ignore every error. Text for an admitted connection
// goes through SharedCore::sendText, which also keeps its send queue bounded.
[[nodiscard]] bool trySend(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& text);
[[nodiscard]] bool trySend(const std::shared_ptr<rtc::WebSocket>& ws, const std::uint8_t* data, std::size_t n);
void sendQuietly(const std::shared_ptr<rtc::WebSocket>& ws, const std::string& text);
void closeQuietly(const std::shared_ptr<rtc::WebSocket>& ws);

class EmbeddedServer::SharedCore : public std::enable_shared_from_this<SharedCore> {
public:
    using Clock = std::chrono::steady_clock;
    using SendDrops = server::SendDrops;
    using SnapEntry = server::FanoutEntry<rtc::WebSocket>;
    using Snapshot = std::vector<SnapEntry>;
    using RepairQueue = server::RepairQueue;

    // Admitted connections, and connections held only to be refused.
    static constexpr std::size_t kMaxClients = EmbeddedServer::kMaxListeners;
    static constexpr std::size_t kMaxHeld = 32;
    static constexpr std::int64_t kDefaultJoinDeadlineMs = 30000;
    // The join deadline is checked at most this often.
    static constexpr auto kUnjoinedSweepInterval = std::chrono::milliseconds(250);
    // How long a stop (or a facade's release) waits for hooks and callbacks in progress.
    static constexpr auto kHookWait = std::chrono::seconds(2);
    // The WebSocket layer's own limits: upgrade and closing handshake time,
    // and the inbound message size above which it drops the connection (1009).
    // Our own 65536-byte limit answers before that.
    static constexpr auto kConnectionTimeout = std::chrono::milliseconds(10000);
    static constexpr std::size_t kLibraryMaxMessageBytes = 262144;

    struct ClientInfo {
        std::shared_ptr<rtc::WebSocket> ws;
        bool joined = false;
        std::shared_ptr<SendDrops> drops;
        bool joinAnswered = false;
        Clock::time_point connectedAt;
        std::shared_ptr<server::PeerLimits> limits;
    };

    // One connection as the text senders see it, copied out under coreLock.
    struct Peer {
        std::string id;
        std::shared_ptr<rtc::WebSocket> ws;
        std::shared_ptr<server::PeerLimits> limits;
    };

    // The talkback hooks a stop takes out of the core. The caller lets them go
    // once every lock is released: a hook may hold the last reference to an
    // owner whose destruction comes back into the server.
    struct TalkbackHooks {
        TalkbackRequestHook request;
        TalkbackEndedHook ended;
        TalkbackPushHook push;
    };

    // What the loopback gate learns of one connection: its first open, and
    // its close when it never opened. Shared by the socket's callbacks;
    // `gated` is whether the gate was active when the connection came.
    struct GateNotes {
        bool gated = false;
        std::atomic<bool> upgraded{false};
        std::atomic<bool> closeNoted{false};
    };

    SharedCore();
    ~SharedCore();

    // --- lifecycle and admission (SharedCoreLifecycle) ---
    std::uint16_t startServer(std::uint16_t port, const std::string& bindAddress); // lifecycleLock held
    [[nodiscard]] TalkbackHooks stopServer();                                      // lifecycleLock held
    void onNewClient(std::shared_ptr<rtc::WebSocket> ws);
    void holdSocketLocked(std::unique_lock<std::mutex>& lock, const std::string& clientId,
                          std::shared_ptr<rtc::WebSocket> ws, std::shared_ptr<GateNotes> notes);
    void noteGateOpen(GateNotes& notes);
    void noteGateClosed(GateNotes& notes);
    void onBinaryMessage(const std::string& clientId, const rtc::binary& data);
    // Every text message of an admitted connection: size limit, then
    // onTextMessage with its limits. Runs on the connection's callback, one at a time.
    void onTextIntake(const std::string& clientId, server::PeerLimits& limits, const std::string& text);
    // Takes one token of the connection's message rate; when none is left,
    // closes the connection (counted and logged once) and returns false.
    bool admitMessage(const std::string& clientId, server::PeerLimits& limits);
    void closeForFlood(const std::string& clientId, server::PeerLimits& limits);
    void dropOversized(const std::string& clientId);
    void serviceUnjoined();
    void onClientDisconnected(const std::string& clientId);
    void endTalkbackCall();
    // With coreLock held: frees the talkback slot when `clientId` holds it and
    // returns a copy of the ended hook (with the in-flight count raised) for
    // callEndedHook to run after unlocking; empty otherwise.
    TalkbackEndedHook releaseTalkbackSlotLocked(const std::string& clientId);
    void callEndedHook(const TalkbackEndedHook& hook);
    // With coreLock held: the ended hook's copy, in-flight count raised.
    TalkbackEndedHook takeEndedHookLocked();

    // --- text messages (SharedCoreSignaling) ---
    // Every message that makes the server answer or send anything is paid
    // for from `limits` (none: not limited); the ignored types cost nothing.
    void onTextMessage(const std::string& clientId, const std::string& text, server::PeerLimits* limits = nullptr);
    void onJoinSession(const std::string& clientId, const nlohmann::json& message);
    void onLeaveSession(const std::string& clientId, const nlohmann::json& message);
    void onProbe(const std::string& clientId);
    void onTalkbackRequestMsg(const std::string& clientId);
    // With coreLock held: "not_joined", "denied" or "busy", or null when the
    // client may hold the talkback slot.
    const char* talkbackRefusalLocked(const std::string& clientId) const;
    void onTalkbackEndMsg(const std::string& clientId);
    void onSdpOffer(const std::string& clientId, const nlohmann::json& message);
    void onSdpAnswer(const std::string& clientId, const nlohmann::json& message);
    void onIceCandidate(const std::string& clientId, const nlohmann::json& message);
    void relaySignal(const std::string& clientId, const nlohmann::json& message, const char* type,
                     std::initializer_list<const char*> fields, bool targeted);
    void relayToPeers(const std::string& clientId, const std::string& text, const std::string* target);
    void setTalkbackAllowed(bool allowed);
    void disconnectAllListeners();
    bool sendTimecodeState(const std::string& text);

    // --- fan-out and send helpers (SharedCoreFanout) ---
    void broadcastAudio(const std::uint8_t* data, std::size_t n);
    std::shared_ptr<const Snapshot> publishListenerSnapshotLocked();
    void publishListenerSnapshot();
    void logDropsLocked(const std::string& clientId, SendDrops& drops, bool force);
    void serviceDropLog();
    void sendRaw(const std::string& clientId, const std::string& text);
    void sendError(const std::string& clientId, const lanmsg::Error& error);
    void broadcastRaw(const std::string& text);
    // Queues `text` to one connection unless that would take its send queue
    // over the limit (PeerLimits.h): then the connection is closed instead.
    // False when nothing was queued.
    bool sendText(const Peer& peer, const std::string& text);
    void closeForBacklog(const Peer& peer);
    // With coreLock held: the connection as a Peer; null ws when unknown.
    Peer peerLocked(const std::string& clientId) const;
    std::vector<Peer> openPeersLocked() const;
    std::string buildListenerCountRaw(int count) const;
    // After a join, a leave or a disconnect (coreLock not held): tells the
    // listener-count callbacks, and with `broadcast` every open connection,
    // the current count. Counts go out in order: one thread at a time
    // delivers, always the latest count, so after any churn the last value
    // everyone saw is the real one; a count overtaken meanwhile is skipped.
    void publishListenerCount(bool broadcast);
    void fireCallbacks(int count);
    void resetFanout();
    EmbeddedServer::SendDropStats sendDropStats();

    // --- repair and stream health (SharedCoreRepair) ---
    void onResendRequest(const std::string& clientId, const nlohmann::json& message);
    void startRepairThread();
    void stopRepairThread();
    void repairLoop();
    // Sends at most `maxFrames` of the client's queue; true when it stopped
    // there with more to send now (no limit of rate or backlog reached).
    bool serviceRepair(const std::string& clientId, std::vector<std::uint8_t>& copyBuffer, int maxFrames);
    void serviceHealth();
    double repairBytesPerSecondLocked() const;
    bool repairOfferedLocked() const;
    std::int64_t repairNowNs();
    void setRepairSource(std::shared_ptr<const SendHistory> history, int seconds);
    EmbeddedServer::RepairStats repairStats() const;

    // ---------------------------------------------------------------- members
    const std::string sessionId;

    mutable std::mutex coreLock;
    // Guarded by coreLock:
    std::string streamName;
    std::string pin;
    std::string pinHash;
    std::string codec;
    int channels = 2;
    int sampleRate = 48000;
    int bitrateKbps = 0;
    bool configured = false;
    bool disableRecording = false;
    bool talkbackAllowed = false;
    std::string talkbackOwner;
    EmbeddedServer::TalkbackRequestHook talkbackRequestHook;
    EmbeddedServer::TalkbackEndedHook talkbackEndedHook;
    EmbeddedServer::TalkbackPushHook talkbackPushHook;

    std::atomic<std::uint32_t> hookCallsInFlight{0};
    std::mutex hookLock;
    std::condition_variable hookIdle;

    std::map<std::string, std::shared_ptr<rtc::WebSocket>> heldSockets; // coreLock
    server::BackpressureCap backpressure;                                 // encode thread
    std::map<std::string, ClientInfo> clients;                            // coreLock
    std::set<std::string> joinedIds;                                      // coreLock
    std::atomic<std::int64_t> joinDeadlineMs{kDefaultJoinDeadlineMs};
    Clock::time_point lastUnjoinedSweep{};                                // repair thread

    std::shared_ptr<const SendHistory> repairHistory; // coreLock
    int repairSeconds = 0;                            // coreLock

    // Repair thread.
    std::mutex repairLock;
    std::condition_variable repairWake;                     // repairLock
    EmbeddedServer::RepairClock repairClock;                // repairLock; empty = steady clock
    std::map<std::string, RepairQueue> repairQueues;        // repairLock
    std::thread repairThread;                               // lifecycleLock
    bool repairStop = false;                                // repairLock
    // A request accepted since the repair thread last looked: set under the
    // lock, so a request accepted while the thread is sending still wakes it.
    bool repairPosted = false;                              // repairLock

    struct AtomicRepairStats {
        std::atomic<std::uint64_t> requests{0};
        std::atomic<std::uint64_t> framesResent{0};
        std::atomic<std::uint64_t> bytesResent{0};
        std::atomic<std::uint64_t> framesUnavailable{0};
        std::atomic<std::uint64_t> requestsRejected{0};
    } repairCounters;

    std::atomic<std::uint64_t> hostDroppedFrames{0};
    std::atomic<std::uint64_t> encoderDroppedFrames{0};
    std::atomic<std::uint32_t> dropsAtSeq{0};
    std::atomic<std::uint32_t> repairSourceGeneration{0};

    // Stream health record (repair thread only).
    std::uint32_t healthGeneration = 0;
    std::uint64_t healthHostSent = 0;
    std::uint64_t healthEncoderSent = 0;
    std::int64_t healthSentAt = 0;

    std::map<std::uintptr_t, EmbeddedServer::ListenerCountCallback> listenerCallbacks; // coreLock
    // Listener-count publication (coreLock): every event bumps countSeq; the
    // delivering thread sends until countDeliveredSeq catches up.
    std::uint64_t countSeq = 0;
    std::uint64_t countDeliveredSeq = 0;
    bool countDelivering = false;
    bool countBroadcastDue = false;
    // Listener-count callback calls in progress; a facade being destroyed
    // waits for them so none reaches its owner afterwards. hookLock/hookIdle.
    std::atomic<std::uint32_t> callbackCallsInFlight{0};

    std::atomic<std::uint16_t> port{0};
    std::atomic<bool> running{false};
    std::mutex lifecycleLock;

    server::DropTotals dropTotals;
    // Connections closed for a send queue over its limit, and for sending
    // messages too fast; zeroed at every start.
    std::atomic<std::uint64_t> backlogCloses{0};
    std::atomic<std::uint64_t> floodCloses{0};
    std::uint64_t sweptDropFrames = 0; // coreLock
    // Null until first published. Read and replaced only through loadSnapshot
    // and exchangeSnapshot (atomic shared-pointer operations).
    std::shared_ptr<const Snapshot> snapshot;
    std::shared_ptr<const Snapshot> loadSnapshot() const;
    std::shared_ptr<const Snapshot> exchangeSnapshot(std::shared_ptr<const Snapshot> next);

    std::unique_ptr<rtc::WebSocketServer> server; // lifecycleLock
    bool requireLoopbackProof = false;            // lifecycleLock
    LoopbackGate gate;                            // installed by a start that must prove itself
};

} // namespace sonvale
