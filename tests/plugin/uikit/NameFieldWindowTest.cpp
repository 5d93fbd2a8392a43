// The stream name field in a real window (the program runs under xvfb-run):
// clicks and keys reach it through the window's peer as a user's do, and
// what the X server shows afterwards is checked against what the field
// draws, at 1x and 2x. A key or click that moves the caret or the selection
// without redrawing leaves the old picture on screen.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/NameField.h"
#include "tools/vst3host/X11Screenshot.h"

#include <chrono>
#include <thread>

namespace sonvale::ui {
namespace {

using test::UiTest;

class WindowEnvironment : public test::GuiEnvironment {
public:
    void SetUp() override
    {
        // Before JUCE opens the display: a bare Xvfb lacks the atoms it sets.
        ASSERT_TRUE(vst3host::defineWindowManagerAtoms()) << "no X display: run this program under xvfb-run";
        test::GuiEnvironment::SetUp();
    }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

juce::String utf8(const char* s) { return juce::String(juce::CharPointer_UTF8(s)); }

void pump(int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        test::dispatchPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A top-level window holding the field as the main view sets it up, scaled
// by a transform as the editor scales its view.
class Stage : public juce::Component {
public:
    explicit Stage(float s) : scale(s)
    {
        setOpaque(true);
        field.setFont(font(TextRole::Headline));
        field.setJustification(juce::Justification::centredLeft);
        field.setBorder({ 0, 0, 0, 10 });
        field.setIndents(14, 0);
        field.setBounds(0, 0, 320, 36);
        field.setTransform(juce::AffineTransform::scale(scale));
        addAndMakeVisible(field);
        setBounds(60, 60, juce::roundToInt(320 * scale), juce::roundToInt(36 * scale));
        addToDesktop(0);
        setVisible(true);
        // Mapped and focused, with no component focused yet.
        for (int i = 0; i < 200 && !getPeer()->isFocused(); ++i) {
            toFront(true);
            pump(25);
        }
    }
    ~Stage() override { removeFromDesktop(); }

    void paint(juce::Graphics& g) override { g.fillAll(Pal::Void); }
    // Focus comes only from a click, as in the main view.
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override { return nullptr; }

    bool ready() { return getPeer() != nullptr && getPeer()->isFocused(); }

    void click(float x)
    {
        const auto at = getLocalPoint(&field, juce::Point<float>(x, 18.0f));
        auto* peer = getPeer();
        clock += 1000; // far apart: never a double click
        const auto press = juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, press,
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, clock);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, at, juce::ModifierKeys(),
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, clock + 60);
    }

    void press(const juce::KeyPress& key) { getPeer()->handleKeyPress(key); }

    // What the X server shows once the pending repaints are done.
    juce::Image shown()
    {
        getPeer()->performAnyPendingRepaintsNow();
        pump(120);
        return vst3host::grabWindow(*this);
    }

    const float scale;
    NameField field;

private:
    juce::int64 clock = juce::Time::currentTimeMillis();
};

// Pixels (with a tolerance) where two pictures of the field differ.
int differences(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area = { 0, 0, 1 << 20, 1 << 20 })
{
    const auto r = area.getIntersection(a.getBounds()).getIntersection(b.getBounds());
    int n = 0;
    for (int y = r.getY(); y < r.getBottom(); ++y)
        for (int x = r.getX(); x < r.getRight(); ++x)
            if (!test::near(a.getPixelAt(x, y), b.getPixelAt(x, y), 24))
                ++n;
    return n;
}

// The share of the line's rows (its caret's height) with caret ink in the
// two-pixel column at `x`.
float caretRows(const juce::Image& image, float scale, float x)
{
    const auto f = font(TextRole::Headline);
    const float top = (36.0f - f.getHeight()) * 0.5f;
    int rows = 0, all = 0;
    for (int y = juce::roundToInt((top + 1.0f) * scale); y < juce::roundToInt((top + f.getHeight() - 1.0f) * scale); ++y, ++all) {
        bool ink = false;
        for (int px = juce::roundToInt(std::round(x) * scale); px < juce::roundToInt((std::round(x) + 2.0f) * scale); ++px)
            ink = ink || test::near(image.getPixelAt(px, y), Pal::Cream, 40);
        rows += ink ? 1 : 0;
    }
    return all > 0 ? static_cast<float>(rows) / static_cast<float>(all) : 0.0f;
}

// Home, End, their Shift forms and select-all on a right-to-left name: each
// moves the caret or the selection in logical order, and the window shows
// it at once: the caret where the drawn clusters put it, the selection
// behind the whole name.
TEST_F(UiTest, NameFieldKeysRedrawWhatTheWindowShows)
{
    const auto name = utf8("שלום עולם");
    const int n = name.length();
    const auto shift = juce::ModifierKeys::shiftModifier;
    struct Step {
        const char* what;
        juce::KeyPress key;
        int caret;
        juce::Range<int> selection;
    };
    const Step steps[] = {
        { "End", juce::KeyPress(juce::KeyPress::endKey), n, { n, n } },
        { "Home", juce::KeyPress(juce::KeyPress::homeKey), 0, { 0, 0 } },
        { "Shift+End", juce::KeyPress(juce::KeyPress::endKey, shift, 0), n, { 0, n } },
        { "End", juce::KeyPress(juce::KeyPress::endKey), n, { n, n } },
        { "Shift+Home", juce::KeyPress(juce::KeyPress::homeKey, shift, 0), 0, { 0, n } },
        { "Home", juce::KeyPress(juce::KeyPress::homeKey), 0, { 0, 0 } },
        { "Ctrl+A", juce::KeyPress('a', juce::ModifierKeys::commandModifier, 0), 0, { 0, n } },
    };
    const auto chosen = Pal::Surface.overlaidWith(Pal::Ash.withAlpha(0.4f));
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        Stage stage(scale);
        ASSERT_TRUE(stage.ready()) << "the window never took the focus";
        auto& field = stage.field;
        field.setText(name, false);
        ASSERT_TRUE(field.drawsItself());
        ASSERT_FALSE(field.hasKeyboardFocus(false));
        // Into the middle of the name: the caret lands between its words.
        stage.click((field.caretX(0) + field.caretX(n)) * 0.5f);
        ASSERT_TRUE(field.hasKeyboardFocus(false));
        ASSERT_GT(field.getCaretPosition(), 0);
        ASSERT_LT(field.getCaretPosition(), n);
        EXPECT_LE(differences(stage.shown(), test::render(field, scale)), 0);
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            stage.press(step.key);
            EXPECT_EQ(field.getCaretPosition(), step.caret);
            EXPECT_EQ(field.getHighlightedRegion(), step.selection);
            const auto shown = stage.shown();
            ASSERT_TRUE(shown.isValid());
            EXPECT_LE(differences(shown, test::render(field, scale)), 0);
            const float textLeft = std::min(field.caretX(0), field.caretX(n));
            const float textRight = std::max(field.caretX(0), field.caretX(n));
            const juce::Rectangle<int> line(juce::roundToInt(textLeft), 8, juce::roundToInt(textRight - textLeft), 20);
            const int behind = test::countNear(shown, scale, line, chosen, 8);
            if (step.selection.isEmpty()) {
                EXPECT_GT(caretRows(shown, scale, field.caretX(step.caret)), 0.9f);
                EXPECT_LT(behind, line.getWidth() * line.getHeight() * scale * scale / 20);
            } else {
                // Most of the line's room not covered by ink.
                EXPECT_GT(behind, line.getWidth() * line.getHeight() * scale * scale / 3);
            }
        }
    }
}

// A 115-character Arabic name shows its beginning with "…" on the left. A
// click into it keeps that picture (only the room of the "…" may show more
// of the name) and puts the caret at the pointer, in a word that was there.
TEST_F(UiTest, NameFieldClickIntoACutNameKeepsWhatIsShown)
{
    juce::String name = utf8("البث");
    while (name.length() < 112)
        name << utf8(" مباشر");
    name << utf8(" حي");
    ASSERT_EQ(name.length(), 115);
    const auto f = font(TextRole::Headline);
    const auto ellipsis = juce::String::charToString(0x2026);
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        Stage stage(scale);
        ASSERT_TRUE(stage.ready()) << "the window never took the focus";
        auto& field = stage.field;
        field.setText(name, false);
        const auto cut = fittedLogical(name, f, 296.0f);
        ASSERT_TRUE(cut.endsWith(ellipsis));
        const int kept = cut.length() - 1;
        const auto before = stage.shown();
        // Right of the "…" and a letter's room beside it, the line stays.
        const int from = juce::roundToInt((14.0f + f.getStringWidthFloat(ellipsis) + 16.0f) * scale);
        const juce::Rectangle<int> keptArea(from, juce::roundToInt(3 * scale), juce::roundToInt(300 * scale) - from,
                                            juce::roundToInt(30 * scale));
        const int ink = test::countNear(before, scale, { 14, 0, 286, 36 }, Pal::Cream, 90);
        ASSERT_GT(ink, 100);
        for (const float x : { 160.0f, 250.0f, 60.0f }) {
            SCOPED_TRACE(x);
            stage.click(x);
            ASSERT_TRUE(field.hasKeyboardFocus(false));
            const int caret = field.getCaretPosition();
            EXPECT_LE(caret, kept) << "the caret went to a part the field did not show";
            EXPECT_NEAR(field.caretX(caret), x, 12.0f);
            const auto after = stage.shown();
            // The caret's own column aside, the kept words stand where they stood.
            const int caretColumn = juce::roundToInt(std::round(field.caretX(caret)) * scale);
            const auto column = keptArea.getIntersection(keptArea.withX(caretColumn - 2).withWidth(juce::roundToInt(2 * scale) + 4));
            const int moved = differences(before, after, keptArea) - differences(before, after, column);
            EXPECT_LT(moved, ink / 20);
            EXPECT_LE(differences(after, test::render(field, scale)), 0);
            field.giveAwayKeyboardFocus();
            ASSERT_FALSE(field.hasKeyboardFocus(false));
            EXPECT_LE(differences(stage.shown(), before), 0); // cut again as before
        }
    }
}

} // namespace
} // namespace sonvale::ui
