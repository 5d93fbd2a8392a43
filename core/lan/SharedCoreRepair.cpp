// Frame repair: resend requests checked on the client's thread, resends
// paced by the repair thread, and the stream health reports.
#include "core/lan/SharedCore.h"

#include "core/media/AudioFrame.h"

#include <nlohmann/json.hpp>

namespace sonvale {

namespace {

// Room for one frame at a time, allocated once per repair thread rather than per resend.
constexpr std::size_t kCopyBufferBytes = 1048576;
// Two seconds in nanoseconds: the least time between two health reports for the same repair
// source.
constexpr std::int64_t kHealthIntervalNs = 2000000000;
// The repair thread wakes this often while resends wait, else at the idle pace
// (it also runs the join deadline and the drop log).
constexpr auto kRepairBusyWait = std::chrono::milliseconds(10);
constexpr auto kRepairIdleWait = std::chrono::milliseconds(200);

} // namespace

// Copies the clock under repairLock and calls it after release. Since it takes that lock itself,
// callers must not hold it, which is why they fetch the time before locking. With no clock set it
// uses Clock.
std::int64_t EmbeddedServer::SharedCore::repairNowNs()
{
    RepairClock clock;
    {
        std::lock_guard lock(repairLock);
        clock = repairClock;
    }
    const auto now = clock ? clock() : Clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

// Needs coreLock. A history with no capacity counts as none, and disabled recording withdraws the
// offer even while a history is present.
bool EmbeddedServer::SharedCore::repairOfferedLocked() const
{
    return repairHistory && repairHistory->capacity() != 0 && !disableRecording;
}

// Needs coreLock, since the stream format it reads can change. serviceRepair asks again on each
// turn, so a new format takes effect at the next refill.
double EmbeddedServer::SharedCore::repairBytesPerSecondLocked() const
{
    return server::repairBytesPerSecond(codec, sampleRate, channels, bitrateKbps);
}

// Swaps the history, raises the generation and empties the queues in one locked step. Work that
// copied the old history earlier notices the changed generation when it locks again. The old
// history is released after both locks.
void EmbeddedServer::SharedCore::setRepairSource(std::shared_ptr<const SendHistory> history, int seconds)
{
    std::shared_ptr<const SendHistory> old;
    {
        std::lock_guard lock(coreLock);
        old = std::move(repairHistory);
        repairHistory = std::move(history);
        repairSeconds = seconds;
        // The drop counts are reported together with the history's epoch, so they start again from
        // zero with a new source.
        hostDroppedFrames.store(0, std::memory_order_relaxed);
        encoderDroppedFrames.store(0, std::memory_order_relaxed);
        repairSourceGeneration.fetch_add(1);
        // Ranges queued against the old history must never be served from
        // the new one (the same sequence numbers name other frames).
        std::lock_guard repair(repairLock);
        for (auto& [id, queue] : repairQueues)
            queue.clear();
    }
}

// The counters are read one by one without a lock, so the figures may stem from slightly different
// moments while repair is running.
EmbeddedServer::RepairStats EmbeddedServer::SharedCore::repairStats() const
{
    return {repairCounters.requests.load(), repairCounters.framesResent.load(), repairCounters.bytesResent.load(),
            repairCounters.framesUnavailable.load(), repairCounters.requestsRejected.load()};
}

// Copies what it needs under coreLock, checks the request without it, then locks again to queue
// the frames. The generation taken at the start shows whether the history was replaced in between.
void EmbeddedServer::SharedCore::onResendRequest(const std::string& clientId, const nlohmann::json& message)
{
    bool joined = false;
    bool recordingDisabled = false;
    std::shared_ptr<const SendHistory> history;
    std::uint32_t generation = 0;
    {
        std::lock_guard lock(coreLock);
        if (auto it = clients.find(clientId); it != clients.end())
            joined = it->second.joined;
        history = repairHistory;
        recordingDisabled = disableRecording;
        generation = repairSourceGeneration.load();
    }
    if (!joined) {
        sendError(clientId, lanmsg::kNotJoined);
        return;
    }
    if (!history || history->capacity() == 0) {
        sendError(clientId, lanmsg::kRepairUnavailable);
        return;
    }
    const auto request = lanmsg::parseResendRequest(message);
    if (!request) {
        repairCounters.requestsRejected.fetch_add(1);
        sendError(clientId, lanmsg::kBadResend);
        return;
    }

    const std::int64_t now = repairNowNs();
    repairCounters.requests.fetch_add(1);
    const std::uint32_t epoch = history->epoch();
    // Sequence numbers mean something within one epoch alone. A request for epoch 3 while the
    // history is at 4 is answered as a whole as unavailable, together with the current epoch.
    // Disabled recording takes precedence as the reason.
    if (recordingDisabled || request->epoch != epoch) {
        repairCounters.framesUnavailable.fetch_add(request->total);
        sendRaw(clientId, lanmsg::resendResult(epoch, request->ranges, recordingDisabled ? "recording_disabled" : "epoch"));
        return;
    }

    // Splits the request by what the history still has: if 12 is gone from a request for 10 to 14,
    // availableFrames becomes 4 and frame 12 goes to unavailable.
    std::vector<lanmsg::Range> available, unavailable;
    for (const auto& [first, last] : request->ranges) {
        // 64-bit loop: a range ending at 4294967295 must terminate.
        for (std::uint64_t s = first; s <= last; ++s) {
            const auto seq = static_cast<std::uint32_t>(s);
            lanmsg::appendRun(history->probe(seq) ? available : unavailable, seq);
        }
    }
    const std::uint64_t availableFrames = lanmsg::countFrames(available);

    bool accepted = false;
    {
        std::lock_guard lock(coreLock);
        // A client that left meanwhile, or a request checked against a
        // history that has since been replaced, queues nothing.
        if (clients.count(clientId) != 0 && repairSourceGeneration.load() == generation) {
            // Second lock inside coreLock, in the usual order. Holding both keeps the client and
            // the history from changing between the check and the queueing.
            std::lock_guard repair(repairLock);
            auto& queue = repairQueues[clientId];
            // A queue just created by operator[], or one left from an earlier source, is emptied
            // and stamped before it takes new ranges.
            if (queue.sourceGeneration != generation) {
                queue.clear();
                queue.sourceGeneration = generation;
            }
            accepted = queue.tryAccept(now, available, availableFrames);
            // Set under repairLock, so the repair thread either sees it when testing its wait
            // condition or is already asleep and gets the notify. The or keeps another client's
            // pending post.
            repairPosted = repairPosted || accepted;
        }
    }
    // A refusal by the queue is counted, and the client gets no reply, not even for the
    // unavailable frames.
    if (!accepted) {
        repairCounters.requestsRejected.fetch_add(1);
        return;
    }
    if (!unavailable.empty()) {
        repairCounters.framesUnavailable.fetch_add(lanmsg::countFrames(unavailable));
        sendRaw(clientId, lanmsg::resendResult(epoch, unavailable));
    }
    // Notified after the locks are released, so the woken thread does not run straight into them.
    repairWake.notify_one();
}

// The previous thread must have been joined, since assigning over a joinable std::thread ends the
// program. The health fields are set without a lock because the thread that uses them does not
// exist yet.
void EmbeddedServer::SharedCore::startRepairThread()
{
    {
        std::lock_guard lock(repairLock);
        repairStop = false;
        repairPosted = false;
        repairQueues.clear();
    }
    healthGeneration = repairSourceGeneration.load();
    healthHostSent = healthEncoderSent = 0;
    // Zero stands for "nothing reported yet" and lets serviceHealth skip its interval check.
    healthSentAt = 0;
    repairThread = std::thread([this] { repairLoop(); });
}

// Call without coreLock or repairLock, as the thread needs both to finish its pass. The joinable
// test lets a stop without a running thread pass.
void EmbeddedServer::SharedCore::stopRepairThread()
{
    {
        std::lock_guard lock(repairLock);
        // Set under the lock, so it cannot slip in between the thread's test of its wait condition
        // and its sleep.
        repairStop = true;
        repairQueues.clear();
    }
    repairWake.notify_all();
    if (repairThread.joinable())
        repairThread.join();
}

// Sleeps until work is posted or a timeout passes, gives the waiting clients their turns, then
// does the periodic chores. The timeouts make the chores run even when nobody asks for repair.
void EmbeddedServer::SharedCore::repairLoop()
{
    std::vector<std::uint8_t> copyBuffer(kCopyBufferBytes, 0);
    bool more = false; // a client was cut short by the per-pass share
    for (;;) {
        {
            std::unique_lock lock(repairLock);
            if (repairStop)
                return;
            bool busy = false;
            for (const auto& [id, queue] : repairQueues)
                busy = busy || !queue.ranges.empty();
            // No sleep when a client still had budget at the end of its share. Otherwise waiting
            // ranges get the short wait, which gives the byte budgets time to refill.
            if (!more)
                repairWake.wait_for(lock, busy ? kRepairBusyWait : kRepairIdleWait,
                                    [this] { return repairStop || repairPosted; });
            if (repairStop)
                return;
            // Cleared before the pass begins, so a request accepted during the pass sets it again
            // and the next wait returns at once.
            repairPosted = false;
        }
        // Every waiting request's first frame goes out before any run
        // continues, also for a request accepted in the middle of the pass.
        more = false;
        server::RepairPass pass;
        for (;;) {
            std::optional<server::RepairTurn> turn;
            {
                // Held just long enough to pick a client. serviceRepair takes coreLock, and taking
                // it under repairLock would reverse the lock order.
                std::lock_guard lock(repairLock);
                if (repairStop)
                    return;
                turn = pass.next(repairQueues);
            }
            if (!turn)
                break;
            const bool cut = serviceRepair(turn->clientId, copyBuffer, turn->maxFrames);
            // Being cut short on a first turn is expected, as that turn is kept small on purpose.
            // Only a cut in a later turn means frames are left over for another pass right away.
            more = more || (cut && !turn->first);
        }
        serviceHealth();
        serviceUnjoined();
        serviceDropLog();
    }
}

// Resends up to maxFrames queued frames to one client within its byte budget. True means the share
// ran out while budget remained; a closed socket, a full send buffer, an empty queue or a spent
// budget give false.
bool EmbeddedServer::SharedCore::serviceRepair(const std::string& clientId, std::vector<std::uint8_t>& copyBuffer,
                                               int maxFrames)
{
    std::shared_ptr<rtc::WebSocket> ws;
    std::shared_ptr<const SendHistory> history;
    double rate = 0;
    std::uint32_t generation = 0;
    {
        std::lock_guard lock(coreLock);
        auto it = clients.find(clientId);
        if (it == clients.end())
            return false;
        ws = it->second.ws;
        history = repairHistory;
        rate = repairBytesPerSecondLocked();
        generation = repairSourceGeneration.load();
    }
    if (!ws || !ws->isOpen() || !history)
        return false;

    const std::int64_t now = repairNowNs();
    double tokens = 0;
    {
        std::lock_guard lock(repairLock);
        auto it = repairQueues.find(clientId);
        if (it == repairQueues.end())
            return false;
        // Queued for a history that has since been replaced: the numbers would name other frames,
        // so they are discarded unsent.
        if (it->second.sourceGeneration != generation) {
            it->second.clear();
            return false;
        }
        // The balance is worked on as a local copy while the lock is free and written back after
        // the loop.
        it->second.refill(now, rate);
        tokens = it->second.tokens;
    }

    std::vector<lanmsg::Range> gone;
    bool cut = false;
    // A frame goes out while any budget is left, even if it costs more: with 500 tokens a
    // 1200-byte frame is sent and leaves -700, and nothing follows until refills lift the balance
    // above zero. Frames missing from the history count toward maxFrames too, though they cost no
    // tokens.
    for (int taken = 0; tokens > 0; ++taken) {
        if (taken == maxFrames) {
            cut = true;
            break;
        }
        // Repair yields while the socket still has much queued, so resends do not pile up in front
        // of live traffic on a slow link.
        if (!ws->isOpen() || ws->bufferedAmount() > server::kRepairMaxQueuedBytes)
            break;
        std::optional<std::uint32_t> next;
        {
            // Locked per frame, so requests and disconnects can get in between. The queue is
            // looked up afresh because it may have been erased or restarted meanwhile.
            std::lock_guard lock(repairLock);
            auto it = repairQueues.find(clientId);
            if (it == repairQueues.end() || it->second.sourceGeneration != generation)
                break;
            next = it->second.popNext();
        }
        if (!next)
            break;
        const auto length = history->copyOut(*next, copyBuffer.data(), copyBuffer.size());
        // The frame was there when the request was accepted but can have left the history since.
        // It is noted for the report and the loop goes on.
        if (!length) {
            lanmsg::appendRun(gone, *next);
            repairCounters.framesUnavailable.fetch_add(1);
            continue;
        }
        // Changes the private copy in the buffer; the shared history stays as recorded.
        markResent(copyBuffer.data());
        if (!trySend(ws, copyBuffer.data(), *length))
            break; // that frame is lost, not counted; the next pass goes on
        repairCounters.framesResent.fetch_add(1);
        repairCounters.bytesResent.fetch_add(*length);
        tokens -= static_cast<double>(*length);
    }

    std::vector<lanmsg::Range> report;
    {
        std::lock_guard lock(repairLock);
        auto it = repairQueues.find(clientId);
        if (it == repairQueues.end())
            return false;
        auto& queue = it->second;
        // If the source changed during the loop, the missing frames belong to the old history and
        // neither they nor the old balance may reach the new queue.
        if (queue.sourceGeneration != generation)
            return false;
        queue.tokens = tokens;
        for (const auto& [first, last] : gone)
            for (std::uint64_t s = first; s <= last; ++s)
                lanmsg::appendRun(queue.unavailableRuns, static_cast<std::uint32_t>(s));
        // Held back until the queue is empty, so losses spread over several passes reach the
        // client in one message. The swap also clears the stored runs, so they are not reported
        // twice.
        if (queue.ranges.empty() && !queue.unavailableRuns.empty())
            report.swap(queue.unavailableRuns);
    }
    if (!report.empty())
        sendRaw(clientId, lanmsg::resendResult(history->epoch(), report));
    return cut;
}

// Tells the listeners about frames dropped before they were sent out, at most once per interval
// and only when a count has changed. If the last report said 3 host drops and the count is still
// 3, nothing goes out.
void EmbeddedServer::SharedCore::serviceHealth()
{
    const std::uint32_t generation = repairSourceGeneration.load();
    // A new source restarted the drop counts, so the values remembered from the old one no longer
    // compare.
    if (generation != healthGeneration) {
        healthGeneration = generation;
        healthHostSent = healthEncoderSent = 0;
        healthSentAt = 0;
    }
    const std::int64_t now = repairNowNs();
    if (healthSentAt != 0 && now - healthSentAt < kHealthIntervalNs)
        return;
    const auto host = hostDroppedFrames.load(std::memory_order_relaxed);
    const auto encoder = encoderDroppedFrames.load(std::memory_order_relaxed);
    if (host == healthHostSent && encoder == healthEncoderSent)
        return;

    std::string text;
    std::vector<Peer> peers;
    {
        std::lock_guard lock(coreLock);
        // Leaves the remembered values untouched, so drops counted while repair is not offered are
        // reported once it is.
        if (!repairOfferedLocked())
            return;
        text = lanmsg::streamHealth(repairHistory->epoch(), host, encoder, dropsAtSeq.load(std::memory_order_relaxed),
                                    false);
        // Clients whose join replies are still on the way are skipped, so a report cannot overtake
        // them; onJoinSession sends them the current counts itself.
        for (const auto& [id, info] : clients)
            if (info.joined && info.joinAnswered && info.ws && info.ws->isOpen())
                peers.push_back({id, info.ws, info.limits});
    }
    // Updated even when nobody was listening, since a later joiner gets the totals with its join
    // replies.
    healthHostSent = host;
    healthEncoderSent = encoder;
    healthSentAt = now;
    for (const auto& peer : peers)
        sendText(peer, text);
}

} // namespace sonvale
