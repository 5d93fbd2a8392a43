// The values a start derives: codec words, the Remote mapping, DNS-SD name
// and TXT record, repair history and window, and create_session.
#include "plugin/stream/StreamSetup.h"

#include "helper/ServiceName.h"

#include <gtest/gtest.h>

namespace sonvale::streamsetup {
namespace {

// Each row checks one index three ways: its Wi-Fi word, its Remote index, and the word that the
// Remote index gives when it is fed back to codecWord. Index 9, for example, is aac_128 on Wi-Fi,
// maps to 3, and 3 reads back as opus_128.
TEST(StreamSetup, CodecWordsForWifiAndRemote)
{
    struct Row {
        int index;
        const char* wifi;
        int remoteIndex;
        const char* remote;
    };
    // PCM and the AAC entries have no Remote form of their own: PCM goes to 6, and an AAC index
    // drops by 6. The last two rows sit just outside the range 0 to 12 and give the same results
    // as index 0.
    const Row rows[] = {
        {0, "pcm", 6, "opus_320"},         {1, "opus_64", 1, "opus_64"},   {2, "opus_96", 2, "opus_96"},
        {3, "opus_128", 3, "opus_128"},    {4, "opus_192", 4, "opus_192"}, {5, "opus_256", 5, "opus_256"},
        {6, "opus_320", 6, "opus_320"},    {7, "aac_64", 1, "opus_64"},    {8, "aac_96", 2, "opus_96"},
        {9, "aac_128", 3, "opus_128"},     {10, "aac_192", 4, "opus_192"}, {11, "aac_256", 5, "opus_256"},
        {12, "aac_320", 6, "opus_320"},    {-1, "pcm", 6, "opus_320"},     {13, "pcm", 6, "opus_320"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(codecWord(r.index), r.wifi) << r.index;
        EXPECT_EQ(remoteCodecIndex(r.index), r.remoteIndex) << r.index;
        EXPECT_EQ(codecWord(remoteCodecIndex(r.index)), r.remote) << r.index;
    }
}

TEST(StreamSetup, InstanceNameAndTxtRecord)
{
    EXPECT_EQ(instanceName("Final Mix", 49152), "Final Mix:49152");
    EXPECT_EQ(instanceName("Bus: A/B", 7), "Bus: A/B:7") << "passed on unchanged";
    const std::map<std::string, std::string> txt = {{"codec", "aac_256"}, {"channels", "6"}, {"sampleRate", "44100"},
                                                    {"hasPin", "false"}, {"sessionId", "abc"}};
    // The maps are compared whole, so an extra or missing key fails as well as a wrong value.
    // Numbers and flags must arrive as text.
    EXPECT_EQ(txtRecord("aac_256", 6, 44100, "", "abc"), txt);
    EXPECT_EQ(txtRecord("pcm", 2, 48000, "1234", "s").at("hasPin"), "true");
}

// DNS-SD holds 63 bytes of a name. Cut by whole UTF-8 sequences alone, an
// 81-byte name was registered ending in a bare virama (its ZWNJ, the rest and
// ":port" gone); a lone flag letter or a letter without its accent are the
// same fault. The cut now falls between two user-perceived characters.
TEST(StreamSetup, ALongNameIsCutBetweenCharactersNotInsideOne)
{
    // sanitizeServiceName fills the buffer and returns the length it used. The string is built
    // from that length, so the buffer needs no terminator.
    const auto registered = [](const std::string& instance) {
        char out[helper::kMaxServiceNameBytes];
        return std::string(out, helper::sanitizeServiceName(instance.data(), instance.size(), out));
    };
    // These four take 3 bytes each. After 55 letters, ka and the virama end at byte 61 and the
    // ZWNJ would end at 64, so a cut by sequences stops at 61. The expected name drops the whole
    // cluster and ends at 55.
    const std::string ka = "\xE0\xA4\x95", virama = "\xE0\xA5\x8D", zwnj = "\xE2\x80\x8C", ssa = "\xE0\xA4\xB7";
    // The flag is 8 bytes: after 55 letters it ends exactly at 63 and stays, after 56 it would end
    // at 64 and goes entirely.
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // two regional indicators
    // The accent is 2 bytes. In the control-byte case the four tabs vanish first, so 60 + 1 + 2
    // makes exactly 63 and the accented letter is kept.
    const std::string acute = "\xCC\x81";                         // combining
    struct Case {
        const char* what;
        std::string name;
        std::string want; // the name as registered
    } cases[] = {
        {"fits: unchanged", "Final Mix", "Final Mix:7000"},
        {"ASCII: the first 63 bytes", std::string(70, 'a'), std::string(63, 'a')},
        {"virama and ZWNJ across the limit", std::string(55, 'a') + ka + virama + zwnj + ssa + std::string(20, 'b'),
         std::string(55, 'a')},
        {"a flag across the limit", std::string(56, 'a') + flag + "xyz", std::string(56, 'a')},
        {"a flag that fits", std::string(55, 'a') + flag + "xyz", std::string(55, 'a') + flag},
        {"an accent across the limit", std::string(62, 'a') + "e" + acute + "z", std::string(62, 'a')},
        {"control bytes do not count", std::string(60, 'a') + "\t\t\t\t" + "e" + acute, std::string(60, 'a') + "e" + acute},
        {"spaces before the cut are trimmed", std::string(60, 'a') + "  e" + acute + "z", std::string(60, 'a')},
    };
    for (const auto& c : cases) {
        const auto got = registered(instanceName(c.name, 7000));
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_LE(got.size(), helper::kMaxServiceNameBytes) << c.what;
    }
    // One character longer than a whole name: cut by sequences as before.
    std::string zalgo = "a";
    // The name is 1 + 40 * 2 = 81 bytes of a single character. Dropping it whole would leave
    // nothing, so 31 accents are kept: 1 + 31 * 2 = 63.
    for (int i = 0; i < 40; ++i)
        zalgo += acute;
    EXPECT_EQ(registered(instanceName(zalgo, 7000)).size(), 63u);
}

// Pinned as computed in double precision: 96 and 192 kbit/s truncate to 299 s.
TEST(StreamSetup, RepairHistorySizeAndWindow)
{
    auto opus = [](int bitrate) {
        PipelineConfig c;
        c.bitrate = bitrate;
        return c;
    };
    auto pcm = [](int channels, int rate) {
        PipelineConfig c;
        c.codec = 0;
        c.bitrate = 0;
        c.channels = channels;
        c.sampleRate = rate;
        return c;
    };
    struct Row {
        const char* what;
        PipelineConfig config;
        bool mayRecord;
        std::uint64_t bytes;
        int seconds;
    };
    // The uncapped sizes equal 330 times the bytes per second: 128000 / 8 = 16000, times 330 is
    // 5280000. PCM counts 4 bytes a sample, so stereo at 48 kHz would need 126720000 and is held
    // at 67108864, which shortens its window to 158 s. With recording off or no bit rate both
    // values are 0.
    const Row rows[] = {
        {"opus 96k", opus(96000), true, 3960000, 299},
        {"opus 128k", opus(128000), true, 5280000, 300},
        {"opus 192k", opus(192000), true, 7920000, 299},
        {"pcm 2ch 48k, capped at 64 MiB", pcm(2, 48000), true, 67108864, 158},
        {"pcm 1ch 48k", pcm(1, 48000), true, 63360000, 299},
        {"recording off", opus(128000), false, 0, 0},
        {"no bit rate", opus(0), true, 0, 0},
    };
    for (const auto& r : rows) {
        const auto plan = repairPlan(r.config, r.mayRecord);
        EXPECT_EQ(plan.historyBytes, r.bytes) << r.what;
        EXPECT_EQ(plan.windowSeconds, r.seconds) << r.what;
    }
}

TEST(StreamSetup, CreateSessionCarriesBitrateOnlyFromOneKbps)
{
    CreateSession f;
    f.name = "Mix";
    f.codec = "opus_64";
    f.sessionToken = "0123456789abcdef0123456789abcdef";
    f.client = {{"kind", "plugin"}};
    f.bitrateBps = 64000;
    // The JSON library sorts object keys, so the text does not depend on the order in which fields
    // are added. Channels, sample rate, PIN and the recording flag are not set above, so this also
    // pins their defaults.
    EXPECT_EQ(createSessionMessage(f).dump(),
              R"({"bitrate":64,"channels":2,"client":{"kind":"plugin"},"codec":"opus_64","disableRecording":false,)"
              R"("name":"Mix","pin":"","sampleRate":48000,"sessionToken":"0123456789abcdef0123456789abcdef",)"
              R"("type":"create_session"})");
    struct Row {
        int bps;
        std::optional<int> kbps;
    };
    // The bit rate is sent in whole kbit/s, rounded down: 1999 becomes 1. Below 1000 the key is
    // left out rather than sent as 0.
    for (const auto& r : {Row{0, std::nullopt}, Row{999, std::nullopt}, Row{1000, 1}, Row{1999, 1}, Row{128000, 128}}) {
        f.bitrateBps = r.bps;
        const auto m = createSessionMessage(f);
        // Presence is checked first because operator[] on a mutable JSON object would add a
        // missing key as null.
        EXPECT_EQ(m.contains("bitrate"), r.kbps.has_value()) << r.bps;
        if (r.kbps) {
            EXPECT_EQ(m["bitrate"], *r.kbps) << r.bps;
        }
    }
}

} // namespace
} // namespace sonvale::streamsetup
