// The font layer on a machine without the fallback faces: fontconfig is
// pointed at a configuration that lists only the monospaced family's folder
// (every weight of it, no Hebrew, CJK or Indic). A Japanese, Hebrew or
// Devanagari name is then drawn as visible boxes, one per character, never
// as empty space; Latin keeps the embedded face; the Cyrillic the UI face
// lacks comes from that family in the role's weight, semi-bold included.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/Fonts.h"

#include <cstdlib>

namespace sonvale::ui {
namespace {

// Set before the GUI starts and before any typeface asks fontconfig.
class NoFontsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        config = juce::File::createTempFile(".conf");
        ASSERT_TRUE(config.replaceWithText("<?xml version=\"1.0\"?>\n<fontconfig>"
                                           "<dir>/usr/share/fonts/truetype/jetbrains-mono</dir></fontconfig>\n"));
        ::setenv("FONTCONFIG_FILE", config.getFullPathName().toRawUTF8(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("FONTCONFIG_FILE");
        config.deleteFile();
    }

private:
    juce::File config;
};

[[maybe_unused]] auto* const fonts = ::testing::AddGlobalTestEnvironment(new NoFontsEnvironment);
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

using test::UiTest;

TEST_F(UiTest, NamesWithoutAFaceAreDrawnAsBoxes)
{
    const auto f = font(TextRole::Headline);
    const juce::String names[] = {
        juce::CharPointer_UTF8("\xe9\x85\x8d\xe4\xbf\xa1"),                 // 配信
        juce::CharPointer_UTF8("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d"),         // שלום
        juce::CharPointer_UTF8("\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87"), // नमस्ते
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        juce::Label label;
        label.setFont(f);
        label.setBorderSize({});
        label.setMinimumHorizontalScale(1.0f);
        label.setText(name, juce::dontSendNotification);
        label.setSize(200, 30);
        const auto drawn = shapedLine(name);
        juce::Array<int> glyphs;
        juce::Array<float> xs;
        f.getGlyphPositions(drawn, glyphs, xs);
        int boxes = 0;
        for (const float scale : { 1.0f, 2.0f }) {
            const auto image = test::render(label, scale);
            boxes = 0;
            for (int i = 0; i < glyphs.size(); ++i) {
                if (xs[i + 1] - xs[i] < 1.0f)
                    continue;
                ++boxes;
                const auto place = juce::Rectangle<float>(xs[i], 0.0f, xs[i + 1] - xs[i], 30.0f).getSmallestIntegerContainer();
                EXPECT_GT(test::countNear(image, scale, place, Pal::Cream, 90), 3) << i;
            }
        }
        // One box per user-perceived character: नमस्ते is three (न, म, स्ते).
        EXPECT_EQ(boxes, name.startsWithChar(0x0928) ? 3 : name.length());
        for (auto p = name.getCharPointer(); !p.isEmpty();)
            EXPECT_FALSE(detail::hasGlyph(f, p.getAndAdvance()));
    }
    EXPECT_TRUE(detail::hasGlyph(f, 'A'));
    EXPECT_TRUE(detail::faceFor(f, 0x05E9).file.isEmpty());
    EXPECT_EQ(detail::faceFor(f, 0x05E9).index, -1);
}

TEST_F(UiTest, SemiBoldRolesTakeTheSemiBoldWeight)
{
    const std::pair<Weight, const char*> weights[] = { { Regular, "Regular" }, { SemiBold, "SemiBold" }, { Bold, "Bold" } };
    int lighter = 0;
    for (const auto& [weight, style] : weights) {
        SCOPED_TRACE(style);
        const auto f = uiFont(40.0f, weight);
        const auto choice = detail::faceFor(f, 0x0416); // Ж
        EXPECT_EQ(choice.family, "JetBrains Mono");
        EXPECT_EQ(choice.style, style);
        juce::Image image(juce::Image::ARGB, 400, 60, true);
        {
            juce::Graphics g(image);
            g.fillAll(Pal::Void);
            g.setColour(Pal::Cream);
            g.setFont(f);
            g.drawSingleLineText(shapedLine(juce::CharPointer_UTF8("\xd0\x96\xd0\x96\xd0\x96")), 4, 44);
        }
        const int ink = test::countNear(image, 1.0f, image.getBounds(), Pal::Cream, 90);
        EXPECT_GT(ink, lighter); // each weight heavier than the one before
        lighter = ink;
    }
}

} // namespace
} // namespace sonvale::ui
