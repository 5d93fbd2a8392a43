// The stream name field shows a name the way the share card does (composed,
// reordered by cluster, shaped), while editing and while not; its caret and
// selection follow the drawn clusters; long right-to-left hints and labels
// are cut at their logical end.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/NameField.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

juce::String utf8(const char* s) { return juce::String(juce::CharPointer_UTF8(s)); }

// Set up as the main view sets up its name field.
void styleField(NameField& field)
{
    field.setFont(font(TextRole::Headline));
    field.setJustification(juce::Justification::centredLeft);
    field.setBorder({ 0, 0, 0, 10 });
    field.setIndents(14, 0);
    field.setSize(320, 36);
}

// A line drawn in Cream at (x, baseline) on a Surface field background.
int inkDifference(const juce::Image& field, const juce::String& drawn, float x, float baseline, float scale)
{
    juce::Image image(juce::Image::ARGB, field.getWidth(), field.getHeight(), true);
    {
        juce::Graphics g(image);
        g.fillAll(Pal::Surface);
        g.addTransform(juce::AffineTransform::scale(scale));
        g.setColour(Pal::Cream);
        g.setFont(font(TextRole::Headline));
        g.drawSingleLineText(drawn, juce::roundToInt(x), juce::roundToInt(baseline));
    }
    int n = 0;
    const int inset = juce::roundToInt(4 * scale);
    for (int y = inset; y < image.getHeight() - inset; ++y)
        for (int px = juce::roundToInt(14 * scale); px < juce::roundToInt(300 * scale); ++px)
            if (test::near(field.getPixelAt(px, y), Pal::Cream, 90) != test::near(image.getPixelAt(px, y), Pal::Cream, 90))
                ++n;
    return n;
}

TEST_F(UiTest, NameFieldShowsNamesAsTheCardDoes)
{
    struct Case {
        const char* what;
        const char* name;
    };
    const Case cases[] = {
        { "hebrew", "שלום עולם" },
        { "arabic", "سلام عليكم" },
        { "mixed", "Mix מיקס 2" },
        { "decomposed accent", "Cafe\xcc\x81" },
        { "decomposed vietnamese", "Tie\xcc\x82\xcc\x81ng Vie\xcc\xa3\xcc\x82t" },
        { "devanagari", "नमस्ते दुनिया" },
        { "plain", "Final Mix" },
        // Not drawn by the editor, which showed its end cut mid-letter.
        { "long plain", "The whole band and guests from everywhere in town, live tonight from the old mill by the river, 2026" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NameField field;
        styleField(field);
        field.setText(utf8(c.name), false);
        ASSERT_TRUE(field.drawsItself());
        EXPECT_EQ(field.drawnText(), shapedLine(utf8(c.name)));
        // Not editing: drawn where the editor draws a line, as the card's
        // text, cut to the field's room with "…".
        const auto f = font(TextRole::Headline);
        const float baseline = (36.0f - f.getHeight()) * 0.5f + static_cast<float>(juce::roundToInt(f.getHeight() - f.getDescent()));
        for (const float scale : { 1.0f, 2.0f }) {
            const auto image = test::render(field, scale);
            const int ink = test::countNear(image, scale, { 14, 0, 290, 36 }, Pal::Cream, 90);
            EXPECT_GT(ink, 20) << scale;
            EXPECT_LE(inkDifference(image, fittedLine(utf8(c.name), f, 296.0f), 14.0f, baseline, scale), ink / 20) << scale;
        }
        EXPECT_EQ(field.getText(), utf8(c.name)); // stored as given
    }
}

// Caret places follow the drawn clusters: a right-to-left name starts at
// its right end, clicks land on the nearest place, the arrow keys move on
// screen and edits stay in logical order.
TEST_F(UiTest, NameFieldCaretFollowsTheDrawnClusters)
{
    NameField field;
    styleField(field);
    field.setText(utf8("שלום"), false);
    const float start = field.caretX(0), end = field.caretX(4);
    EXPECT_GT(start, end); // reading starts at the right
    for (int i = 0; i < 4; ++i)
        EXPECT_GT(field.caretX(i), field.caretX(i + 1)) << i;
    for (int i = 0; i <= 4; ++i)
        EXPECT_EQ(field.indexAt(field.caretX(i)), i) << i;

    field.setCaretPosition(0);
    const juce::KeyPress left(juce::KeyPress::leftKey), right(juce::KeyPress::rightKey);
    const juce::KeyPress shiftLeft(juce::KeyPress::leftKey, juce::ModifierKeys::shiftModifier, 0);
    EXPECT_TRUE(field.keyPressed(right));
    EXPECT_EQ(field.getCaretPosition(), 0); // already at the right end
    EXPECT_TRUE(field.keyPressed(left));
    EXPECT_EQ(field.getCaretPosition(), 1);
    EXPECT_TRUE(field.keyPressed(shiftLeft));
    EXPECT_TRUE(field.keyPressed(shiftLeft));
    EXPECT_EQ(field.getHighlightedRegion(), juce::Range<int>(1, 3));
    EXPECT_TRUE(field.keyPressed(right)); // a selection collapses to its right side
    EXPECT_EQ(field.getCaretPosition(), 1);
    field.insertTextAtCaret("x");
    EXPECT_EQ(field.getText(), utf8("שxלום"));
    EXPECT_EQ(field.drawnText(), shapedLine(utf8("שxלום")));

    // A mixed name: every place is reached once from each end, in order on
    // screen.
    field.setText(utf8("Mix מיקס 2"), false);
    for (const bool toLeft : { true, false }) {
        SCOPED_TRACE(toLeft);
        int from = 0;
        for (int i = 0; i <= field.getTotalNumChars(); ++i)
            if (toLeft ? field.caretX(i) > field.caretX(from) : field.caretX(i) < field.caretX(from))
                from = i;
        field.setCaretPosition(from);
        float x = field.caretX(from);
        for (int step = 0; step < 20; ++step) {
            field.keyPressed(toLeft ? left : right);
            const float next = field.caretX(field.getCaretPosition());
            if (next == x)
                break;
            EXPECT_TRUE(toLeft ? next < x : next > x);
            x = next;
        }
        float extreme = field.caretX(0);
        for (int i = 0; i <= field.getTotalNumChars(); ++i)
            extreme = toLeft ? std::min(extreme, field.caretX(i)) : std::max(extreme, field.caretX(i));
        EXPECT_FLOAT_EQ(x, extreme);
    }

}

// Too long for its room: cut in logical order, the beginning kept and the
// ellipsis at the end in reading order.
TEST_F(UiTest, LongNamesAreCutAtTheirLogicalEnd)
{
    const auto f = font(TextRole::Headline);
    juce::String arabic, latin;
    for (int i = 0; i < 23; ++i)
        arabic << utf8(i == 0 ? "البث" : "مباشر") << " ";
    for (int i = 0; i < 20; ++i)
        latin << "Track" << i << " ";
    arabic = arabic.trimEnd();
    struct Case {
        juce::String name;
        bool rightToLeft;
    };
    const juce::String ellipsis = juce::String::charToString(0x2026);
    for (const auto& c : { Case { arabic, true }, Case { latin, false }, Case { utf8("שלום עולם ") + latin, true } }) {
        SCOPED_TRACE(c.name.substring(0, 8));
        ASSERT_GT(c.name.length(), 100);
        const auto fitted = fittedLine(c.name, f, 200.0f);
        EXPECT_LE(f.getStringWidthFloat(fitted), 200.0f);
        EXPECT_GT(f.getStringWidthFloat(fitted), 150.0f);
        // The ellipsis stands at the reading end: the left for right-to-left.
        EXPECT_TRUE(c.rightToLeft ? fitted.startsWith(ellipsis) : fitted.endsWith(ellipsis)) << fitted;
        // The name's first word is kept, drawn at the reading start.
        const auto first = shapedLine(c.name.upToFirstOccurrenceOf(" ", false, false));
        EXPECT_TRUE(c.rightToLeft ? fitted.endsWith(first) : fitted.startsWith(first)) << fitted;
    }
    EXPECT_EQ(fittedLine("Final Mix", f, 200.0f), "Final Mix"); // fits: as it is

    // A one-line label, the hint and the field cut the same way.
    for (const float scale : { 1.0f, 2.0f }) {
        juce::Label label;
        label.setFont(f);
        label.setBorderSize({});
        label.setMinimumHorizontalScale(1.0f);
        label.setText(arabic, juce::dontSendNotification);
        label.setSize(200, 22);
        const auto image = test::render(label, scale);
        // The name's first word ends the line on the right: the tall alef of
        // البث stands there, where a cut at the drawn end leaves dots on the
        // baseline only.
        const float end = f.getStringWidthFloat(fittedLine(arabic, f, 200.0f));
        const int top = juce::roundToInt((22.0f - f.getHeight()) / 2.0f + f.getHeight() * 0.15f);
        const juce::Rectangle<int> upperRightEnd(juce::roundToInt(end) - 6, top, 6, juce::roundToInt(f.getHeight() * 0.3f));
        EXPECT_GT(test::countNear(image, scale, upperRightEnd, Pal::Cream, 90), 1);

        NameField field;
        styleField(field);
        field.setHint(arabic, Pal::Cream);
        const float fieldEnd = 14.0f + f.getStringWidthFloat(fittedLine(arabic, f, 296.0f));
        const int fieldTop = juce::roundToInt((36.0f - f.getHeight()) / 2.0f + f.getHeight() * 0.15f);
        const juce::Rectangle<int> fieldRightEnd(juce::roundToInt(fieldEnd) - 6, fieldTop, 6, juce::roundToInt(f.getHeight() * 0.3f));
        const auto hint = test::render(field, scale);
        EXPECT_GT(test::countNear(hint, scale, fieldRightEnd, Pal::Cream, 90), 1);
        field.setText(arabic, false);
        const auto shown = test::render(field, scale);
        EXPECT_GT(test::countNear(shown, scale, fieldRightEnd, Pal::Cream, 90), 1);
    }
}

} // namespace
} // namespace sonvale::ui
