/*
 * Paints the small controls and turns mouse and accessibility input into calls on their owners. In
 * the segmented control and the drop-down, user input ends in choose, which rejects a disabled
 * control, an index out of range and the current choice, then stores the new index and calls
 * onChange last. Owners use setSelected, which clamps the index and stays silent. The button
 * classes leave clicking to juce::Button and supply only looks, while the text link handles its
 * own release. The sheetdetail helpers style sheet buttons and guard owner callbacks.
 */
#include "plugin/uikit/Controls.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {
namespace {

void noFocus(juce::Component& c)
{
    c.setWantsKeyboardFocus(false);
    c.setMouseClickGrabsKeyboardFocus(false);
    c.setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

// A 1 px outline on a rectangle inset by half a pixel (never negative).
void outline(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness = 1.0f)
{
    // A stroke is centred on its path, so the half-pixel inset makes a 1 px line fill one pixel
    // row instead of half covering two.
    g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(0.0f, r.getWidth() - 1.0f),
                           std::max(0.0f, r.getHeight() - 1.0f), corner, thickness);
}

const juce::PathStrokeType roundStroke(float thickness)
{
    return juce::PathStrokeType(thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
}

// With 3 items, 5 becomes 2 and -1 becomes 0. An empty list gives 0 too, and reading that item
// from a StringArray yields an empty string.
int clampIndex(int index, int count) { return juce::jlimit(0, std::max(0, count - 1), index); }

// Lets assistive technology read and set the choice by its label. Setting goes through choose, so
// it counts as a user action and calls onChange; the match is case-sensitive and an unknown label
// is ignored.
class SegmentedValue : public juce::AccessibilityTextValueInterface {
public:
    explicit SegmentedValue(Segmented& s) : owner(s) {}
    bool isReadOnly() const override { return !owner.isEnabled(); }
    juce::String getCurrentValueAsString() const override { return owner.getItems()[owner.getSelected()]; }
    void setValueAsString(const juce::String& value) override
    {
        const int index = owner.getItems().indexOf(value, false);
        if (index >= 0)
            owner.choose(index);
    }

private:
    Segmented& owner;
};

} // namespace

// ---- Segmented

Segmented::Segmented(juce::StringArray labels) : items(std::move(labels)) { noFocus(*this); }

Segmented::~Segmented() = default;

// Assistive technology is told of the new value here, so changes made by the owner are announced
// as well as the user's.
void Segmented::setSelected(int index)
{
    index = clampIndex(index, items.size());
    if (index == selected)
        return;
    selected = index;
    repaint();
    if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent(juce::AccessibilityEvent::valueChanged);
}

// The index is stored before onChange runs, so getSelected already returns the new choice inside
// the callback.
void Segmented::choose(int index)
{
    if (!isEnabled() || index < 0 || index >= items.size() || index == selected)
        return;
    setSelected(index);
    if (onChange)
        onChange(index);
}

juce::Rectangle<int> Segmented::cellBounds(int index) const
{
    const int n = std::max(1, items.size());
    const int iw = std::max(0, getWidth() - 6);
    const int ih = std::max(0, getHeight() - 6);
    // Both edges come from the same formula, so rounding leaves no gaps or overlaps. At width 106
    // with 3 items, iw is 100 and the edges are 3, 36, 69 and 103: cells of 33, 33 and 34.
    const int x0 = 3 + iw * index / n;
    const int x1 = 3 + iw * (index + 1) / n;
    return { x0, 3, x1 - x0, ih };
}

juce::Rectangle<int> Segmented::textArea(int index) const
{
    const auto cell = cellBounds(index);
    if (index < 0 || index >= items.size())
        return cell;
    const float tw = textWidth(font(textType, SemiBold), items[index]);
    const int cw = cell.getWidth();
    // Padding is 8 px a side but gives way to text, which paint may squeeze to 0.75. In a 60 px
    // cell, a 70 px text needs 53, so the padding is (60 - 53 - 1) / 2 = 3; a 40 px text keeps the
    // full 8.
    const int pad = std::min(8, std::max(0, (cw - static_cast<int>(std::ceil(0.75f * tw)) - 1) / 2));
    return { cell.getX() + pad, cell.getY(), std::max(0, cw - 2 * pad), cell.getHeight() };
}

int Segmented::cellAt(juce::Point<int> p) const
{
    if (!getLocalBounds().contains(p))
        return -1;
    for (int i = 0; i < items.size(); ++i)
        if (cellBounds(i).contains(p))
            return i;
    return -1;
}

void Segmented::mouseMove(const juce::MouseEvent& e)
{
    const int h = isEnabled() ? cellAt(e.getPosition()) : -1;
    if (h != hovered)
        hovered = h, repaint();
}

void Segmented::mouseExit(const juce::MouseEvent&)
{
    if (hovered != -1)
        hovered = -1, repaint();
}

// The release point decides, not the press: dragging to another cell picks that one, and releasing
// on the 3 px border or outside picks nothing.
void Segmented::mouseUp(const juce::MouseEvent& e)
{
    const int cell = cellAt(e.getPosition());
    if (cell >= 0)
        choose(cell);
}

void Segmented::enablementChanged()
{
    // A disabled control may get no further mouse move to clear the highlight, so it is dropped
    // here.
    hovered = -1;
    setMouseCursor(isEnabled() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();
}

void Segmented::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(Pal::Well);
    g.fillRoundedRectangle(bounds, 9.0f);
    g.setColour(Pal::Soot);
    outline(g, bounds, 9.0f);
    g.setFont(font(textType, SemiBold));
    for (int i = 0; i < items.size(); ++i) {
        const auto cell = cellBounds(i).toFloat();
        if (i == selected) {
            g.setColour(Pal::Elevated);
            g.fillRoundedRectangle(cell, 7.0f);
            g.setColour(Pal::Line);
            outline(g, cell, 7.0f);
        }
        g.setColour(i == selected ? Pal::Cream : i == hovered ? Pal::Smoke : Pal::Ash);
        // The drawn text is shaped here, while textArea passes the logical text because textWidth
        // does its own shaping.
        g.drawFittedText(shapedLine(items[i]), textArea(i), juce::Justification::centred, 1, 0.75f);
    }
}

std::unique_ptr<juce::AccessibilityHandler> Segmented::createAccessibilityHandler()
{
    juce::AccessibilityActions actions;
    // Each press steps to the next item and wraps: with 3 items, 2 goes to 0. Fewer than two items
    // leave nothing to step to.
    actions.addAction(juce::AccessibilityActionType::press, [this] {
        if (items.size() >= 2)
            choose((selected + 1) % items.size());
    });
    return std::make_unique<juce::AccessibilityHandler>(
        *this, juce::AccessibilityRole::group, std::move(actions),
        juce::AccessibilityHandler::Interfaces { std::make_unique<SegmentedValue>(*this) });
}

// ---- DropField

DropField::DropField(juce::StringArray list) : items(std::move(list)) { noFocus(*this); }

DropField::~DropField() = default;

// Keeps the selected position, not the label: with item 4 selected, a new list of 3 selects item
// 2, and the owner is not called.
void DropField::setItems(juce::StringArray newItems)
{
    items = std::move(newItems);
    selected = clampIndex(selected, items.size());
    repaint();
}

void DropField::setSelected(int index)
{
    index = clampIndex(index, items.size());
    if (index != selected)
        selected = index, repaint();
}

void DropField::choose(int index)
{
    if (!isEnabled() || index < 0 || index >= items.size() || index == selected)
        return;
    selected = index;
    repaint();
    if (onChange)
        onChange(index);
}

void DropField::menuResult(int result)
{
    if (result <= 0)
        return;
    // The list may have been replaced while the menu was open; choose checks the index against the
    // current items.
    choose(result - 1);
}

void DropField::showMenu()
{
    if (!isEnabled() || items.isEmpty())
        return;
    juce::PopupMenu menu;
    // Ids start at 1 because a popup menu reports 0 when it is dismissed.
    for (int i = 0; i < items.size(); ++i)
        menu.addItem(i + 1, items[i], true, i == selected);
    // The menu answers later, when the field may already be deleted; the weak reference then
    // yields null.
    juce::WeakReference<DropField> weak(this);
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this).withMinimumWidth(getWidth()).withMaximumNumColumns(1),
                       [weak](int result) {
                           if (auto* field = weak.get())
                               field->menuResult(result);
                       });
}

void DropField::mouseEnter(const juce::MouseEvent&) { hovered = true, repaint(); }

void DropField::mouseExit(const juce::MouseEvent&) { hovered = false, repaint(); }

void DropField::mouseUp(const juce::MouseEvent& e)
{
    if (getLocalBounds().contains(e.getPosition()))
        showMenu();
}

void DropField::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(hovered && isEnabled() ? Pal::Elevated : Pal::Well);
    g.fillRoundedRectangle(bounds, 9.0f);
    g.setColour(Pal::Soot);
    outline(g, bounds, 9.0f);
    g.setColour(Pal::Cream);
    g.setFont(font(TextRole::Small, SemiBold));
    // Leaves 28 px on the right for the arrow: at width 120 the text spans 10 to 92 and the
    // chevron 102 to 110.
    g.drawFittedText(shapedLine(items[selected]), juce::Rectangle<int>(10, 0, std::max(0, getWidth() - 38), getHeight()),
                     juce::Justification::centredLeft, 1, 0.75f);
    const float cx = static_cast<float>(getWidth()) - 14.0f;
    const float cy = static_cast<float>(getHeight()) * 0.5f;
    juce::Path chevron;
    chevron.startNewSubPath(cx - 4.0f, cy - 2.0f);
    chevron.lineTo(cx, cy + 2.0f);
    chevron.lineTo(cx + 4.0f, cy - 2.0f);
    g.setColour(Pal::Ash);
    g.strokePath(chevron, roundStroke(1.5f));
}

// ---- IconButton

IconButton::IconButton(Glyph g, const juce::String& tooltip)
    : juce::Button(tooltip), glyph(g), path(glyphPath(g))
{
    setTitle(tooltip);
    setTooltip(tooltip);
    noFocus(*this);
}

// Glyphs are laid out in a 20 by 20 box centred on (10, 10), the size paintButton scales from.
juce::Path IconButton::glyphPath(Glyph g)
{
    juce::Path p;
    if (g == help) {
        p.addEllipse(2.8f, 2.8f, 14.4f, 14.4f);
        p.addPath(juce::Drawable::parseSVGPath("M7.9 8a2.2 2.2 0 1 1 3.1 2c-.7.4-1 .9-1 1.6M10 14.2v.1"));
        return p;
    }
    // Angle 0 points up and angles grow clockwise, since y runs down the screen.
    const auto point = [](double angle, double r) {
        return juce::Point<float>(static_cast<float>(10.0 + r * std::sin(angle)),
                                  static_cast<float>(10.0 - r * std::cos(angle)));
    };
    constexpr double kTwoPi = 6.283185307179586;
    // Each of the eight teeth adds its two flanks and a point midway to the next tooth. Only the
    // very first point opens a subpath, so the gear's rim is one closed line.
    for (int k = 0; k < 8; ++k) {
        const double c = k * kTwoPi / 8.0;
        const juce::Point<float> pts[] = { point(c - 0.24347344, 5.3), point(c - 0.14137168, 7.2),
                                           point(c + 0.14137168, 7.2), point(c + 0.24347344, 5.3),
                                           point(c + kTwoPi / 16.0, 5.3) };
        for (int i = 0; i < 5; ++i) {
            if (k == 0 && i == 0)
                p.startNewSubPath(pts[i]);
            else
                p.lineTo(pts[i]);
        }
    }
    p.closeSubPath();
    p.addEllipse(7.8f, 7.8f, 4.4f, 4.4f);
    return p;
}

void IconButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto b = getLocalBounds().toFloat();
    if (highlighted || down) {
        g.setColour(down ? Pal::Line : Pal::Elevated);
        g.fillRoundedRectangle(b, 8.0f);
    }
    const float side = std::min({ b.getWidth(), b.getHeight(), 20.0f });
    const float s = side / 20.0f;
    const float ox = b.getX() + b.getWidth() / 2 - side / 2;
    const float oy = b.getY() + b.getHeight() / 2 - side / 2;
    g.setColour(highlighted || down ? Pal::Cream : Pal::Ash);
    // The transform acts on the points before stroking and not on the line width, so the width is
    // scaled by hand: a 16 px button has s = 0.8 and a 1.44 px line.
    g.strokePath(path, roundStroke(1.8f * s), juce::AffineTransform::scale(s).translated(ox, oy));
    if (warningDot) {
        const float dx = b.getX() + b.getWidth() - 7.0f, dy = b.getY() + 7.0f;
        // The larger disc in the surface colour leaves a 2 px ring that separates the dot from the
        // glyph beneath.
        g.setColour(Pal::Surface);
        g.fillEllipse(dx - 6.0f, dy - 6.0f, 12.0f, 12.0f);
        g.setColour(Pal::Warn);
        g.fillEllipse(dx - 4.0f, dy - 4.0f, 8.0f, 8.0f);
    }
}

// ---- CloseButton

CloseButton::CloseButton() : juce::Button("Close")
{
    setTitle(juce::translate("Close"));
    setTooltip(juce::translate("Close"));
    noFocus(*this);
}

void CloseButton::paintButton(juce::Graphics& g, bool highlighted, bool down)
{
    const auto b = getLocalBounds().toFloat();
    if (highlighted || down) {
        g.setColour(Pal::Elevated);
        g.fillRoundedRectangle(b, 8.0f);
    }
    // The cross stays at least 2 px smaller than the button and stops growing at 18. A 12 px
    // button gives side 10 and s = 0.5, where the 1.5 px floor keeps the line from thinning to 1.
    const float side = std::min(std::min(b.getWidth(), b.getHeight()) - 2.0f, 18.0f);
    const float s = side / 20.0f;
    const float ox = b.getX() + b.getWidth() / 2 - side / 2;
    const float oy = b.getY() + b.getHeight() / 2 - side / 2;
    juce::Path x;
    x.startNewSubPath(ox + 5 * s, oy + 5 * s);
    x.lineTo(ox + 15 * s, oy + 15 * s);
    x.startNewSubPath(ox + 15 * s, oy + 5 * s);
    x.lineTo(ox + 5 * s, oy + 15 * s);
    g.setColour(highlighted || down ? Pal::Cream : Pal::Ash);
    g.strokePath(x, roundStroke(std::max(2.0f * s, 1.5f)));
}

// ---- Switch

Switch::Switch() : juce::Button({})
{
    // juce::Button flips the toggle state on a click; paintButton only reads it.
    setClickingTogglesState(true);
    noFocus(*this);
}

void Switch::paintButton(juce::Graphics& g, bool highlighted, bool)
{
    const bool on = getToggleState();
    const float x = (static_cast<float>(getWidth()) - 32.0f) / 2.0f;
    const float y = (static_cast<float>(getHeight()) - 18.0f) / 2.0f;
    g.setColour(on ? Pal::Alive : Pal::Line);
    g.fillRoundedRectangle(x, y, 32.0f, 18.0f, 9.0f);
    if (highlighted && !on) {
        g.setColour(Pal::Ash.withAlpha(0.5f));
        g.drawRoundedRectangle(x + 0.5f, y + 0.5f, 31.0f, 17.0f, 9.0f, 1.0f);
    }
    g.setColour(on ? Pal::Cream : Pal::Ash);
    // The 14 px knob keeps 2 px from either end of the 32 px track: 2 to 16 when off, 16 to 30
    // when on.
    g.fillEllipse(x + (on ? 16.0f : 2.0f), y + 2.0f, 14.0f, 14.0f);
}

// ---- TextLink

TextLink::TextLink(juce::String t) : text(std::move(t))
{
    setTitle(text);
    noFocus(*this);
}

TextLink::~TextLink() = default;

// Rounds up and adds 2 px of slack, so a 40.3 px text asks for 43.
int TextLink::idealWidth() const { return static_cast<int>(std::ceil(textWidth(font(TextRole::Small, Regular), text))) + 2; }

// paint takes its colour from isMouseOver, so entering and leaving only need a repaint.
void TextLink::mouseEnter(const juce::MouseEvent&) { repaint(); }

void TextLink::mouseExit(const juce::MouseEvent&) { repaint(); }

void TextLink::mouseUp(const juce::MouseEvent& e)
{
    if (getLocalBounds().contains(e.getPosition()) && onClick)
        onClick();
}

void TextLink::paint(juce::Graphics& g)
{
    g.setFont(font(TextRole::Small, Regular));
    g.setColour(isMouseOver() ? Pal::Cream : Pal::Smoke);
    g.drawFittedText(text, getLocalBounds(), juce::Justification::centredRight, 1, 0.75f);
}

namespace sheetdetail {

// Within this namespace this hides the file-level noFocus, so sheet buttons keep their cursor
// instead of getting the pointing hand.
void noFocus(juce::Component& c)
{
    c.setWantsKeyboardFocus(false);
    c.setMouseClickGrabsKeyboardFocus(false);
}

void stylePrimaryButton(juce::TextButton& b, const juce::String& text)
{
    b.setButtonText(text);
    b.setColour(juce::TextButton::buttonColourId, Pal::Cream);
    b.setColour(juce::TextButton::textColourOffId, Pal::Void);
    noFocus(b);
}

void styleQuietButton(juce::TextButton& b, const juce::String& text)
{
    b.setButtonText(text);
    b.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    // JUCE's stock look draws a text button's outline in the combo box outline colour, so that id
    // has to be cleared as well.
    b.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    b.setColour(juce::TextButton::textColourOffId, Pal::Cream);
    noFocus(b);
}

void callOwner(const std::function<void()>& f)
{
    if (f) {
        // The copy keeps the captured values alive until the call returns, even when the call
        // destroys the object that holds f.
        auto copy = f;
        copy();
    }
}

} // namespace sheetdetail

} // namespace sonvale::ui
