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
#include <cstdlib>
#include <thread>
#include <utility>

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

    void rightClick(float x)
    {
        const auto at = getLocalPoint(&field, juce::Point<float>(x, 18.0f));
        auto* peer = getPeer();
        clock += 1000;
        const auto press = juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier);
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

// The field's menu window while one is showing.
juce::Component* menuWindow()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent(i); c != nullptr && c->getName() == "menu" && c->isShowing())
            return c;
    return nullptr;
}

// Closes the menus and waits until none shows, nor its fading picture.
void closeMenus()
{
    juce::PopupMenu::dismissAllActiveMenus();
    for (int i = 0; i < 100 && menuWindow() != nullptr; ++i)
        pump(20);
    for (int i = 0; i < 100 && juce::Desktop::getInstance().getAnimator().isAnimating(); ++i)
        pump(20);
    pump(100);
}

// A picture to look at, kept where SONVALE_SHOTS says (when it does).
void keepShot(const juce::Image& image, const char* name)
{
    const char* shots = std::getenv("SONVALE_SHOTS");
    if (shots == nullptr)
        return;
    const juce::File file = juce::File(shots).getChildFile(name);
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    juce::PNGImageFormat().writeImageToStream(image, out);
}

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

// A name of `length` characters: `first`, then `word` over and over, cut
// to the length (ending in a letter).
juce::String nameOf(const char* first, const char* word, int length)
{
    auto name = utf8(first);
    while (name.length() < length)
        name << utf8(word);
    name = name.substring(0, length);
    return name.endsWithChar(' ') ? name.dropLastCharacters(1) + utf8(word).trim().substring(0, 1) : name;
}

// The leftmost and rightmost columns (field coordinates) with ink in the
// line's rows, from 0 to the right border; -1 when there is none.
std::pair<float, float> inkSpan(const juce::Image& shown, float scale)
{
    int lo = -1, hi = -1;
    for (int x = 0; x < juce::roundToInt(310 * scale); ++x)
        for (int y = juce::roundToInt(8 * scale); y < juce::roundToInt(28 * scale); ++y)
            if (test::near(shown.getPixelAt(x, y), Pal::Cream, 90)) {
                lo = lo < 0 ? x : lo;
                hi = x;
                break;
            }
    return { lo < 0 ? -1.0f : static_cast<float>(lo) / scale, hi < 0 ? -1.0f : static_cast<float>(hi) / scale };
}

struct NamedCase {
    const char* what;
    juce::String name;
    bool rightToLeft;
};

// A plain ASCII name of `length` characters: nothing in it needs shaping.
juce::String plainName(int length)
{
    return nameOf("The", " whole band and guests from everywhere in town", length);
}

// Pixels of `area` that changed from `before` to `after`, the caret's own
// column at `caretX` (field coordinates) aside.
int movedBesideCaret(const juce::Image& before, const juce::Image& after, juce::Rectangle<int> area, float caretX, float scale)
{
    const int caretColumn = juce::roundToInt(std::round(caretX) * scale);
    const auto column = area.getIntersection(area.withX(caretColumn - 2).withWidth(juce::roundToInt(2 * scale) + 4));
    return differences(before, after, area) - differences(before, after, column);
}

// A long name set into the field, not being edited: what the window shows,
// where that picture has to stay when the name is clicked into (away from
// its "…" and a letter's room beside it; device pixels), and the ink of the
// line.
struct CutPicture {
    juce::Image before;
    juce::Rectangle<int> stays;
    int ink;
};

CutPicture showCut(Stage& stage, const NamedCase& c)
{
    const float scale = stage.scale;
    stage.field.setText(c.name, false);
    auto before = stage.shown();
    const float dots = font(TextRole::Headline).getStringWidthFloat(juce::String::charToString(0x2026)) + 16.0f;
    const float from = c.rightToLeft ? 14.0f + dots : 14.0f;
    const float to = c.rightToLeft ? 300.0f : 300.0f - dots;
    const juce::Rectangle<int> stays(juce::roundToInt(from * scale), juce::roundToInt(3 * scale),
                                     juce::roundToInt((to - from) * scale), juce::roundToInt(30 * scale));
    const int ink = test::countNear(before, scale, { 14, 0, 286, 36 }, Pal::Cream, 90);
    return { before, stays, ink };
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

// A 115-character Arabic name shows its beginning with "…" on the left, a
// 100-character plain ASCII one with "…" on the right. A click into either
// keeps that picture (only the room of the "…" may show more of the name)
// and puts the caret at the pointer, in a word that was there.
TEST_F(UiTest, NameFieldClickIntoACutNameKeepsWhatIsShown)
{
    juce::String arabic = utf8("البث");
    while (arabic.length() < 112)
        arabic << utf8(" مباشر");
    arabic << utf8(" حي");
    ASSERT_EQ(arabic.length(), 115);
    const auto f = font(TextRole::Headline);
    const auto ellipsis = juce::String::charToString(0x2026);
    for (const auto& c : { NamedCase { "arabic", arabic, true }, NamedCase { "plain", plainName(100), false } }) {
        const auto cut = fittedLogical(c.name, f, 296.0f);
        ASSERT_TRUE(cut.endsWith(ellipsis)) << c.what;
        const int kept = cut.length() - 1;
        for (const float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(juce::String(c.what) + " at " + juce::String(scale));
            Stage stage(scale);
            ASSERT_TRUE(stage.ready()) << "the window never took the focus";
            auto& field = stage.field;
            const auto [before, stays, ink] = showCut(stage, c);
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
                EXPECT_LT(movedBesideCaret(before, after, stays, field.caretX(caret), scale), ink / 20);
                EXPECT_LE(differences(after, test::render(field, scale)), 0);
                field.giveAwayKeyboardFocus();
                ASSERT_FALSE(field.hasKeyboardFocus(false));
                EXPECT_LE(differences(stage.shown(), before), 0); // cut again as before
            }
        }
    }
}

// A long name clicked into, then three Backspaces. A right-to-left name
// starts at the right: the words there stay where they stood and the rest
// closes up from the left (no gap opens at the right, as once 15 px did).
// A left-to-right name keeps its start at the left, as before.
TEST_F(UiTest, NameFieldBackspaceKeepsTheNamesStartInPlace)
{
    const auto f = font(TextRole::Headline);
    juce::String hebrew = utf8("שידור");
    while (hebrew.length() < 100)
        hebrew << utf8(" חי מהאולפן");
    juce::String latin = utf8("Cafe\xcc\x81"); // decomposed
    while (latin.length() < 100)
        latin << " live from the studio";
    struct Case {
        const char* what;
        juce::String name;
        bool rightToLeft;
    };
    const auto backspace = juce::KeyPress(juce::KeyPress::backspaceKey);
    for (const auto& c : { Case { "hebrew", hebrew, true }, Case { "latin", latin, false }, Case { "plain", plainName(100), false } }) {
        for (const float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(juce::String(c.what) + " at " + juce::String(scale));
            Stage stage(scale);
            ASSERT_TRUE(stage.ready()) << "the window never took the focus";
            auto& field = stage.field;
            field.setText(c.name, false);
            ASSERT_TRUE(field.drawsItself());
            // Where the cut line ends on the right.
            const float end = 14.0f + f.getStringWidthFloat(fittedLine(c.name, f, 296.0f));
            stage.click(160.0f);
            ASSERT_TRUE(field.hasKeyboardFocus(false));
            const auto before = stage.shown();
            const int caret = field.getCaretPosition();
            for (int i = 0; i < 3; ++i)
                stage.press(backspace);
            const auto after = stage.shown();
            keepShot(before, (juce::String("name-backspace-") + c.what + "-" + juce::String(scale, 0) + "x-before.png").toRawUTF8());
            keepShot(after, (juce::String("name-backspace-") + c.what + "-" + juce::String(scale, 0) + "x-after.png").toRawUTF8());
            ASSERT_EQ(field.getTotalNumChars(), c.name.length() - 3);
            ASSERT_EQ(field.getCaretPosition(), caret - 3);
            EXPECT_LE(differences(after, test::render(field, scale)), 0);
            // The name's start: the right end for right to left, the left
            // end for left to right. 40 px there stand as they stood.
            const int start = juce::roundToInt((c.rightToLeft ? end - 40.0f : 14.0f) * scale);
            const juce::Rectangle<int> startArea(start, juce::roundToInt(3 * scale), juce::roundToInt(40 * scale),
                                                 juce::roundToInt(30 * scale));
            const int ink = test::countNear(before, 1.0f, startArea, Pal::Cream, 90);
            ASSERT_GT(ink, 20);
            EXPECT_LT(differences(before, after, startArea), ink / 20);
            // Its first letter is still drawn at the very end, and the other
            // end of the field is not left empty.
            const juce::Rectangle<int> first(juce::roundToInt(c.rightToLeft ? end - 6.0f : 14.0f), 8, 6, 20);
            EXPECT_GT(test::countNear(after, scale, first, Pal::Cream, 90), 2);
            const juce::Rectangle<int> otherEnd(c.rightToLeft ? 14 : 290, 8, 10, 20);
            EXPECT_GT(test::countNear(after, scale, otherEnd, Pal::Cream, 90), 2);
        }
    }
}

// Names of 50 characters (as many as the field takes) fit its room. Clicked
// into, or with End pressed after the click, each Backspace keeps the
// name's start where it stood: the right end for right to left (once it
// moved 274 -> 183 px, leaving a growing empty band at the right), the left
// end for left to right.
TEST_F(UiTest, NameFieldFittingNameKeepsItsStartWhileErased)
{
    const auto f = font(TextRole::Headline);
    const NamedCase cases[] = {
        { "hebrew", nameOf("שידור", " חי מהאולפן", 50), true },
        { "arabic", nameOf("البث", " مباشر", 50), true },
        { "latin", nameOf("Cafe\xcc\x81", " live from the studio", 50), false },
        { "plain", nameOf("The", " band live", 50), false },
    };
    const auto backspace = juce::KeyPress(juce::KeyPress::backspaceKey);
    for (const auto& c : cases) {
        ASSERT_EQ(c.name.length(), 50) << c.what;
        ASSERT_EQ(fittedLogical(c.name, f, 296.0f), c.name) << c.what << " does not fit";
        for (const bool end : { false, true }) {
            for (const float scale : { 1.0f, 2.0f }) {
                SCOPED_TRACE(juce::String(c.what) + (end ? " End" : " click") + " at " + juce::String(scale));
                Stage stage(scale);
                ASSERT_TRUE(stage.ready()) << "the window never took the focus";
                auto& field = stage.field;
                field.setText(c.name, false);
                ASSERT_TRUE(field.drawsItself());
                const auto cut = inkSpan(stage.shown(), scale);
                stage.click((field.caretX(0) + field.caretX(c.name.length())) * 0.5f);
                ASSERT_TRUE(field.hasKeyboardFocus(false));
                if (end)
                    stage.press(juce::KeyPress(juce::KeyPress::endKey));
                const auto before = inkSpan(stage.shown(), scale);
                float start = c.rightToLeft ? before.second : before.first;
                EXPECT_NEAR(start, c.rightToLeft ? cut.second : cut.first, 1.0f) << "the click moved the name";
                // Where the field puts the start after each press; on screen
                // after some of them.
                float placed = field.caretX(0);
                for (int i = 1; i <= 12; ++i) {
                    stage.press(backspace);
                    // The editor tells of the change by a message; the scroll
                    // is settled as the field paints.
                    test::dispatchPending();
                    test::render(field, scale);
                    // An Arabic letter that loses its neighbour may widen the
                    // line: with its left end at the room's edge, the start
                    // has to give way to the right.
                    const int n = field.getTotalNumChars();
                    const float now = field.caretX(0);
                    if (c.rightToLeft && now > placed && std::min(now, field.caretX(n)) < 14.5f) {
                        start += now - placed;
                        placed = now;
                    }
                    EXPECT_NEAR(now, placed, 0.5f) << i << " Backspaces";
                    if (i != 1 && i % 4 != 0)
                        continue;
                    const auto shown = stage.shown();
                    const auto span = inkSpan(shown, scale);
                    EXPECT_NEAR(c.rightToLeft ? span.second : span.first, start, 1.0f) << i << " Backspaces";
                    EXPECT_LE(differences(shown, test::render(field, scale)), 0) << i << " Backspaces";
                    if (i == 12 && scale == 2.0f && !end)
                        keepShot(shown, (juce::String("name-fits-") + c.what + "-2x-erased.png").toRawUTF8());
                }
                ASSERT_EQ(field.getTotalNumChars(), 38);
            }
        }
    }
}

// A name longer than the field, End, then Backspace 20 times: the line
// fills the room from edge to edge while it is longer than the room (once
// a right-to-left name moved right past its hidden start until 40 % of the
// field stood empty at the left).
TEST_F(UiTest, NameFieldLongNameLeavesNoGapWhileErased)
{
    const NamedCase cases[] = {
        { "hebrew", nameOf("שידור", " חי מהאולפן", 104), true },
        { "arabic", nameOf("البث", " مباشر", 115), true },
        { "latin", nameOf("Cafe\xcc\x81", " live from the studio", 110), false },
        { "plain", plainName(100), false },
    };
    const auto backspace = juce::KeyPress(juce::KeyPress::backspaceKey);
    for (const auto& c : cases) {
        for (const float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(juce::String(c.what) + " at " + juce::String(scale));
            Stage stage(scale);
            ASSERT_TRUE(stage.ready()) << "the window never took the focus";
            auto& field = stage.field;
            field.setText(c.name, false);
            stage.click(160.0f);
            ASSERT_TRUE(field.hasKeyboardFocus(false));
            stage.press(juce::KeyPress(juce::KeyPress::endKey));
            for (int i = 1; i <= 20; ++i) {
                stage.press(backspace);
                test::dispatchPending();
                test::render(field, scale); // the scroll is settled as the field paints
                // The line's two ends at or past the room's (14 to 308).
                const int n = field.getTotalNumChars();
                EXPECT_LE(std::min(field.caretX(0), field.caretX(n)), 14.5f) << i << " Backspaces";
                EXPECT_GE(std::max(field.caretX(0), field.caretX(n)), 307.5f) << i << " Backspaces";
                if (i != 1 && i % 5 != 0)
                    continue;
                const auto shown = stage.shown();
                const auto span = inkSpan(shown, scale);
                // The caret stands at one end; words reach the other.
                EXPECT_LE(span.first, 18.0f) << i << " Backspaces";
                EXPECT_GE(span.second, 300.0f) << i << " Backspaces";
                EXPECT_LE(differences(shown, test::render(field, scale)), 0) << i << " Backspaces";
                if (i == 20)
                    keepShot(shown, (juce::String("name-long-end-") + c.what + "-" + juce::String(scale, 0) + "x-erased.png").toRawUTF8());
            }
            // The caret at the end, on screen.
            const float caret = field.caretX(field.getTotalNumChars());
            EXPECT_GE(caret, 12.0f);
            EXPECT_LE(caret, 310.0f);
        }
    }
}

// A right click into a long name the field is not editing keeps what was
// shown, as a left click does (once the view jumped to the name's end with
// its first word past the right edge), and the caret stands at the pointer
// (a plain ASCII name once kept it at its end wherever the pointer was).
TEST_F(UiTest, NameFieldRightClickIntoACutNameKeepsWhatIsShown)
{
    const auto f = font(TextRole::Headline);
    const NamedCase cases[] = {
        { "hebrew", nameOf("שידור", " חי מהאולפן", 104), true },
        { "arabic", nameOf("البث", " مباشر", 115), true },
        { "latin", nameOf("Cafe\xcc\x81", " live from the studio", 110), false },
        { "plain", plainName(100), false },
    };
    for (const auto& c : cases) {
        for (const float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(juce::String(c.what) + " at " + juce::String(scale));
            Stage stage(scale);
            ASSERT_TRUE(stage.ready()) << "the window never took the focus";
            auto& field = stage.field;
            const auto [before, stays, ink] = showCut(stage, c);
            ASSERT_GT(ink, 100);
            stage.rightClick(160.0f);
            for (int i = 0; i < 100 && menuWindow() == nullptr; ++i)
                pump(20);
            EXPECT_NE(menuWindow(), nullptr) << "no menu opened";
            EXPECT_TRUE(field.hasKeyboardFocus(false));
            const int caret = field.getCaretPosition();
            EXPECT_LE(caret, fittedLogical(c.name, f, 296.0f).length() - 1) << "the caret went to a part the field did not show";
            EXPECT_NEAR(field.caretX(caret), 160.0f, 12.0f);
            const auto moved = [&](const juce::Image& after, juce::Rectangle<int> area) {
                return movedBesideCaret(before, after, area, field.caretX(caret), scale);
            };
            // With the menu open (it covers the line below the pointer): the
            // line's upper half above it.
            const auto open = stage.shown();
            keepShot(open, (juce::String("name-right-click-") + c.what + "-" + juce::String(scale, 0) + "x.png").toRawUTF8());
            EXPECT_LT(moved(open, stays.withBottom(juce::roundToInt(16 * scale))), ink / 40);
            // Closed: all of it, as the field paints it (the server may
            // still show the menu's last picture there).
            closeMenus();
            EXPECT_EQ(menuWindow(), nullptr);
            const auto after = test::render(field, scale);
            keepShot(after, (juce::String("name-right-click-") + c.what + "-" + juce::String(scale, 0) + "x-closed.png").toRawUTF8());
            EXPECT_LT(moved(after, stays), ink / 20);
            field.giveAwayKeyboardFocus();
        }
    }
}

// The field takes the keyboard from a press on it only: not when its window
// picks a control to focus by itself (as the host's window does on a click
// that hit none), nor when the window gets the keyboard back after another
// window had it while the name was being edited (the host's space key then
// typed into the name).
TEST_F(UiTest, NameFieldTakesTheKeyboardOnlyFromAPressOnIt)
{
    Stage stage(1.0f);
    ASSERT_TRUE(stage.ready()) << "the window never took the focus";
    auto& field = stage.field;
    field.setText("Final Mix", false);
    field.grabKeyboardFocus();
    EXPECT_FALSE(field.hasKeyboardFocus(false)) << "taken without a press";
    stage.click(60.0f);
    ASSERT_TRUE(field.hasKeyboardFocus(false));
    stage.press(juce::KeyPress('a', {}, 'a'));
    EXPECT_EQ(field.getTotalNumChars(), 10);
    // Another window takes the keyboard, then this one gets it back.
    auto* peer = stage.getPeer();
    peer->handleFocusLoss();
    EXPECT_FALSE(field.hasKeyboardFocus(false));
    peer->handleFocusGain();
    EXPECT_FALSE(field.hasKeyboardFocus(false)) << "given back to the name";
    // A press on it while the window has the keyboard again.
    stage.click(60.0f);
    EXPECT_TRUE(field.hasKeyboardFocus(false));
    peer->handleFocusGain();
    EXPECT_TRUE(field.hasKeyboardFocus(false));
}

// The field's menu (right click) is drawn at the field's scale, as the
// codec list's and the help menu are: at 2x twice as large on screen as at
// 1x, its words twice as tall.
TEST_F(UiTest, NameFieldMenuFollowsTheFieldsScale)
{
    struct Shown {
        int width = 0, height = 0, ink = 0;
    };
    std::vector<Shown> sizes;
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        Stage stage(scale);
        ASSERT_TRUE(stage.ready()) << "the window never took the focus";
        stage.field.setText(utf8("שלום עולם"), false);
        stage.rightClick(100.0f);
        pump(300);
        auto* menu = menuWindow();
        ASSERT_NE(menu, nullptr) << "no menu opened";
        EXPECT_FLOAT_EQ(juce::Component::getApproximateScaleFactorForComponent(menu), scale);
        const auto image = vst3host::grabWindow(*menu);
        ASSERT_TRUE(image.isValid());
        EXPECT_EQ(image.getWidth(), juce::roundToInt(static_cast<float>(menu->getWidth()) * scale));
        EXPECT_TRUE(test::near(image.getPixelAt(image.getWidth() / 2, 2), Pal::Surface, 12));
        // Next to the pointer, below and right of it.
        const auto pointer = stage.field.localPointToGlobal(juce::Point<float>(100.0f, 18.0f));
        EXPECT_NEAR(static_cast<float>(menu->getScreenX()), pointer.x, 4.0f);
        if (scale == 2.0f)
            keepShot(image, "name-field-menu-2x.png");
        sizes.push_back({ image.getWidth(), image.getHeight(),
                          test::countNear(image, 1.0f, image.getBounds(), Pal::Cream, 90) });
        juce::PopupMenu::dismissAllActiveMenus();
        pump(200);
        EXPECT_EQ(menuWindow(), nullptr);
    }
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_NEAR(sizes[1].width, 2 * sizes[0].width, 4);
    EXPECT_NEAR(sizes[1].height, 2 * sizes[0].height, 4);
    EXPECT_NEAR(static_cast<float>(sizes[1].ink) / static_cast<float>(sizes[0].ink), 4.0f, 1.2f);
}

} // namespace
} // namespace sonvale::ui
