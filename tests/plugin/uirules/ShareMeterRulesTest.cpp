// Share links, QR symbols (read back by zbarimg) and the meters' ballistics,
// peak hold and clip latching as tables over ticks.
#include "plugin/product/ProductSettings.h"
#include "plugin/uirules/MeterBallistics.h"
#include "plugin/uirules/QrMatrix.h"
#include "plugin/uirules/ShareLink.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace sonvale::uirules {
namespace {

// Codes stay strings from end to end, since a number would lose the zero of 012345. Surrounding
// blanks are trimmed, and a code with nothing left gives an empty link, not the bare base.
TEST(ShareLink, Table)
{
    const std::string base = std::string(product::kShortLinkBase) + "/s/";
    const std::pair<std::string, std::string> cases[] = {
        { "123456", base + "123456" },
        { " 123456 ", base + "123456" },
        { "\t012345\n", base + "012345" }, // the leading zero stays
        { "", "" },
        { "   ", "" },
    };
    for (const auto& [code, link] : cases)
        EXPECT_EQ(shareLinkFor(code), link) << code;
    // Every page the product links to has to pass its own link policy, so a changed constant that
    // the policy does not cover fails here.
    EXPECT_TRUE(platform::isAllowedUrl(shareLinkFor("000001"), product::linkPolicy()));
    for (const char* url : { product::kSiteRoot, product::kSupportPage, product::kDownloadPage, product::kAppStorePage,
                             product::kGooglePlayPage })
        EXPECT_TRUE(platform::isAllowedUrl(url, product::linkPolicy())) << url;
}

// zbarimg's reading of a matrix drawn as a PGM at 4 px per module.
std::string zbarRead(const QrMatrix& m)
{
    // Asking for (size + 4) * 4 pixels makes the scale come out as exactly 4, with two light
    // modules on each side: 25 modules give a side of 116.
    const auto g = qrGeometry(m.size, (m.size + 4) * 4);
    // The process id keeps test processes running at the same time from overwriting each other's
    // picture.
    const auto path = std::filesystem::temp_directory_path() / ("sonvale-qr-" + std::to_string(::getpid()) + ".pgm");
    {
        // The stream lives in its own block so that it is flushed and closed before zbarimg opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out << "P5\n" << g.side << " " << g.side << "\n255\n";
        for (int y = 0; y < g.side; ++y)
            for (int x = 0; x < g.side; ++x) {
                // Subtracting 2 shifts past the margin: at scale 4, pixels 0 to 7 give -2 and -1,
                // and pixel 8 gives module 0. The range checks come before isDark so that it is
                // never asked about a margin module.
                const int r = y / g.scale - 2, c = x / g.scale - 2;
                const bool dark = r >= 0 && c >= 0 && r < m.size && c < m.size && m.isDark(r, c);
                out.put(static_cast<char>(dark ? 0 : 255));
            }
    }
    // All symbologies are switched off and only QR is switched on again. Errors are discarded, so
    // a missing zbarimg shows up as an empty text and a failed comparison.
    const std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + path.string() + "' 2>/dev/null";
    // pclose is the deleter and is not run on a null pointer; the loop below checks for null as
    // well.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::string text;
    std::array<char, 256> buf {};
    // fgets returns at most 255 characters at a time, so longer output is joined from pieces.
    while (pipe && std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
        text += buf.data();
    // pclose waits for zbarimg to end, so the picture is removed only after it has been read.
    pipe.reset();
    std::filesystem::remove(path);
    // Just one newline is dropped, the one zbarimg puts after the symbol's text.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST(QrMatrix, ReadsBackExactly)
{
    for (const std::string& text : { shareLinkFor("012345"), std::string(product::kDownloadPage),
                                     std::string("sonvale://connect?host=192.168.1.20&port=51234&alt=10.0.0.2") }) {
        const auto m = encodeQr(text);
        ASSERT_TRUE(m.has_value()) << text;
        EXPECT_EQ(m->size % 4, 1); // 21, 25, 29 ... modules
        EXPECT_EQ(zbarRead(*m), text);
    }
}

TEST(QrMatrix, EmptyOrTooLongGivesNothing)
{
    EXPECT_FALSE(encodeQr("").has_value());
    // 4000 lowercase letters need byte mode, and that is more than the largest QR symbol holds.
    EXPECT_FALSE(encodeQr(std::string(4000, 'x')).has_value());
}

TEST(QrMatrix, Geometry)
{
    struct Case {
        int modules, requested, scale, side;
    };
    // The scale is the requested size divided by modules + 4, rounded down but at least 1, and the
    // side is that scale times modules + 4. For 25 modules in 200 px: 200 / 29 = 6 and 6 * 29 =
    // 174. The side can therefore exceed a request that is too small, as 29 does for 20.
    for (const auto& c : { Case { 25, 200, 6, 174 }, Case { 25, 20, 1, 29 }, Case { 29, 328, 9, 297 },
                           Case { 21, 0, 1, 25 } }) {
        const auto g = qrGeometry(c.modules, c.requested);
        EXPECT_EQ(g.scale, c.scale) << c.modules << " " << c.requested;
        EXPECT_EQ(g.side, c.side) << c.modules << " " << c.requested;
    }
}

TEST(Meters, LevelToPosition)
{
    // The scale is linear in decibels from -60 to 0: 0.1 is -20 dB, so (60 - 20) / 60 = 2/3. Zero
    // and negative levels, which have no logarithm, land at the bottom, and 4.0 is held at the
    // top.
    const std::pair<float, float> cases[] = { { 0.0f, 0.0f }, { -1.0f, 0.0f }, { 0.001f, 0.0f }, { 0.0001f, 0.0f },
                                              { 0.1f, 2.0f / 3.0f }, { 1.0f, 1.0f }, { 4.0f, 1.0f } };
    for (const auto& [x, pos] : cases)
        EXPECT_NEAR(levelToPos(x), pos, 1e-5f) << x;
}

TEST(Meters, BurstThenSilenceOverTicks)
{
    MeterState s;
    // One step lifts the bar all the way to 1; the tick count of the table starts after it, once
    // the level is back at 0.
    s.setLevel(0, 1.0f);
    EXPECT_TRUE(s.step());
    s.setLevel(0, 0.0f);
    // tick, display, peak
    struct Row {
        int tick;
        float display, peak;
    };
    // The bar falls 1/90 per tick, while the peak stands still for 60 ticks and then falls 0.008
    // per tick: at tick 90 it has fallen 30 times, to 0.76.
    const Row rows[] = {
        { 1, 1.0f - 1.0f / 90, 1.0f },  { 45, 0.5f, 1.0f },        { 60, 1.0f - 60.0f / 90, 1.0f },
        { 61, 1.0f - 61.0f / 90, 0.992f }, { 90, 0.0f, 1.0f - 30 * 0.008f }, { 185, 0.0f, 0.0f },
    };
    int tick = 0;
    for (const auto& r : rows) {
        // The state is carried from row to row, so the rows must stay in ascending tick order.
        while (tick < r.tick) {
            s.step();
            ++tick;
        }
        EXPECT_NEAR(s.channels[0].display, r.display, 1e-4f) << "tick " << r.tick;
        EXPECT_NEAR(s.channels[0].peak, r.peak, 1e-4f) << "tick " << r.tick;
    }
    // Peak reached the bottom after 60 held + 125 falling ticks; nothing moves any more.
    EXPECT_FALSE(s.step());
    EXPECT_TRUE(s.clip[0]); // latched through the silence
}

TEST(Meters, PeakHoldsThenFallsToTheBar)
{
    MeterState s;
    s.setLevel(1, 0.1f); // 2/3
    s.step();
    s.setLevel(1, 0.01f); // 1/3
    for (int i = 0; i < 30; ++i)
        s.step();
    EXPECT_NEAR(s.channels[1].display, 1.0f / 3, 1e-4f); // fell 30/90 and stopped at the target
    EXPECT_NEAR(s.channels[1].peak, 2.0f / 3, 1e-4f);
    // The first 30 of these ticks use up the rest of the 60-tick hold; the other 40 lower the peak
    // by 0.32, to about 0.347.
    for (int i = 0; i < 30 + 40; ++i)
        s.step();
    EXPECT_NEAR(s.channels[1].peak, 2.0f / 3 - 40 * 0.008f, 1e-3f);
    // Ten free ticks would take the peak to about 0.267, so reaching 1/3 shows that it stops at
    // the bar.
    for (int i = 0; i < 10; ++i)
        s.step();
    EXPECT_NEAR(s.channels[1].peak, 1.0f / 3, 1e-4f); // never below the bar
}

TEST(Meters, ClipLatchAndChannels)
{
    MeterState s;
    s.step();
    EXPECT_FALSE(s.step()); // silent and clean: no repaint
    s.setLevel(0, 0.999f);
    s.step();
    EXPECT_FALSE(s.clip[0]);
    s.setLevel(0, 1.0f);
    // setLevel itself latches the clip and marks the state dirty; no step is needed in between.
    EXPECT_TRUE(s.clip[0]);
    EXPECT_TRUE(s.dirty);
    s.setLevel(12, 1.0f); // a thirteenth channel is ignored
    s.setLevel(-1, 1.0f);
    EXPECT_EQ(std::count(s.clip.begin(), s.clip.end(), true), 1);
    // clearClips reports whether it cleared anything, hence true once and then false.
    EXPECT_TRUE(s.clearClips());
    EXPECT_FALSE(s.clearClips());
    s.step();
    s.setChannelCount(2);
    EXPECT_FALSE(s.dirty);
    // The channel count is held between 1 and 12, and a real change marks the state dirty.
    s.setChannelCount(40);
    EXPECT_EQ(s.channelCount, 12);
    EXPECT_TRUE(s.dirty);
    s.setChannelCount(0);
    EXPECT_EQ(s.channelCount, 1);
}

TEST(Meters, Geometry)
{
    struct Case {
        int n, w, h, bar, gap, total, left, hm;
    };
    // The total is n * bar + (n - 1) * gap: 12 * 14 + 11 * 4 = 212. The left edge is half the
    // remaining width plus 5: (254 - 212) / 2 + 5 = 26. The meter height is the given height less
    // 60, and never below 0, as the rows with 60 and 20 show.
    for (const auto& c : { Case { 2, 110, 300, 30, 8, 68, 26, 240 }, Case { 12, 254, 300, 14, 4, 212, 26, 240 },
                           Case { 4, 200, 60, 15, 6, 78, 66, 0 }, Case { 6, 200, 20, 18, 6, 138, 36, 0 },
                           Case { 1, 200, 100, 30, 8, 30, 90, 40 } }) {
        const auto g = meterGeometry(c.n, c.w, c.h);
        EXPECT_EQ(g.bar, c.bar) << c.n;
        EXPECT_EQ(g.gap, c.gap) << c.n;
        EXPECT_EQ(g.total, c.total) << c.n;
        EXPECT_EQ(g.left, c.left) << c.n;
        EXPECT_EQ(g.height, c.hm) << c.n;
    }
}

} // namespace
} // namespace sonvale::uirules
