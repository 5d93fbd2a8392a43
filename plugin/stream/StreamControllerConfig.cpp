#include "plugin/engine/CodecChoice.h"
#include "plugin/stream/StreamController.h"
#include "plugin/stream/StreamHost.h"

#include <algorithm>

using sonvale::PipelineConfig;
using sonvale::IEncoder;
using sonvale::StreamHost;
using sonvale::makeAacEncoder;
using sonvale::makeOpusEncoder;
using sonvale::makePcmEncoder;

namespace {

bool isOpusRate(int rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

} // namespace

PipelineConfig StreamController::buildPipelineConfig(const StreamHost& host, int codecIndex)
{
    PipelineConfig c; // 2 channels, frame 960, Opus at 128000, configByte 2, no history

    const double hostRate = host.streamHostSampleRate();
    c.sampleRate = hostRate > 0 ? static_cast<int>(hostRate) : 48000;
    c.channels = std::clamp(host.streamHostChannels(), 1, 12);
    c.frameSize = c.sampleRate / 50;

    const int index = codecIndex < 0 ? host.streamHostCodecIndex() : codecIndex;
    if (index == 0) {
        c.codec = 0;
        c.bitrate = 0;
        return c;
    }
    if (index >= 7 && index <= 12) {
        c.bitrate = sonvale::codecchoice::aacPresetKbps(index) * 1000;
        if (sonvale::codecchoice::aacAvailable()) {
            c.codec = 2;
            if (c.sampleRate > 48000) {
                c.sampleRate = 48000;
                c.frameSize = 960;
            }
            return c;
        }
        c.codec = 1;
    } else {
        c.codec = 1;
        c.bitrate = sonvale::codecchoice::opusPresetKbps(index) * 1000;
    }
    if (!isOpusRate(c.sampleRate)) {
        c.sampleRate = 48000;
        c.frameSize = 960;
    }
    return c;
}

std::unique_ptr<IEncoder> StreamController::buildEncoder(const PipelineConfig& config)
{
    switch (config.codec) {
    case 2:
        return makeAacEncoder(config.sampleRate, config.channels, config.bitrate);
    case 1:
        return makeOpusEncoder(config.sampleRate, config.channels, config.bitrate, config.frameSize);
    default:
        return makePcmEncoder();
    }
}
