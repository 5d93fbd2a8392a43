#pragma once
// AAC-LC on FFmpeg's native `aac` encoder and decoder: raw AAC frames of
// 1024 samples per channel (no ADTS header), up to 48000 Hz. The encoder
// takes 1 to 8 channels in FFmpeg's default order for that count (so with
// 6 channels the fourth is the band-limited LFE channel); the decoder 1 to
// 6 and 8.
// Log lines go to standard error. Thread: one owner thread per object.
#include "core/media/AudioCodec.h"

#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace sonvale {

// An FFmpeg codec context with the frame and packet it works with.
struct AvCodecHandles {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    // Allocates all three for `codec`: 0, or FFmpeg's error code.
    int allocate(const AVCodec* codec);
    void release();
};

class AacEncoder final : public IEncoder {
public:
    static constexpr int kFrameSamples = 1024;

    // Throws "AAC encoder unavailable (error <code>, sr=<rate> ch=<channels>)"
    // with FFmpeg's error code when the encoder cannot be opened.
    AacEncoder(int sampleRateHz, int channels, int bitrateBps);
    ~AacEncoder() override;
    AacEncoder(const AacEncoder&) = delete;
    AacEncoder& operator=(const AacEncoder&) = delete;

    // Input collects in a 1024-frame accumulator; each full accumulator is
    // one encoder call, and a packet that comes out is appended. So a 20 ms
    // frame yields zero or one packet (the encoder also holds one frame of
    // look-ahead, so the first packet comes a frame later).
    [[nodiscard]] PacketList encode(const float* samples, int frames, int channels) override;
    void setBitrate(int bitsPerSecond) override;
    int targetBitrateBps() const override;
    void reset() override;

private:
    void encodeAccumulated(PacketList& out);
    void open();
    void close();

    int sampleRateHz;
    int channelCount;
    int bitrateBps;
    AvCodecHandles av; // context null when closed
    std::vector<float> accumulator; // kFrameSamples × channels, interleaved
    int accumulated = 0;            // frames in the accumulator
    long long nextPts = 0;
};

class AacDecoder final : public IDecoder {
public:
    // A creation failure only logs; every call then decodes 0 frames.
    AacDecoder(int sampleRateHz, int channels);
    ~AacDecoder() override;
    AacDecoder(const AacDecoder&) = delete;
    AacDecoder& operator=(const AacDecoder&) = delete;

    // One raw AAC-LC packet per call, at most 1024 frames out.
    [[nodiscard]] int decode(const std::uint8_t* data, std::size_t length, float* output, int maxFrames,
                             int channels) override;
    int decodePLC(float* output, int frames, int channels) override; // up to 1024 frames of silence
    void reset() override;

private:
    int channelCount;
    AvCodecHandles av; // context null when creation failed
};

} // namespace sonvale
