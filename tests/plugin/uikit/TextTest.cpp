// Text formatting, wrapping in a real font, sheet text and separated text.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uitext/TextFormat.h"
#include "plugin/uikit/TextWrap.h"
#include "plugin/prefs/UiLanguage.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

// Checks the text helpers from plain strings up to pixels: labels and dates by language, line
// breaking measured in a real font, and text split at " | " into pieces that are laid out and
// drawn. The formatting tests depend on process-wide state, the UI language, TZ and LC_ALL, so
// each is set right before the calls that read it. The later tests measure expected widths with
// the same font they pass in, so few pixel positions are fixed.
TEST(TextFormat, ListenersAndCodecLabels)
{
    uilanguage::applyTag({});
    EXPECT_EQ(uifmt::listenersText(-1), "");
    EXPECT_EQ(uifmt::listenersText(0), "0 listeners");
    EXPECT_EQ(uifmt::listenersText(1), "1 listener");
    EXPECT_EQ(uifmt::listenersText(12), "12 listeners");
    EXPECT_EQ(uifmt::codecLabel("Lossless PCM"), "Lossless PCM");
    EXPECT_EQ(uifmt::codecLabel("AAC 256 kbps (Apple)"), "AAC 256 kbps (Apple listeners only)");
    EXPECT_EQ(uifmt::codecLabel("Opus 128 kbps"), "Opus 128 kbps");

    uilanguage::applyTag("ru");
    // The Russian text puts the count after the noun, so the translation has to place the number,
    // not just the word.
    EXPECT_EQ(uifmt::listenersText(3), juce::String(juce::CharPointer_UTF8("Слушателей: 3")));
    EXPECT_TRUE(uifmt::codecLabel("AAC 256 kbps (Apple)").startsWith("AAC 256 kbps ("));
    EXPECT_NE(uifmt::codecLabel("AAC 256 kbps (Apple)"), "AAC 256 kbps (Apple listeners only)");
    // The language outlives this test, so it goes back to the default for the tests that follow.
    uilanguage::applyTag({});
}

TEST(TextFormat, DatesAndUpperCase)
{
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read TZ again. The time used below is midnight UTC on 5 March
    // 2026, so a zone west of UTC would give 4 March.
    tzset();
    EXPECT_EQ(uifmt::formatDate(0, "en"), "");
    EXPECT_EQ(uifmt::formatDate(1772668800, "de"), "05.03.2026");
    setenv("LC_ALL", "en_US.UTF-8", 1);
    // An empty language falls back to the locale in LC_ALL; "de" above was used as given.
    EXPECT_EQ(uifmt::formatDate(1772668800, ""), "Mar 5, 2026");
    EXPECT_EQ(uifmt::upperCase("notices", ""), "NOTICES");
    setenv("LC_ALL", "tr_TR.UTF-8", 1);
    // Turkish upper-cases i to a dotted capital, the bytes c4 b0 in UTF-8. The letters after each
    // \xb0 are not hex digits, so the escape ends where it should.
    EXPECT_EQ(uifmt::upperCase("bildirimler", ""), juce::String(juce::CharPointer_UTF8("B\xc4\xb0LD\xc4\xb0R\xc4\xb0MLER")));
    // A language passed in wins over the Turkish LC_ALL that is still set.
    EXPECT_EQ(uifmt::upperCase("bildirimler", "en"), "BILDIRIMLER");
    unsetenv("LC_ALL");
}

TEST_F(UiTest, WrapInARealFontKeepsEveryLineInside)
{
    const auto f = font(TextRole::Body);
    // 200 letters without a space are far wider than 180 px, so the wrapper has to break inside
    // the word.
    juce::String token;
    for (int i = 0; i < 200; ++i)
        token << juce::String::charToString(static_cast<juce::juce_wchar>('a' + i % 26));
    const auto lines = wrapAtSpaces("Open " + token + " then", f, 180.0f);
    ASSERT_GT(lines.size(), 5);
    for (const auto& line : lines)
        EXPECT_LE(textWidth(f, line), 180.0f) << line;
    // With spaces taken out, the joined lines must equal the input: no letter lost, doubled or
    // moved at a break.
    EXPECT_EQ(lines.joinIntoString("").removeCharacters(" "), ("Open" + token + "then"));

    EXPECT_EQ(spaceWrappedHeight("", f, 100), 0);
    EXPECT_EQ(spaceWrappedHeight("Hi", f, 0), 0);
    EXPECT_EQ(spaceWrappedHeight("Hi", f, 100), 16); // one line of 14 px
    // Each line adds 14 px and the whole gets 2 px more: 14 + 2 = 16 for one line, 2 * 14 + 2 = 30
    // for two.
    EXPECT_EQ(spaceWrappedHeight("Hi\nthere", f, 100), 30);
    EXPECT_GT(sheetdetail::wrappedHeight("some words that wrap over a few lines of text", f, 80), 30);
    EXPECT_EQ(sheetdetail::wrappedHeight("x", f, 0), 0);
}

TEST_F(UiTest, SpaceWrapLabelPaintsWrappedAndPlain)
{
    SpaceWrapLabel label;
    sheetdetail::styleText(label, TextRole::Body, Pal::Cream);
    // Keeps the label from squeezing the text sideways to make it fit.
    label.setMinimumHorizontalScale(1.0f);
    label.setText("averyveryveryverylongwordthatcannotfit", juce::dontSendNotification);
    label.setJustificationType(juce::Justification::topLeft);
    label.setSize(80, 80);
    // Both start as true, so the check passes only if the label has turned both off.
    bool self = true, children = true;
    label.getInterceptsMouseClicks(self, children);
    EXPECT_FALSE(self || children);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(label, scale);
        // Two or more lines: ink in the first and the second line.
        EXPECT_GT(test::countNear(image, scale, { 0, 0, 80, 14 }, Pal::Cream, 60), 5);
        EXPECT_GT(test::countNear(image, scale, { 0, 14, 80, 14 }, Pal::Cream, 60), 5);
    }
}

TEST_F(UiTest, SeparatedText)
{
    EXPECT_EQ(sep::split("a | b"), juce::StringArray({ "a", "b" }));
    EXPECT_EQ(sep::split(" | "), juce::StringArray({ "", "" }));
    // Two separators give three parts, and the empty one between them is kept.
    EXPECT_EQ(sep::split("a |  | b"), juce::StringArray({ "a", "", "b" }));
    EXPECT_EQ(sep::split(""), juce::StringArray({ "" }));
    EXPECT_EQ(sep::split("no bars"), juce::StringArray({ "no bars" }));

    const auto f = font(TextRole::Label);
    const int bar = static_cast<int>(std::ceil(textWidth(f, "|")));
    const int gap = std::max(2, juce::roundToInt(f.getHeight() * 0.5f));
    // Two empty parts still have a bar between them, with a gap on either side.
    EXPECT_EQ(sep::width(f, " | ", false), 2 * gap + bar);
    EXPECT_EQ(sep::width(f, "", false), 0);
    const int wLive = static_cast<int>(std::ceil(textWidth(f, "Live")));
    const auto pieces = sep::layout(f, "Live | 2 listeners", false);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].x, 0);
    EXPECT_EQ(pieces[1].x, wLive + gap);
    EXPECT_TRUE(pieces[1].isSeparator);
    // The second text starts after the first, a gap, the bar and another gap: with widths 30, 2
    // and gap 7, at 30 + 2 + 14 = 46.
    EXPECT_EQ(pieces[2].x, wLive + bar + 2 * gap);
    EXPECT_EQ(sep::width(f, "Live | 2 listeners", false), pieces[2].x + pieces[2].width);
    const int space = static_cast<int>(std::ceil(textWidth(f, " ")));
    // With the last argument true, the width of a space takes the place of the gap.
    EXPECT_EQ(sep::layout(f, "a | b", true)[1].x, static_cast<int>(std::ceil(textWidth(f, "a"))) + space);

    // The bar in its own colour, the text in its own.
    for (float scale : { 1.0f, 2.0f }) {
        juce::Image image(juce::Image::ARGB, juce::roundToInt(200 * scale), juce::roundToInt(20 * scale), true);
        {
            // The inner scope ends the Graphics before the pixels are read.
            juce::Graphics g(image);
            g.fillAll(Pal::Void);
            g.addTransform(juce::AffineTransform::scale(scale));
            sep::draw(g, "Live | 2 listeners", { 0, 0, 200, 20 }, f, Pal::Cream, juce::Justification::centredLeft,
                      false, Pal::Heat);
        }
        EXPECT_GT(test::countNear(image, scale, { pieces[1].x, 0, pieces[1].width + 2, 20 }, Pal::Heat, 70), 2);
        EXPECT_EQ(test::countNear(image, scale, { pieces[1].x, 0, pieces[1].width + 1, 20 }, Pal::Cream, 30), 0);
        EXPECT_GT(test::countNear(image, scale, { 0, 0, wLive, 20 }, Pal::Cream, 60), 5);
    }
}

} // namespace
} // namespace sonvale::ui
