/*
 * Turns interleaved float audio into raw AAC-LC packets and back through FFmpeg. The encoder
 * gathers input until it has 1024 frames, splits them into one plane per channel, sends them to
 * the codec and collects the packets that come out. The decoder is configured from the sample rate
 * and channel count alone, so both must match what the encoder was created with; it writes its
 * output interleaved again. Both sides keep their FFmpeg objects in AvCodecHandles, where a null
 * context means closed and makes encoding and decoding return nothing.
 */
#include "core/media/AacCodec.h"

#include "platform/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

namespace sonvale {

namespace {

using log::Dest;
using log::Level;

// The channel layout of each count, as the native AAC encoder takes it
// (input channel k is the layout's k-th channel); 0: FFmpeg's default.
std::uint64_t layoutMaskFor(int channels)
{
    switch (channels) {
    case 1: return AV_CH_LAYOUT_MONO;
    case 2: return AV_CH_LAYOUT_STEREO;
    case 3: return AV_CH_LAYOUT_SURROUND;
    case 4: return AV_CH_LAYOUT_4POINT0;
    case 5: return AV_CH_LAYOUT_5POINT0_BACK;
    case 6: return AV_CH_LAYOUT_5POINT1_BACK;
    case 8: return AV_CH_LAYOUT_7POINT1;
    default: return 0;
    }
}

int setLayout(AVChannelLayout& layout, int channels)
{
    // Checked here because av_channel_layout_default returns no error code that could report a bad
    // count.
    if (channels < 1)
        return AVERROR(EINVAL);
    if (const std::uint64_t mask = layoutMaskFor(channels))
        return av_channel_layout_from_mask(&layout, mask);
    // 7 channels (6.1, sent with a PCE); above 8 the encoder refuses.
    av_channel_layout_default(&layout, channels);
    return 0;
}

// The two-byte AudioSpecificConfig of raw AAC-LC at this rate and channel
// count, which the decoder needs since raw frames carry no header. false
// when AAC has no configuration for them.
bool audioSpecificConfig(int sampleRateHz, int channels, std::uint8_t out[2])
{
    // The position in this table is the rate index written into the config, so the order must not
    // change; 48000 is index 3.
    static constexpr int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    const auto* it = std::find(std::begin(kRates), std::end(kRates), sampleRateHz);
    if (it == std::end(kRates))
        return false;
    const int rateIndex = static_cast<int>(it - std::begin(kRates));
    int config = 0;
    // For 1 to 6 channels the configuration number equals the count, but number 7 stands for eight
    // channels. Seven channels therefore have no number and are refused.
    if (channels >= 1 && channels <= 6)
        config = channels;
    else if (channels == 8)
        config = 7;
    else
        return false;
    constexpr int kObjectTypeLc = 2;
    // The bits are 5 for the object type, 4 for the rate index, 4 for the channel configuration
    // and 3 zeros, so the rate index straddles the two bytes. 48000 Hz stereo has index 3 and
    // configuration 2: 16 | 1 gives 0x11, then 128 | 16 gives 0x90.
    out[0] = static_cast<std::uint8_t>((kObjectTypeLc << 3) | (rateIndex >> 1));
    out[1] = static_cast<std::uint8_t>(((rateIndex & 1) << 7) | (config << 3));
    return true;
}

} // namespace

// Overwrites the three pointers, so they must be null or released beforehand. After a failure some
// may be set, and the caller must still call release().
int AvCodecHandles::allocate(const AVCodec* codec)
{
    context = avcodec_alloc_context3(codec);
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    return context != nullptr && frame != nullptr && packet != nullptr ? 0 : AVERROR(ENOMEM);
}

// The FFmpeg free functions accept null and reset the pointer they are given, so this works after
// a partial allocate() and may be repeated.
void AvCodecHandles::release()
{
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
}

// ---- encoder ----

AacEncoder::AacEncoder(int sampleRateHz, int channels, int bitrateBps)
    : sampleRateHz(sampleRateHz), channelCount(channels), bitrateBps(bitrateBps)
{
    open();
    log::writef(Level::info, Dest::standardError, "[Sonvale] AAC encoder created: sr=%d ch=%d br=%d", sampleRateHz,
                channels, bitrateBps);
}

AacEncoder::~AacEncoder()
{
    close();
}

// Used by the constructor and by reset(). Each step runs only while code is not negative, so the
// first error skips the rest and reaches the single cleanup below.
void AacEncoder::open()
{
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    int code = codec != nullptr ? av.allocate(codec) : AVERROR_ENCODER_NOT_FOUND;
    if (code >= 0) {
        AVCodecContext* context = av.context;
        context->sample_fmt = AV_SAMPLE_FMT_FLTP;
        context->sample_rate = sampleRateHz;
        context->bit_rate = bitrateBps;
        context->profile = FF_PROFILE_AAC_LOW;
        // One tick is one sample, which lets nextPts count samples. The fallback of 1 keeps the
        // denominator positive for a bad rate.
        context->time_base = AVRational{1, sampleRateHz > 0 ? sampleRateHz : 1};
        code = setLayout(context->ch_layout, channelCount);
        if (code >= 0)
            code = avcodec_open2(context, codec, nullptr);
    }
    if (code >= 0) {
        // av_frame_get_buffer sizes the planes from the format, sample count and channel layout,
        // so these must be set before it is called.
        av.frame->format = AV_SAMPLE_FMT_FLTP;
        av.frame->nb_samples = kFrameSamples;
        av.frame->sample_rate = sampleRateHz;
        code = av_channel_layout_copy(&av.frame->ch_layout, &av.context->ch_layout);
    }
    if (code >= 0)
        code = av_frame_get_buffer(av.frame, 0);
    if (code < 0) {
        // When the constructor throws, the destructor does not run and AvCodecHandles has none of
        // its own, so the handles must be released before the throw.
        close();
        log::writef(Level::error, Dest::standardError, "[Sonvale] AAC encoder create failed: %d (sr=%d ch=%d)", code,
                    sampleRateHz, channelCount);
        throw std::runtime_error("AAC encoder unavailable (error " + std::to_string(code) +
                                 ", sr=" + std::to_string(sampleRateHz) + " ch=" + std::to_string(channelCount) + ")");
    }
    // On a reset this also discards a partly filled frame, and timestamps restart at 0 for the new
    // context.
    accumulator.assign(static_cast<std::size_t>(kFrameSamples) * static_cast<std::size_t>(channelCount), 0.0f);
    accumulated = 0;
    nextPts = 0;
}

void AacEncoder::close()
{
    av.release();
}

PacketList AacEncoder::encode(const float* samples, int frames, int channels)
{
    PacketList out;
    if (av.context == nullptr || samples == nullptr || frames <= 0 || channels != channelCount)
        return out;
    const auto stride = static_cast<std::size_t>(channelCount);
    int consumed = 0;
    while (consumed < frames) {
        // Takes what still fits or what is left, whichever is less. With 960-frame input, the
        // first call stores 960; the second takes 64 to fill the frame, encodes it, and keeps the
        // other 896.
        const int n = std::min(kFrameSamples - accumulated, frames - consumed);
        std::copy_n(samples + static_cast<std::size_t>(consumed) * stride, static_cast<std::size_t>(n) * stride,
                    accumulator.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(accumulated) * stride));
        accumulated += n;
        consumed += n;
        if (accumulated == kFrameSamples) {
            encodeAccumulated(out);
            // Emptied even when encoding failed, so those samples are lost. If it stayed full, n
            // would be 0 and the loop would not end.
            accumulated = 0;
        }
    }
    return out;
}

void AacEncoder::encodeAccumulated(PacketList& out)
{
    // The encoder copies what it is sent, so the frame is normally ours
    // again here and this does not allocate.
    if (av_frame_make_writable(av.frame) < 0)
        return;
    // Sample i of channel c sits at i * channelCount + c: in stereo, sample 5 of channel 1 is at
    // index 11. extended_data is used because it reaches the planes whatever the channel count.
    for (int c = 0; c < channelCount; ++c) {
        auto* plane = reinterpret_cast<float*>(av.frame->extended_data[c]);
        for (int i = 0; i < kFrameSamples; ++i)
            plane[i] = accumulator[static_cast<std::size_t>(i * channelCount + c)];
    }
    av.frame->pts = nextPts;
    // Advanced before sending, so a refused frame leaves a gap in the timestamps instead of having
    // its timestamp used twice.
    nextPts += kFrameSamples;
    if (avcodec_send_frame(av.context, av.frame) < 0)
        return; // dropped, as the codec would drop a failed conversion
    // Drains until the encoder has nothing more to give; its request for more input is the usual
    // way out. The bytes are copied because av_packet_unref gives up the packet's buffer.
    while (avcodec_receive_packet(av.context, av.packet) == 0) {
        if (av.packet->size > 0)
            out.emplace_back(av.packet->data, av.packet->data + av.packet->size);
        av_packet_unref(av.packet);
    }
}

void AacEncoder::setBitrate(int bitsPerSecond)
{
    // Kept even while closed, because open() configures the next context from it.
    bitrateBps = bitsPerSecond;
    if (av.context != nullptr)
        av.context->bit_rate = bitsPerSecond; // read by the encoder's rate control on every frame
}

int AacEncoder::targetBitrateBps() const
{
    // Read from the live context, so a closed encoder reports 0 and not the last rate requested.
    return av.context != nullptr ? static_cast<int>(av.context->bit_rate) : 0;
}

void AacEncoder::reset()
{
    // FFmpeg's AAC encoder cannot be flushed; a fresh one forgets everything.
    close();
    // The rate, channel count and bitrate survive a failure, so a later reset() can try again.
    try {
        open();
    } catch (const std::exception&) {
        // Logged by open(); encode() then returns nothing.
    }
}

// ---- decoder ----

AacDecoder::AacDecoder(int sampleRateHz, int channels) : channelCount(channels)
{
    std::uint8_t config[2];
    const AVCodec* codec = avcodec_find_decoder_by_name("aac");
    // Evaluated in order, so an unsupported rate or channel count, or a missing decoder, fails
    // before anything is allocated.
    int code = !audioSpecificConfig(sampleRateHz, channels, config) ? AVERROR(EINVAL)
               : codec == nullptr                                   ? AVERROR_DECODER_NOT_FOUND
                                                                    : av.allocate(codec);
    if (code >= 0) {
        av.context->sample_rate = sampleRateHz;
        // The context owns this buffer and avcodec_free_context frees it, so it must come from
        // FFmpeg's allocator. The zeroed padding is there because FFmpeg's bit readers may read
        // past the config.
        av.context->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof config + AV_INPUT_BUFFER_PADDING_SIZE));
        code = av.context->extradata != nullptr ? 0 : AVERROR(ENOMEM);
        if (code >= 0) {
            std::memcpy(av.context->extradata, config, sizeof config);
            av.context->extradata_size = sizeof config;
            code = setLayout(av.context->ch_layout, channels);
        }
        if (code >= 0)
            code = avcodec_open2(av.context, codec, nullptr);
    }
    if (code < 0) {
        // Also needed when only avcodec_open2 failed: the context would still be non-null, and the
        // methods would take it for a working decoder.
        av.release();
        log::writef(Level::error, Dest::standardError, "[Sonvale] AAC decoder create failed: %d", code);
    }
}

AacDecoder::~AacDecoder()
{
    av.release();
}

int AacDecoder::decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames, int channels)
{
    // The upper limit keeps the length, plus the padding av_new_packet adds, within int.
    if (av.context == nullptr || data == nullptr || output == nullptr || maxFrames <= 0 || channels != channelCount ||
        length == 0 || length > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return 0;
    // av_new_packet zeroes the padding the decoder's bit reader may touch.
    if (av_new_packet(av.packet, static_cast<int>(length)) < 0)
        return 0;
    std::memcpy(av.packet->data, data, length);
    const int sent = avcodec_send_packet(av.context, av.packet);
    av_packet_unref(av.packet);
    if (sent < 0)
        return 0;

    int written = 0;
    bool first = true;
    // Frames are drained even when they are not written out, since a decoder with output pending
    // may refuse the next packet.
    while (avcodec_receive_frame(av.context, av.frame) == 0) {
        // The stream can decode to a channel count other than the one asked for. Such a frame is
        // skipped, because output is laid out for channelCount.
        if (first && av.frame->ch_layout.nb_channels == channelCount &&
            (av.frame->format == AV_SAMPLE_FMT_FLTP || av.frame->format == AV_SAMPLE_FMT_FLT)) {
            // With maxFrames 960 and a 1024-sample frame, 960 are written and the remaining 64 are
            // lost, not kept for the next call.
            const int n = std::min({av.frame->nb_samples, maxFrames, AacEncoder::kFrameSamples});
            const bool planar = av.frame->format == AV_SAMPLE_FMT_FLTP;
            for (int c = 0; c < channelCount; ++c) {
                // Planar data has one plane per channel, while packed data is interleaved in plane
                // 0.
                const auto* plane = reinterpret_cast<const float*>(av.frame->extended_data[planar ? c : 0]);
                for (int i = 0; i < n; ++i)
                    output[static_cast<std::size_t>(i * channelCount + c)] =
                        planar ? plane[i] : plane[static_cast<std::size_t>(i * channelCount + c)];
            }
            written = std::max(n, 0);
        }
        // Cleared even if the first frame was skipped, so a later frame does not take its place.
        first = false;
        av_frame_unref(av.frame);
    }
    return written;
}

// Leaves the codec untouched. A request for 1440 frames yields 1024, so the caller must go by the
// return value.
int AacDecoder::decodePLC(float* output, int frames, int channels)
{
    if (av.context == nullptr || output == nullptr || frames <= 0 || channels != channelCount)
        return 0;
    const int n = std::min(frames, AacEncoder::kFrameSamples);
    std::fill_n(output, static_cast<std::size_t>(n) * static_cast<std::size_t>(channels), 0.0f);
    return n;
}

void AacDecoder::reset()
{
    // Unlike the encoder, the decoder can be flushed, so its context and configuration stay in
    // place.
    if (av.context != nullptr)
        avcodec_flush_buffers(av.context);
}

// Lets the constructor's exception through, so the caller gets a working encoder or none.
std::unique_ptr<IEncoder> makeAacEncoder(int sampleRateHz, int channels, int bitrateBps)
{
    return std::make_unique<AacEncoder>(sampleRateHz, channels, bitrateBps);
}

// The pointer is non-null even when the decoder could not be opened; the failure shows only in
// decode calls returning 0.
std::unique_ptr<IDecoder> makeAacDecoder(int sampleRateHz, int channels)
{
    return std::make_unique<AacDecoder>(sampleRateHz, channels);
}

// Looks up the encoder by the name open() uses, without opening it, so a particular rate or
// channel count can still be refused later.
bool isAacAvailable()
{
    return avcodec_find_encoder_by_name("aac") != nullptr;
}

} // namespace sonvale
