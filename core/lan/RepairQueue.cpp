/*
 * Turns resend requests into paced turns: tryAccept appends ranges, popNext consumes them one
 * sequence number at a time, and refill adds byte tokens that nothing here spends.
 * RepairPass::next only reads the queues and records its grants, so the popping between turns is
 * left to the caller. No function here takes a lock.
 */
#include "core/lan/RepairQueue.h"

#include "core/media/CodecKind.h"

#include <algorithm>

namespace sonvale::server {

bool RepairQueue::tryAccept(std::int64_t now, const std::vector<Range>& available, std::uint64_t availableFrames)
{
    if (lastAccepted && now - *lastAccepted < kRepairThrottleNs)
        return false;
    if (pending + availableFrames > kRepairMaxPending)
        return false;
    // Tested before the insert below, since afterwards an empty queue could no longer be told from
    // a waiting one.
    if (ranges.empty() && !available.empty())
        requestStartsNext = true;
    ranges.insert(ranges.end(), available.begin(), available.end());
    pending += availableFrames;
    lastAccepted = now;
    // Starts the refill clock at the first acceptance, so refill does not credit the whole time
    // since clock zero.
    if (lastService == 0)
        lastService = now;
    return true;
}

void RepairQueue::refill(std::int64_t now, double bytesPerSecond)
{
    const double elapsed = static_cast<double>(now - lastService);
    tokens = std::min(tokens + bytesPerSecond * elapsed / 1e9, kRepairBurstBytes);
    lastService = now;
}

std::optional<std::uint32_t> RepairQueue::popNext()
{
    if (ranges.empty())
        return std::nullopt;
    requestStartsNext = false;
    auto& front = ranges.front();
    const std::uint32_t s = front.first;
    if (s == front.second)
        ranges.pop_front();
    else
        ++front.first;
    if (pending > 0)
        --pending;
    return s;
}

void RepairQueue::clear()
{
    ranges.clear();
    pending = 0;
    unavailableRuns.clear();
    requestStartsNext = false;
}

double repairBytesPerSecond(const std::string& codec, int sampleRate, int channels, int bitrateKbps)
{
    double streamRate;
    if (isPcmCodecWord(codec))
        streamRate = static_cast<double>(sampleRate) * channels * 4.0;
    else
        streamRate = (bitrateKbps > 0 ? bitrateKbps * 1000.0 : 256000.0) / 8.0;
    // Stereo PCM at 48000 Hz gives 384000 and so 192000; 256 kbit/s gives 16000, raised to 32768.
    return std::max(kRepairMinRate, 0.5 * streamRate);
}

std::optional<RepairTurn> RepairPass::next(const std::map<std::string, RepairQueue>& queues)
{
    for (const auto& [id, queue] : queues) {
        if (queue.ranges.empty() || !queue.requestStartsNext || granted[id] >= kRepairFramesPerPass)
            continue;
        if (firstTried.insert(id).second) {
            granted[id] += 1;
            return RepairTurn{id, 1, true};
        }
    }
    for (const auto& [id, queue] : queues) {
        if (queue.ranges.empty() || continued.count(id) != 0)
            continue;
        continued.insert(id);
        // A client that already had its first-frame turn has 8 - 1 = 7 left.
        const int left = kRepairFramesPerPass - granted[id];
        if (left <= 0)
            continue;
        granted[id] += left;
        return RepairTurn{id, left, false};
    }
    return std::nullopt;
}

} // namespace sonvale::server
