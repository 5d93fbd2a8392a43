/*
 * Turns the host's sample rate, channel count and codec choice into one pipeline configuration,
 * then builds the encoder that fits it. The encoder is picked from the codec stored in that
 * configuration, not from the user's choice, so any fallback made while configuring also decides
 * which encoder runs. Rate and frame size are kept in step, with one frame lasting a fiftieth of a
 * second.
 */
#include "plugin/engine/CodecChoice.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"

#include <algorithm>

using sonvale::CodecKind;
using sonvale::IEncoder;
using sonvale::PipelineConfig;
using sonvale::StreamHost;
using sonvale::codecByte;
namespace codecchoice = sonvale::codecchoice;

namespace {

constexpr int kFallbackRateHz = 48000;
constexpr int kFallbackFrameSize = kFallbackRateHz / 50;
// AAC streams at this rate or below.
constexpr int kAacMaxRateHz = 48000;

void useFallbackRate(PipelineConfig& c)
{
    c.sampleRate = kFallbackRateHz;
    c.frameSize = kFallbackFrameSize;
}

} // namespace

PipelineConfig StreamController::buildPipelineConfig(const StreamHost& host, int codecIndex)
{
    PipelineConfig c; // 2 channels, frame 960, Opus at 128000, configByte 2, no history

    const double hostRate = host.streamHostSampleRate();
    c.sampleRate = hostRate > 0 ? static_cast<int>(hostRate) : kFallbackRateHz;
    c.channels = std::clamp(host.streamHostChannels(), 1, sonvale::kMaxStreamChannels);
    c.frameSize = c.sampleRate / 50;

    // A negative index means the caller has no choice of its own, so the host's is read.
    const int index = codecIndex < 0 ? host.streamHostCodecIndex() : codecIndex;
    const CodecKind chosen = codecchoice::codecKindOf(index);
    if (chosen == CodecKind::pcm) {
        c.codec = codecByte(CodecKind::pcm);
        // PCM leaves before the rate checks, so a 96000 Hz host keeps 96000 and frames of 1920.
        c.bitrate = 0;
        return c;
    }
    if (chosen == CodecKind::aac) {
        // Set before the availability test: if AAC cannot take this channel count, the Opus path
        // below keeps this bitrate.
        c.bitrate = codecchoice::aacPresetKbps(index) * 1000;
        if (codecchoice::aacAvailableFor(c.channels)) {
            c.codec = codecByte(CodecKind::aac);
            if (c.sampleRate > kAacMaxRateHz)
                useFallbackRate(c);
            return c;
        }
    } else {
        c.bitrate = codecchoice::opusPresetKbps(index) * 1000;
    }
    c.codec = codecByte(CodecKind::opus);
    // Opus has no 44100 Hz mode, so such a host moves from 44100/882 to 48000/960.
    if (!sonvale::isOpusSampleRate(c.sampleRate))
        useFallbackRate(c);
    return c;
}

std::unique_ptr<IEncoder> StreamController::buildEncoder(const PipelineConfig& config)
{
    switch (config.codecKind()) {
    case CodecKind::aac:
        return sonvale::makeAacEncoder(config.sampleRate, config.channels, config.bitrate);
    case CodecKind::opus:
        return sonvale::makeOpusEncoder(config.sampleRate, config.channels, config.bitrate, config.frameSize);
    case CodecKind::pcm:
        break;
    }
    return sonvale::makePcmEncoder();
}
