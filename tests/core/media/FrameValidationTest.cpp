/*
 * Builds audio frame messages byte by byte and checks which result code the two validators return
 * for them. Each message is a header followed by filler payload, and its header can disagree with
 * the bytes really sent, which is how the length checks are reached. The plain validator reads the
 * header as big-endian only; the talkback one also accepts a little-endian header and reports the
 * order it found. The tests also pin what happens to the output arguments: they stay untouched
 * when the message is too short, and otherwise hold the decoded header even when the frame is
 * refused.
 */
#include "core/media/FrameValidation.h"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace sonvale {
namespace {

// A header that passes each check as long as payloadLength matches the bytes sent, so a test only
// has to change the field it is about. The sequence and timestamp consist of different bytes, so a
// swapped or misplaced byte shows up when headers are compared.
FrameHeader validHeader(std::uint32_t payloadLength)
{
    FrameHeader h;
    h.version = 1;
    h.flags = 0;
    h.codec = 1;
    h.channels = 2;
    h.bitsPerSample = 32;
    h.sampleRate = 48000;
    h.sequence = 0x11223344;
    h.timestamp = 0x55667788;
    h.payloadLength = payloadLength;
    return h;
}

// payloadBytes is the size really sent and is independent of h.payloadLength, so the two can be
// made to disagree. The header goes over the first bytes of the filler in big-endian order.
std::vector<std::uint8_t> message(const FrameHeader& h, std::size_t payloadBytes)
{
    std::vector<std::uint8_t> m(kFrameHeaderBytes + payloadBytes, 0x5A);
    writeFrameHeader(h, m.data());
    return m;
}

// The same header written entirely little-endian, as some phones do.
std::vector<std::uint8_t> littleEndianMessage(const FrameHeader& h, std::size_t payloadBytes)
{
    std::vector<std::uint8_t> m(kFrameHeaderBytes + payloadBytes, 0x5A);
    // Writes the low byte first: 48000 is 0xBB80, so four bytes at offset 6 become 80 BB 00 00.
    auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The fields are packed without padding, so the offsets are the running sum of the sizes and
    // the last field ends at byte 22.
    put(0, h.version, 1);
    put(1, h.flags, 1);
    put(2, h.codec, 1);
    put(3, h.channels, 1);
    put(4, h.bitsPerSample, 2);
    put(6, static_cast<std::uint32_t>(h.sampleRate), 4);
    put(10, h.sequence, 4);
    put(14, h.timestamp, 4);
    put(18, h.payloadLength, 4);
    return m;
}

TEST(FrameValidation, ResultCodesInCheckOrder)
{
    struct Row {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer.
        void (*change)(FrameHeader&);
        std::size_t payloadBytes;
        FrameCheck expected;
    };
    // Limits are tested on both sides where it matters: 12 channels pass and 13 fail, 8000 Hz
    // passes and 7999 fails. The rows with several bad fields fix the order of the checks, since
    // only the first failure is reported.
    const Row rows[] = {
        {"valid", [](FrameHeader&) {}, 10, FrameCheck::valid},
        {"one payload byte", [](FrameHeader& h) { h.payloadLength = 1; }, 1, FrameCheck::valid},
        {"any flags", [](FrameHeader& h) { h.flags = 0x80 | 0x10; }, 10, FrameCheck::valid},
        {"version 0", [](FrameHeader& h) { h.version = 0; }, 10, FrameCheck::badVersion},
        {"version 2", [](FrameHeader& h) { h.version = 2; }, 10, FrameCheck::badVersion},
        {"codec 2", [](FrameHeader& h) { h.codec = 2; }, 10, FrameCheck::valid},
        {"codec 3", [](FrameHeader& h) { h.codec = 3; }, 10, FrameCheck::badCodec},
        {"channels 0", [](FrameHeader& h) { h.channels = 0; }, 10, FrameCheck::badChannels},
        {"channels 12", [](FrameHeader& h) { h.channels = 12; }, 10, FrameCheck::valid},
        {"channels 13", [](FrameHeader& h) { h.channels = 13; }, 10, FrameCheck::badChannels},
        {"channels 255", [](FrameHeader& h) { h.channels = 255; }, 10, FrameCheck::badChannels},
        {"rate 7999", [](FrameHeader& h) { h.sampleRate = 7999; }, 10, FrameCheck::badSampleRate},
        {"rate 8000", [](FrameHeader& h) { h.sampleRate = 8000; }, 10, FrameCheck::valid},
        {"rate 192001", [](FrameHeader& h) { h.sampleRate = 192001; }, 10, FrameCheck::badSampleRate},
        {"rate negative", [](FrameHeader& h) { h.sampleRate = -48000; }, 10, FrameCheck::badSampleRate},
        {"rate 192000, 65536 bytes", [](FrameHeader& h) { h.sampleRate = 192000; h.payloadLength = 65536; }, 65536,
         FrameCheck::valid},
        {"65537 bytes, really sent", [](FrameHeader& h) { h.payloadLength = 65537; }, 65537, FrameCheck::payloadTooLong},
        {"length says more", [](FrameHeader& h) { h.payloadLength = 11; }, 10, FrameCheck::lengthMismatch},
        {"length says less", [](FrameHeader& h) { h.payloadLength = 9; }, 10, FrameCheck::lengthMismatch},
        {"first failure wins", [](FrameHeader& h) { h.version = 9; h.codec = 9; h.payloadLength = 3; }, 10,
         FrameCheck::badVersion},
        {"codec before channels", [](FrameHeader& h) { h.codec = 7; h.channels = 0; }, 10, FrameCheck::badCodec},
    };
    for (const auto& r : rows) {
        // The header starts out agreeing with the bytes sent, so only the row's change can break
        // it. "length says more" sends 10 bytes and then sets the field to 11.
        FrameHeader h = validHeader(static_cast<std::uint32_t>(r.payloadBytes));
        r.change(h);
        const auto m = message(h, r.payloadBytes);
        FrameHeader out;
        EXPECT_EQ(validateFrame(m.data(), m.size(), out), r.expected) << r.name;
        // The header is decoded whatever the outcome.
        EXPECT_EQ(out, h) << r.name;
    }
}

TEST(FrameValidation, TooShortLeavesTheHeaderUntouched)
{
    const auto full = message(validHeader(1), 1);
    FrameHeader untouched;
    untouched.sequence = 77;
    // Length 22 is a complete header with no payload, and it is still too short: a frame needs at
    // least one payload byte.
    for (std::size_t length : {0, 1, 21, 22}) {
        FrameHeader out = untouched;
        // Starting at little-endian shows whether the validator writes big-endian before it has
        // checked the length.
        WireByteOrder order = WireByteOrder::littleEndian;
        EXPECT_EQ(validateFrame(full.data(), length, out), FrameCheck::tooShort) << length;
        EXPECT_EQ(validateTalkbackFrame(full.data(), length, out, order), FrameCheck::tooShort) << length;
        EXPECT_EQ(out, untouched);
        EXPECT_EQ(order, WireByteOrder::littleEndian);
    }
    FrameHeader out;
    // A null pointer must be refused before the length is believed, here a length that would be
    // large enough.
    EXPECT_EQ(validateFrame(nullptr, 100, out), FrameCheck::tooShort);
}

TEST(FrameValidation, TalkbackAcceptsEitherByteOrder)
{
    FrameHeader h = validHeader(40);
    h.flags = kFlagTalkback;
    h.codec = 1;
    h.channels = 1;
    h.sampleRate = 16000;

    FrameHeader out;
    // The order starts at the wrong answer, so the check below passes only if the call really sets
    // it.
    WireByteOrder order = WireByteOrder::littleEndian;
    const auto big = message(h, 40);
    EXPECT_EQ(validateTalkbackFrame(big.data(), big.size(), out, order), FrameCheck::valid);
    EXPECT_EQ(order, WireByteOrder::bigEndian);
    EXPECT_EQ(out, h);

    const auto little = littleEndianMessage(h, 40);
    // The plain validator has no second attempt. Its big-endian reading turns the rate bytes 80 3E
    // 00 00 (16000) into 0x803E0000, which is negative as a signed value.
    EXPECT_NE(validateFrame(little.data(), little.size(), out), FrameCheck::valid);
    order = WireByteOrder::bigEndian;
    EXPECT_EQ(validateTalkbackFrame(little.data(), little.size(), out, order), FrameCheck::valid);
    EXPECT_EQ(order, WireByteOrder::littleEndian);
    EXPECT_EQ(out, h);
}

TEST(FrameValidation, TalkbackInvalidInBothOrdersGivesTheBigEndianCode)
{
    // Little-endian header with a wrong payload length: big-endian reads the
    // rate as negative (5); little-endian fails on the length.
    FrameHeader h = validHeader(41);
    // The header announces 41 bytes but 40 follow. The rate bytes 80 BB 00 00 read as 0x80BB0000
    // in big-endian, hence the negative rate.
    const auto little = littleEndianMessage(h, 40);
    FrameHeader out;
    WireByteOrder order = WireByteOrder::littleEndian;
    ASSERT_EQ(validateFrame(little.data(), little.size(), out), FrameCheck::badSampleRate);
    // Kept for comparison: when both readings fail, the caller must get this header back and not
    // the one from the little-endian attempt.
    const FrameHeader bigEndianReading = out;
    order = WireByteOrder::bigEndian;
    EXPECT_EQ(validateTalkbackFrame(little.data(), little.size(), out, order), FrameCheck::badSampleRate);
    EXPECT_EQ(out, bigEndianReading);
    EXPECT_EQ(order, WireByteOrder::bigEndian);

    // Version 2 fails in both orders: code 2.
    h = validHeader(40);
    // The version is a single byte, so it reads the same in both orders and the second attempt
    // cannot rescue the frame.
    h.version = 2;
    const auto bad = message(h, 40);
    EXPECT_EQ(validateTalkbackFrame(bad.data(), bad.size(), out, order), FrameCheck::badVersion);
}

TEST(FrameValidation, RandomBytesNeverPassWithAWrongLength)
{
    // A fixed seed gives the same byte sequences on each run, so a failure can be repeated.
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> m;
    for (int i = 0; i < 20000; ++i) {
        // Sizes run from 0 to 63, which covers empty input and messages shorter than the header.
        m.resize(rng() % 64);
        for (auto& b : m)
            b = static_cast<std::uint8_t>(rng());
        if (m.size() >= 2 && i % 2 == 0)
            m[0] = 1; // get past the version check often
        FrameHeader h;
        WireByteOrder order = WireByteOrder::bigEndian;
        if (validateFrame(m.data(), m.size(), h) == FrameCheck::valid) {
            // The unsigned subtraction cannot wrap here, because a valid frame is longer than its
            // header.
            EXPECT_EQ(h.payloadLength, m.size() - kFrameHeaderBytes);
        }
        if (validateTalkbackFrame(m.data(), m.size(), h, order) == FrameCheck::valid) {
            EXPECT_EQ(h.payloadLength, m.size() - kFrameHeaderBytes);
            EXPECT_TRUE(h.channels >= 1 && h.channels <= 12);
        }
    }
}

} // namespace
} // namespace sonvale
