#pragma once
// The format of one stream, fixed at start and copied into the pipeline.
#include "core/media/CodecKind.h"

#include <cstdint>

namespace sonvale {

struct PipelineConfig {
    std::int32_t sampleRate = 48000; // Hz
    std::int32_t channels = 2;       // 1 to kMaxStreamChannels
    std::int32_t frameSize = 960;    // samples per channel of one 20 ms frame: sampleRate / 50
    std::uint8_t codec = codecByte(CodecKind::opus); // the header's codec byte
    std::int32_t bitrate = 128000;   // bits per second; 0 for PCM
    std::uint8_t configByte = 2;     // always 2; nothing reads it
    std::uint64_t historyBytes = 0;  // repair history capacity; set by the stream start

    CodecKind codecKind() const { return codecKindOfByte(codec); }
};

} // namespace sonvale
