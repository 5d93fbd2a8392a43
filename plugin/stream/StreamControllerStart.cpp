// Starting a stream: the start thread, the start sequence under the control
// lock, and the clean-up of a start that failed.
#include "core/websocket/WebSocket.h"
#include "platform/Log.h"
#include "plugin/engine/BroadcastTransport.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/engine/RelayUplink.h"
#include "plugin/engine/TransmitterPipeline.h"
#include "plugin/stream/StreamController.h"
#include "plugin/net/SystemProxy.h"
#include "plugin/relay/RelayEndpoint.h"
#include "plugin/relay/SessionToken.h"
#include "plugin/stream/StreamHost.h"
#include "plugin/stream/StreamSetup.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

using sonvale::PipelineConfig;
using sonvale::StreamMirror;
using sonvale::TransmitterPipeline;
using sonvale::log::Dest;
using sonvale::log::Level;
namespace setup = sonvale::streamsetup;

namespace {

constexpr const char* kNotAttached = "Plugin instance is not attached";
constexpr const char* kNoServerPort = "Could not open server port";
constexpr const char* kNoRandomSource = "No random source for the session token";
// The word "Relay" in this text and the next matters: start() passes the exception text to
// containsRelay, and a match reports error 1 with the unreachable-relay detail instead of error 2
// with the text itself.
constexpr const char* kRelayTimeout = "Relay connection timeout";
constexpr const char* kNoSession = "Relay returned no session";
constexpr const char* kPcmRefused = "Lossless PCM is Wi-Fi only. Remote streams Opus.";
constexpr const char* kUnknownError = "Unknown error during start";

// Matches in any letter case, so "Relay connection timeout" and "relay closed" both count. The
// lambda takes unsigned char because tolower is undefined for negative char values, which UTF-8
// bytes can be.
bool containsRelay(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("relay") != std::string::npos;
}

} // namespace

// Returns at once; start() runs on startThread and leaves its outcome in the mirror's state. The
// thread hands done a pairing code through post, or an empty string when the stream is local, was
// aborted or did not reach state 3.
void StreamController::startAsync(const std::string& name, const std::string& pinText, bool remote,
                                  const std::string& endpoint, std::function<void(const std::string&)> done)
{
    // Must come before the assignment to startThread: assigning to a std::thread that is still
    // joinable terminates the process.
    abortAndJoinStart();
    // Raised before the thread exists, so there is no gap in which a start is under way but
    // starting still reads false.
    starting.store(true);
    try {
        startThread = std::thread([this, name, pinText, remote, endpoint, done = std::move(done)] {
            start(name, pinText, remote, endpoint);
            std::string code;
            // State 3 is what startSteps sets at its very end, so a failed start asks for no code.
            // By now start() has returned and released controlMutex, while starting stays true
            // until the code request is over.
            if (remote && !abortStart.load() && mirror->state() == 3)
                code = registerPairingCode(endpoint, preferredCodeFor(endpoint));
            // Lowered before done is posted, so the callback does not find its own start still
            // marked as in progress.
            starting.store(false);
            if (done)
                post([done, code] { done(code); });
        });
    } catch (const std::exception& e) {
        // No thread: the start fails here, and the caller still hears back.
        starting.store(false);
        setError(2, e.what());
        setState(4);
        if (done)
            post([done] { done(std::string()); });
    }
}

// Holds controlMutex for the whole sequence, tears down the previous stream, then runs startSteps.
// Whatever startSteps throws ends here as an error plus state 4, so callers look at the state
// rather than catch.
void StreamController::start(const std::string& name, const std::string& pinText, bool remote,
                             const std::string& endpoint)
{
    std::lock_guard control(controlMutex);
    sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] start() remoteMode=%d", remote ? 1 : 0);

    // stopping is up only while the previous stream is taken down and is lowered again before the
    // new one begins. The relay supervisor is stopped ahead of the pipeline.
    stopping.store(true);
    stopRelaySupervisor();
    stopPipeline(false);
    stopping.store(false);

    setError(0, "");
    setState(1);

    try {
        startSteps(name, pinText, remote, endpoint);
    } catch (const std::exception& e) {
        const std::string text = e.what();
        sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] ERROR: %s",
                             sonvale::relaymsg::forLog(text, sonvale::relaymsg::kLogErrorBytes).c_str());
        // The flag outranks the text, so the exception's wording is examined only when no PCM
        // refusal was recorded.
        if (pcmRefused.load()) {
            setError(2, translated(kPcmRefused));
        } else if (containsRelay(text)) {
            // Kind 1 replaces the raw text with a relay explanation; kind 2 below keeps the text.
            // "Relay returned no session" lands here, "No random source for the session token"
            // does not.
            captureRelayConnectFailed(false);
            setError(1, relayUnreachableDetail());
        } else {
            if (!remote)
                captureWifiConnectFailed("start_failed");
            setError(2, text);
        }
        // The error is set before the state on each failure path, so code reacting to state 4
        // finds the reason already in place.
        setState(4);
        cleanupFailedStart();
    } catch (...) {
        sonvale::log::write(Level::notice, Dest::systemLog, "[Sonvale] ERROR: unknown exception");
        if (!remote)
            captureWifiConnectFailed("start_failed");
        setError(2, kUnknownError);
        setState(4);
        cleanupFailedStart();
    }
}

// Steps 4 to 19 of a start; every failure is thrown to start's handler,
// except a LAN server without a port, which ends the start on its own.
void StreamController::startSteps(const std::string& name, const std::string&, bool remote,
                                  const std::string& endpoint)
{
    // A remote start with an empty endpoint takes the LAN branches below, though remote itself
    // still goes unchanged to resetRelayHealth and the stream_started event.
    const bool useRelay = remote && !endpoint.empty();
    bool viaService = false;
    rebindDirect = nullptr;
    rebindLoopback = nullptr;
    pluginBonjourPort = 0;
    prewarmStarted = false;
    // The PIN argument is not applied: every stream is open to its listeners.
    const std::string streamPin;
    resetRelayFacts();
    resetLanReports();

    if (useRelay) {
        // The flag left behind makes the next Wi-Fi start run configureServer before it listens
        // again.
        if (serverRunning) {
            server.stop();
            serverRunning = false;
            serverNeedsConfigure = true;
            sonvale::log::write(Level::notice, Dest::systemLog,
                                "[Sonvale] server stopped: Remote streams on the relay only");
        }
        lanPort.store(0);
        // Runs ahead of allowedFor so that the tunnel decision is made after the refresh. The
        // tunnel needs both an attached instance and an allowed endpoint host; otherwise the relay
        // is reached directly.
        if (tunnelAttached.load() && refreshSwitches)
            refreshSwitches();
        tunnelAllowed.store(tunnelAttached.load() &&
                            sonvale::tunnel::allowedFor(sonvale::sysproxy::hostOfUrl(endpoint)));
    } else {
        // Decided before the server starts because the answer picks its bind address: loopback
        // behind the service, lanBindAddress otherwise.
        viaService = decideServicePath();
        // startWifiServer has already set the error and state 4, so a plain return is enough;
        // throwing would let start() overwrite that error.
        if (!startWifiServer(viaService))
            return;
        tunnelAllowed.store(false);
    }
    // The relay route starts afresh for every stream; the tunnel is made
    // ready here so the first attempt does not wait for the service.
    const bool useTunnel = tunnelAllowed.load();
    const bool always = useTunnel && sonvale::tunnel::alwaysMode();
    {
        // The four route fields change under one lock, so a reader holding it cannot see a mix of
        // the old stream's route and the new one's.
        std::lock_guard lock(relayRoute.mu);
        relayRoute.always = always;
        relayRoute.armed = false;
        relayRoute.tunnelOk = false;
        relayRoute.failed = false;
    }
    if (useTunnel) {
        // The exchange lets only the first start acquire the shared tunnel; later starts find the
        // flag set and do not acquire again.
        if (!tunnelAcquired.exchange(true))
            sonvale::tunnel::shared().acquire();
        // The callback lets an abort cut the wait short. A false result does not fail the start;
        // it is only logged.
        if (sonvale::tunnel::shared().ensure([this] { return abortStart.load(); }))
            sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] netsvc: remote tunnel ready (mode %s)",
                                 sonvale::netsvcflag::remoteModeName(sonvale::netsvcflag::remoteMode()));
        else
            sonvale::log::write(Level::error, Dest::systemLog,
                                "[Sonvale] netsvc: remote tunnel not ready at Start, direct");
    }

    PipelineConfig config;
    int codecIndex = 0;
    {
        // The host pointer is fetched and used inside one lock scope, and what later steps need is
        // copied out. With no host the start fails with kNotAttached.
        std::lock_guard lock(hostLock());
        auto* host = mirror->hostLocked();
        if (host == nullptr)
            throw std::runtime_error(kNotAttached);
        config = buildPipelineConfig(*host, -1);
        disableRecording.store(host->streamHostRecordingDisabled());
        codecIndex = host->streamHostCodecIndex();
    }
    const int effective = sonvale::codecchoice::effectiveCodecIndex(codecIndex, sonvale::codecchoice::aacAvailable());
    std::string codec = setup::codecWord(effective);

    // Cleared before connectRelay runs, so a connection attempt starts without counters, retry
    // delay or refusal left from an earlier stream.
    remoteCodecIndexValue.store(-1);
    pcmRefused.store(false);
    reconnectAttempts.store(0);
    retryAfterMs.store(0);
    resetRelayHealth(remote);

    if (!useRelay) {
        // The LAN server takes the bitrate in kilobits and the relay's create message takes bits:
        // 128000 is passed here as 128 and below as 128000.
        server.setStreamConfig(name, streamPin, codec, config.channels, config.sampleRate, config.bitrate / 1000);
        server.setDisableRecording(disableRecording.load());
        if (viaService) {
            const std::uint16_t port = lanPort.load();
            const auto txt = setup::txtRecord(codec, config.channels, config.sampleRate, streamPin, server.sessionId());
            // A failed registration clears viaService, which leads on to advertiseWifi below. That
            // fallback needs a running LAN server, hence the fresh look at serverRunning, and the
            // server is given the stream settings again first.
            viaService = registerWithService(setup::instanceName(name, port), txt);
            if (!viaService) {
                if (!serverRunning) {
                    sonvale::log::write(Level::notice, Dest::systemLog, "[Sonvale] ERROR: server returned port 0");
                    captureWifiConnectFailed("server_port");
                    setError(2, kNoServerPort);
                    setState(4);
                    return;
                }
                server.setStreamConfig(name, streamPin, codec, config.channels, config.sampleRate,
                                       config.bitrate / 1000);
                server.setDisableRecording(disableRecording.load());
            }
        }
        if (!viaService)
            advertiseWifi(name, codec, config, streamPin);
    } else {
        setBonjour(false);
        const int mapped = setup::remoteCodecIndex(effective);
        // When the relay needs another codec than the host chose, the config, codec word and
        // published index must change together. The host lock was released since the first read,
        // so the host is fetched and checked again.
        if (mapped != effective) {
            std::lock_guard lock(hostLock());
            auto* host = mirror->hostLocked();
            if (host == nullptr)
                throw std::runtime_error(kNotAttached);
            config = buildPipelineConfig(*host, mapped);
            codec = setup::codecWord(mapped);
            remoteCodecIndexValue.store(mapped);
        }
        sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] relay: connecting to %s",
                             sonvale::log::escaped(endpoint, sonvale::relayendpoint::kMaxUrlBytes).c_str());
        const auto token = sessionTokenSource();
        // A local failure: its text must not name the relay, or the start
        // would report an unreachable relay it never tried.
        if (!token)
            throw std::runtime_error(kNoRandomSource);
        // Filled only after the codec mapping, so the relay is told the format the encoder will
        // really use.
        sonvale::relaysession::CreateSession fields;
        fields.name = name;
        fields.pin = streamPin;
        fields.codec = codec;
        fields.channels = config.channels;
        fields.sampleRate = config.sampleRate;
        fields.bitrateBps = config.bitrate;
        fields.client = clientDescriptor();
        fields.disableRecording = disableRecording.load();
        {
            // Stored before connectRelay, which reads the session token back under this same mutex
            // for each attempt.
            std::lock_guard lock(pipelineMutex);
            sessionToken = *token;
            createFields = fields;
            relayUrl = endpoint;
        }
        connectRelay(endpoint);
    }

    // The pipeline.
    std::shared_ptr<rtc::WebSocket> socket;
    {
        // A null socket stands for a stream without a relay; the log line and the supervisor start
        // below depend on that.
        std::lock_guard lock(pipelineMutex);
        socket = relaySocket;
    }
    auto broadcast = std::make_shared<BroadcastTransport>(lanLink, sonvale::wrapRelayWebSocket(socket), relaySkipped,
                                                          health);
    auto encoder = buildEncoder(config);
    // The history size must be in config before the pipeline is constructed from it. A plan of 0
    // bytes means no repair: both the relay fields and the LAN server then get a null history and
    // a 0-second window.
    const auto plan = setup::repairPlan(config, !disableRecording.load());
    config.historyBytes = plan.historyBytes;
    auto pipe = std::make_shared<TransmitterPipeline>(broadcast, std::move(encoder), config);
    {
        std::lock_guard lock(pipelineMutex);
        repairHistory = plan.historyBytes > 0 ? pipe->history() : nullptr;
        repairSeconds = plan.historyBytes > 0 ? plan.windowSeconds : 0;
    }
    server.setRepairSource(plan.historyBytes > 0 ? pipe->history() : nullptr,
                           plan.historyBytes > 0 ? plan.windowSeconds : 0);

    // The server keeps this callback, so it holds the mirror weakly: a strong pointer would keep
    // the mirror alive, and a count arriving after its end is dropped.
    std::weak_ptr<sonvale::StreamMirror> weak = mirror;
    {
        std::lock_guard lock(pipelineMutex);
        transport = broadcast;
    }
    server.onListenerCountChanged([weak](int count) {
        // The total joins both routes: 2 relay listeners and a LAN count of 3 give 5.
        if (auto m = weak.lock())
            m->setListeners(m->relayListeners.load() + count);
    });
    std::shared_ptr<TransmitterPipeline> first, second;
    {
        // The pipeline is published under the lock, but the local copies let start() be called
        // after it is released. second is null here, and the loop skips it.
        std::lock_guard lock(pipelineMutex);
        pin = streamPin;
        pipeline = pipe;
        secondPipeline.reset();
        first = pipeline;
        second = secondPipeline;
    }
    // A rate of 0 or less falls back to 48000, and channels are held to 1 to 12, so 0 becomes 1
    // and 16 becomes 12.
    const double rate = config.sampleRate > 0 ? config.sampleRate : 48000;
    setDrainFormat(std::clamp(config.channels, 1, 12), rate, rate);

    // From here on cleanupFailedStart returns without doing anything, since it acts only on
    // streams that never ran.
    running.store(true);
    for (const auto& p : {first, second})
        if (p && !p->isRunning())
            p->start();
    resetLossCounters();
    {
        // Called for its effect, with the result discarded, so samples dropped before this stream
        // are not charged to it. A missing host is tolerated at this point.
        std::lock_guard lock(hostLock());
        if (auto* host = mirror->hostLocked())
            host->takeRingDroppedSamples();
    }
    // Comes after the drain format is set and the pipeline started, since the drain relies on
    // both.
    startDrain();

    setState(3);
    sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] streaming on port %d",
                         static_cast<int>(lanPort.load()));
    sonvale::log::writef(Level::error, Dest::systemLog, "[Sonvale] stream started: codec %s, %d Hz, %d ch, relay %d",
                         codec.c_str(), config.sampleRate, config.channels, socket ? 1 : 0);

    // The socket may have closed between the handshake and this point, before a supervisor was
    // there to notice. Such a drop is signalled by hand once the supervisor runs.
    if (socket) {
        startRelaySupervisor();
        if (!socket->isOpen())
            signalRelayDropped();
    }

    streamCodec = codec;
    streamChannels = config.channels;
    streamSampleRate = config.sampleRate;
    streamKbps = config.bitrate / 1000;
    events->capture("stream_started", sonvale::analytics::funnel::streamStartedProps(
                                          remote, codec, streamChannels, streamSampleRate, streamKbps));
    mirror->beginStream(codec, remote, StreamMirror::steadyNowMs());
}

// Reuses a running LAN server or starts one on any free port. False when no
// port opened; the stream error is then set.
bool StreamController::startWifiServer(bool loopback)
{
    // A listening server cannot change its bind address, so moving between loopback and direct
    // means a stop and a new start, with configuration repeated.
    if (serverRunning && serverOnLoopback != loopback) {
        server.stop();
        serverRunning = false;
        serverNeedsConfigure = true;
        sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] server rebound: %s",
                             loopback ? "loopback (service)" : "all addresses (direct)");
    }
    if (serverRunning)
        return true;
    if (serverNeedsConfigure) {
        configureServer();
        serverNeedsConfigure = false;
    }
    // Port 0 asks for any free port, and the return value is the one obtained; a returned 0 means
    // failure. The port and flags are recorded only after success.
    const std::uint16_t port = startLanServer(0, loopback);
    if (port == 0) {
        sonvale::log::write(Level::notice, Dest::systemLog, "[Sonvale] ERROR: server returned port 0");
        captureWifiConnectFailed("server_port");
        setError(2, kNoServerPort);
        setState(4);
        return false;
    }
    lanPort.store(port);
    serverOnLoopback = loopback;
    serverRunning = true;
    sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] server started on port %d", static_cast<int>(port));
    return true;
}

// Reads lanPort itself instead of taking a port, so it announces the port current at the time of
// the call. A refused advertisement costs discovery only; the start goes on.
void StreamController::advertiseWifi(const std::string& name, const std::string& codec, const PipelineConfig& config,
                                     const std::string& streamPin)
{
    const std::uint16_t port = lanPort.load();
    const auto txt = setup::txtRecord(codec, config.channels, config.sampleRate, streamPin, server.sessionId());
    // Announced, and advertised raised, before the attempt. advertised stays true even when the
    // attempt is refused, so cleanupFailedStart still withdraws it.
    mirror->advertisingStarting();
    advertised.store(true);
    const bool accepted = advertiseAs(setup::instanceName(name, port), port, txt);
    if (!accepted)
        sonvale::log::write(Level::notice, Dest::systemLog,
                            "[Sonvale] WARNING: Bonjour startAdvertising failed - Wi-Fi discovery unavailable");
    // A failure the advertiser reports later raises the flag then.
    mirror->advertisingStarted(accepted);
}

// Returns only with an established session stored in relaySocket, currentSessionId and
// relaySessionOpen; otherwise it throws. The loop makes at most three attempts: the first and two
// after a route switch.
void StreamController::connectRelay(const std::string& endpoint)
{
    int routeSwitches = 0;
    for (;;) {
        // Each attempt needs its own handshake, because a promise hands out its future once and
        // can be fulfilled once.
        auto handshake = std::make_shared<RelayHandshake>();
        handshake->token = [&] {
            std::lock_guard lock(pipelineMutex);
            return sessionToken;
        }();
        handshake->createMessage = currentCreateMessage();
        auto future = handshake->sessionIdPromise.get_future();
        std::shared_ptr<rtc::WebSocket> socket;
        try {
            socket = makeRelaySocket(handshake, endpoint);
            socket->open(endpoint);
            const std::string sessionId = waitForSessionId(future);
            // A conflict reply counts as no session, just like an empty id, and ends in the same
            // error.
            if (sessionId.empty() || sessionId == kConflictMarker)
                throw std::runtime_error(kNoSession);
            noteRelayRoute(handshake->viaTunnel.load());
            {
                // Socket, id and flag are set together because cleanupFailedStart uses the flag to
                // decide whether there is a session to take down.
                std::lock_guard lock(pipelineMutex);
                relaySocket = socket;
                currentSessionId = sessionId;
                relaySessionOpen = true;
            }
            relaySessionStartMs.store(StreamMirror::steadyNowMs());
            sonvale::log::writef(Level::notice, Dest::systemLog, "[Sonvale] relay: session %s established",
                                 sonvale::relaymsg::forLog(sessionId).c_str());
            return;
        } catch (...) {
            retireRelaySocket(socket, "");
            // Only a connection that never opened is tried on the other route; once opened, the
            // route itself worked. switchRelayRoute comes last, so it is not called when an
            // earlier condition already rules out a retry.
            if (!handshake->opened.load() && routeSwitches < 2 && !abortStart.load() &&
                switchRelayRoute(handshake->viaTunnel.load(), [this] { return abortStart.load(); })) {
                ++routeSwitches;
                sonvale::log::write(Level::error, Dest::systemLog,
                                    "[Sonvale] netsvc: relay connect failed, retrying on the other route");
                continue;
            }
            // Rethrows the original exception, whose text start() needs to tell a relay failure
            // from a local one.
            throw;
        }
    }
}

// The session id, or the handshake's own error; polls abortStart every 20 ms
// for at most 15 s.
std::string StreamController::waitForSessionId(std::future<std::string>& future)
{
    const std::int64_t deadline = StreamMirror::steadyNowMs() + timing.sessionWaitMs;
    bool ready = false;
    while (StreamMirror::steadyNowMs() < deadline) {
        // An abort uses the timeout's text, so start() treats it as a relay failure too.
        if (abortStart.load())
            throw std::runtime_error(kRelayTimeout);
        if (future.wait_for(std::chrono::milliseconds(kRelayPollMs)) == std::future_status::ready) {
            ready = true;
            break;
        }
    }
    // One last look without waiting: it accepts an id that arrived just as the deadline passed,
    // and covers a wait limit of 0, where the loop body does not run.
    if (!ready && future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        throw std::runtime_error(kRelayTimeout);
    // Rethrows an exception stored in the promise, which is how a handshake error reaches
    // connectRelay.
    return future.get();
}

void StreamController::cleanupFailedStart()
{
    if (running.load())
        return;
    releaseServiceRegistration();
    std::shared_ptr<rtc::WebSocket> socket;
    std::string sessionId;
    {
        std::lock_guard lock(pipelineMutex);
        if (relaySessionOpen) {
            // Moved out under the lock but retired after it is released, so pipelineMutex is not
            // held while the socket is closed.
            socket = std::move(relaySocket);
            sessionId = std::move(currentSessionId);
            // A moved-from string has an unspecified value, so it is emptied explicitly.
            currentSessionId.clear();
            relaySessionOpen = false;
            pipeline.reset();
            secondPipeline.reset();
            transport.reset();
        }
    }
    // Passes the real session id, unlike connectRelay, which retires a socket with no session
    // accepted yet.
    retireRelaySocket(socket, sessionId);
    // A stream that never ran must not stay discoverable.
    if (advertised.load())
        withdrawAdvertisement();
}

void StreamController::captureWifiConnectFailed(const std::string& reason)
{
    events->capture("wifi_connect_failed", sonvale::analytics::funnel::wifiConnectFailedProps(reason, wifiPath()));
}

std::uint16_t StreamController::startLanServer(std::uint16_t port, bool forService)
{
    // Only the companion service's listener is gated: it alone sends the
    // challenge. A direct listener binds every address in the product; a
    // test's loopback bind address must not turn phones away.
    server.requireLoopbackProof(forService && servicePath != nullptr);
    return server.start(port, forService ? std::string("127.0.0.1") : lanBindAddress);
}
