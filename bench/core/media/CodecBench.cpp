// Encode cost of one 20 ms frame (48 kHz stereo) through our encoders,
// each against the bare library call on the same audio in the same run.
// Prints wrapper ÷ bare for each codec at the end; a ratio near 1.0 means
// the wrapper adds nothing worth measuring.
#include "core/media/AudioCodec.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <map>
#include <opus/opus.h>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrame = 960;
constexpr int kFramesOfAudio = 50; // one second, cycled

// One second of music-like stereo: a few partials per channel plus noise.
const std::vector<float>& audio()
{
    static const std::vector<float> samples = [] {
        std::vector<float> s(static_cast<std::size_t>(kFrame * kFramesOfAudio * kChannels));
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        for (std::size_t i = 0; i < s.size() / kChannels; ++i)
            for (int c = 0; c < kChannels; ++c) {
                const double t = static_cast<double>(i) / kRate;
                double v = 0;
                for (int k = 1; k <= 5; ++k)
                    v += 0.15 / k * std::sin(2 * M_PI * (220.0 + 110.0 * c) * k * t);
                s[i * kChannels + static_cast<std::size_t>(c)] = static_cast<float>(v) + noise(rng);
            }
        return s;
    }();
    return samples;
}

const float* frameAt(std::size_t n)
{
    return audio().data() + (n % kFramesOfAudio) * kFrame * kChannels;
}

void opusWrapper(benchmark::State& state)
{
    auto encoder = sonvale::makeOpusEncoder(kRate, kChannels, 128000, kFrame);
    sonvale::PacketList packets;
    std::size_t n = 0;
    for (auto _ : state) {
        encoder->encodeInto(frameAt(n++), kFrame, kChannels, packets);
        benchmark::DoNotOptimize(packets[0].data());
    }
}

void opusBare(benchmark::State& state)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
    std::vector<unsigned char> out(4000);
    std::size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(opus_encode_float(encoder, frameAt(n++), kFrame, out.data(), 4000));
    opus_encoder_destroy(encoder);
}

void aacWrapper(benchmark::State& state)
{
    auto encoder = sonvale::makeAacEncoder(kRate, kChannels, 256000);
    std::size_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(encoder->encode(frameAt(n++), kFrame, kChannels));
}

// The library alone: planar frames prepared ahead, one send and receive
// per 1024 samples, so per 20 ms it costs 960/1024 of an encoder call.
void aacBare(benchmark::State& state)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = kRate;
    ctx->bit_rate = 256000;
    ctx->time_base = AVRational{1, kRate};
    av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_STEREO);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        state.SkipWithError("aac encoder unavailable");
        return;
    }
    // The 1024-sample frames the wrapper cuts from the cycled second: the
    // pattern repeats after lcm(48000, 1024) samples, 375 frames.
    constexpr int kAacFrames = 375;
    const std::size_t cycle = audio().size() / kChannels;
    std::vector<AVFrame*> frames;
    for (int f = 0; f < kAacFrames; ++f) {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->nb_samples = 1024;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        av_frame_get_buffer(frame, 0);
        for (int c = 0; c < kChannels; ++c)
            for (int i = 0; i < 1024; ++i)
                reinterpret_cast<float*>(frame->data[c])[i] =
                    audio()[(static_cast<std::size_t>(f * 1024 + i) % cycle) * kChannels + static_cast<std::size_t>(c)];
        frames.push_back(frame);
    }
    AVPacket* packet = av_packet_alloc();
    int pending = 0;
    std::size_t next = 0;
    std::int64_t pts = 0;
    for (auto _ : state) {
        pending += kFrame;
        if (pending >= 1024) {
            pending -= 1024;
            AVFrame* frame = frames[next++ % frames.size()];
            frame->pts = pts;
            pts += 1024;
            avcodec_send_frame(ctx, frame);
            while (avcodec_receive_packet(ctx, packet) == 0)
                av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    for (auto* f : frames)
        av_frame_free(&f);
    avcodec_free_context(&ctx);
}

void pcmWrapper(benchmark::State& state)
{
    auto encoder = sonvale::makePcmEncoder();
    sonvale::PacketList packets;
    std::size_t n = 0;
    for (auto _ : state) {
        encoder->encodeInto(frameAt(n++), kFrame, kChannels, packets);
        benchmark::DoNotOptimize(packets[0].data());
    }
}

// The least any big-endian float writer must do: swap and store.
void pcmBare(benchmark::State& state)
{
    std::vector<std::uint32_t> out(kFrame * kChannels);
    std::size_t n = 0;
    for (auto _ : state) {
        const float* in = frameAt(n++);
        for (std::size_t i = 0; i < out.size(); ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &in[i], 4);
            out[i] = htonl(bits);
        }
        benchmark::DoNotOptimize(out.data());
    }
}

BENCHMARK(opusBare);
BENCHMARK(opusWrapper);
BENCHMARK(aacBare);
BENCHMARK(aacWrapper);
BENCHMARK(pcmBare);
BENCHMARK(pcmWrapper);

// Keeps each benchmark's time per iteration for the ratio summary.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nencode cost per 20 ms frame, wrapper / bare library call:\n");
    for (const char* codec : {"opus", "aac", "pcm"}) {
        const auto wrapper = reporter.times.find(std::string(codec) + "Wrapper");
        const auto bare = reporter.times.find(std::string(codec) + "Bare");
        if (wrapper != reporter.times.end() && bare != reporter.times.end() && bare->second > 0)
            std::printf("  %-5s %.3f\n", codec, wrapper->second / bare->second);
    }
    benchmark::Shutdown();
    return 0;
}
