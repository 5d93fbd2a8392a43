// Audio fan-out to the joined listeners through the published snapshot, the
// drop log, and the helpers every handler uses to send text.
#include "core/lan/SharedCore.h"

namespace sonvale {

namespace {

std::int64_t monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// logDropsLocked compares with <=, so an unforced repeat report needs a full 10000000000 ns since
// the last one.
constexpr std::int64_t kDropLogIntervalNs = 9999999999;

} // namespace

// The free atomic shared-pointer functions, not std::atomic<std::shared_ptr>:
// libstdc++'s version of the latter hides its synchronisation from
// ThreadSanitizer, the former lock a pool mutex it understands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::shared_ptr<const EmbeddedServer::SharedCore::Snapshot> EmbeddedServer::SharedCore::loadSnapshot() const
{
    return std::atomic_load(&snapshot);
}

std::shared_ptr<const EmbeddedServer::SharedCore::Snapshot>
EmbeddedServer::SharedCore::exchangeSnapshot(std::shared_ptr<const Snapshot> next)
{
    return std::atomic_exchange(&snapshot, std::move(next));
}
#pragma GCC diagnostic pop

// Works without coreLock: the local shared pointer keeps this listener list alive even if another
// thread publishes a new one during the fan-out. Before the first publication it returns ahead of
// observeFrame, so such frames never reach backpressure, while an empty but non-null list still
// feeds it.
void EmbeddedServer::SharedCore::broadcastAudio(const std::uint8_t* data, std::size_t n)
{
    std::shared_ptr<const Snapshot> current = loadSnapshot();
    if (!current)
        return;
    backpressure.observeFrame(data, n, monotonicNs());
    server::fanOut(*current, data, n, backpressure.cap(), dropTotals);
}

// Builds a new list instead of editing the published one, which broadcastAudio may be reading. The
// previous list is returned so the caller can let it go after unlocking coreLock: it may hold the
// last reference to a socket.
std::shared_ptr<const EmbeddedServer::SharedCore::Snapshot> EmbeddedServer::SharedCore::publishListenerSnapshotLocked()
{
    auto next = std::make_shared<Snapshot>();
    next->reserve(joinedIds.size());
    for (const auto& id : joinedIds) {
        if (auto it = clients.find(id); it != clients.end())
            next->push_back({it->second.ws, it->second.drops});
    }
    return exchangeSnapshot(std::move(next));
}

// Puts an empty list in place and does not look at joinedIds. Later broadcasts reach nobody until
// publishListenerSnapshotLocked runs again, and the old list is released right here.
void EmbeddedServer::SharedCore::publishListenerSnapshot()
{
    exchangeSnapshot(std::make_shared<Snapshot>());
}

void EmbeddedServer::SharedCore::resetFanout()
{
    dropTotals.frames.store(0);
    dropTotals.bytes.store(0);
    backlogCloses.store(0);
    floodCloses.store(0);
    backpressure.reset();
    std::lock_guard lock(coreLock);
    // Has to go back to 0 together with dropTotals.frames: had it stayed at 500, serviceDropLog
    // would skip its sweep when the new total also reached 500.
    sweptDropFrames = 0;
}

void EmbeddedServer::SharedCore::logDropsLocked(const std::string& clientId, SendDrops& drops, bool force)
{
    const std::uint64_t frames = drops.droppedFrames.load(std::memory_order_relaxed);
    if (frames == drops.reportedFrames)
        return;
    const std::int64_t now = monotonicNs();
    // The first report of a client goes out at once because reportedFrames is still 0; later ones
    // wait for the interval unless forced. A skipped report leaves reportedFrames alone, so its
    // frames are included in the next line's increase.
    if (!force && drops.reportedFrames != 0 && now - drops.reportedAt <= kDropLogIntervalNs)
        return;
    serverLog("client %s: %llu audio frames dropped to backpressure (+%llu since last report, %llu bytes total, "
              "%llu runs, cap %zu bytes = %.0f ms)",
              clientId.c_str(), static_cast<unsigned long long>(frames),
              static_cast<unsigned long long>(frames - drops.reportedFrames),
              static_cast<unsigned long long>(drops.droppedBytes.load(std::memory_order_relaxed)),
              static_cast<unsigned long long>(drops.runs.load(std::memory_order_relaxed)),
              static_cast<std::size_t>(backpressure.cap()), backpressure.capMs());
    drops.reportedFrames = frames;
    drops.reportedAt = now;
}

void EmbeddedServer::SharedCore::serviceDropLog()
{
    // Read before the sweep, so frames dropped while it runs make the next total differ and bring
    // on another sweep.
    const std::uint64_t total = dropTotals.frames.load(std::memory_order_relaxed);
    std::lock_guard lock(coreLock);
    if (total == sweptDropFrames)
        return;
    bool unreported = false;
    for (const auto& id : joinedIds) {
        auto it = clients.find(id);
        if (it == clients.end())
            continue;
        logDropsLocked(id, *it->second.drops, false);
        if (it->second.drops->droppedFrames.load(std::memory_order_relaxed) != it->second.drops->reportedFrames)
            unreported = true;
    }
    // Left behind while a client's report is held back by the interval; otherwise, if no more
    // frames were dropped, the early return above would keep that report from ever being logged.
    if (!unreported)
        sweptDropFrames = total;
}

EmbeddedServer::SharedCore::Peer EmbeddedServer::SharedCore::peerLocked(const std::string& clientId) const
{
    auto it = clients.find(clientId);
    if (it == clients.end())
        return {};
    return {clientId, it->second.ws, it->second.limits};
}

std::vector<EmbeddedServer::SharedCore::Peer> EmbeddedServer::SharedCore::openPeersLocked() const
{
    std::vector<Peer> peers;
    peers.reserve(clients.size());
    for (const auto& [id, info] : clients)
        if (info.ws && info.ws->isOpen())
            peers.push_back({id, info.ws, info.limits});
    return peers;
}

bool EmbeddedServer::SharedCore::sendText(const Peer& peer, const std::string& text)
{
    if (!peer.ws || !peer.ws->isOpen())
        return false;
    // Reaching the limit exactly is still allowed. With a cap of 1000000 the limit is 2048576, so
    // with 2048000 bytes queued a text of 576 bytes goes out and one of 577 closes the connection.
    if (peer.ws->bufferedAmount() + text.size() > server::outgoingLimit(backpressure.cap())) {
        closeForBacklog(peer);
        return false;
    }
    return trySend(peer.ws, text);
}

void EmbeddedServer::SharedCore::closeForBacklog(const Peer& peer)
{
    // The exchange lets only the first caller count and log, however many senders find the queue
    // full at once. The close below is repeated regardless.
    if (peer.limits && !peer.limits->closing.exchange(true)) {
        backlogCloses.fetch_add(1);
        serverLog("client %s: send queue over %llu bytes, closing", peer.id.c_str(),
                  static_cast<unsigned long long>(server::outgoingLimit(backpressure.cap())));
    }
    closeQuietly(peer.ws);
}

void EmbeddedServer::SharedCore::sendRaw(const std::string& clientId, const std::string& text)
{
    Peer peer;
    {
        std::lock_guard lock(coreLock);
        peer = peerLocked(clientId);
    }
    // An unknown id gives a Peer with a null socket, which sendText turns down, so a client that
    // has just left needs no check here.
    sendText(peer, text);
}

void EmbeddedServer::SharedCore::sendError(const std::string& clientId, const lanmsg::Error& error)
{
    sendRaw(clientId, lanmsg::error(error));
}

void EmbeddedServer::SharedCore::broadcastRaw(const std::string& text)
{
    std::vector<Peer> peers;
    {
        std::lock_guard lock(coreLock);
        peers = openPeersLocked();
    }
    for (const auto& peer : peers)
        sendText(peer, text);
}

std::string EmbeddedServer::SharedCore::buildListenerCountRaw(int count) const
{
    return lanmsg::listenerCount(sessionId, count);
}

// Callers only record their event; whoever finds countDelivering false becomes the deliverer and
// loops until no event is left. If events 6 and 7 arrive while 5 is being delivered, one further
// round covers both with the count at that time. A callback that causes another count change
// returns at once from the nested call, and the outer loop delivers it.
void EmbeddedServer::SharedCore::publishListenerCount(bool broadcast)
{
    // A callback may let go of the facade, and with it of this core.
    auto self = shared_from_this();
    {
        std::lock_guard lock(coreLock);
        ++countSeq;
        countBroadcastDue = countBroadcastDue || broadcast;
        if (countDelivering)
            return; // the thread delivering now picks this up on its next round
        countDelivering = true;
    }
    for (;;) {
        int count = 0;
        std::string text;
        std::vector<Peer> peers;
        {
            std::lock_guard lock(coreLock);
            // Checked and cleared under the same lock that guards countSeq, so an event is either
            // seen here or finds countDelivering false and delivers itself.
            if (countDeliveredSeq == countSeq) {
                countDelivering = false;
                return;
            }
            countDeliveredSeq = countSeq;
            count = static_cast<int>(joinedIds.size());
            // Broadcast requests merge into this one flag; a round without it leaves peers empty
            // and only runs the callbacks.
            if (std::exchange(countBroadcastDue, false)) {
                text = buildListenerCountRaw(count);
                peers = openPeersLocked();
            }
        }
        for (const auto& peer : peers)
            sendText(peer, text);
        fireCallbacks(count);
    }
}

void EmbeddedServer::SharedCore::fireCallbacks(int count)
{
    std::vector<ListenerCountCallback> copies;
    {
        std::lock_guard lock(coreLock);
        for (const auto& [key, callback] : listenerCallbacks)
            if (callback)
                copies.push_back(callback);
        // Raised under coreLock, so a facade that removed its entry and then
        // sees the count at 0 knows no copy of its callback is still due.
        if (!copies.empty())
            callbackCallsInFlight.fetch_add(1);
    }
    if (copies.empty())
        return;
    for (const auto& callback : copies) {
        // An exception must not escape: it would skip the remaining callbacks and the decrement
        // below, leaving callbackCallsInFlight raised for good.
        try {
            callback(count);
        } catch (...) {
        }
    }
    // The counter covers a whole batch of copies, not single calls. Taking hookLock before
    // notifying keeps a waiter that has just checked the count under that lock from missing the
    // wake-up.
    if (callbackCallsInFlight.fetch_sub(1) == 1) {
        std::lock_guard lock(hookLock);
        hookIdle.notify_all();
    }
}

EmbeddedServer::SendDropStats EmbeddedServer::SharedCore::sendDropStats()
{
    EmbeddedServer::SendDropStats stats;
    stats.frames = dropTotals.frames.load();
    stats.bytes = dropTotals.bytes.load();
    stats.backlogCloses = backlogCloses.load();
    stats.floodCloses = floodCloses.load();
    std::lock_guard lock(coreLock);
    for (const auto& id : joinedIds) {
        auto it = clients.find(id);
        if (it == clients.end())
            continue;
        auto& drops = *it->second.drops;
        stats.clients.push_back({id, drops.droppedFrames.load(), drops.droppedBytes.load(), drops.runs.load()});
        // Reading the statistics can therefore also write a log line and move a client's
        // reportedFrames forward, under the same interval as the regular sweep.
        logDropsLocked(id, drops, false);
    }
    return stats;
}

} // namespace sonvale
