/*
 * The tests fix the 22-byte frame header byte by byte and then follow packets through FrameWriter,
 * which puts a header before each non-empty packet, stores the frame in an optional SendHistory
 * and hands it to a callback. Two counters run through the stream: the sequence moves once per
 * packet sent, the timestamp by one frame length per encoder call that returned at least one
 * packet, even an empty one. Flags tell where a packet stands among those of its call.
 */
#include "core/media/AudioFrame.h"
#include "core/media/FrameValidation.h"
#include "core/media/SendHistory.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace sonvale {
namespace {

// The header is what validateFrame read back from the bytes, so the tests compare what went out
// and not the writer's own state.
struct Sent {
    FrameHeader header;
    std::vector<std::uint8_t> bytes;
};

// Frames one encoder call and decodes what was sent.
std::vector<Sent> writeFrame(FrameWriter& writer, const PacketList& packets, SendHistory* history = nullptr)
{
    std::vector<Sent> sent;
    writer.writeFrame(packets, history, [&](const std::uint8_t* data, std::size_t size) {
        Sent s;
        // Copied, so that the result does not depend on the writer's memory once the callback has
        // returned.
        s.bytes.assign(data, data + size);
        EXPECT_EQ(validateFrame(data, size, s.header), FrameCheck::valid);
        sent.push_back(s);
    });
    return sent;
}

TEST(FrameHeader, IsWrittenBigEndianFieldByField)
{
    FrameHeader h;
    h.version = 1;
    h.flags = 0x0C;
    h.codec = 2;
    h.channels = 12;
    h.bitsPerSample = 32;
    h.sampleRate = 48000;
    h.sequence = 0x01020304;
    h.timestamp = 0xA0B0C0D0;
    h.payloadLength = 65536;
    std::uint8_t out[kFrameHeaderBytes];
    writeFrameHeader(h, out);
    // Bytes 4 to 5 hold 32 bits per sample, 6 to 9 the rate (48000 is 0xBB80), 10 to 13 the
    // sequence, 14 to 17 the timestamp and 18 to 21 the payload length (65536 is 0x00010000).
    const std::uint8_t expected[kFrameHeaderBytes] = {1,    0x0C, 2,    12,   0x00, 0x20, 0x00, 0x00,
                                                      0xBB, 0x80, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0,
                                                      0xC0, 0xD0, 0x00, 0x01, 0x00, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + kFrameHeaderBytes),
              std::vector<std::uint8_t>(expected, expected + kFrameHeaderBytes));
}

TEST(FrameHeader, ReadsBackWhatWasWrittenInEitherOrder)
{
    FrameHeader h;
    h.version = 1;
    h.flags = 0x80;
    h.codec = 1;
    h.channels = 3;
    // No real sample size; its two bytes differ, so a swapped order would show.
    h.bitsPerSample = 0x0102;
    h.sampleRate = -2; // read as signed
    h.sequence = 0x01020304;
    h.timestamp = 0xA0B0C0D0;
    h.payloadLength = 0x00010000;
    std::uint8_t big[kFrameHeaderBytes];
    writeFrameHeader(h, big);
    EXPECT_EQ(readFrameHeader(big), h);

    // A phone's little-endian header: every multi-byte field reversed.
    std::uint8_t little[kFrameHeaderBytes];
    // Starts from the big-endian copy because the four leading one-byte fields are the same in
    // both orders.
    std::copy(big, big + kFrameHeaderBytes, little);
    for (auto [offset, size] : {std::pair{kFrameBitsPerSampleOffset, 2}, std::pair{kFrameSampleRateOffset, 4},
                                std::pair{kFrameSequenceOffset, 4}, std::pair{kFrameTimestampOffset, 4},
                                std::pair{kFramePayloadLengthOffset, 4}})
        std::reverse(little + offset, little + offset + size);
    EXPECT_EQ(readFrameHeaderLittleEndian(little), h);
}

TEST(FrameHeader, TalkbackAndResendFlags)
{
    struct Row {
        std::size_t length;
        std::uint8_t flags;
        bool talkback;
    };
    // A header alone is not a talkback frame; one payload byte makes it one.
    const Row rows[] = {{22, 0x80, false}, {23, 0x80, true}, {23, 0xFF, true}, {23, 0x7F, false}, {1000, 0x10, false}};
    // Both conditions count: more than 22 bytes and the top flag bit. 0xFF shows that other bits
    // do not disturb the test, 0x7F that they cannot replace the top one.
    for (const auto& r : rows) {
        std::vector<std::uint8_t> m(r.length, 0);
        m[kFrameFlagsOffset] = r.flags;
        EXPECT_EQ(isTalkbackFrame(m.data(), m.size()), r.talkback) << r.length << " bytes, flags " << int{r.flags};
    }
    // A null pointer gives false whatever length is claimed.
    EXPECT_FALSE(isTalkbackFrame(nullptr, 100));

    std::vector<std::uint8_t> frame(30, 0);
    // Flags are already set, so the check below shows that markResent adds its bit and keeps the
    // others.
    frame[kFrameFlagsOffset] = kFlagFirstOfSplit | kFlagMoreFollow;
    markResent(frame.data());
    EXPECT_EQ(frame[kFrameFlagsOffset], kFlagResent | kFlagFirstOfSplit | kFlagMoreFollow);
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 29) << "only the flags byte changes";
}

TEST(CodecKind, ByteAndWordForms)
{
    struct Row {
        std::uint8_t byte;
        CodecKind kind;
    };
    // The configuration's byte selects the encoder: 1 Opus, 2 AAC, anything else PCM.
    const Row rows[] = {{0, CodecKind::pcm}, {1, CodecKind::opus}, {2, CodecKind::aac}, {3, CodecKind::pcm}, {255, CodecKind::pcm}};
    for (const auto& r : rows)
        EXPECT_EQ(codecKindOfByte(r.byte), r.kind) << int{r.byte};
    // These numbers go into the header's codec byte, so changing them changes the frame format.
    EXPECT_EQ(codecByte(CodecKind::pcm), 0);
    EXPECT_EQ(codecByte(CodecKind::opus), 1);
    EXPECT_EQ(codecByte(CodecKind::aac), 2);
    EXPECT_EQ(codecByte(kLastCodecKind), 2);

    // PCM ignores the number; the compressed codecs append it after an underscore.
    EXPECT_EQ(codecWord(CodecKind::pcm, 128), "pcm");
    EXPECT_EQ(codecWord(CodecKind::opus, 128), "opus_128");
    EXPECT_EQ(codecWord(CodecKind::aac, 320), "aac_320");

    // Just two exact spellings count as PCM: mixed case, a trailing space and the empty word do
    // not.
    const std::pair<const char*, bool> words[] = {{"pcm", true}, {"PCM", true}, {"Pcm", false}, {"pcm ", false},
                                                  {"", false},   {"opus_128", false}, {"aac_64", false}};
    for (const auto& [word, pcm] : words)
        EXPECT_EQ(isPcmCodecWord(word), pcm) << "'" << word << "'";
}

TEST(FrameHeader, FlagsByPosition)
{
    struct Row {
        std::size_t index, count;
        std::uint8_t flags;
    };
    // 0x04 is set on each packet but the last of its call, and 0x08 joins it on the first of
    // several. A lone packet has neither, so {0, 1} gives 0x00.
    const Row rows[] = {{0, 1, 0x00}, {0, 2, 0x0C}, {1, 2, 0x00}, {0, 3, 0x0C},
                        {1, 3, 0x04}, {2, 3, 0x00}, {3, 5, 0x04}, {4, 5, 0x00}};
    for (const auto& r : rows)
        EXPECT_EQ(packetFlags(r.index, r.count), r.flags) << r.index << " of " << r.count;
}

TEST(FrameWriter, NumbersPacketsAndFramesOfEachEncoderCall)
{
    // One encoder call and what should leave the writer. Where nothing is sent the timestamp is
    // not compared, so those rows simply hold 0.
    struct Call {
        PacketList packets;
        std::vector<std::uint8_t> flags;       // of the packets actually sent
        std::vector<std::uint32_t> sequences;
        std::uint32_t timestamp;
    };
    const Packet p(5, 0xAB);
    // Counters carry over from row to row, as within one stream.
    const Call calls[] = {
        {{p}, {0x00}, {0}, 0},
        {{p, p}, {0x0C, 0x00}, {1, 2}, 960},
        {{}, {}, {}, 0}, // no packet: neither counter moves
        {{p, p, p}, {0x0C, 0x04, 0x00}, {3, 4, 5}, 1920},
        {{p, {}, p}, {0x0C, 0x00}, {6, 7}, 2880}, // the empty middle packet still counts for flags
        {PacketList(1), {}, {}, 0},                  // one empty packet: a frame with nothing sent
        {{p}, {0x00}, {8}, 4800},
    };
    // The timestamp is the frame number times 960. The call with one empty packet uses up frame 4
    // (3840) without sending, so the last row jumps from 2880 to 4800, while its sequence follows
    // on from 7 to 8.
    FrameWriter writer({CodecKind::pcm, 2, 48000, 960});
    for (const auto& call : calls) {
        const auto sent = writeFrame(writer, call.packets);
        // Must stop the test on a mismatch, since the loop below indexes the expected lists by the
        // packets sent.
        ASSERT_EQ(sent.size(), call.flags.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const FrameHeader& h = sent[i].header;
            EXPECT_EQ(h.flags, call.flags[i]);
            EXPECT_EQ(h.sequence, call.sequences[i]);
            EXPECT_EQ(h.timestamp, call.timestamp);
            EXPECT_EQ(h.version, 1);
            EXPECT_EQ(h.codec, 0);
            EXPECT_EQ(h.channels, 2);
            EXPECT_EQ(h.bitsPerSample, 32);
            EXPECT_EQ(h.sampleRate, 48000);
            EXPECT_EQ(h.payloadLength, 5u);
            EXPECT_EQ(sent[i].bytes.back(), 0xAB);
        }
    }
}

TEST(FrameWriter, SequenceAndTimestampWrapAt2To32)
{
    // 4473924 × 960 = 2^32 − 256: the next frame's timestamp wraps to 704.
    FrameWriter writer({CodecKind::opus, 1, 48000, 960}, 0xFFFFFFFEu, 4473924u);
    const Packet p(3, 1);
    // Three packets take the sequence across the wrap: 2^32 − 2, 2^32 − 1, 0.
    auto first = writeFrame(writer, {p, p, p});
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].header.sequence, 0xFFFFFFFEu);
    EXPECT_EQ(first[1].header.sequence, 0xFFFFFFFFu);
    EXPECT_EQ(first[2].header.sequence, 0u);
    EXPECT_EQ(first[0].header.timestamp, 4294967040u);
    auto second = writeFrame(writer, {p});
    EXPECT_EQ(second[0].header.sequence, 1u);
    // 4294967040 + 960 = 4294968000, and less 2^32 that is 704.
    EXPECT_EQ(second[0].header.timestamp, 704u);
}

TEST(FrameWriter, StoresEachFramedPacketBeforeSendingIt)
{
    SendHistory history(65536, 7);
    FrameWriter writer({CodecKind::opus, 2, 48000, 960});
    std::vector<bool> heldWhenSent;
    const PacketList packets{Packet(100, 1), Packet(9000, 2)}; // larger than the reserved buffer
    // The history is queried inside the callback, at the moment of sending. If the writer stored a
    // frame only afterwards, the probe would fail, and a resend request answered that early would
    // find nothing.
    writer.writeFrame(packets, &history, [&](const std::uint8_t* data, std::size_t size) {
        FrameHeader h;
        ASSERT_EQ(validateFrame(data, size, h), FrameCheck::valid);
        heldWhenSent.push_back(history.probe(h.sequence));
        std::vector<std::uint8_t> copy(size);
        // The stored copy must match the sent frame in full, header included: 9022 bytes for the
        // larger packet.
        ASSERT_EQ(history.copyOut(h.sequence, copy.data(), copy.size()), size);
        EXPECT_EQ(copy, std::vector<std::uint8_t>(data, data + size));
    });
    // A failed ASSERT inside the lambda leaves only the lambda, and a callback that never ran
    // would fail nothing; the two entries prove that both frames passed through.
    EXPECT_EQ(heldWhenSent, (std::vector<bool>{true, true}));
    EXPECT_EQ(history.storedCount(), 2u);
}

} // namespace
} // namespace sonvale
