#pragma once
// What a phone makes of the frames it received: each checked as a 22-byte
// header frame, the Opus payloads decoded, and the tone's frequency measured.
#include "core/media/AudioCodec.h"
#include "core/media/FrameValidation.h"
#include "core/websocket/WebSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace sonvale::testing {

struct ReceivedStream {
    std::vector<FrameHeader> headers;
    std::vector<float> samples; // interleaved, decoded
    int channels = 0;
    int sampleRate = 0;
};

// Validates every frame and decodes the Opus ones. Adds a test failure for a
// frame that is not valid.
inline ReceivedStream decodeFrames(const std::vector<rtc::binary>& frames)
{
    ReceivedStream out;
    std::unique_ptr<IDecoder> decoder;
    std::vector<float> pcm;
    for (const auto& frame : frames) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
        FrameHeader header;
        if (validateFrame(bytes, frame.size(), header) != FrameCheck::valid) {
            ADD_FAILURE() << "invalid frame of " << frame.size() << " bytes";
            continue;
        }
        out.headers.push_back(header);
        if (header.codec != 1)
            continue;
        if (!decoder) {
            out.channels = header.channels;
            out.sampleRate = static_cast<int>(header.sampleRate);
            decoder = makeOpusDecoder(out.sampleRate, out.channels, 5760);
            pcm.resize(static_cast<std::size_t>(5760) * static_cast<std::size_t>(out.channels));
        }
        const int n = decoder->decode(bytes + kFrameHeaderBytes, header.payloadLength, pcm.data(), 5760, out.channels);
        out.samples.insert(out.samples.end(), pcm.begin(), pcm.begin() + n * out.channels);
    }
    return out;
}

// Frequency of a tone from its rising zero crossings on the first channel,
// after skipping `skipFrames` (the decoder's start-up).
inline double measureHz(const std::vector<float>& samples, int channels, int rate, int skipFrames)
{
    int crossings = 0;
    int first = -1, last = -1;
    const int frames = channels > 0 ? static_cast<int>(samples.size() / static_cast<std::size_t>(channels)) : 0;
    for (int i = skipFrames + 1; i < frames; ++i) {
        if (samples[static_cast<std::size_t>((i - 1) * channels)] < 0 && samples[static_cast<std::size_t>(i * channels)] >= 0) {
            if (first < 0)
                first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) * static_cast<double>(rate) / (last - first);
}

} // namespace sonvale::testing
