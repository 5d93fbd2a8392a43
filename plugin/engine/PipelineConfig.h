#pragma once
// The format of one stream, fixed at start and copied into the pipeline.
#include <cstdint>

namespace sonvale {

struct PipelineConfig {
    std::int32_t sampleRate = 48000; // Hz
    std::int32_t channels = 2;       // 1 to 12
    std::int32_t frameSize = 960;    // samples per channel of one 20 ms frame: sampleRate / 50
    std::uint8_t codec = 1;          // 0 PCM, 1 Opus, 2 AAC
    std::int32_t bitrate = 128000;   // bits per second; 0 for PCM
    std::uint8_t configByte = 2;     // always 2; nothing reads it
    std::uint64_t historyBytes = 0;  // repair history capacity; set by the stream start
};

} // namespace sonvale
