#include "plugin/stream/StreamSetup.h"

#include <algorithm>
#include <array>

namespace sonvale::streamsetup {
namespace {

constexpr std::array<int, 6> kPresetKbps = {64, 96, 128, 192, 256, 320};
constexpr double kMaxHistoryBytes = 67108864.0;

} // namespace

std::string codecWord(int effectiveIndex)
{
    if (effectiveIndex >= 1 && effectiveIndex <= 6)
        return "opus_" + std::to_string(kPresetKbps[static_cast<std::size_t>(effectiveIndex - 1)]);
    if (effectiveIndex >= 7 && effectiveIndex <= 12)
        return "aac_" + std::to_string(kPresetKbps[static_cast<std::size_t>(effectiveIndex - 7)]);
    return "pcm";
}

int remoteCodecIndex(int effectiveIndex)
{
    if (effectiveIndex >= 1 && effectiveIndex <= 6)
        return effectiveIndex;
    if (effectiveIndex >= 7 && effectiveIndex <= 12)
        return effectiveIndex - 6;
    return 6;
}

std::string instanceName(const std::string& streamName, std::uint16_t port)
{
    return streamName + ":" + std::to_string(port);
}

std::map<std::string, std::string> txtRecord(const std::string& codecWord, int channels, int sampleRate,
                                             const std::string& pin, const std::string& sessionId)
{
    return {
        {"codec", codecWord},
        {"channels", std::to_string(channels)},
        {"sampleRate", std::to_string(sampleRate)},
        {"hasPin", pin.empty() ? "false" : "true"},
        {"sessionId", sessionId},
    };
}

RepairPlan repairPlan(const PipelineConfig& config, bool listenersMayRecord)
{
    RepairPlan plan;
    if (!listenersMayRecord)
        return plan;
    const double bps = config.codec == 0 ? static_cast<double>(config.channels) * config.sampleRate * 32.0
                                         : static_cast<double>(config.bitrate);
    const double product = bps / 8 * 300 * 1.1;
    if (!(product > 0))
        return plan;
    plan.historyBytes = static_cast<std::uint64_t>(std::min(product, kMaxHistoryBytes));
    if (plan.historyBytes > 0 && bps > 0)
        plan.windowSeconds = static_cast<int>(static_cast<double>(plan.historyBytes) / (bps / 8 * 1.1));
    return plan;
}

nlohmann::json createSessionMessage(const CreateSession& f)
{
    nlohmann::json message = {
        {"type", "create_session"},
        {"name", f.name},
        {"pin", f.pin},
        {"codec", f.codec},
        {"channels", f.channels},
        {"sampleRate", f.sampleRate},
        {"sessionToken", f.sessionToken},
        {"client", f.client},
        {"disableRecording", f.disableRecording},
    };
    if (f.bitrateBps > 999)
        message["bitrate"] = f.bitrateBps / 1000;
    return message;
}

} // namespace sonvale::streamsetup
