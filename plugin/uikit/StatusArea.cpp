/*
 * Draws a 32 px status row and the list of notices behind it. setArea() stores a new state, and
 * the row's geometry is computed from that state from right to left: action button, pill or info
 * button, then the room left for the text. The text's width against that room decides whether a 30
 * Hz timer scrolls it. Clicks only call the owner's callbacks; the row changes when a new state is
 * passed in. The list lays out its rows when its notices or width change, inside a viewport under
 * a fixed caption.
 */
#include "plugin/uikit/StatusArea.h"

#include "plugin/uikit/Controls.h"
#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uitext/TextFormat.h"
#include "plugin/uikit/TextWrap.h"

#include <cmath>

namespace sonvale::ui {
namespace {

using status::Severity;

juce::Colour severityColour(Severity s)
{
    if (s == status::Error)
        return Pal::Heat;
    return s == status::Warning ? Pal::Warn : Pal::Smoke;
}

// Rounded up, since a box a fraction of a pixel too narrow could cut the last glyph.
int ceilWidth(const juce::Font& f, const juce::String& s) { return static_cast<int>(std::ceil(textWidth(f, s))); }

// The "i" in a circle of the info button and of info notices.
void drawInfoGlyph(juce::Graphics& g, float x, float y)
{
    // Fits a 14 px box: 0.75 + 12.5 plus half of the 1.5 px stroke comes to exactly 14.
    g.drawEllipse(x + 0.75f, y + 0.75f, 12.5f, 12.5f, 1.5f);
    g.fillRect(x + 6.25f, y + 6.3f, 1.5f, 4.48f);
    g.fillEllipse(x + 6.0f, y + 3.08f, 2.0f, 2.0f);
}

} // namespace

// ---- StatusArea buttons

class StatusArea::ActionButton : public juce::TextButton {
public:
    void paintButton(juce::Graphics& g, bool highlighted, bool down) override
    {
        const auto b = getLocalBounds().toFloat();
        auto fill = findColour(juce::TextButton::buttonColourId);
        if (down)
            fill = fill.darker(0.15f);
        else if (highlighted)
            fill = fill.brighter(0.06f);
        g.setColour(fill);
        g.fillRoundedRectangle(b, 8.0f);
        auto line = findColour(juce::ComboBox::outlineColourId);
        g.setColour(highlighted ? line.brighter(0.2f) : line);
        g.drawRoundedRectangle(b.reduced(0.5f), 8.0f, 1.0f);
        g.setColour(Pal::Cream);
        g.setFont(font(TextRole::Small, SemiBold));
        g.drawText(getButtonText(), getLocalBounds(), juce::Justification::centred, false);
        if (hasKeyboardFocus(false)) {
            g.drawRoundedRectangle(b.reduced(2.0f), 6.0f, 1.0f);
        }
    }
};

class StatusArea::InfoButton : public juce::Button {
public:
    InfoButton() : juce::Button("Notices")
    {
        setTitle(juce::translate("Notices"));
        setTooltip(juce::translate("Notices"));
        setMouseCursor(juce::MouseCursor::PointingHandCursor);
    }

    void paintButton(juce::Graphics& g, bool highlighted, bool down) override
    {
        g.setColour(highlighted || down || hasKeyboardFocus(false) ? Pal::Cream : Pal::Smoke);
        drawInfoGlyph(g, static_cast<float>(getWidth() - 14) / 2.0f, static_cast<float>(getHeight() - 14) / 2.0f);
    }
};

// ---- StatusArea

StatusArea::StatusArea() : action(std::make_unique<ActionButton>()), info(std::make_unique<InfoButton>())
{
    action->setColour(juce::TextButton::buttonColourId, Pal::Elevated);
    action->setColour(juce::ComboBox::outlineColourId, Pal::Line);
    action->setTitle(juce::translate("Check connection"));
    action->onClick = [this] { actionClicked(); };
    // The host's keys stay the host's after a click on either.
    sheetdetail::noFocus(*action);
    sheetdetail::noFocus(*info);
    info->onClick = [this] {
        if (onPill)
            onPill();
    };
    // Both start hidden; layoutButtons() shows them when the state calls for it.
    addChildComponent(*action);
    addChildComponent(*info);
    setInterceptsMouseClicks(true, true);
}

StatusArea::~StatusArea() { stopTimer(); }

juce::Button& StatusArea::actionButton() const { return *action; }
juce::Button& StatusArea::infoButton() const { return *info; }

void StatusArea::setArea(const status::Area& next)
{
    // An equal state changes nothing: no new layout, and a running scroll keeps its place.
    if (next == area)
        return;
    area = next;
    layoutButtons();
    restartScroll();
    setMouseCursor(area.notices.empty() ? juce::MouseCursor::NormalCursor : juce::MouseCursor::PointingHandCursor);
    repaint();
}

void StatusArea::resized()
{
    layoutButtons();
    restartScroll();
}

// The first notice leads the row itself, so the pill counts the others: three notices give "+2",
// and a single one gives no pill.
bool StatusArea::pillShown() const { return area.leadNotice && area.notices.size() >= 2 && !area.banner.present; }

juce::String StatusArea::pillText() const { return "+" + juce::String(static_cast<int>(area.notices.size()) - 1); }

// Flush with the right edge; an empty rectangle means no button, and the other bounds methods test
// for that.
juce::Rectangle<int> StatusArea::actionBounds() const
{
    const auto label = area.actionLabel();
    if (label.isEmpty())
        return {};
    const int width = ceilWidth(font(TextRole::Small, SemiBold), label) + 24;
    return { getWidth() - width, 2, width, 28 };
}

juce::Rectangle<int> StatusArea::pillBounds() const
{
    if (!pillShown())
        return {};
    const int width = ceilWidth(monoFont(TextRole::MonoSmall, SemiBold), pillText()) + 12;
    const auto a = actionBounds();
    const int right = a.isEmpty() ? getWidth() : a.getX() - 8;
    return { right - width, 8, width, 16 };
}

// Offered only when notices exist but none leads the row. The pill needs a lead notice, so the two
// never show together.
juce::Rectangle<int> StatusArea::infoBounds() const
{
    if (area.notices.empty() || area.leadNotice || area.banner.present)
        return {};
    const auto p = pillBounds();
    const auto a = actionBounds();
    const int right = !p.isEmpty() ? p.getX() - 8 : !a.isEmpty() ? a.getX() - 8 : getWidth();
    return { right - 24, 4, 24, 24 };
}

int StatusArea::groupLeft() const
{
    int left = getWidth();
    for (const auto& r : { actionBounds(), pillBounds(), infoBounds() })
        if (!r.isEmpty())
            left = std::min(left, r.getX());
    return left;
}

// A 400 px row with a 100 px action and a 30 px pill: the action starts at 300, the pill at 262,
// the text ends at 250 and textRoom() is 234.
int StatusArea::rightOfText() const
{
    const int g = groupLeft();
    return g < getWidth() ? g - 12 : getWidth();
}

int StatusArea::textRoom() const { return std::max(0, rightOfText() - 16); }

juce::Rectangle<int> StatusArea::middleBounds() const { return { 16, 0, textRoom(), 32 }; }

juce::String StatusArea::stateText() const { return area.banner.present ? area.banner.headline : area.title; }

juce::String StatusArea::detailShown() const
{
    if (area.banner.present)
        return {};
    if (area.shortDetail.isNotEmpty() && area.shortDetail != area.detail) {
        const float full = ui::textWidth(font(TextRole::Label, SemiBold), stateText())
            + static_cast<float>(sep::width(font(TextRole::Label, Regular), area.detail, false));
        // The short form is taken a little before the full one overflows: in 200 px a full width
        // of 188 gives 199.3 and stays, 189 gives 200.3 and is shortened. The short form may still
        // overflow, and then it scrolls.
        if (1.06f * full > static_cast<float>(textRoom()))
            return area.shortDetail;
    }
    return area.detail;
}

int StatusArea::textWidth() const
{
    // Has to add up the same two widths paint() draws with, else the scroll would stop short of
    // the text's end or run past it.
    return ceilWidth(font(TextRole::Label, SemiBold), stateText()) + sep::width(font(TextRole::Label, Regular), detailShown(), false);
}

Severity StatusArea::rowSeverity() const
{
    if (area.banner.present)
        return area.banner.severity;
    if (area.leadNotice && !area.notices.empty())
        return area.notices.front().severity;
    return status::Info;
}

void StatusArea::layoutButtons()
{
    const auto label = area.actionLabel();
    action->setVisible(label.isNotEmpty());
    action->setButtonText(label);
    juce::Colour outline = Pal::Line;
    if (area.banner.present)
        outline = severityColour(area.banner.severity);
    else if (area.leadNotice && !area.notices.empty() && area.notices.front().severity != status::Info)
        outline = severityColour(area.notices.front().severity);
    action->setColour(juce::ComboBox::outlineColourId, outline);
    action->setBounds(actionBounds());
    const auto infoRect = infoBounds();
    info->setVisible(!infoRect.isEmpty());
    info->setBounds(infoRect);
}

void StatusArea::restartScroll()
{
    const auto key = stateText() + "\n" + detailShown();
    const int room = textRoom();
    const float overflow = static_cast<float>(textWidth() - room);
    // Same texts in the same room: only the limit is renewed, so an update of the dot alone does
    // not throw a running scroll back to the start.
    if (key == lastScrollKey && room == lastRoom) {
        scrollState.max = std::max(0.0f, overflow);
        return;
    }
    lastScrollKey = key;
    lastRoom = room;
    // Offset 0, the limit, then the phase: 1 when the text overflows, 0 for at rest; last the hold
    // counter.
    scrollState = { 0.0f, std::max(0.0f, overflow), overflow > 0 ? 1 : 0, 0 };
    if (overflow <= 0)
        stopTimer();
    else if (!isTimerRunning())
        startTimerHz(30);
}

// Phases: 1 hold at the start, 2 forward, 3 hold at the end, 4 back, 0 at rest. True while more
// ticks are needed. At 30 ticks a second an overflow of 90 px takes 1 s hold, 3 s forward, 1 s
// hold and 1 s back.
bool StatusArea::stepScroll(Scroll& s)
{
    switch (s.phase) {
    case 1:
    case 3:
        // Counts 0 to 28 step up and the count of 29 switches, so a hold lasts 30 ticks.
        if (s.count > 28) {
            s.phase = s.phase == 1 ? 2 : 4;
            s.count = 0;
        } else {
            ++s.count;
        }
        return true;
    case 2:
        s.offset = std::min(s.offset + 1.0f, s.max);
        if (s.offset >= s.max)
            s.phase = 3, s.count = 0;
        return true;
    case 4:
        s.offset = std::max(s.offset - 3.0f, 0.0f);
        if (s.offset <= 0.0f) {
            s.phase = 0;
            return false;
        }
        return true;
    // A drag sets phase 0, so the next tick ends here and the timer stops.
    default:
        return false;
    }
}

void StatusArea::timerCallback()
{
    if (!stepScroll(scrollState))
        stopTimer();
    repaint();
}

void StatusArea::paint(juce::Graphics& g)
{
    juce::Colour dot = Pal::Smoke;
    // A banner overrides the connection dot and is never neutral: any severity but Error shows
    // Warn.
    if (area.banner.present)
        dot = area.banner.severity == status::Error ? Pal::Heat : Pal::Warn;
    else if (area.dot == uirules::StatusDot::Live)
        dot = Pal::Alive;
    else if (area.dot == uirules::StatusDot::Warning)
        dot = Pal::Warn;
    else if (area.dot == uirules::StatusDot::Error)
        dot = Pal::Heat;
    g.setColour(dot);
    g.fillEllipse(0.0f, 12.0f, 8.0f, 8.0f);

    {
        // The clip is for the text alone; it has to end before the pill, which lies outside the
        // text's room.
        juce::Graphics::ScopedSaveState save(g);
        g.reduceClipRegion(middleBounds());
        const auto titleFont = font(TextRole::Label, SemiBold);
        const auto title = stateText();
        const int titleWidth = ceilWidth(titleFont, title);
        // At offset 40 the title starts at -24, and the clip hides what lies left of 16.
        const int x = 16 - juce::roundToInt(scrollState.offset);
        g.setFont(titleFont);
        g.setColour(area.banner.present ? Pal::Cream : area.dot != uirules::StatusDot::Neutral ? dot : Pal::Smoke);
        g.drawText(shapedLine(title), x, 0, titleWidth + 2, 32, juce::Justification::centredLeft, false);
        const auto detail = detailShown();
        if (detail.isNotEmpty()) {
            const auto detailFont = font(TextRole::Label, Regular);
            const auto colour = area.leadNotice && !area.notices.empty() ? severityColour(area.notices.front().severity)
                                                                          : Pal::Smoke;
            sep::draw(g, detail, { x + titleWidth, 0, sep::width(detailFont, detail, false) + 2, 32 }, detailFont,
                      colour, juce::Justification::centredLeft, false, Pal::Pipe);
        }
    }

    const auto pill = pillBounds().toFloat();
    if (!pill.isEmpty()) {
        const float corner = pill.getHeight() / 2.0f;
        g.setColour(Pal::Elevated);
        g.fillRoundedRectangle(pill, corner);
        g.setColour(Pal::Line);
        g.drawRoundedRectangle(pill.reduced(0.5f), corner, 1.0f);
        g.setColour(Pal::Cream);
        g.setFont(monoFont(TextRole::MonoSmall, SemiBold));
        g.drawText(pillText(), pill, juce::Justification::centred, false);
    }
}

void StatusArea::mouseDown(const juce::MouseEvent&)
{
    offsetAtPress = scrollState.offset;
    dragging = false;
}

void StatusArea::mouseDrag(const juce::MouseEvent& e)
{
    const int dx = e.getDistanceFromDragStartX();
    // Under 3 px the press still counts as a click; past that mouseUp() ignores it, even when the
    // text fits and nothing moves.
    if (!dragging && std::abs(dx) < 3)
        return;
    dragging = true;
    if (scrollState.max > 0) {
        // Ends the automatic scroll; the text stays where the drag leaves it until a new text or a
        // new room restarts it.
        scrollState.phase = 0;
        // Dragging left moves the text on: from offset 20 a dx of -15 gives 35, kept between 0 and
        // max.
        scrollState.offset = juce::jlimit(0.0f, scrollState.max, offsetAtPress - static_cast<float>(dx));
        repaint();
    }
}

void StatusArea::mouseUp(const juce::MouseEvent& e)
{
    if (dragging || area.banner.present)
        return;
    const auto p = e.getEventRelativeTo(this).getPosition();
    if (pillShown() && pillBounds().expanded(4).contains(p)) {
        if (onPill)
            onPill();
        return;
    }
    if (p.x >= 16 && p.x < rightOfText() && p.y >= 0 && p.y < 32 && area.leadNotice && !area.notices.empty()) {
        // Copied, because the handler may call setArea() and replace the notices. An action with a
        // label of its own belongs to the action button, so a click on the text then goes to
        // onPill, as it does for a notice without an action.
        const auto first = area.notices.front();
        if (first.action != status::None && first.actionLabel.isEmpty() && onNotice)
            onNotice(first);
        else if (onPill)
            onPill();
    }
}

void StatusArea::actionClicked()
{
    // The button belongs to the banner while one shows, even when no override handler is set.
    if (area.banner.present) {
        if (onOverrideAction)
            onOverrideAction();
        return;
    }
    if (!onNotice)
        return;
    if (area.leadNotice && !area.notices.empty() && area.notices.front().action != status::None
        && area.notices.front().actionLabel.isNotEmpty()) {
        const auto first = area.notices.front();
        onNotice(first);
    } else if (area.firewallHint) {
        // The firewall hint has no notice of its own, so one is made up that carries just the
        // action.
        status::Notice check;
        check.action = status::CheckConnection;
        onNotice(check);
    }
}

// ---- NoticesList

namespace {

// The row's text, then its action label. Lines are broken by wrapAtSpaces
// first: JUCE 7's layout never breaks inside a word, so Japanese or Chinese
// text (no spaces) would run out of the row.
juce::TextLayout rowLayout(const status::Notice& n, int width)
{
    // The text starts at 38 px and the dismiss button takes 44, together 82: a 400 px row leaves
    // 318. Below 84 px the width is held at 1, never zero or negative.
    const float layoutWidth = static_cast<float>(width < 84 ? 1 : width - 82);
    const auto textFont = font(TextRole::Label, Regular);
    const auto colour = severityColour(n.severity);
    const auto lines = wrapAtSpaces(n.text, textFont, layoutWidth);
    juce::AttributedString s;
    s.setWordWrap(juce::AttributedString::byWord);
    s.setJustification(juce::Justification::centredLeft);
    s.setLineSpacing(4.0f);
    juce::StringArray shaped;
    for (const auto& line : lines)
        shaped.add(shapedLine(line));
    s.append(shaped.joinIntoString("\n"), textFont, colour);
    if (n.action != status::None && n.actionLabel.isNotEmpty()) {
        auto labelFont = font(TextRole::Label, Bold);
        labelFont.setUnderline(true);
        const float last = lines.isEmpty() ? 0.0f : textWidth(textFont, lines[lines.size() - 1]);
        // The label joins the last line when it fits: 200 + 12 + 90 = 302 of 318 stays, while a
        // last line of 220 makes 322 and puts the label on a line of its own.
        const bool fits = last + textWidth(textFont, "   ") + textWidth(labelFont, n.actionLabel) <= layoutWidth;
        s.append(fits ? "   " : "\n", textFont, colour);
        s.append(n.actionLabel, labelFont, Pal::Cream);
    }
    juce::TextLayout layout;
    layout.createLayout(s, layoutWidth);
    return layout;
}

void drawNoticeIcon(juce::Graphics& g, const status::Notice& n, float x, float y)
{
    g.setColour(severityColour(n.severity));
    const juce::PathStrokeType stroke(1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);
    // The lock wins over the severity's symbol; the colour still tells the severity.
    if (n.pinned) {
        juce::Path lock;
        lock.addRoundedRectangle(x + 2.52f, y + 6.3f, 8.96f, 6.72f, 1.5f);
        juce::Path shackle;
        shackle.startNewSubPath(x + 4.48f, y + 6.3f);
        shackle.lineTo(x + 4.48f, y + 4.2f);
        // The arc runs over the top from left to right; 7 - 2.52 and 7 + 2.52 are the x of the two
        // legs, so the path joins up.
        shackle.addCentredArc(x + 7.0f, y + 4.2f, 2.52f, 2.8f, 0.0f, -juce::MathConstants<float>::halfPi,
                              juce::MathConstants<float>::halfPi);
        shackle.lineTo(x + 9.52f, y + 6.3f);
        g.strokePath(lock, stroke);
        g.strokePath(shackle, stroke);
    } else if (n.severity != status::Info) {
        juce::Path triangle;
        triangle.addTriangle(x + 7.0f, y + 0.75f, x + 13.5f, y + 13.25f, x + 0.5f, y + 13.25f);
        g.strokePath(triangle, stroke);
        g.fillRect(x + 6.25f, y + 5.04f, 1.5f, 4.2f);
        g.fillEllipse(x + 6.0f, y + 10.22f, 2.0f, 2.0f);
    } else {
        drawInfoGlyph(g, x, y);
    }
}

class DismissButton : public juce::Button {
public:
    DismissButton() : juce::Button("Dismiss")
    {
        setTitle(juce::translate("Dismiss"));
        setTooltip(juce::translate("Dismiss"));
        setMouseCursor(juce::MouseCursor::PointingHandCursor);
        setWantsKeyboardFocus(true);
        setMouseClickGrabsKeyboardFocus(false);
    }

    void paintButton(juce::Graphics& g, bool highlighted, bool down) override
    {
        const bool lit = highlighted || down || hasKeyboardFocus(false);
        if (lit) {
            g.setColour(Pal::Elevated);
            g.fillRoundedRectangle(getLocalBounds().toFloat().reduced(6.0f), 8.0f);
        }
        const auto c = getLocalBounds().toFloat().getCentre();
        juce::Path x;
        x.startNewSubPath(c.x - 6.0f, c.y - 6.0f);
        x.lineTo(c.x + 6.0f, c.y + 6.0f);
        x.startNewSubPath(c.x + 6.0f, c.y - 6.0f);
        x.lineTo(c.x - 6.0f, c.y + 6.0f);
        g.setColour(lit ? Pal::Cream : Pal::Ash);
        g.strokePath(x, juce::PathStrokeType(1.6f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
};

} // namespace

// Draws the rows and owns their dismiss buttons. buttons, tops, heights and layouts run parallel
// to list.notices, one entry per notice, so they must be rebuilt whenever the notices change,
// before anything paints or hit-tests.
class NoticesList::Rows : public juce::Component {
public:
    explicit Rows(NoticesList& l) : list(l) {}

    void rebuild()
    {
        buttons.clear();
        tops.clear();
        heights.clear();
        layouts.clear();
        int y = 0;
        for (std::size_t i = 0; i < list.notices.size(); ++i) {
            layouts.push_back(rowLayout(list.notices[i], list.getWidth()));
            // At least 32 px plus 12 px of padding: text 17 px high gives 44, 50.3 px gives 63.
            // rowHeight() repeats this formula and heightFor() sizes the list with it, so both
            // must change together.
            const int h = std::max(32, static_cast<int>(std::ceil(layouts.back().getHeight()))) + 12;
            tops.push_back(y);
            heights.push_back(h);
            y += h;
            if (list.notices[i].pinned) {
                // A pinned notice has no button; the null keeps the indices aligned.
                buttons.push_back(nullptr);
                continue;
            }
            auto button = std::make_unique<DismissButton>();
            button->onClick = [this, i] {
                if (i < list.notices.size() && list.onDismissNotice) {
                    // Both are copied to the stack: the handler may set new notices, and rebuild()
                    // then deletes this button and the lambda with its captures.
                    const auto notice = list.notices[i];
                    auto call = list.onDismissNotice;
                    call(notice);
                }
            };
            addAndMakeVisible(*button);
            buttons.push_back(std::move(button));
        }
        setSize(list.getWidth(), y);
        // Called by hand after setSize(), since it needs the new width and nothing else calls it
        // on a resize.
        layout();
    }

    void layout()
    {
        // Centred on the row; the lowest possible row is 44 px high, just enough for the button.
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] != nullptr)
                buttons[i]->setBounds(getWidth() - 44, tops[i] + heights[i] / 2 - 22, 44, 44);
    }

    int rowAt(int y) const
    {
        // A border belongs to the row below it, and a y past the last row gives -1.
        for (std::size_t i = 0; i < tops.size(); ++i)
            if (y >= tops[i] && y < tops[i] + heights[i])
                return static_cast<int>(i);
        return -1;
    }

    void paint(juce::Graphics& g) override
    {
        const int w = getWidth();
        for (std::size_t i = 0; i < list.notices.size(); ++i) {
            const auto& n = list.notices[i];
            const int top = tops[i], h = heights[i];
            g.setColour(Pal::Soot);
            g.fillRect(0, top, w, 1);
            const float centre = static_cast<float>(top) + static_cast<float>(h) / 2.0f;
            drawNoticeIcon(g, n, 14.0f, centre - 7.0f);
            const auto& layout = layouts[i];
            const float lh = layout.getHeight();
            layout.draw(g, { 38.0f, centre - lh / 2.0f, layout.getWidth(), lh });
        }
    }

    void mouseMove(const juce::MouseEvent& e) override
    {
        const int row = rowAt(e.y);
        const bool clickable = row >= 0 && list.notices[static_cast<std::size_t>(row)].action != status::None;
        setMouseCursor(clickable ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    }

    void mouseUp(const juce::MouseEvent& e) override
    {
        if (e.mouseWasDraggedSinceMouseDown())
            return;
        const int row = rowAt(e.y);
        if (row < 0 || list.notices[static_cast<std::size_t>(row)].action == status::None || !list.onNoticeClicked)
            return;
        const auto notice = list.notices[static_cast<std::size_t>(row)];
        auto call = list.onNoticeClicked;
        call(notice);
    }

    NoticesList& list;
    std::vector<std::unique_ptr<DismissButton>> buttons;
    std::vector<int> tops, heights;
    std::vector<juce::TextLayout> layouts; // laid out once per setNotices
};

NoticesList::NoticesList() : rows(std::make_unique<Rows>(*this))
{
    view.setScrollBarsShown(true, false);
    view.setScrollBarThickness(6);
    // With false the viewport does not own the rows; the unique_ptr does.
    view.setViewedComponent(rows.get(), false);
    addAndMakeVisible(view);
}

NoticesList::~NoticesList() = default;

int NoticesList::rowHeight(const status::Notice& n, int width)
{
    return std::max(32, static_cast<int>(std::ceil(rowLayout(n, width).getHeight()))) + 12;
}

int NoticesList::heightFor(const std::vector<status::Notice>& list, int width)
{
    // The caption's 36 px; paint(), resized() and rowBounds() rely on the same height.
    int h = 36;
    for (const auto& n : list)
        h += rowHeight(n, width);
    return h;
}

void NoticesList::setNotices(const std::vector<status::Notice>& list, int width)
{
    notices = list;
    setSize(width, heightFor(notices, width));
    resized();
    // resized() rebuilds only on a new width; without this call new notices at the same width
    // would meet the old row data.
    rows->rebuild();
    repaint();
}

juce::Button* NoticesList::dismissButton(int index) const
{
    if (index < 0 || index >= static_cast<int>(rows->buttons.size()))
        return nullptr;
    return rows->buttons[static_cast<std::size_t>(index)].get();
}

juce::Rectangle<int> NoticesList::rowBounds(int index) const
{
    if (index < 0 || index >= static_cast<int>(rows->tops.size()))
        return {};
    const auto i = static_cast<std::size_t>(index);
    // In the list's coordinates: a row at 44 with the view scrolled by 20 gives y = 36 + 44 - 20 =
    // 60.
    return { 0, 36 + rows->tops[i] - view.getViewPositionY(), getWidth(), rows->heights[i] };
}

void NoticesList::resized()
{
    // An owner that gives the list less height than heightFor() gets scrolling rows under a
    // caption that stays put.
    view.setBounds(0, 36, getWidth(), std::max(0, getHeight() - 36));
    if (rows->getWidth() != getWidth()) {
        rows->rebuild();
    }
}

void NoticesList::paint(juce::Graphics& g)
{
    g.setColour(Pal::Ash);
    g.setFont(font(TextRole::Caption));
    g.drawText(uifmt::upperCase(juce::translate("Notices"), uifmt::uiLanguageTag()), 14, 0,
               std::max(0, getWidth() - 28), 36,
               juce::Justification::centredLeft, false);
}

} // namespace sonvale::ui
