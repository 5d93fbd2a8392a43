/*
 * Each function here turns its arguments straight into a value and keeps no state between calls,
 * so no order of calls is needed. codecWord and remoteCodecIndex split the codec index into the
 * same two runs of six, both in the order of one shared rate table. instanceName measures the
 * cleaned form of a name and cuts at a character boundary, while repairPlan works in doubles and
 * truncates at the end. The remaining two lay out fields for a TXT record and a JSON message.
 */
#include "plugin/stream/StreamSetup.h"

#include "helper/ServiceName.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <memory>

namespace sonvale::streamsetup {
namespace {

// Position matters: both codec runs index this table, and remoteCodecIndex relies on entry n
// meaning the same rate in each.
constexpr std::array<int, 6> kPresetKbps = {64, 96, 128, 192, 256, 320};
constexpr double kMaxHistoryBytes = 67108864.0;

} // namespace

std::string codecWord(int effectiveIndex)
{
    if (effectiveIndex >= 1 && effectiveIndex <= 6)
        return "opus_" + std::to_string(kPresetKbps[static_cast<std::size_t>(effectiveIndex - 1)]);
    // Index 9 gives entry 9 - 7 = 2, so "aac_128".
    if (effectiveIndex >= 7 && effectiveIndex <= 12)
        return "aac_" + std::to_string(kPresetKbps[static_cast<std::size_t>(effectiveIndex - 7)]);
    return "pcm";
}

int remoteCodecIndex(int effectiveIndex)
{
    if (effectiveIndex >= 1 && effectiveIndex <= 6)
        return effectiveIndex;
    // Moving down by one run keeps the rate: 9 ("aac_128") becomes 3 ("opus_128").
    if (effectiveIndex >= 7 && effectiveIndex <= 12)
        return effectiveIndex - 6;
    return 6;
}

std::string instanceName(const std::string& streamName, std::uint16_t port)
{
    const std::string full = streamName + ":" + std::to_string(port);
    // What the name cleaning keeps before its cut: no control bytes, no
    // bytes that start no well-formed sequence.
    std::string kept;
    for (std::size_t pos = 0; pos < full.size();) {
        const std::size_t n = helper::keptSequenceLen(full.data(), full.size(), pos);
        // Zero marks a byte the cleaning drops; stepping over just that byte keeps the loop
        // moving.
        if (n == 0) {
            ++pos;
            continue;
        }
        kept.append(full, pos, n);
        pos += n;
    }
    // The limit is tested on the cleaned bytes, port included, but the raw name is returned.
    // Dropped bytes therefore never cause a cut by themselves.
    if (kept.size() <= helper::kMaxServiceNameBytes)
        return full;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> clusters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !clusters)
        return full;
    // kept rather than full is converted, so that byte counts summed from the clusters are also
    // valid offsets into kept.
    const auto text = icu::UnicodeString::fromUTF8(kept);
    clusters->setText(text);
    std::size_t fits = 0;
    int32_t from = 0;
    // Boundaries are UTF-16 positions while the limit is in UTF-8 bytes, so each cluster is
    // converted back to be measured. With 61 bytes used, an "e" plus combining accent (3 bytes)
    // would make 64, and the whole letter is left out.
    for (int32_t to = clusters->next(); to != icu::BreakIterator::DONE; to = clusters->next()) {
        std::string cluster;
        text.tempSubStringBetween(from, to).toUTF8String(cluster);
        if (fits + cluster.size() > helper::kMaxServiceNameBytes)
            break;
        fits += cluster.size();
        from = to;
    }
    // A first character longer than a whole name: the cleaning's own cut stands.
    return fits == 0 ? full : kept.substr(0, fits);
}

std::map<std::string, std::string> txtRecord(const std::string& codecWord, int channels, int sampleRate,
                                             const std::string& pin, const std::string& sessionId)
{
    // The PIN itself stays out of the record; it shows just whether one is set.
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
    // Stereo PCM at 48000 Hz gives 3072000 bit/s. The product below is then about 126720000 bytes,
    // capped to 67108864, which lasts 158 s.
    const double bps = config.codec == 0 ? static_cast<double>(config.channels) * config.sampleRate * 32.0
                                         : static_cast<double>(config.bitrate);
    const double product = bps / 8 * 300 * 1.1;
    // Written as a negation so that NaN is refused too; converting NaN or a negative double to an
    // unsigned integer is undefined.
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
    // Integer division drops the remainder, so 128500 is sent as 128; a rate below 1000 would
    // become 0 and is left out.
    if (f.bitrateBps > 999)
        message["bitrate"] = f.bitrateBps / 1000;
    return message;
}

} // namespace sonvale::streamsetup
