// The talkback receiver on its own: the slot, the watchdog (through a clock
// seam), frame validation, decoding and resampling into the ring, the fade
// and the leveller, hostile input, and the audio thread pulling while the
// network threads push.
#include "plugin/talkback/TalkbackReceiver.h"

#include "platform/Log.h"
#include "tests/plugin/talkback/TalkbackFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <thread>

namespace sonvale::testing {
namespace {

class Talkback : public ::testing::Test {
protected:
    // Fake time in milliseconds, moved only by the tests. It is declared before the receiver so
    // that it exists before the receiver's clock can be called.
    std::atomic<std::int64_t> nowMs{1000};
    TalkbackReceiver rx{[this] { return nowMs.load(); }};

    void push(const Bytes& frame) { rx.pushUpstreamFrame(frame.data(), frame.size()); }
    void pushPcm(const std::vector<float>& samples, int rateHz = 48000)
    {
        // Goes out as mono with the length filled in correctly, so a test that uses it is about
        // the samples and not the header.
        push(talkbackFrame({.codec = 0, .sampleRate = rateHz}, pcmPayload(samples)));
    }
    // Pulls n samples; returns what the ring gave.
    int pull(std::vector<float>& out, int n)
    {
        // The buffer is filled with a value that is not audio, so a sample the receiver failed to
        // write shows up as -99 and not as silence.
        out.assign(static_cast<std::size_t>(n), -99.0f);
        return rx.pullSamples(out.data(), n);
    }
    void talking(const std::string& id = "lan-listener")
    {
        // Permission has to come first, as a request without it is refused. A failed ASSERT leaves
        // only this helper, not the test that called it.
        rx.setTalkbackAllowed(true);
        ASSERT_TRUE(rx.handleTalkbackRequest(id));
    }
};

// The steps run in order on one receiver, so each starts from the state the one before left
// behind. Inserting or moving a step changes what the later ones must expect.
TEST_F(Talkback, SlotTable)
{
    struct Step {
        const char* what;
        enum { request, end, allow, forbid } action;
        const char* id;
        bool granted; // for requests
        const char* holder; // after the step; "" when free
    };
    // Only the holder's id or an empty id frees the slot; an end from another id is ignored. A
    // repeated request from the holder is granted, while anyone else is refused until the slot is
    // free.
    const Step steps[] = {
        {"not allowed, slot free", Step::request, "a", false, ""},
        {"allowed", Step::allow, "", false, ""},
        {"first request", Step::request, "a", true, "a"},
        {"busy", Step::request, "b", false, "a"},
        {"holder asks again", Step::request, "a", true, "a"},
        {"end from another id", Step::end, "b", false, "a"},
        {"end with an empty id", Step::end, "", false, ""},
        {"free again for another", Step::request, "b", true, "b"},
        {"end from the holder", Step::end, "b", false, ""},
        {"end while free", Step::end, "b", false, ""},
        {"permission withdrawn", Step::forbid, "", false, ""},
        {"refused even while free", Step::request, "a", false, ""},
    };
    for (const auto& s : steps) {
        switch (s.action) {
        case Step::request:
            EXPECT_EQ(rx.handleTalkbackRequest(s.id), s.granted) << s.what;
            break;
        case Step::end:
            rx.handleTalkbackEnded(s.id);
            break;
        case Step::allow:
            rx.setTalkbackAllowed(true);
            break;
        case Step::forbid:
            rx.setTalkbackAllowed(false);
            break;
        }
        EXPECT_EQ(rx.activeClient(), s.holder) << s.what;
        // The comparison goes through std::string because two char pointers would be compared by
        // address.
        EXPECT_EQ(rx.isSlotActive(), std::string(s.holder) != "") << s.what;
        // The fade target follows the slot at once. The gain itself moves only as samples are
        // pulled, which the fade test covers.
        EXPECT_EQ(rx.fadeTargetNow(), std::string(s.holder) != "" ? 1.0f : 0.0f) << s.what;
    }
}

TEST_F(Talkback, WatchdogFreesASilentSlotAfterFiveSeconds)
{
    log::Capture log;
    // A tick with no holder must do nothing; the single watchdog line counted further down would
    // show it if it did.
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    talking();

    // The claim was made at 1000, so 5000 ms have passed. The watchdog needs more than its limit.
    nowMs = 1000 + 5000;
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_TRUE(rx.isSlotActive()) << "exactly 5000 ms is not more than 5000";

    // A valid frame, even one that does not play, keeps the slot.
    push(talkbackFrame({.codec = 2}, Bytes(10, 1)));
    // The AAC frame arrived at 6000 and restarted the count, so at 11000 exactly 5000 ms have
    // passed again. Without that restart the slot would be gone, 10000 ms after the claim.
    nowMs = 1000 + 5000 + 5000;
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_TRUE(rx.isSlotActive());
    EXPECT_FALSE(log.contains("watchdog"));

    // One more millisecond makes 5001, the first value above the limit.
    nowMs += 1;
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_FALSE(rx.isSlotActive());
    EXPECT_EQ(rx.activeClient(), "");
    EXPECT_EQ(rx.fadeTargetNow(), 0.0f);
    EXPECT_EQ(log.count("[Sonvale talkback] watchdog cleared slot - no frames for >5000 ms"), 1);

    nowMs += 60000;
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_EQ(log.count("watchdog"), 1) << "a free slot is left alone";

    // clearActiveSlot does the same without the line.
    talking("b");
    // The log count staying at 1 shows that freeing the slot this way is silent.
    rx.clearActiveSlot();
    EXPECT_FALSE(rx.isSlotActive());
    EXPECT_EQ(log.count("watchdog"), 1);
}

// The production constant with the real clock: a fresh claim survives a tick.
TEST(TalkbackRealClock, FreshSlotSurvivesTheWatchdog)
{
    // Built without a clock argument, so it runs on its default clock and not on the fixture's
    // fake time.
    TalkbackReceiver rx;
    rx.setTalkbackAllowed(true);
    ASSERT_TRUE(rx.handleTalkbackRequest("a"));
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_TRUE(rx.isSlotActive());
    // A negative limit frees the slot even when no time has passed, so the test need not sleep for
    // five seconds.
    rx.tickWatchdog(-1);
    EXPECT_FALSE(rx.isSlotActive()) << "any time since the claim is more than -1 ms";
}

TEST_F(Talkback, ValidationTable)
{
    talking();
    const Bytes pcm = pcmPayload(std::vector<float>(10, 0.25f)); // 40 bytes
    // The frame is taken by value, so each row damages its own copy and the base frame stays
    // intact.
    auto withByte = [](Bytes f, std::size_t at, std::uint8_t v) {
        f[at] = v;
        return f;
    };
    const Bytes be = talkbackFrame({.codec = 0}, pcm);
    Bytes bigLength = be;
    // The length field reads 0x00010001 while only 40 bytes follow. The expected reason is the
    // size limit, so that check has to come before the comparison with the real length.
    bigLength[18] = 0x00, bigLength[19] = 0x01, bigLength[20] = 0x00, bigLength[21] = 0x01; // 65537
    struct Row {
        const char* what;
        Bytes frame;
        const char* reason; // nullptr: accepted
        std::uint64_t queued; // samples it adds to the ring
    };
    // Accepted does not mean played: rows with no reason and 0 queued are valid frames whose audio
    // is not used. The 40 payload bytes are 10 float samples. 16387 bytes hold 4096 whole samples
    // and 3 spare bytes, which are ignored, while 16388 bytes would be 4097 samples and none are
    // queued.
    const Row rows[] = {
        {"header only", Bytes(be.begin(), be.begin() + 22), "too_short", 0},
        {"version 2", talkbackFrame({.codec = 0, .version = 2}, pcm), "bad_version", 0},
        {"codec 3", withByte(be, 2, 3), "bad_codec", 0},
        {"no channels", withByte(be, 3, 0), "bad_channels", 0},
        {"13 channels", withByte(be, 3, 13), "bad_channels", 0},
        {"rate 7999", talkbackFrame({.codec = 0, .sampleRate = 7999}, pcm), "bad_sample_rate", 0},
        {"payload above 65536", bigLength, "payload_too_large", 0},
        {"one byte missing", Bytes(be.begin(), be.end() - 1), "payload_size_mismatch", 0},
        {"big-endian PCM", be, nullptr, 10},
        {"little-endian rate and length", talkbackFrame({.codec = 0, .littleEndian = true}, pcm), nullptr, 10},
        {"two-channel PCM", talkbackFrame({.codec = 0, .channels = 2}, pcm), nullptr, 0},
        {"no talkback flag", talkbackFrame({.codec = 0, .flags = 0}, pcm), nullptr, 0},
        {"AAC", talkbackFrame({.codec = 2}, pcm), nullptr, 0},
        {"PCM of 3 bytes", talkbackFrame({.codec = 0}, Bytes(3, 0)), nullptr, 0},
        {"PCM of 16388 bytes", talkbackFrame({.codec = 0}, Bytes(16388, 0)), nullptr, 0},
        {"PCM of 16387 bytes: whole groups", talkbackFrame({.codec = 0}, Bytes(16387, 0)), nullptr, 4096},
        {"Opus at 44100 Hz", talkbackFrame({.codec = 1, .sampleRate = 44100}, Bytes(40, 0)), nullptr, 0},
    };
    // A fresh receiver per row, so each malformed frame is its first and logged.
    for (const auto& r : rows) {
        TalkbackReceiver one;
        one.setTalkbackAllowed(true);
        ASSERT_TRUE(one.handleTalkbackRequest("a"));
        // The capture starts after the claim, so lines written while the slot is being set up are
        // not counted.
        log::Capture log;
        one.pushUpstreamFrame(r.frame.data(), r.frame.size());
        EXPECT_EQ(one.queuedSamples(), r.queued) << r.what;
        EXPECT_EQ(one.malformedFrameCount(), r.reason != nullptr ? 1u : 0u) << r.what;
        // The received-frame line is written for one frame in fifty, by a total shared by all
        // receivers. Whether this row logs it depends on the frames that came before, so the
        // expectation is worked out from the total after the push.
        if (r.reason != nullptr)
            EXPECT_EQ(log.count(std::string("[Sonvale talkback] dropped malformed frame (") + r.reason + ") #1 len=" +
                                std::to_string(r.frame.size())),
                      1)
                << r.what;
        else
            EXPECT_EQ(log.count("[Sonvale talkback] received frame"), TalkbackReceiver::framesReceivedTotal() % 50 == 1)
                << r.what;
    }

    // A null frame while talking changes nothing.
    rx.pushUpstreamFrame(nullptr, 100);
    // The table used receivers of its own, so this one has seen only the null frame, which must
    // not be counted as malformed either.
    EXPECT_EQ(rx.malformedFrameCount(), 0u);
}

TEST_F(Talkback, MalformedLinesAreRateLimited)
{
    talking();
    log::Capture log;
    // A bare header with no payload is too short. Length is judged first, or the zero channel
    // count would be reported as bad_channels.
    const Bytes shortFrame(22, 0);
    for (int i = 0; i < 101; ++i)
        push(shortFrame);
    EXPECT_EQ(log.count("[Sonvale talkback] dropped malformed frame (too_short) #1 len=22"), 1);
    EXPECT_EQ(log.count("[Sonvale talkback] dropped malformed frame (too_short) #51 len=22"), 1);
    EXPECT_EQ(log.count("[Sonvale talkback] dropped malformed frame (too_short) #101 len=22"), 1);
    // The first frame and every fiftieth after it are logged, so 101 frames give the three lines
    // above and no others.
    EXPECT_EQ(log.count("dropped malformed frame"), 3);
}

// A peer sending bad frames in a loop: the one-in-fifty lines are cut to a
// burst and a steady rate, then one line counts what was held back.
TEST_F(Talkback, AFloodOfBadFramesLogsABurstThenASteadyRate)
{
    talking();
    log::Capture log;
    const auto began = std::chrono::steady_clock::now();
    const Bytes shortFrame(22, 0);
    // One frame in fifty is a candidate for the log, so this loop offers 2000 lines, far more than
    // the burst allows.
    for (int i = 0; i < 100000; ++i)
        push(shortFrame);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const int lines = log.count("dropped malformed frame");
    EXPECT_GE(lines, 32);
    // A burst of 32 lines, then 16 a second for as long as the loop really took, plus one for
    // rounding. Time is measured because the loop's speed depends on the machine.
    EXPECT_LE(lines, 32 + 16 * seconds + 1) << seconds << " s";
    // A count line may already have been written during the loop if it ran long enough for the
    // allowance to refill, so the check below compares with this number and not with 0.
    const int counts = log.count("lines suppressed");

    // At 16 lines a second, 100 ms earn 1.6 lines, enough for the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    push(shortFrame); // the 100001st: sampled, and the bucket has refilled
    EXPECT_EQ(log.count("dropped malformed frame (too_short) #100001"), 1);
    EXPECT_EQ(log.count("lines suppressed"), counts + 1);
}

TEST_F(Talkback, FramesWithoutASlotAreDropped)
{
    rx.setTalkbackAllowed(true);
    // The totals are shared by all receivers and carry over from earlier tests, so only the
    // difference can be checked.
    const auto before = TalkbackReceiver::framesDroppedInactiveTotal();
    OpusTone opus(48000, 440, 0.2);
    push(opus.nextFrame());
    EXPECT_EQ(TalkbackReceiver::framesDroppedInactiveTotal(), before + 1);
    EXPECT_EQ(rx.queuedSamples(), 0u);
}

TEST_F(Talkback, TwoChannelOpusKeepsTheSlotButDoesNotPlay)
{
    talking();
    OpusTone opus(48000, 440, 0.2);
    // Claimed at 1000, frame at 5000, tick at 9000: that is 8000 ms after the claim but only 4000
    // after the frame, so the slot survives only if the unplayed frame counted.
    nowMs += 4000;
    push(opus.nextFrame(2));
    EXPECT_EQ(rx.queuedSamples(), 0u);
    nowMs += 4000;
    rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
    EXPECT_TRUE(rx.isSlotActive()) << "the frame refreshed the slot";
    push(opus.nextFrame(1));
    // One 20 ms packet at 48 kHz is 960 samples.
    EXPECT_EQ(rx.queuedSamples(), 960u);
}

TEST_F(Talkback, ResamplesToThePluginRate)
{
    talking();
    // PCM: the linear resampler writes exactly three samples per input sample.
    pushPcm(tone(440, 16000, 0.3, 160), 16000);
    // 160 samples at 16 kHz last 10 ms, which is 480 samples at 48 kHz.
    EXPECT_EQ(rx.queuedSamples(), 480u);

    // Opus at 16 kHz: 20 ms in, about 20 ms at 48 kHz out.
    rx.requestRingReset();
    // A reset is only requested by the call above and takes effect in the next pull. The level is
    // read after that pull, so the old samples do not count.
    std::vector<float> out;
    pull(out, 480); // consumes the reset
    const auto before = rx.queuedSamples();
    OpusTone opus(16000, 440, 0.3);
    for (int i = 0; i < 10; ++i)
        push(opus.nextFrame());
    // Ten packets of 20 ms make 200 ms, or 9600 samples at 48 kHz. The tolerance of 3 allows for
    // rounding in the Opus path, which unlike the PCM case is not held to an exact count.
    EXPECT_NEAR(static_cast<double>(rx.queuedSamples() - before), 9600.0, 3.0);

    // The same rate passes through unchanged.
    rx.setPluginSampleRate(24000);
    rx.requestRingReset();
    pull(out, 1);
    const auto atSame = rx.queuedSamples();
    pushPcm(std::vector<float>(100, 0.1f), 24000);
    EXPECT_EQ(rx.queuedSamples() - atSame, 100u);
    // And 48 kHz into 24 kHz halves it.
    pushPcm(std::vector<float>(100, 0.1f), 48000);
    // The second 100 samples shrink to 50 and join the 100 already counted.
    EXPECT_EQ(rx.queuedSamples() - atSame, 150u);
}

TEST_F(Talkback, RingNeverOverwritesUnreadAudio)
{
    talking();
    // Offers 60000 samples, more than the ring holds. The blocks cycle through 0, 0.1 and 0.2, so
    // the first block is silent and the one after it is not.
    for (int i = 0; i < 60; ++i)
        pushPcm(std::vector<float>(1000, 0.1f * static_cast<float>(i % 3)));
    EXPECT_EQ(rx.queuedSamples(), TalkbackReceiver::kRingCapacity) << "the newest samples were dropped";

    // What plays first is the oldest audio: frame 0 is silence.
    std::vector<float> out;
    // The return value of 512 proves that the zeros checked below were read from the ring and are
    // not padding.
    EXPECT_EQ(pull(out, 512), 512);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
    pushPcm(std::vector<float>(1000, 0.5f));
    EXPECT_EQ(rx.queuedSamples(), TalkbackReceiver::kRingCapacity) << "room for 512 more only";
}

TEST_F(Talkback, RepeatedRequestSkipsToTheNewestAudio)
{
    talking();
    pushPcm(std::vector<float>(2000, 0.1f));
    // Asking again as the holder is granted and also marks everything queued so far as stale.
    // Without that mark the pull below would return 1000 old samples.
    ASSERT_TRUE(rx.handleTalkbackRequest("lan-listener"));
    pushPcm(std::vector<float>(300, 0.2f));
    std::vector<float> out;
    EXPECT_EQ(pull(out, 1000), 300) << "only what came after the second claim";
}

TEST_F(Talkback, FadeAndPullAfterTheSlotIsFreed)
{
    std::vector<float> out;
    // With no holder and the fade at 0, pull returns 0 but still fills the buffer, so the host
    // never plays what was left in it.
    EXPECT_EQ(pull(out, 256), 0);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << "idle: zeros";
    EXPECT_EQ(rx.pullSamples(nullptr, 10), 0);

    talking();
    pushPcm(std::vector<float>(4000, 0.001f)); // below the leveller's floor: gain stays 1
    EXPECT_EQ(pull(out, 1000), 1000);
    // The fade climbs by 1/480 per sample, 10 ms in all at 48 kHz, and the first sample already
    // has one step: index 0 gets 1/480, index 239 gets 240/480 and index 479 the full level.
    EXPECT_FLOAT_EQ(out[0], 0.001f / 480);
    EXPECT_NEAR(out[239], 0.001f * 240 / 480, 1e-7);
    EXPECT_NEAR(out[479], 0.001f, 1e-7);
    EXPECT_FLOAT_EQ(out[999], 0.001f);
    EXPECT_FLOAT_EQ(rx.fadeGainNow(), 1.0f);

    // Freed: what is queued keeps playing while the fade runs down.
    rx.handleTalkbackEnded("");
    EXPECT_EQ(pull(out, 240), 240);
    // The way down mirrors the way up and starts with the first sample after the release, at
    // 479/480.
    EXPECT_NEAR(out[0], 0.001f * 479 / 480, 1e-8);
    EXPECT_NEAR(rx.fadeGainNow(), 0.5f, 1e-4);
    // The remaining 240 steps end inside this block: index 200 is still audible at 39/480 and
    // index 300 is silent. The whole block is taken from the ring all the same, hence 512.
    EXPECT_EQ(pull(out, 512), 512);
    EXPECT_GT(out[200], 0.0f);
    EXPECT_EQ(out[300], 0.0f);
    EXPECT_EQ(rx.fadeGainNow(), 0.0f);

    // 4000 samples less 1000, 240 and 512 leaves 2248 in the ring.
    const auto queued = rx.queuedSamples();
    EXPECT_EQ(pull(out, 256), 0);
    // The helper filled the buffer with -99, so 256 zeros mean the receiver cleared it.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 256);
    EXPECT_EQ(rx.queuedSamples(), queued) << "nothing is read once the fade is at 0";
}

TEST_F(Talkback, PullPadsWithZerosWhenTheRingRunsDry)
{
    talking();
    pushPcm(std::vector<float>(100, 0.001f));
    std::vector<float> out;
    EXPECT_EQ(pull(out, 512), 100);
    // The last real sample is still audible, so the padding starts exactly where the queued audio
    // ends.
    EXPECT_NE(out[99], 0.0f);
    EXPECT_TRUE(std::all_of(out.begin() + 100, out.end(), [](float v) { return v == 0.0f; }));
}

// A phone's PCM is taken as it comes, but a NaN or an infinity would stick
// in the leveller and reach the host's output for good.
TEST_F(Talkback, NonFinitePcmSamplesPlayAsSilence)
{
    talking();
    const float inf = std::numeric_limits<float>::infinity();
    // The bad values sit between two good ones, so the last sample shows whether they left
    // anything behind in the leveller.
    pushPcm({0.001f, std::numeric_limits<float>::quiet_NaN(), inf, -inf, 0.001f});
    std::vector<float> out;
    EXPECT_EQ(pull(out, 5), 5);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_GT(out[4], 0.0f) << "the leveller still works";
}

// The leveller brings quiet and loud talkers to about the same level.
TEST_F(Talkback, LevellerEvensOutQuietAndLoudTalkers)
{
    for (const double amplitude : {0.03, 0.1, 0.9}) {
        TalkbackReceiver one;
        one.setTalkbackAllowed(true);
        ASSERT_TRUE(one.handleTalkbackRequest("a"));
        std::vector<float> out(480);
        float peak = 0;
        // Each pass pushes and pulls the same 480 samples, 10 ms, so the ring neither fills up nor
        // runs dry. The block index sets where the tone continues, which keeps the sine free of
        // jumps.
        for (int block = 0; block < 200; ++block) { // 2 s
            const auto pcm = tone(440, 48000, amplitude, 480, block * 480LL);
            const auto frame = talkbackFrame({.codec = 0}, pcmPayload(pcm));
            one.pushUpstreamFrame(frame.data(), frame.size());
            one.pullSamples(out.data(), 480);
            // The first 1.5 s let the gain settle, and only the last 50 blocks count towards the
            // peak.
            if (block >= 150)
                for (float v : out)
                    peak = std::max(peak, std::fabs(v));
        }
        // A steady sine settles at a peak of about 0.313 whatever its level.
        EXPECT_GT(peak, 0.30f) << amplitude;
        EXPECT_LT(peak, 0.33f) << amplitude;
    }

    TalkbackReceiver::Leveler l;
    l.prepare(48000);
    // A coefficient of 1 - exp(-1/n) covers about 63 percent of a step in n samples. At 48 kHz,
    // 240 samples are 5 ms and 14400 are 300 ms.
    EXPECT_NEAR(l.envelopeCoef[0], 1 - std::exp(-1.0f / 240.0f), 1e-7);
    EXPECT_NEAR(l.gainCoef[1], 1 - std::exp(-1.0f / 14400.0f), 1e-9);
    EXPECT_FLOAT_EQ(l.process(0.004f), 0.004f) << "below the floor the gain stays 1";
    // Reset clears the running envelope and returns the gain to 1, so one talker's level does not
    // carry over to the next.
    l.reset();
    EXPECT_EQ(l.envelope, 0.0f);
    EXPECT_EQ(l.gain, 1.0f);
}

TEST_F(Talkback, UndecodableOpusIsContained)
{
    talking();
    log::Capture log;
    const auto before = TalkbackReceiver::zeroDecodesTotal();
    push(talkbackFrame({.codec = 1}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A packet that yields no samples is counted on its own. The frame around it is well formed,
    // so it is not a malformed frame.
    EXPECT_EQ(TalkbackReceiver::zeroDecodesTotal(), before + 1);
    EXPECT_EQ(rx.queuedSamples(), 0u);
    OpusTone opus(48000, 440, 0.2);
    // This goes to the same receiver, so it shows that the failed packet did not leave decoding
    // stuck.
    push(opus.nextFrame());
    EXPECT_EQ(rx.queuedSamples(), 960u) << "still usable";
}

// The relay's frames name no sender: they play only while the listener the
// relay was granted holds the slot.
TEST_F(Talkback, FramesFromAnUnnamedSenderNeedTheirHolder)
{
    talking("lan-listener");
    OpusTone opus(48000, 440, 0.2);
    const auto frame = opus.nextFrame();
    const auto dropped = TalkbackReceiver::framesDroppedInactiveTotal();
    // This call names the listener the frame counts for and is checked against the holder. Plain
    // pushUpstreamFrame only needs the slot to be taken, whoever holds it.
    rx.pushUpstreamFrameFrom("relay:7", frame.data(), frame.size());
    EXPECT_EQ(rx.queuedSamples(), 0u);
    EXPECT_EQ(TalkbackReceiver::framesDroppedInactiveTotal(), dropped + 1);

    rx.handleTalkbackEnded("lan-listener");
    ASSERT_TRUE(rx.handleTalkbackRequest("relay:7"));
    // The same bytes that were dropped above now play, so only the holder made the difference.
    rx.pushUpstreamFrameFrom("relay:7", frame.data(), frame.size());
    EXPECT_EQ(rx.queuedSamples(), 960u);
}

// Random bytes behind a plausible header: nothing crashes, nothing plays
// outside the ring, and the output stays bounded by the leveller.
TEST_F(Talkback, HostileFramesStayContained)
{
    talking();
    // A fixed seed gives the same frames on every run, so the frame number in a failure message
    // can be reproduced.
    std::mt19937 random(14);
    std::vector<float> out(512);
    for (int i = 0; i < 3000; ++i) {
        // Sizes run from 22 to 621 bytes, so a bare header with no payload is included.
        Bytes frame(22 + random() % 600);
        for (auto& b : frame)
            b = static_cast<std::uint8_t>(random());
        if (i % 2 == 0) { // a valid header over garbage
            const auto valid = talkbackFrame({.codec = static_cast<std::uint8_t>(random() % 3),
                                              .sampleRate = std::array{8000, 16000, 48000, 44100}[random() % 4],
                                              .littleEndian = (random() & 1) != 0},
                                             Bytes(frame.size() - 22));
            // Only the header is copied over. Its length field matches the random payload behind
            // it, so these frames pass the length check and reach the decoders; the odd ones are
            // random from the first byte.
            std::copy(valid.begin(), valid.begin() + 22, frame.begin());
        }
        push(frame);
        // Pulling after every push runs each frame's effect through the fade and the leveller
        // before the next one arrives.
        rx.pullSamples(out.data(), 512);
        for (float v : out)
            ASSERT_TRUE(std::isfinite(v)) << "frame " << i;
    }
}

// Network threads push, request and end while the audio thread pulls and the
// message thread ticks the watchdog (ThreadSanitizer runs this).
TEST(TalkbackThreads, AudioThreadPullsWhileNetworkThreadsPush)
{
    std::atomic<std::int64_t> nowMs{1000};
    TalkbackReceiver rx([&] { return nowMs.load(); });
    rx.setPluginSampleRate(48000);
    rx.setTalkbackAllowed(true);
    std::atomic<bool> stop{false};
    std::atomic<long long> pulled{0};
    std::atomic<bool> outOfRange{false};

    std::thread audio([&] {
        std::vector<float> out(256);
        while (!stop.load()) {
            pulled += rx.pullSamples(out.data(), 256);
            // The comparison is written as a negation so that a NaN, which compares false with
            // everything, also counts as out of range.
            for (float v : out)
                if (!(std::fabs(v) <= 16.0f))
                    outOfRange = true;
        }
    });
    std::thread lan([&] {
        OpusTone opus(16000, 440, 0.3);
        for (int i = 0; i < 400; ++i) {
            // The result is ignored because the relay may hold the slot at this moment. In that
            // case the frame below still reaches the receiver under the other holder.
            rx.handleTalkbackRequest("lan-listener");
            const auto frame = opus.nextFrame();
            rx.pushUpstreamFrame(frame.data(), frame.size());
            // Letting go after every 50 frames gives the relay a chance to claim the slot.
            if (i % 50 == 49)
                rx.handleTalkbackEnded("lan-listener");
        }
    });
    std::thread relay([&] {
        for (int i = 0; i < 400; ++i) {
            // Claims, sends and ends on every pass, so ownership can change hands often. Frames
            // sent while the other listener holds the slot are dropped.
            rx.handleTalkbackRequest("relay:1");
            const auto frame = talkbackFrame({.codec = 0, .sampleRate = 24000}, pcmPayload(tone(440, 24000, 0.2, 480)));
            rx.pushUpstreamFrameFrom("relay:1", frame.data(), frame.size());
            rx.handleTalkbackEnded("relay:1");
        }
    });
    std::thread message([&] {
        for (int i = 0; i < 400; ++i) {
            // The loop moves the clock by 40 s in all, so the watchdog can run out while the other
            // threads are claiming and pushing.
            nowMs += 100;
            rx.tickWatchdog(TalkbackReceiver::kWatchdogMs);
            if (i % 100 == 0)
                rx.requestRingReset();
        }
    });
    // The audio thread is stopped last, so it goes on pulling for as long as anyone can push or
    // reset.
    lan.join();
    relay.join();
    message.join();
    stop = true;
    audio.join();
    EXPECT_FALSE(outOfRange.load());
    // How the threads interleave decides how much is played, so no exact count can be expected
    // here.
    EXPECT_GT(TalkbackReceiver::framesReceivedTotal(), 0u);
}

} // namespace
} // namespace sonvale::testing
