// Untrusted bytes into both frame validators and every decoder. The first
// byte picks the decoder; the rest is the message or packet. Output buffers
// are exactly as large as the call says, so AddressSanitizer sees any write
// past them.
#include "core/media/AacCodec.h"
#include "core/media/FrameValidation.h"
#include "core/media/OpusCodec.h"
#include "core/media/PcmCodec.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kMaxFrames = 960;

struct Target {
    std::unique_ptr<sonvale::IDecoder> decoder;
    int channels;
    int maxFrames;
};

std::vector<Target>& targets()
{
    static std::vector<Target> t = [] {
        std::vector<Target> v;
        for (int channels : {1, 2, 3, 12})
            v.push_back({sonvale::makeOpusDecoder(kRate, channels, kMaxFrames), channels, kMaxFrames});
        v.push_back({sonvale::makeAacDecoder(kRate, 2), 2, 1024});
        for (auto format : {sonvale::PcmFormat::int16, sonvale::PcmFormat::int24, sonvale::PcmFormat::int32,
                            sonvale::PcmFormat::float32})
            v.push_back({std::make_unique<sonvale::PcmDecoder>(format), 3, 500});
        return v;
    }();
    return t;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    targets();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    sonvale::FrameHeader header;
    sonvale::WireByteOrder order = sonvale::WireByteOrder::bigEndian;
    const auto plain = sonvale::validateFrame(data, size, header);
    if (plain == sonvale::FrameCheck::valid && header.payloadLength != size - sonvale::kFrameHeaderBytes)
        std::abort();
    const auto talkback = sonvale::validateTalkbackFrame(data, size, header, order);
    if (talkback == sonvale::FrameCheck::valid && header.payloadLength != size - sonvale::kFrameHeaderBytes)
        std::abort();

    if (size < 1)
        return 0;
    auto& all = targets();
    Target& t = all[data[0] % all.size()];
    // Vary the output size too; the decoder must stay inside it.
    const int maxFrames = 1 + (size > 1 ? data[1] * t.maxFrames / 255 : t.maxFrames - 1);
    std::vector<float> out(static_cast<std::size_t>(maxFrames) * static_cast<std::size_t>(t.channels));
    const int frames = t.decoder->decode(data + 1, size - 1, out.data(), maxFrames, t.channels);
    if (frames < 0 || frames > maxFrames)
        std::abort();
    if (data[0] & 0x80) {
        const int concealed = t.decoder->decodePLC(out.data(), maxFrames, t.channels);
        if (concealed < 0 || concealed > maxFrames)
            std::abort();
    }
    return 0;
}
