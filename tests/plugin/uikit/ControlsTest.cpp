// The controls and the sheet overlay: geometry, callbacks, accessibility and
// pixels at 1x and 2x.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/Controls.h"
#include "plugin/uikit/SheetOverlay.h"

namespace sonvale::ui {
namespace {

using test::UiTest;

// Drives the controls and the sheet overlay by calling their handlers directly, then checks the
// resulting bounds, callbacks and pixels. The helper here builds a single undragged click whose
// press and release share one point, in the component's own coordinates. Callbacks append to local
// lists or counters, which lets the tests tell silent changes, such as setSelected, from reported
// ones, such as choose. Overlay tests wrap an empty component, compute the box by hand and follow
// dismissal from keys, outside clicks, the close button and nested components.
juce::MouseEvent releaseAt(juce::Component& c, juce::Point<float> p)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    return juce::MouseEvent(source, p, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), p,
                            juce::Time::getCurrentTime(), 1, false);
}

TEST_F(UiTest, SegmentedGeometryAndChoice)
{
    Segmented s({ "Wi-Fi", "Remote", "Both" });
    // A 3 px margin leaves 94 px for three cells: 31 each with 1 left over, which goes to the
    // last. The cells start at 3, 34 and 65 and end exactly at 97.
    s.setSize(100, 30);
    EXPECT_EQ(s.cellBounds(0), juce::Rectangle<int>(3, 3, 31, 24));
    EXPECT_EQ(s.cellBounds(1), juce::Rectangle<int>(34, 3, 31, 24));
    EXPECT_EQ(s.cellBounds(2), juce::Rectangle<int>(65, 3, 32, 24));
    EXPECT_EQ(s.cellAt({ 50, 10 }), 1);
    // The margin belongs to no cell, and neither does a point beyond the right edge.
    EXPECT_EQ(s.cellAt({ 1, 10 }), -1);
    EXPECT_EQ(s.cellAt({ 150, 10 }), -1);
    EXPECT_FALSE(s.getWantsKeyboardFocus());

    std::vector<int> changes;
    s.onChange = [&](int i) { changes.push_back(i); };
    // setSelected clamps, so 7 becomes the last index, 2, and it doesn't call onChange.
    s.setSelected(7);
    EXPECT_EQ(s.getSelected(), 2);
    EXPECT_TRUE(changes.empty());
    // Unlike setSelected, choose ignores an index out of range instead of clamping it; otherwise
    // -1 would have selected cell 0 and reported a change.
    s.choose(7);
    s.choose(-1);
    s.choose(2); // already selected
    EXPECT_TRUE(changes.empty());
    // The point (10, 10) falls in cell 0, so the selection moves from 2 to 0 and is reported once.
    s.mouseUp(releaseAt(s, { 10, 10 }));
    EXPECT_EQ(changes, std::vector<int>({ 0 }));
    s.mouseUp(releaseAt(s, { 10, 10 })); // the selected cell again
    EXPECT_EQ(changes.size(), 1u);
    s.setEnabled(false);
    // A disabled control refuses the choice, so the selection stays at 0.
    s.choose(1);
    EXPECT_EQ(s.getSelected(), 0);
    s.setEnabled(true);

    // The text area keeps at least 3/4 of the label's width.
    Segmented two({ "A", "A much longer label" });
    // Each cell is (120 - 6) / 2 = 57 px wide. The short label keeps the full 8 px inset; the long
    // one gets a smaller inset to gain room for its text.
    two.setSize(120, 30);
    EXPECT_EQ(two.textArea(0).getX() - two.cellBounds(0).getX(), 8);
    EXPECT_LT(two.textArea(1).getX() - two.cellBounds(1).getX(), 8);
    // An index with no label falls back to the plain cell bounds.
    EXPECT_EQ(two.textArea(5), two.cellBounds(5));
}

TEST_F(UiTest, SegmentedAccessibility)
{
    Segmented one({ "Only" });
    int calls = 0;
    one.onChange = [&](int) { ++calls; };
    // Made directly: JUCE hands a component's handler out only once it is on
    // the desktop.
    auto h1 = one.createAccessibilityHandler();
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(h1->getRole(), juce::AccessibilityRole::group);
    // The press action exists even with a single segment, but there is nothing else to move to, so
    // no change is reported.
    EXPECT_TRUE(h1->getActions().invoke(juce::AccessibilityActionType::press));
    EXPECT_EQ(calls, 0);

    Segmented three({ "A", "B", "C" });
    std::vector<int> changes;
    three.onChange = [&](int i) { changes.push_back(i); };
    three.setSelected(2);
    auto h = three.createAccessibilityHandler();
    // A press moves to the next segment and wraps round: from index 2 of three it goes to 0, and
    // it reports the change like a click.
    h->getActions().invoke(juce::AccessibilityActionType::press);
    EXPECT_EQ(changes, std::vector<int>({ 0 }));
    auto* value = h->getValueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getCurrentValueAsString(), "A");
    value->setValueAsString("b"); // exact match only
    EXPECT_EQ(three.getSelected(), 0);
    value->setValueAsString("B");
    EXPECT_EQ(three.getSelected(), 1);
    three.setEnabled(false);
    // The interface was obtained while the control was enabled, so this shows that it reads the
    // current state and not a stored copy.
    EXPECT_TRUE(value->isReadOnly());
}

TEST_F(UiTest, SegmentedPixels)
{
    Segmented s({ "One", "Two" });
    s.setSize(120, 30);
    s.setSelected(1);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(s, scale);
        // The cells span x 3 to 60 and 60 to 117, so x 10 and x 66 fall in different ones; y 5
        // keeps both samples above the text.
        EXPECT_TRUE(test::near(test::at(image, scale, 10, 5), Pal::Well));
        EXPECT_TRUE(test::near(test::at(image, scale, 66, 5), Pal::Elevated));
        EXPECT_GT(test::countNear(image, scale, s.textArea(1), Pal::Cream, 50), 5);
        EXPECT_GT(test::countNear(image, scale, s.textArea(0), Pal::Ash, 30), 5);
        // The unselected label must not use the selected colour. The tolerance is narrower than in
        // the positive check, so Ash text isn't mistaken for Cream.
        EXPECT_EQ(test::countNear(image, scale, s.textArea(0), Pal::Cream, 20), 0);
    }
}

TEST_F(UiTest, DropFieldSelectionAndMenuResults)
{
    DropField field({ "48 kHz", "44.1 kHz", "96 kHz" });
    field.setSize(160, 30);
    std::vector<int> changes;
    field.onChange = [&](int i) { changes.push_back(i); };
    field.setSelected(2);
    // Menu results are one-based because JUCE's popup menu returns 0 when dismissed. So 3 means
    // index 2, which is already selected, and 1 further down means index 0.
    field.menuResult(0); // dismissed
    field.menuResult(3); // the ticked item
    field.menuResult(9); // beyond the items
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(field.getSelected(), 2);
    field.menuResult(1);
    EXPECT_EQ(changes, std::vector<int>({ 0 }));
    // Replacing the items clamps the selection to the new range: 2 becomes 0 with one item, and
    // later 1 with two.
    field.setItems({ "One" });
    EXPECT_EQ(field.getSelected(), 0);
    field.setSelected(2);
    field.setItems({ "A", "B", "C" });
    field.setSelected(2);
    field.setItems({ "A", "B" });
    EXPECT_EQ(field.getSelected(), 1);
    // An empty list leaves the index at 0, not -1, so index 0 doesn't guarantee that an item
    // exists.
    field.setItems({});
    EXPECT_EQ(field.getSelected(), 0);
    for (float scale : { 1.0f, 2.0f }) {
        // Painting with no items must cope with a selected index that matches nothing, and must
        // draw no text.
        const auto empty = test::render(field, scale);
        EXPECT_EQ(test::countNear(empty, scale, { 10, 0, 100, 30 }, Pal::Cream, 30), 0);
    }
    field.setItems({ "Stereo" });
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(field, scale);
        EXPECT_TRUE(test::near(test::at(image, scale, 80, 4), Pal::Well));
        EXPECT_GT(test::countNear(image, scale, { 10, 0, 60, 30 }, Pal::Cream, 50), 5);
        EXPECT_GT(test::countNear(image, scale, { 140, 10, 12, 10 }, Pal::Ash, 40), 2); // the chevron
    }
}

TEST_F(UiTest, DropFieldMenuAnswerAfterDeletionIsIgnored)
{
    auto field = std::make_unique<DropField>(juce::StringArray { "A", "B" });
    // JUCE clears a weak reference when its object is destroyed. A menu answers later, when the
    // field may already be gone, so a raw pointer could not be checked.
    juce::WeakReference<DropField> weak(field.get());
    int calls = 0;
    field->onChange = [&](int) { ++calls; };
    field.reset();
    EXPECT_EQ(weak.get(), nullptr); // what the menu callback checks before it answers
    EXPECT_EQ(calls, 0);
}

TEST_F(UiTest, GlyphButtons)
{
    IconButton gear(IconButton::gear, "Settings");
    // One string serves as both the accessible title and the tooltip, since the button shows no
    // text.
    EXPECT_EQ(gear.getTitle(), "Settings");
    EXPECT_EQ(gear.getTooltip(), "Settings");
    EXPECT_FALSE(gear.getWantsKeyboardFocus());
    const auto bounds = IconButton::glyphPath(IconButton::gear).getBounds();
    EXPECT_NEAR(bounds.getCentreX(), 10.0f, 0.3f);
    EXPECT_NEAR(bounds.getWidth(), 14.3f, 0.3f);

    IconButton help(IconButton::help, "Help");
    help.setSize(40, 40);
    help.warningDot = true;
    gear.setSize(16, 16);
    for (float scale : { 1.0f, 2.0f }) {
        const auto h = test::render(help, scale);
        // The dot sits in the top right corner, outside the central 20 by 20 area where the glyph
        // is counted, so neither check can pass because of the other.
        EXPECT_TRUE(test::near(test::at(h, scale, 33, 7), Pal::Warn, 20));
        EXPECT_GT(test::countNear(h, scale, { 10, 10, 20, 20 }, Pal::Ash, 40), 10);
        const auto g = test::render(gear, scale);
        EXPECT_GT(test::countNear(g, scale, { 0, 0, 16, 16 }, Pal::Ash, 60), 5);
    }

    CloseButton close;
    EXPECT_EQ(close.getName(), "Close");
    close.setSize(32, 32);
    for (float scale : { 1.0f, 2.0f }) {
        const auto c = test::render(close, scale);
        EXPECT_TRUE(test::near(test::at(c, scale, 16, 16), Pal::Ash, 40)); // the X's centre
        // Straight above the centre, between the two upper arms of the X, the background must show
        // through.
        EXPECT_TRUE(test::near(test::at(c, scale, 16, 4), Pal::Void));
    }
}

TEST_F(UiTest, SwitchDrawsTrackAndKnob)
{
    Switch s;
    s.setSize(40, 24);
    EXPECT_TRUE(s.getClickingTogglesState());
    for (float scale : { 1.0f, 2.0f }) {
        auto off = test::render(s, scale);
        // The track is sampled on the side the knob has left: x 26 when off, x 9 when on.
        EXPECT_TRUE(test::near(test::at(off, scale, 26, 12), Pal::Line));  // track
        EXPECT_TRUE(test::near(test::at(off, scale, 13, 12), Pal::Ash));   // knob on the left
        s.setToggleState(true, juce::dontSendNotification);
        auto on = test::render(s, scale);
        EXPECT_TRUE(test::near(test::at(on, scale, 9, 12), Pal::Alive));
        EXPECT_TRUE(test::near(test::at(on, scale, 29, 12), Pal::Cream));
        // Back to off, or the pass at the second scale would start with the wrong state.
        s.setToggleState(false, juce::dontSendNotification);
    }
}

TEST_F(UiTest, TextLinkClicksAndWidth)
{
    TextLink link("Privacy");
    link.setSize(80, 20);
    int clicks = 0;
    link.mouseUp(releaseAt(link, { 5, 5 })); // no callback: nothing
    link.onClick = [&] { ++clicks; };
    link.mouseUp(releaseAt(link, { 5, 5 }));
    // The link is 80 px wide, so a release at x 90 is outside and doesn't count as a click.
    link.mouseUp(releaseAt(link, { 90, 5 }));
    EXPECT_EQ(clicks, 1);
    // The width is rounded up before 2 px are added, so a fractional text width is never cut
    // short.
    EXPECT_EQ(link.idealWidth(), static_cast<int>(std::ceil(textWidth(font(TextRole::Small), "Privacy"))) + 2);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(link, scale);
        EXPECT_GT(test::countNear(image, scale, { 40, 0, 40, 20 }, Pal::Smoke, 40), 5); // right-aligned
        EXPECT_EQ(test::countNear(image, scale, { 0, 0, 20, 20 }, Pal::Smoke, 40), 0);
    }
}

// ---- sheet overlay

std::unique_ptr<juce::Component> box()
{
    // A bare component paints nothing, so whatever the pixel tests see inside the box was drawn by
    // the overlay.
    auto c = std::make_unique<juce::Component>();
    return c;
}

TEST_F(UiTest, OverlayScalesOrClipsCentredContent)
{
    SheetOverlay fit(box(), 480, 320);
    fit.scaleToFit = true;
    fit.setSize(300, 200);
    // With 12 px margins the space is 276 by 176. The scale is the smaller of 276 / 480 = 0.575
    // and 176 / 320 = 0.55, giving a box of 264 by 176 centred at x 18.
    EXPECT_FLOAT_EQ(fit.contentScale(), 0.55f);
    EXPECT_EQ(fit.boxBounds(), juce::Rectangle<int>(18, 12, 264, 176));
    // The content keeps its full design size and is shrunk and placed by its transform alone, so
    // its own layout never sees the scale.
    EXPECT_EQ(fit.getContent()->getBounds(), juce::Rectangle<int>(0, 0, 480, 320));
    EXPECT_TRUE(juce::Point<float>(0.0f, 0.0f).transformedBy(fit.getContent()->getTransform()) == juce::Point<float>(18.0f, 12.0f));

    SheetOverlay clip(box(), 480, 320);
    clip.setSize(300, 200);
    EXPECT_FLOAT_EQ(clip.contentScale(), 1.0f);
    // Without scaling, the box is cut to the space inside the margins and the content is given
    // those smaller bounds.
    EXPECT_EQ(clip.boxBounds(), juce::Rectangle<int>(12, 12, 276, 176));
    EXPECT_EQ(clip.getContent()->getBounds(), juce::Rectangle<int>(12, 12, 276, 176));

    SheetOverlay tiny(box(), 480, 320);
    tiny.scaleToFit = true;
    // The two margins use up all 24 px, so the width must stop at 0 and not go negative. Scaling
    // takes the height to 0 as well; without it, the height remains 200 - 24 = 176.
    tiny.setSize(24, 200);
    EXPECT_FLOAT_EQ(tiny.contentScale(), 0.0f);
    EXPECT_EQ(tiny.boxBounds().getWidth(), 0);
    EXPECT_EQ(tiny.boxBounds().getHeight(), 0);
    tiny.scaleToFit = false;
    EXPECT_EQ(tiny.boxBounds().getWidth(), 0);
    EXPECT_EQ(tiny.boxBounds().getHeight(), 176);
}

TEST_F(UiTest, OverlayAnchorsAndHeights)
{
    SheetOverlay o(box(), 200, 100);
    o.setSize(300, 200);
    // The box would end at (350, 230), so it is moved back inside to (200, 120) with its size
    // kept. The 12 px margin doesn't apply to anchored boxes.
    o.setAnchoredBox({ 250, 150, 100, 80 });
    EXPECT_EQ(o.boxBounds(), juce::Rectangle<int>(200, 120, 100, 80));
    // Wider than the overlay, so the width is cut to 300 and x moves to 0; the vertical values
    // already fit and stay.
    o.setAnchoredBox({ -10, 10, 500, 50 });
    EXPECT_EQ(o.boxBounds(), juce::Rectangle<int>(0, 10, 300, 50));
    // An empty rectangle removes the anchor and returns to the centred box.
    o.setAnchoredBox({});
    EXPECT_EQ(o.boxBounds(), juce::Rectangle<int>(50, 50, 200, 100));
    o.setBoxHeight(120);
    EXPECT_EQ(o.boxBounds(), juce::Rectangle<int>(50, 40, 200, 120));
    // Deliberately odd bounds act as a marker: any layout pass would overwrite them.
    o.getContent()->setBounds(1, 2, 3, 4);
    o.setBoxHeight(120); // same height: no layout
    EXPECT_EQ(o.getContent()->getBounds(), juce::Rectangle<int>(1, 2, 3, 4));
}

TEST_F(UiTest, OverlayKeysClicksAndCloseButton)
{
    SheetOverlay o(box(), 200, 100);
    o.setSize(300, 200);
    EXPECT_TRUE(o.getWantsKeyboardFocus());
    EXPECT_TRUE(o.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey))); // consumed with no callback
    int dismissed = 0, returned = 0;
    o.onDismiss = [&] { ++dismissed; };
    o.onReturn = [&] { ++returned; };
    EXPECT_TRUE(o.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    // Shift is held to show that Return is recognised whatever this modifier does.
    EXPECT_TRUE(o.keyPressed(juce::KeyPress(juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)));
    // Other keys are reported as not consumed, so JUCE can offer them to parent components.
    EXPECT_FALSE(o.keyPressed(juce::KeyPress('a')));
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(returned, 1);
    // The box is (50, 50, 200, 100): its right and bottom edges are outside.
    EXPECT_FALSE(o.handleClickAt({ 50, 50 }));
    EXPECT_TRUE(o.handleClickAt({ 250, 100 }));
    EXPECT_TRUE(o.handleClickAt({ 100, 150 }));
    // One dismissal from Escape plus two from the outside clicks; the click at the box's top left
    // corner counted as inside.
    EXPECT_EQ(dismissed, 3);
    o.dismissOnOutsideClick = false;
    EXPECT_FALSE(o.handleClickAt({ 5, 5 }));

    o.setShowsCloseButton(true);
    auto* close = o.getCloseButton();
    ASSERT_NE(close, nullptr);
    // Asking again must keep the existing button, so pointers to it and its state survive.
    o.setShowsCloseButton(true);
    EXPECT_EQ(o.getCloseButton(), close);
    // Placed 8 px in from the box's top right corner: x is 250 - 8 - 32 = 210 and y is 50 + 8 =
    // 58.
    EXPECT_EQ(close->getBounds(), juce::Rectangle<int>(210, 58, 32, 32));
    // The button dismisses even though outside clicks were switched off above; the flag covers
    // only those clicks.
    close->onClick();
    EXPECT_EQ(dismissed, 4);
    o.setShowsCloseButton(false);
    EXPECT_EQ(o.getCloseButton(), nullptr);
}

TEST_F(UiTest, OverlayPixels)
{
    juce::Component backdrop;
    backdrop.setSize(300, 200);
    // Adding by reference leaves ownership here. Declared after the backdrop, the overlay is
    // destroyed first and detaches itself from a parent that still exists.
    auto overlay = std::make_unique<SheetOverlay>(box(), 200, 100);
    overlay->setBounds(backdrop.getLocalBounds());
    backdrop.addAndMakeVisible(*overlay);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(backdrop, scale);
        EXPECT_TRUE(test::near(test::at(image, scale, 150, 100), Pal::Surface));
        // The box starts at y 50, so this samples just inside its top border.
        EXPECT_TRUE(test::near(test::at(image, scale, 150, 50.2f), Pal::Line, 12));
        EXPECT_TRUE(test::near(test::at(image, scale, 5, 5), Pal::Void, 4));
    }
    overlay->setAnchoredBox({ 10, 10, 60, 40 });
    const auto anchored = test::render(backdrop, 1.0f);
    // The point (40, 30) is the centre of the anchored box.
    EXPECT_TRUE(test::near(anchored.getPixelAt(40, 30), Pal::Surface));
}

TEST_F(UiTest, CloseEnclosingPopupPrefersTheOverlay)
{
    juce::Component loose;
    // With no overlay or call-out box among its parents, there is nothing to close and the result
    // is false.
    EXPECT_FALSE(closeEnclosingPopup(loose));

    auto inner = std::make_unique<juce::Component>();
    // JUCE parents don't delete their children, so the raw components made here are deleted by
    // hand at the end.
    auto* leaf = new juce::Component();
    inner->addAndMakeVisible(leaf);
    SheetOverlay overlay(std::move(inner), 100, 100);
    int dismissed = 0;
    EXPECT_TRUE(closeEnclosingPopup(*leaf)); // empty callback: still handled
    overlay.onDismiss = [&] { ++dismissed; };
    EXPECT_TRUE(closeEnclosingPopup(*leaf));
    EXPECT_EQ(dismissed, 1);

    // A call-out box inside the overlay: the overlay still wins.
    juce::Component calloutContent;
    calloutContent.setSize(50, 50);
    auto* nested = new juce::Component();
    calloutContent.addAndMakeVisible(nested);
    // The call-out box is a child of the overlay's content, so a walk up from the nested component
    // meets it first; the dismissal count shows that the overlay was chosen all the same.
    juce::CallOutBox callout(calloutContent, { 10, 10, 20, 20 }, overlay.getContent());
    EXPECT_TRUE(closeEnclosingPopup(*nested));
    EXPECT_EQ(dismissed, 2);

    // A call-out box alone is dismissed.
    juce::Component parent;
    parent.setSize(300, 300);
    juce::Component lone;
    lone.setSize(40, 40);
    auto* inLone = new juce::Component();
    lone.addAndMakeVisible(inLone);
    juce::CallOutBox loneBox(lone, { 50, 50, 20, 20 }, &parent);
    EXPECT_TRUE(closeEnclosingPopup(*inLone));
    // A component removes itself from its parent when destroyed, so deleting these while their
    // parents are alive leaves no stale child pointers.
    delete inLone;
    delete nested;
    delete leaf;
}

} // namespace
} // namespace sonvale::ui
