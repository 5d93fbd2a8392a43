/*
 * Checks how a codec index maps to its label, bitrate, kind and word, and how the choice changes
 * when AAC cannot be used or the stream moves between Wi-Fi and Remote. FakeProcessor holds the
 * state and lends it to the model, so a test sets fields, calls the model and reads the same
 * fields back. AAC availability is shared by the whole process, and AacOverride fixes it for one
 * scope whatever the machine supports.
 */
#include "plugin/engine/CodecChoice.h"

#include "core/media/AudioCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonvale::codecchoice {
namespace {

// The processor's side: atomics, a parameter index and the host's record of
// every change gesture.
struct FakeProcessor {
    std::atomic<bool> remoteMode{false};
    // -1 means that no choice has been remembered for that mode yet.
    std::atomic<int> codecWifi{-1}, codecRemote{-1};
    std::atomic<bool> remoteCodecForced{false};
    std::atomic<int> migratedCodecIndex{-1};
    std::atomic<int> preparedChannels{2};
    int parameter = kDefaultCodecIndex;
    bool hasParameter = true;
    std::vector<int> gestures;

    CodecChoiceModel model()
    {
        // The model is built anew on each call, so what lasts between calls is these atomics and
        // the parameter. A missing parameter reads as -1.
        return {remoteMode, codecWifi, codecRemote, remoteCodecForced, migratedCodecIndex, preparedChannels,
                [this] { return hasParameter ? parameter : -1; },
                [this](int index) {
                    gestures.push_back(index);
                    parameter = index;
                }};
    }
};

// The destructor returns to -1, real detection, and not to the previous value, so overrides must
// not be nested.
struct AacOverride {
    explicit AacOverride(int value) { setAacAvailableOverride(value); }
    ~AacOverride() { setAacAvailableOverride(-1); }
};

TEST(CodecChoice, LabelsAndPresets)
{
    const auto& l = labels();
    // One PCM entry, six Opus rates, then the same six rates for AAC, so an AAC index is its Opus
    // counterpart plus 6.
    ASSERT_EQ(l.size(), 13u);
    EXPECT_EQ(l[0], "Lossless PCM");
    EXPECT_EQ(l[1], "Opus 64k");
    EXPECT_EQ(l[5], "Opus 256k");
    EXPECT_EQ(l[6], "Opus 320k");
    EXPECT_EQ(l[7], "AAC 64k (Apple)");
    EXPECT_EQ(l[12], "AAC 320k (Apple)");
    EXPECT_EQ(l[kDefaultCodecIndex], "Opus 256k");

    struct Row { int index, opus, aac; };
    const Row rows[] = {{0, 0, 0}, {1, 64, 0}, {3, 128, 0}, {6, 320, 0}, {7, 0, 64}, {9, 0, 128}, {12, 0, 320}, {13, 0, 0}, {-1, 0, 0}};
    for (const auto& r : rows) {
        EXPECT_EQ(opusPresetKbps(r.index), r.opus) << r.index;
        EXPECT_EQ(aacPresetKbps(r.index), r.aac) << r.index;
    }
}

TEST(CodecChoice, AacFallsBackToOpusOfTheSameRate)
{
    struct Row { int index; bool aac; int effective; };
    // Without AAC, 9 becomes 9 - 6 = 3; PCM and Opus indexes pass unchanged.
    const Row rows[] = {{9, true, 9}, {9, false, 3}, {7, false, 1}, {12, false, 6}, {0, false, 0}, {5, false, 5}};
    for (const auto& r : rows)
        EXPECT_EQ(effectiveCodecIndex(r.index, r.aac), r.effective) << r.index << " aac=" << r.aac;

    AacOverride unavailable(0);
    FakeProcessor p;
    p.parameter = 9;
    EXPECT_FALSE(aacAvailable());
    EXPECT_EQ(p.model().streamingCodecIndex(), 3);
    EXPECT_TRUE(p.model().isAacFallbackActive());
    p.parameter = 2;
    EXPECT_FALSE(p.model().isAacFallbackActive());
    // The migrated index now equals the current choice, so the fallback counts as active although
    // the parameter itself is not AAC.
    p.migratedCodecIndex = 2;
    EXPECT_TRUE(p.model().isAacFallbackActive());
    // Without a parameter there is no choice to compare, so the fallback is off even with the
    // migrated index still set, and streaming uses the default.
    p.hasParameter = false;
    EXPECT_FALSE(p.model().isAacFallbackActive());
    EXPECT_EQ(p.model().streamingCodecIndex(), kDefaultCodecIndex);
}

// The AAC encoder takes at most 8 channels: a wider track streams an AAC
// choice as the Opus choice of the same rate and shows the fallback note.
TEST(CodecChoice, AacChoiceOnMoreThanEightChannelsFallsBackToOpus)
{
    // Forced on, so that only the channel count decides the outcome.
    AacOverride available(1);
    struct Row {
        int channels;
        bool aac;
    };
    const Row rows[] = {{1, true}, {8, true}, {9, false}, {12, false}, {16, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.channels);
        EXPECT_EQ(aacAvailableFor(r.channels), r.aac);
        FakeProcessor p;
        p.preparedChannels = r.channels;
        p.parameter = 9; // AAC 128k
        EXPECT_EQ(p.model().streamingCodecIndex(), r.aac ? 9 : 3);
        EXPECT_EQ(p.model().isAacFallbackActive(), !r.aac);
        p.parameter = 3;
        EXPECT_EQ(p.model().streamingCodecIndex(), 3);
        EXPECT_FALSE(p.model().isAacFallbackActive());
    }

    // A remembered AAC choice comes back as Opus on such a track.
    FakeProcessor p;
    p.preparedChannels = 10;
    p.parameter = 12;
    // Remote forces Opus while Wi-Fi remembers 12. Switching back restores it through the
    // fallback, 12 - 6 = 6, since 10 channels are too many for AAC.
    p.model().switchMode(true);
    p.model().switchMode(false);
    EXPECT_EQ(p.parameter, 6);
}

TEST(CodecChoice, CodecKindAndWordOfEachChoice)
{
    struct Row {
        int index;
        CodecKind kind;
        const char* word;
    };
    // Kinds split at 0, 1 to 6 and 7 to 12. The last two rows pin the answers for an index out of
    // range, where kind and word are chosen separately.
    const Row rows[] = {{0, CodecKind::pcm, "pcm"},      {1, CodecKind::opus, "opus_64"},  {2, CodecKind::opus, "opus_96"},
                        {3, CodecKind::opus, "opus_128"}, {4, CodecKind::opus, "opus_192"}, {5, CodecKind::opus, "opus_256"},
                        {6, CodecKind::opus, "opus_320"}, {7, CodecKind::aac, "aac_64"},    {8, CodecKind::aac, "aac_96"},
                        {9, CodecKind::aac, "aac_128"},   {10, CodecKind::aac, "aac_192"},  {11, CodecKind::aac, "aac_256"},
                        {12, CodecKind::aac, "aac_320"},  {13, CodecKind::opus, "pcm"},     {-1, CodecKind::opus, "pcm"}};
    for (const auto& r : rows) {
        EXPECT_EQ(codecKindOf(r.index), r.kind) << r.index;
        EXPECT_EQ(codecWord(r.index), r.word) << r.index;
    }
}

TEST(CodecChoice, AvailabilityOverride)
{
    {
        AacOverride available(1);
        EXPECT_TRUE(aacAvailable());
    }
    // The inner scope has ended, so the override is already back at -1.
    EXPECT_EQ(aacAvailableOverride(), -1);
    EXPECT_EQ(aacAvailable(), sonvale::isAacAvailable());
}

TEST(CodecChoice, ModeSwitchesRememberAndForceOpus)
{
    // Wi-Fi PCM to Remote: Opus 256k forced, PCM remembered; back restores it.
    {
        FakeProcessor p;
        p.parameter = 0;
        p.model().switchMode(true);
        EXPECT_EQ(p.parameter, 5);
        EXPECT_EQ(p.codecWifi, 0);
        EXPECT_TRUE(p.remoteCodecForced);
        p.model().switchMode(false);
        EXPECT_EQ(p.parameter, 0);
        EXPECT_FALSE(p.remoteCodecForced);
        EXPECT_FALSE(p.remoteMode);
    }
    // Remote Opus 96k, Wi-Fi AAC 128k, back to Remote: Opus 96k again.
    {
        FakeProcessor p;
        p.remoteMode = true;
        p.parameter = 2;
        // Leaving Remote stores 2 as the Remote choice. As that is Opus, the later return needs no
        // forcing and the flag stays false.
        p.model().switchMode(false);
        p.parameter = 9;
        p.model().switchMode(true);
        EXPECT_EQ(p.parameter, 2);
        EXPECT_FALSE(p.remoteCodecForced);
        EXPECT_EQ(p.codecWifi, 9);
    }
    // Already Remote: nothing changes, even for PCM.
    {
        FakeProcessor p;
        p.remoteMode = true;
        p.parameter = 0;
        // switchMode acts only on a change of mode; normalizeRemoteCodec is the call that replaces
        // an AAC choice while already in Remote.
        p.model().switchMode(true);
        EXPECT_EQ(p.parameter, 0);
        EXPECT_TRUE(p.gestures.empty());
    }
    // A remembered AAC choice comes back as Opus when AAC is unavailable.
    {
        AacOverride unavailable(0);
        FakeProcessor p;
        p.parameter = 10;
        p.model().switchMode(true);  // forced to 5, Wi-Fi remembers 10
        p.model().switchMode(false); // 10 -> 4
        EXPECT_EQ(p.parameter, 4);
    }
    // Forcing prefers the remembered Remote Opus choice.
    {
        FakeProcessor p;
        p.remoteMode = true;
        p.codecRemote = 3;
        // 8 is AAC 96k, which Remote does not keep. It moves to the Wi-Fi memory, and the
        // remembered 3 is used instead of the default 5.
        p.parameter = 8;
        p.model().normalizeRemoteCodec();
        EXPECT_EQ(p.parameter, 3);
        EXPECT_EQ(p.codecWifi, 8);
        EXPECT_TRUE(p.remoteCodecForced);
    }
    // No parameter: only the mode and the flag change.
    {
        FakeProcessor p;
        p.hasParameter = false;
        // Set beforehand to show that the switch clears it although there is no codec to force.
        p.remoteCodecForced = true;
        p.model().switchMode(true);
        EXPECT_TRUE(p.remoteMode);
        EXPECT_FALSE(p.remoteCodecForced);
        EXPECT_TRUE(p.gestures.empty());
    }
    // Normalising in Wi-Fi mode does nothing.
    {
        FakeProcessor p;
        p.parameter = 0;
        p.model().normalizeRemoteCodec();
        EXPECT_EQ(p.parameter, 0);
        EXPECT_TRUE(p.gestures.empty());
    }
}

} // namespace
} // namespace sonvale::codecchoice
