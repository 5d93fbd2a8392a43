// Names in every script a user may type, drawn by the kit's real label and
// font layer offscreen at 1x and 2x: every cluster inked in its place, the
// words in reading order, shaped (joined, conjuncts, marks), and the
// missing-glyph box only where no installed face holds a character.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/prefs/UiLanguage.h"
#include "plugin/uikit/Fonts.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

juce::String utf8(const char* s) { return juce::String(juce::CharPointer_UTF8(s)); }

struct Name {
    const char* script;
    const char* text; // two words: the first is checked for order
    bool rightToLeft;
};

const Name kNames[] = {
    { "Devanagari", "नमस्ते दुनिया", false },
    { "Thai", "สวัสดี ชาวโลก", false },
    { "Bengali", "হ্যালো বিশ্ব", false },
    { "Tamil", "வணக்கம் உலகம்", false },
    { "Telugu", "హలో ప్రపంచం", false },
    { "Gujarati", "નમસ્તે દુનિયા", false },
    { "Khmer", "សួស្តី ពិភពលោក", false },
    { "Burmese", "မင်္ဂလာပါ ကမ္ဘာ", false },
    { "Sinhala", "ආයුබෝවන් ලෝකය", false },
    { "Ethiopic", "ሰላም ለዓለም", false },
    { "Syriac", "ܫܠܡܐ ܥܠܡܐ", true },
    { "Tibetan", "བཀྲ་ཤིས་ བདེ་ལེགས", false },
    { "Mongolian", "ᠮᠣᠩᠭᠣᠯ ᠬᠡᠯᠡ", false },
    { "Hebrew", "שלום עולם", true },
    { "Arabic", "مرحبا بالعالم", true },
    { "Mixed", "Mix מיקס 2", false },
    { "Japanese", "配信を 開始", false },
    { "Chinese", "你好 世界", false },
    { "Korean", "안녕하세요 세계", false },
    { "Emoji", "🪕 🪘👍🏽", false },
};

bool invisible(juce::juce_wchar c) { return (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F); }

// A line drawn at (x, baseline) with a float start, as a label draws it.
juce::Image drawLine(const juce::Font& f, const juce::String& drawn, float x, float scale)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt(420 * scale), juce::roundToInt(40 * scale), true);
    juce::Graphics g(image);
    g.fillAll(Pal::Void);
    g.addTransform(juce::AffineTransform::scale(scale));
    g.setColour(Pal::Cream);
    juce::GlyphArrangement line;
    line.addLineOfText(f, drawn, x, 28.0f);
    line.draw(g);
    return image;
}

// Pixels of a column range (logical x) that differ clearly between two images.
int differing(const juce::Image& a, const juce::Image& b, float scale, float from, float to)
{
    int n = 0;
    for (int x = juce::roundToInt(from * scale); x < juce::roundToInt(to * scale); ++x)
        for (int y = 0; y < a.getHeight(); ++y)
            if (!test::near(a.getPixelAt(x, y), b.getPixelAt(x, y), 60))
                ++n;
    return n;
}

TEST_F(UiTest, EveryScriptIsInkedInItsPlaceAndInReadingOrder)
{
    uilanguage::applyTag({});
    const auto f = font(TextRole::Headline);
    for (const auto& name : kNames) {
        SCOPED_TRACE(name.script);
        const auto text = utf8(name.text);
        const auto drawn = shapedLine(text);

        // Where a face holds a character it is drawn from it, never boxed;
        // only the two newest emoji have no installed (outline) face.
        for (auto p = text.getCharPointer(); !p.isEmpty();) {
            const auto c = p.getAndAdvance();
            if (!juce::CharacterFunctions::isWhitespace(c) && !invisible(c)) {
                EXPECT_TRUE(detail::hasGlyph(f, c)) << std::hex << static_cast<int>(c);
            }
        }

        juce::Array<int> glyphs;
        juce::Array<float> xs;
        f.getGlyphPositions(drawn, glyphs, xs);
        ASSERT_EQ(glyphs.size(), drawn.length());
        for (const float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(scale);
            juce::Label label;
            label.setFont(f);
            label.setBorderSize({});
            label.setMinimumHorizontalScale(1.0f);
            label.setJustificationType(juce::Justification::centredLeft);
            label.setText(text, juce::dontSendNotification);
            label.setSize(420, 40);
            const auto image = test::render(label, scale);
            // Each cluster that takes room has ink in its own columns.
            for (int i = 0; i < glyphs.size(); ++i) {
                if (xs[i + 1] - xs[i] < 1.0f || juce::CharacterFunctions::isWhitespace(drawn[i]))
                    continue;
                const auto place = juce::Rectangle<float>(xs[i], 0.0f, xs[i + 1] - xs[i], 40.0f).getSmallestIntegerContainer();
                EXPECT_GT(test::countNear(image, scale, place, Pal::Cream, 90), 0)
                    << "cluster " << i << " at " << xs[i] << " of " << drawn;
            }

            // The first word drawn alone matches the reading-start end of
            // the whole name: left for left-to-right, right otherwise.
            const auto word = text.upToFirstOccurrenceOf(" ", false, false);
            const float whole = f.getStringWidthFloat(drawn), first = f.getStringWidthFloat(shapedLine(word));
            const float at = name.rightToLeft ? 2.0f + whole - first : 2.0f;
            const auto all = drawLine(f, drawn, 2.0f, scale), alone = drawLine(f, shapedLine(word), at, scale);
            const int ink = test::countNear(alone, scale, alone.getBounds(), Pal::Cream, 90);
            ASSERT_GT(ink, 10);
            EXPECT_LE(differing(all, alone, scale, at, at + first), ink / 20) << word;
        }
    }
}

// Shaping, not drawing letters one by one: Arabic joins (its joined forms
// are narrower than the letters alone), Indic consonants form conjuncts,
// Thai and Devanagari marks take no room of their own.
TEST_F(UiTest, ComplexScriptsAreShaped)
{
    const auto f = font(TextRole::Headline);
    const auto width = [&f](const char* s) { return f.getStringWidthFloat(shapedLine(utf8(s))); };
    struct Narrower {
        const char* text;
        std::initializer_list<const char*> parts;
    };
    const Narrower joined[] = {
        { "مرحبا", { "م", "ر", "ح", "ب", "ا" } },
        { "ܫܠܡܐ", { "ܫ", "ܠ", "ܡ", "ܐ" } },
        { "स्त", { "स", "्", "त" } },
        { "ক্ষ", { "ক", "্", "ষ" } },
        { "ᠮᠣᠩ", { "ᠮ", "ᠣ", "ᠩ" } },
    };
    for (const auto& c : joined) {
        SCOPED_TRACE(c.text);
        float sum = 0.0f;
        for (const auto* part : c.parts)
            sum += width(part);
        EXPECT_LT(width(c.text), sum * 0.95f);
    }
    const std::pair<const char*, const char*> marked[] = { { "ดี", "ด" }, { "कं", "क" }, { "ש\u05b8", "ש" } };
    for (const auto& [withMark, base] : marked)
        EXPECT_NEAR(width(withMark), width(base), 0.5f) << withMark;

    // A lam-alef pair is one cluster, drawn once: the other place is empty.
    juce::Array<int> glyphs;
    juce::Array<float> xs;
    f.getGlyphPositions(shapedLine(utf8("لا")), glyphs, xs);
    ASSERT_EQ(glyphs.size(), 2);
    EXPECT_GT(xs[1] - xs[0] + xs[2] - xs[1], 0.0f);
    EXPECT_TRUE(xs[1] - xs[0] == 0.0f || xs[2] - xs[1] == 0.0f);
}

// A character no installed face holds: a visible box as wide as a letter,
// in every weight, never nothing.
TEST_F(UiTest, CharactersNoFaceHoldsAreBoxes)
{
    for (const auto weight : { Regular, SemiBold, Bold }) {
        const auto f = uiFont(20.0f, weight);
        for (const juce::juce_wchar c : { 0x0378, 0x1F972, 0x1FAE0 }) { // unassigned, 🥲, 🫠
            SCOPED_TRACE(juce::String::toHexString(static_cast<int>(c)));
            EXPECT_FALSE(detail::hasGlyph(f, c));
            const auto drawn = shapedLine(juce::String::charToString(c));
            const float w = f.getStringWidthFloat(drawn);
            EXPECT_GT(w, f.getStringWidthFloat("i"));
            EXPECT_LT(w, f.getStringWidthFloat("MM"));
            const auto image = drawLine(f, drawn, 2.0f, 1.0f);
            EXPECT_GT(test::countNear(image, 1.0f, image.getBounds(), Pal::Cream, 90), 10);
            // Hollow: its middle is background.
            EXPECT_TRUE(test::near(test::at(image, 1.0f, 2.0f + w / 2.0f, 28.0f - f.getHeight() * 0.25f), Pal::Void, 60));
        }
    }
    // A joiner alone is never drawn and takes no room.
    EXPECT_EQ(font(TextRole::Label).getStringWidthFloat(juce::String::charToString(0x200D)), 0.0f);
}

} // namespace
} // namespace sonvale::ui
