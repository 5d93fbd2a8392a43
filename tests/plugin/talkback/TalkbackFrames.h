/*
 * Builds talkback frames in memory for receiver tests. A spec supplies the header fields, and
 * talkbackFrame writes them in front of the payload without checking either, so a test can also
 * make frames that must be refused. Payloads come from pcmPayload or from OpusTone, which keeps
 * its encoder and tone position between calls so that its packets form one continuous stream.
 */
#pragma once
// Talkback frames as phones send them: the 22-byte header in either byte
// order, then an Opus packet or native-order float PCM.
#include "core/media/AudioCodec.h"
#include "core/media/AudioFrame.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace sonvale::testing {

using Bytes = std::vector<std::uint8_t>;

struct TalkbackFrameSpec {
    std::uint8_t codec = 1; // 0 PCM, 1 Opus, 2 AAC
    std::uint8_t channels = 1;
    std::int32_t sampleRate = 48000;
    bool littleEndian = false;
    std::uint8_t version = 1;
    std::uint8_t flags = kFlagTalkback;
};

// Writes the lowest byte first: 48000 is 0xBB80 and becomes 80 BB 00 00. At most 4 bytes, since a
// 32-bit value cannot be shifted further.
inline void putLittleEndian(std::uint8_t* out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes talkbackFrame(const TalkbackFrameSpec& s, const Bytes& payload)
{
    Bytes out(kFrameHeaderBytes + payload.size());
    if (s.littleEndian) {
        out[0] = s.version;
        out[1] = s.flags;
        out[2] = s.codec;
        out[3] = s.channels;
        // Bits per sample, rate, sequence and payload length sit at offsets 4, 6, 10 and 18, with
        // the same values as in the other branch.
        putLittleEndian(&out[4], 32, 2);
        putLittleEndian(&out[6], static_cast<std::uint32_t>(s.sampleRate), 4);
        putLittleEndian(&out[10], 7, 4);
        putLittleEndian(&out[14], 0, 4);
        putLittleEndian(&out[18], static_cast<std::uint32_t>(payload.size()), 4);
    } else {
        FrameHeader h;
        h.version = s.version;
        h.flags = s.flags;
        h.codec = s.codec;
        h.channels = s.channels;
        h.bitsPerSample = 32;
        h.sampleRate = s.sampleRate;
        h.sequence = 7;
        h.payloadLength = static_cast<std::uint32_t>(payload.size());
        writeFrameHeader(h, out.data());
    }
    std::memcpy(out.data() + kFrameHeaderBytes, payload.data(), payload.size());
    return out;
}

inline Bytes pcmPayload(const std::vector<float>& samples)
{
    // Samples keep the machine's byte order whichever order the header uses.
    Bytes out(samples.size() * 4);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// `count` samples of a sine, continuing from sample index `start`.
inline std::vector<float> tone(double hz, double rateHz, double amplitude, int count, long long start = 0)
{
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<float>(
            amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(start + i) / rateHz));
    return out;
}

// Mono Opus 20 ms packets of a tone, as a phone's encoder makes them.
class OpusTone {
public:
    OpusTone(int rateHz, double hz, double amplitude)
        : rate(rateHz), frequency(hz), level(amplitude), encoder(makeOpusEncoder(rateHz, 1, 64000, rateHz / 50))
    {
    }
    Bytes nextPacket()
    {
        const int n = rate / 50;
        // Starting at position keeps the sine unbroken across packets.
        const auto pcm = tone(frequency, rate, level, n, position);
        position += n;
        PacketList packets;
        encoder->encodeInto(pcm.data(), n, 1, packets);
        return packets.at(0);
    }
    // The channel count changes only the header; the packet inside stays mono.
    Bytes nextFrame(std::uint8_t channels = 1)
    {
        return talkbackFrame({.codec = 1, .channels = channels, .sampleRate = rate}, nextPacket());
    }

private:
    int rate;
    double frequency;
    double level;
    long long position = 0;
    std::unique_ptr<IEncoder> encoder;
};

} // namespace sonvale::testing
