#include "plugin/uikit/NameField.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/uirules/TextShape.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sonvale::ui {
namespace {

std::u32string toU32(const juce::String& s)
{
    std::u32string out;
    for (auto p = s.getCharPointer(); !p.isEmpty();)
        out.push_back(static_cast<char32_t>(p.getAndAdvance()));
    return out;
}

juce::String fromU32(const std::u32string& s)
{
    using Char = juce::CharPointer_UTF32::CharType;
    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const Char*>(s.data())), s.size());
}


} // namespace

NameField::NameField()
{
    addListener(this);
}

NameField::~NameField() { removeListener(this); }

void NameField::setText(const juce::String& newText, bool sendTextChangeMessage)
{
    juce::TextEditor::setText(newText, sendTextChangeMessage);
    follow();
}

void NameField::insertTextAtCaret(const juce::String& textToInsert)
{
    juce::TextEditor::insertTextAtCaret(textToInsert);
    follow();
}

void NameField::setHint(const juce::String& logical, juce::Colour colour)
{
    hintColour = colour;
    setTextToShowWhenEmpty(logical, colour);
    repaint();
}

void NameField::textEditorTextChanged(juce::TextEditor&) { follow(); }

void NameField::resized()
{
    juce::TextEditor::resized();
    follow();
}

// Lays the text out again when it changed. Every name is drawn by the
// field, plain or not, so that all of them are cut, clicked into and
// edited alike; the editor draws only the empty field's caret.
void NameField::follow()
{
    const auto text = getText();
    const bool wasOwn = ownText;
    const float widthBefore = layout.width;
    ownText = text.isNotEmpty();
    if (getNumChildComponents() > 0)
        getChildComponent(0)->setVisible(!ownText); // the editor's own text and caret
    layout = {};
    layout.text = text;
    if (ownText)
        layout = layOut(text);
    // A right-to-left name starts at its right end: while it is edited, that
    // end stays where it stands and the line grows or shrinks to the left.
    if (wasOwn && ownText && !showsCut && uirules::readsRightToLeft(toU32(text)))
        scroll += layout.width - widthBefore;
    repaint();
}

NameField::Layout NameField::layOut(const juce::String& text) const
{
    const auto codepoints = toU32(text);
    Layout out;
    out.text = text;
    // Clusters of the stored text, each composed on its own, so every
    // logical index maps to the cluster drawn for it.
    const auto rawStarts = uirules::clusterStarts(codepoints);
    std::u32string composedText;
    std::vector<size_t> composedStarts;
    for (size_t k = 0; k < rawStarts.size(); ++k) {
        const auto end = k + 1 < rawStarts.size() ? rawStarts[k + 1] : codepoints.size();
        composedStarts.push_back(composedText.size());
        composedText += uirules::composed(std::u32string_view(codepoints).substr(rawStarts[k], end - rawStarts[k]));
    }
    const auto order = uirules::visualOrder(composedText, composedStarts);
    std::vector<size_t> from(rawStarts.size()), to(rawStarts.size());
    std::vector<bool> rtl(rawStarts.size());
    std::u32string drawn;
    for (const auto& cluster : order) {
        const auto k = static_cast<size_t>(std::lower_bound(composedStarts.begin(), composedStarts.end(), cluster.start)
                                           - composedStarts.begin());
        from[k] = drawn.size();
        for (size_t i = cluster.start; i < cluster.end; ++i)
            if (!uirules::isBidiControl(composedText[i]))
                drawn.push_back(cluster.rightToLeft ? static_cast<char32_t>(u_charMirror(static_cast<UChar32>(composedText[i])))
                                                    : composedText[i]);
        to[k] = drawn.size();
        rtl[k] = cluster.rightToLeft;
    }
    out.drawn = fromU32(drawn);
    juce::Array<int> glyphs;
    juce::Array<float> xs;
    getFont().getGlyphPositions(out.drawn, glyphs, xs);
    const auto x = [&xs](size_t i) { return xs.isEmpty() ? 0.0f : xs[std::min(static_cast<int>(i), xs.size() - 1)]; };
    for (size_t k = 0; k < rawStarts.size(); ++k) {
        out.starts.push_back(static_cast<int>(rawStarts[k]));
        out.left.push_back(x(from[k]));
        out.right.push_back(x(to[k]));
        out.rightToLeft.push_back(rtl[k]);
    }
    out.width = xs.isEmpty() ? 0.0f : xs.getLast();
    return out;
}

// The cut line drew the name's first clusters, then "…"; the whole line
// has the same clusters, only placed elsewhere.
void NameField::alignWithShown(std::optional<float> x)
{
    showsCut = false;
    scroll = 0.0f;
    if (!ownText)
        return;
    const auto text = getText();
    const auto shown = fittedLogical(text, getFont(), static_cast<float>(visibleWidth()));
    if (shown == text)
        return; // it fits: drawn from the start either way
    const auto cut = layOut(shown);
    const size_t kept = std::min(cut.starts.empty() ? 0 : cut.starts.size() - 1, layout.starts.size());
    if (kept == 0)
        return;
    const float origin = static_cast<float>(getBorder().getLeft() + getLeftIndent());
    size_t nearest = 0;
    if (x.has_value()) {
        float distance = std::numeric_limits<float>::max();
        for (size_t k = 0; k < kept; ++k) {
            const float d = std::abs(origin + (cut.left[k] + cut.right[k]) * 0.5f - *x);
            if (d < distance)
                nearest = k, distance = d;
        }
    }
    scroll = layout.left[nearest] - cut.left[nearest];
}

void NameField::redrawIfMoved(int caretBefore, juce::Range<int> selectionBefore)
{
    if (ownText && (getCaretPosition() != caretBefore || getHighlightedRegion() != selectionBefore))
        repaint();
}

float NameField::placeOf(int index) const
{
    const auto n = layout.starts.size();
    if (n == 0)
        return 0.0f;
    // Before the first cluster that starts at or after the index.
    const auto k = static_cast<size_t>(std::lower_bound(layout.starts.begin(), layout.starts.end(), index) - layout.starts.begin());
    if (k < n)
        return layout.rightToLeft[k] ? layout.right[k] : layout.left[k];
    return layout.rightToLeft[n - 1] ? layout.left[n - 1] : layout.right[n - 1];
}

std::vector<int> NameField::stops() const
{
    auto s = layout.starts;
    s.push_back(getTotalNumChars());
    return s;
}

float NameField::textOrigin() const
{
    return static_cast<float>(getBorder().getLeft() + getLeftIndent()) - scroll;
}

float NameField::baseline() const
{
    // Where the editor puts a single line: centred in the room below the
    // top indent, on a whole pixel.
    const auto f = getFont();
    const float room = static_cast<float>(getHeight() - getBorder().getTopAndBottom() - getTopIndent());
    const float offset = std::max(0.0f, room - f.getHeight()) * 0.5f;
    return static_cast<float>(getBorder().getTop() + getTopIndent()) + offset
        + static_cast<float>(juce::roundToInt(f.getHeight() - f.getDescent()));
}

int NameField::visibleWidth() const
{
    return std::max(1, getWidth() - getBorder().getLeftAndRight() - getLeftIndent());
}

float NameField::caretX(int index) const
{
    if (!ownText)
        return static_cast<float>(getTextBounds({ index, index }).getBounds().getX());
    return textOrigin() + placeOf(index);
}

int NameField::indexAt(float x) const
{
    if (!ownText)
        return getTextIndexAt(juce::roundToInt(x), getHeight() / 2);
    int best = 0;
    float distance = std::numeric_limits<float>::max();
    for (const int stop : stops()) {
        const float d = std::abs(textOrigin() + placeOf(stop) - x);
        if (d < distance)
            best = stop, distance = d;
    }
    return best;
}

void NameField::keepCaretVisible()
{
    const float room = static_cast<float>(visibleWidth()) - 2.0f;
    const float at = placeOf(getCaretPosition());
    if (layout.width <= room) {
        // All of it shows. A right-to-left name keeps its start (its right
        // end) where editing left it; a left-to-right one starts at the left.
        const bool rightToLeft = uirules::readsRightToLeft(toU32(layout.text));
        scroll = rightToLeft ? std::clamp(scroll, layout.width - room, 0.0f) : 0.0f;
        return;
    }
    if (at - scroll > room)
        scroll = at - room;
    else if (at < scroll)
        scroll = at;
    // Longer than the room: it covers the room's left end whatever the
    // edits did to the scroll; a left-to-right line its right end too (a
    // right-to-left one keeps where its start stood).
    scroll = std::max(scroll, 0.0f);
    if (!uirules::readsRightToLeft(toU32(layout.text)))
        scroll = std::min(scroll, layout.width - room);
}

void NameField::paintOverChildren(juce::Graphics& g)
{
    const auto f = getFont();
    const bool editing = hasKeyboardFocus(false);
    if (getTotalNumChars() == 0 && !editing && getTextToShowWhenEmpty().isNotEmpty()) {
        // As the editor places its hint, cut in logical order, not at the end
        // of the drawn (reordered) line.
        const juce::Rectangle<int> area(getLeftIndent(), getTopIndent(), getWidth() - getBorder().getLeftAndRight() - getLeftIndent(),
                                        getHeight() - getTopIndent());
        if (!area.isEmpty()) {
            g.setColour(hintColour);
            g.setFont(f);
            g.drawText(fittedLine(getTextToShowWhenEmpty(), f, static_cast<float>(area.getWidth())), area,
                       getJustificationType(), false);
        }
    } else if (ownText && getTotalNumChars() > 0) {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(getBorder().subtractedFrom(getLocalBounds()));
        const float y = static_cast<float>(juce::roundToInt(baseline())); // where the line stands, editing or not
        const float top = y - (f.getHeight() - f.getDescent());
        const auto ink = findColour(juce::TextEditor::textColourId); // as the editor draws it, enabled or not
        g.setFont(f);
        if (!editing) {
            scroll = 0.0f;
            showsCut = true;
            g.setColour(ink);
            g.drawSingleLineText(fittedLine(getText(), f, static_cast<float>(visibleWidth())), juce::roundToInt(textOrigin()),
                                 juce::roundToInt(y));
        } else {
            if (showsCut)
                alignWithShown(std::nullopt); // focus from the keyboard
            keepCaretVisible();
            const auto chosen = getHighlightedRegion();
            if (!chosen.isEmpty()) {
                g.setColour(findColour(juce::TextEditor::highlightColourId));
                for (size_t k = 0; k < layout.starts.size(); ++k) {
                    const int start = layout.starts[k];
                    const int end = k + 1 < layout.starts.size() ? layout.starts[k + 1] : getTotalNumChars();
                    if (start < chosen.getEnd() && end > chosen.getStart())
                        g.fillRect(juce::Rectangle<float>(textOrigin() + layout.left[k], top,
                                                          layout.right[k] - layout.left[k], f.getHeight()));
                }
            }
            g.setColour(ink);
            juce::GlyphArrangement line;
            line.addLineOfText(f, layout.drawn, textOrigin(), y);
            line.draw(g);
            g.setColour(findColour(juce::CaretComponent::caretColourId));
            g.fillRect(juce::Rectangle<float>(std::round(caretX(getCaretPosition())), top, 2.0f, f.getHeight()));
        }
    }
    getLookAndFeel().drawTextEditorOutline(g, getWidth(), getHeight(), *this);
}

void NameField::mouseDown(const juce::MouseEvent& e)
{
    // The press took the focus before it came here: editing starts from
    // what the field showed, the cut line, not from the line's start.
    const bool starts = showsCut && hasKeyboardFocus(false);
    if (starts)
        alignWithShown(static_cast<float>(e.x));
    if (isPopupMenuEnabled() && e.mods.isPopupMenu()) {
        // A right click that starts editing puts the caret under the
        // pointer as a left click does, so the view stays on what was shown.
        if (starts && ownText && isEnabled()) {
            anchor = indexAt(static_cast<float>(e.x));
            setCaretPosition(anchor);
        }
        newTransaction();
        showMenu(e);
        return;
    }
    juce::TextEditor::mouseDown(e);
    if (!ownText || e.mods.isPopupMenu() || !isEnabled())
        return;
    const int at = indexAt(static_cast<float>(e.x));
    if (e.mods.isShiftDown()) {
        const auto sel = getHighlightedRegion();
        const int from = sel.isEmpty() ? anchor : (getCaretPosition() == sel.getStart() ? sel.getEnd() : sel.getStart());
        setHighlightedRegion({ std::min(from, at), std::max(from, at) });
    } else {
        anchor = at;
        setCaretPosition(at);
    }
    repaint();
}

void NameField::mouseDrag(const juce::MouseEvent& e)
{
    if (!ownText) {
        juce::TextEditor::mouseDrag(e);
        return;
    }
    const int at = indexAt(static_cast<float>(e.x));
    if (at == anchor)
        setCaretPosition(at);
    else
        setHighlightedRegion({ std::min(anchor, at), std::max(anchor, at) });
    repaint();
}

void NameField::mouseUp(const juce::MouseEvent& e)
{
    // The editor puts the caret of a click where its own (unshaped) layout
    // has it: put back what the press chose.
    const auto chosen = getHighlightedRegion();
    const int at = getCaretPosition();
    juce::TextEditor::mouseUp(e);
    if (!ownText || e.mods.isPopupMenu())
        return;
    if (chosen.isEmpty())
        setCaretPosition(at);
    else
        setHighlightedRegion(chosen);
    repaint();
}

// Left and right on screen: to the nearest caret place on that side.
bool NameField::moveVisually(bool left, bool selecting)
{
    const int at = getCaretPosition();
    const float here = placeOf(at);
    int target = at;
    float best = left ? -std::numeric_limits<float>::max() : std::numeric_limits<float>::max();
    for (const int stop : stops()) {
        const float x = placeOf(stop);
        if (stop == at || (left ? x >= here - 0.01f : x <= here + 0.01f))
            continue;
        if (left ? x > best : x < best)
            best = x, target = stop;
    }
    const auto sel = getHighlightedRegion();
    if (!selecting && !sel.isEmpty()) {
        // A selection collapses to its side.
        const float a = placeOf(sel.getStart()), b = placeOf(sel.getEnd());
        setCaretPosition((a < b) == left ? sel.getStart() : sel.getEnd());
    } else if (selecting) {
        const int from = sel.isEmpty() ? at : (at == sel.getStart() ? sel.getEnd() : sel.getStart());
        if (target == from)
            setCaretPosition(target);
        else
            setHighlightedRegion({ std::min(from, target), std::max(from, target) });
    } else {
        setCaretPosition(target);
    }
    repaint();
    return true;
}

bool NameField::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const bool arrow = key.getKeyCode() == juce::KeyPress::leftKey || key.getKeyCode() == juce::KeyPress::rightKey;
    if (ownText && arrow && !mods.isCtrlDown() && !mods.isAltDown() && !mods.isCommandDown())
        return moveVisually(key.getKeyCode() == juce::KeyPress::leftKey, mods.isShiftDown());
    // Word steps, Home, End, select all and the rest stay the editor's, in
    // logical order; its repaint goes to its own (hidden) text.
    const int caretBefore = getCaretPosition();
    const auto selectionBefore = getHighlightedRegion();
    const bool used = juce::TextEditor::keyPressed(key);
    redrawIfMoved(caretBefore, selectionBefore);
    return used;
}

// The editor's own menu, but scaled as the field is drawn (the view's
// scale, the host's content scale), as the codec list's is: the editor
// shows it on the desktop at scale 1. It opens where the pointer is.
void NameField::showMenu(const juce::MouseEvent& e)
{
    juce::PopupMenu menu;
    menu.setLookAndFeel(&getLookAndFeel());
    addPopupMenuItems(menu, &e);
    const auto at = e.getScreenPosition();
    juce::Component::SafePointer<NameField> self(this);
    menuOpen = true;
    menu.showMenuAsync(juce::PopupMenu::Options().withTargetComponent(this).withTargetScreenArea({ at.x, at.y, 0, 0 }),
                       [self](int result) {
                           if (self == nullptr)
                               return;
                           self->menuOpen = false;
                           if (!self->hasKeyboardFocus(false)) {
                               self->holdsKeys = false; // the keyboard went elsewhere meanwhile
                               self->showsCut = true;
                           }
                           if (result != 0)
                               self->performPopupMenuAction(result);
                       });
}

// Whether a menu window of this process holds the keyboard.
bool NameField::menuHoldsKeys() const
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i); peer != getPeer()
            && (peer->getStyleFlags() & juce::ComponentPeer::windowIsTemporary) != 0 && peer->isFocused())
            return true;
    return false;
}

void NameField::performPopupMenuAction(int menuItemID)
{
    const int caretBefore = getCaretPosition();
    const auto selectionBefore = getHighlightedRegion();
    juce::TextEditor::performPopupMenuAction(menuItemID);
    redrawIfMoved(caretBefore, selectionBefore);
}

// Whether a mouse button is held down on the field right now.
bool NameField::pressedOn() const
{
    for (const auto& source : juce::Desktop::getInstance().getMouseSources())
        if (auto* under = source.getComponentUnderMouse(); source.isDragging() && (under == this || isParentOf(under)))
            return true;
    return false;
}

// The keyboard stays the host's (its space key plays) unless the user asks
// for the name: a press on the field, or Tab. A click elsewhere, which hands
// the focus to the first control that takes it, or the window getting the
// keyboard back after another window had it, does not give it to the field.
void NameField::focusGained(FocusChangeType cause)
{
    if (!holdsKeys && cause != focusChangedByTabKey && !pressedOn()) {
        giveAwayKeyboardFocus();
        return;
    }
    holdsKeys = true;
    juce::TextEditor::focusGained(cause);
}

void NameField::focusLost(FocusChangeType cause)
{
    // A right click that gave the field the keyboard before its window ever
    // had it: once the window gets it, the framework brings the (modal) menu
    // to the front with the keyboard. Taken back, the editing goes on as under
    // every later menu, whose window never takes it.
    if (menuOpen && holdsKeys && menuHoldsKeys()) {
        juce::TextEditor::focusLost(cause);
        juce::Component::SafePointer<NameField> self(this);
        juce::MessageManager::callAsync([self] {
            if (self != nullptr && self->menuOpen && self->holdsKeys && !self->hasKeyboardFocus(false))
                self->grabKeyboardFocus();
        });
        return;
    }
    holdsKeys = false;
    juce::TextEditor::focusLost(cause);
    showsCut = true;
}

} // namespace sonvale::ui
