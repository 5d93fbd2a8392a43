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
    ranges.insert(ranges.end(), available.begin(), available.end());
    pending += availableFrames;
    lastAccepted = now;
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
}

double repairBytesPerSecond(const std::string& codec, int sampleRate, int channels, int bitrateKbps)
{
    double streamRate;
    if (isPcmCodecWord(codec))
        streamRate = static_cast<double>(sampleRate) * channels * 4.0;
    else
        streamRate = (bitrateKbps > 0 ? bitrateKbps * 1000.0 : 256000.0) / 8.0;
    return std::max(kRepairMinRate, 0.5 * streamRate);
}

} // namespace sonvale::server
