// Text from outside the translations (stream names, announcements, notices)
// in Hebrew, Arabic, emoji, decomposed accents and mixed directions, drawn
// offscreen at 1x and 2x by every component that shows such text. Each
// component draws the logical text exactly as it draws the same text written
// by hand in drawing order (forced left to right), and there is ink where
// each run should be.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/sheets/AnnouncementSheet.h"
#include "plugin/uikit/Controls.h"
#include "plugin/uikit/NoticeLine.h"
#include "plugin/uikit/SepLabel.h"
#include "plugin/sheets/ShareCard.h"
#include "plugin/uikit/StatusArea.h"
#include "plugin/prefs/UiLanguage.h"

#include <functional>

namespace sonvale::ui {
namespace {

using test::UiTest;

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new test::GuiEnvironment);

juce::String utf8(const char* s) { return juce::String::fromUTF8(s); }

struct Name {
    const char* what;
    juce::String logical;
    // Drawing order written by hand, with the runs as drawn left to right.
    juce::StringArray runs;
    // The drawing order as a right-to-left override of its reverse (so Arabic
    // joins between the same neighbours as in the logical text).
    juce::String reference() const
    {
        juce::String reversed;
        const auto visual = runs.joinIntoString({});
        for (auto p = visual.getCharPointer(); !p.isEmpty();)
            reversed = juce::String::charToString(p.getAndAdvance()) + reversed;
        return juce::String::charToString(0x202E) + reversed + juce::String::charToString(0x202C);
    }
};

// Hebrew first makes a right-to-left line: the Latin run goes to the left,
// the Arabic (joined: initial sin, lam-alef, isolated meem) and Hebrew runs
// reversed to its right.
const Name kNames[] = {
    { "mixed directions", utf8("\xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1 \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 Mix 2"),
      { "Mix 2", " ", utf8("\xef\xbb\xa1\xef\xbb\xbc\xef\xba\xb3"), " ", utf8("\xd7\xa1\xd7\xa7\xd7\x99\xd7\x9e") } },
    { "emoji", utf8("\xf0\x9f\x8e\xa7 Mix \xf0\x9f\x94\xa5 final"),
      { utf8("\xf0\x9f\x8e\xa7"), " Mix ", utf8("\xf0\x9f\x94\xa5"), " final" } },
    { "combining mark", utf8("Cafe\xcc\x81 mix"), { utf8("Caf\xc3\xa9"), " mix" } },
};

bool sameImage(const juce::Image& a, const juce::Image& b)
{
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// Renders the component with the logical text and with the hand-ordered
// reference; they must be the same pixels, and differ from an empty text.
void expectDrawnInOrder(juce::Component& c, const std::function<void(const juce::String&)>& setText)
{
    for (const auto& name : kNames) {
        SCOPED_TRACE(name.what);
        for (float scale : { 1.0f, 2.0f }) {
            SCOPED_TRACE(scale);
            setText(name.logical);
            const auto drawn = test::render(c, scale);
            setText(name.reference());
            const auto reference = test::render(c, scale);
            setText({});
            const auto empty = test::render(c, scale);
            EXPECT_TRUE(sameImage(drawn, reference));
            EXPECT_FALSE(sameImage(drawn, empty));
        }
    }
}

// Ink of `colour` inside each run's box of a line drawn from x0 in `f`
// (the boxes shrunk by a pixel so neighbours do not count).
void expectInkPerRun(const juce::Image& image, float scale, const Name& name, const juce::Font& f, float x0,
                     juce::Rectangle<int> rows, juce::Colour colour)
{
    float x = x0;
    for (const auto& run : name.runs) {
        const float w = f.getStringWidthFloat(run); // already in drawing order
        if (run.trim().isNotEmpty()) {
            const juce::Rectangle<int> box(juce::roundToInt(x) + 1, rows.getY(), juce::roundToInt(w) - 2, rows.getHeight());
            EXPECT_GT(test::countNear(image, scale, box, colour, 60), 3) << run << " at " << box.toString();
        }
        x += w;
    }
}

TEST_F(UiTest, ShareCardDrawsOutsideNamesInOrderWithInkPerRun)
{
    uilanguage::applyTag({});
    for (bool compact : { false, true }) {
        SCOPED_TRACE(compact);
        ShareCard card;
        card.setKind(ShareCard::Kind::WifiLive);
        card.setCompact(compact);
        card.setSize(560, card.preferredHeight(560));
        expectDrawnInOrder(card, [&](const juce::String& s) { card.setStreamName(s); });
        for (const auto& name : kNames) {
            SCOPED_TRACE(name.what);
            card.setStreamName(name.logical);
            const auto t = card.title.getBounds();
            for (float scale : { 1.0f, 2.0f })
                expectInkPerRun(test::render(card, scale), scale, name, card.title.getFont(),
                                static_cast<float>(t.getX()), t, Pal::Cream);
        }
    }
}

TEST_F(UiTest, AnnouncementSheetDrawsOutsideTitleBodyFootnoteAndLinkInOrder)
{
    uilanguage::applyTag({});
    for (int part = 0; part < 4; ++part) {
        SCOPED_TRACE(part);
        std::unique_ptr<AnnouncementSheet> sheet;
        const auto make = [&](const juce::String& s) {
            AnnouncementSheet::Spec spec;
            spec.title = part == 0 ? s : juce::String("Title");
            spec.body = part == 1 ? s : juce::String("Body");
            spec.footnote = part == 2 ? s : juce::String("Mar 5, 2026");
            spec.linkLabel = part == 3 ? s : juce::String("Read more");
            sheet = std::make_unique<AnnouncementSheet>(spec, 420);
        };
        // A holder that swaps the sheet for one with the new text.
        juce::Component holder;
        holder.setSize(420, 200);
        expectDrawnInOrder(holder, [&](const juce::String& s) {
            make(s);
            holder.removeAllChildren();
            holder.addAndMakeVisible(*sheet);
        });
        if (part == 0)
            for (const auto& name : kNames) {
                make(name.logical);
                const auto t = sheet->title.getBounds();
                for (float scale : { 1.0f, 2.0f })
                    expectInkPerRun(test::render(*sheet, scale), scale, name, sheet->title.getFont(),
                                    static_cast<float>(t.getX()), t.withHeight(20), Pal::Cream);
            }
        holder.removeAllChildren();
    }
}

TEST_F(UiTest, ControlsAndNoticesDrawOutsideTextInOrder)
{
    uilanguage::applyTag({});
    std::unique_ptr<Segmented> segmented;
    juce::Component holder;
    holder.setSize(360, 28);
    expectDrawnInOrder(holder, [&](const juce::String& s) {
        holder.removeAllChildren();
        segmented = std::make_unique<Segmented>(juce::StringArray { s, "Two" });
        segmented->setBounds(holder.getLocalBounds());
        holder.addAndMakeVisible(*segmented);
    });
    holder.removeAllChildren();

    NoticesList list;
    expectDrawnInOrder(list, [&](const juce::String& s) {
        status::Notice n;
        n.severity = status::Warning;
        n.text = s;
        list.setNotices({ n }, 360);
    });

    NoticeLine line;
    line.setSize(360, 24);
    line.setVisible(true);
    expectDrawnInOrder(line, [&](const juce::String& s) { line.setButtonText(s); });

    sep::Label status;
    status.setSize(400, 20);
    status.setFont(font(TextRole::Label));
    expectDrawnInOrder(status, [&](const juce::String& s) { status.setText(s + " | 2 listeners", juce::dontSendNotification); });
    expectDrawnInOrder(status, [&](const juce::String& s) { status.setText(s, juce::dontSendNotification); });
}

TEST_F(UiTest, OutsideScriptsHaveGlyphsInEveryRole)
{
    const juce::String texts[] = {
        utf8("\xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1 \xd7\xa1\xd7\x95\xd7\xa4\xd7\x99 \xd8\xa7\xd9\x84\xd9\x85\xd8\xb2\xd9\x8a\xd8\xac "
             "\xd8\xa7\xd9\x84\xd9\x86\xd9\x87\xd8\xa7\xd8\xa6\xd9\x8a Mix 2"),
        utf8("\xf0\x9f\x8e\xa7 Mix \xf0\x9f\x94\xa5 final \xe2\x9c\x93 \xe2\x99\xab"),
        utf8("Cafe\xcc\x81 mix \xc3\x85ngstr\xc3\xb6m \xe1\xba\x9e \xc4\x9f\xc5\x9f"),
    };
    for (const auto& text : texts) {
        const auto drawn = shapedLine(text);
        for (auto t = drawn.getCharPointer(); !t.isEmpty();) {
            const auto c = t.getAndAdvance();
            if (juce::CharacterFunctions::isWhitespace(c))
                continue;
            for (const auto& f : { font(TextRole::Label), font(TextRole::Body, SemiBold), font(TextRole::Title, SemiBold), font(TextRole::Caption), monoFont(TextRole::MonoSmall, Regular) })
                EXPECT_TRUE(detail::hasGlyph(f, c)) << std::hex << static_cast<int>(c);
        }
    }
}

} // namespace
} // namespace sonvale::ui
