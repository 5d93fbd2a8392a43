// Cost of TalkbackReceiver::pullSamples per 512-sample block (ring read,
// fade, leveller) against the plainest pull of the same samples (a copy out
// of a circular buffer, scaled by a gain), interleaved, thread CPU time.
// Frames are pushed outside the timing.
#include "core/media/AudioFrame.h"
#include "plugin/talkback/TalkbackReceiver.h"

#include "bench/BenchReport.h"

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr int kBlocksPerRound = 64; // 32768 samples: fits the one-second ring
constexpr int kFrameSamples = 960;

// One 20 ms native-float PCM talkback frame of a 440 Hz tone.
std::vector<std::uint8_t> pcmFrame()
{
    std::vector<float> pcm(kFrameSamples);
    for (int i = 0; i < kFrameSamples; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate));
    sonvale::FrameHeader h;
    h.version = 1;
    h.flags = sonvale::kFlagTalkback;
    h.codec = 0;
    h.channels = 1;
    h.bitsPerSample = 32;
    h.sampleRate = kRate;
    h.payloadLength = static_cast<std::uint32_t>(pcm.size() * 4);
    std::vector<std::uint8_t> frame(sonvale::kFrameHeaderBytes + h.payloadLength);
    sonvale::writeFrameHeader(h, frame.data());
    std::memcpy(frame.data() + sonvale::kFrameHeaderBytes, pcm.data(), h.payloadLength);
    return frame;
}

// The plainest pull of the same samples: a copy out of a circular buffer of
// decoded samples, scaled by the fade's gain.
struct PlainPull {
    std::vector<float> ring;
    std::size_t readAt = 0;
    float gain = 1.0f;

    void pull(float* out, int n)
    {
        for (int i = 0; i < n; ++i) {
            out[i] = ring[readAt] * gain;
            readAt = readAt + 1 == ring.size() ? 0 : readAt + 1;
        }
    }
};

} // namespace

int main()
{
    TalkbackReceiver rx;
    rx.setPluginSampleRate(kRate);
    rx.setTalkbackAllowed(true);
    rx.handleTalkbackRequest("bench");
    const auto frame = pcmFrame();
    PlainPull plain;
    plain.ring.resize(static_cast<size_t>(kRate));
    for (size_t i = 0; i < plain.ring.size(); ++i)
        plain.ring[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
    std::vector<float> out(kBlock);

    // The fade reaches 1 first, so the measured pulls are steady talkback.
    while (rx.queuedSamples() < 4096)
        rx.pushUpstreamFrame(frame.data(), frame.size());
    for (int i = 0; i < 2; ++i)
        rx.pullSamples(out.data(), kBlock);

    constexpr int kRounds = 200;
    long long pulled = 0, wanted = 0;
    // Frames are pushed outside the timing: each round fills the ring first.
    auto ours = [&] {
        double cpu = 0;
        for (int r = 0; r < kRounds; ++r) {
            while (rx.queuedSamples() < static_cast<std::uint64_t>(kBlock) * kBlocksPerRound)
                rx.pushUpstreamFrame(frame.data(), frame.size());
            const double t0 = sonvale::bench::threadCpuSeconds();
            for (int b = 0; b < kBlocksPerRound; ++b) {
                pulled += rx.pullSamples(out.data(), kBlock);
                asm volatile("" ::"r"(out.data()) : "memory");
            }
            cpu += sonvale::bench::threadCpuSeconds() - t0;
            wanted += static_cast<long long>(kBlock) * kBlocksPerRound;
        }
        return cpu * 1e6 / (kRounds * kBlocksPerRound);
    };
    auto baseline = [&] {
        const double t0 = sonvale::bench::threadCpuSeconds();
        for (int r = 0; r < kRounds; ++r)
            for (int b = 0; b < kBlocksPerRound; ++b) {
                plain.pull(out.data(), kBlock);
                asm volatile("" ::"r"(out.data()) : "memory");
            }
        return (sonvale::bench::threadCpuSeconds() - t0) * 1e6 / (kRounds * kBlocksPerRound);
    };
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(7, ours, baseline, mine, theirs);
    if (pulled != wanted) {
        std::fprintf(stderr, "talkback bench: a pull came up short (%lld of %lld samples)\n", pulled, wanted);
        return 1;
    }
    sonvale::bench::pairedFigure("talkback_pull_per_512_block", mine, theirs, "us");
    std::vector<double> shareMine, shareTheirs;
    const double blockUs = kBlock * 1e6 / kRate;
    for (double v : mine)
        shareMine.push_back(100.0 * v / blockUs);
    for (double v : theirs)
        shareTheirs.push_back(100.0 * v / blockUs);
    sonvale::bench::pairedFigure("talkback_pull_share_of_realtime", shareMine, shareTheirs, "%");
    return 0;
}
