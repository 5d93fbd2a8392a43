#pragma once
// The stream engine of one plug-in instance: it owns the LAN server, the
// DNS-SD advertiser, the relay session, the transmitter pipeline and every
// thread of a stream, and mirrors the stream's state into its host processor,
// which the editor polls. It holds no pointer to the user interface.
//
// Owner: the processor (or the session registry while parked; the controller
// then keeps streaming without a host).
// Locks, always in this order: the control lock (start, stop, destruction)
// first; then one at a time the pipeline lock (PIN, session facts, relay
// socket, pipelines, transport) or the host lock (the host and everything
// written into it). The pipeline and host locks are never held together.
// A share-code registration holds registrationMutex throughout and takes the
// pipeline lock and heartbeatMutex inside it, one at a time. The relay
// supervisor never takes the control lock; relay callbacks take only the
// health, pipeline, refusal, LAN-report, service-state and host locks, one
// at a time.
// Threads: the message thread (construction, startAsync, stop, settings,
// host binding), the start thread, the drain and encode threads, the LAN
// server's threads (talkback hooks, listener counts), the advertiser's, the
// relay socket's I/O threads, the relay supervisor and the share-code
// heartbeat.
// No JUCE here: the processor is seen through sonvale::StreamHost, and the
// message thread through the poster in StreamServices.
#include "core/lan/EmbeddedServer.h"
#include "core/media/AudioCodec.h"
#include "plugin/engine/PipelineConfig.h"
#include "plugin/net/SharedTunnel.h"
#include "plugin/relay/ListenerRefused.h"
#include "plugin/relay/MinVersion.h"
#include "plugin/relay/PeerLog.h"
#include "plugin/relay/RelayHealth.h"
#include "plugin/relay/RelayMessages.h"
#include "plugin/stream/EmbeddedServerLink.h"
#include "plugin/stream/StreamAdvertiser.h"
#include "plugin/stream/StreamMirror.h"
#include "plugin/stream/UsageEvents.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rtc {
class WebSocket;
}

namespace sonvale {
class LanServerLink;
class StreamHost;
class TransmitterPipeline;

// The waits of the relay client, the share codes and the reconnect
// supervisor. The defaults are the product's; tests shorten them.
struct RelayTiming {
    std::int64_t sessionWaitMs = 15000;   // create or resume until the relay answers
    std::int64_t codeWaitMs = 3000;       // register_code until code_registered
    std::int64_t codeResendMs = 2000;     // pause before register_code is sent once more
    std::int64_t codeReuseMs = 300000;    // a stopped stream's code is offered again within this
    std::int64_t heartbeatIntervalMs = 900000;
    std::vector<int> reconnectScheduleMs{1000, 2000, 4000, 8000, 15000, 15000, 15000};
    int slowRetryMs = 30000;              // every attempt after the schedule
    std::int64_t lanReportWindowMs = 60000; // reports closer together are not acted on
    int pingIntervalMs = 5000;
    int maxOutstandingPings = 2;
};

// What a controller is given besides its host. Every member has a default
// that the product or a test may replace.
struct StreamServices {
    // Null: an advertiser that reports DNS-SD as unavailable.
    std::unique_ptr<StreamAdvertiser> advertiser;
    // Null: usage events are dropped.
    std::shared_ptr<analytics::EventSink> events;
    // The "client" descriptor of the relay's create and resume messages, asked
    // afresh for each. Empty: kind, version and os without an install hash.
    std::function<nlohmann::json()> clientDescriptor;
    // Runs a callable on the message thread. Empty: on the calling thread.
    std::function<void(std::function<void()>)> postToMessageThread;
    // The user-interface translation of a text. Empty: unchanged.
    std::function<std::string(const std::string&)> translate;
    // Where the pipeline sends and the drain reports. Null: the controller's
    // own LAN server.
    LanServerLink* lanLink = nullptr;
    // Address the LAN server binds for a Wi-Fi stream; empty: every address.
    std::string lanBindAddress;
    // Relay waits; see RelayTiming.
    RelayTiming relayTiming;
    // Trust anchors for the relay socket besides the built-in roots (the
    // documented relay override of a test host); empty in the product.
    // Verification of chain and host name stays on either way.
    std::string relayExtraCaPem;
    // Kernel send buffer of the relay socket; 0: the kernel's own sizing.
    // Tests shrink it so a relay that stops reading fills the socket's queue
    // at once instead of after megabytes.
    int relaySendBufferBytes = 0;
    // Monotonic milliseconds for share-code re-use and LAN report windows.
    // Empty: the steady clock.
    std::function<std::int64_t()> clockMs;
    // Whether the Wi-Fi stream runs through the companion service (no
    // service layer on this platform). Empty: never.
    std::function<bool()> onServicePath;
    // Asks the version check for the maker's companion-service switches and
    // waits for them a bounded time; a start that may use the service or
    // its tunnel calls it first. Empty: the stored switches as they are.
    std::function<void()> refreshServiceSwitches;
    // Makes a Remote start's session token (nothing: no random source).
    // Empty: the system's random device.
    std::function<std::optional<std::string>()> makeSessionToken;
};

} // namespace sonvale

class StreamController {
public:
    // One relay connection attempt, shared with the socket's callbacks.
    struct RelayHandshake {
        std::promise<std::string> sessionIdPromise;
        std::atomic<bool> done{false};
        std::atomic<bool> resume{false};
        std::string token;
        std::string createMessage;
        std::string resumeMessage;
        std::atomic<bool> viaTunnel{false};
        std::atomic<bool> opened{false};

        // The first of resolve and fail fulfils the promise; later calls do
        // nothing. fail delivers a runtime_error "Relay: " + reason.
        void resolve(std::string sessionId);
        void fail(const std::string& reason);
    };

    // One pending share-code registration, shared with the relay client.
    struct CodeWait {
        std::string code;
        std::promise<bool> result;
        std::atomic<bool> done{false};
        // Fulfils the promise once; later calls do nothing.
        void finish(bool ok);
    };

    static constexpr std::int64_t kRelayPollMs = 20;
    // The monotonic clock in whole milliseconds (relay, share-code and LAN
    // report times).
    static std::int64_t steadyNowMs() { return sonvale::StreamMirror::steadyNowMs(); }
    static constexpr const char* kConflictMarker = "__CONFLICT__";
    // Listener counts the relay reports are kept within 0 and this.
    static constexpr int kMaxRelayListeners = 1000000;

    explicit StreamController(sonvale::StreamHost* host);
    StreamController(sonvale::StreamHost* host, sonvale::StreamServices services);
    // Ends a running stream (without "stream_ended"), the advertisement and
    // the LAN server. Message thread, or whichever thread drops the owner.
    ~StreamController();
    StreamController(const StreamController&) = delete;
    StreamController& operator=(const StreamController&) = delete;

    // --- start and stop -------------------------------------------------------
    // Message thread; returns at once. Joins an earlier start first. `done`
    // runs on the message thread with the share code (empty for Wi-Fi, for a
    // failed start and when no code was registered).
    void startAsync(const std::string& name, const std::string& pin, bool remote, const std::string& relayUrl,
                    std::function<void(const std::string&)> done);
    // The start sequence; start thread, under the control lock. Never throws.
    void start(const std::string& name, const std::string& pin, bool remote, const std::string& relayUrl);
    // Undoes what a failed start left: the relay session and the advertisement.
    void cleanupFailedStart();
    // Message thread: ends the stream and returns to idle; the LAN server keeps
    // running on its port.
    void stop();
    // Tears down the running stream; of concurrent callers only one does it.
    // fromSupervisor: called on the relay supervisor's own thread.
    void stopPipeline(bool fromSupervisor);
    // Cancels and joins a start in progress (not from the start thread itself).
    void abortAndJoinStart();

    // --- host binding and the mirror ------------------------------------------
    void attachHost(sonvale::StreamHost* newHost) { mirror->attachHost(newHost); }
    void detachHost() { mirror->attachHost(nullptr); }
    bool isAttached() const { return mirror->isAttached(); }
    std::mutex& hostLock() { return mirror->hostLock(); }

    void setState(int state) { mirror->setState(state); }
    void setError(int error, const std::string& detail) { mirror->setError(error, detail); }
    void setListeners(int count) { mirror->setListeners(count); }
    void setBonjour(bool failed) { mirror->setBonjour(failed); }
    int connectionState() const { return mirror->state(); }
    int streamError() const { return mirror->error(); }
    std::string errorDetail() const { return mirror->errorDetail(); }
    int listenerTotal() const { return mirror->listeners(); }
    bool discoveryFailed() const { return mirror->bonjourFailed(); }
    // The advertisement asked for last: no outcome yet, and its last DNS-SD error.
    bool advertisingPending() const { return mirror->advertisingPending(); }
    int advertisingError() const { return mirror->advertisingError(); }
    // The instance name the stream's DNS-SD registration asked for last, as
    // DNS-SD holds it: cleaned and cut as the advertiser and the service cut
    // it. Empty before the first.
    std::string registeredName() const;

    // --- settings and accessors (any thread) ------------------------------------
    // The editor's recording switch; reaches a running LAN stream at once.
    void setListenersMayRecord(bool allowed);
    bool isRemoteSession() const;
    std::string activePin() const;
    // The processor's test autostart: every Remote start prefers this code.
    void setTestShareCode(const std::string& code);
    bool isRunning() const { return running.load(); }
    bool isStarting() const { return starting.load(); }
    // Port of the running LAN server, 0 when none.
    std::uint16_t lanServerPort() const { return lanPort.load(); }
    int remoteCodecIndex() const { return remoteCodecIndexValue.load(); }
    bool pcmWasRefused() const { return pcmRefused.load(); }
    int relayListenerCount() const { return mirror->relayListeners.load(); }
    // The LAN server (its session id, repair statistics).
    sonvale::EmbeddedServer& lanServer() { return server; }

    // --- share codes (any thread) --------------------------------------------------
    // Registers a code for the current relay session; the code, or empty.
    // Start thread, heartbeat or supervisor; never the message thread.
    std::string registerPairingCode(const std::string& relayUrl, const std::string& preferred);
    // The relay's answer: code_registered (true, its code) or a refusal (false, "").
    void onPairingReply(bool ok, const std::string& code);
    // The connection check asks for a registration now.
    void requestCodeReregister();
    std::string activePairingCode() const;
    // 0 no code, 1 confirmed, 2 kept without confirmation (or still waiting).
    int pairingCodeConfirmed() const;
    std::string relaySessionId() const;
    // The LAN server's session id (what its probe answers carry).
    std::string lanSessionId() const { return server.sessionId(); }
    // -1 without a relay session.
    std::int64_t msSinceRelaySession() const;
    bool pairingHeartbeatRunning() const { return heartbeatRunning.load(); }

    // --- relay facts (any thread) --------------------------------------------------
    sonvale::relayhealth::Snapshot relayHealth() const { return health->snapshot(); }
    // The relay WebSocket exists and is open.
    bool relaySocketOpen() const;
    // The relay connection runs through the companion service's tunnel.
    bool relayViaTunnel() const;
    sonvale::minversion::Requirement relayMinVersion() const;
    sonvale::listenerrefused::Summary refusedListeners() const;
    std::int64_t lastRefusedAtMs() const { return lastRefusedMs.load(); }
    int relayReconnectAttempts() const { return reconnectAttempts.load(); }
    std::string relaySessionTokenForTest() const;

    // --- LAN reachability reports -------------------------------------------------
    // One accepted lan_unreachable. Relay socket thread.
    void onLanUnreachable(const std::string& code, const std::string& reason, const std::string& pathHint,
                          const std::string& client, bool viaService, int listeners);
    // Asks the relay to let phones retry the LAN address. Message thread.
    bool sendLanRetryRequest();
    bool lanUnreachableNoticeShown() const { return lanUnreachableNotice.load(); }
    void clearLanUnreachableNotice() { lanUnreachableNotice.store(false); }
    // Tests: a live Wi-Fi stream has no relay to report through.
    void raiseLanUnreachableNoticeForTesting() { lanUnreachableNotice.store(true); }
    // The service path's LAN probe has answered and its answer is not yet taken.
    bool lanProbeAnsweredForTesting() const
    {
        const auto state = lanProbeState.load();
        return state == ProbeState::failed || state == ProbeState::answered;
    }
    bool phoneCannotReachService() const { return phoneUnreachable.load(); }
    // Tests: a phone reported that it cannot reach the service path (the
    // relay's report needs an active share code).
    void notePhoneUnreachableForTesting() { phoneUnreachable.store(true); }
    // Tests: the relay reports `count` listeners, as its listener_count does.
    void noteRelayListenersForTesting(int count);

    // --- network path of a Wi-Fi stream (the companion service) ------------------
    // The watchdog step: message thread, every 200 ms. Skips its tick while a
    // start or stop holds the control lock.
    void serviceNetworkPath();
    // "service", "direct" or "unavailable".
    std::string wifiPath() const;
    // The reason the status model and the connection check show.
    std::string networkServiceFactsReason() const;
    bool onServicePathNow() const { return onServicePath.load(); }
    // A companion-service path exists for this controller (none in this build's product).
    bool hasServicePath() const { return servicePath != nullptr; }
    bool returnToServiceWanted() const { return returnWanted.load(); }
    // No prewarm of the service path is running (one that ran has finished
    // its connection attempt).
    bool servicePrewarmIdle() const { return !servicePath || servicePath->prewarmDone(); }
    // The gate statistics kept when the proof was found broken.
    bool savedProofStats(sonvale::LoopbackGateStats& out) const;
    // The reason a "wifi_service_fallback" event carries: known words and
    // short "fw_skip_" product words pass, anything else is "service_lost".
    static std::string normalisedFallbackReason(const std::string& reason);
    // What the service listener's gate counters say of the loopback proof:
    // broken when a challenge waited in vain while a secret was set; suspect
    // (an upgrade probe decides) after three losses before any upgrade.
    enum class ProofHealth { sound, suspect, broken };
    static ProofHealth proofHealth(const sonvale::LoopbackGateStats& stats);
    std::int64_t lastLanReportAtMs() const { return lastLanReportMs.load(); }
    // Milliseconds since the newest phone report; -1 when none.
    std::int64_t lanReportAgeMs() const;
    int lanReports() const { return lanReportCount.load(); }
    std::string lastLanReportReason() const;

    // --- talkback and timecode --------------------------------------------------
    // A relay listener's talkback request, end and frame, for the host's
    // receiver (the relay client's entry points). Relay frames carry no
    // sender: they play only while the relay listener granted last holds
    // the slot. An empty id ends that listener's talkback.
    bool tbRequest(const std::string& listenerId) { return mirror->relayTalkbackRequest(listenerId); }
    void tbEnded(const std::string& listenerId) { mirror->relayTalkbackEnded(listenerId); }
    void tbPush(const std::uint8_t* data, std::size_t length) { mirror->relayTalkbackPush(data, length); }
    // Tells LAN listeners and the relay whether listeners may talk back.
    void broadcastTalkbackAllowed(bool allowed);
    // LAN listeners first; the relay only when they took it.
    bool sendTimecodeState(const std::string& text);

    // --- pipeline configuration ---------------------------------------------------
    // Caller holds the host lock. A negative codecIndex reads the host's choice.
    [[nodiscard]] static sonvale::PipelineConfig buildPipelineConfig(const sonvale::StreamHost& host, int codecIndex);
    // Throws the codec's creation error.
    [[nodiscard]] static std::unique_ptr<sonvale::IEncoder> buildEncoder(const sonvale::PipelineConfig& config);

    // --- relay transport (the transport type stays private to the engine) ---------
    static bool relayTransportOpen(const std::shared_ptr<void>& transport);
    static void relayTransportSetWs(const std::shared_ptr<void>& transport,
                                    const std::shared_ptr<rtc::WebSocket>& socket);

    // --- pipeline slots and the drain (a start uses these; tests drive them) ------
    // Under the pipeline lock: installs (or, with nulls, removes) the running
    // pipeline and its transport.
    void setPipeline(std::shared_ptr<sonvale::TransmitterPipeline> pipeline, std::shared_ptr<void> transport);
    // Channel count and rates the drain converts to; read when the thread starts.
    void setDrainFormat(int channels, double hostRateHz, double codecRateHz);
    // Sets the run flag and starts the drain thread (after the encode thread).
    void startDrain();
    // Clears the run flag and joins the drain thread. Idempotent.
    void stopDrain();

    // Loss counters, zeroed by each stream start.
    std::shared_ptr<std::atomic<std::uint64_t>> relayLossCell() const { return relaySkipped; }
    std::uint64_t hostDropTotal() const { return hostDrops.load(); }
    std::uint64_t pipelineDropTotal() const { return pipelineDrops.load(); }
    int dropPeriodCount() const { return dropPeriods.load(); }
    void resetLossCounters();
    // Whole seconds since the running stream began; 0 when none runs.
    std::int64_t secondsSinceStart() const;

private:
    void drainLoop();
    void configureServer();
    // Throws on failure; the caller's handler turns it into the stream error.
    void startSteps(const std::string& name, const std::string& pin, bool remote, const std::string& relayUrl);
    bool startWifiServer(bool loopback);
    // Starts the LAN server on `port` (0: any): for the companion service on
    // 127.0.0.1 behind the loopback proof, else on the stream's bind address
    // without it. The bound port, 0 on failure.
    std::uint16_t startLanServer(std::uint16_t port, bool forService);
    void advertiseWifi(const std::string& name, const std::string& codec, const sonvale::PipelineConfig& config,
                       const std::string& streamPin);
    void connectRelay(const std::string& endpoint);
    std::string waitForSessionId(std::future<std::string>& future);
    void withdrawAdvertisement();
    std::string translated(const std::string& text) const;
    void post(std::function<void()> call) const;

    // Relay client (StreamControllerRelay.cpp).
    std::shared_ptr<rtc::WebSocket> makeRelaySocket(const std::shared_ptr<RelayHandshake>& handshake,
                                                    const std::string& endpoint);
    void handleRelayText(const std::shared_ptr<rtc::WebSocket>& socket, RelayHandshake& handshake,
                         const std::string& text);
    void onRelaySocketClosed(const std::shared_ptr<rtc::WebSocket>& socket);
    static void retireRelaySocket(const std::shared_ptr<rtc::WebSocket>& socket, const std::string& sessionId);
    void noteListenerRefused(const sonvale::listenerrefused::Refusal& frame);
    void resetRelayFacts();
    // The create_session of this stream with the current session token.
    std::string currentCreateMessage() const;
    // Supervisor (StreamControllerSupervisor.cpp).
    bool switchRelayRoute(bool viaTunnel, const std::function<bool()>& cancelled);
    void startRelaySupervisor();
    void stopRelaySupervisor();
    void markRelaySupervisorStopped();
    void signalRelayDropped();
    bool supervisorSleep(int ms);
    void relaySupervisorLoop();
    int tryRelayReconnect();
    void resetRelayHealth(bool remote);
    void captureRelayConnectFailed(bool reconnect);
    std::string relayUnreachableDetail() const;
    // Share codes (StreamControllerPairing.cpp).
    void unregisterPairingCode();
    void startPairingHeartbeat();
    void stopPairingHeartbeat();
    void pairingHeartbeatLoop();
    std::string preferredCodeFor(const std::string& endpoint);
    static std::string drawShareCode();
    nlohmann::json clientDescriptor() const;
    void releaseServiceRegistration();
    // Network path (StreamControllerNetPath.cpp); all under the control lock.
    bool decideServicePath();
    bool registerWithService(const std::string& name, const sonvale::StreamAdvertiser::TxtRecord& txt);
    void installRebinds();
    // After a re-bind: what the start applied to the server and a stopped
    // server forgets (the repair source).
    void reapplyStream();
    void recoverLostService(const char* reason);
    void tryReturnToService();
    bool confirmProofBroken();
    bool lanPortRefused();
    std::uint16_t verifiedDirectRebind(std::uint16_t port);
    void publishDirectPath(std::uint16_t newPort, std::uint16_t oldPort);
    void syncServiceBonjour();
    void noteServiceReregistered();
    void captureServiceFallback(const std::string& reason, bool directRebind);
    void stopPluginBonjour();
    void joinProbe(std::thread& probe);
    // Ends this controller's use of the shared tunnel (idempotent).
    void releaseRelayTunnel();
    // The relay route for a socket whose attempt opened: whether it ran
    // through the tunnel.
    void noteRelayRoute(bool viaTunnel);
    void captureWifiConnectFailed(const std::string& reason);
    void resetLanReports();
    std::int64_t nowMs() const;

    const std::shared_ptr<sonvale::StreamMirror> mirror;

    std::mutex controlMutex;
    std::thread startThread; // message thread only
    std::atomic<bool> starting{false};
    std::atomic<bool> abortStart{false};
    std::atomic<bool> running{false};
    std::atomic<bool> disableRecording{false};
    std::atomic<std::uint16_t> lanPort{0};
    bool serverRunning = false;        // guarded by controlMutex
    bool serverNeedsConfigure = false; // guarded by controlMutex
    bool serverOnLoopback = false;     // guarded by controlMutex; true only through a companion service
    std::atomic<bool> tunnelAllowed{false};
    std::atomic<bool> tunnelAcquired{false}; // this controller holds one use of the shared tunnel
    std::atomic<bool> tunnelAttached{false}; // this controller is attached to the shared tunnel
    // The relay socket's route through the companion tunnel; its mutex is
    // taken alone (the registration's inside it).
    mutable sonvale::tunnel::Route relayRoute{sonvale::tunnel::registration()};
    // The controller's own companion-service path; only where the switch is
    // on and a platform exists. Its callbacks reach the LAN server's gate only.
    std::unique_ptr<sonvale::netsvc::client::ServicePath> servicePath;
    std::atomic<bool> onServicePath{false};
    std::atomic<bool> returnWanted{false};
    bool prewarmStarted = false;            // guarded by controlMutex
    std::int64_t nextReturnCheck = 0;       // guarded by controlMutex
    std::int64_t returnDelayMs = 30000;
    // A reachability probe on its own thread; the thread writes only its state.
    enum class ProbeState : int { idle = 0, running = 1, failed = 2, answered = 3 };
    std::atomic<ProbeState> lanProbeState{ProbeState::idle};
    int lanProbeFailures = 0;               // guarded by controlMutex
    std::int64_t nextLanProbe = 0;          // guarded by controlMutex
    std::int64_t lanProbeIntervalMs = 10000;
    std::atomic<ProbeState> upgradeProbeState{ProbeState::idle};
    std::thread lanProbeThread;             // guarded by controlMutex
    std::thread upgradeProbeThread;         // guarded by controlMutex
    sonvale::LoopbackGateStats savedGateStats; // guarded by serviceStateMutex
    bool gateStatsSaved = false;               // guarded by serviceStateMutex
    std::uint16_t pluginBonjourPort = 0;    // guarded by controlMutex
    std::function<std::uint16_t(std::uint16_t)> rebindDirect; // guarded by controlMutex
    std::function<std::uint16_t()> rebindLoopback;            // guarded by controlMutex
    std::string serviceInstanceName;                          // guarded by controlMutex
    // Keeps the name registeredName() tells, then asks the advertiser.
    bool advertiseAs(const std::string& instanceName, std::uint16_t port, const sonvale::StreamAdvertiser::TxtRecord& txt);
    void noteRegisteredName(const std::string& instanceName);
    mutable std::mutex registeredNameLock;
    std::string registeredNameValue;                          // guarded by registeredNameLock
    sonvale::StreamAdvertiser::TxtRecord serviceTxt;          // guarded by controlMutex
    std::uint32_t seenReregistrations = 0;                    // guarded by controlMutex
    mutable std::mutex serviceStateMutex;
    std::string startFirewallProduct; // guarded by serviceStateMutex
    std::string startFirewallDetail;  // guarded by serviceStateMutex
    std::uint8_t startWindowsFwOff = 0; // guarded by serviceStateMutex
    std::string fallbackReason;       // guarded by serviceStateMutex
    std::atomic<bool> serviceFirewallBlocked{false};
    // Controllers that hold a service path; only the first prewarms its own.
    static std::atomic<int> g_netPathInstances;
    static std::unique_ptr<sonvale::netsvc::client::ServicePath> makeServicePath();

    mutable std::mutex pipelineMutex;
    std::string pin;                // guarded by pipelineMutex
    std::string shareCode;          // guarded by pipelineMutex
    std::string testShareCode;      // guarded by pipelineMutex
    std::string rememberedCode;     // guarded by pipelineMutex
    std::string rememberedRelayUrl; // guarded by pipelineMutex
    std::int64_t rememberedStopMs = -1; // guarded by pipelineMutex
    std::string currentSessionId;   // guarded by pipelineMutex
    std::string sessionToken;       // guarded by pipelineMutex
    bool relaySessionOpen = false;  // guarded by pipelineMutex
    // The running stream's repair history and window, applied again after a
    // re-bind (a stopped server forgets them).
    std::shared_ptr<const sonvale::SendHistory> repairHistory; // guarded by pipelineMutex
    int repairSeconds = 0;                                      // guarded by pipelineMutex

    sonvale::EmbeddedServer server;
    sonvale::EmbeddedServerLink serverLink{server};
    sonvale::LanServerLink* lanLink; // the pipeline's and drain's view of the LAN server

    std::shared_ptr<rtc::WebSocket> relaySocket; // guarded by pipelineMutex
    std::atomic<bool> stopping{false};

    std::string relayUrl;      // written under controlMutex and pipelineMutex; read under either
    sonvale::relaysession::CreateSession createFields; // guarded by pipelineMutex; the token is sessionToken's
    std::string streamCodec;   // guarded by controlMutex
    int streamChannels = 2;    // guarded by controlMutex
    int streamSampleRate = 48000; // guarded by controlMutex
    int streamKbps = 0;        // guarded by controlMutex
    std::atomic<int> remoteCodecIndexValue{-1};
    std::atomic<bool> pcmRefused{false};

    std::unique_ptr<sonvale::StreamAdvertiser> advertiser;
    // An advertisement was asked for and not withdrawn since.
    std::atomic<bool> advertised{false};

    std::shared_ptr<sonvale::TransmitterPipeline> pipeline;       // guarded by pipelineMutex
    std::shared_ptr<sonvale::TransmitterPipeline> secondPipeline; // guarded by pipelineMutex; never filled by a start
    std::shared_ptr<void> transport;                              // guarded by pipelineMutex

    std::thread drainThread;
    std::atomic<bool> drainRunning{false};
    int drainChannels = 2;         // written before the drain starts
    double drainHostRate = 48000;  // written before the drain starts
    double drainCodecRate = 48000; // written before the drain starts

    // The relay health record, shared with the transport.
    std::shared_ptr<sonvale::relayhealth::Health> health;
    // Lines the relay causes, limited per kind.
    sonvale::relaymsg::PeerLog peerLog;
    std::shared_ptr<std::atomic<std::uint64_t>> relaySkipped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::uint64_t> hostDrops{0};
    std::atomic<std::uint64_t> pipelineDrops{0};
    std::atomic<int> dropPeriods{0};

    const std::shared_ptr<sonvale::analytics::EventSink> events;
    const std::function<nlohmann::json()> describeClient;
    const std::function<void(std::function<void()>)> poster;
    const std::function<std::string(const std::string&)> translator;
    const std::string lanBindAddress;
    const sonvale::RelayTiming timing;
    const std::string relayCaPem; // built-in roots plus the services' extra anchors
    const int relaySendBuffer;
    const std::function<std::int64_t()> clock;
    const std::function<bool()> servicePathActive;
    const std::function<void()> refreshSwitches;
    const std::function<std::optional<std::string>()> sessionTokenSource;

    // Relay message state.
    std::atomic<int> retryAfterMs{0};
    sonvale::minversion::Requirement minVersion; // guarded by pipelineMutex
    mutable std::mutex refusedMutex;
    sonvale::listenerrefused::Summary refusedSummary; // guarded by refusedMutex
    std::atomic<std::int64_t> lastRefusedMs{-1};

    // Share codes.
    std::shared_ptr<CodeWait> pendingCodeWait; // guarded by pipelineMutex
    // Held for a whole registration, so the start thread, the heartbeat and
    // the supervisor never replace one another's pending wait.
    std::mutex registrationMutex;
    std::thread heartbeatThread; // guarded by heartbeatMutex
    std::atomic<bool> heartbeatRunning{false};
    std::mutex heartbeatMutex;
    std::condition_variable heartbeatWake;
    std::atomic<int> codeConfirmation{0};
    std::atomic<std::int64_t> relaySessionStartMs{-1};
    std::atomic<bool> reregisterRequested{false};

    // Supervisor.
    std::thread supervisorThread; // start thread, stop and destruction only
    std::mutex supervisorMutex;
    std::condition_variable supervisorWake;
    bool supervisorKick = false; // guarded by supervisorMutex
    std::atomic<bool> supervisorRunning{false};
    std::atomic<int> reconnectAttempts{0};

    // LAN reachability reports.
    std::atomic<bool> lanUnreachableNotice{false};
    std::atomic<bool> phoneUnreachable{false};
    std::atomic<std::int64_t> lastLanReportMs{-1};
    std::atomic<int> lanReportCount{0};
    mutable std::mutex lanReportMutex;
    std::string lastLanReason; // guarded by lanReportMutex
};
