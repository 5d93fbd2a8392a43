// Our encoders and loudness meter against the bare libraries (or, for PCM,
// the plainest loop that writes the wire format) on the same audio, in the
// same run. Each pair runs interleaved, baseline and ours taking turns (and
// turns about which goes first), several times; the figure is the median
// time per 20 ms frame (per second of audio for the meter) and the median
// ratio, with its spread. Times are the thread's CPU time.
#include "bench/BenchReport.h"
#include "core/media/AudioCodec.h"
#include "core/media/LoudnessMeter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#if SONVALE_BENCH_HAVE_EBUR128
#include <ebur128.h>
#endif

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <opus/opus.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrame = 960;
constexpr int kFramesOfAudio = 50; // one second, cycled
constexpr int kRepeats = 7;

// One second of music-like stereo: a few partials per channel plus noise,
// and a few non-finite samples, as a misbehaving host may hand over.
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

// The same second with a non-finite sample every 997: PCM replaces them.
const std::vector<float>& audioWithNonFinite()
{
    static const std::vector<float> samples = [] {
        auto s = audio();
        for (std::size_t i = 0; i < s.size(); i += 997)
            s[i] = (i / 997) % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
        return s;
    }();
    return samples;
}

// One second of music-like audio for any layout: partials per channel
// plus noise, every channel its own pitch.
std::vector<float> musicSecond(int channels, int rate)
{
    std::vector<float> s(static_cast<std::size_t>(rate) * static_cast<std::size_t>(channels));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < s.size() / static_cast<std::size_t>(channels); ++i)
        for (int c = 0; c < channels; ++c) {
            const double t = static_cast<double>(i) / rate;
            double v = 0;
            for (int k = 1; k <= 5; ++k)
                v += 0.15 / k * std::sin(2 * M_PI * (220.0 + 55.0 * c) * k * t);
            s[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<float>(v) + noise(rng);
        }
    return s;
}

const float* frameAt(const std::vector<float>& a, std::size_t n)
{
    return a.data() + (n % kFramesOfAudio) * kFrame * kChannels;
}

// CPU microseconds per call of `step` over `calls` calls.
double timePerCall(const std::function<void(std::size_t)>& step, int calls)
{
    const double t0 = sonvale::bench::threadCpuSeconds();
    for (int i = 0; i < calls; ++i)
        step(static_cast<std::size_t>(i));
    return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / calls;
}

// Runs both sides `kRepeats` times, interleaved, after one warm-up call each.
void compare(const char* name, const char* unit, int calls, double scale, const std::function<void(std::size_t)>& ours,
             const std::function<void(std::size_t)>& baseline)
{
    ours(0);
    baseline(0);
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(
        kRepeats, [&] { return timePerCall(ours, calls) * scale; }, [&] { return timePerCall(baseline, calls) * scale; },
        mine, theirs);
    sonvale::bench::pairedFigure(name, mine, theirs, unit);
}

struct BareAac {
    BareAac()
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        ctx = avcodec_alloc_context3(codec);
        ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        ctx->sample_rate = kRate;
        ctx->bit_rate = 256000;
        ctx->time_base = AVRational{1, kRate};
        av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_STEREO);
        if (avcodec_open2(ctx, codec, nullptr) < 0) {
            std::fprintf(stderr, "aac encoder unavailable\n");
            std::exit(1);
        }
        // The 1024-sample frames the wrapper cuts from the cycled second: the
        // pattern repeats after lcm(48000, 1024) samples, 375 frames.
        const std::size_t cycle = audio().size() / kChannels;
        for (int f = 0; f < 375; ++f) {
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
        packet = av_packet_alloc();
    }
    ~BareAac()
    {
        av_packet_free(&packet);
        for (auto* f : frames)
            av_frame_free(&f);
        avcodec_free_context(&ctx);
    }
    // One 20 ms frame's worth: an encoder call whenever 1024 samples are due.
    void step()
    {
        pending += kFrame;
        if (pending < 1024)
            return;
        pending -= 1024;
        AVFrame* frame = frames[next++ % frames.size()];
        frame->pts = pts;
        pts += 1024;
        avcodec_send_frame(ctx, frame);
        while (avcodec_receive_packet(ctx, packet) == 0)
            av_packet_unref(packet);
    }
    AVCodecContext* ctx = nullptr;
    std::vector<AVFrame*> frames;
    AVPacket* packet = nullptr;
    int pending = 0;
    std::size_t next = 0;
    std::int64_t pts = 0;
};

// The least a big-endian float writer must do for the wire: replace
// non-finite samples (all-ones exponent) with zero and swap the bytes,
// sample by sample.
void plainPcm(const float* in, std::size_t count, std::uint8_t* out)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &in[i], 4);
        if ((bits & 0x7F800000u) == 0x7F800000u)
            bits = 0;
        bits = __builtin_bswap32(bits);
        std::memcpy(out + 4 * i, &bits, 4);
    }
}

} // namespace

int main()
{
    const auto& music = audio();

    // Opus.
    {
        auto encoder = sonvale::makeOpusEncoder(kRate, kChannels, 128000, kFrame);
        sonvale::PacketList packets;
        int error = 0;
        OpusEncoder* bare = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(bare, OPUS_SET_BITRATE(128000));
        std::vector<unsigned char> out(4000);
        opus_int32 bytes = 0;
        compare(
            "codec_opus_encode_20ms", "us", 50, 1.0,
            [&](std::size_t n) { encoder->encodeInto(frameAt(music, n), kFrame, kChannels, packets); },
            [&](std::size_t n) { bytes += opus_encode_float(bare, frameAt(music, n), kFrame, out.data(), 4000); });
        opus_encoder_destroy(bare);
        if (bytes == 1)
            std::fprintf(stderr, " ");
    }

    // AAC.
    {
        auto encoder = sonvale::makeAacEncoder(kRate, kChannels, 256000);
        BareAac bare;
        compare(
            "codec_aac_encode_20ms", "us", 50, 1.0,
            [&](std::size_t n) { (void)encoder->encode(frameAt(music, n), kFrame, kChannels); },
            [&](std::size_t) { bare.step(); });
    }

    // PCM, on audio with non-finite samples in it.
    {
        const auto& raw = audioWithNonFinite();
        auto encoder = sonvale::makePcmEncoder();
        sonvale::PacketList packets;
        std::vector<std::uint8_t> out(kFrame * kChannels * 4);
        std::uint64_t sink = 0;
        compare(
            "codec_pcm_encode_20ms", "us", 5000, 1.0,
            [&](std::size_t n) {
                encoder->encodeInto(frameAt(raw, n), kFrame, kChannels, packets);
                sink += packets[0][n % packets[0].size()];
            },
            [&](std::size_t n) {
                plainPcm(frameAt(raw, n), out.size() / 4, out.data());
                sink += out[n % out.size()];
            });
        if (sink == 1)
            std::fprintf(stderr, " ");
    }

#if SONVALE_BENCH_HAVE_EBUR128
    // Loudness: momentary, short-term, integrated, range and true peak, one
    // second of audio per call in 20 ms blocks, both fed the same interleaved
    // samples and queried the same way: momentary loudness after every block,
    // the other readings once a second. Stereo at 48 kHz and 7.1.4 at 96 kHz
    // (libebur128 told the same channel weights: LFE unused, 1.41 on the
    // side pair, 1 elsewhere).
    for (const auto& [channels, rate] : {std::pair{2, 48000}, std::pair{12, 96000}}) {
        const int block = rate / 50;
        const std::vector<float> second = musicSecond(channels, rate);
        const auto blockAt = [&](int f) { return second.data() + static_cast<std::size_t>(f * block * channels); };
        sonvale::LoudnessMeter meter(rate, channels);
        ebur128_state* bare = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                                           EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA |
                                               EBUR128_MODE_TRUE_PEAK);
        for (int c = 6; c < channels; ++c)
            ebur128_set_channel(bare, static_cast<unsigned>(c), EBUR128_CENTER);
        double sink = 0;
        const std::string label = channels == 2 ? "" : "_7.1.4_96k";
        compare(
            ("loudness_meter_per_second" + label).c_str(), "us", 4, 1.0,
            [&](std::size_t) {
                for (int f = 0; f < 50; ++f) {
                    meter.process(blockAt(f), block);
                    sink += meter.momentaryLUFS();
                }
                sink += meter.shortTermLUFS() + meter.integratedLUFS() + meter.loudnessRange();
                for (int c = 0; c < channels; ++c)
                    sink += meter.truePeakDBTP(c);
            },
            [&](std::size_t) {
                double v = 0;
                for (int f = 0; f < 50; ++f) {
                    ebur128_add_frames_float(bare, blockAt(f), static_cast<std::size_t>(block));
                    ebur128_loudness_momentary(bare, &v);
                    sink += v;
                }
                ebur128_loudness_shortterm(bare, &v);
                sink += v;
                ebur128_loudness_global(bare, &v);
                sink += v;
                ebur128_loudness_range(bare, &v);
                sink += v;
                for (int c = 0; c < channels; ++c) {
                    ebur128_true_peak(bare, static_cast<unsigned>(c), &v);
                    sink += v;
                }
            });
        double integrated = 0;
        ebur128_loudness_global(bare, &integrated);
        const double ours = meter.integratedLUFS();
        std::fprintf(stderr, "integrated loudness (%d ch, %d Hz): ours %.3f LUFS, libebur128 %.3f LUFS\n", channels,
                     rate, ours, integrated);
        sonvale::bench::figure(("loudness_integrated_lufs" + label).c_str(), ours, "LUFS",
                               integrated != 0 ? ours / integrated : 0.0);
        ebur128_destroy(&bare);
        if (sink == 1)
            std::fprintf(stderr, " ");
    }
#endif
    return 0;
}
