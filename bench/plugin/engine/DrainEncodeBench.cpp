// CPU per second of stereo Opus audio for the drain (44.1 kHz host resampled
// to 48 kHz) plus encoding and framing, against libopus itself encoding the
// same amount of 48 kHz audio, as a ratio measured in the same run: medians
// over interleaved repeats of the thread's CPU time.
#include "bench/BenchReport.h"
#include "core/media/AudioCodec.h"
#include "core/media/AudioFrame.h"
#include "core/media/SendHistory.h"
#include "plugin/engine/DataChannelTransport.h"
#include "plugin/engine/DrainFeed.h"
#include "plugin/engine/TransmitterPipeline.h"

#include <opus/opus.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr int kChannels = 2;
constexpr int kFrame = 960;

struct NullTransport : sonvale::IDataChannelTransport {
    bool send(const std::uint8_t*, std::size_t) override { return true; }
};

std::vector<float> tone(int rate, int frames)
{
    std::vector<float> out(static_cast<size_t>(frames) * kChannels);
    for (int i = 0; i < frames; ++i)
        out[i * 2] = out[i * 2 + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
    return out;
}

void drainAndEncode()
{
    const auto host = tone(44100, 44100);
    const auto native = tone(48000, 48000);

    sonvale::PipelineConfig config;
    config.sampleRate = 48000;
    config.channels = kChannels;
    config.frameSize = kFrame;
    config.codec = 1;
    config.bitrate = 128000;
    config.historyBytes = 1 << 20;
    // The pipeline is never started: this thread plays drain and encoder in turn.
    sonvale::TransmitterPipeline pipeline(std::make_shared<NullTransport>(),
                                          sonvale::makeOpusEncoder(48000, kChannels, 128000, kFrame), config);
    auto encoder = sonvale::makeOpusEncoder(48000, kChannels, 128000, kFrame);
    int error = 0;
    OpusEncoder* bare = opus_encoder_create(48000, kChannels, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(bare, OPUS_SET_BITRATE(128000));
    std::vector<unsigned char> out(4000);
    sonvale::SendHistory history(1 << 20, 1);
    sonvale::FrameWriter writer({sonvale::CodecKind::opus, kChannels, 48000, kFrame});
    DrainFeed feed(kChannels, 48000);
    sonvale::PacketList packets;
    std::vector<float> frame(kFrame * kChannels);
    std::size_t bytes = 0;

    auto baseline = [&] { // one second through libopus alone
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int f = 0; f < 50; ++f)
            bytes += static_cast<std::size_t>(opus_encode_float(
                bare, native.data() + static_cast<size_t>(f) * kFrame * kChannels, kFrame, out.data(), 4000));
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e3;
    };
    auto ours = [&] { // one second of 44.1 kHz host audio drained, resampled, encoded, framed
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int done = 0; done < 44100; done += 4096) {
            const int n = std::min(4096, 44100 - done);
            feed.push(pipeline, host.data() + static_cast<size_t>(done) * kChannels, n, kChannels, 44100);
            while (pipeline.inputRing().read(frame.data(), kFrame)) {
                encoder->encodeInto(frame.data(), kFrame, kChannels, packets);
                writer.writeFrame(packets, &history, [&](const std::uint8_t*, std::size_t size) { bytes += size; });
            }
        }
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e3;
    };
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(7, ours, baseline, mine, theirs);
    opus_encoder_destroy(bare);
    sonvale::bench::pairedFigure("drain_encode_opus_per_second_of_audio", mine, theirs, "ms");
    std::vector<double> mineShare, theirShare;
    for (double v : mine)
        mineShare.push_back(v / 10.0); // ms per 1000 ms, in percent
    for (double v : theirs)
        theirShare.push_back(v / 10.0);
    sonvale::bench::pairedFigure("drain_encode_opus_share_of_realtime", mineShare, theirShare, "%");
    if (bytes == 1)
        std::fprintf(stderr, " ");
}

} // namespace

int main()
{
    drainAndEncode();
    return 0;
}
