/*
 * Wraps libopus encoders and decoders for interleaved float audio. The channels are split into
 * stereo pairs, plus a final mono stream for an odd count, and each stream has its own Opus state.
 * One stream yields a plain Opus packet, while several are joined into one packet behind a count
 * byte and length prefixes, which the decoder takes apart in the same order. Encoding errors from
 * Opus are thrown, but decoding reports failure as 0 frames. A separate mono encoder is tuned for
 * speech, and the factories at the end hand these classes out through their interfaces.
 */
#include "core/media/OpusCodec.h"

#include "core/media/CodecKind.h"

#include <algorithm>
#include <climits>
#include <opus/opus.h>
#include <stdexcept>

namespace sonvale {

namespace {

// Channels of stream k of a channels-wide layout: stereo, except a final
// mono stream for an odd count.
int streamChannels(int k, int streamCount, int channels)
{
    // For 5 channels there are 3 streams: k = 0 and 1 are stereo and k = 2 is mono. For 6 channels
    // all 3 are stereo.
    return (k == streamCount - 1 && channels % 2 == 1) ? 1 : 2;
}

// The streams of a channels-wide layout, each made by create(stream
// channels, &error); on an error the ones made so far are destroyed and the
// error is thrown under `operation`'s name.
template <typename Stream, typename Create, typename Destroy>
std::vector<Stream> makeStreams(int channels, const char* operation, Create create, Destroy destroy)
{
    if (channels < 1 || channels > kMaxStreamChannels)
        throwOpusError(operation, OPUS_BAD_ARG);
    const int n = (channels + 1) / 2;
    std::vector<Stream> streams;
    // Reserving first keeps push_back from reallocating, and so from throwing, while a new handle
    // is not yet in the list.
    streams.reserve(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        const int c = streamChannels(k, n, channels);
        int error = OPUS_OK;
        auto* handle = create(c, &error);
        if (error != OPUS_OK || handle == nullptr) {
            // The caller is still in its constructor, so its destructor will not run; the handles
            // made so far must be released here.
            for (auto& s : streams)
                destroy(s.handle);
            // A null handle without an error code is reported as a failed allocation.
            throwOpusError(operation, error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
        }
        streams.push_back({handle, c});
    }
    return streams;
}

} // namespace

// Always throws, so callers need no return after it.
void throwOpusError(const char* operation, int code)
{
    throw std::runtime_error(std::string(operation) + ": " + opus_strerror(code));
}

// ---- encoder ----

OpusEncoder_::OpusEncoder_(int sampleRateHz, int channels, int bitrateBps, int frameSize)
    : channelCount(channels), frameSize(frameSize), packetScratch(kMaxPacketBytes)
{
    // Checked before any stream exists; a negative size would turn into a huge one when the
    // scratch buffer is sized.
    if (frameSize <= 0)
        throwOpusError("opus_encoder_create", OPUS_BAD_ARG);
    streams = makeStreams<Stream>(
        channels, "opus_encoder_create",
        [&](int c, int* error) { return opus_encoder_create(sampleRateHz, c, OPUS_APPLICATION_AUDIO, error); },
        opus_encoder_destroy);
    const int n = static_cast<int>(streams.size());
    // The total is shared equally, a mono stream getting as much as a stereo one. For 5 channels
    // at 256000 each of the 3 streams gets 85333, the remainder being dropped.
    for (auto& s : streams)
        opus_encoder_ctl(s.handle, OPUS_SET_BITRATE(bitrateBps / n));
    // Two channels are the widest stream, so one buffer serves all streams in turn. A single
    // stream reads the caller's samples directly and needs none.
    if (n > 1)
        floatScratch.resize(static_cast<std::size_t>(frameSize) * 2);
}

OpusEncoder_::~OpusEncoder_()
{
    for (auto& s : streams)
        opus_encoder_destroy(s.handle);
}

PacketList OpusEncoder_::encode(const float* samples, int frames, int channels)
{
    PacketList packets;
    encodeInto(samples, frames, channels, packets);
    return packets;
}

// Encodes the first frameSize frames and ignores any beyond them. The list is overwritten to hold
// exactly one packet, whose memory is reused when the caller passes the same list again.
void OpusEncoder_::encodeInto(const float* samples, int frames, int channels, PacketList& packets)
{
    if (samples == nullptr || frames < frameSize || channels != channelCount)
        throw std::invalid_argument("opus encode: expected " + std::to_string(frameSize) + " frames of " +
                                    std::to_string(channelCount) + " channels");
    packets.resize(1);
    Packet& out = packets[0];
    out.clear();

    if (streams.size() == 1) {
        // Opus writes straight into the packet, so it is opened to the full limit first and cut to
        // the real length afterwards.
        out.resize(kMaxPacketBytes);
        const int len = opus_encode_float(streams[0].handle, samples, frameSize, out.data(), kMaxPacketBytes);
        if (len < 0) {
            out.clear();
            throwOpusError("opus_encode_float", len);
        }
        out.resize(static_cast<std::size_t>(len));
        return;
    }

    // Room for the worst case: the count byte, then two length bytes and a full packet per stream.
    out.reserve(1 + streams.size() * (2 + kMaxPacketBytes));
    out.push_back(static_cast<std::uint8_t>(streams.size()));
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const int c = streams[k].channels;
        // Every stream before k is stereo, so stream k starts at channel 2k.
        const std::size_t first = 2 * k;
        // Copies this stream's channels out of the interleaved input. With 5 channels, k = 1, i =
        // 10 and j = 1, sample 10 * 5 + 2 + 1 = 53 goes to scratch index 21.
        for (int i = 0; i < frameSize; ++i)
            for (int j = 0; j < c; ++j)
                floatScratch[static_cast<std::size_t>(i * c + j)] =
                    samples[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + first + static_cast<std::size_t>(j)];
        const int len = opus_encode_float(streams[k].handle, floatScratch.data(), frameSize, packetScratch.data(),
                                          kMaxPacketBytes);
        if (len < 0) {
            // Drops the streams already written, so no partial packet is left behind.
            out.clear();
            throwOpusError("opus_encode_float", len);
        }
        // High byte first: a length of 300 is stored as 1, 44.
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len & 0xFF));
        out.insert(out.end(), packetScratch.begin(), packetScratch.begin() + len);
    }
}

void OpusEncoder_::setBitrate(int bitsPerSecond)
{
    const int n = streams.empty() ? 1 : static_cast<int>(streams.size());
    for (auto& s : streams)
        opus_encoder_ctl(s.handle, OPUS_SET_BITRATE(bitsPerSecond / n));
}

// Adds up what the streams report, so the sum can fall just short of the requested rate: 3 streams
// set from 256000 give 255999.
int OpusEncoder_::targetBitrateBps() const
{
    int sum = 0;
    for (const auto& s : streams) {
        opus_int32 b = 0;
        if (opus_encoder_ctl(s.handle, OPUS_GET_BITRATE(&b)) == OPUS_OK)
            sum += b;
    }
    return sum;
}

void OpusEncoder_::reset()
{
    for (auto& s : streams)
        opus_encoder_ctl(s.handle, OPUS_RESET_STATE);
}

// ---- decoder ----

OpusDecoder_::OpusDecoder_(int sampleRateHz, int channels, int maxFrames)
    : channelCount(channels), maxFrames(std::max(0, maxFrames))
{
    streams = makeStreams<Stream>(
        channels, "opus_decoder_create",
        [&](int c, int* error) { return opus_decoder_create(sampleRateHz, c, error); }, opus_decoder_destroy);
    // Sized from the member, which is clamped to zero or more, and not from the parameter that
    // hides it.
    scratch.resize(static_cast<std::size_t>(this->maxFrames) * 2);
}

OpusDecoder_::~OpusDecoder_()
{
    destroyStreams();
}

// Emptying the list makes a second call harmless and lets the decode methods return 0 afterwards.
void OpusDecoder_::destroyStreams()
{
    for (auto& s : streams)
        opus_decoder_destroy(s.handle);
    streams.clear();
}

// Null data is refused here because decodeStreams takes it as a request for concealment. The frame
// count is capped at maxFrames, the size the scratch buffer was made for.
int OpusDecoder_::decode(const std::uint8_t* data, std::size_t length, float* output, int maxFramesArg, int channels)
{
    if (output == nullptr || streams.empty() || maxFramesArg <= 0 || channels != channelCount || data == nullptr ||
        length < 1 || length > static_cast<std::size_t>(INT_MAX))
        return 0;
    return decodeStreams(data, length, output, std::min(maxFramesArg, maxFrames));
}

// Fills in for a lost packet: with null data Opus extrapolates from its earlier state, and
// `frames` sets how much to produce.
int OpusDecoder_::decodePLC(float* output, int frames, int channels)
{
    if (output == nullptr || streams.empty() || frames <= 0 || channels != channelCount)
        return 0;
    return decodeStreams(nullptr, 0, output, std::min(frames, maxFrames));
}

// Returns frames per channel, or 0 on failure. With several streams, a failure part way can leave
// earlier channels already written and their decoders advanced, so the output must be ignored on
// 0.
int OpusDecoder_::decodeStreams(const std::uint8_t* data, std::size_t length, float* output, int frames)
{
    if (frames <= 0)
        return 0;
    if (streams.size() == 1) {
        const int got = opus_decode_float(streams[0].handle, data, static_cast<opus_int32>(length), output, frames, 0);
        return got < 1 ? 0 : got;
    }

    // Multistream layout: a stream-count byte, then per stream a big-endian
    // 16-bit length and that many bytes. Every read is checked against `length`.
    std::size_t pos = 0;
    if (data != nullptr) {
        // Reading the first byte relies on decode having refused an empty packet.
        if (data[0] != streams.size())
            return 0;
        pos = 1;
    }
    // -1 means no stream has been decoded yet; after the first, each must yield the same frame
    // count or the channels would not line up.
    int decoded = -1;
    for (std::size_t k = 0; k < streams.size(); ++k) {
        const std::uint8_t* streamData = nullptr;
        std::size_t streamLength = 0;
        if (data != nullptr) {
            // pos never exceeds length, so this unsigned subtraction cannot wrap.
            if (length - pos < 2)
                return 0;
            streamLength = (std::size_t{data[pos]} << 8) | data[pos + 1];
            pos += 2;
            if (length - pos < streamLength)
                return 0;
            streamData = data + pos;
            pos += streamLength;
        }
        const int got = opus_decode_float(streams[k].handle, streamData, static_cast<opus_int32>(streamLength),
                                          scratch.data(), frames, 0);
        if (got < 1 || (decoded >= 0 && got != decoded))
            return 0;
        decoded = got;
        const int c = streams[k].channels;
        // The reverse of the encoder's split: the stream's channels go back to positions 2k onward
        // in each output frame.
        for (int i = 0; i < got; ++i)
            for (int j = 0; j < c; ++j)
                output[static_cast<std::size_t>(i) * static_cast<std::size_t>(channelCount) + 2 * k +
                       static_cast<std::size_t>(j)] = scratch[static_cast<std::size_t>(i * c + j)];
    }
    return decoded;
}

void OpusDecoder_::reset()
{
    for (auto& s : streams)
        opus_decoder_ctl(s.handle, OPUS_RESET_STATE);
}

// ---- voice encoder ----

OpusVoipMonoEncoder::OpusVoipMonoEncoder(int sampleRateHz, int bitrateBps, int frameSize) : frameSize(frameSize)
{
    int error = OPUS_OK;
    handle = opus_encoder_create(sampleRateHz, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || handle == nullptr)
        throwOpusError("opus_encoder_create (voip)", error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
    opus_encoder_ctl(handle, OPUS_SET_BITRATE(bitrateBps));
    opus_encoder_ctl(handle, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    // With DTX on, Opus may return packets of a byte or two during silence; encode passes them on
    // unchanged.
    opus_encoder_ctl(handle, OPUS_SET_DTX(1));
}

OpusVoipMonoEncoder::~OpusVoipMonoEncoder()
{
    opus_encoder_destroy(handle);
}

// Unsuitable input gives an empty list here, where OpusEncoder_ throws; only a failure inside Opus
// throws.
PacketList OpusVoipMonoEncoder::encode(const float* samples, int frames, int channels)
{
    PacketList packets;
    if (channels != 1 || samples == nullptr || frames < frameSize)
        return packets;
    Packet out(4000);
    const int len = opus_encode_float(handle, samples, frameSize, out.data(), static_cast<opus_int32>(out.size()));
    if (len < 0)
        throwOpusError("opus_encode_float (voip)", len);
    out.resize(static_cast<std::size_t>(len));
    packets.push_back(std::move(out));
    return packets;
}

void OpusVoipMonoEncoder::setBitrate(int bitsPerSecond)
{
    opus_encoder_ctl(handle, OPUS_SET_BITRATE(bitsPerSecond));
}

void OpusVoipMonoEncoder::reset()
{
    opus_encoder_ctl(handle, OPUS_RESET_STATE);
}

std::unique_ptr<IEncoder> makeOpusEncoder(int sampleRateHz, int channels, int bitrateBps, int frameSize)
{
    return std::make_unique<OpusEncoder_>(sampleRateHz, channels, bitrateBps, frameSize);
}

std::unique_ptr<IEncoder> makeOpusEncoderVoip(int sampleRateHz, int bitrateBps, int frameSize)
{
    return std::make_unique<OpusVoipMonoEncoder>(sampleRateHz, bitrateBps, frameSize);
}

std::unique_ptr<IDecoder> makeOpusDecoder(int sampleRateHz, int channels, int maxFrames)
{
    return std::make_unique<OpusDecoder_>(sampleRateHz, channels, maxFrames);
}

} // namespace sonvale
