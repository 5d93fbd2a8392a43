// The facade of the LAN server: a handle on the shared core, plus the
// helpers that make session and client ids and the PIN hash.
#include "core/lan/EmbeddedServer.h"

#include "core/lan/SharedCore.h"

#include <cstdio>
#include <random>
#include <sys/random.h>

#include <openssl/evp.h>

namespace sonvale {

namespace {

// Set while this thread runs listener-count callbacks; a facade destroyed
// from inside one must not wait for itself.
thread_local int tCallbackDepth = 0;

} // namespace

std::string generateUUID()
{
    std::uint8_t b[16];
    std::size_t filled = 0;
    while (filled < sizeof b) {
        const ssize_t got = getrandom(b + filled, sizeof b - filled, 0);
        if (got <= 0) {
            std::random_device device;
            for (; filled < sizeof b; ++filled)
                b[filled] = static_cast<std::uint8_t>(device());
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

std::string sha256hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

EmbeddedServer::EmbeddedServer() : handle(std::make_unique<Handle>())
{
    handle->core = std::make_shared<SharedCore>();
}

EmbeddedServer::~EmbeddedServer()
{
    release();
}

EmbeddedServer::EmbeddedServer(EmbeddedServer&& other) noexcept = default;

EmbeddedServer& EmbeddedServer::operator=(EmbeddedServer&& other) noexcept
{
    if (this != &other) {
        release();
        handle = std::move(other.handle);
    }
    return *this;
}

void EmbeddedServer::release() noexcept
{
    if (!handle || !handle->core)
        return;
    auto core = std::move(handle->core);
    // Hooks and the callback taken out die after every lock is released: one
    // may hold the last reference to an owner that comes back in.
    SharedCore::TalkbackHooks removedHooks;
    ListenerCountCallback removedCallback;
    {
        std::lock_guard lifecycle(core->lifecycleLock);
        if (core->running.load())
            removedHooks = core->stopServer();
    }
    {
        std::lock_guard lock(core->coreLock);
        if (auto node = core->listenerCallbacks.extract(key()))
            removedCallback = std::move(node.mapped());
    }
    // A callback copied before the entry went may still be running on a
    // library thread; the owner that registered it is about to go away.
    if (tCallbackDepth == 0) {
        std::unique_lock lock(core->hookLock);
        core->hookIdle.wait_for(lock, SharedCore::kHookWait, [&] { return core->callbackCallsInFlight.load() == 0; });
    }
    handle.reset();
}

std::uint16_t EmbeddedServer::start(std::uint16_t port, const std::string& bindAddress)
{
    if (!handle || !handle->core)
        return 0;
    auto& core = *handle->core;
    std::lock_guard lifecycle(core.lifecycleLock);
    if (core.running.load())
        return core.port.load();
    return core.startServer(port, bindAddress);
}

void EmbeddedServer::stop()
{
    if (!handle || !handle->core)
        return;
    // The removed hooks die after the lock; if one held the last reference to
    // this facade's owner, the facade is gone by then, so keep the core.
    auto core = handle->core;
    SharedCore::TalkbackHooks removed;
    bool stopped = false;
    {
        std::lock_guard lifecycle(core->lifecycleLock);
        if (core->running.load()) {
            removed = core->stopServer();
            stopped = true;
        }
    }
    // The owner hears that its listeners are gone (stopServer stays silent,
    // as it also runs for a facade on its way out); outside the lifecycle
    // lock, so a callback may start the server again.
    if (stopped)
        core->publishListenerCount(false);
}

void EmbeddedServer::requireLoopbackProof(bool required)
{
    if (!handle || !handle->core)
        return;
    std::lock_guard lifecycle(handle->core->lifecycleLock);
    handle->core->requireLoopbackProof = required;
}

std::uint16_t EmbeddedServer::port() const
{
    return handle && handle->core ? handle->core->port.load() : 0;
}

bool EmbeddedServer::isRunning() const
{
    return handle && handle->core && handle->core->running.load();
}

void EmbeddedServer::setLoopbackProofSecret(const std::uint8_t* secret32)
{
    if (handle && handle->core)
        handle->core->gate.setSecret(secret32);
}

LoopbackGateStats EmbeddedServer::loopbackProofStats() const
{
    return handle && handle->core ? handle->core->gate.stats() : LoopbackGateStats{};
}

void EmbeddedServer::setStreamConfig(const std::string& streamName, const std::string& pin, const std::string& codec,
                                     int channels, int sampleRate, int bitrateKbps)
{
    if (!handle || !handle->core)
        return;
    auto& core = *handle->core;
    const std::string hash = sha256hex(pin);
    std::lock_guard lock(core.coreLock);
    core.streamName = streamName;
    core.pin = pin;
    core.pinHash = hash;
    core.codec = codec;
    core.channels = channels;
    core.sampleRate = sampleRate;
    core.bitrateKbps = bitrateKbps;
    core.configured = true;
}

void EmbeddedServer::setRepairSource(std::shared_ptr<const SendHistory> history, int seconds)
{
    if (handle && handle->core)
        handle->core->setRepairSource(std::move(history), seconds);
}

void EmbeddedServer::reportSenderDrops(std::uint64_t hostDropped, std::uint64_t encoderDropped, std::uint32_t atSeq)
{
    if (!handle || !handle->core)
        return;
    auto& core = *handle->core;
    core.hostDroppedFrames.store(hostDropped, std::memory_order_relaxed);
    core.encoderDroppedFrames.store(encoderDropped, std::memory_order_relaxed);
    core.dropsAtSeq.store(atSeq, std::memory_order_relaxed);
}

EmbeddedServer::RepairStats EmbeddedServer::repairStats() const
{
    return handle && handle->core ? handle->core->repairStats() : RepairStats{};
}

void EmbeddedServer::setDisableRecording(bool disabled)
{
    if (!handle || !handle->core)
        return;
    std::lock_guard lock(handle->core->coreLock);
    handle->core->disableRecording = disabled;
}

std::string EmbeddedServer::sessionId() const
{
    return handle && handle->core ? handle->core->sessionId : std::string();
}

std::string EmbeddedServer::pin() const
{
    if (!handle || !handle->core)
        return {};
    std::lock_guard lock(handle->core->coreLock);
    return handle->core->pin;
}

void EmbeddedServer::broadcastAudio(const std::uint8_t* data, std::size_t length)
{
    if (handle && handle->core)
        handle->core->broadcastAudio(data, length);
}

bool EmbeddedServer::sendTimecodeState(const std::string& text)
{
    return handle && handle->core && handle->core->sendTimecodeState(text);
}

void EmbeddedServer::setTalkbackAllowed(bool allowed)
{
    // The ended hook it may call can let go of this facade.
    if (auto core = handle ? handle->core : nullptr)
        core->setTalkbackAllowed(allowed);
}

void EmbeddedServer::setTalkbackHost(TalkbackRequestHook request, TalkbackEndedHook ended, TalkbackPushHook push)
{
    if (!handle || !handle->core)
        return;
    auto core = handle->core;
    // The replaced hooks end up here and die once coreLock is released.
    std::lock_guard lock(core->coreLock);
    std::swap(core->talkbackRequestHook, request);
    std::swap(core->talkbackEndedHook, ended);
    std::swap(core->talkbackPushHook, push);
}

int EmbeddedServer::listenerCount() const
{
    if (!handle || !handle->core)
        return 0;
    std::lock_guard lock(handle->core->coreLock);
    return static_cast<int>(handle->core->joinedIds.size());
}

void EmbeddedServer::onListenerCountChanged(ListenerCountCallback callback)
{
    if (!handle || !handle->core)
        return;
    auto& core = *handle->core;
    // The callback runs with this thread marked, so a facade destroyed from
    // inside it does not wait for its own call to end.
    ListenerCountCallback wrapped;
    if (callback) {
        wrapped = [inner = std::move(callback)](int count) {
            ++tCallbackDepth;
            try {
                inner(count);
            } catch (...) {
            }
            --tCallbackDepth;
        };
    }
    // The replaced callback ends up in `wrapped` and dies once coreLock is released.
    std::lock_guard lock(core.coreLock);
    if (wrapped)
        std::swap(core.listenerCallbacks[key()], wrapped);
    else if (auto node = core.listenerCallbacks.extract(key()))
        wrapped = std::move(node.mapped());
}

void EmbeddedServer::disconnectAllListeners()
{
    // The callbacks it calls can let go of this facade.
    if (auto core = handle ? handle->core : nullptr)
        core->disconnectAllListeners();
}

EmbeddedServer& EmbeddedServer::instance()
{
    static EmbeddedServer server;
    return server;
}

void EmbeddedServer::setRepairClockForTest(RepairClock clock)
{
    if (!handle || !handle->core)
        return;
    std::lock_guard lock(handle->core->repairLock);
    handle->core->repairClock = std::move(clock);
}

void EmbeddedServer::setJoinDeadlineForTesting(std::chrono::milliseconds deadline)
{
    if (handle && handle->core)
        handle->core->joinDeadlineMs.store(deadline.count());
}

EmbeddedServer::SendDropStats EmbeddedServer::sendDropStats()
{
    return handle && handle->core ? handle->core->sendDropStats() : SendDropStats{};
}

} // namespace sonvale
