// Every QR code the product shows, drawn by QRCodeGenerator and read back by
// zbarimg; the share texts; the share card and the level meters drawn
// offscreen at 1x and 2x.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/stream/LocalConnect.h"
#include "plugin/sheets/MetersPanelComponent.h"
#include "plugin/uikit/QRCodeGenerator.h"
#include "plugin/editor/Share.h"
#include "plugin/sheets/ShareCard.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sonvale::ui {
namespace {

using test::UiTest;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

std::string zbarRead(const juce::Image& image)
{
    const auto file = juce::File::createTempFile(".png");
    {
        juce::FileOutputStream out(file);
        juce::PNGImageFormat png;
        if (!out.openedOk() || !png.writeImageToStream(image, out))
            return "(not written)";
    }
    const auto cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + file.getFullPathName().toStdString()
                     + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
    std::string text;
    std::array<char, 256> buf {};
    while (pipe && std::fgets(buf.data(), buf.size(), pipe.get()) != nullptr)
        text += buf.data();
    pipe.reset();
    file.deleteFile();
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

TEST_F(UiTest, EveryProductQrCodeReadsBack)
{
    const juce::String links[] = {
        share::linkFor("012345"),        // Remote share link: the leading zero stays
        share::linkFor(" 987654 "),
        product::kDownloadPage,          // app install sheet
        juce::String(localconnect::buildConnectUrl("192.168.1.20", 51234, { "10.0.0.7", "172.16.0.9" })),
        juce::String(localconnect::buildConnectUrl("10.1.2.3", 443)),
    };
    for (const auto& link : links) {
        ASSERT_TRUE(link.isNotEmpty());
        for (const int size : { 328, 200, 120 }) {
            const auto image = QRCodeGenerator::generate(link, size);
            ASSERT_TRUE(image.isValid()) << link;
            EXPECT_EQ(image.getFormat(), juce::Image::RGB);
            EXPECT_EQ(image.getWidth(), image.getHeight());
            EXPECT_EQ(zbarRead(image), link.toStdString()) << "size " << size;
        }
    }
    EXPECT_TRUE(share::linkFor("012345").endsWith("/s/012345"));
}

TEST_F(UiTest, QrImageGeometryAndFailures)
{
    // 26 bytes: version 2, 25 modules.
    const auto link = share::linkFor("012345");
    ASSERT_EQ(link.length(), 26);
    auto image = QRCodeGenerator::generate(link, 200);
    EXPECT_EQ(image.getWidth(), 174);
    for (const auto& p : { juce::Point<int>(0, 0), juce::Point<int>(11, 11), juce::Point<int>(173, 173) })
        EXPECT_EQ(image.getPixelAt(p.x, p.y).getARGB(), 0xFFFFFFFFu); // the 12-pixel quiet border
    EXPECT_EQ(image.getPixelAt(12, 12).getARGB(), 0xFF000000u);       // a finder pattern's corner
    EXPECT_EQ(QRCodeGenerator::generate(link, 20).getWidth(), 29);    // larger than asked
    EXPECT_FALSE(QRCodeGenerator::generate(juce::String::fromUTF8("https://snvl.link/s/\xe4\xb8\xad"), 200).isValid());
    EXPECT_FALSE(QRCodeGenerator::generate({}, 200).isValid());
    EXPECT_FALSE(QRCodeGenerator::generate(juce::String::repeatedString("x", 4000), 200).isValid());
    // Latin-1 beyond ASCII is encoded as its one byte.
    EXPECT_TRUE(QRCodeGenerator::generate(juce::String::fromUTF8("caf\xc3\xa9"), 100).isValid());
}

TEST_F(UiTest, ShareTextsAndNoPicker)
{
    const juce::String base = product::kShortLinkBase;
    EXPECT_EQ(share::linkFor(" 123456 "), base + "/s/123456");
    EXPECT_EQ(share::linkFor("   "), juce::String());
    EXPECT_EQ(share::subject(), "Listen to my mix on Sonvale");
    EXPECT_EQ(share::messageFor("123456"), "Listen to my mix live on Sonvale:\n" + base + "/s/123456");
    juce::Component offScreen;
    offScreen.setSize(80, 30);
    EXPECT_FALSE(share::show("123456", offScreen)); // not on screen
    EXPECT_FALSE(share::show("  ", offScreen));
    EXPECT_FALSE(share::copyLink("  "));             // an empty code copies nothing
}

TEST_F(UiTest, ShareCardHeightsAndLayout)
{
    ShareCard card;
    card.setSize(200, 76);
    EXPECT_GE(card.textWidth(200), 40);
    EXPECT_EQ(card.textWidth(200), 40);
    EXPECT_TRUE(card.appButton.isVisible());
    EXPECT_FALSE(card.qrButton.isVisible());

    const int layouts = card.layoutCount();
    card.setKind(ShareCard::Kind::WifiIdle);
    card.setCompact(false);
    card.setStreamName({});
    EXPECT_EQ(card.layoutCount(), layouts); // nothing changed: no relayout

    card.setStreamName("Mix bus");
    EXPECT_EQ(card.title.getText(), juce::translate("Listen on any phone or tablet on this Wi-Fi"));
    card.setKind(sonvale::ui::ShareCard::Kind::WifiLive);
    EXPECT_EQ(card.title.getText(), "Mix bus");
    EXPECT_TRUE(card.qrButton.isVisible());
    EXPECT_TRUE(card.appButton.isVisible());
    EXPECT_EQ(card.preferredHeight(3000), 116); // one line of explanation
    for (const int w : { 200, 320, 480 }) {
        const int h = spaceWrappedHeight(card.body.getText(), card.body.getFont(), card.textWidth(w));
        EXPECT_EQ(card.preferredHeight(w), std::max(116, h + 86)) << w;
    }
    // A live stream that is not advertised is not on the app's list: the text
    // names the QR code instead (it used to promise the list), and says the
    // list again once discovery is back.
    const auto listed = card.body.getText();
    EXPECT_TRUE(listed.contains("Your stream is on its list.")) << listed;
    card.setDiscoveryOff(true);
    EXPECT_TRUE(card.body.getText().contains("Scan the QR code")) << card.body.getText();
    EXPECT_FALSE(card.body.getText().contains("Your stream is on its list.")) << card.body.getText();
    EXPECT_TRUE(card.qrButton.isVisible());
    card.setDiscoveryOff(false);
    EXPECT_EQ(card.body.getText(), listed);

    card.setCompact(true);
    EXPECT_EQ(card.preferredHeight(200), 76);
    EXPECT_EQ(card.preferredHeight(900), 76);
    EXPECT_FALSE(card.appButton.isVisible());
    EXPECT_FALSE(card.body.isVisible());

    card.setCompact(false);
    card.setKind(sonvale::ui::ShareCard::Kind::RemoteIdle);
    EXPECT_FALSE(card.qrButton.isVisible());
    EXPECT_FALSE(card.appButton.isVisible());
    card.setSize(480, 20); // too low for title and body: the title alone, centred
    EXPECT_FALSE(card.body.isVisible());
    card.setSize(480, card.preferredHeight(480));
    EXPECT_TRUE(card.body.isVisible());
    EXPECT_EQ(card.title.getX(), 62);
    EXPECT_LE(card.body.getWidth(), card.textWidth(480));
    EXPECT_EQ(wrapAtSpaces(card.body.getText(), card.body.getFont(), static_cast<float>(card.body.getWidth())).size(),
              wrapAtSpaces(card.body.getText(), card.body.getFont(), static_cast<float>(card.textWidth(480))).size());

    int qr = 0, app = 0;
    card.onShowQr = [&] { ++qr; };
    card.onGetApp = [&] { ++app; };
    card.qrButton.onClick();
    card.appButton.onClick();
    EXPECT_EQ(qr, 1);
    EXPECT_EQ(app, 1);
}

TEST_F(UiTest, ShareCardPixels)
{
    for (const float scale : { 1.0f, 2.0f }) {
        ShareCard card;
        card.setStreamName("Mix bus");
        card.setSize(420, 76);
        auto idle = test::render(card, scale);
        EXPECT_TRUE(test::near(test::at(idle, scale, 12, 4), Pal::Surface));
        EXPECT_TRUE(test::near(test::at(idle, scale, 210, 0), Pal::Line, 12));
        EXPECT_EQ(test::countNear(idle, scale, { 16, 22, 32, 32 }, Pal::Alive), 0);
        EXPECT_GT(test::countNear(idle, scale, { 16, 22, 32, 32 }, Pal::Smoke), 10); // the phone

        card.setKind(sonvale::ui::ShareCard::Kind::WifiLive);
        card.setSize(420, card.preferredHeight(420));
        auto live = test::render(card, scale);
        EXPECT_GT(test::countNear(live, scale, { 16, 16, 28, 28 }, Pal::Alive), 10); // the Wi-Fi arcs
        EXPECT_GT(test::countNear(live, scale, card.title.getBounds(), Pal::Cream), 10);
    }
}

// A long right-to-left name on the compact live card: cut in its logical
// order, so its first words stay on the right, where its reader starts, and
// the ellipsis stands on the left.
TEST_F(UiTest, CompactCardKeepsTheStartOfALongRightToLeftName)
{
    juce::String name;
    for (int i = 0; i < 23; ++i)
        name << juce::String(juce::CharPointer_UTF8(i == 0 ? "\xd8\xa7\xd9\x84\xd8\xa8\xd8\xab" // البث
                                                           : "\xd9\x85\xd8\xa8\xd8\xa7\xd8\xb4\xd8\xb1")) // مباشر
             << (i < 22 ? " " : "");
    ASSERT_GT(name.length(), 110);
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        ShareCard card;
        card.setStreamName(name);
        card.setKind(ShareCard::Kind::WifiLive);
        card.setCompact(true);
        card.setSize(420, card.preferredHeight(420));
        const auto image = test::render(card, scale);
        const auto t = card.title.getBounds();
        const auto shown = fittedLine(name, card.title.getFont(),
                                      static_cast<float>(t.getWidth()) / card.title.getMinimumHorizontalScale() - 0.5f);
        EXPECT_TRUE(shown.startsWithChar(0x2026)) << shown; // the ellipsis first in drawing order: on the left
        // The name's first word ends the line on the right: the tall alef of
        // البث stands there, where a cut at the drawn end leaves dots on the
        // baseline only.
        const auto f = card.title.getFont();
        const int top = t.getY() + juce::roundToInt((static_cast<float>(t.getHeight()) - f.getHeight()) / 2.0f + f.getHeight() * 0.15f);
        const juce::Rectangle<int> upperRightEnd(t.getRight() - 8, top, 8, juce::roundToInt(f.getHeight() * 0.3f));
        EXPECT_GT(test::countNear(image, scale, upperRightEnd, Pal::Cream, 90), 1);
    }
}

TEST_F(UiTest, MetersDrawBarsPeaksAndClipLights)
{
    for (const float scale : { 1.0f, 2.0f }) {
        MetersPanelComponent meters;
        meters.setSize(110, 300);
        meters.setChannelCount(2);
        // left 26, bars 30 wide 8 apart; wells 34..274 (Hm 240).
        meters.setLevel(0, 1.0f);
        meters.setLevel(1, 0.1f);
        EXPECT_TRUE(meters.updateAnimation());
        auto img = test::render(meters, scale);
        EXPECT_TRUE(test::near(test::at(img, scale, 41, 28), Pal::Heat));           // clip light lit
        EXPECT_TRUE(test::near(test::at(img, scale, 79, 28), Pal::Soot));           // channel 1 clean
        EXPECT_TRUE(test::near(test::at(img, scale, 41, 264), juce::Colour(0xFF22C55E), 12)); // -60..-18: green
        EXPECT_TRUE(test::near(test::at(img, scale, 41, 50), juce::Colour(0xFFEF4444), 12));  // -6..0: red
        EXPECT_TRUE(test::near(test::at(img, scale, 79, 264), juce::Colour(0xFF22C55E), 12));
        EXPECT_TRUE(test::near(test::at(img, scale, 79, 100), Pal::Well));          // -20 dB: two thirds
        EXPECT_GT(test::countNear(img, scale, { 65, 112, 30, 4 }, Pal::Cream, 60), 0);     // peak mark at 2/3
        meters.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 1.0f, 0, 0, 0, 0,
                                          &meters, &meters, juce::Time(), {}, juce::Time(), 1, false));
        img = test::render(meters, scale);
        EXPECT_TRUE(test::near(test::at(img, scale, 41, 28), Pal::Soot)); // cleared by the click
    }
    MetersPanelComponent twelve;
    twelve.setSize(254, 300);
    twelve.setChannelCount(12);
    for (int i = 0; i < 12; ++i)
        twelve.setLevel(i, 0.5f);
    twelve.setLevel(12, 1.0f); // ignored
    twelve.updateAnimation();
    const auto img = test::render(twelve, 1.0f);
    for (int i = 0; i < 12; ++i) {
        const int x = 26 + i * 18 + 7;
        EXPECT_TRUE(test::near(img.getPixelAt(x, 270), juce::Colour(0xFF22C55E), 12)) << i;
        EXPECT_TRUE(test::near(img.getPixelAt(x, 28), Pal::Soot)) << i;
    }
    EXPECT_TRUE(test::near(img.getPixelAt(26 + 14 + 2, 270), Pal::Void)); // the 4 px gap
}

// The bars are solid fills cut from the brush image; they must give exactly
// the pixels of copying that image, at every scale and bar height.
TEST_F(UiTest, MetersBarsFromFillsMatchTheBrushCopyPixelForPixel)
{
    struct Restore {
        ~Restore() { MetersPanelComponent::setBarsCopiedForTest(false); }
    } restore;
    for (const float scale : { 1.0f, 1.5f, 2.0f }) {
        for (const int channels : { 2, 12 }) {
            MetersPanelComponent meters;
            meters.setSize(254, 300);
            meters.setChannelCount(channels);
            for (int step = 0; step < 6; ++step) {
                for (int c = 0; c < channels; ++c)
                    meters.setLevel(c, std::pow(10.0f, (-61.0f + 12.3f * static_cast<float>((c + step) % 6)) / 20.0f));
                meters.updateAnimation();
                MetersPanelComponent::setBarsCopiedForTest(true);
                const auto copied = test::render(meters, scale);
                MetersPanelComponent::setBarsCopiedForTest(false);
                const auto filled = test::render(meters, scale);
                int differing = 0;
                for (int y = 0; y < copied.getHeight(); ++y)
                    for (int x = 0; x < copied.getWidth(); ++x)
                        differing += copied.getPixelAt(x, y) != filled.getPixelAt(x, y) ? 1 : 0;
                EXPECT_EQ(differing, 0) << "scale " << scale << ", " << channels << " channels, step " << step;
            }
        }
    }
}

// A frame repaints only the area updateAnimation asked for; the pixels on
// screen must still be exactly those of painting the whole panel, through
// rising, falling, vanishing, short and clipping bars and moving peaks.
TEST_F(UiTest, MetersRepaintAreaLeavesTheWholePanelPixelExact)
{
    const auto differing = [](const juce::Image& a, const juce::Image& b) {
        const juce::Image::BitmapData da(a, juce::Image::BitmapData::readOnly), db(b, juce::Image::BitmapData::readOnly);
        int rows = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            rows += std::memcmp(da.getLinePointer(y), db.getLinePointer(y), static_cast<std::size_t>(a.getWidth() * 4)) != 0;
        return rows;
    };
    for (const float scale : { 1.0f, 1.5f, 2.0f }) {
        for (const int channels : { 2, 12 }) {
            MetersPanelComponent meters;
            meters.setSize(254, 300);
            meters.setChannelCount(channels);
            ASSERT_TRUE(meters.updateAnimation());
            EXPECT_EQ(meters.lastRepaintArea().getBounds(), meters.getLocalBounds());
            auto shown = test::render(meters, scale);
            int partial = 0;
            for (int f = 0; f < 200; ++f) {
                for (int c = 0; c < channels; ++c) {
                    float x = std::pow(10.0f, (-30.0f + 30.0f * std::sin(static_cast<float>(f) * 0.23f + static_cast<float>(c))) / 20.0f);
                    if ((f / 25 + c) % 3 == 0)
                        x = 0.0f; // falls out, peak held then falling
                    if (f % 41 == c)
                        x = 1.5f; // clip light
                    if (f > 150 && c % 2 == 1)
                        x = 0.0012f; // bars a few pixels high
                    meters.setLevel(c, x);
                }
                if (!meters.updateAnimation())
                    continue;
                partial += meters.lastRepaintArea().getBounds() != meters.getLocalBounds();
                {
                    juce::Graphics g(shown);
                    g.addTransform(juce::AffineTransform::scale(scale));
                    g.reduceClipRegion(meters.lastRepaintArea());
                    meters.paintEntireComponent(g, false);
                }
                ASSERT_EQ(differing(shown, test::render(meters, scale)), 0)
                    << "scale " << scale << ", " << channels << " channels, frame " << f;
            }
            EXPECT_GT(partial, 150);
        }
    }
}

TEST_F(UiTest, MetersRepaintOnlyWhenSomethingMoves)
{
    MetersPanelComponent meters;
    meters.setSize(110, 300);
    EXPECT_TRUE(meters.updateAnimation()); // dirty when built
    EXPECT_FALSE(meters.updateAnimation());
    meters.setLevel(0, 0.5f);
    EXPECT_TRUE(meters.updateAnimation());
    // Only the first bar's column (bar 26..56), not the scale or the other bar.
    EXPECT_EQ(meters.lastRepaintArea().getBounds().getX(), 25);
    EXPECT_EQ(meters.lastRepaintArea().getBounds().getRight(), 57);
    int ticks = 0;
    meters.setLevel(0, 0.0f);
    while (meters.updateAnimation() && ticks < 1000)
        ++ticks;
    EXPECT_EQ(ticks, 60 + 113); // bar down in 90 ticks; the peak held 60, then fell from 0.9 in 113
    meters.setChannelCount(4);
    EXPECT_TRUE(meters.updateAnimation());
}

} // namespace
} // namespace sonvale::ui
