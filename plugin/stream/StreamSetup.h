#pragma once
// The values a stream start derives from the codec choice and the pipeline
// configuration: codec words, the Remote codec mapping, the DNS-SD instance
// name and TXT record, the repair history plan and create_session.
// Pure functions; no I/O, any thread.
#include "plugin/engine/PipelineConfig.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace sonvale::streamsetup {

// Codec word of an effective codec index: 1-6 "opus_64" ... "opus_320",
// 7-12 "aac_64" ... "aac_320", anything else "pcm".
std::string codecWord(int effectiveIndex);

// A relay stream is always Opus: PCM (0) becomes Opus 320k (6), AAC 64k-320k
// (7-12) the Opus choice of the same rate (1-6); Opus choices stay.
int remoteCodecIndex(int effectiveIndex);

// "name:port", unchanged: the daemon, not the plug-in, cleans names. Only
// where that would cut it (DNS-SD holds 63 bytes) is it cut here first, at
// the last boundary between two user-perceived characters that fits, so the
// cut never strips a letter of its marks or splits a joined emoji or flag.
std::string instanceName(const std::string& streamName, std::uint16_t port);

// The five TXT entries of a Wi-Fi stream.
std::map<std::string, std::string> txtRecord(const std::string& codecWord, int channels, int sampleRate,
                                             const std::string& pin, const std::string& sessionId);

// Repair history of a stream. bps is the configured bit rate, or
// channels x rate x 32 for PCM. When listeners may record:
//   historyBytes  = trunc(min(bps / 8 x 300 x 1.1, 67108864)), 0 unless positive
//   windowSeconds = trunc(historyBytes / (bps / 8 x 1.1)), 0 unless both positive
// computed in double precision as written, so 96 kbit/s gives 299 s, not 300.
struct RepairPlan {
    std::uint64_t historyBytes = 0;
    int windowSeconds = 0;
};
RepairPlan repairPlan(const PipelineConfig& config, bool listenersMayRecord);

// create_session as the start sends it; "bitrate" (whole kbit/s) only for a
// configured rate of 1000 bit/s or more.
struct CreateSession {
    std::string name;
    std::string pin;
    std::string codec;
    int channels = 2;
    int sampleRate = 48000;
    std::string sessionToken;
    int bitrateBps = 0;
    nlohmann::json client = nlohmann::json::object();
    bool disableRecording = false;
};
nlohmann::json createSessionMessage(const CreateSession& fields);

} // namespace sonvale::streamsetup
